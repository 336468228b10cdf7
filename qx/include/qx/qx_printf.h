// qx_printf: the runtime's own formatting engine.
//
// A subset of the C conversions plus the runtime's own, introduced by '_':
//   %d %i %u %o %x %X %c %s %p %%          (sizes: h, l, ll, z; flags ' - + # blank 0)
//   %_s  qx_char string            %_g  16-byte GUID, 32 upper-case hex digits
//   %_k  IPv4 in host order        %_r  address of a qx_result, "0x%08X"
//   %_z  address of a qx_result, its description
//   %_b  unsigned int, decimal     %_h %_H  unsigned int, at least 2 hex digits
//   %_u  (h|l|ll|z) unsigned       %_x %_X  (h|l|ll|z) zero-padded hex (4/8/16)
//   %_p %_P  pointer, "0x" + 16 upper-case hex digits
// `l` of the C conversions reads 64 bits; `l` of %_u/%_x/%_X reads 32 bits.
// No precision, no '*' width, no floating point: those are format errors.
//
// Never writes past the buffer. Answers: plain success; failure QX_CODE_BUFFER_TOO_SMALL when the
// buffer is too small (the text written so far stays, unterminated, and the
// required size is not stored); failure QX_CODE_PRINTF_FORMAT for a format error; failure
// QX_CODE_INVALID_ARGUMENT for a null %_z argument. A null buffer only measures.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "qx/qx_result.h"
#include "qx/qx_types.h"

// Formats into `buffer` (or only measures when it is null). `*required`
// (when `required` is non-null) receives the whole text's length plus 1
// once the end of the format is reached.
qx_result qx_printf_format(qx_char* buffer, std::size_t buffer_size, const qx_char* format, va_list args,
                           std::size_t* required);

// The same with variadic arguments.
qx_result qx_printf_format2(qx_char* buffer, std::size_t buffer_size, std::size_t* required,
                            const qx_char* format, ...);

// Measures only: `*required` is the size the text needs, terminator included.
qx_result qx_printf_get_required_buffer_size(const qx_char* format, va_list args, std::size_t* required);

// Formats into the buffer; on failure with a non-zero size the buffer is
// emptied (first byte NUL) and the failure returned.
qx_result qx_string_format_va(qx_char* buffer, std::size_t buffer_size, const qx_char* format, va_list args);
qx_result qx_string_format(qx_char* buffer, std::size_t buffer_size, const qx_char* format, ...);

// ---------------------------------------------------------------------------
// A type-checked front end: the format is checked against the argument types
// when the program is compiled, and the engine then formats as above.
//   char text[64];
//   qx_format(text, sizeof(text), "%s has %l_u members (%_r)", name, count, &result);
// A mismatch or a format error stops the build in talvek::qx::printf_check::check.

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace talvek::qx::printf_check {

enum class Want { narrow_int, wide_int, text, pointer, result_address };

struct ArgInfo {
    bool integral;
    std::size_t size;
    bool pointer;
    bool text;
    bool result_address;
};

template <typename T> constexpr ArgInfo info()
{
    using U = std::remove_cvref_t<std::decay_t<T>>;
    if constexpr (std::is_enum_v<U>)
        return {true, sizeof(U), false, false, false};
    else if constexpr (std::is_same_v<U, std::nullptr_t>)
        return {false, 0, true, true, false};
    else if constexpr (std::is_same_v<U, std::string>)
        return {false, 0, false, true, false};
    else if constexpr (std::is_pointer_v<U>) {
        using P = std::remove_cv_t<std::remove_pointer_t<U>>;
        return {false, 0, true, std::is_same_v<P, char>, std::is_same_v<P, qx_result>};
    } else
        return {std::is_integral_v<U>, sizeof(U), false, false, false};
}

// Not a constant expression: naming it in a consteval path stops the build.
inline void format_mismatch(const char*) {}

constexpr bool accepts(Want want, const ArgInfo& a)
{
    switch (want) {
    case Want::narrow_int:
        return a.integral && a.size <= 4;
    case Want::wide_int:
        return a.integral && a.size == 8;
    case Want::text:
        return a.text;
    case Want::pointer:
        return a.pointer;
    case Want::result_address:
        return a.result_address;
    }
    return false;
}

template <typename... Args> consteval void check(std::string_view f)
{
    constexpr std::size_t count = sizeof...(Args);
    const ArgInfo args[count + 1] = {info<Args>()..., ArgInfo{}};
    std::size_t next = 0;
    auto take = [&](Want want) {
        if (next >= count)
            format_mismatch("more conversions than arguments");
        else if (!accepts(want, args[next]))
            format_mismatch("argument type does not match its conversion");
        ++next;
    };
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%')
            continue;
        if (++i >= f.size())
            format_mismatch("format ends inside a conversion");
        if (f[i] == '%')
            continue;
        unsigned seen = 0;
        for (std::size_t flag;
             i < f.size() && (flag = std::string_view("'-+ #0").find(f[i])) != std::string_view::npos; ++i) {
            if (seen & (1u << flag))
                format_mismatch("flag given twice");
            seen |= 1u << flag;
        }
        while (i < f.size() && f[i] >= '0' && f[i] <= '9')
            ++i;
        if (i < f.size() && (f[i] == '*' || f[i] == '.'))
            format_mismatch("'*' width and precision are not supported");
        int size = 0; // 0 none, 1 h, 2 l, 3 ll or z
        if (i < f.size() && f[i] == 'h')
            size = 1, ++i;
        else if (i < f.size() && f[i] == 'l')
            size = (i + 1 < f.size() && f[i + 1] == 'l') ? (i += 2, 3) : (++i, 2);
        else if (i < f.size() && f[i] == 'z')
            size = 3, ++i;
        if (i >= f.size())
            format_mismatch("format ends inside a conversion");
        const Want c_int = size >= 2 ? Want::wide_int : Want::narrow_int;
        if (f[i] != '_') {
            switch (f[i]) {
            case 'd':
            case 'i':
            case 'u':
            case 'o':
            case 'x':
            case 'X':
                take(c_int);
                break;
            case 'c':
                take(Want::narrow_int);
                break;
            case 's':
                take(Want::text);
                break;
            case 'p':
                take(Want::pointer);
                break;
            default:
                format_mismatch("unknown conversion");
            }
            continue;
        }
        if (++i >= f.size())
            format_mismatch("format ends inside a conversion");
        switch (f[i]) {
        case 's':
            take(Want::text);
            break;
        case 'g':
        case 'p':
        case 'P':
            take(Want::pointer);
            break;
        case 'r':
        case 'z':
            take(Want::result_address);
            break;
        case 'k':
        case 'b':
        case 'h':
        case 'H':
            take(Want::narrow_int);
            break;
        case 'u':
        case 'x':
        case 'X':
            if (size == 0)
                format_mismatch("%_u, %_x and %_X need a size modifier");
            take(size == 3 ? Want::wide_int : Want::narrow_int);
            break;
        default:
            format_mismatch("unknown conversion");
        }
    }
    if (next != count)
        format_mismatch("more arguments than conversions");
}

// What goes into the variable argument list.
template <typename T> decltype(auto) pass(const T& value)
{
    if constexpr (std::is_same_v<T, std::string>)
        return value.c_str();
    else if constexpr (std::is_enum_v<T>)
        return static_cast<std::underlying_type_t<T>>(value);
    else
        return (value);
}

} // namespace talvek::qx::printf_check

template <typename... Args> struct qx_checked_format {
    template <typename S>
    requires std::convertible_to<const S&, const char*>
    consteval qx_checked_format(const S& s) : text(s) { talvek::qx::printf_check::check<Args...>(text); }
    const char* text;
};

template <typename... Args>
qx_result qx_format(qx_char* buffer, std::size_t buffer_size,
                    qx_checked_format<std::type_identity_t<Args>...> format, const Args&... args)
{
    return qx_string_format(buffer, buffer_size, format.text, talvek::qx::printf_check::pass(args)...);
}
