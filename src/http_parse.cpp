// http_parse.cpp: the request and reply parsers and urldecode. Request framing that a web
// server could read differently from the proxy is refused, so that no request is smuggled
// past the checks (RFC 9112 §11.2).
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "http.hpp"

namespace
{

enum char_class : uint8_t {
    CC_CTL = 1,   // a control byte other than tab (RFC 9110 §5.5: not in a field)
    CC_TOKEN = 2, // tchar (RFC 9110 §5.6.2)
    CC_HEX = 4,
    CC_NAME_END = 8, // ends a field name: its colon, or a blank that may not stand before it
};

constexpr auto char_classes = [] {
    struct table {
        uint8_t c[256];
    } t{};
    for (int i = 0; i < 32; i++)
        t.c[i] = i == '\t' ? 0 : CC_CTL;
    t.c[127] = CC_CTL;
    for (int i = '0'; i <= '9'; i++)
        t.c[i] = CC_TOKEN | CC_HEX;
    for (int i = 'a'; i <= 'z'; i++)
        t.c[i] = CC_TOKEN | (i <= 'f' ? CC_HEX : 0);
    for (int i = 'A'; i <= 'Z'; i++)
        t.c[i] = CC_TOKEN | (i <= 'F' ? CC_HEX : 0);
    for (const char* p = "!#$%&'*+-.^_`|~"; *p != 0; p++)
        t.c[static_cast<unsigned char>(*p)] = CC_TOKEN;
    for (const char* p = ": \t"; *p != 0; p++)
        t.c[static_cast<unsigned char>(*p)] |= CC_NAME_END;
    return t;
}();

bool is(char ch, uint8_t cls)
{
    return (char_classes.c[static_cast<unsigned char>(ch)] & cls) != 0;
}

// A control byte other than tab anywhere in a complete head (data[end - 1] is its last line
// feed), line feeds and a carriage return directly before one excepted: the request line,
// every field name and every value are refused for one, so one pass over the head serves all.
bool head_has_ctl(const char* data, int end)
{
    int p = 0;
#if defined(__SSE2__)
    // Each step also reads the byte after its sixteen, for the line feed after a carriage
    // return; data[end - 1] is a line feed, so the last full step ends before it.
    const __m128i max_ctl = _mm_set1_epi8(0x1f);
    const __m128i del = _mm_set1_epi8(0x7f);
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i nl = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    __m128i bad = _mm_setzero_si128();
    for (; p <= end - 17; p += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p));
        __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p + 1));
        __m128i ctl =
            _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, max_ctl), v), _mm_cmpeq_epi8(v, del));
        __m128i allowed =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, nl)),
                         _mm_and_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(next, nl)));
        bad = _mm_or_si128(bad, _mm_andnot_si128(allowed, ctl));
    }
    if (_mm_movemask_epi8(bad) != 0)
        return true;
#endif
    for (; p < end; p++) {
        const char c = data[p];
        if (is(c, CC_CTL) && c != '\n' && !(c == '\r' && p + 1 < end && data[p + 1] == '\n'))
            return true;
    }
    return false;
}

// Request bodies keep the bound they had while lengths were 32-bit: a longer upload is
// refused, not relayed. Replies may announce any length that 63 bits hold.
constexpr int64_t request_length_max = 4294967294;
constexpr int64_t reply_length_max = INT64_MAX;

// One Content-Length value as a list of equal decimal numbers with optional blanks around
// each (RFC 9110 §8.6). The number, or -1 for any other text and for a number above max
// (RFC 9110 §8.6: a length we cannot hold is an error, not a wrapped or clipped number).
int64_t content_length_value(const char* p, int n, int64_t max)
{
    int64_t value = -1;
    int i = 0;
    while (true) {
        while (i < n && (p[i] == ' ' || p[i] == '\t'))
            i++;
        int first = i;
        int64_t v = 0;
        for (; i < n && p[i] >= '0' && p[i] <= '9'; i++) {
            const int digit = p[i] - '0';
            if (v > (max - digit) / 10)
                return -1;
            v = v * 10 + digit;
        }
        if (i == first)
            return -1;
        while (i < n && (p[i] == ' ' || p[i] == '\t'))
            i++;
        if (value != -1 && v != value)
            return -1;
        value = v;
        if (i == n)
            return value;
        if (p[i] != ',')
            return -1;
        i++;
    }
}

struct split_result {
    int count;              // entries filled in headers: every header line
    int64_t content_length; // -1: none seen
    int transfer_encoding;  // a Transfer-Encoding line was seen
};

// The first colon of a line's content [start, end), or with strict the first colon or blank;
// end when there is none. Loads stay below limit, the end of the head.
int name_end(const char* data, int start, int end, int limit, bool strict)
{
    int p = start;
#if defined(__SSE2__)
    const __m128i colon = _mm_set1_epi8(':');
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i tab = _mm_set1_epi8('\t');
    for (; p < end && p <= limit - 16; p += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p));
        __m128i stop = _mm_cmpeq_epi8(v, colon);
        if (strict)
            stop =
                _mm_or_si128(stop, _mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, tab)));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
        if (mask != 0) {
            const int at = p + __builtin_ctz(mask);
            return at < end ? at : end;
        }
    }
    if (p >= end)
        return end;
#endif
    for (; p < end; p++)
        if (strict ? is(data[p], CC_NAME_END) : data[p] == ':')
            return p;
    return end;
}

// Splits and checks every header line of a complete head into headers, which has room for
// http_max_header_lines (as many as the scan lets through). strict (requests, whose control
// bytes the caller has refused already) also refuses blanks in names and empty names. -1 for
// a line that the framing rules refuse.
int split_headers(const char* data, const http_parse_state* state, http_header* headers,
                  bool strict, split_result* out)
{
    *out = split_result{0, -1, 0};
    const int lines = state->line_count - 1;
    const int head_end = state->line_ends[state->line_count] + 1;
    if (lines > http_max_header_lines)
        return -1; // the scan stops such a head first; no line is ever dropped
    for (int i = 0; i < lines; i++) {
        const int start = state->line_ends[i] + 1;
        const int lf = state->line_ends[i + 1];
        // The scan ends the head at a line of fewer than two bytes, so this one is longer and
        // its content ends at the line feed or at the carriage return directly before it.
        const int end = data[lf - 1] == '\r' ? lf - 1 : lf;
        if (data[start] == ' ' || data[start] == '\t')
            return -1; // obsolete line folding (RFC 9112 §5.2)
        const int colon = name_end(data, start, end, head_end, strict);
        if (colon == end || data[colon] != ':' || (strict && colon == start))
            return -1; // RFC 9112 §5.1: no blank between name and colon
        const char* name = data + start;
        const int name_len = colon - start;
        int v = colon + 1;
        while (v < end && data[v] == ' ')
            v++;
        const int id = http_get_headerid(name, name_len);
        if (id == HEADER_TRANSFER_ENCODING)
            out->transfer_encoding = 1;
        if (id == HEADER_CONTENT_LENGTH) {
            int64_t cl = content_length_value(data + v, end - v,
                                              strict ? request_length_max : reply_length_max);
            if (cl == -1)
                return -1;
            if (out->content_length != -1 && cl != out->content_length)
                return -1; // RFC 9112 §6.3: differing lengths are unrecoverable
            out->content_length = cl;
        }
        // The scan keeps every offset below 65536.
        headers[i] = {static_cast<uint16_t>(id), static_cast<uint16_t>(start),
                      static_cast<uint16_t>(name_len), static_cast<uint16_t>(v),
                      static_cast<uint16_t>(end - v)};
    }
    out->count = lines;
    // The line before the head's last line feed is empty or a lone CR; anything else is a
    // header line without a colon that the scan took for the end.
    const int last = state->line_ends[state->line_count - 1] + 1;
    if (last < state->line_ends[state->line_count] && data[last] != '\r')
        return -1;
    return 0;
}

int read_port(const char* p, int n, int32_t* port)
{
    int64_t v = http_read_long(p, n);
    if (v < 0 || v > 65535)
        return -1;
    *port = static_cast<int32_t>(v);
    return 0;
}

constexpr char slash_url[] = "/";

// RFC 9112 §2.2: empty lines before the request line are ignored, as peers ignore them (old
// clients send one after a POST body), but only a few: a client that sends nothing else holds
// its slot for the head's time alone.
constexpr int leading_lines_max = 8;

// Removes the empty lines (CRLF, or LF alone, which the scan takes as a line end too) at the
// buffer's start; a CR at its end may begin one and stays. -1 past leading_lines_max.
int drop_leading_lines(buffer* b, http_parse_state* state)
{
    char* data = b->data;
    int at = 0;
    while (true) {
        int line = 0;
        if (at < b->length && data[at] == '\n')
            line = 1;
        else if (at + 1 < b->length && data[at] == '\r' && data[at + 1] == '\n')
            line = 2;
        if (line == 0)
            break;
        if (state->leading_lines == leading_lines_max)
            return -1;
        state->leading_lines++;
        at += line;
    }
    if (at == 0)
        return 0;
    std::memmove(data, data + at, static_cast<size_t>(b->length - at));
    b->length -= at;
    if (b->length < b->capacity)
        data[b->length] = 0;
    state->pos = 0; // the bytes moved: the scan starts again
    return 0;
}

// RFC 9112 §2.3 and RFC 9110 §2.5: a later minor version of HTTP/1 is read as HTTP/1.1, the
// highest we speak; another major version is refused. 0 or 1 (r->http11), -1 refused.
int request_version(const char* v, int n)
{
    if (n < 8 || !http_equal_nocase(v, "HTTP/1.", 7))
        return -1;
    if (v[7] == '0')
        return 0;
    return v[7] >= '1' && v[7] <= '9' ? 1 : -1;
}

// RFC 9112 §3.2: an HTTP/1.1 request names its host; a Host line whose value is empty or
// blank names none (RFC 9110 §7.2), in any version. The caller has refused two lines.
bool host_line_missing(const char* data, const http_header* h, int n, int http11)
{
    for (int i = 0; i < n; i++) {
        if (h[i].id != HEADER_HOST)
            continue;
        for (int k = 0; k < h[i].value_len; k++)
            if (data[h[i].value + k] != ' ' && data[h[i].value + k] != '\t')
                return false;
        return true;
    }
    return http11 != 0;
}

} // namespace

int http_parse_request(http_request* r, http_parse_state* state)
{
    // While no line end is recorded, the buffer's first bytes are the request line's.
    if (state->line_count == 0 && r->buffer->length > 0 &&
        (r->buffer->data[0] == '\r' || r->buffer->data[0] == '\n') &&
        drop_leading_lines(r->buffer, state) == -1)
        return HTTP_PARSE_BAD;
    int rc = http_scan_head(r->buffer, state, &r->headers_start, &r->body_start);
    if (rc == HTTP_PARSE_TOO_BIG)
        return HTTP_PARSE_BAD; // refused as malformed, like any head the proxy cannot take
    if (rc != HTTP_PARSE_OK)
        return rc;
    const char* data = r->buffer->data;
    const int L = state->line_ends[0];
    if (head_has_ctl(data, r->body_start))
        return HTTP_PARSE_BAD;

    const int a = skipchar(data, 0, L, ' ');
    if (a == L)
        return HTTP_PARSE_BAD;
    const int b = findchar(data, a, L, ' ');
    if (b == -1)
        return HTTP_PARSE_BAD;
    for (int i = a; i < b; i++)
        if (!is(data[i], CC_TOKEN))
            return HTTP_PARSE_BAD;
    r->method = data + a;
    r->method_len = b - a;

    int e = skipchar(data, b, L, ' ');
    if (e == L)
        return HTTP_PARSE_BAD;
    r->port = 80;
    r->host_len = 0;
    if (L - e >= 7 && std::memcmp(data + e, "http://", 7) == 0) {
        const int hs = e + 7;
        // The target ends at its space, so a target without a path ends the host there.
        const int target_end = findchar(data, hs, L, ' ');
        if (target_end == -1)
            return HTTP_PARSE_BAD;
        r->host = data + hs;
        int colon;
        if (data[hs] == '[') {
            int rb = findchar(data, hs, target_end, ']');
            if (rb == -1)
                return HTTP_PARSE_BAD;
            colon = findchar(data, rb, target_end, ':');
        } else {
            colon = findchar(data, hs, target_end, ':');
        }
        int slash = findchar(data, hs, target_end, '/');
        if (slash == -1)
            slash = target_end;
        if (colon != -1 && colon < slash) {
            if (read_port(data + colon + 1, slash - colon - 1, &r->port) == -1 || r->port == 0)
                return HTTP_PARSE_BAD;
            r->host_len = colon - hs;
        }
        e = slash;
        if (r->host_len == 0)
            r->host_len = e - hs;
    }

    int f;
    if (data[e] == '/') {
        const int sp = findchar(data, e, L, ' ');
        if (sp == -1)
            return HTTP_PARSE_BAD;
        r->url = data + e;
        r->url_len = sp - e;
        f = sp;
    } else {
        r->url = slash_url;
        r->url_len = 1;
        f = e;
    }

    const int p = skipchar(data, f, L, ' ');
    const int version = request_version(data + p, L - p);
    if (version == -1)
        return HTTP_PARSE_BAD;
    r->http11 = static_cast<uint8_t>(version);

    split_result split;
    if (split_headers(data, state, r->headers, true, &split) == -1)
        return HTTP_PARSE_BAD;
    // RFC 9112 §6.1: chunked alone frames a request body; beside a length, with another
    // coding (which the proxy cannot undo to check the body) or in HTTP/1.0, whose framing
    // is then faulty, the request is refused.
    if (split.transfer_encoding &&
        (split.content_length != -1 || !r->http11 || !http_request_chunked_only(data, state)))
        return HTTP_PARSE_BAD;
    r->chunked = split.transfer_encoding ? 1 : 0;
    r->header_count = split.count;
    const http_header* h = r->headers;
    const int n = split.count;
    r->content_length = split.content_length < 0 ? 0 : static_cast<uint64_t>(split.content_length);
    r->keepalive = static_cast<uint8_t>(http_can_keepalive(data, h, n, r->http11));

    r->session_id = 0;
    for (int i = 0; i < n; i++) {
        if (h[i].id != HEADER_COOKIE)
            continue;
        const char* v = data + h[i].value;
        int at = findstring(v, 0, h[i].value_len, "tarnwall=");
        if (at == -1)
            continue;
        int64_t id = http_read_long(v + at + 9, h[i].value_len - at - 9);
        // Server ids are 1-based; a negative or huge number names no server.
        r->session_id = id > 0 && id <= INT32_MAX ? static_cast<int32_t>(id) : 0;
        break;
    }

    r->has_proxy_connection = 0;
    int host_lines = 0;
    for (int i = 0; i < n; i++) {
        if (h[i].id == HEADER_PROXY_CONNECTION && h[i].value_len > 0)
            r->has_proxy_connection = 1;
        host_lines += h[i].id == HEADER_HOST;
    }
    // Two Host lines let the checks and the route read one name and the web server another.
    if (host_lines > 1 || host_line_missing(data, h, n, r->http11))
        return HTTP_PARSE_BAD;
    int32_t len = 0;
    const char* v = http_getheader(data, h, n, HEADER_EXPECT, &len);
    if (v != nullptr && len > 0 && findstring(v, 0, len, "100-continue") != -1)
        r->expect_continue = 1;

    if (r->host_len == 0) {
        v = http_getheader(data, h, n, HEADER_HOST, &len);
        if (v != nullptr && len > 0) {
            int colon;
            bool usable = true;
            if (v[0] == '[') {
                int rb = findchar(v, 0, len, ']');
                usable = rb != -1;
                colon = usable ? findchar(v, rb, len, ':') : -1;
            } else {
                colon = findchar(v, 0, len, ':');
            }
            if (usable) {
                int32_t port = 80;
                int name_len = len;
                if (colon != -1) {
                    if (read_port(v + colon + 1, len - colon - 1, &port) == -1)
                        return HTTP_PARSE_BAD;
                    if (port == 0)
                        port = 80;
                    name_len = colon;
                }
                if (name_len > 0) {
                    r->host = v;
                    r->host_len = name_len;
                }
                r->port = port;
            }
        }
    }
    if (r->host_len > 1 && r->host[0] == '[') {
        r->host++;
        r->host_len -= 2;
    }

    if (Config.enable_sec_method && (r->checks_skipped & (1u << CHECK_ID_METHOD)) == 0 &&
        r->method_len >= 3 && http_equal_nocase(r->method, "PUT", 3)) {
        r->deny_data = "HTTP PUT Method";
        r->deny_len = 15;
        return HTTP_PARSE_PUT;
    }
    if (r->url_len > Config.max_url_length)
        return HTTP_PARSE_BAD;
    pattern_span span{};
    if (Config.enable_sec_overflow && (r->checks_skipped & (1u << CHECK_ID_OVERFLOW)) == 0 &&
        r->url_len >= 1 && r->url_len <= 4096 &&
        pattern_match(Config.overflow_filter, r->url, static_cast<size_t>(r->url_len), &span)) {
        r->deny_data = r->url;
        r->deny_len = r->url_len;
        r->deny_kind = DENY_URL; // checked undecoded: the record shows the URL as it came
        r->deny_match_start = static_cast<int32_t>(span.start);
        r->deny_match_end = static_cast<int32_t>(span.end);
        return HTTP_PARSE_SPECIAL;
    }
    if (r->host_len != 0 || Config.webserver_count > 0)
        return HTTP_PARSE_OK;
    return HTTP_PARSE_BAD;
}

int http_parse_reply(http_reply* r, http_parse_state* state)
{
    int rc = http_scan_head(r->buffer, state, &r->headers_start, &r->body_start);
    if (rc != HTTP_PARSE_OK)
        return rc; // HTTP_PARSE_TOO_BIG too, before the status: no line of it is read
    const char* data = r->buffer->data;
    const int L = state->line_ends[0];
    const int a = skipchar(data, 0, L, ' ');
    if (a == L || L - a < 8)
        return HTTP_PARSE_BAD;
    if (std::memcmp(data + a, "HTTP/1.0", 8) == 0)
        r->http11 = 0;
    else if (std::memcmp(data + a, "HTTP/1.1", 8) == 0)
        r->http11 = 1;
    else
        return HTTP_PARSE_BAD;
    const int sp = findchar(data, a, L, ' ');
    if (sp == -1)
        return HTTP_PARSE_BAD;
    const int p = skipchar(data, sp, L, ' ');
    if (p == L)
        return HTTP_PARSE_BAD;
    int64_t status = http_read_long(data + p, L - p);
    if (status < 1 || status > 700)
        return HTTP_PARSE_BAD;
    r->status = static_cast<int32_t>(status);
    if (Config.enable_sec_error && status == 500)
        return HTTP_PARSE_SERVER_ERROR;

    split_result split;
    if (split_headers(data, state, r->headers, false, &split) == -1)
        return HTTP_PARSE_BAD;
    r->header_count = split.count;
    const http_header* h = r->headers;
    const int n = split.count;
    r->has_content_length = split.content_length >= 0 ? 1 : 0;
    r->content_length = split.content_length >= 0 ? static_cast<uint64_t>(split.content_length) : 0;
    // Every Transfer-Encoding line is part of one list of codings (RFC 9110 §5.3).
    r->chunked = 0;
    for (int i = 0; i < n; i++)
        if (h[i].id == HEADER_TRANSFER_ENCODING &&
            findstring(data + h[i].value, 0, h[i].value_len, "chunked") != -1)
            r->chunked = 1;
    if (r->chunked) {
        // RFC 9112 §6.3: the chunks frame the body; the length is ignored and not forwarded.
        r->has_content_length = 0;
        r->content_length = 0;
    }
    r->keepalive = static_cast<uint8_t>(http_can_keepalive(data, h, n, r->http11));
    return HTTP_PARSE_OK;
}

static int hex_digit(char ch)
{
    if (!is(ch, CC_HEX))
        return -1;
    return ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10;
}

// Where the next '+' or '%' stands from text[i] on, or len: the bytes before it decode as
// themselves, which most of a query and nearly every cookie are.
static int urldecode_plain_end(const char* text, int i, int len)
{
#if defined(__SSE2__)
    const __m128i plus = _mm_set1_epi8('+');
    const __m128i percent = _mm_set1_epi8('%');
    for (; i + 16 <= len; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        const int mask =
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, plus), _mm_cmpeq_epi8(v, percent)));
        if (mask != 0)
            return i + __builtin_ctz(static_cast<unsigned>(mask));
    }
#endif
    while (i < len && text[i] != '+' && text[i] != '%')
        i++;
    return i;
}

int urldecode(char* text, int len)
{
    int out = 0;
    int i = 0;
    while (i < len) {
        const int plain_end = urldecode_plain_end(text, i, len);
        if (plain_end > i) {
            if (out != i) // once a sequence was decoded the text moves down
                std::memmove(text + out, text + i, static_cast<size_t>(plain_end - i));
            out += plain_end - i;
            i = plain_end;
            if (i == len)
                break;
        }
        char c = text[i];
        int r = len - i - 1;
        if (c == '+') {
            text[out++] = ' ';
            i++;
            continue;
        }
        if (c == '%' && r >= 2) {
            int hi = hex_digit(text[i + 1]);
            int lo = hex_digit(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                text[out++] = static_cast<char>(hi * 16 + lo);
                i += 3;
                continue;
            }
            if (text[i + 1] != 'u' && text[i + 1] != 'U') {
                i++; // a stray percent sign is dropped
                continue;
            }
            if (r >= 5 && text[i + 2] == '0' && text[i + 3] == '0') {
                hi = hex_digit(text[i + 4]);
                lo = hex_digit(text[i + 5]);
                if (hi >= 0 && lo >= 0) {
                    text[out++] = static_cast<char>(hi * 16 + lo);
                    i += 6;
                    continue;
                }
            }
        }
        text[out++] = c;
        i++;
    }
    text[out] = 0;
    return out;
}
