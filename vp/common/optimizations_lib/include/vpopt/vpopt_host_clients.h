// Clients of the optimization host and the host's end. A client announces
// itself (a shared flock on a file of the run folder) before it looks for
// the host and keeps it until it has its answer; the host ends only once it
// holds that file exclusively, which no announced client allows. A client
// that comes as the host ends waits for it to be gone and then starts its
// own: no request ever reaches a host that is going away.
#pragma once

namespace VP_OPT {

class HostClientPresence {
  public:
    // Waits while a host is ending.
    HostClientPresence();
    ~HostClientPresence();
    HostClientPresence(const HostClientPresence&) = delete;
    HostClientPresence& operator=(const HostClientPresence&) = delete;
    bool Held() const { return m_fd >= 0; }

  private:
    int m_fd = -1;
};

// The host's side: TryClose succeeds when no client is announced and keeps
// the file locked until the gate goes (the host's end).
class HostEndGate {
  public:
    HostEndGate() = default;
    ~HostEndGate();
    HostEndGate(const HostEndGate&) = delete;
    HostEndGate& operator=(const HostEndGate&) = delete;
    bool TryClose();
    void Reopen();

  private:
    int m_fd = -1;
};

} // namespace VP_OPT
