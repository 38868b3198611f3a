// transform_cases.hpp: the table of transformation cases. transform_test checks our code
// against it, and transform_peer_test checks the reference engine against the same table, so
// every expected value here is one that libmodsecurity 3.0.9 gives.
#pragma once
#include <string_view>

using namespace std::string_view_literals;

// Pairs a transformation chain and an input with the exact bytes that must come out. No row stores
// an id: the peer test numbers rows by position from 1000, once when all_rules builds the rules
// and again when the test loop reads the results, so the sixth row is id 1005 in both. Both loops
// walk the same array, so a row can be inserted anywhere. Rows are filled by position, and in and
// out have the same type, so swapping those two fields would still compile and silently turn every
// case around.
struct transform_case {
    // rule() splits this at each comma and puts ",t:" before each piece, so "cmdLine,lowercase"
    // becomes ",t:cmdLine,t:lowercase" between t:none and t:hexEncode. Nothing is trimmed or
    // escaped on the way: a space after a comma would become part of the next name, and a double
    // quote would end the rule's action list early. Order matters, because one step can produce
    // what the next one decodes: "%26lt;" is "&lt;" after urlDecodeUni and only then "<" after
    // htmlEntityDecode.
    const char* chain; // transformation names, comma-separated, applied in order
    // A view rather than a C string, because inputs may hold null bytes. A plain literal is
    // measured up to its first null, so a row with an embedded null needs the sv suffix: "a\0b"sv
    // is three bytes, while "a\0b" would be just "a" and test something else. A hex escape also
    // swallows every hex digit after it, which is why some literals are split: in "\xa9" "b" the b
    // stays a letter, where "\xa9b" would be read as one escape.
    std::string_view in;
    // The raw bytes after the last transformation of the chain, with the same sv rule as the
    // input: "a\0"sv expects two bytes, and without the suffix the null would drop out of the
    // expectation. An empty view means the result is empty, as for base64Decode of "QUI". The
    // hexEncode that the peer rule appends does not show here, since unhex() takes off exactly
    // that one layer. A row for hexEncode itself is therefore encoded twice in the log and still
    // compares as "41ff00" after one unhex().
    std::string_view out;
    // The peer test takes any nonzero value as a request for the engine with the map. Both table
    // engines load every row, and this field only picks the one whose log is read, so the same
    // input can stand twice with different results. Without the map, %u2019 keeps its low byte
    // 0x19 and %uff41 gives 0x41 + 0x20 = 0x61, an 'a'; with it, %u2019 becomes an apostrophe. A
    // code can also give the same byte both ways, as %u1234 gives '4' in both rows.
    int map; // 1: SecUnicodeMapFile unicode.mapping 20127 is configured
};

// Many rows pin down results that look like mistakes but must stay: &#321; keeps the low byte of
// 321, 321 - 256 = 65, which is 'A', and in cssDecode \123456 keeps only its last two digits,
// 0x56, which is 'V'. Chains can also end early. For "%26lt;\x73cr\0ipt" the first two steps give
// "<\x73cr\0ipt", jsDecode turns \x73 into 's' and \0 into a null byte, and cssDecode stops at
// that null, so "<scr" is left and removeNulls finds nothing to remove. Being constexpr at
// namespace scope, the array has internal linkage, so several test sources can include it without
// clashing.
constexpr transform_case transform_cases[] = {
  // urlDecode: '+' is a space; invalid or cut-off escapes stay as they are
    {"urlDecode",                                                    "a%41+%2b%2B",                   "aA ++",                                                              0},
    {"urlDecode",                                                    "%4g%zz%%41%",                   "%4g%zz%A%",                                                          0},
    {"urlDecode",                                                    "%4",                            "%4",                                                                 0},
    {"urlDecode",                                                    "%00x%ff",                       "\0x\xff"sv,                                                          0},
    {"urlDecode",                                                    "%u0041",                        "%u0041",                                                             0},
 // urlDecodeUni: %uXXXX through the code page, else the low byte (full width shifted)
    {"urlDecodeUni",                                                 "%u0041%U0042+%41",              "AB A",                                                               0},
    {"urlDecodeUni",                                                 "%uff41%uFF0E%u1234",            "a.4",                                                                0},
    {"urlDecodeUni",                                                 "%uff41%uFF0E%u1234",            "a.4",                                                                1},
    {"urlDecodeUni",                                                 "%u00e9%u00a0%u2019%u3002",      "\xe9\xa0\x19\x02",                                                   0},
    {"urlDecodeUni",                                                 "%u00e9%u00a0%u2019%u3002",      "e '.",                                                               1},
    {"urlDecodeUni",                                                 "%uff00%u0000a",                 "\0\0a"sv,                                                            0},
    {"urlDecodeUni",                                                 "%u12%uzz41%u",                  "%u12%uzz41%u",                                                       0},
    {"urlDecodeUni",                                                 "%u004",                         "%u004",                                                              0},
    {"urlDecodeUni",                                                 "%41%4g%",                       "A%4g%",                                                              0},
 // htmlEntityDecode: five names, numbers with or without ';', the rest as it is
    {"htmlEntityDecode",                                             "&lt;&GT;&quot&amp;&nbsp;",      "<>\"&\xa0",                                                          0},
    {"htmlEntityDecode",                                             "&#65;&#x42;&#X43&#68x",         "ABCDx",                                                              0},
    {"htmlEntityDecode",                                             "&apos;&copy;&unknown",          "&apos;&copy;&unknown",                                               0},
    {"htmlEntityDecode",                                             "&#;&#x;&#xg&;&",                "&#;&#x;&#xg&;&",                                                     0},
    {"htmlEntityDecode",                                             "&#321;&#99999999999999999999;", "A\xff",                                                              0},
    {"htmlEntityDecode",                                             "&#x&#",                         "&#x&#",                                                              0},
 // jsDecode: \x \u \0 and the C escapes
    {"jsDecode",                                                     "\\x41\\u0042\\uff43\\n\\'\\q",
     "AB"
     "c\n'q",                                                                                                                                                               0},
    {"jsDecode",                                                     "\\101\\0\\477\\8",
     "A\0'7"
     "8"sv,                                                                                                                                                                 0},
    {"jsDecode",                                                     "\\x4\\u12\\",                   "x4u12\\",                                                            0},
    {"jsDecode",                                                     "\\a\\b\\f\\r\\t\\v",            "\a\b\f\r\t\v",                                                       0},
 // cssDecode: 1-6 hex digits, one white space after them eaten, escaped newline dropped
    {"cssDecode",                                                    "\\41 b\\000042c\\62\\\nd",      "AbBcbd",                                                             0},
    {"cssDecode",                                                    "\\ff41\\0ff42\\1ff43\\z\\",
     "ab"
     "Cz",                                                                                                                                                                  0},
    {"cssDecode",                                                    "\\4\\123456",                   "\x04V",                                                              0},
    {"cssDecode",                                                    "a\\0 b",                        "a",                                                                  0},
    {"cssDecode",                                                    "a\0b"sv,                        "a",                                                                  0},
 // escapeSeqDecode: ANSI C escapes; \777 wraps
    {"escapeSeqDecode",                                              "\\n\\x41\\101\\777\\q\\x4",     "\nAA\xffqx4",                                                        0},
    {"escapeSeqDecode",                                              "\\\\\\?\\\"\\",                 "\\?\"\\",                                                            0},
 // cmdLine: the shell folding
    {"cmdLine",                                                      "C:\\W^in\"d'o,ws; /c",          "c:windo ws/c",                                                       0},
    {"cmdLine",                                                      "a ^ b\t\r\nC , ; (x)",          "a b c(x)",                                                           0},
    {"cmdLine",                                                      "echo  ;;/etc",                  "echo/etc",                                                           0},
 // white space, nulls
    {"compressWhitespace",                                           " a \t\r\n\v\fb  c\xa0",         " a b c\xa0",                                                         0},
    {"removeWhitespace",
     " a\tb\xc2\xa0"
     "c\v",                                                                                           "abc",                                                                0},
    {"removeNulls",                                                  "a\0b\0\0c"sv,                   "abc",                                                                0},
    {"replaceNulls",                                                 "a\0b\0"sv,                      "a b ",                                                               0},
    {"trim",                                                         " \t a b \n\v",                  "a b",                                                                0},
    {"trimLeft",                                                     " \t a b ",                      "a b ",                                                               0},
    {"trimRight",                                                    " a b \r\n",                     " a b",                                                               0},
 // comments
    {"removeComments",                                               "a/*x*/b<!--y-->c",              "abc",                                                                0},
    {"removeComments",                                               "a/*x*/",                        "a\0"sv,                                                              0},
    {"removeComments",                                               "ab/*unterminated",              "ab ",                                                                0},
    {"removeComments",                                               "a -- b",                        "a ",                                                                 0},
    {"removeComments",                                               "a#b",                           "a",                                                                  0},
    {"removeComments",                                               "/*1*//*2*/x",                   "/*2*/x",                                                             0},
    {"replaceComments",                                              "a/*x*/b/**/c/*",                "a b c ",                                                             0},
    {"removeCommentsChar",                                           "a/*b*/c<!--d-->e--f#g",         "abcdefg",                                                            0},
 // paths
    {"normalisePath",                                                "/a/b/../c/./d//e",              "/a/c/d/e",                                                           0},
    {"normalisePath",                                                "/../../etc/passwd",             "/etc/passwd",                                                        0},
    {"normalisePath",                                                "../../etc/./passwd",            "../../etc/passwd",                                                   0},
    {"normalisePath",                                                "a/../../b",                     "../b",                                                               0},
    {"normalisePath",                                                "/a/b/..",                       "/a",                                                                 0},
    {"normalisePath",                                                "/..",                           "",                                                                   0},
    {"normalisePath",                                                "a/b/",                          "a/b/",                                                               0},
    {"normalisePath",                                                "./a",                           "a",                                                                  0},
    {"normalisePath",                                                "//a//",                         "/a/",                                                                0},
    {"normalizePathWin",                                             "C:\\a\\..\\b\\.\\c",            "C:/b/c",                                                             0},
    {"normalisePathWin",                                             "\\\\srv\\..\\x",                "/x",                                                                 0},
 // base64
    {"base64Decode",                                                 "QUJD",                          "ABC",                                                                0},
    {"base64Decode",                                                 "QQ==",                          "A",                                                                  0},
    {"base64Decode",                                                 "QUI",                           "",                                                                   0},
    {"base64Decode",                                                 "QUJD QUJD",                     "",                                                                   0},
    {"base64Decode",                                                 "QUJD\nQUJD\r\n",                "ABCABC",                                                             0},
    {"base64Decode",                                                 "QU=D",                          "",                                                                   0},
    {"base64Decode",                                                 "QUJD!",                         "",                                                                   0},
    {"base64Decode",                                                 "QUJD\0QUJD"sv,                  "ABC",                                                                0},
    {"base64DecodeExt",                                              "QU!J.D",                        "ABC",                                                                0},
    {"base64DecodeExt",                                              "QUI",                           "AB",                                                                 0},
    {"base64DecodeExt",                                              "QUJD9",                         "",                                                                   0},
    {"base64DecodeExt",                                              "QUJDQ=",                        "",                                                                   0},
    {"base64DecodeExt",                                              "QU=D",                          "A@",                                                                 0},
    {"base64Encode",                                                 "ABCD",                          "QUJDRA==",                                                           0},
    {"base64Encode",                                                 "\xff\0"sv,                      "/wA=",                                                               0},
 // hex
    {"hexDecode",                                                    "414243",                        "ABC",                                                                0},
    {"hexDecode",                                                    "4142a",                         "AB",                                                                 0},
    {"hexDecode",                                                    "zz",                            "S",                                                                  0},
    {"hexEncode",                                                    "A\xff\0"sv,                     "41ff00",                                                             0},
    {"sqlHexDecode",                                                 "0x414243 x",                    "ABC ",                                                               0},
    {"sqlHexDecode",                                                 "a0x41",                         "aA",                                                                 0},
    {"sqlHexDecode",                                                 "abc",                           "ab",                                                                 0},
    {"sqlHexDecode",                                                 "0x4g0X42!",                     "0x4gB!",                                                             0},
    {"sqlHexDecode",                                                 "0x41004243",                    "A",                                                                  0},
 // utf8toUnicode
    {"utf8toUnicode",
     "a\xc3\xa9"
     "b\xe2\x82\xac",                                                                                 "a%u00e9b%u20ac",                                                     0},
    {"utf8toUnicode",                                                "\xf0\x9f\x98\x80",              "%u1f600",                                                            0},
    {"utf8toUnicode",
     "\xc0\xaf"
     "x\xe0\x80\xaf",                                                                                 "%u002f\xc0x%u002f\xe0",                                              0},
    {"utf8toUnicode",                                                "\xed\xa0\x80",                  "%ud800\xed",                                                         0},
    {"utf8toUnicode",                                                "\xc3z\x80\xff",                 "z\x80\xff",                                                          0},
    {"utf8toUnicode",                                                "a\0b"sv,                        "ab",                                                                 0},
    {"utf8toUnicode",                                                "\xf5\x80\x80\x80",              "\xf5%u140000",                                                       0},
 // case, parity, encoders, digests, length
    {"lowercase",                                                    "AbC\xc4",                       "abc\xc4",                                                            0},
    {"uppercase",                                                    "aBc\xe4",                       "ABC\xe4",                                                            0},
    {"parityEven7bit",                                               "ACa\xc1",                       "A\xc3\xe1\xc1",                                                      0},
    {"parityOdd7bit",                                                "ACa\xc1",
     "\xc1"
     "Ca\x41",                                                                                                                                                              0},
    {"parityZero7bit",                                               "\xc1\x41",                      "AA",                                                                 0},
    {"urlEncode",                                                    "a b*~%\xff",                    "a+b*%7e%25%ff",                                                      0},
    {"md5",                                                          "",                              "\xd4\x1d\x8c\xd9\x8f\x00\xb2\x04\xe9\x80\x09\x98\xec\xf8\x42\x7e"sv, 0},
    {"sha1",                                                         "abc",
     "\xa9\x99\x3e\x36\x47\x06\x81\x6a\xba\x3e\x25\x71\x78\x50\xc2\x6c\x9c\xd0\xd8\x9d"sv,                                                                                  0},
    {"length",                                                       "abc\0de"sv,                     "6",                                                                  0},
    {"none",                                                         "a\0b"sv,                        "a\0b"sv,                                                             0},
 // chains as CRS writes them
    {"urlDecodeUni,htmlEntityDecode,jsDecode,cssDecode,removeNulls", "%26lt;\\x73cript\\\\3e",
     "<script>",                                                                                                                                                            1},
    {"urlDecodeUni,htmlEntityDecode,jsDecode,cssDecode,removeNulls", "%26lt;\\x73cr\\0ipt",           "<scr",
     1                                                                                                                                                                       },
    {"urlDecodeUni,lowercase,normalisePath",                         "/A/%2e%2E/B%u002f..%2f/etc",    "/etc",                                                               1},
    {"cmdLine,compressWhitespace,lowercase",                         "W\"ho\"A^mI  /all",             "whoami/all",                                                         0},
};
