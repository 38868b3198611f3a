// conf_rules.cpp: the configuration lines of the rule engine: the rule files (rules_include),
// what an unsupported rule means at start-up (rules_unsupported), the memory held request
// bodies may take (rules_body_memory), and check_action and exception lines that name the
// rule engine ("rules") or one of its rules by id. Start-up code only.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "conf.hpp"

namespace
{
// A rule id as check_action and exception take it: digits only, 1 to 9999999999.
int64_t rule_id_of(const char* name)
{
    if (name == nullptr || name[0] < '1' || name[0] > '9' || std::strlen(name) > 10)
        return -1;
    int64_t id = 0;
    for (const char* p = name; *p != 0; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        id = id * 10 + (*p - '0');
    }
    return id;
}

// 0 for "rules", the id for a rule id, -1 for any other name.
int64_t rule_target(const char* name)
{
    if (std::strcmp(name, "rules") == 0)
        return 0;
    return rule_id_of(name);
}

rule_policy* add_policy(rule_policy_kind kind, int64_t id)
{
    if (Config.rule_policy_count >= CONF_MAX_RULE_POLICIES) {
        config_fail("Config ERROR (line %d): more than %d check_action or exception lines for "
                    "rules\n",
                    linenumber, CONF_MAX_RULE_POLICIES);
        return nullptr;
    }
    rule_policy* p = &Config.rule_policies[Config.rule_policy_count++];
    *p = rule_policy{};
    p->kind = kind;
    p->rule_id = id;
    return p;
}
} // namespace

void store_rules_include(const char* path)
{
    if (path == nullptr || path[0] == 0) {
        config_fail("Config ERROR (line %d): rules_include takes 1 argument: FILE or GLOB\n",
                    linenumber);
        return;
    }
    if (Config.rules_include_count >= CONF_MAX_RULES_INCLUDE) {
        config_fail("Config ERROR (line %d): more than %d rules_include lines\n", linenumber,
                    CONF_MAX_RULES_INCLUDE);
        return;
    }
    char* copy = strdup(path);
    if (copy == nullptr) {
        config_fail("Config ERROR (line %d): out of memory\n", linenumber);
        return;
    }
    Config.rules_include[Config.rules_include_count++] = copy;
}

// A directory of the compiled pattern groups, named by their contents: a start whose rules did
// not change reads them instead of compiling them for seconds.
void store_rules_cache(const char* path)
{
    if (path == nullptr || path[0] == 0) {
        config_fail("Config ERROR (line %d): rules_cache needs a directory\n", linenumber);
        return;
    }
    char* copy = strdup(path);
    if (copy == nullptr) {
        config_fail("Config ERROR (line %d): out of memory\n", linenumber);
        return;
    }
    std::free(Config.rules_cache);
    Config.rules_cache = copy;
}

void store_rules_unsupported(const char* value)
{
    if (value != nullptr && std::strcmp(value, "warn") == 0)
        Config.rules_unsupported_error = 0;
    else if (value != nullptr && std::strcmp(value, "error") == 0)
        Config.rules_unsupported_error = 1;
    else
        config_fail("Config ERROR (line %d): rules_unsupported must be warn or error\n",
                    linenumber);
}

void store_rules_body_memory(const char* value)
{
    char* end = nullptr;
    errno = 0;
    long long n = value != nullptr ? std::strtoll(value, &end, 10) : -1;
    // At least one body of the pool's size beyond its block; at most 64 GiB.
    if (value == nullptr || end == value || *end != 0 || errno != 0 || n < 65536 ||
        n > (int64_t{64} << 30)) {
        config_fail("Config ERROR (line %d): invalid rules_body_memory %s (65536 to 64 GiB)\n",
                    linenumber, value != nullptr ? value : "");
        return;
    }
    Config.rules_body_memory = n;
}

// PCRE2 time a transaction may take, in milliseconds, or off. Past it each match counts as a
// match, so a value built to make the patterns backtrack is refused instead of stalling the loop.
void store_rules_regex_budget(const char* value)
{
    if (value != nullptr && std::strcmp(value, "off") == 0) {
        Config.rules_regex_budget_ms = -1;
        return;
    }
    char* end = nullptr;
    errno = 0;
    long long n = value != nullptr ? std::strtoll(value, &end, 10) : -1;
    if (value == nullptr || end == value || *end != 0 || errno != 0 || n < 1 || n > 60000) {
        config_fail("Config ERROR (line %d): invalid rules_regex_budget %s (1 to 60000 "
                    "milliseconds, or off)\n",
                    linenumber, value != nullptr ? value : "");
        return;
    }
    Config.rules_regex_budget_ms = static_cast<int32_t>(n);
}

int store_rule_check_action(const char* name, uint8_t log)
{
    int64_t id = rule_target(name);
    if (id < 0)
        return 0;
    if (id == 0) {
        Config.rules_check_log = log;
        return 1;
    }
    // A later line for the same rule wins: drop an earlier one.
    for (int32_t i = 0; i < Config.rule_policy_count; i++) {
        rule_policy* p = &Config.rule_policies[i];
        if (p->kind == RULE_POLICY_LOG && p->rule_id == id)
            p->kind = log ? RULE_POLICY_LOG : static_cast<rule_policy_kind>(0);
    }
    if (log)
        add_policy(RULE_POLICY_LOG, id);
    return 1;
}

int store_rule_exception(const char* kind, const char* text, const char* name)
{
    int64_t id = rule_target(name);
    if (id < 0)
        return 0;
    const bool path = std::strcmp(kind, "path") == 0;
    const size_t size = path ? CONF_EXCEPTION_PATH_SIZE : CONF_EXCEPTION_NAME_SIZE;
    const size_t length = std::strlen(text);
    if (length == 0 || length >= size) {
        config_fail("Config ERROR (line %d): exception %s %s: 1 to %d bytes\n", linenumber, kind,
                    text, static_cast<int>(size - 1));
        return 1;
    }
    if (path && text[0] != '/') {
        config_fail("Config ERROR (line %d): exception path %s must start with /\n", linenumber,
                    text);
        return 1;
    }
    rule_policy* p = add_policy(path ? RULE_POLICY_PATH : RULE_POLICY_ARG, id);
    if (p == nullptr)
        return 1;
    std::memcpy(p->text, text, length + 1);
    p->length = static_cast<int32_t>(length);
    return 1;
}

void config_clear_rules()
{
    for (int32_t i = 0; i < Config.rules_include_count; i++) {
        std::free(Config.rules_include[i]);
        Config.rules_include[i] = nullptr;
    }
    Config.rules_include_count = 0;
    std::free(Config.rules_cache);
    Config.rules_cache = nullptr;
    Config.rules_unsupported_error = 0;
    Config.rules_check_log = 0;
    Config.rules_body_memory = CONF_RULES_BODY_MEMORY_DEFAULT;
    std::memset(Config.rule_policies, 0, sizeof Config.rule_policies);
    Config.rule_policy_count = 0;
}

void config_print_rule_actions(FILE* out)
{
    if (Config.rules_include_count == 0)
        return;
    std::fprintf(out, "check rules: %s", Config.rules_check_log ? "log" : "block");
    for (int32_t i = 0; i < Config.rule_policy_count; i++) {
        const rule_policy* p = &Config.rule_policies[i];
        if (p->rule_id == 0 && p->kind != RULE_POLICY_LOG)
            std::fprintf(out, " (exception %s %s)", p->kind == RULE_POLICY_PATH ? "path" : "arg",
                         p->text);
    }
    std::fputc('\n', out);
    for (int32_t i = 0; i < Config.rule_policy_count; i++) {
        const rule_policy* p = &Config.rule_policies[i];
        if (p->rule_id == 0 || p->kind == 0)
            continue;
        if (p->kind == RULE_POLICY_LOG)
            std::fprintf(out, "check rule %lld: log\n", static_cast<long long>(p->rule_id));
        else
            std::fprintf(out, "check rule %lld: exception %s %s\n",
                         static_cast<long long>(p->rule_id),
                         p->kind == RULE_POLICY_PATH ? "path" : "arg", p->text);
    }
}
