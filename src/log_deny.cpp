// log_deny.cpp: what an attack record shows of a request: the text that matched with at most
// 64 bytes of context on each side, and a mask in place of the value of every name=value
// field whose name marks a credential, in the URL line as in the deny data. Runs on the
// event-loop thread, on the stack and in the record's own buffer: counting first, then
// writing the same bytes.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <array>
#include <cstdint>
#include <cstring>

#include "log.hpp"

namespace
{
constexpr int32_t context_bytes = 64; // shown on each side of the match
constexpr int32_t shown_name_max = 64;
constexpr int32_t name_room = 256; // a longer name counts as a credential's
constexpr char value_mask[] = "***";
constexpr char cut_mark[] = "...";
constexpr char cut_field[] = "[masked: field continued from the previous piece]";
constexpr char hexdigits[] = "0123456789ABCDEF";

// Line feeds in a URL or cookie would let a request forge whole records (a fake
// "{AttackIP}:" line blaming another address), so control bytes and the backslash that
// introduces our escapes are written as \xHH.
bool escaped(unsigned char c)
{
    return c < 0x20 || c == 0x7f || c == '\\';
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
        return (c | 0x20) - 'a' + 10;
    return -1;
}

// One step of urldecode at raw[i], which it must follow byte for byte: the raw bytes it takes;
// *given is 0 for a stray percent sign, which gives nothing. A step never takes a '=', '&' or
// ';' past its first byte, so fields split on the raw text line up with the decoded one.
int32_t decode_step(const char* raw, int32_t len, int32_t i, char* byte, int* given)
{
    char c = raw[i];
    int32_t r = len - i - 1;
    *given = 1;
    if (c == '+') {
        *byte = ' ';
        return 1;
    }
    if (c == '%' && r >= 2) {
        int hi = hex_value(raw[i + 1]);
        int lo = hex_value(raw[i + 2]);
        if (hi >= 0 && lo >= 0) {
            *byte = static_cast<char>(hi * 16 + lo);
            return 3;
        }
        if (raw[i + 1] != 'u' && raw[i + 1] != 'U') {
            *given = 0;
            return 1;
        }
        if (r >= 5 && raw[i + 2] == '0' && raw[i + 3] == '0') {
            hi = hex_value(raw[i + 4]);
            lo = hex_value(raw[i + 5]);
            if (hi >= 0 && lo >= 0) {
                *byte = static_cast<char>(hi * 16 + lo);
                return 6;
            }
        }
    }
    *byte = c;
    return 1;
}

// A subject as the walk sees it: the shown text (decoded, or the raw text itself) and the
// raw text whose separators split it into fields.
struct deny_view {
    const char* text;
    int32_t len;
    const char* raw;
    int32_t raw_len;
    bool decoded;        // text is urldecode(raw); otherwise text == raw
    int32_t fields_from; // raw offset where the fields start; raw_len: none
    char hard;           // the separator that ends a masked value
    bool continued;      // the first field started in an earlier piece
    uint64_t first[256]; // per byte, the configured names (bit k: name k) starting with it
};

static_assert(CONF_MAX_MASK_NAMES <= 64, "deny_view.first holds a bit per configured name");

// A stretch of the shown text: plain, or the value of a credential.
struct deny_segment {
    int32_t start, end; // in the shown text
    bool masked;
    int32_t name_start, name_end; // a masked value's field name, in the shown text
    bool cut;                     // a masked value whose name lies in an earlier piece
};

bool is_separator(char c)
{
    return c == '&' || c == ';';
}

// Whether a (URL-decoded) field name holds one of the configured names, without regard to case.
bool credential_name(const deny_view& v, int32_t from, int32_t to)
{
    const char* raw = v.raw;
    int32_t raw_len = v.raw_len;
    char name[name_room];
    int32_t n = 0;
    bool encoded = false; // most names are plain: no decoding step per byte then
    for (int32_t i = from; i < to && !encoded; i++)
        encoded = raw[i] == '%' || raw[i] == '+';
    if (!encoded && to - from > name_room)
        return true; // too long to tell: fail safe
    for (int32_t i = from; i < to && !encoded; i++) {
        char b = raw[i];
        name[n++] = b >= 'A' && b <= 'Z' ? static_cast<char>(b | 0x20) : b;
    }
    for (int32_t i = from; i < to && encoded;) {
        char b = 0;
        int given = 0;
        i += decode_step(raw, raw_len, i, &b, &given);
        if (given == 0)
            continue;
        if (n == name_room)
            return true; // too long to tell: fail safe
        name[n++] = b >= 'A' && b <= 'Z' ? static_cast<char>(b | 0x20) : b;
    }
    for (int32_t at = 0; at < n; at++) {
        // Only the names that start with this byte are tried: most places start none.
        for (uint64_t names = v.first[static_cast<unsigned char>(name[at])]; names != 0;
             names &= names - 1) {
            const char* word = Config.log_mask_names[__builtin_ctzll(names)];
            int32_t m = 1;
            while (word[m] != 0 && at + m < n && name[at + m] == word[m])
                m++;
            if (word[m] == 0)
                return true;
        }
    }
    return false;
}

// Calls visit for each segment in order, up to the first that ends at or past until, and
// returns the length of shown text they cover: with until past the end, the text's length
// unless the view's text is not what its raw text decodes to.
template <typename Visit> int32_t deny_walk(const deny_view& v, int32_t until, Visit visit)
{
    int32_t i = 0; // raw offset
    int32_t o = 0; // shown offset
    auto advance = [&](int32_t stop) {
        while (i < stop) {
            if (!v.decoded) {
                o += stop - i;
                i = stop;
                break;
            }
            char b = 0;
            int given = 0;
            i += decode_step(v.raw, v.raw_len, i, &b, &given);
            o += given;
        }
    };
    auto find = [&](int32_t from, bool hard_only) {
        while (from < v.raw_len && !(hard_only ? v.raw[from] == v.hard
                                               : is_separator(v.raw[from]) || v.raw[from] == '='))
            from++;
        return from;
    };
    auto plain = [&](int32_t stop) {
        int32_t start = o;
        advance(stop);
        if (o > start)
            visit(deny_segment{start, o, false, 0, 0, false});
    };
    auto value = [&](int32_t stop, int32_t name_start, int32_t name_end, bool cut) {
        int32_t start = o;
        advance(stop);
        if (o > start)
            visit(deny_segment{start, o, true, name_start, name_end, cut});
    };
    plain(v.fields_from < v.raw_len ? v.fields_from : v.raw_len);
    if (v.continued && i < v.raw_len) // the rest of a field cut by the piece boundary
        value(find(i, true), 0, 0, true);
    while (i < v.raw_len && o < until) {
        int32_t field = i;
        int32_t stop = find(i, false);
        if (stop == v.raw_len || v.raw[stop] != '=') { // a name without a value
            plain(stop < v.raw_len ? stop + 1 : stop);
            continue;
        }
        bool credential = credential_name(v, field, stop);
        int32_t name_start = o;
        advance(stop);
        int32_t name_end = o;
        advance(stop + 1); // the '='
        visit(deny_segment{name_start, o, false, 0, 0, false});
        int32_t end = stop + 1;
        if (credential) {
            end = find(end, true);
            value(end, name_start, name_end, false);
        } else {
            while (end < v.raw_len && !is_separator(v.raw[end]))
                end++;
            plain(end);
        }
        if (i < v.raw_len)
            plain(i + 1); // the separator
    }
    return o;
}

deny_view view_of(deny_subject_kind kind, const char* text, int32_t len, const char* raw,
                  int32_t raw_len)
{
    deny_view v{text, len, raw, raw_len, raw != nullptr, 0, '&', false, {}};
    for (int32_t k = 0; k < Config.log_mask_name_count; k++)
        v.first[static_cast<unsigned char>(Config.log_mask_names[k][0])] |= uint64_t{1} << k;
    if (raw == nullptr) {
        v.raw = text;
        v.raw_len = len;
    }
    switch (kind) {
    case DENY_TEXT:
    case DENY_WINDOW:
        v.fields_from = v.raw_len;
        break;
    case DENY_URL: {
        const void* q = std::memchr(v.raw, '?', static_cast<size_t>(v.raw_len));
        v.fields_from = q == nullptr
                            ? v.raw_len
                            : static_cast<int32_t>(static_cast<const char*>(q) - v.raw) + 1;
        break;
    }
    case DENY_COOKIE:
        v.hard = ';';
        break;
    case DENY_FORM:
        break;
    case DENY_FORM_CONTINUED:
        v.continued = true;
        break;
    }
    return v;
}

// The masked value that holds part of the match, if any, and the length the walk covers.
bool masked_match(const deny_view& v, int32_t ms, int32_t me, deny_segment* hit, int32_t* covered)
{
    bool found = false;
    *covered = deny_walk(v, INT32_MAX, [&](const deny_segment& s) {
        if (!found && s.masked && ms < s.end && s.start < me) {
            *hit = s;
            found = true;
        }
    });
    return found;
}

// Adjacent plain segments go out as one piece: a query is dozens of them. They meet only at
// ASCII separators, so escaping them together gives the same bytes.
void put_segments(record_out* out, const deny_view& v, int32_t from, int32_t to)
{
    int32_t plain_start = 0;
    int32_t plain_end = 0; // [plain_start, plain_end) is shown text not yet written
    deny_walk(v, to, [&](const deny_segment& s) {
        int32_t a = s.start > from ? s.start : from;
        int32_t b = s.end < to ? s.end : to;
        if (a >= b)
            return;
        if (!s.masked && a == plain_end && plain_end > plain_start) {
            plain_end = b;
            return;
        }
        if (plain_end > plain_start)
            record_put_escaped(out, v.text + plain_start, plain_end - plain_start);
        plain_start = 0;
        plain_end = 0;
        if (s.masked) {
            record_put(out, value_mask, sizeof value_mask - 1);
        } else {
            plain_start = a;
            plain_end = b;
        }
    });
    if (plain_end > plain_start)
        record_put_escaped(out, v.text + plain_start, plain_end - plain_start);
}

// The configured names in the form the URL walk of every log line wants, built again only
// when Config's list changes: start-up sets it once, tests change it between cases. Event-loop
// thread only, as every record is made there.
struct mask_table {
    int32_t count;                                        // -1: not built
    uint32_t serial;                                      // Config.log_mask_names_serial's
    char names[CONF_MAX_MASK_NAMES][CONF_MASK_NAME_SIZE]; // Config's, as the table was built
    int32_t lengths[CONF_MAX_MASK_NAMES];
    uint64_t first[256]; // per lower-case byte, the names (bit k: name k) starting with it
    // Per pair of raw bytes a, b (indexed by pair_at), in either case: 1 if a name of one
    // byte is a, 2 if a longer name starts with a, b.
    uint8_t starts[256 * 256];
    // The names' first two bytes as at most eight classes of the nibble lookup of
    // url_scan_bytes: bit c of lo1[x & 15] & hi1[x >> 4] says that byte x may begin a name of
    // class c, of lo2 and hi2 that it may follow that beginning. classes_ok: the names fit.
    alignas(16) uint8_t lo1[16], hi1[16], lo2[16], hi2[16];
    bool classes_ok;
};
mask_table mask_names{-1, 0, {}, {}, {}, {}, {}, {}, {}, {}, false};

constexpr auto lower_case = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; c++)
        t[static_cast<size_t>(c)] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
    return t;
}();

// The pair of bytes at p as one 16-bit load, the index into mask_table.starts.
uint16_t pair_at(const unsigned char* p)
{
    uint16_t pair;
    std::memcpy(&pair, p, sizeof pair);
    return pair;
}

// The raw bytes that lower_case turns into c: a lower-case letter's two cases, none for an
// upper-case letter (no lowered name holds one), else c itself. Returns how many.
int raw_cases(unsigned char c, unsigned char* out)
{
    if (c >= 'A' && c <= 'Z')
        return 0;
    out[0] = c;
    if (c < 'a' || c > 'z')
        return 1;
    out[1] = static_cast<unsigned char>(c & ~0x20);
    return 2;
}

// Sorts the names into classes by their first byte, a class's second bytes the union of its
// names'. The lookup may say yes to bytes outside a class (its nibbles' cross products), never
// no to one inside: every place it finds is tried against the names themselves.
void build_classes(mask_table& t)
{
    unsigned char firsts[8];
    int classes = 0;
    t.classes_ok = true;
    for (int32_t k = 0; k < t.count && t.classes_ok; k++) {
        if (t.lengths[k] == 0)
            continue;
        const auto* word = reinterpret_cast<const unsigned char*>(t.names[k]);
        int c = 0;
        while (c < classes && firsts[c] != word[0])
            c++;
        if (c == classes) {
            if (classes == 8) {
                t.classes_ok = false;
                break;
            }
            firsts[classes++] = word[0];
        }
        const auto bit = static_cast<uint8_t>(1u << c);
        unsigned char cases[2];
        for (int i = 0, n = raw_cases(word[0], cases); i < n; i++) {
            t.lo1[cases[i] & 15] |= bit;
            t.hi1[cases[i] >> 4] |= bit;
        }
        if (t.lengths[k] == 1) { // whatever follows
            for (int x = 0; x < 16; x++) {
                t.lo2[x] |= bit;
                t.hi2[x] |= bit;
            }
            continue;
        }
        for (int i = 0, n = raw_cases(word[1], cases); i < n; i++) {
            t.lo2[cases[i] & 15] |= bit;
            t.hi2[cases[i] >> 4] |= bit;
        }
    }
}

const mask_table& mask_table_now()
{
    mask_table& t = mask_names;
    if (t.count >= 0 && t.serial == Config.log_mask_names_serial)
        return t;
    const int32_t n = Config.log_mask_name_count;
    const size_t used = static_cast<size_t>(n) * sizeof t.names[0];
    std::memset(&t, 0, sizeof t);
    t.serial = Config.log_mask_names_serial;
    std::memcpy(t.names, Config.log_mask_names, used);
    t.count = n;
    for (int32_t k = 0; k < n; k++) {
        const auto* word = reinterpret_cast<const unsigned char*>(t.names[k]);
        t.lengths[k] = static_cast<int32_t>(strnlen(t.names[k], CONF_MASK_NAME_SIZE - 1));
        if (t.lengths[k] == 0)
            continue;
        t.first[word[0]] |= uint64_t{1} << k;
        unsigned char a[2];
        unsigned char b[2];
        const int a_count = raw_cases(word[0], a);
        const int b_count = t.lengths[k] == 1 ? 0 : raw_cases(word[1], b);
        for (int i = 0; i < a_count; i++) {
            unsigned char pair[2] = {a[i], 0};
            for (int next = 0; t.lengths[k] == 1 && next < 256; next++) {
                pair[1] = static_cast<unsigned char>(next); // a one-byte name: whatever follows
                t.starts[pair_at(pair)] |= 1;
            }
            for (int j = 0; j < b_count; j++) {
                pair[1] = b[j];
                t.starts[pair_at(pair)] |= 2;
            }
        }
    }
    build_classes(t);
    return t;
}

// Whether a configured name of two bytes or more starts at q, where a pair of bytes that
// begins one lies.
bool name_starts_at(const mask_table& t, const unsigned char* q, const unsigned char* end)
{
    for (uint64_t names = t.first[lower_case[*q]]; names != 0; names &= names - 1) {
        int k = __builtin_ctzll(names);
        int32_t length = t.lengths[k];
        if (length < 2 || length > end - q)
            continue;
        const char* word = t.names[k];
        int32_t m = 1;
        while (m < length && lower_case[q[m]] == static_cast<unsigned char>(word[m]))
            m++;
        if (m == length)
            return true;
    }
    return false;
}

// credential_name for a name with no escape in it, on the raw bytes: a pair of bytes that no
// configured name starts with is passed over without trying any name.
bool plain_credential_name(const mask_table& t, const unsigned char* name, int32_t n)
{
    if (n > name_room)
        return true; // too long to tell: fail safe
    // The pair table takes the byte after the name as its second: the pair then says only
    // whether a one-byte name is the name's last byte. The bytes of a URL end with its query,
    // so the '=' after the name is there to read.
    const unsigned char* end = name + n;
    for (const unsigned char* q = name; q < end; q++) {
        // Two places a step while neither begins a name: most places begin none.
        while (q + 1 < end && (t.starts[pair_at(q)] | t.starts[pair_at(q + 1)]) == 0)
            q += 2;
        if (q == end)
            break;
        uint8_t hit = t.starts[pair_at(q)];
        if (hit == 0)
            continue;
        if ((hit & 1) != 0 || (q + 1 < end && name_starts_at(t, q, end)))
            return true;
    }
    return false;
}

// The bytes that end or mark a part of a field: '&' ';' '=' and the escapes '%' '+'.
enum url_byte : uint8_t { URL_OTHER = 0, URL_SEPARATOR = 1, URL_EQUALS = 2, URL_ESCAPE = 3 };
constexpr auto url_bytes = [] {
    std::array<uint8_t, 256> t{};
    t['&'] = URL_SEPARATOR;
    t[';'] = URL_SEPARATOR;
    t['='] = URL_EQUALS;
    t['%'] = URL_ESCAPE;
    t['+'] = URL_ESCAPE;
    return t;
}();

constexpr int32_t fast_query_max = 4096; // a longer query is left to deny_walk
constexpr int32_t fast_masks_max = 32;   // and so is one with more masked values

// Where a query's bytes that matter lie: bit k % 64 of word k / 64 for the query's byte k.
struct query_marks {
    uint64_t any[fast_query_max / 64 + 1]; // the url_bytes
    uint64_t separators[fast_query_max / 64 + 1];
};

#if defined(__SSE2__)
// Marks the last n of the sixteen bytes at p, the query's bytes from at on.
void mark_sixteen(query_marks* marks, const unsigned char* p, int32_t at, int32_t n)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i sep =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')), _mm_cmpeq_epi8(v, _mm_set1_epi8(';')));
    const __m128i other = _mm_or_si128(
        _mm_cmpeq_epi8(v, _mm_set1_epi8('=')),
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('%')), _mm_cmpeq_epi8(v, _mm_set1_epi8('+'))));
    const uint64_t separators = static_cast<uint32_t>(_mm_movemask_epi8(sep)) >> (16 - n);
    const uint64_t any = static_cast<uint32_t>(_mm_movemask_epi8(other)) >> (16 - n) | separators;
    marks->any[at / 64] |= any << (at % 64);
    marks->separators[at / 64] |= separators << (at % 64);
}
#endif

// Marks the n bytes (at most fast_query_max) of the query at q, which ends a URL of url_len
// bytes: the last few are read in the sixteen bytes that end the URL.
void mark_query(query_marks* marks, const unsigned char* q, int32_t n, int32_t url_len)
{
    const size_t words = static_cast<size_t>(n) / 64 + 1;
    std::memset(marks->any, 0, words * sizeof marks->any[0]);
    std::memset(marks->separators, 0, words * sizeof marks->separators[0]);
    int32_t at = 0;
#if defined(__SSE2__)
    for (; at + 16 <= n; at += 16)
        mark_sixteen(marks, q + at, at, 16);
    if (at < n && url_len >= 16)
        return mark_sixteen(marks, q + n - 16, at, n - at);
#endif
    (void)url_len;
    for (; at < n; at++) {
        const uint8_t kind = url_bytes[q[at]];
        if (kind != URL_OTHER)
            marks->any[at / 64] |= uint64_t{1} << (at % 64);
        if (kind == URL_SEPARATOR)
            marks->separators[at / 64] |= uint64_t{1} << (at % 64);
    }
}

// The first marked byte at or after at (at most n), or n. The words past n's are zero, the
// one after the last included.
uint32_t next_mark(const uint64_t* bits, uint32_t at, uint32_t n)
{
    uint32_t w = at / 64;
    uint64_t word = bits[w] >> (at % 64);
    if (word != 0)
        return at + static_cast<uint32_t>(__builtin_ctzll(word));
    for (;;) {
        if (++w * 64 >= n)
            return n;
        if (bits[w] != 0)
            return w * 64 + static_cast<uint32_t>(__builtin_ctzll(bits[w]));
    }
}

// Adds the value that starts at url[value] to the masks, unless it is empty: a masked value
// runs to the next '&', over a ';'. Returns where it ends, or -1 past fast_masks_max values.
int32_t mask_value(const char* url, int32_t value, int32_t len, int32_t* masks, int32_t* count)
{
    const void* amp = std::memchr(url + value, '&', static_cast<size_t>(len - value));
    const int32_t stop =
        amp == nullptr ? len : static_cast<int32_t>(static_cast<const char*>(amp) - url);
    if (stop > value) {
        if (*count == fast_masks_max)
            return -1;
        masks[2 * *count] = value;
        masks[2 * *count + 1] = stop;
        ++*count;
    }
    return stop;
}

// The URL with the count values [masks[2k], masks[2k + 1]) masked, plain: no byte in it that
// the record escapes, so the pieces go out as they are.
void put_masked(record_out* out, const char* url, int32_t len, const int32_t* masks, int32_t count,
                bool plain)
{
    void (*put)(record_out*, const char*, int64_t) = plain ? record_put : record_put_escaped;
    int32_t from = 0;
    for (int32_t k = 0; k < count; k++) {
        put(out, url + from, masks[2 * k] - from);
        record_put(out, value_mask, sizeof value_mask - 1);
        from = masks[2 * k + 1];
    }
    put(out, url + from, len - from);
}

// deny_walk over a DENY_URL view, for the URL of every log line: the same fields, found by
// the places of the bytes that matter in the query, which are found sixteen bytes at a time;
// then the plain text between the masked values written as put_segments writes it. A field
// name with an escape in it, a query past fast_query_max or more than fast_masks_max masked
// values are left to deny_walk: false, and nothing written.
bool url_put_fast(record_out* out, const char* url, int32_t len, int32_t query)
{
    const int32_t n = len - query;
    if (n > fast_query_max)
        return false;
    const mask_table& t = mask_table_now();
    const auto* q = reinterpret_cast<const unsigned char*>(url + query);
    query_marks marks;
    mark_query(&marks, q, n, len);
    int32_t masks[2 * fast_masks_max]; // [start, end) of each masked value, in the URL
    int32_t mask_count = 0;
    const auto end = static_cast<uint32_t>(n);
    for (uint32_t i = 0; i < end;) {
        const uint32_t field = i;
        uint32_t m = next_mark(marks.any, i, end);
        if (m == end) // a name without a value ends the query
            break;
        if (q[m] != '=') {
            if (url_bytes[q[m]] == URL_SEPARATOR) { // a name without a value
                i = m + 1;
                continue;
            }
            return false; // an escape in a field name: deny_walk decodes the name
        }
        const auto length = static_cast<int32_t>(m - field);
        if (!plain_credential_name(t, q + field, length)) {
            i = next_mark(marks.separators, m + 1, end) + 1;
            continue;
        }
        const int32_t stop =
            mask_value(url, query + static_cast<int32_t>(m) + 1, len, masks, &mask_count);
        if (stop < 0)
            return false;
        i = static_cast<uint32_t>(stop - query) + 1;
    }
    put_masked(out, url, len, masks, mask_count, false);
    return true;
}

// The same walk again for a URL of up to url_scan_max bytes, from the places that may begin a
// name, which a nibble lookup finds 32 bytes at a time with the separators, the '=' and the
// escapes, in the one pass that also tells whether the URL needs any escape in the record.
// Only those places are looked at, in order: a place whose last '&' ';' or '=' before it is a
// '=' lies in a value; one in a name is tried against the names, and an escape there sends
// the URL to url_put_fast as it would send it on to deny_walk. A query that may hold a name
// too long to tell goes to url_put_fast too.
constexpr int32_t url_scan_max = 4096;
constexpr int32_t url_scan_words = url_scan_max / 64 + 1;

// Bit k % 64 of word k / 64 for the URL's byte k.
struct url_scan {
    uint64_t structure[url_scan_words]; // '&' ';' '='
    uint64_t escapes[url_scan_words];   // '%' '+'
    uint64_t places[url_scan_words];    // the escapes and the places that may begin a name
    uint64_t stops;                     // nonzero: some byte that a record escapes
};

#if defined(__x86_64__)
#define URL_SCAN_TARGET __attribute__((target("avx2")))

// The bytes that the scan marks besides the names' beginnings, by a nibble lookup of their
// own: each class's bytes are the cross product of its low and high nibbles, which here
// holds exactly its bytes.
enum url_byte_class : uint8_t {
    URL_AMPERSAND = 1,   // '&'
    URL_SEMI_EQUALS = 2, // ';' '=' (0x3b, 0x3d)
    URL_ESCAPES = 4,     // '%' '+' (0x25, 0x2b)
    URL_QUOTE = 8,       // '"'
    URL_BACKSLASH = 16,  // '\\'
    URL_DEL = 32,        // 0x7f
};
constexpr auto url_class_lo = [] {
    std::array<uint8_t, 16> t{};
    t[0x6] = URL_AMPERSAND;
    t[0xb] = URL_SEMI_EQUALS | URL_ESCAPES;
    t[0xd] = URL_SEMI_EQUALS;
    t[0x5] = URL_ESCAPES;
    t[0x2] = URL_QUOTE;
    t[0xc] = URL_BACKSLASH;
    t[0xf] = URL_DEL;
    return t;
}();
constexpr auto url_class_hi = [] {
    std::array<uint8_t, 16> t{};
    t[0x2] = URL_AMPERSAND | URL_ESCAPES | URL_QUOTE;
    t[0x3] = URL_SEMI_EQUALS;
    t[0x5] = URL_BACKSLASH;
    t[0x7] = URL_DEL;
    return t;
}();

URL_SCAN_TARGET __m256i url_table(const uint8_t* t)
{
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
}

// The bytes of classes that have none of the bits of m.
URL_SCAN_TARGET uint32_t url_none_of(__m256i classes, uint8_t m)
{
    return static_cast<uint32_t>(_mm256_movemask_epi8(
        _mm256_cmpeq_epi8(_mm256_and_si256(classes, _mm256_set1_epi8(static_cast<char>(m))),
                          _mm256_setzero_si256())));
}

// Scans the len bytes at u into s, 32 bytes a step, each with the byte after it: a step
// reads it from u while u has it, the last from a copy with room.
URL_SCAN_TARGET void url_scan_bytes(url_scan* s, const mask_table& t, const unsigned char* u,
                                    int32_t len)
{
    const __m256i lo0 = url_table(url_class_lo.data());
    const __m256i hi0 = url_table(url_class_hi.data());
    const __m256i lo1 = url_table(t.lo1);
    const __m256i hi1 = url_table(t.hi1);
    const __m256i lo2 = url_table(t.lo2);
    const __m256i hi2 = url_table(t.hi2);
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i space = _mm256_set1_epi8(0x20);
    alignas(32) unsigned char tail[64];
    uint32_t stops = 0;
    // Two steps make a word, stored whole: a half stored alone and then read in its word
    // would stall the read.
    uint64_t structure = 0;
    uint64_t escapes_word = 0;
    uint64_t places = 0;
    int32_t at = 0;
    for (int32_t w = 0; at < len; at += 32, w++) {
        const unsigned char* p = u + at;
        uint32_t valid = ~0u;
        if (at + 33 > len) {
            _mm256_store_si256(reinterpret_cast<__m256i*>(tail), _mm256_setzero_si256());
            _mm256_store_si256(reinterpret_cast<__m256i*>(tail + 32), _mm256_setzero_si256());
            std::memcpy(tail, p, static_cast<size_t>(len - at));
            p = tail;
            valid = len - at == 32 ? ~0u : (1u << (len - at)) - 1;
        }
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
        const __m256i lo = _mm256_and_si256(v, nibble);
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
        const __m256i next_lo = _mm256_and_si256(next, nibble);
        const __m256i next_hi = _mm256_and_si256(_mm256_srli_epi16(next, 4), nibble);
        const __m256i classes =
            _mm256_and_si256(_mm256_shuffle_epi8(lo0, lo), _mm256_shuffle_epi8(hi0, hi));
        const __m256i begins = _mm256_and_si256(
            _mm256_and_si256(_mm256_shuffle_epi8(lo1, lo), _mm256_shuffle_epi8(hi1, hi)),
            _mm256_and_si256(_mm256_shuffle_epi8(lo2, next_lo), _mm256_shuffle_epi8(hi2, next_hi)));
        const uint32_t escapes = ~url_none_of(classes, URL_ESCAPES);
        const uint32_t begin = ~static_cast<uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(begins, _mm256_setzero_si256())));
        const int shift = 32 * (w % 2);
        structure |= uint64_t{~url_none_of(classes, URL_AMPERSAND | URL_SEMI_EQUALS) & valid}
                     << shift;
        escapes_word |= uint64_t{escapes & valid} << shift;
        places |= uint64_t{(begin | escapes) & valid} << shift;
        if (w % 2 == 1 || at + 32 >= len) {
            s->structure[w / 2] = structure;
            s->escapes[w / 2] = escapes_word;
            s->places[w / 2] = places;
            structure = escapes_word = places = 0;
        }
        // Signed, the bytes from 0x80 on are below the space too.
        stops |= (~url_none_of(classes, URL_QUOTE | URL_BACKSLASH | URL_DEL) |
                  static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(space, v)))) &
                 valid;
    }
    s->stops = stops;
}
#undef URL_SCAN_TARGET

bool url_scan_usable()
{
    static const bool usable = __builtin_cpu_supports("avx2");
    return usable;
}
#else
void url_scan_bytes(url_scan*, const mask_table&, const unsigned char*, int32_t)
{
}
bool url_scan_usable()
{
    return false;
}
#endif

int url_scan_forced = -1; // attacklog_url_scan's choice: 0 never

// The highest bit set below bit p, or -1.
[[gnu::always_inline]] inline int32_t bit_before(const uint64_t* bits, int32_t p)
{
    int32_t w = p / 64;
    uint64_t word = bits[w] & ((uint64_t{1} << (p % 64)) - 1);
    while (word == 0) {
        if (--w < 0)
            return -1;
        word = bits[w];
    }
    return w * 64 + 63 - __builtin_clzll(word);
}

// The lowest bit set at or after bit p, or n when none is below n.
[[gnu::always_inline]] inline int32_t bit_from(const uint64_t* bits, int32_t p, int32_t n)
{
    if (p >= n)
        return n;
    int32_t w = p / 64;
    uint64_t word = bits[w] & ~((uint64_t{1} << (p % 64)) - 1);
    const int32_t last = (n - 1) / 64;
    while (word == 0) {
        if (++w > last)
            return n;
        word = bits[w];
    }
    const int32_t at = w * 64 + __builtin_ctzll(word);
    return at < n ? at : n;
}

bool url_put_scanned(record_out* out, const char* url, int32_t len, int32_t query)
{
    if (len > url_scan_max)
        return false;
    const mask_table& t = mask_table_now();
    if (!t.classes_ok)
        return false;
    const auto* u = reinterpret_cast<const unsigned char*>(url);
    url_scan s;
    url_scan_bytes(&s, t, u, len);
    // The path's bytes are not the query's: only their escapes count.
    for (int32_t k = 0; k < query / 64; k++)
        s.structure[k] = s.escapes[k] = s.places[k] = 0;
    const uint64_t below = (uint64_t{1} << (query % 64)) - 1;
    s.structure[query / 64] &= ~below;
    s.escapes[query / 64] &= ~below;
    s.places[query / 64] &= ~below;
    // A name past name_room bytes leaves a whole word of the query without '&' ';' '='.
    for (int32_t k = (query + 63) / 64; len - query > name_room && k < len / 64; k++) {
        if (s.structure[k] == 0)
            return false;
    }
    int32_t masks[2 * fast_masks_max]; // [start, end) of each masked value
    int32_t mask_count = 0;
    for (int32_t p = bit_from(s.places, query, len); p < len; p = bit_from(s.places, p + 1, len)) {
        const int32_t before = bit_before(s.structure, p);
        if (before >= query && url[before] == '=')
            continue; // in a value
        if ((s.escapes[p / 64] >> (p % 64) & 1) != 0)
            return false; // an escape in a name
        const int32_t name = before >= query ? before + 1 : query;
        const int32_t equals = bit_from(s.structure, p, len);
        if (equals == len)
            break; // a name without a value ends the query
        if (url[equals] != '=')
            continue; // a name without a value
        if (bit_from(s.escapes, name, equals) < equals)
            return false;
        const auto* q = u + p;
        if (equals - name <= name_room && (t.starts[pair_at(q)] & 1) == 0 &&
            !name_starts_at(t, q, u + equals))
            continue;
        const int32_t stop = mask_value(url, equals + 1, len, masks, &mask_count);
        if (stop < 0)
            return false;
        p = stop; // the next field starts after the '&'
    }
    put_masked(out, url, len, masks, mask_count, s.stops == 0);
    return true;
}
} // namespace

void record_put_escaped(record_out* out, const char* bytes, int64_t length)
{
    if (out->json)
        return record_put_json(out, bytes, length);
    for (int64_t i = 0; i < length;) {
        int64_t run = i; // plain bytes go out as one piece
        while (run < length && !escaped(static_cast<unsigned char>(bytes[run])))
            run++;
        if (run > i) {
            record_put(out, bytes + i, run - i);
            i = run;
            continue;
        }
        auto c = static_cast<unsigned char>(bytes[i++]);
        const char e[4] = {'\\', 'x', hexdigits[c >> 4], hexdigits[c & 15]};
        record_put(out, e, 4);
    }
}

void attacklog_url_scan(int on)
{
    url_scan_forced = on;
}

void attacklog_put_url(record_out* out, const char* url, int32_t len)
{
    if (url == nullptr || len <= 0)
        return;
    // No query, no field to mask: the walk would give the URL as one plain piece.
    const void* q = std::memchr(url, '?', static_cast<size_t>(len));
    if (q == nullptr)
        return record_put_escaped(out, url, len);
    auto query = static_cast<int32_t>(static_cast<const char*>(q) - url) + 1;
    const bool scan = url_scan_forced != 0 && url_scan_usable();
    if (scan && url_put_scanned(out, url, len, query))
        return;
    if (url_put_fast(out, url, len, query))
        return;
    deny_view v = view_of(DENY_URL, url, len, nullptr, 0);
    put_segments(out, v, 0, len);
}

void attacklog_put_deny(record_out* out, const http_request* r)
{
    int32_t len = r->deny_data != nullptr && r->deny_len > 0 ? r->deny_len : 0;
    if (len == 0)
        return;
    if (r->deny_kind == DENY_TEXT)
        return record_put_escaped(out, r->deny_data, len);
    int32_t raw_len = r->deny_raw != nullptr && r->deny_raw_len > 0 ? r->deny_raw_len : 0;
    deny_view v = view_of(r->deny_kind, r->deny_data, len, r->deny_raw, raw_len);
    int32_t ms = r->deny_match_start < 0     ? 0
                 : r->deny_match_start > len ? len
                                             : r->deny_match_start;
    int32_t me = r->deny_match_end < ms ? ms : r->deny_match_end > len ? len : r->deny_match_end;
    deny_segment hit{};
    int32_t covered = 0;
    bool masked = masked_match(v, ms, me, &hit, &covered);
    if (covered != len) {
        // The text is not what its raw text decodes to: no field can be told apart.
        constexpr char unknown[] = "[masked]";
        return record_put(out, unknown, sizeof unknown - 1);
    }
    if (masked) {
        if (hit.cut)
            return record_put(out, cut_field, sizeof cut_field - 1);
        int32_t a = hit.name_start;
        while (a < hit.name_end && (v.text[a] == ' ' || v.text[a] == '\t'))
            a++; // the blank after a cookie's ';'
        int32_t b = hit.name_end - a > shown_name_max ? a + shown_name_max : hit.name_end;
        constexpr char field[] = "[masked: field ";
        record_put(out, field, sizeof field - 1);
        record_put_escaped(out, v.text + a, b - a);
        if (b < hit.name_end)
            record_put(out, cut_mark, sizeof cut_mark - 1);
        return record_put(out, "]", 1);
    }
    int32_t from = ms > context_bytes ? ms - context_bytes : 0;
    int32_t to = len - me > context_bytes ? me + context_bytes : len;
    if (from > 0)
        record_put(out, cut_mark, sizeof cut_mark - 1);
    put_segments(out, v, from, to);
    if (to < len)
        record_put(out, cut_mark, sizeof cut_mark - 1);
}

void attacklog_set_subject(http_request* r, deny_subject_kind kind, const char* text, int32_t len,
                           const char* raw, int32_t raw_len, pattern_span match)
{
    r->deny_data = text;
    r->deny_len = len;
    r->deny_raw = raw;
    r->deny_raw_len = raw_len;
    r->deny_kind = kind;
    auto clamp = [len](size_t at) {
        return at > static_cast<size_t>(len) ? len : static_cast<int32_t>(at);
    };
    r->deny_match_start = clamp(match.start);
    r->deny_match_end = clamp(match.end);
}
