// Folder hints: each listing keeps its own entries and handle, a position
// asked again is served without a new listing, and names Linux cannot
// show are refused.
#include <set>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "node_fixture.h"
#include "vfs2cp/qx_vfs2cp_folder_hint.h"

namespace talvek::vfs2cp::test {
namespace {

// One decoded entry; `next` is the offset to pass to the following readdir to go on right after
// it.
struct Dirent {
    std::string name;
    std::uint64_t ino;
    std::uint64_t next;
};

// Reads what fuse_add_direntry wrote: u64 ino, u64 next offset, u32 name
// length, u32 type, the name, padded to 8 bytes.
std::vector<Dirent> parse(const char* buffer, std::size_t size)
{
    std::vector<Dirent> out;
    std::size_t at = 0;
    // A header takes 24 bytes (8 + 8 + 4 + 4); the loop stops when less than that is left, so a
    // fill that wrote nothing gives an empty vector, which the tests take as the end of the
    // listing.
    while (at + 24 <= size) {
        std::uint64_t ino = 0, off = 0;
        std::uint32_t length = 0;
        std::memcpy(&ino, buffer + at, 8);
        std::memcpy(&off, buffer + at + 8, 8);
        std::memcpy(&length, buffer + at + 16, 4);
        out.push_back(Dirent{std::string(buffer + at + 24, length), ino, off});
        // Rounds the entry up to 8 bytes: a name of 5 gives (24 + 5 + 7) / 8 * 8 = 32, so 3 bytes
        // of padding are skipped.
        at += (24 + length + 7) / 8 * 8;
    }
    return out;
}

class FolderHints : public NodeLayer {
  protected:
    void SetUp() override
    {
        NodeLayer::SetUp();
        for (int i = 0; i < 150; ++i) {
            const std::string name = "n" + std::to_string(i);
            expected.insert(name);
            // Even numbers go to member 1 and odd ones to member 2, so a complete listing has to
            // join 75 names from each.
            ASSERT_FALSE(qx_failed(members.put_file(member_id(1 + i % 2), "d/" + name, "x")));
        }
        ASSERT_EQ(lookup("d", &folder), 0);
    }
    void TearDown() override
    {
        // Gives back the lookup count taken in SetUp, while the mount that owns the node still
        // exists.
        qx_vfs2cp_forget(folder, 1);
        NodeLayer::TearDown();
    }
    qx_vfs2cp_folder_hint* listing()
    {
        qx_vfs2cp_folder_hint* hint = nullptr;
        // Each call opens its own handle on the folder, so two listings share none. The test ends
        // the listing with qx_vfs2cp_remove_folder_hint.
        EXPECT_EQ(qx_vfs2cp_add_folder_hint(folder, open("d"), &hint), 0);
        return hint;
    }
    // One readdir of `size` bytes at `offset`.
    std::vector<Dirent> readdir(qx_vfs2cp_folder_hint* hint, std::uint64_t offset, std::size_t size = 512)
    {
        // Names "n0" to "n149" all pack to 32 bytes, so 512 bytes hold at most 16 entries and a
        // full listing takes several calls.
        std::vector<char> buffer(size);
        std::size_t used = 0;
        EXPECT_EQ(qx_vfs2cp_folder_hint_fill(hint, offset, 0, buffer.data(), size, &used), 0);
        return parse(buffer.data(), used);
    }
    tnode* folder = nullptr;
    std::set<std::string> expected;
};

TEST_F(FolderHints, TwoListingsOfOneFolderStayApart)
{
    qx_vfs2cp_folder_hint* hints[2] = {listing(), listing()};
    std::vector<std::string> names[2];
    std::uint64_t offsets[2] = {0, 0};
    bool done[2] = {false, false};
    while (!done[0] || !done[1]) {
        for (int h = 0; h < 2; ++h) { // interleaved, with buffers of different sizes
            if (done[h])
                continue;
            // Room for at most 9 entries against 21, so the two listings soon stand at different
            // positions and end in different rounds.
            const auto batch = readdir(hints[h], offsets[h], h == 0 ? 300 : 700);
            // Only an empty batch ends a listing; a short one does not.
            if (batch.empty())
                done[h] = true;
            for (const auto& e : batch) {
                names[h].push_back(e.name);
                offsets[h] = e.next;
            }
        }
    }
    for (const auto& list : names) {
        // The set below would hide a repeated name, so the count is checked as well.
        EXPECT_EQ(list.size(), expected.size()) << "an entry was lost or repeated";
        EXPECT_EQ(std::set<std::string>(list.begin(), list.end()), expected);
    }
    for (auto* hint : hints)
        qx_vfs2cp_remove_folder_hint(hint);
}

TEST_F(FolderHints, APositionAskedAgainIsServedFromTheHint)
{
    qx_vfs2cp_folder_hint* hint = listing();
    const auto first = readdir(hint, 0);
    ASSERT_FALSE(first.empty());
    std::uint64_t offset = first.back().next;
    // Reads on to the end first, so the count taken next covers the whole listing and a later rise
    // can only come from the repeated read.
    for (auto batch = readdir(hint, offset); !batch.empty(); batch = readdir(hint, offset))
        offset = batch.back().next;
    const std::uint32_t enumerations = qx_vfs2cp_folder_hint_enumerations(hint);
    const auto again = readdir(hint, 0);
    EXPECT_EQ(qx_vfs2cp_folder_hint_enumerations(hint), enumerations);
    ASSERT_EQ(again.size(), first.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(again[i].name, first[i].name);
        EXPECT_EQ(again[i].ino, first[i].ino) << "entries carry their object ids";
    }
    qx_vfs2cp_remove_folder_hint(hint);
}

TEST(DirectoryEntries, NamesAboveTheLinuxLimitAreRefused)
{
    char buffer[1024];
    std::size_t written = 0;
    EXPECT_EQ(qx_vfs2cp_fill_dirent(buffer, sizeof buffer, std::string(255, 'a'), 5, S_IFREG, 1, &written),
              0);
    // The longest name packs to (24 + 255 + 7) / 8 * 8 = 280 bytes.
    EXPECT_EQ(written, (24u + 255 + 7) / 8 * 8);
    EXPECT_EQ(qx_vfs2cp_fill_dirent(buffer, sizeof buffer, std::string(256, 'a'), 5, S_IFREG, 1, &written),
              ENAMETOOLONG);
    // 16 bytes cannot hold even the 24-byte header.
    EXPECT_EQ(qx_vfs2cp_fill_dirent(buffer, 16, "short", 5, S_IFREG, 1, &written), ENOSPC);
}

// Entries are packed here, not by libfuse: each must match its bytes (padding
// included) for every name length and type, and both must refuse the same
// too-small buffers.
TEST(DirectoryEntries, PackedAsLibfusePacksThem)
{
    const std::uint32_t modes[] = {S_IFREG, S_IFDIR, S_IFLNK};
    for (std::size_t length = 1; length <= 255; ++length) {
        for (const std::uint32_t mode : modes) {
            const std::string name(length, static_cast<char>('a' + length % 26));
            // Every byte of the two values differs from its neighbours, so swapped or cut-off
            // fields show up in the comparison.
            const std::uint64_t ino = 0x0102030405060708ull + length;
            const std::uint64_t next = 0x1112131415161718ull + length;
            // Both buffers start with the same non-zero filler, so padding left unwritten, or a
            // write past the entry, makes them differ. 512 bytes leave room beyond the longest
            // entry of 280.
            std::vector<char> ours(512, '\x55'), theirs(512, '\x55');
            std::size_t written = 0;
            ASSERT_EQ(qx_vfs2cp_fill_dirent(ours.data(), ours.size(), name, ino, mode, next, &written), 0);
            struct stat st {};
            st.st_ino = ino;
            st.st_mode = mode;
            const std::size_t needed = fuse_add_direntry(nullptr, theirs.data(), theirs.size(), name.c_str(),
                                                         &st, static_cast<off_t>(next));
            ASSERT_EQ(written, needed) << "length " << length;
            EXPECT_EQ(ours, theirs) << "length " << length << ", mode " << std::oct << mode;
            // One byte short, with the padding counted: a name of length 1 needs 32 bytes, so 31
            // is refused although header and name fill only 25. This comes after the comparison
            // because it passes `ours` again.
            EXPECT_EQ(qx_vfs2cp_fill_dirent(ours.data(), needed - 1, name, ino, mode, next, &written),
                      ENOSPC);
        }
    }
}

} // namespace
} // namespace talvek::vfs2cp::test
