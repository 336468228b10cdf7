// The "posix" extension's round trip on each member type this machine mounts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "cp/qx_cp_posix.h"
#include "sink_fixture.h"

namespace {

using namespace cp2vfs_test;

// Checks, on one mounted member per file system type, that ownership, mode, size and times written
// through the sink's posix table read back as written. Each row says which mount to prepare; the
// test connects it, creates a file from an encoded creation record, opens it and reads its stat.
// It then edits that stat, writes the chosen fields back through the same handle and reads again.
// Stats cross the table as fixed-size byte records, encoded before a write and decoded after a
// read.
struct MemberType {
    const char* type;
    std::vector<std::string> mkfs; // empty: tmpfs
    int megabytes;
};

class SinkPosix : public SinkTest, public ::testing::WithParamInterface<MemberType> {};

TEST_P(SinkPosix, StatRoundTripsThroughSetStat)
{
    const MemberType& t = GetParam();
    Mount* m = nullptr;
    if (t.mkfs.empty()) {
        m = &tmpfs();
    } else {
        // The fixture's list owns the image, so m stays valid after this block. A null image skips
        // the test before m is set from it.
        mounts.push_back(Mount::image(t.type, t.mkfs, t.megabytes));
        if (!mounts.back())
            GTEST_SKIP() << t.type << ": no mkfs program or no kernel support";
        m = mounts.back().get();
    }
    qx_cp_volume_handle volume = connect(*m, 1);
    void* table = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_cp_get_extension(sink, QX_CP_EXTENSION_POSIX, &table)));
    auto* posix = static_cast<qx_cp_posix_sink*>(table);

    // Made with a creation record, then changed field by field.
    std::uint8_t create[QX_CP_POSIX_CREATE_SIZE];
    qx_cp_posix_create_encode(qx_cp_posix_create{S_IFREG | 0600, 4242, 4343}, create);
    qx_cp_context ctx = context();
    qx_cp_context_set(ctx, QX_CP_POSIX_EXTENSION_CP_CONTEXT_KEY_CREATE, create, sizeof create, 1);
    ASSERT_TRUE(
        qx_succeeded(qx_cp_create(sink, volume, ctx, "p", QX_CP_OBJECT_FILE, qx_g_handle_invalid_value)));
    qx_cp_handle h = qx_g_handle_invalid_value;
    ASSERT_TRUE(qx_succeeded(
        qx_cp_open(sink, volume, nullptr, "p", QX_CP_OPEN_READ_WRITE, &h, qx_g_handle_invalid_value)));
    std::uint8_t record[QX_CP_POSIX_STAT_SIZE];
    ASSERT_TRUE(qx_succeeded(posix->get_stat(posix->context, volume, nullptr, h, record)));
    qx_cp_posix_stat st = qx_cp_posix_stat_decode(record);
    EXPECT_EQ(st.mode, S_IFREG | 0600u);
    EXPECT_EQ(st.uid, 4242u);
    EXPECT_EQ(st.gid, 4343u);

    // Only permission bits go in. The file type has to survive the change, so 0751 reads back as
    // S_IFREG | 0751.
    st.mode = 0751;
    st.uid = 7;
    st.size = 12345;
    st.access = {1500000000, 0};
    // A size change normally moves the modification time to now, so reading this exact value back
    // also shows that the resize does not override the requested time. The half second checks that
    // nanoseconds are kept.
    st.modification = {1600000000, 500000000};
    qx_cp_posix_stat_encode(st, record);
    ASSERT_TRUE(
        qx_succeeded(posix->set_stat(posix->context, volume, nullptr, h,
                                     QX_CP_POSIX_SET_MODE | QX_CP_POSIX_SET_UID | QX_CP_POSIX_SET_SIZE |
                                         QX_CP_POSIX_SET_ATIME | QX_CP_POSIX_SET_MTIME,
                                     record)));
    ASSERT_TRUE(qx_succeeded(posix->get_stat(posix->context, volume, nullptr, h, record)));
    const qx_cp_posix_stat got = qx_cp_posix_stat_decode(record);
    EXPECT_EQ(got.mode, S_IFREG | 0751u);
    EXPECT_EQ(got.uid, 7u);
    EXPECT_EQ(got.gid, 4343u) << "not asked to change";
    EXPECT_EQ(got.size, 12345u);
    EXPECT_EQ(got.access.seconds, 1500000000);
    EXPECT_EQ(got.modification.seconds, 1600000000);
    EXPECT_EQ(got.modification.nanoseconds, 500000000u);
    EXPECT_GT(got.change.seconds, 1600000000) << "the change time is the member's clock";
    EXPECT_TRUE(qx_succeeded(posix->sync(posix->context, volume, nullptr, h, QX_CP_POSIX_SYNC_FILE)));
    EXPECT_TRUE(qx_succeeded(qx_cp_close(sink, volume, nullptr, h)));
    // The calls above go through this table, so it is released last.
    qx_memory_deallocate(table);
}

// The type becomes the suffix of the test's name, so types must be unique and hold only letters,
// digits and underscores. An empty command list selects tmpfs, and the 0 megabytes then go unread.
INSTANTIATE_TEST_SUITE_P(Types, SinkPosix,
                         ::testing::Values(MemberType{"tmpfs", {}, 0},
                                           MemberType{"ext4", {"mkfs.ext4", "-q", "-F"}, 32},
                                           MemberType{"xfs", {"mkfs.xfs", "-q", "-f"}, 320},
                                           MemberType{"btrfs", {"mkfs.btrfs", "-q", "-f"}, 128}),
                         [](const auto& info) { return std::string(info.param.type); });

} // namespace
