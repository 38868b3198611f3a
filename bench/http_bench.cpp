// http_bench.cpp: head parses of a typical browser request and server reply, the heads
// written from them, urldecode of a query, and the chunk scanner over a body buffer.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "http.hpp"

namespace
{

const std::string browser_request =
    "GET /catalog/item.php?id=4711&color=blue&size=m HTTP/1.1\r\n"
    "Host: shop.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: https://shop.example.com/catalog/\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: session=8f3a9c2e1b7d; tarnwall=2; theme=dark\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Priority: u=0, i\r\n"
    "\r\n";

const std::string server_reply = "HTTP/1.1 200 OK\r\n"
                                 "Date: Tue, 04 Jun 2024 10:00:00 GMT\r\n"
                                 "Server: Apache/2.4.62 (Debian)\r\n"
                                 "Content-Type: text/html; charset=UTF-8\r\n"
                                 "Content-Length: 5120\r\n"
                                 "Cache-Control: no-cache\r\n"
                                 "Set-Cookie: session=8f3a9c2e1b7d; path=/; HttpOnly\r\n"
                                 "Keep-Alive: timeout=5, max=100\r\n"
                                 "Connection: Keep-Alive\r\n"
                                 "\r\n";

buffer over(std::string& s)
{
    return buffer{s.data(), static_cast<int32_t>(s.size()), static_cast<int32_t>(s.size()), 1,
                  nullptr};
}

void BM_ParseRequest(benchmark::State& state)
{
    Config.webserver_count = 1;
    Config.max_url_length = 4096;
    std::string head = browser_request;
    buffer b = over(head);
    http_request r;
    http_parse_state st;
    http_init_request(&r, &b, &st);
    if (http_parse_request(&r, &st) != HTTP_PARSE_OK || r.header_count != 12)
        std::abort();
    for (auto _ : state) {
        http_init_request(&r, &b, &st);
        benchmark::DoNotOptimize(http_parse_request(&r, &st));
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(head.size()));
}
BENCHMARK(BM_ParseRequest);

// The incremental scan alone: the part that runs on every read of a head.
void BM_ScanHead(benchmark::State& state)
{
    std::string head = browser_request;
    buffer b = over(head);
    http_parse_state st;
    int32_t hs = 0, bs = 0;
    for (auto _ : state) {
        st.pos = 0;
        st.line_count = 0;
        benchmark::DoNotOptimize(http_scan_head(&b, &st, &hs, &bs));
    }
    if (bs != static_cast<int32_t>(head.size()))
        std::abort();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(head.size()));
}
BENCHMARK(BM_ScanHead);

void BM_ParseReply(benchmark::State& state)
{
    std::string head = server_reply;
    buffer b = over(head);
    http_reply r;
    http_parse_state st;
    http_init_reply(&r, &b, &st);
    if (http_parse_reply(&r, &st) != HTTP_PARSE_OK || r.content_length != 5120)
        std::abort();
    for (auto _ : state) {
        http_init_reply(&r, &b, &st);
        benchmark::DoNotOptimize(http_parse_reply(&r, &st));
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(head.size()));
}
BENCHMARK(BM_ParseReply);

bufferpool* out_pool()
{
    static bufferpool pool;
    static bool ready;
    if (!ready) {
        bufferpool_init(&pool, 4096, 2);
        ready = true;
    }
    return &pool;
}

// The copy of the request head that goes to the web server.
void BM_WriteRequest(benchmark::State& state)
{
    Config.webserver_count = 1;
    Config.max_url_length = 4096;
    std::string head = browser_request;
    buffer b = over(head);
    http_request r;
    http_parse_state st;
    http_init_request(&r, &b, &st);
    if (http_parse_request(&r, &st) != HTTP_PARSE_OK)
        std::abort();
    sockaddr_area client{};
    client.in.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.17", &client.in.sin_addr);
    buffer* out = buffer_alloc(out_pool());
    for (auto _ : state) {
        buffer_reset(out);
        benchmark::DoNotOptimize(http_write_request(&r, out, &client));
    }
    buffer_unref(out);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(head.size()));
}
BENCHMARK(BM_WriteRequest);

// The reply head as the client gets it.
void BM_WriteReply(benchmark::State& state)
{
    Config.webserver_count = 1;
    Config.max_url_length = 4096;
    std::string request_head = browser_request;
    std::string reply_head = server_reply;
    buffer rb = over(request_head);
    buffer pb = over(reply_head);
    http_request r;
    http_reply p;
    http_parse_state st;
    http_init_request(&r, &rb, &st);
    if (http_parse_request(&r, &st) != HTTP_PARSE_OK)
        std::abort();
    http_init_reply(&p, &pb, &st);
    if (http_parse_reply(&p, &st) != HTTP_PARSE_OK)
        std::abort();
    buffer* out = buffer_alloc(out_pool());
    for (auto _ : state) {
        buffer_reset(out);
        benchmark::DoNotOptimize(http_write_reply(&p, &r, out, 0, 0));
    }
    buffer_unref(out);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(reply_head.size()));
}
BENCHMARK(BM_WriteReply);

void BM_Urldecode(benchmark::State& state)
{
    std::string query;
    while (query.size() < 200)
        query += "q=caf%C3%A9+au+lait&page=2&sort=price%2Basc&f=%u0041";
    query.resize(200);
    std::string scratch(query.size() + 1, 0);
    for (auto _ : state) {
        std::memcpy(scratch.data(), query.data(), query.size());
        benchmark::DoNotOptimize(urldecode(scratch.data(), static_cast<int>(query.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 200);
}
BENCHMARK(BM_Urldecode);

void BM_ChunkedDecode(benchmark::State& state)
{
    std::string body;
    while (body.size() < 3500)
        body += "1f4\r\n" + std::string(500, 'x') + "\r\n";
    body += "0\r\n\r\n";
    buffer b = over(body);
    chunked c;
    chunked_init(&c);
    if (chunked_decode(&c, &b) != CHUNKED_DONE)
        std::abort();
    for (auto _ : state) {
        chunked_init(&c);
        benchmark::DoNotOptimize(chunked_decode(&c, &b));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ChunkedDecode);

} // namespace
