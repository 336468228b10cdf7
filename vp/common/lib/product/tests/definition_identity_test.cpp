// A definition file's pool identity read without the store: the pool's GUID
// and name where the store finds them, and refusal of everything else.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "qx/qx_memory.h"
#include "temp_root.h"
#include "vplib/vp_definition_bytes.h"
#include "vplib/vp_definition_identity.h"

namespace {

// The GUID that each accepted case must yield, in the plain form of 32 hex digits without braces
// or dashes.
const char* const kGuid = "0102030405060708090A0B0C0D0E0F10";

// A definition as the store writes it, with `pool` in place of the pool's
// element and `tail` after the pool list.
std::string Definition(const std::string& pool, const std::string& tail = "<MACHINE_SETTINGS/>")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VOLUME_POOL_DEFINITION VERSION=\"1\">\n"
           "  <VOLUME_POOL_LIST>\n" +
           pool + "\n  </VOLUME_POOL_LIST>\n  " + tail + "\n</VOLUME_POOL_DEFINITION>\n";
}

// Besides the element under test the pool carries decoys: a parent pool name, and a member with
// its own GUID and suggested name. A reader that took the first name-like element or the last GUID
// would return the wrong identity.
std::string Pool(const std::string& name_element, const std::string& guid = kGuid)
{
    return "    <VOLUME_POOL GUID=\"" + guid +
           "\">\n      <PARENT_POOL_NAME>Parent</PARENT_POOL_NAME>\n      " + name_element +
           "\n      <STRATEGY>1</STRATEGY>\n      <MEMBERS_LIST>\n"
           "        <MEMBER GUID=\"3132333435363738393A3B3C3D3E3F40\" TYPE=\"LOCAL\">\n"
           "          <SUGGESTED_NAME>Not the pool</SUGGESTED_NAME>\n"
           "        </MEMBER>\n      </MEMBERS_LIST>\n    </VOLUME_POOL>";
}

// Each case must give the same GUID, whatever its letter case or quoting, and the name as decoded
// UTF-8. Decimal &#233; and hexadecimal &#xE9; both become the bytes C3 A9. Text, CDATA and the
// text after a comment are joined into one name, so the fourth case reads "<x> end" with the
// comment gone.
TEST(DefinitionIdentity, ThePoolsGuidAndNameAsTheStoreReadsThem)
{
    struct Case {
        const char* what;
        std::string bytes;
        const char* name;
    } cases[] = {
        {"as written", Definition(Pool("<NAME>Media</NAME>")), "Media"},
        {"escaped markup", Definition(Pool("<NAME>a &lt;b&gt; &amp; &quot;c&apos;</NAME>")), "a <b> & \"c'"},
        {"character references", Definition(Pool("<NAME>&#233;t&#xE9; &#x1F600;</NAME>")),
         "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"},
        {"raw UTF-8, CDATA and a comment",
         Definition(Pool("<NAME>Pool \xe2\x82\xac <![CDATA[<x>]]><!-- c --> end</NAME>")),
         "Pool \xe2\x82\xac <x> end"},
        {"lower-case GUID, single quotes, blanks in tags",
         Definition(
             "<VOLUME_POOL  GUID = '0102030405060708090a0b0c0d0e0f10' >\n<NAME >N</NAME >\n</VOLUME_POOL>"),
         "N"},
        {"a NAME elsewhere is not the pool's",
         Definition(Pool("<NAME>Real</NAME>"), "<MACHINE_SETTINGS><NAME>Other</NAME></MACHINE_SETTINGS>"),
         "Real"},
    };
    for (const Case& c : cases) {
        // Names the case in each failure below, since the messages themselves show only values.
        SCOPED_TRACE(c.what);
        // Fresh outputs each turn, so a result left from the case before cannot satisfy the
        // checks.
        QXGUID guid{};
        std::string name;
        // An assertion, because the comparisons mean nothing after a refusal; it ends the whole
        // test, so later cases do not run.
        ASSERT_TRUE(VP::ReadPoolIdentity(c.bytes, &guid, &name));
        EXPECT_EQ(name, c.name);
        QXGUID expected{};
        ASSERT_TRUE(qx_succeeded(qx_guid_from_string_simple_ascii(kGuid, &expected)));
        EXPECT_TRUE(qx_guid_equal(&guid, &expected));
    }
}

// The rows cover structure (no pool, two pools, wrong root or parent), the pool's own data
// (missing or empty name, missing, misplaced or malformed GUID) and well-formedness (cut text, bad
// references, bad encoding). A valid GUID is refused too when another attribute stands before it,
// and so is a document with a DOCTYPE, even though its entity would expand to a usable name.
TEST(DefinitionIdentity, AnythingButOneNamedPoolInAWellFormedDocumentIsRefused)
{
    // A pool that is valid by itself, reused where only its number or its surroundings are at
    // fault.
    const std::string named = Pool("<NAME>Media</NAME>");
    // The complete document that other rows cut in half, double or follow with stray text.
    const std::string good = Definition(named);
    std::string deep; // nesting beyond libxml2's limit
    for (int i = 0; i < 300; ++i)
        deep += "<D>";
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"no pool", Definition("")},
        {"two pools", Definition(named + named)},
        {"no name", Definition(Pool("<STRATEGY>1</STRATEGY>"))},
        {"empty name", Definition(Pool("<NAME></NAME>"))},
        {"self-closed name", Definition(Pool("<NAME/>"))},
        {"no GUID", Definition("<VOLUME_POOL><NAME>N</NAME></VOLUME_POOL>")},
        {"GUID not first",
         Definition("<VOLUME_POOL X=\"1\" GUID=\"" + std::string(kGuid) + "\"><NAME>N</NAME></VOLUME_POOL>")},
        {"bad GUID", Definition(Pool("<NAME>N</NAME>", "XYZ"))},
        {"other root", "<OTHER><VOLUME_POOL_LIST>" + named + "</VOLUME_POOL_LIST></OTHER>"},
        {"pool outside the list", "<VOLUME_POOL_DEFINITION>" + named + "</VOLUME_POOL_DEFINITION>"},
        {"cut short", good.substr(0, good.size() / 2)},
        {"mismatched end tag", Definition(Pool("<NAME>N</NAMES>"))},
        {"two roots", good + good},
        {"text after the root", good + "junk"},
        {"DOCTYPE", "<!DOCTYPE x [<!ENTITY e \"Media\">]>" + Definition(Pool("<NAME>&e;</NAME>"))},
        {"unknown entity", Definition(Pool("<NAME>&e;</NAME>"))},
        {"bare ampersand", Definition(Pool("<NAME>a & b</NAME>"))},
        {"reference to NUL", Definition(Pool("<NAME>a&#0;</NAME>"))},
        {"reference to a surrogate", Definition(Pool("<NAME>a&#xD800;</NAME>"))},
        {"reference past Unicode", Definition(Pool("<NAME>a&#x110000;</NAME>"))},
        {"not UTF-8", Definition(Pool("<NAME>caf\xe9</NAME>"))},
        {"NUL byte", Definition(Pool(std::string("<NAME>a\0b</NAME>", 15)))},
        {"unclosed comment", Definition(Pool("<NAME>N</NAME><!-- "))},
        {"deeper than the limit", Definition(Pool("<NAME>N</NAME>" + deep))},
    };
    for (const Case& c : cases) {
        QXGUID guid{};
        // A sentinel: a refused document must leave the caller's name untouched, not cleared or
        // half filled.
        std::string name = "unchanged";
        EXPECT_FALSE(VP::ReadPoolIdentity(c.bytes, &guid, &name)) << c.what;
        EXPECT_EQ(name, "unchanged") << c.what;
    }
}

// Goes through the file-reading entry point, whose result codes tell bad content from a bad
// argument.
TEST(DefinitionIdentity, FromAFileWithinTheSizeCap)
{
    talvek::testing::TempRoot root;
    const std::string good = root.path() + "/good.vpd";
    const std::string huge = root.path() + "/huge.vpd";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read.
    std::ofstream(good, std::ios::binary) << Definition(Pool("<NAME>Media</NAME>"));
    // Padding of kMaxDefinitionSize blanks inside the pool pushes the file over the cap while the
    // markup stays as in the good file, so size is what sets the two apart.
    std::ofstream(huge, std::ios::binary)
        << Definition(Pool("<NAME>Media</NAME>" + std::string(VP::kMaxDefinitionSize, ' ')));
    QXGUID guid{};
    qx_char* name = nullptr;
    ASSERT_TRUE(qx_succeeded(vpd_ReadPoolIdentityFromVPD(good.c_str(), &guid, &name)));
    EXPECT_STREQ(name, "Media");
    // The name comes back as a qx allocation that the caller must release.
    qx_memory_deallocate(name);

    // The pointer still holds the released address; resetting it lets the null check after the
    // next call mean that no name was handed out.
    name = nullptr;
    EXPECT_TRUE(
        qx_is_code(vpd_ReadPoolIdentityFromVPD(huge.c_str(), &guid, &name), QX_CODE_INVALID_DEFINITION));
    EXPECT_EQ(name, nullptr);
    // A directory can be named but not read as a definition, and gives the same code as bad
    // content.
    EXPECT_TRUE(qx_is_code(vpd_ReadPoolIdentityFromVPD(root.path().c_str(), &guid, &name),
                           QX_CODE_INVALID_DEFINITION));
    // For a missing file only failure is required; the exact code is left open.
    EXPECT_TRUE(qx_failed(vpd_ReadPoolIdentityFromVPD((root.path() + "/missing").c_str(), &guid, &name)));
    EXPECT_TRUE(qx_is_code(vpd_ReadPoolIdentityFromVPD(nullptr, &guid, &name), QX_CODE_INVALID_ARGUMENT));
}

} // namespace
