// seclang_test.cpp: SecLang text to rule tables: every construct the CRS uses (one table of
// small rules and what they parse to), the lexer's edges, and SecDefaultAction merging.
// Errors, Include and the rule-changing directives are in seclang_load_test.cpp.
#include "seclang.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Rebuilds a parsed text from its parts, so a test can see where the parser split it. A literal
// part is copied as it is and a macro part is put back as %{NAME.key}, with the name taken from
// the variable table. The written %{tx.paranoia_level} therefore comes out as
// %{TX.paranoia_level}, while the key keeps its own case.
std::string text_of(const seclang_text& t)
{
    std::string s;
    for (const seclang_text_part& p : t.parts) {
        // A literal %{ that the parser did not take as a macro comes through here unchanged, so
        // "\$%{foo" reads back as "\$%{foo".
        if (!p.macro) {
            s += p.text;
            continue;
        }
        s += std::string("%{") + seclang_variable_name(p.variable);
        // A macro without a key gets no dot: %{remote_addr} becomes %{REMOTE_ADDR}, not
        // %{REMOTE_ADDR.}.
        if (!p.text.empty())
            s += "." + p.text;
        s += "}";
    }
    return s;
}

// Prints a variable list in its parsed order, joined with bars. The selector kinds are printed
// differently, so a regex selector taken for a plain key would show up as a mismatch:
// !REQUEST_COOKIES:/__utm/ must come out as !REQUEST_COOKIES:re(__utm), without its slashes.
// ctls_of uses it too, for the targets of a ctl.
std::string variables_of(const std::vector<seclang_variable>& vars)
{
    std::string s;
    for (const seclang_variable& v : vars) {
        if (!s.empty())
            s += "|";
        // The prefixes go before the name and outside the selector, as in the rule language: &
        // asks for the count and ! takes the variable out of the list.
        s += v.exclude ? "!" : "";
        s += v.count ? "&" : "";
        s += seclang_variable_name(v.id);
        // There is no default case, so a selector kind added to the enum without a case here would
        // print as the bare variable name, just like SECLANG_SEL_NONE.
        switch (v.selector) {
        case SECLANG_SEL_NONE:
            break;
        case SECLANG_SEL_KEY:
            s += ":" + v.key;
            break;
        case SECLANG_SEL_REGEX:
            s += ":re(" + v.key + ")";
            break;
        case SECLANG_SEL_XPATH:
            s += ":xpath(" + v.key + ")";
            break;
        }
    }
    return s;
}

// Gives the action's name as the rule language writes it. describe uses it twice, for the resolved
// action and for the one the rule text named.
const char* disruptive_name(seclang_disruptive d)
{
    switch (d) {
    case SECLANG_DISRUPT_NONE:
        return "none";
    case SECLANG_DISRUPT_PASS:
        return "pass";
    case SECLANG_DISRUPT_BLOCK:
        return "block";
    case SECLANG_DISRUPT_DENY:
        return "deny";
    case SECLANG_DISRUPT_DROP:
        return "drop";
    case SECLANG_DISRUPT_ALLOW:
        return "allow";
    case SECLANG_DISRUPT_REDIRECT:
        return "redirect";
    case SECLANG_DISRUPT_PROXY:
        return "proxy";
    }
    // Reached only for a value outside the enumerators above; "?" matches no item in the tables,
    // so such a value makes a case that lists the action fail.
    return "?";
}

// Prints setvar actions as op:COLLECTION.name=value, joined with bars in their parsed order. The
// sign of the written value moves into the op, so setvar:'tx.b=+5' reads add:TX.b=5 and
// setvar:tx.c=-%{tx.d} reads sub:TX.c=%{TX.d}.
std::string setvars_of(const std::vector<seclang_setvar>& list)
{
    std::string s;
    for (const seclang_setvar& v : list) {
        if (!s.empty())
            s += "|";
        // Whatever is not set, add or sub is printed as unset, so a further op would need its own
        // name here to be told apart.
        const char* op = v.op == SECLANG_SETVAR_SET   ? "set"
                         : v.op == SECLANG_SETVAR_ADD ? "add"
                         : v.op == SECLANG_SETVAR_SUB ? "sub"
                                                      : "unset";
        // The name goes through text_of because it may hold macros itself, as in
        // tx.%{rule.id}-OWASP_CRS.
        s += std::string(op) + ":" + seclang_variable_name(v.collection) + "." + text_of(v.name);
        // has_value keeps a bare setvar:tx.f, printed as set:TX.f, apart from one with an empty
        // value, which would be printed as set:TX.f= with nothing behind the sign.
        if (v.has_value)
            s += "=" + text_of(v.value);
    }
    return s;
}

// Prints ctl actions as name(...), with the ids or tag first, then the targets after a semicolon,
// then a number for the options that carry one. An example is
// ruleRemoveTargetById(942100;ARGS:password).
std::string ctls_of(const std::vector<seclang_ctl>& list)
{
    std::string s;
    for (const seclang_ctl& c : list) {
        if (!s.empty())
            s += "|";
        s += seclang_ctl_name(c.id);
        s += "(";
        // A single id is stored as a range whose ends are equal and prints as one number;
        // 920200-920299 prints both ends. Ranges of one ctl are written with nothing between them,
        // so a case with several ids in one ctl would be hard to read back.
        for (const seclang_id_range& r : c.ids) {
            s += std::to_string(r.first);
            if (r.last != r.first)
                s.append(1, '-').append(std::to_string(r.last));
        }
        if (!c.tag.empty())
            s += "tag=" + c.tag;
        if (!c.targets.empty())
            s += ";" + variables_of(c.targets);
        // The number is printed just for these options. For others, such as auditEngine and
        // auditLogParts, the brackets stay empty, so the table checks that they parse but not what
        // value they were given.
        if (c.id == SECLANG_CTL_RULE_ENGINE || c.id == SECLANG_CTL_REQUEST_BODY_ACCESS ||
            c.id == SECLANG_CTL_FORCE_REQUEST_BODY_VARIABLE ||
            c.id == SECLANG_CTL_REQUEST_BODY_PROCESSOR || c.id == SECLANG_CTL_REQUEST_BODY_LIMIT)
            s += "n=" + std::to_string(c.id == SECLANG_CTL_RULE_ENGINE ? c.engine : c.number);
        s += ")";
    }
    return s;
}

// Every field of one rule (or link) as "key=value" items; a case lists the items it expects.
std::vector<std::string> describe(const seclang_rule& r)
{
    // The items come from eff, the action set in which SecDefaultAction has been merged with the
    // rule's own actions. A default may stand after the rule it applies to, so a rule must be
    // described after seclang_finish and not between the load and the finish.
    const seclang_actionset& e = r.eff;
    std::vector<std::string> d;
    d.push_back("id=" + std::to_string(r.id));
    d.push_back("phase=" + std::to_string(r.phase));
    d.push_back("vars=" + variables_of(r.variables));
    // The raw argument is shown here and the split one under oparg. The space after the name is
    // printed even without an argument, which is why the tables expect "op=@detectSQLi " with a
    // blank at the end.
    d.push_back(std::string("op=") + (r.op.negated ? "!" : "") + "@" +
                seclang_operator_name(r.op.id) + " " + r.op.arg.raw);
    d.push_back("oparg=" + text_of(r.op.arg));
    // Adds one path item for each data file; a rule without data files has no path item at all,
    // while the other keys are present even when empty.
    for (const std::string& p : r.op.paths)
        d.push_back("path=" + p);
    // The order is part of the result, since transformations run one after another:
    // t=lowercase,urlDecode and t=urlDecode,lowercase are different items.
    std::string t;
    for (const std::string& x : e.transformations)
        t += (t.empty() ? "" : ",") + x;
    d.push_back("t=" + t);
    // This is the action after block and a missing action have been resolved, and written below is
    // what the rule text said. A rule with just nolog gives disruptive=pass and written=none;
    // block under a deny default gives disruptive=deny and written=block.
    d.push_back(std::string("disruptive=") + disruptive_name(e.disruptive));
    d.push_back(std::string("written=") + disruptive_name(e.written));
    // The scope is shown as a number: the tables expect 0 for a plain allow, 1 for allow:phase and
    // 2 for allow:request.
    d.push_back("allow=" + std::to_string(e.allow_scope));
    d.push_back("status=" + std::to_string(e.status));
    d.push_back("redirect=" + text_of(e.redirect));
    d.push_back(std::string("log=") + (e.log ? "1" : "0"));
    d.push_back(std::string("auditlog=") + (e.auditlog ? "1" : "0"));
    d.push_back(std::string("capture=") + (e.capture ? "1" : "0"));
    d.push_back(std::string("multimatch=") + (e.multi_match ? "1" : "0"));
    d.push_back(std::string("chain=") + (e.chain ? "1" : "0"));
    d.push_back("msg=" + text_of(e.msg));
    d.push_back("logdata=" + text_of(e.logdata));
    std::string tags;
    // Tags may hold commas, as in tag:'x,y', so they are joined with bars; with commas, one such
    // tag would look like two.
    for (const seclang_text& x : e.tags)
        tags += (tags.empty() ? "" : "|") + text_of(x);
    d.push_back("tags=" + tags);
    // A severity is stored as a number whichever way it was written: 'CRITICAL' gives 2 and
    // severity:5 gives 5.
    d.push_back("severity=" + std::to_string(e.severity));
    d.push_back("ver=" + e.ver);
    d.push_back("rev=" + e.rev);
    d.push_back("maturity=" + std::to_string(e.maturity));
    d.push_back("accuracy=" + std::to_string(e.accuracy));
    d.push_back("setvar=" + setvars_of(e.setvars));
    // expirevar shares the setvar structure, so its items also start with an op:
    // ip.reput_block_flag appears as set:IP.reput_block_flag, with the lifetime in the place of
    // the value.
    d.push_back("expirevar=" + setvars_of(e.expirevars));
    std::string ic;
    for (const seclang_initcol& c : e.initcols)
        ic += (ic.empty() ? "" : "|") + std::string(seclang_variable_name(c.collection)) + "=" +
              text_of(c.key);
    d.push_back("initcol=" + ic);
    d.push_back("setuid=" + text_of(e.setuid));
    d.push_back("setsid=" + text_of(e.setsid));
    d.push_back("skip=" + std::to_string(e.skip));
    d.push_back("skipafter=" + e.skip_after);
    d.push_back("ctl=" + ctls_of(e.ctls));
    // The starter holds its links in one flat list: a chain of three SecRules gives links=2 on the
    // starter, and the third rule is not nested inside the second.
    d.push_back("links=" + std::to_string(r.chain.size()));
    return d;
}

// A rule set together with the result of loading it. rc has no initial value, so load, or a test
// that does the steps itself, must set it before it is read.
struct loaded {
    seclang_ruleset rs;
    int rc;
};

// Runs the three steps in the order they depend on: init, then the text, then finish. The result
// is -1 when finish fails, and an error from the text is kept even when finish succeeds, so
// testing rc alone covers both. Diagnostics name the file t.conf.
void load(loaded* l, std::string_view text)
{
    seclang_init(&l->rs);
    l->rc = seclang_load_text(&l->rs, text, "t.conf");
    if (seclang_finish(&l->rs) == -1)
        l->rc = -1;
}

// Joins the diagnostics, one to a line, for the message of a failed assertion; without it a failed
// load would show nothing but the return code.
std::string all_diags(const seclang_ruleset& rs)
{
    std::string s;
    for (const seclang_diag& d : rs.diags)
        s += seclang_format_diag(d) + "\n";
    return s;
}

// Requires each wanted item to equal some item in have, whole and not as a prefix: "setvar="
// matches just an empty setvar list. Order does not matter and items that are not listed are not
// checked, so a case has to name whatever it means to protect.
void expect_items(const std::vector<std::string>& have, const std::vector<const char*>& want)
{
    for (const char* w : want) {
        bool found = false;
        // One side is a std::string, so this compares the characters and not the pointers.
        for (const std::string& h : have)
            found = found || h == w;
        std::string all;
        for (const std::string& h : have)
            all += "  " + h + "\n";
        // EXPECT rather than ASSERT lets the loop go on, so one run reports all the missing items
        // of a case.
        EXPECT_TRUE(found) << "missing " << w << "\nhave:\n" << all;
    }
}

// One row of the construct table: rule text and the items expected from it. An empty link0 means
// the chain is not looked at, not that the rule must have no chain.
struct construct_case {
    const char* name;
    const char* text;
    std::vector<const char*> rule;  // items of the first rule
    std::vector<const char*> link0; // items of its first chain link
};

// Each rule text is in the CRS's own style; the items are what the evaluator reads.
// clang-format off
const construct_case construct_cases[] = {
    {"variables: list, exclusion, regex and quoted selectors, xpath, count",
     "SecRule REQUEST_COOKIES|!REQUEST_COOKIES:/__utm/|REQUEST_COOKIES_NAMES|ARGS_NAMES|ARGS|"
     "XML:/* \"@rx a\" \"id:1,phase:2,pass\"",
     {"vars=REQUEST_COOKIES|!REQUEST_COOKIES:re(__utm)|REQUEST_COOKIES_NAMES|ARGS_NAMES|ARGS|"
      "XML:xpath(/*)"},
     {}},
    {"count and quoted regex key with escaped slashes, as in 980",
     "SecRule &TX:'/LEAKAGE\\\\\\/ERRORS/' \"@ge 1\" \"id:1,phase:5,pass\"",
     {"vars=&TX:re(LEAKAGE\\\\\\/ERRORS)", "op=@ge 1", "phase=5"},
     {}},
    {"header key, xpath attribute, case-insensitive names",
     "SecRule request_headers:User-Agent|XML://@* \"@pm a b\" \"id:1,pass\"",
     {"vars=REQUEST_HEADERS:User-Agent|XML:xpath(//@*)", "op=@pm a b", "phase=2"},
     {}},
    {"regex selector holding a bar",
     "SecRule ARGS:/^(a|b)$/|ARGS_GET \"@rx x\" \"id:1,pass\"",
     {"vars=ARGS:re(^(a|b)$)|ARGS_GET"},
     {}},
    {"negated operator, backslashes kept as written",
     "SecRule REQUEST_URI \"!@rx ^[\\\\\\\\/]\\\"x\" \"id:1,pass\"",
     {"op=!@rx ^[\\\\\\\\/]\\\"x"},
     {}},
    {"bare pattern means @rx", "SecRule ARGS attack \"id:1,pass\"", {"op=@rx attack"}, {}},
    {"empty operator string matches like an empty pattern",
     "SecRule ARGS \"\" \"id:1,pass\"",
     {"op=@rx "},
     {}},
    {"macro in an operator argument",
     "SecRule REQUEST_HEADERS:Content-Type \"!@rx ^%{tx.allowed_request_content_type}$\" "
     "\"id:1,pass\"",
     {"oparg=^%{TX.allowed_request_content_type}$"},
     {}},
    {"operator without argument", "SecRule ARGS \"@detectSQLi\" \"id:1,pass\"",
     {"op=@detectSQLi "}, {}},
    {"data file relative to the rule file",
     "SecRule ARGS \"@pmFromFile seclang_test.cpp\" \"id:1,pass\"",
     {"path=" TARNWALL_SOURCE_DIR "/tests/seclang_test.cpp"},
     {}},
    {"numeric operator with a macro",
     "SecRule &TX:x \"@lt %{tx.paranoia_level}\" \"id:1,pass\"",
     {"oparg=%{TX.paranoia_level}"},
     {}},
    {"actions of a typical CRS detection rule",
     "SecRule ARGS \"@rx a\" \\\n"
     "    \"id:942100,\\\n"
     "    phase:2,\\\n"
     "    block,\\\n"
     "    capture,\\\n"
     "    t:none,t:utf8toUnicode,t:urlDecodeUni,t:removeNulls,\\\n"
     "    msg:'SQL Injection Attack Detected via libinjection',\\\n"
     "    logdata:'Matched Data: %{TX.0} found within %{MATCHED_VAR_NAME}: %{MATCHED_VAR}',\\\n"
     "    tag:'application-multi',\\\n"
     "    tag:'OWASP_CRS/WEB_ATTACK/SQL_INJECTION',\\\n"
     "    ver:'OWASP_CRS/3.3.4',\\\n"
     "    rev:'2',\\\n"
     "    severity:'CRITICAL',\\\n"
     "    maturity:9,accuracy:8,\\\n"
     "    multiMatch,\\\n"
     "    setvar:'tx.sql_injection_score=+%{tx.critical_anomaly_score}',\\\n"
     "    setvar:'tx.%{rule.id}-OWASP_CRS/WEB_ATTACK/SQLI-%{MATCHED_VAR_NAME}=%{tx.0}'\"",
     {"id=942100", "written=block", "disruptive=pass", "capture=1", "multimatch=1",
      "t=utf8toUnicode,urlDecodeUni,removeNulls",
      "msg=SQL Injection Attack Detected via libinjection",
      "logdata=Matched Data: %{TX.0} found within %{MATCHED_VAR_NAME}: %{MATCHED_VAR}",
      "tags=application-multi|OWASP_CRS/WEB_ATTACK/SQL_INJECTION", "ver=OWASP_CRS/3.3.4",
      "rev=2", "severity=2", "maturity=9", "accuracy=8",
      "setvar=add:TX.sql_injection_score=%{TX.critical_anomaly_score}|set:TX.%{RULE.id}-"
      "OWASP_CRS/WEB_ATTACK/SQLI-%{MATCHED_VAR_NAME}=%{TX.0}"},
     {}},
    // ModSecurity v3 logs that message as prefix \'UP\' seen: the backslashes stay.
    {"quoted id, spaces after commas, escaped quote in msg",
     "SecRule ARGS \"@rx a\" \"id:'200000', phase:1, t:none,t:lowercase, pass, nolog, "
     "msg:'prefix \\'UP\\' seen'\"",
     {"id=200000", "phase=1", "t=lowercase", "log=0", "msg=prefix \\'UP\\' seen"},
     {}},
    {"comma inside a quoted value", "SecAction \"id:1,pass,msg:'a, b, c',tag:'x,y'\"",
     {"msg=a, b, c", "tags=x,y", "op=@unconditionalMatch ", "vars="},
     {}},
    {"setvar forms: set, add, sub, unset, bare, macro value",
     "SecAction \"id:1,pass,setvar:tx.a=1,setvar:'tx.b=+5',setvar:tx.c=-%{tx.d},"
     "setvar:!tx.e,setvar:tx.f,setvar:'ip.reput_block_reason=%{rule.msg}'\"",
     {"setvar=set:TX.a=1|add:TX.b=5|sub:TX.c=%{TX.d}|unset:TX.e|set:TX.f|set:IP.reput_block_"
      "reason=%{RULE.msg}"},
     {}},
    {"persistent collections: initcol, expirevar, setuid, setsid",
     "SecAction \"id:1,phase:1,pass,initcol:global=global,"
     "initcol:ip=%{remote_addr}_%{tx.ua_hash},"
     "expirevar:'ip.reput_block_flag=%{tx.reput_block_duration}',setuid:%{ARGS.user},"
     "setsid:%{REQUEST_COOKIES.sid}\"",
     {"initcol=GLOBAL=global|IP=%{REMOTE_ADDR}_%{TX.ua_hash}",
      "expirevar=set:IP.reput_block_flag=%{TX.reput_block_duration}", "setuid=%{ARGS.user}",
      "setsid=%{REQUEST_COOKIES.sid}"},
     {}},
    {"phase names", "SecAction \"id:1,phase:request,pass\"", {"phase=2"}, {}},
    {"phase logging", "SecAction \"id:1,phase:logging,pass\"", {"phase=5"}, {}},
    {"phase response", "SecAction \"id:1,phase:response,pass\"", {"phase=4"}, {}},
    {"severity by number", "SecAction \"id:1,severity:5,pass\"", {"severity=5"}, {}},
    {"deny with status", "SecAction \"id:1,deny,status:403\"",
     {"disruptive=deny", "status=403"}, {}},
    {"drop", "SecAction \"id:1,drop\"", {"disruptive=drop"}, {}},
    {"allow", "SecAction \"id:1,allow\"", {"disruptive=allow", "allow=0"}, {}},
    {"allow:phase", "SecAction \"id:1,allow:phase\"", {"disruptive=allow", "allow=1"}, {}},
    {"allow:request", "SecAction \"id:1,allow:request\"", {"disruptive=allow", "allow=2"}, {}},
    {"redirect with a macro", "SecAction \"id:1,redirect:'http://x/?id=%{rule.id}'\"",
     {"disruptive=redirect", "redirect=http://x/?id=%{RULE.id}"}, {}},
    {"the last disruptive action wins", "SecAction \"id:1,deny,pass\"",
     {"disruptive=pass", "written=pass"}, {}},
    {"no disruptive action passes", "SecAction \"id:1,nolog\"",
     {"disruptive=pass", "written=none", "log=0", "auditlog=1"}, {}},
    {"skip and skipAfter",
     "SecRule TX:p \"@lt 1\" \"id:1,phase:1,pass,nolog,skip:2,skipAfter:END-X\"\nSecMarker "
     "END-X",
     {"skip=2", "skipafter=END-X"},
     {}},
    {"logging flags", "SecAction \"id:1,pass,nolog,noauditlog,log,auditlog,nolog\"",
     {"log=0", "auditlog=1"}, {}},
    {"ctl forms the CRS uses",
     "SecAction \"id:1,pass,ctl:ruleRemoveById=920100,ctl:ruleRemoveById=920200-920299,"
     "ctl:ruleRemoveTargetById=942100;ARGS:password,"
     "ctl:ruleRemoveTargetByTag=attack-sqli;REQUEST_COOKIES:/^wp-/,"
     "ctl:ruleRemoveByTag=attack-injection-php,ctl:ruleEngine=DetectionOnly,"
     "ctl:requestBodyAccess=Off,ctl:forceRequestBodyVariable=On,"
     "ctl:requestBodyProcessor=JSON,ctl:requestBodyLimit=1000,ctl:auditEngine=Off,"
     "ctl:auditLogParts=-E\"",
     {"ctl=ruleRemoveById(920100)|ruleRemoveById(920200-920299)|ruleRemoveTargetById(942100;"
      "ARGS:password)|ruleRemoveTargetByTag(tag=attack-sqli;REQUEST_COOKIES:re(^wp-))|"
      "ruleRemoveByTag(tag=attack-injection-php)|ruleEngine(n=3)|requestBodyAccess(n=0)|"
      "forceRequestBodyVariable(n=1)|requestBodyProcessor(n=3)|requestBodyLimit(n=1000)|"
      "auditEngine()|auditLogParts()"},
     {}},
    {"chain: the starter owns the next SecRules; links keep their own actions",
     "SecRule REQUEST_METHOD \"@streq POST\" \"id:1,phase:2,deny,status:403,chain\"\n"
     "    SecRule REQUEST_HEADERS:Content-Length \"!@rx ^\\d+$\" \"t:none,chain\"\n"
     "        SecRule &ARGS \"@eq 0\" \"t:lowercase,capture,setvar:tx.x=1\"",
     {"id=1", "chain=1", "links=2", "disruptive=deny", "status=403"},
     {"id=0", "phase=2", "vars=REQUEST_HEADERS:Content-Length", "chain=1", "disruptive=none"}},
    {"a comment ending in a backslash does not swallow the next line",
     "# a comment \\\nSecAction \"id:7,pass\"",
     {"id=7"},
     {}},
    // ModSecurity v3 logs the backslash, the line end and the blanks of such a value.
    {"a continuation inside a quoted value stays in it",
     "SecAction \"id:1,pass,msg:'a \\\n  b'\"",
     {"msg=a \\\n  b"},
     {}},
    {"a continuation inside an operator argument stays in it",
     "SecRule ARGS \"@rx \\\n  a\\\nb\" \"id:1,pass\"",
     {"op=@rx a\\\nb"},
     {}},
    {"blanks after the continuation backslash", "SecAction \"id:1,\\  \n pass,nolog\"",
     {"log=0"}, {}},
    {"CRLF line ends", "SecAction \\\r\n \"id:1,pass,nolog\"\r\n", {"log=0"}, {}},
    {"a %{ that names no variable stays text",
     "SecRule ARGS \"@rx \\$%{foo\" \"id:1,pass\"",
     {"oparg=\\$%{foo"},
     {}},
};
// clang-format on

TEST(SeclangParse, Constructs)
{
    for (const construct_case& tc : construct_cases) {
        // The rows share the assertions below, so the row's name is needed to tell which one
        // failed.
        SCOPED_TRACE(tc.name);
        loaded l;
        // The steps of load are repeated here because the file name matters: @pmFromFile looks for
        // its file beside the rule file. With the name set to tests/t.conf under the source
        // directory, seclang_test.cpp must resolve to tests/seclang_test.cpp there.
        seclang_init(&l.rs);
        std::string name = std::string(TARNWALL_SOURCE_DIR) + "/tests/t.conf";
        l.rc = seclang_load_text(&l.rs, tc.text, name);
        // finish is called before rc is tested, so the message holds the diagnostics of both
        // steps. A failed ASSERT leaves the whole test, so the rows after a text that does not
        // load are not run.
        ASSERT_EQ(0, seclang_finish(&l.rs)) << all_diags(l.rs);
        ASSERT_EQ(0, l.rc);
        ASSERT_FALSE(l.rs.rules.empty());
        // Only the first entry is described; a row may put a SecMarker or chain links after it,
        // but the rule under test has to come first.
        const seclang_rule& r = l.rs.rules[0];
        expect_items(describe(r), tc.rule);
        // A link has values of its own to check: in the chain row it has id=0, takes phase=2 from
        // its starter, and shows disruptive=none where a starter without an action would show
        // pass.
        if (!tc.link0.empty()) {
            ASSERT_FALSE(r.chain.empty());
            expect_items(describe(r.chain[0]), tc.link0);
        }
    }
}

// Five directives must give four entries in rules: the second SecRule goes into its starter's
// chain, and the marker takes a place between the two SecActions.
TEST(SeclangParse, ChainLinksAreNotRulesOfTheirOwn)
{
    loaded l;
    load(&l, "SecRule ARGS \"@rx a\" \"id:1,chain\"\nSecRule ARGS \"@rx b\" \"t:none\"\n"
             "SecAction \"id:2,pass\"\nSecMarker END\nSecAction \"id:3,pass\"");
    ASSERT_EQ(0, l.rc) << all_diags(l.rs);
    // An ASSERT, because the lines below index up to rules[3]. A link kept as a rule of its own
    // would make this 5.
    ASSERT_EQ(4u, l.rs.rules.size());
    EXPECT_EQ(1, l.rs.rules[0].id);
    EXPECT_EQ(1u, l.rs.rules[0].chain.size());
    EXPECT_EQ("b", l.rs.rules[0].chain[0].op.arg.raw);
    EXPECT_EQ(2, l.rs.rules[1].id);
    // The marker stays at its position among the rules, which is what gives a skipAfter that names
    // it a place to continue from.
    EXPECT_EQ(SECLANG_RULE_MARKER, l.rs.rules[2].kind);
    EXPECT_EQ("END", l.rs.rules[2].marker);
    EXPECT_EQ(3, l.rs.rules[3].id);
    // Lines are counted from 1, and the lines used by the link and the marker count too, although
    // the link has no entry of its own in rules.
    EXPECT_EQ(5, l.rs.rules[3].line);
}

TEST(SeclangParse, ConfigurationDirectives)
{
    loaded l;
    load(&l, "SecRuleEngine DetectionOnly\n"
             "SecRequestBodyAccess On\n"
             "SecRequestBodyLimit 13107200\n"
             "SecRequestBodyNoFilesLimit 131072\n"
             "SecRequestBodyInMemoryLimit 131072\n"
             "SecRequestBodyLimitAction ProcessPartial\n"
             "SecRequestBodyJsonDepthLimit 512\n"
             "SecArgumentsLimit 1000\n"
             "SecComponentSignature \"OWASP_CRS/3.3.4\"\n"
             "SecCollectionTimeout 600\n"
             "SecAuditEngine RelevantOnly\n"
             "SecStatusEngine On\n");
    // Directives that are not used leave a diagnostic but are no error, so the result stays 0
    // although diags is not empty.
    ASSERT_EQ(0, l.rc) << all_diags(l.rs);
    const seclang_ruleset& rs = l.rs;
    EXPECT_EQ(SECLANG_ENGINE_DETECTION_ONLY, rs.engine);
    EXPECT_EQ(1, rs.body.access);
    EXPECT_EQ(13107200, rs.body.limit);
    EXPECT_EQ(131072, rs.body.no_files_limit);
    EXPECT_EQ(131072, rs.body.in_memory_limit);
    // The action is stored as a number; ProcessPartial reads back as 2.
    EXPECT_EQ(2, rs.body.limit_action);
    EXPECT_EQ(512, rs.body.json_depth_limit);
    EXPECT_EQ(1000, rs.body.arguments_limit);
    ASSERT_EQ(1u, rs.component_signatures.size());
    EXPECT_EQ("OWASP_CRS/3.3.4", rs.component_signatures[0]);
    EXPECT_EQ(600, rs.collection_timeout);
    // Exactly two, so a diagnostic for one of the ten directives that are used would fail here as
    // well.
    ASSERT_EQ(2u, rs.diags.size());
    EXPECT_EQ("t.conf:11: not used: SecAuditEngine: the audit log is not written",
              seclang_format_diag(rs.diags[0]));
    EXPECT_EQ(SECLANG_NOT_USED, rs.diags[1].kind);
    EXPECT_EQ(12, rs.diags[1].line);

    // A rule set without these directives must show that they were not given. The engine has its
    // own UNSET value and the body settings hold -1, which cannot be confused with an access
    // setting of 0 or 1.
    loaded unset;
    load(&unset, "SecAction \"id:1,pass\"");
    EXPECT_EQ(SECLANG_ENGINE_UNSET, unset.rs.engine);
    EXPECT_EQ(-1, unset.rs.body.access);
    EXPECT_EQ(-1, unset.rs.body.limit);
}

// One row of the SecDefaultAction table. The rule under test must have id 10, since the test finds
// it by id and not by position.
struct default_case {
    const char* name;
    const char* text;
    std::vector<const char*> rule; // items of the rule with id 10
};

// clang-format off
const default_case default_cases[] = {
    {"the CRS's defaults: block resolves to pass, logging on",
     "SecDefaultAction \"phase:1,log,auditlog,pass\"\n"
     "SecDefaultAction \"phase:2,log,auditlog,pass\"\n"
     "SecRule ARGS \"@rx a\" \"id:10,phase:2,block,t:none\"",
     {"written=block", "disruptive=pass", "log=1", "auditlog=1"}},
    {"block takes the default's action and status",
     "SecDefaultAction \"phase:2,log,deny,status:406\"\n"
     "SecRule ARGS \"@rx a\" \"id:10,phase:2,block\"",
     {"disruptive=deny", "status=406"}},
    {"the rule's own status wins over the default's",
     "SecDefaultAction \"phase:2,log,deny,status:406\"\n"
     "SecRule ARGS \"@rx a\" \"id:10,block,status:418\"",
     {"disruptive=deny", "status=418"}},
    {"without block the default's disruptive action is not inherited",
     "SecDefaultAction \"phase:2,log,deny,status:406\"\n"
     "SecRule ARGS \"@rx a\" \"id:10,phase:2\"",
     {"disruptive=pass", "status=0"}},
    {"the rule's own disruptive action wins",
     "SecDefaultAction \"phase:2,log,deny\"\nSecRule ARGS \"@rx a\" \"id:10,pass\"",
     {"disruptive=pass"}},
    {"defaults apply by the rule's phase only",
     "SecDefaultAction \"phase:1,nolog,deny\"\nSecRule ARGS \"@rx a\" \"id:10,phase:2,block\"",
     {"disruptive=pass", "log=1"}},
    {"no phase in SecDefaultAction means phase 2",
     "SecDefaultAction \"nolog,deny\"\nSecRule ARGS \"@rx a\" \"id:10,block\"",
     {"disruptive=deny", "log=0"}},
    {"inherited transformations come first; the rule's nolog wins",
     "SecDefaultAction \"phase:2,log,pass,t:lowercase\"\n"
     "SecRule ARGS \"@rx a\" \"id:10,t:urlDecode,nolog\"",
     {"t=lowercase,urlDecode", "log=0"}},
    {"t:none drops the inherited transformations",
     "SecDefaultAction \"phase:2,log,pass,t:lowercase\"\n"
     "SecRule ARGS \"@rx a\" \"id:10,t:none,t:urlDecode\"",
     {"t=urlDecode"}},
    {"lists add up, default first",
     "SecDefaultAction \"phase:2,log,pass,tag:'site',setvar:tx.a=1\"\n"
     "SecRule ARGS \"@rx a\" \"id:10,tag:'rule',setvar:tx.b=2\"",
     {"tags=site|rule", "setvar=set:TX.a=1|set:TX.b=2"}},
    {"a default given after the rule still applies to it (ModSecurity v3)",
     "SecRule ARGS \"@rx a\" \"id:10,block\"\nSecDefaultAction \"phase:2,log,drop\"",
     {"disruptive=drop"}},
};
// clang-format on

TEST(SeclangParse, DefaultActions)
{
    for (const default_case& tc : default_cases) {
        SCOPED_TRACE(tc.name);
        loaded l;
        // Rows here name no data files, so the plain t.conf name that load uses is enough.
        load(&l, tc.text);
        ASSERT_EQ(0, l.rc) << all_diags(l.rs);
        // The finished rule is read, after the merge. With a default of deny,status:406, a rule
        // with block gets deny and 406; adding status:418 to the rule keeps deny but gives 418;
        // leaving out block gives pass and status 0.
        const seclang_rule* r = seclang_find_rule(&l.rs, 10);
        ASSERT_NE(nullptr, r);
        expect_items(describe(*r), tc.rule);
    }
}

// A link takes the default's transformations, put before its own, but not the default's setvar.
// Were a counting setvar such as tx.a=+1 copied to the links too, a chain of two rules would add 2
// instead of 1.
TEST(SeclangParse, DefaultTransformationsReachChainLinks)
{
    loaded l;
    load(&l, "SecDefaultAction \"phase:2,log,pass,t:lowercase,setvar:tx.a=1\"\n"
             "SecRule ARGS \"@rx a\" \"id:10,chain\"\nSecRule ARGS \"@rx b\" \"t:trim\"");
    ASSERT_EQ(0, l.rc) << all_diags(l.rs);
    ASSERT_EQ(1u, l.rs.rules[0].chain.size());
    // The chain runs the default's other actions once, through its starter.
    expect_items(describe(l.rs.rules[0].chain[0]), {"t=lowercase,trim", "setvar="});
    // The setvar that is absent from the link has to be here on the starter; without this line, a
    // merge that lost it altogether would pass.
    expect_items(describe(l.rs.rules[0]), {"setvar=set:TX.a=1"});
}

// Fixes the order of the parts: file and line, then the rule id if there is one, then the kind,
// then the message.
TEST(SeclangParse, DiagnosticFormat)
{
    seclang_diag d{"rules/a.conf", 12, 942100, SECLANG_WARNING, "something"};
    EXPECT_EQ("rules/a.conf:12: id 942100: warning: something", seclang_format_diag(d));
    // 0 stands for a diagnostic that belongs to no rule, and the whole "id ..." part must go, not
    // print as "id 0".
    d.rule_id = 0;
    d.kind = SECLANG_UNSUPPORTED;
    EXPECT_EQ("rules/a.conf:12: unsupported: something", seclang_format_diag(d));
}

// The loop walks the ids by number from 1 to SECLANG_OP_WITHIN, so they must have no gaps, and an
// operator placed after SECLANG_OP_WITHIN in the enum would go untested until the bound is moved.
TEST(SeclangParse, OperatorTable)
{
    // Every name round-trips, case-insensitively; the CRS's own operators are flagged.
    for (int i = 1; i <= SECLANG_OP_WITHIN; i++) {
        auto id = static_cast<seclang_operator_id>(i);
        // A copy, so that the change to upper case does not touch the table's name. The inner cast
        // below is needed because toupper is defined just for unsigned char values and EOF, and a
        // plain char may be negative.
        std::string upper = seclang_operator_name(id);
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(id, seclang_operator_lookup(upper)) << upper;
    }
    EXPECT_TRUE(seclang_operator_crs_used(SECLANG_OP_PM_FROM_FILE));
    EXPECT_TRUE(seclang_operator_crs_used(SECLANG_OP_VALIDATE_BYTE_RANGE));
    EXPECT_FALSE(seclang_operator_crs_used(SECLANG_OP_VERIFY_CC));
    EXPECT_FALSE(seclang_operator_supported(SECLANG_OP_RBL));
    // A name must match as a whole: "rxx" starts with the known rx and still finds nothing.
    EXPECT_EQ(SECLANG_OP_NONE, seclang_operator_lookup("rxx"));
    // The lookup ignores case but returns the table's spelling, so what was written as
    // URLDECODEUNI becomes urlDecodeUni.
    EXPECT_STREQ("urlDecodeUni", seclang_transformation_lookup("URLDECODEUNI"));
    EXPECT_EQ(nullptr, seclang_transformation_lookup("urlDecodeUnix"));
}

} // namespace
