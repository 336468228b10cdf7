// Three-way comparison (answers QX_CODE_GREATER, QX_CODE_LESS or QX_CODE_EQUAL), equality
// tests and search.
#include <cstring>

#include "qx/qx_log.h"
#include "qx/qx_string.h"

namespace {

// Reduces any difference to its sign. All three outcomes are success results, so a caller must
// compare against the code and not merely test for success.
qx_result answer(int difference)
{
    if (difference > 0)
        return qx_success(QX_CODE_GREATER);
    if (difference < 0)
        return qx_success(QX_CODE_LESS);
    return qx_success(QX_CODE_EQUAL);
}

// Compares at most `n` bytes; `Byte` sets how bytes are read (unsigned as
// the C library does, or signed for the portable twins); `fold` folds ASCII
// letter case.
template <typename Byte> int compare_bytes(const qx_char* a, const qx_char* b, std::size_t n, bool fold)
{
    // For whole strings n is the largest size_t, and the NUL checks below end the loop instead.
    for (std::size_t i = 0; i < n; ++i) {
        int ca = static_cast<Byte>(a[i]);
        int cb = static_cast<Byte>(b[i]);
        if (fold) {
            // Folding passes through char, so the result is cast back to Byte to keep the chosen
            // signedness. It matters for bytes from 0x80 up: 0xE9 is 233 as unsigned and sorts
            // after 'a' (97), but is -23 as signed and sorts before it.
            ca = static_cast<Byte>(qx_ascii_lower(static_cast<char>(ca)));
            cb = static_cast<Byte>(qx_ascii_lower(static_cast<char>(cb)));
        }
        // This also settles strings of unequal length: "ab" against "abc" compares 0 with 99 and
        // gives -99, so the shorter one is less.
        if (ca != cb)
            return ca - cb;
        // Both bytes are equal here, so a zero means that both strings ended together.
        if (ca == 0)
            break;
    }
    return 0;
}

constexpr std::size_t k_whole = static_cast<std::size_t>(-1);

} // namespace

qx_result qx_string_compare(const qx_char* a, const qx_char* b)
{
    if (a == nullptr || b == nullptr) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Invalid pointer provided.");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    return answer(std::strcmp(a, b)); // compares as unsigned bytes
}

qx_result qx_string_compare_i(const qx_char* a, const qx_char* b)
{
    if (a == nullptr || b == nullptr) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Invalid pointer provided.");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    return answer(compare_bytes<unsigned char>(a, b, k_whole, true));
}

// The comparison ends at n bytes or at a shared NUL. "volume" and "volatile" are equal for n = 3,
// while n = 4 compares 'u' with 'a' and answers greater. A zero n is an error here, not equality.
qx_result qx_string_part_compare(const qx_char* a, const qx_char* b, std::size_t n)
{
    if (a == nullptr || b == nullptr) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "Invalid pointer provided.");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    if (n == 0) {
        QX_LOG(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "part_size is 0.");
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    }
    return answer(std::strncmp(a, b, n));
}

qx_bool qx_string_equal(const qx_char* a, const qx_char* b)
{
    // Null input produces an error result, which is not the equal answer, so even two null
    // pointers count as unequal.
    return qx_string_compare(a, b) == qx_success(QX_CODE_EQUAL) ? 1 : 0;
}

qx_bool qx_string_equal_i(const qx_char* a, const qx_char* b)
{
    return qx_string_compare_i(a, b) == qx_success(QX_CODE_EQUAL) ? 1 : 0;
}

qx_bool qx_string_part_equal(const qx_char* a, const qx_char* b, std::size_t n)
{
    return qx_string_part_compare(a, b, n) == qx_success(QX_CODE_EQUAL) ? 1 : 0;
}

qx_bool qx_string_is_prefix(const qx_char* string, const qx_char* prefix)
{
    // A string shorter than the prefix fails at its own NUL. An empty prefix has length 0, which
    // the part comparison rejects, so the answer is 0.
    return qx_string_part_equal(string, prefix, qx_string_length(prefix));
}

qx_char* qx_string_find_char(const qx_char* string, int character)
{
    // strchr counts the terminator as part of the string, so searching for 0 returns a pointer to
    // the NUL.
    return string != nullptr ? const_cast<qx_char*>(std::strchr(string, character)) : nullptr;
}

qx_char* qx_string_find_substring(const qx_char* string, const qx_char* pattern)
{
    // An empty pattern matches at once and returns string itself.
    return (string != nullptr && pattern != nullptr) ? const_cast<qx_char*>(std::strstr(string, pattern))
                                                     : nullptr;
}

qx_char* qx_string_to_lower(qx_char* string)
{
    // Works in place, so the string must be writable; the same pointer is returned for chaining.
    if (string != nullptr)
        for (qx_char* p = string; *p != '\0'; ++p)
            *p = qx_ascii_lower(*p);
    return string;
}

// --- portable twins -----------------------------------------------------------

qx_result qx_string_compare_generic(const qx_char* a, const qx_char* b)
{
    if (a == nullptr || b == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // Signed bytes make the order differ from qx_string_compare once a byte of 0x80 or above is
    // involved; equality is unaffected.
    return answer(compare_bytes<signed char>(a, b, k_whole, false));
}

qx_result qx_string_compare_generic_i(const qx_char* a, const qx_char* b)
{
    if (a == nullptr || b == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    return answer(compare_bytes<signed char>(a, b, k_whole, true));
}

qx_result qx_string_part_compare_generic(const qx_char* a, const qx_char* b, std::size_t n)
{
    if (a == nullptr || b == nullptr)
        return qx_error(QX_CODE_INVALID_ARGUMENT);
    // With n = 0 the loop does not run and the answer is equal, unlike in qx_string_part_compare.
    return answer(compare_bytes<signed char>(a, b, n, false));
}

qx_char* qx_string_find_char_generic(const qx_char* string, int character)
{
    if (string == nullptr)
        return nullptr;
    // Narrowing gives the argument the same form as the stored bytes, so 233 finds a byte 0xE9
    // even where qx_char is signed.
    const auto c = static_cast<qx_char>(character);
    for (; *string != '\0'; ++string)
        if (*string == c)
            return const_cast<qx_char*>(string);
    // The loop stops before testing the terminator, so a search for 0 ends here, unlike with
    // strchr.
    return nullptr;
}

qx_char* qx_string_find_last_char_generic(const qx_char* string, int character)
{
    const qx_char* last = nullptr;
    // Each hit is a non-NUL byte, so p + 1 is at worst the terminator. In "a/b/c" the hits for '/'
    // are at 1 and 3, and 3 is returned.
    for (const qx_char* p = qx_string_find_char_generic(string, character); p != nullptr;
         p = qx_string_find_char_generic(p + 1, character))
        last = p;
    return const_cast<qx_char*>(last);
}

qx_char* qx_string_find_substring_generic(const qx_char* string, const qx_char* pattern)
{
    if (string == nullptr || pattern == nullptr)
        return nullptr;
    const std::size_t pattern_length = qx_string_length_generic(pattern);
    std::size_t remaining = qx_string_length_generic(string);
    // remaining is the length left from string, so the condition keeps string[i] inside the text.
    // Finding "cab" in "abcab" tries 5, 4 and then 3 remaining bytes and matches at offset 2.
    for (; remaining >= pattern_length; ++string, --remaining) {
        std::size_t i = 0;
        while (i < pattern_length && string[i] == pattern[i])
            ++i;
        if (i == pattern_length)
            return const_cast<qx_char*>(string);
        if (remaining == 0)
            break;
    }
    return nullptr;
}
