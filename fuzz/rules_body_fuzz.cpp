// rules_body_fuzz.cpp: request pieces the evaluator parses itself (query, cookies, URL-encoded
// and JSON bodies) from hostile bytes, through a small rule set over every collection: ASan
// sees the exact-size input, every argument's name and value lie inside the input or the
// arena (JSON's true and false aside), counts stay in range, and a second run of the same request
// gives the same matches. The first byte picks where the rest goes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rules_fuzz_common.hpp"

namespace
{

const char* const fuzz_rules =
    "SecRuleEngine On\nSecRequestBodyAccess On\nSecArgumentsLimit 200\n"
    "SecRule REQUEST_HEADERS:Content-Type \"^application/json\" "
    "\"id:1,phase:1,t:none,t:lowercase,pass,nolog,"
    "ctl:requestBodyProcessor=JSON\"\n"
    "SecRule ARGS|ARGS_NAMES|REQUEST_COOKIES|REQUEST_COOKIES_NAMES "
    "\"@rx a\" \"id:2,phase:2,pass,log,t:urlDecodeUni,t:lowercase,"
    "setvar:tx.n=+1,msg:'%{MATCHED_VAR_NAME}'\"\n"
    "SecRule &ARGS \"@gt 3\" \"id:3,phase:2,pass,log,logdata:'%{tx.n}'\"\n"
    "SecRule REQBODY_ERROR \"!@eq 0\" \"id:4,phase:2,deny,log,"
    "logdata:'%{REQBODY_ERROR_MSG}'\"\n";

// JSON's true and false are the evaluator's own texts.
bool literal(const char* p, int32_t n)
{
    return (n == 4 && std::memcmp(p, "true", 4) == 0) ||
           (n == 5 && std::memcmp(p, "false", 5) == 0);
}

void check(const rules_tx* tx, const char* in, size_t size)
{
    for (int var : {SECLANG_VAR_ARGS, SECLANG_VAR_ARGS_NAMES, SECLANG_VAR_REQUEST_COOKIES}) {
        const rules_coll& c = tx->vars[var];
        if (c.count < 0 || c.count > c.capacity)
            std::abort();
        for (int32_t i = 0; i < c.count; i++) {
            const rules_kv& kv = c.items[i];
            for (auto [p, n] : {
                     std::pair{kv.key,   kv.key_length  },
                     {kv.value, kv.value_length}
            })
                if (!rules_fuzz_inside(p, n, in, static_cast<int64_t>(size)) &&
                    !rules_fuzz_inside(p, n, tx->arena, tx->arena_used) && !literal(p, n))
                    std::abort();
        }
    }
    if (tx->vars[SECLANG_VAR_ARGS].count > 200 || tx->result.match_count < 0)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static auto* e = new rules_fuzz_engine(fuzz_rules);
    if (size < 1)
        return 0;
    int mode = data[0] % 4;
    size--;
    char* in = static_cast<char*>(std::malloc(size > 0 ? size : 1));
    if (size > 0)
        std::memcpy(in, data + 1, size);
    std::string uri("/p");
    std::vector<rules_header> headers;
    headers.push_back({"Host", 4, "h", 1});
    rules_request r{};
    r.method = "POST";
    r.method_length = 4;
    r.version = "1.1";
    r.version_length = 3;
    auto n = static_cast<int32_t>(size);
    switch (mode) {
    case 0: // query: the view keeps pointing into the input
        r.uri = in;
        r.uri_length = n;
        break;
    case 1:
        headers.push_back({"Cookie", 6, in, n});
        break;
    case 2:
        headers.push_back({"Content-Type", 12, "application/x-www-form-urlencoded", 33});
        r.body = in;
        r.body_length = n;
        break;
    default:
        headers.push_back({"Content-Type", 12, "application/json", 16});
        r.body = in;
        r.body_length = n;
        break;
    }
    if (mode != 0) {
        r.uri = uri.data();
        r.uri_length = static_cast<int32_t>(uri.size());
    }
    r.headers = headers.data();
    r.header_count = static_cast<int32_t>(headers.size());
    rules_fuzz_evaluate_twice(&e->tx, &r, [&](const rules_tx* tx) { check(tx, in, size); });
    std::free(in);
    return 0;
}
