// A member sink over real mounts, driven through its C table.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "cp/qx_cp2vfs.h"
#include "cp/qx_cp_context.h"
#include "cp/qx_cp_records.h"
#include "cp_testing/sink_table_calls.h"
#include "member_mounts.h"
#include "qx/qx_memory.h"

namespace cp2vfs_test {

using Guid = std::array<std::uint8_t, 16>;

// Gives each test a sink, members mounted for it, connected volumes and contexts, and takes them
// down in a fixed order. SinkTest records what connect, context and tmpfs make in its vectors, and
// TearDown works through those records, so a test closes only its own object handles. MemberTest
// adds one tmpfs member, connected as volume, and short calls that fill in the sink and that
// volume. Volume ids come from guid, where a different number gives a different id and the same
// number gives the same id again.
inline Guid guid(std::uint8_t n)
{
    Guid g{};
    g[0] = n;
    // The fixed last byte keeps the id from being all zeros, even for guid(0).
    g[15] = 0x5A;
    return g;
}

class SinkTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Contexts come up before the sink, and TearDown shuts them down only after the sink is
        // destroyed.
        ASSERT_TRUE(qx_succeeded(qx_cp_context_init()));
        ASSERT_TRUE(qx_succeeded(qx_cp2vfs_create_sink(&sink)));
    }
    void TearDown() override
    {
        // Users go before what they use: contexts, then volumes, then the sink. The mounts go
        // last, because files still open on a member would make its plain unmount fail as busy.
        for (auto* ctx : contexts)
            qx_cp_context_destroy(ctx);
        for (auto& [volume, id] : connected) {
            qx_cp_volume_disconnect(sink, volume, nullptr);
            qx_cp2vfs_remove_volume(sink, id.data());
        }
        qx_cp2vfs_destroy_sink(sink);
        qx_cp_context_uninit();
        mounts.clear();
    }

    // Adds the member and connects it; flags and type from its properties.
    qx_cp_volume_handle connect(const Mount& m, std::uint8_t n, std::uint32_t* flags = nullptr,
                                std::string* type = nullptr)
    {
        const Guid id = guid(n);
        EXPECT_TRUE(qx_succeeded(qx_cp2vfs_add_volume(sink, id.data(), m.path().c_str())));
        return connect_only(id, flags, type);
    }
    // For an id that was already added to the sink. Only a volume that connected is recorded for
    // TearDown; otherwise the caller gets null.
    qx_cp_volume_handle connect_only(const Guid& id, std::uint32_t* flags = nullptr,
                                     std::string* type = nullptr)
    {
        qx_cp_volume_handle v = talvek::cp::test::connect_volume(sink, id, guid(99), flags, type);
        if (v == nullptr)
            return nullptr;
        connected.emplace_back(v, id);
        return v;
    }
    // The fixture keeps the context and destroys it in TearDown, so a test must not destroy it.
    qx_cp_context context()
    {
        qx_cp_context ctx = nullptr;
        EXPECT_TRUE(qx_succeeded(qx_cp_context_create(&ctx)));
        contexts.push_back(ctx);
        return ctx;
    }
    // The reference holds until TearDown even if more mounts are added, as a growing vector moves
    // the pointers and not the Mount objects.
    Mount& tmpfs()
    {
        mounts.push_back(Mount::tmpfs());
        return *mounts.back();
    }

    qx_cp_sink* sink = nullptr;
    std::vector<std::unique_ptr<Mount>> mounts;
    std::vector<std::pair<qx_cp_volume_handle, Guid>> connected;
    std::vector<qx_cp_context> contexts;
};

} // namespace cp2vfs_test

namespace cp2vfs_test {

// As a parent it means none: the name is then looked up from the root of the volume.
inline const qx_cp_handle kNull = qx_g_handle_invalid_value;

// Object calls through the table, for tests that work on one member.
class MemberTest : public SinkTest {
  protected:
    void SetUp() override
    {
        SinkTest::SetUp();
        member = &tmpfs();
        volume = connect(*member, 1);
    }
    // A null name opens the parent itself once more, or the root when there is no parent either.
    qx_result open(const char* name, qx_cp_handle* h, qx_cp_handle parent = kNull,
                   std::uint32_t flags = QX_CP_OPEN_READ_WRITE, qx_cp_context ctx = nullptr)
    {
        *h = kNull;
        return qx_cp_open(sink, volume, ctx, name, flags, h, parent);
    }
    // A failed open is reported but does not stop the test, and the handle is returned either way.
    qx_cp_handle must_open(const char* name, qx_cp_handle parent = kNull,
                           std::uint32_t flags = QX_CP_OPEN_READ_WRITE, qx_cp_context ctx = nullptr)
    {
        qx_cp_handle h;
        const qx_result r = open(name, &h, parent, flags, ctx);
        EXPECT_TRUE(qx_succeeded(r)) << (name ? name : "(root)") << " " << std::hex << r;
        return h;
    }
    void close(qx_cp_handle h) { EXPECT_TRUE(qx_succeeded(qx_cp_close(sink, volume, nullptr, h))); }
    qx_result attr(qx_cp_handle h, qx_cp_attr_info* info, std::string* name = nullptr,
                   qx_cp_context ctx = nullptr)
    {
        return talvek::cp::test::get_attributes(sink, volume, ctx, h, info, name);
    }
    std::string read_all(qx_cp_handle h, std::uint64_t most = 1 << 16)
    {
        return talvek::cp::test::read_content(sink, volume, h, most);
    }
    qx_result write(qx_cp_handle h, std::uint64_t offset, const std::string& data)
    {
        return talvek::cp::test::write_content(sink, volume, h, offset, data);
    }

    Mount* member = nullptr;
    qx_cp_volume_handle volume = nullptr;
};

} // namespace cp2vfs_test
