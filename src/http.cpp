// http.cpp: message records, the header table, the incremental head scan, header look-ups and
// the byte-range searches that the parsers and the engine share.
#include "http.hpp"

#include <cstddef>
#include <cstring>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

const char* const HeaderStrings[17] = {
    "",
    "Authorization",
    "Connection",
    "Content-Length",
    "Content-Range",
    "Content-Type",
    "Cookie",
    "Expect",
    "Host",
    "Server",
    "Pragma",
    "Proxy-Connection",
    "Range",
    "Referer",
    "Set-Cookie",
    "Transfer-Encoding",
    "User-Agent",
};
header_map_slot HeaderMap[101];
static bool header_map_ready; // event-loop thread only

// A table, not a branch: header names and the searches run it for every byte they compare.
constexpr auto lower_table = [] {
    struct table {
        unsigned char c[256];
    } t{};
    for (int i = 0; i < 256; i++)
        t.c[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + 32 : i);
    return t;
}();

static unsigned char lower(char ch)
{
    return lower_table.c[static_cast<unsigned char>(ch)];
}

int http_equal_nocase(const char* a, const char* b, int n)
{
    for (int i = 0; i < n; i++)
        if (lower(a[i]) != lower(b[i]))
            return 0;
    return 1;
}

namespace
{
// Clears a record except its header table, the bulk of it: no entry at or past header_count
// is ever read, so a table of stale entries reads the same as a zeroed one, and an exchange
// saves clearing some kilobytes a few times over.
template <typename T> void clear_but_headers(T* r)
{
    constexpr size_t table = offsetof(T, headers);
    constexpr size_t rest = table + sizeof r->headers;
    static_assert(std::is_standard_layout_v<T> && std::is_trivially_copyable_v<T>);
    std::memset(static_cast<void*>(r), 0, table);
    std::memset(reinterpret_cast<char*>(r) + rest, 0, sizeof(T) - rest);
}
} // namespace

void http_clear_request(http_request* r)
{
    clear_but_headers(r);
}

void http_clear_reply(http_reply* r)
{
    clear_but_headers(r);
}

void http_clear_state(http_parse_state* state)
{
    // Entries past line_count are never read either.
    state->pos = 0;
    state->line_count = 0;
    state->leading_lines = 0;
}

void http_init_request(http_request* r, buffer* b, http_parse_state* state)
{
    http_clear_request(r);
    r->buffer = b;
    http_clear_state(state);
}

void http_init_reply(http_reply* r, buffer* b, http_parse_state* state)
{
    http_clear_reply(r);
    r->buffer = b;
    http_clear_state(state);
}

void http_free_request(http_request* r)
{
    buffer_unref(r->full_url);
    buffer_unref(r->buffer);
    http_clear_request(r);
}

void http_free_reply(http_reply* r)
{
    buffer_unref(r->buffer);
    http_clear_reply(r);
}

// The hash step by step, for the names that the shortcut below does not cover.
static __attribute__((noinline)) int hash_slot_exact(const unsigned char* picks, int len)
{
    uint32_t h = 5;
    for (int i = 0; i < 3; i++) {
        // The byte counts as signed: 0x80 to 0xFF add -128 to -1, wrapping in 32 bits.
        uint32_t add = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(picks[i])));
        h = (13u * h + add) % 2147483647u;
    }
    h = (13u * h + 31u * static_cast<uint32_t>(len)) % 2147483647u;
    return static_cast<int>(h % 101u);
}

// The slot of a name of at least three bytes; inline, for the parsers call it on every line.
static inline __attribute__((always_inline)) int hash_slot(const char* name, int len)
{
    const unsigned char picks[3] = {lower(name[0]), lower(name[len - 2]), lower(name[len - 1])};
    // Bytes below 0x80 and a name below 2^24 bytes keep every step below 2147483647, so the
    // reductions change nothing and one remainder is left.
    if ((picks[0] | picks[1] | picks[2]) < 0x80 && len < (1 << 24))
        return static_cast<int>(((((65u + picks[0]) * 13u + picks[1]) * 13u + picks[2]) * 13u +
                                 31u * static_cast<uint32_t>(len)) %
                                101u);
    return hash_slot_exact(picks, len);
}

int hash_header(const char* name, int len)
{
    if (len < 3)
        return 0;
    return hash_slot(name, len);
}

// HeaderStrings in lower case, compared eight bytes at a time with a name lowered the same way.
static const char* const lower_names[17] = {
    "",
    "authorization",
    "connection",
    "content-length",
    "content-range",
    "content-type",
    "cookie",
    "expect",
    "host",
    "server",
    "pragma",
    "proxy-connection",
    "range",
    "referer",
    "set-cookie",
    "transfer-encoding",
    "user-agent",
};

// ASCII capitals of each byte made small; every other byte, 0x80 to 0xFF included, kept.
static uint64_t lower8(uint64_t w)
{
    constexpr uint64_t ones = 0x0101010101010101ull;
    constexpr uint64_t high = 0x8080808080808080ull;
    const uint64_t x = w & ~high; // below 0x80, so no sum below carries into the next byte
    const uint64_t from_a = x + ones * (0x80 - 'A');
    const uint64_t past_z = x + ones * (0x80 - 'Z' - 1);
    return w | (((from_a & ~past_z & ~w & high) >> 2));
}

static uint64_t load8(const char* p)
{
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

static uint64_t load4(const char* p)
{
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

// n >= 4 bytes of name against the same count of a lower-case known name; the last word
// overlaps the one before it instead of reading past either.
static bool equal_lowered(const char* name, const char* known, int n)
{
    if (n < 8)
        return lower8(load4(name)) == load4(known) &&
               lower8(load4(name + n - 4)) == load4(known + n - 4);
    int i = 0;
    for (; i + 8 <= n; i += 8)
        if (lower8(load8(name + i)) != load8(known + i))
            return false;
    return i == n || lower8(load8(name + n - 8)) == load8(known + n - 8);
}

static void header_map_build()
{
    for (header_map_slot& slot : HeaderMap)
        slot = header_map_slot{};
    for (int id = 1; id <= 16; id++) {
        int n = static_cast<int>(std::strlen(HeaderStrings[id]));
        HeaderMap[hash_header(HeaderStrings[id], n)] = {id, HeaderStrings[id], n};
    }
    header_map_ready = true;
}

int http_get_headerid(const char* name, int len)
{
    if (!header_map_ready)
        header_map_build();
    if (len < 3)
        return 0; // no known name is this short, and the hash gives such names slot 0
    const header_map_slot& slot = HeaderMap[hash_slot(name, len)];
    if (slot.name_len != len)
        return 0; // also every empty slot: its length is 0; every known name has four bytes
    return equal_lowered(name, lower_names[slot.id], len) ? slot.id : 0;
}

const char* http_getheader(const char* data, const http_header* headers, int count, int id,
                           int32_t* len)
{
    for (int i = 0; i < count; i++) {
        if (headers[i].id == id) {
            *len = headers[i].value_len;
            return data + headers[i].value;
        }
    }
    *len = 0;
    return nullptr;
}

namespace
{
// The start of a number read like strtol: white space, then an optional sign. Returns the
// offset of the first digit position and sets *negative.
int number_start(const char* p, int n, bool* negative)
{
    int i = 0;
    while (i < n && (p[i] == ' ' || (p[i] >= '\t' && p[i] <= '\r')))
        i++;
    *negative = false;
    if (i < n && (p[i] == '-' || p[i] == '+'))
        *negative = p[i++] == '-';
    return i;
}
} // namespace

uint32_t http_read_uint32(const char* p, int n)
{
    bool negative;
    uint64_t v = 0;
    for (int i = number_start(p, n, &negative); i < n && p[i] >= '0' && p[i] <= '9'; i++) {
        v = v * 10 + static_cast<uint64_t>(p[i] - '0');
        if (v > 0xFFFFFFFFu)
            return 0xFFFFFFFFu; // like strtoul: overflow saturates, whatever the sign
    }
    uint32_t u = static_cast<uint32_t>(v);
    return negative ? 0u - u : u;
}

int64_t http_read_long(const char* p, int n)
{
    bool negative;
    int64_t v = 0;
    for (int i = number_start(p, n, &negative); i < n && p[i] >= '0' && p[i] <= '9'; i++) {
        v = v * 10 + (p[i] - '0');
        if (v > INT32_MAX)
            v = static_cast<int64_t>(INT32_MAX) + 1; // saturate: still out of every range
    }
    return negative ? -v : v;
}

uint32_t http_getheader_int(const char* data, const http_header* headers, int count, int id)
{
    int32_t len = 0;
    const char* v = http_getheader(data, headers, count, id, &len);
    if (v == nullptr || len <= 0)
        return 0;
    return http_read_uint32(v, len);
}

const char* http_get_request_header(const http_request* r, const char* name, int32_t* len)
{
    int id = http_get_headerid(name, static_cast<int>(std::strlen(name)));
    if (id == 0 || r->buffer == nullptr) {
        *len = 0;
        return nullptr;
    }
    return http_getheader(r->buffer->data, r->headers, r->header_count, id, len);
}

// 1 for Keep-Alive, 0 for close, -1 when the first non-empty value of id begins with neither.
static int keepalive_token(const char* data, const http_header* headers, int count, int id)
{
    for (int i = 0; i < count; i++) {
        if (headers[i].id != id || headers[i].value_len <= 0)
            continue;
        const http_header& h = headers[i];
        const char* value = data + h.value;
        if (h.value_len >= 10 && http_equal_nocase(value, "Keep-Alive", 10))
            return 1;
        if (h.value_len >= 5 && http_equal_nocase(value, "close", 5))
            return 0;
        return -1;
    }
    return -1;
}

int http_can_keepalive(const char* data, const http_header* headers, int count, int http11)
{
    int v = keepalive_token(data, headers, count, HEADER_CONNECTION);
    if (v == -1)
        v = keepalive_token(data, headers, count, HEADER_PROXY_CONNECTION);
    if (v == -1)
        v = http11 ? 1 : 0;
    return v;
}

namespace
{
// Where the scan stands in the line table, kept in registers while a buffer is scanned.
struct line_scan {
    http_parse_state* state;
    int count; // state->line_count, stored back when the scan returns
    int prev;  // the latest line feed recorded; -3 when none is
};

// One line feed of the scan: recorded, and checked for the end of the head. 1 at the end of
// the head, -1 once the head has more header lines than the table holds, 0 to go on.
int scan_line_end(line_scan* s, int lf, int32_t* headers_start, int32_t* body_start)
{
    constexpr int table =
        static_cast<int>(sizeof s->state->line_ends / sizeof s->state->line_ends[0]);
    if (s->count == table)
        return -1;
    s->state->line_ends[s->count++] = static_cast<uint16_t>(lf);
    // The previous line feed one or two bytes back ends the head; it is at hand, so no
    // scanned byte is read again. The first two bytes end no head.
    if (lf >= 2 && lf - s->prev <= 2) {
        s->state->pos = lf + 1;
        s->count--;
        *body_start = lf + 1;
        *headers_start = s->state->line_ends[0] + 1;
        return 1;
    }
    s->prev = lf;
    return 0;
}

// The scan's result for a line feed that ended it (rc from scan_line_end), the count stored back.
int scan_result(line_scan* s, int rc)
{
    s->state->line_count = s->count;
    return rc == 1 ? HTTP_PARSE_OK : HTTP_PARSE_TOO_BIG;
}
} // namespace

int http_scan_head(const buffer* b, http_parse_state* state, int32_t* headers_start,
                   int32_t* body_start)
{
    const char* data = b->data;
    // Offsets are 16-bit: no line feed past the first 65536 bytes is looked for.
    const int len = b->length < 65536 ? b->length : 65536;
    int pos = state->pos;
    line_scan s{state, state->line_count,
                state->line_count > 0 ? state->line_ends[state->line_count - 1] : -3};
#if defined(__SSE2__)
    // Sixteen bytes a step, every line feed of a step taken from one mask; no load reaches
    // past the buffer's length.
    const __m128i nl = _mm_set1_epi8('\n');
    for (; pos <= len - 16; pos += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl)));
        while (mask != 0) {
            int rc = scan_line_end(&s, pos + __builtin_ctz(mask), headers_start, body_start);
            if (rc != 0)
                return scan_result(&s, rc);
            mask &= mask - 1;
        }
    }
#endif
    while (pos < len) {
        int lf = findchar(data, pos, len, '\n');
        if (lf == -1)
            break;
        int rc = scan_line_end(&s, lf, headers_start, body_start);
        if (rc != 0)
            return scan_result(&s, rc);
        pos = lf + 1;
    }
    state->line_count = s.count;
    state->pos = len;
    return b->length > len ? HTTP_PARSE_TOO_BIG : HTTP_PARSE_MORE;
}

int getheaders(const char* data, const http_parse_state* state, http_header* headers, int max)
{
    int n = state->line_count - 1;
    if (max < n)
        n = max;
    if (n <= 0)
        return 0;
    for (int i = 0; i < n; i++) {
        int start = state->line_ends[i] + 1;
        int end = state->line_ends[i + 1];
        int colon = findchar(data, start, end, ':');
        if (colon == -1)
            return i;
        int v = skipchar(data, colon + 1, end, ' ');
        int value_len = end - v;
        if (value_len > 0 && data[end - 1] == '\r')
            value_len--;
        headers[i] = {static_cast<uint16_t>(http_get_headerid(data + start, colon - start)),
                      static_cast<uint16_t>(start), static_cast<uint16_t>(colon - start),
                      static_cast<uint16_t>(v), static_cast<uint16_t>(value_len)};
    }
    return n;
}

int skipchar(const char* data, int start, int end, char ch)
{
    if (start < 0)
        return -1;
    int i = start;
    while (i < end && data[i] == ch)
        i++;
    return i;
}

int findstring(const char* data, int start, int end, const char* needle)
{
    int n = static_cast<int>(std::strlen(needle));
    if (start < 0 || end - start < n)
        return -1;
    if (n == 0)
        return start;
    // lower(c) | 0x20 == c | 0x20 for every byte, so a byte that passes this filter is a
    // candidate for every match and the full comparison decides.
    const unsigned char first = static_cast<unsigned char>(needle[0] | 0x20);
    const int last = end - n;
    int p = start;
#if defined(__SSE2__)
    const __m128i fold = _mm_set1_epi8(0x20);
    const __m128i want = _mm_set1_epi8(static_cast<char>(first));
    for (; p <= last - 15; p += 16) {
        __m128i v = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p)), fold);
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, want)));
        while (mask != 0) {
            const int at = p + __builtin_ctz(mask);
            if (http_equal_nocase(data + at, needle, n))
                return at;
            mask &= mask - 1;
        }
    }
#endif
    for (; p <= last; p++) {
        if ((static_cast<unsigned char>(data[p]) | 0x20) == first &&
            http_equal_nocase(data + p, needle, n))
            return p;
    }
    return -1;
}

// One Via field value: entries "protocol received-by [comment]" separated by commas (RFC 9110
// §7.6.3). A comment may hold commas and nested or quoted parentheses, so it is skipped whole.
static int via_names(const char* v, int n, const char* name, int32_t name_len)
{
    int i = 0;
    for (;;) {
        while (i < n && (v[i] == ' ' || v[i] == '\t' || v[i] == ','))
            i++;
        if (i >= n)
            return 0;
        while (i < n && v[i] != ' ' && v[i] != '\t' && v[i] != ',')
            i++; // the protocol
        while (i < n && (v[i] == ' ' || v[i] == '\t'))
            i++;
        int start = i;
        while (i < n && v[i] != ' ' && v[i] != '\t' && v[i] != ',' && v[i] != '(')
            i++;
        if (i - start == name_len && name_len > 0 && http_equal_nocase(v + start, name, name_len))
            return 1;
        int depth = 0;
        while (i < n && (depth > 0 || v[i] != ',')) {
            if (v[i] == '\\' && depth > 0)
                i++; // a quoted pair
            else if (v[i] == '(')
                depth++;
            else if (v[i] == ')' && depth > 0)
                depth--;
            i++;
        }
    }
}

int http_request_has_own_via(const http_request* r)
{
    int32_t name_len = 0;
    const char* name = http_via_name(&name_len);
    if (r->buffer == nullptr)
        return 0;
    const char* data = r->buffer->data;
    for (int i = 0; i < r->header_count; i++) {
        const http_header& h = r->headers[i];
        if (h.name_len == 3 && http_equal_nocase(data + h.name, "via", 3) &&
            via_names(data + h.value, h.value_len, name, name_len))
            return 1;
    }
    return 0;
}
