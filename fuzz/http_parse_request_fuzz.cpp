// http_parse_request_fuzz.cpp: the request parser over arbitrary bytes, at once and grown in
// two steps; every pointer of the record stays inside its buffer and both parses agree.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "http.hpp"

static bool inside(const buffer* b, const char* p, int n)
{
    return n >= 0 && p >= b->data && p + n <= b->data + b->length;
}

static bool inside(const buffer* b, int offset, int n)
{
    return n >= 0 && offset >= 0 && offset + n <= b->length;
}

static void check(const http_request& r, int rc)
{
    if (rc < HTTP_PARSE_OK || rc > HTTP_PARSE_SPECIAL)
        std::abort();
    if (rc == HTTP_PARSE_MORE || rc == HTTP_PARSE_BAD)
        return;
    const buffer* b = r.buffer;
    if (!inside(b, r.method, r.method_len) || r.method_len <= 0)
        std::abort();
    if (!(r.url_len == 1 && std::strcmp(r.url, "/") == 0) && !inside(b, r.url, r.url_len))
        std::abort();
    if (r.host_len != 0 && !inside(b, r.host, r.host_len))
        std::abort();
    if (r.port < 1 || r.port > 65535 || r.header_count < 0 ||
        r.header_count > http_max_header_lines || r.content_length > 4294967294u)
        std::abort();
    if (r.headers_start <= 0 || r.body_start > b->length || r.headers_start > r.body_start)
        std::abort();
    for (int i = 0; i < r.header_count; i++) {
        const http_header& h = r.headers[i];
        if (!inside(b, h.name, h.name_len) || !inside(b, h.value, h.value_len) ||
            h.name < r.headers_start || h.value + h.value_len > r.body_start || h.id > 16)
            std::abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16384)
        return 0;
    Config.webserver_count = size > 0 && (data[0] & 1) ? 1 : 0;
    Config.max_url_length = 4096;
    Config.enable_sec_method = 1;
    // Exact-size copies, so that ASan sees a read past the bytes.
    std::vector<char> whole(data, data + size);
    buffer b{whole.data(), static_cast<int32_t>(size), static_cast<int32_t>(size), 1, nullptr};
    http_request r;
    http_parse_state st;
    http_init_request(&r, &b, &st);
    int rc = http_parse_request(&r, &st);
    check(r, rc);

    size_t cut = size / 2;
    std::vector<char> first(data, data + cut);
    buffer b1{first.data(), static_cast<int32_t>(cut), static_cast<int32_t>(cut), 1, nullptr};
    http_request r2;
    http_parse_state st2;
    http_init_request(&r2, &b1, &st2);
    int rc2 = http_parse_request(&r2, &st2);
    if (rc2 == HTTP_PARSE_MORE) {
        // The rest joins what the parser left of the first half (it drops leading empty
        // lines), as a read appends to the head buffer.
        std::vector<char> grown(b1.data, b1.data + b1.length);
        grown.insert(grown.end(), data + cut, data + size);
        const auto grown_size = static_cast<int32_t>(grown.size());
        buffer b2{grown.data(), grown_size, grown_size, 1, nullptr};
        r2.buffer = &b2;
        rc2 = http_parse_request(&r2, &st2);
        check(r2, rc2);
        if (rc2 != rc || r2.body_start != r.body_start || r2.header_count != r.header_count)
            std::abort();
    }
    return 0;
}
