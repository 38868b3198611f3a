// tarnwall_metrics.cpp: what the status listener reports, taken as a snapshot and written in
// sections into a fixed buffer. Runs only when a status request is read: the engine's share
// of the metrics is the counter increments alone.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "currenttime.hpp"
#include "status.hpp"
#include "version.hpp"

namespace
{

// metrics_start_clock sets this and metrics_take_snapshot subtracts it. A snapshot taken before it
// is set would report the whole clock value as the uptime.
int32_t started_at = 0; // seconds of the cached clock

// The output of one section. metrics_format makes a new one for each section, so a full mark never
// carries over to the next attempt.
struct writer {
    buffer* b;
    bool full; // a piece did not fit: the section is rolled back
};

// Appends formatted text at the buffer's length. Once a piece has failed, each later call does
// nothing, so the section functions can write on without checking and leave the decision to
// metrics_format. The attribute lets the compiler check the arguments against the format.
__attribute__((format(printf, 2, 3))) void put(writer* w, const char* format, ...)
{
    if (w->full)
        return;
    // The room has to hold the terminating zero as well: with 10 bytes left, 9 characters fit, and
    // 10 are cut and count as full.
    int room = w->b->capacity - w->b->length;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(w->b->data + w->b->length, static_cast<size_t>(room), format, args);
    va_end(args);
    if (n < 0 || n >= room) {
        // The length stays where it was, so the cut text lies beyond it and is not part of the
        // output.
        w->full = true;
        return;
    }
    // The terminating zero is not counted, so the next piece starts on top of it.
    w->b->length += n;
}

// Must be written before the samples of its family. Callers that spread a family over several
// sections write this head in the first of them.
void family(writer* w, const char* name, const char* type, const char* help)
{
    put(w, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

using ull = unsigned long long;

// Microseconds as seconds with six decimals, without floating point.
void put_seconds(writer* w, uint64_t us)
{
    // The fraction is padded to six digits: 2000050 gives 2.000050, where an unpadded remainder
    // would read 2.50.
    put(w, "%llu.%06llu", static_cast<ull>(us / 1000000), static_cast<ull>(us % 1000000));
}

// Adds up what was blocked by the native checks and by the rules; requests that were only logged
// are left out. The check counts come from the snapshot, the rule counts from the moment the
// section is written.
uint64_t refused_total(const metrics_counters* m)
{
    uint64_t n = 0;
    for (int i = 0; i < CHECK_ID_COUNT; i++)
        n += m->refused[i];
    // The rule engine's refusals: live counts, as the snapshot keeps no copy of them.
    for (int32_t i = 0; tarnwall.rules.by_rule != nullptr && i <= tarnwall.rules.rule_count; i++)
        n += tarnwall.rules.by_rule[i].blocked;
    return n;
}

// How many leading entries of metrics_error_statuses are reported. Both formats take their limit
// from here, so they list the same codes; the further entries appear only with a configured
// block_status.
int error_reply_codes()
{
    return Config.block_status != 0 ? METRICS_ERROR_REPLY_COUNT : METRICS_ERROR_REPLY_BUILTIN;
}

// Upper bounds in seconds, kept as text so that no number is formatted. The JSON body prints them
// without quotes, so each must also be a valid JSON number. The index is not checked, and a
// missing entry would be a null pointer.
const char* bucket_bound(int i)
{
    static constexpr const char* bounds[METRICS_BUCKET_COUNT] = {
        "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1",
        "0.25",  "0.5",    "1",     "2.5",  "5",     "10"};
    return bounds[i];
}

// The stored buckets each count their own range, while the format wants running totals: stored
// counts of 3, 2 and 0 are written as 3, 5 and 5.
void text_histogram(writer* w, const char* name, const char* help, const metrics_histogram* h)
{
    family(w, name, "histogram", help);
    uint64_t cumulative = 0;
    for (int i = 0; i < METRICS_BUCKET_COUNT; i++) {
        cumulative += h->buckets[i];
        put(w, "%s_bucket{le=\"%s\"} %llu\n", name, bucket_bound(i), static_cast<ull>(cumulative));
    }
    // Taken from the count and not from the running total, so observations above the last bound of
    // 10 seconds show up as the difference between the two.
    put(w, "%s_bucket{le=\"+Inf\"} %llu\n", name, static_cast<ull>(h->count));
    // The sum line is put together from three pieces; its newline is at the start of the last one.
    put(w, "%s_sum ", name);
    put_seconds(w, h->sum_us);
    put(w, "\n%s_count %llu\n", name, static_cast<ull>(h->count));
}

// Takes the index from 0 into Config.webserver. The ids in the output, and the indexes of
// pool_idle and connect_failures, are one higher.
const char* server_address(int i)
{
    return sockets_to_string(&Config.webserver[i].addr);
}

// The number of cases in text_section's switch; higher section numbers are per-server, pool and
// rule sections. A new case means changing this together with the positions written out in
// text_order.
constexpr int text_fixed_sections = 12;

// The rule engine's sections, after the per-server lines: j 0 the families' heads and the
// engine's events, then one section per rule id of the program (the last: refusals by no
// rule, the body limit), each with lines only for what it counted. 0 past the last.
int rules_text_section(writer* w, int32_t j)
{
    const server_rules* r = &tarnwall.rules;
    // by_rule has rule_count + 1 entries, read at j - 1. With 2 rules, j 0 is the heads, 1 to 3
    // are the entries and 4 is past the end. Without a table there are no sections at all.
    if (r->by_rule == nullptr || j > r->rule_count + 1)
        return 0;
    if (j == 0) {
        family(w, "tarnwall_rules_events_total", "counter",
               "Rule engine events: arena exhausted, unsupported operators evaluated, bodies "
               "refused past the limit or for want of rules_body_memory, regex budgets spent.");
        put(w, "tarnwall_rules_events_total{event=\"arena_exhausted\"} %llu\n",
            static_cast<ull>(r->arena_exhausted));
        put(w, "tarnwall_rules_events_total{event=\"unsupported\"} %llu\n",
            static_cast<ull>(r->unsupported));
        put(w, "tarnwall_rules_events_total{event=\"body_over_limit\"} %llu\n",
            static_cast<ull>(r->over_limit));
        put(w, "tarnwall_rules_events_total{event=\"body_memory_refused\"} %llu\n",
            static_cast<ull>(r->body_memory_refused));
        put(w, "tarnwall_rules_events_total{event=\"regex_budget_spent\"} %llu\n",
            static_cast<ull>(r->regex_budget_spent));
        // This head comes last in the section because the sections that follow hold nothing but
        // lines of this family.
        family(w, "tarnwall_rule_refusals_total", "counter",
               "Requests the rule engine refused or only logged, by the rule that disrupted "
               "(rule_id 0: the body limit).");
        return 1;
    }
    const rules_rule_count* c = &r->by_rule[j - 1];
    if (c->blocked != 0)
        put(w, "tarnwall_rule_refusals_total{rule_id=\"%lld\",action=\"blocked\"} %llu\n",
            static_cast<long long>(c->id), static_cast<ull>(c->blocked));
    if (c->logged != 0)
        put(w, "tarnwall_rule_refusals_total{rule_id=\"%lld\",action=\"logged\"} %llu\n",
            static_cast<long long>(c->id), static_cast<ull>(c->logged));
    // Also 1 when nothing was written: a 0 would end the whole reply at the first rule without
    // counts.
    return 1;
}

// As rules_text_section for the JSON body: a "rules" member before the end.
int rules_json_section(writer* w, int32_t j)
{
    const server_rules* r = &tarnwall.rules;
    if (r->by_rule == nullptr || j > r->rule_count + 1)
        return 0;
    // Opens the rules object and its refusals array and leaves both open. json_section's closing
    // piece ends them.
    if (j == 0) {
        put(w,
            ",\"rules\":{\"arena_exhausted\":%llu,\"unsupported\":%llu,\"body_over_limit\":%llu,"
            "\"body_memory_refused\":%llu,\"refusals\":[",
            static_cast<ull>(r->arena_exhausted), static_cast<ull>(r->unsupported),
            static_cast<ull>(r->over_limit), static_cast<ull>(r->body_memory_refused));
        return 1;
    }
    const rules_rule_count* c = &r->by_rule[j - 1];
    if (c->blocked == 0 && c->logged == 0)
        return 1;
    // Sections may be written in different calls of metrics_format, so no flag can tell whether an
    // entry came before; the earlier counts are scanned instead. With counts 0, 5, 0, 7 the second
    // entry finds none before it and takes no comma, the fourth finds the second and takes one.
    bool first = true;
    for (int32_t k = 0; k < j - 1 && first; k++)
        first = r->by_rule[k].blocked == 0 && r->by_rule[k].logged == 0;
    put(w, "%s{\"rule_id\":%lld,\"blocked\":%llu,\"logged\":%llu}", first ? "" : ",",
        static_cast<long long>(c->id), static_cast<ull>(c->blocked), static_cast<ull>(c->logged));
    return 1;
}

// The pool's families, after the per-server lines: the idle gauge (one line per web server,
// or one for all direct-mode targets), then the take results and the closes.
int text_pool_section(const metrics_snapshot* s, int32_t j, writer* w)
{
    int32_t n = s->webserver_count;
    if (j == 0) {
        family(w, "tarnwall_pool_idle_connections", "gauge",
               "Idle server connections in the shared pool, by web server.");
        // Without web servers there are no per-server sections to follow, so the pool's total is
        // written here as the only line.
        if (n == 0)
            put(w, "tarnwall_pool_idle_connections{server=\"direct\"} %d\n", s->pool_idle[0]);
        return 1;
    }
    // pool_idle is indexed by id from 1, its entry 0 being the total, while server_address counts
    // from 0.
    if (j <= n) {
        put(w, "tarnwall_pool_idle_connections{id=\"%d\",server=\"%s\"} %d\n", j,
            server_address(j - 1), s->pool_idle[j]);
        return 1;
    }
    // The last of the n + 2 sections. text_section relies on that number to find where the rule
    // engine's sections begin.
    if (j == n + 1) {
        family(w, "tarnwall_pool_requests_total", "counter",
               "Requests that took an idle pooled server connection (hit) or connected (miss).");
        put(w, "tarnwall_pool_requests_total{result=\"hit\"} %llu\n",
            static_cast<ull>(s->pool_hits));
        put(w, "tarnwall_pool_requests_total{result=\"miss\"} %llu\n",
            static_cast<ull>(s->pool_misses));
        family(w, "tarnwall_pool_closes_total", "counter",
               "Idle pooled server connections closed, by reason.");
        for (int i = 0; i < POOL_CLOSE_REASON_COUNT; i++)
            put(w, "tarnwall_pool_closes_total{reason=\"%s\"} %llu\n",
                pool_close_reason_name(static_cast<pool_close_reason>(i)),
                static_cast<ull>(s->pool_closes[i]));
        return 1;
    }
    return 0;
}

// 0 when section is past the last one.
int text_section(const metrics_snapshot* s, int32_t section, writer* w)
{
    const metrics_counters* m = &s->counters;
    switch (section) {
    case 0:
        family(w, "tarnwall_info", "gauge", "The running version; always 1.");
        put(w, "tarnwall_info{version=\"%s\"} 1\n", TARNWALL_VERSION);
        family(w, "tarnwall_uptime_seconds", "gauge", "Seconds since this process started.");
        put(w, "tarnwall_uptime_seconds %lld\n", static_cast<long long>(s->uptime_seconds));
        family(w, "tarnwall_draining", "gauge",
               "1 while a graceful stop or a reload's handover lets the exchanges end.");
        put(w, "tarnwall_draining %d\n", s->draining ? 1 : 0);
        family(w, "tarnwall_status_refused_total", "counter",
               "Status connections refused: the peer is not in status_allow.");
        put(w, "tarnwall_status_refused_total %llu\n", static_cast<ull>(m->status_refused));
        return 1;
    case 1:
        family(w, "tarnwall_requests_total", "counter",
               "Request heads read, by outcome: forwarded to a web server, refused by a check, "
               "malformed.");
        put(w, "tarnwall_requests_total{outcome=\"forwarded\"} %llu\n",
            static_cast<ull>(m->requests[METRICS_FORWARDED]));
        // This outcome has no counter of its own; it is summed from the checks and the rules.
        put(w, "tarnwall_requests_total{outcome=\"refused\"} %llu\n",
            static_cast<ull>(refused_total(m)));
        put(w, "tarnwall_requests_total{outcome=\"malformed\"} %llu\n",
            static_cast<ull>(m->requests[METRICS_MALFORMED]));
        return 1;
    case 2:
        family(w, "tarnwall_refusals_total", "counter", "Requests refused, by native check.");
        // Written for each check even at zero, so the series exist before the first refusal.
        for (const check_info& ci : check_table)
            put(w,
                "tarnwall_refusals_total{check_id=\"%d\",check=\"%s\",action=\"blocked\"} %llu\n",
                static_cast<int>(ci.id), ci.name, static_cast<ull>(m->refused[ci.id]));
        for (const check_info& ci : check_table) {
            // Only a check that can log shows the action, so a configuration without
            // check_action scrapes as before.
            if (Config.check_log[ci.id] || m->logged[ci.id] != 0)
                put(w,
                    "tarnwall_refusals_total{check_id=\"%d\",check=\"%s\",action=\"logged\"} "
                    "%llu\n",
                    static_cast<int>(ci.id), ci.name, static_cast<ull>(m->logged[ci.id]));
            // Appears only once something was counted, unlike the logged line, which the
            // configuration alone can bring up.
            if (m->excepted[ci.id] != 0)
                put(w,
                    "tarnwall_refusals_total{check_id=\"%d\",check=\"%s\",action=\"excepted\"} "
                    "%llu\n",
                    static_cast<int>(ci.id), ci.name, static_cast<ull>(m->excepted[ci.id]));
        }
        return 1;
    case 3:
        family(w, "tarnwall_error_replies_total", "counter",
               "The proxy's own error replies, by status code.");
        // metrics_error_statuses and error_replies run in parallel: the same index gives the code
        // and its count.
        for (int i = 0; i < error_reply_codes(); i++)
            put(w, "tarnwall_error_replies_total{code=\"%d\"} %llu\n", metrics_error_statuses[i],
                static_cast<ull>(m->error_replies[i]));
        return 1;
    case 4:
        family(w, "tarnwall_replies_total", "counter",
               "Reply heads sent to clients, the web servers' and the proxy's, by status class.");
        // The index is the first digit of the status, so entry 4 is written as 4xx. Entry 0 is not
        // reported.
        for (int i = 1; i <= 5; i++)
            put(w, "tarnwall_replies_total{class=\"%dxx\"} %llu\n", i,
                static_cast<ull>(m->replies[i]));
        return 1;
    case 5:
        family(w, "tarnwall_bytes_total", "counter",
               "Bytes received from and sent to clients and servers.");
        put(w, "tarnwall_bytes_total{peer=\"client\",direction=\"received\"} %llu\n",
            static_cast<ull>(s->bytes_in[SOCKETS_SIDE_CLIENT]));
        put(w, "tarnwall_bytes_total{peer=\"client\",direction=\"sent\"} %llu\n",
            static_cast<ull>(s->bytes_out[SOCKETS_SIDE_CLIENT]));
        put(w, "tarnwall_bytes_total{peer=\"server\",direction=\"received\"} %llu\n",
            static_cast<ull>(s->bytes_in[SOCKETS_SIDE_SERVER]));
        put(w, "tarnwall_bytes_total{peer=\"server\",direction=\"sent\"} %llu\n",
            static_cast<ull>(s->bytes_out[SOCKETS_SIDE_SERVER]));
        return 1;
    case 6:
        family(w, "tarnwall_connections", "gauge", "Connections open now.");
        put(w, "tarnwall_connections{peer=\"client\"} %d\n", s->clients_open);
        put(w, "tarnwall_connections{peer=\"server\"} %d\n", s->servers_open);
        family(w, "tarnwall_idle_connections", "gauge",
               "Kept connections waiting for a client's next request.");
        put(w, "tarnwall_idle_connections{peer=\"client\"} %d\n", s->clients_idle);
        put(w, "tarnwall_idle_connections{peer=\"server\"} %d\n", s->servers_idle);
        return 1;
    case 7:
        text_histogram(w, "tarnwall_first_byte_seconds",
                       "From a complete request head to the first byte of the server's reply.",
                       &m->first_byte);
        return 1;
    case 8:
        text_histogram(w, "tarnwall_exchange_seconds",
                       "From a complete request head to the end of its exchange.", &m->exchange);
        return 1;
    case 9:
        family(w, "tarnwall_connection_closes_total", "counter",
               "Client connections ended, by reason.");
        // The rule drop reason is listed only when rule files are configured.
        for (int i = 0; i < CONN_CLOSE_REASON_COUNT; i++)
            if (i != CLOSE_RULES_DROP || Config.rules_include_count > 0)
                put(w, "tarnwall_connection_closes_total{reason=\"%s\"} %llu\n",
                    conn_close_reason_name(static_cast<conn_close_reason>(i)),
                    static_cast<ull>(s->closes[i]));
        return 1;
    case 10:
        // Only the family's head. Its lines are sections of their own, one per server, so a long
        // server list can be split over several buffers; text_order puts them right behind this
        // head.
        family(w, "tarnwall_webserver_up", "gauge",
               "1 while a web server is not marked down by the health checks.");
        return 1;
    case 11:
        family(w, "tarnwall_webserver_connect_failures_total", "counter",
               "Failed connects to a web server.");
        return 1;
    default:
        break;
    }
    // The per-server lines follow their family's header: up lines after 10, failures after 11.
    int32_t n = s->webserver_count;
    // With 2 servers, sections 12 and 13 are the up lines, 14 and 15 the connect failures, 16 to
    // 19 the pool's and 20 onwards the rule engine's.
    int32_t i = section - text_fixed_sections;
    if (i >= 2 * n) {
        // The pool's sections (n + 2 of them), then the rule engine's.
        int32_t j = i - 2 * n;
        if (j < n + 2)
            return text_pool_section(s, j, w);
        // The rule engine's sections are the last, so their 0 ends the text body.
        return rules_text_section(w, j - (n + 2));
    }
    if (i < n) {
        put(w, "tarnwall_webserver_up{id=\"%d\",server=\"%s\"} %d\n", i + 1, server_address(i),
            s->webserver_down[i] ? 0 : 1);
    } else {
        // From here i is the server's index from 0 again, and connect_failures is read at the id,
        // one higher.
        i -= n;
        put(w, "tarnwall_webserver_connect_failures_total{id=\"%d\",server=\"%s\"} %llu\n", i + 1,
            server_address(i), static_cast<ull>(m->connect_failures[i + 1]));
    }
    return 1;
}

// The text format wants each family's lines together: the order of sections is the order of
// output, with the per-server lines moved behind their header.
int32_t text_order(const metrics_snapshot* s, int32_t k)
{
    // Maps the position in the output to a section number. With 2 servers, positions 0 to 10 are
    // unchanged, 11 and 12 give sections 12 and 13, 13 gives 11, and from 14 on position and
    // section are the same again.
    int32_t n = s->webserver_count;
    if (k <= 10)
        return k; // up to and with the header of tarnwall_webserver_up
    if (k <= 10 + n)
        return text_fixed_sections + (k - 11); // its lines
    if (k == 11 + n)
        return 11; // the failures header
    return text_fixed_sections + n + (k - 12 - n);
}

// Starts with a comma, so it can only follow another member of the object. There is no entry for
// infinity: the count member gives that total.
void json_histogram(writer* w, const char* name, const metrics_histogram* h)
{
    put(w, ",\"%s\":{\"count\":%llu,\"sum\":", name, static_cast<ull>(h->count));
    put_seconds(w, h->sum_us);
    put(w, ",\"buckets\":[");
    uint64_t cumulative = 0;
    for (int i = 0; i < METRICS_BUCKET_COUNT; i++) {
        cumulative += h->buckets[i];
        put(w, "%s{\"le\":%s,\"count\":%llu}", i > 0 ? "," : "", bucket_bound(i),
            static_cast<ull>(cumulative));
    }
    put(w, "]}");
}

// The sections are fragments of a single object and are valid JSON only when joined in order, as
// some leave an array or object open for a later one to close. With 2 servers, 0 to 3 are fixed, 4
// and 5 the servers, 6 closes their array, then come the rules, if loaded, and the final brace.
int json_section(const metrics_snapshot* s, int32_t section, writer* w)
{
    const metrics_counters* m = &s->counters;
    int32_t n = s->webserver_count;
    if (section == 0) {
        put(w, "{\"version\":\"%s\",\"uptime_seconds\":%lld,\"draining\":%s", TARNWALL_VERSION,
            static_cast<long long>(s->uptime_seconds), s->draining ? "true" : "false");
        put(w, ",\"requests\":{\"forwarded\":%llu,\"refused\":%llu,\"malformed\":%llu}",
            static_cast<ull>(m->requests[METRICS_FORWARDED]), static_cast<ull>(refused_total(m)),
            static_cast<ull>(m->requests[METRICS_MALFORMED]));
        put(w, ",\"refusals\":[");
        // Only the blocked entry needs this flag. It is written for each check, so the logged and
        // excepted entries behind it always have one before them and start with a comma.
        bool first = true;
        for (const check_info& ci : check_table) {
            put(w, "%s{\"check_id\":%d,\"check\":\"%s\",\"action\":\"blocked\",\"count\":%llu}",
                first ? "" : ",", static_cast<int>(ci.id), ci.name,
                static_cast<ull>(m->refused[ci.id]));
            first = false;
            if (Config.check_log[ci.id] || m->logged[ci.id] != 0)
                put(w, ",{\"check_id\":%d,\"check\":\"%s\",\"action\":\"logged\",\"count\":%llu}",
                    static_cast<int>(ci.id), ci.name, static_cast<ull>(m->logged[ci.id]));
            if (m->excepted[ci.id] != 0)
                put(w, ",{\"check_id\":%d,\"check\":\"%s\",\"action\":\"excepted\",\"count\":%llu}",
                    static_cast<int>(ci.id), ci.name, static_cast<ull>(m->excepted[ci.id]));
        }
        put(w, "],\"error_replies\":{");
        for (int i = 0; i < error_reply_codes(); i++)
            put(w, "%s\"%d\":%llu", i > 0 ? "," : "", metrics_error_statuses[i],
                static_cast<ull>(m->error_replies[i]));
        put(w, "},\"replies\":{");
        for (int i = 1; i <= 5; i++)
            put(w, "%s\"%dxx\":%llu", i > 1 ? "," : "", i, static_cast<ull>(m->replies[i]));
        put(w, "},\"status_refused\":%llu", static_cast<ull>(m->status_refused));
        return 1;
    }
    if (section == 1) {
        put(w,
            ",\"bytes\":{\"client_received\":%llu,\"client_sent\":%llu,\"server_received\":%llu,"
            "\"server_sent\":%llu}",
            static_cast<ull>(s->bytes_in[SOCKETS_SIDE_CLIENT]),
            static_cast<ull>(s->bytes_out[SOCKETS_SIDE_CLIENT]),
            static_cast<ull>(s->bytes_in[SOCKETS_SIDE_SERVER]),
            static_cast<ull>(s->bytes_out[SOCKETS_SIDE_SERVER]));
        put(w,
            ",\"connections\":{\"client\":%d,\"server\":%d,\"client_idle\":%d,\"server_idle\":%d}",
            s->clients_open, s->servers_open, s->clients_idle, s->servers_idle);
        json_histogram(w, "first_byte_seconds", &m->first_byte);
        return 1;
    }
    if (section == 2) {
        json_histogram(w, "exchange_seconds", &m->exchange);
        return 1;
    }
    if (section == 3) {
        put(w, ",\"closes\":{");
        // The comma depends on the index alone, so the reason that can be left out must not be the
        // first of the enumeration.
        for (int i = 0; i < CONN_CLOSE_REASON_COUNT; i++)
            if (i != CLOSE_RULES_DROP || Config.rules_include_count > 0)
                put(w, "%s\"%s\":%llu", i > 0 ? "," : "",
                    conn_close_reason_name(static_cast<conn_close_reason>(i)),
                    static_cast<ull>(s->closes[i]));
        // Entry 0 is the total over the pool; the array that follows takes the entries from 1, in
        // the order of the web servers.
        put(w, "},\"pool\":{\"idle\":%d,\"hits\":%llu,\"misses\":%llu,\"idle_by_webserver\":[",
            s->pool_idle[0], static_cast<ull>(s->pool_hits), static_cast<ull>(s->pool_misses));
        for (int i = 1; i <= n; i++)
            put(w, "%s%d", i > 1 ? "," : "", s->pool_idle[i]);
        put(w, "],\"closes\":{");
        for (int i = 0; i < POOL_CLOSE_REASON_COUNT; i++)
            put(w, "%s\"%s\":%llu", i > 0 ? "," : "",
                pool_close_reason_name(static_cast<pool_close_reason>(i)),
                static_cast<ull>(s->pool_closes[i]));
        // The array stays open: the next n sections add one server each, and the section after
        // them closes it, also when there are no servers.
        put(w, "}},\"webservers\":[");
        return 1;
    }
    int32_t i = section - 4;
    if (i < n) {
        put(w, "%s{\"id\":%d,\"address\":\"%s\",\"up\":%s,\"connect_failures\":%llu}",
            i > 0 ? "," : "", i + 1, server_address(i), s->webserver_down[i] ? "false" : "true",
            static_cast<ull>(m->connect_failures[i + 1]));
        return 1;
    }
    if (i == n) {
        put(w, "]");
        return 1;
    }
    // One opening section and rule_count + 1 entries, the same number of sections that
    // rules_json_section accepts. Without a rule table the final brace follows the servers
    // directly.
    const int32_t rules_sections =
        tarnwall.rules.by_rule != nullptr ? tarnwall.rules.rule_count + 2 : 0;
    if (i - n - 1 < rules_sections)
        return rules_json_section(w, i - n - 1);
    if (i - n - 1 == rules_sections) {
        // With rules this closes the refusals array, the rules object and the whole body; without
        // them only the body is open.
        put(w, rules_sections > 0 ? "]}}\n" : "}\n");
        return 1;
    }
    return 0;
}

} // namespace

// Null unless it is set. metrics_take_snapshot calls it last, with this process's figures already
// filled in, so it can add to them.
void (*metrics_add_other_workers)(metrics_snapshot* s) = nullptr;

// Has to run before the first snapshot, as the uptime is counted from here.
void metrics_start_clock()
{
    started_at = get_current_time();
}

// Copies the figures so that a reply written over several calls of metrics_format reports one
// moment. The rule engine's counts are the exception: they are read while formatting.
void metrics_take_snapshot(metrics_snapshot* s)
{
    // Needed because the connection and per-server pool counts below are built up by adding.
    std::memset(s, 0, sizeof *s);
    s->counters = tarnwall.metrics;
    std::memcpy(s->closes, tarnwall.closes, sizeof s->closes);
    const sockets* engine = tarnwall.sockets;
    std::memcpy(s->bytes_in, engine->bytes_in, sizeof s->bytes_in);
    std::memcpy(s->bytes_out, engine->bytes_out, sizeof s->bytes_out);
    // Records above the engine's highest descriptor are free: the walk is as long as the
    // busiest moment so far, not as the table.
    int last = engine->max_fd < Config.max_fds - 1 ? engine->max_fd : Config.max_fds - 1;
    // The end is also clipped to the table, since the engine can know descriptors that have no
    // record.
    for (int fd = 0; fd <= last; fd++) {
        const conn* c = &tarnwall.conns[fd];
        // 0 marks a free record. conn_accept turns descriptor 0 away, so no live connection can
        // look like this.
        if (c->client_fd == 0)
            continue;
        s->clients_open++;
        // Between requests means that the connection was kept after an earlier one and no byte of
        // the next head has come. A new client that has sent nothing yet is open but not idle.
        bool waiting = c->phase == CONN_PHASE_READ_HEAD && c->intake.kept &&
                       (c->request.buffer == nullptr || c->request.buffer->length == 0);
        s->clients_idle += waiting ? 1 : 0;
        if (c->server_fd != 0) {
            s->servers_open++;
            // Looks at the phase alone: a server connection held by the record counts as idle
            // until the whole request head is read, even when the client has started to send.
            s->servers_idle += c->phase == CONN_PHASE_READ_HEAD ? 1 : 0;
        }
    }
    // Idle kept connections whose records are given back read as free above.
    int32_t compacted = conn_idle_compacted_count();
    // Nothing is counted twice: conn_idle_compact sets the flag and clears the record, and
    // conn_idle_restore clears the flag and sets client_fd again.
    s->clients_open += compacted;
    s->clients_idle += compacted;
    s->webserver_count = Config.webserver_count;
    for (int i = 0; i < Config.webserver_count; i++)
        s->webserver_down[i] = Config.webserver[i].down;
    const upstream_pool* p = &tarnwall.pool;
    s->pool_idle[0] = p->idle_count;
    for (int k = 0; p->buckets != nullptr && k < POOL_BUCKETS; k++) {
        int32_t id = p->buckets[k].backend_id;
        // An id outside the range has no entry of its own and is counted only in the total.
        // Several buckets may share an id, so their counts are added.
        if (id >= 1 && id <= CONF_MAX_WEBSERVERS)
            s->pool_idle[id] += p->buckets[k].count;
    }
    // Connections lying in the pool were not met in the walk over the records; each of them is
    // both open and idle.
    s->servers_open += p->idle_count;
    s->servers_idle += p->idle_count;
    s->pool_hits = p->hits;
    s->pool_misses = p->misses;
    std::memcpy(s->pool_closes, p->closes, sizeof s->pool_closes);
    s->draining = tarnwall.draining;
    s->uptime_seconds = get_current_time() - started_at;
    // Must stay last: what is assigned above would overwrite anything added earlier.
    if (metrics_add_other_workers != nullptr)
        metrics_add_other_workers(s);
}

// Fills the buffer with whole sections and can be resumed. It returns 0 when the buffer must be
// sent and the call repeated with space in it, and 1 when the body is complete. The caller starts
// section at 0 and passes the same snapshot and kind each time.
int metrics_format(const metrics_snapshot* s, metrics_format_kind kind, int32_t* section,
                   buffer* out)
{
    for (;;) {
        // Where this section starts; a section that does not fit is taken back to here.
        int32_t mark = out->length;
        writer w = {out, false};
        // Only the text body needs reordering; the JSON sections are numbered in output order.
        int more = kind == METRICS_TEXT ? text_section(s, text_order(s, *section), &w)
                                        : json_section(s, *section, &w);
        if (more == 0) {
            out->length = mark;
            return 1;
        }
        // The section number is not advanced, so the next call writes this section again from its
        // beginning.
        if (w.full) {
            out->length = mark;
            // The failed section has written over the terminating zero at this place, so it is put
            // back.
            if (out->length < out->capacity)
                out->data[out->length] = 0;
            // A section that an empty buffer cannot hold is dropped rather than block the reply.
            if (mark == 0)
                (*section)++;
            // Also returned after a section was dropped, and the next call goes on with the one
            // after it. As long as the caller empties the buffer between calls, each call moves
            // forward and the loop over them ends.
            return 0;
        }
        (*section)++;
    }
}
