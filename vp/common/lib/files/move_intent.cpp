#include "move_intent.h"

#include <cassert>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "files_internal.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "qx/qx_le.h"
#include "vplib/vp_file_attributes.h"
#include "vplib/vp_file_helpers.h"
#include "vplib/vp_move_recovery.h"

namespace VP::files_internal {

namespace {

constexpr char kMagic[4] = {'T', 'V', 'M', 'V'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = 96;
constexpr std::uint32_t kMaxText = 64 * 1024;
constexpr char kRecordSuffix[] = ".move";
// The record ends with a fifth text, the item's final name.
constexpr std::uint32_t kFinalPathFlag = 2;
// How long recovery keeps trying records whose items are locked in the pool.
constexpr auto kBusyPatience = std::chrono::seconds(5);
constexpr auto kBusyRetryPause = std::chrono::milliseconds(100);

struct Offsets {
    static constexpr std::size_t magic = 0, version = 4, flags = 8, reserved = 12, src_dev = 16, src_ino = 24,
                                 src_size = 32, src_mtime_sec = 40, src_mtime_nsec = 48, src_ctime_nsec = 52,
                                 src_ctime_sec = 56, copy_dev = 64, copy_ino = 72, lengths = 80, end = 96;
};
static_assert(Offsets::end == kHeaderSize, "move record header is 96 bytes");

// The records of this process's moves in progress, each held by an exclusive
// flock on its file for as long as its move runs: a recovery in any process
// leaves a locked record alone, and the lock goes with the process, so what
// a crash leaves is free for recovery at once.
class RecordLocks {
  public:
    // `fd` holds the lock of the record now at `path`, `synced` when its
    // write was committed whole; an earlier record of that path (the same
    // move's first record) is let go.
    void Hold(const std::string& path, FileDescriptor fd, bool synced)
    {
        std::lock_guard guard(mutex_);
        held_.insert_or_assign(path, Held{std::move(fd), synced});
    }
    void Release(const std::string& path)
    {
        FileDescriptor gone;
        std::lock_guard guard(mutex_);
        if (auto it = held_.find(path); it != held_.end()) {
            gone = std::move(it->second.fd);
            held_.erase(it);
        }
    }
    bool Synced(const std::string& path)
    {
        std::lock_guard guard(mutex_);
        const auto it = held_.find(path);
        return it != held_.end() && it->second.synced;
    }

  private:
    struct Held {
        FileDescriptor fd;
        bool synced = false;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Held> held_;
};

RecordLocks& Locks()
{
    static RecordLocks locks;
    return locks;
}

} // namespace

std::string MoveIntentFolder()
{
    return talvek::path_of(talvek::PathKind::Support, "Moves in Progress");
}

std::vector<std::uint8_t> EncodeMoveIntent(const MoveIntent& intent)
{
    const std::string* texts[4] = {&intent.pool_path, &intent.source_path, &intent.destination_path,
                                   &intent.copy.temp_path};
    std::vector<std::uint8_t> out(kHeaderSize);
    std::uint8_t* h = out.data();
    std::copy(std::begin(kMagic), std::end(kMagic), h + Offsets::magic);
    qx_put_le32(h + Offsets::version, kVersion);
    qx_put_le32(h + Offsets::flags,
                (intent.package ? 1u : 0u) | (intent.final_path.empty() ? 0u : kFinalPathFlag));
    qx_put_le32(h + Offsets::reserved, 0);
    qx_put_le64(h + Offsets::src_dev, intent.source.dev);
    qx_put_le64(h + Offsets::src_ino, intent.source.ino);
    qx_put_le64(h + Offsets::src_size, static_cast<std::uint64_t>(intent.source.size));
    qx_put_le64(h + Offsets::src_mtime_sec, static_cast<std::uint64_t>(intent.source.mtime.tv_sec));
    qx_put_le32(h + Offsets::src_mtime_nsec, static_cast<std::uint32_t>(intent.source.mtime.tv_nsec));
    qx_put_le32(h + Offsets::src_ctime_nsec, static_cast<std::uint32_t>(intent.source.ctime.tv_nsec));
    qx_put_le64(h + Offsets::src_ctime_sec, static_cast<std::uint64_t>(intent.source.ctime.tv_sec));
    qx_put_le64(h + Offsets::copy_dev, intent.copy.dev);
    qx_put_le64(h + Offsets::copy_ino, intent.copy.ino);
    for (int i = 0; i < 4; ++i) {
        qx_put_le32(out.data() + Offsets::lengths + 4 * i, static_cast<std::uint32_t>(texts[i]->size()));
        out.insert(out.end(), texts[i]->begin(), texts[i]->end());
    }
    if (!intent.final_path.empty()) {
        std::uint8_t length[4];
        qx_put_le32(length, static_cast<std::uint32_t>(intent.final_path.size()));
        out.insert(out.end(), std::begin(length), std::end(length));
        out.insert(out.end(), intent.final_path.begin(), intent.final_path.end());
    }
    return out;
}

bool DecodeMoveIntent(const std::vector<std::uint8_t>& bytes, MoveIntent& intent)
{
    if (bytes.size() < kHeaderSize || !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin()))
        return false;
    const std::uint8_t* h = bytes.data();
    if (qx_get_le32(h + Offsets::version) != kVersion)
        return false;
    const std::uint32_t flags = qx_get_le32(h + Offsets::flags);
    intent.package = (flags & 1u) != 0;
    intent.source.dev = static_cast<dev_t>(qx_get_le64(h + Offsets::src_dev));
    intent.source.ino = static_cast<ino_t>(qx_get_le64(h + Offsets::src_ino));
    intent.source.size = static_cast<off_t>(qx_get_le64(h + Offsets::src_size));
    intent.source.mtime.tv_sec = static_cast<time_t>(qx_get_le64(h + Offsets::src_mtime_sec));
    intent.source.mtime.tv_nsec = static_cast<long>(qx_get_le32(h + Offsets::src_mtime_nsec));
    intent.source.ctime.tv_sec = static_cast<time_t>(qx_get_le64(h + Offsets::src_ctime_sec));
    intent.source.ctime.tv_nsec = static_cast<long>(qx_get_le32(h + Offsets::src_ctime_nsec));
    intent.copy.dev = static_cast<dev_t>(qx_get_le64(h + Offsets::copy_dev));
    intent.copy.ino = static_cast<ino_t>(qx_get_le64(h + Offsets::copy_ino));
    std::string* texts[4] = {&intent.pool_path, &intent.source_path, &intent.destination_path,
                             &intent.copy.temp_path};
    std::size_t at = kHeaderSize;
    for (int i = 0; i < 4; ++i) {
        std::uint32_t length = qx_get_le32(h + Offsets::lengths + 4 * i);
        if (length > kMaxText || bytes.size() - at < length)
            return false;
        texts[i]->assign(reinterpret_cast<const char*>(bytes.data() + at), length);
        if (texts[i]->find('\0') != std::string::npos)
            return false;
        at += length;
    }
    intent.final_path.clear();
    if (flags & kFinalPathFlag) {
        if (bytes.size() - at < 4)
            return false;
        const std::uint32_t length = qx_get_le32(bytes.data() + at);
        at += 4;
        if (length == 0 || length > kMaxText || bytes.size() - at < length)
            return false;
        intent.final_path.assign(reinterpret_cast<const char*>(bytes.data() + at), length);
        if (intent.final_path.find('\0') != std::string::npos || intent.final_path[0] != '/')
            return false;
        at += length;
    }
    // Every path the record names is absolute; anything else is not ours.
    return at == bytes.size() && !intent.source_path.empty() && intent.source_path[0] == '/' &&
           !intent.destination_path.empty() && intent.destination_path[0] == '/' &&
           !intent.copy.temp_path.empty() && intent.copy.temp_path[0] == '/';
}

std::string SharedTail(const std::string& source, const std::string& destination)
{
    std::size_t s = source.size(), d = destination.size();
    std::size_t cut = std::string::npos; // start of the shared tail, in source
    while (s > 0 && d > 0 && source[s - 1] == destination[d - 1]) {
        --s;
        --d;
        if (source[s] == '/')
            cut = s;
    }
    return cut == std::string::npos ? std::string() : source.substr(cut);
}

qx_result WriteMoveIntent(const MoveIntent& intent, std::string& record_path)
{
    const std::string folder = MoveIntentFolder();
    const std::string support = talvek::path_of(talvek::PathKind::Support);
    if ((::mkdir(support.c_str(), 0755) != 0 && errno != EEXIST) ||
        (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)) {
        qx_result r = qx_errno_to_result(errno);
        VPF_LOG(QX_LOG_ERROR, "Unable to create the folder %s Result is %_r (%_z)",
                DisplayTextOfBytes(folder).c_str(), &r, &r);
        return r;
    }
    std::string name = intent.copy.temp_path.substr(intent.copy.temp_path.rfind('/') + 1);
    if (!name.empty() && name[0] == '.')
        name.erase(0, 1);
    record_path = folder + "/" + name + kRecordSuffix;
    const std::vector<std::uint8_t> bytes = EncodeMoveIntent(intent);
    talvek::AtomicFile file;
    int error = file.open(record_path);
    // Locked before it takes the record's name, through a descriptor of its
    // own that outlives the commit's close.
    FileDescriptor lock;
    if (error == 0) {
        lock = FileDescriptor(::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0));
        if (!lock.IsOk() || ::flock(lock, LOCK_EX | LOCK_NB) != 0)
            error = errno;
    }
    if (error == 0)
        error = file.write_all(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (error == 0)
        error = file.commit();
    if (error != 0) {
        file.discard();
        qx_result r = qx_errno_to_result(error);
        VPF_LOG(QX_LOG_ERROR, "Unable to write the move record %s Result is %_r (%_z)",
                DisplayTextOfBytes(record_path).c_str(), &r, &r);
        // A record that has its name, not known to be synced, stays this
        // move's (R4) until the move removes it.
        if (file.target_replaced())
            Locks().Hold(record_path, std::move(lock), false);
        return r;
    }
    assert(lock.IsOk()); // R4: the record was locked before it took its name
    Locks().Hold(record_path, std::move(lock), true);
    return qx_success();
}

// 0 once the folder of `path` is synced, else the errno.
int SyncFolderOf(const std::string& path)
{
    FileDescriptor folder(ParentFolder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!folder.IsOk())
        return errno;
    return ::fsync(folder) == 0 ? 0 : errno;
}

// Not synced: a record a crash brings back finds its move finished (the
// source gone) or undone (no named copy), and recovery only confirms it.
void RemoveMoveIntent(const std::string& record_path)
{
    if (record_path.empty())
        return;
    if (::unlink(record_path.c_str()) != 0 && errno != ENOENT)
        VPF_LOG(QX_LOG_WARNING, "Unable to remove the move record %s Result is %d",
                DisplayTextOfBytes(record_path).c_str(), errno);
    Locks().Release(record_path);
}

void ReleaseMoveIntent(const std::string& record_path)
{
    if (!record_path.empty())
        Locks().Release(record_path);
}

namespace {

// lstat's answer that the item is not there (as opposed to one that it
// cannot be looked at for now: a pool folder locked for a moment answers
// EAGAIN, a member that went EIO).
bool IsMissing(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

// Whether `path` holds the recorded copy: 0 with `is_copy` set, or lstat's
// errno when it cannot tell. A path that cannot be looked at is neither the
// copy nor known to be without it, and nothing may be decided on it.
int LookForCopy(const std::string& path, const MoveIntent& intent, bool& is_copy)
{
    is_copy = false;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return IsMissing(errno) ? 0 : errno;
    is_copy = st.st_dev == intent.copy.dev && st.st_ino == intent.copy.ino;
    return 0;
}

qx_result RemoveItem(const std::string& path, bool package)
{
    if (!package) {
        if (::unlink(path.c_str()) == 0 || errno == ENOENT)
            return qx_success();
        return qx_errno_to_result(errno);
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
        return qx_success();
    return DeleteDirTree(PathFromBytes(path));
}

// Where a package source waits for its removal: the copy's hidden name, in
// the source's folder.
std::string SetAsidePath(const MoveIntent& intent)
{
    const std::string& temp = intent.copy.temp_path;
    return ParentFolder(intent.source_path) + "/" + temp.substr(temp.rfind('/') + 1);
}

// The bytes of the record open at `fd`; none when it cannot be read.
std::vector<std::uint8_t> ReadRecord(int fd)
{
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {};
        if (n == 0)
            return bytes;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
}

// Finishes or undoes one move; `finished` tells which.
qx_result RecoverCopy(const MoveIntent& intent, bool& finished)
{
    finished = false;
    // Recorded before the copy was whole: its hidden name holds a partial
    // copy (or nothing), the source is the item.
    if (intent.copy.ino == 0)
        return RemoveItem(intent.copy.temp_path, intent.package);
    // A copy still under its hidden name never got the item's name: drop it.
    bool is_copy = false;
    if (const int error = LookForCopy(intent.copy.temp_path, intent, is_copy))
        return qx_errno_to_result(error);
    if (is_copy) {
        qx_result r = RemoveItem(intent.copy.temp_path, intent.package);
        if (qx_failed(r))
            return r;
    }
    if (const int error = LookForCopy(intent.destination_path, intent, is_copy))
        return qx_errno_to_result(error);
    if (!is_copy)
        return qx_success(); // the copy never got its name: the source is the item
    // The source may go only once the copy's name is durable (a move that
    // gave up may have left it unsynced).
    if (const int error = SyncFolderOf(intent.destination_path)) {
        VPF_LOG(QX_LOG_ERROR, "Unable to sync the folder of the moved copy %s Result is %d",
                DisplayTextOfBytes(intent.destination_path).c_str(), error);
        return qx_errno_to_result(error);
    }
    struct stat st;
    if (intent.package) {
        if (::lstat(SetAsidePath(intent).c_str(), &st) == 0) {
            finished = true; // the source was on its way out: what is left of it goes
            return RemoveItem(SetAsidePath(intent), true);
        }
        if (!IsMissing(errno))
            return qx_errno_to_result(errno);
    }
    SourceState now;
    if (!ReadSourceState(intent.source_path.c_str(), now)) {
        if (!IsMissing(errno))
            return qx_errno_to_result(errno);
        finished = true; // only the removal of the record was left
        return qx_success();
    }
    if (SameSourceState(now, intent.source) ||
        // Clearing the locked flag before the removal moves the change time only.
        (now.dev == intent.source.dev && now.ino == intent.source.ino && now.size == intent.source.size &&
         now.mtime.tv_sec == intent.source.mtime.tv_sec && now.mtime.tv_nsec == intent.source.mtime.tv_nsec &&
         !intent.package)) {
        OSXMakeFileNonReadonly(PathFromBytes(intent.source_path));
        qx_result r = RemoveItem(intent.source_path, intent.package);
        if (qx_failed(r))
            return r;
        finished = true;
        return qx_success();
    }
    // The source changed after it was copied: it is the newer item, the copy goes.
    VPF_LOG(QX_LOG_WARNING, "The source %s of an interrupted move changed since; removing its copy %s",
            DisplayTextOfBytes(intent.source_path).c_str(),
            DisplayTextOfBytes(intent.destination_path).c_str());
    return RemoveItem(intent.destination_path, intent.package);
}

// A finished move to a temporary name: the copy takes the item's name when
// nothing holds it; what holds it is never replaced, the copy then stays
// under its temporary name (logged). Any other refusal is a failure: the
// record stays, so that a later recovery gives the name.
qx_result Recover(const MoveIntent& intent, bool& finished)
{
    qx_result r = RecoverCopy(intent, finished);
    if (qx_failed(r) || !finished || intent.final_path.empty())
        return r;
    struct stat st;
    if (::lstat(intent.destination_path.c_str(), &st) != 0)
        return IsMissing(errno) ? qx_success() : qx_errno_to_result(errno); // missing: it has its name
    if (::renameat2(AT_FDCWD, intent.destination_path.c_str(), AT_FDCWD, intent.final_path.c_str(),
                    RENAME_NOREPLACE) == 0)
        return qx_success();
    const int error = errno;
    if (error == EEXIST) {
        VPF_LOG(QX_LOG_WARNING, "The moved copy %s keeps its temporary name: %s is taken",
                DisplayTextOfBytes(intent.destination_path).c_str(),
                DisplayTextOfBytes(intent.final_path).c_str());
        return qx_success();
    }
    VPF_LOG(QX_LOG_ERROR, "Unable to give the moved copy %s its name %s Result is %d",
            DisplayTextOfBytes(intent.destination_path).c_str(),
            DisplayTextOfBytes(intent.final_path).c_str(), error);
    return qx_errno_to_result(error);
}

// Recovers the move of one record and removes the record once the move is
// finished or undone; a record that cannot be read stays.
qx_result RecoverRecord(const std::string& record, std::vector<InterruptedMove>* handled)
{
    // The record's lock is held for the whole recovery: a move still running
    // holds it (its record is left alone), and so does another recovery.
    FileDescriptor fd(record.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (!fd.IsOk())
        return errno == ENOENT ? qx_success() : qx_errno_to_result(errno); // another recovery took it
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            return qx_errno_to_result(errno);
        VPF_LOG(QX_LOG_INFO, "The move record %s belongs to a move in progress; it is left alone",
                DisplayTextOfBytes(record).c_str());
        return qx_success();
    }
    struct stat named, opened;
    if (::lstat(record.c_str(), &named) != 0 || ::fstat(fd, &opened) != 0 || named.st_ino != opened.st_ino ||
        named.st_dev != opened.st_dev)
        return qx_success(); // replaced or removed by its move meanwhile: the next recovery looks again
    MoveIntent intent;
    if (!DecodeMoveIntent(ReadRecord(fd), intent)) {
        VPF_LOG(QX_LOG_ERROR, "The move record %s cannot be read; it is left in place",
                DisplayTextOfBytes(record).c_str());
        return qx_error(QX_CODE_CORRUPTED);
    }
    bool finished = false;
    qx_result r = Recover(intent, finished);
    if (qx_failed(r)) {
        VPF_LOG(QX_LOG_ERROR, "Unable to recover the move of %s to %s Result is %_r (%_z)",
                DisplayTextOfBytes(intent.source_path).c_str(),
                DisplayTextOfBytes(intent.destination_path).c_str(), &r, &r);
        return r;
    }
    VPF_LOG(QX_LOG_INFO, "Interrupted move of %s to %s %s", intent.source_path.c_str(),
            intent.destination_path.c_str(), finished ? "finished" : "undone");
    if (handled)
        handled->push_back({PathFromBytes(intent.pool_path), PathFromBytes(intent.source_path),
                            PathFromBytes(intent.destination_path), finished});
    RemoveMoveIntent(record);
    return qx_success();
}

// Whether the process that writes the temporary record `name` still runs
// (its record is then being written, not cut short).
bool WriterLives(const std::string& name)
{
    const std::optional<talvek::TemporaryName> temporary = talvek::parse_temporary_name(name);
    return temporary && (::kill(temporary->writer, 0) == 0 || errno == EPERM);
}

} // namespace

bool RecordIsSyncedFor(const std::string& record_path, const CopyIdentity& copy)
{
    if (!Locks().Synced(record_path))
        return false;
    FileDescriptor fd(record_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    MoveIntent recorded;
    return fd.IsOk() && DecodeMoveIntent(ReadRecord(fd), recorded) && recorded.copy.dev == copy.dev &&
           recorded.copy.ino == copy.ino && recorded.copy.temp_path == copy.temp_path;
}

bool MoveSourceIsGone(const MoveIntent& intent)
{
    if (intent.source.ino == 0)
        return false; // recorded before the source was read
    struct stat st;
    if (::lstat(intent.source_path.c_str(), &st) != 0)
        return IsMissing(errno);
    return st.st_dev != intent.source.dev || st.st_ino != intent.source.ino; // another item took the name
}

bool MoveCopyIsGone(const MoveIntent& intent)
{
    if (intent.copy.ino == 0) {
        struct stat st;
        return intent.copy.temp_path.empty() ||
               (::lstat(intent.copy.temp_path.c_str(), &st) != 0 && IsMissing(errno));
    }
    for (const std::string* name : {&intent.copy.temp_path, &intent.destination_path}) {
        bool is_copy = false;
        if (LookForCopy(*name, intent, is_copy) != 0 || is_copy)
            return false;
    }
    return true;
}

} // namespace VP::files_internal

namespace VP {

void ForgetMoveRecord(const std::string& record)
{
    files_internal::RemoveMoveIntent(record);
}

void LeaveMoveRecordToRecovery(const std::string& record)
{
    files_internal::ReleaseMoveIntent(record);
}

int ForgetMoveRecordOnceNamed(const std::string& record, const std::string& named)
{
    if (const int error = files_internal::SyncFolderOf(named)) {
        VPF_LOG(QX_LOG_ERROR,
                "Unable to sync the folder of %s; its move's record is left to recovery Result is %d",
                DisplayTextOfBytes(named).c_str(), error);
        files_internal::ReleaseMoveIntent(record);
        return error;
    }
    files_internal::RemoveMoveIntent(record);
    return 0;
}

qx_result RecoverInterruptedMoves(std::vector<InterruptedMove>* handled)
{
    using namespace files_internal;
    const std::string folder = MoveIntentFolder();
    std::vector<std::string> records;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            std::string name = e->d_name;
            if (name.size() > sizeof kRecordSuffix - 1 &&
                name.compare(name.size() - (sizeof kRecordSuffix - 1), std::string::npos, kRecordSuffix) == 0)
                records.push_back(folder + "/" + name);
            else if (name[0] == '.' && name.find(std::string(kRecordSuffix) + ".tmp-") != std::string::npos &&
                     !WriterLives(name))
                ::unlink((folder + "/" + name).c_str()); // a record a crash cut short: it never counted
        }
        ::closedir(dir);
    } else if (errno != ENOENT) {
        qx_result r = qx_errno_to_result(errno);
        VPF_LOG(QX_LOG_ERROR, "Unable to open directory '%s'", DisplayTextOfBytes(folder).c_str());
        return r;
    }
    // A pool item locked for a moment (a mover's lock the service is letting
    // go, its revalidation of the folder) answers EAGAIN: those records are
    // tried again for a while before they are left for a later recovery.
    const auto give_up = std::chrono::steady_clock::now() + kBusyPatience;
    qx_result first_failure = qx_success();
    while (!records.empty()) {
        std::vector<std::string> busy;
        qx_result busy_failure = qx_success();
        for (const std::string& record : records) {
            const qx_result r = RecoverRecord(record, handled);
            if (qx_succeeded(r))
                continue;
            if (qx_result_to_errno(r) == EAGAIN) {
                busy.push_back(record);
                busy_failure = r;
            } else if (qx_succeeded(first_failure)) {
                first_failure = r;
            }
        }
        if (busy.empty())
            break;
        if (std::chrono::steady_clock::now() >= give_up) {
            if (qx_succeeded(first_failure))
                first_failure = busy_failure;
            break;
        }
        std::this_thread::sleep_for(kBusyRetryPause);
        records = std::move(busy);
    }
    return first_failure;
}

} // namespace VP
