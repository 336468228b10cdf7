// What the Delete and Move To GUI tests share: looks at the members' files,
// the pool paths of the selected items, and the progress dialog as the
// explorer shows it, telling the test how it closed.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <wx/arrstr.h>
#include <wx/string.h>

#include "vpui_testing/real_pool.h"

namespace VP_UI::testing {

inline bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// How a run under the progress dialog ended.
struct Outcome {
    int code = -1;
    bool refreshed = false;
    wxString lastProblem;
};

// The progress dialog `Dialog`, noting its closing code and last problem.
template <class Dialog> class RecordingDialog : public Dialog {
  public:
    using Dialog::Dialog;
    int* closedWith = nullptr;
    wxString* lastProblem = nullptr;

  protected:
    void OnClosingDialog(int code, const wxString& message) override
    {
        *lastProblem = message;
        Dialog::OnClosingDialog(code, message);
        *closedWith = code;
    }
};

// A pool of three members the operation runs on; the suite's cases share
// the service (they change only the pool, its files and the ambiguity rule).
class PoolOperationTest : public RealPool {
  protected:
    PoolOperationTest() : RealPool(Sharing::PerSuite) {}
    // `shown`, or every member when it is empty.
    std::set<void*> ShownOrAll(const std::set<void*>& shown) const
    {
        return shown.empty() ? std::set<void*>(members_.begin(), members_.end()) : shown;
    }
    wxArrayString PoolPaths(const std::vector<std::string>& items) const
    {
        wxArrayString selected;
        for (const std::string& item : items)
            selected.Add(pool_path(item));
        return selected;
    }
    // The members holding `relative`, by index.
    std::vector<int> Holders(const std::string& relative) const
    {
        std::vector<int> on_members;
        for (int i = 0; i < 3; ++i)
            if (Exists(on(i, relative)))
                on_members.push_back(i);
        return on_members;
    }
};

} // namespace VP_UI::testing
