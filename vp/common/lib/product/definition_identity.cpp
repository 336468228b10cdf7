// A definition file's pool GUID and name, scanned by hand: clients read a
// definition file only for this, and so need neither the store nor libxml2.
#include "vplib/vp_definition_identity.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "qx/qx_string.h"
#include "vplib/vp_definition_bytes.h"
#include "vplib/vp_strings.h"

namespace VP {
namespace {

// libxml2's default nesting limit: deeper documents are refused.
constexpr std::size_t kMaxDepth = 256;

// The four white space characters of XML. isspace would also accept a form feed and a vertical
// tab.
bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// '=' is included so that an attribute name ends without a blank, as in GUID="...". Other
// characters are not checked against XML's rules for names.
bool ends_name(char c)
{
    return is_blank(c) || c == '/' || c == '>' || c == '=' || c == '<';
}

// Encodes any value up to 0x10FFFF, surrogates included; decode_reference judges the result
// afterwards. 0xE9 gives C3 A9.
void append_utf8(std::uint32_t c, std::string* out)
{
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (c >> 18)));
        out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// One "&...;" reference at the start of `text` (past the '&'), appended to
// `out` decoded; the count of bytes it took, or 0 when it is not one of
// XML's five or a character reference.
std::size_t decode_reference(std::string_view text, std::string* out)
{
    const std::size_t end = text.find(';');
    // At most ten characters may stand before the ';'. The longest code point written without
    // leading zeros, "#x10FFFF", takes eight.
    if (end == std::string_view::npos || end == 0 || end > 10)
        return 0;
    const std::string_view ref = text.substr(0, end);
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [named, c] : kNamed) {
        if (ref == named) {
            out->push_back(c);
            return end + 1;
        }
    }
    if (ref[0] != '#' || ref.size() < 2)
        return 0;
    // XML allows only a lower-case x here, while the digits after it may be of either case.
    const bool hex = ref[1] == 'x';
    const std::string_view digits = ref.substr(hex ? 2 : 1);
    if (digits.empty())
        return 0;
    std::uint32_t c = 0;
    for (char d : digits) {
        std::uint32_t v = 0;
        if (d >= '0' && d <= '9')
            v = static_cast<std::uint32_t>(d - '0');
        else if (hex && d >= 'a' && d <= 'f')
            v = static_cast<std::uint32_t>(d - 'a' + 10);
        else if (hex && d >= 'A' && d <= 'F')
            v = static_cast<std::uint32_t>(d - 'A' + 10);
        else
            return 0;
        c = c * (hex ? 16 : 10) + v;
        // Checked after each digit, so `c` cannot overflow: the largest value before the test is
        // 0x10FFFF * 16 + 15, which fits in 32 bits.
        if (c > 0x10FFFF)
            return 0;
    }
    // Built apart from `out`, so a refused character leaves nothing behind there. Zero needs its
    // own test, because as a C string it would look like empty text.
    std::string one;
    append_utf8(c, &one);
    if (c == 0 || !IsXMLConformantText(one.c_str())) // surrogates, U+FFFE and the like
        return 0;
    *out += one;
    return end + 1;
}

// Character data with its references decoded; false on a bad reference.
bool decode_text(std::string_view text, std::string* out)
{
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '&') {
            out->push_back(text[i++]);
            continue;
        }
        const std::size_t taken = decode_reference(text.substr(i + 1), out);
        if (taken == 0)
            return false;
        // The 1 is for the '&'. In "A&amp;B" the reference takes 4 more, so i goes from 1 to 6,
        // the position of B.
        i += 1 + taken;
    }
    return true;
}

// Makes one pass over the document, with `at_` as the read position and `open_` as the stack of
// elements not yet closed. Markup and Text each consume one piece and return false to refuse the
// whole document. The stack holds views into the input, so the input must outlive the scanner. The
// state is not reset, so an object serves for one Run.
class IdentityScanner {
  public:
    explicit IdentityScanner(std::string_view bytes) : s_(bytes) {}

    bool Run(QXGUID* guid, std::string* name)
    {
        while (at_ < s_.size()) {
            if (!(s_[at_] == '<' ? Markup() : Text()))
                return false;
        }
        // The end of the input alone is not enough: there must have been a root, each element must
        // be closed, and there must be exactly one pool with a name that is not empty. The outputs
        // are written only after this.
        if (!root_seen_ || !open_.empty() || pools_ != 1 || !named_)
            return false;
        *guid = guid_;
        *name = std::move(name_);
        return true;
    }

  private:
    // Where the element stack stands, by the names the store gives it.
    bool InPoolList() const
    {
        // The exact depth matters: a VOLUME_POOL nested anywhere else is not counted as a pool.
        return open_.size() == 2 && open_[0] == "VOLUME_POOL_DEFINITION" && open_[1] == "VOLUME_POOL_LIST";
    }
    bool InPoolName() const
    {
        return open_.size() == 4 && open_[0] == "VOLUME_POOL_DEFINITION" && open_[1] == "VOLUME_POOL_LIST" &&
               open_[2] == "VOLUME_POOL" && open_[3] == "NAME";
    }

    bool Skip(std::string_view start, std::string_view end, std::string_view* inside = nullptr)
    {
        // The search for the end starts after the opening mark, so in "<!-->" the dashes of the
        // opening are not taken for the closing ones.
        const std::size_t from = at_ + start.size();
        const std::size_t stop = s_.find(end, from);
        if (stop == std::string_view::npos)
            return false;
        if (inside != nullptr)
            *inside = s_.substr(from, stop - from);
        at_ = stop + end.size();
        return true;
    }

    bool Markup()
    {
        // The order of these tests matters: comments and CDATA also begin with "<!", so they must
        // be tried before the general case that refuses it. Without a DOCTYPE a document cannot
        // define entities of its own, so the five names in decode_reference are enough.
        const std::string_view rest = s_.substr(at_);
        if (rest.starts_with("<?"))
            return Skip("<?", "?>");
        if (rest.starts_with("<!--"))
            return Skip("<!--", "-->");
        if (rest.starts_with("<![CDATA[")) {
            std::string_view inside;
            if (open_.empty() || !Skip("<![CDATA[", "]]>", &inside))
                return false;
            // CDATA is taken literally, with no references decoded, and joins the text around it:
            // A<![CDATA[&]]>B gives the name "A&B".
            if (InPoolName())
                text_ += inside;
            return true;
        }
        if (rest.starts_with("<!")) // a DOCTYPE, which definition files never have
            return false;
        if (rest.starts_with("</"))
            return EndTag();
        return StartTag();
    }

    // May return an empty view, which StartTag refuses, both for elements and for attributes.
    std::string_view Name()
    {
        const std::size_t from = at_;
        while (at_ < s_.size() && !ends_name(s_[at_]))
            ++at_;
        return s_.substr(from, at_ - from);
    }

    void SkipBlanks()
    {
        while (at_ < s_.size() && is_blank(s_[at_]))
            ++at_;
    }

    bool EndTag()
    {
        at_ += 2;
        const std::string_view name = Name();
        SkipBlanks();
        // The test for an empty stack has to come before back(). The name must match the innermost
        // open element, so overlapping elements are refused.
        if (at_ >= s_.size() || s_[at_] != '>' || open_.empty() || open_.back() != name)
            return false;
        ++at_;
        return Close();
    }

    bool Close()
    {
        // Looked at before the pop, while NAME is still on the stack. If a pool has several NAME
        // elements, the last one decides, even when it is empty.
        if (InPoolName()) {
            named_ = !text_.empty();
            name_ = std::move(text_);
        }
        text_.clear();
        open_.pop_back();
        return true;
    }

    // Reads the whole tag before it changes the element stack, so the checks after the loop still
    // see the parent on top.
    bool StartTag()
    {
        ++at_;
        const std::string_view name = Name();
        // Refuses a second root element and any element that would go deeper than kMaxDepth.
        if (name.empty() || (open_.empty() && root_seen_) || open_.size() >= kMaxDepth)
            return false;
        std::string_view first_attribute;
        std::string first_value;
        bool empty = false;
        while (true) {
            SkipBlanks();
            if (at_ >= s_.size())
                return false;
            if (s_[at_] == '>') {
                ++at_;
                break;
            }
            if (s_.substr(at_).starts_with("/>")) {
                at_ += 2;
                empty = true;
                break;
            }
            const std::string_view attribute = Name();
            SkipBlanks();
            // An empty name also covers a stray '/' or '<' in the tag, where Name would not
            // advance.
            if (attribute.empty() || at_ >= s_.size() || s_[at_] != '=')
                return false;
            ++at_;
            SkipBlanks();
            if (at_ >= s_.size() || (s_[at_] != '"' && s_[at_] != '\''))
                return false;
            // The value ends at the same kind of quote that opened it, so the other kind may
            // appear inside.
            const std::size_t stop = s_.find(s_[at_], at_ + 1);
            if (stop == std::string_view::npos)
                return false;
            const std::string_view raw = s_.substr(at_ + 1, stop - at_ - 1);
            at_ = stop + 1;
            std::string value;
            // XML forbids a bare '<' in an attribute value. Each value is decoded, even those not
            // kept, so a bad reference in any attribute refuses the document.
            if (raw.find('<') != std::string_view::npos || !decode_text(raw, &value))
                return false;
            // An empty name stands for "none seen yet", which works because empty attribute names
            // were refused above.
            if (first_attribute.empty()) {
                first_attribute = attribute;
                first_value = std::move(value);
            }
        }
        if (open_.empty() && name != "VOLUME_POOL_DEFINITION")
            return false;
        root_seen_ = true;
        // Must run before the push below, since InPoolList describes the parent of the new
        // element.
        if (InPoolList() && name == "VOLUME_POOL") {
            // The store reads a pool's GUID from its first attribute only.
            if (first_attribute != "GUID" ||
                qx_failed(qx_guid_from_string_simple_ascii(first_value.c_str(), &guid_)))
                return false;
            ++pools_;
        }
        open_.push_back(name);
        // Drops text gathered before this tag, so a NAME element starts with nothing.
        text_.clear();
        // An element such as <NAME/> goes through the same Close as one with an end tag, which
        // keeps the stack balanced and records an empty name.
        return empty ? Close() : true;
    }

    bool Text()
    {
        // Without a further '<', find returns npos and min turns it into the end of the input.
        const std::size_t stop = std::min(s_.find('<', at_), s_.size());
        const std::string_view raw = s_.substr(at_, stop - at_);
        at_ = stop;
        // Outside the root only blanks may stand. They are compared undecoded, so a reference to a
        // blank is refused there.
        if (open_.empty()) {
            for (char c : raw)
                if (!is_blank(c))
                    return false;
            return true;
        }
        // Decoded even where the text is not wanted, so that a bad reference anywhere refuses the
        // document.
        std::string decoded;
        if (!decode_text(raw, &decoded))
            return false;
        if (InPoolName())
            text_ += decoded;
        return true;
    }

    std::string_view s_;
    std::size_t at_ = 0;
    std::vector<std::string_view> open_;
    bool root_seen_ = false;
    int pools_ = 0;
    QXGUID guid_{};
    bool named_ = false;
    std::string name_;
    // Collects the pieces of the current name. Comments do not clear it, so text on both sides of
    // a comment is joined.
    std::string text_;
};

} // namespace

bool ReadPoolIdentity(std::string_view bytes, QXGUID* guid, std::string* name)
{
    // The search for a zero byte comes first because the second check takes a C string and would
    // see only the part before it. The copy supplies the terminator that a string_view need not
    // have.
    if (bytes.find('\0') != std::string_view::npos || !IsXMLConformantText(std::string(bytes).c_str()))
        return false;
    return IdentityScanner(bytes).Run(guid, name);
}

} // namespace VP

// Reads the file, scans it and hands out a copy of the name. `*name` is set to null before any
// work, so it stays null when reading or scanning fails, and `*guid` is written only once the scan
// has accepted the whole document.
qx_result vpd_ReadPoolIdentityFromVPD(const qx_char* path, QXGUID* guid, qx_char** name)
{
    if (path == nullptr || guid == nullptr || name == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    *name = nullptr;
    std::string bytes;
    const qx_result r = VP::ReadDefinitionBytes(path, &bytes);
    if (qx_failed(r))
        return r;
    std::string text;
    if (!VP::ReadPoolIdentity(bytes, guid, &text))
        return qx_error(QX_CODE_INVALID_DEFINITION);
    return qx_string_duplicate(name, text.c_str());
}
