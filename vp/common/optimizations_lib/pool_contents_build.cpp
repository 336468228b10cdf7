// Building the pool contents index: database, type mapping, statements and
// the walk of every member's tree in one transaction.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <set>
#include <vector>

#include "platform/path_components.h"
#include "qx/qx_allocation_guard.h"
#include "vplib/vp_native_dir.h"
#include "vplib/vp_path_bytes.h"
#include "vpopt/vpopt_pool_contents.h"
#include "vpopt_contents_sql.h"
#include "vpopt_log.h"
#include "vpopt_member_tree.h"
#include "vpopt_mod_time.h"
#include "vpopt_names.h"
#include "vpopt_tree_lister.h"

namespace VP_OPT {
namespace {

// Owns a string that SQLite allocated, so it must go back through sqlite3_free. p is null when
// building the text ran out of memory; each user checks that before running it, and freeing null
// does nothing. Copying is deleted because two owners would free the same text twice.
struct SqlText {
    explicit SqlText(char* text) : p(text) {}
    ~SqlText() { sqlite3_free(p); }
    SqlText(const SqlText&) = delete;
    SqlText& operator=(const SqlText&) = delete;
    char* p;
};

// Leaves the build from any depth. The constructor catches the exception, calls Undo and rethrows
// it, so callers of Fail release nothing from the object themselves.
[[noreturn]] void Fail(OptimizeReturnCode code)
{
    throw ConstructionError(code);
}

// Unsigned addition wraps, and a wrapped sum is smaller than either operand: UINT64_MAX + 1 gives
// 0, which is below a, so the result is pinned at UINT64_MAX.
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t sum = a + b;
    return sum < a ? UINT64_MAX : sum;
}

// The root below the pool's mount point, whole components, as a member
// relative path without leading or trailing "/"; false when not below.
bool RelativeToMount(const std::string& mount, const std::string& root, std::string& relative)
{
    std::string_view base(mount);
    // "/mnt/pool/" and "/mnt/pool" must compare alike. The size test keeps a mount of "/" from
    // shrinking to nothing.
    while (base.size() > 1 && base.back() == '/')
        base.remove_suffix(1);
    std::string_view path(root);
    if (path.substr(0, base.size()) != base)
        return false;
    std::string_view rest = path.substr(base.size());
    // The prefix must end at a component boundary: with mount "/mnt/pool", root "/mnt/pool2/x"
    // leaves "2/x" and is refused. A base of "/" has already consumed the slash, so there the rest
    // may start with a name.
    if (!rest.empty() && rest.front() != '/' && base != "/")
        return false;
    while (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    // Slashes at both ends are gone by now, so a double slash here means an empty component in the
    // middle. A root equal to the mount leaves an empty path, which counts as success.
    if (rest.find("//") != std::string_view::npos)
        return false;
    relative = rest;
    return true;
}

// root points into the roots vector of InsertPoolContents, which is sized once and not resized, so
// the pointer holds for the whole walk.
struct FolderMember {
    VP_MEMBER_HANDLE member;
    const MemberRoot* root;
};

} // namespace

// Tears the tree down with an explicit list instead of recursion, so a very deep folder chain
// can't exhaust the stack. Each node's children are moved out before the node dies, and its own
// destructor then finds nothing to do.
PoolContents::DirNode::~DirNode()
{
    std::vector<std::unique_ptr<DirNode>> pending = std::move(Children);
    while (!pending.empty()) {
        std::unique_ptr<DirNode> node = std::move(pending.back());
        pending.pop_back();
        for (auto& child : node->Children)
            pending.push_back(std::move(child));
        node->Children.clear();
    }
}

// A constructor that throws never gets its destructor run, so both failure paths call Undo here: a
// ConstructionError from Construct, and the false that the out-of-memory handler returns.
PoolContents::PoolContents(VP_POOL_HANDLE pool, const std::string& root_path, OptimizationThreadBase* thread,
                           PoolService& service)
    : m_pool(pool), m_thread(thread), m_service(service)
{
    bool built = false;
    try {
        built = qx_guard_allocation_as(
            [&] {
                Construct(root_path);
                return true;
            },
            [] {
                VPOPT_LOG(QX_LOG_ERROR, "Insufficient memory while building the pool contents index");
                return false;
            });
    } catch (const ConstructionError&) {
        Undo();
        throw;
    }
    if (!built) {
        Undo();
        throw ConstructionError(OPT_OUT_OF_MEMORY);
    }
}

// Failing to drop an index is only logged, since a destructor has no caller to report to; the loop
// goes on to the other index and Undo still closes the database.
PoolContents::~PoolContents()
{
    if (m_db != nullptr) {
        for (const char* index : {sql::kFileParentDirIndex, sql::kDirParentDirIndex}) {
            SqlText text(sql::DropIndex(index));
            if (text.p == nullptr) {
                VPOPT_LOG(QX_LOG_ERROR, "Unable to allocate memory for statement");
                continue;
            }
            char* message = nullptr;
            int rc = sqlite3_exec(m_db, text.p, nullptr, nullptr, &message);
            if (rc != SQLITE_OK)
                VPOPT_LOG(QX_LOG_ERROR,
                          "Unable to drop the parent dir index, error code = %d, error msg = %s", rc,
                          message != nullptr ? message : "");
            // The message was allocated by SQLite and belongs to the caller. It stays null on
            // success, which sqlite3_free accepts.
            sqlite3_free(message);
        }
    }
    Undo();
}

// Shared by failed construction and destruction, so it must cope with a half-built object.
// Pointers are nulled as they are released, which makes a second call harmless. Statements go
// before the connection because sqlite3_close refuses to close while any are unfinalized.
void PoolContents::Undo()
{
    for (sqlite3_stmt*& statement : m_statements) {
        if (statement != nullptr)
            sqlite3_finalize(statement);
        statement = nullptr;
    }
    if (m_db != nullptr) {
        // Catches statements not held in m_statements. Passing null asks for the first one left,
        // and finalizing removes it from the connection, so the loop ends.
        while (sqlite3_stmt* open = sqlite3_next_stmt(m_db, nullptr))
            sqlite3_finalize(open);
        sqlite3_close(m_db);
        m_db = nullptr;
    }
    m_rootNode.reset();
    m_dirPaths.clear();
}

void PoolContents::Construct(const std::string& root_path)
{
    m_rootPath = root_path;
    // Gives the root one form: "/a" becomes "/a/", and an empty path becomes "/".
    if (m_rootPath.empty() || m_rootPath.back() != '/')
        m_rootPath += '/';

    // NOMUTEX leaves the connection without its own lock, so two threads must not use it at once.
    // Even a failed open can leave a handle in m_db, which Undo then closes.
    int rc =
        sqlite3_open_v2("", &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to create database, error code = %d", rc);
        Fail(OPT_DATABASE_ERROR);
    }
    // Pairs a text builder with its messages. The failed message is a format that takes the error
    // code and then SQLite's error text.
    struct Table {
        char* (*text)();
        const char* no_memory;
        const char* failed;
    };
    for (const Table& table :
         {Table{sql::CreateDirTable, "Unable to allocate memory for dir table creation query",
                "Unable to create dir table, error code = %d, error msg = %s"},
          Table{sql::CreateFileTable, "Unable to allocate memory for file table creation query",
                "Unable to create file table, error code = %d, error msg = %s"}}) {
        SqlText text(table.text());
        if (text.p == nullptr) {
            VPOPT_LOG(QX_LOG_ERROR, table.no_memory);
            Fail(OPT_OUT_OF_MEMORY);
        }
        rc = sqlite3_exec(m_db, text.p, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            VPOPT_LOG(QX_LOG_ERROR, table.failed, rc, sqlite3_errmsg(m_db));
            Fail(OPT_DATABASE_ERROR);
        }
    }

    // The order matters: statements can only be prepared once their tables exist, and the type
    // mapping must be complete before the walk looks up a type for each file.
    BuildTypeMapping();
    PrepareStatements();

    // Without an open transaction every insert would commit on its own, which is far slower. If a
    // later step throws, closing the connection rolls the unfinished transaction back.
    if (sqlite3_exec(m_db, "BEGIN TRANSACTION;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to start a transaction to insert all pool contents to the database");
        Fail(OPT_DATABASE_ERROR);
    }
    InsertPoolContents();
    // Created after the rows are in, so each index is built once instead of being updated on every
    // insert.
    for (char* (*index)() : {sql::CreateFileParentIndex, sql::CreateDirParentIndex}) {
        SqlText text(index());
        if (text.p == nullptr) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to allocate memory for statement");
            Fail(OPT_OUT_OF_MEMORY);
        }
        rc = sqlite3_exec(m_db, text.p, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to create index on parent dir, error code = %d, error msg = %s",
                      rc, sqlite3_errmsg(m_db));
            Fail(OPT_DATABASE_ERROR);
        }
    }
    if (sqlite3_exec(m_db, "END TRANSACTION;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        VPOPT_LOG(QX_LOG_ERROR,
                  "Unable to end the transaction started to insert all pool contents to the database");
        Fail(OPT_DATABASE_ERROR);
    }
}

// Numbers the distinct lower-case wildcards of all volumes. The set removes duplicates and sorts,
// so ids depend on the wildcards and not on volume order: "*.mkv" and "*.avi" give avi 1 and mkv
// 2.
void PoolContents::BuildTypeMapping()
{
    std::set<std::string> wildcards;
    VP_MEMBER_HANDLE member = nullptr;
    for (;;) {
        // A null member asks for the first volume, each call advances it in place, and null
        // afterwards marks the end. Failure here is only a warning, and the mapping is made from
        // the volumes seen so far.
        if (!m_service.GetVolumeFromPool(m_pool, member)) {
            VPOPT_LOG(QX_LOG_WARNING, "Unable to iterate the volumes in pool %p", static_cast<void*>(m_pool));
            break;
        }
        if (member == nullptr)
            break;
        std::string affinity;
        if (!m_service.GetVolumeAffinity(member, affinity)) {
            VPOPT_LOG(QX_LOG_WARNING, "Unable to get the affinity of volume %p in pool %p",
                      static_cast<void*>(member), static_cast<void*>(m_pool));
            continue;
        }
        std::vector<std::string> parsed;
        ParseAffinitiesToWildcards(affinity, parsed, true);
        for (const std::string& wildcard : parsed)
            wildcards.insert(LowerName(wildcard));
    }
    // Ids start at 1 because the lookups return 0 for "no type".
    std::uint64_t next = 1;
    for (const std::string& wildcard : wildcards) {
        m_typeIds.emplace(wildcard, next);
        m_typeNames.emplace(next, wildcard);
        ++next;
        // Simple means "*." followed by text with no further dot or wildcard. "*.mkv" qualifies;
        // "*", "*.m?v" and "*.tar.gz" don't. The search starts at 2 to skip the leading "*.". A
        // single wildcard that fails turns off the quick lookup in GetTypeIdForFileWithName for
        // all files.
        bool simple = wildcard.size() > 2 && wildcard.compare(0, 2, "*.") == 0 &&
                      wildcard.find_first_of("*?.", 2) == std::string::npos;
        m_simpleWildcards = m_simpleWildcards && simple;
    }
}

void PoolContents::PrepareStatements()
{
    for (int i = 0; i < ST_COUNT; ++i) {
        auto which = static_cast<Statement>(i);
        SqlText text(sql::StatementText(which));
        if (text.p == nullptr) {
            VPOPT_LOG(QX_LOG_ERROR, which == ST_INSERT_DIR
                                        ? "Unable to allocate SQL statement string for insert dir statement"
                                    : which == ST_INSERT_FILE
                                        ? "Unable to allocate SQL statement string for insert file statement"
                                    : which == ST_GET_SIZE_OF_FILES_ON_MEMBER
                                        ? "Unable to allocate SQL statement"
                                        : "Unable to allocate the SQL statement");
            Fail(OPT_OUT_OF_MEMORY);
        }
        // The slot index equals the Statement value, which is how the insert methods find theirs.
        // SQLite keeps its own copy of the text, so it may be freed at the end of each round.
        int rc = sqlite3_prepare_v2(m_db, text.p, -1, &m_statements[i], nullptr);
        if (rc != SQLITE_OK) {
            VPOPT_LOG(
                QX_LOG_ERROR,
                which == ST_INSERT_DIR    ? "Unable to prepare an insert dir sql statement, error code = %d"
                : which == ST_INSERT_FILE ? "Unable to prepare an insert file sql statement, error code = %d"
                                          : "Unable to prepare the sql statement, error code = %d",
                rc);
            Fail(OPT_DATABASE_ERROR);
        }
    }
}

// The statement is reused for each folder and must be reset before new values can be bound. Ids
// are cast because SQLite integers are signed 64-bit. An insert yields no rows, so SQLITE_DONE is
// the one successful result.
bool PoolContents::InsertDir(std::string_view name, std::uint64_t id, std::uint64_t parent_id)
{
    sqlite3_stmt* st = m_statements[ST_INSERT_DIR];
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (Bind(st, sql::kParamID, static_cast<std::int64_t>(id), "id") != OPT_SUCCESS ||
        Bind(st, sql::kParamParentID, static_cast<std::int64_t>(parent_id), "parent id") != OPT_SUCCESS ||
        BindText(st, sql::kParamName, name, "name") != OPT_SUCCESS)
        return false;
    return sqlite3_step(st) == SQLITE_DONE;
}

// All ten parameters are bound again on each call, so old bindings need no clearing. Binding is by
// position, so a change to the statement's parameter order must be mirrored here.
bool PoolContents::InsertFile(std::string_view name, std::uint64_t rounded_size, std::int64_t mod_time,
                              VP_MEMBER_HANDLE member, std::uint64_t id, std::uint64_t parent_id,
                              std::uint64_t type_id)
{
    sqlite3_stmt* st = m_statements[ST_INSERT_FILE];
    // Parameter positions follow the statement's text: ID, parent, name, size,
    // time, source, current, type, status, policy.
    sqlite3_reset(st);
    char time_text[20];
    ModTimeToText(mod_time, time_text);
    // The handle is stored as a plain integer and means something only while this process holds
    // the pool. Source and current start out equal. A null member stores 0 in both and marks the
    // file ambiguous.
    auto member_value = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(member));
    std::int32_t status = member == nullptr ? STATUS_AMBIGUOUS : STATUS_NOT_SCHEDULED;
    // The chain stops at the first failed bind, so a partly bound row is never inserted.
    // SQLITE_TRANSIENT makes SQLite copy the texts, which may change or go away after the call.
    return sqlite3_bind_int64(st, 1, static_cast<std::int64_t>(id)) == SQLITE_OK &&
           sqlite3_bind_int64(st, 2, static_cast<std::int64_t>(parent_id)) == SQLITE_OK &&
           sqlite3_bind_text(st, 3, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT) ==
               SQLITE_OK &&
           sqlite3_bind_int64(st, 4, static_cast<std::int64_t>(rounded_size)) == SQLITE_OK &&
           sqlite3_bind_text(st, 5, time_text, 19, SQLITE_TRANSIENT) == SQLITE_OK &&
           sqlite3_bind_int64(st, 6, member_value) == SQLITE_OK &&
           sqlite3_bind_int64(st, 7, member_value) == SQLITE_OK &&
           sqlite3_bind_int64(st, 8, static_cast<std::int64_t>(type_id)) == SQLITE_OK &&
           sqlite3_bind_int64(st, 9, status) == SQLITE_OK && sqlite3_bind_int64(st, 10, 0) == SQLITE_OK &&
           sqlite3_step(st) == SQLITE_DONE;
}

// Runs in three stages: collect the volumes and their largest cluster size, find the members on
// which the root folder exists, then walk their merged tree and insert folders and files.
// Construct has already opened the transaction.
void PoolContents::InsertPoolContents()
{
    // Largest cluster size.
    VP_MEMBER_HANDLE member = nullptr;
    std::vector<VP_MEMBER_HANDLE> members;
    for (;;) {
        // Unlike in BuildTypeMapping, a failed iteration ends the build, because the index would
        // lack a member's files.
        if (!m_service.GetVolumeFromPool(m_pool, member)) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to iterate all pool volumes");
            Fail(OPT_UNEXPECTED_ERROR);
        }
        if (member == nullptr)
            break;
        members.push_back(member);
        std::uint32_t cluster = 0;
        // One cluster size serves all members, so a file's rounded size doesn't depend on where it
        // lies. A volume that can't report its size is passed over.
        if (m_service.GetVolumeClusterSize(member, cluster) && cluster > m_clusterSize)
            m_clusterSize = cluster;
    }

    // The root below the pool's mount point, then on each member.
    std::string pool_mount;
    if (!m_service.GetPoolMountPoint(m_pool, pool_mount)) {
        VPOPT_LOG(QX_LOG_ERROR, "Unable to get the mount point of the given pool");
        Fail(OPT_UNEXPECTED_ERROR);
    }
    std::string relative;
    if (!RelativeToMount(pool_mount, m_rootPath, relative) || talvek::has_dot_component(relative)) {
        VPOPT_LOG(QX_LOG_ERROR,
                  "The optimization root path %s doesn't seem to exist on any of the pool's members",
                  VP::DisplayTextOfBytes(m_rootPath).c_str());
        Fail(OPT_INEXISTANT_ROOT);
    }
    // Sized up front because root_members and the lister keep pointers to its elements; growing it
    // later would leave them dangling.
    std::vector<MemberRoot> roots(members.size());
    std::vector<FolderMember> root_members;
    for (std::size_t i = 0; i < members.size(); ++i) {
        std::string mount;
        if (!m_service.GetVolumeMountPoint(members[i], mount) || mount.empty()) {
            VPOPT_LOG(QX_LOG_ERROR,
                      "Unable to convert the virtual optimization root path to native for volume %p",
                      static_cast<void*>(members[i]));
            Fail(OPT_UNEXPECTED_ERROR);
        }
        // A member that can't be opened is left out, whereas a missing mount point above ends the
        // build.
        if (!roots[i].Open(mount))
            continue;
        // Opened only to learn whether the folder exists on this member, then closed at once.
        // errno must be read before another call can change it. ELOOP and EXDEV reject the root
        // for the whole pool; other errors, such as ENOENT, just leave this member out.
        int fd = roots[i].OpenFolder(relative);
        if (fd < 0) {
            if (errno == ELOOP || errno == EXDEV) {
                VPOPT_LOG(QX_LOG_ERROR,
                          "The optimization root path %s doesn't seem to exist on any of the pool's members",
                          VP::DisplayTextOfBytes(m_rootPath).c_str());
                Fail(OPT_INEXISTANT_ROOT);
            }
            continue;
        }
        ::close(fd);
        root_members.push_back({members[i], &roots[i]});
    }
    if (root_members.empty()) {
        VPOPT_LOG(QX_LOG_ERROR,
                  "The optimization root path %s doesn't seem to exist on any of the pool's members",
                  VP::DisplayTextOfBytes(m_rootPath).c_str());
        Fail(OPT_INEXISTANT_ROOT);
    }
    // Compares handles as integers because "<" on unrelated pointers has no specified order.
    auto by_handle = [](const FolderMember& a, const FolderMember& b) {
        return reinterpret_cast<std::uintptr_t>(a.member) < reinterpret_cast<std::uintptr_t>(b.member);
    };
    // Gives the lister the members in handle order, independent of the order in which the service
    // reported them.
    std::stable_sort(root_members.begin(), root_members.end(), by_handle);

    m_rootNode = std::make_unique<DirNode>(m_rootPath);
    m_nextFileID = 0;
    m_nextDirID = 1;

    static const wxString kInitializing = "Initializing analysis...";
    // Does nothing without a thread. On a stop request it throws, so the constructor discards the
    // partly filled database; otherwise it refreshes the dialog.
    auto check_stop = [this] {
        if (m_thread == nullptr)
            return;
        if (m_thread->TestDestroy()) {
            VPOPT_LOG(QX_LOG_ERROR, "User aborted the optimization");
            Fail(OPT_USER_ABORT);
        }
        m_thread->NotifyDialogAboutCurrentObject(kInitializing);
    };
    std::vector<TreeLister::Root> lister_roots;
    for (const FolderMember& fm : root_members)
        lister_roots.push_back({fm.member, fm.root});
    // The lister gets a bare pointer to the root node, while m_rootNode keeps ownership. roots is
    // declared earlier and so outlives the lister.
    TreeLister lister(m_rootPath, relative, std::move(lister_roots), m_rootNode.get());
    ListedFolder folder;
    while (lister.Next(folder)) {
        // The lister assigns folder ids; this keeps m_nextDirID one past the folder listed last.
        m_nextDirID = folder.id + 1;
        if (!InsertDir(folder.name, folder.id, folder.parent_id)) {
            VPOPT_LOG(QX_LOG_ERROR, "Unable to insert folder %s to database",
                      VP::DisplayTextOfBytes(folder.pool_path).c_str());
            Fail(OPT_DATABASE_ERROR);
        }
        // Polls once per entry, in addition to once per file below, so a folder whose entries
        // yield no files still reacts to a stop request.
        for (std::size_t i = 0; i < folder.entries; ++i)
            check_stop();
        for (const ListedFile& file : folder.files) {
            check_stop();
            std::uint64_t file_id = m_nextFileID++;
            // The row stores the rounded size, while m_totalSize adds the exact one: with
            // 4096-byte clusters, a 5000-byte file is stored as 8192 but adds 5000.
            if (!InsertFile(file.name, RoundFileSizeUpToClusterSize(file.size), file.mod_time, file.member,
                            file_id, folder.id, GetTypeIdForFileWithName(file.name))) {
                VPOPT_LOG(QX_LOG_ERROR, "Unable to insert file %s in folder %s to the database",
                          VP::DisplayTextOfBytes(file.name).c_str(),
                          VP::DisplayTextOfBytes(folder.pool_path).c_str());
                Fail(OPT_DATABASE_ERROR);
            }
            m_totalSize = SaturatingAdd(m_totalSize, file.size);
        }
    }
    // Read only after the walk has ended, when the lister has seen every folder.
    m_ambiguous = lister.Ambiguous();
}

// With a cluster of 4096, size 5000 leaves a rest of 904, so 3192 is added to reach 8192. Exact
// multiples, including 0, stay as they are. An unknown cluster size of 0 falls back to 512, which
// also avoids dividing by zero.
std::uint64_t PoolContents::RoundFileSizeUpToClusterSize(std::uint64_t size) const
{
    std::uint64_t cluster = m_clusterSize == 0 ? 512 : m_clusterSize;
    std::uint64_t rest = size % cluster;
    if (rest == 0)
        return size;
    std::uint64_t add = cluster - rest;
    // Tests before adding, so a size near the top of the range gives UINT64_MAX instead of
    // wrapping to a small number.
    return size > UINT64_MAX - add ? UINT64_MAX : size + add;
}

// Expects the whole wildcard, "*.mkv" and not ".mkv", in any case, because the map's keys are
// lower-case wildcards. Unknown ones give 0.
std::uint64_t PoolContents::GetTypeIdForExtension(std::string_view wildcard) const
{
    auto it = m_typeIds.find(LowerName(wildcard));
    return it == m_typeIds.end() ? 0 : it->second;
}

// Reverse of GetTypeIdForExtension. The wildcard comes back in lower case, and an id that was not
// assigned, such as 0, gives an empty string.
std::string PoolContents::GetExtensionForTypeId(std::uint64_t type_id) const
{
    auto it = m_typeNames.find(type_id);
    return it == m_typeNames.end() ? std::string() : it->second;
}

std::uint64_t PoolContents::GetTypeIdForFileWithName(std::string_view file_name) const
{
    if (m_typeIds.empty())
        return 0;
    if (m_simpleWildcards) {
        // Every wildcard is "*.ext" with no dot in ext: only the extension
        // after the last dot can match. ASCII extensions need no conversion.
        std::size_t dot = file_name.rfind('.');
        if (dot == std::string_view::npos)
            return 0;
        // Keeps the dot, so putting "*" in front forms the map key directly: "Film.MKV" gives
        // ".MKV" and then "*.mkv".
        std::string_view extension = file_name.substr(dot);
        char key[64];
        // The "*" takes one byte of the buffer, so extensions of up to 63 bytes, dot included,
        // fit. Longer ones use the slower path below.
        if (extension.size() + 1 <= sizeof key) {
            key[0] = '*';
            bool ascii = true;
            for (std::size_t i = 0; i < extension.size(); ++i) {
                char c = extension[i];
                ascii = ascii && static_cast<unsigned char>(c) < 0x80;
                key[i + 1] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            }
            // A byte of 0x80 or above can't be lowered one byte at a time, so such a key is
            // dropped and the name goes through LowerName, as the wildcards did.
            if (ascii) {
                auto it = m_typeIds.find(std::string_view(key, extension.size() + 1));
                return it == m_typeIds.end() ? 0 : it->second;
            }
        }
        std::string lower = LowerName(file_name);
        // The dot is searched again because lowering may change the byte length and shift its
        // position. Should none be found, appending from the end leaves just "*", which is not
        // among simple wildcards and so gives 0.
        std::size_t lower_dot = lower.rfind('.');
        auto it = m_typeIds.find(
            std::string("*").append(lower, lower_dot == std::string::npos ? lower.size() : lower_dot));
        return it == m_typeIds.end() ? 0 : it->second;
    }
    std::string lower = LowerName(file_name);
    // General case: each wildcard is tried against the whole lower-case name, and the first match
    // in map order wins when several fit.
    for (const auto& [wildcard, id] : m_typeIds)
        if (WildcardMatch(wildcard, lower))
            return id;
    return 0;
}

} // namespace VP_OPT
