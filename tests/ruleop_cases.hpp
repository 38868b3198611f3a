// ruleop_cases.hpp: the table of operator cases. ruleop_test checks our operators against
// it and ruleop_peer_test checks the reference engine against the same table, so every
// expected verdict is one that libmodsecurity 3.0.9 gives.
#pragma once
#include <string_view>

using namespace std::string_view_literals;

// Pairs an operator name and argument with one input and the verdict expected for it, as constant
// data that a test can walk in a loop. A row stands by itself: the peer test turns it into a rule
// numbered by its place in the table, loads the rules together, runs the row's value and reads the
// verdict of that row's rule alone. Rows can therefore be added or reordered without touching the
// peer test, which takes both its rules and its ids from the same walk over the table.
struct ruleop_case {
    // The name goes unchanged into the rule text, where rule() puts the '@' in front; writing the
    // '@' here as well would double it.
    const char* op; // without '@'
    // An operator that takes no argument has "" here and not a null pointer, because rule() reads
    // arg[0] to decide whether a space follows the name. The text is copied unescaped between the
    // double quotes of a SecRule line, so a double quote in it would end the operand early. Being
    // a plain C string, it also ends at its first NUL, so a NUL byte can only be tested on the
    // value side.
    const char* arg;
    // A view carries its own length, so a value can hold NUL bytes, but only when the literal has
    // the sv suffix. "POST\0"sv is five bytes and differs from the argument POST; without the
    // suffix the length would stop at the NUL, leaving four bytes that are equal to it, and the
    // expected 0 would be wrong. The same goes for "a\0b"sv, which would shrink to "a". The views
    // point at string literals, which live as long as the program, so copying a row is cheap and
    // leaves nothing dangling.
    std::string_view value;
    // Holds 1 for a match and 0 for none, as an int so that it compares directly with the count of
    // logged ids. For the validate operators the sense is easy to misread, since they match on bad
    // input: "a%4g" gives 1 because g is no hex digit, while the well-formed "a%41%2f" gives 0.
    int match;
};

constexpr ruleop_case ruleop_cases[] = {
    {"streq",                "POST",                              "POST",                  1},
    {"streq",                "POST",                              "post",                  0},
    {"streq",                "POST",                              "POST\0"sv,              0},
    {"contains",             "/remote.php/dav/",                  "/x/remote.php/dav/f",   1},
    {"contains",             "abc",                               "ab",                    0},
    {"containsWord",         "select",                            "1 select 2",            1},
    {"containsWord",         "select",                            "selected",              0},
    {"containsWord",         "select",                            "select",                1},
    {"containsWord",         "select",                            "xselect select",        1},
    {"containsWord",         "select",                            "1select_",              1},
    {"containsWord",         "select",                            "aselectb",              0},
    {"containsWord",         "select",                            "",                      0},
    {"beginsWith",           "/wp-",                              "/wp-admin",             1},
    {"beginsWith",           "/wp-",                              "/wp",                   0},
    {"endsWith",             ".pdf",                              "/a/b.pdf",              1},
    {"endsWith",             ".pdf",                              "/a/b.PDF",              0},
    {"endsWith",             ".pdf",                              "pdf",                   0},
    {"within",               "GET HEAD POST OPTIONS",             "HEAD",                  1},
    {"within",               "GET HEAD POST OPTIONS",             "EAD P",                 1},
    {"within",               "GET HEAD POST OPTIONS",             "PUT",                   0},
    {"within",               "GET HEAD POST OPTIONS",             "",                      1},
 // numbers: eq reads an int (0 when there is none or it is outside int), the others atoll
    {"eq",                   "1",                                 "1",                     1},
    {"eq",                   "1",                                 " +1xyz",                1},
    {"eq",                   "0",                                 "abc",                   1},
    {"eq",                   "0",                                 "",                      1},
    {"eq",                   "0",                                 "2147483648",            1},
    {"eq",                   "-2147483648",                       "-2147483648",           1},
    {"eq",                   "5",                                 "5.9",                   1},
    {"eq",                   "abc",                               "0",                     1},
    {"eq",                   "1",                                 "01",                    1},
    {"eq",                   "1",                                 "0x1",                   0},
    {"gt",                   "1",                                 "2",                     1},
    {"gt",                   "1",                                 "1",                     0},
    {"gt",                   "2147483647",                        "2147483648",            1},
    {"gt",                   "9223372036854775806",               "99999999999999999999",  1},
    {"ge",                   "2",                                 "2",                     1},
    {"ge",                   "2",                                 "1",                     0},
    {"lt",                   "1",                                 "",                      1},
    {"lt",                   "1",                                 "-5",                    1},
    {"lt",                   "0",                                 "-99999999999999999999", 1},
    {"le",                   "3",                                 "3x",                    1},
    {"le",                   "3",                                 "4",                     0},
 // validateByteRange: a match is a byte outside the list
    {"validateByteRange",    "32-126",                            "abc ~",                 0},
    {"validateByteRange",    "32-126",                            "abc\x7f",               1},
    {"validateByteRange",    "1-255",                             "a\0b"sv,                1},
    {"validateByteRange",    "1-255",                             "",                      0},
    {"validateByteRange",    "9,10,13,32-126,128-255",            "\t\xff ok",             0},
    {"validateByteRange",    "9,10,13,32-126,128-255",            "\x01",                  1},
    {"validateByteRange",    "38,44-46,48-58,61,65-90,95,97-122", "a=1&b,c.d:_",           0},
    {"validateByteRange",    "38,44-46,48-58,61,65-90,95,97-122", "a b",                   1},
    {"validateByteRange",    "65-66,x,70-60, 67",                 "ABC",                   0},
    {"validateByteRange",    "65-66,x,70-60, 67",                 "ABCD",                  1},
 // validateUrlEncoding
    {"validateUrlEncoding",  "",                                  "a%41%2f",               0},
    {"validateUrlEncoding",  "",                                  "a%4g",                  1},
    {"validateUrlEncoding",  "",                                  "a%4",                   1},
    {"validateUrlEncoding",  "",                                  "%",                     1},
    {"validateUrlEncoding",  "",                                  "%u0041",                1},
    {"validateUrlEncoding",  "",                                  "",                      0},
 // validateUtf8Encoding
    {"validateUtf8Encoding", "",                                  "a\xc3\xa9\xe2\x82\xac", 0},
    {"validateUtf8Encoding", "",                                  "\xf0\x9f\x98\x80",      0},
    {"validateUtf8Encoding", "",                                  "\xc0\xaf",              1},
    {"validateUtf8Encoding", "",                                  "\xe0\x80\xaf",          1},
    {"validateUtf8Encoding", "",                                  "\xed\xa0\x80",          1},
    {"validateUtf8Encoding", "",                                  "\xf5\x80\x80\x80",      1},
    {"validateUtf8Encoding", "",                                  "\xf4\x90\x80\x80",      0},
    {"validateUtf8Encoding", "",                                  "\xc3",                  1},
    {"validateUtf8Encoding", "",                                  "\x80",                  1},
    {"validateUtf8Encoding", "",                                  "\xff",                  1},
    {"validateUtf8Encoding", "",                                  "a\0b"sv,                0},
 // ipMatch
    {"ipMatch",              "127.0.0.1,::1",                     "127.0.0.1",             1},
    {"ipMatch",              "127.0.0.1,::1",                     "::1",                   1},
    {"ipMatch",              "127.0.0.1,::1",                     "0:0::1",                1},
    {"ipMatch",              "127.0.0.1,::1",                     "127.0.0.2",             0},
    {"ipMatch",              "127.0.0.1,::1",                     "::ffff:127.0.0.1",      0},
    {"ipMatch",              "127.0.0.1,::1",                     "127.0.0.1 ",            0},
    {"ipMatch",              "127.0.0.1,::1",                     "localhost",             0},
    {"ipMatch",              "10.1.2.3/8,192.168.0.0/16",         "10.200.0.1",            1},
    {"ipMatch",              "10.1.2.3/8,192.168.0.0/16",         "192.169.0.1",           0},
    {"ipMatch",              "2001:db8::/32",                     "2001:db8:ffff::1",      1},
    {"ipMatch",              "2001:db8::/32",                     "2001:db9::1",           0},
    {"ipMatch",              "1.2.3.4/31",                        "1.2.3.5",               1},
    {"unconditionalMatch",   "",                                  "anything",              1},
    {"noMatch",              "",                                  "anything",              0},
};
