// The text of kovabd's disk records.
#include "vp_bd/vp_bd_disk_records.h"

#include <charconv>
#include <set>

#include "vp_bd/vp_block_controller.h"

namespace talvek::bd {

namespace {

// The decoder compares this line whole, so any change to it makes the files already written read
// back as no records.
constexpr std::string_view kFirstLine = "kovabd disks 1";
// The create call's name field holds at most 1024 bytes with its NUL.
constexpr std::size_t kMaxName = 1023;

constexpr char kHex[] = "0123456789ABCDEF";

// Takes both letter cases although the encoder writes capitals. The -1 for other characters must
// be tested before two digits are combined.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Two digits make one byte, the high one first: "4B" gives 4 x 16 + 11 = 75, the letter K. Empty
// input succeeds with no bytes, so the caller has to refuse an empty name itself.
bool decode_hex(std::string_view hex, std::string* bytes)
{
    if (hex.size() % 2 != 0)
        return false;
    bytes->clear();
    for (std::size_t at = 0; at < hex.size(); at += 2) {
        const int high = hex_value(hex[at]), low = hex_value(hex[at + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes->push_back(static_cast<char>(high * 16 + low));
    }
    return true;
}

template <typename Number> bool decode_number(std::string_view text, Number* value)
{
    // A first character that is no digit ends it here, which covers signs and empty text.
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    // The number must fill the whole field, so "12x" fails, and so does a value too large for the
    // type, such as 4294967296 for the 32-bit reference count.
    return error == std::errc() && end == text.data() + text.size();
}

// Splits `line` at single spaces into exactly `fields.size()` parts.
bool split_fields(std::string_view line, std::vector<std::string_view>& fields)
{
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::size_t space = line.find(' ');
        const bool last = i + 1 == fields.size();
        // The last field must have no space after it and each earlier one must, so both a missing
        // and an extra field fail. Two spaces in a row give an empty field, which the checks in
        // decode_record refuse.
        if (last != (space == std::string_view::npos))
            return false;
        fields[i] = line.substr(0, space);
        if (!last)
            line.remove_prefix(space + 1);
    }
    return true;
}

bool decode_record(std::string_view line, DiskRecord* record)
{
    std::vector<std::string_view> fields(5);
    if (!split_fields(line, fields) || fields[0].size() != 32)
        return false;
    // The parser takes a C string and a view into the line has no NUL, hence the copy.
    const std::string guid(fields[0]);
    if (qx_failed(qx_guid_from_string_simple_ascii(guid.c_str(), &record->guid)))
        return false;
    const long unit = disk_unit_of(fields[1]);
    record->bsd_name = fields[1];
    // Rebuilding the name from its number refuses spellings with leading zeros: "kovabd07" gives
    // unit 7, and "kovabd7" is not the same text. Each unit thus has one spelling, which the
    // duplicate check by text relies on.
    if (unit < 0 || record->bsd_name != vp_block_controller_cls::kBsdNamePrefix + std::to_string(unit))
        return false;
    if (!decode_number(fields[2], &record->size) || !decode_number(fields[3], &record->references) ||
        record->references == 0)
        return false;
    return decode_hex(fields[4], &record->name) && !record->name.empty() && record->name.size() <= kMaxName &&
           record->name.find('\0') == std::string::npos;
}

} // namespace

long disk_unit_of(std::string_view bsd_name)
{
    const std::string_view prefix = vp_block_controller_cls::kBsdNamePrefix;
    if (bsd_name.size() <= prefix.size() || bsd_name.substr(0, prefix.size()) != prefix)
        return -1;
    long unit = 0;
    for (std::size_t at = prefix.size(); at < bsd_name.size(); ++at) {
        // Testing the limit before the multiplication keeps the result at 1000000009 or less,
        // which fits a 32-bit long. Leading zeros pass here.
        if (bsd_name[at] < '0' || bsd_name[at] > '9' || unit > 100000000)
            return -1;
        unit = unit * 10 + (bsd_name[at] - '0');
    }
    return unit;
}

std::string encode_disk_records(const std::vector<DiskRecord>& records)
{
    std::string text(kFirstLine);
    text += '\n';
    for (const DiskRecord& r : records) {
        char guid[QX_GUID_SIMPLE_SIZE];
        text += qx_guid_to_string_simple_ascii(&r.guid, guid);
        text += ' ' + r.bsd_name + ' ' + std::to_string(r.size) + ' ' + std::to_string(r.references) + ' ';
        for (const char c : r.name) {
            // Where char is signed, a byte such as 0xE9 would be negative and index outside kHex;
            // as unsigned it gives "E9".
            const auto byte = static_cast<unsigned char>(c);
            text += kHex[byte >> 4];
            text += kHex[byte & 15];
        }
        text += '\n';
    }
    return text;
}

std::vector<DiskRecord> decode_disk_records(std::string_view text, std::size_t* skipped)
{
    *skipped = 0;
    std::vector<DiskRecord> records;
    const std::size_t first_end = text.find('\n');
    if (first_end == std::string_view::npos || text.substr(0, first_end) != kFirstLine) {
        *skipped = 1;
        return records;
    }
    text.remove_prefix(first_end + 1);
    std::set<std::string> guids, names;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // A last line without its line break was cut short.
        const std::string_view line = text.substr(0, end);
        // The line is taken off before it is judged, so a skipped line cannot hold up the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        DiskRecord record;
        char guid[QX_GUID_SIMPLE_SIZE];
        // The order matters: the GUID is turned back into text only once the record has decoded,
        // and `guid` is then reused for the insert below.
        if (end == std::string_view::npos || !decode_record(line, &record) ||
            guids.count(qx_guid_to_string_simple_ascii(&record.guid, guid)) != 0 ||
            names.count(record.bsd_name) != 0) {
            ++*skipped;
            continue;
        }
        guids.insert(guid);
        names.insert(record.bsd_name);
        records.push_back(std::move(record));
    }
    return records;
}

} // namespace talvek::bd
