// transform_peer_test.cpp: differential checks against the reference engine (libmodsecurity
// 3.0.9 loaded in-process; skipped where it is not installed). Each transformation is a rule
// "t:none,t:X,t:hexEncode" on a request header whose msg logs %{MATCHED_VAR}, so the engine's
// exact output bytes come back through its log.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "modsec_peer.hpp"
#include "printable.hpp"
#include "transform.hpp"
#include "transform_cases.hpp"

namespace
{

const char* const map_path = "/etc/nginx/unicode.mapping";

std::string unhex(const std::string& hex)
{
    std::string out;
    for (size_t k = 0; k + 1 < hex.size(); k += 2)
        out += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
    return out;
}

std::string rule(int id, const std::string& chain)
{
    std::string t;
    size_t pos = 0;
    while (pos <= chain.size()) {
        size_t comma = chain.find(',', pos);
        t +=
            ",t:" + chain.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return "SecRule REQUEST_HEADERS:x-in \"@unconditionalMatch\" \"id:" + std::to_string(id) +
           ",phase:1,pass,log,t:none" + t + ",t:hexEncode,msg:'%{MATCHED_VAR}'\"\n";
}

// Rules 1..TRANSFORM_COUNT are the single transformations (id + 1); rules from 1000 on are
// the table's chains. Each engine holds one of the two sets, so a transaction runs only the
// rules its test reads.
std::string all_rules(bool with_map, bool table)
{
    std::string rules = "SecRuleEngine On\n";
    if (with_map)
        rules += std::string("SecUnicodeMapFile ") + map_path + " 20127\n";
    if (!table)
        for (int id = 0; id < TRANSFORM_COUNT; id++)
            rules += rule(id + 1, transform_name(id));
    int n = 0;
    if (table)
        for (const transform_case& tc : transform_cases)
            rules += rule(1000 + n++, tc.chain);
    return rules;
}

std::string ours(int id, const transform_unicode_map* map, const std::string& in)
{
    std::string out(static_cast<size_t>(transform_max_output(id, static_cast<int>(in.size()))),
                    '\0');
    int n = transform_apply(id, map, in.data(), static_cast<int>(in.size()), out.data(),
                            static_cast<int>(out.size()));
    return out.substr(0, static_cast<size_t>(n < 0 ? 0 : n));
}

class TransformPeer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string why;
        if (!plain.load(all_rules(false, false), &why))
            GTEST_SKIP() << why;
        std::string error;
        if (transform_unicode_load(map_path, 20127, map.get(), &error) != 0)
            GTEST_SKIP() << error;
        if (!mapped.load(all_rules(true, false), &why) ||
            !table_plain.load(all_rules(false, true), &why) ||
            !table_mapped.load(all_rules(true, true), &why))
            GTEST_SKIP() << why;
    }
    peer::modsec plain, mapped, table_plain, table_mapped;
    std::unique_ptr<transform_unicode_map> map = std::make_unique<transform_unicode_map>();
};

// Every expected value of the table is what the reference engine gives.
TEST_F(TransformPeer, TableHoldsTheReferenceResults)
{
    int n = 0;
    for (const transform_case& tc : transform_cases) {
        int id = 1000 + n++;
        SCOPED_TRACE(std::string(tc.chain) + " of " + printable(tc.in));
        auto logged = (tc.map ? table_mapped : table_plain).run(std::string(tc.in));
        ASSERT_EQ(1u, logged.count(id));
        EXPECT_EQ(printable(tc.out), printable(unhex(logged[id])));
    }
}

// Random values over the bytes that the decoders treat specially: every transformation must
// give what the reference engine gives, with and without the unicode map.
TEST_F(TransformPeer, RandomValuesAgree)
{
    const std::string alphabet =
        std::string("%uU+0123456789abcdefABCDEFxX&#;\\/.*-<>!'\"^,; \t\r\n"
                    "\v=nmpqlgt") +
        std::string("\0\x80\xa0\xaf\xbf\xc0\xc2\xc3\xe0\xed\xf0\xf4\xf5\xff", 14);
    std::mt19937 rng(20240611);
    int rounds = 3000, disagreements = 0;
    std::vector<int> per_transform(TRANSFORM_COUNT, 0);
    for (int round = 0; round < rounds; round++) {
        std::string in;
        int len = static_cast<int>(rng() % 24);
        for (int k = 0; k < len; k++)
            in += alphabet[rng() % alphabet.size()];
        bool with_map = (round & 1) != 0;
        auto logged = (with_map ? mapped : plain).run(in);
        for (int id = 0; id < TRANSFORM_COUNT; id++) {
            ASSERT_EQ(1u, logged.count(id + 1)) << transform_name(id);
            std::string theirs = unhex(logged[id + 1]);
            std::string mine = ours(id, with_map ? map.get() : nullptr, in);
            if (theirs == mine)
                continue;
            disagreements++;
            if (per_transform[id]++ < 3)
                ADD_FAILURE() << transform_name(id) << " of " << printable(in) << ": reference "
                              << printable(theirs) << ", ours " << printable(mine);
        }
    }
    std::printf("%d values x %d transformations, %d disagreements\n", rounds, TRANSFORM_COUNT,
                disagreements);
    EXPECT_EQ(0, disagreements);
}

// Every %uXXXX code through the shipped 20127 map, which also checks our reading of the file.
TEST_F(TransformPeer, EveryUnicodeCodeAgrees)
{
    int disagreements = 0;
    for (int base = 0; base < 65536; base += 256) {
        std::string in;
        for (int code = base; code < base + 256; code++) {
            char esc[16];
            std::snprintf(esc, sizeof esc, "%%u%04x", code);
            in += esc;
        }
        std::string theirs = unhex(mapped.run(in)[TRANSFORM_URL_DECODE_UNI + 1]);
        std::string mine = ours(TRANSFORM_URL_DECODE_UNI, map.get(), in);
        ASSERT_EQ(256u, theirs.size());
        for (int k = 0; k < 256; k++)
            if (theirs[static_cast<size_t>(k)] != mine[static_cast<size_t>(k)] &&
                disagreements++ < 5)
                ADD_FAILURE() << "%u" << std::hex << base + k << ": reference "
                              << printable(theirs.substr(static_cast<size_t>(k), 1)) << ", ours "
                              << printable(mine.substr(static_cast<size_t>(k), 1));
    }
    EXPECT_EQ(0, disagreements);
}

} // namespace
