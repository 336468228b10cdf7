// The index's SQL texts from their fixed formats and names.
#include <sqlite3.h>

#include "vpopt_contents_sql.h"

namespace VP_OPT::sql {

// Like the other functions here, returns text allocated by SQLite: the caller releases it with
// sqlite3_free, and it is null when memory runs out. %q doubles single quotes but adds none around
// the name, so the names must be valid as bare identifiers.
char* CreateDirTable()
{
    return sqlite3_mprintf(
        "CREATE TABLE %q (%q INTEGER PRIMARY KEY NOT NULL,%q INTEGER NOT NULL,%q TEXT NOT NULL);", kDirTable,
        kID, kParentDirID, kName);
}

// The SELECT * statements return the columns in this order, so a reader that goes by position
// depends on it. The id, as INTEGER PRIMARY KEY, is SQLite's own row key: lookups by id need no
// further index, and a second row with the same id is refused. REFERENCES is checked only while
// foreign keys are switched on for the connection.
char* CreateFileTable()
{
    return sqlite3_mprintf(
        "CREATE TABLE %q (%q INTEGER PRIMARY KEY NOT NULL,%q INTEGER NOT NULL REFERENCES "
        "%q(%q),%q TEXT NOT NULL,%q INTEGER NOT NULL,%q TEXT NOT NULL,%q INTEGER NOT NULL,%q "
        "INTEGER NOT NULL,%q INTEGER NOT NULL,%q INTEGER NOT NULL,%q INTEGER NOT NULL);",
        kFileTable, kID, kParentDirID, kDirTable, kID, kName, kSize, kModTime, kSourceVolume, kCurrentVolume,
        kTypeID, kStatus, kMovedByPolicy);
}

// Serves the listing of a folder's files. Without it SQLite would have to search the whole file
// table for each folder.
char* CreateFileParentIndex()
{
    return sqlite3_mprintf("CREATE INDEX %q ON %q(%q);", kFileParentDirIndex, kFileTable, kParentDirID);
}

// The same for the listing of subfolders.
char* CreateDirParentIndex()
{
    return sqlite3_mprintf("CREATE INDEX %q ON %q(%q);", kDirParentDirIndex, kDirTable, kParentDirID);
}

// Has no IF EXISTS, so running it for an index that is not there is an error.
char* DropIndex(const char* index_name)
{
    return sqlite3_mprintf("DROP INDEX %q;", index_name);
}

// A file scheduled for the member it is already on needs no copy, so its status goes straight from
// 1 (scheduled) to 2 (moved). Both sides of the first comparison are columns of the same row, not
// parameters.
char* MarkScheduledForSourceAsMoved()
{
    return sqlite3_mprintf("UPDATE %q SET %q = %d WHERE %q = %q AND %q = %d;", kFileTable, kStatus, 2,
                           kSourceVolume, kCurrentVolume, kStatus, 1);
}

char* StatementText(PoolContents::Statement statement)
{
    // The status numbers are written into the texts: 0 not scheduled, 1 scheduled, 2 moved, 3 to 8
    // not optimized. They must stay in step with the status values of PoolContents. With no
    // default label, a compiler can point out a statement that lacks a text.
    switch (statement) {
    case PoolContents::ST_INSERT_FILE:
        return sqlite3_mprintf(
            "INSERT INTO %q(%q, %q, %q, %q, %q, %q, %q, %q, %q, %q)VALUES(%q, %q, %q, %q, %q, "
            "%q, %q, %q, %q, %q);",
            kFileTable, kID, kParentDirID, kName, kSize, kModTime, kSourceVolume, kCurrentVolume, kTypeID,
            kStatus, kMovedByPolicy, kParamID, kParamParentID, kParamName, kParamSize, kParamModTime,
            kParamSrcVolume, kParamCurrVolume, kParamTypeID, kParamStatus, kParamPolicy);
    case PoolContents::ST_INSERT_DIR:
        return sqlite3_mprintf("INSERT INTO %q(%q, %q, %q) VALUES(%q, %q, %q);", kDirTable, kID, kParentDirID,
                               kName, kParamID, kParamParentID, kParamName);
    case PoolContents::ST_GET_FILE:
        return sqlite3_mprintf("SELECT * FROM %q WHERE %q in (%d, %d, %d) ORDER BY %q DESC;", kFileTable,
                               kStatus, 0, 1, 2, kModTime);
    case PoolContents::ST_GET_DIR_BY_ID:
        return sqlite3_mprintf("SELECT * FROM %q WHERE %q = %q;", kDirTable, kID, kParamID);
    case PoolContents::ST_GET_FILE_BY_ID:
        return sqlite3_mprintf("SELECT * FROM %q WHERE %q = %q;", kFileTable, kID, kParamID);
    case PoolContents::ST_GET_FILE_IN_DIR:
        return sqlite3_mprintf("SELECT * FROM %q WHERE %q = %q AND %q in (%d, %d, %d);", kFileTable,
                               kParentDirID, kParamParentID, kStatus, 0, 1, 2);
    case PoolContents::ST_GET_SUBDIR_IN_DIR:
        return sqlite3_mprintf("SELECT * FROM %q WHERE %q = %q;", kDirTable, kParentDirID, kParamParentID);
    case PoolContents::ST_GET_FILE_ON_MEMBER:
        return sqlite3_mprintf("SELECT * FROM %q WHERE %q = %q AND %q in (%d, %d, %d) ORDER BY %q DESC;",
                               kFileTable, kCurrentVolume, kParamCurrVolume, kStatus, 0, 1, 2, kSize);
    case PoolContents::ST_GET_NON_SCHEDULED_FILE_OF_TYPE_ASC:
        return sqlite3_mprintf("SELECT * FROM %q WHERE %q = %q AND %q = %d ORDER BY %q ASC;", kFileTable,
                               kTypeID, kParamTypeID, kStatus, 0, kSize);
    case PoolContents::ST_GET_NON_SCHEDULED_FILE_OF_TYPE_DESC:
        return sqlite3_mprintf("SELECT * FROM %q WHERE %q = %q AND %q = %d ORDER BY %q DESC;", kFileTable,
                               kTypeID, kParamTypeID, kStatus, 0, kSize);
    // Also returns files scheduled for the member they are already on, which the scheduled count
    // and size leave out, so a walk can give more rows than the count.
    case PoolContents::ST_GET_SCHEDULED_FILE:
        return sqlite3_mprintf("SELECT * FROM %q WHERE %q = %d;", kFileTable, kStatus, 1);
    case PoolContents::ST_GET_FILE_SCHEDULED_FOR_MEMBER:
        return sqlite3_mprintf("SELECT * FROM %q WHERE %q = %d AND %q = %q ORDER BY %q DESC;", kFileTable,
                               kStatus, 1, kCurrentVolume, kParamCurrVolume, kSize);
    case PoolContents::ST_GET_MOVED_FILE:
        return sqlite3_mprintf("SELECT * FROM %q WHERE %q = %d;", kFileTable, kStatus, 2);
    case PoolContents::ST_GET_UNOPTIMIZED_FILE:
        return sqlite3_mprintf("SELECT * FROM %q WHERE %q in (%d, %d, %d, %d, %d, %d);", kFileTable, kStatus,
                               3, 4, 5, 6, 8, 7);
    // Leaves the source volume as it was, so source and current together describe the move. The
    // status becomes 1 whatever it was before.
    case PoolContents::ST_MOVE_FILE_TO_MEMBER:
        return sqlite3_mprintf("UPDATE %q SET %q = %q, %q = %d, %q = %q WHERE %q = %q;", kFileTable,
                               kCurrentVolume, kParamCurrVolume, kStatus, 1, kMovedByPolicy, kParamPolicy,
                               kID, kParamID);
    case PoolContents::ST_SET_FILE_STATUS:
        return sqlite3_mprintf("UPDATE %q SET %q = %q WHERE %q = %q;", kFileTable, kStatus, kParamStatus, kID,
                               kParamID);
    // Counts files of any status. SUM over no rows is NULL, not 0, which SQLite's integer column
    // read turns into 0.
    case PoolContents::ST_GET_SIZE_OF_FILES_ON_MEMBER:
        return sqlite3_mprintf("SELECT SUM(%q) FROM %q WHERE %q = %q;", kSize, kFileTable, kCurrentVolume,
                               kParamCurrVolume);
    // Goes by the current volume, which scheduling has already changed, so the sum shows the
    // member as planned and not as it is on disk.
    case PoolContents::ST_GET_SIZE_OF_OPTIMIZED_FILES_ON_MEMBER:
        return sqlite3_mprintf("SELECT SUM(%q) FROM %q WHERE %q = %q AND %q in (%d, %d, %d);", kSize,
                               kFileTable, kCurrentVolume, kParamCurrVolume, kStatus, 0, 1, 2);
    // Type 0 marks a file without an affinity. This sum and the next one split the previous sum in
    // two: with 70 here and 30 there, it is 100.
    case PoolContents::ST_GET_SIZE_OF_OPTIMIZED_AFFINITY_FILES_ON_MEMBER:
        return sqlite3_mprintf("SELECT SUM(%q) FROM %q WHERE %q = %q AND %q != %llu AND %q in (%d, %d, %d);",
                               kSize, kFileTable, kCurrentVolume, kParamCurrVolume, kTypeID, 0ULL, kStatus, 0,
                               1, 2);
    case PoolContents::ST_GET_SIZE_OF_OPTIMIZED_NON_AFFINITY_FILES_ON_MEMBER:
        return sqlite3_mprintf("SELECT SUM(%q) FROM %q WHERE %q = %q AND %q == %llu AND %q in (%d, %d, %d);",
                               kSize, kFileTable, kCurrentVolume, kParamCurrVolume, kTypeID, 0ULL, kStatus, 0,
                               1, 2);
    case PoolContents::ST_GET_INFO_FOR_FILES_OF_TYPE:
        return sqlite3_mprintf("SELECT COUNT(*), SUM(%q) FROM %q WHERE %q = %q AND %q in (%d, %d, %d);",
                               kSize, kFileTable, kTypeID, kParamTypeID, kStatus, 0, 1, 2);
    // The comparison of the two volumes leaves out files that stay where they are. The size
    // statement below uses the same condition, so count and bytes describe the same files.
    case PoolContents::ST_GET_SCHEDULED_FILES_COUNT:
        return sqlite3_mprintf("SELECT COUNT(*) FROM %q WHERE %q = %d AND %q != %q;", kFileTable, kStatus, 1,
                               kSourceVolume, kCurrentVolume);
    case PoolContents::ST_GET_SCHEDULED_FILES_SIZE:
        return sqlite3_mprintf("SELECT SUM(%q) FROM %q WHERE %q = %d AND %q != %q;", kSize, kFileTable,
                               kStatus, 1, kSourceVolume, kCurrentVolume);
    // Leaves out the files that MarkScheduledForSourceAsMoved set to moved, since their source and
    // current volume are equal.
    case PoolContents::ST_GET_MOVED_FILES_COUNT:
        return sqlite3_mprintf("SELECT COUNT(*) FROM %q WHERE %q = %d AND %q != %q;", kFileTable, kStatus, 2,
                               kSourceVolume, kCurrentVolume);
    case PoolContents::ST_GET_UNOPTIMIZED_FILES_COUNT:
        return sqlite3_mprintf("SELECT COUNT(*) FROM %q WHERE %q in (%d, %d, %d, %d, %d, %d);", kFileTable,
                               kStatus, 3, 4, 5, 6, 8, 7);
    // The enumerator that closes the list, not a statement: like a value outside the enumeration,
    // it ends in null.
    case PoolContents::ST_COUNT:
        break;
    }
    return nullptr;
}

} // namespace VP_OPT::sql
