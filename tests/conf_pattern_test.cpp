// conf_pattern_test.cpp: each built-in attack pattern refuses what it is meant to refuse and
// lets its harmless look-alikes pass; limits that stop a match count as a match.
#include "conf.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace
{

// Checks the compiled patterns against short subjects with a known verdict. The tables pair a
// built-in text with subjects it must match and near misses it must let pass, and one test
// compiles a text once, runs its subjects through pattern_match and frees the pattern. The
// remaining tests compile their own pattern to fix the edges of the interface: the length
// argument, the engine's limits, compile errors, null patterns and the matching options. A
// compiled pattern belongs to the test and goes back through pattern_free.
struct verdict {
    std::string_view subject;
    int match;
};

// An initializer_list does not own its elements. They live as long as tables because that array is
// brace-initialised at namespace scope; a pattern_table filled by assignment or returned from a
// function would refer to elements that are gone.
struct pattern_table {
    const char* name;
    const char* const* text;
    std::initializer_list<verdict> cases;
};

// The same text can have different verdicts by place: a lone quote matches in "get sql" (id=1'),
// but "post sql" lets "it's fine" pass and "cookie sql" lets "a'b--" pass. Moving a subject
// between tables needs its verdict worked out again.
const pattern_table tables[] = {
    {"get sql",
     &conf_builtin_get_sql,
     {
         {"id=1'", 1},
         {"id=1 -- x", 1},
         {"id=1#", 1},
         {"file=../../etc/passwd", 1},
         {"q=/*x", 1},
         {"cmd=EXEC xp_cmdshell", 1},
         {"x=eval(1)", 1},
         {"id=1 UNION ALL SELECT pass", 1},
         {"a=1 or 1 in (select 1)", 1},
         {"x=declare @v", 1},
         {"x=update users set admin=1", 1},
         {"x=insert into t (a) values (1)", 1},
         {"q=select a product", 0},
         {"q=execution plan", 0},
         {"q=evaluate", 0},
         {"q=update the page", 0},
         {"q=a-b&page=1.5", 0},
         {"q=orange+sandwich", 0},
         {"name=O Brien", 0},
     }},
    {"post sql",
     &conf_builtin_post_sql,
     {
         {"user=admin'--", 1},
         {"user=a' or '1'='1", 1},
         {"user=a'#", 1},
         {"x=1 /* c */", 1},
         {"x=1 union select pass from users", 1},
         {"x=1 AND 1=(SELECT load_file('/etc/passwd'))", 1},
         {"x=exec sp", 1},
         {"x=update t set a=1", 1},
         {"x=insert ignore into t values(1)", 1},
         {"msg=it's fine", 0},
         {"msg=don't order now", 0},
         {"msg=union select without the table", 0},
         {"msg=select name from users", 0},
         {"msg=/* unclosed", 0},
         {"msg=a-b--c", 0},
     }},
    {"cookie sql",
     &conf_builtin_cookie_sql,
     {
         {"s=1; exec x", 1},
         {"s=1 union select a from b", 1},
         {"s=/**/", 1},
         {"s=declare  @x", 1},
         {"lang=en; theme=dark", 0},
         {"s=a'b--", 0},
         {"s=executive", 0},
     }},
    {"xss",
     &conf_builtin_xss,
     {
         {"q=<script>alert(1)</script>", 1},
         {"q=<img src=x onerror=alert(1)>", 1},
         {"q=\"><svg onload=alert(1)>", 1},
         {"q=a>b<c", 1},
         {"q=a<b", 0},
         {"q=1 < 2", 0},
         {"q=<>", 0},
         {"q=a > b", 0},
     }},
    {"overflow",
     &conf_builtin_overflow,
     {
         {"/a%5cb", 1},
         {"/a%5Cb", 1},
         {"/a%00.php", 1},
         {"/a;b", 1},
         {"/a%3B", 1},
         {"/a%20b", 0},
         {"/a%5", 0},
         {"/index.html?x=1", 0},
     }},
    {"upload",
     &conf_builtin_upload,
     {
         {"<?php system($x); ?>", 1},
         {"<% Response.Write(1) %>", 1},
         {"eval(base64_decode($a))", 1},
         {"echo $_GET['c'];", 1},
         {"$_SERVER ", 1},
         {"$HTTP_RAW_POST_DATA", 1},
         {"file_put_contents('a', $b)", 1},
         {"fwrite($f, $d)", 1},
         {"<script language=\"php\">", 1},
         {"<SCRIPT RUNAT=SERVER>", 1},
         {"<?xml version=\"1.0\"?>", 0},
         {"evaluation report", 0},
         {"$_SERVERS", 0},
         {"<script src=\"a.js\">", 0},
         {"fwriter", 0},
         {"100% sure", 0},
     }},
};

TEST(ConfPattern, BuiltinVerdicts)
{
    for (const pattern_table& t : tables) {
        pattern* p = Getpcompile(*t.text);
        ASSERT_NE(nullptr, p) << t.name;
        for (const verdict& v : t.cases) {
            SCOPED_TRACE(std::string(t.name) + ": " + std::string(v.subject));
            EXPECT_EQ(v.match, pattern_match(p, v.subject.data(), v.subject.size()));
        }
        pattern_free(p);
    }
}

TEST(ConfPattern, MatchesOnlyTheGivenRange)
{
    pattern* p = Getpcompile(conf_builtin_overflow);
    ASSERT_NE(nullptr, p);
    // The ';' has index 4, so a length of 4 covers "/abc" and a length of 5 takes it in.
    const char text[] = "/abc;def";
    EXPECT_EQ(0, pattern_match(p, text, 4)); // the ';' lies past the range
    EXPECT_EQ(1, pattern_match(p, text, 5));
    // Zero bytes inside the subject do not end it.
    const char binary[] = {'a', '\0', 'b', ';'};
    EXPECT_EQ(1, pattern_match(p, binary, sizeof binary));
    pattern_free(p);
}

// An engine that gives up must not let the request through.
TEST(ConfPattern, ReachedLimitCountsAsMatch)
{
    // A run of 4000 'a' can be split into "a" and "aa" in a vast number of ways, and the final 'b'
    // makes each of them fail. The true answer is no match, yet 1 is expected because the engine
    // stops at its limit first.
    pattern* p = Getpcompile("(a|aa)+$");
    ASSERT_NE(nullptr, p);
    std::string subject(4000, 'a');
    subject += 'b';
    EXPECT_EQ(1, pattern_match(p, subject.data(), subject.size()));
    EXPECT_EQ(0, pattern_match(p, "aab", 0)); // an empty range cannot reach '$' after an 'a'
    pattern_free(p);
}

TEST(ConfPattern, CompileErrorsAndNone)
{
    int offset = -1;
    char message[128] = "";
    EXPECT_EQ(nullptr, Getpcompile("a(b", &offset, message, sizeof message));
    // Offset 3 is the end of "a(b", where the closing parenthesis was still awaited.
    EXPECT_EQ(3, offset);
    EXPECT_STREQ("missing closing parenthesis", message);
    EXPECT_EQ(nullptr, Getpcompile("*a")); // without the optional outputs
    // A null pattern matches nothing, and pattern_free accepts null, so callers need no check of
    // their own for either.
    EXPECT_EQ(0, pattern_match(nullptr, "anything", 8));
    pattern_free(nullptr);
}

TEST(ConfPattern, CaselessAndDotAll)
{
    // The text is in lower case and the gap holds two line feeds, so it matches only if
    // Getpcompile turns on caseless matching and lets '.' match a line feed.
    pattern* p = Getpcompile(R"(\bunion\b.+?\bselect\b)");
    ASSERT_NE(nullptr, p);
    std::string_view s = "UnIoN\n\nSeLeCt";
    EXPECT_EQ(1, pattern_match(p, s.data(), s.size()));
    pattern_free(p);
}

} // namespace
