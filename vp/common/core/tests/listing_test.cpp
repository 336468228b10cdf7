// The merged listing of a pool folder over three in-memory members, and the
// revalidation of folder pool files when the pool changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "cp/qx_cp_records.h"
#include "pool_fixture.h"
#include "vpcore_listing.h"
#include "vpcore_revalidate.h"

namespace {

using namespace talvek::vpcore::test;

// Fields the tests compare. The defaulted equality works member by member, so comparing two
// vectors of these checks names, types, times and order at once. The name is an owned string, so
// an entry stays usable after the record it was read from is freed.
struct Entry {
    std::string name;
    std::uint32_t type;
    std::uint32_t change_time;
    friend bool operator==(const Entry&, const Entry&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Entry& e)
    {
        return os << "{" << e.name << " type " << e.type << " t " << e.change_time << "}";
    }
};

// Walks a packed run of records: each successful step moves the offset past one record, and the
// walk ends when the offset reaches the size. A size of 0 gives an empty vector without touching
// the pointer.
std::vector<Entry> decode(const std::uint8_t* records, std::uint64_t size)
{
    std::vector<Entry> out;
    std::uint64_t offset = 0;
    qx_cp_attr_info info{};
    while (offset < size) {
        // Leave at the first bad record: the loop ends only when the offset reaches the size, so a
        // step that fails without moving it would repeat forever. The entries read so far are
        // still returned.
        if (qx_failed(qx_cp_attr_next(records, size, &offset, &info))) {
            ADD_FAILURE() << "malformed record at " << offset;
            break;
        }
        out.push_back({info.name, info.object_type, info.change_time});
    }
    return out;
}

// The merged listing's entries, read from the records they view.
std::vector<Entry> decode(std::span<const vpcore_listing_entry> listing)
{
    std::vector<Entry> out;
    for (const auto& e : listing) {
        // A merged entry views exactly one record, so its own size bounds the walk. A size that
        // took in a neighbour or cut the record short would show up in the count check that
        // follows.
        auto one = decode(e.record, e.record_size);
        EXPECT_EQ(one.size(), 1u);
        // The count check above does not stop the test, so the empty case has to be handled before
        // indexing. The name an entry carries for itself must agree with the name stored inside
        // its record.
        EXPECT_EQ(one.empty() ? std::string() : one[0].name, std::string(e.name_view()));
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

constexpr std::uint32_t F = QX_CP_OBJECT_FILE, D = QX_CP_OBJECT_FOLDER;

// Puts objects straight into the members, beneath the pool, and reads them back through a folder
// opened in the pool. Members are numbered from 1, while the pool's volume entries count from 0,
// so member 3 is entries[2].
class Listing : public PoolOnMembers {
  protected:
    void SetUp() override
    {
        make_pool(3);
        connect();
    }
    // All four times get one value, so the change time a listing reports is the number passed in.
    // A failed assertion leaves only this helper: the test is marked failed but runs on.
    void file_at(std::uint32_t member, const std::string& path, std::uint32_t time = 5)
    {
        ASSERT_FALSE(qx_failed(members.put_file(member_id(member), path)));
        ASSERT_FALSE(qx_failed(members.set_times(member_id(member), path, {time, time, time, time})));
    }
    void folder_at(std::uint32_t member, const std::string& path, std::uint32_t time = 5)
    {
        ASSERT_FALSE(qx_failed(members.put_folder(member_id(member), path)));
        ASSERT_FALSE(qx_failed(members.set_times(member_id(member), path, {time, time, time, time})));
    }
    // Opens the folder anew for each call, so a changed setting or member shows up in the next
    // listing instead of a cache kept from the last one.
    std::vector<Entry> list(const std::string& folder)
    {
        vpcore_pool_file* f = open_file(folder);
        EXPECT_NE(f, nullptr);
        if (f == nullptr)
            return {};
        // The listing is built with the pool's lock held for reading, and the lock is released
        // before the result is checked, so a failure cannot leave it held.
        qx_rwlock_lock_read(pool->pool_lock);
        qx_result r = create_readdir_cache(pool, f, &table, nullptr);
        qx_rwlock_unlock_read(pool->pool_lock);
        EXPECT_FALSE(qx_failed(r)) << std::hex << r;
        // Decode before closing: the entries belong to the pool file's cache and only point at
        // their records, while the decoded copies own their names.
        auto entries = decode(f->listing_cache.entries);
        close_file(f);
        return entries;
    }
};

// Tells the two kinds of hidden names apart. A member's own names vanish in the root but are
// ordinary names in a subfolder, while the pool's own names vanish in both, whether they are files
// or folders.
TEST_F(Listing, MembersOwnFilesHideAtTheRootThePoolsOwnNamesEverywhere)
{
    for (std::uint32_t m = 1; m <= 3; ++m) {
        for (const char* own : {".VolumeGUID.vpg", ".VolumeIcon.icns", ".Spotlight-V100_Talvek"}) {
            file_at(m, own);
            file_at(m, std::string("sub/") + own);
        }
    }
    file_at(2, ".volumeicon.ICNS"); // hidden whatever its case
    file_at(1, "kept");
    // The pool's own names (a rename's probe and record) in every folder.
    for (const char* pools : {".RenameProbe.vpg", ".RenameRecord.vpg"}) {
        file_at(1, pools);
        folder_at(3, std::string("sub/") + pools);
    }
    const auto root = list("");
    // A fatal check, because the lines below index both entries. The shorter name comes first:
    // "sub" has three letters and "kept" four.
    ASSERT_EQ(root.size(), 2u);
    // Only name and type are compared: "sub" exists merely as the parent of other objects, and
    // this test never sets its change time.
    EXPECT_EQ(std::tie(root[0].name, root[0].type), std::tie("sub", D));
    EXPECT_EQ(std::tie(root[1].name, root[1].type), std::tie("kept", F));
    // Five different names lie in "sub" on the members. The three member names remain, each merged
    // from three copies into one entry, and the two pool names are dropped although member 3 holds
    // them as folders.
    EXPECT_EQ(list("sub").size(), 3u);
}

// Entries merge only when both name and type agree, so a folder and a file of one name are both
// listed, the folder first.
TEST_F(Listing, OneEntryPerNameAndTypeInNameSizeThenNameOrder)
{
    folder_at(1, "d/a");
    folder_at(2, "d/a");
    file_at(3, "d/a");
    file_at(1, "d/bb");
    file_at(2, "d/c");
    file_at(3, "d/Readme");
    file_at(2, "d/README"); // a different file on case-sensitive members
    // File, folder, file of one name: the file is listed once.
    file_at(1, "d/x");
    folder_at(2, "d/x");
    file_at(3, "d/x");
    // Ten objects become eight entries: the two folders "a" merge, and so do the two files "x".
    // Size decides before spelling, which puts "x" ahead of "bb". Among equal sizes the bytes
    // decide, so "README" precedes "Readme" because 'E' (0x45) is below 'e' (0x65).
    EXPECT_EQ(list("d"), (std::vector<Entry>{{"a", D, 5},
                                             {"a", F, 5},
                                             {"c", F, 5},
                                             {"x", D, 5},
                                             {"x", F, 5},
                                             {"bb", F, 5},
                                             {"README", F, 5},
                                             {"Readme", F, 5}}));
}

// Calls the merge directly, with neither pool nor members, so types that no real object has can be
// fed in.
TEST(MergedListing, EveryTypeIsKeptOncePerName)
{
    // One member's answer with a folder, an object of type 0 and another
    // folder of one name, as a damaged or hostile member may send it.
    qx_cp_attr_list list{};
    for (std::uint32_t type : {D, 0u, D, 0xFFFFFFFFu, F, 0xFFFFFFFFu, 0u}) {
        qx_cp_attr_info info{};
        // Only type and name are filled in. The change time stays 0 from the initialiser, which is
        // the 0 in each expected entry.
        info.object_type = type;
        info.name = "a";
        ASSERT_FALSE(qx_failed(qx_cp_attr_list_append(&list, &info)));
    }
    // The last field is the member's index, counted from 0; the chunk borrows the list's buffer.
    const vpcore_listing_chunk chunk{list.buffer, list.size, list.count, 0};
    vpcore_listing_entries merged;
    const qx_result r = create_complete_readdir_buffer({&chunk, 1}, vpcore_listing_rules{}, &merged);
    ASSERT_FALSE(qx_failed(r));
    // Seven records shrink to four, one for each distinct type. The order is not the order of
    // input: 0xFFFFFFFF was appended before the file type but is listed after it. Repeats are
    // dropped even when another type stood between them.
    EXPECT_EQ(decode(merged),
              (std::vector<Entry>{{"a", D, 0}, {"a", 0, 0}, {"a", F, 0}, {"a", 0xFFFFFFFFu, 0}}));
    // Freed only after the merged entries were decoded, since they refer to their records by
    // pointer.
    qx_cp_attr_list_free(&list);
}

TEST(MergedListing, TheOrderDoesNotDependOnTheOrderMembersListIn)
{
    // Members list in any order: by name, reversed (tmpfs lists the newest
    // first), or neither; over one answer or several. The merged listing is
    // the same, copies of one name chosen by the ambiguity rule.
    struct Named {
        const char* name;
        std::uint32_t type;
    };
    // "a" and "longname-1" are files on both members, so the rule has to choose a copy. "x" is a
    // folder on one and a file on the other, so both stay.
    const std::vector<Named> first_member = {
        {"a", F}, {"b", F}, {"x", D}, {"longname-1", F}, {"longname-2", F}};
    const std::vector<Named> second_member = {{"a", F}, {"c", F}, {"x", F}, {"longname-1", F}};
    enum class Way { by_name, reversed, shuffled };
    struct Case {
        const char* what;
        Way way;
        std::uint32_t answers; // per member
        std::uint32_t rule;
    };
    const Case cases[] = {
        {"by name", Way::by_name, 1, VPCORE_AMBIGUITY_SHOW_FIRST},
        {"reversed", Way::reversed, 1, VPCORE_AMBIGUITY_SHOW_FIRST},
        {"shuffled", Way::shuffled, 1, VPCORE_AMBIGUITY_SHOW_FIRST},
        {"reversed over two answers", Way::reversed, 2, VPCORE_AMBIGUITY_SHOW_FIRST},
        {"shuffled over two answers", Way::shuffled, 2, VPCORE_AMBIGUITY_SHOW_LATEST},
        {"reversed, latest", Way::reversed, 1, VPCORE_AMBIGUITY_SHOW_LATEST},
    };
    for (const Case& c : cases) {
        std::vector<qx_cp_attr_list> lists;
        std::vector<vpcore_listing_chunk> chunks;
        for (std::uint32_t m = 0; m < 2; ++m) {
            std::vector<Named> names = m == 0 ? first_member : second_member;
            if (c.way == Way::reversed)
                std::reverse(names.begin(), names.end());
            // A fixed rotation instead of a random shuffle, so each run sees the same input. The
            // first member lists x, longname-1, longname-2, a, b, which is neither sorted nor
            // reversed.
            if (c.way == Way::shuffled)
                std::rotate(names.begin(), names.begin() + 2, names.end());
            for (std::uint32_t part = 0; part < c.answers; ++part) {
                qx_cp_attr_list list{};
                // Integer bounds that cut the names into adjoining parts with no gap or overlap.
                // Five names over two answers give 0 to 2 and 2 to 5; with one answer the part is
                // the whole list.
                const std::size_t from = names.size() * part / c.answers;
                const std::size_t to = names.size() * (part + 1) / c.answers;
                for (std::size_t i = from; i < to; ++i) {
                    qx_cp_attr_info info{};
                    info.object_type = names[i].type;
                    info.change_time = m + 1; // the second member's copies are newer
                    info.name = names[i].name;
                    ASSERT_FALSE(qx_failed(qx_cp_attr_list_append(&list, &info)));
                }
                // The local list is not freed here. The copy in the vector stands for it from now
                // on and is freed at the end of the case, after the merge and the decode have used
                // its buffer.
                lists.push_back(list);
            }
        }
        // Lists were added member by member, so dividing by the answers per member gives back the
        // member's index: with two answers, lists 0 and 1 are member 0, lists 2 and 3 are member
        // 1.
        for (std::size_t i = 0; i < lists.size(); ++i)
            chunks.push_back({lists[i].buffer, lists[i].size, lists[i].count, std::uint32_t(i / c.answers)});
        vpcore_listing_rules rules;
        rules.ambiguity_resolution = c.rule;
        vpcore_listing_entries merged;
        ASSERT_FALSE(qx_failed(create_complete_readdir_buffer(chunks, rules, &merged))) << c.what;
        // The change time tells which copy won: 1 is the first member's, 2 the second's. Only
        // names that are files on both members depend on the rule; the folder "x" keeps time 1 and
        // the file "x" time 2 under either.
        const std::uint32_t shared = c.rule == VPCORE_AMBIGUITY_SHOW_LATEST ? 2 : 1;
        EXPECT_EQ(decode(merged), (std::vector<Entry>{{"a", F, shared},
                                                      {"b", F, 1},
                                                      {"c", F, 2},
                                                      {"x", D, 1},
                                                      {"x", F, 2},
                                                      {"longname-1", F, shared},
                                                      {"longname-2", F, 1}}))
            << c.what;
        for (auto& list : lists)
            qx_cp_attr_list_free(&list);
    }
}

// For "b" the times 100, 200 and 150 make the rules differ: the first member's copy has 100, the
// latest is member 2's with 200. The two copies of "same" are equally old and must still give one
// entry.
TEST_F(Listing, AmbiguityRuleChoosesWhichCopyIsListed)
{
    file_at(1, "d/b", 100);
    file_at(2, "d/b", 200);
    file_at(3, "d/b", 150);
    file_at(1, "d/same", 300);
    file_at(3, "d/same", 300);
    struct Case {
        std::uint32_t rule;
        std::vector<Entry> expected;
    };
    for (const Case& c : {Case{VPCORE_AMBIGUITY_SHOW_FIRST, {{"b", F, 100}, {"same", F, 300}}},
                          Case{VPCORE_AMBIGUITY_SHOW_LATEST, {{"b", F, 200}, {"same", F, 300}}}}) {
        pool->settings.ambiguity_resolution = c.rule;
        EXPECT_EQ(list("d"), c.expected) << c.rule;
    }
    // Opened while the rule is still a known one, so the refusal below comes from building the
    // listing and not from the open.
    vpcore_pool_file* f = open_file("d");
    pool->settings.ambiguity_resolution = 3;
    EXPECT_TRUE(qx_is_code(create_readdir_cache(pool, f, &table, nullptr), QX_CODE_INVALID_ARGUMENT));
    // A refused rule must leave the cache empty, with no partly merged entries in it.
    EXPECT_TRUE(f->listing_cache.empty());
}

// Names fold only if every member of the pool folds case. The merged entry then keeps the spelling
// and time of member 1's copy.
TEST_F(Listing, NamesThatDifferByCaseMergeWhenEveryMemberFoldsCase)
{
    file_at(1, "Readme", 10);
    file_at(2, "README", 20);
    for (auto& e : pool->native_volumes->entries)
        e.case_insensitive = true;
    EXPECT_EQ(list(""), (std::vector<Entry>{{"Readme", F, 10}}));
    // Member 3 holds neither file, yet its being case-sensitive is enough to keep the two
    // spellings apart.
    pool->native_volumes->entries[2].case_insensitive = false;
    EXPECT_EQ(list("").size(), 2u);
}

// Seven files over three members give member 1 three files and the others two each. With batches
// of two, member 1 needs a second batch, while the others fill one exactly, so both ways for a
// member's list to end are covered.
TEST_F(Listing, SmallMemberBatchesAndEmptyFolders)
{
    for (int i = 0; i < 7; ++i)
        file_at(1 + i % 3, "d/f" + std::to_string(i));
    folder_at(2, "e");
    for (std::uint32_t m = 1; m <= 3; ++m)
        members.set_list_batch(member_id(m), 2);
    EXPECT_EQ(list("d").size(), 7u);
    EXPECT_TRUE(list("e").empty());
}

// Member 1 can list its part before member 2 fails. Neither that part nor a position within a
// member's list may survive the failure.
TEST_F(Listing, EnumerateFailureLeavesNoCache)
{
    file_at(1, "d/a");
    file_at(2, "d/b");
    vpcore_pool_file* f = open_file("d");
    members.inject(member_id(2), SinkOp::enumerate, std::nullopt, qx_error(QX_CODE_IO_ERROR));
    EXPECT_TRUE(qx_is_code(create_readdir_cache(pool, f, &table, nullptr), QX_CODE_IO_ERROR));
    EXPECT_TRUE(f->listing_cache.empty());
    // The next try lists every member from its start again.
    members.clear_injections();
    EXPECT_FALSE(qx_failed(create_readdir_cache(pool, f, &table, nullptr)));
    EXPECT_EQ(f->listing_cache.entries.size(), 2u);
    // A second build over a filled cache replaces it: the count stays 2 instead of growing to 4.
    EXPECT_FALSE(qx_failed(create_readdir_cache(pool, f, &table, nullptr)));
    EXPECT_EQ(f->listing_cache.entries.size(), 2u);
}

// Reads a listing page by page the way a caller would: ask for up to ten entries from a position,
// take what came, move on by that many, and stop when a page is empty.
TEST_F(Listing, HandsOutWholeRecordsByEntryPosition)
{
    for (int i = 0; i < 25; ++i)
        file_at(1 + i % 3, "d/name" + std::to_string(100 + i));
    vpcore_pool_file* f = open_file("d");
    ASSERT_FALSE(qx_failed(create_readdir_cache(pool, f, &table, nullptr)));
    const std::span<const vpcore_listing_entry> cache(f->listing_cache.entries);
    std::vector<Entry> paged;
    std::uint32_t position = 0;
    for (;;) {
        // The count goes in as the limit and comes out as the number handed over, so it must be
        // set again before each call. Left alone, a short page would become the limit of the next
        // one.
        std::uint32_t count = 10;
        std::uint64_t size = 0;
        void* buffer = nullptr;
        ASSERT_FALSE(qx_failed(create_readdir_buffer(cache, position, &count, &size, &buffer)));
        if (count == 0) {
            EXPECT_EQ(buffer, nullptr);
            break;
        }
        EXPECT_LE(count, 10u);
        const auto part = decode(static_cast<std::uint8_t*>(buffer), size);
        EXPECT_EQ(part.size(), count); // whole records only
        paged.insert(paged.end(), part.begin(), part.end());
        // Each page that holds entries is a buffer the caller owns and has to free. An empty page
        // allocates nothing, so leaving the loop early leaks nothing.
        qx_memory_deallocate(buffer);
        position += count;
    }
    // Joined together, the pages must equal the whole listing, so an entry repeated or skipped at
    // a page border fails here.
    EXPECT_EQ(paged, decode(cache));
    EXPECT_EQ(position, cache.size());

    // Position 25, just past the last of the 25 entries, is a valid end: the call succeeds with no
    // entries and overwrites the size, which starts at 1 to show that. Position 26 is an error.
    // For an empty listing, position 0 is already the end.
    std::uint32_t count = 10;
    std::uint64_t size = 1;
    void* buffer = nullptr;
    EXPECT_FALSE(qx_failed(create_readdir_buffer(cache, position, &count, &size, &buffer)));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(size, 0u);
    count = 10;
    EXPECT_TRUE(qx_is_code(create_readdir_buffer(cache, position + 1, &count, &size, &buffer),
                           QX_CODE_INVALID_ARGUMENT));
    count = 10;
    EXPECT_FALSE(qx_failed(create_readdir_buffer({}, 0, &count, &size, &buffer)));
    EXPECT_EQ(count, 0u);
}

// One pool file taken through its life in order, each step starting from the state the last one
// left: unchanged, new generation, recheck after a while, a member that is not local, forced, and
// gone everywhere.
TEST_F(Listing, FolderRevalidationFollowsTheGenerationAndMemberTypes)
{
    folder_at(1, "d");
    vpcore_pool_file* f = open_file("d");
    ASSERT_EQ(f->native_files.size(), 1u);
    EXPECT_TRUE(qx_is_code(qx_vpcore_handle_needs_revalidate(pool, f), QX_CODE_NO));
    folder_at(3, "d"); // appears on member 3 underneath: not looked for again at once
    EXPECT_TRUE(qx_is_code(qx_vpcore_pool_dir_smart_revalidate(pool, &table, f), QX_CODE_GENERIC));
    EXPECT_EQ(f->native_files.size(), 1u);

    // Raising the generation is what makes the open folder look at its members again; the
    // revalidation below then finds member 3's copy.
    qx_vpcore_update_pool_generation_number(pool);
    EXPECT_TRUE(qx_is_code(qx_vpcore_handle_needs_revalidate(pool, f), QX_CODE_YES));
    const auto kept_handle = f->native_files[0].handle.object;
    EXPECT_FALSE(qx_failed(qx_vpcore_pool_dir_smart_revalidate(pool, &table, f)));
    ASSERT_EQ(f->native_files.size(), 2u);
    EXPECT_EQ(f->native_files[0].handle.object, kept_handle); // local member: kept as it was
    // Native files stay in member order, so the copy found on member 3 follows member 1's.
    EXPECT_EQ(member_of(f->native_files[1]), 3u);
    EXPECT_TRUE(qx_is_code(qx_vpcore_handle_needs_revalidate(pool, f), QX_CODE_NO));

    // Made on member 2 underneath, generation unchanged: the folder in use
    // takes that copy once its last look is a recheck period old, and keeps
    // the others as they are.
    folder_at(2, "d");
    EXPECT_FALSE(qx_failed(qx_vpcore_pool_dir_smart_revalidate(pool, &table, f)));
    EXPECT_EQ(f->native_files.size(), 2u);
    // Moves the time of the last look back by one period instead of sleeping, so the recheck falls
    // due without slowing the test.
    f->copies_checked_at -= VPCORE_FOLDER_COPIES_RECHECK_NS; // as a second later
    members.clear_calls();
    EXPECT_FALSE(qx_failed(qx_vpcore_pool_dir_smart_revalidate(pool, &table, f)));
    ASSERT_EQ(f->native_files.size(), 3u);
    EXPECT_EQ(member_of(f->native_files[1]), 2u);
    EXPECT_EQ(f->native_files[0].handle.object, kept_handle);
    EXPECT_EQ(members.calls(SinkOp::open).size(), 1u); // only member 2, which had none
    members.erase(member_id(2), "d");
    EXPECT_FALSE(qx_failed(qx_vpcore_revalidate_pool_handle(pool, &table, f, 1)));
    ASSERT_EQ(f->native_files.size(), 2u);

    // A member that is not local makes folders revalidate at every use.
    pool->native_volumes->entries[1].type = 2;
    // Member 2 holds no copy of the folder by now, and the generation was not raised again. Its
    // type alone turns the answer to yes, and it is put back so the later steps run with local
    // members only.
    EXPECT_TRUE(qx_is_code(qx_vpcore_handle_needs_revalidate(pool, f), QX_CODE_YES));
    pool->native_volumes->entries[1].type = 1;

    // Forced: every member's folder is closed and opened afresh.
    members.clear_calls();
    EXPECT_FALSE(qx_failed(qx_vpcore_revalidate_pool_handle(pool, &table, f, 1)));
    EXPECT_EQ(members.calls(SinkOp::close).size(), 2u + 1u); // the old objects, then the resolution's probe
    ASSERT_EQ(f->native_files.size(), 2u);
    EXPECT_NE(f->native_files[0].handle.object, kept_handle);

    // Gone from every member: stale.
    members.erase(member_id(1), "d");
    members.erase(member_id(3), "d");
    EXPECT_TRUE(qx_is_code(qx_vpcore_revalidate_pool_handle(pool, &table, f, 1), QX_CODE_STALE));
    // Left as it was; its member objects answer QX_CODE_STALE themselves.
    EXPECT_TRUE(vpcore_pool_file_is_valid(f));

    // Other pool files are not smart-revalidated.
    file_at(2, "plain");
    vpcore_pool_file* plain = open_file("plain");
    EXPECT_TRUE(
        qx_is_code(qx_vpcore_pool_dir_smart_revalidate(pool, &table, plain), QX_CODE_NOTHING_TO_REVALIDATE));
}

} // namespace
