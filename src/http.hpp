// http.hpp: message records, the header table, the request and reply parsers and writers.
// Parsed fields are pointers and lengths into the head buffer, header lines offsets into it;
// nothing is copied.
#pragma once
#include <cstdint>

#include "buffer.hpp"
#include "chunked.hpp" // findchar
#include "conf.hpp"

enum http_parse_result : int {
    HTTP_PARSE_OK = 1,
    HTTP_PARSE_BAD = 2,
    HTTP_PARSE_MORE = 3,
    HTTP_PARSE_PUT = 4,
    HTTP_PARSE_SPECIAL = 5,
    HTTP_PARSE_TOO_BIG = 6, // reply head: past http_max_header_lines or 64 KiB (a request: BAD)
    HTTP_PARSE_SERVER_ERROR = 500, // reply parser: a 500 while Config.enable_sec_error is set
};

enum http_header_id : int32_t {
    HEADER_OTHER = 0,
    HEADER_AUTHORIZATION = 1,
    HEADER_CONNECTION = 2,
    HEADER_CONTENT_LENGTH = 3,
    HEADER_CONTENT_RANGE = 4,
    HEADER_CONTENT_TYPE = 5,
    HEADER_COOKIE = 6,
    HEADER_EXPECT = 7,
    HEADER_HOST = 8,
    HEADER_SERVER = 9,
    HEADER_PRAGMA = 10,
    HEADER_PROXY_CONNECTION = 11,
    HEADER_RANGE = 12,
    HEADER_REFERER = 13,
    HEADER_SET_COOKIE = 14,
    HEADER_TRANSFER_ENCODING = 15,
    HEADER_USER_AGENT = 16,
};

// The common limit of peers; a head with more header lines is refused.
constexpr int http_max_header_lines = 100;

// One header line as offsets into the head buffer: a head ends within its first 64 KiB (the
// engine holds requests to 8 KiB and replies to 16 KiB), and a table of 100 lines stays at
// 1000 bytes.
struct http_header {
    uint16_t id; // http_header_id
    uint16_t name;
    uint16_t name_len;
    uint16_t value; // past the blanks after the colon
    uint16_t value_len;
};

struct http_parse_state {
    int32_t pos; // the next scan resumes here
    int32_t line_count;
    int32_t leading_lines; // empty lines dropped before the request line
    // Offsets of the line feeds, so the buffer may grow between scans: the first line's, one
    // per header line, and the empty line's.
    uint16_t line_ends[http_max_header_lines + 2];
};

// What a check's subject is, so that an attack record can tell its fields apart and mask
// the values of credentials.
enum deny_subject_kind : uint8_t {
    DENY_TEXT = 0,           // a fixed text, written whole
    DENY_URL = 1,            // a URL: name=value fields after the first '?', joined by '&'
    DENY_COOKIE = 2,         // a Cookie value: fields joined by ';'
    DENY_FORM = 3,           // body bytes: fields joined by '&'
    DENY_FORM_CONTINUED = 4, // body bytes after the first piece: they may start inside a value
    DENY_WINDOW = 5,         // bytes without fields (a form part, an upload): the window alone
};

struct http_request {
    ::buffer* buffer;
    int32_t headers_start;
    int32_t body_start;
    uint64_t content_length; // at most 4294967294: a longer body is refused
    int32_t port;
    const char* method;
    int32_t method_len;
    const char* host; // without the brackets of an IPv6 literal
    int32_t host_len; // 0: no host known
    const char* url;
    int32_t url_len;
    const char* deny_data;
    int32_t deny_len;
    const char* deny_raw; // the text deny_data was URL-decoded from; nullptr: not decoded
    int32_t deny_raw_len;
    int32_t deny_match_start; // the match is deny_data[start, end); unused for DENY_TEXT
    int32_t deny_match_end;
    deny_subject_kind deny_kind;
    ::buffer* full_url; // host[:port]url for the debug log; nullptr until filled
    int32_t session_id;
    int32_t header_count;
    http_header headers[http_max_header_lines];
    uint8_t http11;
    uint8_t has_proxy_connection;
    uint8_t keepalive;
    uint8_t expect_continue;
    uint8_t chunked;        // Transfer-Encoding: chunked frames the body; content_length is 0
    uint8_t checks_skipped; // bit (1 << check id): a parser check whose match was let through
    // trusted_proxy: the X-Forwarded-For lines go on as one line that keeps the believed part
    // of the chain, the entries from the real client's (line forwarded_line of the header
    // table, byte forwarded_offset of its value) on; forwarded_line -1 keeps none. 0: the
    // lines go on as they came.
    uint8_t forwarded_rewrite;
    int32_t forwarded_line;
    int32_t forwarded_offset;
    // X-Request-ID: the id the request goes on with, in place of any the client sent; the
    // bytes are the connection record's. 0: the head goes on without the line.
    const char* request_id;
    int32_t request_id_len;
};

struct http_reply {
    ::buffer* buffer;
    int32_t headers_start;
    int32_t body_start;
    int32_t status;
    uint8_t has_content_length;
    uint8_t http11;
    uint64_t content_length;
    int32_t header_count;
    http_header headers[http_max_header_lines];
    uint8_t chunked;
    uint8_t keepalive;
};

struct header_map_slot {
    int32_t id;
    const char* name;
    int32_t name_len;
};

extern const char* const HeaderStrings[17];
extern header_map_slot HeaderMap[101];

void http_init_request(http_request* r, buffer* b, http_parse_state* state);
void http_init_reply(http_reply* r, buffer* b, http_parse_state* state);
void http_free_request(http_request* r);
void http_free_reply(http_reply* r);
// Reset as = {} would, except for table entries past the count, which nothing reads.
void http_clear_request(http_request* r);
void http_clear_reply(http_reply* r);
void http_clear_state(http_parse_state* state);

int hash_header(const char* name, int len);
int http_get_headerid(const char* name, int len);
// Header tables take data, the head buffer's bytes, that their offsets point into.
// The value of the first header with this id; nullptr and *len 0 when there is none.
const char* http_getheader(const char* data, const http_header* headers, int count, int id,
                           int32_t* len);
uint32_t http_getheader_int(const char* data, const http_header* headers, int count, int id);
const char* http_get_request_header(const http_request* r, const char* name, int32_t* len);
int http_can_keepalive(const char* data, const http_header* headers, int count, int http11);
int getheaders(const char* data, const http_parse_state* state, http_header* headers, int max);

// The head scan shared by both parsers: HTTP_PARSE_MORE (state->pos at the buffer's end),
// HTTP_PARSE_TOO_BIG (more than http_max_header_lines header lines, or no end within the
// first 64 KiB) or HTTP_PARSE_OK with both offsets set.
int http_scan_head(const buffer* b, http_parse_state* state, int32_t* headers_start,
                   int32_t* body_start);
int http_equal_nocase(const char* a, const char* b, int n); // 1 when the n bytes match
// Numbers read like strtoul and strtol over exactly n bytes: blanks, a sign, digits. The
// unsigned form saturates at 4294967295; the signed one at 2147483648 in either direction.
uint32_t http_read_uint32(const char* p, int n);
int64_t http_read_long(const char* p, int n);

int skipchar(const char* data, int start, int end, char ch);
int findstring(const char* data, int start, int end, const char* needle);

// Drops up to 8 empty lines before the request line from the buffer itself, so the parsed
// and the forwarded head both start at the request line.
int http_parse_request(http_request* r, http_parse_state* state);
// Every Transfer-Encoding line of a complete request head together: 1 when they name exactly
// one coding, chunked (RFC 9112 §6.1), 0 for anything else.
int http_request_chunked_only(const char* data, const http_parse_state* state);
int http_parse_reply(http_reply* r, http_parse_state* state);
// In place; text must have room for len + 1 bytes: a 0 follows the decoded bytes, whose
// count is returned.
int urldecode(char* text, int len);

// The received-by of the proxy's own Via entry: the host name, or a pseudonym without one.
const char* http_via_name(int32_t* len);
// 1 when a Via header of the request has an entry whose received-by is http_via_name (case
// ignored): the request passed through this proxy before.
int http_request_has_own_via(const http_request* r);

// 1 when the header line is named X-Forwarded-For (any case); data: the head buffer's bytes.
int http_is_forwarded_for(const char* data, const http_header* h);
// Both append to an empty buffer; -1 when the buffer cannot grow.
int http_write_request(const http_request* r, buffer* out, const sockaddr_area* client);
// keep: the client connection stays open after this reply (the Connection line says so).
int http_write_reply(const http_reply* reply, const http_request* request, buffer* out, int chunked,
                     int32_t server_id, int keep);
