// rules_fuzz_common.hpp: what the rule engine's fuzz targets share: a program compiled from a
// small rule text, the "does this view lie inside that buffer" test, and the run of one request
// twice, which must give the same matches (a transaction must leave nothing behind that changes
// the next one).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "rules.hpp"

struct rules_fuzz_engine {
    seclang_ruleset rs;
    rules_program program{};
    rules_tx tx{};
    explicit rules_fuzz_engine(const char* rules)
    {
        seclang_init(&rs);
        seclang_load_text(&rs, rules, "/fuzz/rules.conf");
        seclang_finish(&rs);
        std::vector<seclang_diag> diags;
        std::string error;
        if (rules_compile(&program, &rs, &diags, &error) != 0 ||
            rules_tx_init(&tx, &program, 1 << 20) != 0)
            std::abort();
    }
};

inline bool rules_fuzz_inside(const char* p, int32_t n, const char* base, int64_t size)
{
    return n >= 0 && (n == 0 || (p >= base && p + n <= base + size));
}

// Evaluates r twice, calling check after each run; aborts when the two runs' matches differ.
template <class Check>
void rules_fuzz_evaluate_twice(rules_tx* tx, const rules_request* r, Check check)
{
    rules_evaluate(tx, r);
    check(tx);
    std::vector<int64_t> first;
    for (int32_t i = 0; i < tx->result.match_count; i++)
        first.push_back(tx->result.matches[i].id);
    rules_evaluate(tx, r);
    check(tx);
    if (static_cast<size_t>(tx->result.match_count) != first.size())
        std::abort();
    for (int32_t i = 0; i < tx->result.match_count; i++)
        if (tx->result.matches[i].id != first[static_cast<size_t>(i)])
            std::abort();
}
