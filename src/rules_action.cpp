// rules_action.cpp: what a rule does when it matches: macro expansion, setvar on TX, ctl, and
// the disruptive actions, in the order the reference engine runs them.
#include <cstring>

#include "rules.hpp"

namespace
{

// Digits come out of the division last one first, so they wait in a scratch array and are copied
// back in reverse. The most negative value takes 20 characters and the closing zero, so out needs
// at least 21 bytes. The length returned leaves the zero out.
int32_t write_number(char* out, int64_t v)
{
    char digits[24];
    int32_t n = 0;
    bool negative = v < 0;
    // Negating the lowest int64_t would overflow, so one is added before the negation and given
    // back afterwards in unsigned arithmetic: -5 becomes 4, then 5.
    uint64_t u = negative ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u > 0);
    int32_t w = 0;
    if (negative)
        out[w++] = '-';
    while (n > 0)
        out[w++] = digits[--n];
    out[w] = 0;
    return w;
}

// A macro's value: a view into the transaction or the program, never copied.
void resolve_macro(rules_tx* tx, const rules_rule* r, const rules_text_part& p, const char** v,
                   int32_t* n, char* digits)
{
    *v = "";
    *n = 0;
    int var = p.variable;
    if (var == SECLANG_VAR_TX) {
        // A TX variable that is not set leaves the empty value from above, so the macro expands to
        // nothing.
        const rules_kv* kv = rules_tx_find(tx, p.tx_name, p.text, p.length);
        if (kv != nullptr) {
            *v = kv->value;
            *n = kv->value_length;
        }
        return;
    }
    if (var == SECLANG_VAR_RULE) {
        // The id and the severity are numbers, so their text is made in digits, and the view lasts
        // only as long as the caller's buffer. A negative severity, like any other name, expands
        // to nothing.
        if (r != nullptr && rules_iequal(p.text, p.length, "id", 2)) {
            *n = write_number(digits, r->id);
            *v = digits;
        } else if (r != nullptr && rules_iequal(p.text, p.length, "severity", 8) &&
                   r->severity >= 0) {
            *n = write_number(digits, r->severity);
            *v = digits;
        }
        return;
    }
    if (var == SECLANG_VAR_ARGS_COMBINED_SIZE) {
        *n = write_number(digits, tx->args_count);
        *v = digits;
        return;
    }
    // This keeps var inside tx->vars before it is used as an index.
    if (var <= 0 || var > SECLANG_VAR_XML)
        return;
    // The search below sees only what the collection already holds, so pending matches have to be
    // settled first.
    if (tx->pending_count > 0 && rules_matched_variable(var))
        rules_matched_settle(tx);
    const rules_coll& c = tx->vars[var];
    // The first item that fits wins, and an empty name takes the first item of the collection.
    for (int32_t i = 0; i < c.count; i++)
        if (p.length == 0 ||
            rules_iequal(c.items[i].key, c.items[i].key_length, p.text, p.length)) {
            *v = c.items[i].value;
            *n = c.items[i].value_length;
            return;
        }
}

// Removes the first variable whose name matches, ignoring case, and keeps the order of the others.
// A name that is not found changes nothing.
void remove_tx(rules_tx* tx, const char* key, int32_t n)
{
    rules_coll& c = tx->vars[SECLANG_VAR_TX];
    for (int32_t i = 0; i < c.count; i++)
        if (rules_iequal(c.items[i].key, c.items[i].key_length, key, n)) {
            // With four variables and i at 1, the two behind it move down one place.
            std::memmove(&c.items[i], &c.items[i + 1],
                         sizeof(rules_kv) * static_cast<size_t>(c.count - i - 1));
            c.count--;
            rules_tx_reindex(tx); // the later variables moved
            return;
        }
}

// Arrays of the ctl lists grow inside the arena by doubling.
template <typename T> T* grow(rules_tx* tx, T* items, int32_t count)
{
    // Capacity is not stored but follows from the count: an array can be full only at zero or a
    // power of two. Counts 0, 4 and 8 give room for 4, 8 and 16; counts 1 and 2 also reallocate,
    // which is harmless. Callers may therefore append just one item per call.
    if (count > 0 && (count & (count - 1)) != 0)
        return items;
    int32_t want = count == 0 ? 4 : count * 2;
    auto* out = static_cast<T*>(rules_alloc(tx, int64_t{want} * int64_t{sizeof(T)}));
    // The caller's array is untouched at this point, so on failure it can keep using the old one.
    if (out == nullptr)
        return nullptr;
    // Items are moved as raw bytes, so T has to be trivially copyable.
    if (count > 0)
        std::memcpy(static_cast<void*>(out), items, sizeof(T) * static_cast<size_t>(count));
    return out;
}

// Writes to the transaction alone. Tags and targets are recorded as pointers into the ctl, so the
// ctl must outlive the lists built here.
void run_ctl(rules_tx* tx, const rules_ctl& c)
{
    switch (static_cast<seclang_ctl_id>(c.id)) {
    case SECLANG_CTL_RULE_ENGINE:
        tx->engine = c.engine;
        return;
    case SECLANG_CTL_REQUEST_BODY_ACCESS:
        tx->body_access = c.number;
        return;
    case SECLANG_CTL_FORCE_REQUEST_BODY_VARIABLE:
        tx->force_body_variable = c.number;
        return;
    case SECLANG_CTL_REQUEST_BODY_PROCESSOR: {
        static constexpr const char* names[] = {"", "URLENCODED", "MULTIPART", "JSON", "XML"};
        // The number indexes names, so anything outside 1 to 4 is ignored; 3 selects JSON and
        // stores that word in the variable too, which keeps both in step.
        if (c.number >= 1 && c.number <= 4) {
            tx->body_processor = c.number;
            rules_set_scalar(tx, SECLANG_VAR_REQBODY_PROCESSOR, names[c.number],
                             static_cast<int32_t>(std::strlen(names[c.number])));
        }
        return;
    }
    case SECLANG_CTL_RULE_REMOVE_BY_ID:
        for (int32_t i = 0; i < c.id_count; i++) {
            // grow judges by the current count, so it is asked again for each range. If memory
            // runs out, the ranges already added stay in force.
            rules_id_range* list = grow(tx, tx->removed_ids, tx->removed_id_count);
            if (list == nullptr)
                return;
            tx->removed_ids = list;
            list[tx->removed_id_count++] = c.ids[i];
        }
        return;
    case SECLANG_CTL_RULE_REMOVE_BY_TAG: {
        const char** tags = grow(tx, tx->removed_tags, tx->removed_tag_count);
        int32_t* lengths = grow(tx, tx->removed_tag_lengths, tx->removed_tag_count);
        // The two arrays share one count. Neither pointer is replaced unless both grew, so tags
        // and lengths stay paired.
        if (tags == nullptr || lengths == nullptr)
            return;
        tx->removed_tags = tags;
        tx->removed_tag_lengths = lengths;
        tags[tx->removed_tag_count] = c.tag;
        lengths[tx->removed_tag_count++] = c.tag_length;
        return;
    }
    case SECLANG_CTL_RULE_REMOVE_TARGET_BY_ID:
    case SECLANG_CTL_RULE_REMOVE_TARGET_BY_TAG: {
        bool by_tag = c.id == SECLANG_CTL_RULE_REMOVE_TARGET_BY_TAG;
        // By id, every range is combined with every target: two ranges and three targets give six
        // entries. A tag needs a single pass.
        int32_t ranges = by_tag ? 1 : c.id_count;
        for (int32_t i = 0; i < ranges; i++)
            for (int32_t k = 0; k < c.target_count; k++) {
                auto* list = grow(tx, tx->removed_targets, tx->removed_target_count);
                if (list == nullptr)
                    return;
                tx->removed_targets = list;
                rules_removed_target& t = list[tx->removed_target_count++];
                // The slot is raw arena memory. Clearing it gives the fields of the form not used,
                // range or tag, their default values.
                t = rules_removed_target{};
                if (by_tag) {
                    t.tag = c.tag;
                    t.tag_length = c.tag_length;
                } else {
                    t.first = c.ids[i].first;
                    t.last = c.ids[i].last;
                }
                t.target = &c.targets[k];
            }
        return;
    }
    case SECLANG_CTL_AUDIT_ENGINE:
    case SECLANG_CTL_AUDIT_LOG_PARTS:
    case SECLANG_CTL_DEBUG_LOG_LEVEL:
    case SECLANG_CTL_HASH_ENFORCEMENT:
    case SECLANG_CTL_HASH_ENGINE:
    case SECLANG_CTL_PARSE_XML_INTO_ARGS:
    case SECLANG_CTL_REQUEST_BODY_LIMIT:
    case SECLANG_CTL_RESPONSE_BODY_ACCESS:
    case SECLANG_CTL_RESPONSE_BODY_LIMIT:
    case SECLANG_CTL_RULE_REMOVE_BY_MSG:
    case SECLANG_CTL_RULE_REMOVE_TARGET_BY_MSG:
    case SECLANG_CTL_NONE:
        return;
    }
}

} // namespace

// Parts that need no joining are returned as views, without allocating. Only the joined text is
// sure to end in a zero, so callers should go by *n.
const char* rules_expand(rules_tx* tx, const rules_rule* r, const rules_text& t, int32_t* n)
{
    *n = 0;
    if (t.count == 0)
        return "";
    if (t.count == 1 && t.parts[0].macro == 0) {
        *n = t.parts[0].length;
        return t.parts[0].text;
    }
    char digits[24];
    if (t.count == 1) { // one macro: its value is a view that stays (values are never
                        // written over), unless it was made up in digits here
        const char* v;
        int32_t vn;
        resolve_macro(tx, r, t.parts[0], &v, &vn, digits);
        // digits dies with this call, so a number made there can't be returned and goes through
        // the copying path below.
        if (v != digits) {
            *n = vn;
            return v;
        }
    }
    // One pass measures and a second copies, so a macro must resolve to the same value in both. A
    // literal of 3 bytes and a rule id of 42 give a total of 5 and an allocation of 6.
    int64_t total = 0;
    for (int32_t i = 0; i < t.count; i++) {
        const rules_text_part& p = t.parts[i];
        if (p.macro == 0) {
            total += p.length;
            continue;
        }
        const char* v;
        int32_t vn;
        resolve_macro(tx, r, p, &v, &vn, digits);
        total += vn;
    }
    char* out = static_cast<char*>(rules_alloc(tx, total + 1));
    if (out == nullptr)
        return "";
    int64_t w = 0;
    for (int32_t i = 0; i < t.count; i++) {
        const rules_text_part& p = t.parts[i];
        const char* v = p.text;
        int32_t vn = p.length;
        // All macros share digits, so each value is copied before the next part is resolved.
        if (p.macro != 0)
            resolve_macro(tx, r, p, &v, &vn, digits);
        if (vn > 0)
            std::memcpy(out + w, v, static_cast<size_t>(vn));
        w += vn;
    }
    out[w] = 0;
    *n = static_cast<int32_t>(w);
    return out;
}

// Runs per matched value, as v3 does (so a rule that matches three arguments adds its
// anomaly score three times), and for a chain's first rule even when a later link fails.
void rules_run_setvars(rules_tx* tx, const rules_rule* r)
{
    // Setvars run in order, so a later one sees what an earlier one stored. Names are expanded as
    // well as values.
    for (int32_t i = 0; i < r->setvar_count; i++) {
        const rules_setvar& s = r->setvars[i];
        if (s.collection != SECLANG_VAR_TX)
            continue; // persistent collections are not kept
        int32_t kn = 0;
        const char* key = rules_expand(tx, r, s.name, &kn);
        switch (static_cast<seclang_setvar_op>(s.op)) {
        case SECLANG_SETVAR_UNSET:
            remove_tx(tx, key, kn);
            break;
        case SECLANG_SETVAR_SET: {
            // A setvar without a value stores "1".
            int32_t vn = 1;
            const char* v = "1";
            if (s.has_value != 0)
                v = rules_expand(tx, r, s.value, &vn);
            rules_tx_store(tx, s.tx_name, key, kn, v, vn);
            break;
        }
        case SECLANG_SETVAR_ADD:
        case SECLANG_SETVAR_SUB: {
            const rules_kv* old = rules_tx_find(tx, s.tx_name, key, kn);
            // A variable that does not exist counts as 0, so adding 5 to it stores "5", and
            // subtracting 3 after that stores "2".
            int64_t pre = old != nullptr ? ruleop_stoi(old->value, old->value_length) : 0;
            int32_t vn = 0;
            const char* v = rules_expand(tx, r, s.value, &vn);
            int64_t d = ruleop_stoi(v, vn);
            int64_t sum = s.op == SECLANG_SETVAR_ADD ? pre + d : pre - d;
            // The sum gets new memory instead of overwriting the old value, because views handed
            // out by rules_expand may still point there. Failure here also drops the setvars that
            // remain.
            char* out = static_cast<char*>(rules_alloc(tx, 24));
            if (out == nullptr)
                return;
            rules_tx_store(tx, s.tx_name, key, kn, out, write_number(out, sum));
            break;
        }
        }
    }
}

// After a whole chain matched, for each of its rules: ctl, skip and skipAfter, then the
// first rule's disruptive action, which only an engine that is On carries out.
void rules_run_after_match(rules_tx* tx, const rules_rule* r)
{
    // These come first because a ctl can change tx->engine, which decides below whether this same
    // rule may disrupt.
    for (int32_t i = 0; i < r->ctl_count; i++)
        run_ctl(tx, r->ctls[i]);
    if (r->skip > 0)
        tx->skip_rules = r->skip;
    if (r->skip_after != nullptr) {
        tx->skip_marker = r->skip_after;
        tx->skip_marker_length = r->skip_after_length;
        tx->skipping_marker = 1;
        tx->skip_to = r->skip_to;
    }
    // Ctl and skips have taken effect by now, whatever the engine's mode; only the disruptive part
    // is held back.
    if (r->link != 0 || tx->engine != SECLANG_ENGINE_ON)
        return;
    rules_result& res = tx->result;
    switch (static_cast<seclang_disruptive>(r->disruptive)) {
    case SECLANG_DISRUPT_NONE:
    case SECLANG_DISRUPT_PASS:
    case SECLANG_DISRUPT_BLOCK:
    case SECLANG_DISRUPT_PROXY:
        return;
    case SECLANG_DISRUPT_ALLOW:
        // Scope 0 is stored as 1, so an allow is always distinct from zero for scopes that are not
        // negative. The result is not marked as disrupted.
        tx->allow = 1 + r->allow_scope;
        return;
    case SECLANG_DISRUPT_DENY:
    case SECLANG_DISRUPT_DROP:
        res.status = r->status != 0 ? r->status : 403;
        break;
    case SECLANG_DISRUPT_REDIRECT:
        // 304 is not a redirect, so it falls back to 302, as do an unset status and 308.
        res.status = r->status >= 301 && r->status <= 307 && r->status != 304 ? r->status : 302;
        res.redirect = rules_expand(tx, r, r->redirect, &res.redirect_length);
        break;
    }
    // Reached by deny, drop and redirect alone; the other actions have returned.
    res.disrupted = 1;
    res.rule_id = r->id;
    res.action = r->disruptive;
}
