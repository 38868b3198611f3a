// log_bench.cpp: the event-loop side of the logs: building and queueing an attack record, and
// masking a request head for the debug log. Both write to /dev/null.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "currenttime.hpp"
#include "log.hpp"

namespace
{

accesslog bench_log; // lives until the process ends, as in the daemon

accesslog* started_log()
{
    static bool started = false; // one writer for every benchmark
    if (!started) {
        accesslog_init(&bench_log, "/dev/null");
        started = true;
    }
    return &bench_log;
}

void BM_AttacklogPrintf(benchmark::State& state)
{
    accesslog* log = started_log();
    std::string url = "/index.php?id=1%27%20or%20%271%27=%271&page=" + std::string(200, 'p');
    http_request r{};
    r.host = "www.example.com";
    r.host_len = 15;
    r.url = url.data();
    r.url_len = static_cast<int32_t>(url.size());
    r.deny_data = "1' or '1'='1";
    r.deny_len = 12;
    sockaddr_area a{};
    a.in.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.10", &a.in.sin_addr);
    for (auto _ : state)
        attacklog_printf(log, &r, &a, "GET SQL Attack:");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (r.url_len + r.deny_len));
}
BENCHMARK(BM_AttacklogPrintf);

// A refused login form of some 4 KiB: the window around the match is cut from a body of many
// fields, some of them credentials to mask.
void BM_AttacklogPrintfForm(benchmark::State& state)
{
    accesslog* log = started_log();
    config_clear(); // the built-in credential names
    std::string body;
    for (int i = 0; i < 60; i++)
        body += "field" + std::to_string(i) + "=value+" + std::to_string(i) + "&password" +
                std::to_string(i) + "=s3cr%26t&";
    body += "q=1'+or+1=1--&" + body;
    std::string text = body;
    text.push_back('\0');
    text.resize(static_cast<size_t>(urldecode(text.data(), static_cast<int>(body.size()))));
    size_t at = text.find('\'');
    http_request r{};
    r.host = "www.example.com";
    r.host_len = 15;
    r.url = "/login";
    r.url_len = 6;
    attacklog_set_subject(&r, DENY_FORM, text.data(), static_cast<int32_t>(text.size()),
                          body.data(), static_cast<int32_t>(body.size()), {at, at + 1});
    sockaddr_area a{};
    a.in.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.10", &a.in.sin_addr);
    for (auto _ : state)
        attacklog_printf(log, &r, &a, "Post SQL Attack:");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_AttacklogPrintfForm);

// The access log's line of an exchange with the W3 query of bench/compare.py: built straight
// into the batch that the writer thread appends to /dev/null.
void BM_AccesslogLine(benchmark::State& state)
{
    static accesslog lines; // lives until the process ends, as in the daemon
    static bool started = false;
    if (!started) {
        accesslog_init_batched(&lines, "/dev/null", "accesslog");
        started = true;
    }
    config_clear(); // the built-in credential names
    std::string url = "/100b?q=running+shoes&category=sports&sort=price_asc&page=2&size=48"
                      "&color=blue&brand=acme&utm_source=newsletter&utm_medium=email"
                      "&utm_campaign=winter_sale&ref=homepage_banner&lang=en&currency=EUR"
                      "&view=grid&session_ref=abc123def456";
    if (state.range(0) == 0)
        url = "/100b";
    attacklog_url_scan(state.range(0) == 2 ? 0 : 1);
    http_request r{};
    r.method = "GET";
    r.method_len = 3;
    r.host = "www.example.com";
    r.host_len = 15;
    r.port = 8080;
    r.url = url.data();
    r.url_len = static_cast<int32_t>(url.size());
    sockaddr_area client{};
    client.in.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.10", &client.in.sin_addr);
    sockaddr_area server{};
    server.in.sin_family = AF_INET;
    server.in.sin_port = htons(8081);
    inet_pton(AF_INET, "127.0.0.1", &server.in.sin_addr);
    const char id[] = "7a68f023d523614342dda9882b4775b6";
    exchange_record e{};
    e.request = &r;
    e.client = &client;
    e.webserver = &server;
    e.request_id = id;
    e.request_id_len = 32;
    e.status = 200;
    e.bytes_in = 357;
    e.bytes_out = 340;
    e.ttfb_us = 996;
    e.total_us = 1012;
    for (auto _ : state)
        accesslog_write_exchange(&lines, &e);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * r.url_len);
    attacklog_url_scan(-1);
}
// 0: /100b; the W3 query 1: scanned 32 bytes a step, 2: walked byte by byte.
BENCHMARK(BM_AccesslogLine)->Arg(0)->Arg(1)->Arg(2);

void BM_ErrorlogPrintHead(benchmark::State& state)
{
    errorlog log{};
    errorlog_init(&log, "/dev/null");
    std::string head = "GET /account HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: bench/1.0\r\n"
                       "Accept: text/html\r\nAuthorization: Basic dXNlcjpwYXNzd29yZA==\r\n"
                       "Cookie: session=0123456789abcdef; theme=dark\r\nConnection: keep-alive\r\n"
                       "\r\n";
    for (auto _ : state)
        errorlog_print_head(&log, nullptr, head.data(), static_cast<int>(head.size()));
    errorlog_close(&log);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(head.size()));
}
BENCHMARK(BM_ErrorlogPrintHead);

void BM_PrintDate(benchmark::State& state)
{
    set_current_time();
    char text[64];
    for (auto _ : state) {
        printDate(text);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_PrintDate);

} // namespace
