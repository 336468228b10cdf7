// Module start and stop of the pool file system, and the hooks that make a
// pool's members known to the member sink at mount, remount and unmount.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "cp/qx_cp2vfs.h"
#include "cp/qx_cp_context.h"
#include "cp/qx_xkpi_descriptors.h"
#include "kova_internal.h"
#include "qx/qx_init.h"
#include "qx/qx_kthread.h"
#include "qx/qx_log.h"
#include "qx/qx_thread.h"
#include "vfs2cp/qx_vfs2cp_fs.h"
#include "vpcore/vpcore_descriptor.h"
#include "vpcore/vpcore_registry.h"

// Brings the pool file system up and down as one stack, and keeps the member sink in step with the
// pools that are mounted. kova_init builds the member sink, the pool core on top of it, the kernel
// calls and last the mount layer, which is given the three hooks; kova_uninit takes them down from
// the top. The hooks work on both sinks through these two globals, so both must be set before the
// first mount and outlive the last one. The list that the mount hook leaves in private_data is
// what remount compares with and what unmount removes from the sink.
qx_cp_sink* kova_g_cp2vfs_sink_ptr = nullptr;
qx_cp_sink* kova_g_core_sink_ptr = nullptr;

namespace {

constexpr std::uint32_t kLog = QX_LOG_CAT_OTHER;

// The mount's private data: the members this mount made known.
using MemberList = std::vector<QXGUID>;

// A null list names nothing, so add_not_added with a null `old` takes each member as new.
bool listed(const MemberList* list, const QXGUID& guid)
{
    return list != nullptr && std::any_of(list->begin(), list->end(),
                                          [&](const QXGUID& g) { return vpcore_guid_equal(g, guid); });
}

// A failed removal is logged and not passed on: the callers are undoing or finishing a change and
// go on with the next member.
void remove_member(const QXGUID& guid)
{
    QX_LOG(kLog, QX_LOG_DEBUG, "Removing volume %_g", &guid);
    qx_result r = qx_cp2vfs_remove_volume(kova_g_cp2vfs_sink_ptr, guid.bytes);
    if (qx_failed(r))
        QX_LOG(kLog, QX_LOG_ERROR,
               "kova_on_native_volume_remove() failed to reomve volume with guid '%_g'. Result is %_r (%_z)",
               &guid, &r, &r);
}

// Adds the members `old` does not name; on a failure removes those it added.
qx_result add_not_added(const vpcore_pool_descriptor_view& view, const MemberList* old)
{
    // Holds only what this call added, so the rollback leaves alone the members of `old`, which
    // the mount still uses.
    std::vector<QXGUID> added;
    for (const auto& member : view.members) {
        if (listed(old, member.guid))
            continue;
        const std::string path(member.mount_path);
        // A member inside one of our own mounts would make us call ourselves.
        qx_result r = qx_vfs2cp_check_outside_mounts(path) != 0 ? qx_errno_failure(EINVAL) : qx_success();
        QX_LOG(kLog, QX_LOG_DEBUG, "Adding volume %_g.", &member.guid);
        if (qx_succeeded(r))
            r = qx_cp2vfs_add_volume(kova_g_cp2vfs_sink_ptr, member.guid.bytes, path.c_str());
        if (qx_failed(r)) {
            QX_LOG(kLog, QX_LOG_ERROR,
                   "kova_on_native_volume_add() failed to add volume with guid '%_g', and mount path '%s' "
                   "Result is "
                   "%_r (%_z)",
                   &member.guid, path.c_str(), &r, &r);
            // With `old` naming A and a view of A, B and C, a failure at C removes B and leaves A.
            // C is not in `added`, as it is recorded only after it succeeded.
            for (const QXGUID& g : added)
                remove_member(g);
            return r;
        }
        added.push_back(member.guid);
    }
    return qx_success();
}

// The list holds the GUIDs by value, so it can be kept for as long as the pool is mounted. `out`
// is set only on success, and the caller then owns the list.
qx_result member_list(const vpcore_pool_descriptor_view& view, MemberList** out)
{
    auto* list = new (std::nothrow) MemberList;
    if (list == nullptr)
        return qx_error(QX_CODE_OUT_OF_MEMORY);
    qx_result r = qx_guard_allocation([&] {
        for (const auto& m : view.members)
            list->push_back(m.guid);
    });
    if (qx_failed(r)) {
        delete list;
        return r;
    }
    *out = list;
    return qx_success();
}

// Builds the list first, since that step leaves nothing in the sinks to undo, then adds the
// members and only then the pool. A failure takes back the earlier steps and leaves private_data
// untouched.
qx_result kova_mount_callback(const QXGUID*, const char*, std::span<const std::uint8_t> descriptor,
                              void** private_data)
{
    vpcore_pool_descriptor_view view;
    qx_result r = vpcore_descriptor_parse(descriptor, &view);
    if (qx_failed(r))
        return r;
    MemberList* list = nullptr;
    r = member_list(view, &list);
    if (qx_failed(r)) {
        QX_LOG(kLog, QX_LOG_ERROR, "kova_get_mount_private_data() failed. Result is %_r (%_z)", &r, &r);
        return r;
    }
    r = add_not_added(view, nullptr);
    if (qx_failed(r)) {
        QX_LOG(kLog, QX_LOG_ERROR, "kova_add_native_volumes() failed. Result is %_r (%_z)", &r, &r);
        delete list;
        return r;
    }
    r = qx_vpcore_add_pool(kova_g_core_sink_ptr, descriptor);
    if (qx_failed(r)) {
        QX_LOG(kLog, QX_LOG_ERROR, "vpcore_add_pool() failed. Result is %_r (%_z)", &r, &r);
        // The members were added against a null `old`, so everything in the list was put in by
        // this call and can be taken out again.
        for (const QXGUID& g : *list)
            remove_member(g);
        delete list;
        return r;
    }
    *private_data = list;
    return qx_success();
}

// New members go in first, then the content is set, and the members that dropped out go last, so
// the sink holds the members of the old content until the new one is in force. With a list of A
// and B and a descriptor of B and C, C is added, the content is set, A is removed and the list
// becomes B and C. On failure the mount keeps its old list.
qx_result kova_remount_callback(const QXGUID* pool_guid, void** private_data, const char*,
                                std::span<const std::uint8_t> descriptor)
{
    auto* old = static_cast<MemberList*>(*private_data);
    vpcore_pool_descriptor_view view;
    qx_result r = vpcore_descriptor_parse(descriptor, &view);
    if (qx_failed(r))
        return r;
    // On failure this call has already taken back its own additions, so nothing is left to undo
    // here.
    r = add_not_added(view, old);
    if (qx_failed(r)) {
        QX_LOG(kLog, QX_LOG_ERROR, "kova_add_not_added_native_volumes() failed. Result is %_r (%_z)", &r, &r);
        return r;
    }
    MemberList* fresh = nullptr;
    r = member_list(view, &fresh);
    if (qx_failed(r)) {
        QX_LOG(kLog, QX_LOG_ERROR, "kova_get_mount_private_data() failed. Result is %_r (%_z)", &r, &r);
    } else {
        r = qx_vpcore_set_pool_content(kova_g_core_sink_ptr, pool_guid, descriptor);
        if (qx_failed(r)) {
            // QX_CODE_BUSY is logged at debug level only, but it fails the remount and is rolled
            // back like the other errors.
            QX_LOG(kLog, qx_is_code(r, QX_CODE_BUSY) ? QX_LOG_DEBUG : QX_LOG_ERROR,
                   "qx_vpcore_set_pool_content() failed. Result is %_r (%_z)", &r, &r);
            delete fresh;
        }
    }
    // Reached when the list could not be built or the content was not set. The members absent from
    // `old` are the ones add_not_added put in above, so only those are removed.
    if (qx_failed(r)) {
        for (const auto& member : view.members)
            if (!listed(old, member.guid))
                remove_member(member.guid);
        return r;
    }
    // Only now may the dropped members go: had the content not been set, the pool would still need
    // them.
    if (old != nullptr)
        for (const QXGUID& g : *old)
            if (!listed(fresh, g))
                remove_member(g);
    // Freed after its last use in the loop above and replaced at once, so private_data does not
    // point at a freed list when the hook returns.
    delete old;
    *private_data = fresh;
    return qx_success();
}

// The pool leaves the core before its members leave the sink. If the core fails to remove it, the
// list is neither freed nor emptied, so a later unmount still finds it whole.
qx_result kova_unmount_callback(const QXGUID* pool_guid, void* private_data)
{
    qx_result r = qx_vpcore_remove_pool(kova_g_core_sink_ptr, pool_guid);
    if (qx_failed(r)) {
        QX_LOG(kLog, QX_LOG_ERROR, "vpcore_remove_pool() failed. Result is %_r (%_z)", &r, &r);
        return r;
    }
    auto* list = static_cast<MemberList*>(private_data);
    if (list != nullptr)
        for (const QXGUID& g : *list)
            remove_member(g);
    delete list;
    return qx_success();
}

} // namespace

// Each failure branch undoes the steps that succeeded before it, in reverse order. A step added
// here needs its undo in each branch that follows it, and in kova_uninit.
int kova_init()
{
    qx_cp2vfs_use();
    qx_kthread_use();
    qx_thread_use();
    qx_result r = qx_init();
    if (qx_failed(r)) {
        QX_LOG(kLog, QX_LOG_ERROR, "Failed to initialize qxlib Result is %_r (%_z)", &r, &r);
        return KOVA_KERN_FAILURE;
    }
    QX_LOG(kLog, QX_LOG_ALWAYS, "=============== Talvek filesystem module loading ===============");
    r = qx_cp_context_init();
    if (qx_failed(r)) {
        QX_LOG(kLog, QX_LOG_ERROR, "qx_cp_context_init() failed. Result is %_r (%_z)", &r, &r);
        qx_cleanup();
        return KOVA_KERN_FAILURE;
    }
    r = qx_cp2vfs_create_sink(&kova_g_cp2vfs_sink_ptr);
    if (qx_failed(r)) {
        QX_LOG(kLog, QX_LOG_ERROR, "qx_cp2vfs_create_sink() failed. Result is %_r (%_z)", &r, &r);
        qx_cp_context_uninit();
        qx_cleanup();
        return KOVA_KERN_FAILURE;
    }
    // The core is handed the member sink, so that sink has to exist first and be destroyed after
    // the core.
    r = qx_vpcore_create(nullptr, kova_g_cp2vfs_sink_ptr, nullptr, nullptr, nullptr, &kova_g_core_sink_ptr);
    if (qx_failed(r)) {
        QX_LOG(kLog, QX_LOG_ERROR, "vpcore_create() failed. Result is %_r (%_z)", &r, &r);
        qx_cp2vfs_destroy_sink(kova_g_cp2vfs_sink_ptr);
        qx_cp_context_uninit();
        qx_cleanup();
        return KOVA_KERN_FAILURE;
    }
    // The call table copies the value of kova_g_core_sink_ptr, so the core has to be created by
    // now.
    r = volpool_sysctl_init();
    if (qx_failed(r)) {
        QX_LOG(kLog, QX_LOG_ERROR, "[-] sysctl failed. Result is %_r (%_z)", &r, &r);
        qx_vpcore_destroy(kova_g_core_sink_ptr);
        qx_cp2vfs_destroy_sink(kova_g_cp2vfs_sink_ptr);
        qx_cp_context_uninit();
        qx_cleanup();
        return KOVA_KERN_FAILURE;
    }
    const QXGUID machine{};
    const qx_vfs2cp_mount_callbacks hooks{kova_mount_callback, kova_remount_callback, kova_unmount_callback};
    // The hooks use both sinks, so the mount layer starts only when everything below it is up.
    r = qx_vfs2cp_init("kova", &machine, kova_g_core_sink_ptr, hooks);
    if (qx_failed(r)) {
        QX_LOG(kLog, QX_LOG_ERROR, "qx_vfs2cp_init() failed. Result is %_r (%_z)", &r, &r);
        volpool_sysctl_uninit();
        qx_vpcore_destroy(kova_g_core_sink_ptr);
        qx_cp2vfs_destroy_sink(kova_g_cp2vfs_sink_ptr);
        qx_cp_context_uninit();
        qx_cleanup();
        return KOVA_KERN_FAILURE;
    }
    // Each member folder the kernel knows holds a descriptor: near the limit
    // the kernel is asked to forget the nodes nothing uses.
    qx_xkpi_set_descriptor_relief(qx_vfs2cp_forget_unused_nodes);
    QX_LOG(kLog, QX_LOG_ALWAYS,
           "=============== Talvek filesystem module loaded successfully ===============");
    return KOVA_KERN_SUCCESS;
}

// Only QX_CODE_NO from the mount layer stops the unload, and at that point nothing below that
// layer has been touched. Later failures to destroy a sink are logged, and the teardown still runs
// to its end and answers KOVA_KERN_SUCCESS.
int kova_uninit()
{
    QX_LOG(kLog, QX_LOG_ALWAYS, "=============== Talvek filesystem module unloading ===============");
    // The relief function belongs to the mount layer, so it is taken out before that layer is
    // stopped.
    qx_xkpi_set_descriptor_relief(nullptr);
    qx_result r = qx_vfs2cp_uninit();
    if (qx_is_code(r, QX_CODE_NO)) {
        // The pools stay mounted, so the relief is put back as kova_init had set it.
        qx_xkpi_set_descriptor_relief(qx_vfs2cp_forget_unused_nodes);
        QX_LOG(kLog, QX_LOG_ERROR, "qx_vfs2cp_uninit() failed. Result is %_r (%_z)", &r, &r);
        return KOVA_KERN_ABORTED;
    }
    // Three of the calls reach into the core, so the server stops before the core is destroyed.
    volpool_sysctl_uninit();
    r = qx_vpcore_destroy(kova_g_core_sink_ptr);
    if (qx_failed(r))
        QX_LOG(kLog, QX_LOG_ERROR, "vpcore_destroy() failed Result is %_r (%_z)", &r, &r);
    r = qx_cp2vfs_destroy_sink(kova_g_cp2vfs_sink_ptr);
    if (qx_failed(r))
        QX_LOG(kLog, QX_LOG_ERROR, "qx_cp2vfs_destroy_sink() failed. Result is %_r (%_z)", &r, &r);
    qx_cp_context_uninit();
    QX_LOG(kLog, QX_LOG_ALWAYS,
           "=============== Talvek filesystem module unloaded successfully ===============");
    // qx_init was the first step of the start, so its cleanup comes last, after the final log
    // line.
    qx_cleanup();
    return KOVA_KERN_SUCCESS;
}
