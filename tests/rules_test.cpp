// rules_test.cpp: the evaluator on small rule sets. Where the reference engine is installed,
// each set runs on both and the rules that logged must agree with their msg and logdata
// texts (argument and cookie parsing, JSON naming, macros, setvar, capture, chains, skips,
// ctl); the rest checks what the reference cannot show (engine modes, the arena's bound,
// the multipart processor's limits and choices, per-request allocation).
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "modsec_tx_peer.hpp"
#include "printable.hpp"
#include "rulematch.hpp"
#include "rules.hpp"
#include "rules_view.hpp"

namespace
{

// What one request produced, in a form that both engines can be brought to, so a plain comparison
// of the fields tells whether they agree.
struct outcome {
    // True only for a refusal that took effect: under DetectionOnly a matching deny rule logs and
    // this stays false.
    bool disrupted;
    // The status of the refusal, for example 418 for status:418; EngineModes expects 0 when
    // nothing was refused.
    int status;
    // Sorted so that the order of logging plays no part in a comparison. A rule that logs twice
    // keeps both lines, so a difference in number still shows.
    std::vector<std::string> logged; // "id|msg|data", sorted
};

// Owns one rule set from text to verdicts: load parses, compiles and sets up a transaction, run
// evaluates one request on it, and the destructor gives back what load made. The same transaction
// serves successive runs, so the tests also see whether one request leaves anything behind for the
// next.
class evaluator
{
  public:
    evaluator() = default;
    // Copying is ruled out because two objects would then release the same program and
    // transaction.
    evaluator(const evaluator&) = delete;
    evaluator& operator=(const evaluator&) = delete;
    ~evaluator()
    {
        // The transaction goes first, since it was set up on program_ and refers to it. The
        // destructor also runs after a load that failed halfway, which is why both members start
        // out zeroed.
        rules_tx_release(&tx_);
        rules_release(&program_);
    }
    // Returns false at the first step that fails: parsing, finishing, compiling or setting up the
    // transaction. The arena is 1 MiB unless the caller asks for another size. Call it once per
    // object: nothing here releases an earlier program, so the tests make a new evaluator for each
    // rule set.
    bool load(const std::string& text, int64_t arena = 1 << 20,
              const rules_compile_options& options = {})
    {
        seclang_init(&rs_);
        // The text comes from memory. The path is the name that diagnostics cite, as the expected
        // "/tmp/c.conf:2:" in CompileReportsWhatItCannotRun shows. seclang_finish comes after the
        // last text and before compiling.
        if (seclang_load_text(&rs_, text, "/tmp/rules_test.conf") != 0 || seclang_finish(&rs_) != 0)
            return false;
        std::string error;
        if (rules_compile_with(&program_, &rs_, options, &diags_, &error) != 0) {
            // A compile error puts its text into the test report here, because the caller learns
            // no more than false.
            ADD_FAILURE() << error;
            return false;
        }
        // The transaction is set up last, as it takes the finished program and the size of the
        // arena that bounds each request.
        return rules_tx_init(&tx_, &program_, arena) == 0;
    }
    // Evaluates one request and copies the verdict and the logged lines into strings of their own,
    // because the next evaluation reuses the transaction. What outcome leaves out, such as
    // arena_exhausted or the variables, is read through tx() before the next run.
    outcome run(const peer::tx_request& r)
    {
        // The view presents the request in the form the evaluator takes, and it lives until the
        // results have been copied.
        rules_view view(r);
        rules_evaluate(&tx_, view.get());
        outcome o{tx_.result.disrupted != 0, tx_.result.status, {}};
        for (int32_t i = 0; i < tx_.result.match_count; i++) {
            const rules_match& m = tx_.result.matches[i];
            // The match list also holds rules that matched without logging, such as nolog ones.
            // They are dropped, since the comparison is about logged rules.
            if (m.log == 0)
                continue;
            std::string line = std::to_string(m.id);
            line.push_back('|');
            // The text is taken by its length, so a zero byte inside it does not cut the line
            // short.
            line.append(m.msg, static_cast<size_t>(m.msg_length)); // logged as it is
            line.push_back('|');
            // Logdata goes through the escaping before it is compared, while msg is compared byte
            // for byte. The reference side appends both as its peer delivers them, so a change to
            // the escaping shows up as a disagreement.
            line.append(logdata_escaped(
                std::string_view(m.logdata, static_cast<size_t>(m.logdata_length))));
            o.logged.push_back(line);
        }
        // Compares as text, so "10|" sorts before "2|". That does no harm, because reference()
        // sorts in the same way.
        std::sort(o.logged.begin(), o.logged.end());
        return o;
    }
    // Gives the state of the last run, which the next run overwrites. It is not const because
    // tests hand it straight to rules_evaluate.
    rules_tx* tx()
    {
        return &tx_;
    }
    // For reading what compiling decided, such as group_count or phase1_refuses. It is const:
    // DetectorHookDecides has to cast to change a hook.
    const rules_program* program()
    {
        return &program_;
    }

  private:
    // Has no initial value here: seclang_init in load fills it before its first use.
    seclang_ruleset rs_;
    std::vector<seclang_diag> diags_;
    // The braces zero the program, so the destructor has a defined value to release when load
    // stopped before compiling.
    rules_program program_{};
    rules_tx tx_{};
};

// Runs the request on the reference engine and writes its result as evaluator::run does,
// "id|msg|data" and sorted. The two layouts must change together, or each case would seem to
// disagree. The engine must have been loaded first.
outcome reference(peer::modsec_tx* m, const peer::tx_request& r)
{
    peer::tx_outcome t = m->run(r);
    outcome o{t.disrupted, t.status, {}};
    for (const peer::tx_logged& l : t.logged) {
        std::string line = std::to_string(l.id);
        line.push_back('|');
        line.append(l.msg);
        line.push_back('|');
        line.append(l.data);
        o.logged.push_back(line);
    }
    std::sort(o.logged.begin(), o.logged.end());
    return o;
}

// Puts each line on a row of its own, indented by four spaces, for failure messages. An empty list
// gives an empty string, so the message then shows just the heading.
std::string joined(const std::vector<std::string>& v)
{
    std::string s;
    for (const std::string& x : v) {
        s.append("\n    ");
        s.append(x);
    }
    return s;
}

// A GET with a Host header, followed by the extra headers in the order given. A repeated name
// stays two headers, which the cookie cases use to send two Cookie lines.
peer::tx_request get(const char* uri, std::vector<std::pair<std::string, std::string>> extra = {})
{
    peer::tx_request r{"GET", uri, "1.1", {{"Host", "www.example.com"}}, ""};
    for (auto& h : extra)
        r.headers.push_back(h);
    return r;
}

// The body is a C string, so it ends at its first zero byte. A test that needs zero bytes assigns
// r.body afterwards and corrects Content-Length itself.
peer::tx_request post(const char* uri, const char* type, const char* body)
{
    peer::tx_request r{"POST", uri, "1.1", {{"Host", "www.example.com"}}, body};
    r.headers.emplace_back("Content-Type", type);
    // Content-Length has to stay the last header added, because MultipartEdgeCases rewrites it
    // through headers.back().
    r.headers.emplace_back("Content-Length", std::to_string(r.body.size()));
    return r;
}

// The tail of an action list, joined to its neighbours as adjacent string literals: the rule
// writes "id:3,phase:1, before it and the closing quote after it. With pass the later rules still
// run, and the log line shows which variable matched and with what value.
#define LOG_VAR "pass,log,msg:'%{MATCHED_VAR_NAME}',logdata:'%{MATCHED_VAR}'"

// One rule set with the requests to try on it. Both engines load the rules once and then take the
// requests in order, so a variable or an exclusion that outlived its request would show as a
// difference.
struct rule_set_case {
    const char* name;
    // Appended to prelude, so its ids must stay clear of 200001. A rule may log or refuse as it
    // likes: verdict, status and log are all compared.
    const char* rules; // after "SecRuleEngine On" and the JSON switch
    std::vector<peer::tx_request> requests;
};

// clang-format off
const std::vector<rule_set_case> rule_set_cases = {
    {"request line pieces and query arguments",
     "SecRule REQUEST_URI|REQUEST_URI_RAW|REQUEST_FILENAME|REQUEST_BASENAME|QUERY_STRING|REQUEST_LINE|REQUEST_METHOD|REQUEST_PROTOCOL \"@rx ^\" \"id:1,phase:1,multiMatch," LOG_VAR "\"\n"
     "SecRule REQUEST_URI \"@rx ^\" \"id:2,phase:1," LOG_VAR "\"\n"
     "SecRule REQUEST_FILENAME \"@rx ^\" \"id:3,phase:1," LOG_VAR "\"\n"
     "SecRule REQUEST_BASENAME \"@rx ^\" \"id:4,phase:1," LOG_VAR "\"\n"
     "SecRule QUERY_STRING \"@rx ^\" \"id:5,phase:1," LOG_VAR "\"\n"
     "SecRule REQUEST_LINE \"@rx ^\" \"id:6,phase:1," LOG_VAR "\"\n"
     "SecRule &ARGS \"@ge 0\" \"id:7,phase:1," LOG_VAR "\"\n"
     "SecRule &ARGS_GET:x \"@ge 0\" \"id:8,phase:1," LOG_VAR "\"\n"
     "SecRule &ARGS_NAMES:/^$/ \"@ge 0\" \"id:9,phase:1," LOG_VAR "\"\n"
     "SecRule ARGS:q \"@rx ^\" \"id:10,phase:1," LOG_VAR "\"\n"
     "SecRule ARGS_GET_NAMES:Q \"@rx ^\" \"id:11,phase:1," LOG_VAR "\"\n"
     "SecRule &URLENCODED_ERROR \"@ge 0\" \"id:12,phase:1," LOG_VAR "\"\n"
     "SecRule ARGS:y \"@rx ^$\" \"id:13,phase:1," LOG_VAR "\"\n"
     "SecRule ARGS:b \"@rx ^\" \"id:14,phase:2," LOG_VAR "\"\n",
     {get("/a%2fb/c%20d.php?x=1&y&=z&&q=%41+b%zz&x=2"), get("/"), get("/dir/?&&"),
      get("http://www.example.com/abs/p.html?q=1"), get("/x?a=%u0041&b=%"), get("/a\\b?q=%2541")}},
    {"headers and cookies",
     "SecRule &REQUEST_COOKIES \"@ge 0\" \"id:1,phase:1," LOG_VAR "\"\n"
     "SecRule &REQUEST_COOKIES_NAMES \"@ge 0\" \"id:2,phase:1," LOG_VAR "\"\n"
     "SecRule REQUEST_COOKIES:a \"@rx ^\" \"id:3,phase:1," LOG_VAR "\"\n"
     "SecRule REQUEST_COOKIES:b \"@rx ^\" \"id:4,phase:1," LOG_VAR "\"\n"
     "SecRule REQUEST_COOKIES:D \"@rx ^\" \"id:5,phase:1," LOG_VAR "\"\n"
     "SecRule REQUEST_COOKIES:y \"@rx ^\" \"id:6,phase:1," LOG_VAR "\"\n"
     "SecRule &REQUEST_COOKIES_NAMES:/^\\s/ \"@ge 0\" \"id:7,phase:1," LOG_VAR "\"\n"
     "SecRule &REQUEST_HEADERS:Cookie \"@ge 0\" \"id:8,phase:1," LOG_VAR "\"\n"
     "SecRule REQUEST_HEADERS:x-TEST \"@rx ^\" \"id:9,phase:1," LOG_VAR "\"\n"
     "SecRule REQUEST_HEADERS_NAMES:/^x-t/ \"@rx ^\" \"id:10,phase:1," LOG_VAR "\"\n"
     "SecRule REQUEST_COOKIES|!REQUEST_COOKIES:/^[a-x]/ \"@rx ^\" \"id:11,phase:1," LOG_VAR "\"\n",
     {get("/", {{"Cookie", " a=1; b; =c;  d=e=f ; "}, {"X-Test", "v"}}),
      get("/", {{"Cookie", "x=1;y=2"}, {"Cookie", "a=3"}}),
      get("/", {{"Cookie", "single"}}),
      get("/", {{"Cookie", "a=1;;b=2; "}}),
      get("/", {{"Cookie", ";"}}),
      get("/", {{"Cookie", "y=%41%20;z=<x>"}})}},
    {"JSON bodies",
     "SecRule &ARGS \"@ge 0\" \"id:1,phase:2," LOG_VAR "\"\n"
     "SecRule &ARGS_POST \"@ge 0\" \"id:2,phase:2," LOG_VAR "\"\n"
     "SecRule ARGS:json.a \"@rx ^\" \"id:3,phase:2," LOG_VAR "\"\n"
     "SecRule ARGS:json.c.d.array_2.e \"@rx ^\" \"id:4,phase:2," LOG_VAR "\"\n"
     "SecRule ARGS:json.empty-key \"@rx ^\" \"id:5,phase:2," LOG_VAR "\"\n"
     "SecRule ARGS:json.array_0 \"@rx ^\" \"id:6,phase:2," LOG_VAR "\"\n"
     "SecRule ARGS:json \"@rx ^\" \"id:7,phase:2," LOG_VAR "\"\n"
     "SecRule REQBODY_ERROR \"@rx ^\" \"id:8,phase:2,pass,log,msg:'%{REQBODY_PROCESSOR}',logdata:'%{MATCHED_VAR}'\"\n"
     "SecRule &ARGS_NAMES:/^json\\.f\\./ \"@ge 0\" \"id:9,phase:2," LOG_VAR "\"\n"
     "SecRule ARGS:json.f.array_0.array_1 \"@rx ^\" \"id:10,phase:2," LOG_VAR "\"\n"
     "SecRule ARGS:json.array_1.k \"@rx ^\" \"id:11,phase:2," LOG_VAR "\"\n"
     "SecRule ARGS:json.ka \"@rx ^\" \"id:12,phase:2," LOG_VAR "\"\n"
     "SecRule ARGS:json.n \"@rx ^\" \"id:13,phase:2," LOG_VAR "\"\n"
     "SecRule REQUEST_BODY \"@rx ^\" \"id:14,phase:2,pass,log,msg:'body'\"\n",
     {post("/api", "application/json", R"J({"a":"b","c":{"d":[1,"x",{"e":true}],"":null},"f":[[1,2]],"g":1.5e3})J"),
      post("/api", "application/json", R"J({"":"v","kA":"\u00e9\n\ud83d\ude00","n":-0.5})J"),
      post("/api", "application/json", R"J([1,{"k":"2"},[3]])J"),
      post("/api", "application/json", R"J("str")J"),
      post("/api", "application/json", R"J({"a":"b",)J"),
      post("/api", "application/json", ""),
      post("/api", "application/json", R"J({"a":"b"} {"c":1})J"),
      post("/api", "application/json", "{\"a\":\"\xc3\xa9\xed\xa0\x80\xf4\x90\x80\x80\xc0\xaf\"}"),
      post("/api", "application/json", "{\"a\xff\":\"b\"}"),
      post("/api", "application/json", "{\"a\":\"\xc3\"}"),
      post("/api", "application/json", "{\"a\":\"x\x7f\x01\"}"),
      post("/api", "application/json; charset=utf-8", R"J({"a":[{"b":[{"c":"d"}]},{"e":"f"}],"g":"h"})J")}},
    {"URL-encoded and other bodies",
     "SecRule &ARGS_POST \"@ge 0\" \"id:1,phase:2," LOG_VAR "\"\n"
     "SecRule ARGS_POST:c \"@rx ^\" \"id:2,phase:2," LOG_VAR "\"\n"
     "SecRule ARGS:b \"@rx ^\" \"id:3,phase:2," LOG_VAR "\"\n"
     "SecRule REQUEST_BODY \"@rx ^\" \"id:4,phase:2," LOG_VAR "\"\n"
     "SecRule &REQBODY_ERROR \"@ge 0\" \"id:5,phase:2," LOG_VAR "\"\n"
     "SecRule &REQBODY_PROCESSOR \"@ge 0\" \"id:6,phase:2," LOG_VAR "\"\n"
     "SecRule &ARGS_GET \"@ge 0\" \"id:7,phase:2," LOG_VAR "\"\n"
     "SecRule REQUEST_HEADERS:Content-Type \"@rx ^\" \"id:8,phase:1," LOG_VAR "\"\n",
     {post("/f?g=1", "application/x-www-form-urlencoded", "a=1&b=%zz&c=x+y%21"),
      post("/f", "Application/X-WWW-Form-Urlencoded; charset=utf-8", "c=1&d=2&d=3&&"),
      post("/f", "text/plain", "a=1&b=2"),
      post("/f", "application/x-www-form-urlencoded", "")}},
    {"body limit, refused",
     "SecRequestBodyLimit 16\nSecRequestBodyLimitAction Reject\n"
     "SecRule INBOUND_DATA_ERROR \"@eq 1\" \"id:1,phase:2,pass,log,msg:'over'\"\n"
     "SecRule ARGS:a \"@rx ^\" \"id:2,phase:2," LOG_VAR "\"\n",
     {post("/f", "application/x-www-form-urlencoded", "a=123456789012345678"),
      post("/f", "application/x-www-form-urlencoded", "a=1234")}},
    {"body limit, partly read",
     "SecRequestBodyLimit 16\nSecRequestBodyLimitAction ProcessPartial\n"
     "SecRule INBOUND_DATA_ERROR \"@eq 1\" \"id:1,phase:2,pass,log,msg:'over'\"\n"
     "SecRule ARGS:a \"@rx ^\" \"id:2,phase:2," LOG_VAR "\"\n",
     {post("/f", "application/x-www-form-urlencoded", "a=123456789012345678"),
      post("/f", "application/x-www-form-urlencoded", "a=1234")}},
    {"allow, drop and deny statuses",
     "SecRule ARGS:allow \"@streq phase\" \"id:1,phase:1,allow:phase,log,msg:'allow phase'\"\n"
     "SecRule ARGS:allow \"@streq request\" \"id:2,phase:1,allow:request,log,msg:'allow request'\"\n"
     "SecRule ARGS:allow \"@streq all\" \"id:3,phase:1,allow,log,msg:'allow'\"\n"
     "SecAction \"id:4,phase:1,pass,log,msg:'phase one'\"\n"
     "SecRule ARGS:drop \"@streq 1\" \"id:5,phase:2,drop,log,msg:'drop'\"\n"
     "SecRule ARGS:deny \"@streq 1\" \"id:6,phase:2,deny,log,msg:'deny'\"\n"
     "SecAction \"id:7,phase:2,pass,log,msg:'phase two'\"\n",
     {get("/?allow=phase&deny=1"), get("/?allow=request&deny=1"), get("/?allow=all&deny=1"),
      get("/?drop=1"), get("/?deny=1")}},
    {"macros, setvar and capture",
     "SecAction \"id:1,phase:1,pass,nolog,setvar:tx.Mixed=1,setvar:tx.a=5,setvar:tx.a=+3,setvar:tx.b=-2,setvar:'tx.c=x %{tx.a} y',setvar:tx.d=7,setvar:!tx.d,setvar:tx.e\"\n"
     "SecRule TX:/^MI/ \"@rx ^\" \"id:2,phase:1,pass,log,msg:'%{MATCHED_VAR_NAME}',logdata:'%{TX.A} %{tx.b} %{tx.c} [%{tx.d}] %{tx.e} %{request_headers.x-a} %{ARGS.q} [%{tx.nothere}]'\"\n"
     "SecRule &TX:d \"@eq 0\" \"id:3,phase:1," LOG_VAR "\"\n"
     "SecRule ARGS:q \"@rx (f)(x)?(o)\" \"id:4,phase:1,pass,log,capture,msg:'%{tx.0}|%{tx.1}|%{tx.2}|%{tx.3}',logdata:'%{MATCHED_VAR}'\"\n"
     "SecRule ARGS:q \"@pm BaR zzz\" \"id:5,phase:1,pass,log,capture,msg:'%{tx.0}',logdata:'%{MATCHED_VAR}'\"\n"
     "SecRule TX:a \"@eq %{tx.a}\" \"id:6,phase:1," LOG_VAR "\"\n"
     "SecRule REQUEST_HEADERS:X-A \"@within %{tx.c} hv\" \"id:7,phase:1," LOG_VAR "\"\n"
     "SecRule ARGS:q \"@rx ^%{tx.c}\" \"id:8,phase:1," LOG_VAR "\"\n"
     "SecRule ARGS \"@rx .\" \"id:9,phase:1,pass,nolog,setvar:tx.count=+1\"\n"
     "SecRule TX:count \"@rx ^\" \"id:10,phase:1," LOG_VAR "\"\n",
     {get("/?q=fxo", {{"X-a", "hv"}}), get("/?q=x%208%20yfoo&r=xxbar", {{"X-a", "hv"}}),
      get("/?q=barfo&r=1&s=2")}},
    {"chains, skips and markers",
     "SecRule ARGS \"@rx a\" \"id:1,phase:1,pass,nolog,chain,setvar:tx.started=+1\"\n"
     "  SecRule ARGS \"@rx nothere\" \"t:none\"\n"
     "SecRule TX:started \"@rx ^\" \"id:2,phase:1," LOG_VAR "\"\n"
     "SecRule ARGS:x \"@rx ^a\" \"id:3,phase:1,pass,log,msg:'%{MATCHED_VAR}',chain\"\n"
     "  SecRule MATCHED_VAR \"@rx b$\" \"chain\"\n"
     "    SecRule ARGS:y \"@streq 2\" \"setvar:tx.chain=%{MATCHED_VAR}\"\n"
     "SecRule TX:chain \"@rx ^\" \"id:4,phase:1," LOG_VAR "\"\n"
     "SecRule ARGS:skip \"@streq 1\" \"id:5,phase:1,pass,nolog,skipAfter:END_A\"\n"
     "SecAction \"id:6,phase:1,pass,log,msg:'not skipped'\"\n"
     "SecMarker END_A\n"
     "SecRule ARGS:skip \"@streq 2\" \"id:7,phase:1,pass,nolog,skip:1\"\n"
     "SecAction \"id:8,phase:1,pass,log,msg:'eight'\"\n"
     "SecAction \"id:9,phase:1,pass,log,msg:'nine'\"\n"
     "SecRule ARGS:skip \"@streq 3\" \"id:10,phase:1,pass,nolog,skipAfter:NOWHERE\"\n"
     "SecAction \"id:11,phase:1,pass,log,msg:'eleven'\"\n"
     "SecAction \"id:12,phase:2,pass,log,msg:'phase two'\"\n",
     {get("/?x=ab&y=2"), get("/?x=ab&y=3&skip=1"), get("/?skip=2"), get("/?skip=3&a=a")}},
    // The MATCHED_* variables of rules that match and do not log, read by later rules before
    // a rule that does not match empties them: one and more than eight in a row, counts and
    // plain values, into the next phase. (Where a logging rule follows a logging chain whose
    // link read MATCHED_VARS_NAMES, the reference had emptied MATCHED_VARS before the next
    // reader, and we had not, before this engine held matches back too: the cases stay
    // clear of that.)
    {"matched variables carried to later rules",
     "SecAction \"id:1,phase:1,pass,nolog,setvar:tx.level=1\"\n"
     "SecRule TX:level \"@lt 2\" \"id:2,phase:1,pass,nolog\"\n"
     "SecRule &TX:missing \"@eq 0\" \"id:3,phase:1,pass,nolog\"\n"
     "SecRule ARGS:a \"@rx .\" \"id:4,phase:1,pass,log,msg:'%{MATCHED_VAR_NAME}',logdata:'%{MATCHED_VARS_NAMES}',chain\"\n"
     "  SecRule MATCHED_VARS_NAMES \"@rx ^TX:level$\" \"setvar:tx.seen=%{MATCHED_VAR}\"\n"
     "SecRule TX:seen \"@rx ^\" \"id:5,phase:1," LOG_VAR "\"\n",
     {get("/?a=x"), get("/?b=y")}},
    {"more matched variables than the engine holds back",
     "SecAction \"id:1,phase:1,pass,nolog,setvar:tx.level=1\"\n"
     "SecRule TX:level \"@lt 2\" \"id:6,phase:1,pass,nolog\"\n"
     "SecRule TX:level \"@lt 3\" \"id:7,phase:1,pass,nolog\"\n"
     "SecRule &TX:level \"@eq 1\" \"id:8,phase:1,pass,nolog\"\n"
     "SecRule TX:level \"@lt 4\" \"id:9,phase:1,pass,nolog\"\n"
     "SecRule TX:level \"@lt 5\" \"id:10,phase:1,pass,nolog\"\n"
     "SecRule TX:level \"@lt 6\" \"id:11,phase:1,pass,nolog\"\n"
     "SecRule TX:level \"@lt 7\" \"id:12,phase:1,pass,nolog\"\n"
     "SecRule TX:level \"@lt 8\" \"id:13,phase:1,pass,nolog\"\n"
     "SecRule TX:level \"@lt 9\" \"id:14,phase:1,pass,nolog\"\n"
     "SecRule TX:level \"@eq 1\" \"id:15,phase:1,pass,nolog,chain\"\n"
     "  SecRule &MATCHED_VARS \"@gt 8\" \"setvar:tx.many=%{MATCHED_VARS_NAMES}\"\n"
     "SecRule TX:many \"@rx ^\" \"id:16,phase:1," LOG_VAR "\"\n"
     "SecRule TX:level \"@lt 2\" \"id:17,phase:1,pass,nolog\"\n"
     "SecRule TX:level \"@gt 5\" \"id:18,phase:1,pass,nolog\"\n"
     "SecRule ARGS:a \"@rx .\" \"id:19,phase:1,pass,nolog,chain\"\n"
     "  SecRule &MATCHED_VARS \"@eq 1\" \"setvar:tx.fresh=%{MATCHED_VAR_NAME}\"\n"
     "SecRule TX:fresh \"@rx ^\" \"id:20,phase:1," LOG_VAR "\"\n"
     "SecRule TX:level \"@lt 2\" \"id:21,phase:1,pass,nolog\"\n"
     "SecRule &MATCHED_VARS \"@ge 0\" \"id:22,phase:2,pass,log,msg:'%{MATCHED_VAR_NAME}',logdata:'%{MATCHED_VAR}'\"\n",
     {get("/?a=x"), get("/?b=y")}},
    {"ctl and exclusions",
     "SecRule ARGS:off \"@streq id\" \"id:1,phase:1,pass,nolog,ctl:ruleRemoveById=10-11\"\n"
     "SecRule ARGS:off \"@streq tag\" \"id:2,phase:1,pass,nolog,ctl:ruleRemoveByTag=group-a\"\n"
     "SecRule ARGS:off \"@streq target\" \"id:3,phase:1,pass,nolog,ctl:ruleRemoveTargetById=12;ARGS:bar\"\n"
     "SecRule ARGS:off \"@streq tagtarget\" \"id:4,phase:1,pass,nolog,ctl:ruleRemoveTargetByTag=group-b;ARGS\"\n"
     "SecRule ARGS:off \"@streq engine\" \"id:5,phase:1,pass,nolog,ctl:ruleEngine=DetectionOnly\"\n"
     "SecRule ARGS:off \"@streq json\" \"id:6,phase:1,pass,nolog,ctl:requestBodyProcessor=JSON\"\n"
     "SecRule ARGS:off \"@streq all\" \"id:7,phase:1,pass,nolog,ctl:ruleEngine=Off\"\n"
     "SecAction \"id:10,phase:1,pass,log,msg:'ten'\"\n"
     "SecAction \"id:11,phase:2,pass,log,msg:'eleven',tag:'group-a'\"\n"
     "SecRule ARGS|!ARGS:FOO \"@rx ^bar$\" \"id:12,phase:1,pass,log,tag:'group-b'," LOG_VAR "\"\n"
     "SecRule ARGS:/^ba/ \"@rx ^\" \"id:13,phase:1,pass,log,tag:'group-b'," LOG_VAR "\"\n"
     "SecRule &ARGS_POST \"@ge 1\" \"id:14,phase:2," LOG_VAR "\"\n"
     "SecRule ARGS:deny \"@streq 1\" \"id:15,phase:2,deny,status:406,log,msg:'denied'\"\n"
     "SecAction \"id:16,phase:2,pass,log,msg:'after the deny'\"\n",
     {get("/?off=id&bar=bar"), get("/?off=tag&foo=bar"), get("/?off=target&bar=bar&Bar=bar"),
      get("/?off=tagtarget&bar=1"), get("/?off=engine&deny=1"), get("/?off=all&deny=1"),
      get("/?deny=1&bar=bar"), post("/?off=json", "text/plain", R"J({"p":1})J")}},
    {"transformations and operators",
     "SecRule ARGS:a \"@rx <script>\" \"id:1,phase:1,t:none,t:urlDecodeUni,t:htmlEntityDecode,t:lowercase," LOG_VAR "\"\n"
     "SecRule ARGS:a \"@contains script\" \"id:2,phase:1,t:none,t:urlDecodeUni,t:htmlEntityDecode,t:lowercase," LOG_VAR "\"\n"
     "SecRule ARGS:a \"@rx ^.{3}$\" \"id:3,phase:1,t:length," LOG_VAR "\"\n"
     "SecRule ARGS:b \"!@rx ^[0-9]+$\" \"id:4,phase:1," LOG_VAR "\"\n"
     "SecRule ARGS:b \"@validateByteRange 48-57\" \"id:5,phase:1," LOG_VAR "\"\n"
     "SecRule REQUEST_URI \"@validateUrlEncoding\" \"id:6,phase:1," LOG_VAR "\"\n"
     "SecRule ARGS \"@validateUtf8Encoding\" \"id:7,phase:1," LOG_VAR "\"\n"
     "SecRule REMOTE_ADDR \"@ipMatch 127.0.0.0/8\" \"id:8,phase:1," LOG_VAR "\"\n"
     "SecRule ARGS:c \"@pmFromFile /usr/share/modsecurity-crs/rules/unix-shell.data\" \"id:9,phase:1,capture,pass,log,msg:'%{tx.0}'\"\n"
     "SecRule ARGS:b \"@gt 10\" \"id:10,phase:1," LOG_VAR "\"\n"
     "SecRule ARGS:a \"@streq 0\" \"id:11,phase:1,t:length," LOG_VAR "\"\n"
     "SecRule ARGS:a \"!@rx ^x\" \"id:12,phase:1,t:lowercase," LOG_VAR "\"\n",
     {get("/?a=%253Cscript%253E&b=12&c=/etc/passwd"), get("/?a=%26lt%3BSCRIPT%26gt%3B&b=x1&c=ok"),
      get("/?a=%C0%AF%zz&b=5"), get("/?a=%u003cscript%u003e"), get("/?a=&b=")}},
    {"TX variables by the program's index and by expanded names: case, unset, captures",
     "SecAction \"id:1,phase:1,pass,nolog,setvar:tx.Alpha=1,setvar:'tx.beta_%{REQUEST_METHOD}=2'\"\n"
     "SecRule TX:ALPHA \"@eq 1\" \"id:2,phase:1,pass,log,msg:'%{tx.alpha} %{tx.BETA_get}'\"\n"
     "SecRule TX:beta_GET \"@eq 2\" \"id:3,phase:1,pass,log,setvar:!tx.alpha,setvar:tx.gamma=3\"\n"
     "SecRule &TX:alpha \"@eq 0\" \"id:4,phase:1,pass,log,msg:'%{tx.gamma}',setvar:tx.alpha=+5\"\n"
     "SecRule TX:Alpha \"@eq 5\" \"id:5,phase:1,pass,log,msg:'%{tx.alpha} %{tx.gamma}'\"\n"
     "SecRule ARGS \"@rx ^(a)(b)?\" \"id:6,phase:1,capture,pass,log,setvar:'tx.c_%{tx.1}=%{tx.0}'\"\n"
     "SecRule TX:c_a \"@rx ^\" \"id:7,phase:1,pass,log,msg:'%{tx.c_a} %{tx.0} %{tx.2}'\"\n"
     "SecRule TX:/^C_/ \"@rx ^\" \"id:8,phase:1," LOG_VAR "\"\n"
     "SecRule TX:/^gam/ \"@eq 3\" \"id:9,phase:1,pass,log,setvar:!tx.gamma\"\n"
     "SecRule &TX:gamma \"@eq 0\" \"id:10,phase:1,pass,log,msg:'%{tx.alpha}'\"\n",
     {get("/?x=ab"), get("/?x=a&y=abc"), get("/"), get("/?x=zz")}},
    {"the detector's operators: TX.0 and the matched variable",
     "SecAction \"id:1,phase:1,pass,nolog,setvar:tx.0=unset\"\n"
     "SecRule ARGS \"@detectXSS\" \"id:2,phase:1,capture,pass,log,msg:'%{tx.0}',logdata:'%{MATCHED_VAR_NAME}=%{MATCHED_VAR}'\"\n"
     "SecRule ARGS \"@detectSQLi\" \"id:3,phase:1,capture,pass,log,msg:'%{tx.0}',logdata:'%{MATCHED_VAR_NAME}=%{MATCHED_VAR}'\"\n",
     {get("/?a=%3Cscript%3Ealert(1)%3C/script%3E"), get("/?id=1%20UNION%20SELECT%20password%20FROM%20users"),
      get("/?a=1%27%20or%20%271%27=%271&b=hello")}},
};
// clang-format on

const char* prelude =
    "SecRuleEngine On\nSecRequestBodyAccess On\n"
    "SecRule REQUEST_HEADERS:Content-Type \"^application/json\" "
    "\"id:200001,phase:1,t:none,t:lowercase,pass,nolog,ctl:requestBodyProcessor=JSON\"\n";

// Loads each rule set into both engines and sends both the same requests. The expected values come
// from the reference at run time, so the cases state none, and a new case needs rules that the
// reference accepts.
TEST(Rules, AgreesWithTheReferenceOnSmallRuleSets)
{
    for (const rule_set_case& tc : rule_set_cases) {
        SCOPED_TRACE(tc.name);
        std::string text(prelude);
        text.append(tc.rules);
        // Made anew for each case, so no rule of an earlier set is still loaded.
        peer::modsec_tx ref;
        std::string why;
        if (!ref.load(text, &why)) {
            // Only a missing engine skips the test. Any other load error fails it, so a rule text
            // that the reference rejects cannot pass unnoticed as a skip.
            if (why.find("not installed") != std::string::npos)
                GTEST_SKIP() << why;
            // FAIL leaves the whole test, so the cases after this one are not run either.
            FAIL() << why;
        }
        evaluator ours;
        rules_compile_options o{};
        o.group_min = 1; // every @rx and @pm through a group, however small the set
        ASSERT_TRUE(ours.load(text, 1 << 20, o));
        // Both engines are kept between these requests. "/?skip=2" is thus evaluated after
        // "/?x=ab&y=3&skip=1" with no reload between them.
        for (const peer::tx_request& r : tc.requests) {
            SCOPED_TRACE(r.uri);
            outcome want = reference(&ref, r);
            outcome got = ours.run(r);
            // Verdict, status and log are checked on their own, without stopping, so one failure
            // report shows how all three compare.
            EXPECT_EQ(want.disrupted, got.disrupted);
            EXPECT_EQ(want.status, got.status);
            EXPECT_EQ(want.logged, got.logged)
                << "reference:" << joined(want.logged) << "\nours:" << joined(got.logged);
        }
    }
}

} // namespace

namespace
{

// A setting of SecRuleEngine and what the same three rules must then do. The expected status and
// rule id follow from disrupted: 418 and 2, or 0 and 0.
struct mode_case {
    const char* name;
    const char* engine; // SecRuleEngine argument, "" for none
    bool disrupted;
    // Counts log lines, not matches: a rule that refuses counts too when it carries log.
    int logged; // rules that logged
};

// Key patterns that are one word select by comparison, not PCRE2: each verdict must be the
// one PCRE2 gives the pattern (caseless, as key selectors compile), and patterns that are
// more than a word must stay with PCRE2.
TEST(Rules, KeyPatternWordsSelectAsPcre2Does)
{
    // A pattern with the way of comparing that rules_regex_literal must choose for it.
    struct pattern_case {
        const char* pattern;
        int mode;
    };
    // Tails that can match nothing add no condition, so they fall away: "^a-b*.*" asks no more
    // than a key starting with "a-". In "ab+" the b is needed and may repeat, in "a.b" the dot
    // stands for a character, and "^abc$" also fixes the end, so these three stay with PCRE2.
    const pattern_case patterns[] = {
        {"__utm",                             RULES_LITERAL_CONTAINS},
        {"^header_name_",                     RULES_LITERAL_PREFIX  },
        {"paramcounter_.*",                   RULES_LITERAL_CONTAINS},
        {"MULTIPART_HEADERS_CONTENT_TYPES_*", RULES_LITERAL_CONTAINS},
        {"^a-b*.*",                           RULES_LITERAL_PREFIX  },
        {"^",                                 RULES_LITERAL_PREFIX  },
        {"",                                  RULES_LITERAL_CONTAINS},
        {"S?DW[a-f0-9]+",                     RULES_LITERAL_NONE    },
        {"^abc$",                             RULES_LITERAL_NONE    },
        {"ab+",                               RULES_LITERAL_NONE    },
        {"a.b",                               RULES_LITERAL_NONE    },
        {"ab**",                              RULES_LITERAL_NONE    },
        {"a|b",                               RULES_LITERAL_NONE    },
        {"*",                                 RULES_LITERAL_NONE    },
    };
    // Near misses for the patterns above: "_utm" is one underscore short of "__utm",
    // "x-header_name_" has the word but not at the start, and "ba-b" does the same for "a-". Other
    // keys differ in case, hold a newline or are empty.
    const char* keys[] = {"",
                          "__utma",
                          "x__UTMz",
                          "_utm",
                          "header_name_host",
                          "x-header_name_",
                          "HEADER_NAME_",
                          "paramcounter_",
                          "a_paramcounter",
                          "multipart_headers_content_types",
                          "MULTIPART_HEADERS_CONTENT_TYPE",
                          "a-",
                          "A-BBB\nx",
                          "ba-b",
                          "\n__utm"};
    for (const pattern_case& pc : patterns) {
        SCOPED_TRACE(pc.pattern);
        std::string word;
        // Returns the mode and, for the modes that compare, fills in the word. The word is used
        // below only after NONE has been ruled out.
        int mode = rules_regex_literal(pc.pattern, &word);
        EXPECT_EQ(pc.mode, mode);
        // With NONE there is no word to compare with. Some of these patterns would not compile
        // either: "*" has nothing to repeat.
        if (mode == RULES_LITERAL_NONE)
            continue;
        int code = 0;
        PCRE2_SIZE offset = 0;
        // DOTALL lets a dot cross the newline in "A-BBB\nx". MULTILINE is left out, so ^ means the
        // start of the key and not the start of a line within it.
        pcre2_code* re =
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pc.pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_CASELESS | PCRE2_DOTALL, &code, &offset, nullptr);
        ASSERT_NE(nullptr, re);
        // Sized from the pattern and reused for each key, since only the return code matters here.
        pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
        for (const char* key : keys) {
            SCOPED_TRACE(key);
            auto n = static_cast<int32_t>(std::strlen(key));
            // Zero or more means a match and negative values mean none, so >= 0 turns PCRE2's code
            // into the yes or no that the comparison gives.
            bool want = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(key), static_cast<size_t>(n),
                                    0, 0, md, nullptr) >= 0;
            // Checks mode and word together: a right mode with a word one letter too long would
            // fail on "MULTIPART_HEADERS_CONTENT_TYPE" or a similar near miss.
            EXPECT_EQ(want, rules_literal_selects(mode, word.data(),
                                                  static_cast<int32_t>(word.size()), key, n));
        }
        pcre2_match_data_free(md);
        pcre2_code_free(re);
    }
}

// One request that makes rule 2 match, tried under each mode. With On, rules 1 and 2 log and the
// refusal in phase 1 keeps rule 3 of phase 2 from running: two lines. With DetectionOnly nothing
// is refused, so rule 3 runs as well: three lines. With Off none do.
TEST(Rules, EngineModes)
{
    const mode_case cases[] = {
        {"on",               "On",            true,  2},
        {"detection only",   "DetectionOnly", false, 3},
        {"off",              "Off",           false, 0},
        {"unset runs as on", "",              true,  2},
    };
    for (const mode_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string text;
        // An empty name leaves the directive out altogether, which is what the "unset" case is
        // about.
        if (tc.engine[0] != 0) {
            text.append("SecRuleEngine ");
            text.append(tc.engine);
            text.push_back('\n');
        }
        text.append("SecAction \"id:1,phase:1,pass,log\"\n"
                    "SecRule ARGS:a \"@streq x\" \"id:2,phase:1,deny,status:418,log\"\n"
                    "SecAction \"id:3,phase:2,pass,log\"\n");
        evaluator e;
        ASSERT_TRUE(e.load(text));
        outcome o = e.run(get("/?a=x"));
        EXPECT_EQ(tc.disrupted, o.disrupted);
        EXPECT_EQ(tc.disrupted ? 418 : 0, o.status);
        EXPECT_EQ(tc.logged, static_cast<int>(o.logged.size()));
        // The result names the rule that refused. In detection only it stays 0, although rule 2
        // matched and logged.
        EXPECT_EQ(tc.disrupted ? 2 : 0, e.tx()->result.rule_id);
    }
}

// The rule gives no status of its own, so the 302 comes from the redirect action. The capture puts
// "word" into tx.1 before the URL is expanded, and the result must carry the expanded text.
TEST(Rules, RedirectTakesItsExpandedUrlAndA3xxStatus)
{
    evaluator e;
    ASSERT_TRUE(e.load("SecRuleEngine On\n"
                       "SecRule ARGS:a \"@rx ^(\\w+)$\" "
                       "\"id:1,phase:1,capture,redirect:'http://block.example/?why=%{tx.1}'\"\n"));
    outcome o = e.run(get("/?a=word"));
    EXPECT_TRUE(o.disrupted);
    EXPECT_EQ(302, o.status);
    const rules_result& r = e.tx()->result;
    EXPECT_EQ(SECLANG_DISRUPT_REDIRECT, r.action);
    // The URL is read by its length, not up to a zero byte.
    EXPECT_EQ("http://block.example/?why=word", std::string(r.redirect, r.redirect_length));
}

// The arena bounds a request: a body that needs more than it is left partly unread, said so,
// and nothing is written past it.
TEST(Rules, ArenaExhaustionIsReportedNotOverrun)
{
    // The rule transforms each argument, so the arena has to hold more than the parsed body.
    evaluator e;
    ASSERT_TRUE(e.load("SecRuleEngine On\nSecRequestBodyAccess On\n"
                       "SecRule ARGS \"@rx zzz\" \"id:1,phase:2,t:urlDecodeUni,pass,log\"\n",
                       256 << 10));
    std::string body;
    // Adds pairs such as "k0=v%20v&" until the body has 200,000 bytes, which makes about 16,000
    // arguments with different names. Their number, more than their bytes, is what 256 KiB cannot
    // hold.
    for (int i = 0; body.size() < 200000; i++) {
        body.append("k");
        body.append(std::to_string(i));
        body.append("=v%20v&");
    }
    body.append("last=zzz");
    // Only the flag is checked for this request. Whether "last=zzz" at the very end was reached is
    // left open, since the body is cut where the arena ends.
    outcome o = e.run(post("/f", "application/x-www-form-urlencoded", body.c_str()));
    EXPECT_EQ(1, e.tx()->result.arena_exhausted);
    // and the next request starts again from an empty arena
    o = e.run(get("/?a=zzz"));
    // The flag belongs to one request, so it must be back at 0. The rule of phase 2 logs once for
    // "zzz", which shows that arguments are read in full again.
    EXPECT_EQ(0, e.tx()->result.arena_exhausted);
    EXPECT_EQ(1u, o.logged.size());
}

// ---- Multipart bodies: what the reference cannot show (the arena, our limits, our choices) ----

std::string multipart_fields(int count, int value_bytes)
{
    // Builds a body with the boundary "b" and count fields named f0, f1 and so on, each holding
    // value_bytes times the letter v. A count of 0 leaves just the closing boundary. With 4000
    // fields of 20 bytes the text comes to about 299,000 bytes, more than the 262,144 of the small
    // arena used below.
    std::string body;
    for (int i = 0; i < count; i++) {
        body.append("--b\r\nContent-Disposition: form-data; name=\"f");
        body.append(std::to_string(i));
        body.append("\"\r\n\r\n");
        body.append(std::string(static_cast<size_t>(value_bytes), 'v'));
        body.append("\r\n");
    }
    // The two dashes after the name close the body. The unterminated-quote case shows what a body
    // reports when the parser finds no end.
    body.append("--b--\r\n");
    return body;
}

// One multipart body with the state expected after it. The tests read the variables directly from
// the transaction, so parser results are checked even where no rule looks at them.
struct multipart_edge_case {
    const char* name;
    // Placed before the error rule, so a rule given here in phase 1 can change the body processor
    // before the body is read.
    const char* settings; // directives before the rules
    const char* content_type;
    // A std::string and not a C string, because the file case holds 50,000 zero bytes.
    std::string body;
    int64_t arena;
    const char* reqbody_error; // REQBODY_ERROR afterwards
    // Only a piece of the message is required. An empty piece is found in any string, so "" leaves
    // the message unchecked.
    const char* message;       // a piece of REQBODY_ERROR_MSG, "" for none
    // A value of -1 leaves the count unchecked, for the case where the arena gives out part way
    // through the parts.
    int32_t args;              // ARGS afterwards
    int32_t arena_exhausted;
};

TEST(Rules, MultipartEdgeCases)
{
    // Each case expects an exact mix of error, count and flag. Twenty fields under
    // SecArgumentsLimit 5 leave five arguments and no error, while a body that runs out of arena
    // is an error as well as a set flag. 50,000 file bytes pass a limit of 1,000 because that
    // limit is for what is not a file.
    const multipart_edge_case cases[] = {
        {"well-formed",                            "",                                "multipart/form-data; boundary=b", multipart_fields(3, 10),     1 << 20,
         "0",                                                                                                                                                                         "",              3,  0},
 // A body whose parts outgrow the arena is refused, not half read.
        {"arena too small for the parts",          "",                                "multipart/form-data; boundary=b",
         multipart_fields(4000,                                                                                                              20),     256 << 10, "1",                 "out of memory", -1, 1},
 // v3 does not hold multipart fields to SecArgumentsLimit; we do, so the count is bounded.
        {"argument limit",                         "SecArgumentsLimit 5\n",           "multipart/form-data; boundary=b",
         multipart_fields(20,                                                                                                                1),      1 << 20,   "0",                 "",              5,  0},
 // v3 reads past the value's end here and decides run by run; we refuse.
        {"unterminated quote",                     "",                                "multipart/form-data; boundary=b",
         "--b\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--b--\r\n",                                                            1 << 20, "1",
         "Final boundary missing",                                                                                                                                                    0,               0 },
 // v3 refuses ctl:requestBodyProcessor=MULTIPART; we parse by the Content-Type.
        {"ctl on another content type",
         "SecRule REQUEST_URI \"@rx .\" \"id:9,phase:1,pass,nolog,"
         "ctl:requestBodyProcessor=MULTIPART\"\n",                      "text/plain",                multipart_fields(1,                 1), 1 << 20,       "1", "Invalid MIME type",               0,  0 },
        {"ctl on a multipart body",
         "SecRule REQUEST_URI \"@rx .\" \"id:9,phase:1,pass,nolog,"
         "ctl:requestBodyProcessor=MULTIPART\"\n", "multipart/form-data; boundary=b",                multipart_fields(2,                 1), 1 << 20,       "0",                  "",               2,  0},
 // a field line longer than the line buffer is cut in pieces and joined again
        {"field over many buffers",                                      "", "multipart/form-data; boundary=b",
         multipart_fields(1,                                                                                                         20000), 1 << 20,       "0",                  "",               1,  0 },
        {"file bytes are not field bytes",     "SecRequestBodyNoFilesLimit 1000\n",
         "multipart/form-data; boundary=b",                                               "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n" +
             std::string(50000,                                          '\0') + "\r\n--b--\r\n",
         1 << 20,                                                                                                                                           "0",                  "",               0,  0},
    };
    for (const multipart_edge_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        evaluator e;
        std::string text("SecRuleEngine On\nSecRequestBodyAccess On\n");
        text.append(tc.settings);
        // Turns a parser error into a refusal. "!@eq 0" matches when REQBODY_ERROR is anything but
        // 0, so the verdict can be tied to the error below.
        text.append("SecRule REQBODY_ERROR \"!@eq 0\" \"id:1,phase:2,deny,status:400,log\"\n");
        ASSERT_TRUE(e.load(text, tc.arena));
        // Built with an empty body first, because post takes a C string and would stop at the
        // first zero byte of the file case.
        peer::tx_request r = post("/up", tc.content_type, "");
        r.body = tc.body;
        // The last header is the Content-Length that post added, still "0" from the empty body. It
        // has to follow the new body.
        r.headers.back().second = std::to_string(r.body.size());
        e.run(r);
        rules_tx* tx = e.tx();
        EXPECT_EQ(tc.arena_exhausted, tx->result.arena_exhausted);
        // Holds for each case, the exhausted arena included: there the failure is reported through
        // REQBODY_ERROR and not through this flag.
        EXPECT_EQ(0, tx->result.body_not_done);
        const rules_coll& error = tx->vars[SECLANG_VAR_REQBODY_ERROR];
        // An ASSERT and not an EXPECT, because the next line reads items[0], which is there only
        // when the count is 1.
        ASSERT_EQ(1, error.count);
        EXPECT_EQ(tc.reqbody_error, std::string(error.items[0].value, error.items[0].value_length));
        // the error rule denies what the processor could not follow
        EXPECT_EQ(tc.reqbody_error[0] == '1', tx->result.disrupted != 0);
        const rules_coll& msg = tx->vars[SECLANG_VAR_REQBODY_ERROR_MSG];
        // The message may have no entry at all, in which case m is empty and only a case with an
        // empty message passes.
        std::string m =
            msg.count > 0 ? std::string(msg.items[0].value, msg.items[0].value_length) : "";
        EXPECT_NE(std::string::npos, m.find(tc.message)) << m;
        if (tc.args >= 0) {
            EXPECT_EQ(tc.args, tx->vars[SECLANG_VAR_ARGS].count);
        }
        // v3 leaves multipart fields out of ARGS_COMBINED_SIZE
        EXPECT_EQ(0, tx->args_count);
        // Only the 20,000-byte field case expects exactly one argument, so the count serves to
        // pick it out. A new case with args of 1 would be held to 20,000 bytes too and would need
        // another test here.
        if (tc.args == 1) { // the joined value is whole
            const rules_kv& kv = tx->vars[SECLANG_VAR_ARGS].items[0];
            EXPECT_EQ(20000, kv.value_length);
        }
        // Picks out the upload case by its file name. FILES_SIZES holds the size as decimal text,
        // one entry per file.
        if (tc.body.find("a.bin") != std::string::npos) {
            const rules_coll& sizes = tx->vars[SECLANG_VAR_FILES_SIZES];
            ASSERT_EQ(1, sizes.count);
            EXPECT_EQ("50000", std::string(sizes.items[0].value, sizes.items[0].value_length));
        }
    }
}

// After a refused body the next request starts from an empty arena and a fresh parser.
TEST(Rules, MultipartArenaRecovers)
{
    // The rule looks for f0, a field that both bodies have, so the second request can log only if
    // its own first part was parsed.
    evaluator e;
    ASSERT_TRUE(e.load("SecRuleEngine On\nSecRequestBodyAccess On\n"
                       "SecRule ARGS_POST:f0 \"@rx v\" \"id:1,phase:2,pass,log\"\n",
                       256 << 10));
    // About 299,000 bytes of parts against an arena of 256 KiB, the same shape as the refused case
    // in the table above.
    std::string big = multipart_fields(4000, 20);
    std::string small = multipart_fields(1, 3);
    outcome o = e.run(post("/up", "multipart/form-data; boundary=b", big.c_str()));
    EXPECT_EQ(1, e.tx()->result.arena_exhausted);
    o = e.run(post("/up", "multipart/form-data; boundary=b", small.c_str()));
    EXPECT_EQ(0, e.tx()->result.arena_exhausted);
    // One line for the value "vvv" of f0. Parts left over from the large body, or a parser still
    // in its error state, would change this count.
    EXPECT_EQ(1u, o.logged.size());
}

// Stands in for the SQL detector. It counts its calls through arg, treats a value holding "evil"
// as a match and returns 1 or 0. The count lets the test tell a hook that was not asked from one
// that said no.
int fake_detect(void* arg, const char* value, int n, char* fingerprint, int cap)
{
    ++*static_cast<int*>(arg);
    // The fingerprint is written for each value, matching or not, and cap bounds the write. On a
    // match it is what the rule sees as tx.0.
    std::snprintf(fingerprint, static_cast<size_t>(cap), "s&1");
    // The value is taken with its length n, as it need not end in a zero byte.
    return std::string(value, static_cast<size_t>(n)).find("evil") != std::string::npos;
}

// The detector is hooked in at compile; a program whose hook is taken away says so per
// evaluation, and another hook decides in its place.
TEST(Rules, DetectorHookDecides)
{
    // Runs one rule under three hooks in turn, on the same program and without compiling again:
    // the one set at compile, none, and the fake.
    evaluator e;
    ASSERT_TRUE(e.load("SecRuleEngine On\n"
                       "SecRule ARGS \"@detectSQLi\" \"id:1,phase:1,capture,pass,log,"
                       "msg:'%{tx.0}'\"\n"));
    // The transaction holds the program as const. The object behind it is the evaluator's own
    // member, which is not const, so changing its hooks through the cast is defined.
    auto* p = const_cast<rules_program*>(e.tx()->program);
    ASSERT_NE(nullptr, p->detect_sqli);
    // A plain word is no SQL injection, so the built-in detector finds nothing. The count of
    // unsupported evaluations stays 0 because a detector was there to ask.
    outcome o = e.run(get("/?a=evil"));
    EXPECT_TRUE(o.logged.empty());
    EXPECT_EQ(0, e.tx()->result.unsupported);
    // With no hook the rule cannot match. The result then counts the evaluation as unsupported, so
    // a missing detector does not look like a clean answer.
    p->detect_sqli = nullptr;
    o = e.run(get("/?a=evil"));
    EXPECT_TRUE(o.logged.empty());
    EXPECT_EQ(1, e.tx()->result.unsupported);
    int calls = 0;
    p->detect_sqli = fake_detect;
    // Passed to the hook as its first argument on each call, so calls has to stay alive for as
    // long as this hook is used.
    p->detect_arg = &calls;
    o = e.run(get("/?a=evil&b=good"));
    // The line is the id, the fingerprint from tx.0 and empty logdata. The argument b=good adds no
    // line, as the fake returns 0 for it.
    EXPECT_EQ(std::vector<std::string>{"1|s&1|"}, o.logged);
    // One call for each of the two arguments: a match on the first does not end the search through
    // the rest.
    EXPECT_EQ(2, calls);
    // Back at 0 after the run before counted 1, so the count is per request.
    EXPECT_EQ(0, e.tx()->result.unsupported);
}

// Whether phase 1 can refuse, which decides if the proxy runs it before reading a body: a
// refusing rule is proved unable to match only on TX variables that start-up knows (the CRS's
// setup checks 901001 and 901500), never past a rule that may skip or remove rules first.
TEST(Rules, PhaseOneRefusalIsProvedAbsentOnlyOnKnownVariables)
{
    // Sets the variable without any condition, so after this rule tx.setup exists on each path
    // that reaches it.
    const char* setup = "SecAction \"id:1,phase:1,pass,nolog,setvar:tx.setup=1\"\n";
    // Refuses when tx.setup is missing. Placed after the rule above it cannot match; on its own,
    // or before it, it can.
    const char* check =
        "SecRule &TX:setup \"@eq 0\" \"id:9,phase:1,deny,status:500,log,msg:'no setup'\"\n";
    struct refusal_case {
        const char* name;
        std::string rules;
        // 1 when phase 1 may refuse and 0 when that is proved not to happen. The doubtful cases
        // have to give 1, as a wrong 0 would let the proxy count on a refusal not coming.
        int refuses;
    };
    // The level cases show the arithmetic. With level 1, executing is missing and is set to 1; 1 <
    // 1 is false, so no refusal. Where the request may have set executing to 1 against a level of
    // 2, 1 < 2 holds and the answer is 1. A missing collection gives a rule nothing to compare,
    // but its count is 0, and "@eq 0" matches that.
    const std::vector<refusal_case> cases = {
        {"the setup check after its SecAction",                  std::string(setup) + check,                                0},
        {"no rule refuses in phase 1",                           "SecRule ARGS \"@rx a\" \"id:2,phase:2,deny,log\"\n",      0},
        {"the check without the SecAction",                      check,                                                     1},
        {"the check before the SecAction",                       std::string(check) + setup,                                1},
        {"a skip that may pass the SecAction",
         std::string("SecRule ARGS:x \"@streq 1\" \"id:3,phase:1,pass,nolog,skipAfter:END\"\n") +
             setup + "SecMarker END\n" + check,
         1                                                                                                                   },
        {"an unset between",
         std::string(setup) +
             "SecRule ARGS:x \"@streq 1\" \"id:4,phase:1,pass,nolog,setvar:!tx.setup\"\n" + check,
         1                                                                                                                   },
        {"an unset of a name made per request",
         std::string(setup) +
             "SecRule ARGS:x \"@rx .\" \"id:4,phase:1,pass,nolog,setvar:!tx.%{args.x}\"\n" + check,
         1                                                                                                                   },
        {"a target taken away between",
         std::string(setup) +
             "SecRule ARGS:x \"@streq 1\" "
             "\"id:5,phase:1,pass,nolog,ctl:ruleRemoveTargetById=9;TX:setup\"\n" +
             check,                                                                                                         1},
        {"a rule that may remove rules before the SecAction",
         "SecRule ARGS:x \"@streq 1\" \"id:5,phase:1,pass,nolog,ctl:ruleRemoveByTag=t\"\n"
         "SecAction \"id:1,phase:1,pass,nolog,tag:'t',setvar:tx.setup=1\"\n" +
             std::string(check),
         1                                                                                                                   },
        {"levels set from constants and compared",
         "SecAction \"id:1,phase:1,pass,nolog,setvar:tx.level=1\"\n"
         "SecRule &TX:executing \"@eq 0\" "
         "\"id:2,phase:1,pass,nolog,setvar:tx.executing=%{tx.level}\"\n"
         "SecRule TX:executing \"@lt %{tx.level}\" \"id:3,phase:1,deny,status:500,log\"\n",                                 0},
        {"a level the request may set",
         "SecAction \"id:1,phase:1,pass,nolog,setvar:tx.level=2\"\n"
         "SecRule ARGS:x \"@streq 1\" \"id:2,phase:1,pass,nolog,setvar:tx.executing=1\"\n"
         "SecRule &TX:executing \"@eq 0\" "
         "\"id:4,phase:1,pass,nolog,setvar:tx.executing=%{tx.level}\"\n"
         "SecRule TX:executing \"@lt %{tx.level}\" \"id:3,phase:1,deny,status:500,log\"\n",                                 1},
        {"levels set so that the check matches",
         "SecAction \"id:1,phase:1,pass,nolog,setvar:tx.level=2,setvar:tx.executing=1\"\n"
         "SecRule TX:executing \"@lt %{tx.level}\" \"id:3,phase:1,deny,status:500,log\"\n",                                 1},
        {"a drop on a persistent collection, which stays empty",
         "SecRule IP:DOS_BLOCK \"@eq 1\" \"id:7,phase:1,drop\"\n",                                                          0},
        {"a drop on a count of one",                             "SecRule &IP:DOS_BLOCK \"@eq 0\" \"id:7,phase:1,drop\"\n", 1},
        {"another deny in phase 1",
         std::string(setup) + check + "SecRule ARGS \"@rx a\" \"id:6,phase:1,deny,log\"\n",                                 1},
    };
    for (const refusal_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        evaluator ours;
        // The prelude adds a rule of phase 1 with a ctl action of its own. Cases expecting 0 thus
        // also show that choosing a body processor does not spoil the proof.
        ASSERT_TRUE(ours.load(std::string(prelude) + tc.rules));
        // The answer is a property of the compiled program, so no request is run.
        EXPECT_EQ(tc.refuses, ours.program()->phase1_refuses);
    }
    // the CRS as the proxy loads it, after Debian's connector base file
    if (access("/etc/nginx/modsecurity.conf", R_OK) != 0 ||
        access("/etc/modsecurity/crs/crs-setup.conf", R_OK) != 0)
        GTEST_SKIP() << "modsecurity-crs or the connector's base file is not installed";
    evaluator crs;
    rules_compile_options o{};
    // Takes a directory for the compiled groups from the environment, so repeated runs need not
    // build them each time. It is null when the variable is not set.
    o.cache_dir = std::getenv("TARNWALL_RULES_CACHE");
    // SecRuleEngine On comes after the base file so that it overrides the mode set there, and the
    // setup file comes before the rules that read its variables. The arena is 8 MiB for this
    // larger set.
    ASSERT_TRUE(crs.load("Include /etc/nginx/modsecurity.conf\nSecRuleEngine On\n"
                         "Include /etc/modsecurity/crs/crs-setup.conf\n"
                         "Include /usr/share/modsecurity-crs/rules/*.conf\n",
                         8 << 20, o));
    EXPECT_EQ(0, crs.program()->phase1_refuses);
}

// Three rules on three lines, each with another fate: the first compiles without a word, the
// second is kept but reported as never matching, and the third belongs to a phase that is not run.
// Compiling succeeds all the same, so a caller has to read the diagnostics to learn of the last
// two.
TEST(Rules, CompileReportsWhatItCannotRun)
{
    seclang_ruleset rs;
    seclang_init(&rs);
    ASSERT_EQ(0, seclang_load_text(&rs,
                                   "SecRule ARGS \"@detectXSS\" \"id:1,phase:2,pass\"\n"
                                   "SecRule REMOTE_ADDR \"@rbl x.example\" \"id:2,phase:1,pass\"\n"
                                   "SecAction \"id:3,phase:4,pass\"\n",
                                   "/tmp/c.conf"));
    ASSERT_EQ(0, seclang_finish(&rs));
    rules_program p{};
    std::vector<seclang_diag> diags;
    std::string error;
    // Called without the evaluator, because the diagnostics themselves are under test and the
    // evaluator does not hand them out.
    ASSERT_EQ(0, rules_compile(&p, &rs, &diags, &error)) << error;
    std::vector<std::string> got;
    for (const seclang_diag& d : diags)
        got.push_back(seclang_format_diag(d));
    EXPECT_EQ((std::vector<std::string>{
                  "/tmp/c.conf:2: id 2: unsupported: @rbl is not run: the rule never matches",
                  "/tmp/c.conf:3: not used: 1 rules of phases 3-5, the first here, are not "
                  "evaluated (request phases only)"}),
              got);
    // Adds the rules held for phase 2 and phase 1. The @rbl rule still takes its place in phase 1
    // although it cannot match, and the rule of phase 4 is left out, which makes 2.
    EXPECT_EQ(2, p.phase_end[2] - p.phase_begin[2] + p.phase_end[1] - p.phase_begin[1]);
    // Released by hand, since no evaluator owns this program.
    rules_release(&p);
}

// A pattern that backtracks past the match limit on a value of 30 a's and a '!' (the
// recursion keeps it out of the databases, so PCRE2 runs it in both paths). The reference
// (3.0.9) reads the limit error as no match; we count it a match, so that an attacker cannot
// buy a pass by making the engine give up.
TEST(Rules, RegexLimitCountsAsAMatch)
{
    // The inner and outer plus can divide 30 letters a in 2 to the power of 29 ways, over 500
    // million, and the '!' makes $ fail after each. That is what drives PCRE2 into its match
    // limit.
    const char* text = "SecRuleEngine On\n"
                       "SecRule ARGS \"@rx ^(a+)+$(?1)?\" \"id:1,phase:1,deny,status:403,log\"\n";
    peer::tx_request r = get("/?x=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!");
    // The same rule is tried through the groups first and through PCRE2 alone second, since each
    // path has its own handling of the limit.
    for (int pcre2_only = 0; pcre2_only <= 1; pcre2_only++) {
        SCOPED_TRACE(pcre2_only ? "PCRE2 alone" : "groups");
        rules_compile_options o{};
        o.pcre2_only = pcre2_only;
        o.group_min = 1;
        evaluator e;
        ASSERT_TRUE(e.load(text, 1 << 20, o));
        // With group_min at 1 the single pattern forms one group, and with pcre2_only there is
        // none. This makes sure the loop really tests both paths.
        EXPECT_EQ(pcre2_only ? 0 : 1, e.program()->group_count);
        EXPECT_TRUE(e.run(r).disrupted);
        if (pcre2_only != 0) { // the group's confirmation does not count its limit hits
            EXPECT_LT(0, e.tx()->result.regex_limit_hits);
        }
        // A value that truly matches, so the verdict does not depend on the limit alone.
        EXPECT_TRUE(e.run(get("/?x=aaaa")).disrupted);
        // Three letters and a b are tried in a few steps and end in a plain no match. Without this
        // check a program that refused everything would pass too.
        EXPECT_FALSE(e.run(get("/?x=aaab")).disrupted);
    }
    peer::modsec_tx ref;
    std::string why;
    // Runs only where the reference can be loaded; otherwise this part is passed over and the
    // checks above still count.
    if (ref.load(text, &why)) {
        EXPECT_FALSE(ref.run(r).disrupted) << "the reference now blocks on a limit: align";
    }
}

// The group databases go to the cache directory on the first start and come from there on
// the next, with the same verdicts; the PCRE2-alone program agrees too.
TEST(Rules, GroupCacheAndPcre2OnlyAgree)
{
    // An array and not a pointer to a literal, because mkdtemp writes the chosen letters over the
    // six X's.
    char dir[] = "/tmp/rules_test_cache_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    // The four rules cover what the two paths could treat differently: a caseless pattern over two
    // collections, a phrase list with capture, a negated pattern with a chained rule, and numbered
    // captures.
    const char* text =
        "SecRuleEngine On\n"
        "SecRule ARGS|REQUEST_COOKIES \"@rx (?i)union\\s+select\" \"id:1,phase:1,pass,log,"
        "t:urlDecodeUni\"\n"
        "SecRule ARGS \"@pm passwd shadow\" \"id:2,phase:1,pass,log,capture,msg:'%{tx.0}'\"\n"
        "SecRule ARGS \"!@rx ^[a-z]*$\" \"id:3,phase:1,pass,log,t:lowercase,chain\"\n"
        "  SecRule ARGS_NAMES \"@rx ^q\" \"t:none\"\n"
        "SecRule ARGS:q \"@rx (\\d+)-(\\d+)\" \"id:4,phase:1,pass,log,capture,"
        "msg:'%{tx.1}/%{tx.2}'\"\n";
    std::vector<peer::tx_request> requests = {
        get("/?q=1%20UNION%20%20select%202"), get("/?q=/etc/passwd&r=abc"),
        get("/?q=Hello&z=12-34"), get("/?q=12-34", {{"Cookie", "a=union select"}}
          ), get("/")
    };
    // Holds the outcomes of the first round, against which the other two rounds are compared.
    std::vector<outcome> first;
    // Round 0 builds the groups and fills the cache, round 1 takes them from there, and round 2
    // runs on PCRE2 alone. The evaluator is made anew each time, so nothing but the directory
    // links the rounds.
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        rules_compile_options o{};
        o.cache_dir = dir;
        o.pcre2_only = round == 2;
        o.group_min = 1;
        evaluator e;
        ASSERT_TRUE(e.load(text, 1 << 20, o));
        if (round < 2) {
            EXPECT_GT(e.program()->group_count, 0);
            // No group may come from the cache in round 0, as the directory is new and empty, and
            // in round 1 all of them must. A cache that was silently not used would otherwise pass
            // on equal verdicts.
            EXPECT_EQ(round == 1 ? e.program()->group_count : 0, e.program()->groups_from_cache);
        }
        for (size_t i = 0; i < requests.size(); i++) {
            outcome got = e.run(requests[i]);
            // The first round only records. It is checked by the literal lists after the loop, so
            // the rounds cannot all agree on a wrong answer.
            if (round == 0) {
                first.push_back(got);
                continue;
            }
            EXPECT_EQ(first[i].logged, got.logged) << requests[i].uri;
        }
    }
    // The query decodes to "1 UNION  select 2". Rule 1 finds the two words, rule 3 matches because
    // digits and spaces break ^[a-z]*$, and its chained rule finds the name q.
    EXPECT_EQ((std::vector<std::string>{"1||", "3||"}), first[0].logged);
    EXPECT_EQ((std::vector<std::string>{"2|passwd|", "3||"}), first[1].logged);
    // "Hello" is lowercased and fits ^[a-z]*$, so it is z=12-34 that makes rule 3 match. Rule 4
    // looks at q alone and stays silent.
    EXPECT_EQ((std::vector<std::string>{"3||"}), first[2].logged);
    // The cookie gives rule 1 its match, and q=12-34 gives both rule 3 and rule 4, whose captures
    // come out as 12/34.
    EXPECT_EQ((std::vector<std::string>{"1||", "3||", "4|12/34|"}), first[3].logged);
    EXPECT_TRUE(first[4].logged.empty());
    // The name is a fixed prefix and the letters and digits from mkdtemp, so the shell command
    // needs no quoting.
    std::string cmd("rm -rf ");
    cmd.append(dir);
    EXPECT_EQ(0, std::system(cmd.c_str()));
}

// A budgeted match tries the start positions in slices of 64: whatever sits at or across a
// slice's edge (a match that starts there, a lookbehind, ^ after a newline, \b, an empty match
// at the end, \A) must give the verdict and captures of one pcre2_match.
struct slice_case {
    // Names the case in the trace of a failure.
    const char* name;
    const char* pattern;
    // Places the tail exactly: with 64 x the first byte of the tail is at offset 64, the first
    // start position of the second slice.
    size_t x_count; // the value: this many x, then tail
    const char* tail;
};
// Compiles each pattern twice, once as the sliced matcher needs it and once plainly, and requires
// the same return code and the same offsets from both.
TEST(RulematchMatch, SlicesAgreeWithOneCall)
{
    // In "no word boundary" the x at 63 means there is no boundary at 64; a slice that took 64 for
    // the start of the value would match wrongly. In the verb case the first x is followed by x,
    // so (*COMMIT) ends the whole search with no match, while a second slice would begin again and
    // find "xy" at 100. Such patterns have to stay in one piece.
    constexpr slice_case cases[] = {
        {"start at 63",          "abc",           63,  "abcxxxxxxxxxxxxxxxxxxxxxxxxx"},
        {"start at 64",          "abc",           64,  "abc"                         },
        {"start at 127",         "abc",           127, "abc"                         },
        {"start at 128",         "abc",           128, "abcabc"                      },
        {"lookbehind over edge", "(?<=x)y",       64,  "y"                           },
        {"caret after newline",  "^b",            63,  "\nb"                         },
        {"caret at an edge",     "^b",            64,  "b"                           },
        {"no word boundary",     "\\bword",       64,  "word"                        },
        {"word boundary",        "\\bword",       63,  " word"                       },
        {"empty match at end",   "z*$",           200, ""                            },
        {"subject start only",   "\\Ab",          100, "b"                           },
        {"captures",             "(\\d+)-(\\d+)", 70,  "12-34"                       },
        {"match over the edge",  "x{10}y",        100, "y"                           },
        {"no match",             "q",             300, ""                            },
        {"short value",          "y",             1,   "y"                           },
        {"kept whole: \\G",      "\\Gx",          100, ""                            },
        {"kept whole: a verb",   "x(*COMMIT)y",   100, "xy"                          },
        {"empty value",          "^$",            0,   ""                            },
    };
    // Ten pairs are ample: the case with the most groups has two, which together with the whole
    // match makes three.
    pcre2_match_data* md = pcre2_match_data_create(10, nullptr);
    // A second block, so the offsets of both calls are there at the same time for the comparison.
    pcre2_match_data* md_one = pcre2_match_data_create(10, nullptr);
    // Shared by all the cases on purpose. The sliced match sets an offset limit in it, and PCRE2
    // answers with an error when a limit meets a pattern compiled without PCRE2_USE_OFFSET_LIMIT.
    // A limit left behind would therefore show in the last check of the loop.
    pcre2_match_context* mc = pcre2_match_context_create(nullptr);
    for (const slice_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string value = std::string(tc.x_count, 'x') + tc.tail;
        int code = 0;
        PCRE2_SIZE offset = 0;
        std::string_view pattern(tc.pattern);
        // MULTILINE is what lets ^ match after a newline, which "caret after newline" needs.
        const uint32_t options = PCRE2_DOTALL | PCRE2_MULTILINE;
        // The option depends on the pattern: rulematch_slice_option decides whether it may be cut
        // into slices, and the compiled code carries that decision to the matcher.
        pcre2_code* sliced =
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          options | rulematch_slice_option(pattern), &code, &offset, nullptr);
        pcre2_code* one = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()),
                                        pattern.size(), options, &code, &offset, nullptr);
        ASSERT_NE(nullptr, sliced);
        ASSERT_NE(nullptr, one);
        // The result is not checked, because pcre2_match falls back to its interpreter when there
        // is no compiled code and gives the same answer.
        pcre2_jit_compile(sliced, PCRE2_JIT_COMPLETE);
        pcre2_jit_compile(one, PCRE2_JIT_COMPLETE);
        // A new budget for each case, so hits and spent_ns below speak of a single match.
        rulematch_budget b{};
        // Ten seconds, far more than these short values need, so time cannot decide a case: only
        // the slicing is under test.
        b.limit_ns = int64_t{10} * 1000000000;
        const int n = static_cast<int>(value.size());
        int rc = rulematch_match(&b, sliced, value.data(), n, md, mc);
        int want = pcre2_match(one, reinterpret_cast<PCRE2_SPTR>(value.data()), value.size(), 0, 0,
                               md_one, nullptr);
        // Covers the failures too: with no match both codes are the same negative number.
        EXPECT_EQ(want, rc);
        EXPECT_EQ(0, b.hits);
        // Time must be charged even for the empty value and the short ones, or many small matches
        // would pass without touching the budget.
        EXPECT_LT(0, b.spent_ns);
        // Group k starts at entry 2k and ends at 2k+1. In "captures" the three pairs are 70 to 75,
        // 70 to 72 and 73 to 75. With no match want is negative, so the loop does not run and no
        // stale offsets are compared.
        for (int k = 0; k < want; k++) {
            EXPECT_EQ(pcre2_get_ovector_pointer(md_one)[2 * k],
                      pcre2_get_ovector_pointer(md)[2 * k]);
            EXPECT_EQ(pcre2_get_ovector_pointer(md_one)[2 * k + 1],
                      pcre2_get_ovector_pointer(md)[2 * k + 1]);
        }
        // The offset limit is cleared again: a pattern without the option still runs.
        EXPECT_EQ(want, pcre2_match(one, reinterpret_cast<PCRE2_SPTR>(value.data()), value.size(),
                                    0, 0, md_one, mc));
        pcre2_code_free(sliced);
        pcre2_code_free(one);
    }
    pcre2_match_context_free(mc);
    pcre2_match_data_free(md_one);
    pcre2_match_data_free(md);
}

// A value that makes every start position backtrack (3 ms for 1 KiB, growing with its square)
// stops within a slice once the budget is spent, and every later match of the transaction
// counts as a match without running.
TEST(RulematchMatch, SpentBudgetCountsAsAMatch)
{
    // The loop takes any run of $ and { and then needs some other character. A value made of
    // nothing else makes each start run to the end, fail and back up again.
    std::string_view pattern("(?:\\$|\\{)*[^${]");
    int code = 0;
    PCRE2_SIZE offset = 0;
    // Compiled with the offset limit option directly, as the budget can only be looked at between
    // slices.
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_DOTALL | PCRE2_MULTILINE | PCRE2_USE_OFFSET_LIMIT, &code,
                                   &offset, nullptr);
    ASSERT_NE(nullptr, re);
    pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);
    pcre2_match_data* md = pcre2_match_data_create(10, nullptr);
    std::string hostile;
    // Ends at 1,024 bytes, which is 512 times "${". Starts at 0, 1, 2 and so on walk 1,024, 1,023,
    // 1,022 characters, about 525,000 in all.
    while (hostile.size() < 1024)
        hostile.append("${");
    const int n = static_cast<int>(hostile.size());
    pcre2_match_context* mc = pcre2_match_context_create(nullptr);
    // A null budget means no bound on time: the match runs to its end and gives the true answer,
    // no match.
    EXPECT_EQ(PCRE2_ERROR_NOMATCH, rulematch_match(nullptr, re, hostile.data(), n, md, mc));
    rulematch_budget b{};
    // A tenth of a millisecond, far below what the full search takes.
    b.limit_ns = 100000;
    // The same call as before except for the budget, so the other result comes from the budget
    // alone.
    EXPECT_EQ(RULEMATCH_BUDGET_SPENT, rulematch_match(&b, re, hostile.data(), n, md, mc));
    EXPECT_EQ(1, b.spent);
    EXPECT_EQ(1, b.hits);
    // "ab" would match at once. The answer is still the special code and not a match count, which
    // shows the pattern was not run, and the call is counted as a second hit.
    EXPECT_EQ(RULEMATCH_BUDGET_SPENT, rulematch_match(&b, re, "ab", 2, md, mc));
    EXPECT_EQ(2, b.hits);
    pcre2_match_context_free(mc);
    pcre2_match_data_free(md);
    pcre2_code_free(re);
}

// The whole CRS: the ${ value that costs 932100 and 932105 milliseconds of backtracking passes
// when the budget is off and is refused, naming a rule, when the budget is spent; a benign
// 64 KiB form passes under the default budget without touching it.
TEST(Rules, RegexBudgetRefusesTheHostileValueAndPassesALargeForm)
{
    // The rules are included from the installed packages, so the test is skipped where they are
    // missing.
    const std::string text("SecRuleEngine On\nSecRequestBodyAccess On\n"
                           "Include /etc/modsecurity/crs/crs-setup.conf\n"
                           "Include /usr/share/modsecurity-crs/rules/*.conf\n");
    if (access("/etc/modsecurity/crs/crs-setup.conf", R_OK) != 0)
        GTEST_SKIP() << "modsecurity-crs is not installed";
    std::string hostile("x=");
    // Brings the form to 1,024 bytes: "x=" and 511 times "${".
    while (hostile.size() < 1024)
        hostile.append("${");
    std::string benign("name=Alice+Smith&message=");
    // The sentence is 65 bytes long and the loop stops at 65,456 or more, so the body ends at
    // 65,520 bytes at most and stays below 64 KiB.
    while (benign.size() < 65536 - 80)
        benign.append("Hello%2C+my+order+has+not+arrived+yet.+Could+you+check+please%3F+");
    const peer::tx_request hostile_form =
        post("/contact", "application/x-www-form-urlencoded", hostile.c_str());
    // Four times longer costs sixteen times as much unbounded (about 20 ms for the short one on
    // a loaded machine, less on a quiet one), so the 10 ms budget is spent whatever the speed
    // of the machine, and the budget itself bounds the run.
    std::string longer("x=");
    while (longer.size() < 4096)
        longer.append("${");
    const peer::tx_request longer_form =
        post("/contact", "application/x-www-form-urlencoded", longer.c_str());
    const peer::tx_request benign_form =
        post("/contact", "application/x-www-form-urlencoded", benign.c_str());
    {
        SCOPED_TRACE("no budget");
        rules_compile_options o{};
        o.cache_dir = std::getenv("TARNWALL_RULES_CACHE");
        // A negative value switches the budget off, while 0, the value of an untouched option
        // here, gives the default.
        o.regex_budget_ms = -1;
        evaluator e;
        ASSERT_TRUE(e.load(text, 8 << 20, o));
        // Passing here shows that no rule truly matches this value, so a refusal of the longer
        // form in the next block comes from the budget.
        EXPECT_FALSE(e.run(hostile_form).disrupted);
        EXPECT_EQ(0, e.tx()->result.budget_hits);
    }
    {
        SCOPED_TRACE("a budget of 10 ms");
        rules_compile_options o{};
        o.cache_dir = std::getenv("TARNWALL_RULES_CACHE");
        // Given in milliseconds; the compiled program holds it in nanoseconds, as the default
        // block shows.
        o.regex_budget_ms = 10;
        evaluator e;
        ASSERT_TRUE(e.load(text, 8 << 20, o));
        EXPECT_TRUE(e.run(longer_form).disrupted);
        // At least one hit. How many follow depends on how many rules are still to come once the
        // time is gone.
        EXPECT_LT(0, e.tx()->result.budget_hits);
        // The group scan that confirms 932100 and 932105 runs for the group's first rule on
        // the value: that rule is the one named.
        EXPECT_NE(0, e.tx()->result.budget_rule_id);
        // Uses the same transaction straight after the refusal. If the spent budget were carried
        // over, each later match would count as one and this request would be refused too.
        EXPECT_FALSE(e.run(get("/index.html?q=shoes")).disrupted);
        EXPECT_EQ(0, e.tx()->result.budget_hits) << "the budget is per transaction";
    }
    {
        SCOPED_TRACE("the default budget");
        rules_compile_options o{};
        o.cache_dir = std::getenv("TARNWALL_RULES_CACHE");
        evaluator e;
        ASSERT_TRUE(e.load(text, 8 << 20, o));
        // 200 ms is the default when the option is left alone. A change of the default has to be
        // made here as well.
        EXPECT_EQ(200000000, e.program()->regex_budget_ns);
        EXPECT_FALSE(e.run(benign_form).disrupted);
        EXPECT_EQ(0, e.tx()->result.budget_hits);
        // Asks for less than a quarter of the budget, 50 ms of 200, so that an ordinary large form
        // keeps room on a slower machine.
        EXPECT_GT(e.program()->regex_budget_ns / 4, e.tx()->budget->spent_ns);
    }
}

} // namespace

// Counting the heap per request needs the allocator to ourselves, which the address
// sanitizer's own takes.
#if !defined(__SANITIZE_ADDRESS__)
extern "C" void* __libc_malloc(size_t n);
// The C library's own entry points. The replacements below must call these, because calling malloc
// from within malloc would not end.
extern "C" void* __libc_calloc(size_t n, size_t k);
extern "C" void* __libc_realloc(void* p, size_t n);

namespace
{
// Either 0 or 1. The replacements add it to the total on each call, so counting is switched on and
// off without a branch in the allocator.
int counting = 0;
// Grows only while counting is 1, and is not cleared by switching counting off.
int allocations = 0;
} // namespace

// Takes the place of malloc for the whole test program, not just for the tests below. The memory
// still comes from the C library, so its free needs no replacement. operator new is counted as
// well, since the standard library's version calls malloc.
extern "C" void* malloc(size_t n)
{
    allocations += counting;
    return __libc_malloc(n);
}

// Replaced on its own because it does not come through the malloc above.
extern "C" void* calloc(size_t n, size_t k)
{
    allocations += counting;
    return __libc_calloc(n, k);
}

// Counts a call even when the block could stay where it is: the test is about calls to the
// allocator, not about bytes.
extern "C" void* realloc(void* p, size_t n)
{
    allocations += counting;
    return __libc_realloc(p, n);
}

namespace
{

// The whole CRS on varied requests, after one of each to warm up: the evaluator takes all
// it needs from its arena.
TEST(Rules, NoHeapAllocationPerRequest)
{
    // Evaluates directly with rules_evaluate and not through run, because run builds strings and a
    // view, whose own allocations would be counted.
    evaluator e;
    std::string text("SecRuleEngine On\nSecRequestBodyAccess On\n"
                     "SecRule REQUEST_HEADERS:Content-Type \"^application/json\" "
                     "\"id:200001,phase:1,t:none,t:lowercase,pass,nolog,"
                     "ctl:requestBodyProcessor=JSON\"\n"
                     "Include /etc/modsecurity/crs/crs-setup.conf\n"
                     "Include /usr/share/modsecurity-crs/rules/*.conf\n");
    if (access("/etc/modsecurity/crs/crs-setup.conf", R_OK) != 0)
        GTEST_SKIP() << "modsecurity-crs is not installed";
    ASSERT_TRUE(e.load(text, 8 << 20));
    // Four different paths through the evaluator: a harmless query with cookies, a query with
    // injection attempts, a form and a JSON body.
    std::vector<peer::tx_request> requests = {
        get("/index.html?q=hello+world&page=2", {{"Cookie", "a=1; b=2"}, {"User-Agent", "x"}}
         ),
        get("/?id=1%27%20UNION%20SELECT%20password%20FROM%20users--&x=%3Cscript%3E"),
        post("/login", "application/x-www-form-urlencoded",
             "user=alice&pass=x%27%3B+cat+/etc/passwd"),
        post("/api", "application/json; charset=utf-8", R"J({"a":[1,{"b":"../../etc/passwd"}]})J"),
    };
    // Built before counting starts, since making them takes heap memory. The pointers keep each
    // view at one address while the vector grows.
    std::vector<std::unique_ptr<rules_view>> views;
    for (const peer::tx_request& r : requests)
        views.push_back(std::make_unique<rules_view>(r));
    // The warm-up round. What the first request of a kind sets up once is done here and does not
    // count against the later ones.
    int blocked = 0;
    for (const auto& v : views)
        blocked += rules_evaluate(e.tx(), v->get());
    // Three of the four must be refused, so the counted rounds go through the refusing path as
    // well as the passing one.
    EXPECT_EQ(3, blocked);
    // Switched on after the last check and off again before the next, because the test library may
    // allocate in its own macros.
    counting = 1;
    // Five rounds over four views give twenty evaluations, so even one allocation in a rare branch
    // of these requests shows.
    for (int round = 0; round < 5; round++)
        for (const auto& v : views)
            rules_evaluate(e.tx(), v->get());
    counting = 0;
    EXPECT_EQ(0, allocations);
}

// The same for multipart bodies, well-formed and not: the processor's parts, headers and
// values come from the arena too.
TEST(Rules, NoHeapAllocationPerMultipartRequest)
{
    // Runs without the JSON rule, as the three bodies are all multipart and the processor follows
    // from the Content-Type.
    evaluator e;
    std::string text("SecRuleEngine On\nSecRequestBodyAccess On\n"
                     "Include /etc/modsecurity/crs/crs-setup.conf\n"
                     "Include /usr/share/modsecurity-crs/rules/*.conf\n");
    if (access("/etc/modsecurity/crs/crs-setup.conf", R_OK) != 0)
        GTEST_SKIP() << "modsecurity-crs is not installed";
    ASSERT_TRUE(e.load(text, 8 << 20));
    // Forty fields of 300 bytes, an ordinary form with many parts.
    std::string form = multipart_fields(40, 300);
    // One file part with a header of its own and 70,000 bytes of content, so the parser meets far
    // more data in one part than in the form above.
    std::string upload("--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.php\"\r\n"
                       "Content-Type: text/plain; charset=utf-7\r\n\r\n");
    upload.append(std::string(70000, 'x'));
    upload.append("\r\n--b--\r\n");
    // Wrong in several ways at once: text before the first boundary, bare newlines, a folded
    // header line, a name in single quotes and no closing boundary. Its Content-Type also lacks
    // the semicolon. The error paths must do without the heap too.
    std::string broken("junk\n--b\nContent-Disposition: form-data;\r\n name='a'\r\n\r\n"
                       "<script>alert(1)</script>\n--b");
    std::vector<peer::tx_request> requests = {
        post("/up", "multipart/form-data; boundary=b", form.c_str()),
        post("/up", "multipart/form-data; boundary=b", upload.c_str()),
        post("/up", "multipart/form-data boundary=\"b\"", broken.c_str()),
    };
    std::vector<std::unique_ptr<rules_view>> views;
    for (const peer::tx_request& r : requests)
        views.push_back(std::make_unique<rules_view>(r));
    int blocked = 0;
    for (const auto& v : views)
        blocked += rules_evaluate(e.tx(), v->get());
    // Two of the three must be refused, so both outcomes are in the rounds that follow.
    EXPECT_EQ(2, blocked);
    // The total is shared with the test before this one and may not be 0 if that test failed, so
    // it is cleared here to keep the two results apart.
    allocations = 0;
    counting = 1;
    for (int round = 0; round < 5; round++)
        for (const auto& v : views)
            rules_evaluate(e.tx(), v->get());
    // Must come before the check below, which could otherwise count what the test library
    // allocates.
    counting = 0;
    EXPECT_EQ(0, allocations);
}

} // namespace
#endif
