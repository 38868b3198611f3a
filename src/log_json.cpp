// log_json.cpp: the JSON form of the records (attacklog_format json, the access log): string
// escaping that keeps every byte of a request visible and the file valid JSON, and the ISO
// 8601 time with milliseconds. Runs on the event-loop thread, counting first, then writing.
#include <arpa/inet.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "log.hpp"

namespace
{
constexpr char hexdigits[] = "0123456789abcdef";

// The bytes that JSON string content takes as they are: printable ASCII but '"' and '\\'.
constexpr auto json_plain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x7f; c++)
        t[static_cast<size_t>(c)] = c != '"' && c != '\\';
    return t;
}();

// Whether the bytes of w are all bytes that JSON takes as they are (json_plain): none from
// 0x80 on, below 0x20, DEL, '"' or '\\', each found with the carry tricks of a byte that is
// zero or less than a bound. W: uint64_t or uint32_t, the bytes of a word loaded as is.
template <typename W> [[gnu::always_inline]] inline bool json_plain_word(W w)
{
    constexpr W ones = static_cast<W>(0x0101010101010101);
    constexpr W highs = static_cast<W>(0x8080808080808080);
    auto zero_in = [](W v) { return static_cast<W>((v - ones) & ~v & highs); };
    W bad = (w & highs) | ((w - 0x20 * ones) & ~w & highs) | zero_in(w ^ (0x7f * ones)) |
            zero_in(w ^ ('"' * ones)) | zero_in(w ^ ('\\' * ones));
    return bad == 0;
}

template <typename W> [[gnu::always_inline]] inline bool json_plain_at(const unsigned char* p)
{
    W w;
    std::memcpy(&w, p, sizeof w);
    return json_plain_word(w);
}

// How many bytes from p on JSON takes as they are. Sixteen at a time: a URL or a request id
// is mostly such bytes, and the access log escapes several per exchange.
int64_t json_plain_run(const unsigned char* p, int64_t length)
{
    int64_t i = 0;
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i del = _mm_set1_epi8(0x7f);
    for (; i + 16 <= length; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // Signed, the bytes from 0x80 on are below the space too: they need the UTF-8 check.
        __m128i stop =
            _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)),
                         _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        int found = _mm_movemask_epi8(stop);
        if (found != 0)
            return i + __builtin_ctz(static_cast<unsigned>(found));
    }
    // The last few bytes: the sixteen that end the text, when it has them, shifted into place.
    if (i < length && length >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + length - 16));
        __m128i stop =
            _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)),
                         _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        unsigned found = static_cast<unsigned>(_mm_movemask_epi8(stop)) >> (16 - (length - i));
        return found != 0 ? i + __builtin_ctz(found) : length;
    }
#endif
    // Eight to sixteen bytes: two eight-byte words that may overlap.
    if (length - i >= 8 && length - i <= 16 && json_plain_at<uint64_t>(p + i) &&
        json_plain_at<uint64_t>(p + length - 8))
        return length;
    while (i < length && json_plain[p[i]])
        i++;
    return i;
}

// The length of the valid UTF-8 sequence at p (RFC 3629 §4: no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0 when the bytes there are none.
int utf8_sequence(const unsigned char* p, int64_t left)
{
    unsigned char c = p[0];
    int n = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        lo = c == 0xe0 ? 0xa0 : 0x80;
        hi = c == 0xed ? 0x9f : 0xbf;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        lo = c == 0xf0 ? 0x90 : 0x80;
        hi = c == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (left < n || p[1] < lo || p[1] > hi)
        return 0;
    for (int i = 2; i < n; i++)
        if (p[i] < 0x80 || p[i] > 0xbf)
            return 0;
    return n;
}

void put_byte_escape(record_out* out, unsigned char c)
{
    const char e[6] = {'\\', 'u', '0', '0', hexdigits[c >> 4], hexdigits[c & 15]};
    record_put(out, e, 6);
}

void put_quoted(record_out* out, const char* bytes, int64_t length)
{
    record_put(out, "\"", 1);
    record_put_json(out, bytes, length);
    record_put(out, "\"", 1);
}

void put_key(record_out* out, const char* key, bool first = false)
{
    char piece[64]; // the keys are ours and short: one piece per key
    size_t n = 0;
    if (!first)
        piece[n++] = ',';
    piece[n++] = '"';
    size_t len = strnlen(key, sizeof piece - 4);
    std::memcpy(piece + n, key, len);
    n += len;
    piece[n++] = '"';
    piece[n++] = ':';
    record_put(out, piece, static_cast<int64_t>(n));
}

void put_text(record_out* out, const char* key, const char* text)
{
    put_key(out, key);
    put_quoted(out, text, static_cast<int64_t>(std::strlen(text)));
}

// "00" to "99": numbers are written two digits a step.
constexpr auto digit_pairs = [] {
    std::array<char, 200> t{};
    for (int i = 0; i < 100; i++) {
        t[static_cast<size_t>(2 * i)] = static_cast<char>('0' + i / 10);
        t[static_cast<size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
    }
    return t;
}();

// v in decimal at out, at most 20 bytes, not terminated; the access log writes several
// numbers per line, and snprintf's parsing of its format would cost more than the line.
// Inlined: a line writes seven numbers, most of them short, and a call would cost what the
// short path does.
__attribute__((always_inline)) inline int decimal(char* out, uint64_t v)
{
    // Statuses, ports, sizes of small replies and milliseconds: most numbers have four digits
    // or fewer, done without the loops.
    if (v < 100) {
        if (v < 10) {
            out[0] = static_cast<char>('0' + v);
            return 1;
        }
        std::memcpy(out, &digit_pairs[static_cast<size_t>(v * 2)], 2);
        return 2;
    }
    if (v < 10000) {
        const auto high = static_cast<uint32_t>(v) / 100;
        const auto low = static_cast<uint32_t>(v) % 100;
        if (high < 10) {
            out[0] = static_cast<char>('0' + high);
            std::memcpy(out + 1, &digit_pairs[low * 2], 2);
            return 3;
        }
        std::memcpy(out, &digit_pairs[high * 2], 2);
        std::memcpy(out + 2, &digit_pairs[low * 2], 2);
        return 4;
    }
    int n = 1;
    for (uint64_t bound = 10; v >= bound && n < 20; bound *= 10)
        n++; // 10^19 is the last bound that uint64_t holds, and n stops there
    char* p = out + n;
    while (v >= 100) {
        p -= 2;
        std::memcpy(p, &digit_pairs[static_cast<size_t>(v % 100 * 2)], 2);
        v /= 100;
    }
    if (v >= 10)
        std::memcpy(p - 2, &digit_pairs[static_cast<size_t>(v * 2)], 2);
    else
        p[-1] = static_cast<char>('0' + v);
    return n;
}

// Each byte of an IPv4 address as text, padded to four bytes so that one four-byte copy and
// a step by its length write it.
struct octet_text {
    char digits[3];
    uint8_t length;
};
constexpr auto octet_texts = [] {
    std::array<octet_text, 256> t{};
    for (int v = 0; v < 256; v++) {
        octet_text& o = t[static_cast<size_t>(v)];
        o.length = static_cast<uint8_t>(v >= 100 ? 3 : v >= 10 ? 2 : 1);
        for (int i = o.length - 1, rest = v; i >= 0; i--, rest /= 10)
            o.digits[i] = static_cast<char>('0' + rest % 10);
    }
    return t;
}();
static_assert(sizeof(octet_text) == 4);

// The address without its port at out (at least 64 bytes), terminated, as ip_to_string
// writes it; returns its length. IPv4 by table: the access log writes two or three a line.
size_t ip_text(const sockaddr_area* a, char* out)
{
    if (a->sa.sa_family == AF_INET6) {
        const char* text = ip_to_string(a);
        size_t n = strnlen(text, 63);
        std::memcpy(out, text, n);
        out[n] = 0;
        return n;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(&a->in.sin_addr);
    size_t n = 0;
    for (int i = 0; i < 4; i++) {
        const octet_text& o = octet_texts[b[i]];
        std::memcpy(out + n, &o, 4); // the length byte is overwritten by what follows
        n += o.length;
        out[n++] = '.';
    }
    n--; // the last dot
    out[n] = 0;
    return n;
}

// The address without its port, as the text records show it; "" for no address. Returns the
// length of the text.
size_t address_text(const sockaddr_area* a, char* out, size_t room)
{
    out[0] = 0;
    if (a == nullptr || a->sa.sa_family == 0)
        return 0;
    if (room == 0)
        return 0;
    char text[64];
    size_t n = ip_text(a, text);
    if (n > room - 1)
        n = room - 1;
    std::memcpy(out, text, n);
    out[n] = 0;
    return n;
}

// "address:port", an IPv6 address in brackets; returns the length of the text.
size_t endpoint_text(const sockaddr_area* a, char* out, size_t room)
{
    char text[64 + 2 + 20 + 4]; // brackets, port, and the slack of ip_text's four-byte copies
    bool v6 = a->sa.sa_family == AF_INET6;
    size_t n = 0;
    if (v6)
        text[n++] = '[';
    n += ip_text(a, text + n);
    if (v6)
        text[n++] = ']';
    text[n++] = ':';
    n += static_cast<size_t>(decimal(text + n, ntohs(v6 ? a->in6.sin6_port : a->in.sin_port)));
    if (room == 0)
        return 0;
    if (n >= room)
        n = room - 1;
    std::memcpy(out, text, n);
    out[n] = 0;
    return n;
}

// "exceptions":[{"check":"getsql","kind":"arg","name":"q"}, ...], only when there are any.
void put_exceptions(record_out* out, const attack_record* rec)
{
    if (rec->exception_count <= 0)
        return;
    put_key(out, "exceptions");
    record_put(out, "[", 1);
    for (int32_t i = 0; i < rec->exception_count; i++) {
        const attack_exception& e = rec->exceptions[i];
        record_put(out, i == 0 ? "{" : ",{", i == 0 ? 1 : 2);
        put_key(out, "check", true);
        put_quoted(out, e.check, static_cast<int64_t>(std::strlen(e.check)));
        put_text(out, "kind", e.kind);
        put_text(out, "name", e.name);
        record_put(out, "}", 1);
    }
    record_put(out, "]", 1);
}

struct attack_json {
    const attack_record* r;
    char time[32];
    char client[64];
    char real[64];
    char webserver[80];
};

void attack_json_put_rule_id(record_out* out, int64_t id)
{
    char number[24];
    record_put(out, number,
               std::snprintf(number, sizeof number, "%lld", static_cast<long long>(id)));
}

// The rule engine's fields: rule_msg, matched_rules, anomaly_score (null when none is kept).
void attack_json_put_rules(record_out* out, const attack_record* rec)
{
    put_key(out, "rule_msg");
    put_quoted(out, rec->rule_msg, rec->rule_msg != nullptr ? rec->rule_msg_len : 0);
    put_key(out, "matched_rules");
    record_put(out, "[", 1);
    for (int32_t i = 0; i < rec->rule_id_count; i++) {
        if (i > 0)
            record_put(out, ",", 1);
        attack_json_put_rule_id(out, rec->rule_ids[i]);
    }
    record_put(out, "]", 1);
    put_key(out, "anomaly_score");
    if (rec->anomaly_score < 0)
        record_put(out, "null", 4);
    else
        attack_json_put_rule_id(out, rec->anomaly_score);
}

void attack_json_put(record_out* out, const void* arg)
{
    const auto* a = static_cast<const attack_json*>(arg);
    const attack_record* rec = a->r;
    const http_request* req = rec->request;
    out->json = 1; // the masking code's escapes, url and match, become JSON ones
    record_put(out, "{", 1);
    put_key(out, "time", true);
    put_quoted(out, a->time, static_cast<int64_t>(std::strlen(a->time)));
    log_json_put_request_id(out, rec->request_id, rec->request_id_len);
    char number[16];
    put_key(out, "check_id");
    if (rec->rule_id != 0 ||
        (rec->check_name != nullptr && std::strcmp(rec->check_name, "rules") == 0))
        attack_json_put_rule_id(out, rec->rule_id);
    else
        record_put(out, number, std::snprintf(number, sizeof number, "%d", rec->check));
    put_text(out, "check", rec->check_name != nullptr ? rec->check_name : "");
    if (rec->check_name != nullptr && std::strcmp(rec->check_name, "rules") == 0)
        attack_json_put_rules(out, rec);
    put_text(out, "action",
             rec->action == ATTACK_LOGGED     ? "logged"
             : rec->action == ATTACK_EXCEPTED ? "excepted"
                                              : "blocked");
    put_exceptions(out, rec);
    put_text(out, "client", a->client);
    put_text(out, "real_client", a->real);
    log_json_put_request(out, req);
    put_key(out, "url");
    record_put(out, "\"", 1);
    int url_len = req->url != nullptr && req->url_len > 0 ? req->url_len : 0;
    attacklog_put_url(out, req->url, url_len); // out->json: the same masking, JSON-escaped
    record_put(out, "\"", 1);
    put_key(out, "match");
    record_put(out, "\"", 1);
    attacklog_put_deny(out, req);
    record_put(out, "\"", 1);
    int32_t ua_len = 0;
    const char* ua = req->buffer != nullptr
                         ? http_getheader(req->buffer->data, req->headers, req->header_count,
                                          HEADER_USER_AGENT, &ua_len)
                         : nullptr;
    put_key(out, "user_agent");
    put_quoted(out, ua, ua != nullptr ? ua_len : 0);
    put_key(out, "webserver");
    if (a->webserver[0] == 0)
        record_put(out, "null", 4);
    else
        put_quoted(out, a->webserver, static_cast<int64_t>(std::strlen(a->webserver)));
    record_put(out, "}\n", 2);
}

struct exchange_json {
    const exchange_record* r;
    char time[32];
    size_t time_len;
};

// A line's literal keys, numbers, addresses and the values that need no escape gather on the
// stack and go out as one piece: two or three pieces a line instead of some forty.
constexpr size_t piece_size = 1024;
constexpr int64_t piece_value_max = 64; // a longer value goes out as a piece of its own

template <size_t N> void piece_literal(char*& at, const char (&text)[N])
{
    std::memcpy(at, text, N - 1);
    at += N - 1;
}

// A text of the record's fixed-size arrays, copied whole (a copy of known size is a few
// moves), of which the first length bytes count.
template <size_t N> void piece_text(char*& at, const char (&text)[N], size_t length)
{
    std::memcpy(at, text, N);
    at += length < N ? length : N - 1;
}

// Milliseconds with three decimals: ttfb and total of a local exchange are well under one.
void piece_ms(char*& at, int64_t us)
{
    if (us < 0)
        return piece_literal(at, "null");
    at += decimal(at, static_cast<uint64_t>(us / 1000));
    auto frac = static_cast<size_t>(us % 1000);
    at[0] = '.';
    at[1] = static_cast<char>('0' + frac / 100);
    std::memcpy(at + 2, &digit_pairs[frac % 100 * 2], 2);
    at += 4;
}

// The address as the text records show it, "" for none; at least 64 + 4 bytes of room.
void piece_address(char*& at, const sockaddr_area* a)
{
    if (a != nullptr && a->sa.sa_family != 0)
        at += ip_text(a, at);
}

// "address:port", an IPv6 address in brackets, as endpoint_text writes it.
void piece_endpoint(char*& at, const sockaddr_area* a)
{
    bool v6 = a->sa.sa_family == AF_INET6;
    if (v6)
        *at++ = '[';
    at += ip_text(a, at);
    if (v6)
        *at++ = ']';
    *at++ = ':';
    at += decimal(at, ntohs(v6 ? a->in6.sin6_port : a->in.sin_port));
}

// Where a line's pieces gather: straight in the batch while it has room for a whole piece, so
// that no copy follows, else on the stack.
struct line_piece {
    char* start; // of the piece that gathers
    bool direct; // start lies in out's room
    char stack[piece_size];
};

// Starts a piece at out's end; returns where it gathers.
char* piece_start(record_out* out, line_piece* piece)
{
    piece->direct =
        out->at != nullptr &&
        (out->end == nullptr || out->end - out->at >= static_cast<ptrdiff_t>(piece_size));
    piece->start = piece->direct ? out->at : piece->stack;
    return piece->start;
}

// Puts the piece that gathered up to at and starts the next: again with piece_start after
// anything else is put.
void piece_put(record_out* out, line_piece* piece, char*& at)
{
    if (piece->direct) {
        out->size += at - piece->start;
        out->at = at;
    } else {
        record_put(out, piece->start, at - piece->start);
    }
    at = piece_start(out, piece);
}

// n bytes (1 to piece_value_max) in copies of known size, which overlap where n needs it: a
// call of memcpy would cost more than the copy of a method or a host.
void copy_short(char* to, const char* from, int64_t n)
{
    if (n >= 16) {
        for (int64_t i = 0; i + 16 <= n; i += 16)
            std::memcpy(to + i, from + i, 16);
        std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else {
        for (int64_t i = 0; i < n; i++)
            to[i] = from[i];
    }
}

#if defined(__SSE2__)
// The bytes of v that JSON does not take as they are.
[[gnu::always_inline]] inline int json_stops16(__m128i v)
{
    // Signed, the bytes from 0x80 on are below the space too.
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                                   _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f))),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                   _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    return _mm_movemask_epi8(stop);
}
#endif

// copy_plain for sizeof(W) to 2 * sizeof(W) bytes: two words that overlap where n needs it.
template <typename W>
[[gnu::always_inline]] inline bool copy_plain_words(char* to, const unsigned char* p, int64_t n)
{
    W a;
    W b;
    std::memcpy(&a, p, sizeof a);
    std::memcpy(&b, p + n - sizeof b, sizeof b);
    std::memcpy(to, &a, sizeof a);
    std::memcpy(to + n - sizeof b, &b, sizeof b);
    return json_plain_word(a) && json_plain_word(b);
}

// Copies the n bytes (1 to piece_value_max) at from to to, if JSON takes them all as they are:
// checked in the same loads as copied, sixteen, eight or four bytes at a time in loads that
// overlap where n needs it. False, with to's bytes undefined, if one needs an escape.
[[gnu::always_inline]] inline bool copy_plain(char* to, const char* from, int64_t n)
{
    const auto* p = reinterpret_cast<const unsigned char*>(from);
#if defined(__SSE2__)
    if (n >= 16) {
        int stops = 0;
        for (int64_t i = 0; i + 16 <= n; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            stops |= json_stops16(v);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), v);
        }
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + n - 16), v);
        return (stops | json_stops16(v)) == 0;
    }
#endif
    if (n >= 8)
        return copy_plain_words<uint64_t>(to, p, n);
    if (n >= 4)
        return copy_plain_words<uint32_t>(to, p, n);
    bool plain = true;
    for (int64_t i = 0; i < n; i++) {
        to[i] = from[i];
        plain &= json_plain[p[i]];
    }
    return plain;
}

// A JSON string's content: copied into the piece when short and plain, the common case of a
// host, a path and a request id; else written with its escapes after the piece so far.
[[gnu::always_inline]] inline void piece_json(record_out* out, line_piece* piece, char*& at,
                                              const char* bytes, int64_t length)
{
    if (length <= 0)
        return;
    if (length <= piece_value_max && copy_plain(at, bytes, length)) {
        at += length;
        return;
    }
    piece_put(out, piece, at);
    record_put_json(out, bytes, length);
    at = piece_start(out, piece);
}

// The access log's line: it is written for every exchange. Address texts hold no byte that
// JSON escapes.
void exchange_json_put(record_out* out, const void* arg)
{
    const auto* a = static_cast<const exchange_json*>(arg);
    const exchange_record* rec = a->r;
    const http_request* req = rec->request;
    out->json = 1;
    // At most some 820 bytes gather: the head to the path with its values of up to
    // piece_value_max bytes (addresses of up to 64), a path of as many, and the tail.
    line_piece piece_room;
    line_piece* piece = &piece_room;
    char* at = piece_start(out, piece);
    piece_literal(at, "{\"time\":\"");
    piece_text(at, a->time, a->time_len);
    piece_literal(at, "\",\"request_id\":");
    if (rec->request_id_len > 0) {
        piece_literal(at, "\"");
        piece_json(out, piece, at, rec->request_id, rec->request_id_len);
        piece_literal(at, "\"");
    } else {
        piece_literal(at, "null");
    }
    piece_literal(at, ",\"client\":\"");
    char* client = at;
    piece_address(at, rec->client);
    const size_t client_len = static_cast<size_t>(at - client);
    piece_literal(at, "\",\"real_client\":\"");
    if (rec->real_client == nullptr) { // the peer
        std::memmove(at, client, client_len);
        at += client_len;
    } else {
        piece_address(at, rec->real_client);
    }
    piece_literal(at, "\",\"method\":\"");
    // A method is a token, which the parser has checked: nothing in it to escape.
    const int32_t method_len = req->method != nullptr && req->method_len > 0 ? req->method_len : 0;
    if (method_len <= piece_value_max) {
        copy_short(at, req->method, method_len);
        at += method_len;
    } else {
        piece_put(out, piece, at);
        record_put(out, req->method, method_len);
        at = piece_start(out, piece);
    }
    piece_literal(at, "\",\"host\":\"");
    piece_json(out, piece, at, req->host,
               req->host != nullptr && req->host_len > 0 ? req->host_len : 0);
    if (req->port != 80 && req->port > 0) {
        *at++ = ':';
        at += decimal(at, static_cast<uint64_t>(req->port));
    }
    piece_literal(at, "\",\"path\":\"");
    const int32_t url_len = req->url != nullptr && req->url_len > 0 ? req->url_len : 0;
    if (url_len == 0 || std::memchr(req->url, '?', static_cast<size_t>(url_len)) == nullptr) {
        piece_json(out, piece, at, req->url, url_len); // no query: no field to mask
    } else {
        piece_put(out, piece, at);
        attacklog_put_url(out, req->url, url_len);
        at = piece_start(out, piece);
    }
    piece_literal(at, "\",\"status\":");
    if (rec->status > 0)
        at += decimal(at, static_cast<uint64_t>(rec->status));
    else
        piece_literal(at, "null");
    piece_literal(at, ",\"bytes_in\":");
    at += decimal(at, rec->bytes_in);
    piece_literal(at, ",\"bytes_out\":");
    at += decimal(at, rec->bytes_out);
    piece_literal(at, ",\"webserver\":");
    if (rec->webserver == nullptr || rec->webserver->sa.sa_family == 0) {
        piece_literal(at, "null");
    } else {
        piece_literal(at, "\"");
        piece_endpoint(at, rec->webserver);
        piece_literal(at, "\"");
    }
    piece_literal(at, ",\"ttfb_ms\":");
    piece_ms(at, rec->ttfb_us);
    piece_literal(at, ",\"total_ms\":");
    piece_ms(at, rec->total_us);
    switch (rec->action) {
    case EXCHANGE_FORWARDED:
        piece_literal(at, ",\"action\":\"forwarded\"}\n");
        return piece_put(out, piece, at);
    case EXCHANGE_BLOCKED:
        piece_literal(at, ",\"action\":\"blocked\"}\n");
        return piece_put(out, piece, at);
    case EXCHANGE_LOGGED:
        piece_literal(at, ",\"action\":\"logged\"}\n");
        return piece_put(out, piece, at);
    case EXCHANGE_ERROR:
        break;
    }
    piece_literal(at, ",\"action\":\"error\"}\n");
    piece_put(out, piece, at);
}

// The wall clock's second whose local time iso_tm holds, and its text with 000 for the
// milliseconds: a line copies it and writes only its own three digits.
int64_t iso_second = INT64_MIN;
tm iso_tm;
char iso_text[32];
constexpr int iso_ms_at = 20; // "2026-12-21T06:55:01." comes before the milliseconds

// The text of second sec of the wall clock with ms milliseconds.
void iso_text_of(char* out, int64_t sec, int32_t ms)
{
    if (sec != iso_second) {
        time_t t = static_cast<time_t>(sec);
        if (localtime_r(&t, &iso_tm) == nullptr)
            std::memset(&iso_tm, 0, sizeof iso_tm);
        iso_second = sec;
        log_iso_time(iso_text, &iso_tm, 0, iso_tm.tm_gmtoff);
    }
    std::memcpy(out, iso_text, sizeof iso_text);
    out[iso_ms_at] = static_cast<char>('0' + ms / 100);
    out[iso_ms_at + 1] = static_cast<char>('0' + ms / 10 % 10);
    out[iso_ms_at + 2] = static_cast<char>('0' + ms % 10);
}

// The wall clock less the monotonic one, in microseconds, read again once a monotonic second
// has passed: a step of the wall clock shows in the lines within a second.
int64_t wall_offset_us;
int64_t wall_offset_read_us = -1; // the monotonic time of the last reading; -1: none yet
} // namespace

void record_put_json(record_out* out, const char* bytes, int64_t length)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    for (int64_t i = 0; i < length;) {
        int64_t run = i + json_plain_run(p + i, length - i); // plain bytes go out as one piece
        if (run > i) {
            record_put(out, bytes + i, run - i);
            i = run;
            continue;
        }
        unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            const char e[2] = {'\\', static_cast<char>(c)};
            record_put(out, e, 2);
            i++;
            continue;
        }
        int n = c >= 0x80 ? utf8_sequence(p + i, length - i) : 0;
        if (n == 0) {
            put_byte_escape(out, c);
            i++;
            continue;
        }
        record_put(out, bytes + i, n);
        i += n;
    }
}

int log_iso_time(char* out, const tm* t, int32_t ms, long offset)
{
    long minutes = (offset < 0 ? -offset : offset) / 60;
    char* p = out;
    // Digits by hand: each field is cut to its width, so the text is always 29 bytes.
    auto put = [&p](long v, int width, char after) {
        if (v < 0)
            v = 0;
        for (int i = width - 1; i >= 0; i--) {
            p[i] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        p += width;
        if (after != 0)
            *p++ = after;
    };
    put(t->tm_year + 1900L, 4, '-');
    put(t->tm_mon + 1, 2, '-');
    put(t->tm_mday, 2, 'T');
    put(t->tm_hour, 2, ':');
    put(t->tm_min, 2, ':');
    put(t->tm_sec, 2, '.');
    put(ms, 3, offset < 0 ? '-' : '+');
    put(minutes / 60, 2, ':');
    put(minutes % 60, 2, 0);
    *p = 0;
    return static_cast<int>(p - out);
}

void log_iso_now(char* out)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    iso_text_of(out, now.tv_sec, static_cast<int32_t>(now.tv_nsec / 1000000));
}

void log_iso_at(char* out, int64_t monotonic_us)
{
    if (wall_offset_read_us < 0 || monotonic_us < wall_offset_read_us ||
        monotonic_us - wall_offset_read_us >= 1000000) {
        timespec wall{};
        timespec mono{};
        clock_gettime(CLOCK_REALTIME, &wall);
        clock_gettime(CLOCK_MONOTONIC, &mono);
        wall_offset_us = (static_cast<int64_t>(wall.tv_sec) - mono.tv_sec) * 1000000 +
                         (wall.tv_nsec - mono.tv_nsec) / 1000;
        wall_offset_read_us = monotonic_us;
    }
    int64_t wall_us = monotonic_us + wall_offset_us;
    int64_t sec = wall_us / 1000000;
    int64_t us = wall_us % 1000000;
    if (us < 0) { // before 1970: the second below
        sec--;
        us += 1000000;
    }
    iso_text_of(out, sec, static_cast<int32_t>(us / 1000));
}

void log_json_put_request_id(record_out* out, const char* id, int32_t len)
{
    put_key(out, "request_id");
    if (len <= 0)
        return record_put(out, "null", 4);
    put_quoted(out, id, len);
}

void log_json_put_request(record_out* out, const http_request* req)
{
    put_key(out, "method");
    put_quoted(out, req->method,
               req->method != nullptr && req->method_len > 0 ? req->method_len : 0);
    put_key(out, "host");
    record_put(out, "\"", 1);
    record_put_json(out, req->host, req->host != nullptr && req->host_len > 0 ? req->host_len : 0);
    if (req->port != 80 && req->port > 0) {
        char port[24];
        port[0] = ':';
        record_put(out, port, 1 + decimal(port + 1, static_cast<uint64_t>(req->port)));
    }
    record_put(out, "\"", 1);
}

void log_json_endpoint(const sockaddr_area* a, char* out, size_t room)
{
    if (a == nullptr || a->sa.sa_family == 0) {
        out[0] = 0;
        return;
    }
    endpoint_text(a, out, room);
}

void log_json_address(const sockaddr_area* a, char* out, size_t room)
{
    address_text(a, out, room);
}

void attacklog_write(accesslog* log, const attack_record* record)
{
    if (log == nullptr || record == nullptr || record->request == nullptr || log->closing)
        return;
    if (!Config.attacklog_json)
        return attacklog_write_text(log, record);
    attack_json a{};
    a.r = record;
    log_iso_now(a.time);
    // ip_to_string's text is static: each is copied before the next is made.
    address_text(record->client, a.client, sizeof a.client);
    address_text(record->real_client != nullptr ? record->real_client : record->client, a.real,
                 sizeof a.real);
    log_json_endpoint(record->webserver, a.webserver, sizeof a.webserver);
    accesslog_submit(log, attack_json_put, &a);
}

void accesslog_write_exchange(accesslog* log, const exchange_record* record)
{
    if (log == nullptr || record == nullptr || record->request == nullptr || log->closing)
        return;
    exchange_json a;
    a.r = record;
    if (record->end_us > 0)
        log_iso_at(a.time, record->end_us);
    else
        log_iso_now(a.time);
    a.time_len = strnlen(a.time, sizeof a.time - 1);
    if (log->batched)
        return accesslog_submit_line(log, exchange_json_put, &a);
    accesslog_submit(log, exchange_json_put, &a);
}
