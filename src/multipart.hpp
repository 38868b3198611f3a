// multipart.hpp: a streaming parser of multipart/form-data bodies (RFC 7578, RFC 2046 §5.1)
// that tells the body checks which bytes are form fields and which are file contents. It
// copies nothing: it reports spans of the body by absolute offset, and holds back at most the
// length of a delimiter (MULTIPART_MAX_HELD bytes) while it cannot yet tell data from the
// next delimiter; those bytes come in a later span, which then starts before the piece fed.
#pragma once
#include <cstdint>

constexpr int MULTIPART_MAX_BOUNDARY = 70; // RFC 2046 §5.1.1
// "\r\n--" and the boundary: the most bytes a span may start before the piece that reports it.
constexpr int MULTIPART_MAX_HELD = MULTIPART_MAX_BOUNDARY + 4;
constexpr int MULTIPART_MAX_HEADERS = 8192; // bytes of one part's header lines
constexpr int MULTIPART_MAX_NAME = 64;      // bytes of a field name kept; a longer one is none

enum multipart_result : int {
    MULTIPART_OK = 1,
    MULTIPART_BAD = 2, // not a multipart body the parser follows; it stays bad
};

enum multipart_kind : int32_t {
    MULTIPART_TEXT = 1,  // preamble, a part's header lines, epilogue
    MULTIPART_FIELD = 2, // the value of a part without a filename
    MULTIPART_FILE = 3,  // the content of a part with a filename parameter
};

struct multipart_span {
    int32_t kind;   // multipart_kind
    uint32_t part;  // 1 for the first part; 0 for the preamble
    uint64_t start; // absolute body offsets, end exclusive
    uint64_t end;
    uint64_t kind_start; // where this part's bytes of this kind began (for a check's window)
    // MULTIPART_FIELD: the part's name parameter, name_len bytes, not terminated; -1 when it
    // has none the parser can vouch for (absent, given twice or as name*, with a quoted-pair,
    // an unterminated quote, or longer than MULTIPART_MAX_NAME).
    const char* name;
    int32_t name_len;
};

// Called for every span with bytes, in body order.
using multipart_span_cb = void (*)(void* arg, const multipart_span* span);

struct multipart {
    char delimiter[MULTIPART_MAX_HELD]; // "\r\n--" boundary
    int32_t delimiter_len;
    int32_t state;
    int32_t matched;      // delimiter bytes matched so far
    uint8_t virtual_crlf; // the match began at the body's start, where no CR LF precedes
    uint8_t is_file;
    uint8_t dispositions; // Content-Disposition lines of the current part
    uint8_t name_state;   // header line: reading the name, the value, or neither
    uint8_t in_quotes;
    uint8_t quoted_pair;
    uint8_t param_len;    // bytes of the parameter name read so far; 255: not a candidate
    char param[9];        // "filename" and one byte more
    uint8_t param_blank;  // a blank came inside the parameter name being read
    uint8_t name_capture; // reading the value of the name parameter (name_capture_state)
    uint8_t names;        // name parameters seen in the current part
    char field_name[MULTIPART_MAX_NAME];
    int32_t field_name_len; // -1: none (see multipart_span.name)
    int32_t name_len;     // bytes of the header name read so far; -1 once it is not the one sought
    int32_t line_len;     // bytes of the current header line before its end
    int32_t header_bytes; // of the current part
    uint32_t part;
    int32_t kind;
    uint64_t offset;     // absolute offset of the next byte fed
    uint64_t span_start; // the unreported bytes of the current kind start here
    uint64_t kind_start;
};

// The boundary parameter of a Content-Type value that names multipart/form-data, into out
// (MULTIPART_MAX_BOUNDARY bytes at least): its length, 0 when the value is not
// multipart/form-data, -1 when it is but the boundary is missing or invalid.
int multipart_boundary(const char* value, int len, char* out);
void multipart_init(multipart* m, const char* boundary, int len);
// The next len bytes of the body. Spans of what can be told are reported through cb.
int multipart_feed(multipart* m, const char* data, int len, multipart_span_cb cb, void* arg);
// The body is complete: MULTIPART_BAD unless the closing delimiter came.
int multipart_finish(multipart* m, multipart_span_cb cb, void* arg);
