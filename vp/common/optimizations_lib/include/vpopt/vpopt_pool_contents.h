// The pool contents index: every folder and file under the optimization root
// on any member, in a private SQLite database, with the plan's member and
// status of each file. Names and paths are bytes, exactly as the members
// hold them. Built whole by the constructor (which throws ConstructionError);
// every other operation answers an OptimizeReturnCode.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vplib/vp_handles.h"
#include "vpopt/vpopt_pool_service.h"
#include "vpopt/vpopt_thread_base.h"
#include "vpopt/vpopt_types.h"

struct sqlite3;
struct sqlite3_stmt;

namespace VP_OPT {

class PoolContents {
  public:
    enum FileStatus : std::int32_t {
        STATUS_NOT_SCHEDULED = 0,
        STATUS_SCHEDULED = 1,
        STATUS_MOVED = 2,
        STATUS_MOVE_FAILED = 3,
        STATUS_ACCESS_DENIED = 4,
        STATUS_SECURITY_NOT_SET = 5,
        STATUS_IN_USE = 6,
        STATUS_CANCELLED = 7,
        STATUS_AMBIGUOUS = 8,
    };
    enum SortOrder : std::int32_t {
        SORT_SIZE_DESCENDING = 1,
        SORT_SIZE_ASCENDING = 2,
        SORT_MOD_TIME_DESCENDING = 3,
    };
    enum TraverseFlags : std::uint32_t {
        TRAVERSE_ALL = 0,
        TRAVERSE_UNTYPED_ONLY = 1,
    };

    // Seconds since the epoch, UTC. A time that cannot be stored or read
    // back is the oldest of all.
    static constexpr std::int64_t kOldestModTime = std::numeric_limits<std::int64_t>::min();

    struct DirEntry {
        std::string Name;
        std::uint64_t ID = 0;
        std::uint64_t ParentID = 0;
    };
    struct FileEntry {
        std::string Name;
        std::uint64_t ID = 0;
        std::uint64_t ParentDirID = 0;
        std::uint64_t Size = 0;
        std::uint64_t TypeID = 0;
        std::int64_t ModTime = kOldestModTime;
        VP_MEMBER_HANDLE SourceMember = nullptr;
        VP_MEMBER_HANDLE CurrentMember = nullptr;
        std::int32_t Status = STATUS_NOT_SCHEDULED;
        std::int32_t MovedByPolicy = POLICY_NONE;
    };
    // The folder tree; the root's name is the root's full pool path.
    struct DirNode {
        explicit DirNode(std::string name) : Name(std::move(name)) {}
        ~DirNode(); // takes the subtree apart without recursion
        DirNode(const DirNode&) = delete;
        DirNode& operator=(const DirNode&) = delete;
        std::string Name;
        std::vector<std::unique_ptr<DirNode>> Children;
    };

    // Indexes the pool's tree under `root_path` (a pool path at or below the
    // pool's mount point). Throws ConstructionError: 1 cancel, 23 database,
    // 24 memory, 26 a root that is not a folder on any member or not a
    // plain path below the mount point, 27 a failing service call.
    PoolContents(VP_POOL_HANDLE pool, const std::string& root_path, OptimizationThreadBase* thread,
                 PoolService& service);
    ~PoolContents();
    PoolContents(const PoolContents&) = delete;
    PoolContents& operator=(const PoolContents&) = delete;

    std::uint64_t GetRootDirID() const { return 1; }
    const std::string& GetRootDirPath() const { return m_rootPath; }
    const DirNode* GetPoolDirTree() const { return m_rootNode.get(); }
    std::uint64_t GetTotalSizeOfAllFiles() const { return m_totalSize; }
    std::map<VP_MEMBER_HANDLE, std::uint64_t> GetAmbiguousFilesDistribution() const { return m_ambiguous; }
    std::uint32_t GetLargestClusterSize() const { return m_clusterSize; }

    // Type mapping (lower-case wildcards numbered from 1; 0 = no type).
    std::uint64_t GetTypeIdForExtension(std::string_view wildcard) const;
    std::string GetExtensionForTypeId(std::uint64_t type_id) const;
    std::uint64_t GetTypeIdForFileWithName(std::string_view file_name) const;
    const std::map<std::string, std::uint64_t, std::less<>>& GetTypeMapping() const { return m_typeIds; }

    // Walks: each takes its rows when its first row is asked for, so changes
    // made during the walk never add, drop or repeat a row. 9 ends a walk.
    OptimizeReturnCode GetFirstFile(FileEntry& entry, std::int32_t sort_order);
    OptimizeReturnCode GetNextFile(FileEntry& entry);
    OptimizeReturnCode GetFirstUnoptimizedFile(FileEntry& entry);
    OptimizeReturnCode GetNextUnoptimizedFile(FileEntry& entry);
    OptimizeReturnCode GetFirstMovedFile(FileEntry& entry);
    OptimizeReturnCode GetNextMovedFile(FileEntry& entry);
    OptimizeReturnCode GetFirstScheduledFile(FileEntry& entry);
    OptimizeReturnCode GetNextScheduledFile(FileEntry& entry);
    OptimizeReturnCode GetFirstFileScheduledForMember(VP_MEMBER_HANDLE member, FileEntry& entry,
                                                      std::int32_t sort_order);
    OptimizeReturnCode GetNextFileScheduledForMember(FileEntry& entry);
    OptimizeReturnCode GetFirstNonScheduledFileOfType(std::uint64_t type_id, FileEntry& entry,
                                                      std::int32_t sort_order);
    OptimizeReturnCode GetNextNonScheduledFileOfType(FileEntry& entry);
    OptimizeReturnCode GetFirstFileOnMember(VP_MEMBER_HANDLE member, FileEntry& entry,
                                            std::int32_t sort_order, std::uint32_t flags);
    OptimizeReturnCode GetNextFileOnMember(FileEntry& entry);
    OptimizeReturnCode GetFirstFileInDir(std::uint64_t dir_id, FileEntry& entry, std::uint32_t flags);
    OptimizeReturnCode GetNextFileInDir(FileEntry& entry);
    OptimizeReturnCode GetFirstSubdirInDir(std::uint64_t dir_id, DirEntry& entry);
    OptimizeReturnCode GetNextSubdirInDir(DirEntry& entry);

    OptimizeReturnCode GetFileByID(std::uint64_t id, FileEntry& entry);
    OptimizeReturnCode GetDirByID(std::uint64_t id, DirEntry& entry);

    // Counts and sums (sizes are the rounded sizes).
    OptimizeReturnCode GetUnoptimizedFilesCount(std::uint64_t& count);
    OptimizeReturnCode GetMovedFilesCount(std::uint64_t& count);
    OptimizeReturnCode GetScheduledFilesSize(std::uint64_t& bytes);
    OptimizeReturnCode GetScheduledFilesCount(std::uint64_t& count);
    OptimizeReturnCode GetTotalSizeOfAllFilesOnMember(VP_MEMBER_HANDLE member, std::uint64_t& bytes);
    OptimizeReturnCode GetSizeOfOptimizedFilesOnMember(VP_MEMBER_HANDLE member, std::uint64_t& bytes);
    OptimizeReturnCode GetSizeOfOptimizedAffinityFilesOnMember(VP_MEMBER_HANDLE member, std::uint64_t& bytes);
    OptimizeReturnCode GetSizeOfOptimizedNonAffinityFilesOnMember(VP_MEMBER_HANDLE member,
                                                                  std::uint64_t& bytes);
    OptimizeReturnCode GetInfoForFilesOfType(std::uint64_t type_id, std::uint64_t& bytes,
                                             std::uint64_t& count);

    // Changes. The counters (either may be null) gain and lose the size,
    // saturating at the largest value and at 0.
    OptimizeReturnCode MoveFileToMember(std::uint64_t file_id, std::uint64_t file_size,
                                        VP_MEMBER_HANDLE member, std::int32_t policy, std::uint64_t* add_to,
                                        std::uint64_t* subtract_from);
    OptimizeReturnCode MoveFileToMember(const FileEntry& entry, VP_MEMBER_HANDLE member, std::int32_t policy,
                                        std::uint64_t* add_to, std::uint64_t* subtract_from);
    OptimizeReturnCode SetFileStatus(const FileEntry& entry, std::int32_t status);
    OptimizeReturnCode MarkFilesScheduledForSourceMemberAsMoved();

    // Full pool paths; empty for an unknown ID. A folder's ends in "/".
    std::string GetDirFullPath(std::uint64_t dir_id);
    std::string GetDirFullPath(const DirEntry& entry) { return GetDirFullPath(entry.ID); }
    std::string GetFileFullPath(std::uint64_t file_id);
    std::string GetFileFullPath(const FileEntry& entry);

    // Rounds up to the largest cluster size, saturating; 0 stays 0.
    std::uint64_t RoundFileSizeUpToClusterSize(std::uint64_t size) const;

    // Rows of the construction.
    bool InsertDir(std::string_view name, std::uint64_t id, std::uint64_t parent_id);
    bool InsertFile(std::string_view name, std::uint64_t rounded_size, std::int64_t mod_time,
                    VP_MEMBER_HANDLE member, std::uint64_t id, std::uint64_t parent_id,
                    std::uint64_t type_id);

    // The statements, in the order they are prepared.
    enum Statement : int {
        ST_INSERT_FILE,
        ST_INSERT_DIR,
        ST_GET_FILE,
        ST_GET_DIR_BY_ID,
        ST_GET_FILE_BY_ID,
        ST_GET_FILE_IN_DIR,
        ST_GET_SUBDIR_IN_DIR,
        ST_GET_FILE_ON_MEMBER,
        ST_GET_NON_SCHEDULED_FILE_OF_TYPE_ASC,
        ST_GET_NON_SCHEDULED_FILE_OF_TYPE_DESC,
        ST_GET_SCHEDULED_FILE,
        ST_GET_FILE_SCHEDULED_FOR_MEMBER,
        ST_GET_MOVED_FILE,
        ST_GET_UNOPTIMIZED_FILE,
        ST_MOVE_FILE_TO_MEMBER,
        ST_SET_FILE_STATUS,
        ST_GET_SIZE_OF_FILES_ON_MEMBER,
        ST_GET_SIZE_OF_OPTIMIZED_FILES_ON_MEMBER,
        ST_GET_SIZE_OF_OPTIMIZED_AFFINITY_FILES_ON_MEMBER,
        ST_GET_SIZE_OF_OPTIMIZED_NON_AFFINITY_FILES_ON_MEMBER,
        ST_GET_INFO_FOR_FILES_OF_TYPE,
        ST_GET_SCHEDULED_FILES_COUNT,
        ST_GET_SCHEDULED_FILES_SIZE,
        ST_GET_MOVED_FILES_COUNT,
        ST_GET_UNOPTIMIZED_FILES_COUNT,
        ST_COUNT
    };

  private:
    // One walk: the IDs taken at its first row and the position in them.
    struct Cursor {
        std::vector<std::int64_t> ids;
        std::size_t next = 0;
    };
    enum Walk : int {
        W_FILE,
        W_UNOPTIMIZED,
        W_MOVED,
        W_SCHEDULED,
        W_SCHEDULED_FOR_MEMBER,
        W_NON_SCHEDULED_OF_TYPE,
        W_ON_MEMBER,
        W_IN_DIR,
        W_SUBDIR,
        W_COUNT
    };
    struct Binding {
        const char* parameter;
        std::int64_t value;
        const char* what;         // names the variable in the bind's own line
        const char* bind_failure; // the walk's line when the bind fails
    };

    void Construct(const std::string& root_path);
    void Undo();
    void BuildTypeMapping();
    void PrepareStatements();
    void InsertPoolContents();

    OptimizeReturnCode StartFileWalk(Walk walk, Statement statement, std::initializer_list<Binding> bindings,
                                     bool untyped_only, FileEntry& entry);
    OptimizeReturnCode NextFile(Walk walk, FileEntry& entry);
    OptimizeReturnCode Sum(Statement statement, VP_MEMBER_HANDLE member, bool bind_member,
                           std::uint64_t& value, const char* failure_line);
    OptimizeReturnCode ReadFileRow(sqlite3_stmt* statement, FileEntry& entry);
    // One row of a by-id statement, read by `read`: OPT_NO_MORE_ENTRIES when
    // no row has the id.
    template <class Entry>
    OptimizeReturnCode GetByID(Statement statement, std::uint64_t id, Entry& entry,
                               OptimizeReturnCode (PoolContents::*read)(sqlite3_stmt*, Entry&));
    OptimizeReturnCode ReadDirRow(sqlite3_stmt* statement, DirEntry& entry);
    OptimizeReturnCode Bind(sqlite3_stmt* statement, const char* parameter, std::int64_t value,
                            const char* what);
    OptimizeReturnCode BindText(sqlite3_stmt* statement, const char* parameter, std::string_view text,
                                const char* what);

    VP_POOL_HANDLE m_pool;
    std::string m_rootPath;
    std::uint64_t m_totalSize = 0;
    OptimizationThreadBase* m_thread;
    PoolService& m_service;
    std::uint64_t m_nextFileID = 0;
    std::uint64_t m_nextDirID = 1;
    std::map<std::string, std::uint64_t, std::less<>> m_typeIds;
    std::map<std::uint64_t, std::string> m_typeNames;
    bool m_simpleWildcards = true; // every wildcard is "*.ext": one lookup per name
    std::map<VP_MEMBER_HANDLE, std::uint64_t> m_ambiguous;
    std::unique_ptr<DirNode> m_rootNode;
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_statements[ST_COUNT] = {};
    std::uint32_t m_clusterSize = 512;
    Cursor m_cursors[W_COUNT];
    std::unordered_map<std::uint64_t, std::string> m_dirPaths; // folder ID -> full path
};

} // namespace VP_OPT
