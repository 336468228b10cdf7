// The store's records and the helpers its parts share. Only the store and
// its tests include this; everyone else names pools and members by handle.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <libxml/tree.h>

#include "qx/qx_thread.h"
#include "vplib/vp_definition_bytes.h"
#include "vplib/vp_store.h"

namespace vpstore {

using OptString = std::optional<std::string>;

inline constexpr std::uint32_t kNoParentAddress = 0xFFFFFFFFu;
inline constexpr std::uint64_t kNotFull = ~0ull;

// Member flag bits.
inline constexpr std::uint32_t kFlagSoftLimitReached = 1u << 0; // memory only
inline constexpr std::uint32_t kFlagPersistence = 1u << 1;      // saved per machine
inline constexpr std::uint32_t kFlagBeingReleased = 1u << 2;    // memory only

QXGUID AllOnesGuid();

struct GuidHash {
    std::size_t operator()(const QXGUID& g) const noexcept;
};
struct GuidEqual {
    bool operator()(const QXGUID& a, const QXGUID& b) const noexcept;
};

struct PoolDef;
struct MemberDef;
using MemberList = std::list<std::unique_ptr<MemberDef>>;
using PoolList = std::list<std::unique_ptr<PoolDef>>;

// Handles are slot numbers with a generation: a slot is used again only
// with a new generation, so no handle value ever names two records, and the
// top bit keeps pool and member handles apart. A check is one table look-up.
template <typename T> class SlotTable {
  public:
    std::uint64_t add(T* record);
    void release(std::uint64_t handle);
    T* find(std::uint64_t handle) const;

  private:
    struct Slot {
        std::uint32_t generation = 1;
        T* record = nullptr;
    };
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
};

struct MemberDef {
    MemberDef();
    ~MemberDef();
    MemberDef(const MemberDef&) = delete;
    MemberDef& operator=(const MemberDef&) = delete;

    std::uint64_t id = 0;      // the handle's value
    bool linked = false;       // in a loaded pool's list: the handle is valid
    MemberList::iterator self; // its place in the parent's list
    PoolDef* parent = nullptr;
    QXGUID guid = AllOnesGuid();
    std::uint32_t type = 0;
    std::uint32_t priority = 0;
    std::uint32_t soft_limit = 0;
    std::uint32_t optimization_limit = 0;
    std::uint64_t full = kNotFull; // memory only
    std::uint32_t flags = 0;
    QXGUID near_line_target = AllOnesGuid();
    OptString affinity;
    std::uint64_t member_pool_id = 0; // type 6: the loaded pool, by id; memory only
    OptString mount_path;             // memory only
    OptString original_mount_point;
    OptString suggested_path;
    OptString suggested_name;
    OptString device_name;
    OptString colour;
};

struct PoolDef {
    PoolDef();
    ~PoolDef();
    PoolDef(const PoolDef&) = delete;
    PoolDef& operator=(const PoolDef&) = delete;

    std::uint64_t id = 0;       // the handle's value
    bool linked = false;        // in the store's list: the handle is valid
    PoolList::iterator self;    // its place in the store's list while linked
    std::uint64_t sequence = 0; // load order, for answers that name the first pool
    QXGUID guid{};
    OptString name;
    OptString current_mount_point; // memory only
    OptString machine_mount_point;
    std::uint32_t strategy = 0;
    std::uint32_t secondary_strategy = 0;
    std::uint32_t ambiguity_resolution = 0;
    MemberList members; // file order
    // The members by GUID, for look-ups that do not walk the list.
    std::unordered_map<QXGUID, MemberDef*, GuidHash, GuidEqual> members_by_guid;
    OptString parent_pool_name;
    std::uint32_t parent_pool_address = kNoParentAddress;
    std::int32_t automount = 1;
    std::int32_t automount_thread = 0; // memory only
    std::int32_t rebuild_spotlight = 0;
    std::uint32_t ambiguity_check_status = 1;
    OptString ambiguity_report_path;
};

// The whole store. Pools and members are found by handle through the id
// maps, so a check costs the same with one pool or a thousand.
struct Store {
    qx_mutex_recursive mutex{};
    bool initialised = false;
    std::string folder;
    bool has_folder = false;
    // Declared before the records: records give their slots back when freed.
    SlotTable<PoolDef> pool_slots;
    SlotTable<MemberDef> member_slots;
    PoolList pools; // load or creation order
    std::unordered_map<QXGUID, PoolDef*, GuidHash, GuidEqual> pools_by_guid;
    std::unordered_multimap<std::string, PoolDef*> pools_by_name;
    std::uint64_t next_sequence = 1;
    // The pooled-GUIDs list: how often each member GUID stands in it.
    std::unordered_map<QXGUID, std::uint32_t, GuidHash, GuidEqual> pooled;
};

Store& TheStore();

// Holds the store's lock for a scope.
class StoreLock {
  public:
    StoreLock() { qx_mutex_recursive_lock(&TheStore().mutex); }
    ~StoreLock() { qx_mutex_recursive_unlock(&TheStore().mutex); }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
};

// ---- Handles ----
VP_POOL_HANDLE HandleOf(const PoolDef* pool);
VP_MEMBER_HANDLE HandleOf(const MemberDef* member);
// The record of a valid handle, else null (with the log line of an invalid
// handle when `log` is set).
PoolDef* PoolHandleIsValid(VP_POOL_HANDLE handle, bool log = true);
MemberDef* MemberHandleIsValid(VP_MEMBER_HANDLE handle, bool log = true);
// The loaded pool of a type-6 member, or null.
PoolDef* MemberPoolOf(const MemberDef* member);

// ---- Records ----
// Records with their creation values and a fresh id.
std::unique_ptr<PoolDef> AllocatePoolDef();
std::unique_ptr<MemberDef> AllocateMemberDef();
// Appends a pool to the store (its members become valid handles too).
PoolDef* LinkPool(std::unique_ptr<PoolDef> pool);
// Takes a pool out of the store; its and its members' handles become invalid.
std::unique_ptr<PoolDef> UnlinkPool(PoolDef* pool);
// Inserts a member before `position` (end() appends); its handle becomes valid.
MemberDef* InsertMember(PoolDef* pool, MemberList::iterator position, std::unique_ptr<MemberDef> member);
MemberDef* AppendMember(PoolDef* pool, std::unique_ptr<MemberDef> member);
// Takes a member out of its pool; `next` receives where it stood, so it can
// be put back in its place.
std::unique_ptr<MemberDef> UnlinkMember(MemberDef* member, MemberList::iterator* next = nullptr);

void AddMemberToPoolMembersList(const QXGUID& guid);
void RemoveMemberFromPoolMembersList(const QXGUID& guid);
bool PoolMembersListContainsMemberWithGUID(const QXGUID& guid);
MemberDef* GetMemberDefFromPoolDefByGUID(PoolDef* pool, const QXGUID& guid);
PoolDef* GetPoolDefByGUID(const QXGUID& guid);
// The first loaded pool (in load order) with that name, or null.
PoolDef* GetPoolDefByName(const std::string& name);
// Changes a pool's name in memory, keeping the name index right.
void SetPoolNameInMemory(PoolDef* pool, OptString name);
// Unbinds every type-6 member (of any pool) that names `pool`.
void RemoveReferencesFromPoolMembersToPool(const PoolDef* pool);
// This machine's GUID in definition files: always the null GUID.
qx_result GetMachineGUID(QXGUID* guid);

// ---- What a definition may hold ----
// The one table the reader loads by and every setter and save is checked
// against (vpd_rules.cpp): what the store writes, it reads back.
enum class DefinitionNumber {
    Strategy,
    SecondaryStrategy,
    AmbiguityResolution,
    Priority,
    SoftLimit,
    OptimizationLimit,
    AmbiguityCheckStatus,
    Count
};
// False (with a log line naming the element) outside the element's range.
bool DefinitionNumberIsAllowed(DefinitionNumber which, std::uint32_t value);
std::uint32_t DefinitionNumberMax(DefinitionNumber which);
// The file type strategy (3) needs a secondary strategy.
bool StrategiesAreAllowed(std::uint32_t strategy, std::uint32_t secondary);
// Not empty, no control characters (C0, DEL, C1): `VP::PoolNameFaultOf`.
bool PoolNameIsAllowed(std::string_view name);
// A name given now (a new name, an imported definition's) must also show
// something and fit its mount folder; stored definitions with a blank or a
// longer name still load.
bool NewPoolNameIsAllowed(std::string_view name);
// The settings every loaded pool must have. Missing priorities or colours
// (an addition interrupted between its saves) are not refused: `repair` is
// set and the reader numbers the members again.
bool PoolSettingsAreOk(const PoolDef* pool, bool* repair);
// Bytes the parsers take at all: UTF-8 text XML can carry, no NUL (so no
// declared or guessed encoding ever changes how they are read).
bool DefinitionBytesAreText(const std::string& bytes);
// QX_CODE_INVALID_ARGUMENT (logged) unless the reader would load `bytes` as saved: within the
// size cap, parsed by the event reader, at most one pool, its settings
// allowed. Every save asks this before anything is written.
qx_result CheckDefinitionBytes(const std::string& bytes);

// libxml2 memory, owned.
struct XmlFree {
    void operator()(xmlChar* p) const { xmlFree(p); }
};
using XmlText = std::unique_ptr<xmlChar, XmlFree>;
struct XmlDocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocFree>;

// ---- Definition files ----
using VP::kMaxDefinitionSize;
using VP::ReadDefinitionBytes;

// <folder>/<GUID>.vpd
qx_result GetVPDFilePath(const PoolDef* pool, std::string* path);
// Parses under the store's rules: no DOCTYPE, no entities, no network,
// libxml2's default limits, blank text between elements dropped. QX_CODE_INVALID_DEFINITION when
// the bytes are not such a document.
qx_result ParseVPDBytes(const std::string& bytes, xmlDocPtr* doc);
qx_result ParseVPDFile(const std::string& path, xmlDocPtr* doc);
// Writes the whole document atomically; new files 0644. QX_CODE_UNEXPECTED on failure
// (the old file then stays as it was).
qx_result SaveVPDFile(const std::string& path, xmlDocPtr doc);
// The serialised bytes every save writes.
qx_result SerializeVPD(xmlDocPtr doc, std::string* bytes);
// Removes from `folder` the temporary files of saves cut short (the process
// killed between creating and renaming one), each logged: only names a
// save of a "*.vpd" file makes, and none a running writer still holds.
void RemoveLeftoverSaves(const std::string& folder);

// A new document: root with VERSION "1", VOLUME_POOL_LIST, MACHINE_SETTINGS.
qx_result CreateBasicVPDDocument(xmlDocPtr* doc);
qx_result CreateBasicVPDFile(const std::string& path);
// The detached VOLUME_POOL element of a pool with all members.
qx_result CreateXmlNodeFromPoolDef(const PoolDef* pool, xmlNodePtr* node);

// The edit cycle: parse, change one text, save.
qx_result SetPoolPropertyInPoolVPDFile(const PoolDef* pool, const char* element, const xmlChar* text);
qx_result SetMemberPropertyInPoolVPDFile(const MemberDef* member, const char* element, const xmlChar* text);
// The pool's own file parsed into a tree (path failure QX_CODE_UNEXPECTED, parse failures
// as ParseVPDFile gives them).
qx_result GetXmlDocForPool(const PoolDef* pool, XmlDoc* doc);
// The child `element` of the pool's "VOLUME_POOL" in `doc`; QX_CODE_INVALID_DEFINITION (logged)
// when the pool or the child is missing.
qx_result GetPoolPropertyNode(xmlDocPtr doc, const PoolDef* pool, const char* element, xmlNodePtr* node);
// The text of one child of the pool's "VOLUME_POOL" in its own file, as
// stored references decoded; QX_CODE_INVALID_DEFINITION when the pool or the child is missing.
qx_result GetPoolPropertyInPoolVPDFile(const PoolDef* pool, const char* element, std::string* text);
// Removes the "VOLUME_POOL" of `pool_guid` from the folder's
// "DEFINITION.VPD", rewritten atomically; QX_CODE_DOES_NOT_EXIST when the file names no such
// pool (the file is left as it was), parse failures as ParseVPDFile.
qx_result RemovePoolTagFromVPD(const char* folder, const QXGUID& pool_guid);
// Empties PARENT_POOL_NAME and PARENT_POOL_IP_ADDRESS in one save.
qx_result RemovePoolInfoFromVPDFile(const PoolDef* pool);
// This machine's part ("MACHINE" and "MACHINE_SETTINGS" made on demand).
qx_result SetPoolMountPointForCurrentMachineInVPD(const PoolDef* pool, const xmlChar* text);
qx_result SetPoolAutomountPreferenceForCurrentMachineInVPD(const PoolDef* pool, std::int32_t automount);
qx_result SetPoolAmbiguityCheckStatusForCurrentMachineInVPD(const PoolDef* pool, std::uint32_t status,
                                                            const xmlChar* report_path);
qx_result SetMemberPersistenceForCurrentMachineInVPD(const MemberDef* member, bool persistent);
qx_result SetMemberOriginalMountPointForCurrentMachineInVPD(const MemberDef* member, const xmlChar* text);
qx_result SetMemberDeviceNameInVPD(const MemberDef* member, const xmlChar* text);

// ---- Volume identity files and the pending-removal list ----
// ".VolumeGUID.vpg" at a volume's root: volume GUID (16), pool GUID (16),
// u32 n, n bytes of pool name with its NUL, u32 IPv4; little-endian. Written
// as 16 or n + 40 bytes, atomically, mode 0644, owned by the service.
inline constexpr const char* kIdentityFileName = ".VolumeGUID.vpg";
// Larger files are damaged; so are links, FIFOs and folders (never followed).
inline constexpr std::size_t kMaxIdentitySize = 64 * 1024;

// The per-volume files: the identity file above, or a folder's one-file
// definition "DEFINITION.VPD" (several "VOLUME_POOL" elements in one file).
enum class VPFileKind { Definition = 0, Identity = 1 };
inline constexpr const char* kFolderDefinitionFileName = "DEFINITION.VPD";
// `mount_path` joined to the kind's file name with '/' unless it ends with
// '/' or '\\'.
std::string GetVPFileName(const char* mount_path, VPFileKind kind);
// QX_CODE_YES a file is there (maybe damaged), QX_CODE_DOES_NOT_EXIST none, QX_CODE_ACCESS_DENIED refused,
// QX_CODE_NOT_ONLINE the volume cannot be examined.
qx_result VolumeHasGUID(const char* mount_path, bool verbose);
// Fills the requested outputs (each may be null) in order; a part the file
// lacks is QX_CODE_DOES_NOT_EXIST (that output nulled, later ones left), a damaged file
// QX_CODE_INVALID_DEFINITION.
qx_result ReadContentsFromVolumeGuidFile(const char* mount_path, QXGUID* volume, QXGUID* pool, qx_char** name,
                                         std::uint32_t* address, bool verbose);
qx_result WriteContentsToVolumeGuidFile(const char* mount_path, const QXGUID& volume, const QXGUID& pool,
                                        const char* name, std::uint32_t address);
// The volume's GUID; a volume without a usable identity gets a new one.
qx_result GetVolumeGUID(QXGUID* guid, const char* mount_path);
// Cuts the identity back to the volume GUID.
qx_result RemovePoolInfoFromGUIDFile(const char* mount_path);
qx_result UpdatePoolInfoForRealVolumeMember(MemberDef* member);
qx_result UpdatePoolInfoForPoolMember(MemberDef* member);
// Removes the member's pool information at the member, or queues its GUID
// (QX_CODE_ALREADY_MARKED when queued already).
qx_result RemovePoolInfoFromMember(MemberDef* member);

// "PendingRemoval.bin": 16-byte GUIDs, rewritten whole on every change.
qx_result MemberIsPendingPoolInfoRemoval(const QXGUID& guid, bool verbose); // QX_CODE_YES / QX_CODE_NO
qx_result AppendGuidToPendingList(const QXGUID& guid); // QX_CODE_ALREADY_MARKED when there
qx_result RemoveGuidFromPendingPoolInfoRemovalMembersFile(const QXGUID& guid);

// A file rewritten whole: leftover temporaries of earlier writes removed,
// then written atomically, mode 0644 (identity files also owned by this
// process, whatever the old file was). QX_CODE_ACCESS_DENIED refused, QX_CODE_NO_SPACE full,
// QX_CODE_UNEXPECTED other.
qx_result WriteWholeFile(const std::string& path, std::string_view bytes, bool take_ownership);
// At most `max` bytes of a regular file, never through a link or into a FIFO:
// QX_CODE_DOES_NOT_EXIST missing, QX_CODE_ACCESS_DENIED refused, QX_CODE_INVALID_DEFINITION not a small
// regular file, QX_CODE_UNEXPECTED other.
qx_result ReadSmallFile(const std::string& path, std::size_t max, std::string* bytes);

// A member is online when it has a mount path, or for a pool member when
// its pool is loaded and consistent. A pool met again on the way (a pool
// that holds itself through others) is not consistent.
bool IsMemberOnline(const MemberDef* member);
bool IsPoolConsistent(const PoolDef* pool);
// Sets the rebuild flag in the file, then in memory.
qx_result RequestRebuild(PoolDef* pool);

// Node look-ups; GUID attributes are compared by value, so either case matches.
xmlNodePtr GetNodeChildByName(xmlNodePtr parent, const char* name);
xmlNodePtr GetVolumePoolListNodeFromDoc(xmlDocPtr doc);
xmlNodePtr GetMachineSettingsNodeFromDoc(xmlDocPtr doc);
xmlNodePtr GetPoolNodeFromDocByGUID(xmlDocPtr doc, const QXGUID& guid);
xmlNodePtr GetMemberNodeChildToMembersListNode(xmlNodePtr pool_node, const QXGUID& guid);
xmlNodePtr GetNodeChildByNameAndAttrValue(xmlNodePtr parent, const char* name, const QXGUID& guid);

// The escaped element text of `text` (null: the empty text); false for text
// XML cannot carry.
bool EscapeText(const char* text, XmlText* out);

// Text forms used in the file.
std::string GuidText(const QXGUID& guid);
bool GuidFromText(const char* text, QXGUID* guid); // 32 hex digits, either case
const char* MemberTypeName(std::uint32_t type);    // "" outside 1..6

} // namespace vpstore
