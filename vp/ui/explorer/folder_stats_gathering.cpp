// The folder statistics' walk and its threads.
#include "private/folder_stats_gathering.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include <wx/log.h>

#include "pool_rules/vp_pool_rules.h"
#include "qx/qx_log.h"
#include "vplib/vp_member_folder.h"
#include "vplib/vp_path_bytes.h"

// Counts files, folders and bytes below one folder for each registered member, with one detached
// thread per member. Start creates the threads; a thread opens its folder, walks it and queues a
// StatsUpdatedEvent for each folder it lists. OnUpdate adds those partial counts to the member's
// totals, then calls the changed callback. m_lock guards m_entries, which callers, the event
// handler and ending threads share. An ending thread clears its entry through ThreadEnded, and
// Stop waits for that. Start launches threads only for entries already present, so Add comes
// first.
wxDEFINE_EVENT(VP_UI::StatsUpdatedEvent, wxThreadEvent);

namespace VP_UI {
namespace {

#define STATS_LOG(level, ...) QX_LOG(QX_LOG_CAT_MAIN, (level), __VA_ARGS__)

// Folder leaves its fd open for the caller to close, on failure too. The two callbacks are held by
// reference and must outlive the walk. A false result can still come with reported counts: a
// subfolder that fails does not keep its siblings from being walked.
struct Walk {
    dev_t device;
    const std::function<bool()>& stop;
    const std::function<void(const FolderCounts&)>& report;

    bool Folder(int fd, bool atPoolRoot)
    {
        VP::FolderEntries entries(fd);
        if (!entries.IsOpen()) {
            STATS_LOG(QX_LOG_ERROR, "Unable to list a folder, error code = %d", entries.Error());
            return false;
        }
        FolderCounts own;
        std::vector<std::string> subfolders;
        bool ok = true;
        std::string_view name;
        while (entries.Next(name)) {
            if (atPoolRoot && talvek::pool_rules::reserved_at_root(name))
                continue;
            // A known directory needs no stat. Other types, DT_UNKNOWN from some file systems
            // among them, go through the stat below, which is why S_ISDIR is tested again there.
            if (entries.Type() == DT_DIR) {
                ++own.folders;
                subfolders.emplace_back(name);
                continue;
            }
            struct stat st;
            if (!entries.Stat(name.data(), st)) {
                if (errno != ENOENT) // gone since it was listed: nothing to count
                    STATS_LOG(QX_LOG_WARNING, "Unable to get the stats of %s, error code = %d",
                              VP::DisplayTextOfBytes(name).c_str(), errno);
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                ++own.folders;
                subfolders.emplace_back(name);
            } else {
                ++own.files;
                own.bytes += static_cast<std::uint64_t>(st.st_size);
            }
        }
        // The loop also ends when reading fails; Error() tells that from a normal end. What was
        // counted until then is still reported.
        if (entries.Error() != 0) {
            STATS_LOG(QX_LOG_ERROR, "Unable to iterate a folder, error code = %d", entries.Error());
            ok = false;
        }
        // Covers direct children only, so the reports can be summed without counting twice. With
        // files of 10 and 20 bytes and a subfolder holding one of 5, the reports are 2 files, 1
        // folder, 30 bytes and then 1 file, 0 folders, 5 bytes: 3 files, 1 folder, 35 bytes in
        // total.
        report(own);
        for (const std::string& name : subfolders) {
            // Being stopped is no failure: ok is returned as it stands, and each level above asks
            // stop() again before its next subfolder.
            if (stop())
                return ok;
            // O_NOFOLLOW and O_DIRECTORY make the open fail if the name has become a link or a
            // file since it was listed.
            const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                if (errno != ENOENT) {
                    STATS_LOG(QX_LOG_ERROR, "Unable to open the folder %s, error code = %d",
                              VP::DisplayTextOfBytes(name).c_str(), errno);
                    ok = false;
                }
                continue;
            }
            struct stat st;
            // Another file system mounted here is counted, not walked.
            if (::fstat(sub, &st) == 0 && st.st_dev == device && !Folder(sub, false))
                ok = false;
            ::close(sub);
        }
        return ok;
    }
};

} // namespace

// Takes over fd and closes it on every return. A walk cut short by stop still returns true if
// nothing failed before.
bool WalkFolderCounts(int fd, bool atPoolRoot, const std::function<bool()>& stop,
                      const std::function<void(const FolderCounts&)>& report)
{
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    Walk walk{st.st_dev, stop, report};
    const bool ok = walk.Folder(fd, atPoolRoot);
    ::close(fd);
    return ok;
}

FolderStatsGathering::FolderStatsGathering(std::function<void(void* member)> changed)
    : m_changed(std::move(changed))
{
    Bind(StatsUpdatedEvent, &FolderStatsGathering::OnUpdate, this);
}

FolderStatsGathering::~FolderStatsGathering()
{
    Stop();
}

// Adding a member again replaces its paths but keeps its counts and thread.
void FolderStatsGathering::Add(void* member, std::string root, std::string relative)
{
    std::lock_guard lock(m_lock);
    Entry& entry = m_entries[member];
    entry.root = std::move(root);
    entry.relative = std::move(relative);
}

// On false, threads started for earlier entries keep running until they finish or Stop is called.
bool FolderStatsGathering::Start()
{
    std::lock_guard lock(m_lock);
    for (auto& [member, entry] : m_entries) {
        auto* thread = new StatsGatherThread(*this, member, entry.root, entry.relative);
        if (const wxThreadError error = thread->Create(); error != wxTHREAD_NO_ERROR) {
            STATS_LOG(QX_LOG_ERROR, "Unable to create stats gather thread for volume %p, error code = %d",
                      member, static_cast<int>(error));
            // With m_ran still set, the destructor would call ThreadEnded, which locks the m_lock
            // already held here.
            thread->NeverRan();
            delete thread;
            return false;
        }
        // A thread that finishes at once blocks in ThreadEnded until Start releases the lock, so
        // it cannot clear the entry before this is set.
        entry.thread = thread;
        if (const wxThreadError error = thread->Run(); error != wxTHREAD_NO_ERROR) {
            STATS_LOG(QX_LOG_ERROR, "Unable to run the stats gather thread for volume %p, error code = %d",
                      member, static_cast<int>(error));
            entry.thread = nullptr;
            thread->NeverRan();
            delete thread;
            return false;
        }
    }
    return true;
}

void FolderStatsGathering::Stop()
{
    std::unique_lock lock(m_lock);
    // A thread cannot end while its entry is read here: its destructor
    // takes this lock first.
    for (auto& [member, entry] : m_entries)
        if (entry.thread != nullptr)
            entry.thread->RequestStop();
    // The wait releases m_lock, without which no ending thread could clear its entry.
    m_ended.wait(lock, [&] {
        for (const auto& [member, entry] : m_entries)
            if (entry.thread != nullptr)
                return false;
        return true;
    });
}

// False does not mean the totals are final: updates already queued may still await OnUpdate.
bool FolderStatsGathering::Running() const
{
    std::lock_guard lock(m_lock);
    for (const auto& [member, entry] : m_entries)
        if (entry.thread != nullptr)
            return true;
    return false;
}

FolderCounts FolderStatsGathering::CountsOf(void* member) const
{
    std::lock_guard lock(m_lock);
    const auto found = m_entries.find(member);
    return found == m_entries.end() ? FolderCounts{} : found->second.counts;
}

void FolderStatsGathering::OnUpdate(wxThreadEvent& event)
{
    const auto update = event.GetPayload<VolumeStatsUpdate>();
    {
        std::lock_guard lock(m_lock);
        const auto found = m_entries.find(update.member);
        if (found == m_entries.end())
            return;
        FolderCounts& counts = found->second.counts;
        counts.files += update.counts.files;
        counts.folders += update.counts.folders;
        counts.bytes += update.counts.bytes;
    }
    // Called after the lock is released, so the callback may use CountsOf or Running, which take
    // it.
    if (m_changed)
        m_changed(update.member);
}

void FolderStatsGathering::ThreadEnded(void* member)
{
    std::lock_guard lock(m_lock);
    const auto found = m_entries.find(member);
    if (found != m_entries.end())
        found->second.thread = nullptr;
    // Notified under the lock, so that Stop cannot return, and the owner be destroyed, before this
    // call is done with m_ended.
    m_ended.notify_all();
}

// Being detached, the object deletes itself when the thread ends; that runs the destructor and so
// reports the end to the owner.
StatsGatherThread::StatsGatherThread(FolderStatsGathering& owner, void* member, std::string root,
                                     std::string relative)
    : wxThread(wxTHREAD_DETACHED), m_owner(owner), m_member(member), m_root(std::move(root)),
      m_relative(std::move(relative))
{
}

StatsGatherThread::~StatsGatherThread()
{
    if (m_ran)
        m_owner.ThreadEnded(m_member);
}

bool StatsGatherThread::TestDestroy()
{
    // wxThread::TestDestroy may be called only from the thread itself, hence the check of This()
    // first.
    return m_stop.load() || (wxThread::This() == this && wxThread::TestDestroy());
}

wxThread::ExitCode StatsGatherThread::Entry()
{
    wxLogNull noWxLog;
    const int fd = VP::OpenFolderBeneath(m_root, m_relative);
    const bool walked = fd >= 0 && WalkFolderCounts(
                                       fd, m_relative.empty(), [this] { return TestDestroy(); },
                                       [this](const FolderCounts& counts) {
                                           auto* event = new wxThreadEvent(StatsUpdatedEvent);
                                           event->SetPayload(VolumeStatsUpdate{m_member, counts});
                                           // wxQueueEvent takes ownership of the event and hands
                                           // it to the owner's event loop, so OnUpdate does not
                                           // run on this thread.
                                           wxQueueEvent(&m_owner, event);
                                       });
    if (!walked) {
        STATS_LOG(QX_LOG_ERROR, "Unable to get the folder's stats for the current volume");
        STATS_LOG(QX_LOG_ERROR, "Unable to gather stats for directory %s",
                  VP::DisplayTextOfBytes(m_relative).c_str());
        return reinterpret_cast<ExitCode>(1);
    }
    return nullptr;
}

} // namespace VP_UI
