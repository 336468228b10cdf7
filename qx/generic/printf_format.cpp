// The formatting engine: one walk over the format, writing into a bounded
// buffer or only counting. Every conversion either fits whole or fails, so a
// caller never sees a half-written number.
#include <cstring>

#include "qx/qx_guid.h"
#include "qx/qx_log.h"
#include "qx/qx_printf.h"

namespace {

// Turns a printf-style format and its arguments into text, with an added "%_" family for GUIDs,
// IPv4 numbers, results and fixed-width hex. The public functions all end in qx_printf_format,
// which copies the argument list and starts an Engine. Engine::run alternates between literal text
// and directives: parse_directive reads flags, width and size, then convert or convert_underscore
// takes the argument and calls a writer. Writers share pos_, the write position, and len_, the
// length needed, which they raise before they look at the buffer, so a null buffer simply counts.
// The first non-zero result ends the walk.
enum class Size { none, h, l, ll, z };

// What parsing leaves for the writers. run makes a fresh one for each directive, so nothing
// carries over to the next.
struct Directive {
    bool zero = false;
    // A minimum, never a limit: longer values are written in full, and 0 asks for no padding.
    unsigned width = 0;
    Size size = Size::none;
};

// Number conversions index these by digit value. Octal uses only the first eight characters, and
// decimal ignores the table it is given.
const char kUpper[] = "0123456789ABCDEF";
const char kLower[] = "0123456789abcdef";

bool trace_on(std::uint32_t level)
{
    return qx_log_enabled(QX_LOG_CAT_PRINTF, level);
}

// Warnings of the engine go to category printf, which only shows E by default.
#define PF_LOG(level, ...) QX_LOG_FN(QX_LOG_CAT_PRINTF, (level), "qx_printf_format", __VA_ARGS__)

// Serves one format call and does not own the buffer. A null buffer selects counting; otherwise
// pos_ must never pass size_, or room() would wrap to a huge value.
class Engine {
  public:
    Engine(char* buffer, std::size_t size) : buf_(buffer), size_(size) {}

    qx_result run(const char* format, va_list& args, std::size_t* required);

  private:
    // Includes the byte that the terminator will need. A conversion may use it up, and run then
    // fails at the end: "%u" with 1234 fits a 4-byte buffer here but leaves no place for the zero.
    std::size_t room() const { return size_ - pos_; }

    qx_result too_small()
    {
        PF_LOG(QX_LOG_WARNING, "Buffer too small.");
        return qx_error(QX_CODE_BUFFER_TOO_SMALL);
    }

    qx_result literal(const char* text, std::size_t n);
    qx_result parse_directive(const char*& p, Directive& dir);
    qx_result convert(char c, const Directive& dir, va_list& args);
    qx_result convert_underscore(char c, const Directive& dir, va_list& args);
    qx_result number(std::uint64_t value, unsigned radix, const char* digits, bool negative,
                     const Directive& dir, unsigned min_digits);
    qx_result write_number(std::uint64_t value, unsigned radix, const char* digits, bool negative,
                           const Directive& dir, unsigned min_digits);
    qx_result string(const char* s, const Directive& dir);
    qx_result hex_prefixed(std::uint64_t value, unsigned digits);
    qx_result guid(const unsigned char* g);
    qx_result ipv4(std::uint32_t address);
    qx_result description(const qx_result* r);

    char* buf_;
    std::size_t size_;
    std::size_t pos_ = 0; // bytes written into the buffer
    std::size_t len_ = 0; // characters the whole text needs so far
};

// A run of ordinary characters: each needs room for itself and a terminator.
qx_result Engine::literal(const char* text, std::size_t n)
{
    len_ += n;
    if (!buf_)
        return 0;
    std::size_t r = room();
    // The strict comparison keeps one byte free for a terminator: 5 characters need a room of 6.
    if (r > n) {
        std::memcpy(buf_ + pos_, text, n);
        pos_ += n;
        return 0;
    }
    // Text that does not fit is cut, unlike a number: with a room of 4, "hello" leaves "hel" and
    // the call still fails. The zero test keeps r - 1 from wrapping when a conversion has filled
    // the buffer.
    std::size_t fit = r == 0 ? 0 : r - 1;
    std::memcpy(buf_ + pos_, text, fit);
    pos_ += fit;
    return too_small();
}

// Moves p past flags, width and size and leaves it on the type character. On success that
// character is never the terminator, which run depends on.
qx_result Engine::parse_directive(const char*& p, Directive& dir)
{
    // Flags, each at most once; only '0' changes the output.
    static constexpr char kFlags[] = "'-+ #0";
    static const char* const kDuplicate[] = {"Duplicate ''' flag", "Duplicate '-' flag",
                                             "Duplicate '+' flag", "Duplicate ' ' flag",
                                             "Duplicate '#' flag", "Duplicate '0' flag"};
    static const char* const kFlagTrace[] = {nullptr,      "Flag left-justified", "Flag always sign",
                                             "Flag space", "Flag alternate form", "Flag leading zeroes"};
    unsigned seen = 0;
    for (;;) {
        // strchr also finds the terminator of kFlags, so the end of the format has to be ruled out
        // first; otherwise it would pass for a flag and p would run past it.
        const char* f = *p ? std::strchr(kFlags, *p) : nullptr;
        if (!f)
            break;
        // The position in kFlags serves as bit number and as index into both text tables, so all
        // three must keep the same order.
        unsigned bit = static_cast<unsigned>(f - kFlags);
        if (seen & (1u << bit)) {
            qx_result r = qx_error(QX_CODE_PRINTF_FORMAT);
            PF_LOG(QX_LOG_WARNING, "%s", kDuplicate[bit]);
            PF_LOG(QX_LOG_WARNING, "Flag parsing failed Result is %_r (%_z)", &r, &r);
            return r;
        }
        seen |= 1u << bit;
        if (kFlagTrace[bit])
            PF_LOG(QX_LOG_DEBUG, "%s", kFlagTrace[bit]);
        ++p;
    }
    // Bit 5 is '0', the last character of kFlags. In "%08x" the 0 is taken as a flag and the 8 is
    // left for the width.
    dir.zero = (seen & (1u << 5)) != 0;

    if (*p == '*') {
        // The log shows the "not implemented" code, while the caller gets the format error, as for
        // other bad directives.
        qx_result r = qx_error(QX_CODE_NOT_IMPLEMENTED);
        PF_LOG(QX_LOG_WARNING, "'*' in width field not supported.");
        PF_LOG(QX_LOG_WARNING, "Width parsing failed Result is %_r (%_z)", &r, &r);
        return qx_error(QX_CODE_PRINTF_FORMAT);
    }
    if (*p >= '0' && *p <= '9') {
        unsigned width = 0;
        // The largest width that can result is 99999999 * 10 + 9 = 999999999; further digits are
        // read and dropped.
        while (*p >= '0' && *p <= '9') {
            // A width beyond any buffer is as good as "too large"; keep it from wrapping.
            if (width < 100000000u)
                width = width * 10 + static_cast<unsigned>(*p - '0');
            ++p;
        }
        dir.width = width;
        PF_LOG(QX_LOG_DEBUG, "Width set to %u", width);
    }

    if (*p == '.') {
        qx_result r = qx_error(QX_CODE_NOT_IMPLEMENTED);
        PF_LOG(QX_LOG_WARNING, "Precision not supported.");
        PF_LOG(QX_LOG_WARNING, "Precision parsing failed Result is %_r (%_z)", &r, &r);
        return qx_error(QX_CODE_PRINTF_FORMAT);
    }

    // The size stands before the type, and so also before the underscore of the "%_" family:
    // "%l_X", not "%_lX".
    switch (*p) {
    case 'h':
        dir.size = Size::h;
        ++p;
        PF_LOG(QX_LOG_DEBUG, "Size modifier set to SHORT");
        break;
    case 'l':
        ++p;
        if (*p == 'l') {
            ++p;
            dir.size = Size::ll;
            PF_LOG(QX_LOG_DEBUG, "Size modifier set to LONGLONG");
        } else {
            dir.size = Size::l;
            PF_LOG(QX_LOG_DEBUG, "Size modifier set to LONG");
        }
        break;
    case 'z':
        dir.size = Size::z;
        ++p;
        PF_LOG(QX_LOG_DEBUG, "Size modifier set to 64bit");
        break;
    default:
        break;
    }
    // Rejects a format that ends inside a directive, such as "%08" or "%l".
    if (*p == '\0') {
        qx_result r = qx_error(QX_CODE_PRINTF_FORMAT);
        PF_LOG(QX_LOG_WARNING, "Size modifier parsing failed Result is %_r (%_z)", &r, &r);
        return r;
    }
    return 0;
}

// The number writers trace their entry with the room left (and the radix
// when it is not ten) and their exit with the result, at level C.
qx_result Engine::number(std::uint64_t value, unsigned radix, const char* digits, bool negative,
                         const Directive& dir, unsigned min_digits)
{
    // Without call tracing this is a plain pass-through, so the result is the same either way.
    if (!trace_on(QX_LOG_CALL))
        return write_number(value, radix, digits, negative, dir, min_digits);
    // Counting has no buffer, so the trace shows 0 instead of a room computed from size_.
    const std::size_t left = buf_ ? room() : 0;
    if (radix == 10)
        QX_LOG_FN(QX_LOG_CAT_PRINTF, QX_LOG_CALL, "qx_printf_number", "Enter (buffer_left = %u)",
                  static_cast<unsigned>(left));
    else
        QX_LOG_FN(QX_LOG_CAT_PRINTF, QX_LOG_CALL, "qx_printf_number", "Enter (buffer_left = %zu, radix = %u)",
                  left, radix);
    qx_result r = write_number(value, radix, digits, negative, dir, min_digits);
    QX_LOG_FN(QX_LOG_CAT_PRINTF, QX_LOG_CALL | QX_LOG_EXIT, "qx_printf_number", "Return 0x%x", r);
    return r;
}

// Digits from the last; padding ('0' with the zero flag, else blanks) up to
// the width. Sign, padding and digits fit whole or the conversion fails.
qx_result Engine::write_number(std::uint64_t value, unsigned radix, const char* digits, bool negative,
                               const Directive& dir, unsigned min_digits)
{
    // The longest 64-bit value takes 22 digits in octal, 20 in decimal and 16 in hex. min_digits
    // is at most 16 in the calls here; a value above 24 would write in front of the array.
    char tmp[24];
    char* end = tmp + sizeof(tmp);
    char* d = end;
    if (radix == 16) {
        // Each loop runs at least once so that zero yields the digit "0".
        do {
            *--d = digits[value & 15];
            value >>= 4;
        } while (value);
    } else if (radix == 8) {
        do {
            *--d = digits[value & 7];
            value >>= 3;
        } while (value);
    } else {
        do {
            *--d = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value);
    }
    // These zeros count as digits, not as padding: 255 with min_digits 4 becomes "00FF", and a
    // larger width then pads in front of that.
    while (static_cast<unsigned>(end - d) < min_digits)
        *--d = '0';
    std::size_t ndigits = static_cast<std::size_t>(end - d);
    std::size_t body = ndigits + (negative ? 1 : 0);
    // For -42 with width 6, ndigits is 2, body 3 and total 6, which leaves 3 characters of
    // padding.
    std::size_t total = dir.width > body ? dir.width : body;
    if (trace_on(QX_LOG_DEBUG)) {
        if (negative) {
            PF_LOG(QX_LOG_DEBUG, "Negative value");
            PF_LOG(QX_LOG_DEBUG,
                   dir.zero ? "Negative with leading zeroes." : "Negative without leading zeroes");
        }
        if (total > body)
            PF_LOG(QX_LOG_DEBUG, "Padding with '%c'", dir.zero ? '0' : ' ');
        PF_LOG(QX_LOG_DEBUG, "Width required = %u", static_cast<unsigned>(total));
    }
    len_ += total;
    if (!buf_)
        return 0;
    // Tested before the first byte is written, so a failed number leaves the buffer and pos_ as
    // they were.
    if (total > room()) {
        PF_LOG(QX_LOG_WARNING, "Buffer too small (%zu while %u required).", room(),
               static_cast<unsigned>(total));
        return qx_error(QX_CODE_BUFFER_TOO_SMALL);
    }
    char* out = buf_ + pos_;
    std::size_t pad = total - body;
    // The sign goes before zeros but after blanks: -42 gives "-00042" for "%06d" and "   -42" for
    // "%6d".
    if (dir.zero) {
        if (negative)
            *out++ = '-';
        std::memset(out, '0', pad);
        out += pad;
    } else {
        std::memset(out, ' ', pad);
        out += pad;
        if (negative)
            *out++ = '-';
    }
    std::memcpy(out, d, ndigits);
    pos_ += total;
    return 0;
}

// Blanks first, each only while room remains; then the bytes, whole or not at all.
qx_result Engine::string(const char* s, const Directive& dir)
{
    // A null string is printed as a word of six characters, and the width applies to it as to
    // other text.
    if (!s)
        s = "(null)";
    PF_LOG(QX_LOG_DEBUG, "string '%s'", s);
    std::size_t n = std::strlen(s);
    // Text is right-aligned: "abc" with width 5 gets two blanks in front. The comparison keeps the
    // unsigned difference from wrapping when the text is longer than the width.
    std::size_t pad = dir.width > n ? dir.width - n : 0;
    len_ += pad + n;
    if (!buf_)
        return 0;
    // With a room of 4, "abc" in width 6 writes its three blanks, then fails because only one byte
    // is left for three characters.
    std::size_t blanks = pad < room() ? pad : room();
    std::memset(buf_ + pos_, ' ', blanks);
    pos_ += blanks;
    if (n > room())
        return too_small();
    std::memcpy(buf_ + pos_, s, n);
    pos_ += n;
    return 0;
}

// "0x" and a fixed count of upper-case digits (%p family, %_r).
qx_result Engine::hex_prefixed(std::uint64_t value, unsigned digits)
{
    // 16 digits take 18 characters and 8 digits take 10. No directive is passed in, so width and
    // flags have no effect on these forms.
    std::size_t total = 2 + digits;
    len_ += total;
    if (!buf_)
        return 0;
    if (room() < total)
        return too_small();
    char* out = buf_ + pos_;
    out[0] = '0';
    out[1] = 'x';
    // Goes from the top digit down: with 8 digits the first shift is 28 and the last is 0. digits
    // must not exceed 16, or the shift would reach the width of the value.
    for (unsigned i = 0; i < digits; ++i)
        out[2 + i] = kUpper[(value >> (4 * (digits - 1 - i))) & 15];
    pos_ += total;
    return 0;
}

qx_result Engine::guid(const unsigned char* g)
{
    // Unlike a null string, a null GUID has no substitute text and fails the whole format.
    if (!g)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    len_ += 32;
    if (!buf_)
        return 0;
    if (room() < 32)
        return too_small();
    // The GUID module's simple form: 32 upper-case digits, byte 0 first.
    QXGUID guid;
    std::memcpy(guid.bytes, g, sizeof(guid.bytes));
    // The text is built in a local array so that only the 32 digits are copied out and a room of
    // exactly 32 is enough.
    char text[QX_GUID_SIMPLE_SIZE];
    qx_guid_to_string_simple_ascii(&guid, text);
    std::memcpy(buf_ + pos_, text, 32);
    pos_ += 32;
    return 0;
}

// Four numbers joined by dots, top byte first; each piece only while it fits.
qx_result Engine::ipv4(std::uint32_t address)
{
    // The address is in host order: 0x0A000001 prints as 10.0.0.1. When room runs out, the pieces
    // already written stay in the buffer.
    for (int i = 3; i >= 0; --i) {
        if (i != 3) {
            len_ += 1;
            if (buf_) {
                if (room() < 1)
                    return too_small();
                buf_[pos_++] = '.';
            }
        }
        unsigned part = (address >> (8 * i)) & 0xFF;
        char tmp[3];
        std::size_t n = 0;
        // Leading zeros are left out, but inner ones are kept: 105 gives 1, then 10 % 10 = 0, then
        // 5, while 7 gives a single digit.
        if (part >= 100)
            tmp[n++] = static_cast<char>('0' + part / 100);
        if (part >= 10)
            tmp[n++] = static_cast<char>('0' + part / 10 % 10);
        tmp[n++] = static_cast<char>('0' + part % 10);
        len_ += n;
        if (buf_) {
            if (room() < n)
                return too_small();
            std::memcpy(buf_ + pos_, tmp, n);
            pos_ += n;
        }
    }
    return 0;
}

// Asks for the length with a null buffer first, then lets the description be written straight into
// the output.
qx_result Engine::description(const qx_result* r)
{
    if (!r) {
        PF_LOG(QX_LOG_WARNING, "NULL pointer provided from log macros.");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    std::size_t need = 1;
    qx_result d = qx_get_result_description2(*r, nullptr, &need);
    // need counts the terminator, so a zero would make need - 1 wrap; it is turned into a failure
    // of its own.
    if (qx_failed(d) || need == 0) {
        if (!qx_failed(d))
            d = qx_error(QX_CODE_UNEXPECTED);
        PF_LOG(QX_LOG_WARNING, "qx_get_result_description2() failed. Result is %_r (%_z)", &d, &d);
        return d;
    }
    std::size_t n = need - 1;
    len_ += n;
    if (!buf_)
        return 0;
    // Compared with need, not n, because the second call also needs a place for its terminator.
    // pos_ then advances by n only, so the next piece overwrites that zero.
    if (room() < need)
        return too_small();
    std::size_t size = room();
    d = qx_get_result_description2(*r, buf_ + pos_, &size);
    if (qx_failed(d)) {
        PF_LOG(QX_LOG_WARNING, "qx_get_result_description2() failed. Result is %_r (%_z)", &d, &d);
        return d;
    }
    pos_ += n;
    return 0;
}

// Handles the standard types. Each known type takes exactly one argument, which has to match the
// size given in the directive, or later arguments are read wrongly.
qx_result Engine::convert(char c, const Directive& dir, va_list& args)
{
    switch (c) {
    case 'd':
    case 'i': {
        long long v;
        // A short is promoted to int when passed through an ellipsis, so both cases read an int.
        // The sizes l, ll and z read a long long.
        if (dir.size == Size::none || dir.size == Size::h)
            v = va_arg(args, int);
        else
            v = va_arg(args, long long);
        if (trace_on(QX_LOG_DEBUG)) {
            static const char* const kWhat[] = {
                "signed decimal int %lld", "signed decimal short int %lld", "signed decimal long int %lld",
                "signed decimal long long int %lld", "signed decimal long long int %lld"};
            // Indexed by the value of Size, so the texts must follow the order of the enumerators.
            PF_LOG(QX_LOG_DEBUG, kWhat[static_cast<int>(dir.size)], v);
        }
        bool negative = v < 0;
        // The magnitude of the most negative value still fits in 64 unsigned bits.
        std::uint64_t mag = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        qx_result r = number(mag, 10, kUpper, negative, dir, 1);
        if (qx_failed(r)) {
            PF_LOG(QX_LOG_WARNING, "Processing 'd' type failed Result is %_r (%_z)", &r, &r);
        }
        return r;
    }
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
        std::uint64_t v;
        if (dir.size == Size::none || dir.size == Size::h)
            v = va_arg(args, unsigned int);
        else
            v = va_arg(args, unsigned long long);
        if (trace_on(QX_LOG_DEBUG)) {
            static const char* const kWhat[] = {"unsigned int %llu", "unsigned short int %llu",
                                                "unsigned long int %llu", "unsigned long long int %llu",
                                                "unsigned long long int %llu"};
            PF_LOG(QX_LOG_DEBUG, kWhat[static_cast<int>(dir.size)], static_cast<unsigned long long>(v));
        }
        unsigned radix = c == 'u' ? 10 : c == 'o' ? 8 : 16;
        qx_result r = number(v, radix, c == 'x' ? kLower : kUpper, false, dir, 1);
        if (qx_failed(r))
            PF_LOG(QX_LOG_WARNING, "Processing '%c' type failed Result is %_r (%_z)", c, &r, &r);
        return r;
    }
    case 'c': {
        // A char also arrives as an int. Width is not applied to it, and it takes one position
        // whatever its value.
        char ch = static_cast<char>(va_arg(args, int));
        PF_LOG(QX_LOG_DEBUG, "char '%c'", ch);
        len_ += 1;
        if (buf_) {
            if (room() < 1) {
                qx_result r = too_small();
                PF_LOG(QX_LOG_WARNING, "Processing 'c' type failed Result is %_r (%_z)", &r, &r);
                return r;
            }
            buf_[pos_++] = ch;
        }
        return 0;
    }
    case 's': {
        qx_result r = string(va_arg(args, const char*), dir);
        if (qx_failed(r))
            PF_LOG(QX_LOG_WARNING, "Processing 's' type failed Result is %_r (%_z)", &r, &r);
        return r;
    }
    case 'p': {
        // Pointers show all 16 digits, so their length does not depend on the value.
        qx_result r = hex_prefixed(reinterpret_cast<std::uintptr_t>(va_arg(args, const void*)), 16);
        if (qx_failed(r))
            PF_LOG(QX_LOG_WARNING, "Processing 'p' type failed Result is %_r (%_z)", &r, &r);
        return r;
    }
    // No argument is taken here. "%hhd" ends up here as well: one h is read as the size and the
    // second as the type.
    default: {
        qx_result r = qx_error(QX_CODE_PRINTF_FORMAT);
        PF_LOG(QX_LOG_WARNING, "Unknown type Result is %_r (%_z)", &r, &r);
        return r;
    }
    }
}

// Handles the character after the underscore. Results, for both 'r' and 'z', are passed by
// pointer, while the IPv4 address is passed by value.
qx_result Engine::convert_underscore(char c, const Directive& dir, va_list& args)
{
    qx_result r = 0;
    switch (c) {
    case 's':
        r = string(va_arg(args, const qx_char*), dir);
        break;
    case 'g':
        r = guid(va_arg(args, const unsigned char*));
        break;
    case 'k':
        r = ipv4(va_arg(args, std::uint32_t));
        break;
    case 'p':
    case 'P':
        r = hex_prefixed(reinterpret_cast<std::uintptr_t>(va_arg(args, const void*)), 16);
        break;
    case 'r': {
        const qx_result* p = va_arg(args, const qx_result*);
        // Checked here because the value is read on the way into hex_prefixed; description makes
        // the same check for 'z'.
        if (!p) {
            r = qx_error(QX_CODE_INVALID_ARGUMENT);
            break;
        }
        r = hex_prefixed(*p, 8);
        break;
    }
    case 'z':
        r = description(va_arg(args, const qx_result*));
        break;
    case 'b':
        r = number(va_arg(args, unsigned int), 10, kUpper, false, dir, 1);
        break;
    case 'h':
    case 'H':
        // The empty Directive drops width and flags. 10 prints as "0a" or "0A", and values above
        // 255 simply take more digits.
        r = number(va_arg(args, unsigned int), 16, c == 'h' ? kLower : kUpper, false, Directive{}, 2);
        break;
    case 'u':
    case 'x':
    case 'X': {
        std::uint64_t v;
        unsigned min_digits = 1;
        // A size is required here because it fixes both the argument type and the hex length: 4
        // digits for h, 8 for l and 16 for ll or z. 255 prints as "00FF" with "%h_X" and as
        // "000000FF" with "%l_X".
        switch (dir.size) {
        case Size::none:
            return qx_error(QX_CODE_PRINTF_FORMAT);
        case Size::h:
            v = va_arg(args, unsigned int);
            min_digits = 4;
            break;
        case Size::l:
            v = va_arg(args, std::uint32_t);
            min_digits = 8;
            break;
        default:
            v = va_arg(args, unsigned long long);
            min_digits = 16;
            break;
        }
        // Decimal ignores min_digits and is padded only by the width.
        if (c == 'u')
            r = number(v, 10, kUpper, false, dir, 1);
        else
            r = number(v, 16, c == 'x' ? kLower : kUpper, false, dir, min_digits);
        break;
    }
    default:
        return qx_error(QX_CODE_PRINTF_FORMAT);
    }
    if (qx_failed(r))
        PF_LOG(QX_LOG_WARNING, "Processing '_%c' type failed Result is %_r (%_z)", c, &r, &r);
    return r;
}

qx_result Engine::run(const char* format, va_list& args, std::size_t* required)
{
    // Even an empty text needs a terminator, so a buffer of size zero is refused before the format
    // is read.
    if (buf_ && size_ == 0)
        return too_small();
    const char* p = format;
    for (;;) {
        const char* pct = std::strchr(p, '%');
        std::size_t n = pct ? static_cast<std::size_t>(pct - p) : std::strlen(p);
        if (n) {
            qx_result r = literal(p, n);
            if (r)
                return r;
        }
        if (!pct)
            break;
        p = pct + 1;
        // Recognised only directly after the first percent sign. The second one is written as
        // ordinary text of length 1.
        if (*p == '%') {
            qx_result r = literal(p, 1);
            if (r)
                return r;
            ++p;
            continue;
        }
        Directive dir;
        qx_result r = parse_directive(p, dir);
        if (r)
            return r;
        // Stepping past this character is allowed because parse_directive has ruled out the
        // terminator.
        char c = *p++;
        if (c == '_') {
            c = *p;
            // A format that ends in "%_" must stop here, since the step below would move p beyond
            // the terminator.
            if (c == '\0')
                return qx_error(QX_CODE_PRINTF_FORMAT);
            ++p;
            r = convert_underscore(c, dir, args);
        } else {
            r = convert(c, dir, args);
        }
        if (r)
            return r;
    }
    // Reached only when the whole format has been processed. A call that fails, even for lack of
    // room, leaves required unset, so the size has to come from a counting call.
    PF_LOG(QX_LOG_DEBUG, "Required size = %zu", len_ + 1);
    if (required)
        *required = len_ + 1;
    if (buf_) {
        // Catches a last conversion that filled the buffer to the end and left no byte for the
        // terminator.
        if (pos_ >= size_)
            return too_small();
        buf_[pos_] = '\0';
    }
    return qx_success();
}

} // namespace

// Common entry of the formatting functions. On failure the buffer may hold partial text without a
// terminator; qx_string_format_va is the variant that clears it.
qx_result qx_printf_format(qx_char* buffer, std::size_t buffer_size, const qx_char* format, va_list args,
                           std::size_t* required)
{
    qx_log_call_trace trace(QX_LOG_CAT_PRINTF, "qx_printf_format");
    if (!format)
        return trace.leave(qx_error(QX_CODE_INVALID_ARGUMENT));
    va_list copy;
    // The engine consumes the copy, so a caller can pass the same list first to count and then to
    // write. The local is also needed for the va_list reference: where va_list is an array type,
    // the parameter is only a pointer and would not bind.
    va_copy(copy, args);
    Engine engine(buffer, buffer_size);
    qx_result r = engine.run(format, copy, required);
    va_end(copy);
    return trace.leave(r);
}

// Variadic form that can also report the size; a null buffer makes it count only.
qx_result qx_printf_format2(qx_char* buffer, std::size_t buffer_size, std::size_t* required,
                            const qx_char* format, ...)
{
    va_list args;
    va_start(args, format);
    qx_result r = qx_printf_format(buffer, buffer_size, format, args, required);
    va_end(args);
    return r;
}

// The null buffer selects counting, and the size of 0 is then not an error. The result includes
// the terminator: "abc" gives 4.
qx_result qx_printf_get_required_buffer_size(const qx_char* format, va_list args, std::size_t* required)
{
    return qx_printf_format(nullptr, 0, format, args, required);
}

// Leaves a terminated string in a usable buffer whether or not formatting succeeds, at the price
// of losing partial text.
qx_result qx_string_format_va(qx_char* buffer, std::size_t buffer_size, const qx_char* format, va_list args)
{
    qx_result r = qx_printf_format(buffer, buffer_size, format, args, nullptr);
    // A null buffer or a size of zero offers no byte to write the terminator to.
    if (qx_failed(r) && buffer && buffer_size)
        buffer[0] = '\0';
    return r;
}

// Variadic form of qx_string_format_va with the same outcome on failure: an empty string and the
// error code.
qx_result qx_string_format(qx_char* buffer, std::size_t buffer_size, const qx_char* format, ...)
{
    va_list args;
    va_start(args, format);
    qx_result r = qx_string_format_va(buffer, buffer_size, format, args);
    va_end(args);
    return r;
}
