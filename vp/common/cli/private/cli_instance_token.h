// The optimization host's single-instance token: a file of the run folder,
// locked (flock) by the process that hosts optimizations for as long as it
// lives. Others only look at the lock and never create the file, so a look
// can never take the token from a host that is starting; the kernel drops
// the lock of a host that dies, even by SIGKILL.
#pragma once

#include <wx/string.h>

namespace VP_CLI {

class InstanceToken {
  public:
    InstanceToken() = default;
    ~InstanceToken();
    InstanceToken(const InstanceToken&) = delete;
    InstanceToken& operator=(const InstanceToken&) = delete;

    // Creates the token `name` in the run folder and locks it, writing this
    // process's id into it. False when it could not be opened, or another
    // process holds it.
    bool Create(const wxString& name);

    // Whether another process holds the token `name`; false in `known` when
    // that could not be found out.
    static bool IsHeldByAnother(const wxString& name, bool& known);

  private:
    int m_fd = -1;
};

} // namespace VP_CLI
