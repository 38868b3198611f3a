// detect.hpp: the tokenizing SQL-injection and XSS detectors behind @detectSQLi and @detectXSS.
// Both read the value once per quoting context, keep a few bytes of state on the stack, and
// allocate nothing, so they run on the per-request path in time linear in the value's length.
#pragma once
#include <cstdint>

// The quoting contexts a value is read in: as written, or as if it continued a string that
// the application opened with a single or a double quote.
enum detect_sqli_context : int {
    DETECT_SQLI_AS_IS = 0,
    DETECT_SQLI_SINGLE_QUOTE = 1,
    DETECT_SQLI_DOUBLE_QUOTE = 2,
};

// Token classes, the letters of a fingerprint.
enum detect_sqli_token : char {
    DETECT_TOKEN_STRING = 's',
    DETECT_TOKEN_NUMBER = 'n', // also NULL, TRUE and FALSE
    DETECT_TOKEN_KEYWORD = 'k',
    DETECT_TOKEN_STATEMENT = 'E', // SELECT, INSERT, DROP, EXEC ...: what starts a statement
    DETECT_TOKEN_UNION = 'U',
    DETECT_TOKEN_LOGIC = '&', // AND, OR, XOR, &&, ||
    DETECT_TOKEN_OPERATOR = 'o',
    DETECT_TOKEN_FUNCTION = 'f', // a word followed by '('
    DETECT_TOKEN_BAREWORD = 'b',
    DETECT_TOKEN_VARIABLE = 'v',
    DETECT_TOKEN_COMMENT = 'c',
    // A comment only MySQL reads as one; it ends colours and anchors ("#ff0000", href="#top")
    // too, so it gets shapes of its own.
    DETECT_TOKEN_HASH_COMMENT = '#',
    DETECT_TOKEN_OPEN = '(',
    DETECT_TOKEN_CLOSE = ')',
    DETECT_TOKEN_COMMA = ',',
    DETECT_TOKEN_SEMICOLON = ';',
    DETECT_TOKEN_OTHER = 'x', // punctuation SQL gives no meaning: [ ] { } ? \ and the like
};

constexpr int detect_fingerprint_max = 5; // tokens; a fingerprint is at most 5 letters and a NUL

// Writes the folded fingerprint of data read in context (a NUL-terminated string of token
// classes, possibly empty) and returns its length.
int detect_sqli_fingerprint(const char* data, int n, int context, char fingerprint_out[8]);

// 1 when one of the contexts that the value's quotes make plausible folds to an attack shape
// of the derived table; fingerprint_out then holds that shape, else it is empty. 0 otherwise.
int detect_sqli(const char* data, int n, char fingerprint_out[8]);

// 1 when the value, read as HTML text or as the rest of an attribute value (unquoted, or
// after ', " or `), carries a script-bearing tag, an event-handler attribute, a style
// attribute or a javascript:, vbscript: or data: URL in a URL attribute. 0 otherwise.
int detect_xss(const char* data, int n);

// The derived attack shapes (detect_table.cpp, written by tools/detect_gen), sorted by strcmp:
// each is the digit of its context and a fingerprint, since the same letters mean different
// things there ("sc" is a quoted phrase and a comment as written, but admin'-- after a quote).
extern const char detect_sqli_shapes[][8];
extern const int detect_sqli_shape_count;
