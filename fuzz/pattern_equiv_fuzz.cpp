// pattern_equiv_fuzz.cpp: every built-in text gives the same answer, and the same span for a
// match, in the form the daemon compiles as PCRE2 gives running the text as it stands.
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
    for (int i = 0; i < 6; i++) {
        pattern_span fast_span{}, plain_span{};
        int match = pattern_match(fast[i], subject, size, &fast_span);
        if (match != pattern_match(plain[i], subject, size, &plain_span))
            std::abort();
        // A plain match that reached a limit knows no span to compare with.
        int rc = pcre2_match(plain[i]->code, reinterpret_cast<PCRE2_SPTR>(subject), size, 0, 0,
                             plain[i]->match_data, plain[i]->context);
        if (match == 1 && rc > 0 &&
            (fast_span.start != plain_span.start || fast_span.end != plain_span.end))
            std::abort();
    }
    return 0;
}
