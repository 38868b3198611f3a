// log_deny.cpp: what an attack record shows of a request: the text that matched with at most
// 64 bytes of context on each side, and a mask in place of the value of every name=value
// field whose name marks a credential, in the URL line as in the deny data. Runs on the
// event-loop thread, on the stack and in the record's own buffer: counting first, then
// writing the same bytes.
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

void attacklog_put_url(record_out* out, const char* url, int32_t len)
{
    if (url == nullptr || len <= 0)
        return;
    // No query, no field to mask: the walk would give the URL as one plain piece.
    if (std::memchr(url, '?', static_cast<size_t>(len)) == nullptr)
        return record_put_escaped(out, url, len);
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
