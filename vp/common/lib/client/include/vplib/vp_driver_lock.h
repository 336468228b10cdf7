// The pool file system's locks on pool paths held for a scope, and the move
// of a pool item between members under them.
#pragma once

#include <wx/arrstr.h>
#include <wx/string.h>

#include <functional>

namespace VP {

// Holds the locks it took until it goes or Release() gives them back.
class DriverLock {
  public:
    DriverLock() = default;
    // Locks one path; Held() says whether it was.
    explicit DriverLock(const wxString& path) { (void)LockFile(path); }
    ~DriverLock() { Release(); }
    DriverLock(const DriverLock&) = delete;
    DriverLock& operator=(const DriverLock&) = delete;

    // One path; false (nothing more held) when it was refused.
    bool LockFile(const wxString& path);
    // Every entry below the pool folder, each folder after its contents; one
    // refusal gives back what this call took and answers false.
    bool LockTree(const wxString& poolFolder);
    bool Held() const { return !m_locked.empty(); }
    // Every path held, in the order taken.
    const wxArrayString& Paths() const { return m_locked; }
    // Gives every lock back now.
    void Release();

  private:
    wxArrayString m_locked;
};

// Runs `move` with the pool item locked (a package: everything in it), so
// users of the pool never see it half moved; when `move` answers true, each
// locked path is revalidated and announced as changed, then `announced`
// runs, before the locks go. False when the item is in use and could not be
// locked: `move` did not run. `caller` names the function in the log lines
// of a failed announcement.
bool MoveWhileLocked(const wxString& poolPath, bool package, void* pool, const char* caller,
                     const std::function<bool()>& move, const std::function<void()>& announced = {});

// Revalidation and "content changed" for a pool path the caller holds
// locked; failures are only logged, under `caller`.
void AnnounceChanged(const wxString& poolPath, void* pool, const char* caller);

} // namespace VP
