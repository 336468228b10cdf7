// The explorer shows the copy the pool shows: for every mix of copies, the
// listing's copy, the shell's resolver and a read through the mounted pool
// (talvekd, kova, mount(8)) agree, under both ambiguity settings.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "change_time.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_service_contract.h"
#include "vplib/vp_settings.h"
#include "vpui/explorer/explore_panel.h"
#include "vpui/shell/item_helpers.h"
#include "vpui_testing/real_pool.h"

namespace VP_UI::testing {
namespace {

using ExplorerResolver = RealPool;

std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(ExplorerResolver, ListingShowsTheCopyThePoolShows)
{
    // The pool's order is m3, m2, m1 (priorities 2, 2, 1); each file holds
    // its member's name.
    const auto put = [&](int i, const std::string& name) { Write(on(i, name), kMemberNames[i]); };
    put(2, "older.txt");
    put(0, "mix");                                     // a file on m1 ...
    std::filesystem::create_directories(on(1, "mix")); // ... a folder on m2
    std::filesystem::create_directories(on(0, "dir"));
    std::filesystem::create_directories(on(2, "dir"));
    put(2, "filefirst");                                     // a file first in the pool's order
    std::filesystem::create_directories(on(0, "filefirst")); // a folder last
    // Equal change times on m1 and m2, made again until they fall in one second.
    for (;;) {
        put(0, "tie.txt");
        put(1, "tie.txt");
        struct stat a, b;
        ASSERT_EQ(stat(on(0, "tie.txt").c_str(), &a), 0);
        ASSERT_EQ(stat(on(1, "tie.txt").c_str(), &b), 0);
        if (a.st_ctime == b.st_ctime)
            break;
    }
    ASSERT_TRUE(talvek::testing::wait_past_change_time(on(2, "older.txt")));
    put(0, "older.txt"); // m1's copy changed later than m3's

    for (const unsigned rule :
         {VP_AMBIGUITY_RESOLUTION_SHOW_FIRST, VP_AMBIGUITY_RESOLUTION_SHOW_LAST_MODIFIED}) {
        ASSERT_NO_FATAL_FAILURE(Mount(rule));
        const std::set<void*> shown(members_.begin(), members_.end());
        std::list<ItemInfo> folders, others;
        ASSERT_TRUE(ListPoolFolder(pool_, shown, pool_path(""), false, &folders, &others));
        std::map<std::string, ItemInfo> listed;
        for (const auto* group : {&folders, &others})
            for (const ItemInfo& item : *group)
                listed[VP::BytesFromPath(item.name)] = item;
        for (const char* name : {"older.txt", "mix", "dir", "filefirst", "tie.txt"}) {
            SCOPED_TRACE(std::string(name) + " rule " + std::to_string(rule));
            ASSERT_EQ(listed.count(name), 1u);
            const ItemInfo& item = listed[name];
            struct stat st;
            ASSERT_EQ(lstat(in_pool(name).c_str(), &st), 0);
            EXPECT_EQ(item.folder, S_ISDIR(st.st_mode));
            void* resolved = nullptr;
            ASSERT_TRUE(GetVolumeOfVisibleAmbiguousItem(pool_, pool_path(name), resolved));
            EXPECT_EQ(resolved, item.visibleMember);
            if (S_ISDIR(st.st_mode))
                continue;
            const std::string shownBy = read_all(in_pool(name));
            const auto at = std::find(std::begin(kMemberNames), std::end(kMemberNames), shownBy);
            ASSERT_NE(at, std::end(kMemberNames)) << shownBy;
            EXPECT_EQ(item.visibleMember, member(static_cast<int>(at - std::begin(kMemberNames))));
            EXPECT_EQ(item.member, nullptr); // on several members: black, no member of its own
        }
    }
    // What the pool shows, spelled out once: the tie goes to m2 (before m1
    // in the pool's order), the newer copy to m1 under show last modified.
    const std::set<void*> shown(members_.begin(), members_.end());
    std::list<ItemInfo> others;
    ASSERT_TRUE(ListPoolFolder(pool_, shown, pool_path(""), false, nullptr, &others));
    for (const ItemInfo& item : others) {
        if (item.name == wxS("tie.txt")) {
            EXPECT_EQ(item.visibleMember, member(1));
        }
        if (item.name == wxS("older.txt")) {
            EXPECT_EQ(item.visibleMember, member(0));
        }
    }
}

} // namespace
} // namespace VP_UI::testing
