// transform.cpp: the table of transformations (names, output bounds) and the dispatch and
// chain functions over it.
#include <algorithm>
#include <cstring>

#include "ascii.hpp"
#include "transform.hpp"

namespace
{

// Each value selects a formula in max_output that bounds a transformation's output by its input
// length, so a new kind needs a case there too.
enum transform_growth : int {
    GROWTH_SAME = 1,   // never longer than the input
    GROWTH_DOUBLE = 2, // hexEncode
    GROWTH_TRIPLE = 3, // urlEncode: %XX per byte
    GROWTH_BASE64 = 4, // 4 bytes per 3, padded
    // Seven bytes per two is 3.5 per input byte; max_output rounds this up to 4.
    GROWTH_UNICODE =
        5, // utf8toUnicode: at most 7 bytes per 2 (an overlong pair: %u00XX and the lead)
    GROWTH_FIXED = 6, // length and digests: a fixed size whatever the input
};

using transform_fn = int (*)(const transform_unicode_map* map, const char* in, int n, char* out);

// One row of the table. In it, in_place is 1 exactly for the rows with GROWTH_SAME, where the
// output cannot overrun the input it replaces.
struct transform_entry {
    const char* name;
    const char* alias; // nullptr when the name has one spelling
    // Returns the output length, which transform_chain_apply feeds to the next step as its input
    // length.
    transform_fn fn;
    int32_t growth;
    int32_t fixed; // bytes, for GROWTH_FIXED
    int32_t in_place;
};

// Adapts the map-free functions to the dispatch signature.
template <int (*F)(const char*, int, char*)>
int plain(const transform_unicode_map*, const char* in, int n, char* out)
{
    // F is a template argument, so each transformation gets its own instantiation with a plain
    // address for the table; the map is dropped here.
    return F(in, n, out);
}

int copy(const transform_unicode_map*, const char* in, int n, char* out)
{
    // Nothing needs moving when both pointers are equal, and an empty input may come with null
    // pointers. The move tolerates buffers that overlap partly.
    if (out != in && n > 0)
        std::memmove(out, in, static_cast<size_t>(n));
    return n;
}

// Indexed by transform_id.
constexpr transform_entry transforms[TRANSFORM_COUNT] = {
    {"none",               nullptr,            copy,                                  GROWTH_SAME,    0,  1},
    {"base64Decode",       nullptr,            plain<transform_base64_decode>,        GROWTH_SAME,    0,  1},
    {"base64DecodeExt",    nullptr,            plain<transform_base64_decode_ext>,    GROWTH_SAME,    0,  1},
    {"base64Encode",       nullptr,            plain<transform_base64_encode>,        GROWTH_BASE64,  0,  0},
    {"cmdLine",            nullptr,            plain<transform_cmd_line>,             GROWTH_SAME,    0,  1},
    {"compressWhitespace", nullptr,            plain<transform_compress_whitespace>,  GROWTH_SAME,    0,  1},
    {"cssDecode",          nullptr,            plain<transform_css_decode>,           GROWTH_SAME,    0,  1},
    {"escapeSeqDecode",    nullptr,            plain<transform_escape_seq_decode>,    GROWTH_SAME,    0,  1},
    {"hexDecode",          nullptr,            plain<transform_hex_decode>,           GROWTH_SAME,    0,  1},
    {"hexEncode",          nullptr,            plain<transform_hex_encode>,           GROWTH_DOUBLE,  0,  0},
    {"htmlEntityDecode",   nullptr,            plain<transform_html_entity_decode>,   GROWTH_SAME,    0,  1},
    {"jsDecode",           nullptr,            plain<transform_js_decode>,            GROWTH_SAME,    0,  1},
    {"length",             nullptr,            plain<transform_length>,               GROWTH_FIXED,   11, 0},
    {"lowercase",          nullptr,            plain<transform_lowercase>,            GROWTH_SAME,    0,  1},
    {"md5",                nullptr,            plain<transform_md5>,                  GROWTH_FIXED,   16, 0},
    {"normalisePath",      "normalizePath",    plain<transform_normalise_path>,       GROWTH_SAME,    0,  1},
    {"normalisePathWin",   "normalizePathWin", plain<transform_normalise_path_win>,   GROWTH_SAME,    0,
     1                                                                                                     },
    {"parityEven7bit",     nullptr,            plain<transform_parity_even_7bit>,     GROWTH_SAME,    0,  1},
    {"parityOdd7bit",      nullptr,            plain<transform_parity_odd_7bit>,      GROWTH_SAME,    0,  1},
    {"parityZero7bit",     nullptr,            plain<transform_parity_zero_7bit>,     GROWTH_SAME,    0,  1},
    {"removeComments",     nullptr,            plain<transform_remove_comments>,      GROWTH_SAME,    0,  1},
    {"removeCommentsChar", nullptr,            plain<transform_remove_comments_char>, GROWTH_SAME,    0,  1},
    {"removeNulls",        nullptr,            plain<transform_remove_nulls>,         GROWTH_SAME,    0,  1},
    {"removeWhitespace",   nullptr,            plain<transform_remove_whitespace>,    GROWTH_SAME,    0,  1},
    {"replaceComments",    nullptr,            plain<transform_replace_comments>,     GROWTH_SAME,    0,  1},
    {"replaceNulls",       nullptr,            plain<transform_replace_nulls>,        GROWTH_SAME,    0,  1},
    {"sha1",               nullptr,            plain<transform_sha1>,                 GROWTH_FIXED,   20, 0},
    {"sqlHexDecode",       nullptr,            plain<transform_sql_hex_decode>,       GROWTH_SAME,    0,  1},
    {"trim",               nullptr,            plain<transform_trim>,                 GROWTH_SAME,    0,  1},
    {"trimLeft",           nullptr,            plain<transform_trim_left>,            GROWTH_SAME,    0,  1},
    {"trimRight",          nullptr,            plain<transform_trim_right>,           GROWTH_SAME,    0,  1},
    {"uppercase",          nullptr,            plain<transform_uppercase>,            GROWTH_SAME,    0,  1},
    {"urlDecode",          nullptr,            plain<transform_url_decode>,           GROWTH_SAME,    0,  1},
    {"urlDecodeUni",       nullptr,            transform_url_decode_uni,              GROWTH_SAME,    0,  1},
    {"urlEncode",          nullptr,            plain<transform_url_encode>,           GROWTH_TRIPLE,  0,  0},
    {"utf8toUnicode",      nullptr,            plain<transform_utf8_to_unicode>,      GROWTH_UNICODE, 0,  0},
};

// The null test comes first because most rows have no alias.
bool same_name(std::string_view a, const char* b)
{
    return b != nullptr && ascii_iequal(a, b);
}

// The worst-case output size, in 64 bits so that tripling an int length cannot overflow. It
// indexes the table unchecked: callers must validate id first.
int64_t max_output(int id, int64_t n)
{
    const transform_entry& e = transforms[id];
    switch (static_cast<transform_growth>(e.growth)) {
    case GROWTH_SAME:
        return n;
    case GROWTH_DOUBLE:
        return 2 * n;
    case GROWTH_TRIPLE:
        return 3 * n;
    case GROWTH_BASE64:
        // Every started group of 3 bytes takes 4: n = 4 gives 6 / 3 * 4 = 8, and n = 0 gives 0.
        return (n + 2) / 3 * 4;
    case GROWTH_UNICODE:
        return 4 * n;
    case GROWTH_FIXED:
        // Holds for an empty input too: md5 needs its 16 bytes even when n is 0.
        return e.fixed;
    }
    return n;
}

} // namespace

// The table index is the id, so the row order must match transform_id. An unknown name gives -1,
// which the functions below treat as out of range.
int transform_from_name(std::string_view name)
{
    for (int id = 0; id < TRANSFORM_COUNT; id++)
        if (same_name(name, transforms[id].name) || same_name(name, transforms[id].alias))
            return id;
    return -1;
}

const char* transform_name(int id)
{
    if (id < 0 || id >= TRANSFORM_COUNT)
        return "";
    return transforms[id].name;
}

// The bound is clamped, so INT32_MAX may mean that the real one is larger: urlEncode of
// 1,000,000,000 bytes needs 3,000,000,000. transform_apply compares the unclamped figure and
// refuses such a call whatever its cap.
int transform_max_output(int id, int n)
{
    if (id < 0 || id >= TRANSFORM_COUNT || n < 0)
        return 0;
    int64_t m = max_output(id, n);
    return m > INT32_MAX ? INT32_MAX : static_cast<int>(m);
}

int transform_in_place(int id)
{
    if (id < 0 || id >= TRANSFORM_COUNT)
        return 0;
    return transforms[id].in_place;
}

namespace
{

// An empty input holds nothing, and its pointer, possibly null, is not passed to memchr.
bool holds(const char* in, int n, char c)
{
    return n > 0 && std::memchr(in, c, static_cast<size_t>(n)) != nullptr;
}

} // namespace

// A cheap scan that tells whether a transformation would leave the input as it is, so that a
// caller can skip it. The answer 1 is a promise, while 0 only means that a change is possible: a
// lone '%' gives 0 for urlDecode without any look at what follows it.
int transform_identity(int id, const char* in, int n)
{
    if (n < 0)
        return 0;
    // Stays false for ids without a branch below, unknown ones included. In the last branch the
    // unsigned subtraction folds two tests into one: 0x01 to 0x7f become 0 to 0x7e and pass, 0x80
    // becomes 0x7f and fails, and NUL wraps to the largest value and fails.
    bool same = false;
    if (id == TRANSFORM_NONE)
        same = true;
    else if (id == TRANSFORM_URL_DECODE || id == TRANSFORM_URL_DECODE_UNI)
        same = !holds(in, n, '%') && !holds(in, n, '+');
    else if (id == TRANSFORM_HTML_ENTITY_DECODE)
        same = !holds(in, n, '&');
    else if (id == TRANSFORM_JS_DECODE)
        same = !holds(in, n, '\\');
    else if (id == TRANSFORM_CSS_DECODE) // it also ends the value at a NUL
        same = !holds(in, n, '\\') && !holds(in, n, 0);
    else if (id == TRANSFORM_REMOVE_NULLS)
        same = !holds(in, n, 0);
    else if (id == TRANSFORM_LOWERCASE)
        same = std::none_of(in, in + n, [](char c) { return c >= 'A' && c <= 'Z'; });
    else if (id == TRANSFORM_UTF8_TO_UNICODE) // ASCII stays, but a NUL vanishes
        same = std::all_of(in, in + n,
                           [](char c) { return static_cast<unsigned char>(c) - 1u < 0x7fu; });
    return same ? 1 : 0;
}

// Checks cap against the worst case before anything is written, not against the actual result:
// urlEncode of "abc" is refused below a cap of 9 even though it might need less. The id test must
// stay ahead of max_output, which indexes the table.
int transform_apply(int id, const transform_unicode_map* map, const char* in, int n, char* out,
                    int cap)
{
    if (id < 0 || id >= TRANSFORM_COUNT || n < 0 || max_output(id, n) > cap)
        return -1;
    return transforms[id].fn(map, in, n, out);
}

// Follows the worst-case size through the chain and returns room for two buffers of the largest
// step output. For n = 10, base64Encode then hexEncode give 16 and 32, so the result is 64. The
// input itself is not counted, since it is never copied to scratch as such; an empty chain needs
// 0.
int64_t transform_chain_scratch(const int* ids, int count, int n)
{
    int64_t size = n, largest = 0;
    for (int k = 0; k < count; k++) {
        if (ids[k] < 0 || ids[k] >= TRANSFORM_COUNT)
            return -1;
        size = max_output(ids[k], size);
        if (size > largest)
            largest = size;
    }
    return 2 * largest;
}

// Runs the chain by alternating between two halves of scratch, so no step reads and writes the
// same half. On success *result points into scratch, or at the input for an empty chain, and stays
// usable only as long as that memory does.
int transform_chain_apply(const int* ids, int count, const transform_unicode_map* map,
                          const char* in, int n, char* scratch, int64_t scratch_cap,
                          const char** result, transform_step_cb step, void* arg)
{
    *result = in;
    int64_t need = transform_chain_scratch(ids, count, n);
    // The limit on need / 2 keeps the later cast of half to int from truncating.
    if (n < 0 || need < 0 || need > scratch_cap || need / 2 > INT32_MAX)
        return -1;
    int64_t half = need / 2;
    const char* cur = in;
    int len = n;
    for (int k = 0; k < count; k++) {
        // Each step writes the half that the previous step did not.
        char* out = scratch + ((k & 1) != 0 ? half : 0);
        // The first step reads the caller's input, later ones the half just written. Half covers
        // the largest bound of the chain, so the capacity check holds for each step that keeps to
        // its bound.
        len = transform_apply(ids[k], map, cur, len, out, static_cast<int>(half));
        if (len < 0)
            return -1;
        cur = out;
        // The callback sees every intermediate value, and a nonzero return makes the current one
        // the final result. Step k + 2 overwrites the bytes of step k, so a callback that needs
        // them longer must copy them.
        if (step != nullptr && step(arg, k, cur, len) != 0)
            break;
    }
    *result = cur;
    return len;
}
