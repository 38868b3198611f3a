// rules_eval.cpp: phases 1 and 2: rule order, markers and skips, chains, the targets' values,
// transformations (cached per value and transformation list), and the operators.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstring>
#include <iterator>

#include "rulematch.hpp"
#include "rules.hpp"

namespace
{

constexpr int32_t match_table = 512;

constexpr int anchored[] = {
    SECLANG_VAR_AUTH_TYPE,
    SECLANG_VAR_FILES_COMBINED_SIZE,
    SECLANG_VAR_FULL_REQUEST,
    SECLANG_VAR_FULL_REQUEST_LENGTH,
    SECLANG_VAR_INBOUND_DATA_ERROR,
    SECLANG_VAR_MATCHED_VAR,
    SECLANG_VAR_MATCHED_VAR_NAME,
    SECLANG_VAR_MULTIPART_BOUNDARY_QUOTED,
    SECLANG_VAR_MULTIPART_BOUNDARY_WHITESPACE,
    SECLANG_VAR_MULTIPART_CRLF_LF_LINES,
    SECLANG_VAR_MULTIPART_DATA_AFTER,
    SECLANG_VAR_MULTIPART_DATA_BEFORE,
    SECLANG_VAR_MULTIPART_FILE_LIMIT_EXCEEDED,
    SECLANG_VAR_MULTIPART_FILENAME,
    SECLANG_VAR_MULTIPART_HEADER_FOLDING,
    SECLANG_VAR_MULTIPART_INVALID_HEADER_FOLDING,
    SECLANG_VAR_MULTIPART_INVALID_PART,
    SECLANG_VAR_MULTIPART_INVALID_QUOTING,
    SECLANG_VAR_MULTIPART_LF_LINE,
    SECLANG_VAR_MULTIPART_MISSING_SEMICOLON,
    SECLANG_VAR_MULTIPART_NAME,
    SECLANG_VAR_MULTIPART_STRICT_ERROR,
    SECLANG_VAR_MULTIPART_UNMATCHED_BOUNDARY,
    SECLANG_VAR_OUTBOUND_DATA_ERROR,
    SECLANG_VAR_PATH_INFO,
    SECLANG_VAR_REMOTE_HOST,
    SECLANG_VAR_REMOTE_PORT,
    SECLANG_VAR_REMOTE_USER,
    SECLANG_VAR_REQBODY_ERROR,
    SECLANG_VAR_REQBODY_ERROR_MSG,
    SECLANG_VAR_REQBODY_PROCESSOR,
    SECLANG_VAR_REQBODY_PROCESSOR_ERROR,
    SECLANG_VAR_REQBODY_PROCESSOR_ERROR_MSG,
    SECLANG_VAR_REQUEST_BODY,
    SECLANG_VAR_REQUEST_BODY_LENGTH,
    SECLANG_VAR_SERVER_NAME,
    SECLANG_VAR_SERVER_PORT,
    SECLANG_VAR_SESSIONID,
    SECLANG_VAR_UNIQUE_ID,
    SECLANG_VAR_USERID,
};

const char* const variable_names[] = {"",
#define RULES_VAR_NAME(e, name, coll, crs) name,
                                      SECLANG_VARIABLES(RULES_VAR_NAME)
#undef RULES_VAR_NAME
};

constexpr int32_t variable_name_lengths[] = {0,
#define RULES_VAR_LENGTH(e, name, coll, crs) static_cast<int32_t>(sizeof(name) - 1),
                                             SECLANG_VARIABLES(RULES_VAR_LENGTH)
#undef RULES_VAR_LENGTH
};

int32_t name_length(int var)
{
    return variable_name_lengths[var];
}

bool tag_removed(const rules_rule* r, const char* tag, int32_t n)
{
    for (int32_t i = 0; i < r->tag_count; i++)
        if (static_cast<int32_t>(std::strlen(r->tag_raw[i])) == n &&
            std::memcmp(r->tag_raw[i], tag, static_cast<size_t>(n)) == 0)
            return true;
    return false;
}

// v3 removes SecActions by tag only, never by id.
bool rule_removed(const rules_tx* tx, const rules_rule* r)
{
    for (int32_t i = 0; i < tx->removed_id_count && r->kind != SECLANG_RULE_SECACTION; i++)
        if (r->id >= tx->removed_ids[i].first && r->id <= tx->removed_ids[i].last)
            return true;
    for (int32_t i = 0; i < tx->removed_tag_count; i++)
        if (tag_removed(r, tx->removed_tags[i], tx->removed_tag_lengths[i]))
            return true;
    return false;
}

bool key_selected(rules_tx* tx, const rules_target& t, const rules_kv& kv)
{
    if (t.selector == SECLANG_SEL_KEY) // the length first: most keys differ there
        return t.key_length == kv.key_length &&
               rules_iequal(t.key, t.key_length, kv.key, kv.key_length);
    if (t.selector == SECLANG_SEL_REGEX && t.literal_mode != RULES_LITERAL_NONE)
        return rules_literal_selects(t.literal_mode, t.literal, t.literal_length, kv.key,
                                     kv.key_length);
    if (t.selector == SECLANG_SEL_REGEX)
        return pcre2_match(t.regex, reinterpret_cast<PCRE2_SPTR>(kv.key),
                           static_cast<PCRE2_SIZE>(kv.key_length), 0, 0, tx->match_data,
                           tx->match_context) >= 0;
    return true;
}

// !VAR:key in the rule, and targets a ctl took away from it. v3 compares a ctl's target
// with VAR:key as text, exactly: a whole collection or a regex there removes nothing.
bool excluded_by(rules_tx* tx, const rules_rule* r, int var, const rules_kv& kv)
{
    for (int32_t i = 0; i < r->exclusion_count; i++) {
        const rules_target& e = r->exclusions[i];
        if (e.variable == var && key_selected(tx, e, kv))
            return true;
    }
    for (int32_t i = 0; i < tx->removed_target_count; i++) {
        const rules_removed_target& rt = tx->removed_targets[i];
        if (rt.target->variable != var)
            continue;
        bool applies = rt.tag != nullptr ? tag_removed(r, rt.tag, rt.tag_length)
                                         : r->id >= rt.first && r->id <= rt.last;
        if (!applies)
            continue;
        if (rt.target->selector == SECLANG_SEL_KEY && rt.target->key_length == kv.key_length &&
            std::memcmp(rt.target->key, kv.key, static_cast<size_t>(kv.key_length)) == 0)
            return true;
    }
    return false;
}

inline bool excluded(rules_tx* tx, const rules_rule* r, int var, const rules_kv& kv)
{
    // nearly always: the CRS excludes cookies (!REQUEST_COOKIES:/__utm/) from rules that
    // read arguments too
    if (((r->excludes[var / 64] >> (var % 64)) & 1) == 0 && tx->removed_target_count == 0)
        return false;
    return excluded_by(tx, r, var, kv);
}

void set_capture(rules_tx* tx, int group, const char* s, int32_t n)
{
    static constexpr const char* keys[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
    char* v = rules_copy(tx, s, n);
    if (v != nullptr)
        rules_tx_store(tx, 1 + group, keys[group], 1, v, n); // names 1..10 are "0".."9"
}

int match_regex(rules_tx* tx, const rules_rule* r, pcre2_code* re, const char* v, int32_t n, int pm)
{
    int rc = rulematch_match(tx->budget, re, v, n, tx->match_data, tx->match_context);
    if (rc == PCRE2_ERROR_NOMATCH)
        return 0;
    if (rc == RULEMATCH_BUDGET_SPENT)
        return 1; // counted in the budget, with no captures
    // A limit (match, depth, heap, the JIT's stack) counts as a match, as the group scan
    // counts it: an attacker must not buy a pass by making the engine give up. The reference
    // (3.0.9) reads it as no match.
    if (rc < 0) {
        tx->result.regex_limit_hits++;
        return 1;
    }
    if (r->capture == 0)
        return 1;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(tx->match_data);
    if (pm != 0) {
        // TX.0 is the phrase as written, as v3's phrase matcher reports it.
        auto at = static_cast<int32_t>(ov[0]);
        auto len = static_cast<int32_t>(ov[1] - ov[0]);
        for (int32_t i = 0; i < r->op.phrase_count; i++)
            if (rules_iequal(r->op.phrases[i], r->op.phrase_lengths[i], v + at, len)) {
                rules_tx_store(tx, 1, "0", 1, r->op.phrases[i], r->op.phrase_lengths[i]);
                return 1;
            }
        set_capture(tx, 0, v + at, len);
        return 1;
    }
    int groups = rc == 0 ? 32 : rc;
    for (int g = 0; g < groups && g < 10; g++) {
        if (ov[2 * g] == PCRE2_UNSET)
            continue; // v3 leaves the TX entry of a group that took no part as it was
        set_capture(tx, g, v + ov[2 * g], static_cast<int32_t>(ov[2 * g + 1] - ov[2 * g]));
    }
    return 1;
}

// The scan of a value through a group, once per transaction: the result depends on the
// value's bytes alone, so rules that run later, whatever setvar and ctl did before them, may
// take it as it is, and so may a rule of the group whose transformations made the same bytes
// of another value. Kept by the bytes (a kept value stays where it is until the arena is
// reset). count -1: the scan could not run.
rules_scan_entry scan_of(rules_tx* tx, int32_t group, const char* v, int32_t n)
{
    uint64_t h =
        0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(n) ^ (static_cast<uint64_t>(group) << 32);
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, v + i, 8);
        h = (h ^ w) * 0xff51afd7ed558ccdULL;
        h ^= h >> 29;
    }
    for (; i < n; i++)
        h = (h ^ static_cast<unsigned char>(v[i])) * 0x100000001b3ULL;
    h ^= h >> 32;
    uint32_t mask = static_cast<uint32_t>(tx->scan_size - 1);
    rules_scan_entry* slot = nullptr;
    for (uint32_t k = 0; k < 8; k++) {
        rules_scan_entry& e = tx->scans[(static_cast<uint32_t>(h) + k) & mask];
        if (e.generation != tx->generation) {
            slot = &e;
            break;
        }
        if (e.group == group && e.length == n &&
            (e.value == v || std::memcmp(e.value, v, static_cast<size_t>(n)) == 0))
            return e;
    }
    rules_scan_entry e{v, n, group, tx->generation, -1, nullptr};
    tx->result.scans++;
    int rc = rulematch_scan(tx->program->groups[group], tx->scratch, v, n, tx->scanned);
    if (rc >= 0) {
        auto* ids = static_cast<int32_t*>(rules_alloc(tx, int64_t{rc} * 4 + 4));
        if (ids != nullptr) {
            std::memcpy(ids, tx->scanned->ids, static_cast<size_t>(rc) * 4);
            e.ids = ids;
            e.count = rc;
        }
    }
    if (slot != nullptr)
        *slot = e;
    return e;
}

// The group's verdict for the rule's pattern: 1 match, 0 none, -1 not known (the rule's own
// pattern decides).
int fast_verdict(rules_tx* tx, const rules_fast* fast, const char* v, int32_t n)
{
    if (fast == nullptr || fast->group < 0 || n > tx->program->scan_max || tx->scratch == nullptr ||
        n < tx->program->group_min_length[fast->group])
        return -1;
    rules_scan_entry e = scan_of(tx, fast->group, v, n);
    if (e.count < 0)
        return -1;
    for (int32_t i = 0; i < e.count; i++)
        if (e.ids[i] == fast->id)
            return 1;
    return 0;
}

// The one place an operator runs. @rx and @pm take the group's verdict when the target has a
// group, and run their own pattern only for the captures.
int operate(rules_tx* tx, const rules_rule* r, const rules_fast* fast, const char* v, int32_t n)
{
    const rules_op& op = r->op;
    const rules_program* p = tx->program;
    if (op.kind == RULES_OP_RX || op.kind == RULES_OP_PM) {
        int known = fast_verdict(tx, fast, v, n);
        if (known == 0)
            return 0;
        if (known == 1) {
            if (r->capture != 0)
                match_regex(tx, r, op.regex, v, n, op.kind == RULES_OP_PM);
            return 1;
        }
    }
    switch (static_cast<rules_op_kind>(op.kind)) {
    case RULES_OP_SIMPLE:
        if (op.simple.expand != 0) {
            int32_t an = 0;
            const char* a = rules_expand(tx, r, op.arg, &an);
            return ruleop_match_with(&op.simple, a, an, v, n);
        }
        return ruleop_match(&op.simple, v, n);
    case RULES_OP_RX:
        if (op.arg_macros != 0) {
            int32_t an = 0;
            const char* a = rules_expand(tx, r, op.arg, &an);
            int code = 0;
            PCRE2_SIZE offset = 0;
            pcre2_code* re = pcre2_compile(
                reinterpret_cast<PCRE2_SPTR>(a), static_cast<PCRE2_SIZE>(an),
                PCRE2_DOTALL | PCRE2_MULTILINE | rulematch_slice_option(std::string_view(a, an)),
                &code, &offset, static_cast<pcre2_compile_context*>(tx->arena_ccontext));
            return re == nullptr ? 0 : match_regex(tx, r, re, v, n, 0);
        }
        return match_regex(tx, r, op.regex, v, n, 0);
    case RULES_OP_PM:
        return match_regex(tx, r, op.regex, v, n, 1);
    case RULES_OP_DETECT_SQLI:
    case RULES_OP_DETECT_XSS: {
        rules_detect_fn fn = op.kind == RULES_OP_DETECT_SQLI ? p->detect_sqli : p->detect_xss;
        if (fn == nullptr) {
            tx->result.unsupported++;
            return 0;
        }
        char fingerprint[64];
        int hit = fn(p->detect_arg, v, n, fingerprint, sizeof fingerprint);
        // capture: the reference puts the fingerprint in TX.0 for @detectSQLi, the value
        // itself for @detectXSS
        if (hit != 0 && r->capture != 0 && op.kind == RULES_OP_DETECT_SQLI)
            set_capture(tx, 0, fingerprint, static_cast<int32_t>(std::strlen(fingerprint)));
        else if (hit != 0 && r->capture != 0)
            set_capture(tx, 0, v, n);
        return hit;
    }
    case RULES_OP_UNSUPPORTED:
        tx->result.unsupported++;
        return 0;
    }
    return 0;
}

// The rule that was evaluated when the regex budget ran out is the one the record names.
int run_operator(rules_tx* tx, const rules_rule* r, const rules_fast* fast, const char* v,
                 int32_t n)
{
    int32_t hits = tx->budget->hits;
    int hit = operate(tx, r, fast, v, n);
    if (tx->budget->hits != hits && tx->result.budget_rule_id == 0)
        tx->result.budget_rule_id = r->id;
    tx->result.budget_hits = tx->budget->hits;
    return hit;
}

rules_cache_entry* cache_probe(rules_tx* tx, int32_t node, const char* v, int32_t n, bool* hit)
{
    auto h = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(v) >> 3) * 2654435761u;
    h ^= static_cast<uint32_t>(n) * 40503u ^ static_cast<uint32_t>(node) * 2246822519u;
    uint32_t mask = static_cast<uint32_t>(tx->cache_size - 1);
    for (uint32_t k = 0; k < 8; k++) {
        rules_cache_entry& e = tx->cache[(h + k) & mask];
        if (e.generation != tx->generation) {
            *hit = false;
            return &e;
        }
        if (e.in == v && e.in_length == n && e.tnode == node) {
            *hit = true;
            return &e;
        }
    }
    *hit = false;
    return nullptr; // full around here: computed again next time
}

// The value after the transformations of a node, from the cache or from its parent's value
// and one transformation. A transformation that leaves the bytes as they are gives back its
// input itself, so lists that differ only by such steps share one pointer, and with it their
// later transformations and scans.
const char* transformed_node(rules_tx* tx, int32_t node, const char* v, int32_t n, int32_t* out_n)
{
    *out_n = n;
    if (node == 0)
        return v;
    bool hit = false;
    rules_cache_entry* e = cache_probe(tx, node, v, n, &hit);
    if (hit) {
        *out_n = e->out_length;
        return e->out;
    }
    const rules_program* p = tx->program;
    int32_t pn = 0;
    const char* pv = transformed_node(tx, p->tnode_parent[node], v, n, &pn);
    if (pv == nullptr)
        return nullptr;
    int id = p->tnode_transform[node];
    const char* result = pv;
    int32_t len = pn;
    // An empty value is transformed too: t:length or t:md5 make something of it.
    if (transform_identity(id, pv, pn) == 0) {
        int cap = transform_max_output(id, pn);
        cap = cap < 16 ? 16 : cap;
        int64_t mark = tx->arena_used;
        auto* out = static_cast<char*>(rules_alloc(tx, cap));
        if (out == nullptr)
            return nullptr;
        int w = transform_apply(id, p->unicode, pv, pn, out, cap);
        if (w < 0)
            return nullptr;
        if (w == pn && std::memcmp(out, pv, static_cast<size_t>(pn)) == 0) {
            tx->arena_used = mark; // the same bytes: the input serves, the room goes back
        } else {
            result = out;
            len = w;
            tx->arena_used = (out - tx->arena) + w;
        }
    }
    e = cache_probe(tx, node, v, n, &hit); // the parent's entries may have taken the slot
    if (e != nullptr)
        *e = rules_cache_entry{v, n, node, tx->generation, result, len};
    *out_n = len;
    return result;
}

const char* transformed(rules_tx* tx, const rules_rule* r, const char* v, int32_t n, int32_t* out_n)
{
    return transformed_node(tx, r->tnode, v, n, out_n);
}

struct multi_state {
    rules_tx* tx;
    const rules_rule* rule;
    const char* last;
    int32_t last_n;
    int matched;
    int var;
    const rules_kv* kv;
};

void matched(rules_tx* tx, const rules_rule* r, int var, const rules_kv& kv, const char* v,
             int32_t n);
void record_match(rules_tx* tx, const rules_rule* r);

// v3 logs a multiMatch rule once per match; other rules once, with their last match.
bool logs_each_match(const rules_rule* r)
{
    return r->multi_match != 0 && r->link == 0 && r->chain == 0;
}

// multiMatch: the operator runs on the value and after every transformation that changed it.
int multi_step(void* arg, int, const char* value, int n)
{
    auto* m = static_cast<multi_state*>(arg);
    if (n == m->last_n && std::memcmp(value, m->last, static_cast<size_t>(n)) == 0)
        return 0;
    char* copy = rules_copy(m->tx, value, n);
    if (copy == nullptr)
        return 1;
    m->last = copy;
    m->last_n = n;
    int hit = run_operator(m->tx, m->rule, nullptr, copy, n);
    if (m->rule->op.negated != 0)
        hit = !hit;
    if (hit != 0) {
        m->matched = 1;
        matched(m->tx, m->rule, m->var, *m->kv, copy, n);
    }
    return 0;
}

void matched(rules_tx* tx, const rules_rule* r, int var, const rules_kv& kv, const char* v,
             int32_t n)
{
    if (tx->pending_count == static_cast<int32_t>(std::size(tx->pending)))
        rules_matched_settle(tx);
    tx->pending[tx->pending_count++] = rules_pending_match{var, kv.key, kv.key_length, v, n};
    rules_run_setvars(tx, r);
    if (logs_each_match(r))
        record_match(tx, r);
}

constexpr int32_t multi_nodes = 32; // a longer list (none in the CRS) steps by itself

// multiMatch: the operator on the value and on each step of its transformations that changed
// it, the steps taken from the prefix tree, where other rules' lists have mostly made them
// already (and the values stay, so nothing is copied).
int eval_steps(rules_tx* tx, const rules_rule* r, int var, const rules_kv& kv)
{
    int32_t nodes[multi_nodes];
    int32_t count = 0;
    for (int32_t node = r->tnode; node != 0 && count < multi_nodes;
         node = tx->program->tnode_parent[node])
        nodes[count++] = node;
    int any = 0;
    const char* last = kv.value;
    int32_t last_n = kv.value_length;
    for (int32_t k = count; k >= 0; k--) { // k == count: the value itself
        const char* v = kv.value;
        int32_t n = kv.value_length;
        if (k < count) {
            v = transformed_node(tx, nodes[k], kv.value, kv.value_length, &n);
            if (v == nullptr)
                break;
            if (n == last_n && (v == last || std::memcmp(v, last, static_cast<size_t>(n)) == 0))
                continue;
            last = v;
            last_n = n;
        }
        int hit = run_operator(tx, r, nullptr, v, n);
        if (r->op.negated != 0)
            hit = !hit;
        if (hit != 0) {
            any = 1;
            matched(tx, r, var, kv, v, n);
        }
    }
    return any;
}

// The group's verdict on a value of a grouped rule's target through the pair table: 0 no
// match (the common case, answered without the transformation or the scan look-ups), 1 a
// match, -1 not known (the value is too long or the scan failed; run_operator decides). *v and
// *n get the transformed value; *v is nullptr when the transformation found no room.
int pair_verdict(rules_tx* tx, const rules_rule* r, const rules_fast* fast, const rules_kv& kv,
                 const char** v, int32_t* n)
{
    auto h = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(kv.value) >> 3) * 2654435761u;
    h ^= static_cast<uint32_t>(kv.value_length) * 40503u ^
         static_cast<uint32_t>(r->tnode) * 2246822519u ^
         static_cast<uint32_t>(fast->group) * 3266489917u;
    uint32_t mask = static_cast<uint32_t>(tx->pair_size - 1);
    rules_pair_entry* slot = nullptr;
    rules_pair_entry* e = nullptr;
    for (uint32_t k = 0; k < 8 && e == nullptr; k++) {
        rules_pair_entry& x = tx->pairs[(h + k) & mask];
        if (x.generation != tx->generation) {
            slot = &x;
            break;
        }
        if (x.in == kv.value && x.in_length == kv.value_length && x.tnode == r->tnode &&
            x.group == fast->group)
            e = &x;
    }
    if (e == nullptr) {
        *v = transformed(tx, r, kv.value, kv.value_length, n);
        if (*v == nullptr)
            return 0;
        if (*n > tx->program->scan_max || *n < tx->program->group_min_length[fast->group])
            return -1;
        rules_scan_entry s = scan_of(tx, fast->group, *v, *n);
        if (slot == nullptr)
            return s.count < 0 ? -1 : fast_verdict(tx, fast, *v, *n);
        *slot =
            rules_pair_entry{kv.value, kv.value_length, r->tnode, fast->group, tx->generation, *v,
                             *n,       s.count,         s.ids};
        e = slot;
    }
    *v = e->out;
    *n = e->out_length;
    if (e->count < 0)
        return -1;
    for (int32_t i = 0; i < e->count; i++)
        if (e->ids[i] == fast->id)
            return 1;
    return 0;
}

// Evaluates one value of a target: 1 when the operator matched on it. fast: the target's
// group (nullptr none).
int eval_value(rules_tx* tx, const rules_rule* r, const rules_fast* fast, int var,
               const rules_kv& kv)
{
    if (r->plain != 0) { // the CRS's setup checks and paranoia-level skips: a third of a
                         // small request's rules, which need none of the steps below
        int hit = ruleop_match(&r->op.simple, kv.value, kv.value_length);
        if (r->op.negated != 0)
            hit = !hit;
        if (hit != 0)
            matched(tx, r, var, kv, kv.value, kv.value_length);
        return hit;
    }
    if (fast != nullptr && fast->group >= 0 && tx->pairs != nullptr && tx->scratch != nullptr &&
        r->multi_match == 0) {
        const char* v = nullptr;
        int32_t n = 0;
        int known = pair_verdict(tx, r, fast, kv, &v, &n);
        if (v == nullptr)
            return 0;
        // a match (for its captures and the budget's record) or a value the group cannot
        // answer goes the whole way; its scan is kept, so nothing runs twice
        int hit = known == 0 ? 0 : run_operator(tx, r, fast, v, n);
        if (r->op.negated != 0)
            hit = !hit;
        if (hit != 0)
            matched(tx, r, var, kv, v, n);
        return hit;
    }
    if (r->multi_match != 0 && r->transform_count > 0 && r->transform_count <= multi_nodes)
        return eval_steps(tx, r, var, kv);
    if (r->multi_match != 0 && r->transform_count > 0) {
        multi_state m{tx, r, kv.value, kv.value_length, 0, var, &kv};
        int hit = run_operator(tx, r, nullptr, kv.value, kv.value_length);
        if (r->op.negated != 0)
            hit = !hit;
        if (hit != 0) {
            m.matched = 1;
            matched(tx, r, var, kv, kv.value, kv.value_length);
        }
        int64_t need = transform_chain_scratch(r->transforms, r->transform_count, kv.value_length);
        need = need < 16 ? 16 : need;
        auto* scratch = static_cast<char*>(rules_alloc(tx, need));
        if (scratch == nullptr)
            return m.matched;
        const char* result = nullptr;
        transform_chain_apply(r->transforms, r->transform_count, tx->program->unicode, kv.value,
                              kv.value_length, scratch, need, &result, multi_step, &m);
        return m.matched;
    }
    int32_t n = 0;
    const char* v = transformed(tx, r, kv.value, kv.value_length, &n);
    if (v == nullptr)
        return 0;
    int hit = run_operator(tx, r, fast, v, n);
    if (r->op.negated != 0)
        hit = !hit;
    if (hit != 0)
        matched(tx, r, var, kv, v, n);
    return hit;
}

int count_of(rules_tx* tx, const rules_rule* r, const rules_target& t)
{
    if (t.variable == SECLANG_VAR_TX && t.selector == SECLANG_SEL_KEY) { // keys are unique
        const rules_kv* found = rules_tx_find(tx, t.tx_name, t.key, t.key_length);
        return found != nullptr && !excluded(tx, r, t.variable, *found) ? 1 : 0;
    }
    const rules_coll& c = tx->vars[t.variable];
    int count = 0;
    for (int32_t i = 0; i < c.count; i++)
        if (key_selected(tx, t, c.items[i]) && !excluded(tx, r, t.variable, c.items[i]))
            count++;
    return count;
}

int eval_target(rules_tx* tx, const rules_rule* r, const rules_target& t, const rules_fast* fast)
{
    int var = t.variable;
    if (tx->pending_count > 0 && rules_matched_variable(var))
        rules_matched_settle(tx);
    if (t.count != 0) {
        int c = count_of(tx, r, t);
        if (c < 10) { // a value that stays, as the texts in the arena do
            static constexpr const char* small[] = {"0", "1", "2", "3", "4",
                                                    "5", "6", "7", "8", "9"};
            rules_kv kv{t.count_key, t.count_key_length, small[c], 1};
            return eval_value(tx, r, nullptr, var, kv);
        }
        char* digits = static_cast<char*>(rules_alloc(tx, 16));
        if (digits == nullptr)
            return 0;
        int32_t dn = 0;
        char tmp[16];
        do {
            tmp[dn++] = static_cast<char>('0' + c % 10);
            c /= 10;
        } while (c > 0);
        for (int32_t i = 0; i < dn; i++)
            digits[i] = tmp[dn - 1 - i];
        digits[dn] = 0;
        rules_kv kv{t.count_key, t.count_key_length, digits, dn};
        return eval_value(tx, r, nullptr, var, kv);
    }
    if (var == SECLANG_VAR_ARGS_COMBINED_SIZE) {
        char* digits = static_cast<char*>(rules_alloc(tx, 24));
        if (digits == nullptr)
            return 0;
        int32_t dn = 0;
        char tmp[24];
        int64_t c = tx->args_count;
        do {
            tmp[dn++] = static_cast<char>('0' + c % 10);
            c /= 10;
        } while (c > 0);
        for (int32_t i = 0; i < dn; i++)
            digits[i] = tmp[dn - 1 - i];
        rules_kv kv{"", 0, digits, dn};
        return eval_value(tx, r, nullptr, var, kv);
    }
    if (var == SECLANG_VAR_TX && t.selector == SECLANG_SEL_KEY) {
        // TX keys are unique (setvar replaces): one look-up instead of a walk over the
        // hundred variables the CRS sets, which its paranoia-level checks would do each time
        const rules_kv* found = rules_tx_find(tx, t.tx_name, t.key, t.key_length);
        if (found == nullptr)
            return 0;
        rules_kv kv = *found;
        return excluded(tx, r, var, kv) ? 0 : eval_value(tx, r, fast, var, kv);
    }
    const rules_coll& c = tx->vars[var];
    int32_t count = c.count; // MATCHED_VARS grows while its own rule runs
    int any = 0;
    bool collection = t.collection != 0;
    for (int32_t i = 0; i < count; i++) {
        if (t.selector == SECLANG_SEL_KEY && c.items[i].key_length != t.key_length)
            continue;
        rules_kv kv = c.items[i];
        if (collection && (!key_selected(tx, t, kv) || excluded(tx, r, var, kv)))
            continue;
        if (!collection && excluded(tx, r, var, kv))
            continue;
        any |= eval_value(tx, r, fast, var, kv);
    }
    return any;
}

// The table holds what the verdict and the records read: the rules that log, and those that
// disrupt. The others (the CRS's setup rules and paranoia-level skips, a third of a small
// request's rules) would cost an entry and the expansion of their texts each.
void record_match(rules_tx* tx, const rules_rule* r)
{
    if (r->log == 0 &&
        (r->disruptive == SECLANG_DISRUPT_NONE || r->disruptive == SECLANG_DISRUPT_PASS))
        return;
    rules_matched_settle(tx);
    rules_result& res = tx->result;
    if (res.match_count >= tx->match_capacity) {
        res.matches_dropped++;
        return;
    }
    rules_match& m = tx->matches[res.match_count++];
    m = rules_match{};
    m.id = r->id;
    m.phase = r->phase;
    m.log = r->log;
    m.severity = r->severity;
    m.disruptive = r->disruptive;
    m.msg = rules_expand(tx, r, r->msg, &m.msg_length);
    m.logdata = rules_expand(tx, r, r->logdata, &m.logdata_length);
    const rules_coll& name = tx->vars[SECLANG_VAR_MATCHED_VAR_NAME];
    const rules_coll& value = tx->vars[SECLANG_VAR_MATCHED_VAR];
    if (name.count > 0) {
        m.var_name = name.items[0].value;
        m.var_name_length = name.items[0].value_length;
    }
    if (value.count > 0) {
        m.value = value.items[0].value;
        m.value_length = value.items[0].value_length;
    }
}

void clean_matched(rules_tx* tx)
{
    tx->pending_count = 0; // what they would have written is emptied here
    if (tx->matched_clean != 0)
        return;
    tx->matched_clean = 1;
    rules_set_scalar(tx, SECLANG_VAR_MATCHED_VAR, "", 0);
    rules_set_scalar(tx, SECLANG_VAR_MATCHED_VAR_NAME, "", 0);
    tx->vars[SECLANG_VAR_MATCHED_VARS].count = 0;
    tx->vars[SECLANG_VAR_MATCHED_VARS_NAMES].count = 0;
}

// A rule and the rest of its chain: 1 when every link matched.
int eval_chain(rules_tx* tx, int32_t index, int32_t end)
{
    const rules_rule* r = &tx->program->rules[index];
    if (r->fixed_reads != 0 &&
        ((r->reads[0] & tx->filled[0]) | (r->reads[1] & tx->filled[1]) |
         (r->reads[2] & tx->filled[2]) | (r->reads[3] & tx->filled[3])) == 0) {
        // no value to look at: the attack rules on ARGS, cookies, files and XML of a request
        // that has none, each five targets to walk otherwise
        clean_matched(tx);
        return 0;
    }
    int hit = 0;
    if (r->kind == SECLANG_RULE_SECACTION) {
        rules_run_setvars(tx, r);
        hit = 1;
    } else {
        for (int32_t i = 0; i < r->target_count; i++)
            hit |= eval_target(tx, r, r->targets[i], r->fast != nullptr ? &r->fast[i] : nullptr);
    }
    if (hit == 0) {
        clean_matched(tx);
        return 0;
    }
    if (r->chain != 0 && (index + 1 >= end || eval_chain(tx, index + 1, end) == 0))
        return 0;
    rules_run_after_match(tx, r);
    // msg and logdata are expanded with the chain's last match, as v3 logs them
    if (r->link == 0 && !logs_each_match(r))
        record_match(tx, r);
    return 1;
}

} // namespace

bool rules_fixed_variable(int variable)
{
    return variable > 0 && variable <= SECLANG_VAR_XML && variable != SECLANG_VAR_TX &&
           variable != SECLANG_VAR_ARGS_COMBINED_SIZE &&
           variable != SECLANG_VAR_REQBODY_PROCESSOR && !rules_matched_variable(variable);
}

bool rules_matched_variable(int variable)
{
    return variable == SECLANG_VAR_MATCHED_VAR || variable == SECLANG_VAR_MATCHED_VAR_NAME ||
           variable == SECLANG_VAR_MATCHED_VARS || variable == SECLANG_VAR_MATCHED_VARS_NAMES;
}

void rules_matched_settle(rules_tx* tx)
{
    for (int32_t i = 0; i < tx->pending_count; i++) {
        const rules_pending_match& m = tx->pending[i];
        int32_t vn = name_length(m.variable);
        int32_t total = vn + (m.key_length > 0 ? 1 + m.key_length : 0);
        char* name = static_cast<char*>(rules_alloc(tx, total + 1));
        if (name == nullptr)
            continue;
        std::memcpy(name, variable_names[m.variable], static_cast<size_t>(vn));
        if (m.key_length > 0) {
            name[vn] = ':';
            std::memcpy(name + vn + 1, m.key, static_cast<size_t>(m.key_length));
        }
        name[total] = 0;
        tx->matched_clean = 0;
        rules_set_scalar(tx, SECLANG_VAR_MATCHED_VAR, m.value, m.value_length);
        rules_set_scalar(tx, SECLANG_VAR_MATCHED_VAR_NAME, name, total);
        rules_coll_add(tx, SECLANG_VAR_MATCHED_VARS, name, total, m.value, m.value_length);
        rules_coll_add(tx, SECLANG_VAR_MATCHED_VARS_NAMES, name, total, name, total);
    }
    tx->pending_count = 0;
}

int rules_tx_begin(rules_tx* tx, const rules_request* r)
{
    const rules_program* p = tx->program;
    tx->arena_used = 0;
    tx->generation++;
    if (tx->generation == 0) { // a wrapped counter would revive stale entries
        std::memset(tx->cache, 0, sizeof(rules_cache_entry) * static_cast<size_t>(tx->cache_size));
        if (tx->scans != nullptr)
            std::memset(tx->scans, 0,
                        sizeof(rules_scan_entry) * static_cast<size_t>(tx->scan_size));
        if (tx->pairs != nullptr)
            std::memset(tx->pairs, 0,
                        sizeof(rules_pair_entry) * static_cast<size_t>(tx->pair_size));
        tx->generation = 1;
    }
    for (rules_coll& c : tx->vars)
        c = rules_coll{};
    tx->request = r;
    tx->engine = p->engine == SECLANG_ENGINE_UNSET ? SECLANG_ENGINE_ON : p->engine;
    tx->body_access = p->body_access;
    tx->body_processor = 0;
    tx->force_body_variable = 0;
    tx->allow = 0;
    tx->args_count = 0;
    tx->removed_ids = nullptr;
    tx->removed_id_count = 0;
    tx->removed_tags = nullptr;
    tx->removed_tag_lengths = nullptr;
    tx->removed_tag_count = 0;
    tx->removed_targets = nullptr;
    tx->removed_target_count = 0;
    tx->skip_rules = 0;
    tx->skip_marker = nullptr;
    tx->skipping_marker = 0;
    tx->skip_to = 0;
    tx->matched_clean = 0;
    tx->pending_count = 0;
    tx->result = rules_result{};
    tx->budget->spent_ns = 0;
    tx->budget->spent = 0;
    tx->budget->hits = 0;
    tx->match_capacity = match_table;
    tx->matches = static_cast<rules_match*>(
        rules_alloc(tx, int64_t{match_table} * int64_t{sizeof(rules_match)}));
    if (tx->matches == nullptr)
        tx->match_capacity = 0;
    tx->result.matches = tx->matches;
    rules_coll_reserve(tx, SECLANG_VAR_TX, 256);
    rules_tx_reindex(tx);
    // v3's scalar variables exist from the start, empty, whether or not anything sets them
    for (int var : anchored)
        rules_set_scalar(tx, var, "", 0);
    rules_set_scalar(tx, SECLANG_VAR_URLENCODED_ERROR, "0", 1);
    rules_collect_head(tx);
    return 0;
}

int rules_tx_phase(rules_tx* tx, int phase)
{
    if (tx->result.disrupted != 0)
        return RULES_DISRUPTED;
    if (tx->engine == SECLANG_ENGINE_OFF || phase < 1 || phase > 2)
        return RULES_PASS;
    if (tx->allow == 1 + SECLANG_ALLOW_ALL || tx->allow == 1 + SECLANG_ALLOW_REQUEST)
        return RULES_PASS;
    tx->allow = 0;
    if (phase == 2) {
        const rules_request* r = tx->request;
        const rules_program* p = tx->program;
        if (r->body != nullptr && r->body_length > p->body_limit && tx->body_access != 0) {
            // v3 refuses such a body before phase 2 runs, when the engine is On
            rules_set_scalar(tx, SECLANG_VAR_INBOUND_DATA_ERROR, "1", 1);
            if (p->body_reject != 0 && tx->engine == SECLANG_ENGINE_ON) {
                tx->result.disrupted = 1;
                tx->result.status = 403;
                tx->result.action = SECLANG_DISRUPT_DENY;
                return RULES_DISRUPTED;
            }
        }
        rules_collect_body(tx);
    }
    const rules_program* p = tx->program;
    for (uint64_t& w : tx->filled)
        w = 0;
    for (int32_t i = 0; i < p->fixed_variable_count; i++) {
        int v = p->fixed_variables[i];
        if (tx->vars[v].count > 0)
            tx->filled[v / 64] |= uint64_t{1} << (v % 64);
    }
    int32_t end = p->phase_end[phase];
    tx->skip_rules = 0; // a skipAfter whose marker this phase lacks goes on into the next
    tx->skip_to = 0;
    for (int32_t i = p->phase_begin[phase]; i < end; i++) {
        const rules_rule* r = &p->rules[i];
        if (r->link != 0)
            continue;
        if (tx->skipping_marker != 0) {
            if (tx->skip_to > i) { // straight to the marker, which ends the skip
                i = tx->skip_to - 1;
                tx->skip_to = 0;
                continue;
            }
            if (r->kind == SECLANG_RULE_MARKER && r->marker_length == tx->skip_marker_length &&
                std::memcmp(r->marker, tx->skip_marker, static_cast<size_t>(r->marker_length)) == 0)
                tx->skipping_marker = 0;
            continue;
        }
        if (r->kind == SECLANG_RULE_MARKER)
            continue;
        if (tx->skip_rules > 0) {
            tx->skip_rules--;
            continue;
        }
        if (rule_removed(tx, r))
            continue;
        eval_chain(tx, i, end);
        if (tx->result.disrupted != 0)
            return RULES_DISRUPTED;
        if (tx->allow != 0)
            break; // ctl:ruleEngine=Off, by contrast, waits for the next phase
    }
    tx->result.matches = tx->matches;
    return RULES_PASS;
}
