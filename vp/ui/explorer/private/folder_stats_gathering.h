// The counting behind the folder statistics, in wx base terms: one detached
// thread per member walks the member's copy of a folder and queues one
// report per folder it has listed; the reports add up per member on the
// thread that handles this object's events. Stopping asks every thread and
// waits until each has ended.
#pragma once

#include <wx/event.h>
#include <wx/thread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace VP_UI {

// One folder's own counts, or a member's running total.
struct FolderCounts {
    std::uint64_t files = 0;
    std::uint64_t folders = 0;
    std::uint64_t bytes = 0;
};

// A member's report: a wxThreadEvent whose payload is a VolumeStatsUpdate.
wxDECLARE_EVENT(StatsUpdatedEvent, wxThreadEvent);
struct VolumeStatsUpdate {
    void* member = nullptr;
    FolderCounts counts;
};

// Walks the folder open at `fd` (taken over) depth first: after listing a
// folder, `report` gets its own counts (files, sub-folders, the files'
// bytes; links count as files by their own size), then each sub-folder is
// walked in listing order. No link is followed and no other file system
// entered (such a folder is counted, not walked); at the top level the names
// a member keeps for itself are left out when `atPoolRoot`. Ends early, as a
// success, once `stop` answers true; false when a folder could not be read.
bool WalkFolderCounts(int fd, bool atPoolRoot, const std::function<bool()>& stop,
                      const std::function<void(const FolderCounts&)>& report);

class StatsGatherThread;

class FolderStatsGathering : public wxEvtHandler {
  public:
    // `changed` runs on the handling thread after a report was added.
    explicit FolderStatsGathering(std::function<void(void* member)> changed);
    ~FolderStatsGathering() override;
    FolderStatsGathering(const FolderStatsGathering&) = delete;
    FolderStatsGathering& operator=(const FolderStatsGathering&) = delete;

    // A member's copy of the folder: the member's root and the folder's
    // path below it (empty for the pool's root).
    void Add(void* member, std::string root, std::string relative);
    // One thread per member; false (logged) when one cannot be made or run,
    // and then the members after it get none.
    bool Start();
    // Asks every thread to stop and waits until each has ended.
    void Stop();
    bool Running() const;
    FolderCounts CountsOf(void* member) const;

  private:
    friend class StatsGatherThread;
    struct Entry {
        std::string root;
        std::string relative;
        FolderCounts counts;
        StatsGatherThread* thread = nullptr;
    };
    void OnUpdate(wxThreadEvent& event);
    void ThreadEnded(void* member);

    std::function<void(void*)> m_changed;
    mutable std::mutex m_lock;
    std::condition_variable m_ended;
    std::map<void*, Entry> m_entries;
};

class StatsGatherThread : public wxThread {
  public:
    StatsGatherThread(FolderStatsGathering& owner, void* member, std::string root, std::string relative);
    ~StatsGatherThread() override;
    bool TestDestroy() override;
    void RequestStop() { m_stop.store(true); }
    // Before the owner deletes a thread that never ran (under its lock).
    void NeverRan() { m_ran = false; }

  protected:
    ExitCode Entry() override;

  private:
    FolderStatsGathering& m_owner;
    void* m_member;
    std::string m_root;
    std::string m_relative;
    std::atomic<bool> m_stop{false};
    bool m_ran = true;
};

} // namespace VP_UI
