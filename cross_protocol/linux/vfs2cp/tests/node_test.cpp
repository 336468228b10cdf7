// Nodes and the id cache over the pool sink: one node per object however
// lookups race, lookup counts and holds decide when a node goes, and a
// node's handle is closed exactly once when it does.
#include <sys/stat.h>

#include <atomic>
#include <barrier>
#include <ctime>

#include "node_fixture.h"

namespace talvek::vfs2cp::test {
namespace {

std::uint64_t lookups_of(tnode* node)
{
    std::uint64_t lookups = 0;
    std::uint32_t holds = 0;
    qx_vfs2cp_node_counts(node, &lookups, &holds);
    return lookups;
}

TEST_F(NodeLayer, TwoLookupsOfOneNewObjectShareOneNodeAndTheSecondHandleIsClosed)
{
    const std::size_t base = member_handles();
    for (int i = 0; i < 20; ++i) {
        const std::string name = "f" + std::to_string(i);
        ASSERT_FALSE(qx_failed(members.put_file(member_id(1 + i % 2), name, "x")));
        tnode* nodes[2] = {};
        int errors[2] = {-1, -1};
        std::barrier start(2);
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                errors[t] = lookup(name, &nodes[t]);
            });
        for (auto& t : threads)
            t.join();
        ASSERT_EQ(errors[0], 0);
        ASSERT_EQ(errors[1], 0);
        ASSERT_EQ(nodes[0], nodes[1]) << name;
        EXPECT_EQ(lookups_of(nodes[0]), 2u);
        EXPECT_EQ(member_handles(), base + 1) << "the loser's handle stays open";
        qx_vfs2cp_forget(nodes[0], 2);
        EXPECT_TRUE(eventually([&] { return member_handles() == base; }))
            << "the node's handle was not closed";
    }
}

TEST_F(NodeLayer, LookupRacingTheLastForgetGetsALiveNode)
{
    ASSERT_FALSE(qx_failed(members.put_file(member_id(1), "a", "x")));
    const std::size_t base = member_handles();
    for (int i = 0; i < 200; ++i) {
        tnode* first = nullptr;
        ASSERT_EQ(lookup("a", &first), 0);
        const std::uint64_t id = first->object_id;
        tnode* second = nullptr;
        int error = -1;
        std::barrier start(2);
        std::thread forgetter([&] {
            start.arrive_and_wait();
            qx_vfs2cp_forget(first, 1);
        });
        std::thread looker([&] {
            start.arrive_and_wait();
            error = lookup("a", &second);
        });
        forgetter.join();
        looker.join();
        ASSERT_EQ(error, 0);
        // Either the old node with its count raised or a new one; never a freed one.
        EXPECT_EQ(second->object_id, id);
        EXPECT_EQ(lookups_of(second), 1u);
        qx_vfs2cp_forget(second, 1);
    }
    EXPECT_TRUE(eventually([&] { return member_handles() == base; }));
}

TEST_F(NodeLayer, AHeldNodeOutlivesItsLastForget)
{
    ASSERT_FALSE(qx_failed(members.put_file(member_id(2), "open.txt", "data")));
    const std::size_t base = member_handles();
    tnode* node = nullptr;
    ASSERT_EQ(lookup("open.txt", &node), 0);
    const std::uint64_t nodeid = node->nodeid;
    tnode* held = qx_vfs2cp_node_hold(mount, nodeid); // an open file
    ASSERT_EQ(held, node);
    qx_vfs2cp_forget_nodeid(mount, nodeid, 1);
    // The kernel forgot it, the open still works on it.
    EXPECT_EQ(held->object_id, node->object_id);
    EXPECT_EQ(member_handles(), base + 1);
    tnode* again = nullptr;
    ASSERT_EQ(lookup("open.txt", &again), 0);
    EXPECT_EQ(again, node) << "a held node is still the object's node";
    qx_vfs2cp_forget(again, 1);
    qx_vfs2cp_node_release(held);
    EXPECT_TRUE(eventually([&] { return member_handles() == base; }));
    EXPECT_EQ(qx_vfs2cp_node_hold(mount, nodeid), nullptr);
}

// A file's lookup handle holds no open file of a member: its last forget
// closes it on the spot, without waking the close queue.
TEST_F(NodeLayer, AFilesLastForgetClosesItsHandleBeforeItReturns)
{
    ASSERT_FALSE(qx_failed(members.put_file(member_id(1), "plain.txt", "data")));
    const std::size_t base = member_handles();
    tnode* node = nullptr;
    ASSERT_EQ(lookup("plain.txt", &node), 0);
    EXPECT_EQ(member_handles(), base + 1);
    qx_vfs2cp_forget(node, 1);
    EXPECT_EQ(member_handles(), base);
}

TEST_F(NodeLayer, AFailedEntryReplyGivesTheCountBackAndTheNodeIdIsTheObjectId)
{
    ASSERT_FALSE(qx_failed(members.put_file(member_id(1), "b", "x")));
    const std::size_t base = member_handles();
    tnode* node = nullptr;
    fuse_entry_param entry{};
    ASSERT_EQ(lookup("b", &node, &entry), 0);
    const std::uint64_t first_ino = entry.ino;
    EXPECT_EQ(first_ino, node->object_id);
    EXPECT_EQ(entry.attr.st_ino, node->object_id) << "st_ino is the object id";
    EXPECT_EQ(entry.generation, mount->ids.generation);
    EXPECT_NE(entry.generation, 0u) << "generation 0 is the root's";
    qx_vfs2cp_forget(node, 1); // the reply could not be sent
    EXPECT_EQ(qx_vfs2cp_node_hold(mount, first_ino), nullptr);
    EXPECT_TRUE(eventually([&] { return member_handles() == base; }));
    // A handle the kernel made of the first node still names the object.
    ASSERT_EQ(lookup("b", &node, &entry), 0);
    EXPECT_EQ(entry.ino, first_ino);
    qx_vfs2cp_forget(node, 1);
}

TEST_F(NodeLayer, ADeletedNodeIsNotFoundAgainAndItsIdIsNotReused)
{
    ASSERT_FALSE(qx_failed(members.put_file(member_id(1), "c", "x")));
    tnode* old = nullptr;
    ASSERT_EQ(lookup("c", &old), 0);
    tnode* held = qx_vfs2cp_node_hold(mount, old->nodeid);
    bool write_locked = false;
    qx_vfs2cp_lock_read(old);
    qx_vfs2cp_tnode_mark_close_pending(old, &write_locked); // nothing open: deleted at once
    EXPECT_TRUE(write_locked);
    EXPECT_EQ(old->flags & QX_VFS2CP_TNODE_DELETED, QX_VFS2CP_TNODE_DELETED);
    qx_vfs2cp_unlock(old, write_locked);
    tnode* fresh = nullptr;
    ASSERT_EQ(lookup("c", &fresh), 0);
    EXPECT_NE(fresh, old);
    // The old node still holds its node id until the kernel forgets it; the
    // name's new object takes a new id, so the two never meet in one slot.
    EXPECT_NE(fresh->object_id, old->object_id);
    EXPECT_NE(fresh->nodeid, old->nodeid);
    qx_char* path = nullptr;
    EXPECT_TRUE(qx_is_code(qx_object_id_map_get_path_by_id(mount->id_map, old->object_id, &path),
                           QX_CODE_DOES_NOT_EXIST));
    qx_vfs2cp_forget(fresh, 1);
    qx_vfs2cp_forget(old, 1);
    qx_vfs2cp_node_release(held);
}

// With "posix": a name that comes to show another member object (here its
// copy on the first member gone underneath, the second member's shown now)
// gets a node of its own at its next lookup; the old node is marked deleted
// and keeps its object, and a name still on its object keeps its node.
class NodeLayerWithPosix : public NodeLayer {
  protected:
    void SetUp() override { ASSERT_FALSE(qx_failed(start(true))); }
};

TEST_F(NodeLayerWithPosix, ANameShowingAnotherMemberObjectGetsANewNode)
{
    ASSERT_FALSE(qx_failed(members.put_file(member_id(1), "a", "one")));
    ASSERT_FALSE(qx_failed(members.put_file(member_id(1), "b", "kept")));
    tnode* old = nullptr;
    tnode* kept = nullptr;
    ASSERT_EQ(lookup("a", &old), 0);
    ASSERT_EQ(lookup("b", &kept), 0);
    ASSERT_FALSE(qx_failed(members.erase(member_id(1), "a")));
    ASSERT_FALSE(qx_failed(members.put_file(member_id(2), "a", "two, longer")));

    tnode* fresh = nullptr;
    fuse_entry_param entry{};
    ASSERT_EQ(lookup("a", &fresh, &entry), 0);
    EXPECT_NE(fresh, old);
    EXPECT_NE(fresh->object_id, old->object_id);
    EXPECT_EQ(entry.attr.st_size, 11);
    EXPECT_EQ(entry.attr.st_ino, static_cast<ino_t>(fresh->object_id));
    EXPECT_EQ(old->flags & QX_VFS2CP_TNODE_DELETED, QX_VFS2CP_TNODE_DELETED);
    tnode* again = nullptr;
    ASSERT_EQ(lookup("b", &again), 0);
    EXPECT_EQ(again, kept);
    qx_vfs2cp_forget(fresh, 1);
    qx_vfs2cp_forget(old, 1);
    qx_vfs2cp_forget(kept, 2);
}

// The pool sink with a close that closes and then reports a failure.
const qx_cp_sink* g_real = nullptr;
qx_result close_then_fail(void* context, qx_cp_volume_handle volume, qx_cp_context call, qx_cp_handle handle)
{
    g_real->close(context, volume, call, handle);
    return qx_error(QX_CODE_IO_ERROR);
}

TEST_F(NodeLayer, AnIdCacheHitWhoseSecondHandleFailsToCloseStillAnswersTheNode)
{
    ASSERT_FALSE(qx_failed(members.put_file(member_id(1), "d", "x")));
    g_real = sink;
    qx_cp_sink failing = *sink;
    failing.close = close_then_fail;
    qx_vfs2cp_mount_data* other = nullptr;
    ASSERT_FALSE(
        qx_failed(qx_vfs2cp_mount_data_create(&failing, volume, qx_vfs2cp_mount_options{}, nullptr, &other)));
    tnode* nodes[2] = {};
    for (auto*& n : nodes) {
        fuse_entry_param entry{};
        ASSERT_EQ(qx_vfs2cp_get_vnode(other, other->root, 0, QX_VFS2CP_STREAM_DATA, "d", false, open("d"),
                                      qx_vfs2cp_caller{}, &entry, &n),
                  0);
    }
    EXPECT_EQ(nodes[0], nodes[1]);
    EXPECT_EQ(lookups_of(nodes[0]), 2u);
    EXPECT_FALSE(qx_failed(qx_vfs2cp_mount_data_destroy(other, false)));
}

struct AttributeCase {
    const char* name;
    const char* path;
    std::uint32_t mode;
    nlink_t nlink;
    off_t size;
    blkcnt_t blocks;
};
void PrintTo(const AttributeCase& c, std::ostream* os)
{
    *os << c.name;
}

class PlainAttributes : public NodeLayer, public ::testing::WithParamInterface<AttributeCase> {};

// Without "posix": the sink record's type, size and times; the caller as
// owner; allocation in whole blocks of the mount.
TEST_P(PlainAttributes, ConvertTheSinkRecord)
{
    const AttributeCase& c = GetParam();
    ASSERT_FALSE(qx_failed(members.put_file(member_id(1), "one", "1")));
    ASSERT_FALSE(qx_failed(members.put_folder(member_id(2), "folder")));
    ASSERT_FALSE(qx_failed(members.put_symlink(member_id(1), "link", "one")));
    struct stat st {};
    const qx_cp_handle h = c.path[0] == 0 ? mount->root->lookup_handle : open(c.path);
    const std::uint64_t id = c.path[0] == 0 ? QX_OBJECT_ID_ROOT : 77;
    ASSERT_EQ(qx_vfs2cp_get_vnode_attributes(mount, id, &st, h, qx_vfs2cp_caller{1000, 100}), 0);
    if (c.path[0] != 0)
        qx_cp_close(sink, volume, nullptr, h);
    EXPECT_EQ(st.st_mode, c.mode);
    EXPECT_EQ(st.st_nlink, c.nlink);
    EXPECT_EQ(st.st_size, c.size);
    EXPECT_EQ(st.st_blocks, c.blocks);
    EXPECT_EQ(st.st_ino, id);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 100u);
    if (id == QX_OBJECT_ID_ROOT) {
        EXPECT_LE(std::abs(st.st_ctim.tv_sec - std::time(nullptr)), 5) << "the root's change time is now";
    }
}

INSTANTIATE_TEST_SUITE_P(Types, PlainAttributes,
                         ::testing::Values(AttributeCase{"OneByteFile", "one", S_IFREG | 0666, 1, 1, 8},
                                           AttributeCase{"Folder", "folder", S_IFDIR | 0777, 2, 0, 8},
                                           AttributeCase{"Symlink", "link", S_IFLNK | 0777, 1, 3, 8},
                                           AttributeCase{"Root", "", S_IFDIR | 0777, 2, 0, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NodeLayer, PlainAttributesRefuseModeAndOwnerChanges)
{
    ASSERT_FALSE(qx_failed(members.put_file(member_id(1), "e", "12345")));
    const qx_cp_handle h = open("e");
    struct stat values {};
    values.st_mode = 0600;
    EXPECT_EQ(qx_vfs2cp_set_vnode_attributes(mount, &values, FUSE_SET_ATTR_MODE, h), EOPNOTSUPP);
    values.st_size = 2;
    EXPECT_EQ(qx_vfs2cp_set_vnode_attributes(mount, &values, FUSE_SET_ATTR_SIZE, h), 0);
    EXPECT_EQ(members.file_data(member_id(1), "e"), std::string("12"));
    qx_cp_close(sink, volume, nullptr, h);
}

} // namespace
} // namespace talvek::vfs2cp::test
