// pattern_equiv_fuzz.cpp: every built-in text gives the same answer in the form the daemon
// compiles as PCRE2 gives running the text as it stands.
#include <cstdint>
#include <cstdlib>

#include "conf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // the longest subject a check sees is a cookie value or body bytes within an 8192-byte head
    if (size > 8192)
        return 0;
    static const char* const* const texts[] = {&conf_builtin_get_sql,    &conf_builtin_post_sql,
                                               &conf_builtin_cookie_sql, &conf_builtin_xss,
                                               &conf_builtin_overflow,   &conf_builtin_upload};
    static pattern* fast[6];
    static pattern* plain[6];
    if (fast[0] == nullptr)
        for (int i = 0; i < 6; i++) {
            fast[i] = Getpcompile(*texts[i]);
            plain[i] = pattern_compile_plain(*texts[i]);
            if (fast[i] == nullptr || plain[i] == nullptr)
                std::abort();
        }
    const char* subject = reinterpret_cast<const char*>(data);
    for (int i = 0; i < 6; i++)
        if (pattern_match(fast[i], subject, size) != pattern_match(plain[i], subject, size))
            std::abort();
    return 0;
}
