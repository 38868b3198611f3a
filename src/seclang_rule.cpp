// seclang_rule.cpp: the anatomy of a rule: the variable list, the operator, the action list,
// macros, and what each action's value means.
#include <unistd.h>

#include <algorithm>

#include <cstring>

#include "seclang.hpp"

namespace
{

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// seclang_blank_at gives the byte length of the blank at i, or 0 if there is none, so one blank
// may span several bytes and the loop moves on by that length.
size_t skip_blanks(std::string_view s, size_t i)
{
    size_t n = 0;
    while ((n = seclang_blank_at(s, i)) != 0)
        i += n;
    return i;
}

// The front goes through skip_blanks, but the end has to be peeled backwards by hand, since
// seclang_blank_at only looks forward from an index.
std::string_view trim(std::string_view s)
{
    s.remove_prefix(std::min(skip_blanks(s, 0), s.size()));
    while (!s.empty()) {
        // A backslash followed by a newline counts as one blank and has to be tested before the
        // single characters: with is_space first, the newline alone would go and a stray backslash
        // would end the text.
        if (s.size() >= 2 && s.back() == '\n' && s[s.size() - 2] == '\\')
            s.remove_suffix(2);
        else if (is_space(s.back()))
            s.remove_suffix(1);
        else
            break;
    }
    return s;
}

// Reads plain decimal digits within [lo, hi], with blanks allowed around them. A sign, an empty
// text or any other character gives -1, and *out is written only on success, so callers may keep a
// default in it.
int parse_int(std::string_view s, int64_t lo, int64_t hi, int64_t* out)
{
    s = trim(s);
    // Eighteen digits stay below 10^18, well under the int64_t maximum of about 9.22 * 10^18, so
    // the multiplication below cannot overflow. Leading zeros count towards the eighteen.
    if (s.empty() || s.size() > 18)
        return -1;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + (c - '0');
    }
    if (v < lo || v > hi)
        return -1;
    *out = v;
    return 0;
}

// The position in this table is the stored severity, so the order must not change: CRITICAL is at
// index 2, the same value that the text "2" gives.
constexpr const char* severity_names[] = {"EMERGENCY", "ALERT",  "CRITICAL", "ERROR",
                                          "WARNING",   "NOTICE", "INFO",     "DEBUG"};

// The number is tried first, then the names; *out is left alone when neither fits.
int parse_severity(std::string_view s, int32_t* out)
{
    int64_t n = 0;
    if (parse_int(s, 0, 7, &n) == 0) {
        *out = static_cast<int32_t>(n);
        return 0;
    }
    for (int i = 0; i < 8; i++)
        if (seclang_iequals(trim(s), severity_names[i])) {
            *out = i;
            return 0;
        }
    return -1;
}

// "1-10" or "5"; ids as in id:.
int parse_id_range(std::string_view s, seclang_id_range* out)
{
    s = trim(s);
    // "10-20" splits at index 2 into first 10 and last 20, both included; a single "5" becomes the
    // range 5 to 5. A reversed range such as "20-10" is refused.
    size_t dash = s.find('-');
    if (dash == std::string_view::npos) {
        if (seclang_parse_id(s, &out->first) == -1)
            return -1;
        out->last = out->first;
        return 0;
    }
    if (seclang_parse_id(s.substr(0, dash), &out->first) == -1 ||
        seclang_parse_id(s.substr(dash + 1), &out->last) == -1 || out->last < out->first)
        return -1;
    return 0;
}

// The collections that setvar and expirevar may name. initcol uses the same test but also refuses
// TX.
bool is_storage(seclang_variable_id v)
{
    return v == SECLANG_VAR_TX || v == SECLANG_VAR_IP || v == SECLANG_VAR_GLOBAL ||
           v == SECLANG_VAR_SESSION || v == SECLANG_VAR_USER || v == SECLANG_VAR_RESOURCE;
}

// collection.name as in setvar, expirevar.
int parse_var_name(seclang_ruleset* rs, const seclang_where& w, std::string_view s,
                   seclang_setvar* out)
{
    // The first dot splits, so "tx.a.b" means the collection tx and the name "a.b". A missing dot
    // or an empty name fails here without a diagnostic; the caller reports it.
    size_t dot = s.find('.');
    if (dot == std::string_view::npos || dot + 1 == s.size())
        return -1;
    out->collection = seclang_variable_lookup(trim(s.substr(0, dot)));
    if (!is_storage(out->collection))
        return -1;
    // The name goes through the macro parser too, so it may be built from variables, as in
    // "tx.%{TX.kind}".
    return seclang_parse_text(rs, w, s.substr(dot + 1), &out->name);
}

// Splits [!]collection.name[=[+-]value]. It adds no error of its own, so the SETVAR and EXPIREVAR
// cases in seclang_digest report the failure with the form they expect.
int parse_setvar(seclang_ruleset* rs, const seclang_where& w, std::string_view v,
                 seclang_setvar* out)
{
    *out = seclang_setvar{};
    v = trim(v);
    if (!v.empty() && v[0] == '!') {
        out->op = SECLANG_SETVAR_UNSET;
        return parse_var_name(rs, w, trim(v.substr(1)), out);
    }
    out->op = SECLANG_SETVAR_SET;
    // The first = separates name and value. In "tx.score=+5" it is at index 8, the value starts as
    // "+5", and the sign turns the operation into ADD with the value "5". Without any =, the
    // operation stays SET and has_value stays false.
    size_t eq = v.find('=');
    if (eq == std::string_view::npos)
        return parse_var_name(rs, w, v, out);
    out->has_value = true;
    std::string_view value = v.substr(eq + 1);
    // Only a sign written literally right after the = selects ADD or SUB. One that comes out of a
    // macro is part of the value.
    if (!value.empty() && value[0] == '+') {
        out->op = SECLANG_SETVAR_ADD;
        value.remove_prefix(1);
    } else if (!value.empty() && value[0] == '-') {
        out->op = SECLANG_SETVAR_SUB;
        value.remove_prefix(1);
    }
    if (parse_var_name(rs, w, trim(v.substr(0, eq)), out) == -1)
        return -1;
    return seclang_parse_text(rs, w, value, &out->value);
}

// Fills out from name=value. Every path that returns -1 has already added its diagnostic, here or
// in seclang_parse_variables, so the caller must not report it again.
int parse_ctl(seclang_ruleset* rs, const seclang_where& w, std::string_view v, seclang_ctl* out)
{
    *out = seclang_ctl{};
    size_t eq = v.find('=');
    // With no = in the text, eq is npos and substr takes all of it, so an unknown name is reported
    // before a missing value is.
    std::string_view name = trim(v.substr(0, eq));
    out->id = seclang_ctl_lookup(name);
    if (out->id == SECLANG_CTL_NONE) {
        seclang_diag_add(rs, w, SECLANG_ERROR, "unknown ctl option " + std::string(name));
        return -1;
    }
    const char* canonical = seclang_ctl_name(out->id);
    if (eq == std::string_view::npos) {
        seclang_diag_add(rs, w, SECLANG_ERROR, std::string("ctl:") + canonical + " needs =value");
        return -1;
    }
    std::string_view value = trim(v.substr(eq + 1));
    // Stored before bad is used, because its message quotes out->value.
    out->value = std::string(value);
    auto bad = [&](const char* what) {
        seclang_diag_add(rs, w, SECLANG_ERROR,
                         std::string("ctl:") + canonical + "=" + out->value + ": " + what);
        return -1;
    };
    // Options that have no effect are noted, not refused: the value is still checked below, and a
    // malformed one still fails the rule.
    int use = seclang_ctl_use(out->id);
    if (use == 2)
        seclang_note(rs, std::string("ctl:") + canonical, w, SECLANG_UNSUPPORTED,
                     std::string("ctl:") + canonical + " is not done");
    if (use == 3)
        seclang_note(rs, std::string("ctl:") + canonical, w, SECLANG_NOT_USED,
                     std::string("ctl:") + canonical +
                         ": the audit and debug logs are not written");
    // For the options that remove targets, the value has two halves: "942100;ARGS:pw" gives the
    // head "942100" for the switch and leaves "ARGS:pw" for the variable parser at the end.
    size_t semi = value.find(';');
    std::string_view head = semi == std::string_view::npos ? value : value.substr(0, semi);
    switch (out->id) {
    case SECLANG_CTL_RULE_REMOVE_BY_ID:
    case SECLANG_CTL_RULE_REMOVE_TARGET_BY_ID: {
        seclang_id_range range{};
        if (parse_id_range(head, &range) == -1)
            return bad("not an id or a range of ids");
        out->ids.push_back(range);
        break;
    }
    case SECLANG_CTL_RULE_REMOVE_BY_TAG:
    case SECLANG_CTL_RULE_REMOVE_BY_MSG:
    case SECLANG_CTL_RULE_REMOVE_TARGET_BY_TAG:
    case SECLANG_CTL_RULE_REMOVE_TARGET_BY_MSG:
        out->tag = std::string(trim(head));
        if (out->tag.empty())
            return bad("no tag or message");
        break;
    case SECLANG_CTL_RULE_ENGINE:
        if (seclang_iequals(value, "On"))
            out->engine = SECLANG_ENGINE_ON;
        else if (seclang_iequals(value, "Off"))
            out->engine = SECLANG_ENGINE_OFF;
        else if (seclang_iequals(value, "DetectionOnly"))
            out->engine = SECLANG_ENGINE_DETECTION_ONLY;
        else
            return bad("not On, Off or DetectionOnly");
        break;
    case SECLANG_CTL_REQUEST_BODY_ACCESS:
    case SECLANG_CTL_FORCE_REQUEST_BODY_VARIABLE:
    case SECLANG_CTL_RESPONSE_BODY_ACCESS:
    case SECLANG_CTL_PARSE_XML_INTO_ARGS:
    case SECLANG_CTL_HASH_ENGINE:
    case SECLANG_CTL_HASH_ENFORCEMENT:
    case SECLANG_CTL_AUDIT_ENGINE:
        // On and Off are stored as 1 and 0, and "true" and "false" are taken as the same. The
        // value 2 is a third state that only two of these options have: RelevantOnly for the audit
        // engine and OnlyArgs for XML arguments.
        if (seclang_iequals(value, "On") || seclang_iequals(value, "true"))
            out->number = 1;
        else if (seclang_iequals(value, "Off") || seclang_iequals(value, "false"))
            out->number = 0;
        else if (out->id == SECLANG_CTL_AUDIT_ENGINE && seclang_iequals(value, "RelevantOnly"))
            out->number = 2;
        else if (out->id == SECLANG_CTL_PARSE_XML_INTO_ARGS && seclang_iequals(value, "OnlyArgs"))
            out->number = 2;
        else
            return bad("not On or Off");
        break;
    case SECLANG_CTL_REQUEST_BODY_LIMIT:
    case SECLANG_CTL_RESPONSE_BODY_LIMIT:
    case SECLANG_CTL_DEBUG_LOG_LEVEL: {
        int64_t n = 0;
        // The upper bound is what makes the narrowing to int32_t below lossless.
        if (parse_int(value, 0, INT32_MAX, &n) == -1)
            return bad("not a number");
        out->number = static_cast<int32_t>(n);
        break;
    }
    case SECLANG_CTL_REQUEST_BODY_PROCESSOR:
        if (seclang_iequals(value, "URLENCODED"))
            out->number = 1;
        else if (seclang_iequals(value, "MULTIPART"))
            out->number = 2;
        else if (seclang_iequals(value, "JSON"))
            out->number = 3;
        else if (seclang_iequals(value, "XML")) {
            out->number = 4;
            // XML is accepted and stored as 4 like the other processors; the note only tells the
            // user that such bodies stay unparsed.
            seclang_note(rs, "ctl:requestBodyProcessor=XML", w, SECLANG_UNSUPPORTED,
                         "ctl:requestBodyProcessor=XML: XML bodies are not parsed");
        } else
            return bad("not URLENCODED, MULTIPART, JSON or XML");
        break;
    // The audit log parts are kept only as the text in out->value. NONE has already returned above
    // and is listed to complete the switch.
    case SECLANG_CTL_AUDIT_LOG_PARTS:
    case SECLANG_CTL_NONE:
        break;
    }
    if (out->id == SECLANG_CTL_RULE_REMOVE_TARGET_BY_ID ||
        out->id == SECLANG_CTL_RULE_REMOVE_TARGET_BY_TAG ||
        out->id == SECLANG_CTL_RULE_REMOVE_TARGET_BY_MSG) {
        if (semi == std::string_view::npos)
            return bad("no ;TARGET");
        // The targets use the same grammar as a rule's variable list, with selectors and several
        // entries joined by |.
        if (seclang_parse_variables(rs, w, value.substr(semi + 1), &out->targets) == -1)
            return -1;
    }
    return 0;
}

// The key under which notes about an action are filed; the ctl notes start with "ctl:" instead, so
// the two kinds do not mix.
std::string action_key(seclang_action_id id)
{
    return std::string("action:") + seclang_action_name(id);
}

} // namespace

// Ids run from 1 to INT64_MAX / 10, which is 922337203685477580. That has 18 digits, so the length
// cap in parse_int does not cut into the range. Id 0 is refused.
int seclang_parse_id(std::string_view s, int64_t* id)
{
    int64_t v = 0;
    if (parse_int(s, 1, INT64_MAX / 10, &v) == -1)
        return -1;
    *id = v;
    return 0;
}

int seclang_parse_phase(std::string_view s, int32_t* phase)
{
    // Accepts 1 to 5 or a word: request is 2, response is 4 and logging is 5. *phase keeps its old
    // value on failure.
    int64_t n = 0;
    s = trim(s);
    if (parse_int(s, 1, 5, &n) == 0)
        *phase = static_cast<int32_t>(n);
    else if (seclang_iequals(s, "request"))
        *phase = 2;
    else if (seclang_iequals(s, "response"))
        *phase = 4;
    else if (seclang_iequals(s, "logging"))
        *phase = 5;
    else
        return -1;
    return 0;
}

// %{NAME} and %{NAME.key}. A %{ that does not name a variable stays text (with a warning), so
// that a pattern holding those bytes keeps working.
int seclang_parse_text(seclang_ruleset* rs, const seclang_where& w, std::string_view s,
                       seclang_text* out)
{
    *out = seclang_text{};
    // The text as written is kept beside the parts.
    out->raw = std::string(s);
    // Gathers the bytes between macros. "score %{TX.a}!" ends as three parts in source order: the
    // text "score ", the variable TX with key "a", and the text "!".
    std::string literal;
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '{') {
            size_t close = s.find('}', i + 2);
            // A %{ with no closing brace falls through to the plain copy below, without a warning.
            if (close != std::string_view::npos) {
                std::string_view inner = s.substr(i + 2, close - i - 2);
                // Either separator works and the first one counts: in "TX.score" it is at index 2,
                // so the variable is "TX" and the key is "score". Without one, substr takes the
                // whole name and the key stays empty.
                size_t sep = inner.find_first_of(".:");
                std::string_view var = inner.substr(0, sep);
                seclang_variable_id id = seclang_variable_lookup(var);
                if (id != SECLANG_VAR_NONE) {
                    // The pending text has to go out before the macro to keep the order; the test
                    // avoids empty text parts.
                    if (!literal.empty())
                        out->parts.push_back({false, literal, SECLANG_VAR_NONE});
                    literal.clear();
                    std::string key = sep == std::string_view::npos
                                          ? std::string()
                                          : std::string(inner.substr(sep + 1));
                    out->parts.push_back({true, key, id});
                    out->has_macros = true;
                    i = close + 1;
                    continue;
                }
                // Only the % is copied after this, and the scan goes on at the brace, so a valid
                // macro further inside is still found: in "%{x%{TX.a}" the outer one becomes text
                // and TX with key "a" is recognised.
                seclang_diag_add(rs, w, SECLANG_WARNING,
                                 "%{" + std::string(inner) + "} names no variable: kept as text");
            }
        }
        literal.push_back(s[i]);
        i++;
    }
    if (!literal.empty())
        out->parts.push_back({false, literal, SECLANG_VAR_NONE});
    return 0;
}

int seclang_parse_variables(seclang_ruleset* rs, const seclang_where& w, std::string_view s,
                            std::vector<seclang_variable>* out)
{
    size_t i = 0;
    // Every failure goes through here, with the whole list quoted. Entries parsed before the
    // failure stay in *out, so a caller that gets -1 should not use it.
    auto fail = [&](const std::string& why) {
        seclang_diag_add(rs, w, SECLANG_ERROR, "variables \"" + std::string(s) + "\": " + why);
        return -1;
    };
    while (true) {
        // Blanks are allowed on both sides of a |, which lets a long list run over several lines.
        i = skip_blanks(s, i);
        if (i == s.size())
            return out->empty() ? fail("none given") : 0;
        seclang_variable v{};
        if (s[i] == '!') {
            v.exclude = true;
            i++;
        } else if (s[i] == '&') {
            v.count = true;
            i++;
        }
        // An entry is either an exclusion or a count, so a second prefix, as in "!&ARGS", is an
        // error and not part of the name.
        if (i < s.size() && (s[i] == '!' || s[i] == '&'))
            return fail("! and & do not combine");
        size_t start = i;
        while (i < s.size() && s[i] != ':' && s[i] != '|' && seclang_blank_at(s, i) == 0)
            i++;
        std::string_view name = s.substr(start, i - start);
        v.id = seclang_variable_lookup(name);
        if (v.id == SECLANG_VAR_NONE)
            return fail("unknown variable " + std::string(name));
        if (i < s.size() && s[i] == ':') {
            i++;
            std::string key;
            if (i < s.size() && s[i] == '\'') {
                // Quotes let a selector hold | and blanks. There is no escape here: the next
                // single quote ends it.
                size_t close = s.find('\'', i + 1);
                if (close == std::string_view::npos)
                    return fail("unterminated single quote");
                key = std::string(s.substr(i + 1, close - i - 1));
                i = close + 1;
            } else if (i < s.size() && s[i] == '/' && v.id != SECLANG_VAR_XML) {
                // An unquoted /regex/ may also hold | and blanks, since only an unescaped / ends
                // it. XML is kept out of this branch because an XPath commonly starts with / as
                // well.
                size_t j = i + 1;
                while (j < s.size() && s[j] != '/') {
                    // Steps over an escaped character, so that the middle slash in "/a\/b/" does
                    // not end the pattern.
                    if (s[j] == '\\' && j + 1 < s.size())
                        j++;
                    j++;
                }
                if (j >= s.size())
                    return fail("unterminated /regex/ selector");
                // The slashes stay in the key for now; the classification below recognises a regex
                // by them.
                key = std::string(s.substr(i, j + 1 - i));
                i = j + 1;
            } else {
                // A plain key runs to the next | or blank, so a key holding either of them must be
                // quoted.
                size_t j = i;
                while (j < s.size() && s[j] != '|' && seclang_blank_at(s, j) == 0)
                    j++;
                key = std::string(s.substr(i, j - i));
                i = j;
            }
            if (!seclang_variable_is_collection(v.id))
                return fail(std::string(seclang_variable_name(v.id)) + " takes no selector");
            if (key.empty())
                return fail("empty selector");
            // Must come before the regex test: an XPath that both starts and ends with / would
            // otherwise be stored as a regex with its slashes cut off.
            if (v.id == SECLANG_VAR_XML) {
                v.selector = SECLANG_SEL_XPATH;
                v.key = key;
            } else if (key.size() >= 2 && key.front() == '/' && key.back() == '/') {
                // Quoted selectors arrive here too, so '/^id_/' in quotes and /^id_/ without them
                // both store the pattern "^id_".
                v.selector = SECLANG_SEL_REGEX;
                v.key = key.substr(1, key.size() - 2);
            } else {
                v.selector = SECLANG_SEL_KEY;
                v.key = key;
            }
        }
        out->push_back(std::move(v));
        i = skip_blanks(s, i);
        if (i == s.size())
            return 0;
        if (s[i] != '|')
            return fail("expected | after a variable");
        i++;
    }
}

int seclang_parse_operator(seclang_ruleset* rs, const seclang_where& w, std::string_view s,
                           seclang_operator* out)
{
    *out = seclang_operator{};
    // The form is [!][@name] argument. Blanks before the argument are skipped, while those after
    // it stay in the stored text.
    size_t i = 0;
    i = skip_blanks(s, i);
    if (i < s.size() && s[i] == '!') {
        out->negated = true;
        i++;
    }
    std::string_view arg;
    if (i < s.size() && s[i] == '@') {
        size_t start = ++i;
        while (i < s.size() && seclang_blank_at(s, i) == 0)
            i++;
        std::string_view name = s.substr(start, i - start);
        out->id = seclang_operator_lookup(name);
        if (out->id == SECLANG_OP_NONE) {
            seclang_diag_add(rs, w, SECLANG_ERROR, "unknown operator @" + std::string(name));
            return -1;
        }
        i = skip_blanks(s, i);
        arg = s.substr(i);
    } else {
        out->id = SECLANG_OP_RX; // a bare pattern
        arg = s.substr(i);
    }
    std::string opname = std::string("@") + seclang_operator_name(out->id);
    int kind = seclang_operator_arg_kind(out->id);
    // RX is exempt because an empty pattern is a valid regex.
    if (kind != 0 && trim(arg).empty() && out->id != SECLANG_OP_RX) {
        seclang_diag_add(rs, w, SECLANG_ERROR, opname + " needs an argument");
        return -1;
    }
    // Only a warning: the rule is kept.
    if (kind == 0 && !trim(arg).empty())
        seclang_diag_add(rs, w, SECLANG_WARNING,
                         opname + " takes no argument: \"" + std::string(arg) + "\" is ignored");
    if (kind == 2) {
        // For this kind the argument is a list of file names parted by blanks, taken one at a time
        // from the front. The order is kept in paths.
        std::string_view rest = arg;
        while (!(rest = trim(rest)).empty()) {
            size_t end = 0;
            while (end < rest.size() && seclang_blank_at(rest, end) == 0)
                end++;
            std::string_view file = rest.substr(0, end);
            rest.remove_prefix(end);
            if (file.substr(0, 7) == "http://" || file.substr(0, 8) == "https://") {
                // An address is noted and skipped, and the files after it are still taken, so an
                // operator may end up with fewer paths than were written, or none.
                seclang_diag_add(rs, w, SECLANG_UNSUPPORTED,
                                 opname + " " + std::string(file) + ": data is never fetched");
                continue;
            }
            std::string path = seclang_join_path(w.dir, file);
            // Relative names are resolved against w.dir. Testing readability here makes a missing
            // file fail the rule while it is parsed, with the system's reason in the message.
            if (access(path.c_str(), R_OK) != 0) {
                seclang_diag_add(rs, w, SECLANG_ERROR,
                                 opname + " " + path + ": " + std::strerror(errno));
                return -1;
            }
            out->paths.push_back(path);
        }
    }
    // The regex operators are left out because in a pattern \" simply matches a quote; for the
    // others the backslash is an ordinary byte to compare.
    if (out->id != SECLANG_OP_RX && out->id != SECLANG_OP_RX_GLOBAL &&
        arg.find("\\\"") != std::string_view::npos)
        seclang_diag_add(rs, w, SECLANG_WARNING,
                         opname + " argument keeps its backslashes: \\\" matches a backslash "
                                  "and a quote, as in ModSecurity v3");
    return seclang_parse_text(rs, w, arg, &out->arg);
}

int seclang_parse_actions(seclang_ruleset* rs, const seclang_where& w, std::string_view s,
                          std::vector<seclang_action>* out)
{
    // This only splits the list and checks whether a value is present; seclang_digest gives each
    // action its meaning. An empty list is valid and adds nothing. As with variables, entries
    // added before an error stay in *out.
    size_t i = 0;
    while (true) {
        i = skip_blanks(s, i);
        if (i == s.size())
            return 0;
        if (s[i] == ',') { // ModSecurity v3 refuses "a,,b" too
            seclang_diag_add(rs, w, SECLANG_ERROR, "empty action in \"" + std::string(s) + "\"");
            return -1;
        }
        size_t start = i;
        // The first colon ends the name, and later ones belong to the value.
        while (i < s.size() && s[i] != ':' && s[i] != ',')
            i++;
        std::string_view name = trim(s.substr(start, i - start));
        seclang_action a{};
        a.id = seclang_action_lookup(name);
        if (a.id == SECLANG_ACT_NONE) {
            seclang_diag_add(rs, w, SECLANG_ERROR, "unknown action " + std::string(name));
            return -1;
        }
        bool has_value = false;
        if (i < s.size() && s[i] == ':') {
            has_value = true;
            i++;
            i = skip_blanks(s, i);
            // Quotes are needed for a value that holds a comma, since an unquoted one ends at the
            // first comma.
            if (i < s.size() && s[i] == '\'') {
                size_t j = i + 1;
                std::string value;
                // \' does not end the value and, as in ModSecurity v3, stays in it.
                while (j < s.size() && s[j] != '\'') {
                    // Copies the backslash and moves j onto the quote, which the next line then
                    // copies as an ordinary character; the loop test therefore never sees an
                    // escaped quote.
                    if (s[j] == '\\' && j + 1 < s.size() && s[j + 1] == '\'')
                        value.push_back(s[j++]);
                    value.push_back(s[j]);
                    j++;
                }
                if (j >= s.size()) {
                    seclang_diag_add(rs, w, SECLANG_ERROR,
                                     "unterminated single quote in " + std::string(name));
                    return -1;
                }
                a.value = std::move(value);
                i = j + 1;
                i = skip_blanks(s, i);
                if (i < s.size() && s[i] != ',') {
                    seclang_diag_add(rs, w, SECLANG_ERROR,
                                     "text after the closing quote of " + std::string(name));
                    return -1;
                }
            } else {
                size_t vstart = i;
                while (i < s.size() && s[i] != ',')
                    i++;
                // An unquoted value loses the blanks around it; a quoted one is kept exactly.
                a.value = std::string(trim(s.substr(vstart, i - vstart)));
            }
        }
        int kind = seclang_action_value_kind(a.id);
        // has_value tells "name:" from "name": a colon with nothing after it already counts as a
        // value here.
        if (kind == 0 && has_value) {
            seclang_diag_add(rs, w, SECLANG_ERROR, std::string(name) + " takes no value");
            return -1;
        }
        // A required value must also have content, so '' fails like a missing one. Kinds other
        // than 0 and 1 pass either way.
        if (kind == 1 && (!has_value || a.value.empty())) {
            seclang_diag_add(rs, w, SECLANG_ERROR, std::string(name) + " needs a value");
            return -1;
        }
        out->push_back(std::move(a));
        if (i < s.size() && s[i] == ',') {
            i++;
            size_t rest = i;
            rest = skip_blanks(s, rest);
            // Without this look ahead, "a,b," would pass: the next turn would find the end of the
            // text and return success.
            if (rest == s.size()) {
                seclang_diag_add(rs, w, SECLANG_ERROR,
                                 "empty action at the end of \"" + std::string(s) + "\"");
                return -1;
            }
        }
    }
}

void seclang_actionset_clear(seclang_actionset* set)
{
    *set = seclang_actionset{};
    // Logging is on unless a rule turns it off.
    set->log = true;
    set->auditlog = true;
    // -1 stands for not given, because 0 is a valid value for all three; severity 0 is EMERGENCY.
    set->severity = -1;
    set->maturity = -1;
    set->accuracy = -1;
}

// Applies one action to the set, so the order of calls matters: a later action replaces a single
// value such as msg or status, while tags, setvars, ctls and the like pile up. The set should have
// gone through seclang_actionset_clear first, or hold settings it is meant to build on. Returns -1
// once an error has been reported.
int seclang_digest(seclang_ruleset* rs, const seclang_where& w, const seclang_action& a,
                   seclang_actionset* set)
{
    const char* name = seclang_action_name(a.id);
    auto bad = [&](const char* what) {
        seclang_diag_add(rs, w, SECLANG_ERROR, std::string(name) + ":" + a.value + ": " + what);
        return -1;
    };
    int64_t n = 0;
    switch (a.id) {
    case SECLANG_ACT_NONE:
    case SECLANG_ACT_ID:    // the rule's, read by the caller
    case SECLANG_ACT_PHASE: // likewise
        return 0;
    case SECLANG_ACT_ACCURACY:
        if (parse_int(a.value, 0, 9, &n) == -1)
            return bad("not 0-9");
        set->accuracy = static_cast<int32_t>(n);
        return 0;
    case SECLANG_ACT_MATURITY:
        if (parse_int(a.value, 0, 9, &n) == -1)
            return bad("not 0-9");
        set->maturity = static_cast<int32_t>(n);
        return 0;
    case SECLANG_ACT_ALLOW:
        if (a.value.empty())
            set->allow_scope = SECLANG_ALLOW_ALL;
        else if (seclang_iequals(a.value, "phase"))
            set->allow_scope = SECLANG_ALLOW_PHASE;
        else if (seclang_iequals(a.value, "request"))
            set->allow_scope = SECLANG_ALLOW_REQUEST;
        else
            return bad("not phase or request");
        // written records the action named in the rule, disruptive the one to carry out; all the
        // disruptive actions but block set both.
        set->written = set->disruptive = SECLANG_DISRUPT_ALLOW;
        return 0;
    case SECLANG_ACT_BLOCK:
        // block names no outcome of its own, so disruptive keeps whatever it held before.
        set->written = SECLANG_DISRUPT_BLOCK;
        return 0;
    case SECLANG_ACT_DENY:
        set->written = set->disruptive = SECLANG_DISRUPT_DENY;
        return 0;
    case SECLANG_ACT_DROP:
        set->written = set->disruptive = SECLANG_DISRUPT_DROP;
        return 0;
    case SECLANG_ACT_PASS:
        set->written = set->disruptive = SECLANG_DISRUPT_PASS;
        return 0;
    case SECLANG_ACT_PROXY:
        // The note does not reject the rule: proxy is still recorded as its disruptive action.
        seclang_note(rs, action_key(a.id), w, SECLANG_UNSUPPORTED,
                     "proxy: requests are only sent to the configured backends");
        set->written = set->disruptive = SECLANG_DISRUPT_PROXY;
        return 0;
    case SECLANG_ACT_REDIRECT:
        set->written = set->disruptive = SECLANG_DISRUPT_REDIRECT;
        return seclang_parse_text(rs, w, a.value, &set->redirect);
    case SECLANG_ACT_STATUS:
        if (parse_int(a.value, 100, 999, &n) == -1)
            return bad("not a status code");
        set->status = static_cast<int32_t>(n);
        return 0;
    case SECLANG_ACT_AUDITLOG:
        set->auditlog = true;
        return 0;
    case SECLANG_ACT_NOAUDITLOG:
        set->auditlog = false;
        return 0;
    case SECLANG_ACT_LOG:
        set->log = true;
        return 0;
    case SECLANG_ACT_NOLOG:
        set->log = false;
        return 0;
    case SECLANG_ACT_CAPTURE:
        set->capture = true;
        return 0;
    case SECLANG_ACT_MULTI_MATCH:
        set->multi_match = true;
        return 0;
    case SECLANG_ACT_CHAIN:
        set->chain = true;
        return 0;
    case SECLANG_ACT_CTL: {
        seclang_ctl c{};
        // parse_ctl has already reported the error, so calling bad here would report it twice.
        if (parse_ctl(rs, w, a.value, &c) == -1)
            return -1;
        set->ctls.push_back(std::move(c));
        return 0;
    }
    case SECLANG_ACT_SETVAR: {
        seclang_setvar v{};
        if (parse_setvar(rs, w, a.value, &v) == -1)
            return bad("not [!]collection.name[=[+-]value]");
        set->setvars.push_back(std::move(v));
        return 0;
    }
    case SECLANG_ACT_EXPIREVAR: {
        seclang_setvar v{};
        // Reuses the setvar parser and then narrows it: "ip.seen=60" passes, while "!ip.seen",
        // "ip.seen" and "ip.seen=+60" are refused for their operation or missing value.
        if (parse_setvar(rs, w, a.value, &v) == -1 || v.op != SECLANG_SETVAR_SET || !v.has_value)
            return bad("not collection.name=seconds");
        set->expirevars.push_back(std::move(v));
        return 0;
    }
    case SECLANG_ACT_INITCOL: {
        seclang_initcol c{};
        size_t eq = a.value.find('=');
        if (eq == std::string::npos)
            return bad("not collection=key");
        c.collection = seclang_variable_lookup(trim(std::string_view(a.value).substr(0, eq)));
        // TX is a storage collection but is not persistent, so there is no key to open it under.
        if (!is_storage(c.collection) || c.collection == SECLANG_VAR_TX)
            return bad("not a persistent collection");
        // The key may hold macros, as in "ip=%{REMOTE_ADDR}", and so is stored as parsed text.
        if (seclang_parse_text(rs, w, std::string_view(a.value).substr(eq + 1), &c.key) == -1)
            return -1;
        set->initcols.push_back(std::move(c));
        return 0;
    }
    case SECLANG_ACT_SETUID:
        return seclang_parse_text(rs, w, a.value, &set->setuid);
    case SECLANG_ACT_SETSID:
        return seclang_parse_text(rs, w, a.value, &set->setsid);
    case SECLANG_ACT_LOGDATA:
        return seclang_parse_text(rs, w, a.value, &set->logdata);
    case SECLANG_ACT_MSG:
        return seclang_parse_text(rs, w, a.value, &set->msg);
    case SECLANG_ACT_TAG: {
        seclang_text t{};
        if (seclang_parse_text(rs, w, a.value, &t) == -1)
            return -1;
        set->tags.push_back(std::move(t));
        return 0;
    }
    case SECLANG_ACT_REV:
        set->rev = a.value;
        return 0;
    case SECLANG_ACT_VER:
        set->ver = a.value;
        return 0;
    case SECLANG_ACT_SEVERITY:
        // Written straight into the set, which works because parse_severity leaves it alone on
        // failure.
        if (parse_severity(a.value, &set->severity) == -1)
            return bad("not 0-7 or a severity name");
        return 0;
    case SECLANG_ACT_SKIP:
        if (parse_int(a.value, 0, INT32_MAX, &n) == -1)
            return bad("not a number");
        set->skip = static_cast<int32_t>(n);
        return 0;
    case SECLANG_ACT_SKIP_AFTER:
        // Kept as plain text, as rev and ver are: a macro in it is not parsed.
        set->skip_after = a.value;
        return 0;
    case SECLANG_ACT_T: {
        const char* t = seclang_transformation_lookup(trim(a.value));
        if (t == nullptr)
            return bad("unknown transformation");
        // none drops everything collected so far, including what the set held before this rule's
        // own actions: t:lowercase,t:none,t:urlDecode leaves urlDecode alone.
        if (std::strcmp(t, "none") == 0) {
            set->transformations.clear();
            set->transformation_ids.clear();
        } else {
            // The two vectors run in parallel, the same index meaning the same transformation, so
            // they must be filled and cleared together.
            set->transformations.emplace_back(t);
            set->transformation_ids.push_back(transform_from_name(t));
        }
        return 0;
    }
    case SECLANG_ACT_SANITISE_ARG:
    case SECLANG_ACT_SANITISE_MATCHED:
    case SECLANG_ACT_SANITISE_MATCHED_BYTES:
    case SECLANG_ACT_SANITISE_REQUEST_HEADER:
    case SECLANG_ACT_SANITISE_RESPONSE_HEADER:
        // Accepted so that existing rule sets load; nothing is stored in the set.
        seclang_note(rs, action_key(a.id), w, SECLANG_NOT_USED,
                     std::string(name) + ": the audit log is not written");
        return 0;
    case SECLANG_ACT_APPEND:
    case SECLANG_ACT_PREPEND:
    case SECLANG_ACT_DEPRECATEVAR:
    case SECLANG_ACT_EXEC:
    case SECLANG_ACT_PAUSE:
    case SECLANG_ACT_SETENV:
    case SECLANG_ACT_SETRSC:
    case SECLANG_ACT_XMLNS:
        // These actions are noted and then dropped, so the rest of the rule still applies without
        // them.
        seclang_note(rs, action_key(a.id), w, SECLANG_UNSUPPORTED,
                     std::string(name) + " is not done");
        return 0;
    }
    return 0;
}
