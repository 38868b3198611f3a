// rules_collect.cpp: the collections the reference engine builds from a request head: the
// request line's pieces, arguments of the query, headers and cookies, each as v3 parses them.
#include <cstdio>
#include <cstring>

#include "rules.hpp"

namespace
{

// The -1 for any other byte lets callers tell a bad digit from the valid value 0: '7' gives 7, 'F'
// gives 15, 'g' gives -1.
int hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// v3's non-strict form decoding: '+' is a blank, a '%' without two hex digits stays as it is
// and counts as invalid.
char* form_decode(rules_tx* tx, const char* s, int32_t n, int32_t* out_n, int* invalid)
{
    // An escape shrinks three bytes to one and nothing grows, so n bytes plus the terminator are
    // always enough.
    char* out = static_cast<char*>(rules_alloc(tx, n + 1));
    if (out == nullptr)
        return nullptr;
    int32_t k = 0;
    for (int32_t i = 0; i < n;) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            // The second digit is looked at once the first has proved valid, and neither is read
            // at or past n: a '%' as the last byte, or with one digit after it, gets -1 for what
            // is missing.
            int hi =
                i + 2 < n + 1 && i + 1 < n ? hex_value(static_cast<unsigned char>(s[i + 1])) : -1;
            int lo = hi >= 0 && i + 2 < n ? hex_value(static_cast<unsigned char>(s[i + 2])) : -1;
            if (hi >= 0 && lo >= 0) {
                out[k++] = static_cast<char>(hi * 16 + lo);
                i += 3;
                continue;
            }
            (*invalid)++;
            // The '%' alone is consumed, so what follows is decoded afresh: "%%41" becomes "%A"
            // and counts one invalid escape.
            out[k++] = '%';
            i++;
            continue;
        }
        out[k++] = c == '+' ? ' ' : static_cast<char>(c);
        i++;
    }
    // The terminator is not part of *out_n. "%00" decodes to a zero byte, so callers have to go by
    // the length and not by strlen.
    out[k] = 0;
    *out_n = k;
    return out;
}

// utils::uri_decode: %XX only; '+' stays.
char* uri_decode(rules_tx* tx, const char* s, int32_t n, int32_t* out_n)
{
    char* out = static_cast<char*>(rules_alloc(tx, n + 1));
    if (out == nullptr)
        return nullptr;
    int32_t k = 0;
    for (int32_t i = 0; i < n;) {
        // Both digits must lie before n. A short or bad escape falls through to the plain copy
        // below and, unlike in form_decode, is not counted.
        if (s[i] == '%' && i + 2 < n) {
            int hi = hex_value(static_cast<unsigned char>(s[i + 1]));
            int lo = hex_value(static_cast<unsigned char>(s[i + 2]));
            if (hi >= 0 && lo >= 0) {
                out[k++] = static_cast<char>(hi * 16 + lo);
                i += 3;
                continue;
            }
        }
        out[k++] = s[i++];
    }
    out[k] = 0;
    *out_n = k;
    return out;
}

// Searches from up to but not including n. The index returned counts from s, not from the starting
// point; an empty range gives -1.
int32_t find_char(const char* s, int32_t from, int32_t n, char c)
{
    for (int32_t i = from; i < n; i++)
        if (s[i] == c)
            return i;
    return -1;
}

// Stopping at i + 1 < n keeps the look at the second character inside the text; the result is the
// index of the first of the two.
int32_t find_pair(const char* s, int32_t from, int32_t n, char a, char b)
{
    for (int32_t i = from; i + 1 < n; i++)
        if (s[i] == a && s[i + 1] == b)
            return i;
    return -1;
}

bool is_space(unsigned char c)
{
    // The range from tab to carriage return also takes in newline, vertical tab and form feed,
    // without asking the locale.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Cookie v0 as v3 reads it: pairs split at ';', the last one's trailing blanks dropped, a
// key's leading blanks dropped, the value everything after the first '=', empty keys skipped.
void parse_cookies(rules_tx* tx, const char* v, int32_t n)
{
    int32_t end = n;
    int32_t last = n - 1;
    while (last >= 0 && v[last] != ';')
        last--;
    // One past the last ';', or 0 without one, as last then ends at -1. For "a=1; b=2" with two
    // trailing blanks (n = 10) last_start is 4 and end comes down from 10 to 8.
    int32_t last_start = last + 1;
    // getline drops a final empty piece, so a trailing ';' leaves nothing to trim
    if (last_start < n)
        while (end > last_start && is_space(static_cast<unsigned char>(v[end - 1])))
            end--;
    for (int32_t pos = 0; pos < n;) {
        int32_t semi = find_char(v, pos, n, ';');
        int32_t stop = semi < 0 ? n : semi;
        // The trimmed end is for the last piece; earlier pieces run up to their ';' and keep their
        // trailing blanks.
        int32_t piece_end = pos >= last_start ? end : stop;
        if (piece_end > pos) {
            int32_t eq = find_char(v, pos, piece_end, '=');
            int32_t key = pos;
            // Without '=' the whole piece is the key and the value is empty. The search takes the
            // first '=', so "a=b=c" gives key "a" and value "b=c".
            int32_t key_end = eq < 0 ? piece_end : eq;
            while (key < key_end && is_space(static_cast<unsigned char>(v[key])))
                key++;
            if (key < key_end) {
                const char* value = eq < 0 ? "" : v + eq + 1;
                int32_t value_length = eq < 0 ? 0 : piece_end - eq - 1;
                rules_coll_add(tx, SECLANG_VAR_REQUEST_COOKIES, v + key, key_end - key, value,
                               value_length);
                // The names collection gets the key as its value too, so that an operator run over
                // it tests the name itself.
                rules_coll_add(tx, SECLANG_VAR_REQUEST_COOKIES_NAMES, v + key, key_end - key,
                               v + key, key_end - key);
            }
        }
        pos = semi < 0 ? n : semi + 1;
    }
}

bool prefix_nocase(const char* s, int32_t n, const char* prefix)
{
    int32_t k = static_cast<int32_t>(std::strlen(prefix));
    // The length test comes first so that the comparison never reads past s. Just the first k
    // bytes are compared, so parameters after a media type, such as a boundary, do not matter.
    return n >= k && rules_iequal(s, k, prefix, k);
}

} // namespace

// The names collection that goes with an origin; 0 tells rules_add_argument to fill ARGS and
// ARGS_NAMES alone.
int rules_coll_variable(int origin)
{
    if (origin == SECLANG_VAR_ARGS_GET)
        return SECLANG_VAR_ARGS_GET_NAMES;
    if (origin == SECLANG_VAR_ARGS_POST)
        return SECLANG_VAR_ARGS_POST_NAMES;
    return 0;
}

int rules_add_argument(rules_tx* tx, int origin, const char* key, int32_t key_length,
                       const char* value, int32_t value_length)
{
    const rules_program* p = tx->program;
    // A limit of 0 means none. The count is that of ARGS, which query and body arguments share, so
    // the limit covers both together. An argument over it is dropped with 0, not -1, and the
    // caller goes on parsing.
    if (p->args_limit > 0 && tx->vars[SECLANG_VAR_ARGS].count >= p->args_limit)
        return 0;
    if (rules_coll_add(tx, SECLANG_VAR_ARGS, key, key_length, value, value_length) == -1 ||
        rules_coll_add(tx, SECLANG_VAR_ARGS_NAMES, key, key_length, key, key_length) == -1)
        return -1;
    int names = rules_coll_variable(origin);
    if (names != 0 && (rules_coll_add(tx, origin, key, key_length, value, value_length) == -1 ||
                       rules_coll_add(tx, names, key, key_length, key, key_length) == -1))
        return -1;
    // Counts the decoded lengths once per argument, however many collections took it; a dropped
    // argument does not reach this line.
    tx->args_count += key_length + value_length;
    return 0;
}

// Transaction::extractArguments: pieces split at '&' as getline does (a last empty piece is
// dropped, others are kept as empty names), each split at its first '='.
int rules_parse_arguments(rules_tx* tx, int origin, const char* s, int64_t n64)
{
    auto n = static_cast<int32_t>(n64);
    int invalid = 0;
    // "a=1&&b" gives three arguments: "a" with "1", an empty name with an empty value, and "b"
    // with an empty value. After a final '&' pos equals n and the loop ends.
    for (int32_t pos = 0; pos < n;) {
        int32_t amp = find_char(s, pos, n, '&');
        int32_t stop = amp < 0 ? n : amp;
        int32_t eq = find_char(s, pos, stop, '=');
        int32_t key_end = eq < 0 ? stop : eq;
        int32_t kn = 0, vn = 0;
        char* key = form_decode(tx, s + pos, key_end - pos, &kn, &invalid);
        // Decoding an empty text, rather than using nullptr for a missing value, keeps nullptr as
        // the sign of a failed allocation.
        char* value = eq < 0 ? form_decode(tx, "", 0, &vn, &invalid)
                             : form_decode(tx, s + eq + 1, stop - eq - 1, &vn, &invalid);
        if (key == nullptr || value == nullptr ||
            rules_add_argument(tx, origin, key, kn, value, vn) == -1)
            return -1;
        pos = amp < 0 ? n : amp + 1;
    }
    // One flag for the whole text, however many bad escapes it held. The arguments themselves are
    // kept, their stray '%' included.
    if (invalid > 0)
        rules_set_scalar(tx, SECLANG_VAR_URLENCODED_ERROR, "1", 1);
    return 0;
}

// Goes before rules_collect_body, which picks its parser by the tx->body_processor that a
// Content-Type header sets here.
void rules_collect_head(rules_tx* tx)
{
    const rules_request* r = tx->request;
    rules_set_scalar(tx, SECLANG_VAR_REQUEST_METHOD, r->method, r->method_length);
    // 5 is the length of "HTTP/": version "1.1" makes 8 bytes.
    int32_t pn = 5 + r->version_length;
    char* protocol = static_cast<char*>(rules_alloc(tx, pn + 1));
    if (protocol != nullptr) {
        std::memcpy(protocol, "HTTP/", 5);
        std::memcpy(protocol + 5, r->version, static_cast<size_t>(r->version_length));
        protocol[pn] = 0;
        rules_set_scalar(tx, SECLANG_VAR_REQUEST_PROTOCOL, protocol, pn);
    }
    // The two 1s are the blanks: "GET / HTTP/1.1" is 3 + 1 + 1 + 1 + 8 = 14.
    int32_t ln = r->method_length + 1 + r->uri_length + 1 + pn;
    char* line = static_cast<char*>(rules_alloc(tx, ln + 1));
    if (line != nullptr && protocol != nullptr) {
        char* w = line;
        std::memcpy(w, r->method, static_cast<size_t>(r->method_length));
        w += r->method_length;
        *w++ = ' ';
        std::memcpy(w, r->uri, static_cast<size_t>(r->uri_length));
        w += r->uri_length;
        *w++ = ' ';
        std::memcpy(w, protocol, static_cast<size_t>(pn));
        line[ln] = 0;
        rules_set_scalar(tx, SECLANG_VAR_REQUEST_LINE, line, ln);
    }
    rules_set_scalar(tx, SECLANG_VAR_REQUEST_URI_RAW, r->uri, r->uri_length);
    // Looked for in the raw URI, so an encoded "%3F" does not start the query; q also serves the
    // argument parsing at the end, which does its own decoding.
    int32_t q = find_char(r->uri, 0, r->uri_length, '?');
    // set without a '?' too, empty, as v3 does
    if (q >= 0)
        rules_set_scalar(tx, SECLANG_VAR_QUERY_STRING, r->uri + q + 1, r->uri_length - q - 1);
    else
        rules_set_scalar(tx, SECLANG_VAR_QUERY_STRING, "", 0);
    int32_t dn = 0;
    const char* decoded = uri_decode(tx, r->uri, r->uri_length, &dn);
    if (decoded != nullptr) {
        // Here the '?' is looked for after decoding, so "/a%3Fb" has the file name "/a" although
        // its QUERY_STRING is empty.
        int32_t dq = find_char(decoded, 0, dn, '?');
        int32_t path_n = dq < 0 ? dn : dq;
        rules_set_scalar(tx, SECLANG_VAR_REQUEST_FILENAME, decoded, path_n);
        // Ends as the index of the last slash of either kind: 2 for "/a/b.php", which leaves
        // "b.php" as the base name.
        int32_t slash = -1;
        for (int32_t i = 0; i < path_n; i++)
            if (decoded[i] == '/' || decoded[i] == '\\')
                slash = i;
        // always set; empty when the path ends in a slash or has none (v3 answers so)
        if (slash >= 0 && path_n > slash + 1)
            rules_set_scalar(tx, SECLANG_VAR_REQUEST_BASENAME, decoded + slash + 1,
                             path_n - slash - 1);
        else
            rules_set_scalar(tx, SECLANG_VAR_REQUEST_BASENAME, "", 0);
        // An absolute form keeps only its path, as v3 finds it.
        const char* uri = decoded;
        int32_t un = dn;
        if (dn > 0 && decoded[0] != '/') {
            int32_t colon = find_char(decoded, 0, dn, ':');
            int32_t scheme = colon + 1;
            int32_t netloc = find_pair(decoded, scheme, dn, '/', '/');
            // Amounts to netloc == scheme: the "//" must follow the colon at once, so a "//"
            // further along does not make the URI absolute.
            if (netloc >= 0 && netloc + 2 == scheme + 2) {
                int32_t path = find_char(decoded, netloc + 2, dn, '/');
                if (path >= 0) {
                    uri = decoded + path;
                    un = dn - path;
                }
            }
        }
        rules_set_scalar(tx, SECLANG_VAR_REQUEST_URI, uri, un);
    }
    rules_set_scalar(tx, SECLANG_VAR_REMOTE_ADDR, r->remote_addr, r->remote_addr_length);
    // Two halves of 16 bytes in one block; the longest int, "-2147483648", takes 12 with its
    // terminator.
    char* ports = static_cast<char*>(rules_alloc(tx, 32));
    if (ports != nullptr) {
        int a = std::snprintf(ports, 16, "%d", r->remote_port);
        int b = std::snprintf(ports + 16, 16, "%d", r->server_port);
        rules_set_scalar(tx, SECLANG_VAR_REMOTE_PORT, ports, a);
        rules_set_scalar(tx, SECLANG_VAR_SERVER_PORT, ports + 16, b);
    }
    rules_set_scalar(tx, SECLANG_VAR_SERVER_ADDR, r->server_addr, r->server_addr_length);
    rules_coll_reserve(tx, SECLANG_VAR_REQUEST_HEADERS, r->header_count);
    rules_coll_reserve(tx, SECLANG_VAR_REQUEST_HEADERS_NAMES, r->header_count);
    for (int32_t i = 0; i < r->header_count; i++) {
        const rules_header& h = r->headers[i];
        rules_coll_add(tx, SECLANG_VAR_REQUEST_HEADERS, h.name, h.name_length, h.value,
                       h.value_length);
        rules_coll_add(tx, SECLANG_VAR_REQUEST_HEADERS_NAMES, h.name, h.name_length, h.name,
                       h.name_length);
        if (rules_iequal(h.name, h.name_length, "cookie", 6))
            parse_cookies(tx, h.value, h.value_length);
        if (rules_iequal(h.name, h.name_length, "content-type", 12)) {
            // The numbers stored here are the cases of the switch in rules_collect_body. A value
            // with neither prefix leaves the processor as it was.
            if (prefix_nocase(h.value, h.value_length, "multipart/form-data")) {
                tx->body_processor = 2;
                rules_set_scalar(tx, SECLANG_VAR_REQBODY_PROCESSOR, "MULTIPART", 9);
            }
            if (prefix_nocase(h.value, h.value_length, "application/x-www-form-urlencoded")) {
                tx->body_processor = 1;
                rules_set_scalar(tx, SECLANG_VAR_REQBODY_PROCESSOR, "URLENCODED", 10);
            }
        }
        if (rules_iequal(h.name, h.name_length, "host", 4))
            rules_set_scalar(tx, SECLANG_VAR_SERVER_NAME, h.value, h.value_length);
    }
    if (q >= 0)
        rules_parse_arguments(tx, SECLANG_VAR_ARGS_GET, r->uri + q + 1, r->uri_length - q - 1);
}

void rules_collect_body(rules_tx* tx)
{
    const rules_request* r = tx->request;
    if (tx->body_access == 0)
        return;
    // No body counts as length 0. The parsers, REQUEST_BODY and its length all work on this same
    // n, so a body cut at the limit is cut alike for each.
    int64_t n = r->body != nullptr ? r->body_length : 0;
    if (n > tx->program->body_limit)
        n = tx->program->body_limit;
    switch (tx->body_processor) {
    case 1: // REQBODY_ERROR stays empty here, as v3 leaves it
        rules_parse_arguments(tx, SECLANG_VAR_ARGS_POST, r->body, n);
        break;
    case 2:
        rules_multipart_parse(tx, r->body, n);
        break;
    case 4:
        // Nothing is parsed, but REQUEST_BODY and its length are still set below.
        tx->result.body_not_done = 1;
        break;
    case 3: {
        const char* error = nullptr;
        // An empty body is not given to the parser and reports no error. When the parser returns
        // -1 it must have set error, since strlen reads it.
        if (n > 0 && rules_json_parse(tx, r->body, n, &error) == -1) {
            rules_set_scalar(tx, SECLANG_VAR_REQBODY_ERROR, "1", 1);
            rules_set_scalar(tx, SECLANG_VAR_REQBODY_PROCESSOR_ERROR, "1", 1);
            int32_t en = static_cast<int32_t>(std::strlen(error));
            rules_set_scalar(tx, SECLANG_VAR_REQBODY_ERROR_MSG, error, en);
            rules_set_scalar(tx, SECLANG_VAR_REQBODY_PROCESSOR_ERROR_MSG, error, en);
        } else {
            rules_set_scalar(tx, SECLANG_VAR_REQBODY_ERROR, "0", 1);
            rules_set_scalar(tx, SECLANG_VAR_REQBODY_PROCESSOR_ERROR, "0", 1);
        }
        break;
    }
    default:
        rules_set_scalar(tx, SECLANG_VAR_REQBODY_ERROR, "0", 1);
        rules_set_scalar(tx, SECLANG_VAR_REQBODY_PROCESSOR_ERROR, "0", 1);
        break;
    }
    if (n > 0)
        rules_set_scalar(tx, SECLANG_VAR_REQUEST_BODY, r->body, static_cast<int32_t>(n));
    // 24 bytes hold any 64-bit number with sign and terminator (21). The snprintf is an argument
    // of the call below, so the digits are written before rules_set_scalar starts.
    char* length = n > 0 ? static_cast<char*>(rules_alloc(tx, 24)) : nullptr;
    if (length != nullptr) // v3 leaves it empty without a body
        rules_set_scalar(tx, SECLANG_VAR_REQUEST_BODY_LENGTH, length,
                         std::snprintf(length, 24, "%lld", static_cast<long long>(n)));
}
