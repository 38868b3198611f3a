// transform_text.cpp: the transformations that rewrite text without decoding it (case, white
// space, comments, paths, parity) and the encoders. The in-place ones write at or behind the
// byte they read.
#include <cstring>

#include "transform.hpp"

namespace
{

using uchar = unsigned char;

// C isspace in the C locale.
inline bool is_space(uchar c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

inline uchar at(const uchar* in, int n, int i)
{
    return i < n ? in[i] : 0;
}

const char hex_digits[] = "0123456789abcdef";
const char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The path normaliser works on a copy of the value in out (it rewrites bytes ahead of where it
// reads). Segments: "//" folds, "./" goes, "x/../" goes; a relative path keeps the ".." that
// would climb above its start, an absolute one stops at the root.
int normalise_path(const char* src, int n, char* dst, bool win)
{
    if (n <= 0)
        return 0;
    if (dst != src)
        std::memmove(dst, src, static_cast<size_t>(n));
    uchar* b = reinterpret_cast<uchar*>(dst);
    auto is_slash = [win](uchar c) { return c == '/' || (win && c == '\\'); };
    const int end = n - 1;
    const bool relative = !is_slash(b[0]);
    const bool trailing = is_slash(b[end]);
    int s = 0, d = 0; // d may dip below 0 while a ".." is taken back; it is clamped at once
    bool hitroot = false, done = false;
    while (!done && s <= end && d <= end) {
        if (win) {
            if (b[s] == '\\')
                b[s] = '/';
            if (s < end && b[s + 1] == '\\')
                b[s + 1] = '/';
        }
        bool skip_copy = false;
        bool segment_end = s == end || b[s + 1] == '/';
        if (s == end)
            done = true;
        if (segment_end && !(s != end && b[s] == '/')) {
            if (b[s] == '.') {
                if (d > 0 && b[d - 1] == '.') { // "..": back-reference
                    if (relative && (hitroot || d - 2 <= 0)) {
                        hitroot = true; // nothing left to take back: keep it
                    } else {
                        d -= 3;
                        while (d > 0 && b[d] != '/')
                            d--;
                        if (d <= 0) {
                            hitroot = true;
                            d = 0;
                            if (!relative && s == end)
                                d++; // keep the root slash
                        }
                        if (done)
                            skip_copy = true;
                        else
                            s++;
                    }
                } else if (d == 0) { // "./" at the start of a relative path
                    if (done)
                        skip_copy = true;
                    else
                        s++;
                } else if (b[d - 1] == '/') { // "/./"
                    if (done) {
                        skip_copy = true;
                    } else {
                        d--;
                        s++;
                    }
                }
            } else if (d > 0) {
                hitroot = false; // an ordinary segment
            }
        }
        if (skip_copy)
            continue;
        if (b[s] == '/') {
            while (s < end && is_slash(b[s + 1]))
                s++;
            if (relative && d == 0) { // a relative path gets no leading slash
                s++;
                continue;
            }
        }
        b[d++] = b[s++];
    }
    if (!trailing && d > 0 && b[d - 1] == '/')
        d--;
    return d;
}

} // namespace

int transform_lowercase(const char* src, int n, char* dst)
{
    for (int i = 0; i < n; i++) {
        uchar c = static_cast<uchar>(src[i]);
        dst[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    return n;
}

int transform_uppercase(const char* src, int n, char* dst)
{
    for (int i = 0; i < n; i++) {
        uchar c = static_cast<uchar>(src[i]);
        dst[i] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    return n;
}

// Shell-evasion folding: quotes, backslashes and carets go; runs of white space, ',' and ';'
// become one space, and a space before '/' or '(' goes; the rest is lower-cased. Removed
// bytes do not end a run of spaces ("a ^ b" is "a b").
int transform_cmd_line(const char* src, int n, char* dst)
{
    int w = 0;
    bool space = false;
    for (int i = 0; i < n; i++) {
        uchar c = static_cast<uchar>(src[i]);
        switch (c) {
        case '"':
        case '\'':
        case '\\':
        case '^':
            break;
        case ' ':
        case ',':
        case ';':
        case '\t':
        case '\r':
        case '\n':
            if (!space) {
                dst[w++] = ' ';
                space = true;
            }
            break;
        case '/':
        case '(':
            if (space)
                w--;
            space = false;
            dst[w++] = static_cast<char>(c);
            break;
        default:
            dst[w++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            space = false;
            break;
        }
    }
    return w;
}

int transform_compress_whitespace(const char* src, int n, char* dst)
{
    int w = 0;
    bool in_space = false;
    for (int i = 0; i < n; i++) {
        uchar c = static_cast<uchar>(src[i]);
        if (is_space(c)) {
            if (!in_space)
                dst[w++] = ' ';
            in_space = true;
        } else {
            dst[w++] = static_cast<char>(c);
            in_space = false;
        }
    }
    return w;
}

// White space goes, and so do 0xa0 and 0xc2: the reference engine drops both bytes of a
// UTF-8 no-break space, and any lone one as well.
int transform_remove_whitespace(const char* src, int n, char* dst)
{
    int w = 0;
    for (int i = 0; i < n; i++) {
        uchar c = static_cast<uchar>(src[i]);
        if (!is_space(c) && c != 0xa0 && c != 0xc2)
            dst[w++] = static_cast<char>(c);
    }
    return w;
}

int transform_remove_nulls(const char* src, int n, char* dst)
{
    int w = 0;
    for (int i = 0; i < n; i++)
        if (src[i] != 0)
            dst[w++] = src[i];
    return w;
}

int transform_replace_nulls(const char* src, int n, char* dst)
{
    for (int i = 0; i < n; i++)
        dst[i] = src[i] == 0 ? ' ' : src[i];
    return n;
}

// C (/* */) and HTML (<!-- -->) comments go; "--" or '#' outside a comment ends the value;
// an unterminated comment becomes one space. The reference engine copies the byte right
// after a comment's end unexamined, even when it starts another comment, and when the value
// ends there it copies the terminating NUL: both are kept.
int transform_remove_comments(const char* src, int n, char* dst)
{
    const uchar* in = reinterpret_cast<const uchar*>(src);
    uchar* out = reinterpret_cast<uchar*>(dst);
    int i = 0, j = 0;
    bool incomment = false;
    while (i < n) {
        if (!incomment) {
            if (in[i] == '/' && i + 1 < n && in[i + 1] == '*') {
                incomment = true;
                i += 2;
            } else if (in[i] == '<' && i + 3 < n && in[i + 1] == '!' && in[i + 2] == '-' &&
                       in[i + 3] == '-') {
                incomment = true;
                i += 4;
            } else if ((in[i] == '-' && i + 1 < n && in[i + 1] == '-') || in[i] == '#') {
                break;
            } else {
                out[j++] = in[i++];
            }
        } else if (in[i] == '*' && i + 1 < n && in[i + 1] == '/') {
            incomment = false;
            i += 2;
            out[j++] = at(in, n, i++);
        } else if (in[i] == '-' && i + 2 < n && in[i + 1] == '-' && in[i + 2] == '>') {
            incomment = false;
            i += 3;
            out[j++] = at(in, n, i++);
        } else {
            i++;
        }
    }
    if (incomment)
        out[j++] = ' ';
    return j;
}

// Comment markers alone go: "/*", "*/", "<!--", "-->", "--" and '#'.
int transform_remove_comments_char(const char* src, int n, char* dst)
{
    const uchar* in = reinterpret_cast<const uchar*>(src);
    int i = 0, w = 0;
    while (i < n) {
        uchar c = in[i], c1 = at(in, n, i + 1);
        if ((c == '/' && i + 1 < n && c1 == '*') || (c == '*' && i + 1 < n && c1 == '/')) {
            i += 2;
        } else if (c == '<' && i + 3 < n && c1 == '!' && in[i + 2] == '-' && in[i + 3] == '-') {
            i += 4;
        } else if (c == '-' && i + 2 < n && c1 == '-' && in[i + 2] == '>') {
            i += 3;
        } else if (c == '-' && i + 1 < n && c1 == '-') {
            i += 2;
        } else if (c == '#') {
            i++;
        } else {
            dst[w++] = static_cast<char>(c);
            i++;
        }
    }
    return w;
}

// Each C comment becomes one space; an unterminated one too.
int transform_replace_comments(const char* src, int n, char* dst)
{
    int i = 0, j = 0;
    bool incomment = false;
    while (i < n) {
        if (!incomment) {
            if (src[i] == '/' && i + 1 < n && src[i + 1] == '*') {
                incomment = true;
                i += 2;
            } else {
                dst[j++] = src[i++];
            }
        } else if (src[i] == '*' && i + 1 < n && src[i + 1] == '/') {
            incomment = false;
            i += 2;
            dst[j++] = ' ';
        } else {
            i++;
        }
    }
    if (incomment)
        dst[j++] = ' ';
    return j;
}

int transform_trim_left(const char* src, int n, char* dst)
{
    int i = 0;
    while (i < n && is_space(static_cast<uchar>(src[i])))
        i++;
    if (dst != src || i > 0)
        std::memmove(dst, src + i, static_cast<size_t>(n - i));
    return n - i;
}

int transform_trim_right(const char* src, int n, char* dst)
{
    while (n > 0 && is_space(static_cast<uchar>(src[n - 1])))
        n--;
    if (dst != src && n > 0)
        std::memmove(dst, src, static_cast<size_t>(n));
    return n;
}

int transform_trim(const char* src, int n, char* dst)
{
    int len = transform_trim_left(src, n, dst);
    return transform_trim_right(dst, len, dst);
}

int transform_normalise_path(const char* src, int n, char* dst)
{
    return normalise_path(src, n, dst, false);
}

int transform_normalise_path_win(const char* src, int n, char* dst)
{
    return normalise_path(src, n, dst, true);
}

// The parity transformations count all eight bits of the byte, the high one included, as the
// reference engine does; the manual's "7-bit" holds only for ASCII input.
int transform_parity_even_7bit(const char* src, int n, char* dst)
{
    for (int i = 0; i < n; i++) {
        uchar c = static_cast<uchar>(src[i]);
        bool odd = (__builtin_popcount(c) & 1) != 0;
        dst[i] = static_cast<char>(odd ? c | 0x80 : c & 0x7f);
    }
    return n;
}

int transform_parity_odd_7bit(const char* src, int n, char* dst)
{
    for (int i = 0; i < n; i++) {
        uchar c = static_cast<uchar>(src[i]);
        bool odd = (__builtin_popcount(c) & 1) != 0;
        dst[i] = static_cast<char>(odd ? c & 0x7f : c | 0x80);
    }
    return n;
}

int transform_parity_zero_7bit(const char* src, int n, char* dst)
{
    for (int i = 0; i < n; i++)
        dst[i] = static_cast<char>(static_cast<uchar>(src[i]) & 0x7f);
    return n;
}

// Only '*', digits and letters stay; a space is '+', and the rest %xx in lower case.
int transform_url_encode(const char* src, int n, char* dst)
{
    int w = 0;
    for (int i = 0; i < n; i++) {
        uchar c = static_cast<uchar>(src[i]);
        if (c == ' ') {
            dst[w++] = '+';
        } else if (c == '*' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                   (c >= 'a' && c <= 'z')) {
            dst[w++] = static_cast<char>(c);
        } else {
            dst[w++] = '%';
            dst[w++] = hex_digits[c >> 4];
            dst[w++] = hex_digits[c & 0xf];
        }
    }
    return w;
}

int transform_hex_encode(const char* src, int n, char* dst)
{
    for (int i = 0; i < n; i++) {
        uchar c = static_cast<uchar>(src[i]);
        dst[2 * i] = hex_digits[c >> 4];
        dst[2 * i + 1] = hex_digits[c & 0xf];
    }
    return 2 * n;
}

int transform_base64_encode(const char* src, int n, char* dst)
{
    const uchar* in = reinterpret_cast<const uchar*>(src);
    int w = 0, i = 0;
    for (; i + 2 < n; i += 3) {
        unsigned x = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        dst[w++] = base64_digits[(x >> 18) & 63];
        dst[w++] = base64_digits[(x >> 12) & 63];
        dst[w++] = base64_digits[(x >> 6) & 63];
        dst[w++] = base64_digits[x & 63];
    }
    if (i < n) {
        unsigned x = in[i] << 16;
        if (i + 1 < n)
            x |= in[i + 1] << 8;
        dst[w++] = base64_digits[(x >> 18) & 63];
        dst[w++] = base64_digits[(x >> 12) & 63];
        dst[w++] = i + 1 < n ? base64_digits[(x >> 6) & 63] : '=';
        dst[w++] = '=';
    }
    return w;
}

int transform_length(const char*, int n, char* dst)
{
    char digits[12];
    int len = 0;
    unsigned v = static_cast<unsigned>(n);
    do {
        digits[len++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (int k = 0; k < len; k++)
        dst[k] = digits[len - 1 - k];
    return len;
}
