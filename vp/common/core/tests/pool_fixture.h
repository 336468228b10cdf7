// A pool of in-memory members for the pool-core tests: the pool core, a
// member sink with members 1..n, the pool registered from a descriptor, and
// the few steps of connecting and opening that the tests need around it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ids_and_paths.h"
#include "pool_builder.h"
#include "qx/qx_rwlock.h"
#include "vpcore_member_lookup.h"
#include "vpcore_pool.h"
#include "vpcore_registry_internal.h"
#include "vpcore_testing/memory_member_sink.h"

namespace talvek::vpcore::test {

using talvek::vpcore::testing::member_id;
using talvek::vpcore::testing::MemberId;
using talvek::vpcore::testing::MemoryMemberSink;
using talvek::vpcore::testing::SinkOp;

using talvek::vpcore::test::cp;
using talvek::vpcore::test::guid_of;

// Runs one pool on in-memory members and hands tests its raw records, so they can work below the
// pool sink's table. make_pool comes first, since it sets the pointers the other methods use;
// connect then stores a volume handle in each entry of the member table, and the open methods work
// through those entries. TearDown goes backwards: files, connection, pool. Changes to the member
// table and the connected flag are made under pool_lock held for writing, while open_file and
// close_file hold it for reading.
inline QXGUID pool_guid()
{
    return filled_guid(0x5A);
}

inline qx_result code_only(std::uint32_t code)
{
    return qx_error(code);
}

// There is no SetUp: each test calls make_pool itself, because the member count and ambiguity
// setting differ between tests.
class PoolOnMembers : public ::testing::Test {
  protected:
    // Members 1..count with priorities 1..count (table order = member order).
    void make_pool(std::uint32_t count, std::uint32_t ambiguity = VPCORE_AMBIGUITY_SHOW_FIRST)
    {
        PoolLayout layout = layout_of(members_up_to(count), ambiguity, "Pool");
        start_pool_core(members, table, &pool_sink, layout);
        // A failed ASSERT inside start_pool_core returns from that helper alone, so this check is
        // what stops make_pool when no pool core was created.
        ASSERT_NE(pool_sink, nullptr);
        core = static_cast<qx_vpcore_context*>(pool_sink->context);
        const QXGUID g = pool_guid();
        // The lookup adds a hold. Unless it is given back, the removal in stop_pool_core would
        // find the pool still held.
        ASSERT_FALSE(qx_failed(vpcore_find_pool(core, &g, &pool)));
        vpcore_release_pool(pool); // the test reaches it through the pointer; the registry keeps it
    }

    void TearDown() override
    {
        if (pool_sink == nullptr)
            return;
        // close_file would erase from open_files_ while this loop walks it, so the files are
        // closed directly and the list is cleared afterwards.
        for (auto* f : open_files_)
            close_file_unlocked(f);
        open_files_.clear();
        // Gives back the hold that connect took, which has to happen before the pool is removed.
        if (pool->connected)
            disconnect();
        stop_pool_core(members, pool_sink, pool_guid());
    }

    // A descriptor of this pool with members `ids` (priority = position + 1
    // unless given).
    static PoolLayout layout_of(std::vector<MemberLayout> members, std::uint32_t ambiguity,
                                const std::string& name, std::uint32_t force = 0)
    {
        PoolLayout layout;
        layout.guid = pool_guid();
        layout.name = name;
        layout.settings = {2, 0, ambiguity, 0, 0};
        layout.members = std::move(members);
        layout.force = force;
        return layout;
    }
    static std::vector<std::uint8_t> descriptor(const std::vector<std::uint32_t>& ids,
                                                std::uint32_t ambiguity, const std::string& name,
                                                std::uint32_t force = 0,
                                                std::vector<std::uint32_t> priorities = {})
    {
        std::vector<MemberLayout> members;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            members.emplace_back(ids[i]);
            // `priorities` is either empty or as long as `ids`, as both share the index. A
            // priority of 0 still means the position, so ids {1, 2} with {0, 5} get priorities 1
            // and 5.
            if (!priorities.empty())
                members.back().priority = priorities[i];
        }
        return pool_descriptor(layout_of(std::move(members), ambiguity, name, force));
    }

    // Keeps the pool's GUID and current ambiguity setting, so the new content differs just in
    // members, name and force. The result is returned for the test to judge.
    qx_result remount(const std::vector<std::uint32_t>& ids, std::uint32_t force,
                      const std::string& name = "Pool")
    {
        const QXGUID g = pool_guid();
        return qx_vpcore_set_pool_content(pool_sink, &g,
                                          descriptor(ids, pool->settings.ambiguity_resolution, name, force));
    }

    // What the pool's connect does: every member connected, the mount's hold.
    void connect()
    {
        qx_rwlock_lock_write(pool->pool_lock);
        std::memset(pool->connecting_guid.bytes, 0x77, sizeof pool->connecting_guid.bytes);
        for (auto& e : pool->native_volumes->entries) {
            qx_cp_vol_properties* properties = nullptr;
            ASSERT_FALSE(qx_failed(qx_cp_volume_connect(
                &table, e.guid.bytes, nullptr, pool->connecting_guid.bytes, &e.volume, &properties)));
            qx_memory_deallocate(properties);
        }
        pool->connected = 1;
        // Stands for the mount's hold; disconnect releases it.
        ++pool->refs;
        qx_rwlock_unlock_write(pool->pool_lock);
    }

    void disconnect()
    {
        qx_rwlock_lock_write(pool->pool_lock);
        for (auto& e : pool->native_volumes->entries) {
            if (e.volume != nullptr)
                qx_cp_volume_disconnect(&table, e.volume, nullptr);
            e.volume = nullptr;
        }
        pool->connected = 0;
        const bool last = vpcore_release_pool_locked(pool);
        qx_rwlock_unlock_write(pool->pool_lock);
        // The registry still holds the pool, so this release can't be the last. The check waits
        // until the lock is released, because a failing ASSERT returns at once.
        ASSERT_FALSE(last);
    }

    // Opens a pool object the way the pool's open does: resolve, then open
    // on the chosen member (or every member from the first, for a folder).
    // Null when it is on no member. The caller holds the pool lock for reading.
    vpcore_pool_file* open_file_unlocked(const std::string& path, std::uint32_t flags = QX_CP_OPEN_READ)
    {
        const std::string cp_path = cp(path);
        const qx_char* name = path.empty() ? nullptr : cp_path.c_str();
        vpcore_open_resolution where;
        if (qx_failed(resolve_open_request(pool, &table, nullptr, nullptr, name, &where)))
            return nullptr;
        auto file = std::make_unique<vpcore_pool_file>();
        // For a folder the loop runs to the end of the table: with three members and a first hit
        // at index 1 it tries 1 and 2. Otherwise it tries the chosen member alone.
        const std::uint32_t last =
            where.all_members ? std::uint32_t(pool->native_volumes->count()) - 1 : where.chosen_index;
        for (std::uint32_t i = where.chosen_index; i <= last; ++i) {
            vpcore_native_file nf;
            if (qx_failed(get_native_file(&table, &pool->native_volumes->entries[i], nullptr, name, flags,
                                          &nf, qx_g_handle_invalid_value)))
                continue;
            // A later member may hold a file or link under the folder's name. Its handle is closed
            // here, or the leak check at teardown would count it.
            if (where.all_members && nf.type != QX_CP_OBJECT_FOLDER) {
                qx_cp_close(&table, nf.volume->volume, nullptr, nf.handle);
                continue;
            }
            file->native_files.push_back(nf);
        }
        if (file->native_files.empty())
            return nullptr;
        file->object_id = QX_OBJECT_ID_ROOT;
        if (name != nullptr) {
            // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a
            // value.
            EXPECT_FALSE(qx_failed(qx_object_id_map_get_id_by_path(pool->id_map, name, &file->object_id)));
        }
        file->open_flags = flags;
        const std::uint32_t type = file->native_files.front().type;
        file->flags = name == nullptr                ? VPCORE_POOL_FILE_ROOT | VPCORE_POOL_FILE_FOLDER
                      : type == QX_CP_OBJECT_FOLDER  ? VPCORE_POOL_FILE_FOLDER
                      : type == QX_CP_OBJECT_SYMLINK ? VPCORE_POOL_FILE_LINK
                                                     : VPCORE_POOL_FILE_FILE;
        file->generation = qx_vpcore_get_pool_generation_number(pool);
        file->copies_checked_at = vpcore_steady_now_ns();
        vpcore_pool_file_link(pool, file.get());
        // Ownership passes to the caller, who must close the file; TearDown knows just the files
        // opened through open_file.
        return file.release();
    }

    void close_file_unlocked(vpcore_pool_file* file)
    {
        vpcore_pool_file_unlink(pool, file);
        vpcore_pool_file_release(core, pool, file);
    }

    // Opened under the pool lock and closed by TearDown unless closed before.
    vpcore_pool_file* open_file(const std::string& path, std::uint32_t flags = QX_CP_OPEN_READ)
    {
        qx_rwlock_lock_read(pool->pool_lock);
        auto* f = open_file_unlocked(path, flags);
        qx_rwlock_unlock_read(pool->pool_lock);
        if (f != nullptr)
            open_files_.push_back(f);
        return f;
    }

    void close_file(vpcore_pool_file* file)
    {
        // Taken off the list first, so TearDown doesn't close the file a second time.
        std::erase(open_files_, file);
        qx_rwlock_lock_read(pool->pool_lock);
        close_file_unlocked(file);
        qx_rwlock_unlock_read(pool->pool_lock);
    }

    // The member (1-based id) a native file lives on.
    static std::uint64_t member_of(const vpcore_native_file& nf)
    {
        // Reads the first eight GUID bytes as a little-endian number, starting from the highest
        // byte: 02 followed by zeros gives 2, and 01 02 followed by zeros gives 513.
        std::uint64_t n = 0;
        for (int i = 7; i >= 0; --i)
            n = n << 8 | nf.volume->guid.bytes[i];
        return n;
    }

    std::vector<std::uint64_t> table_members() const
    {
        std::vector<std::uint64_t> out;
        for (const auto& e : pool->native_volumes->entries) {
            vpcore_native_file nf;
            // member_of takes a native file, so each entry is wrapped in a temporary one. The
            // const_cast is harmless because member_of just reads the GUID.
            nf.volume = const_cast<vpcore_native_volume*>(&e);
            out.push_back(member_of(nf));
        }
        return out;
    }

    MemoryMemberSink members;
    qx_cp_sink table{};
    qx_cp_sink* pool_sink = nullptr;
    qx_vpcore_context* core = nullptr;
    // Borrowed without a hold of its own, so it is not to be used once stop_pool_core has removed
    // the pool.
    vpcore_pool_volume* pool = nullptr;

  private:
    std::vector<vpcore_pool_file*> open_files_;
};

} // namespace talvek::vpcore::test
