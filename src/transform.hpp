// transform.hpp: the rule engine's transformations (t:...), byte for byte as the reference
// engine (libmodsecurity 3.0.9) computes them, quirks included. Nothing here allocates on the
// per-request path: the caller sizes the output with transform_max_output and owns it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// The ids are stable; TRANSFORM_COUNT bounds every table indexed by them.
enum transform_id : int {
    TRANSFORM_NONE = 0,
    TRANSFORM_BASE64_DECODE = 1,
    TRANSFORM_BASE64_DECODE_EXT = 2,
    TRANSFORM_BASE64_ENCODE = 3,
    TRANSFORM_CMD_LINE = 4,
    TRANSFORM_COMPRESS_WHITESPACE = 5,
    TRANSFORM_CSS_DECODE = 6,
    TRANSFORM_ESCAPE_SEQ_DECODE = 7,
    TRANSFORM_HEX_DECODE = 8,
    TRANSFORM_HEX_ENCODE = 9,
    TRANSFORM_HTML_ENTITY_DECODE = 10,
    TRANSFORM_JS_DECODE = 11,
    TRANSFORM_LENGTH = 12,
    TRANSFORM_LOWERCASE = 13,
    TRANSFORM_MD5 = 14,
    TRANSFORM_NORMALISE_PATH = 15,     // also spelt normalizePath
    TRANSFORM_NORMALISE_PATH_WIN = 16, // also spelt normalizePathWin
    TRANSFORM_PARITY_EVEN_7BIT = 17,
    TRANSFORM_PARITY_ODD_7BIT = 18,
    TRANSFORM_PARITY_ZERO_7BIT = 19,
    TRANSFORM_REMOVE_COMMENTS = 20,
    TRANSFORM_REMOVE_COMMENTS_CHAR = 21,
    TRANSFORM_REMOVE_NULLS = 22,
    TRANSFORM_REMOVE_WHITESPACE = 23,
    TRANSFORM_REPLACE_COMMENTS = 24,
    TRANSFORM_REPLACE_NULLS = 25,
    TRANSFORM_SHA1 = 26,
    TRANSFORM_SQL_HEX_DECODE = 27,
    TRANSFORM_TRIM = 28,
    TRANSFORM_TRIM_LEFT = 29,
    TRANSFORM_TRIM_RIGHT = 30,
    TRANSFORM_UPPERCASE = 31,
    TRANSFORM_URL_DECODE = 32,
    TRANSFORM_URL_DECODE_UNI = 33,
    TRANSFORM_URL_ENCODE = 34,
    TRANSFORM_UTF8_TO_UNICODE = 35,
    TRANSFORM_COUNT = 36,
};

// SecUnicodeMapFile FILE CODEPAGE, loaded once at start-up. table[code] is the byte that
// %uXXXX decodes to, or -1 where the code page maps nothing (urlDecodeUni then keeps the
// low byte of the code, as without a map).
struct transform_unicode_map {
    int16_t table[65536];
    int32_t code_page;
};

// Called by transform_chain_apply after each step with that step's output; a non-zero
// return stops the chain there (multiMatch stops at the first match).
using transform_step_cb = int (*)(void* arg, int step, const char* value, int n);

// -1 when the reference engine knows no transformation of that name. Names match without
// regard to case ("t:" not included), as the reference engine's rule lexer does.
int transform_from_name(std::string_view name);
const char* transform_name(int id); // the canonical spelling, as CRS writes it

// The most bytes transform_apply writes for n input bytes; at least 0, and within int range
// for n up to 256 MiB.
int transform_max_output(int id, int n);
// 1 when the output is never longer than the input and out may equal in.
int transform_in_place(int id);
// 1 when the transformation provably leaves in[0, n) as it is (urlDecode of a value without
// '%' or '+', lowercase of one without capitals, ...), so that the caller may keep the input
// without running it; 0 when it may change it.
int transform_identity(int id, const char* in, int n);

// Writes the transformation of in[0, n) to out and returns its length, or -1 when cap is
// less than transform_max_output(id, n) or id is out of range. out may equal in only where
// transform_in_place(id); otherwise the two must not overlap. map is the SecUnicodeMapFile
// table or nullptr when none is configured; only urlDecodeUni reads it.
int transform_apply(int id, const transform_unicode_map* map, const char* in, int n, char* out,
                    int cap);

// Scratch that transform_chain_apply needs for ids[0, count) and n input bytes: two halves
// that each hold the largest intermediate value. -1 when an id is out of range.
int64_t transform_chain_scratch(const int* ids, int count, int n);
// Applies ids[0, count) in order. The result is in *result (in itself when count == 0, else
// inside scratch), and the return is its length; -1 when scratch_cap is too small. With a
// callback, it sees every step's output, and a non-zero return from it ends the chain there
// with that step's output as the result.
int transform_chain_apply(const int* ids, int count, const transform_unicode_map* map,
                          const char* in, int n, char* scratch, int64_t scratch_cap,
                          const char** result, transform_step_cb step, void* arg);

// One function per transformation, as transform_apply dispatches them. Each writes at most
// transform_max_output bytes and returns the length; the decoders (transform_in_place) also
// work with out == in.
int transform_base64_decode(const char* in, int n, char* out);
int transform_base64_decode_ext(const char* in, int n, char* out);
int transform_base64_encode(const char* in, int n, char* out);
int transform_cmd_line(const char* in, int n, char* out);
int transform_compress_whitespace(const char* in, int n, char* out);
int transform_css_decode(const char* in, int n, char* out);
int transform_escape_seq_decode(const char* in, int n, char* out);
int transform_hex_decode(const char* in, int n, char* out);
int transform_hex_encode(const char* in, int n, char* out);
int transform_html_entity_decode(const char* in, int n, char* out);
int transform_js_decode(const char* in, int n, char* out);
int transform_length(const char* in, int n, char* out);
int transform_lowercase(const char* in, int n, char* out);
int transform_md5(const char* in, int n, char* out);
int transform_normalise_path(const char* in, int n, char* out);
int transform_normalise_path_win(const char* in, int n, char* out);
int transform_parity_even_7bit(const char* in, int n, char* out);
int transform_parity_odd_7bit(const char* in, int n, char* out);
int transform_parity_zero_7bit(const char* in, int n, char* out);
int transform_remove_comments(const char* in, int n, char* out);
int transform_remove_comments_char(const char* in, int n, char* out);
int transform_remove_nulls(const char* in, int n, char* out);
int transform_remove_whitespace(const char* in, int n, char* out);
int transform_replace_comments(const char* in, int n, char* out);
int transform_replace_nulls(const char* in, int n, char* out);
int transform_sha1(const char* in, int n, char* out);
int transform_sql_hex_decode(const char* in, int n, char* out);
int transform_trim(const char* in, int n, char* out);
int transform_trim_left(const char* in, int n, char* out);
int transform_trim_right(const char* in, int n, char* out);
int transform_uppercase(const char* in, int n, char* out);
int transform_url_decode(const char* in, int n, char* out);
int transform_url_decode_uni(const transform_unicode_map* map, const char* in, int n, char* out);
int transform_url_encode(const char* in, int n, char* out);
int transform_utf8_to_unicode(const char* in, int n, char* out);

// Start-up: reads a SecUnicodeMapFile and fills *map for code_page the way the reference
// engine does (see transform_unicode.cpp). 0, or -1 with *error set when the file cannot be
// read or is empty. A code page that the file lacks is not an error there either: the map
// then holds only the built-in full stops.
int transform_unicode_load(const std::string& path, int code_page, transform_unicode_map* map,
                           std::string* error);
int transform_unicode_parse(std::string_view text, int code_page, transform_unicode_map* map);
