// rules_compile.cpp: a finished SecLang ruleset to the evaluator's program. Start-up code: the
// standard library is used freely, and everything the program points to lives in its store.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <tuple>

#include "detect.hpp"
#include "rulematch.hpp"
#include "rules.hpp"

namespace
{

struct store {
    std::vector<std::unique_ptr<char[]>> blocks;
    size_t block_used = 0; // bytes of blocks.back() handed out
    size_t block_size = 0;
    std::vector<pcre2_code*> codes;
    std::vector<rules_rule> rules;
    std::map<std::vector<int32_t>, int32_t> tchains;
    std::map<std::vector<int32_t>, int32_t> tnodes; // every prefix of a list: its node
    std::vector<int32_t> tnode_parent{0};           // node 0 is the empty list
    std::vector<int32_t> tnode_transform{0};
    std::vector<std::string> patterns; // per rule: the @rx pattern a group takes, else empty
    std::vector<rulematch_group*> groups;
    std::vector<int32_t> group_min_length;
    std::map<std::string, int32_t> tx_names; // lower case: 1 + index into tx_name_list
    std::vector<std::string> tx_name_list;
};

// 1 + the index of a TX name written without macros; names differing in case share one.
int32_t tx_name_of(store* s, std::string_view key)
{
    std::string lower(key);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = s->tx_names.emplace(lower, static_cast<int32_t>(s->tx_name_list.size()) + 1);
    if (it.second)
        s->tx_name_list.push_back(lower);
    return it.first->second;
}

constexpr uint32_t default_match_limit = 100000;
// About ten times the most PCRE2 time of any request of the peer tests (18 ms).
constexpr int64_t default_regex_budget_ms = 200;
constexpr uint32_t default_depth_limit = 10000;
constexpr int32_t default_scan_max = 65536;
constexpr int default_threads = 4;
constexpr int32_t default_group_min = 3;
constexpr int32_t default_small_group_length = 128;
constexpr int32_t many_phrases = 64; // a phrase list this long is scanned at any length

// Our detector's token letters as the reference logs them in TX.0 (1 a number, n a name, c
// any comment); the rest are the same letters.
char log_letter(char c)
{
    switch (c) {
    case DETECT_TOKEN_NUMBER:
        return '1';
    case DETECT_TOKEN_BAREWORD:
        return 'n';
    case DETECT_TOKEN_HASH_COMMENT:
        return 'c';
    default:
        return c;
    }
}

int detect_sqli_hook(void*, const char* value, int n, char* fingerprint, int cap)
{
    char shape[8];
    int hit = detect_sqli(value, n, shape);
    int k = 0;
    for (; k + 1 < cap && shape[k] != 0; k++)
        fingerprint[k] = log_letter(shape[k]);
    if (cap > 0)
        fingerprint[k] = 0;
    return hit;
}

// The reference's @detectXSS reports no fingerprint, and capture writes nothing.
int detect_xss_hook(void*, const char* value, int n, char* fingerprint, int cap)
{
    if (cap > 0)
        fingerprint[0] = 0;
    return detect_xss(value, n);
}

// Out of large blocks, in compile order: a rule's targets, texts and actions lie beside the
// next rule's, so the walk over the rules of a request reads memory in order rather than
// chasing a heap block per array (a cache miss per target on the walk of a small request).
template <typename T> T* make_array(store* s, size_t n)
{
    static_assert(alignof(T) <= 16);
    if (n == 0)
        return nullptr;
    size_t bytes = (sizeof(T) * n + 15) & ~size_t{15};
    if (s->blocks.empty() || s->block_used + bytes > s->block_size) {
        size_t size = bytes > 65536 ? bytes : 65536;
        s->blocks.push_back(std::make_unique<char[]>(size));
        s->block_used = 0;
        s->block_size = size;
    }
    T* out = reinterpret_cast<T*>(s->blocks.back().get() + s->block_used);
    s->block_used += bytes;
    for (size_t i = 0; i < n; i++)
        out[i] = T{};
    return out;
}

const char* copy_text(store* s, std::string_view v)
{
    char* out = make_array<char>(s, v.size() + 1);
    std::memcpy(out, v.data(), v.size());
    out[v.size()] = 0;
    return out;
}

rules_text make_text(store* s, const seclang_text& t)
{
    rules_text out{};
    if (t.parts.empty() && !t.raw.empty()) {
        auto* p = make_array<rules_text_part>(s, 1);
        p[0] = {0, 0, copy_text(s, t.raw), static_cast<int32_t>(t.raw.size()), 0};
        out.parts = p;
        out.count = 1;
        return out;
    }
    auto* parts = make_array<rules_text_part>(s, t.parts.size());
    for (size_t i = 0; i < t.parts.size(); i++) {
        const seclang_text_part& sp = t.parts[i];
        std::string text = sp.text;
        if (sp.macro)
            for (char& c : text)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        int32_t name =
            sp.macro && sp.variable == SECLANG_VAR_TX && !text.empty() ? tx_name_of(s, text) : 0;
        parts[i] = {sp.macro ? 1 : 0, sp.variable, copy_text(s, text),
                    static_cast<int32_t>(text.size()), name};
    }
    out.parts = parts;
    out.count = static_cast<int32_t>(t.parts.size());
    return out;
}

pcre2_code* compile_regex(store* s, const std::string& pattern, uint32_t options,
                          std::string* error)
{
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* re =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                      options | rulematch_slice_option(pattern), &code, &offset, nullptr);
    if (re == nullptr) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(code, buf, sizeof buf);
        error->assign(reinterpret_cast<const char*>(buf));
        error->append(" at offset ");
        error->append(std::to_string(offset));
        return nullptr;
    }
    pcre2_jit_compile(re, PCRE2_JIT_COMPLETE); // the interpreter remains when JIT is refused
    s->codes.push_back(re);
    return re;
}

void add_diag(std::vector<seclang_diag>* diags, const seclang_rule& r, int64_t id,
              seclang_diag_kind kind, std::string text)
{
    diags->push_back(seclang_diag{r.file, r.line, id, kind, std::move(text)});
}

int make_targets(store* s, const std::vector<seclang_variable>& vars, bool exclusions,
                 const rules_target** out, int32_t* count, std::string* error)
{
    size_t n = 0;
    for (const seclang_variable& v : vars)
        if (v.exclude == exclusions)
            n++;
    auto* t = make_array<rules_target>(s, n);
    size_t k = 0;
    for (const seclang_variable& v : vars) {
        if (v.exclude != exclusions)
            continue;
        rules_target& x = t[k++];
        x.variable = v.id;
        x.selector = v.selector;
        x.count = v.count ? 1 : 0;
        x.key = copy_text(s, v.key);
        x.key_length = static_cast<int32_t>(v.key.size());
        x.count_key = x.key;
        x.count_key_length = x.key_length;
        x.collection =
            seclang_variable_is_collection(static_cast<seclang_variable_id>(v.id)) ? 1 : 0;
        if (v.id == SECLANG_VAR_TX && v.selector == SECLANG_SEL_KEY && !v.key.empty())
            x.tx_name = tx_name_of(s, v.key);
        if (v.selector == SECLANG_SEL_REGEX) {
            x.regex = compile_regex(s, v.key, PCRE2_CASELESS | PCRE2_DOTALL, error);
            if (x.regex == nullptr)
                return -1;
            std::string shown("regex(");
            shown.append(v.key);
            shown.push_back(')');
            x.count_key = copy_text(s, shown);
            x.count_key_length = static_cast<int32_t>(shown.size());
            std::string word;
            x.literal_mode = rules_regex_literal(v.key, &word);
            x.literal = copy_text(s, word);
            x.literal_length = static_cast<int32_t>(word.size());
        }
    }
    *out = t;
    *count = static_cast<int32_t>(n);
    return 0;
}

// The reference engine's @pmFromFile reading: a line that is empty, or has only blanks
// before a '#', is skipped; the rest is a phrase as it stands.
bool phrase_comment(const std::string& line)
{
    if (line.empty())
        return true;
    size_t hash = line.find('#');
    if (hash == std::string::npos)
        return false;
    for (size_t i = 0; i < hash; i++)
        if (!std::isspace(static_cast<unsigned char>(line[i])))
            return false;
    return true;
}

int compile_pm(store* s, const seclang_operator& op, rules_op* out, std::string* error)
{
    std::vector<std::string> phrases;
    if (op.id == SECLANG_OP_PM) {
        const std::string& a = op.arg.raw;
        size_t i = 0;
        while (i < a.size()) {
            while (i < a.size() && std::isspace(static_cast<unsigned char>(a[i])))
                i++;
            size_t start = i;
            while (i < a.size() && !std::isspace(static_cast<unsigned char>(a[i])))
                i++;
            if (i > start)
                phrases.push_back(a.substr(start, i - start));
        }
    } else {
        for (const std::string& path : op.paths) {
            std::ifstream in(path);
            if (!in) {
                error->assign("cannot read ");
                error->append(path);
                return -1;
            }
            std::string line;
            while (std::getline(in, line))
                if (!phrase_comment(line))
                    phrases.push_back(line);
        }
    }
    std::string pattern;
    for (const std::string& p : phrases) {
        if (!pattern.empty())
            pattern.push_back('|');
        for (char c : p) {
            if (!std::isalnum(static_cast<unsigned char>(c)) &&
                static_cast<unsigned char>(c) < 0x80)
                pattern.push_back('\\');
            pattern.push_back(c);
        }
    }
    if (phrases.empty())
        pattern = "(*FAIL)";
    out->regex = compile_regex(s, pattern, PCRE2_CASELESS, error);
    if (out->regex == nullptr)
        return -1;
    auto* list = make_array<const char*>(s, phrases.size());
    auto* lengths = make_array<int32_t>(s, phrases.size());
    for (size_t i = 0; i < phrases.size(); i++) {
        list[i] = copy_text(s, phrases[i]);
        lengths[i] = static_cast<int32_t>(phrases[i].size());
    }
    out->phrases = list;
    out->phrase_lengths = lengths;
    out->phrase_count = static_cast<int32_t>(phrases.size());
    return 0;
}

// One dispatch point for what an operator becomes; build_groups then puts the @rx (without
// macros) and @pm operators into the groups.
int compile_op(store* s, const seclang_rule& r, int64_t id, rules_op* out,
               std::vector<seclang_diag>* diags, std::string* error)
{
    const seclang_operator& op = r.op;
    out->negated = op.negated ? 1 : 0;
    switch (op.id) {
    case SECLANG_OP_RX:
        out->kind = RULES_OP_RX;
        if (op.arg.has_macros) {
            out->arg = make_text(s, op.arg);
            out->arg_macros = 1;
            return 0;
        }
        out->regex = compile_regex(s, op.arg.raw, PCRE2_DOTALL | PCRE2_MULTILINE, error);
        return out->regex == nullptr ? -1 : 0;
    case SECLANG_OP_PM:
    case SECLANG_OP_PMF:
    case SECLANG_OP_PM_FROM_FILE:
        out->kind = RULES_OP_PM;
        return compile_pm(s, op, out, error);
    case SECLANG_OP_DETECT_SQLI:
    case SECLANG_OP_DETECT_XSS:
        out->kind = op.id == SECLANG_OP_DETECT_SQLI ? RULES_OP_DETECT_SQLI : RULES_OP_DETECT_XSS;
        return 0;
    default:
        break;
    }
    std::string why;
    int rc = ruleop_compile(&out->simple, seclang_operator_name(op.id), op.arg.raw, &why);
    if (rc == RULEOP_COMPILED) {
        out->kind = RULES_OP_SIMPLE;
        if (out->simple.expand)
            out->arg = make_text(s, op.arg);
        return 0;
    }
    if (rc == RULEOP_BAD_ARGUMENT) {
        *error = why;
        return -1;
    }
    out->kind = RULES_OP_UNSUPPORTED;
    std::string text("@");
    text.append(seclang_operator_name(op.id));
    text.append(" is not run: the rule never matches");
    add_diag(diags, r, id, SECLANG_UNSUPPORTED, std::move(text));
    return 0;
}

int compile_rule(store* s, const seclang_rule& r, int64_t id, int32_t phase, int32_t link,
                 std::vector<seclang_diag>* diags, std::string* error)
{
    rules_rule x{};
    x.id = id;
    x.kind = r.kind;
    x.phase = phase;
    x.link = link;
    const seclang_actionset& e = r.eff;
    x.chain = e.chain ? 1 : 0;
    if (make_targets(s, r.variables, false, &x.targets, &x.target_count, error) == -1 ||
        make_targets(s, r.variables, true, &x.exclusions, &x.exclusion_count, error) == -1)
        return -1;
    auto* tids = make_array<int32_t>(s, e.transformation_ids.size());
    for (size_t i = 0; i < e.transformation_ids.size(); i++)
        tids[i] = e.transformation_ids[i];
    x.transforms = tids;
    x.transform_count = static_cast<int32_t>(e.transformation_ids.size());
    auto tc = s->tchains.emplace(e.transformation_ids, static_cast<int32_t>(s->tchains.size()));
    x.tchain = tc.first->second;
    std::vector<int32_t> prefix;
    for (int32_t t : e.transformation_ids) {
        int32_t parent = x.tnode;
        prefix.push_back(t);
        auto node = s->tnodes.emplace(prefix, static_cast<int32_t>(s->tnode_parent.size()));
        if (node.second) {
            s->tnode_parent.push_back(parent);
            s->tnode_transform.push_back(t);
        }
        x.tnode = node.first->second;
    }
    if (r.kind == SECLANG_RULE_SECACTION) {
        x.op.kind = RULES_OP_SIMPLE;
        std::string why;
        ruleop_compile(&x.op.simple, "unconditionalMatch", "", &why);
    } else if (compile_op(s, r, id, &x.op, diags, error) == -1) {
        std::string what("id ");
        what.append(std::to_string(id));
        what.append(": ");
        what.append(*error);
        *error = what;
        return -1;
    }
    x.disruptive = e.disruptive;
    x.allow_scope = e.allow_scope;
    x.status = e.status;
    x.redirect = make_text(s, e.redirect);
    x.log = e.log ? 1 : 0;
    x.capture = e.capture ? 1 : 0;
    x.multi_match = e.multi_match ? 1 : 0;
    x.msg = make_text(s, e.msg);
    x.logdata = make_text(s, e.logdata);
    auto* tags = make_array<rules_text>(s, e.tags.size());
    auto* raw = make_array<const char*>(s, e.tags.size());
    for (size_t i = 0; i < e.tags.size(); i++) {
        tags[i] = make_text(s, e.tags[i]);
        raw[i] = copy_text(s, e.tags[i].raw);
    }
    x.tags = tags;
    x.tag_raw = raw;
    x.tag_count = static_cast<int32_t>(e.tags.size());
    x.severity = e.severity;
    auto* sv = make_array<rules_setvar>(s, e.setvars.size());
    for (size_t i = 0; i < e.setvars.size(); i++) {
        const seclang_setvar& v = e.setvars[i];
        sv[i] = {
            v.op, v.collection, make_text(s, v.name), make_text(s, v.value), v.has_value ? 1 : 0,
            0};
        const rules_text& name = sv[i].name;
        if (v.collection == SECLANG_VAR_TX && name.count == 1 && name.parts[0].macro == 0 &&
            name.parts[0].length > 0)
            sv[i].tx_name = tx_name_of(
                s, std::string_view(name.parts[0].text, static_cast<size_t>(name.parts[0].length)));
    }
    x.setvars = sv;
    x.setvar_count = static_cast<int32_t>(e.setvars.size());
    x.skip = e.skip;
    if (!e.skip_after.empty()) {
        x.skip_after = copy_text(s, e.skip_after);
        x.skip_after_length = static_cast<int32_t>(e.skip_after.size());
    }
    auto* ctls = make_array<rules_ctl>(s, e.ctls.size());
    for (size_t i = 0; i < e.ctls.size(); i++) {
        const seclang_ctl& c = e.ctls[i];
        rules_ctl& y = ctls[i];
        y.id = c.id;
        y.number = c.number;
        y.engine = c.engine;
        auto* ids = make_array<rules_id_range>(s, c.ids.size());
        for (size_t k = 0; k < c.ids.size(); k++)
            ids[k] = {c.ids[k].first, c.ids[k].last};
        y.ids = ids;
        y.id_count = static_cast<int32_t>(c.ids.size());
        y.tag = copy_text(s, c.tag);
        y.tag_length = static_cast<int32_t>(c.tag.size());
        if (make_targets(s, c.targets, false, &y.targets, &y.target_count, error) == -1)
            return -1;
    }
    x.ctls = ctls;
    x.ctl_count = static_cast<int32_t>(e.ctls.size());
    s->rules.push_back(x);
    s->patterns.resize(s->rules.size());
    if (x.op.kind == RULES_OP_RX && x.op.arg_macros == 0)
        s->patterns.back() = r.op.arg.raw;
    return 0;
}

// What a rule's grouped targets read, as far as grouping goes: rules of one phase with the
// same set of targets. Grouped by the whole set rather than per target: the CRS gives most
// rules of a family one target list, so a value is scanned about as often either way, and
// each pattern is compiled once instead of once per target (a quarter of the cold compile).
// The transformation lists are not in the key: the scan of a value is kept by its bytes, and
// most lists make the same bytes of an ordinary value, so one scan serves rules of several
// lists (a third of the scans of a GET with a query and cookies).
using group_target = std::tuple<int32_t, int32_t, std::string>;
using group_key = std::tuple<int32_t, int32_t, int32_t, std::vector<group_target>>;

bool groupable(const rules_rule& r, const rules_target& t)
{
    if (r.op.kind != RULES_OP_RX && r.op.kind != RULES_OP_PM)
        return false;
    if (r.op.kind == RULES_OP_RX && r.op.arg_macros != 0)
        return false;
    // counts and the combined size are made up per evaluation: nothing to share
    return t.count == 0 && t.variable != SECLANG_VAR_ARGS_COMBINED_SIZE;
}

// Every @rx/@pm rule into a group by phase, transformation list and target set; each group
// compiled into one database (read from the cache directory when it is there).
int build_groups(store* s, rules_program* p, const rules_compile_options& o, std::string* error)
{
    std::map<group_key, std::vector<int32_t>> plans;
    std::vector<group_key> key_of(s->rules.size());
    int32_t segment = 0;
    for (size_t i = 0; i < s->rules.size(); i++) {
        const rules_rule& r = s->rules[i];
        // Rules past a skip may never run (the CRS skips the paranoia levels above the one
        // set): they get groups of their own, which a request that skips them never scans.
        // The count starts again at each marker, so that the rules of one paranoia level in
        // all the CRS's files (each a marker's section) share their groups.
        if (i > 0 && (s->rules[i - 1].skip_after != nullptr || s->rules[i - 1].skip > 0))
            segment++;
        if (r.kind == SECLANG_RULE_MARKER)
            segment = 0;
        if (r.kind == SECLANG_RULE_MARKER || r.kind == SECLANG_RULE_SECACTION)
            continue;
        std::vector<group_target> set;
        for (int32_t k = 0; k < r.target_count; k++) {
            const rules_target& t = r.targets[k];
            if (groupable(r, t))
                set.emplace_back(t.variable, t.selector,
                                 std::string(t.key, static_cast<size_t>(t.key_length)));
        }
        if (set.empty())
            continue;
        std::sort(set.begin(), set.end());
        set.erase(std::unique(set.begin(), set.end()), set.end());
        key_of[i] =
            group_key{r.phase, segment, o.group_by_tchain != 0 ? r.tchain : -1, std::move(set)};
        plans[key_of[i]].push_back(static_cast<int32_t>(i));
    }
    // A group of a rule or two costs a scan per value for one or two patterns, which their own
    // PCRE2 matches do more cheaply on the short values of most requests; on a long value the
    // scan wins (a form's message of 1 KiB through the CRS's lone patterns costs PCRE2 a
    // fifth of the request), so such a group scans only the values at least
    // small_group_length long.
    int32_t least = o.group_min > 0 ? o.group_min : default_group_min;
    int32_t small_length =
        o.small_group_length > 0 ? o.small_group_length : default_small_group_length;
    for (size_t i = 0; i < s->rules.size() && o.small_group_length < 0; i++) {
        auto at = plans.find(key_of[i]);
        if (at != plans.end() && static_cast<int32_t>(at->second.size()) < least)
            std::get<3>(key_of[i]).clear();
    }
    if (o.small_group_length < 0)
        std::erase_if(plans, [least](const auto& kv) {
            return static_cast<int32_t>(kv.second.size()) < least;
        });
    // A long phrase list is the exception: PCRE2 tries its alternation of a hundred phrases
    // at every position, where the scan costs about a thousand instructions (913100 on a
    // User-Agent: 11 k against 1.5 k). A short list is cheaper by PCRE2 on short values.
    for (const auto& [key, members] : plans) {
        bool phrases = false;
        for (int32_t m : members)
            phrases = phrases || (s->rules[static_cast<size_t>(m)].op.kind == RULES_OP_PM &&
                                  s->rules[static_cast<size_t>(m)].op.phrase_count >= many_phrases);
        bool small = static_cast<int32_t>(members.size()) < least && !phrases;
        s->group_min_length.push_back(small ? small_length : 0);
    }
    std::map<group_key, int32_t> index_of;
    for (const auto& [key, members] : plans)
        index_of.emplace(key, static_cast<int32_t>(index_of.size()));
    for (size_t i = 0; i < s->rules.size(); i++) {
        rules_rule& r = s->rules[i];
        if (std::get<3>(key_of[i]).empty())
            continue;
        auto* fast = make_array<rules_fast>(s, static_cast<size_t>(r.target_count));
        int32_t group = index_of[key_of[i]];
        for (int32_t k = 0; k < r.target_count; k++)
            fast[k] = groupable(r, r.targets[k]) ? rules_fast{group, static_cast<int32_t>(i) + 1}
                                                 : rules_fast{-1, 0};
        r.fast = fast;
    }
    const char* dir = o.cache_dir != nullptr && o.cache_dir[0] != 0 ? o.cache_dir : nullptr;
    struct job {
        const std::vector<int32_t>* members;
        std::vector<std::vector<std::string_view>> phrases;
        std::vector<rulematch_entry> entries;
        std::vector<rulematch_report> reports;
        rulematch_group* group;
    };
    std::vector<job> jobs(plans.size());
    size_t j = 0;
    for (const auto& [key, members] : plans) {
        job& b = jobs[j++];
        b.members = &members;
        b.phrases.resize(members.size());
        for (size_t m = 0; m < members.size(); m++) {
            const rules_rule& r = s->rules[static_cast<size_t>(members[m])];
            rulematch_entry e{};
            e.id = members[m] + 1;
            if (r.op.kind == RULES_OP_PM) {
                for (int32_t k = 0; k < r.op.phrase_count; k++)
                    b.phrases[m].emplace_back(r.op.phrases[k],
                                              static_cast<size_t>(r.op.phrase_lengths[k]));
                e.kind = RULEMATCH_PM;
                e.phrases = b.phrases[m].data();
                e.phrase_count = static_cast<int32_t>(b.phrases[m].size());
            } else {
                e.kind = RULEMATCH_RX;
                e.pattern = s->patterns[static_cast<size_t>(members[m])];
            }
            b.entries.push_back(e);
        }
    }
    // The groups compile independently; the largest (SQL injection) takes seconds alone.
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t k = next++; k < jobs.size(); k = next++)
            jobs[k].group = rulematch_group_build(jobs[k].entries.data(),
                                                  static_cast<int>(jobs[k].entries.size()), dir,
                                                  &jobs[k].reports);
    };
    int threads = o.threads > 0 ? o.threads : default_threads;
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; t++)
        pool.emplace_back(work);
    work();
    for (std::thread& t : pool)
        t.join();
    for (job& b : jobs) {
        s->groups.push_back(b.group); // nullptr ones too, so that release frees the rest
        if (b.group == nullptr) {
            *error = "a rule group does not compile";
            for (const rulematch_report& rp : b.reports) {
                error->append(": ");
                error->append(rp.message);
            }
            return -1;
        }
    }
    for (size_t gi = 0; gi < jobs.size(); gi++) {
        rulematch_group* g = jobs[gi].group;
        p->groups_from_cache += g->from_cache;
        // an entry the group will not report goes back to the rule's own pattern
        for (int32_t id : *jobs[gi].members)
            if (rulematch_mode_of(g, id + 1) == RULEMATCH_REFUSED) {
                rules_rule& r = s->rules[static_cast<size_t>(id)];
                auto* f = const_cast<rules_fast*>(r.fast);
                for (int32_t k = 0; k < r.target_count; k++)
                    if (f[k].group == static_cast<int32_t>(gi))
                        f[k] = {-1, 0};
            }
    }
    p->groups = s->groups.data();
    p->group_count = static_cast<int32_t>(s->groups.size());
    p->group_min_length = s->group_min_length.data();
    return 0;
}

// The program's table of TX names and the map that finds one by its hash.
void finish_tx_names(store* s, rules_program* p)
{
    size_t n = s->tx_name_list.size();
    auto* names = make_array<const char*>(s, n);
    auto* lengths = make_array<int32_t>(s, n);
    auto* hashes = make_array<uint32_t>(s, n);
    size_t size = 16;
    while (size < 2 * n)
        size *= 2;
    auto* map = make_array<int32_t>(s, size);
    for (size_t i = 0; i < n; i++) {
        const std::string& name = s->tx_name_list[i];
        names[i] = copy_text(s, name);
        lengths[i] = static_cast<int32_t>(name.size());
        hashes[i] = rules_name_hash(name.data(), lengths[i]);
        size_t k = hashes[i] & (size - 1);
        while (map[k] != 0)
            k = (k + 1) & (size - 1);
        map[k] = static_cast<int32_t>(i) + 1;
    }
    p->tx_names = names;
    p->tx_name_lengths = lengths;
    p->tx_name_hashes = hashes;
    p->tx_name_count = static_cast<int32_t>(n);
    p->tx_name_map = map;
    p->tx_name_map_size = static_cast<int32_t>(size);
}

bool refuses(const rules_rule& r)
{
    return r.disruptive == SECLANG_DISRUPT_DENY || r.disruptive == SECLANG_DISRUPT_DROP ||
           r.disruptive == SECLANG_DISRUPT_REDIRECT;
}

// A rule that reads only persistent collections, which this engine keeps empty (setvar on them
// is ignored), has no value to match: the CRS's DoS drops (912120, 912130) on IP:DOS_BLOCK.
bool never_matches(const rules_rule& r)
{
    if (r.kind != SECLANG_RULE_SECRULE || r.target_count == 0)
        return false;
    for (int32_t i = 0; i < r.target_count; i++) {
        const rules_target& t = r.targets[i];
        bool persistent = t.variable == SECLANG_VAR_IP || t.variable == SECLANG_VAR_GLOBAL ||
                          t.variable == SECLANG_VAR_SESSION || t.variable == SECLANG_VAR_USER ||
                          t.variable == SECLANG_VAR_RESOURCE;
        if (t.count != 0 || !persistent)
            return false;
    }
    return true;
}

// What start-up knows of the TX collection in phase 1, which starts empty: per program name
// its value, or that it is not set, unless the name is among those that depend on the request.
struct tx_knowledge {
    std::map<int32_t, std::string> value;
    std::set<int32_t> unknown;
    bool known(int32_t name) const
    {
        return name > 0 && unknown.count(name) == 0;
    }
    void forget(int32_t name)
    {
        value.erase(name);
        unknown.insert(name);
    }
};

// The text with its TX macros filled in, or false when it needs anything else.
bool known_text(const rules_text& t, const tx_knowledge& k, std::string* out)
{
    out->clear();
    for (int32_t i = 0; i < t.count; i++) {
        const rules_text_part& part = t.parts[i];
        if (part.macro == 0) {
            out->append(part.text, static_cast<size_t>(part.length));
            continue;
        }
        if (part.variable != SECLANG_VAR_TX || !k.known(part.tx_name))
            return false;
        auto at = k.value.find(part.tx_name);
        if (at != k.value.end())
            out->append(at->second);
    }
    return true;
}

// Whether a record's verdict follows from what is known: its targets are TX variables that are
// known, its operator is a simple one without transformations (on TX values and macros alone).
// -1: it depends on the request; else 1 match, 0 none.
int known_verdict(const rules_rule& r, const tx_knowledge& k)
{
    if (r.kind == SECLANG_RULE_SECACTION)
        return 1;
    if (never_matches(r))
        return 0;
    if (r.kind != SECLANG_RULE_SECRULE || r.op.kind != RULES_OP_SIMPLE || r.tnode != 0 ||
        r.multi_match != 0 || r.exclusion_count != 0 || r.target_count != 1)
        return -1;
    const rules_target& t = r.targets[0];
    if (t.variable != SECLANG_VAR_TX || t.selector != SECLANG_SEL_KEY || !k.known(t.tx_name))
        return -1;
    auto at = k.value.find(t.tx_name);
    std::string v;
    if (t.count != 0)
        v.push_back(at != k.value.end() ? '1' : '0'); // one char: g++ 12 warns falsely on "1"
    else if (at == k.value.end())
        return 0; // no value, no match, whatever the operator
    else
        v = at->second;
    int hit = 0;
    if (r.op.simple.expand != 0) {
        std::string arg;
        if (!known_text(r.op.arg, k, &arg))
            return -1;
        hit = ruleop_match_with(&r.op.simple, arg.data(), static_cast<int>(arg.size()), v.data(),
                                static_cast<int>(v.size()));
    } else {
        hit = ruleop_match(&r.op.simple, v.data(), static_cast<int>(v.size()));
    }
    return r.op.negated != 0 ? !hit : hit;
}

// The setvars of a record that ran (known) or may have run: false when a name is made per
// request, which could be any variable.
bool apply_setvars(const rules_rule& r, bool ran, tx_knowledge* k)
{
    for (int32_t i = 0; i < r.setvar_count; i++) {
        const rules_setvar& sv = r.setvars[i];
        if (sv.collection != SECLANG_VAR_TX)
            continue;
        if (sv.tx_name <= 0)
            return false;
        std::string v(1, '1');
        bool value_known = sv.has_value == 0 || known_text(sv.value, *k, &v);
        if (!ran || !value_known) {
            k->forget(sv.tx_name);
            continue;
        }
        k->unknown.erase(sv.tx_name);
        if (sv.op == SECLANG_SETVAR_UNSET) {
            k->value.erase(sv.tx_name);
            continue;
        }
        if (sv.op == SECLANG_SETVAR_ADD || sv.op == SECLANG_SETVAR_SUB) {
            auto at = k->value.find(sv.tx_name);
            int64_t pre = at != k->value.end()
                              ? ruleop_stoi(at->second.data(), static_cast<int>(at->second.size()))
                              : 0;
            int64_t d = ruleop_stoi(v.data(), static_cast<int>(v.size()));
            v = std::to_string(sv.op == SECLANG_SETVAR_ADD ? pre + d : pre - d);
        }
        k->value[sv.tx_name] = v;
    }
    return true;
}

bool removes_rules(const rules_rule& r)
{
    for (int32_t i = 0; i < r.ctl_count; i++)
        if (r.ctls[i].id == SECLANG_CTL_RULE_REMOVE_BY_ID ||
            r.ctls[i].id == SECLANG_CTL_RULE_REMOVE_BY_TAG ||
            r.ctls[i].id == SECLANG_CTL_RULE_REMOVE_TARGET_BY_ID ||
            r.ctls[i].id == SECLANG_CTL_RULE_REMOVE_TARGET_BY_TAG)
            return true;
    return false;
}

// Whether some rule of phase 1 may refuse a request. Phase 1 is run here as far as its last
// refusing rule on what start-up knows: the CRS's setup rules set their TX variables from
// constants, and its refusing rules of phase 1 (901001, 901500) check those alone. A rule that
// depends on the request makes the variables it sets unknown; one that may skip, allow or
// remove rules, or that sets a name made per request, ends the proof (the answer is 1).
int32_t phase1_refuses(const store* s, const rules_program* p)
{
    int32_t last = -1;
    for (int32_t i = p->phase_begin[1]; i < p->phase_end[1]; i++) {
        const rules_rule& r = s->rules[static_cast<size_t>(i)];
        if (r.link == 0 && r.kind != SECLANG_RULE_MARKER && refuses(r) && !never_matches(r))
            last = i;
    }
    tx_knowledge k;
    for (int32_t i = p->phase_begin[1]; i <= last; i++) {
        const rules_rule& r = s->rules[static_cast<size_t>(i)];
        if (r.link != 0 || r.kind == SECLANG_RULE_MARKER)
            continue;
        // the chain: each link's verdict, known or not, with its setvars
        int32_t end = i + 1;
        while (end < p->phase_end[1] && s->rules[static_cast<size_t>(end)].link != 0)
            end++;
        int verdict = 1; // of the chain so far
        bool any_ctl_removal = false;
        for (int32_t j = i; j < end; j++) {
            const rules_rule& x = s->rules[static_cast<size_t>(j)];
            any_ctl_removal = any_ctl_removal || removes_rules(x);
            int v = verdict == 0 ? 0 : known_verdict(x, k);
            bool ran = verdict == 1 && v == 1;
            if (verdict != 0 && v != 0 && !apply_setvars(x, ran, &k))
                return 1;
            if (verdict == 1 || v != 1)
                verdict = verdict == 1 ? v : (v == 0 ? 0 : -1);
        }
        if (verdict == 0)
            continue;
        bool jumps = r.skip > 0 || r.skip_after != nullptr || r.disruptive == SECLANG_DISRUPT_ALLOW;
        if (verdict == -1 && (refuses(r) || jumps || any_ctl_removal))
            return 1;
        if (verdict == -1)
            continue;
        // a known match: its disruption, ctl and jump as the evaluator takes them
        if (refuses(r))
            return 1;
        if (any_ctl_removal)
            return 1;
        if (r.disruptive == SECLANG_DISRUPT_ALLOW)
            return 0;
        if (r.skip > 0) {
            int32_t left = r.skip;
            int32_t j = end;
            for (; j < p->phase_end[1] && left > 0; j++) {
                const rules_rule& y = s->rules[static_cast<size_t>(j)];
                if (y.link == 0 && y.kind != SECLANG_RULE_MARKER)
                    left--;
            }
            while (j < p->phase_end[1] && s->rules[static_cast<size_t>(j)].link != 0)
                j++;
            i = j - 1;
        } else if (r.skip_after != nullptr) {
            if (r.skip_to == 0)
                return 0; // into the next phase: nothing more of phase 1 runs
            i = r.skip_to;
        }
    }
    return 0;
}

} // namespace

int rules_compile(rules_program* p, const seclang_ruleset* rs, std::vector<seclang_diag>* diags,
                  std::string* error)
{
    return rules_compile_with(p, rs, rules_compile_options{}, diags, error);
}

int rules_compile_with(rules_program* p, const seclang_ruleset* rs,
                       const rules_compile_options& options, std::vector<seclang_diag>* diags,
                       std::string* error)
{
    *p = rules_program{};
    if (!rs->finished || rs->errors > 0) {
        *error = "the ruleset is not finished or holds errors";
        return -1;
    }
    auto* s = new store;
    p->store = s;
    for (char digit = '0'; digit <= '9'; digit++) // the captures: names 1..10
        tx_name_of(s, std::string_view(&digit, 1));
    for (int32_t phase = 1; phase <= 2; phase++) {
        p->phase_begin[phase] = static_cast<int32_t>(s->rules.size());
        for (const seclang_rule& r : rs->rules) {
            if (r.kind == SECLANG_RULE_MARKER) {
                rules_rule m{};
                m.kind = SECLANG_RULE_MARKER;
                m.phase = phase;
                m.marker = copy_text(s, r.marker);
                m.marker_length = static_cast<int32_t>(r.marker.size());
                s->rules.push_back(m);
                continue;
            }
            if (r.phase != phase)
                continue;
            if (compile_rule(s, r, r.id, phase, 0, diags, error) == -1) {
                rules_release(p);
                return -1;
            }
            for (size_t i = 0; i < r.chain.size(); i++)
                if (compile_rule(s, r.chain[i], r.id, phase, static_cast<int32_t>(i + 1), diags,
                                 error) == -1) {
                    rules_release(p);
                    return -1;
                }
        }
        p->phase_end[phase] = static_cast<int32_t>(s->rules.size());
    }
    int later = 0;
    const seclang_rule* first_later = nullptr;
    for (const seclang_rule& r : rs->rules)
        if (r.kind != SECLANG_RULE_MARKER && r.phase > 2 && later++ == 0)
            first_later = &r;
    if (later > 0) {
        seclang_diag d{first_later->file, first_later->line, 0, SECLANG_NOT_USED, ""};
        d.text = std::to_string(later);
        d.text.append(" rules of phases 3-5, the first here, are not evaluated (request "
                      "phases only)");
        diags->push_back(d);
    }
    // skipAfter jumps to its marker instead of comparing names at every record on the way
    for (int32_t phase = 1; phase <= 2; phase++)
        for (int32_t i = p->phase_begin[phase]; i < p->phase_end[phase]; i++) {
            rules_rule& r = s->rules[static_cast<size_t>(i)];
            if (r.skip_after == nullptr)
                continue;
            for (int32_t j = i + 1; j < p->phase_end[phase] && r.skip_to == 0; j++) {
                const rules_rule& m = s->rules[static_cast<size_t>(j)];
                if (m.kind == SECLANG_RULE_MARKER && m.marker_length == r.skip_after_length &&
                    std::memcmp(m.marker, r.skip_after, static_cast<size_t>(m.marker_length)) == 0)
                    r.skip_to = j;
            }
        }
    std::vector<int32_t> fixed;
    for (rules_rule& r : s->rules) {
        r.plain = r.op.kind == RULES_OP_SIMPLE && r.op.simple.expand == 0 && r.tnode == 0 &&
                  r.multi_match == 0;
        for (int32_t k = 0; k < r.exclusion_count; k++) {
            int v = r.exclusions[k].variable;
            r.excludes[v / 64] |= uint64_t{1} << (v % 64);
        }
        r.fixed_reads = r.kind == SECLANG_RULE_SECRULE && r.target_count > 0 ? 1 : 0;
        for (int32_t k = 0; k < r.target_count; k++) {
            const rules_target& t = r.targets[k];
            if (t.count != 0 || !rules_fixed_variable(t.variable))
                r.fixed_reads = 0;
            else
                r.reads[t.variable / 64] |= uint64_t{1} << (t.variable % 64);
        }
        if (r.fixed_reads == 0)
            continue;
        for (int32_t k = 0; k < r.target_count; k++)
            if (std::find(fixed.begin(), fixed.end(), r.targets[k].variable) == fixed.end())
                fixed.push_back(r.targets[k].variable);
    }
    auto* fixed_variables = make_array<int32_t>(s, fixed.size() + 1);
    std::copy(fixed.begin(), fixed.end(), fixed_variables);
    p->fixed_variables = fixed_variables;
    p->fixed_variable_count = static_cast<int32_t>(fixed.size());
    p->rules = s->rules.data();
    p->rule_count = static_cast<int32_t>(s->rules.size());
    p->phase1_refuses = phase1_refuses(s, p);
    finish_tx_names(s, p);
    p->tchain_count = static_cast<int32_t>(s->tchains.size());
    p->tnode_parent = s->tnode_parent.data();
    p->tnode_transform = s->tnode_transform.data();
    p->tnode_count = static_cast<int32_t>(s->tnode_parent.size());
    p->engine = rs->engine;
    p->body_access = rs->body.access == 1 ? 1 : 0;
    p->body_limit = rs->body.limit > 0 ? rs->body.limit : 13107200;
    p->body_reject = rs->body.limit_action == 1 ? 1 : 0;
    p->json_depth =
        rs->body.json_depth_limit > 0 ? static_cast<int32_t>(rs->body.json_depth_limit) : 10000;
    p->args_limit =
        rs->body.arguments_limit > 0 ? static_cast<int32_t>(rs->body.arguments_limit) : 0;
    p->match_limit = options.match_limit > 0 ? options.match_limit : default_match_limit;
    if (options.regex_budget_ms >= 0) {
        int64_t ms =
            options.regex_budget_ms > 0 ? options.regex_budget_ms : default_regex_budget_ms;
        p->regex_budget_ns = ms * 1000000;
    }
    p->depth_limit = default_depth_limit;
    p->scan_max = options.scan_max > 0 ? options.scan_max : default_scan_max;
    p->no_files_limit = rs->body.no_files_limit > 0 ? rs->body.no_files_limit : 0;
    p->unicode = rs->unicode.map.get();
    p->detect_sqli = detect_sqli_hook;
    p->detect_xss = detect_xss_hook;
    if (options.pcre2_only == 0 && build_groups(s, p, options, error) == -1) {
        rules_release(p);
        return -1;
    }
    return 0;
}

void rules_release(rules_program* p)
{
    auto* s = static_cast<store*>(p->store);
    if (s != nullptr) {
        for (rules_rule& r : s->rules)
            ruleop_release(&r.op.simple);
        for (pcre2_code* re : s->codes)
            pcre2_code_free(re);
        for (rulematch_group* g : s->groups)
            rulematch_group_release(g);
        delete s;
    }
    *p = rules_program{};
}
