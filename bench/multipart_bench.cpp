// multipart_bench.cpp: the multipart scanner over a form with a 1 MiB binary file part, and
// the de-chunker over a chunked body of 16 KiB chunks, as the request body relay feeds them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "chunked.hpp"
#include "multipart.hpp"

namespace
{

const std::string boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";

std::string binary(size_t n)
{
    std::mt19937 gen(1);
    std::string out(n, '\0');
    for (char& ch : out)
        ch = static_cast<char>(gen() & 0xff);
    return out;
}

const std::string form = "--" + boundary +
                         "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nholiday\r\n--" +
                         boundary +
                         "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.png\"\r\n"
                         "Content-Type: image/png\r\n\r\n" +
                         binary(1 << 20) + "\r\n--" + boundary + "--\r\n";

struct counts {
    uint64_t file_bytes;
};

void count_span(void* arg, const multipart_span* s)
{
    if (s->kind == MULTIPART_FILE)
        static_cast<counts*>(arg)->file_bytes += s->end - s->start;
}

void BM_MultipartFeed(benchmark::State& state)
{
    const int piece = static_cast<int>(state.range(0));
    counts check{0};
    multipart m;
    multipart_init(&m, boundary.data(), static_cast<int>(boundary.size()));
    for (size_t at = 0; at < form.size(); at += static_cast<size_t>(piece))
        multipart_feed(&m, form.data() + at,
                       static_cast<int>(std::min(form.size() - at, static_cast<size_t>(piece))),
                       count_span, &check);
    if (multipart_finish(&m, count_span, &check) != MULTIPART_OK || check.file_bytes != 1 << 20)
        std::abort(); // checked once before timing
    for (auto _ : state) {
        counts c{0};
        multipart_init(&m, boundary.data(), static_cast<int>(boundary.size()));
        for (size_t at = 0; at < form.size(); at += static_cast<size_t>(piece))
            multipart_feed(&m, form.data() + at,
                           static_cast<int>(std::min(form.size() - at, static_cast<size_t>(piece))),
                           count_span, &c);
        benchmark::DoNotOptimize(multipart_finish(&m, count_span, &c));
        benchmark::DoNotOptimize(c.file_bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(form.size()));
}
BENCHMARK(BM_MultipartFeed)->Arg(65536)->Arg(4096);

std::string chunked_body()
{
    std::string data = binary(1 << 20);
    std::string out;
    for (size_t at = 0; at < data.size(); at += 16384) {
        char line[16];
        std::snprintf(line, sizeof line, "%x\r\n", 16384);
        out += line + data.substr(at, 16384) + "\r\n";
    }
    return out + "0\r\n\r\n";
}

void BM_ChunkedExtract(benchmark::State& state)
{
    const std::string body = chunked_body();
    std::string out(65536, '\0');
    auto run = [&]() {
        chunked c;
        chunked_init(&c);
        int pos = 0;
        int rc = CHUNKED_MORE;
        int64_t total = 0;
        while (rc == CHUNKED_MORE && pos < static_cast<int>(body.size())) {
            int used = 0;
            int made = 0;
            rc = chunked_extract(&c, body.data() + pos, static_cast<int>(body.size()) - pos,
                                 out.data(), static_cast<int>(out.size()), &used, &made);
            pos += used;
            total += made;
        }
        return rc == CHUNKED_DONE ? total : -1;
    };
    if (run() != 1 << 20)
        std::abort();
    for (auto _ : state)
        benchmark::DoNotOptimize(run());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ChunkedExtract);

} // namespace
