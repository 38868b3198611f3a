// seclang_fuzz.cpp: rule text through the line reader, the tokenizer, every directive and
// seclang_finish. Invariants: no crash; the error count agrees with the error diagnostics;
// every rule has a line inside the text, an id that is unique and a phase 1-5; effective
// disruptive actions are never BLOCK; transformation ids are valid and match the names; and
// when nothing is in error, every chain is complete.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "seclang.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // A name in a directory without rule files: Include and data files find nothing there.
    seclang_ruleset rs;
    seclang_init(&rs);
    seclang_load_text(&rs, text, "/nonexistent/fuzz.conf");
    int rc = seclang_finish(&rs);
    int32_t errors = 0;
    for (const seclang_diag& d : rs.diags)
        if (d.kind == SECLANG_ERROR)
            errors++;
    if (errors != rs.errors || (rc == -1) != (errors > 0))
        std::abort();
    int32_t lines = 1;
    for (char c : text)
        lines += c == '\n';
    std::set<int64_t> ids;
    for (const seclang_rule& r : rs.rules) {
        if (r.line < 1 || r.line > lines)
            std::abort();
        if (r.kind == SECLANG_RULE_MARKER)
            continue;
        if (r.id <= 0 || !ids.insert(r.id).second || r.phase < 1 || r.phase > 5)
            std::abort();
        if (r.eff.disruptive == SECLANG_DISRUPT_BLOCK ||
            r.eff.transformations.size() != r.eff.transformation_ids.size())
            std::abort();
        for (int32_t t : r.eff.transformation_ids)
            if (t < 0 || t >= TRANSFORM_COUNT)
                std::abort();
        if (rc == 0 && r.eff.chain != !r.chain.empty())
            std::abort();
        for (size_t i = 0; i < r.chain.size(); i++)
            if (r.chain[i].id != 0 || r.chain[i].phase != r.phase ||
                (rc == 0 && r.chain[i].eff.chain != (i + 1 < r.chain.size())))
                std::abort();
    }
    return 0;
}
