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
    if (linenumber < 1)
        std::abort();
    config_clear();
    return 0;
}
