// A mounted pool's node layer without a kernel: a pool of two in-memory
// members behind the pool sink, and the mount record over it. Shared by the
// node-layer tests and the folder-hint benchmark.
#pragma once

#include "cp/qx_cp_posix.h"

#include <cstring>
#include <string>
#include <vector>

#include "qx/qx_init.h"
#include "qx/qx_kthread.h"
#include "temp_root.h"
#include "vfs2cp/qx_vfs2cp_mount.h"
#include "vfs2cp/qx_vfs2cp_node.h"
#include "vpcore/vpcore_descriptor.h"
#include "vpcore/vpcore_registry.h"
#include "vpcore_testing/memory_member_sink.h"

namespace talvek::vfs2cp::testbed {

using talvek::vpcore::testing::member_id;
using talvek::vpcore::testing::MemoryMemberSink;

inline QXGUID guid_from(const std::array<std::uint8_t, 16>& bytes)
{
    QXGUID g;
    std::memcpy(g.bytes, bytes.data(), sizeof g.bytes);
    return g;
}

inline QXGUID pool_guid()
{
    QXGUID g;
    std::memset(g.bytes, 0xA5, sizeof g.bytes);
    return g;
}

// start() brings the pool up and mounts it (with `posix`, the members offer
// "posix" and the mount takes it); stop() takes it down again and answers
// the first failure (the destructor stops a pool left started).
class PoolMount {
  public:
    PoolMount() = default;
    PoolMount(const PoolMount&) = delete;
    PoolMount& operator=(const PoolMount&) = delete;
    ~PoolMount() { stop(); }

    qx_result start(bool posix = false)
    {
        qx_kthread_use();
        qx_result r = qx_init();
        if (qx_succeeded(r))
            r = qx_cp_context_init();
        if (qx_succeeded(r))
            r = qx_vfs2cp_idcache_init();
        if (qx_failed(r))
            return r;
        started_ = true;
        vpcore_pool_outline outline;
        outline.pool_guid = pool_guid();
        outline.name = "Pool";
        members.offer_posix(posix);
        for (std::uint32_t i = 1; i <= 2; ++i) {
            if (qx_failed(r = members.add_member(member_id(i))))
                return r;
            vpcore_member_outline m;
            m.guid = guid_from(member_id(i));
            m.mount_path = "/mnt/m" + std::to_string(i);
            m.priority = i;
            outline.members.push_back(m);
        }
        std::vector<std::uint8_t> descriptor;
        if (qx_failed(r = vpcore_descriptor_build(outline, &descriptor)))
            return r;
        table = members.table();
        if (qx_failed(r = qx_vpcore_create(nullptr, &table, nullptr, nullptr, nullptr, &sink)))
            return r;
        if (qx_failed(r = qx_vpcore_add_pool(sink, descriptor)))
            return r;
        const QXGUID machine = guid_from(member_id(99));
        qx_cp_vol_properties* properties = nullptr;
        const QXGUID g = pool_guid();
        r = qx_cp_volume_connect(sink, g.bytes, nullptr, machine.bytes, &volume, &properties);
        qx_memory_deallocate(properties);
        if (qx_failed(r))
            return r;
        qx_vfs2cp_mount_options options;
        if (posix)
            options.extension_flags |= QX_CP_EXTENSION_FLAG_POSIX;
        return qx_vfs2cp_mount_data_create(sink, volume, options, nullptr, &mount);
    }

    qx_result stop()
    {
        qx_result first = qx_success();
        const auto keep = [&first](qx_result r) {
            if (qx_failed(r) && qx_succeeded(first))
                first = r;
        };
        if (mount != nullptr)
            keep(qx_vfs2cp_mount_data_destroy(mount, false));
        mount = nullptr;
        if (sink != nullptr) {
            if (volume != nullptr)
                keep(qx_cp_volume_disconnect(sink, volume, nullptr));
            const QXGUID g = pool_guid();
            if (const qx_result r = qx_vpcore_remove_pool(sink, &g); !qx_is_code(r, QX_CODE_VOLUME_REMOVED))
                keep(qx_failed(r) ? r : qx_error(QX_CODE_UNEXPECTED));
            keep(qx_vpcore_destroy(sink));
        }
        sink = nullptr;
        volume = nullptr;
        if (started_) {
            keep(qx_vfs2cp_idcache_uninit());
            qx_cp_context_uninit();
            qx_cleanup();
            started_ = false;
        }
        return first;
    }

    // A pool-sink handle on `path` (the sink's form: components joined by
    // the separator byte 0x01), found lookup-only; the invalid handle when
    // it fails.
    qx_cp_handle open(const std::string& path) const
    {
        qx_cp_handle h = qx_g_handle_invalid_value;
        if (qx_failed(qx_cp_open(sink, volume, nullptr, path.c_str(), QX_CP_OPEN_READ, &h,
                                 qx_g_handle_invalid_value)))
            return qx_g_handle_invalid_value;
        return h;
    }

    talvek::testing::TempRoot root;
    MemoryMemberSink members;
    qx_cp_sink table{};
    qx_cp_sink* sink = nullptr;
    qx_cp_volume_handle volume = nullptr;
    qx_vfs2cp_mount_data* mount = nullptr;

  private:
    bool started_ = false;
};

} // namespace talvek::vfs2cp::testbed
