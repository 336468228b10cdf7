// Revalidating the open pool files of one path (the kernel call's forced
// revalidation), and the walks over a pool's open files while other threads
// open and close them and the pool is remounted.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pool_fixture.h"
#include "vpcore_revalidate.h"

namespace {

using namespace talvek::vpcore::test;

class RevalidateByPath : public PoolOnMembers {
  protected:
    void SetUp() override
    {
        make_pool(2);
        connect();
    }
    qx_result revalidate(const std::string& native_path)
    {
        const QXGUID g = pool_guid();
        return vpcore_revalidate_pool_handles_by_full_path(core, &g, std::uint32_t(native_path.size() + 1),
                                                           native_path.c_str());
    }
};

TEST_F(RevalidateByPath, FileMovedToAnotherMemberFollowsIt)
{
    members.put_file(member_id(1), "dir/f", "old place");
    vpcore_pool_file* file = open_file("dir/f");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(member_of(file->native_files[0]), 1u);
    // Another program moves it to member 2.
    members.erase(member_id(1), "dir/f");
    members.put_file(member_id(2), "dir/f", "new place");

    ASSERT_FALSE(qx_failed(revalidate("/dir/f")));
    ASSERT_EQ(file->native_files.size(), 1u);
    EXPECT_EQ(member_of(file->native_files[0]), 2u);
    // The stale object on member 1 was closed: one handle, on member 2.
    EXPECT_EQ(members.open_handles(), 1u);
}

TEST_F(RevalidateByPath, FileOnNoMemberKeepsItsPoolFileAsItWas)
{
    members.put_file(member_id(1), "f");
    vpcore_pool_file* file = open_file("f");
    ASSERT_NE(file, nullptr);
    const auto before = file->native_files[0].handle.object;
    members.erase(member_id(1), "f");
    EXPECT_FALSE(qx_failed(revalidate("/f"))); // the file's 201 is no failure of the call
    ASSERT_EQ(file->native_files.size(), 1u);
    EXPECT_EQ(file->native_files[0].handle.object, before);
}

TEST_F(RevalidateByPath, PathNobodyHasOpenLeavesNoIdBehindUnlessAChildNeedsIt)
{
    members.put_file(member_id(1), "a/b/c");
    std::uint64_t a = 0, lone = 0;
    ASSERT_FALSE(qx_failed(qx_object_id_map_get_id_by_path(pool->id_map, cp("x").c_str(), &lone)));
    ASSERT_FALSE(qx_failed(revalidate("/x")));
    qx_char* path = nullptr;
    EXPECT_TRUE(
        qx_is_code(qx_object_id_map_get_path_by_id(pool->id_map, lone, &path), QX_CODE_DOES_NOT_EXIST));

    // a/b/c is open: the id of a is on its way to the root and must stay.
    vpcore_pool_file* c = open_file("a/b/c");
    ASSERT_NE(c, nullptr);
    ASSERT_FALSE(qx_failed(qx_object_id_map_get_id_by_path(pool->id_map, cp("a").c_str(), &a)));
    ASSERT_FALSE(qx_failed(revalidate("/a")));
    ASSERT_FALSE(qx_failed(qx_object_id_map_get_path_by_id(pool->id_map, c->object_id, &path)));
    EXPECT_EQ(std::string(path), "\x01"
                                 "a\x01"
                                 "b\x01"
                                 "c");
    qx_memory_deallocate(path);

    // The root and "/" are the root: revalidated, never released.
    vpcore_pool_file* root = open_file("");
    ASSERT_NE(root, nullptr);
    EXPECT_FALSE(qx_failed(revalidate("/")));
    const QXGUID g = pool_guid();
    EXPECT_FALSE(qx_failed(vpcore_revalidate_pool_handles_by_full_path(core, &g, 0, nullptr)));
    EXPECT_EQ(root->native_files.size(), 2u);
}

// Revalidation by path walks the open files under the pool lock held only
// for reading, while opens and closes of the same path run beside it: every
// pool file it works on must stay alive until it is done with it.
TEST_F(RevalidateByPath, ConcurrentClosesDuringTheWalkAreSafe)
{
    members.put_file(member_id(1), "hot");
    // Bounded on both sides, so a busy machine only makes it slower.
    std::atomic<int> running{3};
    std::vector<std::thread> openers;
    for (int t = 0; t < 3; ++t) {
        openers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                qx_rwlock_lock_read(pool->pool_lock);
                vpcore_pool_file* f = open_file_unlocked("hot");
                qx_rwlock_unlock_read(pool->pool_lock);
                if (f != nullptr) {
                    qx_rwlock_lock_read(pool->pool_lock);
                    close_file_unlocked(f);
                    qx_rwlock_unlock_read(pool->pool_lock);
                }
                std::this_thread::yield();
            }
            --running;
        });
    }
    for (int i = 0; i < 20 || running.load() > 0; ++i)
        EXPECT_FALSE(qx_failed(revalidate("/hot")));
    for (auto& t : openers)
        t.join();
    EXPECT_EQ(pool->open_files, nullptr);
    EXPECT_EQ(members.open_handles(), 0u);
}

// Remounts (each one a content switch over every open file) against threads
// that open and close pool files: the pool lock keeps them apart; no object
// is leaked or closed twice, and every file left open is either on a member
// of the final table or stale.
TEST_F(RevalidateByPath, OpensAndClosesDuringContentSwitches)
{
    members.add_member(member_id(3));
    for (std::uint64_t m : {1, 2, 3})
        members.put_folder(member_id(m), "d");
    members.put_file(member_id(1), "d/one");
    members.put_file(member_id(2), "d/two");
    // Bounded on both sides: the pool lock lets readers pass a waiting
    // writer, so the remounts get in whenever the workers pause.
    std::vector<std::thread> workers;
    std::vector<std::vector<vpcore_pool_file*>> kept(3);
    for (int t = 0; t < 3; ++t) {
        workers.emplace_back([&, t] {
            const char* names[] = {"d", "d/one", "d/two"};
            for (int i = 0; i < 150; ++i) {
                qx_rwlock_lock_read(pool->pool_lock);
                vpcore_pool_file* f = open_file_unlocked(names[(i + t) % 3]);
                if (f != nullptr && i % 5 != 0)
                    close_file_unlocked(f);
                else if (f != nullptr)
                    kept[t].push_back(f);
                qx_rwlock_unlock_read(pool->pool_lock);
                std::this_thread::yield();
            }
        });
    }
    const std::vector<std::vector<std::uint32_t>> sets = {{1, 2, 3}, {1, 3}, {2, 3}, {1, 2}, {3, 1, 2}};
    for (int i = 0; i < 40; ++i) {
        EXPECT_FALSE(qx_failed(remount(sets[i % sets.size()], 1)));
        std::this_thread::yield();
    }
    for (auto& t : workers)
        t.join();

    // Every object still open belongs to a kept pool file on a current member.
    std::size_t native = 0;
    for (auto& files : kept) {
        for (auto* f : files) {
            for (const auto& nf : f->native_files) {
                bool in_table = false;
                for (const auto& e : pool->native_volumes->entries)
                    in_table = in_table || nf.volume == &e;
                EXPECT_TRUE(in_table);
            }
            native += f->native_files.size();
        }
    }
    EXPECT_EQ(members.open_handles(), native);
    for (auto& files : kept)
        for (auto* f : files)
            close_file_unlocked(f);
    EXPECT_EQ(members.open_handles(), 0u);
}

} // namespace
