// ruleop_peer_test.cpp: differential checks of the simple operators against the reference
// engine (libmodsecurity 3.0.9 loaded in-process; skipped where it is not installed). Each
// case is a rule on a request header; a rule that logs has matched.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "modsec_peer.hpp"
#include "printable.hpp"
#include "ruleop.hpp"
#include "ruleop_cases.hpp"

namespace
{

// Builds one logging rule per operator and argument, runs values through the reference engine and
// compares the ids it logged with the expected or locally computed verdicts. The link between a
// rule and its verdict is the id alone, so each test numbers its rules from 1 in list order and
// uses the same numbering when it reads the results. One test takes the verdicts from the shared
// table, one compares which arguments are accepted, and one runs compiled operators beside the
// engine on generated values.
std::string rule(int id, const char* op, const char* arg)
{
    // The space is added only when an argument follows: "contains" and "b1" give "@contains b1",
    // while an empty argument leaves just "@validateUrlEncoding".
    std::string operand = std::string("@") + op + (arg[0] != 0 ? " " : "") + arg;
    // With pass, a matching rule does not stop the ones after it, so a single run yields the
    // verdicts of all loaded rules.
    return "SecRule REQUEST_HEADERS:x-in \"" + operand + "\" \"id:" + std::to_string(id) +
           ",phase:1,pass,log,msg:'m'\"\n";
}

// The operators and arguments of the random round: the CRS ones and a few edge ones.
struct random_op {
    const char* op;
    const char* arg;
};
constexpr random_op random_ops[] = {
    {"validateUrlEncoding",  ""                                                 },
    {"validateUtf8Encoding", ""                                                 },
    {"validateByteRange",    "32-36,38-126"                                     },
    {"validateByteRange",    "1-255"                                            },
    {"eq",                   "0"                                                },
    {"eq",                   "1"                                                },
    {"gt",                   "-1"                                               },
    {"ge",                   "2"                                                },
    {"lt",                   "10"                                               },
    {"le",                   "-3"                                               },
    {"containsWord",         "ab"                                               },
    {"within",               "ab 1.2 ::"                                        },
    {"contains",             "b1"                                               },
    {"beginsWith",           "a"                                                },
    {"endsWith",             "1"                                                },
    {"streq",                "ab"                                               },
    {"ipMatch",              "127.0.0.1,::1,10.0.0.0/8,2001:db8::/32,1.2.3.4/30"},
};

TEST(RuleopPeer, TableHoldsTheReferenceVerdicts)
{
    std::string rules = "SecRuleEngine On\n";
    int n = 0;
    for (const ruleop_case& tc : ruleop_cases)
        rules += rule(1 + n++, tc.op, tc.arg);
    peer::modsec engine;
    std::string why;
    if (!engine.load(rules, &why))
        GTEST_SKIP() << why;
    // Counting starts again so that a row gets the id its rule was given in the first loop.
    n = 0;
    for (const ruleop_case& tc : ruleop_cases) {
        int id = 1 + n++;
        // Building the string from the view keeps its length, and with it any NUL bytes.
        auto logged = engine.run(std::string(tc.value));
        // The other rows' rules see this value too and may log, so only this row's id is looked
        // up.
        EXPECT_EQ(tc.match, static_cast<int>(logged.count(id)))
            << "@" << tc.op << " " << tc.arg << " on '" << printable(tc.value) << "'";
    }
}

// What our compiler refuses, the reference engine refuses too, and the other way round.
TEST(RuleopPeer, SameArgumentsRefused)
{
    const random_op args[] = {
        {"ipMatch", "0.0.0.0/0"        },
        {"ipMatch", "1.2.3.4/255.0.0.0"},
        {"ipMatch", "1.2.3"            },
        {"ipMatch", "::1/129"          },
        {"ipMatch", "1.2.3.4/32,,::/1" },
        {"ipMatch", "10.0.0.0/8"       },
    };
    for (const random_op& a : args) {
        // A fresh engine for each argument keeps one refused rule from deciding the result of the
        // next.
        peer::modsec engine;
        std::string why;
        bool theirs = engine.load("SecRuleEngine On\n" + rule(1, a.op, a.arg), &why);
        // A failed load can mean a refused rule or an absent engine; only the message tells them
        // apart, so this test depends on its wording.
        if (!theirs && why.find("not installed") != std::string::npos)
            GTEST_SKIP() << why;
        ruleop op;
        std::string error;
        bool mine = ruleop_compile(&op, a.op, a.arg, &error) == RULEOP_COMPILED;
        ruleop_release(&op);
        EXPECT_EQ(theirs, mine) << a.op << " " << a.arg << ": " << why;
    }
}

TEST(RuleopPeer, RandomValuesAgree)
{
    std::string rules = "SecRuleEngine On\n";
    int count = static_cast<int>(sizeof random_ops / sizeof random_ops[0]);
    // Sized up front so that ops[k] pairs with rule id 1 + k.
    std::vector<ruleop> ops(static_cast<size_t>(count));
    for (int k = 0; k < count; k++) {
        rules += rule(1 + k, random_ops[k].op, random_ops[k].arg);
        std::string error;
        ASSERT_EQ(RULEOP_COMPILED, ruleop_compile(&ops[static_cast<size_t>(k)], random_ops[k].op,
                                                  random_ops[k].arg, &error));
    }
    peer::modsec engine;
    std::string why;
    if (!engine.load(rules, &why))
        GTEST_SKIP() << why;
    // The second string needs its explicit length of 12 because it begins with a NUL, where a
    // plain C string would end at once.
    const std::string alphabet = std::string("0123456789.:/-+ ab%AFgx\t") +
                                 std::string("\0\x7f\x80\xbf\xc2\xc3\xe0\xed\xf0\xf4\xf5\xff", 12);
    const char* const seeds[] = {"127.0.0.1", "::1", "10.", "2001:db8:", "1.2.3.", "ab", "%4"};
    // The fixed seed makes every run produce the same values, so a disagreement can be reproduced.
    std::mt19937 rng(7);
    int rounds = 4000, disagreements = 0;
    for (int round = 0; round < rounds; round++) {
        std::string value = (rng() % 3) == 0 ? seeds[rng() % 7] : "";
        int len = static_cast<int>(rng() % 10);
        for (int k = 0; k < len; k++)
            value += alphabet[rng() % alphabet.size()];
        auto logged = engine.run(value);
        for (int k = 0; k < count; k++) {
            int theirs = static_cast<int>(logged.count(1 + k));
            int mine = ruleop_match(&ops[static_cast<size_t>(k)], value.data(),
                                    static_cast<int>(value.size()));
            // The counter moves only on a mismatch, so the first ten are printed in full and the
            // rest are just counted.
            if (theirs != mine && disagreements++ < 10)
                ADD_FAILURE() << "@" << random_ops[k].op << " " << random_ops[k].arg << " on '"
                              << printable(value) << "': reference " << theirs << ", ours " << mine;
        }
    }
    std::printf("%d values x %d operators, %d disagreements\n", rounds, count, disagreements);
    EXPECT_EQ(0, disagreements);
    for (ruleop& op : ops)
        ruleop_release(&op);
}

} // namespace
