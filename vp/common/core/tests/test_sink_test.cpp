// Contract of the in-memory member sink that the pool-core tests run on: it
// must answer through the sink table exactly as a member sink does, or the
// pool-core tests prove nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cp/qx_cp_context.h"
#include "cp/qx_cp_records.h"
#include "cp/qx_cp_sink.h"
#include "cp_testing/sink_table_calls.h"
#include "numbered_name.h"
#include "qx/qx_memory.h"
#include "qx/qx_uio.h"
#include "vpcore_testing/memory_member_sink.h"

namespace {

using talvek::vpcore::test::numbered;
using talvek::vpcore::testing::member_id;
using talvek::vpcore::testing::MemberId;
using talvek::vpcore::testing::MemberOptions;
using talvek::vpcore::testing::MemoryMemberSink;
using talvek::vpcore::testing::ObjectKind;
using talvek::vpcore::testing::ObjectTimes;
using talvek::vpcore::testing::SinkOp;

// As a parent, the null handle makes a name count as a full path from the member's root. As the
// starting value of an output handle, it shows that a failed open handed nothing over.
const qx_cp_handle kNull = qx_g_handle_invalid_value;

// The two vectors run in parallel: list_once appends to both for each record, so names[i] belongs
// to info[i]. The name is kept as a copy because the buffer it was read from is freed before
// list_once returns.
struct Records {
    std::vector<qx_cp_attr_info> info;
    std::vector<std::string> names;
};

// A sink with members, connected through its C table, and a call context.
class TestSink : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so no test creates a context
        // without the context system being up.
        ASSERT_TRUE(qx_succeeded(qx_cp_context_init()));
        table = sink.table();
    }
    // Contexts and connections are cleaned up here from the two lists, but handles are the test's
    // own to close: the count below fails a test that leaves one open. The context system goes
    // down last, after the contexts created under it are destroyed.
    void TearDown() override
    {
        for (auto* ctx : contexts)
            qx_cp_context_destroy(ctx);
        // There is one entry per successful connect, so a member connected twice is disconnected
        // twice. A test that disconnects by itself must take the entry out of the list, or the
        // same connection would be dropped again here.
        for (auto& [volume, id] : connected)
            qx_cp_volume_disconnect(&table, volume, nullptr);
        EXPECT_EQ(sink.open_handles(), 0u) << "a test leaked handles";
        qx_cp_context_uninit();
    }

    // A failed add_member is recorded with EXPECT and not ASSERT, because ASSERT returns without a
    // value and cannot be used in a function that returns a handle. The same holds for the other
    // helpers here that return something.
    qx_cp_volume_handle add(const MemberId& id, const MemberOptions& o = {})
    {
        EXPECT_TRUE(qx_succeeded(sink.add_member(id, o)));
        return connect(id);
    }
    // Connects through the C table and remembers the volume for TearDown. A failed connect returns
    // null and is not remembered, so TearDown disconnects only what was really connected. A test
    // that needs the result code must call qx_cp_volume_connect itself.
    qx_cp_volume_handle connect(const MemberId& id, std::uint32_t* flags = nullptr,
                                std::string* type = nullptr)
    {
        qx_cp_volume_handle v = talvek::cp::test::connect_volume(&table, id, member_id(999), flags, type);
        if (v == nullptr)
            return nullptr;
        connected.emplace_back(v, id);
        return v;
    }
    // The fixture owns the context and destroys it in TearDown, so a test may use it until its end
    // and must not destroy it.
    qx_cp_context context()
    {
        qx_cp_context ctx = nullptr;
        EXPECT_TRUE(qx_succeeded(qx_cp_context_create(&ctx)));
        contexts.push_back(ctx);
        return ctx;
    }
    // With this context, open and create address the resource fork of the named file and not the
    // file itself. The same context can be passed to several calls, as NamedStreams does.
    qx_cp_context stream_context()
    {
        qx_cp_context ctx = context();
        qx_cp_context_set_string(ctx, QX_CP_STREAM_EXTENSION_CP_CONTEXT_KEY_STREAM_NAME,
                                 QX_CP_RESOURCE_FORK_STREAM_NAME);
        return ctx;
    }

    // Returns the raw result, so a test can check for an exact error code. The handle is set to
    // null first: callers pass an uninitialised one, and a call that fails without touching it
    // must not leave a random value behind. A null name means the parent's own object, or the
    // member's root when there is no parent either.
    qx_result open(qx_cp_volume_handle v, const char* name, qx_cp_handle* h, qx_cp_handle parent = kNull,
                   std::uint32_t flags = QX_CP_OPEN_READ_WRITE, qx_cp_context ctx = nullptr)
    {
        *h = kNull;
        return qx_cp_open(&table, v, ctx, name, flags, h, parent);
    }
    // For opens that are a precondition of the test. A failure is recorded but the test goes on,
    // with whatever open left in the handle, which is null unless the call wrote to it.
    qx_cp_handle must_open(qx_cp_volume_handle v, const char* name, qx_cp_handle parent = kNull,
                           std::uint32_t flags = QX_CP_OPEN_READ_WRITE)
    {
        qx_cp_handle h;
        qx_result r = open(v, name, &h, parent, flags);
        EXPECT_TRUE(qx_succeeded(r)) << (name ? name : "(root)") << " " << std::hex << r;
        return h;
    }
    void close(qx_cp_volume_handle v, qx_cp_handle h)
    {
        EXPECT_TRUE(qx_succeeded(qx_cp_close(&table, v, nullptr, h)));
    }

    // The context matters for symbolic links: the call puts the link text into it, where
    // AttributesAndLinkText picks it up.
    qx_cp_attr_info attr(qx_cp_volume_handle v, qx_cp_handle h, std::string* name = nullptr,
                         qx_cp_context ctx = nullptr)
    {
        qx_cp_attr_info info{};
        qx_result r = talvek::cp::test::get_attributes(&table, v, ctx, h, &info, name);
        EXPECT_TRUE(qx_succeeded(r)) << std::hex << r;
        return info;
    }

    // One enumerate call: its result and records.
    qx_result list_once(qx_cp_volume_handle v, qx_cp_handle h, std::uint32_t want, Records* out,
                        qx_cp_context ctx = nullptr)
    {
        // Goes in as the largest number of records wanted and comes back as the number delivered,
        // which is checked against the records really found in the buffer.
        std::uint32_t count = want;
        std::uint64_t size = 0;
        void* buffer = nullptr;
        qx_result r = qx_cp_enumerate(&table, v, ctx, &count, &size, &buffer, h);
        // On failure nothing is appended to out and no buffer is freed.
        if (qx_failed(r))
            return r;
        std::uint64_t offset = 0;
        qx_cp_attr_info info{};
        std::uint32_t seen = 0;
        // The walk stops in the same way at a broken record and at the regular end. The two checks
        // after it tell them apart: every announced record must have been seen, and the offset
        // must stand exactly at the end of the buffer, with no bytes left over.
        for (;;) {
            qx_result next = qx_cp_attr_next(buffer, size, &offset, &info);
            if (qx_failed(next) || qx_is_code(next, QX_CODE_NO_MORE_ENTRIES))
                break;
            out->names.emplace_back(info.name);
            // The name has been copied by now. The stored record must not keep a pointer that
            // could outlast the buffer freed below.
            info.name = nullptr;
            out->info.push_back(info);
            ++seen;
        }
        EXPECT_EQ(seen, count);
        EXPECT_EQ(offset, size);
        qx_memory_deallocate(buffer);
        // A successful result still carries information: the end of a listing is a success with
        // QX_CODE_NO_MORE_ENTRIES, and it can come together with the last records.
        return r;
    }

    std::string read_all(qx_cp_volume_handle v, qx_cp_handle h)
    {
        return talvek::cp::test::read_content(&table, v, h);
    }
    qx_result write(qx_cp_volume_handle v, qx_cp_handle h, std::uint64_t offset, const std::string& data)
    {
        return talvek::cp::test::write_content(&table, v, h, offset, data);
    }

    MemoryMemberSink sink;
    qx_cp_sink table{};
    std::vector<std::pair<qx_cp_volume_handle, MemberId>> connected;
    std::vector<qx_cp_context> contexts;
    const MemberId m1 = member_id(1);
    const MemberId m2 = member_id(2);
};

TEST_F(TestSink, ConnectReportsTheMembersPropertiesAndCountsConnections)
{
    struct Case {
        MemberOptions options;
        std::uint32_t flags;
    };
    MemberOptions insensitive;
    insensitive.case_sensitive = false;
    MemberOptions ro_journaled;
    ro_journaled.read_only = true;
    ro_journaled.journaled = true;
    ro_journaled.fs_type = "ext4";
    const Case cases[] = {
        {MemberOptions{}, QX_CP_VOL_CASE_SENSITIVE | QX_CP_VOL_CASE_PRESERVING},
        {insensitive, QX_CP_VOL_CASE_PRESERVING},
        {ro_journaled,
         QX_CP_VOL_CASE_SENSITIVE | QX_CP_VOL_CASE_PRESERVING | QX_CP_VOL_READ_ONLY | QX_CP_VOL_JOURNALED},
    };
    // The cases take the ids 10, 11 and 12, which stay clear of m1 and m2 (1 and 2) and of the
    // unknown member 77 used further down.
    std::uint64_t n = 10;
    for (const auto& c : cases) {
        MemberId id = member_id(n++);
        ASSERT_TRUE(qx_succeeded(sink.add_member(id, c.options)));
        std::uint32_t flags = 0;
        std::string type;
        connect(id, &flags, &type);
        // The whole flag word is compared, so a bit too many fails just as a missing one does.
        EXPECT_EQ(flags, c.flags);
        EXPECT_EQ(type, c.options.fs_type);
    }

    // Unknown volume: 11. Remove follows the connection count.
    const MemberId unknown = member_id(77);
    qx_cp_volume_handle v = nullptr;
    qx_cp_vol_properties* props = nullptr;
    // Called directly because the fixture's connect gives back only the handle, and the code is
    // what counts here.
    EXPECT_TRUE(qx_is_code(qx_cp_volume_connect(&table, unknown.data(), nullptr, m1.data(), &v, &props),
                           QX_CODE_VOLUME_NOT_FOUND));
    EXPECT_TRUE(qx_is_code(sink.remove_member(unknown), QX_CODE_VOLUME_NOT_FOUND));
    ASSERT_TRUE(qx_succeeded(sink.add_member(m1)));
    qx_cp_volume_handle a = connect(m1);
    connect(m1);
    EXPECT_EQ(sink.connections(m1), 2u);
    // Two connections are open, so removal is refused. It succeeds further down, once both are
    // gone and the count is 0.
    EXPECT_TRUE(qx_is_code(sink.remove_member(m1), QX_CODE_UNEXPECTED));
    // Drops all the connections made so far, the three from the cases and the two to m1, and
    // removes each from the list so that TearDown does not disconnect it a second time.
    while (!connected.empty()) {
        qx_cp_volume_disconnect(&table, connected.back().first, nullptr);
        connected.pop_back();
    }
    EXPECT_EQ(sink.connections(m1), 0u);
    EXPECT_TRUE(qx_succeeded(sink.remove_member(m1)));
    // A stale volume handle is refused, not followed.
    qx_cp_handle h;
    EXPECT_TRUE(qx_is_code(open(a, nullptr, &h), QX_CODE_INVALID_ARGUMENT));
}

TEST_F(TestSink, Extensions)
{
    MemberOptions no_links;
    no_links.symlinks = false;
    ASSERT_TRUE(qx_succeeded(sink.add_member(m1)));
    ASSERT_TRUE(qx_succeeded(sink.add_member(m2, no_links)));
    // Before any connect there is no volume handle to ask; "symlink" needs a connect.
    qx_cp_volume_handle v1 = connect(m1);
    qx_cp_volume_handle v2 = connect(m2);
    for (const char* ext : {"mac", "eattr", "stream", "symlink"}) {
        SCOPED_TRACE(ext);
        EXPECT_TRUE(qx_succeeded(qx_cp_volume_check_extension(&table, v1, ext)));
    }
    // The same question gets a different answer per volume: m1 supports links, while m2 was added
    // with symlinks switched off.
    EXPECT_TRUE(qx_is_code(qx_cp_volume_check_extension(&table, v2, "symlink"), QX_CODE_GENERIC));
    qx_result unknown = qx_cp_volume_check_extension(&table, v1, "nfs");
    // The code alone does not prove a failure, since a successful result can carry one too, as the
    // end of a listing does. Hence both checks.
    EXPECT_TRUE(qx_failed(unknown) && qx_is_code(unknown, QX_CODE_GENERIC));

    void* ext = nullptr;
    EXPECT_TRUE(qx_is_code(qx_cp_get_extension(&table, "nfs", &ext), QX_CODE_GENERIC));
    ASSERT_TRUE(qx_succeeded(qx_cp_get_extension(&table, "mac", &ext)));
    auto* mac = static_cast<qx_cp_mac_sink*>(ext);
    EXPECT_EQ(mac->context, nullptr);
    // This table's functions answer with a plain errno and not with a qx_result, so the value is
    // compared directly.
    EXPECT_EQ(mac->get_vol_attr(mac->context, v1, nullptr), ENOTSUP);
    // The extension table was allocated for the caller, who frees it after its last use.
    qx_memory_deallocate(ext);
}

TEST_F(TestSink, OpenRules)
{
    qx_cp_volume_handle v = add(m1);
    // The sink's own helpers take paths with '/' and make the folders on the way. Calls through
    // the table separate the parts with \x01 instead.
    ASSERT_TRUE(qx_succeeded(sink.put_file(m1, "dir/sub/file.txt", "hello")));
    // To the helper, \x01 is an ordinary character of the name. Seen through the table it would be
    // a separator, so it has to be escaped there as \x03\x01.
    ASSERT_TRUE(qx_succeeded(sink.put_file(m1, std::string("dir/odd\x01name"), "odd")));

    qx_cp_handle root = must_open(v, nullptr);
    // Starts out non-empty, so the check below proves that an empty name was really written and
    // not just left alone.
    std::string name = "x";
    EXPECT_EQ(attr(v, root, &name).object_type, QX_CP_OBJECT_FOLDER);
    EXPECT_EQ(name, ""); // the root reports an empty name

    // The literal is split because a hex escape takes in every hex digit that follows: in
    // "\x01file.txt" the compiler would read \x01f as the single character 0x1F. Where the next
    // letter is no hex digit, as in "\x01sub", no split is needed.
    qx_cp_handle by_path = must_open(v, "dir\x01sub\x01"
                                        "file.txt");
    EXPECT_EQ(read_all(v, by_path), "hello");
    qx_cp_handle dir = must_open(v, "dir", root);
    qx_cp_handle sub = must_open(v, "sub", dir);
    qx_cp_handle by_name = must_open(v, "file.txt", sub);
    EXPECT_EQ(read_all(v, by_name), "hello");
    qx_cp_handle second = must_open(v, nullptr, by_name); // a second handle on the same object
    EXPECT_EQ(read_all(v, second), "hello");
    qx_cp_handle odd = must_open(v, "dir\x01odd\x03\x01name"); // an escaped separator inside a name
    EXPECT_EQ(read_all(v, odd), "odd");

    // A name that breaks the rules is an invalid argument: a ".." part, or \x03 before anything
    // but a character it may escape. A well-formed name that leads nowhere does not exist. In the
    // row with "file.txt\x01x" the first part is already missing, because file.txt lies in dir/sub
    // and not in the root.
    struct Bad {
        const char* name;
        qx_cp_handle parent;
        std::uint32_t flags;
        std::uint32_t code;
    } bad[] = {
        {"dir\x01missing", kNull, 3, QX_CODE_DOES_NOT_EXIST},
        {"missing", dir, 3, QX_CODE_DOES_NOT_EXIST},
        {"dir\x01..\x01..", kNull, 3, QX_CODE_INVALID_ARGUMENT}, // never leads out of the member
        {"..", dir, 3, QX_CODE_INVALID_ARGUMENT},
        {"dir\x03x", kNull, 3, QX_CODE_INVALID_ARGUMENT},
        {"file.txt\x01x", kNull, 3, QX_CODE_DOES_NOT_EXIST},
        {"dir", kNull, 0, QX_CODE_OUT_OF_RANGE}, // neither read nor write
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        qx_cp_handle h;
        EXPECT_TRUE(qx_is_code(open(v, b.name, &h, b.parent, b.flags), b.code));
        // The fixture's open put null here before the call, so this shows that a failed open wrote
        // no handle.
        EXPECT_TRUE(qx_cp_handle_is_null(h));
    }
    for (qx_cp_handle h : {root, by_path, dir, sub, by_name, second, odd})
        close(v, h);
    // The loop has just closed this handle. The second close must be refused.
    EXPECT_TRUE(qx_is_code(qx_cp_close(&table, v, nullptr, odd), QX_CODE_INVALID_ARGUMENT)); // closed twice
}

TEST_F(TestSink, NamedStreams)
{
    qx_cp_volume_handle v = add(m1);
    ASSERT_TRUE(qx_succeeded(sink.put_file(m1, "f", "data")));
    ASSERT_TRUE(qx_succeeded(sink.put_file(m1, "plain")));
    ASSERT_TRUE(qx_succeeded(sink.put_resource_fork(m1, "f", std::string(100, 'r'))));
    qx_cp_context streams = stream_context();
    qx_cp_context wrong = context();
    qx_cp_context_set_string(wrong, QX_CP_STREAM_EXTENSION_CP_CONTEXT_KEY_STREAM_NAME, "other.stream");

    qx_cp_handle h;
    EXPECT_TRUE(
        qx_is_code(open(v, nullptr, &h, kNull, 3, streams), QX_CODE_INVALID_ARGUMENT)); // the root has none
    // A stream name the sink does not know gives the same code as a file that has no resource
    // fork.
    EXPECT_TRUE(qx_is_code(open(v, "f", &h, kNull, 3, wrong), QX_CODE_NO_ATTRIBUTE));
    EXPECT_TRUE(qx_is_code(open(v, "plain", &h, kNull, 3, streams), QX_CODE_NO_ATTRIBUTE));
    ASSERT_TRUE(qx_succeeded(open(v, "f", &h, kNull, 3, streams)));
    // The handle reads the fork's 100 bytes and not the file's own "data", although both were
    // opened by the same name.
    EXPECT_EQ(read_all(v, h), std::string(100, 'r'));
    Records none;
    EXPECT_TRUE(qx_is_code(list_once(v, h, 10, &none), QX_CODE_INVALID_ARGUMENT)); // a stream lists nothing
    close(v, h);

    // A file's listing is its streams.
    qx_cp_handle file = must_open(v, "f");
    Records recs;
    EXPECT_TRUE(qx_is_code(list_once(v, file, 10, &recs), QX_CODE_NO_MORE_ENTRIES));
    ASSERT_EQ(recs.names, std::vector<std::string>{QX_CP_RESOURCE_FORK_STREAM_NAME});
    // The record gives the length of the fork, 100, and not the 4 bytes of the file it belongs to.
    EXPECT_EQ(recs.info[0].data_size, 100u);
    close(v, file);
    qx_cp_handle plain = must_open(v, "plain");
    Records empty;
    EXPECT_TRUE(qx_is_code(list_once(v, plain, 10, &empty), QX_CODE_NO_MORE_ENTRIES));
    EXPECT_TRUE(empty.names.empty());

    // Create the stream of an existing file, then remove it through its handle.
    ASSERT_TRUE(qx_succeeded(qx_cp_create(&table, v, streams, "plain", QX_CP_OBJECT_FILE, kNull)));
    // An empty fork and no fork are different answers: creating gives an empty string, and the
    // removal below turns it into nullopt.
    EXPECT_EQ(sink.resource_fork(m1, "plain"), "");
    EXPECT_TRUE(qx_is_code(qx_cp_create(&table, v, streams, "nothing", QX_CP_OBJECT_FILE, kNull),
                           QX_CODE_DOES_NOT_EXIST));
    // A null name with a parent normally gives a second handle on the parent's object. With the
    // stream context it opens that object's resource fork instead.
    ASSERT_TRUE(qx_succeeded(open(v, nullptr, &h, plain, 3, streams)));
    ASSERT_TRUE(qx_succeeded(qx_cp_remove(&table, v, nullptr, h)));
    EXPECT_EQ(sink.resource_fork(m1, "plain"), std::nullopt);
    // Removing through a stream handle takes away the fork alone. The file stays, and both handles
    // still have to be closed.
    EXPECT_TRUE(sink.exists(m1, "plain"));
    close(v, h);
    close(v, plain);
}

TEST_F(TestSink, CreateAndItsCodes)
{
    MemberOptions o;
    // A fixed clock makes the time stamps predictable: what is created on this member carries 5000
    // as its creation time.
    o.clock = 5000;
    qx_cp_volume_handle v = add(m1, o);
    ASSERT_TRUE(qx_succeeded(qx_cp_create(&table, v, nullptr, "dir", QX_CP_OBJECT_FOLDER, kNull)));
    ASSERT_TRUE(qx_succeeded(qx_cp_create(&table, v, nullptr,
                                          "dir\x01"
                                          "a",
                                          QX_CP_OBJECT_FILE, kNull)));
    qx_cp_handle dir = must_open(v, "dir");
    ASSERT_TRUE(qx_succeeded(qx_cp_create(&table, v, nullptr, "b", QX_CP_OBJECT_FILE, dir)));

    qx_cp_context link = context();
    // The create call has no parameter for the link text, so it travels in the context. The text
    // is stored as given: it may hold ".." and '/' and point nowhere, although a name may contain
    // neither.
    qx_cp_context_set_string(link, QX_CP_SYMLINK_EXTENSION_CP_CONTEXT_KEY_SYMLINK_TARGET,
                             "../far/away/target");
    ASSERT_TRUE(qx_succeeded(qx_cp_create(&table, v, link, "l", QX_CP_OBJECT_SYMLINK, dir)));
    EXPECT_EQ(sink.symlink_target(m1, "dir/l"), "../far/away/target");
    EXPECT_EQ(sink.kind(m1, "dir/a"), ObjectKind::file);
    EXPECT_EQ(sink.times(m1, "dir/a")->creation, 5000u);

    // Objects of all kinds share one set of names, so a folder cannot take the name of file "a". A
    // '/' is refused outright because it neither separates parts in this interface nor may be part
    // of a name.
    struct Bad {
        const char* name;
        qx_cp_handle parent;
        std::uint32_t kind;
        std::uint32_t code;
    } bad[] = {
        {"dir\x01"
         "a",
         kNull, QX_CP_OBJECT_FILE, QX_CODE_ALREADY_EXISTS},
        {"a", dir, QX_CP_OBJECT_FOLDER, QX_CODE_ALREADY_EXISTS},
        {"x", dir, QX_CP_OBJECT_SYMLINK, QX_CODE_INVALID_ARGUMENT}, // no link text
        {"x", dir, 4, QX_CODE_UNEXPECTED},
        {"nowhere\x01x", kNull, QX_CP_OBJECT_FILE, QX_CODE_DOES_NOT_EXIST},
        {"..", dir, QX_CP_OBJECT_FILE, QX_CODE_INVALID_ARGUMENT},
        {"a/b", dir, QX_CP_OBJECT_FILE, QX_CODE_INVALID_ARGUMENT},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        EXPECT_TRUE(qx_is_code(qx_cp_create(&table, v, nullptr, b.name, b.kind, b.parent), b.code));
    }
    // None of the refused creates left anything behind: the folder holds just the three objects
    // made before them.
    EXPECT_EQ(sink.list(m1, "dir"), (std::vector<std::string>{"a", "b", "l"}));
    close(v, dir);
}

TEST_F(TestSink, CaseRuleIsPerMember)
{
    MemberOptions insensitive;
    insensitive.case_sensitive = false;
    qx_cp_volume_handle exact = add(m1);
    qx_cp_volume_handle folded = add(m2, insensitive);
    for (qx_cp_volume_handle v : {exact, folded})
        ASSERT_TRUE(qx_succeeded(qx_cp_create(&table, v, nullptr, "Readme", QX_CP_OBJECT_FILE, kNull)));

    EXPECT_TRUE(qx_succeeded(qx_cp_create(&table, exact, nullptr, "README", QX_CP_OBJECT_FILE, kNull)));
    // Both spellings exist side by side. The list is in byte order, where 'E' (0x45) comes before
    // 'e' (0x65).
    EXPECT_EQ(sink.list(m1, ""), (std::vector<std::string>{"README", "Readme"}));
    EXPECT_TRUE(qx_is_code(qx_cp_create(&table, folded, nullptr, "README", QX_CP_OBJECT_FILE, kNull),
                           QX_CODE_ALREADY_EXISTS));
    // Opened with the other spelling, so that the name reported below can only come from the
    // stored entry and not from the request.
    qx_cp_handle h = must_open(folded, "README");
    std::string name;
    attr(folded, h, &name);
    EXPECT_EQ(name, "Readme"); // the stored spelling
    close(folded, h);
    qx_cp_handle miss;
    EXPECT_TRUE(qx_is_code(open(exact, "readme", &miss), QX_CODE_DOES_NOT_EXIST));
}

TEST_F(TestSink, ReadAndWrite)
{
    qx_cp_volume_handle v = add(m1);
    ASSERT_TRUE(qx_succeeded(sink.put_file(m1, "f")));
    qx_cp_handle h = must_open(v, "f");
    ASSERT_TRUE(qx_succeeded(write(v, h, 0, "hello")));
    ASSERT_TRUE(qx_succeeded(write(v, h, 8, "world"))); // a hole is zero-filled
    // The second write starts at 8, so bytes 5 to 7 are the hole and the file ends at 8 + 5 = 13.
    // The length is given explicitly because a string built from the bare literal would stop at
    // the first zero, after "hello".
    EXPECT_EQ(sink.file_data(m1, "f"), std::string("hello\0\0\0world", 13));

    // Address 0: the sink allocates; at the end nothing is handed over.
    qx_cp_buffer b{QX_CP_MEMTYPE_KERNEL, 0, 0, 4};
    std::uint64_t n = 0;
    ASSERT_TRUE(qx_succeeded(qx_cp_read(&table, v, nullptr, 10, &b, &n, h)));
    // Four bytes were asked for at offset 10, but the file ends at 13, so only bytes 10 to 12 are
    // delivered. A short read is a success.
    EXPECT_EQ(n, 3u);
    ASSERT_NE(b.address, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.address), n), "rld");
    qx_memory_deallocate(reinterpret_cast<void*>(b.address));
    // Must be reset before the buffer is used again: a non-zero address means the caller's own
    // memory, and the sink would take the freed block for that.
    b.address = 0;
    ASSERT_TRUE(qx_succeeded(qx_cp_read(&table, v, nullptr, 13, &b, &n, h)));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(b.address, 0u);

    // The caller's memory, and an iovec request.
    char mine[5] = {};
    qx_cp_buffer caller{QX_CP_MEMTYPE_KERNEL, 0, reinterpret_cast<std::uint64_t>(mine), sizeof mine};
    ASSERT_TRUE(qx_succeeded(qx_cp_read(&table, v, nullptr, 0, &caller, &n, h)));
    EXPECT_EQ(std::string(mine, n), "hello");
    char part1[3], part2[10];
    // The 13 bytes are spread over both pieces in order: the first takes 3 bytes, "hel", and the
    // second the other 10, which begin with "lo".
    iovec iov[2] = {{part1, sizeof part1}, {part2, sizeof part2}};
    qx_uio uio;
    qx_uio_init(&uio, iov, 2);
    qx_cp_buffer vec{QX_CP_MEMTYPE_UIO, 0, reinterpret_cast<std::uint64_t>(&uio), 13};
    ASSERT_TRUE(qx_succeeded(qx_cp_read(&table, v, nullptr, 0, &vec, &n, h)));
    EXPECT_EQ(n, 13u);
    EXPECT_EQ(std::string(part1, 3) + std::string(part2, 2), "hello");
    close(v, h);

    // Access follows the open flags and the member.
    qx_cp_handle ro = must_open(v, "f", kNull, QX_CP_OPEN_READ);
    // The file and the member are both writable here. The write fails only because the handle was
    // opened for reading.
    EXPECT_EQ(qx_result_to_errno(write(v, ro, 0, "x")), EBADF);
    close(v, ro);
    qx_cp_handle dir = must_open(v, nullptr);
    EXPECT_EQ(qx_result_to_errno(write(v, dir, 0, "x")), EISDIR);
    close(v, dir);
    // Switched while the member stays connected. The refusal comes at the open already, so there
    // is no handle to close.
    sink.set_read_only(m1, true);
    qx_cp_handle w;
    EXPECT_EQ(qx_result_to_errno(open(v, "f", &w, kNull, QX_CP_OPEN_WRITE)), EROFS);
    // Still 13 bytes: none of the refused writes changed the file.
    EXPECT_EQ(sink.file_data(m1, "f")->size(), 13u);
}

TEST_F(TestSink, ListingComesInBatchesEndingWith134ThenNothing)
{
    MemberOptions o;
    // The sink hands out at most 3 records per call, however many are asked for, so the loop below
    // needs several calls although it asks for 100.
    o.list_batch = 3;
    qx_cp_volume_handle v = add(m1, o);
    // File f<i> holds i bytes, so each record's size tells which file it belongs to: f2 must
    // report 2.
    for (int i = 0; i < 7; ++i)
        ASSERT_TRUE(qx_succeeded(sink.put_file(m1, "d/f" + std::to_string(i), std::string(i, 'x'))));
    ASSERT_TRUE(qx_succeeded(sink.put_folder(m1, "d/sub")));
    ASSERT_TRUE(qx_succeeded(sink.put_symlink(m1, "d/link", "f0")));
    ASSERT_TRUE(qx_succeeded(sink.set_times(m1, "d/f2", ObjectTimes{1, 2, 3, 4})));

    qx_cp_handle d = must_open(v, "d", kNull, QX_CP_OPEN_READ);
    Records all;
    std::vector<bool> last;
    for (;;) {
        Records batch;
        qx_result r = list_once(v, d, 100, &batch);
        ASSERT_TRUE(qx_succeeded(r));
        // The last batch with records already says that nothing follows. One more call must then
        // succeed with no records and the same code, and that is where the loop ends.
        if (batch.names.empty()) {
            EXPECT_TRUE(qx_is_code(r, QX_CODE_NO_MORE_ENTRIES));
            break;
        }
        EXPECT_LE(batch.names.size(), 3u);
        last.push_back(qx_is_code(r, QX_CODE_NO_MORE_ENTRIES));
        all.names.insert(all.names.end(), batch.names.begin(), batch.names.end());
        all.info.insert(all.info.end(), batch.info.begin(), batch.info.end());
    }
    EXPECT_EQ(last, (std::vector<bool>{false, false, true})); // 8 entries: 3 + 3 + 2
    // The folder holds nine entries, but the link is left out because these calls did not ask for
    // symbolic links.
    EXPECT_EQ(all.names, (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4", "f5", "f6", "sub"}));
    EXPECT_EQ(all.info[2].data_size, 2u);
    EXPECT_EQ(all.info[2].creation_time, 1u);
    EXPECT_EQ(all.info[2].modification_time, 4u);
    EXPECT_EQ(all.info[7].object_type, QX_CP_OBJECT_FOLDER);

    // Rewind starts over; key 201 lists symbolic links too.
    ASSERT_TRUE(qx_succeeded(qx_cp_rewind(&table, v, nullptr, d)));
    qx_cp_context links = context();
    qx_cp_context_set_flag(links, QX_CP_SYMLINK_EXTENSION_CP_CONTEXT_KEY_LIST_SYMLINKS);
    Records first;
    // Two is below the sink's limit of 3, so here the caller's count decides the size of the
    // batch.
    ASSERT_TRUE(qx_succeeded(list_once(v, d, 2, &first, links)));
    EXPECT_EQ(first.names, (std::vector<std::string>{"f0", "f1"}));
    // Zero lifts the limit, so all the remaining records can come in a single call.
    sink.set_list_batch(m1, 0);
    Records rest;
    EXPECT_TRUE(qx_is_code(list_once(v, d, 100, &rest, links), QX_CODE_NO_MORE_ENTRIES));
    // With the link there are nine entries and two have been taken, which leaves f2 to f6, link
    // and sub. The link sorts before sub and so stands at index 5.
    ASSERT_EQ(rest.names.size(), 7u);
    EXPECT_EQ(rest.names[5], "link");
    EXPECT_EQ(rest.info[5].object_type, QX_CP_OBJECT_SYMLINK);
    close(v, d);

    // An empty folder: zero records, 134 at once.
    ASSERT_TRUE(qx_succeeded(sink.put_folder(m1, "empty")));
    qx_cp_handle e = must_open(v, "empty", kNull, QX_CP_OPEN_READ);
    Records none;
    EXPECT_TRUE(qx_is_code(list_once(v, e, 10, &none), QX_CODE_NO_MORE_ENTRIES));
    EXPECT_TRUE(none.names.empty());
    close(v, e);
}

// A pass over a folder lists the folder as it was when the pass began:
// names made or removed meanwhile neither shift the position (a skipped or
// repeated name) nor show up until a rewind, as with a directory stream.
TEST_F(TestSink, ListingPassKeepsItsEntriesUntilRewind)
{
    qx_cp_volume_handle v = add(m1);
    for (const char* name : {"b", "c", "d", "e"})
        ASSERT_TRUE(qx_succeeded(sink.put_file(m1, std::string("dir/") + name)));
    qx_cp_handle d = must_open(v, "dir", kNull, QX_CP_OPEN_READ);

    Records first;
    ASSERT_TRUE(qx_succeeded(list_once(v, d, 2, &first)));
    EXPECT_EQ(first.names, (std::vector<std::string>{"b", "c"}));
    // "b" has already been delivered. If the position were an index into the live folder, it would
    // now point at "e" in c, d, e, f, and "d" would be skipped.
    ASSERT_TRUE(qx_succeeded(sink.erase(m1, "dir/b")));
    ASSERT_TRUE(qx_succeeded(sink.put_file(m1, "dir/f")));
    Records rest;
    EXPECT_TRUE(qx_is_code(list_once(v, d, 10, &rest), QX_CODE_NO_MORE_ENTRIES));
    EXPECT_EQ(rest.names, (std::vector<std::string>{"d", "e"}));

    ASSERT_TRUE(qx_succeeded(qx_cp_rewind(&table, v, nullptr, d)));
    Records again;
    EXPECT_TRUE(qx_is_code(list_once(v, d, 10, &again), QX_CODE_NO_MORE_ENTRIES));
    EXPECT_EQ(again.names, (std::vector<std::string>{"c", "d", "e", "f"}));
    close(v, d);
}

TEST_F(TestSink, HandlesOfVanishedObjectsAreStale)
{
    qx_cp_volume_handle v = add(m1);
    ASSERT_TRUE(qx_succeeded(sink.put_file(m1, "d/f", "x")));
    qx_cp_handle d = must_open(v, "d");
    qx_cp_handle f = must_open(v, "d\x01"
                                  "f");
    qx_cp_handle f2 = must_open(v, nullptr, f);

    // Removed through the interface: other handles on it turn stale.
    EXPECT_EQ(qx_result_to_errno(qx_cp_remove(&table, v, nullptr, d)), ENOTEMPTY);
    ASSERT_TRUE(qx_succeeded(qx_cp_remove(&table, v, nullptr, f)));
    qx_cp_attr* rec = nullptr;
    EXPECT_TRUE(qx_is_code(qx_cp_get_attr(&table, v, nullptr, &rec, f2), QX_CODE_STALE));
    EXPECT_TRUE(qx_is_code(write(v, f2, 0, "y"), QX_CODE_STALE));

    // Removed behind the sink's back: the folder and what it held.
    ASSERT_TRUE(qx_succeeded(sink.put_file(m1, "d/g")));
    qx_cp_handle g = must_open(v, "g", d);
    // Erasing the folder takes g with it, so the handles on both turn stale, and opening or
    // creating below the folder's handle fails in the same way.
    ASSERT_TRUE(qx_succeeded(sink.erase(m1, "d")));
    Records none;
    EXPECT_TRUE(qx_is_code(list_once(v, d, 10, &none), QX_CODE_STALE));
    EXPECT_TRUE(qx_is_code(qx_cp_get_attr(&table, v, nullptr, &rec, g), QX_CODE_STALE));
    qx_cp_handle h;
    EXPECT_TRUE(qx_is_code(open(v, "g", &h, d), QX_CODE_STALE));
    EXPECT_TRUE(qx_is_code(qx_cp_create(&table, v, nullptr, "n", QX_CP_OBJECT_FILE, d), QX_CODE_STALE));
    for (qx_cp_handle x : {d, f, f2, g})
        close(v, x); // stale handles still close
}

TEST_F(TestSink, AttributesAndLinkText)
{
    MemberOptions o;
    o.clock = 700;
    qx_cp_volume_handle v = add(m1, o);
    ASSERT_TRUE(qx_succeeded(sink.put_file(m1, "f", "12345")));
    ASSERT_TRUE(qx_succeeded(sink.put_symlink(m1, "long", "a/target/longer/than/eight")));
    ASSERT_TRUE(qx_succeeded(sink.put_symlink(m1, "short", "t")));

    qx_cp_handle f = must_open(v, "f");
    std::string name;
    qx_cp_attr_info info = attr(v, f, &name);
    EXPECT_EQ(name, "f");
    EXPECT_EQ(info.data_size, 5u);
    EXPECT_EQ(info.change_time, 700u);
    qx_cp_attr_info set{};
    set.creation_time = 11;
    set.modification_time = 44;
    set.data_size = 2;
    qx_cp_attr* rec = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_cp_attr_allocate(&set, false, &rec)));
    // The clock moves on from 700 before the call, so that a change time stamped by the call can
    // be told from the old one.
    sink.set_clock(m1, 900);
    ASSERT_TRUE(qx_succeeded(qx_cp_set_attr(
        &table, v, nullptr,
        QX_CP_ATTR_SET_CREATION_TIME | QX_CP_ATTR_SET_MODIFICATION_TIME | QX_CP_ATTR_SET_DATA_SIZE, rec, f)));
    qx_memory_deallocate(rec);
    info = attr(v, f);
    EXPECT_EQ(info.creation_time, 11u);
    EXPECT_EQ(info.modification_time, 44u);
    // The change time is not in the mask, so the 0 in the record is ignored and the member's clock
    // supplies 900.
    EXPECT_EQ(info.change_time, 900u);
    // Setting the size to 2 cuts "12345" down to its first two bytes.
    EXPECT_EQ(sink.file_data(m1, "f"), "12");
    close(v, f);

    // Key 200: a long text is handed over by reference; a short one is inline.
    for (const char* link : {"long", "short"}) {
        SCOPED_TRACE(link);
        qx_cp_handle h = must_open(v, link);
        // Each link gets a fresh context, so the text found in it can only come from the attribute
        // call that follows.
        qx_cp_context ctx = context();
        EXPECT_EQ(attr(v, h, nullptr, ctx).object_type, QX_CP_OBJECT_SYMLINK);
        void* text = nullptr;
        std::uint64_t size = 0;
        ASSERT_EQ(qx_cp_context_get(ctx, QX_CP_SYMLINK_EXTENSION_CP_CONTEXT_KEY_SYMLINK_TARGET, &text, &size),
                  1u);
        EXPECT_EQ(std::string(static_cast<const char*>(text), size), *sink.symlink_target(m1, link));
        // The entry is taken out before its text is freed. The context lives until TearDown and
        // must not be left with a pointer to freed memory.
        qx_cp_context_drop(ctx, QX_CP_SYMLINK_EXTENSION_CP_CONTEXT_KEY_SYMLINK_TARGET);
        // The 26 bytes of "long" are a block of their own that now belongs to the caller. The
        // single byte of "short" is held inline, so there is nothing to free.
        if (size > 8)
            qx_memory_deallocate(text);
        close(v, h);
    }
}

TEST_F(TestSink, Rename)
{
    qx_cp_volume_handle v = add(m1);
    ASSERT_TRUE(qx_succeeded(sink.put_file(m1, "a/f", "F")));
    ASSERT_TRUE(qx_succeeded(sink.put_file(m1, "b/taken", "T")));
    ASSERT_TRUE(qx_succeeded(sink.put_folder(m1, "a/inner")));
    qx_cp_handle f = must_open(v, "a\x01"
                                  "f");
    qx_cp_handle b = must_open(v, "b");
    qx_cp_handle a = must_open(v, "a");

    // With a parent handle, the name is a single entry in that folder: the file moves from a to b
    // and becomes g in one step.
    ASSERT_TRUE(qx_succeeded(qx_cp_rename(&table, v, nullptr, "g", 0, f, b)));
    EXPECT_EQ(sink.file_data(m1, "b/g"), "F");
    EXPECT_FALSE(sink.exists(m1, "a/f"));
    EXPECT_EQ(read_all(v, f), "F"); // the handle follows the object
    EXPECT_TRUE(qx_is_code(qx_cp_rename(&table, v, nullptr, "taken", 0, f, b), QX_CODE_ALREADY_EXISTS));
    // The flag makes the difference from the refused call just before: the old "taken", which held
    // "T", gives way to the renamed file.
    ASSERT_TRUE(qx_succeeded(qx_cp_rename(&table, v, nullptr, "taken", QX_CP_RENAME_REPLACE, f, b)));
    EXPECT_EQ(sink.file_data(m1, "b/taken"), "F");
    ASSERT_TRUE(
        qx_succeeded(qx_cp_rename(&table, v, nullptr, "top", 0, f, kNull))); // a full path from the root
    EXPECT_TRUE(sink.exists(m1, "top"));
    // A folder cannot move below itself, or it would be cut off from the root. The target folder
    // a/inner does exist, so the error is about the loop and not about a missing path.
    EXPECT_EQ(qx_result_to_errno(qx_cp_rename(&table, v, nullptr,
                                              "a\x01inner\x01"
                                              "a",
                                              0, a, kNull)),
              EINVAL);
    EXPECT_TRUE(
        qx_is_code(qx_cp_rename(&table, v, nullptr, "nowhere\x01x", 0, f, kNull), QX_CODE_DOES_NOT_EXIST));
    for (qx_cp_handle h : {f, b, a})
        close(v, h);
}

TEST_F(TestSink, VolumeAttributes)
{
    MemberOptions o;
    o.volume_name = "disk one";
    qx_cp_volume_handle v = add(m1, o);
    sink.set_space(m1, 1000, 250);
    qx_cp_vol_attr* rec = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_cp_get_vol_attr(&table, v, nullptr, &rec)));
    std::uint64_t total = 0, free = 0;
    const qx_char* name = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_cp_vol_attr_decode(rec, rec->record_size, &total, &free, &name)));
    EXPECT_EQ(total, 1000u);
    EXPECT_EQ(free, 250u);
    EXPECT_STREQ(name, "disk one");
    // The record is freed only after the comparison, because the decoded name may point into it.
    qx_memory_deallocate(rec);

    qx_cp_vol_attr* renamed = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_cp_vol_attr_allocate(0, 0, "disk two", &renamed)));
    // Mask value 2 is refused and must leave the name alone. Value 1 is the one that takes the
    // name from the record.
    EXPECT_TRUE(qx_is_code(qx_cp_set_vol_attr(&table, v, nullptr, 2, renamed), QX_CODE_OUT_OF_RANGE));
    EXPECT_EQ(sink.volume_name(m1), "disk one");
    ASSERT_TRUE(qx_succeeded(qx_cp_set_vol_attr(&table, v, nullptr, 1, renamed)));
    EXPECT_EQ(sink.volume_name(m1), "disk two");
    qx_memory_deallocate(renamed);
}

TEST_F(TestSink, TrackedSpaceFillsUpAndFreesAgain)
{
    MemberOptions o;
    o.track_space = true;
    o.total_bytes = 100;
    o.free_bytes = 10;
    qx_cp_volume_handle v = add(m1, o);
    // Asks through the table each time, so the test sees the free space that a caller of the
    // interface would see.
    auto free_bytes = [&] {
        qx_cp_vol_attr* rec = nullptr;
        std::uint64_t total = 0, free = 0;
        const qx_char* name = nullptr;
        EXPECT_TRUE(qx_succeeded(qx_cp_get_vol_attr(&table, v, nullptr, &rec)));
        EXPECT_TRUE(qx_succeeded(qx_cp_vol_attr_decode(rec, rec->record_size, &total, &free, &name)));
        qx_memory_deallocate(rec);
        return free;
    };
    ASSERT_TRUE(qx_succeeded(qx_cp_create(&table, v, nullptr, "f", QX_CP_OBJECT_FILE, kNull)));
    qx_cp_handle f = must_open(v, "f");
    ASSERT_TRUE(qx_succeeded(write(v, f, 0, "12345678")));
    // 10 - 8 = 2, which also shows that creating the empty file took no space.
    EXPECT_EQ(free_bytes(), 2u);
    ASSERT_TRUE(qx_succeeded(write(v, f, 0, "abcdefgh"))); // overwriting takes nothing
    // The file would grow by 3 bytes, but only 2 are free.
    EXPECT_EQ(qx_result_to_errno(write(v, f, 8, "xyz")), ENOSPC);
    EXPECT_EQ(sink.file_data(m1, "f"), "abcdefgh"); // a write that does not fit changes nothing
    ASSERT_TRUE(qx_succeeded(qx_cp_remove(&table, v, nullptr, f)));
    // The file's 8 bytes are back as soon as it is removed, although its handle is still open.
    EXPECT_EQ(free_bytes(), 10u);
    close(v, f);
}

TEST_F(TestSink, ExtendedAttributes)
{
    qx_cp_volume_handle v = add(m1);
    ASSERT_TRUE(qx_succeeded(sink.put_file(m1, "f")));
    ASSERT_TRUE(qx_succeeded(sink.put_eattr(m1, "f", "user.empty", "")));
    void* t = nullptr;
    ASSERT_TRUE(qx_succeeded(qx_cp_get_extension(&table, "eattr", &t)));
    auto* ea = static_cast<qx_cp_eattr_sink*>(t);
    qx_cp_handle h = must_open(v, "f");

    const std::string value = "value bytes";
    ASSERT_TRUE(qx_succeeded(ea->set_eattr(ea->context, v, nullptr, "user.k", QX_CP_MEMTYPE_KERNEL,
                                           reinterpret_cast<std::uint64_t>(value.data()), h, value.size())));
    std::uint64_t size = 0;
    ASSERT_TRUE(qx_succeeded(
        ea->get_eattr(ea->context, v, nullptr, "user.k", QX_CP_MEMTYPE_KERNEL, nullptr, h, &size)));
    EXPECT_EQ(size, value.size()); // size only
    std::uint64_t address = 0;
    ASSERT_TRUE(qx_succeeded(
        ea->get_eattr(ea->context, v, nullptr, "user.k", QX_CP_MEMTYPE_KERNEL, &address, h, &size)));
    ASSERT_NE(address, 0u); // sink-allocated
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(address), size), value);
    qx_memory_deallocate(reinterpret_cast<void*>(address));
    char mine[32];
    address = reinterpret_cast<std::uint64_t>(mine);
    // Goes in as the room in the caller's memory and comes back as the length of the value.
    size = sizeof mine;
    ASSERT_TRUE(qx_succeeded(
        ea->get_eattr(ea->context, v, nullptr, "user.k", QX_CP_MEMTYPE_KERNEL, &address, h, &size)));
    EXPECT_EQ(std::string(mine, size), value); // the caller's memory
    address = 0;
    ASSERT_TRUE(qx_succeeded(
        ea->get_eattr(ea->context, v, nullptr, "user.empty", QX_CP_MEMTYPE_KERNEL, &address, h, &size)));
    // The zero address asked the sink to allocate, but for an empty value it hands over nothing,
    // so there is nothing to free.
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(qx_is_code(
        ea->get_eattr(ea->context, v, nullptr, "user.none", QX_CP_MEMTYPE_KERNEL, nullptr, h, &size),
        QX_CODE_DOES_NOT_EXIST));

    std::uint64_t list = 0;
    ASSERT_TRUE(qx_succeeded(ea->enumerate_eattr(ea->context, v, nullptr, &list, &size, h)));
    // The names follow one another, each with its own zero: 11 bytes for "user.empty" and 7 for
    // "user.k" make 18.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(list), size),
              std::string("user.empty\0user.k\0", 18));
    qx_memory_deallocate(reinterpret_cast<void*>(list));

    // A missing attribute has two codes: removing it gives QX_CODE_NO_ATTRIBUTE, while reading it
    // gives QX_CODE_DOES_NOT_EXIST.
    EXPECT_TRUE(qx_is_code(ea->remove_eattr(ea->context, v, nullptr, "user.none", h), QX_CODE_NO_ATTRIBUTE));
    ASSERT_TRUE(qx_succeeded(ea->remove_eattr(ea->context, v, nullptr, "user.k", h)));
    ASSERT_TRUE(qx_succeeded(ea->remove_eattr(ea->context, v, nullptr, "user.empty", h)));
    // The address still holds the block freed above. Only after a reset does the check for 0 show
    // that an empty list hands over no memory.
    list = 0;
    ASSERT_TRUE(qx_succeeded(ea->enumerate_eattr(ea->context, v, nullptr, &list, &size, h)));
    EXPECT_EQ(list, 0u);
    EXPECT_EQ(size, 0u);
    close(v, h);
    qx_memory_deallocate(t);
}

TEST_F(TestSink, InjectedFailuresHitOnlyTheirMemberOperationAndPath)
{
    qx_cp_volume_handle v1 = add(m1);
    qx_cp_volume_handle v2 = add(m2);
    for (const MemberId& id : {m1, m2}) {
        ASSERT_TRUE(qx_succeeded(sink.put_file(id, "d/a")));
        ASSERT_TRUE(qx_succeeded(sink.put_file(id, "d/b")));
    }
    const qx_result no_space = qx_errno_to_result(ENOSPC);
    // Fails the next two opens of d/a on m1 and then stops. Opens of other paths and of other
    // members neither fail nor use up the count.
    sink.inject(m1, SinkOp::open, std::string("d/a"), no_space, 2);
    // No member and no path means any member and any path: the first create, wherever it happens,
    // fails once.
    sink.inject(std::nullopt, SinkOp::create, std::nullopt, qx_errno_to_result(EACCES), 1);
    // The log is emptied so that the counts at the end cover only the calls from here on.
    sink.clear_calls();

    qx_cp_handle h;
    EXPECT_EQ(open(v1,
                   "d\x01"
                   "a",
                   &h),
              no_space);
    qx_cp_handle d = must_open(v1, "d");
    EXPECT_EQ(open(v1, "a", &h, d), no_space); // the same path through a parent handle
    qx_cp_handle a = must_open(v1, "a", d);    // spent after two
    qx_cp_handle b = must_open(v1, "d\x01"
                                   "b");
    // The same path on the other member opens at once, because the failure was set for m1 only.
    qx_cp_handle other = must_open(v2, "d\x01"
                                       "a");
    EXPECT_EQ(qx_result_to_errno(qx_cp_create(&table, v2, nullptr, "new", QX_CP_OBJECT_FILE, kNull)), EACCES);
    EXPECT_FALSE(sink.exists(m2, "new")); // an injected failure does nothing
    EXPECT_TRUE(qx_succeeded(qx_cp_create(&table, v2, nullptr, "new", QX_CP_OBJECT_FILE, kNull)));
    for (qx_cp_handle x : {d, a, b})
        close(v1, x);
    close(v2, other);

    auto opens = sink.calls(SinkOp::open, m1);
    // In order: d/a fails, d opens, d/a fails through its parent, d/a opens and d/b opens. Failed
    // calls are logged as well, and a name opened through a parent is logged with its full path
    // and '/'.
    ASSERT_EQ(opens.size(), 5u);
    EXPECT_EQ(opens[0].path, "d/a");
    EXPECT_EQ(opens[0].result, no_space);
    EXPECT_EQ(opens[1].path, "d");
    EXPECT_EQ(opens[2].path, "d/a");
    EXPECT_TRUE(qx_succeeded(opens[3].result));
    auto creates = sink.calls(SinkOp::create);
    ASSERT_EQ(creates.size(), 2u);
    EXPECT_EQ(creates[0].member, m2);
    EXPECT_EQ(creates[0].path, "new");
    EXPECT_EQ(sink.calls().size(), 12u); // 6 opens, 2 creates, 4 closes
}

TEST_F(TestSink, ConcurrentCallsFromManyThreads)
{
    qx_cp_volume_handle v1 = add(m1);
    qx_cp_volume_handle v2 = add(m2);
    constexpr int kThreads = 6;
    constexpr int kFiles = 40;
    std::vector<std::thread> threads;
    // The threads only count their failures, and the count is checked once they have all been
    // joined.
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Even threads work on the first member and odd ones on the second, so three threads
            // share each member while the two groups run side by side.
            qx_cp_volume_handle v = (t % 2) ? v2 : v1;
            for (int i = 0; i < kFiles; ++i) {
                std::string name = numbered("t", t, i);
                if (qx_failed(qx_cp_create(&table, v, nullptr, name.c_str(), QX_CP_OBJECT_FILE, kNull)))
                    ++failures;
                qx_cp_handle h = kNull;
                if (qx_failed(qx_cp_open(&table, v, nullptr, name.c_str(), 3, &h, kNull))) {
                    ++failures;
                    // Without a handle there is nothing to write or close, so the thread goes on
                    // to its next file.
                    continue;
                }
                // The file's content is its own name, so data that ended up in the wrong file
                // would show. The buffer points into the string, which outlives the call.
                qx_cp_buffer b{QX_CP_MEMTYPE_KERNEL, 0, reinterpret_cast<std::uint64_t>(name.data()),
                               name.size()};
                if (qx_failed(qx_cp_write(&table, v, nullptr, 0, &b, h)))
                    ++failures;
                if (qx_failed(qx_cp_close(&table, v, nullptr, h)))
                    ++failures;
                // No thread calls rewind, so these failures never strike. They make the list of
                // injected failures change, and the log be read, while other threads are inside
                // the sink.
                if (i % 4 == 0)
                    sink.inject(std::nullopt, SinkOp::rewind, name, qx_error(QX_CODE_UNEXPECTED), 1);
                (void)sink.calls(SinkOp::close).size();
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    // Three threads with 40 files each leave 120 names on each member, so no create was lost.
    EXPECT_EQ(sink.list(m1, "")->size(), static_cast<std::size_t>(kThreads / 2 * kFiles));
    EXPECT_EQ(sink.list(m2, "")->size(), static_cast<std::size_t>(kThreads / 2 * kFiles));
    // Thread 1 is odd, so its files are on the second member, and file 7 holds its own name.
    EXPECT_EQ(sink.file_data(m2, "t1_7"), "t1_7");
    EXPECT_EQ(sink.calls(SinkOp::write).size(), static_cast<std::size_t>(kThreads * kFiles));
}

} // namespace
