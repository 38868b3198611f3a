// http_te.cpp: the Transfer-Encoding of a request, which the body relay can only follow when
// it is chunked alone.
#include "http.hpp"

namespace
{

bool blank(char ch)
{
    return ch == ' ' || ch == '\t';
}

} // namespace

int http_request_chunked_only(const char* data, const http_parse_state* state)
{
    static constexpr char name[] = "transfer-encoding";
    constexpr int name_len = 17;
    int codings = 0;
    for (int i = 0; i + 1 < state->line_count; i++) {
        const int start = state->line_ends[i] + 1;
        int end = state->line_ends[i + 1];
        if (end > start && data[end - 1] == '\r')
            end--;
        if (end - start <= name_len || data[start + name_len] != ':' ||
            !http_equal_nocase(data + start, name, name_len))
            continue;
        // A comma-separated list (RFC 9110 §5.6.1); empty elements count for nothing.
        int p = start + name_len + 1;
        while (p <= end) {
            int q = p;
            while (q < end && data[q] != ',')
                q++;
            int a = p, b = q;
            while (a < b && blank(data[a]))
                a++;
            while (b > a && blank(data[b - 1]))
                b--;
            if (b > a) {
                if (b - a != 7 || !http_equal_nocase(data + a, "chunked", 7))
                    return 0;
                codings++;
            }
            p = q + 1;
        }
    }
    return codings == 1 ? 1 : 0;
}
