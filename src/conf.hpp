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
#include <cstdio>

#include "checks.hpp"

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

struct pattern_chain;

struct pattern_span {
    size_t start; // the match is subject[start, end)
    size_t end;
};

// A compiled attack pattern with its match data, made once at start-up. A known text whose
// plain evaluation can take quadratic time has some branches matched by hand (chains); code
// then holds only its other branches.
struct pattern {
    pcre2_code* code;
    pcre2_match_data* match_data;
    pcre2_match_context* context; // match and depth limits
    int jit;                      // 1 when the JIT compiled it
    const pattern_chain* chains;  // static; nullptr when PCRE2 runs the whole text
    int chain_count;
    const char* const* literals; // static, null-terminated; PCRE2 runs only if one occurs
    char* text;                  // owned copy of the text it was made from (what -t prints)
};

constexpr int CONF_MAX_LISTEN = 16;
constexpr int CONF_MAX_STATUS_LISTEN = 4;
constexpr int CONF_MAX_WEBSERVERS = 64;
constexpr int CONF_MAX_WORKERS = 64;     // workers N; auto takes at most this many CPUs
constexpr int CONF_MAX_WORKER_CPUS = 64; // worker_cpus entries
constexpr int CONF_MAX_HOSTNAMES = 32;
constexpr int CONF_MAX_MASK_NAMES = 64;
constexpr int CONF_MASK_NAME_SIZE = 64; // a name of at most 63 bytes and its terminator
constexpr int CONF_MAX_TRUSTED_PROXIES = 64;
constexpr int CONF_MAX_STATUS_ALLOW = 64;

// A trusted_proxy network, parsed once: an IPv4 one is kept as such (an IPv4-mapped IPv6 peer
// is compared as IPv4), the bits past the prefix are zero.
struct trusted_net {
    uint8_t family;      // AF_INET or AF_INET6
    uint8_t bits;        // prefix length: up to 32 or 128
    uint8_t address[16]; // network order; 4 bytes used for IPv4
};

struct webserver_entry {
    sockaddr_area addr;
    char* hostnames[CONF_MAX_HOSTNAMES]; // owned copies, in directive order
    int32_t hostname_count;
    int32_t connections;  // started and not finished (load balancer)
    int32_t last_connect; // seconds of the cached clock; 0 at start
    uint8_t down;         // marked as not answering

    int32_t health_fails;  // failed probes in a row while up (health_check)
    int32_t health_passes; // good probes in a row while down (health_check)
    uint8_t probing;       // a probe is in flight: at most one per server
};

constexpr int CONF_MAX_HEALTH_PATH = 255;
constexpr int CONF_MAX_EXCEPTIONS = 64;       // of each kind, path and arg
constexpr int CONF_EXCEPTION_PATH_SIZE = 256; // a prefix of at most 255 bytes and its terminator
constexpr int CONF_EXCEPTION_NAME_SIZE = 64;  // an argument name of at most 63 bytes

// exception path PREFIX CHECK|all and exception arg NAME CHECK|all. checks has bit (1 << id)
// set for each check id the exception switches off.
struct check_exception {
    char text[CONF_EXCEPTION_PATH_SIZE]; // the path prefix or the argument name, decoded
    int32_t length;
    uint8_t checks;
};

// A built reply whose page names {request_id}: the text holds the reply without the
// placeholders and without the Content-Length digits, which depend on the id's length.
struct reply_id_slots {
    int32_t length_at;   // offset in the text where the Content-Length digits go
    int32_t page_length; // the page's bytes without its placeholders
    int32_t count;       // placeholders; 0: the text goes out as it stands
    int32_t* at;         // owned: count ascending offsets in the text where the id goes
};

// The rule engine's own lines of check_action and exception (conf_rules.cpp): a rule id, or
// 0 for the rule engine as a whole (the check name "rules").
constexpr int CONF_MAX_RULES_INCLUDE = 64;
constexpr int CONF_MAX_RULE_POLICIES = 64;
constexpr int64_t CONF_RULES_BODY_MEMORY_DEFAULT = 64 << 20;
enum rule_policy_kind : uint8_t {
    RULE_POLICY_LOG = 1,  // check_action ID log: that rule's disruption only logs
    RULE_POLICY_PATH = 2, // exception path PREFIX ID: the rule is removed for the path
    RULE_POLICY_ARG = 3,  // exception arg NAME ID: the argument is removed from the rule
};
struct rule_policy {
    int64_t rule_id; // 0: every rule
    rule_policy_kind kind;
    char text[CONF_EXCEPTION_PATH_SIZE]; // the path prefix or the argument name, as written
    int32_t length;
};
struct config {
    sockaddr_area listen[CONF_MAX_LISTEN];
    int32_t listen_count;
    uint8_t listen_proxy_protocol[CONF_MAX_LISTEN];      // 1: connections start with a PROXY header
    sockaddr_area status_listen[CONF_MAX_STATUS_LISTEN]; // metrics and status, never proxied
    int32_t status_listen_count;
    webserver_entry webserver[CONF_MAX_WEBSERVERS];
    int32_t webserver_count;
    sockaddr_area backendip;
    uint8_t backendip_set; // backendip was given in the file: only then is a source bound
    uint8_t enable_dns_caching;
    int32_t dns_expires;      // seconds
    int32_t shutdown_timeout; // seconds a graceful stop (SIGQUIT, a reload) lets exchanges run
    int32_t health_interval;  // seconds between probes of every server; 0: no health_check
    int32_t health_fall;      // failed probes in a row that mark a server down
    int32_t health_rise;      // good probes in a row that mark it up again
    char* health_path;        // owned; nullptr: the probe is a bare connect
    int32_t health_status;    // the status code an HTTP probe must get
    // The shared pool of idle server connections.
    int32_t upstream_idle_max;     // per web server (per target in direct mode); 0: no pool
    int32_t upstream_idle_timeout; // seconds an idle pooled connection is kept
    uid_t uid;
    gid_t gid;
    char* attacklog; // owned, or nullptr
    // The log directives beside attacklog. A configuration that names none of them logs and
    // forwards exactly as before they existed.
    uint8_t attacklog_json;    // attacklog_format json: one JSON object per record
    char* accesslog;           // owned, or nullptr: one JSON line per exchange
    char* debuglog;            // owned, or nullptr: the debug lines go to the attacklog file
    uint8_t log_directives;    // attacklog_format, accesslog or debuglog was named
    uint8_t request_id_header; // X-Request-ID to the web server: 0 no, 1 yes, 2 unset
    char* errorpage;           // owned raw bytes, or nullptr
    int32_t errorpage_length;
    volatile sig_atomic_t enable_debug; // flipped by SIGUSR1
    uint8_t enable_sessions;
    int32_t max_fds;
    int32_t workers;          // processes that serve; 1: this one alone, as without the directive
    int32_t worker_cpu_count; // 0: no pinning
    int16_t worker_cpus[CONF_MAX_WORKER_CPUS]; // worker i runs on worker_cpus[i % count]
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
    // Request bodies up to this many bytes are held and checked whole before any byte goes
    // to the server; longer ones are checked piece by piece with a window (docs/engine.md).
    int32_t body_check_limit;
    pattern* get_sqlfilter;
    pattern* post_sqlfilter;
    pattern* cookie_sqlfilter;
    int32_t get_sqlfilter_line; // the line of the filter directive that set it; 0: built-in
    int32_t post_sqlfilter_line;
    int32_t cookie_sqlfilter_line;
    pattern* xss_filter;
    pattern* overflow_filter;
    pattern* upload_filter;
    // Field and cookie names that hold credentials: one of these (lower case) anywhere in a
    // name, without regard to case, masks the value in attack records.
    char log_mask_names[CONF_MAX_MASK_NAMES][CONF_MASK_NAME_SIZE];
    int32_t log_mask_name_count;
    uint8_t log_mask_names_given; // a log_mask_names line has replaced the built-in list
    // Changes with every change of the list (never back to an earlier value), so that the
    // tables built from it know when to build again without comparing every name.
    uint32_t log_mask_names_serial;
    trusted_net trusted_proxy[CONF_MAX_TRUSTED_PROXIES]; // whose X-Forwarded-For is believed
    int32_t trusted_proxy_count;                         // 0: X-Forwarded-For is never read
    trusted_net status_allow[CONF_MAX_STATUS_ALLOW];     // peers the status listener answers
    int32_t status_allow_count;                          // 0: loopback alone (config_status_allow)
    // check_action: 1 where the check only logs (detection only), by check id; 0 blocks.
    uint8_t check_log[CHECK_ID_COUNT];
    check_exception path_exceptions[CONF_MAX_EXCEPTIONS];
    int32_t path_exception_count;
    check_exception arg_exceptions[CONF_MAX_EXCEPTIONS];
    int32_t arg_exception_count;
    int32_t block_status; // 302 or 403; 0: block_status not given, every refusal is the 302
    char* block_location; // owned; nullptr: the built-in block host's page
    char* block_page;     // owned raw bytes of the 403's body, or nullptr
    int32_t block_page_length;
    char* error400_page; // owned raw bytes of the 400's body, or nullptr
    int32_t error400_page_length;
    // The block reply and the malformed-head reply, built once after the file was read;
    // nullptr: the built-in 302 (no block_status line).
    char* block_reply;
    int32_t block_reply_length;
    char* bad_request_reply;
    int32_t bad_request_reply_length;
    reply_id_slots block_reply_ids; // where the request id goes in block_reply
    reply_id_slots bad_request_reply_ids;
    // The rule engine (tarnwall_rules.cpp). No rules_include line: none of it runs.
    char* rules_include[CONF_MAX_RULES_INCLUDE]; // owned, in directive order
    int32_t rules_include_count;
    uint8_t rules_unsupported_error; // rules_unsupported error: an unsupported rule stops start-up
    uint8_t rules_check_log;         // check_action rules log: every disruption only logs
    int64_t rules_body_memory;       // bytes all held bodies may take past their pool block
    char* rules_cache;               // owned: where compiled pattern groups are kept; nullptr none
    int32_t rules_regex_budget_ms;   // rules_regex_budget: 0 the default, -1 off
    rule_policy rule_policies[CONF_MAX_RULE_POLICIES];
    int32_t rule_policy_count;
};

extern config Config;
extern int32_t linenumber; // the line being read, counted from 1 as editors do; 0 before it
extern int configerror;

// The six built-in patterns, as stored.
extern const char* const conf_builtin_get_sql;
extern const char* const conf_builtin_post_sql;
extern const char* const conf_builtin_cookie_sql;
extern const char* const conf_builtin_xss;
extern const char* const conf_builtin_overflow;
extern const char* const conf_builtin_upload;

constexpr int CONF_BODY_CHECK_MIN = 1024;
constexpr int CONF_BODY_CHECK_MAX = 16777216;
constexpr int CONF_BODY_CHECK_DEFAULT = 65536;

// The shared pool of idle server connections (docs/engine.md, "The server connection pool").
constexpr int CONF_UPSTREAM_IDLE_MAX_DEFAULT = 64;
constexpr int CONF_UPSTREAM_IDLE_MAX_CAP = 4096;
constexpr int CONF_UPSTREAM_IDLE_TIMEOUT_DEFAULT = 4;
constexpr int CONF_UPSTREAM_IDLE_TIMEOUT_CAP = 3600;

constexpr int CONF_LINE_SIZE = 512; // a longer line is handled in pieces of 511 characters
constexpr int CONF_MAX_TOKENS = 37;

int config_init(const char* path); // 0, or -1 after the messages went to stderr

// Address text and a port in host order into *address. 0 on success, -1 with *address
// unchanged. length bounds only the search for a colon (IPv6) and the bracket test; the
// conversion reads on past it, so the text must end in a terminator (or, for IPv4, white
// space) and an address followed by other text, as "10.0.0.1:80", is refused.
int parse_ip(const char* text, int length, sockaddr_area* address, int port);

// Directive handlers. An argument the line lacks is nullptr. Each stores its value or writes
// its message and sets configerror.
// option: nullptr, or "proxy_protocol".
void store_listen(const char* address, const char* port, const char* option = nullptr);
void store_trusted_proxy(const char* network);
void store_status_allow(const char* network);
// ADDRESS or ADDRESS/BITS, IPv4 or IPv6, into *out (an IPv4-mapped network as IPv4, the bits
// past the prefix cleared): 0, or -1 with *out unchanged. trusted_proxy and status_allow.
int config_parse_network(const char* text, trusted_net* out);
// The networks the status listener answers: the status_allow lines, else loopback alone.
const trusted_net* config_status_allow(int32_t* count);
void config_print_status_allow(FILE* out); // -t: one line per network in effect
// Whether requests get an id: a log directive named, request_id_header yes, or a block_page
// or error400_page that shows {request_id}.
int config_request_ids();
// Whether the request goes on with X-Request-ID: request_id_header yes, or unset with a log
// directive named.
int config_request_id_header(); // ADDRESS or ADDRESS/BITS, IPv4 or IPv6
void store_status_listen(const char* address, const char* port);
void store_backendip(const char* address);
void store_webserver(char** tokens, int token_count); // keyword first
void store_enable_sec_method(const char* value);
void store_max_url_length(const char* value);
void store_body_check_limit(const char* value);
void store_dns_expires(const char* value);
void store_shutdown_timeout(const char* value); // 0 to 86400 seconds
void store_workers(const char* value);          // 1 to CONF_MAX_WORKERS, or auto
void store_worker_cpus(const char* value);      // "0-3,6": CPU numbers and ranges
void store_user(const char* name);
void store_errorpage(const char* path);
// 0 to CONF_UPSTREAM_IDLE_MAX_CAP, and 1 to CONF_UPSTREAM_IDLE_TIMEOUT_CAP seconds.
void store_upstream_idle_max(const char* value);
void store_upstream_idle_timeout(const char* value);
void store_log_mask_names(char** tokens, int token_count); // keyword first
// Keyword first, as store_webserver.
void store_health_check(char** tokens, int token_count);

// check_action, exception and the block reply (conf_policy.cpp). Keyword first.
void store_check_action(char** tokens, int token_count);
void store_exception(char** tokens, int token_count);
void store_block_status(const char* value);
void store_block_location(const char* url);
// block_page and error400_page: the file's bytes into *page and *length.
void store_page_file(const char* keyword, const char* path, char** page, int32_t* length);
// conf_rules.cpp: rules_include, rules_unsupported, rules_body_memory, and check_action or
// exception lines that name "rules" or a rule id (1 when name is one of them, 0 otherwise).
void store_rules_include(const char* path);
void store_rules_cache(const char* path);
void store_rules_unsupported(const char* value);
void store_rules_body_memory(const char* value);
void store_rules_regex_budget(const char* value);
int store_rule_check_action(const char* name, uint8_t log);
int store_rule_exception(const char* kind, const char* text, const char* name);
void config_clear_rules();
void config_print_rule_actions(FILE* out);
void config_clear_policy();                 // frees and resets what the lines above set
int config_build_block_replies();           // 0, or -1 after the message; at the end of config_init
void config_print_check_actions(FILE* out); // -t: each check with its action and exceptions
// A message of a bad line (as every directive handler writes them): sets configerror.
[[gnu::format(printf, 1, 2)]] void config_fail(const char* format, ...);

// The pieces of config_init, for tests and the fuzzer.
// Splits line in place into at most max_tokens tokens; returns the count. Blanks separate
// tokens except inside a quoted stretch: a double or single quote that the same quote follows
// later on the line, up to that one. A quote with no partner is a character of its token, and
// the rest of the line belongs to that token. The line end and trailing blanks belong to no
// token. A token that begins with a double quote loses it, and a double quote that ends it;
// single quotes stay.
int config_split_line(char* line, char** tokens, int max_tokens);
// One piece of at most 511 characters. A piece that ends in a line feed ends its line; the
// next piece is on the next line (linenumber).
void config_handle_line(char* line);
void config_read_stream(FILE* f); // every line of f, as config_init reads its file
// The three SQL patterns in effect, one line each: the directive, where the text came from
// (the line, or built-in) and the text exactly as it was compiled.
void config_print_patterns(FILE* out);
// Frees what Config owns and sets every field that the file can set to its default, without
// the descriptor probe and without compiling the built-in patterns.
void config_clear();
// Where the messages go; standard error unless a test or the fuzzer points it elsewhere.
void config_set_error_stream(FILE* f);
// Compiles with caseless and dot-all; nullptr when it does not compile (error text and
// offset through the optional out-parameters).
pattern* Getpcompile(const char* text, int* error_offset = nullptr, char* error_text = nullptr,
                     size_t error_size = 0);
// 1 when the pattern matches subject[0, length), 0 when it does not. Fails closed: a match
// that ends in an error (limits reached) counts as a match. A null pattern never matches.
// With span, a match also reports where it lies: the span PCRE2 reports for the text as it
// stands, whatever form the pattern has; a match that ended in an error has no known place
// and reports [0, 0).
int pattern_match(const pattern* p, const char* subject, size_t length,
                  pattern_span* span = nullptr);
// Compiles text as it stands, without the faster equivalent form a known text gets: the
// reference the tests and the fuzzer compare the fast forms with.
pattern* pattern_compile_plain(const char* text);
void pattern_free(pattern* p); // nullptr is ignored
