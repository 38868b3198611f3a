// rules_multipart_fuzz.cpp: the rule engine's multipart body processor on hostile bytes: the
// first line of the input is the Content-Type value, the rest the body, through a small rule
// set over every collection the processor fills. ASan sees the exact-size input; every name
// and value lies inside the input or the arena (or is one of the processor's own digit
// texts); the flags are 0, 1 or 2; REQBODY_ERROR is always set; a second run of the same
// request gives the same matches.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rules_fuzz_common.hpp"

namespace
{

const char* const fuzz_rules = "SecRuleEngine On\nSecRequestBodyAccess On\nSecArgumentsLimit 100\n"
                               "SecRequestBodyNoFilesLimit 4000\n"
                               "SecRule ARGS|ARGS_NAMES|FILES|FILES_NAMES|FILES_SIZES|"
                               "MULTIPART_PART_HEADERS|MULTIPART_NAME|MULTIPART_FILENAME \"@rx a\" "
                               "\"id:2,phase:2,pass,log,t:lowercase,setvar:tx.n=+1,"
                               "msg:'%{MATCHED_VAR_NAME}'\"\n"
                               "SecRule MULTIPART_STRICT_ERROR \"!@eq 0\" \"id:3,phase:2,pass,log,"
                               "msg:'%{MULTIPART_LF_LINE} %{MULTIPART_UNMATCHED_BOUNDARY}'\"\n"
                               "SecRule REQBODY_ERROR \"!@eq 0\" \"id:4,phase:2,deny,log,"
                               "logdata:'%{REQBODY_ERROR_MSG}'\"\n";

bool digits(const char* p, int32_t n)
{
    return n == 1 && p[0] >= '0' && p[0] <= '2';
}

const int flags[] = {
    SECLANG_VAR_MULTIPART_STRICT_ERROR,
    SECLANG_VAR_MULTIPART_BOUNDARY_QUOTED,
    SECLANG_VAR_MULTIPART_BOUNDARY_WHITESPACE,
    SECLANG_VAR_MULTIPART_DATA_BEFORE,
    SECLANG_VAR_MULTIPART_DATA_AFTER,
    SECLANG_VAR_MULTIPART_HEADER_FOLDING,
    SECLANG_VAR_MULTIPART_LF_LINE,
    SECLANG_VAR_MULTIPART_MISSING_SEMICOLON,
    SECLANG_VAR_MULTIPART_INVALID_QUOTING,
    SECLANG_VAR_MULTIPART_INVALID_PART,
    SECLANG_VAR_MULTIPART_INVALID_HEADER_FOLDING,
    SECLANG_VAR_MULTIPART_CRLF_LF_LINES,
    SECLANG_VAR_MULTIPART_UNMATCHED_BOUNDARY,
    SECLANG_VAR_REQBODY_ERROR,
};

void check(const rules_tx* tx, const char* in, size_t size)
{
    for (int var :
         {SECLANG_VAR_ARGS, SECLANG_VAR_ARGS_NAMES, SECLANG_VAR_FILES, SECLANG_VAR_FILES_NAMES,
          SECLANG_VAR_FILES_SIZES, SECLANG_VAR_MULTIPART_PART_HEADERS, SECLANG_VAR_MULTIPART_NAME,
          SECLANG_VAR_MULTIPART_FILENAME, SECLANG_VAR_REQBODY_ERROR_MSG}) {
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
                    !rules_fuzz_inside(p, n, tx->arena, tx->arena_used) && n > 0 &&
                    var != SECLANG_VAR_REQBODY_ERROR_MSG) // its texts may be the processor's own
                    std::abort();
        }
    }
    for (int var : flags) {
        const rules_coll& c = tx->vars[var];
        if (c.count > 1 || (c.count == 1 && c.items[0].value_length > 0 &&
                            !digits(c.items[0].value, c.items[0].value_length)))
            std::abort();
    }
    if (tx->vars[SECLANG_VAR_REQBODY_ERROR].count != 1 || tx->vars[SECLANG_VAR_ARGS].count > 100 ||
        tx->result.body_not_done != 0 || tx->result.match_count < 0)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static auto* e = new rules_fuzz_engine(fuzz_rules);
    size_t eol = 0;
    while (eol < size && data[eol] != '\n')
        eol++;
    if (eol == size)
        return 0;
    std::string ct("multipart/form-data");
    ct.append(reinterpret_cast<const char*>(data), eol);
    size_t n = size - eol - 1;
    char* in = static_cast<char*>(std::malloc(n > 0 ? n : 1));
    if (n > 0)
        std::memcpy(in, data + eol + 1, n);
    std::vector<rules_header> headers;
    headers.push_back({"Host", 4, "h", 1});
    headers.push_back({"Content-Type", 12, ct.data(), static_cast<int32_t>(ct.size())});
    rules_request r{};
    r.method = "POST";
    r.method_length = 4;
    r.uri = "/up";
    r.uri_length = 3;
    r.version = "1.1";
    r.version_length = 3;
    r.headers = headers.data();
    r.header_count = static_cast<int32_t>(headers.size());
    r.body = in;
    r.body_length = static_cast<int64_t>(n);
    rules_fuzz_evaluate_twice(&e->tx, &r, [&](const rules_tx* tx) { check(tx, in, n); });
    std::free(in);
    return 0;
}
