// Extended attributes of the user. namespace through the member sink.
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "qx/qx_uio.h"
#include "sink_fixture.h"

namespace {

using namespace cp2vfs_test;

// Runs the sink's extended attribute calls on one file of a tmpfs member and checks them against
// the system's own xattr calls on the same path. SetUp asks the sink for its "eattr" table and
// opens "f"; get and set then pass the table's context, the volume and that open handle. Names and
// values cross as plain addresses, the values tagged with a memory type, and the tests free the
// buffers handed back to them. Planting a trusted. name directly on the member takes root
// privileges.
class SinkEattr : public MemberTest {
  protected:
    void SetUp() override
    {
        // The base creates the sink, the member and the volume, so it has to run before the table
        // is asked for and the file is written.
        MemberTest::SetUp();
        void* t = nullptr;
        ASSERT_TRUE(qx_succeeded(qx_cp_get_extension(sink, "eattr", &t)));
        table = static_cast<qx_cp_eattr_sink*>(t);
        write_file(member->at("f"), "data");
        file = must_open("f");
    }
    void TearDown() override
    {
        // The handle and the table go before the base TearDown, which disconnects the volume and
        // destroys the sink they came from.
        close(file);
        qx_memory_deallocate(table);
        MemberTest::TearDown();
    }
    // What value holds decides the kind of read: null asks for the size alone, a pointer to 0
    // receives the address of a buffer that the caller frees, and with the uio type it carries the
    // address of the request to fill.
    qx_result get(const char* name, std::uint64_t* value, std::uint64_t* size,
                  qx_memtype type = QX_CP_MEMTYPE_KERNEL)
    {
        return table->get_eattr(table->context, volume, nullptr, name, type, value, file, size);
    }
    // The length goes along with the address and no terminator is counted, so "" is stored as a
    // value of 0 bytes.
    qx_result set(const char* name, const std::string& value)
    {
        return table->set_eattr(table->context, volume, nullptr, name, QX_CP_MEMTYPE_KERNEL,
                                reinterpret_cast<std::uint64_t>(value.data()), file, value.size());
    }

    qx_cp_eattr_sink* table = nullptr;
    qx_cp_handle file{};
};

TEST_F(SinkEattr, TheThreeWaysOfReadingAValue)
{
    ASSERT_TRUE(qx_succeeded(set("user.color", "blue-green")));
    char raw[32] = {};
    // Read by path, past the sink: "blue-green" is 10 bytes on the member, with no terminating
    // null stored.
    ASSERT_EQ(getxattr(member->at("f").c_str(), "user.color", raw, sizeof raw), 10);

    std::uint64_t size = 0;
    ASSERT_TRUE(qx_succeeded(get("user.color", nullptr, &size)));
    EXPECT_EQ(size, 10u);

    std::uint64_t value = 0;
    ASSERT_TRUE(qx_succeeded(get("user.color", &value, &size)));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(value), size), "blue-green");
    qx_memory_deallocate(reinterpret_cast<void*>(value));

    // The value is split over two buffers: "blue" fills the 4 bytes of a and "-green" takes the
    // first 6 of b. size goes in as the room, 4 + 16 = 20, and comes back as 10.
    char a[4], b[16];
    iovec iov[] = {{a, sizeof a}, {b, sizeof b}};
    qx_uio uio;
    qx_uio_init(&uio, iov, 2);
    value = reinterpret_cast<std::uint64_t>(&uio);
    size = 20;
    ASSERT_TRUE(qx_succeeded(get("user.color", &value, &size, QX_CP_MEMTYPE_UIO)));
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(std::string(a, 4) + std::string(b, 6), "blue-green");

    // An empty value is not a missing name: the read succeeds with size 0 and address 0, so there
    // is nothing to free.
    ASSERT_TRUE(qx_succeeded(set("user.empty", "")));
    value = 0;
    ASSERT_TRUE(qx_succeeded(get("user.empty", &value, &size)));
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(size, 0u);
}

TEST_F(SinkEattr, MissingNamesAndOtherNamespaces)
{
    std::uint64_t size = 0;
    std::uint64_t value = 0;
    // A missing name gives one code for the size query and the read, and another for the removal
    // below.
    EXPECT_TRUE(qx_is_code(get("user.none", nullptr, &size), QX_CODE_DOES_NOT_EXIST));
    EXPECT_TRUE(qx_is_code(get("user.none", &value, &size), QX_CODE_DOES_NOT_EXIST));
    EXPECT_TRUE(qx_is_code(table->remove_eattr(table->context, volume, nullptr, "user.none", file),
                           QX_CODE_NO_ATTRIBUTE));
    // Only the user. namespace passes: trusted. and security. stay the member's own.
    EXPECT_EQ(set("trusted.x", "1"), qx_errno_to_result(EOPNOTSUPP));
    EXPECT_EQ(get("security.selinux", nullptr, &size), qx_errno_to_result(EOPNOTSUPP));
    char raw[4];
    EXPECT_LT(getxattr(member->at("f").c_str(), "trusted.x", raw, sizeof raw), 0);
}

TEST_F(SinkEattr, ListingAndRemoving)
{
    std::uint64_t buffer = 0;
    // Starting at 99 shows that the call itself writes the 0 for a file without attributes.
    std::uint64_t size = 99;
    ASSERT_TRUE(qx_succeeded(table->enumerate_eattr(table->context, volume, nullptr, &buffer, &size, file)));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(buffer, 0u);

    ASSERT_TRUE(qx_succeeded(set("user.a", "1")));
    ASSERT_TRUE(qx_succeeded(set("user.bb", "22")));
    // Planted past the sink, which refuses this namespace, so that the listing has something to
    // leave out.
    ASSERT_EQ(setxattr(member->at("f").c_str(), "trusted.hidden", "x", 1, 0), 0);
    // With no buffer pointer only the size is asked for: 6 + 1 bytes for "user.a" and 7 + 1 for
    // "user.bb".
    ASSERT_TRUE(qx_succeeded(table->enumerate_eattr(table->context, volume, nullptr, nullptr, &size, file)));
    EXPECT_EQ(size, 15u); // "user.a\0user.bb\0", the trusted. name left out
    ASSERT_TRUE(qx_succeeded(table->enumerate_eattr(table->context, volume, nullptr, &buffer, &size, file)));
    std::string names(reinterpret_cast<const char*>(buffer), size);
    qx_memory_deallocate(reinterpret_cast<void*>(buffer));
    // The member decides the order of names, so both orders pass. The length 15 is needed because
    // a string built from the literal alone would end at its first null.
    EXPECT_TRUE(names == std::string("user.a\0user.bb\0", 15) ||
                names == std::string("user.bb\0user.a\0", 15))
        << names;

    ASSERT_TRUE(qx_succeeded(table->remove_eattr(table->context, volume, nullptr, "user.a", file)));
    std::uint64_t value = 0;
    EXPECT_TRUE(qx_is_code(get("user.a", &value, &size), QX_CODE_DOES_NOT_EXIST));

    // A looked-up object whose name is gone answers QX_CODE_STALE.
    qx_cp_context lookup = context();
    qx_cp_context_set_flag(lookup, QX_CP_MAC_EXTENSION_CP_CONTEXT_KEY_LOOKUP_ONLY);
    qx_cp_handle looked = must_open("f", kNull, QX_CP_OPEN_READ, lookup);
    std::filesystem::remove(member->at("f"));
    EXPECT_TRUE(qx_is_code(table->get_eattr(table->context, volume, nullptr, "user.bb", QX_CP_MEMTYPE_KERNEL,
                                            nullptr, looked, &size),
                           QX_CODE_STALE));
    close(looked);
}

} // namespace
