// conf_fastform_test.cpp: the faster forms of the built-in texts give the same answer, and the
// same span for a match, as PCRE2 running the text as it stands, at every bound of their gaps
// and on random subjects made of the words they look for; and they stay linear, so that long
// crafted subjects still pass.
#include "conf.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace
{

// Both forms of one text, compiled once per test.
struct pair_of_forms {
    pattern* fast;
    pattern* plain;
    pair_of_forms(const char* text) : fast(Getpcompile(text)), plain(pattern_compile_plain(text))
    {
    }
    ~pair_of_forms()
    {
        pattern_free(fast);
        pattern_free(plain);
    }
    int fast_match(const std::string& s) const
    {
        return pattern_match(fast, s.data(), s.size());
    }
    int plain_match(const std::string& s) const
    {
        return pattern_match(plain, s.data(), s.size());
    }
    // The answer with the span of a match, as text that a failed comparison shows.
    static std::string result(const pattern* p, const std::string& s)
    {
        pattern_span span{99999, 99999};
        if (pattern_match(p, s.data(), s.size(), &span) == 0)
            return "no match";
        return "match [" + std::to_string(span.start) + ", " + std::to_string(span.end) + ")";
    }
    std::string fast_result(const std::string& s) const
    {
        return result(fast, s);
    }
    std::string plain_result(const std::string& s) const
    {
        return result(plain, s);
    }
};

std::string gap(int n, char filler = ' ')
{
    return std::string(static_cast<size_t>(n), filler);
}

struct bound_case {
    const char* const* text;
    std::string subject;
    int match;
};

// Matches and near misses at each bound of the hand-matched chains.
std::vector<bound_case> bound_cases()
{
    const char* const* post = &conf_builtin_post_sql;
    const char* const* cookie = &conf_builtin_cookie_sql;
    const char* const* upload = &conf_builtin_upload;
    std::vector<bound_case> v;
    for (const char* const* t : {post, cookie}) {
        // and|or|union, 1..256, select, 1..128, from|load_file
        for (int g1 : {0, 1, 256, 257})
            for (int g2 : {0, 1, 128, 129}) {
                int in = g1 >= 1 && g1 <= 256 && g2 >= 1 && g2 <= 128;
                // a zero gap joins the words, which also breaks the word boundary
                v.push_back({t, "x or" + gap(g1) + "select" + gap(g2) + "from y", in});
                v.push_back(
                    {t, "union" + gap(g1, '\n') + "SELECT" + gap(g2, '\n') + "load_file", in});
            }
        // update, 1..128, set, 1..128, '=' (which needs no word boundary)
        for (int g1 : {1, 128, 129})
            for (int g2 : {0, 1, 128, 129}) {
                int in = g1 <= 128 && g2 >= 1 && g2 <= 128;
                v.push_back({t, "UPDATE" + gap(g1) + "Set" + gap(g2, '-') + "=", in});
            }
        v.push_back({t, "update x set=1", 0}); // no gap before '='
        v.push_back({t, "update x set  =1", 1});
        v.push_back({t, "update x set x set=1", 1}); // the first set reaches the '='
        // insert, 1..64, into, 1..128, values
        for (int g1 : {1, 64, 65})
            for (int g2 : {1, 128, 129}) {
                int in = g1 <= 64 && g2 <= 128;
                v.push_back({t, "insert" + gap(g1) + "into" + gap(g2) + "values", in});
            }
        // word boundaries on either side of each word
        v.push_back({t, "xor select from", 0});
        v.push_back({t, "or selectx from", 0});
        v.push_back({t, "or select from_", 0});
        v.push_back({t, "or_ select from", 0});
        v.push_back({t, "or.select.from", 1});
        v.push_back({t,
                     "or select\xc4"
                     "from",
                     1}); // bytes above 0x7f are no word characters
        v.push_back({t, "reinsert into t values", 0});
        v.push_back({t, "insert intox t values", 0});
        v.push_back({t, "updates x set a=1", 0});
        // the nearest opening word is out of reach but an earlier one is not: an earlier
        // word never has a shorter gap, so the nearest one decides
        v.push_back({t, "or" + gap(200) + "or" + gap(200) + "select from", 1});
        v.push_back({t, "or" + gap(300) + "select" + gap(10) + "or" + gap(10) + "from", 0});
        v.push_back({t, "or" + gap(250) + "select" + gap(20) + "select" + gap(20) + "from", 1});
        // where the match lies: the leftmost start, then the nearest words that complete it
        v.push_back({t, "or or select x select from from", 1});
        v.push_back({t, "or" + gap(200) + "or select" + gap(200) + "select from", 1});
        v.push_back({t, "and x or select" + gap(130) + "from union select from", 1});
        v.push_back({t, "update a set b set c = d = e", 1});
        v.push_back({t, "insert into insert into t values values", 1});
        // another branch starting before the chain wins, and one starting after it loses
        v.push_back({t, "exec or select from", 1});
        v.push_back({t, "or select from exec", 1});
        v.push_back({t, "or /* select */ from", 1});
        v.push_back({t, "update /* set */ x set y =", 1});
    }
    // <script, 1..128, runat|php, 0..128, '>' (literals, no word boundaries)
    for (int g1 : {0, 1, 128, 129})
        for (int g2 : {0, 128, 129}) {
            int in = g1 >= 1 && g1 <= 128 && g2 <= 128;
            v.push_back({upload, "<SCRIPT" + gap(g1, 'q') + "RunAt" + gap(g2, '\n') + ">", in});
            v.push_back({upload, "<script" + gap(g1) + "php" + gap(g2) + ">", in});
        }
    v.push_back({upload, "<script<scriptphp>", 1}); // the second <script is part of the gap
    v.push_back({upload, "<scriptphphp>", 1});      // php found inside the gap itself
    v.push_back({upload, "<scrip php>", 0});
    v.push_back({upload, "<script src=a.js>php", 0}); // no '>' after the php
    v.push_back({upload, "<script <script php> runat>", 1});
    v.push_back({upload, "<script x php <% >", 1});
    v.push_back({upload, "<% <script php>", 1});
    return v;
}

TEST(ConfFastForm, KnownTextsGetTheirFastForm)
{
    for (const char* const* t :
         {&conf_builtin_get_sql, &conf_builtin_post_sql, &conf_builtin_cookie_sql,
          &conf_builtin_upload, &conf_builtin_xss}) {
        // a copy: a filter line with the identical text gets the same form
        std::string copy = *t;
        pattern* p = Getpcompile(copy.c_str());
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(t != &conf_builtin_get_sql && t != &conf_builtin_xss, p->chain_count > 0) << copy;
        EXPECT_NE(nullptr, p->literals) << copy;
        pattern_free(p);
        copy += "|zzz";
        p = Getpcompile(copy.c_str());
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(0, p->chain_count) << copy;
        EXPECT_EQ(nullptr, p->literals) << copy;
        pattern_free(p);
    }
}

// The texts that let PCRE2 run: each branch's own text, in changed case, alone, at either end
// of a subject and across every 16-byte step of the scan, gives the answer PCRE2 gives.
TEST(ConfFastForm, BranchTextsAnywhereAgreeWithPlainEvaluation)
{
    const char* const pieces[] = {"'",
                                  "#",
                                  "--",
                                  "EXEC",
                                  " exec ",
                                  "EvAl",
                                  "..",
                                  "/*",
                                  "/* x */",
                                  "SELECT",
                                  "or select",
                                  "Declare @",
                                  "declare",
                                  "UPDATE",
                                  "update a set b=",
                                  "insert",
                                  "INSERT INTO t VALUES",
                                  "<%",
                                  "<?PHP",
                                  "$_get",
                                  "$_POST",
                                  "$HTTP_",
                                  "$http_x",
                                  "File_Put_Contents",
                                  " fwrite ",
                                  "FWRITE",
                                  "-",
                                  ".",
                                  "/",
                                  "<",
                                  "$",
                                  "ex",
                                  "ev",
                                  "<b>",
                                  "a>b<",
                                  "<>",
                                  "><",
                                  ">"};
    for (const char* const* t :
         {&conf_builtin_get_sql, &conf_builtin_post_sql, &conf_builtin_cookie_sql,
          &conf_builtin_upload, &conf_builtin_xss}) {
        pair_of_forms f(*t);
        for (const char* piece : pieces) {
            for (size_t at = 0; at <= 40; at++) {
                std::string s = gap(static_cast<int>(at), 'a') + piece + gap(3, 'b');
                for (const std::string& subject :
                     {s, std::string(piece), s.substr(0, at + std::strlen(piece))}) {
                    ASSERT_EQ(f.plain_result(subject), f.fast_result(subject))
                        << *t << " on \"" << subject << "\"";
                }
            }
        }
    }
}

TEST(ConfFastForm, BoundsAgreeWithPlainEvaluation)
{
    for (const bound_case& c : bound_cases()) {
        pair_of_forms f(*c.text);
        ASSERT_NE(nullptr, f.fast);
        SCOPED_TRACE(c.subject.size() > 80 ? c.subject.substr(0, 80) + "..." : c.subject);
        EXPECT_EQ(c.match, f.plain_match(c.subject));
        EXPECT_EQ(c.match, f.fast_match(c.subject));
        EXPECT_EQ(f.plain_result(c.subject), f.fast_result(c.subject));
    }
}

// Random subjects: a chain's three words in order (each one at times swapped for another
// word) with gaps around the bounds between them, some noise and, more rarely, the words of
// the other branches. The count and the seed are fixed, so a failure repeats.
TEST(ConfFastForm, RandomSubjectsAgreeWithPlainEvaluation)
{
    // per chain: its three words, then near misses that may take the place of any of them
    using family = std::vector<const char*>;
    const std::vector<family> sql = {
        {"or",         "select", "from", "xor", "selects",        "fro",                   "union",                          "AND", "load_file"},
        {"update", "set",         "=",        "updates",        "sets",             "UPDATE",                    "SeT"                                      },
        {"insert",       "into",               "values",              "reinsert",       "intox", "value","INTO"}
    };
    const std::vector<family> upload = {
        {"<script", "php", ">", "<scrip", "ph", "<", "runat", "<SCRIPT", "RUNAT"}
    };
    const char* const fillers[] = {"x", "_", "\n", "\xc4", " ", " ", ".", "=", ">"};
    const char* const other_words[] = {"<",  "'",       "--",   "#",     "/*",     "*/",
                                       "@",  "$_GET",   ";",    "<?php", "fwrite", "$HTTP_",
                                       "<%", "declare", "exec", "eval",  "\"",     "%00"};
    const int gaps[] = {0, 1, 2, 5, 60, 63, 64, 65, 120, 127, 128, 129, 250, 256, 257};
    struct random_case {
        const char* const* text;
        const std::vector<family>* families;
    };
    const random_case cases[] = {
        {&conf_builtin_get_sql,    &sql   },
        {&conf_builtin_post_sql,   &sql   },
        {&conf_builtin_cookie_sql, &sql   },
        {&conf_builtin_upload,     &upload}
    };
    std::mt19937 rng(20260109);
    auto pick = [&rng](const auto& list) { return list[rng() % std::size(list)]; };
    for (const random_case& c : cases) {
        pair_of_forms f(*c.text);
        ASSERT_NE(nullptr, f.fast);
        int matches = 0;
        const int count = 20000;
        for (int i = 0; i < count; i++) {
            std::string s;
            int rounds = static_cast<int>(rng() % 2) + 1;
            for (int k = 0; k < rounds; k++) {
                const family& words = (*c.families)[rng() % c.families->size()];
                for (size_t role = 0; role < 3; role++) {
                    s += gap(pick(gaps), pick(fillers)[0]);
                    s += rng() % 4 == 0 ? pick(words) : words[role];
                    if (rng() % 16 == 0)
                        s += pick(other_words);
                }
            }
            std::string want = f.plain_result(s);
            ASSERT_EQ(want, f.fast_result(s)) << s;
            matches += want != "no match";
        }
        // both answers are common, or the comparison would prove little
        EXPECT_GT(matches, count / 10) << *c.text;
        EXPECT_LT(matches, count - count / 10) << *c.text;
    }
}

std::string repeat(const std::string& word, size_t size)
{
    std::string s;
    while (s.size() + word.size() <= size)
        s += word;
    s.resize(size, 'x');
    return s;
}

// Long subjects made of opening words that nothing completes: no limit is reached (which
// would count as an attack) and the completing word at the end is still found.
TEST(ConfFastForm, LongCraftedSubjects)
{
    struct crafted {
        const char* const* text;
        const char* word;
        const char* completion;
    };
    const crafted cases[] = {
        {&conf_builtin_post_sql,   "or select ",           " from"     },
        {&conf_builtin_post_sql,   "update set ",          " ="        },
        {&conf_builtin_post_sql,   "insert into ",         " values"   },
        {&conf_builtin_cookie_sql, "union select select ", " load_file"},
        {&conf_builtin_upload,     "<scriptphp",           ">"         },
        {&conf_builtin_upload,     "<script runat ",       ">"         },
    };
    for (const crafted& c : cases) {
        pair_of_forms f(*c.text);
        std::string s = repeat(c.word, 8191);
        SCOPED_TRACE(c.word);
        EXPECT_EQ(0, f.fast_match(s));
        s.resize(8191 - std::strlen(c.word) - 4);
        s += c.completion;
        EXPECT_EQ(1, f.fast_match(s));
        std::string shorter = repeat(c.word, 4095);
        EXPECT_EQ(f.plain_result(shorter), f.fast_result(shorter));
        // completed at the end: the match starts at the last opening word in reach
        shorter.resize(4095 - std::strlen(c.word) - 4);
        shorter += c.completion;
        EXPECT_EQ(f.plain_result(shorter), f.fast_result(shorter));
    }
}

} // namespace
