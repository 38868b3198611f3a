// seclang_apply.cpp: the directives that change rules loaded before them (SecRuleRemove*,
// SecRuleUpdateTarget*, SecRuleUpdateActionById) and the end of loading: default actions
// merged into each rule, skipAfter targets checked.
//
// Order: ModSecurity v3 applies these directives to every rule of the set, wherever it was
// loaded (seen on its nginx connector: a SecRuleRemoveById above the rule removes it too);
// the v2 manual, and the CRS's RESPONSE-999 file after it, place them after the rules they
// change, which gives the same result. We apply them at the end in the order read and warn
// where v2 would differ. Tags and messages are compared as whole strings, as v3 does.
#include <algorithm>

#include "seclang.hpp"

namespace
{

// Only the rule's own actions are read, so a tag that stands on a chain link alone does not select
// the rule. One equal tag among several is enough.
bool rule_has_tag(const seclang_rule& r, const std::string& tag)
{
    for (const seclang_action& a : r.actions)
        if (a.id == SECLANG_ACT_TAG && a.value == tag)
            return true;
    return false;
}

// If a rule carries more than one msg, the last one decides: with msg:a followed by msg:b only the
// text b matches. A rule without a msg never matches, not even an empty text.
bool rule_has_msg(const seclang_rule& r, const std::string& msg)
{
    const std::string* last = nullptr;
    for (const seclang_action& a : r.actions)
        if (a.id == SECLANG_ACT_MSG)
            last = &a.value;
    return last != nullptr && *last == msg;
}

// Splits the argument at commas, spaces and tabs and appends one inclusive range per piece to out.
// For "10-12, 20" the pieces are "10-12", an empty one between comma and space, and "20", which
// gives 10 to 12 and 20 to 20. The first bad piece is reported and ends the parse with -1; ranges
// read before it stay in out, so callers must drop the whole change then.
int parse_ranges(seclang_ruleset* rs, const seclang_where& w, const std::string& arg,
                 std::vector<seclang_id_range>* out)
{
    size_t pos = 0;
    // With <= an argument that ends in a separator gets one more pass at pos == size, where substr
    // yields an empty piece that is skipped. An empty argument takes that path too and returns 0
    // with no range added.
    while (pos <= arg.size()) {
        size_t end = arg.find_first_of(", \t", pos);
        if (end == std::string::npos)
            end = arg.size();
        std::string piece = arg.substr(pos, end - pos);
        pos = end + 1;
        if (piece.empty())
            continue;
        seclang_id_range r{};
        // The separators are cut first, so a range has to be written without blanks around its
        // dash. Both ends may be equal, but "12-10" is refused because its last id is below its
        // first.
        size_t dash = piece.find('-');
        if (dash == std::string::npos) {
            if (seclang_parse_id(piece, &r.first) == -1) {
                seclang_diag_add(rs, w, SECLANG_ERROR, "\"" + piece + "\" is not an id");
                return -1;
            }
            r.last = r.first;
        } else if (seclang_parse_id(piece.substr(0, dash), &r.first) == -1 ||
                   seclang_parse_id(piece.substr(dash + 1), &r.last) == -1 || r.last < r.first) {
            seclang_diag_add(rs, w, SECLANG_ERROR, "\"" + piece + "\" is not a range of ids");
            return -1;
        }
        out->push_back(r);
    }
    return 0;
}

// Both ends belong to the range, and an empty list holds no id.
bool in_ranges(const std::vector<seclang_id_range>& ranges, int64_t id)
{
    for (const seclang_id_range& r : ranges)
        if (id >= r.first && id <= r.last)
            return true;
    return false;
}

const char* by_name(int how)
{
    return how == SECLANG_BY_ID ? "Id" : how == SECLANG_BY_TAG ? "Tag" : "Msg";
}

// The count and exclude flags take part, so a counted or excluded target is not taken for the
// plain one with the same key. Keys compare without regard to case, selectors exactly.
bool same_variable(const seclang_variable& a, const seclang_variable& b)
{
    return a.id == b.id && a.count == b.count && a.exclude == b.exclude &&
           a.selector == b.selector && seclang_iequals(a.key, b.key);
}

// Digests without reporting: the values were checked (and reported) when first read.
void digest_quietly(const std::vector<seclang_action>& actions, seclang_actionset* set,
                    bool transformations_only)
{
    // Whatever seclang_digest reports lands in this throwaway ruleset, so the real one gets no
    // second diagnostic and its error count stays as it was. The set is not cleared here: actions
    // are digested on top of what the caller put in it.
    seclang_ruleset sink{};
    seclang_init(&sink);
    // seclang_where holds a pointer to the file name, so it needs a string that outlives w.
    static const std::string none;
    seclang_where w{&none, 0, 0, ""};
    for (const seclang_action& a : actions)
        if (!transformations_only || a.id == SECLANG_ACT_T)
            seclang_digest(&sink, w, a, set);
}

// Queues the change for apply_changes. The number of rules loaded so far is kept as the boundary:
// with 3 rules present, indices 0 to 2 came before the directive and index 3 onwards came after
// it. The file name is copied because w only points to it.
void record(seclang_ruleset* rs, const seclang_where& w, seclang_change c)
{
    c.file = *w.file;
    c.line = w.line;
    c.loaded = rs->rules.size();
    rs->changes.push_back(std::move(c));
}

// Markers are never picked, even when an id range would cover them, so skipAfter targets survive
// every removal. Only the head of a chain is tested; its links are held inside it and go with it
// when it is removed.
bool picks(const seclang_change& c, const seclang_rule& r)
{
    if (r.kind == SECLANG_RULE_MARKER)
        return false;
    switch (c.by) {
    case SECLANG_BY_ID:
        return in_ranges(c.ids, r.id);
    case SECLANG_BY_TAG:
        return rule_has_tag(r, c.text);
    case SECLANG_BY_MSG:
        return rule_has_msg(r, c.text);
    }
    return false;
}

// Here w is the place of the directive, not of the rule, so warnings point to the line that asked
// for the change.
void update_targets(seclang_ruleset* rs, const seclang_where& w, const seclang_change& c,
                    seclang_rule* r)
{
    if (r->kind == SECLANG_RULE_SECACTION) {
        seclang_diag_add(rs, w, SECLANG_WARNING,
                         c.directive + ": rule " + std::to_string(r->id) +
                             " is a SecAction and has no targets");
        return;
    }
    // Without a target to replace, the new ones go to the end, and duplicates are not filtered
    // out.
    if (c.replaced.empty()) {
        r->variables.insert(r->variables.end(), c.targets.begin(), c.targets.end());
        return;
    }
    // Looking at replaced[0] is enough, since seclang_update_target accepts exactly one target to
    // replace. Only the first equal variable of the rule is found.
    auto at =
        std::find_if(r->variables.begin(), r->variables.end(),
                     [&](const seclang_variable& v) { return same_variable(v, c.replaced[0]); });
    if (at == r->variables.end()) {
        seclang_diag_add(rs, w, SECLANG_WARNING,
                         c.directive + ": rule " + std::to_string(r->id) +
                             " has no such target to replace");
        return;
    }
    // erase returns the position after the erased element, so the new targets take the old one's
    // place. Replacing B in A, B, C by X, Y leaves A, C with at on C, and the insert gives A, X,
    // Y, C.
    at = r->variables.erase(at);
    r->variables.insert(at, c.targets.begin(), c.targets.end());
}

bool has_action(const seclang_rule& r, seclang_action_id id)
{
    for (const seclang_action& a : r.actions)
        if (a.id == id)
            return true;
    return false;
}

// As ModSecurity v3.0.9 behaves (seen on its nginx connector): the update's disruptive action
// replaces the rule's, and an update without one leaves the rule passing; the rule's own
// status stays if it has one; transformations are added and t:none in an update is ignored;
// other single-valued actions are replaced and lists grow.
void update_actions(const seclang_change& c, seclang_rule* r)
{
    // This must come before the loop, which appends the update's own disruptive action; done
    // afterwards it would erase that one as well.
    r->actions.erase(
        std::remove_if(r->actions.begin(), r->actions.end(),
                       [](const seclang_action& a) { return seclang_action_disruptive(a.id); }),
        r->actions.end());
    // Read once before the loop, so a status the update itself adds does not count as the rule's
    // own during this call. It does for the next update of the same rule: after status:403 was
    // added by one, status:500 in a second is skipped.
    bool own_status = has_action(*r, SECLANG_ACT_STATUS);
    for (const seclang_action& a : c.actions) {
        if (a.id == SECLANG_ACT_STATUS && own_status)
            continue;
        if (a.id == SECLANG_ACT_T && seclang_iequals(a.value, "none"))
            continue;
        // seclang_update_action has already refused values that do not parse, hence the unchecked
        // result. Chain links must move along with their head.
        if (a.id == SECLANG_ACT_PHASE) {
            int32_t phase = r->phase;
            seclang_parse_phase(a.value, &phase);
            r->phase = phase;
            for (seclang_rule& link : r->chain)
                link.phase = phase;
        }
        // Disruptive actions are left out because the rule's own are gone already, and erasing
        // here could only hit one that this update has just appended.
        if (seclang_action_single(a.id) && !seclang_action_disruptive(a.id))
            r->actions.erase(
                std::remove_if(r->actions.begin(), r->actions.end(),
                               [&](const seclang_action& old) { return old.id == a.id; }),
                r->actions.end());
        r->actions.push_back(a);
    }
}

// Runs the changes in the order recorded, then compacts the rules. Removal only sets a flag at
// first, because c.loaded is compared with rule indices and these must not shift while changes are
// still being applied.
void apply_changes(seclang_ruleset* rs)
{
    std::vector<bool> removed(rs->rules.size(), false);
    for (const seclang_change& c : rs->changes) {
        seclang_where w{&c.file, c.line, 0, ""};
        int32_t matched = 0;
        int32_t later = 0;
        int64_t first_later = 0;
        for (size_t i = 0; i < rs->rules.size(); i++) {
            seclang_rule& r = rs->rules[i];
            // A rule removed by an earlier change no longer counts as a match, so a second removal
            // of the same id warns that it matches no rule.
            if (removed[i] || !picks(c, r))
                continue;
            matched++;
            // The increment runs only for rules past the boundary. With c.loaded at 2 and matches
            // at indices 1, 2 and 4, matched ends at 3, later at 2, and first_later is the id of
            // the rule at index 2.
            if (i >= c.loaded && later++ == 0)
                first_later = r.id;
            switch (c.kind) {
            case SECLANG_CHANGE_REMOVE:
                removed[i] = true;
                break;
            case SECLANG_CHANGE_UPDATE_TARGET:
                update_targets(rs, w, c, &r);
                break;
            case SECLANG_CHANGE_UPDATE_ACTION:
                update_actions(c, &r);
                break;
            }
        }
        if (matched == 0)
            seclang_diag_add(rs, w, SECLANG_WARNING,
                             c.directive + " " + c.shown + " matches no rule");
        else if (later > 0)
            seclang_diag_add(rs, w, SECLANG_WARNING,
                             c.directive + " " + c.shown + " also changes " +
                                 std::to_string(later) + " rule(s) loaded after it (first " +
                                 std::to_string(first_later) +
                                 "), as ModSecurity v3 does; v2 would not");
    }
    // Kept rules slide down in order. If the middle one of three is removed, index 2 moves to 1,
    // kept ends at 2 and the resize cuts off the moved-from tail.
    size_t kept = 0;
    for (size_t i = 0; i < rs->rules.size(); i++)
        if (!removed[i]) {
            // Moving a rule onto itself could leave its strings and vectors in an unspecified
            // state.
            if (kept != i)
                rs->rules[kept] = std::move(rs->rules[i]);
            kept++;
        }
    rs->rules.resize(kept);
    rs->changes.clear();
}

} // namespace

// Only checks and queues; no rule goes away before seclang_finish. Ids may be spread over several
// arguments, while a tag or msg is exactly one. A single bad piece drops the whole directive.
int seclang_remove(seclang_ruleset* rs, const seclang_where& w, int how,
                   const std::vector<std::string>& args)
{
    seclang_change c{};
    c.kind = SECLANG_CHANGE_REMOVE;
    c.by = how;
    c.directive = std::string("SecRuleRemoveBy") + by_name(how);
    if (args.empty() || (how != SECLANG_BY_ID && args.size() != 1)) {
        seclang_diag_add(rs, w, SECLANG_ERROR,
                         c.directive + (how == SECLANG_BY_ID ? " takes ids and ranges of ids"
                                                             : " takes one text"));
        return -1;
    }
    for (const std::string& a : args) {
        if (how == SECLANG_BY_ID && parse_ranges(rs, w, a, &c.ids) == -1)
            return -1;
        c.shown += (c.shown.empty() ? "" : " ") + a;
    }
    c.text = args[0];
    record(rs, w, std::move(c));
    return 0;
}

// The targets are parsed once here and copied into each matching rule later.
int seclang_update_target(seclang_ruleset* rs, const seclang_where& w, int how,
                          const std::vector<std::string>& args)
{
    seclang_change c{};
    c.kind = SECLANG_CHANGE_UPDATE_TARGET;
    c.by = how;
    c.directive = std::string("SecRuleUpdateTargetBy") + by_name(how);
    if (args.size() != 2 && args.size() != 3) {
        seclang_diag_add(rs, w, SECLANG_ERROR,
                         c.directive + " takes a rule, the targets and optionally the target "
                                       "they replace");
        return -1;
    }
    c.shown = args[0];
    c.text = args[0];
    if (how == SECLANG_BY_ID && parse_ranges(rs, w, args[0], &c.ids) == -1)
        return -1;
    if (seclang_parse_variables(rs, w, args[1], &c.targets) == -1)
        return -1;
    if (args.size() == 3) {
        if (seclang_parse_variables(rs, w, args[2], &c.replaced) == -1)
            return -1;
        // An empty list must be refused too, because update_targets reads an empty c.replaced as a
        // request to append.
        if (c.replaced.size() != 1) {
            seclang_diag_add(rs, w, SECLANG_ERROR, c.directive + " replaces one target at a time");
            return -1;
        }
    }
    record(rs, w, std::move(c));
    return 0;
}

int seclang_update_action(seclang_ruleset* rs, const seclang_where& w,
                          const std::vector<std::string>& args)
{
    seclang_change c{};
    c.kind = SECLANG_CHANGE_UPDATE_ACTION;
    c.by = SECLANG_BY_ID;
    c.directive = "SecRuleUpdateActionById";
    if (args.size() != 2) {
        seclang_diag_add(rs, w, SECLANG_ERROR, "SecRuleUpdateActionById takes an id and actions");
        return -1;
    }
    // The directive is reported and dropped, yet 0 is returned, so the caller does not see a
    // failure.
    if (args[0].find(':') != std::string::npos) {
        seclang_diag_add(rs, w, SECLANG_UNSUPPORTED,
                         "SecRuleUpdateActionById " + args[0] +
                             ": updating a rule further down a chain is not done");
        return 0;
    }
    seclang_id_range r{};
    if (seclang_parse_id(args[0], &r.first) == -1) {
        seclang_diag_add(rs, w, SECLANG_ERROR, "\"" + args[0] + "\" is not an id");
        return -1;
    }
    // A single id is stored as a range of one, so picks handles it like the ids of the other
    // directives.
    r.last = r.first;
    c.ids.push_back(r);
    c.shown = args[0];
    if (seclang_parse_actions(rs, w, args[1], &c.actions) == -1)
        return -1;
    // Digesting into a scratch set is done for the diagnostics alone. Errors have to surface here,
    // since digest_quietly discards them when the changed rule is digested at the end.
    seclang_actionset scratch{};
    seclang_actionset_clear(&scratch);
    int32_t phase = 0;
    for (const seclang_action& a : c.actions) {
        if (a.id == SECLANG_ACT_ID || a.id == SECLANG_ACT_CHAIN) {
            seclang_diag_add(rs, w, SECLANG_ERROR,
                             std::string(seclang_action_name(a.id)) + " cannot be updated");
            return -1;
        }
        if (a.id == SECLANG_ACT_PHASE && seclang_parse_phase(a.value, &phase) == -1) {
            seclang_diag_add(rs, w, SECLANG_ERROR, "phase:" + a.value + " is not a phase");
            return -1;
        }
        if (seclang_digest(rs, w, a, &scratch) == -1)
            return -1;
    }
    record(rs, w, std::move(c));
    return 0;
}

// Changes come first, so that the effective actions are built from the updated actions and phases
// and the skipAfter check sees only rules that remain. The result reflects the errors counted over
// the whole load, not just those found here.
int seclang_finish(seclang_ruleset* rs)
{
    if (rs->finished) // a second call would report the skipAfter targets again
        return rs->errors > 0 ? -1 : 0;
    apply_changes(rs);
    // Six entries let the phase number 1 to 5 serve as the index; entry 0 is not filled, so every
    // rule that is not a marker needs a phase in that range.
    seclang_actionset defaults[6];
    for (int phase = 1; phase <= 5; phase++) {
        seclang_actionset_clear(&defaults[phase]);
        digest_quietly(rs->defaults[phase].actions, &defaults[phase], false);
    }
    for (seclang_rule& r : rs->rules) {
        if (r.kind == SECLANG_RULE_MARKER)
            continue;
        const seclang_actionset& d = defaults[r.phase];
        // The rule starts from its phase's defaults, but written, status and redirect are reset,
        // so that after the digest a value there is known to be the rule's own. The other fields
        // stay inherited unless the rule's actions change them.
        r.eff = d;
        r.eff.written = SECLANG_DISRUPT_NONE;
        r.eff.status = 0;
        r.eff.redirect = seclang_text{};
        digest_quietly(r.actions, &r.eff, false);
        switch (r.eff.written) {
        case SECLANG_DISRUPT_NONE: // ModSecurity v3 does not inherit the default's action
            r.eff.disruptive = SECLANG_DISRUPT_PASS;
            break;
        // block takes over the default's decision. With a default of deny and status 403, a rule
        // with block alone ends as deny with 403, while one that also has status:404 keeps 404. A
        // default without a disruptive action makes it pass.
        case SECLANG_DISRUPT_BLOCK:
            r.eff.disruptive =
                d.disruptive == SECLANG_DISRUPT_NONE ? SECLANG_DISRUPT_PASS : d.disruptive;
            r.eff.allow_scope = d.allow_scope;
            if (r.eff.status == 0)
                r.eff.status = d.status;
            if (r.eff.redirect.raw.empty())
                r.eff.redirect = d.redirect;
            break;
        // The rule's own action stands, and the default's status and redirect are not filled in: a
        // deny without a status keeps 0 here.
        case SECLANG_DISRUPT_PASS:
        case SECLANG_DISRUPT_DENY:
        case SECLANG_DISRUPT_DROP:
        case SECLANG_DISRUPT_ALLOW:
        case SECLANG_DISRUPT_REDIRECT:
        case SECLANG_DISRUPT_PROXY:
            break;
        }
        // Links inherit only the transformations of the defaults for the head's phase. Their
        // disruptive action is forced to none, as the decision for the chain is held in the head.
        for (seclang_rule& link : r.chain) {
            seclang_actionset_clear(&link.eff);
            digest_quietly(rs->defaults[r.phase].actions, &link.eff, true);
            digest_quietly(link.actions, &link.eff, false);
            link.eff.disruptive = SECLANG_DISRUPT_NONE;
        }
    }
    // Needs the eff sets filled by the loop above. Only the skipAfter of rules in the main list is
    // checked, not that of chain links.
    for (size_t i = 0; i < rs->rules.size(); i++) {
        const seclang_rule& r = rs->rules[i];
        if (r.kind == SECLANG_RULE_MARKER || r.eff.skip_after.empty())
            continue;
        bool later = false;
        bool earlier = false;
        // A marker after the rule settles it even if one of the same name comes before. For a rule
        // at index 4, markers at 2 and 7 give no warning, a marker at 2 alone does.
        for (size_t j = 0; j < rs->rules.size(); j++)
            if (rs->rules[j].kind == SECLANG_RULE_MARKER && rs->rules[j].marker == r.eff.skip_after)
                (j > i ? later : earlier) = true;
        if (later)
            continue;
        seclang_where w{&r.file, r.line, r.id, ""};
        seclang_diag_add(
            rs, w, SECLANG_WARNING,
            "skipAfter:" + r.eff.skip_after +
                (earlier ? ": the marker comes before the rule" : ": no such SecMarker") +
                "; a match skips the rest of the phase");
    }
    // Each noted key leads to the one diagnostic shown for it. A count of 3 appends " (3 times;
    // the first is shown)", a count of 1 leaves the text alone.
    for (const auto& [key, index] : rs->noted) {
        int32_t n = rs->noted_count[key];
        if (n > 1)
            rs->diags[index].text += " (" + std::to_string(n) + " times; the first is shown)";
    }
    rs->noted.clear();
    rs->noted_count.clear();
    rs->finished = true;
    return rs->errors > 0 ? -1 : 0;
}
