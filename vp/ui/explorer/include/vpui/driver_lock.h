// The pool file system's lock on a pool path, as the explorer's workers
// take it around a change of the members' copies.
#pragma once

#include <wx/string.h>

#include "vplib/vp_client.h"

namespace VP_UI {

// Holds the pool file system's lock on a pool path for the scope.
class DriverLock {
  public:
    explicit DriverLock(const wxString& path) : m_path(path), m_held(VP::svc_LockFileInDriver(path)) {}
    ~DriverLock()
    {
        if (m_held)
            VP::svc_UnlockFileInDriver(m_path);
    }
    DriverLock(const DriverLock&) = delete;
    DriverLock& operator=(const DriverLock&) = delete;
    bool Held() const { return m_held; }

  private:
    const wxString m_path; // a copy: a lock made from a temporary path still unlocks it
    bool m_held;
};

} // namespace VP_UI
