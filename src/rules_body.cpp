// rules_body.cpp: the JSON request body processor, naming arguments as v3 3.0.9 does:
// json.a.b for members, json.a.array_0 for array elements (json.array_0 at the top), and
// json.empty-key for an empty member name. The URL-encoded processor is rules_parse_arguments.
#include <cstring>

#include "rules.hpp"

namespace
{

// One object or array that is still open. Its name is the piece it adds to the name of every
// argument inside it, and counter matters for arrays only.
struct container {
    const char* name;
    int32_t name_length;
    int32_t array;
    int32_t counter; // next element's index
};

// State shared by all the parse functions. pos only moves forward, and stack[depth - 1] is the
// innermost open container. error stays nullptr when a failure has no message of its own, such as
// a failed allocation.
struct json_parser {
    rules_tx* tx;
    const char* s;
    int64_t n;
    int64_t pos;
    container* stack;
    int32_t depth;
    int32_t max_depth;
    const char* key; // the member name read last, or nullptr inside an array
    int32_t key_length;
    const char* error;
};

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// May stop at the end of the input, so callers compare pos with n before they read a byte.
void skip_blanks(json_parser* j)
{
    while (j->pos < j->n && blank(j->s[j->pos]))
        j->pos++;
}

// v3's getCurrentKey: "json" at the top, "empty-key" for an empty member name, "" inside an
// array.
void current_key(json_parser* j, const char** k, int32_t* kn)
{
    if (j->depth == 0) {
        *k = "json";
        *kn = 4;
    } else if (j->stack[j->depth - 1].array) {
        *k = "";
        *kn = 0;
    } else if (j->key == nullptr || j->key_length == 0) {
        *k = "empty-key";
        *kn = 9;
    } else {
        *k = j->key;
        *kn = j->key_length;
    }
}

// Joins the names of the open containers and the current key. For {"a":{"b":[1,2]}} the stack
// holds json, a and b, so the values become json.a.b.array_0 and json.a.b.array_1. In [{"x":1}]
// the object's own name is empty, which gives json.array_0.x.
int add_value(json_parser* j, const char* v, int32_t vn)
{
    char digits[24];
    int64_t total = 0;
    // 24 bytes per level cover the longest suffix: the 7 characters of ".array_" and up to 10
    // digits.
    for (int32_t i = 0; i < j->depth; i++)
        total += j->stack[i].name_length + 24;
    const char* k;
    int32_t kn;
    current_key(j, &k, &kn);
    total += kn;
    char* name = static_cast<char*>(rules_alloc(j->tx, total + 1));
    if (name == nullptr)
        return -1;
    int32_t w = 0;
    for (int32_t i = 0; i < j->depth; i++) {
        const container& c = j->stack[i];
        std::memcpy(name + w, c.name, static_cast<size_t>(c.name_length));
        w += c.name_length;
        if (c.array) {
            std::memcpy(name + w, ".array_", 7);
            w += 7;
            int dn = 0;
            int32_t x = c.counter;
            do {
                digits[dn++] = static_cast<char>('0' + x % 10);
                x /= 10;
            } while (x > 0);
            while (dn > 0)
                name[w++] = digits[--dn];
        } else {
            name[w++] = '.';
        }
    }
    // An array element's name already ends in its index, so no key follows.
    if (j->depth == 0 || !j->stack[j->depth - 1].array) {
        std::memcpy(name + w, k, static_cast<size_t>(kn));
        w += kn;
    }
    name[w] = 0;
    // Counted after the name is built, so the first element gets index 0. Elements that are
    // containers are counted in close_container instead.
    if (j->depth > 0 && j->stack[j->depth - 1].array)
        j->stack[j->depth - 1].counter++;
    return rules_add_argument(j->tx, 0, name, w, v, vn);
}

// Writes one to four bytes without a closing zero: 0x20ac becomes e2 82 ac. That is always shorter
// than the six-character escape it came from, so read_string's buffer is large enough.
void put_utf8(char* out, int32_t* w, uint32_t cp)
{
    if (cp < 0x80) {
        out[(*w)++] = static_cast<char>(cp);
    } else if (cp < 0x800) {
        out[(*w)++] = static_cast<char>(0xc0 | (cp >> 6));
        out[(*w)++] = static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out[(*w)++] = static_cast<char>(0xe0 | (cp >> 12));
        out[(*w)++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out[(*w)++] = static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out[(*w)++] = static_cast<char>(0xf0 | (cp >> 18));
        out[(*w)++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out[(*w)++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out[(*w)++] = static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// The caller must make sure that four bytes can be read. On a bad digit *out keeps its old value.
int hex4(const char* s, uint32_t* out)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        char c = s[i];
        v <<= 4;
        if (c >= '0' && c <= '9')
            v |= static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            v |= static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            v |= static_cast<uint32_t>(c - 'A' + 10);
        else
            return -1;
    }
    *out = v;
    return 0;
}

// At the opening quote; the decoded text goes to the arena (never longer than the source).
int read_string(json_parser* j, const char** out, int32_t* out_n)
{
    int64_t start = ++j->pos;
    int64_t end = start;
    // Looks for the closing quote first, stepping over the character after each backslash so that
    // an escaped quote does not end the string. A backslash as the last byte pushes end beyond n,
    // which the check below also catches.
    while (end < j->n && j->s[end] != '"') {
        if (j->s[end] == '\\')
            end++;
        end++;
    }
    if (end >= j->n) {
        j->error = "JSON parsing error: parse error: premature EOF";
        return -1;
    }
    char* buf = static_cast<char*>(rules_alloc(j->tx, end - start + 1));
    if (buf == nullptr)
        return -1;
    int32_t w = 0;
    for (int64_t i = start; i < end; i++) {
        char c = j->s[i];
        // Raw control bytes, line breaks and tabs included, are refused; they must be written as
        // escapes.
        if (static_cast<unsigned char>(c) < 0x20) {
            j->error = "JSON parsing error: lexical error: invalid character inside string.";
            return -1;
        }
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            // yajl checks the shape of a UTF-8 sequence only (lead byte, continuation bytes)
            int more = (u >> 5) == 0x6 ? 1 : (u >> 4) == 0xe ? 2 : (u >> 3) == 0x1e ? 3 : -1;
            // Stopping at end keeps a cut-off sequence from taking the closing quote, or bytes
            // behind it, as continuation bytes.
            for (int k = 1; more > 0 && k <= more; k++)
                if (i + k >= end || (static_cast<unsigned char>(j->s[i + k]) >> 6) != 0x2)
                    more = -1;
            if (more < 0) {
                j->error = "JSON parsing error: lexical error: invalid bytes in UTF8 string.";
                return -1;
            }
            for (int k = 0; k <= more; k++)
                buf[w++] = j->s[i + k];
            i += more;
            continue;
        }
        if (c != '\\') {
            buf[w++] = c;
            continue;
        }
        // This read stays before end, because the scan above stepped over backslashes in pairs
        // with the character they escape.
        char e = j->s[++i];
        switch (e) {
        case '"':
        case '\\':
        case '/':
            buf[w++] = e;
            break;
        case 'b':
            buf[w++] = '\b';
            break;
        case 'f':
            buf[w++] = '\f';
            break;
        case 'n':
            buf[w++] = '\n';
            break;
        case 'r':
            buf[w++] = '\r';
            break;
        case 't':
            buf[w++] = '\t';
            break;
        case 'u': {
            uint32_t cp = 0;
            // i stands on the 'u', so the last of the four digits is at i + 4 and must come before
            // the closing quote.
            if (i + 4 >= end || hex4(j->s + i + 1, &cp) == -1) {
                j->error = "JSON parsing error: lexical error: invalid (non-hex) character "
                           "occurs after '\\u' inside string.";
                return -1;
            }
            i += 4;
            uint32_t lo = 0;
            // i is now on the last hex digit, and a high surrogate needs a second escape right
            // behind it. If i + 6 lands on the closing quote, hex4 rejects it. Without a valid
            // partner only the first escape is consumed, and whatever follows is decoded on its
            // own.
            if (cp >= 0xd800 && cp < 0xdc00 && i + 6 < end + 1 && j->s[i + 1] == '\\' &&
                j->s[i + 2] == 'u' && hex4(j->s + i + 3, &lo) == 0 && lo >= 0xdc00 && lo < 0xe000) {
                // Each half carries ten bits: d83d and de00 give 0x10000 + 0xf400 + 0x200 =
                // 0x1f600.
                cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                i += 6;
            } else if (cp >= 0xd800 && cp < 0xe000) {
                cp = '?'; // a lone surrogate, as yajl writes it
            }
            put_utf8(buf, &w, cp);
            break;
        }
        default:
            j->error = "JSON parsing error: lexical error: inside a string, '\\' occurs before "
                       "a character which it may not.";
            return -1;
        }
    }
    buf[w] = 0;
    j->pos = end + 1;
    *out = buf;
    *out_n = w;
    return 0;
}

// Declared early because objects and arrays parse their values through it, and it calls them in
// turn.
int parse_value(json_parser* j);

int open_container(json_parser* j, int array)
{
    // Checked before the push, so the stack can't overflow and recursion ends here too. With a
    // limit of 2, a third nested container fails.
    if (j->depth >= j->max_depth) {
        j->error = "JSON parsing error: JSON depth limit exceeded";
        return -1;
    }
    const char* k;
    int32_t kn;
    // The name depends on the parent, so it has to be taken before the new container is pushed.
    current_key(j, &k, &kn);
    j->stack[j->depth++] = container{k, kn, array, 0};
    j->key = nullptr;
    j->key_length = 0;
    return 0;
}

// A container that is itself an array element counts once it closes. Until then everything inside
// shares its index: [{"x":1},2] gives json.array_0.x and then json.array_1.
void close_container(json_parser* j)
{
    j->depth--;
    if (j->depth > 0 && j->stack[j->depth - 1].array)
        j->stack[j->depth - 1].counter++;
}

// After a member or an element: 1 when a ',' asks for the next, 0 when close ended the
// container, -1 with the error set otherwise.
int after_item(json_parser* j, char close, const char* expect)
{
    skip_blanks(j);
    if (j->pos < j->n && j->s[j->pos] == ',') {
        j->pos++;
        return 1;
    }
    if (j->pos < j->n && j->s[j->pos] == close) {
        j->pos++;
        close_container(j);
        return 0;
    }
    // The caller's message is used only when a wrong character is there; running out of input has
    // its own.
    j->error = j->pos >= j->n ? "JSON parsing error: parse error: premature EOF" : expect;
    return -1;
}

// Expects pos on the '{' and leaves it behind the matching '}'. An empty object adds no argument.
int parse_object(json_parser* j)
{
    j->pos++;
    if (open_container(j, 0) == -1)
        return -1;
    skip_blanks(j);
    if (j->pos < j->n && j->s[j->pos] == '}') {
        j->pos++;
        close_container(j);
        return 0;
    }
    for (;;) {
        skip_blanks(j);
        // A comma leads back here, so a '}' straight after it is an error: {"a":1,} fails,
        // although a has been added by then.
        if (j->pos >= j->n || j->s[j->pos] != '"') {
            j->error = j->pos >= j->n ? "JSON parsing error: parse error: premature EOF"
                                      : "JSON parsing error: parse error: invalid object key "
                                        "(must be a string)";
            return -1;
        }
        const char* key;
        int32_t kn;
        if (read_string(j, &key, &kn) == -1)
            return -1;
        skip_blanks(j);
        if (j->pos >= j->n || j->s[j->pos] != ':') {
            j->error = "JSON parsing error: parse error: object key and value must be separated "
                       "by a colon (':')";
            return -1;
        }
        j->pos++;
        // Set anew for each member, since a nested container clears or replaces the key.
        j->key = key;
        j->key_length = kn;
        if (parse_value(j) == -1)
            return -1;
        int next = after_item(j, '}',
                              "JSON parsing error: parse error: after key and value, inside "
                              "map, I expect ',' or '}'");
        // 0 and -1 mean the same to this function's caller as they do here, so both are passed on.
        if (next != 1)
            return next;
    }
}

int parse_array(json_parser* j)
{
    j->pos++;
    if (open_container(j, 1) == -1)
        return -1;
    skip_blanks(j);
    if (j->pos < j->n && j->s[j->pos] == ']') {
        j->pos++;
        close_container(j);
        return 0;
    }
    for (;;) {
        // After a comma a value is required, so [1,] fails on the ']'.
        if (parse_value(j) == -1)
            return -1;
        int next = after_item(j, ']',
                              "JSON parsing error: parse error: after array element, I "
                              "expect ',' or ']'");
        if (next != 1)
            return next;
    }
}

bool digit(char c)
{
    return c >= '0' && c <= '9';
}

int parse_number(json_parser* j)
{
    int64_t start = j->pos;
    if (j->s[j->pos] == '-')
        j->pos++;
    if (j->pos >= j->n || !digit(j->s[j->pos])) {
        j->error = "JSON parsing error: lexical error: malformed number, a digit is required "
                   "after the minus sign.";
        return -1;
    }
    // A leading zero stands alone: in 01 the number ends after the 0, and the 1 is then refused by
    // after_item or as trailing garbage.
    if (j->s[j->pos] == '0')
        j->pos++;
    else
        while (j->pos < j->n && digit(j->s[j->pos]))
            j->pos++;
    if (j->pos < j->n && j->s[j->pos] == '.') {
        j->pos++;
        if (j->pos >= j->n || !digit(j->s[j->pos])) {
            j->error = "JSON parsing error: lexical error: malformed number, a digit is required "
                       "after the decimal point.";
            return -1;
        }
        while (j->pos < j->n && digit(j->s[j->pos]))
            j->pos++;
    }
    if (j->pos < j->n && (j->s[j->pos] == 'e' || j->s[j->pos] == 'E')) {
        j->pos++;
        if (j->pos < j->n && (j->s[j->pos] == '+' || j->s[j->pos] == '-'))
            j->pos++;
        if (j->pos >= j->n || !digit(j->s[j->pos])) {
            j->error = "JSON parsing error: lexical error: malformed number, a digit is required "
                       "after the exponent.";
            return -1;
        }
        while (j->pos < j->n && digit(j->s[j->pos]))
            j->pos++;
    }
    return add_value(j, j->s + start, static_cast<int32_t>(j->pos - start));
}

int parse_literal(json_parser* j, const char* word, const char* value)
{
    auto k = static_cast<int64_t>(std::strlen(word));
    // The length is tested first so that memcmp stays inside the input. Fewer bytes than the word
    // has are reported as an early end, whatever they are.
    if (j->n - j->pos < k || std::memcmp(j->s + j->pos, word, static_cast<size_t>(k)) != 0) {
        j->error = j->n - j->pos < k ? "JSON parsing error: parse error: premature EOF"
                                     : "JSON parsing error: lexical error: invalid string in json "
                                       "text.";
        return -1;
    }
    // What follows the word is not looked at here; in truex the x is refused by the next step.
    j->pos += k;
    return add_value(j, value, static_cast<int32_t>(std::strlen(value)));
}

// The first byte that is not blank decides the kind of value. Exactly one value is consumed, and
// blanks behind it are left for the caller.
int parse_value(json_parser* j)
{
    skip_blanks(j);
    if (j->pos >= j->n) {
        j->error = "JSON parsing error: parse error: premature EOF";
        return -1;
    }
    char c = j->s[j->pos];
    if (c == '{')
        return parse_object(j);
    if (c == '[')
        return parse_array(j);
    if (c == '"') {
        const char* v;
        int32_t vn;
        if (read_string(j, &v, &vn) == -1)
            return -1;
        return add_value(j, v, vn);
    }
    if (c == '-' || digit(c))
        return parse_number(j);
    if (c == 't')
        return parse_literal(j, "true", "true");
    if (c == 'f')
        return parse_literal(j, "false", "false");
    // null still adds an argument, with an empty value.
    if (c == 'n')
        return parse_literal(j, "null", "");
    j->error = "JSON parsing error: lexical error: invalid char in json text.";
    return -1;
}

} // namespace

// Arguments read before an error stay, as v3's streaming parser leaves them.
int rules_json_parse(rules_tx* tx, const char* s, int64_t n, const char** error)
{
    // The braces zero the remaining fields, so parsing starts at position 0 with no open
    // container, no key and no error.
    json_parser j{};
    j.tx = tx;
    j.s = s;
    j.n = n;
    // Recursion is bounded by the depth limit, and that by a figure the stack takes easily.
    j.max_depth = tx->program->json_depth < 1024 ? tx->program->json_depth : 1024;
    j.stack = static_cast<container*>(
        rules_alloc(tx, int64_t{j.max_depth + 1} * int64_t{sizeof(container)}));
    *error = "JSON parsing error: out of memory";
    if (j.stack == nullptr)
        return -1;
    if (parse_value(&j) == -1) {
        // The out-of-memory text set earlier remains when the parser left no message. For the same
        // reason *error is not empty after success, so callers must go by the return value.
        if (j.error != nullptr)
            *error = j.error;
        return -1;
    }
    // One value makes up the whole body. An input of 1 2 fails here, after json has been added
    // with the value 1.
    skip_blanks(&j);
    if (j.pos < j.n) {
        *error = "JSON parsing error: parse error: trailing garbage";
        return -1;
    }
    return 0;
}
