// tarnwall_rules.cpp: the rule engine inside the proxy. Start-up loads the rule files
// (rules_include), finishes and compiles them and sizes one transaction; per request the
// engine runs phase 1 on the head after the native head checks, and phase 2 on the whole held
// body after the native body checks (docs/rules.md, docs/engine.md). A disruption answers with
// the block reply, as a native refusal does.
//
// The event loop runs one evaluation at a time and each phase runs to its end in one call, so
// one transaction serves every connection. A request with a body is evaluated once more from
// its head when the body is whole: phase 1 again (its verdict was a pass and stays one), then
// phase 2, so that nothing of a transaction has to live across the wait for the body.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "realip.hpp"
#include "rules.hpp"
#include "seclang.hpp"
#include "tarnwall.hpp"

namespace
{
constexpr int64_t arena_base = 4 << 20; // head collections, expanded texts, the match table
constexpr int arena_per_body_byte = 6;  // decoded arguments and their transformed values
constexpr int record_value_max = 1024;  // bytes of the matched value an attack record shows
constexpr int record_label_size = 640;
constexpr int64_t hold_max = int64_t{1} << 30; // a held body's block is sized in int32_t

struct rules_state {
    std::unique_ptr<seclang_ruleset> ruleset; // the program points into it
    rules_program program;
    rules_tx tx;
    int loaded;
    int64_t arena_bytes;
    std::vector<std::string> report; // start-up lines for the error log
    // Per request, rebuilt by rules_view_of: the view's header table and address texts.
    rules_header headers[http_max_header_lines];
    rules_request view;
    char remote[INET6_ADDRSTRLEN];
    char local[INET6_ADDRSTRLEN];
    // Exceptions of the request, as ctl:ruleRemoveById and ctl:ruleRemoveTargetById would
    // set them. Room for the next power of two: the evaluator's ctl lists grow in place.
    rules_id_range removed[CONF_MAX_RULE_POLICIES];
    rules_removed_target removed_targets[CONF_MAX_RULE_POLICIES];
    rules_target arg_targets[CONF_MAX_RULE_POLICIES];
    int64_t body_memory_used; // bytes reserved by held bodies past their pool block
};
rules_state* state = nullptr;

void rules_note(bool print, const std::string& line)
{
    if (print)
        std::printf("%s\n", line.c_str());
    else
        state->report.push_back(line);
}

int64_t arena_for(int64_t body_limit)
{
    return arena_base + arena_per_body_byte * body_limit;
}

// The request line's pieces as received: method, target, and the version after "HTTP/".
void request_line(const http_request* r, rules_request* v)
{
    const char* data = r->buffer->data;
    int32_t end = 0;
    while (end < r->headers_start && data[end] != '\n')
        end++;
    if (end > 0 && data[end - 1] == '\r')
        end--;
    int32_t first = 0;
    while (first < end && data[first] != ' ')
        first++;
    int32_t last = end;
    while (last > first && data[last - 1] != ' ')
        last--;
    v->method = data;
    v->method_length = first;
    const int32_t target = first < end ? first + 1 : end;
    const int32_t target_end = last > target ? last - 1 : end;
    v->uri = data + target;
    v->uri_length = target_end - target;
    const char* version = data + last;
    int32_t version_length = end - last;
    if (version_length > 5 && std::memcmp(version, "HTTP/", 5) == 0) {
        version += 5;
        version_length -= 5;
    }
    v->version = version;
    v->version_length = version_length;
}

int32_t address_text(const sockaddr_area* a, char* out, size_t room, int32_t* port)
{
    out[0] = 0;
    *port = 0;
    if (a->sa.sa_family == AF_INET) {
        inet_ntop(AF_INET, &a->in.sin_addr, out, static_cast<socklen_t>(room));
        *port = ntohs(a->in.sin_port);
    } else if (a->sa.sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &a->in6.sin6_addr, out, static_cast<socklen_t>(room));
        *port = ntohs(a->in6.sin6_port);
    }
    return static_cast<int32_t>(std::strlen(out));
}

// The view of c's request: pointers into its head buffer, nothing copied.
const rules_request* rules_view_of(conn* c, const char* body, int64_t body_length)
{
    const http_request* r = &c->request;
    rules_request* v = &state->view;
    *v = rules_request{};
    request_line(r, v);
    const char* data = r->buffer->data;
    for (int32_t i = 0; i < r->header_count; i++) {
        const http_header& h = r->headers[i];
        state->headers[i] = {data + h.name, h.name_len, data + h.value, h.value_len};
    }
    v->headers = state->headers;
    v->header_count = r->header_count;
    v->body = body;
    v->body_length = body_length;
    const sockaddr_area* client =
        c->realip.client.sa.sa_family != 0 ? &c->realip.client : &c->client_addr;
    v->remote_addr = state->remote;
    v->remote_addr_length =
        address_text(client, state->remote, sizeof state->remote, &v->remote_port);
    sockaddr_area local{};
    socklen_t local_len = sizeof local;
    if (getsockname(c->client_fd, &local.sa, &local_len) == -1)
        local = sockaddr_area{};
    v->server_addr = state->local;
    v->server_addr_length =
        address_text(&local, state->local, sizeof state->local, &v->server_port);
    return v;
}

// The exception lines that apply to this request, handed to the transaction after
// rules_tx_begin as the ctl actions would.
void rules_apply_exceptions(conn* c, rules_tx* tx)
{
    if (Config.rule_policy_count == 0)
        return;
    const http_request* r = &c->request;
    char path[3 * CONF_EXCEPTION_PATH_SIZE + 1];
    int32_t len = -1; // no path to compare
    if (r->url != nullptr && r->url_len > 0 && r->url[0] == '/') {
        int32_t raw = 0;
        while (raw < r->url_len && r->url[raw] != '?')
            raw++;
        const int32_t take =
            raw > 3 * CONF_EXCEPTION_PATH_SIZE ? 3 * CONF_EXCEPTION_PATH_SIZE : raw;
        std::memcpy(path, r->url, static_cast<size_t>(take));
        len = urldecode(path, take);
        if (has_dot_segment(path, len))
            len = -1;
    }
    int32_t ids = 0;
    int32_t targets = 0;
    for (int32_t i = 0; i < Config.rule_policy_count; i++) {
        const rule_policy* p = &Config.rule_policies[i];
        const int64_t first = p->rule_id == 0 ? 1 : p->rule_id;
        const int64_t last = p->rule_id == 0 ? INT64_MAX : p->rule_id;
        if (p->kind == RULE_POLICY_PATH && len >= p->length &&
            std::memcmp(path, p->text, static_cast<size_t>(p->length)) == 0) {
            state->removed[ids++] = {first, last};
        } else if (p->kind == RULE_POLICY_ARG) {
            rules_target* t = &state->arg_targets[targets];
            *t = rules_target{};
            t->variable = SECLANG_VAR_ARGS;
            t->selector = SECLANG_SEL_KEY;
            t->key = p->text;
            t->key_length = p->length;
            state->removed_targets[targets++] = {first, last, nullptr, 0, t};
        }
    }
    if (ids > 0) {
        tx->removed_ids = state->removed;
        tx->removed_id_count = ids;
    }
    if (targets > 0) {
        tx->removed_targets = state->removed_targets;
        tx->removed_target_count = targets;
    }
}

// The anomaly score the CRS adds up, or -1 when the ruleset keeps none.
int64_t anomaly_score(rules_tx* tx)
{
    static constexpr const char* names[] = {"anomaly_score", "inbound_anomaly_score"};
    for (const char* name : names) {
        const rules_kv* kv = rules_tx_lookup(tx, name, static_cast<int32_t>(std::strlen(name)));
        if (kv == nullptr || kv->value_length < 1)
            continue;
        int64_t n = 0;
        for (int32_t i = 0; i < kv->value_length && i < 18; i++) {
            if (kv->value[i] < '0' || kv->value[i] > '9')
                break;
            n = n * 10 + (kv->value[i] - '0');
        }
        return n;
    }
    return -1;
}

bool rule_logs(int64_t rule_id)
{
    for (int32_t i = 0; i < Config.rule_policy_count; i++)
        if (Config.rule_policies[i].kind == RULE_POLICY_LOG &&
            Config.rule_policies[i].rule_id == rule_id)
            return true;
    return false;
}

// Whether a disruption only logs: check_action rules log, an engine in DetectionOnly, or
// check_action ID log for the rule that disrupted or for every other rule that logged a
// match (what an anomaly threshold adds up), so that a rule set to log never refuses alone.
bool rules_only_log(const rules_result* res)
{
    if (Config.rules_check_log || state->program.engine == SECLANG_ENGINE_DETECTION_ONLY)
        return true;
    if (rule_logs(res->rule_id))
        return true;
    bool others = false;
    for (int32_t i = 0; i < res->match_count; i++) {
        const rules_match* m = &res->matches[i];
        if (!m->log || m->id == res->rule_id)
            continue;
        if (!rule_logs(m->id))
            return false;
        others = true;
    }
    return others;
}

// The record of a disruption, blocked or logged: the rule that disrupted and its message, the
// rules that logged, the matched value of the first of them that has one, the anomaly score.
void rules_record(conn* c, const rules_result* res, attack_action action, const char* reason)
{
    if (tarnwall.accesslog == nullptr)
        return;
    int64_t ids[32];
    int32_t id_count = 0;
    const rules_match* subject = nullptr;
    const rules_match* disrupting = nullptr;
    for (int32_t i = 0; i < res->match_count; i++) {
        const rules_match* m = &res->matches[i];
        if (m->id == res->rule_id)
            disrupting = m;
        if (!m->log)
            continue;
        bool seen = false;
        for (int32_t k = 0; k < id_count; k++)
            seen = seen || ids[k] == m->id;
        if (!seen && id_count < 32)
            ids[id_count++] = m->id;
        if (subject == nullptr && m->value_length > 0 && m->id != res->rule_id)
            subject = m;
    }
    if (subject == nullptr && disrupting != nullptr && disrupting->value_length > 0)
        subject = disrupting;
    if (res->rule_id != 0 && id_count < 32) {
        bool seen = false;
        for (int32_t k = 0; k < id_count; k++)
            seen = seen || ids[k] == res->rule_id;
        if (!seen)
            ids[id_count++] = res->rule_id;
    }
    // A refusal of the proxy's own (the body limit) ran no transaction: no score to show.
    const int64_t score = reason != nullptr ? -1 : anomaly_score(&state->tx);
    const char* msg = reason;
    int32_t msg_len = reason != nullptr ? static_cast<int32_t>(std::strlen(reason)) : 0;
    if (msg == nullptr && disrupting != nullptr) {
        msg = disrupting->msg;
        msg_len = disrupting->msg_length;
    }
    // The label keeps the record's shape: what fired, then the URL, the client and the data.
    char label[record_label_size];
    int n = std::snprintf(label, sizeof label, "Rule Attack (rule %lld",
                          static_cast<long long>(res->rule_id));
    if (msg_len > 0) {
        // A msg may expand a macro of the request's bytes: the text record's lines stay whole.
        label[n++] = ':';
        label[n++] = ' ';
        for (int32_t i = 0; i < msg_len && i < 200; i++) {
            const auto ch = static_cast<unsigned char>(msg[i]);
            label[n++] = ch >= 0x20 && ch < 0x7f ? static_cast<char>(ch) : '?';
        }
        label[n] = 0;
    }
    if (id_count > 0) {
        n += std::snprintf(label + n, sizeof label - static_cast<size_t>(n), "; matched");
        for (int32_t k = 0; k < id_count && n < record_label_size - 80; k++)
            n += std::snprintf(label + n, sizeof label - static_cast<size_t>(n), " %lld",
                               static_cast<long long>(ids[k]));
    }
    if (score >= 0)
        n += std::snprintf(label + n, sizeof label - static_cast<size_t>(n), "; score %lld",
                           static_cast<long long>(score));
    if (reason == nullptr && res->budget_hits > 0)
        n += std::snprintf(label + n, sizeof label - static_cast<size_t>(n),
                           "; regex budget spent at rule %lld",
                           static_cast<long long>(res->budget_rule_id));
    std::snprintf(label + n, sizeof label - static_cast<size_t>(n),
                  ")%s:", action == ATTACK_LOGGED ? " (logged)" : "");
    // The matched data as NAME=value, so the record masks a credential's value by its name.
    http_request* r = &c->request;
    buffer* data = nullptr;
    if (subject != nullptr && (data = buffer_alloc(&tarnwall.pool_4096)) != nullptr) {
        const int32_t value_len = std::min(subject->value_length, record_value_max);
        if (buffer_add(data, subject->var_name, std::min(subject->var_name_length, 256)) == 0 &&
            buffer_add(data, "=", 1) == 0 && buffer_add(data, subject->value, value_len) == 0) {
            const size_t name_end = static_cast<size_t>(data->length - value_len);
            attacklog_set_subject(r, DENY_FORM, data->data, data->length, nullptr, 0,
                                  {name_end, static_cast<size_t>(data->length)});
        }
    } else if (reason != nullptr) {
        attacklog_set_subject(r, DENY_TEXT, reason, msg_len, nullptr, 0, {0, 0});
    }
    const sockaddr_area* real = &c->realip.client;
    if (real->sa.sa_family == 0 || realip_same_address(real, &c->client_addr))
        real = nullptr;
    attack_record rec{};
    rec.request = r;
    rec.client = &c->client_addr;
    rec.real_client = real;
    if (c->server_fd != 0 && c->phase != CONN_PHASE_READ_HEAD)
        rec.webserver = &c->server_addr;
    rec.label = label;
    rec.check = 0;
    rec.check_name = "rules";
    rec.action = action;
    rec.request_id = c->log.request_id;
    rec.request_id_len = c->log.request_id_len;
    rec.rule_id = res->rule_id;
    rec.rule_msg = msg;
    rec.rule_msg_len = msg_len;
    rec.rule_ids = ids;
    rec.rule_id_count = id_count;
    rec.anomaly_score = score;
    if (action == ATTACK_BLOCKED)
        c->log.attacked = 1;
    else if (c->log.attacked == 0)
        c->log.attacked = 2;
    attacklog_write(tarnwall.accesslog, &rec);
    r->deny_data = nullptr;
    r->deny_len = 0;
    r->deny_raw = nullptr;
    r->deny_raw_len = 0;
    buffer_unref(data);
}

// The verdict of a transaction that ran: the record, the counters, what the engine does.
conn_rules_verdict rules_verdict_of(conn* c, int rc)
{
    rules_tx* tx = &state->tx;
    const rules_result* res = &tx->result;
    if (res->arena_exhausted) {
        tarnwall.rules.arena_exhausted++;
        conn_debug(c, "Rule engine: arena of %lld bytes exhausted, values left out",
                   static_cast<long long>(state->arena_bytes));
    }
    if (res->unsupported > 0)
        tarnwall.rules.unsupported += static_cast<uint64_t>(res->unsupported);
    if (res->budget_hits > 0)
        tarnwall.rules.regex_budget_spent++;
    if (rc != RULES_DISRUPTED)
        return CONN_RULES_PASS;
    if (rules_only_log(res)) {
        rules_record(c, res, ATTACK_LOGGED, nullptr);
        tarnwall_rules_count(res->rule_id, ATTACK_LOGGED);
        return CONN_RULES_PASS;
    }
    rules_record(c, res, ATTACK_BLOCKED, nullptr);
    tarnwall_rules_count(res->rule_id, ATTACK_BLOCKED);
    // A rule that says the request is malformed (a body its processor could not read, in the
    // reference setup) gets the proxy's reply to a malformed request, the 400 with block_status.
    if (res->status == 400)
        c->policy.malformed = 1;
    switch (static_cast<seclang_disruptive>(res->action)) {
    case SECLANG_DISRUPT_DROP:
        return CONN_RULES_DROP;
    case SECLANG_DISRUPT_REDIRECT:
        if (res->redirect_length > 0)
            return CONN_RULES_REDIRECT;
        return CONN_RULES_REFUSE;
    case SECLANG_DISRUPT_NONE:
    case SECLANG_DISRUPT_PASS:
    case SECLANG_DISRUPT_BLOCK:
    case SECLANG_DISRUPT_DENY:
    case SECLANG_DISRUPT_ALLOW:
    case SECLANG_DISRUPT_PROXY:
        break;
    }
    return CONN_RULES_REFUSE;
}

// Runs the transaction from the head up to phase (1 or 2) over the given body view.
int rules_run(conn* c, const char* body, int64_t body_length, int phase)
{
    rules_tx* tx = &state->tx;
    rules_tx_begin(tx, rules_view_of(c, body, body_length));
    rules_apply_exceptions(c, tx);
    // DetectionOnly runs the disruptive actions too: a disruption is what the record logs.
    if (tx->engine == SECLANG_ENGINE_DETECTION_ONLY)
        tx->engine = SECLANG_ENGINE_ON;
    int rc = rules_tx_phase(tx, 1);
    if (rc == RULES_PASS && phase == 2)
        rc = rules_tx_phase(tx, 2);
    return rc;
}

bool engine_off()
{
    return state == nullptr || !state->loaded || state->program.engine == SECLANG_ENGINE_OFF;
}

} // namespace

int tarnwall_rules_load(bool print)
{
    if (Config.rules_include_count == 0)
        return 0;
    state = new rules_state{};
    state->ruleset = std::make_unique<seclang_ruleset>();
    seclang_ruleset* rs = state->ruleset.get();
    seclang_init(rs);
    for (int32_t i = 0; i < Config.rules_include_count; i++)
        seclang_load(rs, Config.rules_include[i]);
    int rc = seclang_finish(rs);
    std::vector<seclang_diag> diags = rs->diags;
    rules_program* p = &state->program;
    std::string why;
    rules_compile_options options{};
    options.cache_dir = Config.rules_cache;
    options.regex_budget_ms = Config.rules_regex_budget_ms;
    // The cache holds compiled databases the engine loads as they are: it is made private
    // when it is made here, and the page says to keep it so.
    if (Config.rules_cache != nullptr && mkdir(Config.rules_cache, 0700) == -1 && errno != EEXIST) {
        std::string line("rules: rules_cache ");
        line.append(Config.rules_cache);
        line.append(": cannot make the directory: ");
        line.append(std::strerror(errno));
        line.append("; the groups are compiled at each start");
        rules_note(print, line);
    }
    if (rc == 0 && rules_compile_with(p, rs, options, &diags, &why) != 0) {
        std::fprintf(stderr, "ERROR: rules_include: %s\n", why.c_str());
        return -1;
    }
    int errors = 0;
    int unsupported = 0;
    std::vector<std::string> seen; // the loader and the compiler may say the same thing
    for (const seclang_diag& d : diags) {
        std::string text = seclang_format_diag(d);
        if (std::find(seen.begin(), seen.end(), text) != seen.end())
            continue;
        seen.push_back(text);
        if (d.kind == SECLANG_ERROR)
            errors++;
        if (d.kind == SECLANG_UNSUPPORTED)
            unsupported++;
        std::string line = "rules: ";
        line.append(text); // the text names its kind
        if (d.kind == SECLANG_ERROR ||
            (d.kind == SECLANG_UNSUPPORTED && Config.rules_unsupported_error))
            std::fprintf(stderr, "ERROR: %s\n", line.c_str());
        else
            rules_note(print, line);
    }
    if (rc != 0 || errors > 0)
        return -1;
    if (unsupported > 0 && Config.rules_unsupported_error) {
        std::fprintf(stderr, "ERROR: rules_unsupported error: %d rules the engine does not run\n",
                     unsupported);
        return -1;
    }
    // The summary: what was loaded from where.
    std::vector<std::string> files;
    int rules = 0;
    int markers = 0;
    for (const seclang_rule& r : rs->rules) {
        if (r.kind == SECLANG_RULE_MARKER)
            markers++;
        else
            rules++;
        if (std::find(files.begin(), files.end(), r.file) == files.end())
            files.push_back(r.file);
    }
    static constexpr const char* engines[] = {"unset (On)", "On", "Off", "DetectionOnly"};
    char summary[320];
    std::snprintf(summary, sizeof summary,
                  "rules: %zu files with rules, %d rules, %d markers, %d unsupported; engine %s, "
                  "request body %s, limit %lld bytes (%s)",
                  files.size(), rules, markers, unsupported, engines[p->engine & 3],
                  p->body_access ? "On" : "Off", static_cast<long long>(p->body_limit),
                  p->body_reject ? "Reject" : "ProcessPartial");
    rules_note(print, summary);
    if (p->body_limit > hold_max)
        rules_note(print, "rules: SecRequestBodyLimit is above 1 GiB: bodies are held and "
                          "inspected up to 1 GiB");
    state->arena_bytes = arena_for(std::min(p->body_limit, hold_max));
    if (print)
        return 0;
    if (rules_tx_init(&state->tx, p, state->arena_bytes) != 0) {
        std::fprintf(stderr, "ERROR: rules: cannot allocate a transaction of %lld bytes\n",
                     static_cast<long long>(state->arena_bytes));
        return -1;
    }
    state->loaded = 1;
    return 0;
}

void tarnwall_rules_metrics_init(const rules_program* p)
{
    std::vector<int64_t> ids;
    for (int32_t i = 0; i < p->rule_count; i++)
        if (p->rules[i].link == 0 && p->rules[i].id != 0)
            ids.push_back(p->rules[i].id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    auto* table =
        static_cast<rules_rule_count*>(std::calloc(ids.size() + 1, sizeof(rules_rule_count)));
    if (table == nullptr)
        return;
    for (size_t i = 0; i < ids.size(); i++)
        table[i].id = ids[i];
    tarnwall.rules.by_rule = table;
    tarnwall.rules.rule_count = static_cast<int32_t>(ids.size());
}

void tarnwall_rules_count(int64_t rule_id, attack_action action)
{
    rules_rule_count* table = tarnwall.rules.by_rule;
    int32_t lo = 0;
    int32_t hi = tarnwall.rules.rule_count;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (table[mid].id < rule_id)
            lo = mid + 1;
        else
            hi = mid;
    }
    // A refusal by no rule of the program (the body limit) counts under id 0, the table's end.
    rules_rule_count* slot = table == nullptr ? nullptr
                             : lo < tarnwall.rules.rule_count && table[lo].id == rule_id
                                 ? &table[lo]
                                 : &table[tarnwall.rules.rule_count];
    if (slot == nullptr)
        return;
    if (action == ATTACK_BLOCKED)
        slot->blocked++;
    else
        slot->logged++;
}

void tarnwall_rules_log_startup()
{
    if (state == nullptr)
        return;
    if (state->loaded)
        tarnwall_rules_metrics_init(&state->program);
    for (const std::string& line : state->report)
        errorlog_printf(tarnwall.errorlog, nullptr, "%s", line.c_str());
    state->report.clear();
    state->report.shrink_to_fit();
}

int conn_rules_holds_body(const conn* c)
{
    if (engine_off() || !state->program.body_access)
        return 0;
    return c->request.chunked || c->request.content_length > 0;
}

int64_t conn_rules_body_limit()
{
    return state != nullptr ? std::min(state->program.body_limit, hold_max) : 0;
}

int conn_rules_body_reject()
{
    return state != nullptr && state->program.body_reject;
}

conn_rules_verdict conn_rules_head(conn* c)
{
    if (engine_off())
        return CONN_RULES_PASS;
    // With Reject a body announced past the limit is refused before a byte of it is read.
    if (conn_rules_holds_body(c) && conn_rules_body_reject() && !c->request.chunked &&
        c->request.content_length > static_cast<uint64_t>(conn_rules_body_limit()))
        return conn_rules_over_limit(c);
    // Without a held body phase 2 runs at once, as the reference does for a bodiless request:
    // the CRS decides in phase 2 (949110).
    const int phase = conn_rules_holds_body(c) ? 1 : 2;
    // Phase 1 runs again over the whole request before phase 2, so at the head it matters only
    // when it can refuse; rules_compile proved whether it can (the CRS's cannot), without the
    // exception lines, which remove rules per request.
    if (phase == 1 && state->program.phase1_refuses == 0 && Config.rule_policy_count == 0)
        return CONN_RULES_PASS;
    const conn_rules_verdict v = rules_verdict_of(c, rules_run(c, nullptr, 0, phase));
    if (v == CONN_RULES_PASS && state->tx.result.disrupted)
        c->rules.logged = 1;
    return v;
}

conn_rules_verdict conn_rules_body(conn* c, const char* body, int64_t length)
{
    if (engine_off())
        return CONN_RULES_PASS;
    // A disruption that only logged ends the transaction: phase 2 is not run after it.
    if (c->rules.logged)
        return CONN_RULES_PASS;
    if (length > conn_rules_body_limit())
        length = conn_rules_body_limit(); // ProcessPartial: the first limit bytes
    return rules_verdict_of(c, rules_run(c, body, length, 2));
}

conn_rules_verdict conn_rules_over_limit(conn* c)
{
    rules_result res{};
    res.disrupted = 1;
    res.status = 403;
    res.action = SECLANG_DISRUPT_DENY;
    tarnwall.rules.over_limit++;
    tarnwall_rules_count(0, ATTACK_BLOCKED);
    rules_record(c, &res, ATTACK_BLOCKED, "request body over the rule engine's limit");
    return CONN_RULES_REFUSE;
}

int conn_rules_reserve(conn* c, int64_t bytes)
{
    if (bytes <= 0)
        return 0;
    if (state->body_memory_used + bytes > Config.rules_body_memory) {
        tarnwall.rules.body_memory_refused++;
        return -1;
    }
    state->body_memory_used += bytes;
    c->rules.reserved += bytes;
    return 0;
}

void conn_rules_release(conn* c)
{
    if (state != nullptr && c->rules.reserved > 0)
        state->body_memory_used -= c->rules.reserved;
    c->rules.reserved = 0;
}

int conn_rules_redirect(conn* c, buffer* out)
{
    const rules_result* res = &state->tx.result;
    c->log.status = 302;
    static constexpr char head[] = "HTTP/1.1 302 Found\r\nLocation: ";
    static constexpr char tail[] = "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    int rc = buffer_add(out, head, sizeof head - 1);
    // The URL is the ruleset's: only a CR or LF in an expanded macro could split the head.
    for (int32_t i = 0; rc == 0 && i < res->redirect_length; i++)
        if (res->redirect[i] != '\r' && res->redirect[i] != '\n')
            rc = buffer_add(out, res->redirect + i, 1);
    if (rc == 0)
        rc = buffer_add(out, tail, sizeof tail - 1);
    return rc;
}
