// transform_decode.cpp: the decoding transformations. The reference engine runs most of them
// over a NUL-terminated copy of the value and some stop at the first NUL; at() stands for that
// copy's terminator, so the bytes past n read as 0 without being there. Every decoder writes
// at or behind the byte it reads, so out may equal in.
#include <climits>
#include <cstdint>

#include "transform.hpp"

namespace
{

using uchar = unsigned char;

inline uchar at(const uchar* in, int n, int64_t i)
{
    return i < n ? in[i] : 0;
}

inline bool is_hex(uchar c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

inline bool is_digit(uchar c)
{
    return c >= '0' && c <= '9';
}

inline bool is_alnum(uchar c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline bool is_octal(uchar c)
{
    return c >= '0' && c <= '7';
}

// C isspace in the C locale.
inline bool is_space(uchar c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

inline bool is_ff(uchar c)
{
    return c == 'f' || c == 'F';
}

// The reference engine's hex digit value: unchecked, so a non-digit yields some value rather
// than an error (hexDecode relies on that).
inline int digit_of(uchar c)
{
    return c >= 'A' ? ((c & 0xdf) - 'A') + 10 : c - '0';
}

inline uchar x2c(uchar hi, uchar lo)
{
    return static_cast<uchar>(digit_of(hi) * 16 + digit_of(lo));
}

// strtol over a run of digits of the base, reduced to a byte as the reference engine's cast
// does: an overflowing run saturates at LONG_MAX, whose low byte is 0xff.
uchar strtol_byte(const uchar* s, int64_t len, int base)
{
    uint64_t v = 0;
    for (int64_t k = 0; k < len; k++) {
        uint64_t d = static_cast<uint64_t>(is_digit(s[k]) ? s[k] - '0' : (s[k] | 0x20) - 'a' + 10);
        if (v > (static_cast<uint64_t>(LONG_MAX) - d) / static_cast<uint64_t>(base))
            return 0xff;
        v = v * static_cast<uint64_t>(base) + d;
    }
    return static_cast<uchar>(v);
}

const char hex_digits[] = "0123456789abcdef";

// The byte a C-style letter escape (\a \b \f \n \r \t \v) stands for, or -1.
int c_letter_escape(uchar letter)
{
    switch (letter) {
    case 'a':
        return '\a';
    case 'b':
        return '\b';
    case 'f':
        return '\f';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    case 'v':
        return '\v';
    }
    return -1;
}

} // namespace

int transform_url_decode(const char* src, int n, char* dst)
{
    const uchar* in = reinterpret_cast<const uchar*>(src);
    uchar* out = reinterpret_cast<uchar*>(dst);
    int i = 0, w = 0;
    while (i < n) {
        uchar c = in[i];
        if (c == '%' && i + 2 < n && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out[w++] = x2c(in[i + 1], in[i + 2]);
            i += 3;
            continue;
        }
        out[w++] = c == '+' ? ' ' : c; // an invalid or cut-off escape stays as it is
        i++;
    }
    return w;
}

int transform_url_decode_uni(const transform_unicode_map* map, const char* src, int n, char* dst)
{
    const uchar* in = reinterpret_cast<const uchar*>(src);
    uchar* out = reinterpret_cast<uchar*>(dst);
    int i = 0, w = 0;
    while (i < n) {
        uchar c = in[i];
        if (c != '%') {
            out[w++] = c == '+' ? ' ' : c;
            i++;
            continue;
        }
        if (i + 1 < n && (in[i + 1] == 'u' || in[i + 1] == 'U')) {
            if (i + 5 < n && is_hex(in[i + 2]) && is_hex(in[i + 3]) && is_hex(in[i + 4]) &&
                is_hex(in[i + 5])) {
                int code = (digit_of(in[i + 2]) << 12) | (digit_of(in[i + 3]) << 8) |
                           (digit_of(in[i + 4]) << 4) | digit_of(in[i + 5]);
                int mapped = map != nullptr && map->code_page > 0 ? map->table[code] : -1;
                if (mapped != -1) {
                    out[w++] = static_cast<uchar>(mapped);
                } else {
                    // Unmapped: the low byte, shifted by 0x20 for full-width ASCII (U+FF01 to
                    // U+FF5E). The reference manual promises 'x' for other code points, but
                    // the v3 engine keeps the low byte, and v3 is what we match.
                    uchar low = x2c(in[i + 4], in[i + 5]);
                    if (low > 0x00 && low < 0x5f && is_ff(in[i + 2]) && is_ff(in[i + 3]))
                        low = static_cast<uchar>(low + 0x20);
                    out[w++] = low;
                }
                i += 6;
            } else { // %u without four hex digits: both characters stay
                out[w++] = in[i++];
                out[w++] = in[i++];
            }
            continue;
        }
        if (i + 2 < n && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out[w++] = x2c(in[i + 1], in[i + 2]);
            i += 3;
        } else {
            out[w++] = in[i++];
        }
    }
    return w;
}

int transform_html_entity_decode(const char* src, int n, char* dst)
{
    const uchar* in = reinterpret_cast<const uchar*>(src);
    uchar* out = reinterpret_cast<uchar*>(dst);
    int i = 0, w = 0;
    while (i < n && w < n) {
        int copy = 1; // bytes copied as they are when no entity is decoded here
        if (in[i] == '&' && i + 1 < n) {
            int j = i + 1, k;
            if (in[j] == '#') {
                copy = 2;
                if (j + 1 < n) {
                    j++;
                    int base = 10;
                    if (in[j] == 'x' || in[j] == 'X') {
                        copy = 3;
                        base = 16;
                        j++;
                    }
                    if (j < n || base == 10) {
                        k = j;
                        while (j < n && (base == 16 ? is_hex(in[j]) : is_digit(in[j])))
                            j++;
                        if (j > k) {
                            out[w++] = strtol_byte(in + k, j - k, base);
                            i = j < n && in[j] == ';' ? j + 1 : j;
                            continue;
                        }
                    }
                }
            } else {
                k = j;
                while (j < n && is_alnum(in[j]))
                    j++;
                if (j > k) {
                    // Only these five names are known; any other is copied with its '&'.
                    // The names match without regard to case, and ';' is optional.
                    int len = j - k, value = -1;
                    const uchar* s = in + k;
                    auto is = [&](const char* name) {
                        int m = 0;
                        while (name[m] != 0 && m < len && (s[m] | 0x20) == name[m])
                            m++;
                        return name[m] == 0 && m == len;
                    };
                    if (is("quot"))
                        value = '"';
                    else if (is("amp"))
                        value = '&';
                    else if (is("lt"))
                        value = '<';
                    else if (is("gt"))
                        value = '>';
                    else if (is("nbsp"))
                        value = 0xa0;
                    if (value != -1) {
                        out[w++] = static_cast<uchar>(value);
                        i = j < n && in[j] == ';' ? j + 1 : j;
                        continue;
                    }
                    copy = len + 1;
                }
            }
        }
        for (int z = 0; z < copy && w < n; z++)
            out[w++] = in[i++];
    }
    return w;
}

int transform_js_decode(const char* src, int n, char* dst)
{
    const uchar* in = reinterpret_cast<const uchar*>(src);
    uchar* out = reinterpret_cast<uchar*>(dst);
    int i = 0, w = 0;
    while (i < n) {
        if (in[i] != '\\') {
            out[w++] = in[i++];
            continue;
        }
        if (i + 5 < n && in[i + 1] == 'u' && is_hex(in[i + 2]) && is_hex(in[i + 3]) &&
            is_hex(in[i + 4]) && is_hex(in[i + 5])) {
            // \uHHHH keeps the low byte only; full-width ASCII becomes ASCII.
            uchar low = x2c(in[i + 4], in[i + 5]);
            if (low > 0x00 && low < 0x5f && is_ff(in[i + 2]) && is_ff(in[i + 3]))
                low = static_cast<uchar>(low + 0x20);
            out[w++] = low;
            i += 6;
        } else if (i + 3 < n && in[i + 1] == 'x' && is_hex(in[i + 2]) && is_hex(in[i + 3])) {
            out[w++] = x2c(in[i + 2], in[i + 3]);
            i += 4;
        } else if (i + 1 < n && is_octal(in[i + 1])) {
            // Up to three octal digits, but only two when three would pass 0377.
            int j = 0;
            while (i + 1 + j < n && j < 3) {
                j++;
                if (!is_octal(at(in, n, i + 1 + j)))
                    break;
            }
            if (j == 3 && in[i + 1] > '3')
                j = 2;
            int v = 0;
            for (int k = 0; k < j; k++)
                v = v * 8 + (in[i + 1 + k] - '0');
            out[w++] = static_cast<uchar>(v);
            i += 1 + j;
        } else if (i + 1 < n) {
            int named = c_letter_escape(in[i + 1]);
            out[w++] = named != -1 ? static_cast<uchar>(named)
                                   : in[i + 1]; // any other escaped byte stands for itself
            i += 2;
        } else {
            out[w++] = in[i++]; // a trailing backslash stays
        }
    }
    return w;
}

int transform_css_decode(const char* src, int n, char* dst)
{
    const uchar* in = reinterpret_cast<const uchar*>(src);
    uchar* out = reinterpret_cast<uchar*>(dst);
    int i = 0, w = 0;
    while (i < n) {
        if (in[i] != '\\') {
            out[w++] = in[i++];
            continue;
        }
        if (i + 1 >= n) { // a backslash at the end continues into nothing
            i++;
            continue;
        }
        i++;
        int j = 0;
        while (j < 6 && i + j < n && is_hex(in[i + j]))
            j++;
        if (j == 0) {
            if (in[i] == '\n') // an escaped newline is a line continuation
                i++;
            else
                out[w++] = in[i++];
            continue;
        }
        // Only the last two digits count; a four-digit escape (or a longer one with leading
        // zeros) of full-width ASCII becomes ASCII.
        uchar c = j == 1 ? static_cast<uchar>(digit_of(in[i])) : x2c(in[i + j - 2], in[i + j - 1]);
        bool fullcheck =
            j == 4 || (j == 5 && in[i] == '0') || (j == 6 && in[i] == '0' && in[i + 1] == '0');
        if (fullcheck && c > 0x00 && c < 0x5f && is_ff(in[i + j - 3]) && is_ff(in[i + j - 4]))
            c = static_cast<uchar>(c + 0x20);
        out[w++] = c;
        if (i + j < n && is_space(in[i + j])) // one white space ends the escape
            j++;
        i += j;
    }
    // The reference engine takes the result as a C string: it ends at the first NUL, an
    // input one or a decoded "\0".
    for (int k = 0; k < w; k++)
        if (out[k] == 0)
            return k;
    return w;
}

int transform_escape_seq_decode(const char* src, int n, char* dst)
{
    const uchar* in = reinterpret_cast<const uchar*>(src);
    uchar* out = reinterpret_cast<uchar*>(dst);
    int i = 0, w = 0;
    while (i < n) {
        if (in[i] != '\\' || i + 1 >= n) {
            out[w++] = in[i++];
            continue;
        }
        int c = c_letter_escape(in[i + 1]);
        if (in[i + 1] == '\\' || in[i + 1] == '?' || in[i + 1] == '\'' || in[i + 1] == '"')
            c = in[i + 1];
        if (c != -1) {
            i += 2;
        } else if (in[i + 1] == 'x' || in[i + 1] == 'X') {
            if (i + 3 < n && is_hex(in[i + 2]) && is_hex(in[i + 3])) {
                c = x2c(in[i + 2], in[i + 3]);
                i += 4;
            }
        } else if (is_octal(in[i + 1])) {
            // Unlike jsDecode, three digits are always taken; \777 wraps to 0xff.
            int j = 0;
            while (i + 1 + j < n && j < 3) {
                j++;
                if (!is_octal(at(in, n, i + 1 + j)))
                    break;
            }
            c = 0;
            for (int k = 0; k < j; k++)
                c = c * 8 + (in[i + 1 + k] - '0');
            i += 1 + j;
        }
        if (c == -1) { // unknown: the backslash goes, the byte after it stays
            out[w++] = in[i + 1];
            i += 2;
        } else {
            out[w++] = static_cast<uchar>(c);
        }
    }
    return w;
}

int transform_hex_decode(const char* src, int n, char* dst)
{
    const uchar* in = reinterpret_cast<const uchar*>(src);
    uchar* out = reinterpret_cast<uchar*>(dst);
    int w = 0;
    // Pairs are decoded unchecked, and an odd last digit is dropped.
    for (int i = 0; i + 1 < n; i += 2)
        out[w++] = x2c(in[i], in[i + 1]);
    return w;
}

int transform_sql_hex_decode(const char* src, int n, char* dst)
{
    const uchar* in = reinterpret_cast<const uchar*>(src);
    uchar* out = reinterpret_cast<uchar*>(dst);
    // The reference engine's scan never looks at the last input byte (it leaves it out of
    // the result unless a 0x run ends there), stops at a NUL, and its result ends at the first
    // NUL it wrote, decoded ones included. Reproduced as it is.
    int r = 0, w = 0;
    while (r + 1 < n && in[r] != 0) {
        if (in[r] == '0' && (at(in, n, r + 1) | 0x20) == 'x' && is_hex(at(in, n, r + 2)) &&
            is_hex(at(in, n, r + 3))) {
            r += 2;
            while (is_hex(at(in, n, r)) && is_hex(at(in, n, r + 1))) {
                out[w++] = x2c(in[r], in[r + 1]);
                r += 2;
            }
        }
        uchar c = at(in, n, r++); // the byte after a run is copied unexamined
        if (c == 0)
            break;
        out[w++] = c;
    }
    for (int k = 0; k < w; k++)
        if (out[k] == 0)
            return k;
    return w;
}

namespace
{

int base64_value(uchar c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

// Strict decoding, as the TLS library under the reference engine does it: any invalid
// character, a space inside a line or data after '=' makes the whole result empty, and a
// last group of fewer than four characters is dropped. The value ends at its first NUL.
int transform_base64_decode(const char* src, int n, char* dst)
{
    const uchar* in = reinterpret_cast<const uchar*>(src);
    uchar* out = reinterpret_cast<uchar*>(dst);
    int len = 0;
    while (len < n && in[len] != 0)
        len++;
    int equals = 0;
    for (int i = 0; i < len; i++) {
        bool spaces = false;
        while (i < len && in[i] == ' ') {
            i++;
            spaces = true;
        }
        if (i == len)
            break;
        if ((len - i >= 2 && in[i] == '\r' && in[i + 1] == '\n') || in[i] == '\n')
            continue;
        if (spaces)
            return 0;
        if (in[i] == '=') {
            if (++equals > 2)
                return 0;
        } else if (equals != 0 || base64_value(in[i]) < 0) {
            return 0;
        }
    }
    uint32_t x = 0;
    int digits = 0, w = 0;
    equals = 0;
    for (int i = 0; i < len; i++) {
        uchar c = in[i];
        if (c == '\r' || c == '\n' || c == ' ')
            continue;
        x <<= 6;
        if (c == '=')
            equals++;
        else
            x |= static_cast<uint32_t>(base64_value(c));
        if (++digits == 4) {
            digits = 0;
            out[w++] = static_cast<uchar>(x >> 16);
            if (equals <= 1)
                out[w++] = static_cast<uchar>(x >> 8);
            if (equals <= 0)
                out[w++] = static_cast<uchar>(x);
        }
    }
    return w;
}

// The forgiving decoder: invalid characters are skipped. Its end check reads the last
// character's decoded value, so a value ending in '9' (whose value, 61, is the code of '=')
// after 4k+1 digits comes out empty, as a lone '=' there does.
int transform_base64_decode_ext(const char* src, int n, char* dst)
{
    const uchar* in = reinterpret_cast<const uchar*>(src);
    uchar* out = reinterpret_cast<uchar*>(dst);
    int i = 0, j = 0, ch = 0;
    for (int r = 0; r < n; r++) {
        ch = in[r];
        if (ch == '=') {
            if (at(in, n, r + 1) != '=' && i % 4 == 1)
                return 0;
            continue;
        }
        ch = base64_value(in[r]);
        if (ch < 0)
            continue;
        switch (i % 4) {
        case 0:
            out[j] = static_cast<uchar>(ch << 2);
            break;
        case 1:
            out[j++] |= static_cast<uchar>(ch >> 4);
            out[j] = static_cast<uchar>((ch & 0x0f) << 4);
            break;
        case 2:
            out[j++] |= static_cast<uchar>(ch >> 2);
            out[j] = static_cast<uchar>((ch & 0x03) << 6);
            break;
        case 3:
            out[j++] |= static_cast<uchar>(ch);
            break;
        }
        i++;
    }
    if (ch == '=' && i % 4 == 1)
        return 0;
    return j;
}

int transform_utf8_to_unicode(const char* src, int n, char* dst)
{
    const uchar* in = reinterpret_cast<const uchar*>(src);
    uchar* out = reinterpret_cast<uchar*>(dst);
    int w = 0;
    auto emit_code = [&](unsigned d) {
        out[w++] = '%';
        out[w++] = 'u';
        char digits[8];
        int len = 0;
        do {
            digits[len++] = hex_digits[d & 0xf];
            d >>= 4;
        } while (d != 0);
        for (int pad = len; pad < 4; pad++)
            out[w++] = '0';
        while (len > 0)
            out[w++] = static_cast<uchar>(digits[--len]);
    };
    int i = 0;
    while (i < n) {
        uchar c = in[i];
        int seq = 0; // bytes of a well-formed sequence, 0 when none
        unsigned d = 0;
        if ((c & 0x80) == 0) {
            // The reference engine writes a NUL and then overwrites it with what follows: a
            // NUL byte vanishes.
            if (c != 0)
                out[w++] = c;
        } else if ((c & 0xE0) == 0xC0) {
            if ((at(in, n, i + 1) & 0xC0) == 0x80) {
                seq = 2;
                d = ((c & 0x1Fu) << 6) | (in[i + 1] & 0x3Fu);
                emit_code(d);
            }
        } else if ((c & 0xF0) == 0xE0) {
            if ((at(in, n, i + 1) & 0xC0) == 0x80 && (at(in, n, i + 2) & 0xC0) == 0x80) {
                seq = 3;
                d = ((c & 0x0Fu) << 12) | ((in[i + 1] & 0x3Fu) << 6) | (in[i + 2] & 0x3Fu);
                emit_code(d);
            }
        } else if ((c & 0xF8) == 0xF0) {
            if (c >= 0xF5) // beyond U+10FFFF: the lead byte stays, and the rest decodes on
                out[w++] = c;
            if ((at(in, n, i + 1) & 0xC0) == 0x80 && (at(in, n, i + 2) & 0xC0) == 0x80 &&
                (at(in, n, i + 3) & 0xC0) == 0x80) {
                seq = 4;
                d = ((c & 0x07u) << 18) | ((in[i + 1] & 0x3Fu) << 12) | ((in[i + 2] & 0x3Fu) << 6) |
                    (in[i + 3] & 0x3Fu);
                emit_code(d);
            }
        } else {
            out[w++] = c; // a continuation byte or 0xF8-0xFF out of place stays
        }
        // A lead byte with broken continuation bytes vanishes. A surrogate or an overlong
        // form is written as %u and then followed by its lead byte.
        if (d >= 0xD800 && d <= 0xDFFF)
            out[w++] = c;
        if ((seq == 4 && d < 0x10000) || (seq == 3 && d < 0x800) || (seq == 2 && d < 0x80))
            out[w++] = c;
        i += seq > 0 ? seq : 1;
    }
    return w;
}
