// conf_line_fuzz.cpp: configuration text through the line reader, the tokenizer and every
// directive handler. Invariants: no crash, counts within their tables, trusted_proxy networks
// of a known family and prefix length, line counter in step.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "conf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FILE* sink = std::fopen("/dev/null", "w");
    config_set_error_stream(sink);
    config_clear();
    linenumber = 0;
    configerror = 0;
    if (size == 0)
        return 0;
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (f == nullptr)
        return 0;
    config_read_stream(f);
    std::fclose(f);
    if (Config.listen_count < 0 || Config.listen_count > CONF_MAX_LISTEN)
        std::abort();
    if (Config.webserver_count < 0 || Config.webserver_count > CONF_MAX_WEBSERVERS)
        std::abort();
    for (int i = 0; i < Config.webserver_count; i++) {
        const webserver_entry& w = Config.webserver[i];
        if (w.hostname_count < 0 || w.hostname_count > CONF_MAX_HOSTNAMES)
            std::abort();
        for (int j = 0; j < w.hostname_count; j++)
            if (w.hostnames[j] == nullptr)
                std::abort();
    }
    if (Config.max_url_length < 0 || Config.max_url_length > 4096 || Config.dns_expires < 0)
        std::abort();
    if (Config.trusted_proxy_count < 0 || Config.trusted_proxy_count > CONF_MAX_TRUSTED_PROXIES)
        std::abort();
    for (int i = 0; i < Config.trusted_proxy_count; i++) {
        const trusted_net& t = Config.trusted_proxy[i];
        if ((t.family != AF_INET || t.bits > 32) && (t.family != AF_INET6 || t.bits > 128))
            std::abort();
    }
    // An exception keeps a terminated text of its stated length and names known checks only.
    const check_exception* lists[] = {Config.path_exceptions, Config.arg_exceptions};
    const int32_t counts[] = {Config.path_exception_count, Config.arg_exception_count};
    for (int k = 0; k < 2; k++) {
        if (counts[k] < 0 || counts[k] > CONF_MAX_EXCEPTIONS)
            std::abort();
        for (int32_t i = 0; i < counts[k]; i++) {
            const check_exception& e = lists[k][i];
            if (e.length < 1 || e.length >= CONF_EXCEPTION_PATH_SIZE || e.text[e.length] != 0 ||
                e.checks == 0 || (e.checks & 1u) != 0)
                std::abort();
        }
    }
    if (Config.block_status != 0 && Config.block_status != 302 && Config.block_status != 403)
        std::abort();
    if (linenumber < 1)
        std::abort();
    config_clear();
    return 0;
}
