// tarnwall_request.cpp: reading the request head, the attack checks on the head and on body
// bytes, and the outcome of the intake. Checks fail closed: one that cannot run never lets
// the request through.
#include <strings.h>

#include <cstring>

#include "currenttime.hpp"
#include "realip.hpp"
#include "tarnwall.hpp"

namespace
{
constexpr int head_limit = 8192; // a head still incomplete at this size is refused
constexpr int record_method_max = 4095;

enum check_result : int { CHECK_PASS = 0, CHECK_FIRED = -1, CHECK_FAILED = -2 };

// One header line of the request head, found by a walk over the raw head: a check sees every
// line of its name, wherever the line stands.
struct header_walk {
    const char* data;
    int32_t pos; // start of the next line
    int32_t end; // body_start
};

header_walk header_walk_start(const http_request* r)
{
    if (r->buffer == nullptr || r->body_start <= r->headers_start)
        return {nullptr, 0, 0};
    return {r->buffer->data, r->headers_start, r->body_start};
}

// The next header named name (lower case, compared without case). 1 with its value, 0 at the end.
int header_walk_next(header_walk* w, const char* name, const char** value, int32_t* value_len)
{
    const int32_t name_len = static_cast<int32_t>(std::strlen(name));
    while (w->data != nullptr && w->pos < w->end) {
        const char* line = w->data + w->pos;
        const void* lf = std::memchr(line, '\n', static_cast<size_t>(w->end - w->pos));
        int32_t line_end =
            lf == nullptr ? w->end : static_cast<int32_t>(static_cast<const char*>(lf) - w->data);
        w->pos = line_end + 1;
        int32_t stop = line_end;
        if (stop > 0 && w->data[stop - 1] == '\r')
            stop--;
        int32_t start = static_cast<int32_t>(line - w->data);
        const void* colon = std::memchr(line, ':', static_cast<size_t>(stop - start));
        if (colon == nullptr)
            continue;
        int32_t colon_at = static_cast<int32_t>(static_cast<const char*>(colon) - w->data);
        if (colon_at - start != name_len || strncasecmp(line, name, name_len) != 0)
            continue;
        int32_t v = colon_at + 1;
        while (v < stop && w->data[v] == ' ')
            v++;
        *value = w->data + v;
        *value_len = stop - v;
        return 1;
    }
    return 0;
}

// The request's id: a trusted proxy's valid X-Request-ID, else a fresh one.
void conn_assign_request_id(conn* c)
{
    if (!config_request_ids())
        return;
    c->log.request_id_len = 0;
    if (realip_trusted(&c->client_addr)) {
        header_walk w = header_walk_start(&c->request);
        const char* value = nullptr;
        int32_t value_len = 0;
        if (header_walk_next(&w, "x-request-id", &value, &value_len)) {
            while (value_len > 0 && (value[value_len - 1] == ' ' || value[value_len - 1] == '\t'))
                value_len--;
            if (requestid_valid(value, value_len)) {
                std::memcpy(c->log.request_id, value, static_cast<size_t>(value_len));
                c->log.request_id_len = static_cast<uint8_t>(value_len);
            }
        }
    }
    if (c->log.request_id_len == 0) {
        requestid_next(c->log.request_id);
        c->log.request_id_len = REQUESTID_LENGTH;
    }
    if (config_request_id_header()) {
        c->request.request_id = c->log.request_id;
        c->request.request_id_len = c->log.request_id_len;
    }
}

// trusted_proxy: the real client behind the peer, and the part of the received chain that
// goes on in X-Forwarded-For. Without trusted_proxy lines the head goes on as before.
void conn_find_real_client(conn* c)
{
    if (Config.trusted_proxy_count == 0)
        return;
    realip_client found;
    realip_find_client(&c->request, &c->client_addr, &found);
    c->realip.client = found.address;
    c->request.forwarded_rewrite = 1;
    c->request.forwarded_line = found.header;
    c->request.forwarded_offset = found.offset;
}

bool contains_nocase(const char* text, int32_t len, const char* needle)
{
    const int32_t n = static_cast<int32_t>(std::strlen(needle));
    for (int32_t i = 0; i + n <= len; i++)
        if (strncasecmp(text + i, needle, n) == 0)
            return true;
    return false;
}

// A URL-decoded scratch copy of n bytes, with room for the terminator urldecode writes.
// nullptr when no buffer can be had. With a separator, the values of the fields from
// data[fields_from] on that an exception arg line takes out of check id are blanked before
// the decoding; *blanked is then the exception's index + 1, or 0.
buffer* decoded_copy(const char* data, int32_t n, int32_t* decoded_len, char separator = 0,
                     int32_t fields_from = 0, check_id id = CHECK_ID_GETSQL, int* blanked = nullptr)
{
    // A copy that the 1024-byte pool cannot hold with its terminator comes from the 4096-byte
    // pool, and a longer one from the body pool, whose blocks hold any piece of a body, so
    // that checking a form takes nothing from the heap.
    bufferpool* bp = n < 1024   ? &tarnwall.pool_1024b
                     : n < 4096 ? &tarnwall.pool_4096
                                : &tarnwall.pool_body;
    buffer* b = buffer_alloc(bp);
    if (b == nullptr)
        return nullptr;
    if ((n >= b->capacity && buffer_grow(b, n + 1) == -1) || buffer_add(b, data, n) == -1) {
        buffer_unref(b);
        return nullptr;
    }
    if (separator != 0 && Config.arg_exception_count > 0 && fields_from < b->length)
        *blanked =
            conn_policy_blank_args(b->data + fields_from, b->length - fields_from, separator, id);
    *decoded_len = urldecode(b->data, b->length);
    return b;
}

// Where the query of a URL begins (past the '?'), or n without one.
int32_t query_start(const char* url, int32_t n)
{
    const void* q = std::memchr(url, '?', static_cast<size_t>(n));
    return q == nullptr ? n : static_cast<int32_t>(static_cast<const char*>(q) - url) + 1;
}

// Matches the decoded copy of data[0, n); on a match the attack record is written. With a
// separator the fields from data[fields_from] on are matched without the values that an
// exception arg line takes out of this check; when that let the subject pass, the whole
// subject is matched once more, so that a suppressed match leaves its record.
check_result check_decoded(conn* c, const pattern* p, const char* data, int32_t n,
                           deny_subject_kind kind, const char* label, check_id id,
                           char separator = 0, int32_t fields_from = 0)
{
    int32_t len = 0;
    int blanked = 0;
    buffer* copy = decoded_copy(data, n, &len, separator, fields_from, id, &blanked);
    if (copy == nullptr)
        return CHECK_FAILED;
    check_result result = CHECK_PASS;
    pattern_span span{};
    if (pattern_match(p, copy->data, static_cast<size_t>(len), &span)) {
        if (blanked != 0)
            conn_policy_note_blanked(c, p, data, n, separator, fields_from, id);
        attacklog_set_subject(&c->request, kind, copy->data, len, data, n, span);
        if (conn_policy_fired(c, id, label))
            result = CHECK_FIRED;
    } else if (blanked != 0) {
        buffer_unref(copy);
        copy = decoded_copy(data, n, &len);
        if (copy == nullptr)
            return CHECK_FAILED;
        if (pattern_match(p, copy->data, static_cast<size_t>(len), &span)) {
            attacklog_set_subject(&c->request, kind, copy->data, len, data, n, span);
            conn_policy_excepted_arg(c, id, label, blanked);
        }
    }
    buffer_unref(copy);
    return result;
}

// A multipart field that an exception arg line takes out of check id passes whole; a match
// in it leaves its "(excepted: arg NAME)" record, once per part, however many pieces it spans.
check_result check_excepted_field(conn* c, const pattern* p, const char* data, int32_t n,
                                  const char* label, check_id id, uint32_t part, int exception)
{
    if (c->policy.excepted_part == part)
        return CHECK_PASS;
    int32_t len = 0;
    buffer* copy = decoded_copy(data, n, &len);
    if (copy == nullptr)
        return CHECK_FAILED;
    pattern_span span{};
    if (pattern_match(p, copy->data, static_cast<size_t>(len), &span)) {
        attacklog_set_subject(&c->request, DENY_WINDOW, copy->data, len, data, n, span);
        conn_policy_excepted_arg(c, id, label, exception);
        c->policy.excepted_part = part;
    }
    buffer_unref(copy);
    return CHECK_PASS;
}

check_result check_upload(conn* c, const char* data, int32_t n)
{
    pattern_span span{};
    if (!pattern_match(Config.upload_filter, data, static_cast<size_t>(n), &span))
        return CHECK_PASS;
    attacklog_set_subject(&c->request, DENY_WINDOW, data, n, nullptr, 0, span);
    return conn_policy_fired(c, CHECK_ID_UPLOAD, "Upload Webshell Attack:") ? CHECK_FIRED
                                                                            : CHECK_PASS;
}

// One span of a form body: fields and framing go through the SQL check, file contents
// through the upload check, each together with what the buffer still holds of the same part
// and kind before it (the window, when the part began in an earlier piece).
struct span_check {
    conn* c;
    const buffer* body;
    uint64_t base; // body offset of body->data[0]
    check_result result;
};

void check_span(void* arg, const multipart_span* s)
{
    auto* k = static_cast<span_check*>(arg);
    if (k->result != CHECK_PASS)
        return;
    const uint64_t from = s->kind_start > k->base ? s->kind_start : k->base;
    const char* data = k->body->data + (from - k->base);
    const int32_t n = static_cast<int32_t>(s->end - from);
    if (s->kind == MULTIPART_FILE) {
        if (Config.enable_sec_upload)
            k->result = check_upload(k->c, data, n);
    } else if (Config.enable_sec_postsql) {
        // The parser keeps the part's name from its headers, so a value cut over pieces is
        // still the named field's.
        const int excepted =
            s->kind == MULTIPART_FIELD
                ? conn_policy_field_exception(s->name, s->name_len, CHECK_ID_POSTSQL)
                : 0;
        if (excepted != 0)
            k->result =
                check_excepted_field(k->c, Config.post_sqlfilter, data, n,
                                     "Post SQL Attack:", CHECK_ID_POSTSQL, s->part, excepted);
        else
            k->result = check_decoded(k->c, Config.post_sqlfilter, data, n, DENY_WINDOW,
                                      "Post SQL Attack:", CHECK_ID_POSTSQL);
    }
}

// The checks of a complete head: query SQL and cross-site scripting on one decoded copy of
// the URL, then cookie SQL on every Cookie header.
check_result conn_check_head(conn* c)
{
    http_request* r = &c->request;
    // Every URL the parser let through is checked (it already refused those over
    // Config.max_url_length); a one-byte URL has no query to carry an attack.
    if ((Config.enable_sec_getsql || Config.enable_sec_xss) && r->url_len >= 2 &&
        Config.arg_exception_count > 0) {
        // Each check blanks the fields excepted from it: one copy each.
        const int32_t from = query_start(r->url, r->url_len);
        check_result rc = CHECK_PASS;
        if (Config.enable_sec_getsql)
            rc = check_decoded(c, Config.get_sqlfilter, r->url, r->url_len, DENY_URL,
                               "GET SQL Attack:", CHECK_ID_GETSQL, '&', from);
        if (rc == CHECK_PASS && Config.enable_sec_xss)
            rc = check_decoded(c, Config.xss_filter, r->url, r->url_len, DENY_URL,
                               "XSS Attack:", CHECK_ID_XSS, '&', from);
        if (rc != CHECK_PASS)
            return rc;
    } else if ((Config.enable_sec_getsql || Config.enable_sec_xss) && r->url_len >= 2) {
        int32_t len = 0;
        buffer* copy = decoded_copy(r->url, r->url_len, &len);
        if (copy == nullptr)
            return CHECK_FAILED;
        // A check that only logs lets the next one look at the same copy.
        bool refused = false;
        pattern_span span{};
        if (Config.enable_sec_getsql &&
            pattern_match(Config.get_sqlfilter, copy->data, static_cast<size_t>(len), &span)) {
            attacklog_set_subject(r, DENY_URL, copy->data, len, r->url, r->url_len, span);
            refused = conn_policy_fired(c, CHECK_ID_GETSQL, "GET SQL Attack:") != 0;
        }
        if (!refused && Config.enable_sec_xss &&
            pattern_match(Config.xss_filter, copy->data, static_cast<size_t>(len), &span)) {
            attacklog_set_subject(r, DENY_URL, copy->data, len, r->url, r->url_len, span);
            refused = conn_policy_fired(c, CHECK_ID_XSS, "XSS Attack:") != 0;
        }
        buffer_unref(copy);
        if (refused)
            return CHECK_FIRED;
    }
    if (Config.enable_sec_cookiesql) {
        // Servers merge repeated Cookie headers, so each one is checked, whatever its length.
        header_walk w = header_walk_start(r);
        const char* value = nullptr;
        int32_t value_len = 0;
        while (header_walk_next(&w, "cookie", &value, &value_len)) {
            if (value_len < 1)
                continue;
            check_result rc =
                check_decoded(c, Config.cookie_sqlfilter, value, value_len, DENY_COOKIE,
                              "Cookie SQL Attack:", CHECK_ID_COOKIESQL, ';', 0);
            if (rc != CHECK_PASS)
                return rc;
        }
    }
    return CHECK_PASS;
}

// host[:port]url for the debug line; stays null when no buffer can be had.
void conn_fill_full_url(conn* c)
{
    http_request* r = &c->request;
    int64_t need = static_cast<int64_t>(r->host_len) + r->url_len + (r->port != 80 ? 7 : 0);
    bufferpool* bp = need <= 63 && !bufferpool_is_empty(&tarnwall.pool_64) ? &tarnwall.pool_64
                                                                           : &tarnwall.pool_128;
    buffer* b = buffer_alloc(bp);
    if (b == nullptr)
        return;
    int rc = buffer_add(b, r->host, r->host_len);
    if (rc == 0 && r->port != 80) {
        rc = buffer_add(b, ":", 1);
        if (rc == 0)
            rc = buffer_add_int(b, r->port);
    }
    if (rc == 0)
        rc = buffer_add(b, r->url, r->url_len);
    if (rc == -1) {
        buffer_unref(b);
        return;
    }
    r->full_url = b;
}

// A parser check (method, overflow) fired: its record is written, and when the check only
// logs or an exception path lets the request pass, the head is parsed again without that
// check. Returns the parse result; HTTP_PARSE_PUT or HTTP_PARSE_SPECIAL only for a refusal.
int conn_parse_past_logged(conn* c, int rc)
{
    for (int round = 0; round < 2 && (rc == HTTP_PARSE_PUT || rc == HTTP_PARSE_SPECIAL); round++) {
        const check_id id = rc == HTTP_PARSE_PUT ? CHECK_ID_METHOD : CHECK_ID_OVERFLOW;
        if (rc == HTTP_PARSE_PUT && c->request.method_len > record_method_max) {
            tarnwall.metrics.refused[id]++; // a method too long to record is never let through
            return rc;
        }
        const char* label =
            rc == HTTP_PARSE_PUT ? "HTTP PUT Attack:" : "Overflow Or Special Attack:";
        if (conn_policy_fired(c, id, label))
            return rc;
        c->request.checks_skipped |= static_cast<uint8_t>(1u << id);
        http_clear_state(&c->parse_state);
        rc = http_parse_request(&c->request, &c->parse_state);
        if (rc == HTTP_PARSE_OK || rc == HTTP_PARSE_PUT || rc == HTTP_PARSE_SPECIAL) {
            conn_find_real_client(c);
            conn_policy_start(c);
        }
    }
    return rc;
}

} // namespace

// An attack record: the peer as {AttackIP}, and the real client as well when trusted_proxy
// found one that differs. id 0 is the form parser's refusal, which is no numbered check.
void conn_attacklog(conn* c, const char* label, int id, attack_action action)
{
    const sockaddr_area* real = &c->realip.client;
    if (real->sa.sa_family == 0 || realip_same_address(real, &c->client_addr))
        real = nullptr;
    attack_record r{};
    r.request = &c->request;
    r.client = &c->client_addr;
    r.real_client = real;
    // Head checks run before routing; a kept server connection is the last request's.
    if (c->phase != CONN_PHASE_READ_HEAD && c->server_fd != 0)
        r.webserver = &c->server_addr;
    r.label = label;
    r.check = id;
    r.check_name = id > 0 && id < CHECK_ID_COUNT ? check_table[id - 1].name : "multipart";
    r.action = action;
    r.request_id = c->log.request_id;
    r.request_id_len = c->log.request_id_len;
    attack_exception applied[CONN_POLICY_APPLIED_MAX];
    if (action == ATTACK_BLOCKED)
        r.exception_count = conn_policy_applied_list(c, applied);
    r.exceptions = applied;
    // The access line's action: a refusal wins over a record that only logged; a match an
    // exception let through leaves the request forwarded.
    if (action == ATTACK_BLOCKED)
        c->log.attacked = 1;
    else if (action == ATTACK_LOGGED && c->log.attacked == 0)
        c->log.attacked = 2;
    attacklog_write(tarnwall.accesslog, &r);
}

// Read completion for the request head (started by conn_accept_cb, the keep-alive, and itself).
// Ends the intake through conn_read_request_done, or reads again.
void conn_read_request_cb(int fd, void* arg, buffer* buf, int error, int eof) noexcept
{
    conn* c = static_cast<conn*>(arg);
    conn_expect_phase(c, CONN_PHASE_READ_HEAD);
    if (error != 0) { // 110 (ETIMEDOUT) arrives here too
        c->error = error;
        return conn_read_request_done(c, CONN_CLIENT_READ_ERROR);
    }
    if (c->intake.head_deadline == 0 && buf->length > 0)
        c->intake.head_deadline = get_current_time() + CONN_HEAD_SECONDS;
    int rc = http_parse_request(&c->request, &c->parse_state);
    if (rc == HTTP_PARSE_OK || rc == HTTP_PARSE_PUT || rc == HTTP_PARSE_SPECIAL) {
        conn_find_real_client(c); // before any record of this head
        conn_policy_start(c);
        conn_assign_request_id(c);
    }
    if (rc == HTTP_PARSE_PUT || rc == HTTP_PARSE_SPECIAL)
        rc = conn_parse_past_logged(c, rc);
    switch (rc) {
    case HTTP_PARSE_BAD:
        tarnwall.metrics.requests[METRICS_MALFORMED]++;
        c->policy.malformed = 1;
        return conn_read_request_done(c, CONN_BAD_REQUEST);
    case HTTP_PARSE_PUT: // refused, its record written
    case HTTP_PARSE_SPECIAL:
        return conn_read_request_done(c, CONN_BAD_REQUEST);
    case HTTP_PARSE_OK:
        switch (conn_check_head(c)) {
        case CHECK_PASS:
            break;
        case CHECK_FIRED:
            return conn_read_request_done(c, CONN_BAD_REQUEST);
        case CHECK_FAILED:
            return conn_end(c, CLOSE_CHECK_FAILED);
        }
        switch (conn_rules_head(c)) {
        case CONN_RULES_PASS:
            break;
        case CONN_RULES_REFUSE:
            return conn_read_request_done(c, CONN_BAD_REQUEST);
        case CONN_RULES_REDIRECT:
            c->rules.reply = ERROR_REPLY_RULE_REDIRECT;
            return conn_read_request_done(c, CONN_BAD_REQUEST);
        case CONN_RULES_DROP:
            return conn_end(c, CLOSE_RULES_DROP);
        }
        if (Config.enable_debug) // the debug line is its only reader
            conn_fill_full_url(c);
        return conn_read_request_done(c, CONN_SUCCESS);
    default: // HTTP_PARSE_MORE
        break;
    }
    if (eof)
        return conn_read_request_done(c, CONN_CLIENT_CLOSED);
    if (buf->length >= buf->capacity) {
        if (buf->length >= head_limit) {
            tarnwall.metrics.requests[METRICS_MALFORMED]++;
            c->policy.malformed = 1;
            return conn_read_request_done(c, CONN_BAD_REQUEST);
        }
        if (buffer_grow(buf, buf->length < 4096 ? 4096 : head_limit) == -1)
            return conn_end(c, CLOSE_NO_BUFFER);
    }
    // The head gets 40 seconds from its first bytes in all, not 40 per piece: a client that
    // trickles a byte at a time must not hold its slot for ever.
    int left = c->intake.head_deadline - get_current_time();
    if (left <= 0) {
        c->error = 110;
        return conn_read_request_done(c, CONN_CLIENT_READ_ERROR);
    }
    sockets_read_timeout(tarnwall.sockets, fd, buf, left, conn_read_request_cb, c);
}

void conn_read_request_done(conn* c, conn_status status)
{
    c->intake.head_deadline = 0; // the next head on a kept connection starts its own clock
    // A body check refuses through here once more: the exchange began with the head.
    if (c->exchange_start_us == 0)
        c->exchange_start_us = tarnwall.sockets->now_us;
    if (Config.enable_debug) {
        const buffer* url = c->request.full_url;
        conn_debug(c, "Read http request from client: status=%s, url=%.*s",
                   conn_status_string(status), url != nullptr ? url->length : 0,
                   url != nullptr ? url->data : "");
        const buffer* head = c->request.buffer;
        if (head != nullptr)
            errorlog_print_head(tarnwall.errorlog, &c->client_addr, head->data, head->length);
    }
    switch (status) {
    case CONN_SUCCESS:
        return conn_route(c);
    case CONN_BAD_REQUEST:
        conn_debug(c, "Writing error reply to client");
        // A rule's redirect or a body the rule engine has no room for: their own replies.
        return conn_write_error_reply(c,
                                      c->rules.reply != 0 ? c->rules.reply : ERROR_REPLY_REDIRECT);
    case CONN_CLIENT_CLOSED:
    case CONN_CLIENT_READ_ERROR:
        return conn_end(c, conn_close_reason_of(c, status));
    case CONN_BAD_REPLY: // the intake reports none of these
    case CONN_SERVER_CLOSED:
    case CONN_CONNECT_FAILED:
    case CONN_CLIENT_WRITE_ERROR:
    case CONN_SERVER_READ_ERROR:
    case CONN_SERVER_WRITE_ERROR:
    case CONN_DNS_FAILED:
    case CONN_SERVER_ERROR:
    case CONN_REPLY_TOO_BIG:
        break;
    }
    conn_end(c, conn_close_reason_of(c, status));
}

void conn_check_body_start(conn* c)
{
    conn_upload* u = &c->upload;
    u->form = 0;
    u->raw_upload = 0;
    header_walk w = header_walk_start(&c->request);
    const char* value = nullptr;
    int32_t value_len = 0;
    const char* first = nullptr;
    int32_t first_len = 0;
    int count = 0;
    bool boundary = false;
    while (header_walk_next(&w, "content-type", &value, &value_len)) {
        if (count++ == 0) {
            first = value;
            first_len = value_len;
        }
        boundary = boundary || contains_nocase(value, value_len, "boundary");
    }
    // With two Content-Type lines the server may split the body where the parser would not:
    // then every byte goes through both checks, as for a boundary the parser cannot follow.
    char text[MULTIPART_MAX_BOUNDARY];
    int n = count == 1 ? multipart_boundary(first, first_len, text) : 0;
    if (n > 0) {
        u->form = 1;
        multipart_init(&u->parser, text, n);
        return;
    }
    u->raw_upload = boundary ? 1 : 0;
}

int conn_check_body_piece(conn* c, const buffer* body, uint64_t base, int from, int last)
{
    if (!Config.enable_sec_postsql && !Config.enable_sec_upload)
        return 0;
    if (c->upload.form) {
        span_check k{c, body, base, CHECK_PASS};
        int rc = multipart_feed(&c->upload.parser, body->data + from, body->length - from,
                                check_span, &k);
        if (rc == MULTIPART_OK && last && k.result == CHECK_PASS)
            rc = multipart_finish(&c->upload.parser, check_span, &k);
        if (k.result != CHECK_PASS)
            return -1;
        if (rc == MULTIPART_BAD) {
            // The server's parser may read such a body otherwise than ours: no verdict of
            // ours would hold for it.
            c->request.deny_data = "malformed multipart/form-data body";
            c->request.deny_len = 34;
            conn_attacklog(c, "Malformed Multipart Body:", 0, ATTACK_BLOCKED);
            c->policy.malformed = 1;
            return -1;
        }
        return 0;
    }
    const char* data = body->data;
    const int32_t length = body->length;
    if (length < 1)
        return 0;
    // bytes_sent already counts this piece: more means it starts in the middle of the body;
    // a piece of a body the rule engine holds (nothing sent yet) says so by its base.
    deny_subject_kind kind =
        base > 0 || c->bytes_sent > static_cast<uint64_t>(length) ? DENY_FORM_CONTINUED : DENY_FORM;
    // A piece from the middle of the body begins inside a field whose name it may not hold:
    // its first bytes are never taken for a name an exception arg line knows.
    int32_t fields_from = 0;
    if (kind == DENY_FORM_CONTINUED) {
        const void* amp = std::memchr(data, '&', static_cast<size_t>(length));
        fields_from = amp == nullptr
                          ? length
                          : static_cast<int32_t>(static_cast<const char*>(amp) - data) + 1;
    }
    if (Config.enable_sec_postsql &&
        check_decoded(c, Config.post_sqlfilter, data, length, kind,
                      "Post SQL Attack:", CHECK_ID_POSTSQL, '&', fields_from) != CHECK_PASS)
        return -1;
    if (Config.enable_sec_upload && c->upload.raw_upload &&
        check_upload(c, data, length) != CHECK_PASS)
        return -1;
    return 0;
}
