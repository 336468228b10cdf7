// The text forms only definition files use: numbers and escaped text in
// libxml2's strings.
#include <gtest/gtest.h>

#include <string>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "vplib/vp_xml_text.h"

namespace {

// Zero must still give one digit, and 4294967295, the largest 32-bit value, is the longest text:
// ten digits.
TEST(Numbers, WriteDecimalWithoutPadding)
{
    // One buffer serves the three values, so a shorter number written after a longer one would
    // need its own terminator.
    xmlChar buffer[VP::kUInt32TextSize];
    for (auto [value, text] :
         {std::pair<std::uint32_t, const char*>{0, "0"}, {7, "7"}, {4294967295u, "4294967295"}}) {
        VP::Convert_UINT32_To_xmlCharString(buffer, value);
        EXPECT_STREQ(reinterpret_cast<char*>(buffer), text);
    }
}

TEST(Numbers, ReadOnlyPlainDecimalWithinRange)
{
    // The refused texts cover one past the 32-bit maximum (4294967296), signs, spaces on either
    // side, empty text, hex and exponents. Leading zeros are accepted, so "007" reads as 7.
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t value;
    } cases[] = {{"0", true, 0},           {"42", true, 42},
                 {"007", true, 7},         {"4294967295", true, 4294967295u},
                 {"4294967296", false, 0}, {"99999999999", false, 0},
                 {"-1", false, 0},         {"+7", false, 0},
                 {" 7", false, 0},         {"7 ", false, 0},
                 {"", false, 0},           {"0x10", false, 0},
                 {"1e3", false, 0}};
    for (const Case& c : cases) {
        // 12345 is a marker: a refused text must leave the caller's value untouched, not set it to
        // zero.
        std::uint32_t value = 12345;
        EXPECT_EQ(VP::Convert_xmlCharString_To_UINT32(&value, BAD_CAST c.text), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : 12345u) << c.text;
    }
    EXPECT_FALSE(VP::Convert_xmlCharString_To_UINT32(nullptr, BAD_CAST "1"));
}

// Element content made from the escaped copy, saved and parsed back.
std::string round_trip(const xmlChar* escaped)
{
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    xmlNodePtr root = xmlNewDocNode(doc, nullptr, BAD_CAST "R", nullptr);
    xmlDocSetRootElement(doc, root);
    // xmlNewChild expects content with its markup already escaped and reads entity references in
    // it, which is why the escaped copy goes in here and not the raw text.
    xmlNewChild(root, nullptr, BAD_CAST "N", escaped);
    xmlChar* bytes = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(doc, &bytes, &size, "UTF-8", 1);
    xmlFreeDoc(doc);
    xmlDocPtr back = xmlReadMemory(reinterpret_cast<char*>(bytes), size, nullptr, nullptr, XML_PARSE_NONET);
    xmlFree(bytes);
    // A document that does not parse yields a text none of the cases uses, so the comparison fails
    // instead of crashing on a null tree.
    if (back == nullptr)
        return "<unreadable>";
    xmlChar* content = xmlNodeGetContent(xmlFirstElementChild(xmlDocGetRootElement(back)));
    std::string text = content ? reinterpret_cast<char*>(content) : "";
    xmlFree(content);
    xmlFreeDoc(back);
    return text;
}

TEST(EscapedCopy, MarkupAndNonAsciiReadBackExactly)
{
    // The carriage return is the subtle case: an XML parser turns a raw one into a line feed, so
    // it survives only when written as a character reference.
    for (const char* text :
         {"plain", "a < b & c > d \"q\" 'a'", "&amp; stays text", "Pool \xc3\xa9t\xc3\xa9 \xe2\x82\xac",
          "\xf0\x9f\x98\x80 emoji", "tab\tline\ncr\r", "]]> <!-- -->", "  ", ""}) {
        xmlChar* escaped = nullptr;
        ASSERT_TRUE(VP::XMLConformantConvertStringFrom_qx_char_To_xmlChar(&escaped, text)) << text;
        EXPECT_EQ(round_trip(escaped), text);
        xmlFree(escaped);
    }
}

TEST(EscapedCopy, TextXmlCannotCarryIsRefused)
{
    for (const char* text :
         {"bell\x07", "esc\x1b[0m", "\x7f\x01", "latin1 \xe9t\xe9", "cut \xc3", "overlong \xc0\xaf",
          "surrogate \xed\xa0\x80", "nonchar \xef\xbf\xbe", "too big \xf4\x90\x80\x80", "stray \x80"}) {
        // A pointer that is not null goes in, so the check below proves that a refusal sets the
        // output to null.
        xmlChar* escaped = reinterpret_cast<xmlChar*>(1);
        EXPECT_FALSE(VP::XMLConformantConvertStringFrom_qx_char_To_xmlChar(&escaped, text)) << text;
        EXPECT_EQ(escaped, nullptr);
    }
}

} // namespace
