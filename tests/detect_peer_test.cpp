// detect_peer_test.cpp: how often the reference engine (libmodsecurity 3.0.9 loaded in-process;
// skipped where it is not installed) agrees with our @detectSQLi and @detectXSS verdicts, on
// the hand-written tables and on the generator's own payloads and benign values. The rates
// and every disagreement are printed; the floors below catch a change that loses agreement.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "../tools/detect_corpus.hpp"
#include "detect.hpp"
#include "detect_cases.hpp"
#include "modsec_peer.hpp"
#include "printable.hpp"

namespace
{

constexpr int sqli_rule = 1;
constexpr int xss_rule = 2;

class DetectPeer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string why;
        if (!engine_.load("SecRuleEngine On\n"
                          "SecRule REQUEST_HEADERS:x-in \"@detectSQLi\" "
                          "\"id:1,phase:1,pass,log,msg:'sqli'\"\n"
                          "SecRule REQUEST_HEADERS:x-in \"@detectXSS\" "
                          "\"id:2,phase:1,pass,log,msg:'xss'\"\n",
                          &why))
            GTEST_SKIP() << why;
    }

    // The share of values on which both verdicts are the same; prints it and up to `shown`
    // disagreements.
    double agreement(const char* set, const std::vector<std::string>& values, int rule,
                     int expected, size_t shown)
    {
        size_t agree = 0;
        size_t missed_by_us = 0;
        size_t missed_by_peer = 0;
        std::string listing;
        for (const std::string& v : values) {
            int theirs = static_cast<int>(engine_.run(v).count(rule));
            char fp[8] = "";
            int n = static_cast<int>(v.size());
            int ours = rule == sqli_rule ? detect_sqli(v.data(), n, fp) : detect_xss(v.data(), n);
            if (ours == theirs) {
                agree++;
                continue;
            }
            (ours == expected ? missed_by_peer : missed_by_us)++;
            if (missed_by_us + missed_by_peer <= shown)
                listing += std::string("    ours ") + (ours != 0 ? "flagged" : "passed ") +
                           (fp[0] != 0 ? std::string(" [") + fp + "]" : std::string()) + ", peer " +
                           (theirs != 0 ? "flagged" : "passed") + ": " + printable(v) + "\n";
        }
        double rate = values.empty() ? 1.0 : static_cast<double>(agree) / values.size();
        std::printf("%s: %zu of %zu agree (%.1f%%); %zu where the peer alone is right, %zu "
                    "where we alone are\n%s",
                    set, agree, values.size(), 100.0 * rate, missed_by_us, missed_by_peer,
                    listing.c_str());
        return rate;
    }

    peer::modsec engine_;
};

template <size_t N> std::vector<std::string> strings(const std::string_view (&list)[N])
{
    return std::vector<std::string>(std::begin(list), std::end(list));
}

TEST_F(DetectPeer, SqliHandTables)
{
    std::vector<std::string> attacks = strings(sqli_attacks);
    for (std::string_view v : sqli_attacks_given_up)
        attacks.emplace_back(v);
    EXPECT_GE(agreement("sqli hand attacks", attacks, sqli_rule, 1, 100), 0.9);
    EXPECT_GE(agreement("sqli hand benign", strings(sqli_benign), sqli_rule, 0, 100), 0.97);
}

TEST_F(DetectPeer, SqliGeneratedSets)
{
    std::vector<std::string> attacks;
    for (const detect_corpus::payload& p : detect_corpus::attacks(false))
        attacks.push_back(p.text);
    EXPECT_GE(agreement("sqli generated attacks", attacks, sqli_rule, 1, 40), 0.85);
    EXPECT_GE(agreement("sqli generated benign", detect_corpus::benign(), sqli_rule, 0, 40), 0.97);
}

// Every distinct line of the licence texts every Debian system ships: prose with quotes,
// brackets, section signs and e-mail addresses, written by no one with either detector in mind.
std::vector<std::string> licence_lines()
{
    std::set<std::string> lines;
    const char* dir = "/usr/share/common-licenses";
    DIR* d = opendir(dir);
    if (d == nullptr)
        return {};
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(std::string(dir) + "/" + e->d_name);
        std::string line;
        while (std::getline(in, line) && lines.size() < 20000) {
            size_t start = line.find_first_not_of(" \t");
            if (start != std::string::npos && line.size() - start > 3)
                lines.insert(line.substr(start));
        }
    }
    closedir(d);
    return std::vector<std::string>(lines.begin(), lines.end());
}

TEST_F(DetectPeer, LicenceProse)
{
    std::vector<std::string> lines = licence_lines();
    if (lines.empty())
        GTEST_SKIP() << "no /usr/share/common-licenses";
    EXPECT_GE(agreement("sqli licence prose", lines, sqli_rule, 0, 40), 0.99);
    EXPECT_GE(agreement("xss licence prose", lines, xss_rule, 0, 40), 0.99);
}

TEST_F(DetectPeer, XssHandTables)
{
    EXPECT_GE(agreement("xss hand attacks", strings(xss_attacks), xss_rule, 1, 100), 0.97);
    EXPECT_GE(agreement("xss hand benign", strings(xss_benign), xss_rule, 0, 100), 0.97);
    // The SQL benign values hold prose, markup-free symbols and quotes: no XSS either.
    EXPECT_GE(agreement("xss on sqli benign", strings(sqli_benign), xss_rule, 0, 100), 0.97);
}

} // namespace
