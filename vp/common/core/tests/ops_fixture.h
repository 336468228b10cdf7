// A connected pool of in-memory members for the tests of the pool
// operations: members 1..n (table order = member order), connected through
// the pool's own connect, and short calls that enter the bodies under the
// pool lock the way the pool sink does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cp/qx_cp_buffer.h"
#include "numbered_name.h"
#include "pool_fixture.h"
#include "qx/qx_rwlock.h"
#include "vpcore_ops.h"

namespace talvek::vpcore::test::ops {

using namespace talvek::vpcore::test;
using talvek::vpcore::test::numbered;
using talvek::vpcore::testing::MemberOptions;
using talvek::vpcore::testing::ObjectKind;

// The vectors are indexed by member number minus one and may be shorter than `members`: with three
// members and flags = {1, 0}, member 1 gets 1 and members 2 and 3 get 0. Entries past `members`
// are ignored.
struct PoolSetup {
    std::uint32_t members = 3;
    vpcore_pool_settings settings{2, 0, VPCORE_AMBIGUITY_SHOW_FIRST, 0, 0};
    std::vector<std::string> affinity;     // per member, default none
    std::vector<std::uint32_t> soft_limit; // per member, default 90
    std::vector<std::uint32_t> flags;      // per member, default 0
};

// `build` has to come first, since every other call goes through `pool`, which is null until then.
// The calls that enter a body take and release the pool lock themselves; a test that calls a body
// directly must hold the lock around it.
class OpsPool : public ::testing::Test {
  protected:
    void build(std::uint32_t count)
    {
        PoolSetup setup;
        setup.members = count;
        build(setup);
    }

    void build(const PoolSetup& setup)
    {
        ASSERT_TRUE(qx_succeeded(qx_cp_context_init()));
        // Set before the later assertions, which leave `build` early when they fail, so that
        // TearDown still pairs the init with its uninit.
        context_ready = true;
        PoolLayout layout;
        layout.guid = pool_guid();
        layout.settings = setup.settings;
        layout.members = members_up_to(setup.members);
        for (std::uint32_t i = 1; i <= setup.members; ++i) {
            MemberLayout& m = layout.members[i - 1];
            m.soft_limit = i <= setup.soft_limit.size() ? setup.soft_limit[i - 1] : 90;
            m.flags = i <= setup.flags.size() ? setup.flags[i - 1] : 0;
            m.affinity = i <= setup.affinity.size() ? setup.affinity[i - 1] : "";
        }
        start_pool_core(members, table, &pool_sink, layout);
        ASSERT_NE(pool_sink, nullptr);
        core = static_cast<qx_vpcore_context*>(pool_sink->context);
        const QXGUID g = pool_guid();
        ASSERT_FALSE(qx_failed(vpcore_find_pool(core, &g, &pool)));
        // The fixture keeps the bare pointer after giving the pool back, so `pool` must not be
        // used once stop_pool_core has run.
        vpcore_release_pool(pool);
        ASSERT_EQ(connect(), qx_success());
    }

    // The order matters: files are closed while the pool is still connected, then it is
    // disconnected, then the core is stopped. After `reset_pool` this runs a second time and finds
    // a null pool and a cleared flag, so it does nothing.
    void TearDown() override
    {
        if (pool != nullptr) {
            // A copy, because `close` erases from `opened_` and would invalidate the iterators of
            // this loop.
            const auto files = opened_;
            for (auto* f : files)
                close(f);
            // A test may have disconnected already; `opened_` was emptied then, so the loop above
            // had nothing to close.
            if (pool->connected)
                disconnect();
            stop_pool_core(members, pool_sink, pool_guid());
        }
        pool = nullptr;
        if (context_ready)
            qx_cp_context_uninit();
        context_ready = false;
    }

    // Between the cases of a table: the pool and its members go, the next
    // case builds afresh.
    void reset_pool()
    {
        // Read before TearDown, which sets `pool` to null. The member sink is a field of the
        // fixture and outlives the pool, so its members have to be taken out one by one or their
        // files would show up in the next case.
        const std::uint32_t count = pool != nullptr ? std::uint32_t(pool->native_volumes->count()) : 0;
        TearDown();
        members.clear_injections();
        members.clear_calls();
        for (std::uint32_t m = 1; m <= count; ++m)
            members.remove_member(member_id(m));
    }

    // Connecting needs the pool lock for writing, unlike the file operations below. The machine id
    // is the same on every call, so a reconnect comes from the same machine.
    qx_result connect()
    {
        QXGUID machine;
        std::memset(machine.bytes, 0x77, sizeof machine.bytes);
        qx_cp_vol_properties* properties = nullptr;
        qx_rwlock_lock_write(pool->pool_lock);
        qx_result r = vpcore_volume_connect_internal(core, pool, nullptr, &machine, &properties);
        qx_rwlock_unlock_write(pool->pool_lock);
        qx_memory_deallocate(properties);
        return r;
    }

    // Pointers that `open` returned are dead after this call; if they stayed in `opened_`,
    // TearDown would close them a second time.
    qx_result disconnect()
    {
        qx_rwlock_lock_write(pool->pool_lock);
        qx_result r = vpcore_volume_disconnect_internal(core, pool, nullptr);
        qx_rwlock_unlock_write(pool->pool_lock);
        opened_.clear(); // disconnect closed them
        return r;
    }

    // A pool file for a path from the root ("" the root), or null with the
    // body's answer in `last`.
    vpcore_pool_file* open(const std::string& path, std::uint32_t flags = QX_CP_OPEN_READ_WRITE,
                           vpcore_pool_file* parent = nullptr, qx_cp_context call = nullptr)
    {
        // Under a parent the name is passed on as given, so a separator byte in it stays part of
        // one name.
        const std::string name = parent != nullptr ? path : cp(path);
        vpcore_pool_file* f = nullptr;
        qx_rwlock_lock_read(pool->pool_lock);
        // `last` is overwritten on success too, so read it before the next `open` or `read`.
        last =
            vpcore_open_internal(core, pool, call, parent, path.empty() ? nullptr : name.c_str(), flags, &f);
        qx_rwlock_unlock_read(pool->pool_lock);
        if (qx_failed(last))
            return nullptr;
        opened_.push_back(f);
        return f;
    }

    void close(vpcore_pool_file* f)
    {
        std::erase(opened_, f);
        qx_rwlock_lock_read(pool->pool_lock);
        EXPECT_EQ(vpcore_close_internal(core, pool, nullptr, f), qx_success());
        qx_rwlock_unlock_read(pool->pool_lock);
    }

    // Touches neither `last` nor `opened_`, and holds the pool lock only for reading, so several
    // threads can create at once. `open`, `close` and `read` change those fields unguarded and
    // belong on one thread.
    qx_result create(const std::string& path, std::uint32_t type = QX_CP_OBJECT_FILE)
    {
        const std::string name = cp(path);
        qx_rwlock_lock_read(pool->pool_lock);
        qx_result r = vpcore_create_internal(core, pool, nullptr, nullptr, name.c_str(), type);
        qx_rwlock_unlock_read(pool->pool_lock);
        return r;
    }

    qx_result create_in(vpcore_pool_file* parent, const std::string& name,
                        std::uint32_t type = QX_CP_OBJECT_FILE)
    {
        qx_rwlock_lock_read(pool->pool_lock);
        qx_result r = vpcore_create_internal(core, pool, nullptr, parent, name.c_str(), type);
        qx_rwlock_unlock_read(pool->pool_lock);
        return r;
    }

    // A path that cannot be opened gives the failure of `open`, so the removal itself was never
    // tried. The lock is let go between the steps, and closing the removed file must still
    // succeed.
    qx_result remove(const std::string& path)
    {
        vpcore_pool_file* f = open(path);
        if (f == nullptr)
            return last;
        qx_rwlock_lock_read(pool->pool_lock);
        qx_result r = vpcore_remove_internal(core, pool, nullptr, f);
        qx_rwlock_unlock_read(pool->pool_lock);
        close(f);
        return r;
    }

    // Renames `from` to the path `to` (no target parent).
    qx_result rename(const std::string& from, const std::string& to, std::uint32_t flags = 0)
    {
        // As in `remove`, a missing source comes back as the failure of `open`.
        vpcore_pool_file* f = open(from);
        if (f == nullptr)
            return last;
        const std::string name = cp(to);
        qx_rwlock_lock_read(pool->pool_lock);
        qx_result r = vpcore_rename_internal(core, pool, nullptr, f, nullptr, name.c_str(), flags);
        qx_rwlock_unlock_read(pool->pool_lock);
        close(f);
        return r;
    }

    qx_result write(vpcore_pool_file* f, std::uint64_t offset, const std::string& data)
    {
        // The buffer points straight at the bytes of `data`; nothing is copied here.
        qx_cp_buffer buffer{QX_CP_MEMTYPE_KERNEL, 0, reinterpret_cast<std::uint64_t>(data.data()),
                            data.size()};
        qx_rwlock_lock_read(pool->pool_lock);
        qx_result r = vpcore_write_internal(core, pool, nullptr, f, offset, &buffer);
        qx_rwlock_unlock_read(pool->pool_lock);
        return r;
    }

    // Reads from offset 0 and trims to what arrived: a file holding "data" gives 4 characters, not
    // 64. A failure also gives an empty string, so check `last` to tell it from an empty file.
    std::string read(vpcore_pool_file* f, std::uint64_t size = 64)
    {
        std::string out(size, '\0');
        qx_cp_buffer buffer{QX_CP_MEMTYPE_KERNEL, 0, reinterpret_cast<std::uint64_t>(out.data()), size};
        std::uint64_t got = 0;
        qx_rwlock_lock_read(pool->pool_lock);
        last = vpcore_read_internal(core, pool, nullptr, f, 0, &buffer, &got);
        qx_rwlock_unlock_read(pool->pool_lock);
        out.resize(qx_failed(last) ? 0 : got);
        return out;
    }

    // The members (1-based) that hold `path`, in member order.
    std::vector<std::uint32_t> holders(const std::string& path) const
    {
        // Asks the member sink and not the pool, so copies on several members all show, such as
        // {1, 3}.
        std::vector<std::uint32_t> out;
        for (std::uint32_t i = 1; i <= pool->native_volumes->count(); ++i)
            if (members.exists(member_id(i), path))
                out.push_back(i);
        return out;
    }

    // The members of a pool file's native files, in order.
    static std::vector<std::uint32_t> members_of(const vpcore_pool_file* f)
    {
        std::vector<std::uint32_t> out;
        for (const auto& nf : f->native_files)
            out.push_back(nf.volume->guid.bytes[0]); // member_id(n) keeps n in byte 0
        return out;
    }

    std::uint64_t id_of(const std::string& path)
    {
        std::uint64_t id = 0;
        EXPECT_FALSE(qx_failed(qx_object_id_map_get_id_by_path(pool->id_map, cp(path).c_str(), &id)));
        return id;
    }

    // The paths of the calls of one operation, in order ("m<member>:<path>").
    std::vector<std::string> calls_of(SinkOp op) const
    {
        std::vector<std::string> out;
        for (const auto& c : members.calls(op)) {
            // A call that names no member is listed as "m0".
            std::uint32_t n = c.member ? (*c.member)[0] : 0;
            std::string call = numbered("m", n);
            call += ':';
            call += c.path;
            out.push_back(std::move(call));
        }
        return out;
    }

    MemoryMemberSink members;
    qx_cp_sink table{};
    qx_cp_sink* pool_sink = nullptr;
    qx_vpcore_context* core = nullptr;
    vpcore_pool_volume* pool = nullptr;
    qx_result last = qx_success();
    bool context_ready = false;

  private:
    // Pool files from `open` that are not closed yet.
    std::vector<vpcore_pool_file*> opened_;
};

// Results as the members send them back.
inline qx_result errno_of(int e)
{
    return qx_errno_to_result(e);
}

} // namespace talvek::vpcore::test::ops
