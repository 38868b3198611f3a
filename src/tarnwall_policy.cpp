// tarnwall_policy.cpp: what happens when a check fires. check_action log makes a check detect
// only; exception path and exception arg take a path or a named field out of a check, so that
// a false positive is fixed for one URL or one field. Every match leaves a record, whether it
// refused the request or not, so an operator sees why a request passed.
#include <cstdio>
#include <cstring>

#include "realip.hpp"
#include "tarnwall.hpp"

namespace
{
// A path shorter than this many decoded bytes is compared in full; a prefix is at most 255.
constexpr int path_decode_max = CONF_EXCEPTION_PATH_SIZE;
constexpr int label_max = 64;
constexpr int record_label_size = label_max + 32 + CONF_EXCEPTION_PATH_SIZE;

void policy_record(conn* c, const char* label, check_id id, attack_action action)
{
    conn_attacklog(c, label, id, action);
}

// "GET SQL Attack:" becomes "GET SQL Attack (logged):", or with the exception that let the
// request pass, "GET SQL Attack (excepted: path /api):". Records of refusals keep the label.
void policy_record_marked(conn* c, const char* label, check_id id, attack_action action,
                          const char* marker, const char* kind, const char* text)
{
    char out[record_label_size];
    size_t n = std::strlen(label);
    if (n > label_max)
        n = label_max;
    if (n > 0 && label[n - 1] == ':')
        n--;
    if (kind == nullptr)
        std::snprintf(out, sizeof out, "%.*s (%s):", static_cast<int>(n), label, marker);
    else
        std::snprintf(out, sizeof out, "%.*s (%s: %s %s):", static_cast<int>(n), label, marker,
                      kind, text);
    policy_record(c, out, id, action);
    // The subject may be a scratch copy that goes back to its pool once the check is done.
    http_request* r = &c->request;
    r->deny_data = nullptr;
    r->deny_len = 0;
    r->deny_raw = nullptr;
    r->deny_raw_len = 0;
}

// Notes that an exception let a match through, once per line and check; the table keeps the
// first CONN_POLICY_APPLIED_MAX.
void policy_note(conn* c, check_id id, bool arg, int exception)
{
    conn_policy* p = &c->policy;
    for (int i = 0; i < p->applied_count; i++)
        if (p->applied[i].check == id && p->applied[i].arg == arg &&
            p->applied[i].exception == exception)
            return;
    if (p->applied_count >= CONN_POLICY_APPLIED_MAX)
        return;
    p->applied[p->applied_count++] = {static_cast<uint8_t>(id), static_cast<uint8_t>(arg),
                                      static_cast<uint8_t>(exception)};
}

// The exception arg line that takes the field whose raw name is data[name, eq) out of check
// id: its index + 1, or 0. A name's raw form is at most three bytes per decoded byte.
int field_exception(const char* data, int32_t name, int32_t eq, check_id id)
{
    const int32_t raw_len = eq - name;
    if (raw_len <= 0 || raw_len >= 3 * CONF_EXCEPTION_NAME_SIZE)
        return 0;
    char decoded[3 * CONF_EXCEPTION_NAME_SIZE + 1];
    std::memcpy(decoded, data + name, static_cast<size_t>(raw_len));
    int32_t len = urldecode(decoded, raw_len);
    for (int32_t i = 0; i < Config.arg_exception_count; i++) {
        const check_exception* e = &Config.arg_exceptions[i];
        if ((e->checks & (1u << id)) != 0 && e->length == len &&
            std::memcmp(decoded, e->text, static_cast<size_t>(len)) == 0)
            return i + 1;
    }
    return 0;
}

// Each field of data[0, n) split on separator, as the server splits it: fn(name, eq, end)
// with the raw name data[name, eq) and the value data[eq + 1, end); fields without '='
// are skipped.
template <typename F> void policy_each_field(const char* data, int32_t n, char separator, F fn)
{
    int32_t at = 0;
    while (at < n) {
        int32_t end = at;
        while (end < n && data[end] != separator)
            end++;
        int32_t name = at;
        while (name < end && data[name] == ' ')
            name++;
        int32_t eq = name;
        while (eq < end && data[eq] != '=')
            eq++;
        if (eq < end)
            fn(name, eq, end);
        at = end + 1;
    }
}

// Whether the URL-decoded value raw[0, n) matches p alone. A scratch copy from the pools the
// checks use; false when none can be had (the listing is for the operator's eyes only).
bool value_matches(const pattern* p, const char* raw, int32_t n)
{
    if (n <= 0)
        return false;
    bufferpool* bp = n < 1024   ? &tarnwall.pool_1024b
                     : n < 4096 ? &tarnwall.pool_4096
                                : &tarnwall.pool_body;
    buffer* b = buffer_alloc(bp);
    if (b == nullptr)
        return false;
    bool matched = false;
    if ((n < b->capacity || buffer_grow(b, n + 1) == 0) && buffer_add(b, raw, n) == 0) {
        pattern_span span{};
        int32_t len = urldecode(b->data, b->length);
        matched = pattern_match(p, b->data, static_cast<size_t>(len), &span) != 0;
    }
    buffer_unref(b);
    return matched;
}

} // namespace

// A dot segment lets the server's path differ from the one compared: such a path is never
// taken out of a check.
bool has_dot_segment(const char* p, int32_t n)
{
    for (int32_t i = 0; i + 1 < n; i++) {
        if ((p[i] != '/' && p[i] != '\\') || p[i + 1] != '.')
            continue;
        if (i + 2 == n || p[i + 2] == '/' || p[i + 2] == '\\')
            return true;
        if (p[i + 2] == '.' && (i + 3 == n || p[i + 3] == '/' || p[i + 3] == '\\'))
            return true;
    }
    return false;
}

void conn_policy_start(conn* c)
{
    conn_policy* p = &c->policy;
    // A head parsed again past a logged parser check keeps the exceptions already applied;
    // the keep-alive reset clears them with the record.
    std::memset(p->path_exception, 0, sizeof p->path_exception);
    p->malformed = 0;
    if (Config.path_exception_count == 0)
        return;
    const http_request* r = &c->request;
    if (r->url == nullptr || r->url_len < 1 || r->url[0] != '/')
        return;
    int32_t raw = 0;
    while (raw < r->url_len && r->url[raw] != '?')
        raw++;
    // Each decoded byte takes at most three raw ones: this many raw bytes decode to at least
    // every byte a prefix compares. A path cut here is only compared, never used.
    char path[3 * path_decode_max + 1];
    bool cut = raw > 3 * path_decode_max;
    int32_t take = cut ? 3 * path_decode_max : raw;
    std::memcpy(path, r->url, static_cast<size_t>(take));
    int32_t len = urldecode(path, take);
    if (has_dot_segment(path, len))
        return;
    for (int32_t i = 0; i < Config.path_exception_count; i++) {
        const check_exception* e = &Config.path_exceptions[i];
        if (e->length > len || std::memcmp(path, e->text, static_cast<size_t>(e->length)) != 0)
            continue;
        for (const check_info& ci : check_table)
            if ((e->checks & (1u << ci.id)) != 0 && p->path_exception[ci.id] == 0)
                p->path_exception[ci.id] = static_cast<uint8_t>(i + 1);
    }
}

int conn_policy_fired(conn* c, check_id id, const char* label)
{
    int path = c->policy.path_exception[id];
    if (path != 0) {
        policy_record_marked(c, label, id, ATTACK_EXCEPTED, "excepted", "path",
                             Config.path_exceptions[path - 1].text);
        tarnwall.metrics.excepted[id]++;
        policy_note(c, id, false, path);
        return 0;
    }
    if (Config.check_log[id]) {
        policy_record_marked(c, label, id, ATTACK_LOGGED, "logged", nullptr, nullptr);
        tarnwall.metrics.logged[id]++;
        return 0;
    }
    policy_record(c, label, id, ATTACK_BLOCKED);
    tarnwall.metrics.refused[id]++;
    return 1;
}

void conn_policy_excepted_arg(conn* c, check_id id, const char* label, int exception)
{
    policy_record_marked(c, label, id, ATTACK_EXCEPTED, "excepted", "arg",
                         Config.arg_exceptions[exception - 1].text);
    tarnwall.metrics.excepted[id]++;
    policy_note(c, id, true, exception);
}

void conn_policy_note_blanked(conn* c, const pattern* p, const char* data, int32_t n,
                              char separator, int32_t fields_from, check_id id)
{
    if (fields_from >= n)
        return;
    const char* fields = data + fields_from;
    policy_each_field(fields, n - fields_from, separator,
                      [&](int32_t name, int32_t eq, int32_t end) {
                          int e = field_exception(fields, name, eq, id);
                          if (e != 0 && value_matches(p, fields + eq + 1, end - eq - 1))
                              policy_note(c, id, true, e);
                      });
}

int conn_policy_blank_args(char* data, int32_t n, char separator, check_id id)
{
    int first = 0;
    policy_each_field(data, n, separator, [&](int32_t name, int32_t eq, int32_t end) {
        int e = field_exception(data, name, eq, id);
        if (e == 0)
            return;
        std::memset(data + eq + 1, ' ', static_cast<size_t>(end - eq - 1));
        if (first == 0)
            first = e;
    });
    return first;
}

int conn_policy_applied_list(const conn* c, attack_exception* out)
{
    const conn_policy* p = &c->policy;
    for (int i = 0; i < p->applied_count; i++) {
        const conn_policy_applied& a = p->applied[i];
        const check_exception* e = a.arg ? &Config.arg_exceptions[a.exception - 1]
                                         : &Config.path_exceptions[a.exception - 1];
        out[i] = {check_table[a.check - 1].name, a.arg ? "arg" : "path", e->text};
    }
    return p->applied_count;
}

int conn_policy_field_exception(const char* name, int32_t len, check_id id)
{
    if (len <= 0)
        return 0;
    for (int32_t i = 0; i < Config.arg_exception_count; i++) {
        const check_exception* e = &Config.arg_exceptions[i];
        if ((e->checks & (1u << id)) != 0 && e->length == len &&
            std::memcmp(name, e->text, static_cast<size_t>(len)) == 0)
            return i + 1;
    }
    return 0;
}
