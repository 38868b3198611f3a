// ruleop_test.cpp: the simple operators against the table of reference-engine verdicts,
// their compile errors, macro arguments and the number conversions.
#include "ruleop.hpp"

#include <gtest/gtest.h>

#include <string>

#include "guarded_memory.hpp"
#include "ruleop_cases.hpp"

namespace
{

// Compiles, matches and releases a new operator for each row of ruleop_cases; the trace attaches
// operator, argument and value to a failure.
TEST(Ruleop, ReferenceTable)
{
    for (const ruleop_case& tc : ruleop_cases) {
        SCOPED_TRACE(std::string("@") + tc.op + " " + tc.arg + " on '" + std::string(tc.value) +
                     "'");
        ruleop op;
        std::string error;
        // Fatal, since a match on an operator that did not compile would tell nothing; it ends the
        // whole test, not just this row.
        ASSERT_EQ(RULEOP_COMPILED, ruleop_compile(&op, tc.op, tc.arg, &error)) << error;
        guarded_memory value(tc.value); // a read past the value crashes
        EXPECT_EQ(tc.match, ruleop_match(&op, value.data(), static_cast<int>(tc.value.size())));
        ruleop_release(&op);
    }
}

TEST(Ruleop, CompileErrors)
{
    struct error_case {
        const char* op;
        const char* arg;
        int result;
    };
    constexpr error_case cases[] = {
        {"rx",      "a+",                RULEOP_UNKNOWN     },
        {"pm",      "a b",               RULEOP_UNKNOWN     },
        {"streqx",  "a",                 RULEOP_UNKNOWN     },
        {"ipMatch", "0.0.0.0/0",         RULEOP_BAD_ARGUMENT},
        {"ipMatch", "1.2.3.4/255.0.0.0", RULEOP_BAD_ARGUMENT},
        {"ipMatch", "1.2.3",             RULEOP_BAD_ARGUMENT},
        {"ipMatch", "1.2.3.4,bogus",     RULEOP_BAD_ARGUMENT},
        {"ipMatch", "::1/129",           RULEOP_BAD_ARGUMENT},
        {"ipMatch", "1.2.3.4/33",        RULEOP_BAD_ARGUMENT},
        {"ipMatch", "1.2.3.4/32,,::/1",  RULEOP_COMPILED    },
        {"IPMATCH", "127.0.0.1",         RULEOP_COMPILED    },
    };
    for (const error_case& tc : cases) {
        ruleop op;
        std::string error;
        EXPECT_EQ(tc.result, ruleop_compile(&op, tc.op, tc.arg, &error)) << tc.op << " " << tc.arg;
        if (tc.result != RULEOP_COMPILED) {
            EXPECT_FALSE(error.empty());
        }
        // Released after a refusal too, so ruleop_compile must leave op fit for release whatever
        // it returns.
        ruleop_release(&op);
    }
}

TEST(Ruleop, ByteRangePartsThatDoNotParseAreCounted)
{
    ruleop op;
    std::string error;
    // "65-66" and " 67" parse; "x", the reversed "70-60" and "300", above the largest byte 255,
    // are the three counted.
    ASSERT_EQ(RULEOP_COMPILED,
              ruleop_compile(&op, "validateByteRange", "65-66,x,70-60,300, 67", &error));
    EXPECT_EQ(3, op.ignored_ranges);
    // The operator matches on a byte outside the ranges: A, B and C are 65 to 67 and give 0, F is
    // 70 and gives 1.
    EXPECT_EQ(0, ruleop_match(&op, "ABC", 3));
    EXPECT_EQ(1, ruleop_match(&op, "F", 1));
    ruleop_release(&op);
}

// An argument with a macro is marked for the evaluator, which passes the expanded text.
TEST(Ruleop, MacroArguments)
{
    ruleop op;
    std::string error;
    ASSERT_EQ(RULEOP_COMPILED, ruleop_compile(&op, "within", "%{tx.allowed_methods}", &error));
    EXPECT_EQ(1, op.expand);
    // The expanded argument comes first, the tested value second: "HEAD" occurs within "GET HEAD",
    // "PUT" does not.
    EXPECT_EQ(1, ruleop_match_with(&op, "GET HEAD", 8, "HEAD", 4));
    EXPECT_EQ(0, ruleop_match_with(&op, "GET HEAD", 8, "PUT", 3));
    ruleop_release(&op);

    ASSERT_EQ(RULEOP_COMPILED,
              ruleop_compile(&op, "ge", "%{tx.inbound_anomaly_score_threshold}", &error));
    EXPECT_EQ(1, op.expand);
    // Same order here: 7 >= 5 matches, 4 >= 5 does not.
    EXPECT_EQ(1, ruleop_match_with(&op, "5", 1, "7", 1));
    EXPECT_EQ(0, ruleop_match_with(&op, "5", 1, "4", 1));
    ruleop_release(&op);

    // Operators that take their argument as written never expand.
    ASSERT_EQ(RULEOP_COMPILED, ruleop_compile(&op, "validateByteRange", "%{x}", &error));
    EXPECT_EQ(0, op.expand);
    ruleop_release(&op);
    ASSERT_EQ(RULEOP_COMPILED, ruleop_compile(&op, "streq", "plain", &error));
    EXPECT_EQ(0, op.expand);
    ruleop_release(&op);
    // Release must also clear the pointer, so that a released operator holds no stale text.
    EXPECT_EQ(nullptr, op.text);
}

TEST(Ruleop, NumberConversions)
{
    struct number_case {
        std::string_view text;
        int64_t atoll;
        int stoi;
    };
    // Both conversions skip leading white space and stop at the first character that is no digit,
    // a NUL included. Out of range they part: 2147483648 fits atoll but makes stoi return 0, and
    // twenty nines clamp atoll to INT64_MAX.
    constexpr number_case cases[] = {
        {"42",                    42,          42        },
        {"  -7abc",               -7,          -7        },
        {"+",                     0,           0         },
        {"",                      0,           0         },
        {"2147483647",            2147483647,  2147483647},
        {"2147483648",            2147483648,  0         },
        {"-2147483649",           -2147483649, 0         },
        {"99999999999999999999",  INT64_MAX,   0         },
        {"-99999999999999999999", INT64_MIN,   0         },
        {"12\0"
         "34"sv,         12,          12        },
        {"\t\n 9",                9,           9         },
    };
    for (const number_case& tc : cases) {
        // The length goes along because a string_view need not end in a NUL, and "12\0 34" holds
        // one inside.
        int n = static_cast<int>(tc.text.size());
        EXPECT_EQ(tc.atoll, ruleop_atoll(tc.text.data(), n)) << tc.text;
        EXPECT_EQ(tc.stoi, ruleop_stoi(tc.text.data(), n)) << tc.text;
    }
}

} // namespace
