// seclang_load_test.cpp: loading files: errors with file and line, Include (relative, glob,
// nested, loops), the rule-changing directives and their order, and the real Debian CRS.
#include "seclang.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace
{

// A scratch directory under /tmp holding the configuration files of one test. The constructor
// makes it and the destructor deletes it with its contents, so the object must outlive the loads
// that read from it. Copying is deleted because two owners would both remove the same directory.
// Tests build their expected diagnostics from path(), since the directory name differs from run to
// run.
class temp_dir
{
  public:
    temp_dir()
    {
        // mkdtemp replaces the trailing X characters in place, so the pattern has to be a writable
        // array and not a pointer to a string literal.
        char pattern[] = "/tmp/tw_seclang_XXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made != nullptr ? made : "/tmp";
    }
    ~temp_dir()
    {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", path_.c_str());
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    // Writes a file at a name relative to the directory and returns its full path. The name may
    // contain a subdirectory, as in "rules/b.conf", which is created on the way. Just one level is
    // made per call, so "a/b/c.conf" would need "a" to exist already. Writing the same name again
    // truncates the earlier content.
    std::string write(const std::string& name, const std::string& text) const
    {
        std::string full = path_ + "/" + name;
        size_t slash = full.rfind('/');
        // The result is ignored because the directory often exists: a plain name gives the scratch
        // directory itself, and a second file in "rules" finds it made by the first.
        mkdir(full.substr(0, slash).c_str(), 0755);
        FILE* f = std::fopen(full.c_str(), "w");
        if (f != nullptr) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
        return full;
    }
    const std::string& path() const
    {
        return path_;
    }

  private:
    std::string path_;
};

// Joins the formatted diagnostics, one per line, as the message of a failing check. Without it a
// wrong count would not show which diagnostics were raised.
std::string all_diags(const seclang_ruleset& rs)
{
    std::string s;
    for (const seclang_diag& d : rs.diags)
        s += seclang_format_diag(d) + "\n";
    return s;
}

// Gives the ids in the order the ruleset stores the rules, so a comparison checks order as well as
// content. Markers share rs.rules with the rules and are left out. Chain links are stored inside
// their starter's chain, so a starter with id 3 and one link adds a single 3.
std::vector<int64_t> ids_of(const seclang_ruleset& rs)
{
    std::vector<int64_t> ids;
    for (const seclang_rule& r : rs.rules)
        if (r.kind != SECLANG_RULE_MARKER)
            ids.push_back(r.id);
    return ids;
}

// One faulty configuration and the error it must raise. The test puts the scratch directory and a
// slash in front of diag, and replaces the word DIR inside it with the same directory, for
// messages that name a second path.
struct error_case {
    const char* name;
    // Keys are paths relative to the scratch directory. The files are all written before loading
    // starts, so the map's sorted order has no effect on the outcome.
    std::map<std::string, std::string> files; // "main.conf" is loaded
    const char* diag;                         // one diagnostic, formatted, less the dir prefix
};

// clang-format off
const error_case error_cases[] = {
    {"unterminated double quote",
     {{"main.conf", "SecAction \"id:1,pass\"\nSecRule ARGS \"@rx a \"id:2,pass\"\n"}},
     "main.conf:2: error: text follows a closing double quote"},
    {"unterminated quote at the end", {{"main.conf", "\n\nSecRule ARGS \"@rx a\" \"id:2,pass\n"}},
     "main.conf:3: error: unterminated double quote"},
    {"unterminated single quote in an action",
     {{"main.conf", "SecAction \"id:1,pass,msg:'oops\"\n"}},
     "main.conf:1: error: unterminated single quote in msg"},
    {"unknown directive", {{"main.conf", "SecRuleEngine On\nSecFooBar x\n"}},
     "main.conf:2: error: unknown directive SecFooBar"},
    {"unknown action", {{"main.conf", "SecAction \\\n  \"id:1,\\\n   pass,foo\"\n"}},
     "main.conf:1: error: unknown action foo"},
    {"unknown variable", {{"main.conf", "SecRule FOO \"@rx a\" \"id:1,pass\"\n"}},
     "main.conf:1: id 1: error: variables \"FOO\": unknown variable FOO"},
    {"unknown operator", {{"main.conf", "SecRule ARGS \"@rxx a\" \"id:1,pass\"\n"}},
     "main.conf:1: id 1: error: unknown operator @rxx"},
    {"unknown transformation", {{"main.conf", "SecAction \"id:1,pass,t:lowercas\"\n"}},
     "main.conf:1: id 1: error: t:lowercas: unknown transformation"},
    {"unknown ctl", {{"main.conf", "SecAction \"id:1,pass,ctl:ruleRemoveBy=1\"\n"}},
     "main.conf:1: id 1: error: unknown ctl option ruleRemoveBy"},
    {"missing id", {{"main.conf", "\nSecRule ARGS \"@rx a\" \"phase:2,pass\"\n"}},
     "main.conf:2: error: SecRule without an id"},
    {"missing actions", {{"main.conf", "SecRule ARGS \"@rx a\"\n"}},
     "main.conf:1: error: SecRule without an id"},
    {"id zero", {{"main.conf", "SecAction \"id:0,pass\"\n"}},
     "main.conf:1: error: id:0 is not a positive number"},
    {"duplicate id", {{"main.conf", "SecAction \"id:5,pass\"\nSecAction \"id:5,pass\"\n"}},
     "main.conf:2: id 5: error: id 5 is used twice"},
    {"bad phase", {{"main.conf", "SecAction \"id:1,phase:6,pass\"\n"}},
     "main.conf:1: id 1: error: phase:6 is not 1-5, request, response or logging"},
    {"bad severity", {{"main.conf", "SecAction \"id:1,severity:URGENT,pass\"\n"}},
     "main.conf:1: id 1: error: severity:URGENT: not 0-7 or a severity name"},
    {"empty action", {{"main.conf", "SecAction \"id:1,,pass\"\n"}},
     "main.conf:1: error: empty action in \"id:1,,pass\""},
    {"trailing comma", {{"main.conf", "SecAction \"id:1,pass,\"\n"}},
     "main.conf:1: error: empty action at the end of \"id:1,pass,\""},
    {"value on a flag", {{"main.conf", "SecAction \"id:1,nolog:1,pass\"\n"}},
     "main.conf:1: error: nolog takes no value"},
    {"missing value", {{"main.conf", "SecAction \"id:1,pass,msg\"\n"}},
     "main.conf:1: error: msg needs a value"},
    {"selector on a scalar", {{"main.conf", "SecRule REQUEST_URI:x \"@rx a\" \"id:1,pass\"\n"}},
     "main.conf:1: id 1: error: variables \"REQUEST_URI:x\": REQUEST_URI takes no selector"},
    {"count and exclusion together", {{"main.conf", "SecRule !&ARGS \"@rx a\" \"id:1,pass\"\n"}},
     "main.conf:1: id 1: error: variables \"!&ARGS\": ! and & do not combine"},
    {"operator needs an argument", {{"main.conf", "SecRule ARGS \"@streq\" \"id:1,pass\"\n"}},
     "main.conf:1: id 1: error: @streq needs an argument"},
    {"chain at end of file",
     {{"main.conf", "SecRule ARGS \"@rx a\" \"id:1,chain\"\nSecRule ARGS \"@rx b\" \"chain\"\n"}},
     "main.conf:2: id 1: error: chain at end of file: no rule follows"},
    {"chain broken by another directive",
     {{"main.conf", "SecRule ARGS \"@rx a\" \"id:1,chain\"\nSecMarker X\n"}},
     "main.conf:2: error: SecMarker where the chain of the rule before expects a SecRule"},
    {"disruptive action in a chain link",
     {{"main.conf", "SecRule ARGS \"@rx a\" \"id:1,chain\"\nSecRule ARGS \"@rx b\" \"deny\"\n"}},
     "main.conf:2: id 1: error: deny: disruptive actions belong to the chain's first rule"},
    {"SecDefaultAction with an id", {{"main.conf", "SecDefaultAction \"phase:2,pass,id:1\"\n"}},
     "main.conf:1: error: id does not belong in SecDefaultAction"},
    {"SecDefaultAction without a disruptive action",
     {{"main.conf", "SecDefaultAction \"phase:2,log,block\"\n"}},
     "main.conf:1: error: SecDefaultAction needs a disruptive action other than block"},
    {"SecDefaultAction twice for a phase",
     {{"main.conf", "SecDefaultAction \"phase:2,pass\"\nSecDefaultAction \"phase:2,deny\"\n"}},
     "main.conf:2: error: SecDefaultAction for phase 2 was given at DIR/main.conf:1"},
    {"bad engine mode", {{"main.conf", "SecRuleEngine Maybe\n"}},
     "main.conf:1: error: SecRuleEngine takes On, Off or DetectionOnly"},
    {"bad limit", {{"main.conf", "SecRequestBodyLimit 10k\n"}},
     "main.conf:1: error: SecRequestBodyLimit takes one number"},
    {"missing data file", {{"main.conf", "SecRule ARGS \"@pmFromFile nope.data\" \"id:1,pass\"\n"}},
     "main.conf:1: id 1: error: @pmFromFile DIR/nope.data: No such file or directory"},
    {"missing include",
     {{"main.conf", "SecAction \"id:1,pass\"\nInclude nope.conf\n"}},
     "main.conf:2: error: DIR/nope.conf: No such file or directory"},
    {"include glob without a match", {{"main.conf", "Include rules/*.conf\n"}},
     "main.conf:1: error: Include DIR/rules/*.conf: no file matches"},
    {"include loop",
     {{"main.conf", "Include a.conf\n"},
      {"a.conf", "SecAction \"id:1,pass\"\nInclude sub/b.conf\n"},
      {"sub/b.conf", "\nInclude ../main.conf\n"}},
     "sub/b.conf:2: error: Include loop: DIR/sub/../main.conf is being read"},
    {"error inside an included file keeps that file's line",
     {{"main.conf", "Include sub/x.conf\n"}, {"sub/x.conf", "\n\n\nSecNope\n"}},
     "sub/x.conf:4: error: unknown directive SecNope"},
    {"an id removed before cannot be used again (ModSecurity v3)",
     {{"main.conf", "SecAction \"id:1,pass\"\nSecRuleRemoveById 1\nSecAction \"id:1,pass\"\n"}},
     "main.conf:3: id 1: error: id 1 is used twice"},
    {"missing unicode map", {{"main.conf", "SecUnicodeMapFile nomap 20127\n"}},
     "main.conf:1: error: SecUnicodeMapFile: cannot open the unicode map file DIR/nomap"},
};
// clang-format on

TEST(SeclangLoad, Errors)
{
    // Every case gets a fresh directory and ruleset, so neither files nor used ids carry over:
    // many cases use id 1, which would otherwise be reported as a duplicate.
    for (const error_case& tc : error_cases) {
        SCOPED_TRACE(tc.name);
        temp_dir dir;
        for (const auto& [name, text] : tc.files)
            dir.write(name, text);
        seclang_ruleset rs;
        seclang_init(&rs);
        EXPECT_EQ(-1, seclang_load(&rs, dir.path() + "/main.conf"));
        // seclang_finish is called even though the load failed, and must report failure too. An
        // error from an earlier load is thus still visible to a caller who looks at the last
        // result.
        EXPECT_EQ(-1, seclang_finish(&rs));
        // For a directory /tmp/tw_seclang_abc123, "main.conf:2: error: DIR/nope.conf: No such file
        // or directory" becomes "/tmp/tw_seclang_abc123/main.conf:2: error:
        // /tmp/tw_seclang_abc123/nope.conf: No such file or directory".
        std::string want = dir.path() + "/" + tc.diag;
        for (size_t at; (at = want.find("DIR")) != std::string::npos;)
            want.replace(at, 3, dir.path());
        // The wanted diagnostic may stand anywhere in the list and others may accompany it, so a
        // case fixes one message and not the number of them. The kind is compared as well as the
        // text, so a warning does not satisfy a case.
        bool found = false;
        for (const seclang_diag& d : rs.diags)
            found = found || (d.kind == SECLANG_ERROR && seclang_format_diag(d) == want);
        EXPECT_TRUE(found) << "want " << want << "\nhave:\n" << all_diags(rs);
    }
}

// A refused chain starter takes its links with it: one error, not one per link.
TEST(SeclangLoad, RefusedChainStarterKeepsItsLinks)
{
    seclang_ruleset rs;
    seclang_init(&rs);
    // The links have no id of their own. If the loader merely dropped a refused starter, the next
    // SecRule would be taken for a starter and reported as lacking an id. The first starter fails
    // on its phase and the second on its missing id, to cover a refusal with and without a known
    // id. The closing SecAction shows that loading goes on after both.
    EXPECT_EQ(-1, seclang_load_text(&rs,
                                    "SecRule ARGS \"@rx a\" \"id:1,phase:9,chain\"\n"
                                    "    SecRule ARGS \"@rx b\" \"t:none,chain\"\n"
                                    "    SecRule ARGS \"@rx c\" \"t:none\"\n"
                                    "SecRule ARGS \"@rx a\" \"phase:2,chain\"\n"
                                    "    SecRule ARGS \"@rx b\" \"t:none\"\n"
                                    "SecAction \"id:2,pass\"\n",
                                    "c.conf"));
    // Two refused starters give two errors; the three links below them give none.
    ASSERT_EQ(2u, rs.diags.size()) << all_diags(rs);
    EXPECT_EQ("c.conf:1: id 1: error: phase:9 is not 1-5, request, response or logging",
              seclang_format_diag(rs.diags[0]));
    // With no id to show, the formatted diagnostic goes straight from the line number to the kind.
    EXPECT_EQ("c.conf:4: error: SecRule without an id", seclang_format_diag(rs.diags[1]));
    // Neither refused chain leaves a partial rule behind, while the valid rule after them is kept
    // although the load returned -1.
    EXPECT_EQ((std::vector<int64_t>{2}), ids_of(rs));
}

TEST(SeclangLoad, MissingFileAtTopLevel)
{
    seclang_ruleset rs;
    seclang_init(&rs);
    EXPECT_EQ(-1, seclang_load(&rs, "/nonexistent/tarnwall/rules.conf"));
    ASSERT_EQ(1u, rs.diags.size());
    EXPECT_EQ("(load):0: error: /nonexistent/tarnwall/rules.conf: No such file or directory",
              seclang_format_diag(rs.diags[0]));
    // A pattern without a match is an error at the top level too, just as for Include. The error
    // count adds up over loads into the same ruleset, hence 2 afterwards.
    EXPECT_EQ(-1, seclang_load(&rs, "/nonexistent/tarnwall/*.conf"));
    EXPECT_EQ(2, rs.errors);
}

TEST(SeclangLoad, IncludeOrderRelativePathsAndGlobs)
{
    temp_dir dir;
    // Byte order, as the shell sorts in the C locale: upper case before lower case.
    dir.write("rules/b.conf", "SecAction \"id:2,pass\"\n");
    dir.write("rules/B.conf", "SecAction \"id:1,pass\"\n");
    // The pattern is relative to rules/, where c.conf lies, and not to the working directory or to
    // the path given to seclang_load. The Include stands before the SecAction, so the rules from
    // more/ must come before id 5.
    dir.write("rules/c.conf", "Include ../more/*.conf\nSecAction \"id:5,pass\"\n");
    // The pattern *.conf must pass this file over. Were it read, its unknown directive would make
    // the load fail.
    dir.write("rules/skip.txt", "SecNotLoaded\n");
    dir.write("more/x.conf", "SecAction \"id:3,pass\"\n");
    // The data file lies beside y.conf, so the name resolves only if it is taken from the
    // directory of the file holding the rule, two includes deep.
    dir.write("more/y.conf", "SecRule ARGS \"@pmFromFile words.data\" \"id:4,pass\"\n");
    dir.write("more/words.data", "a\n");
    // IncludeOptional accepts both a pattern without a match and a plain file that does not exist.
    // The check for empty diagnostics at the end shows that not even a warning is raised.
    dir.write("first.conf", "IncludeOptional absent/*.conf\nIncludeOptional absent.conf\n"
                            "SecAction \"id:10,pass\"\n");
    seclang_ruleset rs;
    seclang_init(&rs);
    // rules_include is repeatable: the loads run in order, after one another.
    EXPECT_EQ(0, seclang_load(&rs, dir.path() + "/first.conf"));
    EXPECT_EQ(0, seclang_load(&rs, dir.path() + "/rules/*.conf"));
    ASSERT_EQ(0, seclang_finish(&rs)) << all_diags(rs);
    // Id 10 comes from first.conf, loaded first. The glob then gives B.conf (1), b.conf (2) and
    // c.conf, which pulls in x.conf (3) and y.conf (4) at its Include line before adding its own
    // 5.
    EXPECT_EQ((std::vector<int64_t>{10, 1, 2, 3, 4, 5}), ids_of(rs));
    const seclang_rule* r4 = seclang_find_rule(&rs, 4);
    ASSERT_NE(nullptr, r4);
    // Paths are joined and not normalised: the ".." of the Include stays in the rule's file name,
    // and in the data file's path built from it.
    EXPECT_EQ(dir.path() + "/rules/../more/y.conf", r4->file);
    // The size is asserted before the element is read, so a missing path fails the test and does
    // not index an empty vector.
    ASSERT_EQ(1u, r4->op.paths.size());
    EXPECT_EQ(dir.path() + "/rules/../more/words.data", r4->op.paths[0]);
    EXPECT_TRUE(rs.diags.empty()) << all_diags(rs);
}

TEST(SeclangLoad, SameFileTwiceIsNotALoop)
{
    temp_dir dir;
    // A marker has no id, so reading it twice is allowed. A rule here would fail as a duplicate id
    // and hide what is being tested.
    dir.write("a.conf", "SecMarker A\n");
    // The loop check concerns files still being read. The first reading of a.conf has ended when
    // the second Include starts, so this is no loop, and both readings add their marker.
    dir.write("main.conf", "Include a.conf\nInclude a.conf\n");
    seclang_ruleset rs;
    seclang_init(&rs);
    EXPECT_EQ(0, seclang_load(&rs, dir.path() + "/main.conf"));
    EXPECT_EQ(2u, rs.rules.size());
}

// The map itself is the transformations' loader's (tested there); here: the path is taken
// from the including file's directory, and a code page the file lacks is a warning.
TEST(SeclangLoad, UnicodeMapFile)
{
    temp_dir dir;
    // Three code pages, with the wanted 20127 in the middle. The neighbours hold entries that
    // would show up in the table if the reader began too early or ran on too far: 00a1 stands just
    // in the section before, and 00c0 has another value in the section after.
    dir.write("conf/unicode.mapping", "(MAC - Roman)\n\n1250  (ANSI - Central Europe)\n00a1:21 "
                                      "0100:41\n\n20127 (US-ASCII)\n00a0:20 00c0:41 ff21:41\n\n"
                                      "20261 (T.61)\n00c0:58\n");
    dir.write("conf/main.conf", "SecUnicodeMapFile unicode.mapping 20127\n");
    seclang_ruleset rs;
    seclang_init(&rs);
    ASSERT_EQ(0, seclang_load(&rs, dir.path() + "/conf/main.conf")) << all_diags(rs);
    EXPECT_TRUE(rs.diags.empty()) << all_diags(rs);
    EXPECT_EQ(dir.path() + "/conf/unicode.mapping", rs.unicode.path);
    EXPECT_EQ(20127, rs.unicode.code_page);
    ASSERT_NE(nullptr, rs.unicode.map);
    // The table is indexed by code point and holds the replacement byte: the entry 00a0:20 turns a
    // no-break space into a plain space. A code point without an entry holds -1.
    EXPECT_EQ(0x20, rs.unicode.map->table[0x00a0]);
    EXPECT_EQ(0x41, rs.unicode.map->table[0x00c0]); // not 0x58 from the next code page
    EXPECT_EQ(-1, rs.unicode.map->table[0x00a1]);   // only in 1250

    seclang_ruleset absent;
    seclang_init(&absent);
    // The file exists but has no section for 1252. That is a warning, so the load returns 0,
    // unlike the missing map file in the error cases, which fails it.
    dir.write("conf/other.conf", "SecUnicodeMapFile unicode.mapping 1252\n");
    EXPECT_EQ(0, seclang_load(&absent, dir.path() + "/conf/other.conf"));
    ASSERT_EQ(1u, absent.diags.size());
    EXPECT_EQ(dir.path() + "/conf/other.conf:1: warning: SecUnicodeMapFile " + dir.path() +
                  "/conf/unicode.mapping: code page 1252 maps nothing there: urlDecodeUni "
                  "keeps the low byte",
              seclang_format_diag(absent.diags[0]));
    // The map is still created when the code page is absent, with the probed entry unmapped, so
    // code reading it finds a table and not a null pointer.
    ASSERT_NE(nullptr, absent.unicode.map);
    EXPECT_EQ(-1, absent.unicode.map->table[0x00a0]);
}

// One rule-removing directive, appended to five_rules and loaded with it as a single text. The
// warning is compared with the diagnostic's bare text, without file, line or kind.
struct change_case {
    const char* name;
    const char* text;
    std::vector<int64_t> ids; // the rules left, in order
    const char* warning;      // a warning expected, or nullptr for no diagnostic at all
};

// The shared base: rules 1, 2, 3, 10 and 11, with a marker among them. Rule 3 is a chain whose
// link has no id, so 4 is free for the case that tries to hit the link. Rules 1 and 3 share a tag,
// rule 2 has two tags, and rule 11 has neither tag nor message. Changing an id, tag or message
// here alters the expected results of both the removal and the target update tests.
constexpr const char* five_rules =
    "SecRule ARGS \"@rx a\" \"id:1,pass,tag:'attack-sqli',msg:'one'\"\n"
    "SecRule ARGS \"@rx a\" \"id:2,pass,tag:'attack-xss',tag:'paranoia-level/1',msg:'two'\"\n"
    "SecRule ARGS \"@rx a\" \"id:3,pass,tag:'attack-sqli',chain\"\n"
    "    SecRule ARGS \"@rx b\" \"t:none\"\n"
    "SecMarker M\n"
    "SecRule ARGS \"@rx a\" \"id:10,pass,msg:'ten'\"\n"
    "SecRule ARGS \"@rx a\" \"id:11,pass\"\n";

// clang-format off
const change_case change_cases[] = {
    {"by id, several ids and a range", "SecRuleRemoveById 2 \"10-11\"", {1, 3}, nullptr},
    {"by id, comma list", "SecRuleRemoveById 1,3", {2, 10, 11}, nullptr},
    {"a removed chain goes whole", "SecRuleRemoveById 3", {1, 2, 10, 11}, nullptr},
    {"by tag, whole tag only", "SecRuleRemoveByTag attack-sqli", {2, 10, 11}, nullptr},
    {"by tag, a prefix of a tag matches nothing", "SecRuleRemoveByTag attack",
     {1, 2, 3, 10, 11}, "SecRuleRemoveByTag attack matches no rule"},
    {"a chain link's id is not the rule's", "SecRuleRemoveById 4", {1, 2, 3, 10, 11},
     "SecRuleRemoveById 4 matches no rule"},
    {"by msg", "SecRuleRemoveByMsg \"ten\"", {1, 2, 3, 11}, nullptr},
    {"rules loaded after the removal go too (ModSecurity v3)",
     "SecRuleRemoveById 20 10\nSecAction \"id:20,pass\"",
     {1, 2, 3, 11},
     "SecRuleRemoveById 20 10 also changes 1 rule(s) loaded after it (first 20), as "
     "ModSecurity v3 does; v2 would not"},
};
// clang-format on

TEST(SeclangLoad, Removal)
{
    for (const change_case& tc : change_cases) {
        SCOPED_TRACE(tc.name);
        seclang_ruleset rs;
        seclang_init(&rs);
        std::string text = std::string(five_rules) + tc.text + "\n";
        // Zero is expected for the cases with a warning too: a removal that matches nothing, or
        // that reaches rules loaded later, does not fail the load.
        EXPECT_EQ(0, seclang_load_text(&rs, text, "x.conf"));
        // Diagnostics are compared after seclang_finish, because a removal also applies to rules
        // loaded later: whether it matched nothing is settled once the last rule is in.
        EXPECT_EQ(0, seclang_finish(&rs)) << all_diags(rs);
        EXPECT_EQ(tc.ids, ids_of(rs));
        if (tc.warning == nullptr) {
            EXPECT_TRUE(rs.diags.empty()) << all_diags(rs);
        } else {
            ASSERT_EQ(1u, rs.diags.size()) << all_diags(rs);
            EXPECT_EQ(SECLANG_WARNING, rs.diags[0].kind);
            EXPECT_EQ(tc.warning, rs.diags[0].text);
        }
        // The marker must outlast every removal. Its loss would not show in ids_of, which skips
        // markers, yet a skipAfter naming it would no longer find its target.
        EXPECT_EQ(1, std::count_if(rs.rules.begin(), rs.rules.end(), [](const seclang_rule& r) {
                      return r.kind == SECLANG_RULE_MARKER;
                  }));
    }
}

// Writes a rule's variables back in SecRule notation so that a whole target list can be compared
// as one string. An excluded variable gets "!", and a selector follows a colon. A regular
// expression selector appears without its slashes, so /^wp_/ prints as ":^wp_". Chain links are
// not included; pass the link itself to see its targets.
std::string targets_of(const seclang_rule& r)
{
    std::string s;
    for (const seclang_variable& v : r.variables) {
        // The separator goes in front of each entry but the first, recognised by the string still
        // being empty.
        s += s.empty() ? "" : "|";
        s += std::string(v.exclude ? "!" : "") + seclang_variable_name(v.id);
        if (v.selector != SECLANG_SEL_NONE)
            s += ":" + v.key;
    }
    return s;
}

TEST(SeclangLoad, UpdateTarget)
{
    seclang_ruleset rs;
    seclang_init(&rs);
    // The four directives cover id, id range, tag and message. Rule 1 is hit twice, by id and by
    // tag, to show that updates add up. The last directive has a second argument, naming the
    // target to be replaced by the first, where the others append.
    std::string text = std::string(five_rules) +
                       "SecRuleUpdateTargetById 1 \"!ARGS:password|!REQUEST_COOKIES:/^wp_/\"\n"
                       "SecRuleUpdateTargetById 10-11 REQUEST_HEADERS:Referer\n"
                       "SecRuleUpdateTargetByTag attack-sqli !ARGS:q\n"
                       "SecRuleUpdateTargetByMsg two ARGS_NAMES ARGS\n";
    EXPECT_EQ(0, seclang_load_text(&rs, text, "x.conf"));
    EXPECT_EQ(0, seclang_finish(&rs)) << all_diags(rs);
    EXPECT_TRUE(rs.diags.empty()) << all_diags(rs);
    // The rule's own ARGS comes first, then the two exclusions from the update by id, then the one
    // from the update by tag: additions keep the order of the directives.
    EXPECT_EQ("ARGS|!ARGS:password|!REQUEST_COOKIES:^wp_|!ARGS:q",
              targets_of(*seclang_find_rule(&rs, 1)));
    EXPECT_EQ("ARGS_NAMES", targets_of(*seclang_find_rule(&rs, 2))); // ARGS replaced
    EXPECT_EQ("ARGS|!ARGS:q", targets_of(*seclang_find_rule(&rs, 3)));
    // The range 10-11 includes both of its ends, and an update can add a variable to inspect as
    // well as an exclusion.
    EXPECT_EQ("ARGS|REQUEST_HEADERS:Referer", targets_of(*seclang_find_rule(&rs, 10)));
    EXPECT_EQ("ARGS|REQUEST_HEADERS:Referer", targets_of(*seclang_find_rule(&rs, 11)));
    // The chain link keeps its own targets.
    EXPECT_EQ("ARGS", targets_of(seclang_find_rule(&rs, 3)->chain[0]));

    seclang_ruleset later;
    seclang_init(&later);
    // Here the update stands before the rule it names. The second directive names a tag that no
    // rule has, so the two warnings can be told apart.
    EXPECT_EQ(0, seclang_load_text(&later,
                                   "SecRuleUpdateTargetById 99 !ARGS:x\n"
                                   "SecRuleUpdateTargetByTag nothing !ARGS:y\n"
                                   "SecRule ARGS \"@rx a\" \"id:99,pass\"\n",
                                   "y.conf"));
    EXPECT_EQ(0, seclang_finish(&later));
    ASSERT_EQ(2u, later.diags.size()) << all_diags(later);
    EXPECT_EQ("y.conf:1: warning: SecRuleUpdateTargetById 99 also changes 1 rule(s) loaded "
              "after it (first 99), as ModSecurity v3 does; v2 would not",
              seclang_format_diag(later.diags[0]));
    EXPECT_EQ("y.conf:2: warning: SecRuleUpdateTargetByTag nothing matches no rule",
              seclang_format_diag(later.diags[1]));
    // The warning is just a notice: the exclusion has been applied to the rule loaded after the
    // directive.
    EXPECT_EQ("ARGS|!ARGS:x", targets_of(*seclang_find_rule(&later, 99)));
}

// What ModSecurity v3.0.9 does with an update, as seen through its nginx connector with
// SecRuleEngine On and ?a=attack: each comment gives the status it answered.
TEST(SeclangLoad, UpdateAction)
{
    seclang_ruleset rs;
    seclang_init(&rs);
    std::string text =
        "SecDefaultAction \"phase:2,log,deny,status:406\"\n"
        "SecRule ARGS \"@rx a\" \"id:1,phase:2,pass,t:none,t:lowercase,severity:2,msg:'old',"
        "tag:'a',nolog\"\n"
        "SecRuleUpdateActionById 1 \"block,t:urlDecode,severity:WARNING,msg:'new',tag:'b',log\"\n"
        // 406 when pass is updated to block; the inherited deny and status
        "SecRule ARGS \"@rx a\" \"id:2,phase:2,block,t:lowercase\"\n"
        "SecRuleUpdateActionById 2 \"t:none,t:trim,phase:1\"\n"
        // 200 for an update without a disruptive action; ATTACK still lowercased after t:none
        "SecRule ARGS \"@rx a\" \"id:3,deny,status:403\"\n"
        "SecRuleUpdateActionById 3 \"deny,status:405\"\n" // 403: the rule's status stays
        "SecRule ARGS \"@rx a\" \"id:4,deny\"\n"
        "SecRuleUpdateActionById 4 \"deny,status:405\"\n"; // 405
    EXPECT_EQ(0, seclang_load_text(&rs, text, "x.conf"));
    EXPECT_EQ(0, seclang_finish(&rs)) << all_diags(rs);
    EXPECT_TRUE(rs.diags.empty()) << all_diags(rs);
    const seclang_rule* r1 = seclang_find_rule(&rs, 1);
    ASSERT_NE(nullptr, r1);
    // The field "written" keeps the action as the configuration spells it, while "disruptive"
    // holds what it comes to. The update put block in place of pass, and block takes its meaning
    // from SecDefaultAction: deny with status 406.
    EXPECT_EQ(SECLANG_DISRUPT_BLOCK, r1->eff.written);
    EXPECT_EQ(SECLANG_DISRUPT_DENY, r1->eff.disruptive);
    EXPECT_EQ(406, r1->eff.status);
    // The update's transformation is added behind the rule's own; it does not replace the list.
    // The rule's t:none leaves no entry of its own.
    EXPECT_EQ((std::vector<std::string>{"lowercase", "urlDecode"}), r1->eff.transformations);
    // Severity and message are replaced: WARNING is 4 and takes the place of the 2 given in the
    // rule.
    EXPECT_EQ(4, r1->eff.severity);
    EXPECT_EQ("new", r1->eff.msg.raw);
    // Tags add up, so 'a' from the rule and 'b' from the update are both present, in contrast to
    // the message.
    ASSERT_EQ(2u, r1->eff.tags.size());
    // The update's log wins over the nolog written in the rule.
    EXPECT_TRUE(r1->eff.log);
    const seclang_rule* r2 = seclang_find_rule(&rs, 2);
    ASSERT_NE(nullptr, r2);
    // An update may move a rule to another phase: 2 became 1.
    EXPECT_EQ(1, r2->phase);
    // A t:none inside an update does not clear what the rule had, so lowercase stays in front of
    // the added trim.
    EXPECT_EQ((std::vector<std::string>{"lowercase", "trim"}), r2->eff.transformations);
    // An update without a disruptive action drops the one the rule had. The block of rule 2 is
    // gone, and the outcome is pass, not the deny that block would have taken from
    // SecDefaultAction.
    EXPECT_EQ(SECLANG_DISRUPT_NONE, r2->eff.written);
    EXPECT_EQ(SECLANG_DISRUPT_PASS, r2->eff.disruptive);
    EXPECT_EQ(403, seclang_find_rule(&rs, 3)->eff.status);
    // Rule 4 sets no status itself, so the update's 405 is used, whereas the 403 written in rule 3
    // withstands the same update.
    EXPECT_EQ(405, seclang_find_rule(&rs, 4)->eff.status);

    // The id identifies the rule to be updated and cannot be changed by the update. Unlike an
    // update that matches nothing, this is an error and fails the load.
    seclang_ruleset bad;
    seclang_init(&bad);
    EXPECT_EQ(-1, seclang_load_text(&bad,
                                    "SecAction \"id:1,pass\"\n"
                                    "SecRuleUpdateActionById 1 \"id:2\"\n",
                                    "y.conf"));
    ASSERT_EQ(1u, bad.diags.size());
    EXPECT_EQ("y.conf:2: error: id cannot be updated", seclang_format_diag(bad.diags[0]));
}

TEST(SeclangLoad, SkipAfterTargets)
{
    seclang_ruleset rs;
    seclang_init(&rs);
    // One jump in each direction, and one to a marker that does not exist. The jump forward to
    // LATE is the normal use and must stay without a diagnostic, which is why two are expected for
    // three rules.
    EXPECT_EQ(0, seclang_load_text(&rs,
                                   "SecMarker EARLY\n"
                                   "SecAction \"id:1,pass,skipAfter:EARLY\"\n"
                                   "SecAction \"id:2,pass,skipAfter:LATE\"\n"
                                   "SecAction \"id:3,pass,skipAfter:NOWHERE\"\n"
                                   "SecMarker LATE\n",
                                   "s.conf"));
    // A skipAfter without a usable target is a warning, so the ruleset still finishes with 0. Both
    // warnings also state what a match will do instead.
    EXPECT_EQ(0, seclang_finish(&rs));
    ASSERT_EQ(2u, rs.diags.size()) << all_diags(rs);
    EXPECT_EQ("s.conf:2: id 1: warning: skipAfter:EARLY: the marker comes before the rule; a "
              "match skips the rest of the phase",
              seclang_format_diag(rs.diags[0]));
    EXPECT_EQ("s.conf:4: id 3: warning: skipAfter:NOWHERE: no such SecMarker; a match skips "
              "the rest of the phase",
              seclang_format_diag(rs.diags[1]));
}

TEST(SeclangLoad, NotUsedAndUnsupportedAreCountedOnce)
{
    seclang_ruleset rs;
    seclang_init(&rs);
    // The same ctl option appears in two rules and must be reported once, at its first place, with
    // a count. The second rule also has exec, to show that another finding in the same rule is not
    // swallowed by that merging.
    EXPECT_EQ(0, seclang_load_text(&rs,
                                   "SecAction \"id:1,pass,ctl:auditLogParts=+E\"\n"
                                   "SecAction \"id:2,pass,ctl:auditLogParts=+E,exec:/bin/x\"\n"
                                   "SecRule REMOTE_ADDR \"@rbl x.example\" \"id:3,pass\"\n"
                                   "SecAuditLog /var/log/x\n",
                                   "n.conf"));
    // Settings that are not used or not supported leave the result at 0: a ruleset written for
    // ModSecurity still loads, with notes on what will not take effect.
    EXPECT_EQ(0, seclang_finish(&rs));
    std::vector<std::string> got;
    for (const seclang_diag& d : rs.diags)
        got.push_back(seclang_format_diag(d));
    // Comparing the full list fixes number, order and wording together. SecAuditLog belongs to no
    // rule, so its line shows no id.
    EXPECT_EQ((std::vector<std::string>{
                  "n.conf:1: id 1: not used: ctl:auditLogParts: the audit and debug logs are "
                  "not written (2 times; the first is shown)",
                  "n.conf:2: id 2: unsupported: exec is not done",
                  "n.conf:3: id 3: unsupported: @rbl is not run: the rule never matches",
                  "n.conf:4: not used: SecAuditLog: the audit log is not written"}),
              got);
}

// The Debian file set: crs-setup.conf, then rules/*.conf in shell order. Counted
// independently of this loader with
//   cat crs-setup.conf rules/*.conf | awk '/^[ \t]*#/{next} /^[ \t]*Sec(Rule|Action)[ \t]/{n++}'
// 800 SecRule and SecAction directives and 40 SecMarker; 166 of the rules carry `chain`
// (grep -w chain on the uncommented lines), so 166 are chain links and 634 are rules of
// their own. modsec-rules-check (ModSecurity v3) reports 914 = 634 + 40 markers x 7 phases.
// Every variable a rule names, in its targets, its ctl targets or any macro.
void collect_text(const seclang_text& t, std::set<seclang_variable_id>* out)
{
    // A text is kept as a sequence of literal and macro parts. The variable field is read for
    // macro parts alone, as literal text names no variable.
    for (const seclang_text_part& p : t.parts)
        if (p.macro)
            out->insert(p.variable);
}

// Gathers the variables of a single rule or link. It does not descend into r.chain, so the caller
// must pass every link as well, or variables used just in links would be missed. The actions are
// read from eff, the effective set after defaults and updates, not from the text of the directive.
void collect_variables(const seclang_rule& r, std::set<seclang_variable_id>* out)
{
    for (const seclang_variable& v : r.variables)
        out->insert(v.id);
    const seclang_actionset& e = r.eff;
    for (const seclang_ctl& c : e.ctls)
        for (const seclang_variable& v : c.targets)
            out->insert(v.id);
    collect_text(r.op.arg, out);
    // The list holds pointers, so the loop goes over differently named fields without copying the
    // texts.
    for (const seclang_text* t : {&e.msg, &e.logdata, &e.redirect, &e.setuid, &e.setsid})
        collect_text(*t, out);
    for (const seclang_text& t : e.tags)
        collect_text(t, out);
    for (const auto* list : {&e.setvars, &e.expirevars})
        for (const seclang_setvar& v : *list) {
            // A collection that is written counts as used, even if no rule reads it. Names and
            // values are searched too, since either can contain macros.
            out->insert(v.collection);
            collect_text(v.name, out);
            collect_text(v.value, out);
        }
    for (const seclang_initcol& c : e.initcols) {
        out->insert(c.collection);
        collect_text(c.key, out);
    }
}

// The places where Debian installs the rule set. The second is a pattern that the loader expands
// itself.
constexpr const char* crs_setup = "/etc/modsecurity/crs/crs-setup.conf";
constexpr const char* crs_rules = "/usr/share/modsecurity-crs/rules/*.conf";

TEST(SeclangLoad, DebianCoreRuleSet)
{
    // A machine without the package skips the test instead of failing it. The setup file alone is
    // probed; if it is there but the rules are not, the load below fails.
    if (access(crs_setup, R_OK) != 0)
        GTEST_SKIP() << "modsecurity-crs is not installed";
    seclang_ruleset rs;
    seclang_init(&rs);
    // The setup must come before the rules: it holds the SecDefaultAction that gives block its
    // meaning, which the check of rule 942100 below depends on.
    EXPECT_EQ(0, seclang_load(&rs, crs_setup));
    EXPECT_EQ(0, seclang_load(&rs, crs_rules));
    EXPECT_EQ(0, seclang_finish(&rs));
    EXPECT_EQ(0, rs.errors) << all_diags(rs);

    size_t rules = 0, links = 0, markers = 0;
    std::set<int64_t> ids;
    std::set<seclang_operator_id> operators;
    std::set<seclang_variable_id> variables;
    for (const seclang_rule& r : rs.rules) {
        if (r.kind == SECLANG_RULE_MARKER) {
            markers++;
            continue;
        }
        rules++;
        // insert() returns false in "second" if the id was there already, so this checks
        // uniqueness over the whole set, independently of the loader's own duplicate check.
        EXPECT_TRUE(ids.insert(r.id).second) << "id " << r.id << " twice";
        EXPECT_GT(r.line, 0);
        EXPECT_FALSE(r.file.empty());
        operators.insert(r.op.id);
        collect_variables(r, &variables);
        // A complete chain: the starter and every link but the last carry chain.
        EXPECT_EQ(!r.chain.empty(), r.eff.chain) << r.id;
        for (size_t i = 0; i < r.chain.size(); i++) {
            // With two links, link 0 must carry chain (1 < 2) and link 1 must not (2 < 2 is
            // false). A link lost in loading would leave the last one with chain still set.
            EXPECT_EQ(i + 1 < r.chain.size(), r.chain[i].eff.chain) << r.id;
            // Links run in the phase of their starter, so the loader must have handed it down to
            // them.
            EXPECT_EQ(r.phase, r.chain[i].phase);
            EXPECT_EQ(SECLANG_RULE_SECRULE, r.chain[i].kind);
            operators.insert(r.chain[i].op.id);
            collect_variables(r.chain[i], &variables);
        }
        links += r.chain.size();
    }
    // The rules and links add up to the 800 directives counted outside the loader (634 + 166), so
    // a directive silently dropped or counted twice would show here.
    EXPECT_EQ(634u, rules);
    EXPECT_EQ(166u, links);
    EXPECT_EQ(40u, markers);
    // The table's crs_used flags are exactly the operators the CRS uses (SecAction counts as
    // @unconditionalMatch, which the files never spell).
    for (int i = 1; i <= SECLANG_OP_WITHIN; i++) {
        // Ids are probed by number from 1 up to the bound in the loop header. An operator numbered
        // above that bound would go unchecked, so the bound has to follow when the enum grows.
        auto id = static_cast<seclang_operator_id>(i);
        if (id == SECLANG_OP_UNCONDITIONAL_MATCH)
            continue;
        // The comparison works both ways: it fails for a flag set on an operator that the rules do
        // not use, and for a used operator without the flag.
        EXPECT_EQ(seclang_operator_crs_used(id), operators.count(id) == 1)
            << seclang_operator_name(id);
    }
    for (int i = 1; i <= SECLANG_VAR_XML; i++) {
        // The same two-way check for variables, where use includes targets, ctl targets, macros
        // and collections that are written.
        auto id = static_cast<seclang_variable_id>(i);
        EXPECT_EQ(seclang_variable_crs_used(id), variables.count(id) == 1)
            << seclang_variable_name(id);
    }
    // CRS rules as the evaluator will see them.
    const seclang_rule* r942100 = seclang_find_rule(&rs, 942100);
    ASSERT_NE(nullptr, r942100);
    EXPECT_EQ(SECLANG_OP_DETECT_SQLI, r942100->op.id);
    // The rule says block, and what that comes to is pass, so a match adds to the score and does
    // not refuse the request by itself.
    EXPECT_EQ(SECLANG_DISRUPT_BLOCK, r942100->eff.written);
    EXPECT_EQ(SECLANG_DISRUPT_PASS, r942100->eff.disruptive); // anomaly scoring
    EXPECT_TRUE(r942100->eff.log);
    const seclang_rule* r932160 = seclang_find_rule(&rs, 932160);
    ASSERT_NE(nullptr, r932160);
    ASSERT_EQ(1u, r932160->op.paths.size());
    // The rule names its data file without a directory; the path must come out beside the rule
    // file, in the installed rules directory.
    EXPECT_EQ("/usr/share/modsecurity-crs/rules/unix-shell.data", r932160->op.paths[0]);

    // The counts and diagnostics are printed on success as well, to show what an installed package
    // version makes the loader report.
    std::printf("CRS: %zu rules, %zu chain links, %zu markers; %zu diagnostics:\n", rules, links,
                markers, rs.diags.size());
    for (const seclang_diag& d : rs.diags) {
        std::printf("  %s\n", seclang_format_diag(d).c_str());
        // Errors and warnings are both ruled out here; what remains are notes on features that are
        // not used or not supported.
        EXPECT_TRUE(d.kind == SECLANG_NOT_USED || d.kind == SECLANG_UNSUPPORTED)
            << seclang_format_diag(d);
    }
    // An upper bound and not an exact number. It holds because repeated findings are merged into
    // one with a count; reported singly, they could grow with the hundreds of rules.
    EXPECT_LE(rs.diags.size(), 12u);
}

// The nginx connector's file set: its modsecurity.conf, then the CRS through the package's
// own load file, which uses IncludeOptional.
TEST(SeclangLoad, DebianNginxConnectorSet)
{
    constexpr const char* conf = "/etc/nginx/modsecurity.conf";
    constexpr const char* crs = "/usr/share/modsecurity-crs/owasp-crs.load";
    // Both files are needed, and they belong to different packages, so the test is skipped if
    // either cannot be read.
    if (access(conf, R_OK) != 0 || access(crs, R_OK) != 0)
        GTEST_SKIP() << "libnginx-mod-http-modsecurity or modsecurity-crs is not installed";
    seclang_ruleset rs;
    seclang_init(&rs);
    // The connector's own settings are loaded first, then the CRS, into one ruleset, so ids must
    // be unique across both.
    EXPECT_EQ(0, seclang_load(&rs, conf));
    EXPECT_EQ(0, seclang_load(&rs, crs));
    EXPECT_EQ(0, seclang_finish(&rs));
    EXPECT_EQ(0, rs.errors) << all_diags(rs);
    // This and the next checks pin values of the installed modsecurity.conf. An administrator's
    // edit to that file, such as turning the engine On, makes them fail without any change in the
    // loader.
    EXPECT_EQ(SECLANG_ENGINE_DETECTION_ONLY, rs.engine);
    // 12.5 MiB: 12.5 x 1048576 = 13107200 bytes.
    EXPECT_EQ(13107200, rs.body.limit);
    EXPECT_EQ(1, rs.body.limit_action);
    EXPECT_EQ(20127, rs.unicode.code_page);
    ASSERT_NE(nullptr, rs.unicode.map);
    EXPECT_EQ(0x20, rs.unicode.map->table[0x00a0]);
    const seclang_rule* r200003 = seclang_find_rule(&rs, 200003);
    ASSERT_NE(nullptr, r200003);
    // The message is continued over several lines in the configuration. The raw text keeps the
    // backslash and the newline at the break, so a search for the message joined into one line
    // would not find it.
    EXPECT_NE(std::string::npos, r200003->eff.msg.raw.find("validation: \\\nPE "));
    // The flag tells that the message contains macros, to be filled in when the rule matches; a
    // plain message does not need that step.
    EXPECT_TRUE(r200003->eff.msg.has_macros);
}

} // namespace
