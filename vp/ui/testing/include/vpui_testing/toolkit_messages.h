// The warnings and criticals GLib and GTK write while one of these lives (GTK's
// failed assertions among them). They are read from the process's stderr,
// which GLib's writer reaches whichever way a message was logged; what the
// span wrote is passed on to the real stderr.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace VP_UI::testing {

class ToolkitMessages {
  public:
    ToolkitMessages()
    {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        span_ = memfd_create("toolkit-messages", MFD_CLOEXEC);
        if (saved_ >= 0 && span_ >= 0)
            dup2(span_, STDERR_FILENO);
    }
    ~ToolkitMessages()
    {
        Take();
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
        }
        if (span_ >= 0)
            close(span_);
    }
    ToolkitMessages(const ToolkitMessages&) = delete;
    ToolkitMessages& operator=(const ToolkitMessages&) = delete;

    // The lines "(program:pid): <Domain>-<LEVEL> **: ..." of a warning, a
    // critical or an error written since the last call.
    std::vector<std::string> Take()
    {
        std::fflush(stderr);
        std::string text;
        char buffer[4096];
        for (ssize_t n; span_ >= 0 && (n = pread(span_, buffer, sizeof buffer, read_)) > 0; read_ += n)
            text.append(buffer, static_cast<std::size_t>(n));
        if (saved_ >= 0 && !text.empty()) [[maybe_unused]]
            const ssize_t passed = write(saved_, text.data(), text.size());
        std::vector<std::string> messages;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            const std::string_view line(text.data() + at, end - at);
            for (const char* level : {"-WARNING **", "-CRITICAL **", "-ERROR **"})
                if (line.find(level) != std::string_view::npos)
                    messages.emplace_back(line);
            at = end + 1;
        }
        return messages;
    }

  private:
    int saved_ = -1;
    int span_ = -1;
    off_t read_ = 0;
};

} // namespace VP_UI::testing
