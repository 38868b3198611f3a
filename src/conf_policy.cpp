// conf_policy.cpp: what a check does when it fires (check_action), where it does not apply
// (exception) and what a refused client gets (block_status, block_location, block_page,
// error400_page). Start-up code only: the replies are built here once, into Config.
#include <cstdlib>
#include <cstring>
#include <string>

#include "conf.hpp"
#include "version.hpp"

namespace
{
// Bit 0 stays clear, so 0 is free to mean "no such check" in check_bits. An id of 3 gives 1 << 3 =
// 0x08, which lies inside this mask.
constexpr uint8_t all_checks = 0xfe; // bits 1 to 7: every check id
constexpr int max_location_length = 1024;

// The bit of CHECK, or all_checks for "all"; 0 for a name that is not a check.
uint8_t check_bits(const char* name)
{
    if (std::strcmp(name, "all") == 0)
        return all_checks;
    for (const check_info& ci : check_table)
        if (std::strcmp(name, ci.name) == 0)
            return static_cast<uint8_t>(1u << ci.id);
    return 0;
}

// The copy carries no terminating NUL of its own: a caller that needs a C string must count the
// NUL into S, as store_block_location does. The memory comes from malloc and belongs to the
// caller, who releases it with free.
char* copy_text(const std::string& s)
{
    // An empty S still asks for one byte, because malloc(0) may return null and null has to mean
    // out of memory here.
    char* p = static_cast<char*>(std::malloc(s.size() > 0 ? s.size() : 1));
    if (p != nullptr && !s.empty())
        std::memcpy(p, s.data(), s.size());
    return p;
}

// A reply head with Connection: close, then the body (Content-Length says its size).
char* build_reply(const char* status_line, const char* location, const char* body,
                  int32_t body_length, int32_t* length)
{
    std::string r;
    r.append(status_line);
    r.append("\r\nServer: ");
    r.append(TARNWALL_SERVER_TOKEN);
    r.append("\r\nContent-Type: text/html\r\n");
    if (location != nullptr) {
        r.append("Location: ");
        r.append(location);
        r.append("\r\n");
    }
    // A null body and an empty one differ: null leaves Content-Length out (the 302 reply), an
    // empty body sends "Content-Length: 0".
    if (body != nullptr) {
        r.append("Content-Length: ");
        r.append(std::to_string(body_length));
        r.append("\r\n");
    }
    // The second CRLF is the empty line that ends the head, so further headers must be appended
    // before this point.
    r.append("Connection: close\r\n\r\n");
    if (body != nullptr)
        r.append(body, static_cast<size_t>(body_length));
    *length = static_cast<int32_t>(r.size());
    // The length is set even when the copy fails, so callers have to test the pointer and not the
    // length.
    return copy_text(r);
}

// Prints the entries of one list that cover check ID, on the line the caller has begun. For id 3
// the tested bit is 0x08, so an entry stored with "all" (0xfe) shows up under every check.
void print_exceptions(FILE* out, const char* kind, const check_exception* list, int32_t count,
                      check_id id)
{
    for (int32_t i = 0; i < count; i++)
        if ((list[i].checks & (1u << id)) != 0)
            std::fprintf(out, " (exception %s %s)", kind, list[i].text);
}
} // namespace

void store_check_action(char** tokens, int token_count)
{
    if (token_count != 3) {
        config_fail("Config ERROR (line %d): check_action takes 2 arguments: CHECK|all "
                    "block|log\n",
                    linenumber);
        return;
    }
    uint8_t bits = check_bits(tokens[1]);
    // Only a rough test for a rule target: "rules" or a leading digit 1 to 9. A name such as 12ab
    // passes here and is turned down later by store_rule_check_action, which returns 0 for it.
    const bool rule = bits == 0 && (std::strcmp(tokens[1], "rules") == 0 ||
                                    (tokens[1][0] >= '1' && tokens[1][0] <= '9'));
    if (bits == 0 && !rule) {
        config_fail("Config ERROR (line %d): check_action: unknown check %s\n", linenumber,
                    tokens[1]);
        return;
    }
    // The action word is parsed before anything is stored, so a line with a bad word leaves the
    // settings as they were.
    uint8_t log;
    if (std::strcmp(tokens[2], "log") == 0) {
        log = 1;
    } else if (std::strcmp(tokens[2], "block") == 0) {
        log = 0;
    } else {
        config_fail("Config ERROR (line %d): check_action must be block or log, not %s\n",
                    linenumber, tokens[2]);
        return;
    }
    if (rule) {
        // 0 means the name is no rule target. A full policy table is reported inside the call,
        // which still returns 1, so that error is not printed twice.
        if (store_rule_check_action(tokens[1], log) == 0)
            config_fail("Config ERROR (line %d): check_action: unknown check %s\n", linenumber,
                        tokens[1]);
        return;
    }
    if (bits == all_checks)
        Config.rules_check_log = log; // all: the rule engine too
    for (const check_info& ci : check_table)
        if ((bits & (1u << ci.id)) != 0)
            Config.check_log[ci.id] = log;
}

void store_exception(char** tokens, int token_count)
{
    if (token_count != 4) {
        config_fail("Config ERROR (line %d): exception takes 3 arguments: path PREFIX CHECK|all "
                    "or arg NAME CHECK|all\n",
                    linenumber);
        return;
    }
    // The kind picks the list, its counter and the text size together; the code below then serves
    // both kinds.
    check_exception* list;
    int32_t* count;
    size_t size;
    if (std::strcmp(tokens[1], "path") == 0) {
        list = Config.path_exceptions;
        count = &Config.path_exception_count;
        size = CONF_EXCEPTION_PATH_SIZE;
        if (tokens[2][0] != '/') {
            config_fail("Config ERROR (line %d): exception path %s must start with /\n", linenumber,
                        tokens[2]);
            return;
        }
    } else if (std::strcmp(tokens[1], "arg") == 0) {
        list = Config.arg_exceptions;
        count = &Config.arg_exception_count;
        size = CONF_EXCEPTION_NAME_SIZE;
    } else {
        config_fail("Config ERROR (line %d): exception kind must be path or arg, not %s\n",
                    linenumber, tokens[1]);
        return;
    }
    // Names that are not built-in checks are offered to the rule engine first. It returns nonzero
    // also when it has reported an error itself, so stopping here avoids a second message. On 0
    // the name is unknown to both, and the bits == 0 test below reports it.
    if (check_bits(tokens[3]) == 0 && store_rule_exception(tokens[1], tokens[2], tokens[3]))
        return;
    size_t length = std::strlen(tokens[2]);
    // The text must be shorter than the field, since its NUL is stored too.
    if (length == 0 || length >= size) {
        config_fail("Config ERROR (line %d): exception %s %s: 1 to %d bytes\n", linenumber,
                    tokens[1], tokens[2], static_cast<int>(size - 1));
        return;
    }
    uint8_t bits = check_bits(tokens[3]);
    if (bits == 0) {
        config_fail("Config ERROR (line %d): exception: unknown check %s\n", linenumber, tokens[3]);
        return;
    }
    if (*count >= CONF_MAX_EXCEPTIONS) {
        config_fail("Config ERROR (line %d): more than %d exception %s lines\n", linenumber,
                    CONF_MAX_EXCEPTIONS, tokens[1]);
        return;
    }
    // The counter moves only after all tests have passed, so a refused line leaves no half-filled
    // entry. Repeated lines are not merged; each takes a slot.
    check_exception* e = &list[(*count)++];
    std::memcpy(e->text, tokens[2], length + 1);
    e->length = static_cast<int32_t>(length);
    e->checks = bits;
}

// Stores only 302 or 403. The value 0, set by config_clear_policy, thus remains the sign that no
// block_status was given.
void store_block_status(const char* value)
{
    if (value == nullptr) {
        config_fail("Config ERROR (line %d): block_status takes 1 argument\n", linenumber);
        return;
    }
    if (std::strcmp(value, "302") == 0) {
        Config.block_status = 302;
    } else if (std::strcmp(value, "403") == 0) {
        Config.block_status = 403;
    } else {
        config_fail("Config ERROR (line %d): block_status must be 302 or 403, not %s\n", linenumber,
                    value);
    }
}

void store_block_location(const char* url)
{
    if (url == nullptr) {
        config_fail("Config ERROR (line %d): block_location takes 1 argument\n", linenumber);
        return;
    }
    size_t length = std::strlen(url);
    bool printable = length > 0 && length <= max_location_length;
    // Control characters and spaces are refused because the URL is copied unchanged into the
    // Location header, where a CR or LF would end the line early. The cast matters: with a signed
    // char, bytes from 0x80 up would be negative and fail the test.
    for (size_t i = 0; printable && i < length; i++)
        printable = static_cast<unsigned char>(url[i]) > 0x20 && url[i] != 0x7f;
    if (!printable) {
        config_fail("Config ERROR (line %d): block_location must be 1 to %d visible "
                    "characters\n",
                    linenumber, max_location_length);
        return;
    }
    std::free(Config.block_location);
    // length + 1 takes the NUL along, as config_build_block_replies reads this field as a C
    // string.
    Config.block_location = copy_text(std::string(url, length + 1));
}

// Reads a whole file into *page and *length; KEYWORD serves the messages only. The old page is
// freed only after a complete read, so a failed one keeps it. An empty file gives a non-null page
// of length 0, which still counts as configured.
void store_page_file(const char* keyword, const char* path, char** page, int32_t* length)
{
    if (path == nullptr) {
        config_fail("Config ERROR (line %d): %s takes 1 argument\n", linenumber, keyword);
        return;
    }
    FILE* f = std::fopen(path, "rbe");
    if (f == nullptr) {
        config_fail("Config ERROR (line %d): Unable to open %s %s\n", linenumber, keyword, path);
        return;
    }
    std::string bytes;
    char chunk[4096];
    size_t n;
    // The limit, 1073741823 bytes, keeps page plus head within an int32_t length. The last chunk
    // may step over it, hence the second size test after the loop.
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0 && bytes.size() <= INT32_MAX / 2)
        bytes.append(chunk, n);
    bool failed = std::ferror(f) != 0 || bytes.size() > INT32_MAX / 2;
    std::fclose(f);
    if (failed) {
        config_fail("Config ERROR (line %d): Unable to read %s %s\n", linenumber, keyword, path);
        return;
    }
    std::free(*page);
    *page = copy_text(bytes);
    *length = static_cast<int32_t>(bytes.size());
}

// Returns the policy settings to their defaults and frees what they own. The owned pointers must
// be null or come from malloc. Config.errorpage is only borrowed by this code and is not freed
// here.
void config_clear_policy()
{
    std::memset(Config.check_log, 0, sizeof Config.check_log);
    config_clear_rules();
    std::memset(Config.path_exceptions, 0, sizeof Config.path_exceptions);
    Config.path_exception_count = 0;
    std::memset(Config.arg_exceptions, 0, sizeof Config.arg_exceptions);
    Config.arg_exception_count = 0;
    Config.block_status = 0;
    // Addresses rather than values, so the loop can also null each field; a second call then frees
    // nothing twice.
    char** owned[] = {&Config.block_location, &Config.block_page, &Config.error400_page,
                      &Config.block_reply, &Config.bad_request_reply};
    for (char** p : owned) {
        std::free(*p);
        *p = nullptr;
    }
    Config.block_page_length = 0;
    Config.error400_page_length = 0;
    Config.block_reply_length = 0;
    Config.bad_request_reply_length = 0;
}

// Run this after the configuration lines are stored, since it copies their values into finished
// replies; later changes need another call. Returns 0, also when no replies are needed, and -1
// when memory runs out.
int config_build_block_replies()
{
    std::free(Config.block_reply);
    std::free(Config.bad_request_reply);
    Config.block_reply = Config.bad_request_reply = nullptr;
    Config.block_reply_length = Config.bad_request_reply_length = 0;
    // Without block_status every refusal and every malformed head keeps the built-in 302.
    if (Config.block_status == 0)
        return 0;
    std::string location;
    if (Config.block_location != nullptr) {
        location = Config.block_location;
    } else {
        location.append("http://");
        location.append(TARNWALL_BLOCK_HOST);
        location.append("/firewall.htm");
    }
    // A 302 uses the location and ignores block_page; a 403 uses the page and ignores the
    // location.
    if (Config.block_status == 302)
        Config.block_reply = build_reply("HTTP/1.1 302 Moved Temporarily", location.c_str(),
                                         nullptr, 0, &Config.block_reply_length);
    else
        Config.block_reply = build_reply("HTTP/1.1 403 Forbidden", nullptr,
                                         Config.block_page != nullptr ? Config.block_page : "",
                                         Config.block_page_length, &Config.block_reply_length);
    // The pointer and the length must come from the same source, so both choices test
    // error400_page.
    const char* page = Config.error400_page != nullptr ? Config.error400_page : Config.errorpage;
    int32_t page_length =
        Config.error400_page != nullptr ? Config.error400_page_length : Config.errorpage_length;
    Config.bad_request_reply =
        build_reply("HTTP/1.1 400 Bad Request", nullptr, page != nullptr ? page : "", page_length,
                    &Config.bad_request_reply_length);
    if (Config.block_reply == nullptr || Config.bad_request_reply == nullptr) {
        config_fail("Config ERROR: no memory for the block replies\n");
        return -1;
    }
    return 0;
}

void config_print_check_actions(FILE* out)
{
    for (const check_info& ci : check_table) {
        std::fprintf(out, "check %s (id %d): %s", ci.name, static_cast<int>(ci.id),
                     Config.check_log[ci.id] ? "log" : "block");
        print_exceptions(out, "path", Config.path_exceptions, Config.path_exception_count, ci.id);
        print_exceptions(out, "arg", Config.arg_exceptions, Config.arg_exception_count, ci.id);
        std::fputc('\n', out);
    }
    // Prints nothing when there are no rules_include lines.
    config_print_rule_actions(out);
    if (Config.block_status == 0)
        std::fprintf(out, "block reply: 302 (built-in), malformed requests: 302\n");
    else
        std::fprintf(out, "block reply: %d, malformed requests: 400\n",
                     static_cast<int>(Config.block_status));
}
