// The lines another process appends to a file, counted since the last look.
// The file is never removed under its writer: a line written between the
// reading and a removal would be lost.
#pragma once

#include <algorithm>
#include <string>
#include <utility>

#include "child_program.h"

namespace talvek::testing {

class AppendedLines {
  public:
    explicit AppendedLines(std::string path) : path_(std::move(path)) {}

    // Whole lines appended since the last call.
    int fresh()
    {
        const std::string text = read_whole_file(path_);
        const auto total = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
        const int added = total - seen_;
        seen_ = total;
        return added;
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    int seen_ = 0;
};

} // namespace talvek::testing
