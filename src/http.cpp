// http.cpp: message records, the header table, the incremental head scan, header look-ups and
// the byte-range searches that the parsers and the engine share.
#include "http.hpp"

#include <cstring>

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

static unsigned char lower(unsigned char ch)
{
    return ch >= 'A' && ch <= 'Z' ? static_cast<unsigned char>(ch + 32) : ch;
}

int http_equal_nocase(const char* a, const char* b, int n)
{
    for (int i = 0; i < n; i++)
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
            return 0;
    return 1;
}

void http_init_request(http_request* r, buffer* b, http_parse_state* state)
{
    *r = http_request{};
    r->buffer = b;
    *state = http_parse_state{};
}

void http_init_reply(http_reply* r, buffer* b, http_parse_state* state)
{
    *r = http_reply{};
    r->buffer = b;
    *state = http_parse_state{};
}

void http_free_request(http_request* r)
{
    buffer_unref(r->full_url);
    buffer_unref(r->buffer);
    *r = http_request{};
}

void http_free_reply(http_reply* r)
{
    buffer_unref(r->buffer);
    *r = http_reply{};
}

int hash_header(const char* name, int len)
{
    if (len < 3)
        return 0;
    const unsigned char picks[3] = {lower(static_cast<unsigned char>(name[0])),
                                    lower(static_cast<unsigned char>(name[len - 2])),
                                    lower(static_cast<unsigned char>(name[len - 1]))};
    uint32_t h = 5;
    for (unsigned char b : picks) {
        // The byte counts as signed: 0x80 to 0xFF add -128 to -1, wrapping in 32 bits.
        uint32_t add = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b)));
        h = (13u * h + add) % 2147483647u;
    }
    h = (13u * h + 31u * static_cast<uint32_t>(len)) % 2147483647u;
    return static_cast<int>(h % 101u);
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
    if (len <= 0)
        return 0;
    const header_map_slot& slot = HeaderMap[hash_header(name, len)];
    if (slot.name == nullptr || slot.name_len != len || !http_equal_nocase(slot.name, name, len))
        return 0;
    return slot.id;
}

const char* http_getheader(const http_header* headers, int count, int id, int32_t* len)
{
    for (int i = 0; i < count; i++) {
        if (headers[i].id == id) {
            *len = headers[i].value_len;
            return headers[i].value;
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

uint32_t http_getheader_int(const http_header* headers, int count, int id)
{
    int32_t len = 0;
    const char* v = http_getheader(headers, count, id, &len);
    if (v == nullptr || len <= 0)
        return 0;
    return http_read_uint32(v, len);
}

const char* http_get_request_header(const http_request* r, const char* name, int32_t* len)
{
    int id = http_get_headerid(name, static_cast<int>(std::strlen(name)));
    if (id == 0) {
        *len = 0;
        return nullptr;
    }
    return http_getheader(r->headers, r->header_count, id, len);
}

// 1 for Keep-Alive, 0 for close, -1 when the first non-empty value of id begins with neither.
static int keepalive_token(const http_header* headers, int count, int id)
{
    for (int i = 0; i < count; i++) {
        if (headers[i].id != id || headers[i].value_len <= 0)
            continue;
        const http_header& h = headers[i];
        if (h.value_len >= 10 && http_equal_nocase(h.value, "Keep-Alive", 10))
            return 1;
        if (h.value_len >= 5 && http_equal_nocase(h.value, "close", 5))
            return 0;
        return -1;
    }
    return -1;
}

int http_can_keepalive(const http_header* headers, int count, int http11)
{
    int v = keepalive_token(headers, count, HEADER_CONNECTION);
    if (v == -1)
        v = keepalive_token(headers, count, HEADER_PROXY_CONNECTION);
    if (v == -1)
        v = http11 ? 1 : 0;
    return v;
}

int http_scan_head(const buffer* b, http_parse_state* state, int32_t* headers_start,
                   int32_t* body_start)
{
    const char* data = b->data;
    const int len = b->length;
    int pos = state->pos;
    while (pos < len) {
        int lf = findchar(data, pos, len, '\n');
        if (lf == -1)
            break;
        if (state->line_count == 128)
            return HTTP_PARSE_BAD;
        state->line_ends[state->line_count++] = lf;
        pos = lf + 1;
        // The previous line feed one or two bytes back ends the head; line_ends holds it, so
        // no scanned byte is read again.
        if (lf >= 2 && state->line_count >= 2) {
            int prev = state->line_ends[state->line_count - 2];
            if (prev == lf - 1 || prev == lf - 2) {
                state->pos = pos;
                state->line_count--;
                *body_start = pos;
                *headers_start = state->line_ends[0] + 1;
                return HTTP_PARSE_OK;
            }
        }
    }
    state->pos = len;
    return HTTP_PARSE_MORE;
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
        http_header& h = headers[i];
        h.name = data + start;
        h.name_len = colon - start;
        h.id = http_get_headerid(h.name, h.name_len);
        int v = skipchar(data, colon + 1, end, ' ');
        h.value = data + v;
        h.value_len = end - v;
        if (h.value_len > 0 && data[end - 1] == '\r')
            h.value_len--;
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
    unsigned char first = lower(static_cast<unsigned char>(needle[0]));
    for (int p = start; p <= end - n; p++) {
        if (lower(static_cast<unsigned char>(data[p])) == first &&
            http_equal_nocase(data + p, needle, n))
            return p;
    }
    return -1;
}
