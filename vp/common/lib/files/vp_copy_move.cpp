#include <cassert>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "copy_engine.h"
#include "files_internal.h"
#include "move_intent.h"
#include "move_step.h"
#include "vplib/vp_file_attributes.h"
#include "vplib/vp_file_helpers.h"

namespace VP {

using files_internal::Bytes;

namespace {

// The steps a move adds to a copy (none for a plain copy).
struct MoveSteps {
    std::function<qx_result(const std::string&)> before_temp;
    std::function<void(const files_internal::SourceState&, const files_internal::CopyIdentity&)>
        on_unnamed_copy;
    std::function<qx_result(const files_internal::SourceState&, const files_internal::CopyIdentity&)>
        before_link;
};

// CopyFile with a move's optional steps before a hidden name is made and
// just before the copy gets its name; `name_not_durable` as CopyOutcome's.
qx_result CopyWithHook(const wxString& source, const wxString& destination, CopyFileFlags flags,
                       CopyProgressCallback callback, void* data, MoveSteps steps, bool* package,
                       bool* name_not_durable = nullptr)
{
    const std::string src = Bytes(source), dst = Bytes(destination);
    if ((flags & COPY_FILE_KEEP_ATTRIBUTES) && LinkExists(source))
        flags &= ~COPY_FILE_KEEP_ATTRIBUTES; // a link's attributes are never copied
    if (package)
        *package = PathIsPackagedDir(src.c_str());

    OSXFileAttributes snapshot;
    if (flags & COPY_FILE_KEEP_ATTRIBUTES) {
        qx_result r = GetFileAttributes(source, snapshot);
        if (qx_failed(r)) {
            VPF_LOG(QX_LOG_ERROR, "Unable to get the attributes of source file %s Result is %_r (%_z)",
                    DisplayTextOfBytes(src).c_str(), &r, &r);
            return qx_error(QX_CODE_ATTRIBUTES_NOT_PRESERVED);
        }
    }
    struct stat existing;
    if ((flags & COPY_FILE_OVERWRITE) && ::lstat(dst.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode))
        MakeFileNonReadonly(destination); // a locked destination is still replaced

    files_internal::CopyOptions options;
    options.flags = flags;
    options.callback = callback;
    options.data = data;
    options.snapshot = (flags & COPY_FILE_KEEP_ATTRIBUTES) ? &snapshot : nullptr;
    options.sync_folder = steps.before_link != nullptr;
    options.before_temp = std::move(steps.before_temp);
    options.on_unnamed_copy = std::move(steps.on_unnamed_copy);
    options.before_link = std::move(steps.before_link);
    files_internal::CopyOutcome outcome;
    qx_result r = files_internal::CopyItem(src.c_str(), dst.c_str(), options, &outcome);
    if (name_not_durable)
        *name_not_durable = outcome.name_not_durable;
    if (qx_failed(r)) {
        VPF_LOG(QX_LOG_ERROR, "Unable to copy \"%s\" to \"%s\" Result is %_r (%_z)",
                DisplayTextOfBytes(src).c_str(), DisplayTextOfBytes(dst).c_str(), &r, &r);
        return r;
    }
    return qx_success(outcome.replaced ? static_cast<std::uint32_t>(QX_CODE_REPLACED_EXISTING) : 0u);
}

// Below this size a copy is too short to hide the record's syncs.
constexpr off_t kEarlyRecordSize = 1 << 20;

// A move's record written on another thread while the copy goes on.
class EarlyRecord {
  public:
    EarlyRecord() = default;
    EarlyRecord(const EarlyRecord&) = delete;
    EarlyRecord& operator=(const EarlyRecord&) = delete;
    ~EarlyRecord()
    {
        if (writer_.joinable())
            writer_.join();
    }
    // Without a thread the record is written when it is needed, as usual.
    void Start(files_internal::MoveIntent intent)
    {
        try {
            writer_ = std::thread([this, intent = std::move(intent)] {
                result_ = files_internal::WriteMoveIntent(intent, path_);
            });
        } catch (const std::system_error&) {
            writer_ = std::thread();
        }
    }
    bool Started() const { return writer_.joinable() || finished_; }
    // Waits for the write; its result, and the record's path in `record`.
    qx_result Finish(std::string& record)
    {
        if (writer_.joinable())
            writer_.join();
        finished_ = true;
        record = path_;
        return result_;
    }

  private:
    std::thread writer_;
    std::string path_;
    qx_result result_ = qx_success();
    bool finished_ = false;
};

} // namespace

qx_result CopyFile(const wxString& source, const wxString& destination, CopyFileFlags flags,
                   CopyProgressCallback callback, void* data)
{
    return CopyWithHook(source, destination, flags, callback, data, {}, nullptr);
}

qx_result CopyFile(const char* source, const char* destination, CopyFileFlags flags,
                   CopyProgressCallback callback, void* data)
{
    if (!source) {
        VPF_LOG(QX_LOG_ERROR, "Unable to convert the source path to qx_char *");
        return qx_error(QX_CODE_UNEXPECTED);
    }
    if (!destination) {
        VPF_LOG(QX_LOG_ERROR, "Unable to convert the destination path to qx_char *");
        return qx_error(QX_CODE_UNEXPECTED);
    }
    return CopyFile(PathFromBytes(source), PathFromBytes(destination), flags, callback, data);
}

namespace {

// MoveFile; with `kept_record` a successful move leaves its record in place
// and names it there.
qx_result MoveItem(const wxString& source, const wxString& destination, CopyFileFlags flags,
                   CopyProgressCallback callback, void* data, std::string* kept_record,
                   const std::string& final_path = {})
{
    const std::string src = Bytes(source), dst = Bytes(destination);
    std::string record;
    std::string hidden_name; // the copy's hidden name, reused for a package source on its way out
    bool package = false;
    files_internal::MoveIntent recorded; // what the latest record says
    auto intent_of = [&](const files_internal::SourceState& state, const files_internal::CopyIdentity& copy) {
        files_internal::MoveIntent intent;
        intent.package = package;
        intent.source = state;
        intent.copy = copy;
        intent.pool_path = files_internal::SharedTail(src, dst);
        intent.source_path = src;
        intent.destination_path = dst;
        intent.final_path = final_path;
        hidden_name = copy.temp_path.substr(copy.temp_path.rfind('/') + 1);
        recorded = intent;
        return intent;
    };
    // Where the record stands (docs/life-cycles.md, "A move's record"); the
    // one place that says whether it may go.
    enum class Stage { None, Provisional, Recorded, Committed, Finished, Undone };
    Stage stage = Stage::None;
    auto remove_record = [&] {
        // R3: a record goes only with its move finished (the source gone from
        // its name) or undone (the copy under no name), as the file system
        // shows it; one that cannot be either stays for recovery.
        assert(stage == Stage::Finished ? files_internal::MoveSourceIsGone(recorded)
                                        : stage == Stage::Undone && files_internal::MoveCopyIsGone(recorded));
        files_internal::RemoveMoveIntent(record);
    };
    MoveSteps steps;
    // A hidden name made before the copy is whole is recorded first (without
    // the copy's identity), so that what a crash leaves there is removed.
    steps.before_temp = [&](const std::string& temp_path) {
        files_internal::CopyIdentity unknown;
        unknown.temp_path = temp_path;
        qx_result r = files_internal::WriteMoveIntent(intent_of({}, unknown), record);
        if (qx_succeeded(r))
            stage = Stage::Provisional;
        return r;
    };
    // A large file's record is written while its data is copied: its syncs
    // then cost the move nothing.
    EarlyRecord early;
    steps.on_unnamed_copy = [&](const files_internal::SourceState& state,
                                const files_internal::CopyIdentity& copy) {
        if (state.size >= kEarlyRecordSize)
            early.Start(intent_of(state, copy));
    };
    // Before the copy gets its name, a synced record of the move, so that a
    // crash before the source is gone can be finished or undone.
    steps.before_link = [&](const files_internal::SourceState& state,
                            const files_internal::CopyIdentity& copy) {
        const bool written_early = early.Started();
        qx_result r = written_early ? early.Finish(record)
                                    : files_internal::WriteMoveIntent(intent_of(state, copy), record);
        if (qx_succeeded(r)) {
            // R1: the record on disk, synced, names the very copy about to
            // take the item's name, so a crash between the two names tells
            // them apart (however it was written: here or early).
            assert(copy.ino != 0 && files_internal::RecordIsSyncedFor(record, copy));
            stage = Stage::Recorded;
            files_internal::ReachedMoveStep(files_internal::MoveStep::IntentRecorded);
        }
        return r;
    };
    bool name_not_durable = false;
    qx_result copied = CopyWithHook(source, destination, flags, callback, data, std::move(steps), &package,
                                    &name_not_durable);
    if (qx_failed(copied)) {
        if (early.Started())
            early.Finish(record);
        if (name_not_durable) {
            // The copy had the item's name in a folder that could not be
            // synced: a crash may bring that name back whatever became of it
            // since, so only recovery, which looks, may drop the record.
            files_internal::ReleaseMoveIntent(record);
            return copied;
        }
        stage = Stage::Undone; // a failed copy is removed before it has the item's name
        remove_record();
        return copied;
    }
    // Move record R2 (docs/life-cycles.md): the copy took the item's name
    // only after the move's record was synced.
    assert(stage == Stage::Recorded && !record.empty());
    stage = Stage::Committed;
    files_internal::ReachedMoveStep(files_internal::MoveStep::Committed);

    MakeFileNonReadonly(source);
    files_internal::ReachedMoveStep(files_internal::MoveStep::BeforeSourceRemoval);
    qx_result removed = qx_error(QX_CODE_SOURCE_NOT_REMOVED);
    if (package) {
        // A tree is not removed at once: it first takes a hidden name, so a
        // crash halfway leaves no part of it under the item's name.
        const std::string doomed = files_internal::ParentFolder(src) + "/" + hidden_name;
        if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, doomed.c_str(), RENAME_NOREPLACE) == 0) {
            (void)files_internal::SyncFolderOf(src);
            files_internal::ReachedMoveStep(files_internal::MoveStep::SourceSetAside);
            removed = DeleteDirTree(PathFromBytes(doomed));
            if (qx_failed(removed)) {
                // The record stays: recovery removes the rest once it can.
                VPF_LOG(QX_LOG_WARNING, "Unable to delete source directory '%s'. Result is %_r (%_z)",
                        DisplayTextOfBytes(doomed).c_str(), &removed, &removed);
                MakeFileNonReadonly(destination);
                files_internal::ReleaseMoveIntent(record);
                return removed;
            }
        } else {
            VPF_LOG(QX_LOG_ERROR, "Unable to set aside the source directory \"%s\" Result is %d",
                    DisplayTextOfBytes(src).c_str(), errno);
        }
    } else {
        removed = DeleteFile(source);
    }
    if (qx_succeeded(removed)) {
        files_internal::ReachedMoveStep(files_internal::MoveStep::AfterSourceRemoval);
        (void)files_internal::SyncFolderOf(src);
        stage = Stage::Finished;
        if (kept_record)
            *kept_record = record; // goes with ForgetMoveRecord once announced
        else
            remove_record();
        return copied;
    }
    VPF_LOG(QX_LOG_ERROR, "Unable to remove the source file \"%s\"", DisplayTextOfBytes(src).c_str());
    MakeFileNonReadonly(destination);
    qx_result undo = package ? DeleteDirTree(destination) : DeleteFile(destination);
    if (qx_succeeded(undo)) {
        (void)files_internal::SyncFolderOf(dst);
        stage = Stage::Undone;
        remove_record();
    } else {
        // The record stays: recovery removes the copy once it can.
        VPF_LOG(QX_LOG_ERROR, "Unable to remove the copy \"%s\" of a source that stays Result is %_r (%_z)",
                DisplayTextOfBytes(dst).c_str(), &undo, &undo);
        files_internal::ReleaseMoveIntent(record);
    }
    return qx_error(QX_CODE_SOURCE_NOT_REMOVED);
}

qx_result MovePreservingPath(const wxString& source, const wxString& destination,
                             const wxString& templateFolder, CopyFileFlags flags,
                             CopyProgressCallback callback, void* data, std::string* kept_record,
                             const std::string& final_path = {})
{
    const std::string dst = Bytes(destination);
    const wxString folder = PathFromBytes(files_internal::ParentFolder(dst));
    wxString first_created;
    if (!MakeSurePathExists(folder, templateFolder, &first_created)) {
        VPF_LOG(QX_LOG_ERROR, "Unable to create the destination path of file %s",
                DisplayTextOfPath(source).c_str());
        return qx_error(QX_CODE_UNEXPECTED);
    }
    qx_result r = MoveItem(source, destination, flags, callback, data, kept_record, final_path);
    if (qx_succeeded(r))
        return r;
    if (!first_created.empty() && !DeleteEmptyDirTree(first_created))
        VPF_LOG(QX_LOG_WARNING, "Unable to delete the path created for the destination file: %s",
                DisplayTextOfBytes(dst).c_str());
    if (qx_is_code(r, QX_CODE_CANCELLED))
        return qx_success(QX_CODE_CANCELLED);
    VPF_LOG(QX_LOG_ERROR, "Unable to move file \"%s\" to \"%s\"", DisplayTextOfPath(source).c_str(),
            DisplayTextOfBytes(dst).c_str());
    return r;
}

} // namespace

qx_result MoveFile(const wxString& source, const wxString& destination, CopyFileFlags flags,
                   CopyProgressCallback callback, void* data)
{
    return MoveItem(source, destination, flags, callback, data, nullptr);
}

qx_result MoveFilePreservingPathAttributes(const wxString& source, const wxString& destination,
                                           const wxString& templateFolder, CopyFileFlags flags,
                                           CopyProgressCallback callback, void* data)
{
    return MovePreservingPath(source, destination, templateFolder, flags, callback, data, nullptr);
}

qx_result MoveFilePreservingPathAttributes(const wxString& source, const wxString& destination,
                                           const wxString& templateFolder, CopyFileFlags flags,
                                           CopyProgressCallback callback, void* data, std::string& record)
{
    record.clear();
    return MovePreservingPath(source, destination, templateFolder, flags, callback, data, &record);
}

qx_result MoveFilePreservingPathAttributes(const wxString& source, const wxString& destination,
                                           const wxString& templateFolder, CopyFileFlags flags,
                                           CopyProgressCallback callback, void* data,
                                           const wxString& finalPath, std::string& record)
{
    record.clear();
    return MovePreservingPath(source, destination, templateFolder, flags, callback, data, &record,
                              Bytes(finalPath));
}

} // namespace VP
