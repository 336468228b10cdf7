// Folder listings of the member sink on tmpfs and ext4 members, read whole or
// names and types alone (then also on an ext4 that stores no entry types, so
// every entry's type is asked of the entry itself).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "sink_fixture.h"

namespace {

using namespace cp2vfs_test;
namespace fs = std::filesystem;

// Lists folders through the sink and compares the names and types with what was put on the member
// by path. Each call of next makes one enumerate call and unpacks its records into a Batch; the
// handle keeps the position between calls, so a listing goes on where the last call stopped until
// it is rewound. The parameter string picks the file system and the way of listing, and each test
// runs once for every such string.
struct Batch {
    qx_result result = 0;
    std::vector<std::string> names;
    std::vector<std::uint32_t> types;
};

class SinkListing : public SinkTest, public ::testing::WithParamInterface<const char*> {
  protected:
    void SetUp() override
    {
        SinkTest::SetUp();
        const std::string kind = GetParam();
        // The kind is searched for its parts: "ext4_untyped_names" picks ext4, formats it without
        // entry types and sets names_only, while "tmpfs" does none of these.
        names_only = kind.find("names") != std::string::npos;
        if (kind.starts_with("ext4")) {
            std::vector<std::string> mkfs{"mkfs.ext4", "-q", "-F"};
            if (kind.find("untyped") != std::string::npos)
                mkfs.insert(mkfs.end(), {"-O", "^filetype"});
            mounts.push_back(Mount::image("ext4", mkfs, 64));
            // Mount::image answers null when mkfs.ext4 is not installed or the kernel lacks ext4.
            // The test then fails here; it is not skipped.
            ASSERT_TRUE(mounts.back());
            member = mounts.back().get();
        } else {
            member = &tmpfs();
        }
        volume = connect(*member, 1);
        fs::create_directories(member->at("list"));
    }
    qx_cp_handle open_folder(const char* name)
    {
        qx_cp_handle h = qx_g_handle_invalid_value;
        EXPECT_TRUE(qx_succeeded(
            qx_cp_open(sink, volume, nullptr, name, QX_CP_OPEN_READ, &h, qx_g_handle_invalid_value)));
        return h;
    }
    Batch next(qx_cp_handle h, std::uint32_t most, qx_cp_context ctx = nullptr)
    {
        Batch b;
        // count goes in as the most entries wanted and comes back as the number of records in the
        // buffer, which is checked after unpacking.
        std::uint32_t count = most;
        std::uint64_t size = 0;
        void* buffer = nullptr;
        // The wish for names and types alone travels in the context, so a call without one gets a
        // fresh context. A context that was passed in is marked as well and keeps the flag.
        if (names_only) {
            if (ctx == nullptr)
                ctx = context();
            qx_cp_context_set_flag(ctx, QX_CP_CONTEXT_KEY_LIST_NAMES_AND_TYPES);
        }
        b.result = qx_cp_enumerate(sink, volume, ctx, &count, &size, &buffer, h);
        // QX_CODE_NO_MORE_ENTRIES counts as a success and can come with the last names, so it goes
        // on to the unpacking; only a real failure leaves early.
        if (qx_failed(b.result))
            return b;
        std::uint64_t at = 0;
        qx_cp_attr_info info{};
        // at is the offset of the next record, moved on by each call; the first answer other than
        // plain success ends the loop.
        while (qx_cp_attr_next(buffer, size, &at, &info) == qx_success()) {
            b.names.push_back(info.name);
            b.types.push_back(info.object_type);
        }
        EXPECT_EQ(b.names.size(), count);
        // The names were copied into strings above, so they outlive the buffer.
        qx_memory_deallocate(buffer);
        return b;
    }

    Mount* member = nullptr;
    qx_cp_volume_handle volume = nullptr;
    bool names_only = false;
};

TEST_P(SinkListing, ABigFolderInSmallBatchesWhileNamesGo)
{
    constexpr int kEntries = 2500;
    for (int i = 0; i < kEntries; ++i)
        write_file(member->at("list/e" + std::to_string(i)), std::string(i % 7, 'x'));
    qx_cp_handle h = open_folder("list");

    // Odd entries are removed while the listing runs: each listed name is
    // listed once, and no entry that stays is missed.
    std::thread remover([&] {
        for (int i = 1; i < kEntries; i += 2)
            fs::remove(member->at("list/e" + std::to_string(i)));
    });
    std::map<std::string, int> seen;
    Batch b;
    int calls = 0;
    // Full batches of 37 get through all 2500 entries in 68 calls. The limit of 1000 ends the loop
    // if the sink never reports the end.
    do {
        b = next(h, 37);
        ASSERT_TRUE(qx_succeeded(b.result));
        EXPECT_LE(b.names.size(), 37u);
        for (auto& n : b.names)
            ++seen[n];
        ++calls;
    } while (!qx_is_code(b.result, QX_CODE_NO_MORE_ENTRIES) && calls < 1000);
    // From here on the odd files are surely gone, which the count after the rewind relies on.
    remover.join();
    for (auto& [name, times] : seen)
        EXPECT_EQ(times, 1) << name;
    // Whether an odd entry was listed depends on the timing of its removal, so only the even ones
    // are required.
    for (int i = 0; i < kEntries; i += 2)
        EXPECT_EQ(seen.count("e" + std::to_string(i)), 1u) << i;

    // After the end, nothing more; after rewind, the first entries again.
    b = next(h, 37);
    EXPECT_TRUE(qx_is_code(b.result, QX_CODE_NO_MORE_ENTRIES));
    EXPECT_TRUE(b.names.empty());
    ASSERT_TRUE(qx_succeeded(qx_cp_rewind(sink, volume, nullptr, h)));
    // 1250 even entries are left, so a request for 5000 has room for all of them and for the end
    // in one call.
    b = next(h, 5000);
    EXPECT_TRUE(qx_is_code(b.result, QX_CODE_NO_MORE_ENTRIES)) << "one call reaches the end";
    EXPECT_EQ(b.names.size(), static_cast<std::size_t>(kEntries / 2));
    qx_cp_close(sink, volume, nullptr, h);
}

TEST_P(SinkListing, EmptyFoldersLinksAndFiles)
{
    fs::create_directories(member->at("empty"));
    qx_cp_handle h = open_folder("empty");
    Batch b = next(h, 10);
    EXPECT_TRUE(qx_is_code(b.result, QX_CODE_NO_MORE_ENTRIES));
    EXPECT_TRUE(b.names.empty());
    qx_cp_close(sink, volume, nullptr, h);

    write_file(member->at("list/file"), "f");
    fs::create_directories(member->at("list/sub"));
    fs::create_symlink("file", member->at("list/link"));
    ASSERT_EQ(mkfifo(member->at("list/fifo").c_str(), 0600), 0);
    h = open_folder("list");
    b = next(h, 10);
    std::map<std::string, std::uint32_t> types;
    for (std::size_t i = 0; i < b.names.size(); ++i)
        types[b.names[i]] = b.types[i];
    // The fifo is left out of this comparison; the second listing below checks that it does not
    // appear.
    for (const char* name : {"lost+found", "fifo"})
        types.erase(name);
    // The whole map is compared, so any entry beyond these two, such as the link, fails the test.
    EXPECT_EQ(types, (std::map<std::string, std::uint32_t>{{"file", 1}, {"sub", 2}}))
        << "no links without key 201";

    qx_cp_context ctx = context();
    qx_cp_context_set_flag(ctx, QX_CP_SYMLINK_EXTENSION_CP_CONTEXT_KEY_LIST_SYMLINKS);
    // The first listing used up the handle's entries; without the rewind this call would find
    // nothing.
    ASSERT_TRUE(qx_succeeded(qx_cp_rewind(sink, volume, nullptr, h)));
    b = next(h, 10, ctx);
    std::set<std::string> names(b.names.begin(), b.names.end());
    EXPECT_TRUE(names.count("link"));
    EXPECT_FALSE(names.count("fifo")) << "only files, folders and links are listed";
    qx_cp_close(sink, volume, nullptr, h);

    // A file's named streams: none on Linux.
    qx_cp_handle f = qx_g_handle_invalid_value;
    // Byte 1 separates the parts of a path. The literal is split because a hex escape swallows the
    // hex digits after it, and the "f" of "file" is one.
    ASSERT_TRUE(qx_succeeded(qx_cp_open(sink, volume, nullptr,
                                        "list\x01"
                                        "file",
                                        1, &f, qx_g_handle_invalid_value)));
    b = next(f, 10);
    EXPECT_TRUE(qx_is_code(b.result, QX_CODE_NO_MORE_ENTRIES));
    EXPECT_TRUE(b.names.empty());
    qx_cp_close(sink, volume, nullptr, f);
}

TEST_P(SinkListing, AFolderRemovedUnderItsHandleIsStale)
{
    fs::create_directories(member->at("gone"));
    qx_cp_handle h = open_folder("gone");
    fs::remove(member->at("gone"));
    Batch b = next(h, 10);
    // A removed folder reads as empty on Linux; its handle is stale.
    EXPECT_TRUE(qx_is_code(b.result, QX_CODE_NO_MORE_ENTRIES) || qx_is_code(b.result, QX_CODE_STALE));
    qx_cp_attr* rec = nullptr;
    // The listing above may answer in two ways, but the attributes of a removed folder have to
    // come back as stale.
    EXPECT_TRUE(qx_is_code(qx_cp_get_attr(sink, volume, nullptr, &rec, h), QX_CODE_STALE));
    qx_cp_close(sink, volume, nullptr, h);
}

// Full listings run on tmpfs and a plain ext4, names and types alone on tmpfs and on the ext4
// without entry types.
INSTANTIATE_TEST_SUITE_P(Members, SinkListing,
                         ::testing::Values("tmpfs", "ext4", "tmpfs_names", "ext4_untyped_names"));

} // namespace
