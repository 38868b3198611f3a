// detect_sqli.cpp: reads a value as SQL would, folds the token stream into a fingerprint of at
// most five token classes, and looks the fingerprint up in the derived table of attack shapes.
// The value is read as written and, when it holds the quote, as the tail of a string literal
// that the application opened, since that is where a value lands in a query it was pasted into.
#include <cstring>

#include "detect.hpp"

namespace
{

struct sqli_keyword {
    const char* word; // upper case
    char type;
};

// Sorted by strcmp; words not here are barewords, or functions when '(' follows.
constexpr sqli_keyword sqli_keywords[] = {
    {"ALL",       'k'},
    {"ALTER",     'E'},
    {"ANALYSE",   'k'},
    {"ANALYZE",   'k'},
    {"AND",       '&'},
    {"ANY",       'k'},
    {"AS",        'k'},
    {"ASC",       'k'},
    {"BETWEEN",   'o'},
    {"BY",        'k'},
    {"CALL",      'E'},
    {"CASE",      'k'},
    {"COLLATE",   'o'},
    {"CREATE",    'E'},
    {"CROSS",     'k'},
    {"DATABASE",  'k'},
    {"DECLARE",   'E'},
    {"DELAY",     'k'},
    {"DELETE",    'E'},
    {"DESC",      'k'},
    {"DISTINCT",  'k'},
    {"DIV",       'o'},
    {"DROP",      'E'},
    {"DUMPFILE",  'k'},
    {"ELSE",      'k'},
    {"END",       'k'},
    {"ESCAPE",    'o'},
    {"EXCEPT",    'U'},
    {"EXEC",      'E'},
    {"EXECUTE",   'E'},
    {"EXISTS",    'k'},
    {"FALSE",     'n'},
    {"FROM",      'k'},
    {"GLOB",      'o'},
    {"GRANT",     'E'},
    {"GROUP",     'k'},
    {"HANDLER",   'E'},
    {"HAVING",    'k'},
    {"ILIKE",     'o'},
    {"IN",        'o'},
    {"INNER",     'k'},
    {"INSERT",    'E'},
    {"INTERSECT", 'U'},
    {"INTO",      'k'},
    {"IS",        'o'},
    {"JOIN",      'k'},
    {"LIKE",      'o'},
    {"LIMIT",     'k'},
    {"MOD",       'o'},
    {"NOT",       'o'},
    {"NULL",      'n'},
    {"OFFSET",    'k'},
    {"ON",        'k'},
    {"OR",        '&'},
    {"ORDER",     'k'},
    {"OUTER",     'k'},
    {"OUTFILE",   'k'},
    {"PROCEDURE", 'k'},
    {"REGEXP",    'o'},
    {"RENAME",    'E'},
    {"REQUIRE",   'k'},
    {"REVOKE",    'E'},
    {"RLIKE",     'o'},
    {"SELECT",    'E'},
    {"SET",       'k'},
    {"SHOW",      'E'},
    {"SHUTDOWN",  'E'},
    {"SOUNDS",    'o'},
    {"TABLE",     'k'},
    {"THEN",      'k'},
    {"TOP",       'k'},
    {"TRUE",      'n'},
    {"TRUNCATE",  'E'},
    {"UNION",     'U'},
    {"UPDATE",    'E'},
    {"VALUES",    'k'},
    {"WAITFOR",   'E'},
    {"WHEN",      'k'},
    {"WHERE",     'k'},
    {"XOR",       '&'},
};
constexpr int sqli_keyword_count = sizeof sqli_keywords / sizeof sqli_keywords[0];
constexpr int sqli_word_max = 32; // no keyword or function name is longer

// Sorted by strcmp: the functions SQL dialects ship that injections call. Where an operand
// stands (after an operator, a keyword, a comma, a semicolon or an opening bracket) any word
// that '(' follows is a call, since stored functions have any name; elsewhere only these are,
// and the rest are barewords as prose and other languages write them: "see (below)",
// print("hi"). A qualified name is looked up whole, then by its last part.
constexpr const char* sqli_functions[] = {
    "ABS",
    "ASCII",
    "AVG",
    "BENCHMARK",
    "BIN",
    "CAST",
    "CEIL",
    "CHAR",
    "CHARINDEX",
    "CHAR_LENGTH",
    "CHR",
    "COALESCE",
    "CONCAT",
    "CONCAT_WS",
    "CONV",
    "CONVERT",
    "COUNT",
    "CTXSYS.DRITHSX.SN",
    "CURRENT_USER",
    "DATABASE",
    "DBMS_LOCK.SLEEP",
    "DBMS_PIPE.RECEIVE_MESSAGE",
    "DB_NAME",
    "DECODE",
    "ELT",
    "EXP",
    "EXTRACTVALUE",
    "FLOOR",
    "GEOMETRYCOLLECTION",
    "GREATEST",
    "GROUP_CONCAT",
    "GTID_SUBSET",
    "HEX",
    "IF",
    "IFNULL",
    "INSTR",
    "ISNULL",
    "JSON_KEYS",
    "LCASE",
    "LEAST",
    "LEFT",
    "LENGTH",
    "LINESTRING",
    "LOAD_FILE",
    "LOCATE",
    "LOWER",
    "LPAD",
    "LTRIM",
    "MAKE_SET",
    "MAX",
    "MD5",
    "MID",
    "MIN",
    "MULTIPOINT",
    "MULTIPOLYGON",
    "NAME_CONST",
    "NULLIF",
    "NVL",
    "OCT",
    "OPENROWSET",
    "ORD",
    "PG_READ_FILE",
    "PG_SLEEP",
    "POLYGON",
    "POSITION",
    "POW",
    "RAND",
    "RANDOM",
    "RANDOMBLOB",
    "REPEAT",
    "REPLACE",
    "REVERSE",
    "RIGHT",
    "ROUND",
    "ROW",
    "RPAD",
    "RTRIM",
    "SCHEMA",
    "SESSION_USER",
    "SHA1",
    "SIN",
    "SLEEP",
    "SPACE",
    "SP_EXECUTESQL",
    "STRCMP",
    "SUBSTR",
    "SUBSTRING",
    "SUBSTRING_INDEX",
    "SUM",
    "SYSTEM_USER",
    "TO_CHAR",
    "TRIM",
    "UCASE",
    "UNHEX",
    "UPDATEXML",
    "UPPER",
    "USER",
    "USER_NAME",
    "UTL_HTTP.REQUEST",
    "UTL_INADDR.GET_HOST_ADDRESS",
    "VERSION",
    "XP_CMDSHELL",
    "XP_DIRTREE",
};
constexpr int sqli_function_count = sizeof sqli_functions / sizeof sqli_functions[0];

constexpr bool sqli_before(const char* a, const char* b)
{
    while (*a != 0 && *a == *b) {
        a++;
        b++;
    }
    return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b);
}

// The look-ups are binary searches: an entry out of order would be missed without a word.
constexpr bool sqli_tables_sorted()
{
    for (int i = 1; i < sqli_keyword_count; i++)
        if (!sqli_before(sqli_keywords[i - 1].word, sqli_keywords[i].word))
            return false;
    for (int i = 1; i < sqli_function_count; i++)
        if (!sqli_before(sqli_functions[i - 1], sqli_functions[i]))
            return false;
    return true;
}
static_assert(sqli_tables_sorted());

struct sqli_token {
    char type;
    char unary;    // 1 for + - ~ ! where a value may follow as its operand
    char absorbed; // 1 for ALL and DISTINCT, which after UNION say nothing new
    char symbol;   // 1 for an operator written in symbols, not a word such as LIKE or IS
};

struct sqli_reader {
    const unsigned char* p;
    int n;
    int pos;
    int versioned; // inside /*! ... */, whose body MySQL runs as code
    char last;     // the class of the token before, comments aside; 0 at the start
};

struct sqli_fold {
    sqli_token tokens[detect_fingerprint_max];
    int count;
};

bool sqli_space(unsigned char c)
{
    return c <= 0x20 || c == 0x7f || c == 0xa0;
}

bool sqli_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

bool sqli_word_byte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || sqli_digit(c) || c == '_' ||
           c == '$' || c == '.' || c >= 0x80;
}

// Ends a quoted stretch opened before pos; returns the index past the closing quote, or n.
// Both escapes SQL dialects use are honoured: a backslash and a doubled quote.
int sqli_skip_quoted(const unsigned char* p, int n, int pos, unsigned char quote)
{
    while (pos < n) {
        unsigned char c = p[pos];
        if (c == '\\') {
            pos += 2;
        } else if (c == quote) {
            if (pos + 1 < n && p[pos + 1] == quote)
                pos += 2;
            else
                return pos + 1;
        } else {
            pos++;
        }
    }
    return n;
}

char sqli_keyword_type(const char* upper)
{
    int lo = 0;
    int hi = sqli_keyword_count - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int cmp = std::strcmp(sqli_keywords[mid].word, upper);
        if (cmp == 0)
            return sqli_keywords[mid].type;
        if (cmp < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return 0;
}

bool sqli_known_function(const char* upper)
{
    int lo = 0;
    int hi = sqli_function_count - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int cmp = std::strcmp(sqli_functions[mid], upper);
        if (cmp == 0)
            return true;
        if (cmp < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    const char* dot = std::strrchr(upper, '.');
    return dot != nullptr && dot[1] != 0 && sqli_known_function(dot + 1);
}

void sqli_word(sqli_reader* r, sqli_token* t)
{
    int start = r->pos;
    while (r->pos < r->n && sqli_word_byte(r->p[r->pos]))
        r->pos++;
    while (r->pos - 1 > start && r->p[r->pos - 1] == '.') // a sentence's full stop
        r->pos--;
    int len = r->pos - start;
    char type = 0;
    char upper[sqli_word_max + 1];
    upper[0] = 0;
    if (len <= sqli_word_max) {
        for (int i = 0; i < len; i++) {
            unsigned char c = r->p[start + i];
            upper[i] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        }
        upper[len] = 0;
        type = sqli_keyword_type(upper);
        t->absorbed = std::strcmp(upper, "ALL") == 0 || std::strcmp(upper, "DISTINCT") == 0;
    }
    if (type == 0) {
        int k = r->pos;
        while (k < r->n && sqli_space(r->p[k]))
            k++;
        bool operand = r->last != 0 && std::strchr("o&(,;kEU", r->last) != nullptr;
        type = k < r->n && r->p[k] == '(' && (operand || sqli_known_function(upper)) ? 'f' : 'b';
    }
    t->type = type;
}

void sqli_number(sqli_reader* r)
{
    const unsigned char* p = r->p;
    int n = r->n;
    if (p[r->pos] == '0' && r->pos + 2 < n && (p[r->pos + 1] | 0x20) == 'x') {
        r->pos += 2;
        while (r->pos < n &&
               (sqli_digit(p[r->pos]) || ((p[r->pos] | 0x20) >= 'a' && (p[r->pos] | 0x20) <= 'f')))
            r->pos++;
        return;
    }
    while (r->pos < n && sqli_digit(p[r->pos]))
        r->pos++;
    if (r->pos < n && p[r->pos] == '.') {
        r->pos++;
        while (r->pos < n && sqli_digit(p[r->pos]))
            r->pos++;
    }
    if (r->pos + 1 < n && (p[r->pos] | 0x20) == 'e' &&
        (sqli_digit(p[r->pos + 1]) || ((p[r->pos + 1] == '+' || p[r->pos + 1] == '-') &&
                                       r->pos + 2 < n && sqli_digit(p[r->pos + 2])))) {
        r->pos += 2;
        while (r->pos < n && sqli_digit(p[r->pos]))
            r->pos++;
    }
}

void sqli_operator(sqli_reader* r, sqli_token* t)
{
    const unsigned char* p = r->p;
    unsigned char c = p[r->pos];
    unsigned char d = r->pos + 1 < r->n ? p[r->pos + 1] : 0;
    t->type = 'o';
    if ((c == '|' && d == '|') || (c == '&' && d == '&')) {
        t->type = '&';
        r->pos += 2;
        return;
    }
    if (c == '<' && d == '=' && r->pos + 2 < r->n && p[r->pos + 2] == '>') {
        r->pos += 3;
        return;
    }
    bool pair = (c == '<' && (d == '=' || d == '>' || d == '<')) ||
                (c == '>' && (d == '=' || d == '>')) ||
                (c == '!' && (d == '=' || d == '<' || d == '>')) || (c == ':' && d == '=') ||
                (c == '=' && d == '=');
    r->pos += pair ? 2 : 1;
    t->symbol = 1;
    t->unary = !pair && (c == '+' || c == '-' || c == '~' || c == '!');
}

// The next token, or 0 at the end of the value.
int sqli_next(sqli_reader* r, sqli_token* t)
{
    const unsigned char* p = r->p;
    int n = r->n;
    *t = sqli_token{};
    for (;;) {
        while (r->pos < n && sqli_space(p[r->pos]))
            r->pos++;
        if (r->pos >= n)
            return 0;
        if (r->versioned && p[r->pos] == '*' && r->pos + 1 < n && p[r->pos + 1] == '/') {
            r->versioned = 0;
            r->pos += 2;
            continue;
        }
        if (p[r->pos] == '/' && r->pos + 2 < n && p[r->pos + 1] == '*' && p[r->pos + 2] == '!') {
            r->versioned = 1;
            r->pos += 3;
            while (r->pos < n && sqli_digit(p[r->pos]))
                r->pos++;
            continue;
        }
        break;
    }
    unsigned char c = p[r->pos];
    unsigned char d = r->pos + 1 < n ? p[r->pos + 1] : 0;
    if (c == '\'' || c == '"') {
        r->pos = sqli_skip_quoted(p, n, r->pos + 1, c);
        t->type = 's';
    } else if (c == '`') {
        r->pos = sqli_skip_quoted(p, n, r->pos + 1, c);
        t->type = 'b';
    } else if ((c == '-' && d == '-') || c == '#') {
        const void* eol = std::memchr(p + r->pos, '\n', static_cast<size_t>(n - r->pos));
        r->pos = eol != nullptr ? static_cast<int>(static_cast<const unsigned char*>(eol) - p) : n;
        t->type = c == '#' ? '#' : 'c';
    } else if (c == '/' && d == '*') {
        int k = r->pos + 2;
        while (k + 1 < n && !(p[k] == '*' && p[k + 1] == '/'))
            k++;
        r->pos = k + 1 < n ? k + 2 : n;
        t->type = 'c';
    } else if (sqli_digit(c) || (c == '.' && sqli_digit(d))) {
        sqli_number(r);
        t->type = 'n';
    } else if (c == '@') {
        r->pos++;
        if (r->pos < n && p[r->pos] == '@')
            r->pos++;
        while (r->pos < n && sqli_word_byte(p[r->pos]))
            r->pos++;
        t->type = 'v';
    } else if (sqli_word_byte(c)) {
        sqli_word(r, t);
    } else if (c == '(' || c == ')' || c == ',' || c == ';') {
        r->pos++;
        t->type = static_cast<char>(c);
    } else if (std::strchr("=<>!+-*/%^|&~:", c) != nullptr) {
        sqli_operator(r, t);
    } else {
        r->pos++;
        t->type = 'x';
    }
    if (t->type != 'c' && t->type != '#')
        r->last = t->type;
    return 1;
}

bool sqli_value(char type)
{
    return type == 'b' || type == 'n' || type == 'v';
}

// A value that opens with arithmetic or a comparison of plain values ("Mozilla/5.0",
// "1+1=2", "a/b") has said no more than that a value stands there: folded to that value, the
// five tokens kept are the ones after it, where an injection behind leading text shows.
void sqli_fold_leading(sqli_fold* f)
{
    if (f->count == 3 && sqli_value(f->tokens[0].type) && f->tokens[1].type == 'o' &&
        f->tokens[1].symbol && sqli_value(f->tokens[2].type))
        f->count = 1;
}

// Adds a token to the fingerprint; 0 once the fingerprint is full.
int sqli_fold_add(sqli_fold* f, const sqli_token& t)
{
    if (f->count > 0) {
        sqli_token& last = f->tokens[f->count - 1];
        // A comment followed by more SQL is only spacing; one that ends the value says that
        // the rest of the application's query is cut off, and stays.
        if (last.type == 'c' || last.type == '#') {
            if (t.type == 'c' || t.type == '#')
                return 1;
            f->count--;
            return sqli_fold_add(f, t);
        }
        // Adjacent literals concatenate, and runs of words or stray punctuation say no more
        // than one does.
        if (t.type == last.type && (t.type == 's' || t.type == 'b' || t.type == 'x'))
            return 1;
        if (last.type == 'U' && t.type == 'k' && t.absorbed)
            return 1;
        if (t.type == 'n' && last.type == 'o' && last.unary) {
            char before = f->count > 1 ? f->tokens[f->count - 2].type : 0;
            if (before == 0 || std::strchr("o&(,;kEU", before) != nullptr) {
                last = t;
                sqli_fold_leading(f);
                return 1;
            }
        }
    }
    if (f->count == detect_fingerprint_max)
        return 0;
    f->tokens[f->count++] = t;
    sqli_fold_leading(f);
    return 1;
}

int sqli_lookup(const char* fingerprint)
{
    int lo = 0;
    int hi = detect_sqli_shape_count - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int cmp = std::strcmp(detect_sqli_shapes[mid], fingerprint);
        if (cmp == 0)
            return mid;
        if (cmp < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

} // namespace

int detect_sqli_fingerprint(const char* data, int n, int context, char fingerprint_out[8])
{
    sqli_reader r{reinterpret_cast<const unsigned char*>(data), n, 0, 0, 0};
    sqli_fold f{};
    if (context == DETECT_SQLI_SINGLE_QUOTE || context == DETECT_SQLI_DOUBLE_QUOTE) {
        r.pos = sqli_skip_quoted(r.p, n, 0, context == DETECT_SQLI_SINGLE_QUOTE ? '\'' : '"');
        r.last = 's';
        sqli_token t{};
        t.type = 's';
        sqli_fold_add(&f, t);
    }
    sqli_token t;
    while (sqli_next(&r, &t) != 0 && sqli_fold_add(&f, t) != 0) {
    }
    for (int i = 0; i < f.count; i++)
        fingerprint_out[i] = f.tokens[i].type;
    fingerprint_out[f.count] = 0;
    return f.count;
}

int detect_sqli(const char* data, int n, char fingerprint_out[8])
{
    fingerprint_out[0] = 0;
    if (n <= 0)
        return 0;
    const char quotes[] = {0, '\'', '"'};
    for (int context = 0; context < 3; context++) {
        if (context != DETECT_SQLI_AS_IS &&
            std::memchr(data, quotes[context], static_cast<size_t>(n)) == nullptr)
            continue;
        char key[9]; // the context's digit, then the fingerprint
        key[0] = static_cast<char>('0' + context);
        if (detect_sqli_fingerprint(data, n, context, key + 1) > 0 && sqli_lookup(key) >= 0) {
            std::memcpy(fingerprint_out, key + 1, 8);
            return 1;
        }
    }
    return 0;
}
