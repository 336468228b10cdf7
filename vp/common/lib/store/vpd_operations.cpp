// Pool and member operations: getters, counters, the setters that keep
// memory and file in step, and creating, removing and joining pools.
#include <cerrno>
#include <cstdio>
#include <functional>
#include <unordered_set>

#include "qx/qx_log.h"
#include "qx/qx_memory.h"
#include "qx/qx_string.h"
#include "vplib/vp_settings.h"
#include "vplib/vp_store_internal.h"
#include "vplib/vp_text_forms.h"
#include "vplib/vp_volume_environment.h"

using namespace vpstore;

namespace {

// Used by vpd_CreatePool only when the settings give 0 for the ambiguity resolution. It plays no
// part in the setter or in pools that are already there.
constexpr std::uint32_t kDefaultAmbiguityResolution = 2; // show the last modified

// Logs and then returns from the enclosing function, so it fits only where a qx_result is
// returned. Inside a lambda it leaves just the lambda, and the caller passes that result on. The
// do/while(0) makes it one statement, which lets it follow an if without braces.
#define VPD_FAIL(code, ...)                                                                                  \
    do {                                                                                                     \
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, __VA_ARGS__);                                                 \
        return qx_error(code);                                                                               \
    } while (0)

// The common start of a pool getter: lock, valid handle, output given.
template <typename T, typename F>
qx_result pool_get(VP_POOL_HANDLE handle, T* out, const char* null_message, F read)
{
    // The lock is held until read has finished, so the handle check and the copy of the field see
    // the same state. Callers may already hold the lock, as vpd_GetMemberMountPath does on the
    // member side, so StoreLock has to nest on one thread.
    StoreLock lock;
    PoolDef* pool = PoolHandleIsValid(handle);
    if (pool == nullptr)
        return qx_error(QX_CODE_INVALID_HANDLE);
    // The handle is judged before the output pointer: a bad handle together with a null output
    // gives QX_CODE_INVALID_HANDLE. On either failure read never runs.
    if (out == nullptr)
        VPD_FAIL(QX_CODE_INVALID_ARGUMENT, null_message);
    return read(pool, out);
}

// The member twin of pool_get, with the same order of checks and the same lock around read. A
// getter built on it supplies only the step that copies the value out.
template <typename T, typename F>
qx_result member_get(VP_MEMBER_HANDLE handle, T* out, const char* null_message, F read)
{
    StoreLock lock;
    MemberDef* member = MemberHandleIsValid(handle);
    if (member == nullptr)
        return qx_error(QX_CODE_INVALID_HANDLE);
    if (out == nullptr)
        VPD_FAIL(QX_CODE_INVALID_ARGUMENT, null_message);
    return read(member, out);
}

// A string getter: the output must be null on entry; a stored null stays null.
qx_result string_out(qx_char** out, const OptString& value, const char* not_null_message,
                     const char* allocation_message)
{
    // Refusing a non-null *out keeps a string the caller still holds from being overwritten and
    // lost. Callers must therefore reset their pointer to null before they use it for a second
    // getter.
    if (*out != nullptr)
        VPD_FAIL(QX_CODE_INVALID_ARGUMENT, not_null_message);
    // Success with *out still null means that no value is stored, so callers must test the pointer
    // as well as the result. A stored value is handed over as a duplicate made by
    // qx_string_duplicate, separate from the pool's or member's own string.
    if (!value)
        return qx_success();
    const qx_result r = qx_string_duplicate(out, value->c_str());
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, allocation_message);
    return r;
}

// Joins pool_get and string_out for one string field, chosen by a pointer to member. The messages
// are passed in because each public getter logs its own wording for a null output, a non-null
// output and a failed copy.
qx_result pool_string(VP_POOL_HANDLE handle, qx_char** out, OptString PoolDef::*field,
                      const char* null_message, const char* not_null_message, const char* allocation_message)
{
    return pool_get(handle, out, null_message, [&](PoolDef* pool, qx_char** o) {
        return string_out(o, pool->*field, not_null_message, allocation_message);
    });
}

// Does for MemberDef strings what pool_string does for PoolDef strings. A new string getter needs
// only the field and its three messages.
qx_result member_string(VP_MEMBER_HANDLE handle, qx_char** out, OptString MemberDef::*field,
                        const char* null_message, const char* not_null_message,
                        const char* allocation_message)
{
    return member_get(handle, out, null_message, [&](MemberDef* member, qx_char** o) {
        return string_out(o, member->*field, not_null_message, allocation_message);
    });
}

// The escaped text of a setter's value; `code` is the setter's answer for a
// text XML cannot carry.
bool escaped(const qx_char* text, XmlText* out, std::uint32_t code, qx_result* failure)
{
    // On success *failure is left unwritten. The callers pass an uninitialised qx_result, so they
    // may read it only after a false return or after they have assigned it themselves.
    if (EscapeText(text, out))
        return true;
    QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to convert the text to xml-conformant xmlChar *");
    *failure = qx_error(code);
    return false;
}

// Keeps null apart from text: null becomes an absent value, which the string getters report as
// success with a null output. Setters that want null stored as an empty string don't use this
// helper.
OptString copy_of(const qx_char* text)
{
    return text != nullptr ? OptString(text) : OptString();
}

// A pool value written into the file, then into memory.
qx_result set_pool_value(VP_POOL_HANDLE handle, const char* element, const std::string& text,
                         const std::function<void(PoolDef*)>& apply)
{
    // The strategy setters call this with the lock already held, so that their check of the value
    // and the write form one step. The handle is looked up again here because other setters come
    // in without having checked it.
    StoreLock lock;
    PoolDef* pool = PoolHandleIsValid(handle);
    if (pool == nullptr)
        return qx_error(QX_CODE_INVALID_HANDLE);
    // The file goes first. If the write fails, apply is never called and memory keeps the old
    // value, so getters go on reporting what was there before the call.
    const qx_result r = SetPoolPropertyInPoolVPDFile(pool, element, BAD_CAST text.c_str());
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to modify pool's VPD file Result is %_r (%_z)", &r,
               &r);
        return r;
    }
    apply(pool);
    return r;
}

// Expects the lock to be held and the member to be valid, which with_member sees to. Unlike
// set_pool_value it takes a MemberDef and does no handle check of its own. The text must already
// be fit for XML, since nothing is escaped here.
qx_result set_member_value(MemberDef* member, const char* element, const xmlChar* text,
                           const std::function<void(MemberDef*)>& apply)
{
    const qx_result r = SetMemberPropertyInPoolVPDFile(member, element, text);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to modify the member's value in the pool's VPD file Result is %_r (%_z)", &r, &r);
        return r;
    }
    // Reached only after the file has taken the value, so a failed write leaves the member's field
    // as it was.
    apply(member);
    return r;
}

// Gives a temporary string. Passing its c_str() straight into a call is fine, because the
// temporary lives until that whole call expression ends; storing the pointer for later use would
// not be.
std::string decimal(std::uint32_t value)
{
    return std::to_string(value);
}

// True when `pool` holds `target`, directly or through pools it holds.
bool pool_contains(const PoolDef* pool, const PoolDef* target, std::unordered_set<const PoolDef*>& seen)
{
    // A pool already visited is not walked again. This saves work when one pool can be reached by
    // two paths, and it also ends the walk should the loaded definitions already hold a loop. The
    // caller must pass an empty set for each new question.
    if (!seen.insert(pool).second)
        return false;
    for (const auto& m : pool->members) {
        if (m->type != VP_MEMBER_TYPE_POOL)
            continue;
        // Members name their pool by GUID, so the definition has to be looked up. A null answer
        // means that no such pool is known; the member is then passed over, not treated as an
        // error. The starting pool itself is never compared with target, so the caller checks that
        // case first.
        const PoolDef* inner = GetPoolDefByGUID(m->guid);
        if (inner == target || (inner != nullptr && pool_contains(inner, target, seen)))
            return true;
    }
    return false;
}

} // namespace

// ---- Scalar getters ----

qx_result vpd_GetPoolStrategy(VP_POOL_HANDLE pool, std::uint32_t* out)
{
    // The comma operator stores the value first and then makes qx_success() the result of the
    // lambda. The other scalar getters use the same form.
    return pool_get(pool, out, "Null pointer passed as an output for the pool strategy",
                    [](PoolDef* p, std::uint32_t* o) { return *o = p->strategy, qx_success(); });
}

qx_result vpd_GetPoolSecondaryStrategy(VP_POOL_HANDLE pool, std::uint32_t* out)
{
    return pool_get(pool, out, "Null pointer passed as an output for the secondary strategy",
                    [](PoolDef* p, std::uint32_t* o) { return *o = p->secondary_strategy, qx_success(); });
}

qx_result vpd_GetPoolAmbiguityResolution(VP_POOL_HANDLE pool, std::uint32_t* out)
{
    return pool_get(pool, out, "Null pointer passed for ambiguity resolution output",
                    [](PoolDef* p, std::uint32_t* o) { return *o = p->ambiguity_resolution, qx_success(); });
}

qx_result vpd_GetPoolRebuildSpotlightDatabse(VP_POOL_HANDLE pool, std::int32_t* out)
{
    return pool_get(pool, out, "Null pointer passed for output",
                    [](PoolDef* p, std::int32_t* o) { return *o = p->rebuild_spotlight, qx_success(); });
}

qx_result vpd_GetPoolAutomountPreferenceForCurrentMachine(VP_POOL_HANDLE pool, std::int32_t* out)
{
    return pool_get(pool, out, "Null pointer passed for output of automount value",
                    [](PoolDef* p, std::int32_t* o) { return *o = p->automount, qx_success(); });
}

qx_result vpd_GetPoolAutomountThreadPreferenceForCurrentMachine(VP_POOL_HANDLE pool, std::int32_t* out)
{
    return pool_get(pool, out, "Null pointer passed for output of automount value",
                    [](PoolDef* p, std::int32_t* o) { return *o = p->automount_thread, qx_success(); });
}

qx_result vpd_GetPoolGUID(VP_POOL_HANDLE pool, QXGUID* out)
{
    return pool_get(pool, out, "Null pointer passed to store the pool's guid",
                    [](PoolDef* p, QXGUID* o) { return *o = p->guid, qx_success(); });
}

// Does its own checks in place of pool_get because it has two outputs. The report path is handed
// out as a pointer into the pool's own string, not as a copy: the caller must not free it, and it
// holds only as long as the pool keeps that string.
qx_result vpd_GetPoolAmbiguityCheckStatusForCurrentMachine(VP_POOL_HANDLE handle, std::uint32_t* status,
                                                           const qx_char** report_path)
{
    StoreLock lock;
    PoolDef* pool = PoolHandleIsValid(handle);
    if (pool == nullptr)
        return qx_error(QX_CODE_INVALID_HANDLE);
    // Both pointers are tested and logged before the function gives up, so a call with two null
    // outputs logs two messages and returns one QX_CODE_INVALID_ARGUMENT. Neither output is
    // written in that case.
    if (status == nullptr)
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Null pointer passed for output of ambiguity check status");
    if (report_path == nullptr)
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Null pointer passed for output of ambiguity report path");
    if (status == nullptr || report_path == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *status = pool->ambiguity_check_status;
    *report_path = pool->ambiguity_report_path ? pool->ambiguity_report_path->c_str() : nullptr;
    return qx_success();
}

qx_result vpd_GetMemberType(VP_MEMBER_HANDLE member, std::uint32_t* out)
{
    return member_get(member, out, "Null pointer passed for output of member type",
                      [](MemberDef* m, std::uint32_t* o) {
                          *o = m->type;
                          // Type 0 is reported as an error although *o has already been set to 0,
                          // so here the output can change even when the call fails.
                          return m->type == 0 ? qx_error(QX_CODE_NOT_A_POOL) : qx_success();
                      });
}

qx_result vpd_GetMemberPriority(VP_MEMBER_HANDLE member, std::uint32_t* out)
{
    return member_get(member, out, "Null pointer passed for output of member priority",
                      [](MemberDef* m, std::uint32_t* o) { return *o = m->priority, qx_success(); });
}

qx_result vpd_GetMemberSoftLimit(VP_MEMBER_HANDLE member, std::uint32_t* out)
{
    return member_get(member, out, "Null pointer passed for output of soft limit",
                      [](MemberDef* m, std::uint32_t* o) { return *o = m->soft_limit, qx_success(); });
}

qx_result vpd_GetMemberOptimizationLimit(VP_MEMBER_HANDLE member, std::uint32_t* out)
{
    return member_get(
        member, out, "Null pointer passed for output of optimization limit",
        [](MemberDef* m, std::uint32_t* o) { return *o = m->optimization_limit, qx_success(); });
}

qx_result vpd_GetMemberFull(VP_MEMBER_HANDLE member, std::uint64_t* out)
{
    return member_get(member, out, "Null pointer passed for value output",
                      [](MemberDef* m, std::uint64_t* o) { return *o = m->full, qx_success(); });
}

qx_result vpd_GetSoftLimitReached(VP_MEMBER_HANDLE member, std::int32_t* out)
{
    return member_get(member, out, "Null pointer passed for output", [](MemberDef* m, std::int32_t* o) {
        // The bit is turned into exactly 1 or 0, whatever its position in flags.
        return *o = (m->flags & kFlagSoftLimitReached) ? 1 : 0, qx_success();
    });
}

qx_result vpd_GetMemberBeingReleased(VP_MEMBER_HANDLE member, std::int32_t* out)
{
    return member_get(member, out, "Null pointer passed for output", [](MemberDef* m, std::int32_t* o) {
        // The masked bit is returned as it stands, not reduced to 1 as in vpd_GetSoftLimitReached.
        // Callers should test it against zero.
        return *o = static_cast<std::int32_t>(m->flags & kFlagBeingReleased), qx_success();
    });
}

qx_result vpd_GetMemberGUID(VP_MEMBER_HANDLE member, QXGUID* out)
{
    return member_get(member, out, "Null pointer passed to store the member's guid",
                      [](MemberDef* m, QXGUID* o) { return *o = m->guid, qx_success(); });
}

qx_result vpd_GetMemberParentPool(VP_MEMBER_HANDLE member, VP_POOL_HANDLE* out)
{
    return member_get(member, out, "Null pointer to pool handle passed",
                      [](MemberDef* m, VP_POOL_HANDLE* o) { return *o = HandleOf(m->parent), qx_success(); });
}

qx_result vpd_GetHandleToMemberPool(VP_MEMBER_HANDLE member, VP_POOL_HANDLE* out)
{
    return member_get(member, out, "Null pointer passed for output of member pool handle",
                      [](MemberDef* m, VP_POOL_HANDLE* o) {
                          // Checked before the output is touched, so for a volume member *o keeps
                          // the value the caller had in it.
                          if (m->type != VP_MEMBER_TYPE_POOL)
                              VPD_FAIL(QX_CODE_NOT_A_POOL, "Member is not a pool");
                          *o = HandleOf(MemberPoolOf(m));
                          return qx_success();
                      });
}

// There are three outcomes: no target set gives success with null, a target found gives its
// handle, and a GUID that no member of the parent pool has gives QX_CODE_UNEXPECTED. The output is
// nulled first, so it is null in the failing case too.
qx_result vpd_GetMemberNearLineTarget(VP_MEMBER_HANDLE member, VP_MEMBER_HANDLE* out)
{
    return member_get(member, out, "Null pointer passed for the near-line target output",
                      [member](MemberDef* m, VP_MEMBER_HANDLE* o) {
                          *o = nullptr;
                          if (qx_guid_is_anonymous(&m->near_line_target))
                              return qx_success();
                          // The search covers only the member's own pool, matching
                          // vpd_SetMemberNearLineTarget, which refuses a target from another pool.
                          MemberDef* target = GetMemberDefFromPoolDefByGUID(m->parent, m->near_line_target);
                          if (target == nullptr) {
                              QX_LOG(
                                  QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
                                  "Couldn't find the near-line target with GUID %s for member %p in pool %p",
                                  GuidText(m->near_line_target).c_str(), static_cast<void*>(member),
                                  static_cast<void*>(HandleOf(m->parent)));
                              return qx_error(QX_CODE_UNEXPECTED);
                          }
                          *o = HandleOf(target);
                          return qx_success();
                      });
}

qx_result vpd_GetMemberPersistenceForCurrentMachine(VP_MEMBER_HANDLE handle)
{
    StoreLock lock;
    MemberDef* member = MemberHandleIsValid(handle);
    if (member == nullptr)
        return qx_error(QX_CODE_INVALID_HANDLE);
    // The answer is carried in the success code, QX_CODE_YES or QX_CODE_NO, and there is no output
    // pointer. Testing only for success would not tell the two apart.
    return qx_success((member->flags & kFlagPersistence) ? QX_CODE_YES : QX_CODE_NO);
}

// ---- Counters ----

namespace {

// Walks the members under the lock and counts those for which the predicate is true. The total is
// kept in a local and written once at the end. An empty pool gives 0 and success.
qx_result count_members(VP_POOL_HANDLE pool, std::uint32_t* out,
                        const std::function<bool(const MemberDef&)>& which)
{
    return pool_get(pool, out, "Null pointer passed for result output", [&](PoolDef* p, std::uint32_t* o) {
        std::uint32_t n = 0;
        for (const auto& m : p->members)
            n += which(*m) ? 1 : 0;
        *o = n;
        return qx_success();
    });
}

} // namespace

qx_result vpd_GetNumberOfMembers(VP_POOL_HANDLE pool, std::uint32_t* out)
{
    return count_members(pool, out, [](const MemberDef&) { return true; });
}

qx_result vpd_GetNumberOfOnlineMembers(VP_POOL_HANDLE pool, std::uint32_t* out)
{
    // A member counts as online when a mount path is stored for it; the file system is not asked.
    // vpd_SetMemberMountPath with null therefore takes a member out of this count, and with a path
    // puts it back.
    return count_members(pool, out, [](const MemberDef& m) { return m.mount_path.has_value(); });
}

qx_result vpd_GetNumberOfNetworkMembers(VP_POOL_HANDLE pool, std::uint32_t* out)
{
    return count_members(pool, out, [](const MemberDef& m) { return m.type == VP_MEMBER_TYPE_NETWORK; });
}

qx_result vpd_GetNumberOfQuellanMembers(VP_POOL_HANDLE pool, std::uint32_t* out)
{
    return count_members(pool, out, [](const MemberDef& m) {
        // Two member types are added together here, so this number can be higher than that of
        // members with type VP_MEMBER_TYPE_QUELLAN alone.
        return m.type == VP_MEMBER_TYPE_OSTRANE || m.type == VP_MEMBER_TYPE_QUELLAN;
    });
}

// ---- String getters ----

qx_result vpd_GetPoolName(VP_POOL_HANDLE pool, qx_char** out)
{
    return pool_string(pool, out, &PoolDef::name, "Null pointer passed for pool name output",
                       "Pool name output is not null", "Unable to allocate memory for copy of pool's name");
}

qx_result vpd_GetPoolMountPoint(VP_POOL_HANDLE pool, qx_char** out)
{
    return pool_string(
        pool, out, &PoolDef::current_mount_point, "Null pointer passed as pool mount point output",
        "Pool mount point output is not null", "Unable to allocate memory for copy of pool's mount point");
}

qx_result vpd_GetPoolMountPointForCurrentMachine(VP_POOL_HANDLE pool, qx_char** out)
{
    return pool_string(pool, out, &PoolDef::machine_mount_point, "Null pointer passed for mount point output",
                       "Pool mount point for current machine output is not null",
                       "Unable to allocate memory for copy of pool's designated mount point");
}

qx_result vpd_GetMemberMountPath(VP_MEMBER_HANDLE handle, qx_char** out)
{
    StoreLock lock;
    MemberDef* member = MemberHandleIsValid(handle);
    if (member == nullptr)
        return qx_error(QX_CODE_INVALID_HANDLE);
    // The type is checked before the output pointer, so a member whose type lies outside 1 to 6
    // gives QX_CODE_GENERIC even when out is null. The same range is required in
    // vpd_AddVolumeToPool.
    if (member->type < 1 || member->type > 6)
        VPD_FAIL(QX_CODE_GENERIC, "Incorrect member type %u of member %p", member->type,
                 static_cast<void*>(handle));
    // The nested call takes the lock and checks the handle again. The lock held above keeps the
    // member from changing between the type check and the copy.
    return member_string(handle, out, &MemberDef::mount_path, "Null pointer passed for mount path output",
                         "Mount path output is not null",
                         "Unable to allocate memory for copy of member's mount path");
}

qx_result vpd_GetMemberOriginalMountPointForCurrentMachine(VP_MEMBER_HANDLE member, qx_char** out)
{
    return member_string(member, out, &MemberDef::original_mount_point,
                         "Null pointer passed for mount point output",
                         "Member's original mount path output is not null",
                         "Unable to allocate memory for copy of member's original mount point");
}

qx_result vpd_GetMemberDeviceName(VP_MEMBER_HANDLE member, qx_char** out)
{
    return member_string(member, out, &MemberDef::device_name,
                         "Passed null pointer as output for device name",
                         "Member device name output is not null",
                         "Unable to allocate memory for copy of member's device name");
}

qx_result vpd_GetMemberSuggestedName(VP_MEMBER_HANDLE member, qx_char** out)
{
    return member_string(member, out, &MemberDef::suggested_name,
                         "Passed null pointer as output for suggested name",
                         "Member suggested name output is not null",
                         "Unable to allocate memory for copy of member's suggested name");
}

qx_result vpd_GetMemberSuggestedPath(VP_MEMBER_HANDLE member, qx_char** out)
{
    StoreLock lock;
    // This early test exists for its own log message; the same handle is checked once more in
    // member_string. The result code is the same in both places.
    if (MemberHandleIsValid(member, false) == nullptr)
        VPD_FAIL(QX_CODE_INVALID_HANDLE, "Passed null member handle");
    return member_string(member, out, &MemberDef::suggested_path,
                         "Passed null pointer as output for suggested path",
                         "Member suggested path output is not null",
                         "Unable to allocate memory for copy of member's suggested path");
}

qx_result vpd_GetMemberColour(VP_MEMBER_HANDLE member, qx_char** out)
{
    return member_string(
        member, out, &MemberDef::colour, "Null pointer passed for output of member colour string",
        "Member colour output is not null", "Unable to allocate memory for copy of member's colour");
}

qx_result vpd_GetMemberAffinity(VP_MEMBER_HANDLE member, qx_char** out)
{
    return member_string(
        member, out, &MemberDef::affinity, "Null pointer passed for output of affinity string",
        "Member affinity output is not null", "Unable to allocate memory for copy of member's affinities");
}

// ---- Memory-only setters ----

qx_result vpd_SetPoolMountPoint(VP_POOL_HANDLE handle, const qx_char* path)
{
    StoreLock lock;
    PoolDef* pool = PoolHandleIsValid(handle);
    if (pool == nullptr)
        return qx_error(QX_CODE_INVALID_HANDLE);
    // Only memory changes: the definition file is not written by this call. Null clears the mount
    // point, and vpd_GetPoolMountPoint then returns success with a null string.
    pool->current_mount_point = copy_of(path);
    return qx_success();
}

qx_result vpd_SetMemberMountPath(VP_MEMBER_HANDLE handle, const qx_char* path)
{
    StoreLock lock;
    MemberDef* member = MemberHandleIsValid(handle);
    if (member == nullptr)
        return qx_error(QX_CODE_INVALID_HANDLE);
    // Decides whether vpd_GetNumberOfOnlineMembers counts this member, since that counter looks at
    // nothing but the presence of this path. Null marks the member as not mounted.
    member->mount_path = copy_of(path);
    return qx_success();
}

qx_result vpd_SetPoolAutomountThreadPreferenceForCurrentMachine(VP_POOL_HANDLE handle, std::int32_t value)
{
    StoreLock lock;
    PoolDef* pool = PoolHandleIsValid(handle);
    if (pool == nullptr)
        return qx_error(QX_CODE_INVALID_HANDLE);
    pool->automount_thread = value;
    return qx_success();
}

qx_result vpd_SetMemberFull(VP_MEMBER_HANDLE handle, std::uint64_t value)
{
    StoreLock lock;
    MemberDef* member = MemberHandleIsValid(handle);
    if (member == nullptr)
        return qx_error(QX_CODE_INVALID_HANDLE);
    member->full = value;
    return qx_success();
}

namespace {

// Changes one bit and leaves the other flags alone. With flags 5 and a bit of 4, on keeps 5 and
// off gives 5 & ~4 = 1. Any non-zero value of on sets the bit. Nothing is written to the file.
qx_result set_flag(VP_MEMBER_HANDLE handle, std::uint32_t bit, std::int32_t on)
{
    StoreLock lock;
    MemberDef* member = MemberHandleIsValid(handle);
    if (member == nullptr)
        return qx_error(QX_CODE_INVALID_HANDLE);
    member->flags = on ? (member->flags | bit) : (member->flags & ~bit);
    return qx_success();
}

} // namespace

qx_result vpd_SetSoftLimitReached(VP_MEMBER_HANDLE member, std::int32_t flag)
{
    return set_flag(member, kFlagSoftLimitReached, flag);
}

qx_result vpd_SetMemberBeingReleased(VP_MEMBER_HANDLE member, std::int32_t flag)
{
    return set_flag(member, kFlagBeingReleased, flag);
}

// ---- Pool setters (file, then memory) ----

qx_result vpd_SetPoolStrategy(VP_POOL_HANDLE handle, std::uint32_t value)
{
    StoreLock lock;
    PoolDef* pool = PoolHandleIsValid(handle);
    if (pool == nullptr)
        return qx_error(QX_CODE_INVALID_HANDLE);
    // The two strategies are judged as a pair, the new one against the secondary one now stored.
    // To change both, a caller makes two calls, and the pair in between must be allowed as well,
    // so the order of the calls can matter.
    if (!StrategiesAreAllowed(value, pool->secondary_strategy))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // The lock taken above is still held here, so the secondary strategy can't change between the
    // check and the write.
    return set_pool_value(handle, "STRATEGY", decimal(value), [value](PoolDef* p) { p->strategy = value; });
}

qx_result vpd_SetPoolSecondaryStrategy(VP_POOL_HANDLE handle, std::uint32_t value)
{
    StoreLock lock;
    PoolDef* pool = PoolHandleIsValid(handle);
    if (pool == nullptr)
        return qx_error(QX_CODE_INVALID_HANDLE);
    // The same pair check from the other side: the stored main strategy stays first and the new
    // value takes the second place. Swapping the arguments would test a different pair.
    if (!StrategiesAreAllowed(pool->strategy, value))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    return set_pool_value(handle, "SECONDARY_STRATEGY", decimal(value),
                          [value](PoolDef* p) { p->secondary_strategy = value; });
}

qx_result vpd_SetPoolAmbiguityResolution(VP_POOL_HANDLE pool, std::uint32_t value)
{
    // The value is checked before the handle, and without the lock, because the check uses no pool
    // data. A bad value with a bad handle thus gives QX_CODE_INVALID_ARGUMENT, unlike the strategy
    // setters, which look at the handle first.
    if (!DefinitionNumberIsAllowed(DefinitionNumber::AmbiguityResolution, value))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    return set_pool_value(pool, "AMBIGUITY_RESOLUTION", decimal(value),
                          [value](PoolDef* p) { p->ambiguity_resolution = value; });
}

qx_result vpd_SetPoolRebuildSpotlightDatabase(VP_POOL_HANDLE pool, std::int32_t value)
{
    // Any non-zero value is written to the file as 1. vpd_AddVolumeToPool and vpd_AddPoolToPool
    // call this with 1 after a member has joined.
    return set_pool_value(pool, "REBUILD_SPOTLIGHT_DB", value ? "1" : "0",
                          [value](PoolDef* p) { p->rebuild_spotlight = value; });
}

qx_result vpd_SetPoolName(VP_POOL_HANDLE handle, const qx_char* name)
{
    StoreLock lock;
    PoolDef* pool = PoolHandleIsValid(handle);
    if (pool == nullptr)
        return qx_error(QX_CODE_INVALID_HANDLE);
    // Null is refused here, so a pool's name can't be cleared through this call.
    // NewPoolNameIsAllowed sees the raw name, before it is escaped for XML.
    if (name == nullptr || !NewPoolNameIsAllowed(name))
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    XmlText text;
    qx_result r;
    if (!escaped(name, &text, QX_CODE_OUT_OF_MEMORY, &r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to allocate memory for the new pool name(%_s)",
               name ? name : "");
        return r;
    }
    // Written out by hand and not through set_pool_value, because the name needs escaping and the
    // change in memory goes through SetPoolNameInMemory, not a plain assignment. The order is
    // still file first: on failure the old name stays.
    r = SetPoolPropertyInPoolVPDFile(pool, "NAME", text.get());
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to modify pool's VPD file");
        return r;
    }
    // Memory gets the raw name, while the file was given the escaped form. Storing the escaped
    // text here would make vpd_GetPoolName return XML entities.
    SetPoolNameInMemory(pool, copy_of(name));
    return r;
}

// ---- Member setters ----

namespace {

// Runs f with the lock held and a valid member, so the setters below need neither step themselves.
// The flag only selects the code for a bad handle: QX_CODE_INVALID_ARGUMENT when true,
// QX_CODE_INVALID_HANDLE otherwise.
template <typename F> qx_result with_member(VP_MEMBER_HANDLE handle, F f, bool invalid_is_argument = false)
{
    StoreLock lock;
    MemberDef* member = MemberHandleIsValid(handle);
    if (member == nullptr)
        return qx_error(invalid_is_argument ? QX_CODE_INVALID_ARGUMENT : QX_CODE_INVALID_HANDLE);
    return f(member);
}

// The shared path of the plain text setters: escape, write to the file, then store the raw text in
// the chosen field. The argument code is the answer when the text can't be escaped.
qx_result set_member_text(VP_MEMBER_HANDLE handle, const char* element, const qx_char* text,
                          std::uint32_t code, OptString MemberDef::*field, bool null_stays_null,
                          bool invalid_is_argument = false)
{
    return with_member(
        handle,
        [&](MemberDef* member) {
            XmlText escaped_text;
            qx_result r;
            if (!escaped(text, &escaped_text, code, &r))
                return r;
            return set_member_value(member, element, escaped_text.get(), [&](MemberDef* m) {
                // Null text is stored in one of two ways. With null_stays_null the field becomes
                // absent, as for the suggested name; without it the field becomes an empty string,
                // as for the affinity. The getters show the difference: a null output in the first
                // case, an empty string in the second.
                m->*field = text != nullptr || !null_stays_null ? OptString(text ? text : "") : OptString();
            });
        },
        invalid_is_argument);
}

} // namespace

qx_result vpd_SetMemberPriority(VP_MEMBER_HANDLE handle, std::uint32_t value)
{
    return with_member(handle, [&](MemberDef* member) {
        // The range is checked inside with_member, so a bad handle is reported before a bad value.
        // Neither the file nor memory is touched when the number is refused.
        if (!DefinitionNumberIsAllowed(DefinitionNumber::Priority, value))
            return qx_error(QX_CODE_INVALID_ARGUMENT);
        // The text behind BAD_CAST belongs to a temporary that lives until set_member_value
        // returns, which covers its only use. The same form is used for the limits and the
        // near-line target.
        return set_member_value(member, "PRIORITY", BAD_CAST decimal(value).c_str(),
                                [value](MemberDef* m) { m->priority = value; });
    });
}

qx_result vpd_SetMemberSoftLimit(VP_MEMBER_HANDLE handle, std::uint32_t value)
{
    return with_member(handle, [&](MemberDef* member) {
        if (!DefinitionNumberIsAllowed(DefinitionNumber::SoftLimit, value))
            VPD_FAIL(QX_CODE_INVALID_ARGUMENT, "Incorrect soft limit value passed: %u", value);
        return set_member_value(member, "SOFT_LIMIT", BAD_CAST decimal(value).c_str(),
                                [value](MemberDef* m) { m->soft_limit = value; });
    });
}

qx_result vpd_SetMemberOptimizationLimit(VP_MEMBER_HANDLE handle, std::uint32_t value)
{
    return with_member(handle, [&](MemberDef* member) {
        if (!DefinitionNumberIsAllowed(DefinitionNumber::OptimizationLimit, value))
            VPD_FAIL(QX_CODE_INVALID_ARGUMENT, "Incorrect value passed as an optimization limit: %u", value);
        return set_member_value(member, "OPTIMIZATION_LIMIT", BAD_CAST decimal(value).c_str(),
                                [value](MemberDef* m) { m->optimization_limit = value; });
    });
}

qx_result vpd_SetMemberNearLineTarget(VP_MEMBER_HANDLE handle, VP_MEMBER_HANDLE target_handle)
{
    return with_member(handle, [&](MemberDef* member) {
        // A null target handle is a valid request: the all-ones GUID is then written in place of a
        // member's GUID.
        QXGUID target = AllOnesGuid();
        if (target_handle != nullptr) {
            MemberDef* t = MemberHandleIsValid(target_handle);
            if (t == nullptr)
                return qx_error(QX_CODE_INVALID_HANDLE);
            // The target is kept as a GUID and later looked up only among the members of the
            // parent pool. A target from another pool would be stored but never found by
            // vpd_GetMemberNearLineTarget, so it is refused here.
            if (t->parent != member->parent)
                VPD_FAIL(QX_CODE_INVALID_ARGUMENT, "The near-line target %p is not a member of the same pool",
                         static_cast<void*>(target_handle));
            target = t->guid;
        }
        // The lambda captures the GUID by value and stores exactly what was written, so file and
        // memory name the same target.
        return set_member_value(member, "NEAR_LINE_TARGET", BAD_CAST GuidText(target).c_str(),
                                [target](MemberDef* m) { m->near_line_target = target; });
    });
}

qx_result vpd_SetMemberColour(VP_MEMBER_HANDLE handle, const qx_char* colour)
{
    return with_member(handle, [&](MemberDef* member) {
        if (colour == nullptr)
            VPD_FAIL(QX_CODE_INVALID_ARGUMENT, "Null string passed as a colour");
        if (!StringIsInRGBFormat(colour))
            VPD_FAIL(QX_CODE_INVALID_ARGUMENT, "String is not in RGB colour format");
        // The colour goes to the file without escaping; the format check above is what limits the
        // text that can get this far. Null is refused, so a colour can be replaced but not
        // cleared.
        return set_member_value(member, "COLOUR", BAD_CAST colour,
                                [colour](MemberDef* m) { m->colour = colour; });
    });
}

qx_result vpd_SetMemberAffinity(VP_MEMBER_HANDLE member, const qx_char* affinity)
{
    // The final false selects an empty string for null text. The handle flag is left at its
    // default, so a bad handle gives QX_CODE_INVALID_HANDLE here, while the two suggested-value
    // setters answer QX_CODE_INVALID_ARGUMENT.
    return set_member_text(member, "AFFINITY", affinity, QX_CODE_OUT_OF_MEMORY, &MemberDef::affinity, false);
}

qx_result vpd_SetMemberSuggestedPath(VP_MEMBER_HANDLE member, const qx_char* path)
{
    return set_member_text(member, "SUGGESTED_PATH", path, QX_CODE_UNEXPECTED, &MemberDef::suggested_path,
                           true, true);
}

qx_result vpd_SetMemberSuggestedName(VP_MEMBER_HANDLE member, const qx_char* name)
{
    return set_member_text(member, "SUGGESTED_NAME", name, QX_CODE_UNEXPECTED, &MemberDef::suggested_name,
                           true, true);
}

qx_result vpd_SetMemberDeviceName(VP_MEMBER_HANDLE handle, const qx_char* name)
{
    // Can't use set_member_text because the device name has its own file writer,
    // SetMemberDeviceNameInVPD, and one of that writer's codes has to be changed before it is
    // returned.
    return with_member(handle, [&](MemberDef* member) {
        XmlText text;
        qx_result r;
        if (!escaped(name, &text, QX_CODE_UNEXPECTED, &r))
            return r;
        r = SetMemberDeviceNameInVPD(member, text.get());
        if (qx_is_code(r, QX_CODE_INVALID_DEFINITION))
            r = qx_error(QX_CODE_UNEXPECTED); // a missing element is QX_CODE_UNEXPECTED for this one
        // Tested after the code has been changed. That change turns one error into another, so it
        // can't let a failed write through to memory. A null name is kept as an empty string.
        if (qx_succeeded(r))
            member->device_name = std::string(name ? name : "");
        return r;
    });
}

// ---- This machine's part ----

qx_result vpd_SetPoolMountPointForCurrentMachine(VP_POOL_HANDLE handle, const qx_char* path)
{
    StoreLock lock;
    PoolDef* pool = PoolHandleIsValid(handle);
    if (pool == nullptr)
        return qx_error(QX_CODE_INVALID_HANDLE);
    XmlText text;
    qx_result r;
    if (!escaped(path, &text, QX_CODE_UNEXPECTED, &r))
        return r;
    // The value for this machine has its own writer, apart from the shared pool properties, and
    // its own field, apart from the current mount point set by vpd_SetPoolMountPoint. Null is kept
    // in memory as an empty string.
    r = SetPoolMountPointForCurrentMachineInVPD(pool, text.get());
    if (qx_succeeded(r))
        pool->machine_mount_point = std::string(path ? path : "");
    return r;
}

qx_result vpd_SetPoolAutomountPreferenceForCurrentMachine(VP_POOL_HANDLE handle, std::int32_t automount)
{
    StoreLock lock;
    PoolDef* pool = PoolHandleIsValid(handle);
    if (pool == nullptr)
        return qx_error(QX_CODE_INVALID_HANDLE);
    // The value reaches memory only once it has been written. The automount thread preference
    // differs: its setter changes memory alone.
    const qx_result r = SetPoolAutomountPreferenceForCurrentMachineInVPD(pool, automount);
    if (qx_succeeded(r))
        pool->automount = automount;
    return r;
}

qx_result vpd_SetPoolAmbiguityCheckStatusForCurrentMachine(VP_POOL_HANDLE handle, std::uint32_t status,
                                                           const qx_char* report_path)
{
    StoreLock lock;
    PoolDef* pool = PoolHandleIsValid(handle);
    if (pool == nullptr)
        return qx_error(QX_CODE_INVALID_HANDLE);
    // The status is checked before the report path is escaped, so a bad status is the error
    // reported when both are wrong.
    if (!DefinitionNumberIsAllowed(DefinitionNumber::AmbiguityCheckStatus, status))
        VPD_FAIL(QX_CODE_INVALID_ARGUMENT, "Invalid ambiguity check status %u", status);
    XmlText text;
    qx_result r;
    if (!escaped(report_path, &text, QX_CODE_UNEXPECTED, &r))
        return r;
    // Status and path are handed to one writer call and stored together after it succeeds. The
    // getter thus never pairs a new status with an old report path. A null path is stored as
    // absent.
    r = SetPoolAmbiguityCheckStatusForCurrentMachineInVPD(pool, status, text.get());
    if (qx_succeeded(r)) {
        pool->ambiguity_report_path = copy_of(report_path);
        pool->ambiguity_check_status = status;
    }
    return r;
}

qx_result vpd_SetMemberPersistenceForCurrentMachine(VP_MEMBER_HANDLE handle, std::int32_t flag)
{
    return with_member(handle, [&](MemberDef* member) {
        // The flag is reduced to true or false for the file, and in memory it becomes one bit of
        // flags. The bit changes only after the write has succeeded;
        // vpd_GetMemberPersistenceForCurrentMachine reads that same bit.
        const qx_result r = SetMemberPersistenceForCurrentMachineInVPD(member, flag != 0);
        if (qx_succeeded(r))
            member->flags = flag ? (member->flags | kFlagPersistence) : (member->flags & ~kFlagPersistence);
        return r;
    });
}

qx_result vpd_SetMemberOriginalMountPointForCurrentMachine(VP_MEMBER_HANDLE handle, const qx_char* path)
{
    return with_member(handle, [&](MemberDef* member) {
        XmlText text;
        qx_result r;
        if (!escaped(path, &text, QX_CODE_UNEXPECTED, &r))
            return r;
        // Here null leaves the stored path absent, unlike the pool's mount point for this machine,
        // where null becomes an empty string.
        r = SetMemberOriginalMountPointForCurrentMachineInVPD(member, text.get());
        if (qx_succeeded(r))
            member->original_mount_point = copy_of(path);
        return r;
    });
}

// ---- Pools ----

qx_result vpd_CreatePool(VP_POOL_HANDLE* out)
{
    StoreLock lock;
    if (out == nullptr)
        VPD_FAIL(QX_CODE_INVALID_ARGUMENT, "Null pointer passed for the created pool");
    *out = nullptr;
    // The unique_ptr owns the pool until LinkPool takes it on the last step. Each early return
    // before that frees it, and *out stays null because it was cleared above.
    std::unique_ptr<PoolDef> pool = AllocatePoolDef();
    qx_result r = qx_guid_generate(&pool->guid);
    if (qx_failed(r))
        VPD_FAIL(QX_CODE_UNEXPECTED, "Unable to generate a new guid for the created pool");
    // The defaults of a new pool, which the reader loads: a creation cut
    // short after this call (its client or the service killed) leaves a pool
    // that loads at the next start. The GUID keeps the name unique.
    pool->name = "New pool " + GuidText(pool->guid);
    pool->strategy = VP_POOL_STRATEGY_HARMONIZE;
    pool->secondary_strategy = VP_POOL_STRATEGY_HARMONIZE;
    const std::uint32_t resolution = VP::GetAmbiguityResolutionSetting();
    // A setting of 0 counts as not set: 0 gives the default of 2, while 1 is kept as 1. The value
    // is taken once, at creation, so a later change of the setting does not reach this pool.
    pool->ambiguity_resolution = resolution != 0 ? resolution : kDefaultAmbiguityResolution;
    std::string path;
    if (qx_failed(GetVPDFilePath(pool.get(), &path)))
        VPD_FAIL(
            QX_CODE_UNEXPECTED,
            "Unable to create string containing the full filepath of the vpd describing the created pool");
    // The whole file is built in memory and written once: a failure leaves
    // no file behind.
    xmlDocPtr raw = nullptr;
    r = CreateBasicVPDDocument(&raw);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to create a new VPD file for the new pool");
        return r;
    }
    // From here the document is owned by this object, so the returns below don't free it by hand.
    // It is built only after CreateBasicVPDDocument has succeeded.
    XmlDoc doc(raw);
    xmlNodePtr node = nullptr;
    r = CreateXmlNodeFromPoolDef(pool.get(), &node);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to create a new xml node from the PoolDef for the created pool");
        return r;
    }
    // xmlAddChild makes the node part of the document when it succeeds. When it fails the node
    // still belongs to this function, hence the xmlFreeNode in that branch only; freeing it after
    // a success would free it twice.
    if (xmlAddChild(GetVolumePoolListNodeFromDoc(doc.get()), node) == nullptr) {
        xmlFreeNode(node);
        VPD_FAIL(QX_CODE_UNEXPECTED, "xmlAddChild failed to add the new pool node to the poollist node");
    }
    // The pool is saved before it is linked. A failed save therefore leaves no pool in memory that
    // has no file, and no handle reaches the caller.
    r = SaveVPDFile(path, doc.get());
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to save %_s", path.c_str());
        return r;
    }
    *out = HandleOf(LinkPool(std::move(pool)));
    return qx_success();
}

qx_result vpd_RemovePool(VP_POOL_HANDLE* handle, bool delete_file)
{
    StoreLock lock;
    if (handle == nullptr)
        VPD_FAIL(QX_CODE_INVALID_ARGUMENT, "Null pointer passed as a handle pointer");
    PoolDef* pool = PoolHandleIsValid(*handle);
    if (pool == nullptr)
        return qx_error(QX_CODE_INVALID_HANDLE);
    // The path is worked out even when the file is to be kept, so a failure here stops the removal
    // in both cases. Nothing has been changed yet at this point.
    std::string path;
    if (qx_failed(GetVPDFilePath(pool, &path)))
        VPD_FAIL(QX_CODE_UNEXPECTED, "Unable to get the pool's VPD path");
    // The file is deleted before memory is touched. If the delete fails, the pool, its members and
    // the caller's handle all stay as they were. With delete_file false the file is left on disk
    // and only the pool in memory goes.
    if (delete_file && std::remove(path.c_str()) != 0) {
        // Saved at once, because later calls, logging among them, may change errno before it is
        // compared or printed.
        const int error = errno;
        if (error == ENOENT)
            VPD_FAIL(
                QX_CODE_UNEXPECTED,
                "Unable to delete %_s, remove set errno to ENOENT(file not found or file is a directory)",
                path.c_str());
        if (error == EACCES)
            VPD_FAIL(QX_CODE_UNEXPECTED,
                     "Unable to delete %_s, remove set errno to EACCES(read-only file or file is open by "
                     "another process)",
                     path.c_str());
        VPD_FAIL(QX_CODE_UNEXPECTED, "Unable to delete %_s, remove set errno to %d(unexpected)", path.c_str(),
                 error);
    }
    // Runs while the members still exist, since both calls need their data. The result of the
    // first is dropped on purpose, so one member that can't be updated does not stop the removal.
    // Taking the GUIDs out of the list lets these members join another pool.
    for (auto& m : pool->members) {
        (void)RemovePoolInfoFromMember(m.get());
        RemoveMemberFromPoolMembersList(m->guid);
    }
    RemoveReferencesFromPoolMembersToPool(pool);
    // Comes last because the steps above still use the pool and its members. The caller's handle
    // is then set to null so that it no longer names the removed pool.
    UnlinkPool(pool);
    *handle = nullptr;
    return qx_success();
}

namespace {

// Appends a new member, rewrites the definition and pools its GUID; on
// failure nothing stays.
qx_result join(PoolDef* pool, std::unique_ptr<MemberDef> owned, MemberDef** added, const char* write_message,
               const char* what)
{
    // The member is put into the pool first because vpd_WriteVPD writes the pool as it stands in
    // memory. If the write fails, UnlinkMember takes the member out again.
    MemberDef* member = AppendMember(pool, std::move(owned));
    const qx_result r = vpd_WriteVPD(HandleOf(pool));
    if (qx_failed(r)) {
        // The message is used as the format string with three fixed arguments: the pool's name and
        // the result twice. Each text passed in must therefore hold %_s, %_r and %_z in that
        // order.
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, write_message, pool->name ? pool->name->c_str() : "", &r, &r);
        UnlinkMember(member);
        return r;
    }
    // Done only after the write has succeeded. An earlier entry would have to be undone on
    // failure, or the GUID would count as pooled while no pool held it.
    AddMemberToPoolMembersList(member->guid);
    *added = member;
    (void)what;
    return qx_success();
}

} // namespace

qx_result vpd_AddVolumeToPool(VP_POOL_HANDLE pool_handle, const qx_char* mount_path,
                              const QXGUID* volume_guid, std::uint32_t type, VP_MEMBER_HANDLE* out)
{
    StoreLock lock;
    PoolDef* pool = PoolHandleIsValid(pool_handle);
    if (pool == nullptr)
        return qx_error(QX_CODE_INVALID_HANDLE);
    // Bad arguments are collected so that each one is logged before the call fails once. A null
    // out with type 7, for example, logs two messages and returns a single
    // QX_CODE_INVALID_ARGUMENT.
    bool bad = false;
    if (out == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Null pointer passed as an output for the added member");
        bad = true;
    }
    if (type < 1 || type > 6) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Invalid volume type value: %u", type);
        bad = true;
    }
    if (mount_path == nullptr && volume_guid == nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Both pscMountPath and ptgVolumeGUID are NULL, one of them must be specified");
        bad = true;
    }
    if (mount_path != nullptr && volume_guid != nullptr) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Both pscMountPath and ptgVolumeGUID are specified; you can add a volume by its mount path or "
               "GUID, but "
               "not both");
        bad = true;
    }
    if (bad)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *out = nullptr;
    // Filled by exactly one of the two branches below, since the checks above let through only
    // calls with either a mount path or a GUID.
    QXGUID guid;
    if (mount_path != nullptr) {
        qx_result r = GetVolumeGUID(&guid, mount_path);
        if (qx_failed(r)) {
            QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR, "Unable to get GUID of volume %_s\n Result is %_r (%_z)",
                   mount_path, &r, &r);
            return r;
        }
    } else {
        guid = *volume_guid;
    }
    // Used only in the log messages: the mount path when there is one, otherwise the GUID as text.
    const std::string name = mount_path ? mount_path : GuidText(guid);
    // Must come before the search of the shared list. That list also holds the members of this
    // pool, so testing it first would lose the handle of the existing member.
    if (MemberDef* existing = GetMemberDefFromPoolDefByGUID(pool, guid)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO, "Volume %_s already added to the pool", name.c_str());
        *out = HandleOf(existing);
        return qx_success(QX_CODE_ALREADY_POOLED);
    }
    // A volume belongs to one pool at a time. This return is a success code, yet *out stays null,
    // so callers have to check for QX_CODE_ALREADY_POOLED before they use the handle.
    if (PoolMembersListContainsMemberWithGUID(guid)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO, "Volume %_s is already a member of another pool", name.c_str());
        return qx_success(QX_CODE_ALREADY_POOLED);
    }
    std::unique_ptr<MemberDef> member = AllocateMemberDef();
    member->type = type;
    member->guid = guid;
    member->mount_path = copy_of(mount_path);
    MemberDef* added = nullptr;
    qx_result r = join(pool, std::move(member), &added,
                       "Could not update VPD of pool %_s\n Result is %_r (%_z)", "volume");
    if (qx_failed(r))
        return r;
    *out = HandleOf(added);
    // The volume has joined by now and *out is set. A failure from here on is returned, but the
    // member is not taken out again, so an error code with a non-null *out means that the join
    // itself worked.
    r = vpd_SetPoolRebuildSpotlightDatabase(pool_handle, 1);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to request spotlight database rebuild for pool %_s Result is %_r (%_z)",
               pool->name ? pool->name->c_str() : "", &r, &r);
        return r;
    }
    // A volume added by its GUID has no mount path stored, so the update of the pool info on the
    // member is left out and the call ends with success.
    if (mount_path == nullptr)
        return r;
    r = vpd_UpdatePoolInfoForMember(*out);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to update pool info for the added volume Result is %_r (%_z)", &r, &r);
    return r;
}

qx_result vpd_AddPoolToPool(VP_POOL_HANDLE parent_handle, VP_POOL_HANDLE pool_handle, VP_MEMBER_HANDLE* out)
{
    StoreLock lock;
    PoolDef* parent = PoolHandleIsValid(parent_handle, false);
    if (parent == nullptr)
        VPD_FAIL(QX_CODE_INVALID_HANDLE, "The handle %p to the parent pool is invalid",
                 static_cast<void*>(parent_handle));
    PoolDef* pool = PoolHandleIsValid(pool_handle, false);
    if (pool == nullptr)
        VPD_FAIL(QX_CODE_INVALID_HANDLE, "The handle %p to the added pool is invalid",
                 static_cast<void*>(pool_handle));
    if (out == nullptr)
        VPD_FAIL(QX_CODE_INVALID_ARGUMENT, "Null pointer passed for output of the member's handle");
    *out = nullptr;
    // A pool inside itself, directly or through others, would make every
    // walk through its members endless.
    std::unordered_set<const PoolDef*> seen;
    // Walks down from the added pool in search of the parent. If A holds B and B holds C, adding A
    // to C visits A, then B, finds C and is refused. Equality is tested separately because
    // pool_contains never compares its starting pool with the target.
    if (pool == parent || pool_contains(pool, parent, seen))
        VPD_FAIL(QX_CODE_INVALID_ARGUMENT, "Pool %_g cannot be added to pool %_g: it would contain itself",
                 pool->guid.bytes, parent->guid.bytes);
    // As with volumes, this pool's own members are searched before the shared list, so that the
    // existing handle can be returned. In the second case below *out stays null.
    if (MemberDef* existing = GetMemberDefFromPoolDefByGUID(parent, pool->guid)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO, "Pool %p is already a member of pool %p",
               static_cast<void*>(pool_handle), static_cast<void*>(parent_handle));
        *out = HandleOf(existing);
        return qx_success(QX_CODE_ALREADY_POOLED);
    }
    if (PoolMembersListContainsMemberWithGUID(pool->guid)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_INFO, "Pool %p is already a member of another pool",
               static_cast<void*>(pool_handle));
        return qx_success(QX_CODE_ALREADY_POOLED);
    }
    qx_char* suggested = nullptr;
    qx_result r = vp_impl_GetSuggestedMountPathForPool(pool_handle, &suggested);
    if (qx_failed(r)) {
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to get a mount path for the added pool Result is %_r (%_z)", &r, &r);
        return r;
    }
    std::unique_ptr<MemberDef> member = AllocateMemberDef();
    member->type = VP_MEMBER_TYPE_POOL;
    member->guid = pool->guid;
    // The member refers to its pool in two ways: by GUID, which pool_contains uses for its
    // lookups, and by the id of the definition in memory.
    member->member_pool_id = pool->id;
    // The member keeps its own copy of the path, so the buffer can be released straight
    // afterwards. The order matters: freeing it first would leave nothing to copy.
    member->mount_path = std::string(suggested);
    qx_memory_deallocate(suggested);
    MemberDef* added = nullptr;
    r = join(parent, std::move(member), &added, "Couldn't update VPD of pool %_s\n Result is %_r (%_z)",
             "pool");
    if (qx_failed(r))
        return r;
    *out = HandleOf(added);
    // Asked of the parent, whose contents have changed, not of the added pool. If this fails, the
    // pool remains a member, *out stays set and the pool info below is not updated.
    r = vpd_SetPoolRebuildSpotlightDatabase(parent_handle, 1);
    if (qx_failed(r))
        return r;
    r = UpdatePoolInfoForPoolMember(added);
    if (qx_failed(r))
        QX_LOG(QX_LOG_CAT_VPLIB, QX_LOG_ERROR,
               "Unable to update the parent pool info of the added pool Result is %_r (%_z)", &r, &r);
    return r;
}
