// transform_test.cpp: the transformations against the table of reference-engine results,
// their output bounds, in-place use, chains, names and the unicode map loader.
#include "transform.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "guarded_memory.hpp"
#include "printable.hpp"
#include "transform_cases.hpp"

namespace
{

std::vector<int> chain_ids(const char* chain)
{
    std::vector<int> ids;
    std::string_view rest(chain);
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        ids.push_back(transform_from_name(rest.substr(0, comma)));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return ids;
}

// The 20127 page as the shipped file has it, for the letters the cases use.
const char map_text[] = "20127 (US-ASCII)\n"
                        "00a0:20 00e9:65 2019:27 ff41:61\n\n"
                        "20261 (T.61)\n"
                        "f8dd:5c\n";

const transform_unicode_map* test_map()
{
    static std::unique_ptr<transform_unicode_map> map = [] {
        auto m = std::make_unique<transform_unicode_map>();
        transform_unicode_parse(map_text, 20127, m.get());
        return m;
    }();
    return map.get();
}

// One transformation with the input and the output each ending on a guard page, so that a
// read past the input or a write past transform_max_output crashes.
std::string apply_guarded(int id, const transform_unicode_map* map, std::string_view in)
{
    guarded_memory input(in);
    int cap = transform_max_output(id, static_cast<int>(in.size()));
    guarded_memory output(std::string(static_cast<size_t>(cap), '#'));
    int n = transform_apply(id, map, input.data(), static_cast<int>(in.size()), output.data(), cap);
    EXPECT_GE(n, 0);
    EXPECT_LE(n, cap);
    return n < 0 ? std::string("<error>") : std::string(output.data(), static_cast<size_t>(n));
}

std::string apply_chain(const char* chain, std::string_view in, const transform_unicode_map* map)
{
    std::vector<int> ids = chain_ids(chain);
    std::string cur(in);
    for (int id : ids) {
        EXPECT_GE(id, 0) << chain;
        if (id < 0)
            return "<unknown>";
        cur = apply_guarded(id, map, cur);
    }
    return cur;
}

TEST(Transform, ReferenceTable)
{
    for (const transform_case& tc : transform_cases) {
        SCOPED_TRACE(std::string(tc.chain) + " of " + printable(tc.in));
        std::string got = apply_chain(tc.chain, tc.in, tc.map ? test_map() : nullptr);
        EXPECT_EQ(printable(tc.out), printable(got));
    }
}

// The decoders claim out == in works: the result must be the same as into a fresh buffer.
TEST(Transform, InPlaceEqualsCopy)
{
    const std::string_view inputs[] = {
        "%u0041%41+&#65;&lt;\\x41\\101\\u0041",
        "/a/./b/../../c//d\\..\\e/",
        "0x4142 /*c*/ <!--d--> QUJD QUI= \\ff41 \\41 ",
        "\xc3\xa9\xe2\x82\xac\x00\xf0\x9f\x98\x80\xff"sv,
    };
    for (int id = 0; id < TRANSFORM_COUNT; id++) {
        if (!transform_in_place(id))
            continue;
        for (std::string_view in : inputs) {
            SCOPED_TRACE(std::string(transform_name(id)) + " of " + printable(in));
            std::string expected = apply_guarded(id, test_map(), in);
            std::string buf(in);
            buf.resize(static_cast<size_t>(transform_max_output(id, static_cast<int>(in.size()))));
            int n = transform_apply(id, test_map(), buf.data(), static_cast<int>(in.size()),
                                    buf.data(), static_cast<int>(buf.size()));
            ASSERT_GE(n, 0);
            EXPECT_EQ(printable(expected), printable(buf.substr(0, static_cast<size_t>(n))));
        }
    }
}

// transform_identity lets the rules keep a value without transforming it: wherever it says
// so, the transformation must give back the same bytes; and each check must not be so wide
// that it misses a change (the second half of each case changes).
TEST(Transform, IdentityOnlyWhereTheBytesStay)
{
    const std::string_view inputs[] = {
        "",
        "plain words 123 -_.~",
        "MixedCase",
        "a%41b",
        "a+b",
        "&amp;x",
        "a\\x41",
        "nul\0in"sv,
        "caf\xc3\xa9",
        "\x7f\x01 ctl"sv,
        "% %zz",
        "&unknown; & ;",
        "trailing\\",
    };
    for (int id = 0; id < TRANSFORM_COUNT; id++)
        for (std::string_view in : inputs) {
            SCOPED_TRACE(std::string(transform_name(id)) + " of " + printable(in));
            if (transform_identity(id, in.data(), static_cast<int>(in.size())) == 1) {
                EXPECT_EQ(printable(in), printable(apply_guarded(id, test_map(), in)));
            }
        }
    struct changed_case {
        int id;
        std::string_view in;
    };
    const changed_case changed[] = {
        {TRANSFORM_URL_DECODE,         "a%41"       },
        {TRANSFORM_URL_DECODE_UNI,     "a+b"        },
        {TRANSFORM_HTML_ENTITY_DECODE, "&lt;"       },
        {TRANSFORM_JS_DECODE,          "\\x41"      },
        {TRANSFORM_CSS_DECODE,         "a\0b"sv     },
        {TRANSFORM_REMOVE_NULLS,       "a\0b"sv     },
        {TRANSFORM_LOWERCASE,          "aB"         },
        {TRANSFORM_UTF8_TO_UNICODE,    "caf\xc3\xa9"},
        {TRANSFORM_UTF8_TO_UNICODE,    "a\0b"sv     },
    };
    for (const changed_case& tc : changed) {
        SCOPED_TRACE(std::string(transform_name(tc.id)) + " of " + printable(tc.in));
        EXPECT_EQ(0, transform_identity(tc.id, tc.in.data(), static_cast<int>(tc.in.size())));
        EXPECT_NE(printable(tc.in), printable(apply_guarded(tc.id, test_map(), tc.in)));
    }
}

TEST(Transform, ApplyRefusesShortOutput)
{
    char out[8];
    EXPECT_EQ(-1, transform_apply(TRANSFORM_HEX_ENCODE, nullptr, "abcde", 5, out, sizeof out));
    EXPECT_EQ(-1, transform_apply(TRANSFORM_SHA1, nullptr, "", 0, out, sizeof out));
    EXPECT_EQ(-1, transform_apply(TRANSFORM_COUNT, nullptr, "a", 1, out, sizeof out));
    EXPECT_EQ(-1, transform_apply(-1, nullptr, "a", 1, out, sizeof out));
    EXPECT_EQ(8, transform_apply(TRANSFORM_HEX_ENCODE, nullptr, "abcd", 4, out, sizeof out));
}

TEST(Transform, Names)
{
    struct name_case {
        const char* name;
        int id;
    };
    constexpr name_case cases[] = {
        {"lowercase",        TRANSFORM_LOWERCASE         },
        {"LOWERCASE",        TRANSFORM_LOWERCASE         },
        {"utf8ToUnicode",    TRANSFORM_UTF8_TO_UNICODE   },
        {"normalizePath",    TRANSFORM_NORMALISE_PATH    },
        {"normalisepath",    TRANSFORM_NORMALISE_PATH    },
        {"normalizePathWin", TRANSFORM_NORMALISE_PATH_WIN},
        {"base64decode",     TRANSFORM_BASE64_DECODE     },
        {"base64DecodeExt",  TRANSFORM_BASE64_DECODE_EXT },
        {"trim",             TRANSFORM_TRIM              },
        {"trimLeft",         TRANSFORM_TRIM_LEFT         },
        {"none",             TRANSFORM_NONE              },
        {"trimL",            -1                          },
        {"lowercase2",       -1                          },
        {"urlDecode_",       -1                          },
        {"",                 -1                          },
        {"removeComment",    -1                          },
    };
    for (const name_case& tc : cases)
        EXPECT_EQ(tc.id, transform_from_name(tc.name)) << tc.name;
    for (int id = 0; id < TRANSFORM_COUNT; id++)
        EXPECT_EQ(id, transform_from_name(transform_name(id))) << id;
}

struct step_log {
    std::vector<std::string> values;
    int stop_at;
};

int record_step(void* arg, int step, const char* value, int n)
{
    step_log* log = static_cast<step_log*>(arg);
    log->values.emplace_back(value, static_cast<size_t>(n));
    return step == log->stop_at;
}

// A chain runs every step in order, shows each step's value (multiMatch), and a callback
// that says stop leaves that step's value as the result.
TEST(Transform, ChainSteps)
{
    const int ids[] = {TRANSFORM_URL_DECODE, TRANSFORM_HEX_ENCODE, TRANSFORM_UPPERCASE,
                       TRANSFORM_LENGTH};
    std::string_view in = "a%20";
    int64_t need = transform_chain_scratch(ids, 4, static_cast<int>(in.size()));
    EXPECT_EQ(2 * 11, need); // the largest step is length's 11 bytes
    std::vector<char> scratch(static_cast<size_t>(need));
    const char* result = nullptr;
    step_log log{{}, -1};
    int n = transform_chain_apply(ids, 4, nullptr, in.data(), static_cast<int>(in.size()),
                                  scratch.data(), need, &result, record_step, &log);
    EXPECT_EQ("4", std::string(result, static_cast<size_t>(n)));
    EXPECT_EQ((std::vector<std::string>{"a ", "6120", "6120", "4"}), log.values);

    log = step_log{{}, 0};
    n = transform_chain_apply(ids, 4, nullptr, in.data(), static_cast<int>(in.size()),
                              scratch.data(), need, &result, record_step, &log);
    EXPECT_EQ("a ", std::string(result, static_cast<size_t>(n)));
    EXPECT_EQ(1u, log.values.size());

    EXPECT_EQ(-1, transform_chain_apply(ids, 4, nullptr, in.data(), 4, scratch.data(), need - 1,
                                        &result, nullptr, nullptr));
    const int bad[] = {TRANSFORM_LOWERCASE, 99};
    EXPECT_EQ(-1, transform_chain_scratch(bad, 2, 4));
    n = transform_chain_apply(ids, 0, nullptr, in.data(), 4, nullptr, 0, &result, nullptr, nullptr);
    EXPECT_EQ(4, n);
    EXPECT_EQ(in.data(), result);
}

// The loader's reading of the file, quirks included.
TEST(TransformUnicode, Parse)
{
    auto map = std::make_unique<transform_unicode_map>();
    transform_unicode_parse(map_text, 20127, map.get());
    EXPECT_EQ(0x61, map->table[0xff41]);
    EXPECT_EQ(0x20, map->table[0x00a0]);
    EXPECT_EQ(-1, map->table[0xf8dd]);   // the next page's pairs are not read
    EXPECT_EQ(0x2e, map->table[0x3002]); // built in
    EXPECT_EQ(-1, map->table[0x1234]);

    // A page with no pairs of its own takes those of the next page.
    transform_unicode_parse("1250 (A)\n\n1251 (B)\n0041:42 0043:44\n1252 (C)\n0045:46\n", 1250,
                            map.get());
    EXPECT_EQ(0x42, map->table[0x41]);
    EXPECT_EQ(-1, map->table[0x45]);
    // A page that is not there leaves only the built-in full stops.
    transform_unicode_parse("1251 (B)\n0041:42\n", 437, map.get());
    EXPECT_EQ(-1, map->table[0x41]);
    EXPECT_EQ(0x2e, map->table[0xff61]);
    // Bytes past 0xff keep their low byte; codes past 0xffff are dropped.
    transform_unicode_parse("7 x\n0041:1ff 12345:41 0042:zz\n", 7, map.get());
    EXPECT_EQ(0xff, map->table[0x41]);
    EXPECT_EQ(0x41, map->table[0x42]); // "zz" does not parse: the last byte read stays
    EXPECT_EQ(-1, map->table[0x2345]);

    std::string error;
    EXPECT_EQ(-1, transform_unicode_load("/nonexistent/unicode.mapping", 20127, map.get(), &error));
    EXPECT_NE(std::string::npos, error.find("/nonexistent/unicode.mapping"));
}

TEST(TransformUnicode, ShippedFile)
{
    const char* path = "/etc/nginx/unicode.mapping";
    auto map = std::make_unique<transform_unicode_map>();
    std::string error;
    if (transform_unicode_load(path, 20127, map.get(), &error) != 0)
        GTEST_SKIP() << error;
    EXPECT_EQ(0x41, map->table[0x00c0]);
    EXPECT_EQ(0x7e, map->table[0xff5e]);
    EXPECT_EQ(0x22, map->table[0x201c]);
    EXPECT_EQ(-1, map->table[0x4e00]);
    char out[16];
    int n = transform_apply(TRANSFORM_URL_DECODE_UNI, map.get(), "%u201cx%u00c0", 13, out, 13);
    EXPECT_EQ("\"xA", std::string(out, static_cast<size_t>(n)));
}

} // namespace
