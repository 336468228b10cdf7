// Typed settings entries: numbers, flags, GUIDs, IPv4 addresses, subnets and
// time spans, kept as text. Numbers are decimal both ways, so every value a
// setter writes reads back the same ("010" is ten, not eight).
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>

#include "qx/qx_guid.h"
#include "qx/qx_log.h"
#include "qx/qx_net.h"
#include "qx/qx_settings.h"
#include "qx/qx_time.h"

namespace {

// Converts typed values to entry text and back on top of qx_settings_set_string and
// qx_settings_get_string. Setters format into a stack buffer and go through write_text; getters
// fetch the text through read_text and then parse it. Integers share the templates set_number,
// get_number and get_bounded, while flags are stored as 8-bit numbers and time spans as a count of
// nanoseconds. Entries that cannot be read or written are logged as warnings here, and the error
// is still passed on to the caller.
#define SETTINGS_WARN(...) QX_LOG(QX_LOG_CAT_SETTINGS, QX_LOG_WARNING, __VA_ARGS__)

// Ample for a 64-bit number, whose longest decimal form is 20 characters, as in
// -9223372036854775808.
constexpr std::size_t kNumberText = 64;

// The entry's text into `buffer`; a failure is logged with the entry's name.
qx_result read_text(qx_settings_group_handle group, const qx_char* name, qx_char* buffer, std::size_t size)
{
    // The size has to cover the terminator as well. Text that does not fit fails here with
    // QX_CODE_BUFFER_TOO_SMALL, before a getter tries to parse it.
    qx_result r = qx_settings_get_string(group, name, size, buffer);
    if (qx_failed(r))
        SETTINGS_WARN("qx_settings_get_string() failed for name=%_s Result is %_r (%_z)", name, &r, &r);
    return r;
}

qx_result write_text(qx_settings_group_handle group, const qx_char* name, const qx_char* text)
{
    qx_result r = qx_settings_set_string(group, name, text);
    if (qx_failed(r))
        SETTINGS_WARN("qx_settings_set_string() failed for name=%_s Result is %_r (%_z)", name, &r, &r);
    return r;
}

// Whole text, decimal digits (a minus sign only for signed types): 0 when it
// is no number, 77 when it is out of the type's range.
template <typename T> qx_result parse_decimal(std::string_view text, T* value)
{
    T v{};
    // from_chars skips no spaces and takes no plus sign or "0x" prefix. For an unsigned type "-5"
    // is therefore no number at all, not an overflow.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
    if (ec == std::errc::result_out_of_range)
        return qx_error(QX_CODE_OVERFLOW);
    // from_chars stops at the first character it cannot use, so the end has to be compared: "12ab"
    // yields 12 but stops early and is refused. Empty text fails through ec. On failure the
    // caller's value is left alone.
    if (ec != std::errc() || end != text.data() + text.size())
        return qx_error(QX_CODE_GENERIC);
    *value = v;
    return qx_success();
}

template <typename T> qx_result set_number(qx_settings_group_handle group, const qx_char* name, T value)
{
    char text[kNumberText];
    // to_chars writes no terminator, so one byte is held back for the one added below.
    const auto [end, ec] = std::to_chars(text, text + sizeof text - 1, value);
    if (ec != std::errc())
        return qx_error(QX_CODE_UNEXPECTED);
    *end = '\0';
    return write_text(group, name, text);
}

template <typename T> qx_result get_number(qx_settings_group_handle group, const qx_char* name, T* value)
{
    if (value == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // Sized for the longest value plus its terminator rather than for a number, so long text that
    // is no number still gets as far as the parser and its warning.
    char text[QX_SETTINGS_MAX_VALUE + 1];
    if (qx_result r = read_text(group, name, text, sizeof text); qx_failed(r))
        return r;
    qx_result r = parse_decimal(std::string_view(text), value);
    if (qx_failed(r))
        SETTINGS_WARN("Cannot convert \"%_s\" of name=%_s Result is %_r (%_z)", text, name, &r, &r);
    return r;
}

// A 64-bit number checked against a narrower type's range (77 outside it).
template <typename Narrow, typename Wide>
qx_result get_bounded(qx_settings_group_handle group, const qx_char* name, Narrow* value)
{
    if (value == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    Wide wide{};
    if (qx_result r = get_number(group, name, &wide); qx_failed(r))
        return r;
    // Narrow and Wide must agree on being signed. The minimum of int8_t, -128, cast to uint64_t
    // would become a huge lower bound and refuse nearly every value. As an example, "300" read as
    // UINT8 parses to 300, exceeds 255 and gives QX_CODE_OVERFLOW, while "-1" already failed in
    // the parser.
    if (wide < static_cast<Wide>(std::numeric_limits<Narrow>::min()) ||
        wide > static_cast<Wide>(std::numeric_limits<Narrow>::max())) {
        qx_result r = qx_error(QX_CODE_OVERFLOW);
        SETTINGS_WARN("Value of name=%_s is out of range Result is %_r (%_z)", name, &r, &r);
        return r;
    }
    *value = static_cast<Narrow>(wide);
    return qx_success();
}

} // namespace

// ---- Generic numbers ----

qx_result qx_settings_set_signed_int(qx_settings_group_handle group, const qx_char* name, std::int64_t value)
{
    return set_number(group, name, value);
}
qx_result qx_settings_set_unsigned_int(qx_settings_group_handle group, const qx_char* name,
                                       std::uint64_t value)
{
    return set_number(group, name, value);
}
qx_result qx_settings_get_signed_int(qx_settings_group_handle group, const qx_char* name, std::int64_t* value)
{
    // The null check on value is made inside get_number, before the entry is read.
    return get_number(group, name, value);
}
qx_result qx_settings_get_unsigned_int(qx_settings_group_handle group, const qx_char* name,
                                       std::uint64_t* value)
{
    return get_number(group, name, value);
}

// ---- Fixed widths ----

qx_result qx_settings_set_INT64(qx_settings_group_handle g, const qx_char* n, std::int64_t v)
{
    return set_number(g, n, v);
}
qx_result qx_settings_get_INT64(qx_settings_group_handle g, const qx_char* n, std::int64_t* v)
{
    return get_number(g, n, v);
}
qx_result qx_settings_set_UINT64(qx_settings_group_handle g, const qx_char* n, std::uint64_t v)
{
    return set_number(g, n, v);
}
qx_result qx_settings_get_UINT64(qx_settings_group_handle g, const qx_char* n, std::uint64_t* v)
{
    return get_number(g, n, v);
}
qx_result qx_settings_set_INT32(qx_settings_group_handle g, const qx_char* n, std::int32_t v)
{
    return set_number(g, n, v);
}
qx_result qx_settings_set_UINT32(qx_settings_group_handle g, const qx_char* n, std::uint32_t v)
{
    return set_number(g, n, v);
}
qx_result qx_settings_set_INT16(qx_settings_group_handle g, const qx_char* n, std::int16_t v)
{
    return set_number(g, n, v);
}
qx_result qx_settings_set_UINT16(qx_settings_group_handle g, const qx_char* n, std::uint16_t v)
{
    return set_number(g, n, v);
}
qx_result qx_settings_set_INT8(qx_settings_group_handle g, const qx_char* n, std::int8_t v)
{
    // Widening keeps the number, so -5 is still written as "-5", through the same set_number
    // instance as the 32-bit setter.
    return set_number(g, n, std::int32_t{v});
}
qx_result qx_settings_set_UINT8(qx_settings_group_handle g, const qx_char* n, std::uint8_t v)
{
    return set_number(g, n, std::uint32_t{v});
}

// The 32-bit getters keep the low 32 bits of the 64-bit number, unchecked.
qx_result qx_settings_get_INT32(qx_settings_group_handle group, const qx_char* name, std::int32_t* value)
{
    std::int64_t wide = 0;
    qx_result r = get_number(group, name, &wide);
    if (qx_succeeded(r) && value != nullptr)
        *value = static_cast<std::int32_t>(static_cast<std::uint32_t>(wide));
    // A null value is reported only after the entry was read, and this error then replaces
    // whatever the read returned.
    return value == nullptr ? qx_error(QX_CODE_INVALID_ARGUMENT) : r;
}

qx_result qx_settings_get_UINT32(qx_settings_group_handle group, const qx_char* name, std::uint32_t* value)
{
    std::uint64_t wide = 0;
    qx_result r = get_number(group, name, &wide);
    // 4294967296 reads as 0 and 4294967297 as 1. Only a number too large for 64 bits gives an
    // overflow error.
    if (qx_succeeded(r) && value != nullptr)
        *value = static_cast<std::uint32_t>(wide);
    return value == nullptr ? qx_error(QX_CODE_INVALID_ARGUMENT) : r;
}

qx_result qx_settings_get_INT16(qx_settings_group_handle g, const qx_char* n, std::int16_t* v)
{
    // Unlike the 32-bit getters this refuses what does not fit: "32767" is read, while "32768"
    // gives QX_CODE_OVERFLOW.
    return get_bounded<std::int16_t, std::int64_t>(g, n, v);
}
qx_result qx_settings_get_UINT16(qx_settings_group_handle g, const qx_char* n, std::uint16_t* v)
{
    return get_bounded<std::uint16_t, std::uint64_t>(g, n, v);
}
qx_result qx_settings_get_INT8(qx_settings_group_handle g, const qx_char* n, std::int8_t* v)
{
    return get_bounded<std::int8_t, std::int64_t>(g, n, v);
}
qx_result qx_settings_get_UINT8(qx_settings_group_handle g, const qx_char* n, std::uint8_t* v)
{
    return get_bounded<std::uint8_t, std::uint64_t>(g, n, v);
}

// ---- Flags ----

qx_result qx_settings_set_BOOL(qx_settings_group_handle group, const qx_char* name, qx_bool value)
{
    // Comparing with zero before narrowing makes any nonzero flag a stored "1", even one whose low
    // eight bits are zero.
    return qx_settings_set_UINT8(group, name, value != 0 ? 1 : 0);
}

qx_result qx_settings_get_BOOL(qx_settings_group_handle group, const qx_char* name, qx_bool* value)
{
    if (value == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::uint8_t number = 0;
    // Reads with the UINT8 rules, so "2" counts as set, "256" is an overflow and a word such as
    // "true" is an error. The caller's flag changes only on success.
    qx_result r = qx_settings_get_UINT8(group, name, &number);
    if (qx_succeeded(r))
        *value = number != 0 ? 1 : 0;
    return r;
}

// ---- GUIDs and addresses ----

qx_result qx_settings_set_guid(qx_settings_group_handle group, const qx_char* name, const QXGUID* guid)
{
    if (guid == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    qx_char text[QX_GUID_SIMPLE_SIZE];
    return write_text(group, name, qx_guid_to_string_simple(guid, text));
}

qx_result qx_settings_get_guid(qx_settings_group_handle group, const qx_char* name, QXGUID* guid)
{
    if (guid == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // The same size as in the setter, so text longer than a simple GUID is refused by read_text
    // and never reaches the conversion.
    qx_char text[QX_GUID_SIMPLE_SIZE];
    if (qx_result r = read_text(group, name, text, sizeof text); qx_failed(r))
        return r;
    qx_result r = qx_guid_from_string_simple(text, guid);
    if (qx_failed(r))
        SETTINGS_WARN("qx_guid_from_string_simple() failed for name=%_s Result is %_r (%_z)", name, &r, &r);
    return r;
}

qx_result qx_settings_set_ip_address(qx_settings_group_handle group, const qx_char* name,
                                     std::uint32_t address)
{
    qx_char text[QX_IPV4_STRING_SIZE];
    return write_text(group, name, qx_string_from_ipv4(address, text));
}

qx_result qx_settings_get_ip_address(qx_settings_group_handle group, const qx_char* name,
                                     std::uint32_t* address)
{
    if (address == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    qx_char text[QX_IPV4_STRING_SIZE];
    if (qx_result r = read_text(group, name, text, sizeof text); qx_failed(r))
        return r;
    qx_result r = qx_string_to_ipv4(text, address);
    if (qx_failed(r))
        SETTINGS_WARN("qx_string_to_ipv4() failed for name=%_s Result is %_r (%_z)", name, &r, &r);
    return r;
}

qx_result qx_settings_set_ip_subnet(qx_settings_group_handle group, const qx_char* name,
                                    std::uint32_t address, std::uint32_t prefix)
{
    // Keeps the prefix to three digits at most, which the buffer size below depends on.
    if (prefix >= 256) {
        SETTINGS_WARN("invalid subnet mask");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    // The four extra bytes hold the slash and up to three digits; the terminator is already
    // counted in QX_IPV4_STRING_SIZE.
    qx_char text[QX_IPV4_STRING_SIZE + 4];
    qx_string_from_ipv4(address, text);
    const std::size_t length = std::strlen(text);
    text[length] = '/';
    const auto [end, ec] = std::to_chars(text + length + 1, text + sizeof text - 1, prefix);
    if (ec != std::errc())
        return qx_error(QX_CODE_UNEXPECTED);
    *end = '\0';
    return write_text(group, name, text);
}

qx_result qx_settings_get_ip_subnet(qx_settings_group_handle group, const qx_char* name,
                                    std::uint32_t* address, std::uint32_t* prefix)
{
    if (address == nullptr || prefix == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    qx_char text[QX_IPV4_STRING_SIZE + 4];
    if (qx_result r = read_text(group, name, text, sizeof text); qx_failed(r))
        return r;
    // The text is split in place at the first slash: once that is a terminator, text holds the
    // address alone and slash + 1 the prefix.
    qx_char* slash = std::strchr(text, '/');
    if (slash == nullptr) {
        SETTINGS_WARN("Subnet separator not found.");
        return qx_error(QX_CODE_GENERIC);
    }
    *slash = '\0';
    // Both parts are parsed into locals, so the caller's address and prefix are set together or
    // not at all.
    std::uint32_t a = 0;
    if (qx_result r = qx_string_to_ipv4(text, &a); qx_failed(r)) {
        SETTINGS_WARN("qx_string_to_ipv4() failed for name=%_s Result is %_r (%_z)", name, &r, &r);
        return r;
    }
    std::uint16_t p = 0;
    if (qx_result r = parse_decimal(std::string_view(slash + 1), &p); qx_failed(r)) {
        SETTINGS_WARN("Invalid subnet");
        return r;
    }
    // Mirrors the limit in the setter. A prefix of 300 fits 16 bits and is caught here as
    // QX_CODE_GENERIC, while 70000 already failed above with QX_CODE_OVERFLOW.
    if (p >= 256) {
        SETTINGS_WARN("Invalid subnet");
        return qx_error(QX_CODE_GENERIC);
    }
    *address = a;
    *prefix = p;
    return qx_success();
}

// ---- Time spans ----

qx_result qx_settings_set_relative_time(qx_settings_group_handle group, const qx_char* name,
                                        const qx_time* time)
{
    if (time == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    const qx_time t = *time; // the record is packed
    // Only spans can be stored: the entry holds a bare number with no kind beside it, so another
    // kind of time could not be told apart when read back.
    if (t.kind != QX_TIME_RELATIVE)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::uint64_t nanoseconds = 0;
    qx_result r = qx_time_getNanoseconds(&t, &nanoseconds);
    // QX_CODE_ZERO comes back as a failure but is accepted here, so that an empty span can be
    // stored.
    if (qx_failed(r) && !qx_is_code(r, QX_CODE_ZERO)) {
        SETTINGS_WARN("qx_time_getNanoseconds() failed for name=%_s Result is %_r (%_z)", name, &r, &r);
        return r;
    }
    // A failure that gets this far can only be QX_CODE_ZERO, and it is written as "0" without
    // relying on what the call left in nanoseconds.
    return set_number(group, name, qx_failed(r) ? std::uint64_t{0} : nanoseconds);
}

qx_result qx_settings_get_relative_time(qx_settings_group_handle group, const qx_char* name, qx_time* time)
{
    if (time == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    std::uint64_t nanoseconds = 0;
    if (qx_result r = get_number(group, name, &nanoseconds); qx_failed(r))
        return r;
    // Filled as a local and copied out only at the end, so the caller's record stays as it was
    // when the entry is missing or is no number.
    qx_time t{};
    qx_time_setNanoseconds(&t, nanoseconds);
    std::memcpy(static_cast<void*>(time), &t, sizeof t);
    return qx_success();
}
