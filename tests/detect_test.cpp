// detect_test.cpp: the tokenizer's fingerprints, the verdicts on the hand-written tables, and
// reads that stay inside the value (the guarded page after it turns a read past the end into a
// crash).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "detect.hpp"
#include "detect_cases.hpp"
#include "guarded_memory.hpp"

namespace
{

std::string fingerprint(std::string_view v, int context)
{
    char fp[8];
    int n = detect_sqli_fingerprint(v.data(), static_cast<int>(v.size()), context, fp);
    EXPECT_EQ(static_cast<int>(std::strlen(fp)), n);
    return fp;
}

struct fingerprint_case {
    std::string_view value;
    int context;
    const char* fingerprint;
};

// What the folding promises: spacing, case and comments between tokens change nothing; a
// comment that ends the value stays; a sign joins its number; ALL after UNION is dropped;
// runs of words, strings or stray punctuation count once; arithmetic or a comparison of
// plain values that opens the value is one value; only five tokens are kept. A word is a
// function only when it is one SQL knows.
constexpr fingerprint_case fingerprint_cases[] = {
    {"1 union select 1",                 DETECT_SQLI_AS_IS,        "nUEn" },
    {"1/**/UnIoN/**/sElEcT/**/1",        DETECT_SQLI_AS_IS,        "nUEn" },
    {"1\tunion\nselect\r\n1",            DETECT_SQLI_AS_IS,        "nUEn" },
    {"1 /*!union*/ /*!50000select*/ 1",  DETECT_SQLI_AS_IS,        "nUEn" },
    {"1 union all select 1",             DETECT_SQLI_AS_IS,        "nUEn" },
    {"1 union distinct select 1",        DETECT_SQLI_AS_IS,        "nUEn" },
    {"1 --\nunion select 1",             DETECT_SQLI_AS_IS,        "nUEn" },
    {"1 #x",                             DETECT_SQLI_AS_IS,        "n#"   },
    {"1 #x\nunion select 1",             DETECT_SQLI_AS_IS,        "nUEn" },
    {"1 union select 1 --",              DETECT_SQLI_AS_IS,        "nUEnc"},
    {"1 union select 1,2,3",             DETECT_SQLI_AS_IS,        "nUEn,"},
    {"1 or 1=1",                         DETECT_SQLI_AS_IS,        "n&non"},
    {"1 || 1=1",                         DETECT_SQLI_AS_IS,        "n&non"},
    {"1 && 1=1",                         DETECT_SQLI_AS_IS,        "n&non"},
    {"1 or -1=-1",                       DETECT_SQLI_AS_IS,        "n&non"},
    {"1 or 1 - 1",                       DETECT_SQLI_AS_IS,        "n&non"},
    {"1 or 1<>2",                        DETECT_SQLI_AS_IS,        "n&non"},
    {"1 or 1<=>2",                       DETECT_SQLI_AS_IS,        "n&non"},
    {"-1=-1",                            DETECT_SQLI_AS_IS,        "n"    },
    {"1 - -1 union select 1",            DETECT_SQLI_AS_IS,        "nUEn" },
    {"a/b/c union select 1",             DETECT_SQLI_AS_IS,        "bUEn" },
    {"@a:=1 union select 1",             DETECT_SQLI_AS_IS,        "vUEn" },
    {"Mozilla/5.0 char(65)+char(66)",    DETECT_SQLI_AS_IS,        "bf(n)"},
    {"Mozilla/5.0 require('fs')",        DETECT_SQLI_AS_IS,        "bk(s)"},
    {"x like y or 1=1",                  DETECT_SQLI_AS_IS,        "bob&n"},
    {"a || b = c",                       DETECT_SQLI_AS_IS,        "b&bob"},
    {"x union select 1=1",               DETECT_SQLI_AS_IS,        "bUEno"},
    {"'a'='a' or 1",                     DETECT_SQLI_AS_IS,        "sos&n"},
    {"print(\"hi\")",                    DETECT_SQLI_AS_IS,        "b(s)" },
    {"e.g. (1)",                         DETECT_SQLI_AS_IS,        "b(n)" },
    {"Sleep(5)",                         DETECT_SQLI_AS_IS,        "f(n)" },
    {"pg_catalog.pg_sleep(5)",           DETECT_SQLI_AS_IS,        "f(n)" },
    {"dbms_pipe.receive_message('a',5)", DETECT_SQLI_AS_IS,        "f(s,n"},
    {"receive_message('a',5)",           DETECT_SQLI_AS_IS,        "b(s,n"},
    {"1 and my_udf(1)",                  DETECT_SQLI_AS_IS,        "n&f(n"},
    {"Mozilla/5.0 my_udf(1)",            DETECT_SQLI_AS_IS,        "b(n)" },
    {"0x7e 1e5 .5 3.14 1E-3",            DETECT_SQLI_AS_IS,        "nnnnn"},
    {"@@version @x",                     DETECT_SQLI_AS_IS,        "vv"   },
    {"sleep (5)",                        DETECT_SQLI_AS_IS,        "f(n)" },
    {"char(65)+char(66)",                DETECT_SQLI_AS_IS,        "f(n)o"},
    {"concat(0x3a,version())",           DETECT_SQLI_AS_IS,        "f(n,f"},
    {"3 < 5 and 7 > 2",                  DETECT_SQLI_AS_IS,        "n&non"},
    {"3#reply",                          DETECT_SQLI_AS_IS,        "n#"   },
    {"`a` b.c d",                        DETECT_SQLI_AS_IS,        "b"    },
    {"'a' 'b' \"c\"",                    DETECT_SQLI_AS_IS,        "s"    },
    {"'it''s' 'a\\'b'",                  DETECT_SQLI_AS_IS,        "s"    },
    {"'unterminated",                    DETECT_SQLI_AS_IS,        "s"    },
    {"[]{}?",                            DETECT_SQLI_AS_IS,        "x"    },
    {"1; drop table users",              DETECT_SQLI_AS_IS,        "n;Ekb"},
    {"null true FALSE",                  DETECT_SQLI_AS_IS,        "nnn"  },
    {"The end.",                         DETECT_SQLI_AS_IS,        "bkb"  },
    {"/* open comment",                  DETECT_SQLI_AS_IS,        "c"    },
    {"",                                 DETECT_SQLI_AS_IS,        ""     },
    {"admin'--",                         DETECT_SQLI_SINGLE_QUOTE, "sc"   },
    {"x' or 'a'='a",                     DETECT_SQLI_SINGLE_QUOTE, "s&sos"},
    {"x\\' or 1=1",                      DETECT_SQLI_SINGLE_QUOTE, "s"    },
    {"it''s' or 1",                      DETECT_SQLI_SINGLE_QUOTE, "s&n"  },
    {"O'Brien",                          DETECT_SQLI_SINGLE_QUOTE, "sb"   },
    {"x\" union select 1",               DETECT_SQLI_DOUBLE_QUOTE, "sUEn" },
    {"x\" < a > alert(1)",               DETECT_SQLI_DOUBLE_QUOTE, "sobof"},
    {"no quote at all",                  DETECT_SQLI_DOUBLE_QUOTE, "s"    },
};

TEST(DetectSqli, Fingerprints)
{
    for (const fingerprint_case& tc : fingerprint_cases) {
        SCOPED_TRACE(std::string(tc.value));
        EXPECT_EQ(tc.fingerprint, fingerprint(tc.value, tc.context));
    }
}

TEST(DetectSqli, AttacksFlaggedWithTheirShape)
{
    for (std::string_view v : sqli_attacks) {
        SCOPED_TRACE(std::string(v));
        char fp[8] = "junk";
        EXPECT_EQ(1, detect_sqli(v.data(), static_cast<int>(v.size()), fp));
        // The shape given back is one the value folds to in one of its contexts.
        EXPECT_NE(0, fp[0]);
        bool found = false;
        for (int context = 0; context < 3; context++)
            found = found || fingerprint(v, context) == fp;
        EXPECT_TRUE(found) << fp;
    }
}

TEST(DetectSqli, BenignPasses)
{
    for (std::string_view v : sqli_benign) {
        SCOPED_TRACE(std::string(v));
        char fp[8] = "junk";
        EXPECT_EQ(0, detect_sqli(v.data(), static_cast<int>(v.size()), fp));
        EXPECT_EQ(0, fp[0]);
    }
    // Their shapes are given up for benign input like "1 and 2"; flagging them again would
    // flag that input too.
    for (std::string_view v : sqli_attacks_given_up) {
        SCOPED_TRACE(std::string(v));
        char fp[8] = "junk";
        EXPECT_EQ(0, detect_sqli(v.data(), static_cast<int>(v.size()), fp));
        EXPECT_EQ(0, fp[0]);
    }
}

// The quoting contexts are read only where the value holds that quote: "sc" is an attack
// after a quote (admin'--) but a quoted phrase and a hashtag as written.
TEST(DetectSqli, ContextNeedsItsQuote)
{
    char fp[8];
    EXPECT_EQ(1, detect_sqli("admin'--", 8, fp));
    EXPECT_STREQ("sc", fp);
    EXPECT_EQ(0, detect_sqli("'admin' #1", 10, fp));
    EXPECT_EQ(0, detect_sqli("admin--", 7, fp));
}

TEST(DetectSqli, TableIsSortedAndWellFormed)
{
    ASSERT_GT(detect_sqli_shape_count, 0);
    for (int i = 0; i < detect_sqli_shape_count; i++) {
        const char* s = detect_sqli_shapes[i];
        SCOPED_TRACE(s);
        ASSERT_TRUE(s[0] >= '0' && s[0] <= '2');
        EXPECT_GE(std::strlen(s), 2u);
        EXPECT_LE(std::strlen(s), 1u + detect_fingerprint_max);
        if (i > 0) {
            EXPECT_LT(std::strcmp(detect_sqli_shapes[i - 1], s), 0);
        }
    }
}

TEST(DetectXss, AttacksFlagged)
{
    for (std::string_view v : xss_attacks) {
        SCOPED_TRACE(std::string(v));
        EXPECT_EQ(1, detect_xss(v.data(), static_cast<int>(v.size())));
    }
}

TEST(DetectXss, BenignPasses)
{
    for (std::string_view v : xss_benign) {
        SCOPED_TRACE(std::string(v));
        EXPECT_EQ(0, detect_xss(v.data(), static_cast<int>(v.size())));
    }
}

// Each value ends at a guarded page, cut where a scanner looks ahead: inside a quote, an
// entity, a comment, a tag name, a number's exponent, a multi-byte operator.
TEST(Detect, ReadsStayInsideTheValue)
{
    const std::string_view cuts[] = {
        "'",          "\"",          "`",         "1e",          "1e+",  "0x",    "/*",
        "/*!",        "/*!5",        "--",        "#",           "<=",   "<",     "<!",
        "<!-",        "<!--",        "<!-- -",    "<a",          "<a b", "<a b=", "<a b='",
        "<a href=&#", "<a href=&#x", "<a href=&", "a=&colo",     "@",    "@@",    "x'\\",
        "sleep (",    "<a onload",   "</",        "1 union all", "\\",   "*/",    "<?",
        "x=\"",       "x='a' y=`",   "a.",        "1.",          "<?ph", "<?= x",
    };
    for (std::string_view cut : cuts) {
        SCOPED_TRACE(std::string(cut));
        guarded_memory m(cut);
        char fp[8];
        int n = static_cast<int>(m.size());
        detect_sqli(m.data(), n, fp);
        for (int context = 0; context < 3; context++)
            detect_sqli_fingerprint(m.data(), n, context, fp);
        detect_xss(m.data(), n);
    }
}

} // namespace
