// The pool sink's own rules: the search-index folder kept apart from the
// members' ones, the members' volume icons hidden at the root, capability
// flags, named streams, the extension tables, the connection's hold on the
// pool, refused null handles and the pool's volume totals.
#include <algorithm>

#include "pool_sink_fixture.h"

namespace {

using namespace talvek::vpcore::test::pool_sink;

class PoolSinkRules : public PoolSinkTest {
  protected:
    void SetUp() override
    {
        PoolSinkTest::SetUp();
        build();
    }
};

TEST_F(PoolSinkRules, SearchIndexFolderIsStoredUnderItsOwnName)
{
    // Created by a path from the root: the mapping comes before placement.
    ASSERT_EQ(create(".Spotlight-V100/store.db"), qx_success());
    const auto on = holders(".Spotlight-V100_Talvek/store.db");
    ASSERT_EQ(on.size(), 1u);
    EXPECT_TRUE(holders(".Spotlight-V100").empty());

    // Opened by the shown name, it reports the shown name.
    qx_cp_handle folder = must_open(".Spotlight-V100");
    qx_cp_attr* record = nullptr;
    ASSERT_EQ(qx_cp_get_attr(sink, volume, nullptr, &record, folder), qx_success());
    EXPECT_EQ(record->record_size, QX_CP_ATTR_BASE_SIZE + 16);
    EXPECT_EQ(record->name_size, 16u);
    qx_cp_attr_info info{};
    std::uint64_t size = 0;
    ASSERT_EQ(qx_cp_attr_decode(record, record->record_size, &info, &size), qx_success());
    EXPECT_STREQ(info.name, ".Spotlight-V100");
    qx_memory_deallocate(record);

    // A child by name under a parent handle is mapped too.
    qx_cp_handle root = must_open("");
    qx_cp_handle again;
    ASSERT_EQ(open(".Spotlight-V100", &again, QX_CP_OPEN_READ, root), qx_success());
    qx_cp_handle db;
    EXPECT_EQ(open("store.db", &db, QX_CP_OPEN_READ, again), qx_success());

    // The listing never shows the stored folder.
    const auto shown = list("");
    EXPECT_EQ(std::count(shown.begin(), shown.end(), ".Spotlight-V100_Talvek"), 0);
}

TEST_F(PoolSinkRules, OnlyTheExactFolderNameIsMapped)
{
    // Case matters, and a name that merely contains the folder name keeps it:
    // the file must be found again under the name it was created with.
    members.put_folder(member_id(1), ".spotlight-v100");
    qx_cp_handle lower;
    EXPECT_EQ(open(".spotlight-v100", &lower), qx_success());
    for (const char* name : {"notes.Spotlight-V100", ".Spotlight-V100x", "a/b.Spotlight-V100/c"}) {
        ASSERT_EQ(create(name), qx_success()) << name;
        EXPECT_EQ(holders(name).size(), 1u) << name;
        qx_cp_handle h;
        EXPECT_EQ(open(name, &h), qx_success()) << name;
    }
    // A deeper component with the name is mapped where it stands.
    ASSERT_EQ(create("deep/.Spotlight-V100/x"), qx_success());
    EXPECT_EQ(holders("deep/.Spotlight-V100_Talvek/x").size(), 1u);
}

TEST_F(PoolSinkRules, VolumeIconIsHiddenOnlyAtTheRoot)
{
    members.put_file(member_id(2), ".VolumeIcon.icns", "icon");
    members.put_file(member_id(2), "sub/.VolumeIcon.icns", "not the volume's");
    qx_cp_handle h;
    for (const std::string& path :
         {std::string(".VolumeIcon.icns"), std::string("\x01\x01.VolumeIcon.icns")}) {
        EXPECT_TRUE(is_code(qx_cp_open(sink, volume, nullptr, path.c_str(), QX_CP_OPEN_READ, &h, kNoObject),
                            QX_CODE_DOES_NOT_EXIST));
    }
    qx_cp_handle root = must_open("");
    EXPECT_TRUE(is_code(open(".VolumeIcon.icns", &h, QX_CP_OPEN_READ, root), QX_CODE_DOES_NOT_EXIST));
    qx_cp_handle sub = must_open("sub");
    ASSERT_EQ(open(".VolumeIcon.icns", &h, QX_CP_OPEN_READ, sub), qx_success());
    EXPECT_EQ(read(h), "not the volume's");
    EXPECT_EQ(open("sub/.VolumeIcon.icns", &h, QX_CP_OPEN_READ), qx_success());
    const auto shown = list("");
    EXPECT_EQ(std::count(shown.begin(), shown.end(), ".VolumeIcon.icns"), 0);
}

TEST_F(PoolSinkRules, CapabilityFlagNeedsEveryMember)
{
    EXPECT_EQ(pool->extension_flags & QX_CP_EXTENSION_FLAG_EATTR, 0);
    // The second member refuses: its answer comes back, the flag stays clear.
    const qx_result refusal = qx_error(QX_CODE_GENERIC);
    members.inject(member_id(2), SinkOp::volume_check_extension, "eattr", refusal, 1);
    EXPECT_EQ(qx_cp_volume_check_extension(sink, volume, "eattr"), refusal);
    EXPECT_EQ(pool->extension_flags & QX_CP_EXTENSION_FLAG_EATTR, 0);
    EXPECT_EQ(members.calls(SinkOp::volume_check_extension, member_id(3)).size(), 0u);

    EXPECT_EQ(qx_cp_volume_check_extension(sink, volume, "eattr"), qx_success());
    EXPECT_EQ(pool->extension_flags & QX_CP_EXTENSION_FLAG_EATTR, QX_CP_EXTENSION_FLAG_EATTR);
    EXPECT_EQ(qx_cp_volume_check_extension(sink, volume, "symlink"), qx_success());
    EXPECT_EQ(pool->extension_flags & QX_CP_EXTENSION_FLAG_SYMLINK, QX_CP_EXTENSION_FLAG_SYMLINK);

    // "mac" has no form here; unknown names are refused; neither asks a member.
    members.clear_calls();
    for (const char* name : {"mac", "MAC", "eattrs", ""})
        EXPECT_TRUE(is_code(qx_cp_volume_check_extension(sink, volume, name), QX_CODE_GENERIC)) << name;
    EXPECT_TRUE(members.calls(SinkOp::volume_check_extension).empty());
    EXPECT_EQ(pool->extension_flags & QX_CP_EXTENSION_FLAG_MAC, 0);
}

TEST_F(PoolSinkRules, StreamRequestsNeedTheStreamFlag)
{
    members.put_file(member_id(1), "f", "x");
    CallContext call;
    ASSERT_EQ(qx_cp_context_set_string(call.get(), QX_CP_STREAM_EXTENSION_CP_CONTEXT_KEY_STREAM_NAME,
                                       QX_CP_RESOURCE_FORK_STREAM_NAME),
              qx_success());
    members.clear_calls();
    EXPECT_TRUE(is_code(create("f", QX_CP_OBJECT_FILE, call.get()), QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(members.calls(SinkOp::create).empty());
    qx_cp_handle f = must_open("f");
    std::uint32_t count = 8;
    std::uint64_t size = 0;
    void* buffer = nullptr;
    EXPECT_TRUE(is_code(qx_cp_enumerate(sink, volume, call.get(), &count, &size, &buffer, f),
                        QX_CODE_INVALID_ARGUMENT));
    EXPECT_EQ(buffer, nullptr);

    // With the flag the same requests reach the member that holds the object.
    ASSERT_EQ(qx_cp_volume_check_extension(sink, volume, "stream"), qx_success());
    EXPECT_EQ(create("f", QX_CP_OBJECT_FILE, call.get()), qx_success());
    EXPECT_TRUE(members.resource_fork(member_id(1), "f").has_value());
    count = 8;
    EXPECT_TRUE(qx_succeeded(qx_cp_enumerate(sink, volume, call.get(), &count, &size, &buffer, f)));
    qx_memory_deallocate(buffer);
}

TEST_F(PoolSinkRules, EattrTableIsFetchedFromTheMembersOnce)
{
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(qx_cp_get_extension(sink, "eattr", &first), qx_success());
    ASSERT_EQ(qx_cp_get_extension(sink, "eattr", &second), qx_success());
    EXPECT_NE(first, second); // each caller owns its table
    EXPECT_EQ(members.calls(SinkOp::get_extension).size(), 1u);
    // The first table still works after the second was handed out and freed.
    qx_memory_deallocate(second);
    members.put_eattr(member_id(1), "", "user.k", "v");
    qx_cp_handle root = must_open("");
    auto* eattr = static_cast<qx_cp_eattr_sink*>(first);
    std::uint64_t size = 0;
    EXPECT_EQ(eattr->get_eattr(eattr->context, volume, nullptr, "user.k", QX_CP_MEMTYPE_KERNEL, nullptr, root,
                               &size),
              qx_success());
    EXPECT_EQ(size, 1u);
    qx_memory_deallocate(first);

    // "mac" and unknown names: QX_CODE_GENERIC, and the members are not asked.
    members.clear_calls();
    void* table = nullptr;
    EXPECT_TRUE(is_code(qx_cp_get_extension(sink, "mac", &table), QX_CODE_GENERIC));
    EXPECT_TRUE(is_code(qx_cp_get_extension(sink, "stream", &table), QX_CODE_GENERIC));
    EXPECT_EQ(table, nullptr);
    EXPECT_TRUE(members.calls(SinkOp::get_extension).empty());
}

TEST_F(PoolSinkRules, FailedFetchOfTheMembersTableIsRetriedLater)
{
    const qx_result refusal = qx_errno_to_result(EIO);
    members.inject(std::nullopt, SinkOp::get_extension, "eattr", refusal, 1);
    void* table = nullptr;
    EXPECT_EQ(qx_cp_get_extension(sink, "eattr", &table), refusal);
    EXPECT_EQ(table, nullptr);
    ASSERT_EQ(qx_cp_get_extension(sink, "eattr", &table), qx_success());
    qx_memory_deallocate(table);
}

TEST_F(PoolSinkRules, OperationsOnNoObjectAreRefused)
{
    qx_cp_buffer buffer{QX_CP_MEMTYPE_KERNEL, 0, 0, 16};
    std::uint64_t got = 0;
    std::uint32_t count = 1;
    std::uint64_t size = 0;
    void* list = nullptr;
    qx_cp_attr* record = nullptr;
    const std::vector<std::pair<const char*, qx_result>> cases = {
        {"read", qx_cp_read(sink, volume, nullptr, 0, &buffer, &got, kNoObject)},
        {"write", qx_cp_write(sink, volume, nullptr, 0, &buffer, kNoObject)},
        {"close", qx_cp_close(sink, volume, nullptr, kNoObject)},
        {"remove", qx_cp_remove(sink, volume, nullptr, kNoObject)},
        {"get_attr", qx_cp_get_attr(sink, volume, nullptr, &record, kNoObject)},
        {"set_attr", qx_cp_set_attr(sink, volume, nullptr, 0, nullptr, kNoObject)},
        {"enumerate", qx_cp_enumerate(sink, volume, nullptr, &count, &size, &list, kNoObject)},
        {"rewind", qx_cp_rewind(sink, volume, nullptr, kNoObject)},
        {"rename", qx_cp_rename(sink, volume, nullptr, "x", 0, kNoObject, kNoObject)},
    };
    for (const auto& [op, r] : cases)
        EXPECT_TRUE(is_code(r, QX_CODE_INVALID_ARGUMENT)) << op << " " << std::hex << r;
    EXPECT_TRUE(members.calls(SinkOp::read).empty());
    EXPECT_EQ(buffer.address, 0u);
}

TEST_F(PoolSinkRules, ConnectionHoldsThePoolUntilDisconnect)
{
    const QXGUID g = the_pool_guid();
    EXPECT_TRUE(is_code(qx_vpcore_remove_pool(sink, &g), QX_CODE_BUSY));
    // An unknown pool is not served.
    QXGUID other = g;
    other.bytes[0] ^= 1;
    qx_cp_volume_handle v = nullptr;
    qx_cp_vol_properties* properties = nullptr;
    EXPECT_TRUE(is_code(qx_cp_volume_connect(sink, other.bytes, nullptr, g.bytes, &v, &properties),
                        QX_CODE_VOLUME_NOT_FOUND));
    EXPECT_EQ(v, nullptr);

    // Disconnect with objects still open closes them on the members.
    members.put_file(member_id(3), "open.txt", "x");
    qx_cp_handle left_open;
    ASSERT_EQ(qx_cp_open(sink, volume, nullptr, "open.txt", QX_CP_OPEN_READ, &left_open, kNoObject),
              qx_success());
    EXPECT_GT(members.open_handles(), 0u);
    EXPECT_EQ(qx_cp_volume_disconnect(sink, volume, nullptr), qx_success());
    volume = nullptr;
    EXPECT_EQ(members.open_handles(), 0u);
    for (std::uint32_t id : {1u, 2u, 3u})
        EXPECT_EQ(members.connections(member_id(id)), 0u);

    // A refused member connect leaves nothing connected and no hold behind.
    members.inject(member_id(3), SinkOp::volume_connect, std::nullopt, qx_errno_to_result(EIO), 1);
    EXPECT_EQ(connect(), qx_errno_to_result(EIO));
    for (std::uint32_t id : {1u, 2u, 3u})
        EXPECT_EQ(members.connections(member_id(id)), 0u);
    volume = nullptr;
    ASSERT_EQ(connect(), qx_success()); // TearDown disconnects and removes
}

TEST_F(PoolSinkRules, VolumeTotalsAreBytesOfAllMembers)
{
    members.set_space(member_id(1), 100, 10);
    members.set_space(member_id(2), 300, 30);
    members.set_space(member_id(3), 5000, 0);
    qx_cp_vol_attr* record = nullptr;
    ASSERT_EQ(qx_cp_get_vol_attr(sink, volume, nullptr, &record), qx_success());
    std::uint64_t total = 0, free_bytes = 0;
    const qx_char* name = nullptr;
    ASSERT_EQ(qx_cp_vol_attr_decode(record, record->record_size, &total, &free_bytes, &name), qx_success());
    EXPECT_EQ(total, 5400u);
    EXPECT_EQ(free_bytes, 40u);
    EXPECT_STREQ(name, "Pool");
    qx_memory_deallocate(record);
    EXPECT_TRUE(is_code(qx_cp_set_vol_attr(sink, volume, nullptr, QX_CP_VOL_ATTR_SELECT_NAME, nullptr),
                        QX_CODE_ACCESS_DENIED));
}

// The pool lists, maps and reports names exactly unless every member folds
// case (the Linux rule), as the members report it when the pool connects.
class PoolSinkCaseRule : public PoolSinkTest {};

TEST_F(PoolSinkCaseRule, NamesFoldOnlyWhenEveryMemberFoldsCase)
{
    struct Case {
        const char* what;
        std::vector<bool> case_sensitive; // per member
        bool folds;
    };
    const Case cases[] = {
        {"every member folds case", {false, false, false}, true},
        {"one member is exact", {false, true, false}, false},
        {"every member is exact", {true, true, true}, false},
    };
    std::uint32_t first = 1; // each case gets members of its own
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (sink != nullptr) {
            TearDown();
            sink = nullptr;
            volume = nullptr;
            pool = nullptr;
            SetUp();
        }
        PoolSetup setup;
        setup.members.clear();
        for (std::uint32_t i = 0; i < 3; ++i)
            setup.members.emplace_back(first + i, 90, "", c.case_sensitive[i]);
        build(setup);
        members.put_file(member_id(first), "Readme", "one");
        members.put_file(member_id(first + 1), "README", "two");
        first += 3;

        EXPECT_EQ(list("").size(), c.folds ? 1u : 2u);
        std::uint64_t lower = 0, upper = 0;
        ASSERT_EQ(qx_object_id_map_get_id_by_path(pool->id_map, "Readme", &lower), qx_success());
        ASSERT_EQ(qx_object_id_map_get_id_by_path(pool->id_map, "README", &upper), qx_success());
        EXPECT_EQ(lower == upper, c.folds) << "one id for both spellings only when names fold";
        EXPECT_EQ((pool_flags & QX_CP_VOL_CASE_SENSITIVE) == 0, c.folds);
    }
}

} // namespace
