// multipart_fuzz.cpp: the multipart scanner over arbitrary bytes, fed whole and in pieces of
// a size taken from the input: the spans stay in order and in range, start at most
// MULTIPART_MAX_HELD bytes before the piece that reports them, and give the same bytes of
// each kind however the body is cut.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "multipart.hpp"

namespace
{

struct trace {
    uint64_t piece_start;
    uint64_t piece_end;
    uint64_t last_end;
    std::string text; // kind, part and offsets of every byte run
    std::string last_key;
};

void record(void* arg, const multipart_span* s)
{
    auto* t = static_cast<trace*>(arg);
    if (s->kind < MULTIPART_TEXT || s->kind > MULTIPART_FILE || s->start >= s->end ||
        s->start < t->last_end || s->end > t->piece_end || s->kind_start > s->start ||
        s->start + MULTIPART_MAX_HELD < t->piece_start)
        std::abort();
    t->last_end = s->end;
    // Runs of one kind and part merge, so that the text does not depend on the cuts.
    std::string key = std::to_string(s->kind) + "/" + std::to_string(s->part) + "/" +
                      std::to_string(s->kind_start) + "@";
    std::string tail = std::to_string(s->start) + ";";
    if (key == t->last_key && t->text.compare(t->text.size() - tail.size(), tail.size(), tail) == 0)
        t->text.resize(t->text.size() - tail.size()); // continues the previous run
    else
        t->text += key + std::to_string(s->start) + "-";
    t->last_key = key;
    t->text += std::to_string(s->end) + ";";
}

int run(const char* boundary, int blen, const uint8_t* data, size_t size, size_t step, trace* t)
{
    multipart m;
    multipart_init(&m, boundary, blen);
    int rc = MULTIPART_OK;
    for (size_t at = 0; at < size && rc == MULTIPART_OK; at += step) {
        size_t n = size - at < step ? size - at : step;
        std::vector<char> piece(data + at, data + at + n); // exact size for ASan
        t->piece_start = at;
        t->piece_end = at + n;
        rc = multipart_feed(&m, piece.data(), static_cast<int>(n), record, t);
    }
    if (rc == MULTIPART_OK)
        rc = multipart_finish(&m, record, t);
    if (rc != MULTIPART_OK && rc != MULTIPART_BAD)
        std::abort();
    return rc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // First byte: the piece size; then a boundary of 1 to 16 bytes, then the body.
    if (size < 3 || size > 65536)
        return 0;
    const size_t step = static_cast<size_t>(data[0]) + 1;
    const int blen = data[1] % 16 + 1;
    if (size < static_cast<size_t>(2 + blen))
        return 0;
    const char* boundary = reinterpret_cast<const char*>(data + 2);
    for (int i = 0; i < blen; i++)
        if (boundary[i] == '\r')
            return 0; // no Content-Type yields such a boundary
    const uint8_t* body = data + 2 + blen;
    const size_t body_size = size - 2 - static_cast<size_t>(blen);
    trace whole{}, cut{};
    int a = run(boundary, blen, body, body_size, body_size + 1, &whole);
    int b = run(boundary, blen, body, body_size, step, &cut);
    if (a != b || (a == MULTIPART_OK && whole.text != cut.text))
        std::abort();
    return 0;
}
