// The index's walks, lookups, counts, changes and paths.
#include <sqlite3.h>

#include <cstring>

#include "vpopt/vpopt_pool_contents.h"
#include "vpopt_contents_sql.h"
#include "vpopt_log.h"
#include "vpopt_mod_time.h"

namespace VP_OPT {
namespace {

// Reads and updates the SQLite index through prepared statements in m_statements, which are reset
// and cleared of bindings before each new use. A walk begins in StartFileWalk, which runs its
// query to the end and keeps only the row IDs in that walk's cursor; the matching Next call then
// reads each row afresh by ID. Each kind of walk has one cursor, so First must come before Next,
// and starting the same kind again discards the earlier position. Single totals go through Sum,
// while changes step a prepared statement or execute a built SQL text. Folder paths are assembled
// from parent links and cached in m_dirPaths.
std::int64_t HandleValue(VP_MEMBER_HANDLE member)
{
    return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(member));
}

// Inverse of HandleValue. The index holds a member handle as a signed 64-bit integer, and the
// casts in both directions keep its bits, so a handle read back compares equal to the one that was
// bound.
VP_MEMBER_HANDLE HandleFrom(std::int64_t value)
{
    return reinterpret_cast<VP_MEMBER_HANDLE>(static_cast<std::uintptr_t>(value));
}

// Looks a column up by its exact, case-sensitive name, so the callers do not depend on the order
// of columns in the SELECT. The result is -1 when the statement has no such column.
int ColumnIndex(sqlite3_stmt* statement, const char* name)
{
    for (int i = 0, n = sqlite3_column_count(statement); i < n; ++i)
        if (std::strcmp(sqlite3_column_name(statement, i), name) == 0)
            return i;
    return -1;
}

// Copies the column into a string of its own, because SQLite's pointer is valid only until the
// statement is stepped or reset. An SQL NULL becomes an empty string.
std::string ColumnBytes(sqlite3_stmt* statement, int column)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    // The size is asked for after the text: sqlite3_column_text may convert the value, and the
    // byte count must describe the converted form. Passing the size on also keeps any zero byte
    // inside the name.
    int size = sqlite3_column_bytes(statement, column);
    return text != nullptr ? std::string(text, static_cast<std::size_t>(size)) : std::string();
}

} // namespace

// Binds by parameter name. A name the statement does not contain gives index 0, which SQLite
// rejects with a range error, so a mismatch between the SQL and its caller ends as
// OPT_DATABASE_ERROR instead of a silently unbound value.
OptimizeReturnCode PoolContents::Bind(sqlite3_stmt* statement, const char* parameter, std::int64_t value,
                                      const char* what)
{
    int rc = sqlite3_bind_int64(statement, sqlite3_bind_parameter_index(statement, parameter), value);
    if (rc != SQLITE_OK) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to bind a value to the %s variable, error code = %d", what, rc);
        return OPT_DATABASE_ERROR;
    }
    return OPT_SUCCESS;
}

OptimizeReturnCode PoolContents::BindText(sqlite3_stmt* statement, const char* parameter,
                                          std::string_view text, const char* what)
{
    // SQLITE_TRANSIENT makes SQLite take its own copy before the call returns, so the caller's
    // view need not outlive the bind. The explicit length is needed because a string_view need not
    // end in a zero byte.
    int rc = sqlite3_bind_text(statement, sqlite3_bind_parameter_index(statement, parameter), text.data(),
                               static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to bind a value to the %s variable, error code = %d", what, rc);
        return OPT_DATABASE_ERROR;
    }
    return OPT_SUCCESS;
}

// Fills the entry by column name, so a query may list its columns in another order. A column the
// query leaves out keeps the field's previous value, and an unknown column is an error, which may
// leave the entry partly filled. A new column in a file query therefore needs a branch here as
// well.
OptimizeReturnCode PoolContents::ReadFileRow(sqlite3_stmt* statement, FileEntry& entry)
{
    for (int i = 0, n = sqlite3_column_count(statement); i < n; ++i) {
        const char* column = sqlite3_column_name(statement, i);
        if (std::strcmp(column, sql::kID) == 0)
            entry.ID = static_cast<std::uint64_t>(sqlite3_column_int64(statement, i));
        else if (std::strcmp(column, sql::kParentDirID) == 0)
            entry.ParentDirID = static_cast<std::uint64_t>(sqlite3_column_int64(statement, i));
        else if (std::strcmp(column, sql::kName) == 0)
            entry.Name = ColumnBytes(statement, i);
        else if (std::strcmp(column, sql::kSize) == 0)
            entry.Size = static_cast<std::uint64_t>(sqlite3_column_int64(statement, i));
        else if (std::strcmp(column, sql::kModTime) == 0)
            entry.ModTime = ModTimeFromText(ColumnBytes(statement, i));
        else if (std::strcmp(column, sql::kSourceVolume) == 0)
            entry.SourceMember = HandleFrom(sqlite3_column_int64(statement, i));
        else if (std::strcmp(column, sql::kCurrentVolume) == 0)
            entry.CurrentMember = HandleFrom(sqlite3_column_int64(statement, i));
        else if (std::strcmp(column, sql::kTypeID) == 0)
            entry.TypeID = static_cast<std::uint64_t>(sqlite3_column_int64(statement, i));
        else if (std::strcmp(column, sql::kStatus) == 0)
            entry.Status = sqlite3_column_int(statement, i);
        else if (std::strcmp(column, sql::kMovedByPolicy) == 0)
            entry.MovedByPolicy = sqlite3_column_int(statement, i);
        else {
            VPOPT_LOG(QX_LOG_ERROR, "Unexpected column: %s", column);
            return OPT_DATABASE_ERROR;
        }
    }
    return OPT_SUCCESS;
}

// The folder counterpart of ReadFileRow, with the same rule: fields are matched by name and an
// unknown column fails the read.
OptimizeReturnCode PoolContents::ReadDirRow(sqlite3_stmt* statement, DirEntry& entry)
{
    for (int i = 0, n = sqlite3_column_count(statement); i < n; ++i) {
        const char* column = sqlite3_column_name(statement, i);
        if (std::strcmp(column, sql::kID) == 0)
            entry.ID = static_cast<std::uint64_t>(sqlite3_column_int64(statement, i));
        else if (std::strcmp(column, sql::kParentDirID) == 0)
            entry.ParentID = static_cast<std::uint64_t>(sqlite3_column_int64(statement, i));
        else if (std::strcmp(column, sql::kName) == 0)
            entry.Name = ColumnBytes(statement, i);
        else {
            VPOPT_LOG(QX_LOG_ERROR, "Unexpected column: %s", column);
            return OPT_DATABASE_ERROR;
        }
    }
    return OPT_SUCCESS;
}

// ---- Single lookups ----

template <class Entry>
OptimizeReturnCode PoolContents::GetByID(Statement statement, std::uint64_t id, Entry& entry,
                                         OptimizeReturnCode (PoolContents::*read)(sqlite3_stmt*, Entry&))
{
    // The statement is shared by all lookups of its kind, so any state left by the previous one is
    // dropped first. SQLite refuses to bind to a statement that is still in the middle of its
    // rows.
    sqlite3_stmt* st = m_statements[statement];
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (OptimizeReturnCode r = Bind(st, sql::kParamID, static_cast<std::int64_t>(id), "id");
        r != OPT_SUCCESS) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to bind ID value");
        return r;
    }
    int rc = sqlite3_step(st);
    // No row means that the ID is not in the index. This has its own code, not an error, because
    // NextFile and GetNextSubdirInDir use it to step over rows that vanished during a walk.
    if (rc == SQLITE_DONE)
        return OPT_NO_MORE_ENTRIES;
    if (rc != SQLITE_ROW) {
        VPOPT_LOG(QX_LOG_ERROR,
                  "Unable to get the next matching entry from the database, error code = %d, error msg = %s",
                  rc, sqlite3_errmsg(m_db));
        return OPT_DATABASE_ERROR;
    }
    // The reader passed in decides whether the row becomes a file or a folder. It has to run
    // before the reset, which invalidates the column values; the strings it stores are copies and
    // survive.
    OptimizeReturnCode r = (this->*read)(st, entry);
    sqlite3_reset(st);
    if (r != OPT_SUCCESS)
        VPOPT_LOG(QX_LOG_ERROR, "Unable to get the required data from the statement");
    return r;
}

OptimizeReturnCode PoolContents::GetFileByID(std::uint64_t id, FileEntry& entry)
{
    return GetByID(ST_GET_FILE_BY_ID, id, entry, &PoolContents::ReadFileRow);
}

OptimizeReturnCode PoolContents::GetDirByID(std::uint64_t id, DirEntry& entry)
{
    return GetByID(ST_GET_DIR_BY_ID, id, entry, &PoolContents::ReadDirRow);
}

// ---- Walks ----

OptimizeReturnCode PoolContents::StartFileWalk(Walk walk, Statement statement,
                                               std::initializer_list<Binding> bindings, bool untyped_only,
                                               FileEntry& entry)
{
    // Emptying the cursor before anything can fail means that a failed start leaves an empty walk,
    // so a later Next call does not go on with IDs of the previous one.
    sqlite3_stmt* st = m_statements[statement];
    Cursor& cursor = m_cursors[walk];
    cursor.ids.clear();
    cursor.next = 0;
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    for (const Binding& binding : bindings) {
        if (OptimizeReturnCode r = Bind(st, binding.parameter, binding.value, binding.what);
            r != OPT_SUCCESS) {
            VPOPT_LOG(QX_LOG_ERROR, binding.bind_failure);
            return r;
        }
    }
    // The column positions come from the prepared statement itself and are known before the first
    // step, so they are looked up once and not for each row.
    const int id_column = ColumnIndex(st, sql::kID);
    const int type_column = ColumnIndex(st, sql::kTypeID);
    if (id_column < 0) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to get the required data from the statement");
        return OPT_DATABASE_ERROR;
    }
    // The walk's rows are fixed here: a change made while the caller walks
    // them never adds, drops or repeats one.
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        // Type ID 0 stands for a file without a type here, and an SQL NULL also reads as 0, so
        // both pass the filter. If the query does not return a type column, type_column is -1 and
        // no row is filtered out.
        if (untyped_only && type_column >= 0 && sqlite3_column_int64(st, type_column) != 0)
            continue;
        cursor.ids.push_back(sqlite3_column_int64(st, id_column));
    }
    // The reset ends the read before any row is handed out, so the caller can change the index
    // between two Next calls without this query still being open.
    sqlite3_reset(st);
    // Any end other than SQLITE_DONE means that the list may be incomplete, so the IDs gathered so
    // far are thrown away rather than walked as if they were the whole result.
    if (rc != SQLITE_DONE) {
        cursor.ids.clear();
        VPOPT_LOG(QX_LOG_ERROR,
                  "Unable to get the next matching entry from the database, error code = %d, error msg = %s",
                  rc, sqlite3_errmsg(m_db));
        return OPT_DATABASE_ERROR;
    }
    // The IDs gathered for this walk belong to folders. Going on to NextFile would look them up as
    // files, so GetFirstSubdirInDir fetches its first entry itself.
    if (walk == W_SUBDIR)
        return OPT_SUCCESS;
    return NextFile(walk, entry);
}

// Returns the next row that still exists, with its present values. With IDs 4, 7 and 9 stored and
// 7 deleted meanwhile, the calls yield 4, then 9, then OPT_NO_MORE_ENTRIES. The walk's condition
// is not tested again, so a file whose status changed after the start is still returned.
OptimizeReturnCode PoolContents::NextFile(Walk walk, FileEntry& entry)
{
    Cursor& cursor = m_cursors[walk];
    while (cursor.next < cursor.ids.size()) {
        // The position moves on before the result is known, so a lookup that fails with an error
        // is reported once and the following call continues with the next ID.
        OptimizeReturnCode r = GetFileByID(static_cast<std::uint64_t>(cursor.ids[cursor.next++]), entry);
        if (r != OPT_NO_MORE_ENTRIES)
            return r;
    }
    return OPT_NO_MORE_ENTRIES;
}

OptimizeReturnCode PoolContents::GetFirstFile(FileEntry& entry, std::int32_t sort_order)
{
    // The order is fixed in the SQL, so an order it does not provide is refused rather than
    // ignored. A refused call returns before the cursor is touched, and a walk already under way
    // stays where it was.
    if (sort_order != SORT_MOD_TIME_DESCENDING) {
        VPOPT_LOG(QX_LOG_ERROR, "Required sort order %d is not implemented for this routine", sort_order);
        return OPT_NOT_IMPLEMENTED;
    }
    return StartFileWalk(W_FILE, ST_GET_FILE, {}, false, entry);
}
OptimizeReturnCode PoolContents::GetNextFile(FileEntry& entry)
{
    return NextFile(W_FILE, entry);
}

OptimizeReturnCode PoolContents::GetFirstUnoptimizedFile(FileEntry& entry)
{
    return StartFileWalk(W_UNOPTIMIZED, ST_GET_UNOPTIMIZED_FILE, {}, false, entry);
}
OptimizeReturnCode PoolContents::GetNextUnoptimizedFile(FileEntry& entry)
{
    return NextFile(W_UNOPTIMIZED, entry);
}

OptimizeReturnCode PoolContents::GetFirstMovedFile(FileEntry& entry)
{
    return StartFileWalk(W_MOVED, ST_GET_MOVED_FILE, {}, false, entry);
}
OptimizeReturnCode PoolContents::GetNextMovedFile(FileEntry& entry)
{
    return NextFile(W_MOVED, entry);
}

OptimizeReturnCode PoolContents::GetFirstScheduledFile(FileEntry& entry)
{
    return StartFileWalk(W_SCHEDULED, ST_GET_SCHEDULED_FILE, {}, false, entry);
}
OptimizeReturnCode PoolContents::GetNextScheduledFile(FileEntry& entry)
{
    return NextFile(W_SCHEDULED, entry);
}

// Walks the files scheduled for one member. The member is bound only at the start; the Next call
// takes no member because the cursor already holds the matching IDs.
OptimizeReturnCode PoolContents::GetFirstFileScheduledForMember(VP_MEMBER_HANDLE member, FileEntry& entry,
                                                                std::int32_t sort_order)
{
    if (sort_order != SORT_SIZE_DESCENDING) {
        VPOPT_LOG(QX_LOG_ERROR, "Required sort order %d is not implemented for this routine", sort_order);
        return OPT_NOT_IMPLEMENTED;
    }
    return StartFileWalk(W_SCHEDULED_FOR_MEMBER, ST_GET_FILE_SCHEDULED_FOR_MEMBER,
                         {{sql::kParamCurrVolume, HandleValue(member), "current volume",
                           "Unable to bind current volume value to statement"}},
                         false, entry);
}
OptimizeReturnCode PoolContents::GetNextFileScheduledForMember(FileEntry& entry)
{
    return NextFile(W_SCHEDULED_FOR_MEMBER, entry);
}

OptimizeReturnCode PoolContents::GetFirstNonScheduledFileOfType(std::uint64_t type_id, FileEntry& entry,
                                                                std::int32_t sort_order)
{
    Statement statement;
    // Direction cannot be bound as an SQL parameter, so each order has its own statement. Both
    // fill the same cursor, which is why GetNextNonScheduledFileOfType need not know the order,
    // and why an ascending and a descending walk cannot run side by side.
    if (sort_order == SORT_SIZE_ASCENDING)
        statement = ST_GET_NON_SCHEDULED_FILE_OF_TYPE_ASC;
    else if (sort_order == SORT_SIZE_DESCENDING)
        statement = ST_GET_NON_SCHEDULED_FILE_OF_TYPE_DESC;
    else {
        VPOPT_LOG(QX_LOG_ERROR, "Required sort order %d is not implemented for this routine", sort_order);
        return OPT_NOT_IMPLEMENTED;
    }
    return StartFileWalk(W_NON_SCHEDULED_OF_TYPE, statement,
                         {{sql::kParamTypeID, static_cast<std::int64_t>(type_id), "type id",
                           "Unable to bind type ID value to statement"}},
                         false, entry);
}
OptimizeReturnCode PoolContents::GetNextNonScheduledFileOfType(FileEntry& entry)
{
    return NextFile(W_NON_SCHEDULED_OF_TYPE, entry);
}

OptimizeReturnCode PoolContents::GetFirstFileOnMember(VP_MEMBER_HANDLE member, FileEntry& entry,
                                                      std::int32_t sort_order, std::uint32_t flags)
{
    if (sort_order != SORT_SIZE_DESCENDING) {
        VPOPT_LOG(QX_LOG_ERROR, "Required sort order %d is not implemented for this routine", sort_order);
        return OPT_NOT_IMPLEMENTED;
    }
    // The untyped-only flag is applied by StartFileWalk while it gathers the IDs, not by the
    // query. Flag bits other than TRAVERSE_UNTYPED_ONLY have no effect here.
    return StartFileWalk(W_ON_MEMBER, ST_GET_FILE_ON_MEMBER,
                         {{sql::kParamCurrVolume, HandleValue(member), "current volume",
                           "Unable to bind current member value to statement"}},
                         (flags & TRAVERSE_UNTYPED_ONLY) != 0, entry);
}
OptimizeReturnCode PoolContents::GetNextFileOnMember(FileEntry& entry)
{
    return NextFile(W_ON_MEMBER, entry);
}

// Lists the files whose parent is exactly this folder. Files in deeper folders need a walk of
// their own, for which GetFirstSubdirInDir supplies the folder IDs.
OptimizeReturnCode PoolContents::GetFirstFileInDir(std::uint64_t dir_id, FileEntry& entry,
                                                   std::uint32_t flags)
{
    return StartFileWalk(W_IN_DIR, ST_GET_FILE_IN_DIR,
                         {{sql::kParamParentID, static_cast<std::int64_t>(dir_id), "parent id",
                           "Unable to bind parent dir ID value to statement"}},
                         (flags & TRAVERSE_UNTYPED_ONLY) != 0, entry);
}
OptimizeReturnCode PoolContents::GetNextFileInDir(FileEntry& entry)
{
    return NextFile(W_IN_DIR, entry);
}

// Starts the walk over the direct subfolders. A recursive caller has to collect all subfolders of
// one level before it descends, because a call for a child folder replaces the cursor of the
// parent's walk.
OptimizeReturnCode PoolContents::GetFirstSubdirInDir(std::uint64_t dir_id, DirEntry& entry)
{
    // StartFileWalk requires a file entry, but for W_SUBDIR it returns before writing to it.
    FileEntry unused;
    OptimizeReturnCode r = StartFileWalk(W_SUBDIR, ST_GET_SUBDIR_IN_DIR,
                                         {{sql::kParamParentID, static_cast<std::int64_t>(dir_id),
                                           "parent id", "Unable to bind parent dir id value to statement"}},
                                         false, unused);
    if (r != OPT_SUCCESS)
        return r;
    return GetNextSubdirInDir(entry);
}
// Does for folders what NextFile does for files: a folder deleted since the start is passed over,
// and any other result, success or error, goes straight to the caller.
OptimizeReturnCode PoolContents::GetNextSubdirInDir(DirEntry& entry)
{
    Cursor& cursor = m_cursors[W_SUBDIR];
    while (cursor.next < cursor.ids.size()) {
        OptimizeReturnCode r = GetDirByID(static_cast<std::uint64_t>(cursor.ids[cursor.next++]), entry);
        if (r != OPT_NO_MORE_ENTRIES)
            return r;
    }
    return OPT_NO_MORE_ENTRIES;
}

// ---- Counts and sums ----

OptimizeReturnCode PoolContents::Sum(Statement statement, VP_MEMBER_HANDLE member, bool bind_member,
                                     std::uint64_t& value, const char* failure_line)
{
    sqlite3_stmt* st = m_statements[statement];
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (bind_member) {
        if (OptimizeReturnCode r = Bind(st, sql::kParamCurrVolume, HandleValue(member), "current volume");
            r != OPT_SUCCESS) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to bind current volume value");
            return r;
        }
    }
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        value = static_cast<std::uint64_t>(sqlite3_column_int64(st, 0)); // NULL reads as 0
        sqlite3_reset(st);
        return OPT_SUCCESS;
    }
    // A query without any row counts as zero, the same answer as a row holding NULL, so an empty
    // pool or member is not an error.
    if (rc == SQLITE_DONE) {
        value = 0;
        return OPT_SUCCESS;
    }
    VPOPT_LOG(QX_LOG_ERROR, "Unable to execute the statement, error code = %d, error msg = %s", rc,
              sqlite3_errmsg(m_db));
    // The general line above carries the SQLite error; this one adds which figure was asked for.
    // Callers without such a text pass null.
    if (failure_line != nullptr) {
        if (bind_member)
            VPOPT_LOG(QX_LOG_ERROR, failure_line, static_cast<void*>(member));
        else
            VPOPT_LOG(QX_LOG_ERROR, failure_line);
    }
    sqlite3_reset(st);
    return OPT_DATABASE_ERROR;
}

OptimizeReturnCode PoolContents::GetUnoptimizedFilesCount(std::uint64_t& count)
{
    return Sum(ST_GET_UNOPTIMIZED_FILES_COUNT, nullptr, false, count,
               "Unable to get the number of all unoptimized files");
}
OptimizeReturnCode PoolContents::GetMovedFilesCount(std::uint64_t& count)
{
    return Sum(ST_GET_MOVED_FILES_COUNT, nullptr, false, count,
               "Unable to get the number of all moved files");
}
OptimizeReturnCode PoolContents::GetScheduledFilesSize(std::uint64_t& bytes)
{
    return Sum(ST_GET_SCHEDULED_FILES_SIZE, nullptr, false, bytes,
               "Unable to get the size of all scheduled files");
}
OptimizeReturnCode PoolContents::GetScheduledFilesCount(std::uint64_t& count)
{
    return Sum(ST_GET_SCHEDULED_FILES_COUNT, nullptr, false, count,
               "Unable to get the number of all scheduled files");
}
OptimizeReturnCode PoolContents::GetTotalSizeOfAllFilesOnMember(VP_MEMBER_HANDLE member, std::uint64_t& bytes)
{
    return Sum(ST_GET_SIZE_OF_FILES_ON_MEMBER, member, true, bytes,
               "Unable to get the size of all files on member %p");
}
OptimizeReturnCode PoolContents::GetSizeOfOptimizedFilesOnMember(VP_MEMBER_HANDLE member,
                                                                 std::uint64_t& bytes)
{
    return Sum(ST_GET_SIZE_OF_OPTIMIZED_FILES_ON_MEMBER, member, true, bytes,
               "Unable to get the size of all optimized files on member %p");
}
OptimizeReturnCode PoolContents::GetSizeOfOptimizedAffinityFilesOnMember(VP_MEMBER_HANDLE member,
                                                                         std::uint64_t& bytes)
{
    return Sum(ST_GET_SIZE_OF_OPTIMIZED_AFFINITY_FILES_ON_MEMBER, member, true, bytes,
               "Unable to get the size of all affinity files on member %p");
}
OptimizeReturnCode PoolContents::GetSizeOfOptimizedNonAffinityFilesOnMember(VP_MEMBER_HANDLE member,
                                                                            std::uint64_t& bytes)
{
    // With no failure line, an error in this query is logged only by the general message in Sum.
    return Sum(ST_GET_SIZE_OF_OPTIMIZED_NON_AFFINITY_FILES_ON_MEMBER, member, true, bytes, nullptr);
}

// Fetches two figures with one query, so it cannot use Sum. It also differs in its results: a
// query without a row is an error here and not zero, and a failed step gives OPT_UNEXPECTED_ERROR
// instead of OPT_DATABASE_ERROR.
OptimizeReturnCode PoolContents::GetInfoForFilesOfType(std::uint64_t type_id, std::uint64_t& bytes,
                                                       std::uint64_t& count)
{
    sqlite3_stmt* st = m_statements[ST_GET_INFO_FOR_FILES_OF_TYPE];
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (OptimizeReturnCode r = Bind(st, sql::kParamTypeID, static_cast<std::int64_t>(type_id), "type id");
        r != OPT_SUCCESS) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to bind type id value");
        return r;
    }
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) {
        VPOPT_LOG(QX_LOG_ERROR, "The query did not return any data");
        return OPT_UNEXPECTED_ERROR;
    }
    if (rc != SQLITE_ROW) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to execute the SQL statement, error code = %d", rc);
        return OPT_UNEXPECTED_ERROR;
    }
    // The query returns the count first and the bytes second, the reverse of the parameter order;
    // swapping these indexes would compile and quietly exchange the two figures.
    count = static_cast<std::uint64_t>(sqlite3_column_int64(st, 0));
    bytes = static_cast<std::uint64_t>(sqlite3_column_int64(st, 1));
    sqlite3_reset(st);
    return OPT_SUCCESS;
}

// ---- Changes ----

OptimizeReturnCode PoolContents::MoveFileToMember(std::uint64_t file_id, std::uint64_t file_size,
                                                  VP_MEMBER_HANDLE member, std::int32_t policy,
                                                  std::uint64_t* add_to, std::uint64_t* subtract_from)
{
    sqlite3_stmt* st = m_statements[ST_MOVE_FILE_TO_MEMBER];
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (OptimizeReturnCode r = Bind(st, sql::kParamID, static_cast<std::int64_t>(file_id), "id");
        r != OPT_SUCCESS) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to bind ID value");
        return r;
    }
    if (OptimizeReturnCode r = Bind(st, sql::kParamCurrVolume, HandleValue(member), "current volume");
        r != OPT_SUCCESS) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to bind curr volume value");
        return r;
    }
    if (OptimizeReturnCode r = Bind(st, sql::kParamPolicy, policy, "policy"); r != OPT_SUCCESS) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to bind policy value");
        return r;
    }
    int rc = sqlite3_step(st);
    if (rc != SQLITE_DONE) {
        VPOPT_LOG(QX_LOG_ERROR, "Error executing SQL statement, error code = %d, error msg = %s", rc,
                  sqlite3_errmsg(m_db));
        sqlite3_reset(st);
        return OPT_DATABASE_ERROR;
    }
    // Both totals stop at the limits instead of wrapping round. Adding compares against the
    // remaining room first, since the sum itself could overflow; subtracting a 150-byte file from
    // a total of 100 gives 0.
    if (add_to != nullptr)
        *add_to = *add_to > UINT64_MAX - file_size ? UINT64_MAX : *add_to + file_size;
    if (subtract_from != nullptr)
        *subtract_from = *subtract_from < file_size ? 0 : *subtract_from - file_size;
    return OPT_SUCCESS;
}

OptimizeReturnCode PoolContents::MoveFileToMember(const FileEntry& entry, VP_MEMBER_HANDLE member,
                                                  std::int32_t policy, std::uint64_t* add_to,
                                                  std::uint64_t* subtract_from)
{
    // The size used for the totals is the one in the entry, as it was when the entry was read. The
    // entry itself is const and keeps its old member and policy; read it again by ID to see the
    // new ones.
    return MoveFileToMember(entry.ID, entry.Size, member, policy, add_to, subtract_from);
}

// Changes the status in the index only. The caller's entry is const and still shows the old status
// afterwards.
OptimizeReturnCode PoolContents::SetFileStatus(const FileEntry& entry, std::int32_t status)
{
    sqlite3_stmt* st = m_statements[ST_SET_FILE_STATUS];
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (OptimizeReturnCode r = Bind(st, sql::kParamID, static_cast<std::int64_t>(entry.ID), "id");
        r != OPT_SUCCESS) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to bind ID value to statement");
        return r;
    }
    if (OptimizeReturnCode r = Bind(st, sql::kParamStatus, status, "status"); r != OPT_SUCCESS) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to bind status value to statement");
        return r;
    }
    int rc = sqlite3_step(st);
    // SQLITE_DONE tells that the statement ran to its end, not that a row matched the ID.
    if (rc != SQLITE_DONE) {
        VPOPT_LOG(QX_LOG_ERROR, "Error executing SQL statement, error code = %d, error msg = %s", rc,
                  sqlite3_errmsg(m_db));
        sqlite3_reset(st);
        return OPT_DATABASE_ERROR;
    }
    return OPT_SUCCESS;
}

OptimizeReturnCode PoolContents::MarkFilesScheduledForSourceMemberAsMoved()
{
    // The SQL is built as text for this call and run once, without a prepared statement. The text
    // belongs to this method and came from SQLite's allocator, so it must go back through
    // sqlite3_free.
    char* text = sql::MarkScheduledForSourceAsMoved();
    if (text == nullptr) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to allocate sql statement");
        return OPT_OUT_OF_MEMORY;
    }
    char* message = nullptr;
    int rc = sqlite3_exec(m_db, text, nullptr, nullptr, &message);
    // Freed before the result is examined, so the success and the failure path both release it.
    sqlite3_free(text);
    if (rc != SQLITE_OK) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to execute the statement, error code = %d, error msg = %s", rc,
                  message != nullptr ? message : "");
        // An error message from sqlite3_exec is owned by the caller. It may be null when SQLite
        // could not allocate it, and sqlite3_free accepts that.
        sqlite3_free(message);
        return OPT_DATABASE_ERROR;
    }
    return OPT_SUCCESS;
}

// ---- Paths ----

std::string PoolContents::GetDirFullPath(std::uint64_t dir_id)
{
    if (auto it = m_dirPaths.find(dir_id); it != m_dirPaths.end())
        return it->second;
    // Up the parents to a cached folder or the root, then down again.
    std::vector<DirEntry> chain;
    std::uint64_t id = dir_id;
    std::string base;
    for (;;) {
        if (auto it = m_dirPaths.find(id); it != m_dirPaths.end()) {
            base = it->second;
            break;
        }
        DirEntry entry;
        // A parent's ID is always below its child's: the chain ends.
        if (GetDirByID(id, entry) != OPT_SUCCESS || (entry.ParentID != 0 && entry.ParentID >= entry.ID)) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to get the dir with ID %llu",
                      static_cast<unsigned long long>(id));
            // Nothing has been cached at this point, because paths are stored only after the whole
            // chain is known. A failed climb thus leaves no partial path behind.
            return std::string();
        }
        // The entry is moved from here, so the lines below read the parent through chain.back()
        // and not through entry.
        chain.push_back(std::move(entry));
        if (chain.back().ParentID == 0)
            break;
        id = chain.back().ParentID;
    }
    // The chain runs from the wanted folder upwards, so it is read backwards: each folder's path
    // needs its parent's path in base first.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (it->ParentID == 0)
            base = it->Name; // the root's name is its full path, ending in "/"
        else
            base += it->Name + "/";
        m_dirPaths.emplace(it->ID, base);
    }
    return base;
}

std::string PoolContents::GetFileFullPath(std::uint64_t file_id)
{
    FileEntry entry;
    if (GetFileByID(file_id, entry) != OPT_SUCCESS) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to get the file with ID %llu",
                  static_cast<unsigned long long>(file_id));
        return std::string();
    }
    return GetFileFullPath(entry);
}

// Joins folder and name without adding a separator, because GetDirFullPath already ends its result
// in "/".
std::string PoolContents::GetFileFullPath(const FileEntry& entry)
{
    std::string folder = GetDirFullPath(entry.ParentDirID);
    // An empty folder path means that the lookup failed. Returning it as it is keeps the caller
    // from getting a bare file name that looks like a relative path.
    if (folder.empty())
        return folder;
    return folder + entry.Name;
}

} // namespace VP_OPT
