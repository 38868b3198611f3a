// rulematch_fuzz.cpp: the groups of the CRS SQLi, XSS, RCE and PHP rule files (one group per
// file, as the evaluator builds them) report exactly the patterns that plain PCRE2 matches on
// the input, and the phrase lists exactly those with a phrase in it. Plain PCRE2 runs without
// JIT and counts an error (a limit) as a match, as the group does where PCRE2 confirms.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "crs_patterns.hpp"
#include "rulematch.hpp"

namespace
{
struct reference {
    pcre2_code* code; // nullptr for a phrase list
    std::vector<std::string> phrases;
};

struct fuzz_group {
    std::vector<int32_t> ids;
    std::vector<reference> refs;
    std::vector<std::string> where; // the rule file of each entry, and its line
    std::vector<int32_t> lines;
    rulematch_group* group;
    rulematch_result result;
};

struct fuzz_state {
    std::vector<fuzz_group> groups;
    rulematch_scratch* scratch;
    pcre2_match_data* md;
    pcre2_match_context* mc;
};

std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return s;
}

fuzz_state* state()
{
    static fuzz_state* st = [] {
        auto* s = new fuzz_state{};
        s->scratch = rulematch_scratch_create(1 << 20);
        s->md = pcre2_match_data_create(1, nullptr);
        s->mc = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(s->mc, 1000000);
        pcre2_set_depth_limit(s->mc, 10000);
        for (const char* prefix : {"REQUEST-932", "REQUEST-933", "REQUEST-941", "REQUEST-942"}) {
            std::vector<crs_pattern> crs = crs_read(prefix);
            if (crs.empty())
                std::abort(); // the CRS rule files are missing (modsecurity-crs)
            fuzz_group g{};
            std::vector<std::vector<std::string>> lists(crs.size());
            std::vector<std::vector<std::string_view>> views(crs.size());
            std::vector<rulematch_entry> entries;
            for (size_t i = 0; i < crs.size(); i++) {
                auto id = static_cast<int32_t>(i + 1);
                g.ids.push_back(id);
                g.where.push_back(crs[i].file);
                g.lines.push_back(crs[i].line);
                if (crs[i].pm) {
                    lists[i] = crs_phrases(crs[i].argument);
                    views[i].assign(lists[i].begin(), lists[i].end());
                    entries.push_back({id,
                                       RULEMATCH_PM,
                                       0,
                                       {},
                                       views[i].data(),
                                       static_cast<int32_t>(views[i].size())});
                    std::vector<std::string> low;
                    for (const std::string& p : lists[i])
                        low.push_back(lower(p));
                    g.refs.push_back({nullptr, low});
                } else {
                    entries.push_back({id, RULEMATCH_RX, 0, crs[i].argument, nullptr, 0});
                    int err = 0;
                    PCRE2_SIZE off = 0;
                    pcre2_code* code =
                        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(crs[i].argument.data()),
                                      crs[i].argument.size(), PCRE2_DOTALL | PCRE2_MULTILINE, &err,
                                      &off, nullptr);
                    if (code == nullptr)
                        std::abort();
                    g.refs.push_back({code, {}});
                }
            }
            g.group = rulematch_group_build(entries.data(), static_cast<int>(entries.size()),
                                            nullptr, nullptr);
            if (g.group == nullptr || rulematch_scratch_fit(s->scratch, g.group) != 0 ||
                rulematch_result_fit(&g.result, g.group) != 0)
                std::abort();
            s->groups.push_back(std::move(g));
        }
        return s;
    }();
    return st;
}
} // namespace

// The groups compile before the first input, outside its time limit (the replay builds them
// on the first input instead).
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    state();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_state* s = state();
    // An exact-size copy, so that ASan sees a read past the value.
    std::unique_ptr<char[]> value(new char[size > 0 ? size : 1]);
    for (size_t i = 0; i < size; i++)
        value[i] = static_cast<char>(data[i]);
    std::string low = lower(std::string(value.get(), size));
    for (fuzz_group& g : s->groups) {
        int n = rulematch_scan(g.group, s->scratch, value.get(), static_cast<int>(size), &g.result);
        if (n != g.result.count || n < 0)
            std::abort();
        std::vector<char> reported(g.ids.size() + 1, 0);
        for (int k = 0; k < n; k++) {
            int32_t id = g.result.ids[k];
            if (id < 1 || id > static_cast<int32_t>(g.ids.size()) || reported[id] != 0)
                std::abort(); // an id out of the group, or twice
            reported[id] = 1;
        }
        for (size_t i = 0; i < g.ids.size(); i++) {
            const reference& r = g.refs[i];
            bool want = false;
            int rc = 0;
            if (r.code != nullptr) {
                rc = pcre2_match(r.code, reinterpret_cast<PCRE2_SPTR>(value.get()), size, 0, 0,
                                 s->md, s->mc);
                // Where the database has a say it is the pattern's meaning, found in linear
                // time: an exact report stands alone, and a prefilter that reports nothing
                // proves there is no match. Plain PCRE2 giving up there says nothing of it.
                const int mode = rulematch_mode_of(g.group, g.ids[i]);
                if (rc < 0 && rc != PCRE2_ERROR_NOMATCH &&
                    (mode == RULEMATCH_EXACT ||
                     (mode == RULEMATCH_PREFILTER && reported[i + 1] == 0)))
                    continue;
                want = rc != PCRE2_ERROR_NOMATCH;
            } else {
                for (const std::string& p : r.phrases)
                    want = want || low.find(p) != std::string::npos;
            }
            if (want != (reported[i + 1] != 0)) {
                std::fprintf(stderr, "%s:%d: PCRE2 %d (rc %d, mode %d), the group %d\n",
                             g.where[i].c_str(), g.lines[i], want ? 1 : 0, rc,
                             rulematch_mode_of(g.group, g.ids[i]), reported[i + 1]);
                std::abort();
            }
        }
    }
    return 0;
}
