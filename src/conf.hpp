// conf.hpp: the configuration file, the global Config record and the attack patterns.
// Config is filled once by config_init before the fork and read-only afterwards, except
// enable_debug (SIGUSR1) and the load-balancer fields of each webserver_entry.
#pragma once
#define PCRE2_CODE_UNIT_WIDTH 8
#include <netinet/in.h>
#include <pcre2.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Every socket address of the system lives in 28 bytes, the size of an IPv6 socket address;
// the family says which form it holds. Bind and connect pass that family's length (16 or 28).
union sockaddr_area {
    sockaddr sa;
    sockaddr_in in;
    sockaddr_in6 in6;
};
static_assert(sizeof(sockaddr_area) == 28);

inline socklen_t sockaddr_area_len(const sockaddr_area* a)
{
    return a->sa.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// A compiled attack pattern with its match data, made once at start-up.
struct pattern {
    pcre2_code* code;
    pcre2_match_data* match_data;
    pcre2_match_context* context; // match and depth limits
    int jit;                      // 1 when the JIT compiled it
};

constexpr int CONF_MAX_LISTEN = 16;
constexpr int CONF_MAX_WEBSERVERS = 64;
constexpr int CONF_MAX_HOSTNAMES = 32;

struct webserver_entry {
    sockaddr_area addr;
    char* hostnames[CONF_MAX_HOSTNAMES]; // owned copies, in directive order
    int32_t hostname_count;
    int32_t connections;  // started and not finished (load balancer)
    int32_t last_connect; // seconds of the cached clock; 0 at start
    uint8_t down;         // marked as not answering
};

struct config {
    sockaddr_area listen[CONF_MAX_LISTEN];
    int32_t listen_count;
    webserver_entry webserver[CONF_MAX_WEBSERVERS];
    int32_t webserver_count;
    sockaddr_area backendip;
    uint8_t backendip_set; // backendip was given in the file: only then is a source bound
    uint8_t enable_dns_caching;
    int32_t dns_expires; // seconds
    uid_t uid;
    gid_t gid;
    char* attacklog; // owned, or nullptr
    char* errorpage; // owned raw bytes, or nullptr
    int32_t errorpage_length;
    volatile sig_atomic_t enable_debug; // flipped by SIGUSR1
    uint8_t enable_sessions;
    int32_t max_fds;
    char hostname[80];
    uint8_t enable_sec_error;
    uint8_t enable_sec_method;
    uint8_t enable_sec_getsql;
    uint8_t enable_sec_postsql;
    uint8_t enable_sec_cookiesql;
    uint8_t enable_sec_xss;
    uint8_t enable_sec_overflow;
    uint8_t enable_sec_upload;
    int32_t max_url_length;
    pattern* get_sqlfilter;
    pattern* post_sqlfilter;
    pattern* cookie_sqlfilter;
    pattern* xss_filter;
    pattern* overflow_filter;
    pattern* upload_filter;
};

extern config Config;
extern int32_t linenumber;
extern int configerror;

// The six built-in patterns, as stored.
extern const char* const conf_builtin_get_sql;
extern const char* const conf_builtin_post_sql;
extern const char* const conf_builtin_cookie_sql;
extern const char* const conf_builtin_xss;
extern const char* const conf_builtin_overflow;
extern const char* const conf_builtin_upload;

int config_init(const char* path); // 0, or -1 after the messages went to stderr
// Address text of length bytes (not necessarily terminated at length: see conf.cpp) and a
// port in host order into *address. 0 on success, -1 with *address unchanged.
int parse_ip(const char* text, int length, sockaddr_area* address, int port);
// Compiles with caseless and dot-all; nullptr when it does not compile (error text and
// offset through the optional out-parameters).
pattern* Getpcompile(const char* text, int* error_offset = nullptr, char* error_text = nullptr,
                     size_t error_size = 0);
// 1 when the pattern matches subject[0, length), 0 when it does not. Fails closed: a match
// that ends in an error (limits reached) counts as a match. A null pattern never matches.
int pattern_match(const pattern* p, const char* subject, size_t length);
