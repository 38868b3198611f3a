// conf_pattern.cpp: compiling and matching the attack patterns. Every match runs with a match
// limit and a depth limit, and a match that ends in an error counts as a match, so that an
// attacker cannot buy a pass by making the engine give up.
#include <cstdio>

#include "conf.hpp"

namespace
{
constexpr uint32_t match_limit = 1000000;
constexpr uint32_t depth_limit = 10000;
} // namespace

pattern* Getpcompile(const char* text, int* error_offset, char* error_text, size_t error_size)
{
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED,
                                   PCRE2_CASELESS | PCRE2_DOTALL, &code, &offset, nullptr);
    if (re == nullptr) {
        if (error_offset != nullptr)
            *error_offset = static_cast<int>(offset);
        if (error_text != nullptr && error_size > 0)
            pcre2_get_error_message(code, reinterpret_cast<PCRE2_UCHAR*>(error_text), error_size);
        return nullptr;
    }
    auto* p = new pattern{};
    p->code = re;
    p->jit = pcre2_jit_compile(re, PCRE2_JIT_COMPLETE) == 0 ? 1 : 0;
    p->match_data = pcre2_match_data_create(1, nullptr);
    p->context = pcre2_match_context_create(nullptr);
    if (p->context != nullptr) {
        pcre2_set_match_limit(p->context, match_limit);
        pcre2_set_depth_limit(p->context, depth_limit);
    }
    return p;
}

int pattern_match(const pattern* p, const char* subject, size_t length)
{
    if (p == nullptr || p->code == nullptr)
        return 0;
    if (p->match_data == nullptr)
        return 1; // cannot run: fail closed
    int rc = pcre2_match(p->code, reinterpret_cast<PCRE2_SPTR>(subject), length, 0, 0,
                         p->match_data, p->context);
    if (rc == PCRE2_ERROR_NOMATCH)
        return 0;
    return 1; // a match, or an error such as a reached limit
}

void pattern_free(pattern* p)
{
    if (p == nullptr)
        return;
    pcre2_match_context_free(p->context);
    pcre2_match_data_free(p->match_data);
    pcre2_code_free(p->code);
    delete p;
}
