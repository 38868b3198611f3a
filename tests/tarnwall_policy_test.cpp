// tarnwall_policy_test.cpp: conn_policy_blank_args, the field split behind exception arg: which
// values are blanked, by decoded name and check, and which bytes never count as a name.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tarnwall.hpp"

namespace
{

// Appends to the global list. The position matters, since the call under test reports an exception
// as its index + 1; checks holds one bit for each check id the exception covers.
void add_arg_exception(const char* name, uint8_t checks)
{
    check_exception* e = &Config.arg_exceptions[Config.arg_exception_count++];
    std::snprintf(e->text, sizeof e->text, "%s", name);
    e->length = static_cast<int32_t>(std::strlen(name));
    e->checks = checks;
}

struct blank_case {
    const char* name;
    std::string fields;
    char separator;
    check_id id;
    std::string blanked; // the bytes after the call
    int first;           // the exception's index + 1, or 0
};

TEST(ConnPolicyBlankArgs, BlanksExactlyTheExceptedValues)
{
    // Starting from an empty list makes "search" number 1, "prefs" number 2 and "a b" number 3,
    // the values in the last column.
    Config.arg_exception_count = 0;
    add_arg_exception("search", 1u << CHECK_ID_GETSQL);
    add_arg_exception("prefs", 1u << CHECK_ID_COOKIESQL);
    // The name is stored decoded, with a real space; 0xfe sets bits 1 to 7, so the exception holds
    // for several checks at once.
    add_arg_exception("a b", 0xfe);
    // A value is overwritten with as many spaces as it had bytes: "1'" becomes two, and "x union
    // select" fourteen, up to the separator. The name keeps its encoding, though "sea%72ch" is
    // compared as "search". An encoded %26 does not start a new field, and a field without "=" has
    // no value to blank. An empty value changes nothing yet still reports its exception.
    const blank_case cases[] = {
        {"one field",                "search=1'",                    '&', CHECK_ID_GETSQL,    "search=  ",            1},
        {"among others",             "x=1&search=1'&y=2",            '&', CHECK_ID_GETSQL,    "x=1&search=  &y=2",    1},
        {"encoded name",             "sea%72ch=1'",                  '&', CHECK_ID_GETSQL,    "sea%72ch=  ",          1},
        {"plus and space in a name", "a+b=x&a%20b=y",                '&', CHECK_ID_XSS,       "a+b= &a%20b= ",        3},
        {"another check",            "search=1'",                    '&', CHECK_ID_XSS,       "search=1'",            0},
        {"name with a prefix",       "xsearch=1'&searchx=2",         '&', CHECK_ID_GETSQL,    "xsearch=1'&searchx=2",
         0                                                                                                             },
        {"encoded separator",        "x=a%26search=1'",              '&', CHECK_ID_GETSQL,    "x=a%26search=1'",      0},
        {"no value",                 "search&id=1'",                 '&', CHECK_ID_GETSQL,    "search&id=1'",         0},
        {"cookie, spaces",           "a=1; prefs=x union select; b", ';', CHECK_ID_COOKIESQL,
         "a=1; prefs=              ; b",                                                                              2},
        {"cookie name in a query",   "prefs=1'",                     '&', CHECK_ID_GETSQL,    "prefs=1'",             0},
        {"empty value",              "search=&q=1",                  '&', CHECK_ID_GETSQL,    "search=&q=1",          1},
    };
    for (const blank_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The call writes into the bytes it is given, so each case works on a copy.
        std::string data = tc.fields;
        int first = conn_policy_blank_args(data.data(), static_cast<int32_t>(data.size()),
                                           tc.separator, tc.id);
        // Comparing the whole string also shows that its length and the other fields are
        // untouched.
        EXPECT_EQ(tc.blanked, data);
        EXPECT_EQ(tc.first, first);
    }
    // The list is global, so it is emptied again for whatever runs next in this binary.
    Config.arg_exception_count = 0;
}

} // namespace
