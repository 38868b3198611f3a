// http_parse_reply_fuzz.cpp: the reply parser and the reply writer over arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "http.hpp"

static bool inside(const buffer* b, int offset, int n)
{
    // The end is exclusive, so an empty span placed exactly at b->length still passes.
    return n >= 0 && offset >= 0 && offset + n <= b->length;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16384)
        return 0;
    // The option bit is borrowed from the first input byte, which also stays part of the reply
    // text. Empty input selects 0.
    Config.enable_sec_error = size > 0 && (data[0] & 1) ? 1 : 0;
    // The parser gets a writable copy because the fuzzer's input must not change.
    std::vector<char> bytes(data, data + size);
    buffer b{bytes.data(), static_cast<int32_t>(size), static_cast<int32_t>(size), 1, nullptr};
    http_reply r;
    http_parse_state st;
    http_init_reply(&r, &b, &st);
    int rc = http_parse_reply(&r, &st);
    if (rc != HTTP_PARSE_OK && rc != HTTP_PARSE_BAD && rc != HTTP_PARSE_MORE &&
        rc != HTTP_PARSE_TOO_BIG && rc != HTTP_PARSE_SERVER_ERROR)
        std::abort();
    if (rc != HTTP_PARSE_OK)
        return 0;
    // A parsed reply is framed by chunks or by a content length, not both, and without a content
    // length the stored value must be 0.
    if (r.status < 1 || r.status > 700 || r.header_count < 0 ||
        r.header_count > http_max_header_lines || r.headers_start <= 0 || r.body_start > b.length ||
        (r.chunked && r.has_content_length) || (!r.has_content_length && r.content_length != 0) ||
        r.content_length > INT64_MAX)
        std::abort();
    for (int i = 0; i < r.header_count; i++) {
        const http_header& h = r.headers[i];
        // Each line lies inside the head, after the status line, its value after its name.
        if (!inside(&b, h.name, h.name_len) || !inside(&b, h.value, h.value_len) ||
            h.name < r.headers_start || h.value < h.name + h.name_len ||
            h.value + h.value_len > r.body_start || h.id > 16)
            std::abort();
    }
    // The writer reads only what the parse marked.
    static bufferpool pool;
    // The pool outlives each call and is set up once, so every input that takes a buffer has to
    // give it back.
    static bool ready;
    if (!ready) {
        bufferpool_init(&pool, 256, 2);
        ready = true;
    }
    http_request req{};
    req.keepalive = 1;
    buffer* out = buffer_alloc(&pool);
    // Any reply the parser accepted must also be writable, so a nonzero result aborts.
    if (http_write_reply(&r, &req, out, size > 1 && (data[1] & 1), 2) != 0)
        std::abort();
    buffer_unref(out);
    return 0;
}
