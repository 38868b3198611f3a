// conf.cpp: the configuration file, its directives and checks, the defaults, the descriptor
// probe and the built-in attack patterns. Runs once, in the foreground, before the fork.
#include "conf.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

// Turns the configuration text into the global Config. config_init resets Config to its defaults,
// probes the descriptor limit, compiles the built-in patterns and then reads the file, where each
// line is split into tokens and handed to the store function of its directive. A store function
// reports a bad value with the current line number and sets the error flag, and reading goes on,
// so one run lists the errors of all lines before config_init fails. Settings that depend on the
// whole file are settled after the last line. All of this works on shared globals without locking.
config Config;
// The line being handled, for messages and for the *_sqlfilter_line fields, where 0 is reserved
// for a built-in pattern; counting therefore has to start at 1.
int32_t linenumber;
// Set to 1 by each reported error and not cleared by later good lines; config_init resets it just
// before it reads the file.
int configerror;

// The alternatives are joined by |, so one of them is enough: a single quote, a # or a -- anywhere
// in the text already matches.
const char* const conf_builtin_get_sql =
    R"re('|#|--|\bexec\b|\beval\b|\.\.|/\*|\b(and|or|union)\b.+?\bselect\b|\bdeclare\W+?@|\bupdate\b.+?\bset\b.+?=|\binsert\W+?into\b.+?\bvalues\b)re";
// Stricter than the pattern for the URL: a quote counts only when a comment sign or the word or
// follows it, with nothing but non-word characters between. The bounded gaps such as .{1,256}?
// limit how far apart the keywords may stand and how far the matcher searches.
const char* const conf_builtin_post_sql =
    R"re('\W*?(--|#|or\b|/\*)|\bexec\b|\beval\b|/\*.*?\*/|\b(and|or|union)\b.{1,256}?\bselect\b.{1,128}?\b(from|load_file)\b|\bdeclare\W+?@|\bupdate\b.{1,128}?\bset\b.{1,128}?=|\binsert\b.{1,64}?\binto\b.{1,128}?\bvalues\b)re";
// The body pattern without its first alternative, so a quote in a cookie does not match by itself.
const char* const conf_builtin_cookie_sql =
    R"re(\bexec\b|\beval\b|/\*.*?\*/|\b(and|or|union)\b.{1,256}?\bselect\b.{1,128}?\b(from|load_file)\b|\bdeclare\W+?@|\bupdate\b.{1,128}?\bset\b.{1,128}?=|\binsert\b.{1,64}?\binto\b.{1,128}?\bvalues\b)re";
// At least one character must stand between the brackets: "<b>" matches and "<>" does not. The
// second half catches text that closes one tag and opens another.
const char* const conf_builtin_xss = R"re(<.+?>|>.+?<)re";
// Looks for the percent-encoded spellings themselves, and for a semicolon in its plain form too.
const char* const conf_builtin_overflow = R"re((%5c|%00|;|%3b))re";
const char* const conf_builtin_upload =
    R"re(<%|<\?php|\beval\b|\$_(GET|POST|COOKIE|REQUEST|FILES|SERVER\b)|\$HTTP_|\bfile_put_contents\b|\bfwrite\b|<script.{1,128}?(runat|php).{0,128}?>)re";

namespace
{

// Credential names as substrings: "pass" alone covers password, passwd and passphrase; the
// longer ones stay for the reader who looks for them.
constexpr const char* builtin_mask_names[] = {"password", "passwd",  "pwd",        "pass", "secret",
                                              "token",    "session", "sessid",     "auth", "apikey",
                                              "api_key",  "api-key", "credential", "csrf", "xsrf"};

// Bounds both the array of probed descriptors and the loop that fills it; the two must stay equal.
constexpr int probe_limit = 60000;

uint32_t mask_names_serial = 0; // the last Config.log_mask_names_serial given
// The test is "longer than", so a path of exactly 256 characters is still accepted.
constexpr int max_attacklog_path = 256;
constexpr int max_filter_length = 511;
// Larger values in the file are lowered to this, not refused.
constexpr int max_url_length_cap = 4095;

FILE* error_stream = nullptr; // nullptr: standard error
bool line_continues = false;  // the last piece did not end its line: the next one goes on it

FILE* errors()
{
    // Looked up at each message, so a stream set with config_set_error_stream takes effect at
    // once.
    return error_stream != nullptr ? error_stream : stderr;
}

// Every message of a bad line goes through here: one line on the error stream, then the flag.
[[gnu::format(printf, 1, 2)]] void config_error(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(errors(), format, args);
    va_end(args);
    configerror = 1;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The decimal number at the start of text, as atoi reads it, but saturating instead of
// overflowing so that "99999999999" stays out of every range.
long long leading_number(const char* text)
{
    // Reads an optional sign and then digits, and stops at the first other character: "80abc"
    // gives 80 and "abc" gives 0. Callers that must refuse text without a number test the first
    // character themselves.
    const char* p = text;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    long long value = 0;
    while (is_digit(*p)) {
        // Once the value has reached LLONG_MAX / 100 further digits are skipped, so the
        // multiplication cannot overflow. The result is then no longer exact, but far larger than
        // the limits it is compared with.
        if (value < LLONG_MAX / 100)
            value = value * 10 + (*p - '0');
        p++;
    }
    return negative ? -value : value;
}

bool valid_port(const char* text)
{
    // Text without a leading number reads as 0 and so fails the lower bound.
    long long port = leading_number(text);
    return port >= 1 && port <= 65535;
}

// keyword names the directive when its argument is missing, value_name when the argument is wrong;
// the two differ for some directives. A bad value leaves the field as it was.
void store_yes_no(const char* keyword, const char* value_name, const char* value, uint8_t* field)
{
    if (value == nullptr) {
        config_error("Config ERROR (line %d): %s takes 1 argument\n", linenumber, keyword);
        return;
    }
    if (strcasecmp(value, "yes") == 0)
        *field = 1;
    else if (strcasecmp(value, "no") == 0)
        *field = 0;
    else
        config_error("Config ERROR (line %d): %s must be yes or no, not %s\n", linenumber,
                     value_name, value);
}

// Replaces one of the three SQL patterns that the file may name.
void store_filter(const char* keyword, const char* text, pattern** slot, int32_t* line)
{
    if (text == nullptr) {
        config_error("Config ERROR (line %d): %s takes 1 argument\n", linenumber, keyword);
        return;
    }
    size_t length = std::strlen(text);
    if (length < 1 || length > max_filter_length) {
        config_error("Config ERROR (line %d): %s length must less than 512, not %s\n", linenumber,
                     keyword, text);
        return;
    }
    int offset = 0;
    char message[256] = "";
    // Compiled before the old pattern is touched, so a pattern that fails leaves the slot with the
    // one it had.
    pattern* p = Getpcompile(text, &offset, message, sizeof message);
    if (p == nullptr) {
        // A typo must not switch the check off while the start reports success.
        config_error("Config ERROR (line %d): %s does not compile at offset %d: %s\n", linenumber,
                     keyword, offset, message);
        return;
    }
    // The slot owns its pattern, so the built-in one, or the one from an earlier line, is released
    // here. The line number stored with the new one lets config_print_patterns tell a configured
    // pattern from a built-in one.
    pattern_free(*slot);
    *slot = p;
    *line = linenumber;
}

void store_attacklog(const char* path)
{
    if (path == nullptr) {
        config_error("Config ERROR (line %d): attacklog takes 1 argument\n", linenumber);
        return;
    }
    if (std::strlen(path) > max_attacklog_path) {
        config_error("Config ERROR (line %d): invalid attacklog path %s\n", linenumber, path);
        return;
    }
    // The path points into the line buffer, which the next line overwrites, so Config needs a copy
    // of its own.
    char* copy = strdup(path);
    if (copy == nullptr) {
        config_error("Config ERROR (line %d): invalid attacklog path %s\n", linenumber, path);
        return;
    }
    // A repeated directive replaces the earlier path; without this the first copy would leak.
    std::free(Config.attacklog);
    Config.attacklog = copy;
}

// accesslog and debuglog: a path as attacklog takes it.
void store_log_path(const char* keyword, const char* path, char** slot)
{
    if (path == nullptr) {
        config_error("Config ERROR (line %d): %s takes 1 argument\n", linenumber, keyword);
        return;
    }
    // A path that is too long and a failed copy both become nullptr and share one message.
    char* copy = std::strlen(path) > max_attacklog_path ? nullptr : strdup(path);
    if (copy == nullptr) {
        config_error("Config ERROR (line %d): invalid %s path %s\n", linenumber, keyword, path);
        return;
    }
    std::free(*slot);
    *slot = copy;
    // Using one of the newer log directives also turns request ids on, and the id header as well
    // unless request_id_header decides otherwise.
    Config.log_directives = 1;
}

void store_attacklog_format(const char* value)
{
    // A missing argument fails both tests and ends in the error branch, so it needs no message of
    // its own.
    if (value != nullptr && strcasecmp(value, "text") == 0) {
        Config.attacklog_json = 0;
    } else if (value != nullptr && strcasecmp(value, "json") == 0) {
        Config.attacklog_json = 1;
    } else {
        config_error("Config ERROR (line %d): attacklog_format must be text or json\n", linenumber);
        return;
    }
    Config.log_directives = 1;
}

void clear_webserver(webserver_entry* w)
{
    // hostname_count says how many pointers are owned. Zeroing the entry afterwards makes a second
    // call harmless, since it then finds no names to free.
    for (int i = 0; i < w->hostname_count; i++)
        std::free(w->hostnames[i]);
    std::memset(w, 0, sizeof *w);
}

// The slot and connection tables are indexed by descriptor and sized by the probe, which stops
// at 60000 sockets: a higher limit (containers often allow 1048576) would let descriptors land
// past the tables, so the soft limit comes down to the table size.
void limit_descriptors(int max_fds)
{
    rlimit lim{};
    // Without a known limit nothing is changed; the start does not fail for it.
    if (getrlimit(RLIMIT_NOFILE, &lim) == -1)
        return;
    rlim_t want = static_cast<rlim_t>(max_fds);
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur <= want)
        return; // every descriptor already lands inside the tables
    // Only the soft limit changes: the hard limit goes back as getrlimit returned it.
    lim.rlim_cur = want;
    setrlimit(RLIMIT_NOFILE, &lim);
}

// Opens as many sockets as the process may; the count sizes every descriptor-indexed table.
int probe_max_fds()
{
    // The descriptors are remembered and closed only at the end. Closing each one at once would
    // make the kernel hand out the same number again, and the loop would never meet the limit.
    int* fds = static_cast<int*>(std::calloc(probe_limit, sizeof(int)));
    int count = 0;
    int recorded = 0;
    // The same result as a probe that could open nothing: a count of 0 plus the 5 spare entries.
    if (fds == nullptr)
        return 5;
    while (count < probe_limit) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd == -1) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fd == 0)
            continue; // 0 means no socket throughout; it stays open until start-up fills it
        fds[recorded++] = fd;
        count++;
    }
    for (int i = 0; i < recorded; i++)
        close(fds[i]);
    std::free(fds);
    // The 5 spare entries allow for descriptors that were open before the probe. With a soft limit
    // of 1024 and three descriptors open, 1021 sockets succeed, the result is 1026 and the limit
    // stays. With a limit of 1048576 the probe stops at 60000 and the soft limit comes down to
    // 60005.
    limit_descriptors(count + 5);
    return count + 5;
}

bool same_port_and_address(const sockaddr_area* a, const sockaddr_area* b)
{
    // The family decides which member of the union is valid, so it must match before a port or
    // address is compared. Ports stay in network byte order, which does not matter for equality.
    if (a->sa.sa_family != b->sa.sa_family)
        return false;
    if (a->sa.sa_family == AF_INET)
        return a->in.sin_port == b->in.sin_port && a->in.sin_addr.s_addr == b->in.sin_addr.s_addr;
    return a->in6.sin6_port == b->in6.sin6_port &&
           std::memcmp(&a->in6.sin6_addr, &b->in6.sin6_addr, sizeof a->in6.sin6_addr) == 0;
}

// A status address that is also a proxy address would make one of the two fail to bind, or,
// across a reload, hand the proxy's socket to the status listener.
int config_status_overlaps_listen()
{
    for (int i = 0; i < Config.status_listen_count; i++) {
        const sockaddr_area* s = &Config.status_listen[i];
        for (int j = 0; j < Config.listen_count; j++) {
            if (same_port_and_address(s, &Config.listen[j])) {
                // sin_port lies at the same offset as sin6_port, so the IPv4 member gives the
                // right port for an IPv6 address too.
                std::fprintf(errors(),
                             "Config ERROR: status_listen on port %u is also a listen address\n",
                             static_cast<unsigned>(ntohs(s->in.sin_port)));
                return -1;
            }
        }
    }
    return 0;
}

void warn_without_jit()
{
    // Covers all six patterns, but the first one without JIT ends the loop, so the warning appears
    // once and not six times. It is a warning only and does not set configerror.
    const pattern* slots[] = {Config.get_sqlfilter, Config.post_sqlfilter,  Config.cookie_sqlfilter,
                              Config.xss_filter,    Config.overflow_filter, Config.upload_filter};
    for (const pattern* p : slots) {
        if (p != nullptr && p->jit == 0) {
            std::fprintf(errors(), "WARNING: the regular expression library has no JIT here; "
                                   "the attack checks run in its interpreter\n");
            return;
        }
    }
}

} // namespace

void config_fail(const char* format, ...)
{
    // Does what config_error does, but can be called from other source files. The message is
    // written as given, so the caller supplies the line feed.
    va_list args;
    va_start(args, format);
    std::vfprintf(errors(), format, args);
    va_end(args);
    configerror = 1;
}

void config_set_error_stream(FILE* f)
{
    // The stream is borrowed: it is not closed here and must stay open for as long as it is set.
    // nullptr goes back to standard error.
    error_stream = f;
}

void config_clear()
{
    // What Config owns is released first, because webserver_count is needed to find the entries
    // and is zeroed further down. On the first call the global is still all zero, so there are no
    // entries to walk and no strings to free.
    for (int i = 0; i < Config.webserver_count; i++)
        clear_webserver(&Config.webserver[i]);
    std::free(Config.attacklog);
    std::free(Config.accesslog);
    std::free(Config.debuglog);
    Config.accesslog = nullptr;
    Config.debuglog = nullptr;
    Config.attacklog_json = 0;
    Config.log_directives = 0;
    // 2 means that the file has not decided; config_request_id_header then follows the log
    // directives. The directive itself stores 0 or 1.
    Config.request_id_header = 2;
    std::free(Config.errorpage);
    std::free(Config.health_path);
    Config.health_path = nullptr;
    Config.health_interval = 0;
    Config.health_fall = 0;
    Config.health_rise = 0;
    Config.health_status = 0;
    pattern* slots[] = {Config.get_sqlfilter, Config.post_sqlfilter,  Config.cookie_sqlfilter,
                        Config.xss_filter,    Config.overflow_filter, Config.upload_filter};
    for (pattern* p : slots)
        pattern_free(p);
    Config.get_sqlfilter = Config.post_sqlfilter = Config.cookie_sqlfilter = nullptr;
    Config.xss_filter = Config.overflow_filter = Config.upload_filter = nullptr;
    // 0 marks a built-in pattern for config_print_patterns.
    Config.get_sqlfilter_line = Config.post_sqlfilter_line = Config.cookie_sqlfilter_line = 0;

    std::memset(Config.listen, 0, sizeof Config.listen);
    std::memset(Config.listen_proxy_protocol, 0, sizeof Config.listen_proxy_protocol);
    Config.listen_count = 0;
    std::memset(Config.trusted_proxy, 0, sizeof Config.trusted_proxy);
    Config.trusted_proxy_count = 0;
    std::memset(Config.status_allow, 0, sizeof Config.status_allow);
    Config.status_allow_count = 0;
    std::memset(Config.status_listen, 0, sizeof Config.status_listen);
    Config.status_listen_count = 0;
    std::memset(Config.webserver, 0, sizeof Config.webserver);
    Config.webserver_count = 0;
    std::memset(&Config.backendip, 0, sizeof Config.backendip);
    Config.backendip.in.sin_family = AF_INET;
    Config.backendip.in.sin_addr.s_addr = htonl(INADDR_ANY);
    // The address above is a default; this flag tells it apart from one that the file gave, even
    // if both are the same.
    Config.backendip_set = 0;
    Config.enable_dns_caching = 1;
    // In seconds, while the dns_expires directive takes hours: the default is one hour.
    Config.dns_expires = 3600;
    Config.shutdown_timeout = 10;
    Config.workers = 1;
    Config.worker_cpu_count = 0;
    Config.upstream_idle_max = CONF_UPSTREAM_IDLE_MAX_DEFAULT;
    Config.upstream_idle_timeout = CONF_UPSTREAM_IDLE_TIMEOUT_DEFAULT;
    // Without a user directive the process keeps the identity it was started with.
    Config.uid = getuid();
    Config.gid = getgid();

    Config.attacklog = nullptr;
    Config.errorpage = nullptr;
    Config.errorpage_length = 0;
    Config.enable_debug = 0;
    Config.enable_sessions = 1;

    Config.max_url_length = 4096;
    Config.body_check_limit = CONF_BODY_CHECK_DEFAULT;
    Config.enable_sec_error = 1;
    Config.enable_sec_method = 1;
    Config.enable_sec_getsql = 1;
    Config.enable_sec_postsql = 1;
    Config.enable_sec_cookiesql = 1;
    Config.enable_sec_xss = 0;
    Config.enable_sec_overflow = 0;
    Config.enable_sec_upload = 0;

    std::memset(Config.log_mask_names, 0, sizeof Config.log_mask_names);
    Config.log_mask_name_count = 0;
    // Nothing here checks sizes: a name added to the built-in list must fit a slot with its
    // terminator, and the list must not exceed CONF_MAX_MASK_NAMES.
    for (const char* name : builtin_mask_names)
        std::strcpy(Config.log_mask_names[Config.log_mask_name_count++], name);
    Config.log_mask_names_given = 0;
    // The counter lives outside Config and is not reset with it, so each new list gets a number
    // that differs from the one before, and a holder of the old number can tell that the names
    // changed.
    Config.log_mask_names_serial = ++mask_names_serial;
    config_clear_policy();
}

int parse_ip(const char* text, int length, sockaddr_area* address, int port)
{
    // Returns 0, or -1 with *address untouched, since the target is written only after the
    // conversion has succeeded. A colon within the first length characters selects IPv6, anything
    // else is tried as IPv4.
    if (text == nullptr)
        return -1;
    if (length > 0 && std::memchr(text, ':', static_cast<size_t>(length)) != nullptr) {
        // Longer than any IPv6 text: it cannot convert, and the copy stays bounded.
        char copy[INET6_ADDRSTRLEN + 2];
        const char* start = text;
        size_t n = 0;
        if (text[0] == '[' && text[length - 1] == ']') {
            if (text[length] != '\0')
                return -1; // text follows the closing bracket
            start = text + 1;
            // The brackets are left out: "[::1]" has length 5 and 3 characters are copied.
            n = static_cast<size_t>(length) - 2;
            if (n >= sizeof copy)
                return -1;
        } else {
            // Without brackets the text is taken up to its terminator, and the scan gives up once
            // the copy would have no room for the closing zero.
            while (n < sizeof copy && start[n] != '\0')
                n++;
            if (n == sizeof copy)
                return -1;
        }
        std::memcpy(copy, start, n);
        copy[n] = '\0';
        in6_addr a6{};
        if (inet_pton(AF_INET6, copy, &a6) != 1)
            return -1;
        // Clearing the whole union also sets the flow and scope fields to zero and leaves no bytes
        // of an earlier address behind.
        std::memset(address, 0, sizeof *address);
        address->in6.sin6_family = AF_INET6;
        address->in6.sin6_port = htons(static_cast<uint16_t>(port));
        address->in6.sin6_addr = a6;
        return 0;
    }
    in_addr_t a4 = inet_addr(text);
    if (a4 == INADDR_NONE)
        return -1;
    std::memset(address, 0, sizeof *address);
    address->in.sin_family = AF_INET;
    address->in.sin_port = htons(static_cast<uint16_t>(port));
    address->in.sin_addr.s_addr = a4;
    return 0;
}

void store_listen(const char* address, const char* port, const char* option)
{
    // A comment may follow the two arguments, as it always could.
    if (option != nullptr && option[0] != '#' && std::strcmp(option, "proxy_protocol") != 0) {
        config_error("Config ERROR (line %d): unknown listen option %s (proxy_protocol is the one "
                     "known)\n",
                     linenumber, option);
        return;
    }
    if (address == nullptr || port == nullptr) {
        config_error("Config ERROR (line %d): listen takes 2 argument\n", linenumber);
        return;
    }
    if (!valid_port(port)) {
        config_error("Config ERROR (line %d): invalid port %s\n", linenumber, port);
        return;
    }
    if (Config.listen_count >= CONF_MAX_LISTEN) {
        config_error("Config ERROR (line %d): Too many listen declarations, maximum is %d\n",
                     linenumber, CONF_MAX_LISTEN);
        return;
    }
    int length = static_cast<int>(std::strlen(address));
    // Parses straight into the first free slot. The slot counts only once listen_count is raised
    // below, so a failed address leaves the list unchanged.
    if (parse_ip(address, length, &Config.listen[Config.listen_count],
                 static_cast<int>(leading_number(port))) == -1) {
        config_error("Config ERROR (line %d): invalid listen IP address %s\n", linenumber, address);
        return;
    }
    // Compared again because option may also be the start of a comment, which passed the check
    // above but must not turn the protocol on.
    Config.listen_proxy_protocol[Config.listen_count] =
        option != nullptr && std::strcmp(option, "proxy_protocol") == 0 ? 1 : 0;
    Config.listen_count++;
}

int config_request_ids()
{
    // A block page that shows the id needs one for every request it may answer.
    return Config.request_id_header == 1 || Config.log_directives ||
           Config.block_reply_ids.count > 0 || Config.bad_request_reply_ids.count > 0;
}

int config_request_id_header()
{
    // 1 is an explicit yes. 2, the default, follows the log directives. An explicit no gives 0
    // here even when config_request_ids still asks for ids for the logs or the block page.
    return Config.request_id_header == 1 ||
           (Config.request_id_header == 2 && Config.log_directives);
}

int config_parse_network(const char* network, trusted_net* out)
{
    // Accepts ADDRESS or ADDRESS/BITS for both families. The result is built in a local and copied
    // to *out only when everything has passed, so a failed call leaves *out alone.
    char text[INET6_ADDRSTRLEN + 8];
    const char* slash = std::strchr(network, '/');
    size_t address_len =
        slash != nullptr ? static_cast<size_t>(slash - network) : std::strlen(network);
    trusted_net net{};
    // Keeps the copy inside text and refuses an empty address, such as "/8".
    bool ok = address_len > 0 && address_len < sizeof text;
    if (ok) {
        std::memcpy(text, network, address_len);
        text[address_len] = '\0';
        if (inet_pton(AF_INET, text, net.address) == 1)
            net.family = AF_INET;
        else if (inet_pton(AF_INET6, text, net.address) == 1)
            net.family = AF_INET6;
        else
            ok = false;
    }
    // Without a slash the full width applies, so a plain address means that one host.
    int bits = net.family == AF_INET ? 32 : 128;
    if (ok && slash != nullptr) {
        const char* p = slash + 1;
        size_t digits = std::strlen(p);
        // The digits are checked before they are read, so signs, blanks and trailing text are
        // refused, and three digits cannot overflow the number.
        ok = digits >= 1 && digits <= 3 && std::strspn(p, "0123456789") == digits;
        bits = ok ? static_cast<int>(leading_number(p)) : 0;
        ok = ok && bits <= (net.family == AF_INET ? 32 : 128);
    }
    // An IPv4-mapped network is an IPv4 one: peers are compared in that form.
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (ok && net.family == AF_INET6 && bits >= 96 &&
        std::memcmp(net.address, mapped, sizeof mapped) == 0) {
        net.family = AF_INET;
        std::memmove(net.address, net.address + 12, 4);
        // The rest is zeroed so that the entry looks like one that was written as IPv4.
        std::memset(net.address + 4, 0, 12);
        bits -= 96;
    }
    if (!ok)
        return -1;
    net.bits = static_cast<uint8_t>(bits);
    for (int i = 0; i < 16; i++) {
        int keep = bits - i * 8;
        uint8_t mask = keep >= 8 ? 0xff : keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
        net.address[i] &= mask;
    }
    *out = net;
    return 0;
}

void store_trusted_proxy(const char* network)
{
    if (network == nullptr) {
        config_error("Config ERROR (line %d): trusted_proxy takes 1 argument\n", linenumber);
        return;
    }
    if (Config.trusted_proxy_count >= CONF_MAX_TRUSTED_PROXIES) {
        config_error("Config ERROR (line %d): Too many trusted_proxy declarations, maximum is %d\n",
                     linenumber, CONF_MAX_TRUSTED_PROXIES);
        return;
    }
    trusted_net net{};
    if (config_parse_network(network, &net) == -1) {
        config_error("Config ERROR (line %d): invalid trusted_proxy %s (ADDRESS or "
                     "ADDRESS/BITS)\n",
                     linenumber, network);
        return;
    }
    // Stored only after the count check above and a successful parse, so the array holds no
    // half-read entries.
    Config.trusted_proxy[Config.trusted_proxy_count++] = net;
}

void store_status_allow(const char* network)
{
    if (network == nullptr) {
        config_error("Config ERROR (line %d): status_allow takes 1 argument\n", linenumber);
        return;
    }
    if (Config.status_allow_count >= CONF_MAX_STATUS_ALLOW) {
        config_error("Config ERROR (line %d): Too many status_allow declarations, maximum is %d\n",
                     linenumber, CONF_MAX_STATUS_ALLOW);
        return;
    }
    trusted_net net{};
    if (config_parse_network(network, &net) == -1) {
        config_error("Config ERROR (line %d): invalid status_allow %s (ADDRESS or "
                     "ADDRESS/BITS)\n",
                     linenumber, network);
        return;
    }
    Config.status_allow[Config.status_allow_count++] = net;
}

// Loopback alone, so that a status listener bound to a public address by mistake shows
// nothing to the networks it reaches.
constexpr trusted_net status_allow_loopback[] = {
    {AF_INET,  8,   {127}                                           },
    {AF_INET6, 128, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
};

const trusted_net* config_status_allow(int32_t* count)
{
    if (Config.status_allow_count > 0) {
        *count = Config.status_allow_count;
        return Config.status_allow;
    }
    *count = 2;
    // The count of 2 set just above is written by hand and must follow the table when an entry is
    // added or removed.
    return status_allow_loopback;
}

void config_print_status_allow(FILE* out)
{
    int32_t count = 0;
    // Asks the same function that supplies the list in force, so the default is printed too when
    // the file names no network.
    const trusted_net* nets = config_status_allow(&count);
    const char* origin = Config.status_allow_count > 0 ? "" : " (default: loopback only)";
    for (int32_t i = 0; i < count; i++) {
        char text[INET6_ADDRSTRLEN];
        if (inet_ntop(nets[i].family, nets[i].address, text, sizeof text) == nullptr)
            continue;
        std::fprintf(out, "status_allow %s/%d%s\n", text, nets[i].bits, origin);
    }
}

void store_status_listen(const char* address, const char* port)
{
    if (address == nullptr || port == nullptr) {
        config_error("Config ERROR (line %d): status_listen takes 2 arguments\n", linenumber);
        return;
    }
    if (!valid_port(port)) {
        config_error("Config ERROR (line %d): invalid port %s\n", linenumber, port);
        return;
    }
    if (Config.status_listen_count >= CONF_MAX_STATUS_LISTEN) {
        config_error("Config ERROR (line %d): Too many status_listen declarations, maximum is %d\n",
                     linenumber, CONF_MAX_STATUS_LISTEN);
        return;
    }
    // The next free slot, filled in place; it becomes part of the list only when the count is
    // raised at the end.
    sockaddr_area* to = &Config.status_listen[Config.status_listen_count];
    int length = static_cast<int>(std::strlen(address));
    if (parse_ip(address, length, to, static_cast<int>(leading_number(port))) == -1) {
        config_error("Config ERROR (line %d): invalid status_listen IP address %s\n", linenumber,
                     address);
        return;
    }
    Config.status_listen_count++;
}

void store_backendip(const char* address)
{
    if (address == nullptr) {
        config_error("Config ERROR (line %d): backendip takes 1 argument\n", linenumber);
        return;
    }
    // The port is stored as 0, since the directive takes an address only. A failed parse leaves
    // the earlier address in place.
    if (parse_ip(address, static_cast<int>(std::strlen(address)), &Config.backendip, 0) == -1) {
        config_error("Config ERROR (line %d): invalid backendip address %s\n", linenumber, address);
        return;
    }
    Config.backendip_set = 1;
}

namespace
{
// A whole decimal number from low to high, or -1.
long long bounded_number(const char* text, long long low, long long high)
{
    // strtoll would skip blanks and accept a sign; asking for a digit first refuses both and also
    // empty text. Since -1 is the failure value, low must not be negative.
    if (text == nullptr || !is_digit(text[0]))
        return -1;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    long long n = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || n < low || n > high)
        return -1;
    return n;
}
} // namespace

void store_health_check(char** tokens, int token_count)
{
    // Counts the words after the directive up to a comment. "health_check 10 3 2 /ping 200 # web"
    // gives 5: interval 10, fall 3, rise 2, the path and the expected status.
    int args = 0; // a comment ends the line's arguments, as for webserver
    while (args + 1 < token_count && tokens[args + 1][0] != '#')
        args++;
    // The path and the status come as a pair, so 4 arguments are an error.
    if (args != 3 && args != 5) {
        config_error("Config ERROR (line %d): health_check takes 3 or 5 arguments\n", linenumber);
        return;
    }
    // A day bounds the interval and a thousand the counts: larger values are typing errors.
    long long interval = bounded_number(tokens[1], 1, 86400);
    long long fall = bounded_number(tokens[2], 1, 1000);
    long long rise = bounded_number(tokens[3], 1, 1000);
    if (interval == -1 || fall == -1 || rise == -1) {
        config_error("Config ERROR (line %d): invalid health_check interval, fall or rise\n",
                     linenumber);
        return;
    }
    char* path = nullptr;
    long long status = 0;
    if (args == 5) {
        const char* p = tokens[4];
        size_t length = std::strlen(p);
        // The path must start with a slash and hold printable ASCII only. Blanks, control bytes
        // and bytes past 0x7f are refused whether char is signed or not.
        bool printable = length > 0 && length <= CONF_MAX_HEALTH_PATH && p[0] == '/';
        for (size_t i = 0; i < length && printable; i++)
            printable = p[i] > ' ' && p[i] < 127;
        status = bounded_number(tokens[5], 100, 599);
        if (!printable || status == -1) {
            config_error("Config ERROR (line %d): invalid health_check path or status\n",
                         linenumber);
            return;
        }
        path = strdup(p);
        if (path == nullptr) {
            config_error("Config ERROR (line %d): invalid health_check path or status\n",
                         linenumber);
            return;
        }
    }
    // Config changes only here, after every argument has passed, so a bad line cannot leave half
    // of its values. With 3 arguments path is nullptr and status 0, which also removes a path set
    // by an earlier line.
    std::free(Config.health_path);
    Config.health_path = path;
    Config.health_interval = static_cast<int32_t>(interval);
    Config.health_fall = static_cast<int32_t>(fall);
    Config.health_rise = static_cast<int32_t>(rise);
    Config.health_status = static_cast<int32_t>(status);
}

void store_webserver(char** tokens, int token_count)
{
    // The count includes the directive itself, so 3 tokens are an address and a port.
    if (token_count < 3) {
        config_error("Config ERROR (line %d): webserver takes 2 arguments\n", linenumber);
        return;
    }
    const char* address = tokens[1];
    const char* port = tokens[2];
    if (!valid_port(port)) {
        config_error("Config ERROR (line %d): Invalid webserver port %s\n", linenumber, port);
        return;
    }
    if (Config.webserver_count >= CONF_MAX_WEBSERVERS) {
        config_error("Config ERROR (line %d): too many webserver directives, maximum is %d\n",
                     linenumber, CONF_MAX_WEBSERVERS);
        return;
    }
    webserver_entry* w = &Config.webserver[Config.webserver_count];
    // Starts from an empty slot, so hostname_count is 0 before names are added.
    clear_webserver(w);
    if (parse_ip(address, static_cast<int>(std::strlen(address)), &w->addr,
                 static_cast<int>(leading_number(port))) == -1) {
        config_error("Config ERROR (line %d): Invalid webserver IP address %s\n", linenumber,
                     address);
        return;
    }
    // The words after the port are host names, up to a comment; an entry without names is allowed.
    for (int i = 3; i < token_count && tokens[i][0] != '#'; i++) {
        if (w->hostname_count >= CONF_MAX_HOSTNAMES) {
            config_error("Config ERROR (line %d): Too many webserver host names specified\n",
                         linenumber);
            // Frees the names copied so far. The entry has not been counted yet, so config_clear
            // would not reach them.
            clear_webserver(w);
            return;
        }
        char* copy = strdup(tokens[i]);
        if (copy == nullptr) {
            config_error("Config ERROR (line %d): Too many webserver host names specified\n",
                         linenumber);
            clear_webserver(w);
            return;
        }
        w->hostnames[w->hostname_count++] = copy;
    }
    // The entry becomes visible only now, complete with its address and names.
    Config.webserver_count++;
}

void store_enable_sec_method(const char* value)
{
    store_yes_no("enable_sec_method", "enable_sec_method", value, &Config.enable_sec_method);
}

void store_max_url_length(const char* value)
{
    if (value == nullptr) {
        config_error("Config ERROR (line %d): max_url_length takes 1 argument\n", linenumber);
        return;
    }
    long long n = leading_number(value);
    // leading_number gives 0 for text that is no number, and 0 is a valid size, so the first
    // character has to be checked as well. This also refuses a sign.
    if (!is_digit(value[0]) || n < 0) {
        config_error("Config ERROR (line %d): invalid max_url_length size %s\n", linenumber, value);
        return;
    }
    // Too large a value is lowered and not reported: 10000 becomes 4095. body_check_limit, by
    // contrast, refuses values out of its range.
    Config.max_url_length = n > max_url_length_cap ? max_url_length_cap : static_cast<int32_t>(n);
}

void store_body_check_limit(const char* value)
{
    if (value == nullptr) {
        config_error("Config ERROR (line %d): body_check_limit takes 1 argument\n", linenumber);
        return;
    }
    long long n = leading_number(value);
    // Both bounds are inclusive, and a value outside them is an error that leaves the earlier
    // limit in force.
    if (!is_digit(value[0]) || n < CONF_BODY_CHECK_MIN || n > CONF_BODY_CHECK_MAX) {
        config_error("Config ERROR (line %d): invalid body_check_limit %s\n", linenumber, value);
        return;
    }
    Config.body_check_limit = static_cast<int32_t>(n);
}

void store_dns_expires(const char* value)
{
    if (value == nullptr) {
        config_error("Config ERROR (line %d): dns_expires takes 1 argument\n", linenumber);
        return;
    }
    long long hours = leading_number(value);
    // Seconds must fit the 32-bit field; a larger value would wrap to a short or negative age.
    if (!is_digit(value[0]) || hours < 0 || hours > INT32_MAX / 3600) {
        config_error("Config ERROR (line %d): invalid dns_expires %s\n", linenumber, value);
        return;
    }
    // INT32_MAX / 3600 is 596523, and 596523 * 3600 = 2147482800 still fits.
    Config.dns_expires = static_cast<int32_t>(hours * 3600);
}

void store_shutdown_timeout(const char* value)
{
    if (value == nullptr) {
        config_error("Config ERROR (line %d): shutdown_timeout takes 1 argument\n", linenumber);
        return;
    }
    char* end = nullptr;
    // Cleared so that errno after strtoll speaks of this conversion only. The check on the first
    // character refuses negative values, and 0 is accepted.
    errno = 0;
    long long seconds = std::strtoll(value, &end, 10);
    // A day bounds it: a drain that waits longer is a stop that never comes.
    if (!is_digit(value[0]) || errno != 0 || *end != '\0' || seconds > 86400) {
        config_error("Config ERROR (line %d): invalid shutdown_timeout %s\n", linenumber, value);
        return;
    }
    Config.shutdown_timeout = static_cast<int32_t>(seconds);
}

void store_workers(const char* value)
{
    if (value == nullptr) {
        config_error("Config ERROR (line %d): workers takes 1 argument\n", linenumber);
        return;
    }
    if (std::strcmp(value, "auto") == 0) {
        // The CPUs this process may run on, which a container or taskset may narrow.
        cpu_set_t set;
        CPU_ZERO(&set);
        // If the affinity cannot be read, one worker is assumed. The next line keeps the result
        // between 1 and CONF_MAX_WORKERS, however many CPUs there are.
        int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
        Config.workers = n < 1 ? 1 : n > CONF_MAX_WORKERS ? CONF_MAX_WORKERS : n;
        return;
    }
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(value, &end, 10);
    // The whole text must be a number, so "4x" is refused and not read as 4.
    if (!is_digit(value[0]) || errno != 0 || *end != '\0' || n < 1 || n > CONF_MAX_WORKERS) {
        config_error("Config ERROR (line %d): invalid workers %s (1 to %d, or auto)\n", linenumber,
                     value, CONF_MAX_WORKERS);
        return;
    }
    Config.workers = static_cast<int32_t>(n);
}

void store_worker_cpus(const char* value)
{
    if (value == nullptr) {
        config_error("Config ERROR (line %d): worker_cpus takes 1 argument\n", linenumber);
        return;
    }
    // Takes a comma list of CPU numbers and ranges: "0-3,8" stores 0, 1, 2, 3, 8 and a count of 5.
    // The order is kept and a CPU may appear more than once.
    int count = 0;
    const char* p = value;
    for (;;) {
        char* end = nullptr;
        long first = is_digit(*p) ? std::strtol(p, &end, 10) : -1;
        long last = first;
        // first is tested before end is read, because end is still nullptr when no number was
        // found.
        if (first != -1 && *end == '-') {
            p = end + 1;
            last = is_digit(*p) ? std::strtol(p, &end, 10) : -1;
        }
        // The order of the tests matters: first < 0 comes before *end is read, and last is known
        // to be below CPU_SETSIZE before the sum is formed, so neither a null pointer nor an
        // overflow is reached. "3-" and "5-2" fail on last < first.
        if (first < 0 || last < first || last >= CPU_SETSIZE ||
            count + (last - first + 1) > CONF_MAX_WORKER_CPUS || (*end != ',' && *end != '\0')) {
            config_error("Config ERROR (line %d): invalid worker_cpus %s\n", linenumber, value);
            return;
        }
        // The test above has made sure that the whole range fits the array, so the loop needs no
        // check of its own.
        for (long cpu = first; cpu <= last; cpu++)
            Config.worker_cpus[count++] = static_cast<int16_t>(cpu);
        if (*end == '\0')
            break;
        // Steps over the comma. A list that ends in one comes back with no digit at p and is
        // refused.
        p = end + 1;
    }
    // Set only after the whole list has been read, so a bad list leaves the earlier count in
    // place.
    Config.worker_cpu_count = count;
}

// A whole number from min to max, or -1 (message written) for anything else.
static long long conf_bounded_number(const char* directive, const char* value, long long min,
                                     long long max)
{
    if (value == nullptr) {
        config_error("Config ERROR (line %d): %s takes 1 argument\n", linenumber, directive);
        return -1;
    }
    char* end = nullptr;
    // Reset because strtoll reports overflow only through errno and leaves an old value standing
    // on success.
    errno = 0;
    long long n = std::strtoll(value, &end, 10);
    if (!is_digit(value[0]) || errno != 0 || *end != '\0' || n < min || n > max) {
        config_error("Config ERROR (line %d): invalid %s %s\n", linenumber, directive, value);
        return -1;
    }
    return n;
}

void store_upstream_idle_max(const char* value)
{
    long long n = conf_bounded_number("upstream_idle_max", value, 0, CONF_UPSTREAM_IDLE_MAX_CAP);
    // Failure is -1 and has already been reported. 0 is a legal value for this directive, so the
    // test must let it through.
    if (n >= 0)
        Config.upstream_idle_max = static_cast<int32_t>(n);
}

void store_upstream_idle_timeout(const char* value)
{
    long long n =
        conf_bounded_number("upstream_idle_timeout", value, 1, CONF_UPSTREAM_IDLE_TIMEOUT_CAP);
    // The lower bound is 1 here, so only the failure value is filtered out.
    if (n >= 0)
        Config.upstream_idle_timeout = static_cast<int32_t>(n);
}

void store_log_mask_names(char** tokens, int token_count)
{
    if (token_count < 2) {
        config_error("Config ERROR (line %d): log_mask_names takes 1 or more names\n", linenumber);
        return;
    }
    // The first line replaces the built-in list, so that an operator can also narrow it;
    // further lines add to the list.
    if (!Config.log_mask_names_given) {
        // The flag remembers that the built-in list is gone, so a second log_mask_names line does
        // not empty the list again.
        Config.log_mask_names_given = 1;
        Config.log_mask_name_count = 0;
    }
    for (int i = 1; i < token_count; i++) {
        const char* name = tokens[i];
        size_t length = std::strlen(name);
        // A slot holds the name and its terminator, so the length must stay below the slot size.
        if (length == 0 || length >= CONF_MASK_NAME_SIZE) {
            config_error("Config ERROR (line %d): invalid log_mask_names name %s\n", linenumber,
                         name);
            return;
        }
        if (Config.log_mask_name_count == CONF_MAX_MASK_NAMES) {
            config_error("Config ERROR (line %d): log_mask_names takes at most %d names\n",
                         linenumber, CONF_MAX_MASK_NAMES);
            return;
        }
        // A new number for each stored name, so a change to the list is visible even when the
        // count of names ends up the same.
        Config.log_mask_names_serial = ++mask_names_serial;
        char* slot = Config.log_mask_names[Config.log_mask_name_count++];
        // Runs to k == length to copy the terminator as well. Capital letters are stored in lower
        // case, like the built-in names: 'A' is 0x41 and becomes 0x61.
        for (size_t k = 0; k <= length; k++)
            slot[k] =
                name[k] >= 'A' && name[k] <= 'Z' ? static_cast<char>(name[k] | 0x20) : name[k];
    }
}

void store_user(const char* name)
{
    if (name == nullptr) {
        config_error("Config ERROR (line %d): user takes one argument\n", linenumber);
        return;
    }
    passwd* pw = getpwnam(name);
    if (pw == nullptr) {
        config_error("Config ERROR (line %d): user %s does not exist\n", linenumber, name);
        return;
    }
    // getpwnam returns storage that a later call may overwrite, so the numbers are copied at once.
    // The group is the user's primary one; a group cannot be named separately.
    Config.uid = pw->pw_uid;
    Config.gid = pw->pw_gid;
}

void store_errorpage(const char* path)
{
    if (path == nullptr) {
        config_error("Config ERROR (line %d): errorpage takes 1 argument\n", linenumber);
        return;
    }
    struct stat st {
    };
    int fd = -1;
    if (stat(path, &st) == -1 || (fd = open(path, O_RDONLY | O_CLOEXEC)) == -1) {
        // errno is saved first, because writing the message could change it.
        int saved = errno;
        config_error("Config ERROR (line %d): Unable to open errorpage %s, %s\n", linenumber, path,
                     std::strerror(saved));
        return;
    }
    // The length field is 32 bits; a larger page could not be sent anyway.
    if (st.st_size < 0 || st.st_size > INT32_MAX) {
        close(fd);
        config_error("Config ERROR (line %d): Unable to read errorpage %s\n", linenumber, path);
        return;
    }
    auto size = static_cast<size_t>(st.st_size);
    // An empty file still gets a block of one byte, so an errorpage of length 0 is distinct from
    // having none, where the pointer is nullptr.
    char* page = static_cast<char*>(std::malloc(size > 0 ? size : 1));
    if (page == nullptr) {
        close(fd);
        config_error("Config ERROR (line %d): Unable to read errorpage %s\n", linenumber, path);
        return;
    }
    std::free(Config.errorpage);
    Config.errorpage = page;
    Config.errorpage_length = static_cast<int32_t>(size);
    size_t got = 0;
    // read may return less than was asked for, so it is repeated until the size from stat is
    // reached. A return of 0 means that the file is shorter than stat said.
    while (got < size) {
        ssize_t n = read(fd, page + got, size - got);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    // A page that was not read completely counts as an error, so config_init fails and the partly
    // filled block is not put to use.
    if (got < size)
        config_error("Config ERROR (line %d): Unable to read errorpage %s\n", linenumber, path);
}

int config_split_line(char* line, char** tokens, int max_tokens)
{
    // A quote that nothing closes would take the line feed into its token otherwise, and a
    // pattern with one quote character, as the built-in ones have, would silently end in "\n".
    size_t length = std::strlen(line);
    // Trimming here also removes a CR before the line feed, so files with either line ending work.
    while (length > 0 && is_space(line[length - 1]))
        line[--length] = '\0';
    int count = 0;
    bool in_token = false;
    char quote = 0; // the quote character of the quoted stretch we are in
    // Splits in place: blanks become terminators and tokens point into line, so they are valid
    // only while the caller keeps that buffer unchanged. A quoted stretch may hold blanks:
    // get_sqlfilter "a b" gives two tokens, the second being a b.
    for (char* p = line; *p != '\0'; p++) {
        if (quote != 0) {
            // The quoted stretch ends here but the token does not; it goes on to the next blank.
            if (*p == quote)
                quote = 0;
            continue;
        }
        if (is_space(*p)) {
            *p = '\0';
            in_token = false;
            continue;
        }
        if (!in_token) {
            in_token = true;
            // Tokens beyond max_tokens are still cut off with a terminator, but they are not
            // recorded.
            if (count < max_tokens)
                tokens[count++] = p;
        }
        if (*p == '"' || *p == '\'') {
            if (std::strchr(p + 1, *p) == nullptr)
                break;  // a lone quote: it and the rest of the line stay in this token
            quote = *p; // only its own kind closes it: "it's" is one quoted stretch
        }
    }
    for (int i = 0; i < count; i++) {
        // Only double quotes are taken off, and only when they open the token. Single quotes stay
        // part of the text, which matters for patterns that search for them.
        if (tokens[i][0] != '"')
            continue;
        tokens[i]++;
        size_t n = std::strlen(tokens[i]);
        // The length is taken after the opening quote was skipped, so a token that was one quote
        // alone is now empty, and the check keeps the index from going below zero.
        if (n > 0 && tokens[i][n - 1] == '"')
            tokens[i][n - 1] = '\0';
    }
    return count;
}

void config_handle_line(char* line)
{
    // fgets delivers a long line in pieces, and only the first piece may advance the number, or
    // the messages after it would name the wrong line.
    if (!line_continues)
        linenumber++;
    size_t length = std::strlen(line);
    // Must be worked out before the split, which strips the line feed from the buffer.
    line_continues = length > 0 && line[length - 1] != '\n';
    char* tokens[CONF_MAX_TOKENS];
    int count = 0;
    // A comment in the first column is skipped without splitting. A comment after blanks is split
    // and then dropped by the test on its first token.
    if (line[0] != '#' && line[0] != '\r' && line[0] != '\n')
        count = config_split_line(line, tokens, CONF_MAX_TOKENS);
    if (count > 0 && tokens[0][0] != '#') {
        const char* key = tokens[0];
        // A missing argument is passed on as nullptr, and each store function writes its own
        // message for that.
        const char* arg1 = count > 1 ? tokens[1] : nullptr;
        const char* arg2 = count > 2 ? tokens[2] : nullptr;
        struct yes_no {
            const char* keyword;
            const char* value_name; // the name in the "must be yes or no" message
            uint8_t* field;
        };
        // The directives that take only yes or no. A new one needs just a row here; the others
        // have their own branch below.
        const yes_no flags[] = {
            {"enable_sec_error",     "enable_sec_error",     &Config.enable_sec_error    },
            {"enable_sec_getsql",    "enable_sec_sql",       &Config.enable_sec_getsql   },
            {"enable_sec_postsql",   "enable_sec_sql",       &Config.enable_sec_postsql  },
            {"enable_sec_cookiesql", "enable_sec_cookiesql", &Config.enable_sec_cookiesql},
            {"enable_sec_xss",       "enable_sec_xss",       &Config.enable_sec_xss      },
            {"enable_sec_overflow",  "enable_sec_overflow",  &Config.enable_sec_overflow },
            {"enable_sec_upload",    "enable_sec_upload",    &Config.enable_sec_upload   },
            {"enable_dns_caching",   "enable_dns_caching",   &Config.enable_dns_caching  },
            {"enable_sessions",      "enable_sessions",      &Config.enable_sessions     },
        };
        bool known = false;
        for (const yes_no& f : flags) {
            if (std::strcmp(key, f.keyword) == 0) {
                store_yes_no(f.keyword, f.value_name, arg1, f.field);
                known = true;
                break;
            }
        }
        // Left empty on purpose: the table has handled the line, and the chain below must not
        // reach its "invalid directive" branch.
        if (known) {
        } else if (std::strcmp(key, "listen") == 0) {
            store_listen(arg1, arg2, count > 3 ? tokens[3] : nullptr);
        } else if (std::strcmp(key, "trusted_proxy") == 0) {
            store_trusted_proxy(arg1);
        } else if (std::strcmp(key, "status_listen") == 0) {
            store_status_listen(arg1, arg2);
        } else if (std::strcmp(key, "status_allow") == 0) {
            store_status_allow(arg1);
        } else if (std::strcmp(key, "backendip") == 0) {
            store_backendip(arg1);
        } else if (std::strcmp(key, "webserver") == 0) {
            // Directives with a variable number of words get the whole token list and its count.
            store_webserver(tokens, count);
        } else if (std::strcmp(key, "health_check") == 0) {
            store_health_check(tokens, count);
        } else if (std::strcmp(key, "enable_sec_method") == 0) {
            store_enable_sec_method(arg1);
        } else if (std::strcmp(key, "max_url_length") == 0) {
            store_max_url_length(arg1);
        } else if (std::strcmp(key, "body_check_limit") == 0) {
            store_body_check_limit(arg1);
        } else if (std::strcmp(key, "dns_expires") == 0) {
            store_dns_expires(arg1);
        } else if (std::strcmp(key, "shutdown_timeout") == 0) {
            store_shutdown_timeout(arg1);
        } else if (std::strcmp(key, "workers") == 0) {
            store_workers(arg1);
        } else if (std::strcmp(key, "worker_cpus") == 0) {
            store_worker_cpus(arg1);
        } else if (std::strcmp(key, "upstream_idle_max") == 0) {
            store_upstream_idle_max(arg1);
        } else if (std::strcmp(key, "upstream_idle_timeout") == 0) {
            store_upstream_idle_timeout(arg1);
        } else if (std::strcmp(key, "user") == 0) {
            store_user(arg1);
        } else if (std::strcmp(key, "errorpage") == 0) {
            store_errorpage(arg1);
        } else if (std::strcmp(key, "rules_include") == 0) {
            store_rules_include(arg1);
        } else if (std::strcmp(key, "rules_unsupported") == 0) {
            store_rules_unsupported(arg1);
        } else if (std::strcmp(key, "rules_body_memory") == 0) {
            store_rules_body_memory(arg1);
        } else if (std::strcmp(key, "rules_regex_budget") == 0) {
            store_rules_regex_budget(arg1);
        } else if (std::strcmp(key, "rules_cache") == 0) {
            store_rules_cache(arg1);
        } else if (std::strcmp(key, "check_action") == 0) {
            store_check_action(tokens, count);
        } else if (std::strcmp(key, "exception") == 0) {
            store_exception(tokens, count);
        } else if (std::strcmp(key, "block_status") == 0) {
            store_block_status(arg1);
        } else if (std::strcmp(key, "block_location") == 0) {
            store_block_location(arg1);
        } else if (std::strcmp(key, "block_page") == 0) {
            store_page_file("block_page", arg1, &Config.block_page, &Config.block_page_length);
        } else if (std::strcmp(key, "error400_page") == 0) {
            store_page_file("error400_page", arg1, &Config.error400_page,
                            &Config.error400_page_length);
        } else if (std::strcmp(key, "attacklog") == 0) {
            store_attacklog(arg1);
        } else if (std::strcmp(key, "attacklog_format") == 0) {
            store_attacklog_format(arg1);
        } else if (std::strcmp(key, "accesslog") == 0) {
            store_log_path("accesslog", arg1, &Config.accesslog);
        } else if (std::strcmp(key, "debuglog") == 0) {
            store_log_path("debuglog", arg1, &Config.debuglog);
        } else if (std::strcmp(key, "request_id_header") == 0) {
            // Leaves the undecided state before the value is read; a yes or no then overwrites it.
            // If the value is bad it stays at 1, but the error flag is set as well.
            Config.request_id_header = 1;
            store_yes_no("request_id_header", "request_id_header", arg1, &Config.request_id_header);
        } else if (std::strcmp(key, "log_mask_names") == 0) {
            store_log_mask_names(tokens, count);
        } else if (std::strcmp(key, "get_sqlfilter") == 0) {
            store_filter("get_sqlfilter", arg1, &Config.get_sqlfilter, &Config.get_sqlfilter_line);
        } else if (std::strcmp(key, "post_sqlfilter") == 0) {
            store_filter("post_sqlfilter", arg1, &Config.post_sqlfilter,
                         &Config.post_sqlfilter_line);
        } else if (std::strcmp(key, "cookie_sqlfilter") == 0) {
            store_filter("cookie_sqlfilter", arg1, &Config.cookie_sqlfilter,
                         &Config.cookie_sqlfilter_line);
        } else {
            // An unknown word is an error, so a misspelt directive stops the start and is not
            // silently ignored.
            config_error("Config ERROR (line %d): invalid directive %s\n", linenumber, key);
        }
    }
}

void config_read_stream(FILE* f)
{
    // An earlier stream may have ended without a line feed, which would leave this set and cost
    // the first line here its number.
    line_continues = false;
    char line[CONF_LINE_SIZE];
    while (std::fgets(line, sizeof line, f) != nullptr)
        config_handle_line(line);
}

int config_init(const char* path)
{
    // Must come first: it releases the patterns of an earlier run, and the assignments below would
    // otherwise overwrite their pointers.
    config_clear();
    Config.max_fds = probe_max_fds();
    // The built-in patterns are in place before the file is read, so a filter directive replaces
    // them and a file without one keeps them.
    Config.get_sqlfilter = Getpcompile(conf_builtin_get_sql);
    Config.post_sqlfilter = Getpcompile(conf_builtin_post_sql);
    Config.cookie_sqlfilter = Getpcompile(conf_builtin_cookie_sql);
    Config.xss_filter = Getpcompile(conf_builtin_xss);
    Config.overflow_filter = Getpcompile(conf_builtin_overflow);
    Config.upload_filter = Getpcompile(conf_builtin_upload);

    linenumber = 0;
    configerror = 0;
    // The e asks for close-on-exec, so the file would not leak into a program started meanwhile.
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) {
        std::fprintf(errors(), "ERROR: cannot open config file %s\n", path);
        return -1;
    }
    config_read_stream(f);
    std::fclose(f);
    // Tested only after the whole file has been read, so all bad lines have been reported by now.
    if (configerror)
        return -1;

    // A file without a listen line means all IPv4 addresses on port 80.
    if (Config.listen_count == 0) {
        std::memset(&Config.listen[0], 0, sizeof Config.listen[0]);
        Config.listen[0].in.sin_family = AF_INET;
        Config.listen[0].in.sin_addr.s_addr = htonl(INADDR_ANY);
        Config.listen[0].in.sin_port = htons(80);
        Config.listen_count = 1;
    }
    if (config_status_overlaps_listen() == -1)
        return -1;
    if (config_build_block_replies() == -1)
        return -1;
    // Settled after reading, because the directives may come in any order. Fixed web servers turn
    // DNS caching off even if the file says yes.
    if (Config.webserver_count > 0)
        Config.enable_dns_caching = 0;
    // With fewer than two web servers there is no choice between them to remember, so sessions are
    // turned off whatever the file says.
    if (Config.webserver_count < 2)
        Config.enable_sessions = 0;
    std::memset(Config.hostname, 0, sizeof Config.hostname);
    if (gethostname(Config.hostname, sizeof Config.hostname) == -1)
        Config.hostname[0] = '\0';
    // gethostname need not terminate a name that it had to cut, so the last byte is set in every
    // case.
    Config.hostname[sizeof Config.hostname - 1] = '\0';
    // Runs last, so it looks at the patterns that are really in use and not at built-in ones that
    // the file replaced.
    warn_without_jit();
    return 0;
}

namespace
{
void print_pattern(FILE* out, const char* keyword, const pattern* p, int32_t line,
                   const char* builtin)
{
    if (p == nullptr || p->text == nullptr)
        return;
    if (line == 0)
        std::fprintf(out, "%s (built-in): %s\n", keyword, p->text);
    else if (std::strcmp(p->text, builtin) == 0)
        std::fprintf(out, "%s (line %d, the built-in text): %s\n", keyword, static_cast<int>(line),
                     p->text);
    else
        std::fprintf(out, "%s (line %d): %s\n", keyword, static_cast<int>(line), p->text);
}
} // namespace

void config_print_patterns(FILE* out)
{
    // Only the three SQL patterns are listed, the ones that a directive can replace.
    print_pattern(out, "get_sqlfilter", Config.get_sqlfilter, Config.get_sqlfilter_line,
                  conf_builtin_get_sql);
    print_pattern(out, "post_sqlfilter", Config.post_sqlfilter, Config.post_sqlfilter_line,
                  conf_builtin_post_sql);
    print_pattern(out, "cookie_sqlfilter", Config.cookie_sqlfilter, Config.cookie_sqlfilter_line,
                  conf_builtin_cookie_sql);
}
