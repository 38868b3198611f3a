// rules_multipart.cpp: the multipart/form-data request body processor with v3 3.0.9's
// semantics, quirks included, since CRS verdicts hang on them: the body is cut into lines of
// at most 4096 bytes; a line that starts with "--" and the boundary ends a part; the strictness
// flags are raised where v3 raises them; a part's header errors are reported but do not stop
// the parse (v3 tests their false return against < 0); a field's value loses the line breaks
// between its lines. Files are counted, not stored: no temporary files, so FILES_TMPNAMES and
// FILES_TMP_CONTENT stay empty and MULTIPART_FILE_LIMIT_EXCEEDED, which v3 raises only while
// writing files, is never set. Everything lives in the transaction's arena.
#include <cstdio>
#include <cstring>

#include "rules.hpp"

namespace
{

constexpr int32_t buf_size = 4096; // v3's line buffer: longer lines are cut there
constexpr int32_t formdata = 1;
constexpr int32_t file = 2;

// A text that grows in the arena; s is NUL-terminated once anything was added.
struct text {
    // Stays nullptr in a zeroed text until the first append, so code that may meet an empty text
    // reads it through view().
    char* s;
    int32_t n;
    // Counts the terminating NUL too: append asks for the old length, the added bytes and one
    // more.
    int32_t cap;
};

struct header_field {
    text name;
    text value;
};

// Built up in parser::current and then copied by value into parser::parts. The copy takes the
// pointers along, so both share the same arena storage until current is reset for the next part.
struct part {
    int32_t type;
    text name;
    text filename;
    text filename_star;
    text value;
    // Line ends are added only once another line of data follows, so the break just before a
    // boundary is not counted.
    int64_t file_size;
    header_field* headers;
    int32_t header_count;
    int32_t header_cap;
    int32_t last_header; // the header a folded line continues; -1 none
    text last_line;      // the header line not yet recorded (v3's last header line)
    text* lines;         // the part's header lines, for MULTIPART_PART_HEADERS
    int32_t line_count;
    int32_t line_cap;
};

// rules_multipart_parse fills this with zero bytes and then sets tx, bufleft and
// buf_contains_line; zero is the right start for every other member.
struct parser {
    rules_tx* tx;
    // Set by any failed allocation and not cleared again: append then does nothing, process stops,
    // and rules_multipart_parse refuses the body.
    int32_t oom;
    const char* boundary; // NUL-terminated, no NUL inside
    int32_t boundary_n;
    // A full buffer holds 4096 bytes and its NUL goes to index 4096, so the array must be longer
    // than buf_size.
    char buf[buf_size + 2];
    // The number of free bytes in buf, so the fill level is buf_size - bufleft everywhere.
    int32_t bufleft;
    // 1 when buf begins at the start of a line. The later pieces of a line longer than the buffer
    // have 0 here and are not looked at as boundaries.
    int32_t buf_contains_line;
    int32_t crlf_state; // 1 after CR, 2 after a lone LF, 3 after CR LF
    // The value of crlf_state when the previous buffer was finished. While a boundary line is
    // being handled, it tells how the line before it ended.
    int32_t crlf_state_buf_end;
    part* mpp; // the part being built; nullptr before the first boundary and after the last
    part current;
    int32_t mpp_state; // 0 headers, 1 data
    // Goes to 1 once part_data has had a line of the current part; 0 at a boundary means that the
    // part has no data yet.
    int32_t data_read;
    char reserve[4]; // [0] the count of line-end bytes held back, then the bytes
    int32_t seen_data;
    int32_t is_complete;
    // Counts the boundary lines that were accepted in line(), the closing one included.
    int32_t boundary_count;
    int32_t flag_error;
    int32_t flag_data_before;
    int32_t flag_data_after;
    int32_t flag_header_folding;
    int32_t flag_boundary_quoted;
    int32_t flag_lf_line;
    int32_t flag_crlf_line;
    // 1 after a line that merely resembles a boundary, 2 after any accepted boundary but the
    // first. It is not part of MULTIPART_STRICT_ERROR.
    int32_t flag_unmatched_boundary;
    int32_t flag_boundary_whitespace;
    int32_t flag_missing_semicolon;
    int32_t flag_invalid_quoting;
    int32_t flag_invalid_part;
    int32_t flag_invalid_header_folding;
    part* parts;
    int32_t part_count;
    int32_t part_cap;
    // Header lines of all parts plus the data of parts that are not files; compared with
    // no_files_limit at the end.
    int64_t no_files_length;
    text error; // v3 keeps the last error it assigned
};

bool space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool alnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool xdigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Returns 0, or -1 when out of memory. s needs no NUL of its own, as n gives its length. Once oom
// is set every call fails at once, so a caller may do several appends in a row and test oom
// afterwards.
int append(parser* p, text* t, const char* s, int64_t n)
{
    if (p->oom)
        return -1;
    int64_t need = int64_t{t->n} + n + 1;
    if (need > 0x7fffffff) {
        p->oom = 1;
        return -1;
    }
    if (need > t->cap) {
        // Capacity doubles, but never ends below what is needed: an empty text starts with 32
        // bytes, and adding 40 bytes to a text of 30 with capacity 32 needs 71, more than 64, so
        // 71 is taken.
        int64_t cap = t->cap * int64_t{2};
        if (cap < need)
            cap = need < 32 ? 32 : need;
        if (cap > 0x7fffffff)
            cap = 0x7fffffff;
        char* b = static_cast<char*>(rules_alloc(p->tx, cap));
        if (b == nullptr) {
            p->oom = 1;
            return -1;
        }
        if (t->n > 0)
            std::memcpy(b, t->s, static_cast<size_t>(t->n));
        t->s = b;
        t->cap = static_cast<int32_t>(cap);
    }
    if (n > 0)
        std::memcpy(t->s + t->n, s, static_cast<size_t>(n));
    t->n += static_cast<int32_t>(n);
    // Written even when n is 0, so a text that had an empty append still has storage and reads as
    // an empty string.
    t->s[t->n] = 0;
    return 0;
}

int append_str(parser* p, text* t, const char* s)
{
    return append(p, t, s, static_cast<int64_t>(std::strlen(s)));
}

const char* view(const text& t)
{
    return t.n > 0 ? t.s : "";
}

// Replaces the error text: up to three pieces.
void set_error(parser* p, const char* a, const char* b = "", int64_t bn = -1, const char* c = "")
{
    // Only the length is reset and the storage is used again, so no piece may point into the old
    // error text.
    p->error.n = 0;
    append_str(p, &p->error, a);
    append(p, &p->error, b, bn < 0 ? static_cast<int64_t>(std::strlen(b)) : bn);
    append_str(p, &p->error, c);
}

// v3's chomp: trailing CR and LF go, unless nothing else is left.
int32_t chomp(const char* s, int32_t n)
{
    // "abc\r\n" gives 3, while a bare "\r\n" keeps its length of 2.
    int32_t k = n;
    while (k > 0 && (s[k - 1] == '\n' || s[k - 1] == '\r'))
        k--;
    return k == 0 ? n : k;
}

// Makes room for one more item and returns the array to use, which the caller must store; count is
// left to the caller. Capacities run 4, 8, 16 and so on. Items are moved as raw bytes, so T has to
// be plain data. On failure the old array and *cap stay as they were.
template <typename T> T* grow(parser* p, T* items, int32_t count, int32_t* cap)
{
    if (count < *cap)
        return items;
    int32_t n = *cap < 4 ? 4 : *cap * 2;
    T* fresh = static_cast<T*>(rules_alloc(p->tx, int64_t{n} * int64_t{sizeof(T)}));
    if (fresh == nullptr) {
        p->oom = 1;
        return nullptr;
    }
    if (count > 0)
        std::memcpy(static_cast<void*>(fresh), items, sizeof(T) * static_cast<size_t>(count));
    *cap = n;
    return fresh;
}

// v3 keeps a part's headers in a map that compares names without case.
int32_t find_header(const part* m, const char* name, int32_t n)
{
    for (int32_t i = 0; i < m->header_count; i++)
        if (rules_iequal(view(m->headers[i].name), m->headers[i].name.n, name, n))
            return i;
    return -1;
}

// Moves the pending header line into the part's list. This waits until the next header or the
// blank line arrives, because a folded line may still change the pending one.
void record_line(parser* p, part* m)
{
    if (m->last_line.n == 0)
        return;
    text* lines = grow(p, m->lines, m->line_count, &m->line_cap);
    if (lines == nullptr)
        return;
    m->lines = lines;
    m->lines[m->line_count++] = m->last_line;
    // The list entry now holds this storage; without the reset, the next append to last_line would
    // write into the recorded line.
    m->last_line = text{};
}

int token_char(char ch)
{
    // As unsigned, bytes from 128 up fall under the second test instead of turning negative. NUL
    // is refused by the first test, before strchr could match it with its own terminator.
    auto c = static_cast<unsigned char>(ch);
    if (c <= 32 || c >= 127)
        return 0;
    return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// Inside double quotes a single quote is ordinary text. In a value that was bare or in single
// quotes, one such character raises the flag, but the value is still used.
void validate_quotes(parser* p, const text& value, char quote)
{
    if (quote == '"')
        return;
    for (int32_t i = 0; i < value.n; i++)
        if (value.s[i] == '\'')
            p->flag_invalid_quoting = 1;
}

void set_name_var(parser* p, int variable, const text& value)
{
    // v3 keys these by the value itself
    char* v = rules_copy(p->tx, view(value), value.n);
    if (v == nullptr || rules_coll_add(p->tx, variable, v, value.n, v, value.n) == -1)
        p->oom = 1;
}

// v3's parse_content_disposition: 1, or its negative codes.
int parse_disposition(parser* p, const char* cd)
{
    part* m = p->mpp;
    // Compares only the first nine characters, and with case. What follows is judged below:
    // "form-dataX" gives -2.
    if (std::strncmp(cd, "form-data", 9) != 0)
        return -1;
    const char* s = cd + 9;
    while (*s == '\t' || *s == ' ')
        s++;
    // A bare "form-data" passes here; part_header then reports the missing name.
    if (*s == 0)
        return 1;
    if (*s != ';')
        return -2;
    s++;
    // Each turn takes one parameter, with s just past a semicolon. "form-data;" ends the loop at
    // once and is accepted, but "form-data; " enters it, finds nothing after the blank and gives
    // -3.
    while (*s != 0) {
        while (*s == '\t' || *s == ' ')
            s++;
        if (*s == 0)
            return -3;
        const char* start = s;
        while (*s != 0 && *s != '=' && *s != '\t' && *s != ' ')
            s++;
        if (*s == 0)
            return -4;
        const char* name = start;
        auto name_n = static_cast<int32_t>(s - start);
        while (*s == '\t' || *s == ' ')
            s++;
        if (*s == 0)
            return -5;
        // Blanks may stand before the equals sign, but no second word: "name x=1" ends here.
        if (*s != '=')
            return -13;
        s++;
        while (*s == '\t' || *s == ' ')
            s++;
        if (*s == 0)
            return -6;
        text value{};
        char quote = 0;
        bool star = name_n == 9 && std::memcmp(name, "filename*", 9) == 0;
        // The form is charset'language'text, as in UTF-8''a%20b. Only the syntax is checked, and
        // the text is stored with its percent escapes untouched, here a%20b.
        if (star) {
            const char* charset = s;
            // The test for NUL has to come first, since strchr also finds the terminator of its
            // set and the loop would run past the end.
            while (*s != 0 && (alnum(*s) || std::strchr("!#$%&+-^_`{}~", *s) != nullptr))
                s++;
            if (*s != '\'' || s == charset)
                return -16;
            s++;
            while (*s != 0 && *s != '\'')
                s++;
            if (*s != '\'')
                return -17;
            s++;
            const char* fn = s;
            while (*s != 0 && *s != ';') {
                if (*s == '%') {
                    // If s[1] is a hex digit, s[2] can at worst be the NUL, which xdigit refuses,
                    // so the step of three stays inside the text.
                    if (s[1] == 0 || !xdigit(s[1]) || !xdigit(s[2]))
                        return -18;
                    s += 3;
                } else if (alnum(*s) || std::strchr("!#$&+-.^_`~", *s) != nullptr) {
                    s++;
                } else {
                    return -19;
                }
            }
            append(p, &value, fn, s - fn);
        } else if (*s == '"' || *s == '\'') {
            quote = *s;
            if (quote == '\'')
                p->flag_invalid_quoting = 1;
            s++;
            if (*s == 0)
                return -7;
            while (*s != 0) {
                // A backslash escapes only the quote in use and itself: a\"b in double quotes
                // becomes a"b, while the backslash in C:\x is kept.
                if (*s == '\\') {
                    if (s[1] == 0)
                        return -8;
                    if (s[1] == quote || s[1] == '\\')
                        s++;
                } else if (*s == quote) {
                    break;
                }
                append(p, &value, s++, 1);
            }
            // v3 steps over a missing closing quote into what follows the text, and fails
            if (*s == 0)
                return -15;
            s++;
        } else {
            start = s;
            // The value may come out empty, as in "name=;", which is not an error at this point.
            while (*s != 0 && token_char(*s))
                s++;
            append(p, &value, start, s - start);
        }
        // One test covers all the appends above, before a cut-short value can be stored.
        if (p->oom)
            return -99;
        if (name_n == 4 && std::memcmp(name, "name", 4) == 0) {
            validate_quotes(p, value, quote);
            // Done before the test for a repeat, so a second name that makes the header fail is
            // still put in the collection.
            set_name_var(p, SECLANG_VAR_MULTIPART_NAME, value);
            if (m->name.n > 0)
                return -14;
            m->name = value;
        } else if (name_n == 8 && std::memcmp(name, "filename", 8) == 0) {
            validate_quotes(p, value, quote);
            set_name_var(p, SECLANG_VAR_MULTIPART_FILENAME, value);
            if (m->filename.n > 0)
                return -15;
            m->filename = value;
        } else if (star) {
            if (m->filename_star.n > 0)
                return -20;
            m->filename_star = value;
        } else {
            // Any other parameter is refused. Names are compared with case, so "Name=" ends here
            // as well.
            return -11;
        }
        if (*s != 0) {
            while (*s == '\t' || *s == ' ')
                s++;
            if (*s != 0) {
                if (*s != ';') {
                    // Steps back to the character before the stray text. In name="a"b that is the
                    // closing quote, so the quoting flag goes up; in name="a" b it is the blank,
                    // and only the code -12 results.
                    s--;
                    if (*s == '\'' || *s == '"')
                        p->flag_invalid_quoting = 1;
                    return -12;
                }
                s++;
            }
        }
    }
    // filename* is accepted only beside a plain filename that is not empty.
    if (m->filename_star.n > 0 && m->filename.n == 0)
        return -21;
    return 1;
}

// A header line or the blank line that ends the headers. Errors are kept, and the parse goes
// on, as v3's does.
void part_header(parser* p)
{
    part* m = p->mpp;
    char* b = p->buf;
    // line() turns away a full or cut buffer before calling here, so the text in buf ends with LF
    // and len is at least 1.
    int32_t len = buf_size - p->bufleft;
    int32_t len_without_end = len - 1;
    // The work below uses C string functions, which would stop at a NUL and miss the rest of the
    // line.
    for (int32_t i = 0; i < len; i++)
        if (b[i] == 0) {
            set_error(p, "Multipart: Nul byte in part headers.");
            return;
        }
    p->no_files_length += len;
    if (len > 1) {
        if (b[len - 2] == '\r') {
            p->flag_crlf_line = 1;
            len_without_end--;
        } else {
            p->flag_lf_line = 1;
        }
    } else {
        p->flag_lf_line = 1;
    }
    if ((b[0] == '\r' && b[1] == '\n' && b[2] == 0) || (b[0] == '\n' && b[1] == 0)) {
        // The last header has no following header line to push it into the list, so the blank line
        // does it.
        record_line(p, m);
        int32_t cd = find_header(m, "Content-Disposition", 19);
        // This and the other error returns before mpp_state is set leave it at 0, so the lines
        // that follow are still taken as headers.
        if (cd < 0) {
            set_error(p, "Multipart: Part missing Content-Disposition header.");
            return;
        }
        const text& value = m->headers[cd].value;
        int rc = parse_disposition(p, view(value));
        if (rc < 0) {
            // The codes are small negative numbers, so sixteen bytes hold the digits, the sign and
            // the NUL with room to spare.
            char code[16];
            int cn = std::snprintf(code, sizeof code, "%d", rc);
            set_error(p, "Multipart: Invalid Content-Disposition header (", code, cn, "): ");
            append(p, &p->error, view(value), value.n);
            return;
        }
        if (m->name.n == 0) {
            set_error(p, "Multipart: Content-Disposition header missing name field.");
            return;
        }
        if (m->filename.n > 0) {
            // a crude parser that missed the filename must not see a file we see
            if (std::strstr(view(value), "filename=") == nullptr) {
                // For example, filename ="a" with a blank before the equals sign gets through
                // parse_disposition but is refused here.
                set_error(p, "Multipart: Invalid Content-Disposition header (filename).");
                return;
            }
            m->type = file;
        } else {
            // A part with an empty filename="" lands here too, so its data is kept and becomes an
            // argument.
            m->type = formdata;
        }
        p->mpp_state = 1;
        p->data_read = 0;
        m->last_header = -1;
        return;
    }
    // Any whitespace at the start makes this a continuation, not just tab and space; the other
    // kinds raise the invalid folding flag as well.
    if (space(b[0])) {
        p->flag_header_folding = 1;
        if (b[0] != '\t' && b[0] != ' ')
            p->flag_invalid_header_folding = 1;
        if (m->last_header < 0) {
            set_error(p, "Multipart: Invalid part header (folding error).");
            return;
        }
        const char* data = b;
        // On a line of nothing but whitespace this runs through the line end up to the NUL. Only
        // the joining space is then added, and the CR or LF passed on the way raises the invalid
        // folding flag.
        while (space(*data)) {
            if (*data != '\t' && *data != ' ')
                p->flag_invalid_header_folding = 1;
            data++;
        }
        auto dn = static_cast<int32_t>(std::strlen(data));
        header_field& h = m->headers[m->last_header];
        append(p, &h.value, " ", 1);
        append(p, &h.value, data, chomp(data, dn));
        // Measures the value after joining, so the limit holds over all folded lines together and
        // not just for one.
        if (h.value.n > buf_size) {
            set_error(p, "Multipart: Part header too long.");
            return;
        }
        // The pending line is built anew from the joined header: "A: b" followed by a line " c"
        // becomes "A: b c". Unlike a line that was not folded, it carries no line end.
        m->last_line = text{};
        append(p, &m->last_line, view(h.name), h.name.n);
        append(p, &m->last_line, ": ", 2);
        append(p, &m->last_line, view(h.value), h.value.n);
        return;
    }
    // A new header line proves that the previous one is finished, so that one is recorded even if
    // this line is refused below.
    record_line(p, m);
    const char* colon = std::strchr(b, ':');
    if (colon == nullptr) {
        set_error(p, "Multipart: Invalid part header (colon missing): ", b);
        return;
    }
    if (colon == b) {
        set_error(p, "Multipart: Invalid part header (header name missing).");
        return;
    }
    const char* data = colon + 1;
    while (*data == '\t' || *data == ' ')
        data++;
    auto dn = static_cast<int32_t>(std::strlen(data));
    auto nn = static_cast<int32_t>(colon - b);
    // The first value stays. last_header is not moved, so a folded line after a refused repeat
    // extends the header that was added last.
    if (find_header(m, b, nn) >= 0)
        return; // v3 refuses a repeated header without saying why
    header_field* hs = grow(p, m->headers, m->header_count, &m->header_cap);
    if (hs == nullptr)
        return;
    m->headers = hs;
    // Filled beyond the current count, which goes up only after both appends worked, so a
    // half-made header is never found.
    header_field& h = m->headers[m->header_count];
    h = header_field{};
    // A header with no value, such as "A:" and CR LF, gets the line end itself as its value,
    // because chomp leaves a text of only line ends alone.
    if (append(p, &h.name, b, nn) == -1 || append(p, &h.value, data, chomp(data, dn)) == -1)
        return;
    m->last_header = m->header_count++;
    m->last_line = text{};
    if (len_without_end > 0) // v3 keeps the line with its end
        append(p, &m->last_line, b, len);
}

// Takes one line, or one buffer of a long line, of the current part. Field data is appended to the
// value; for a file only the length is added up.
void part_data(parser* p)
{
    part* m = p->mpp;
    char* b = p->buf;
    char held[2] = {0, 0};
    int32_t reserved = 0;
    p->data_read = 1;
    int32_t len = buf_size - p->bufleft;
    // A line's end may belong to the next boundary: it is held back until the next line.
    if (len >= 1 && b[len - 1] == '\n') {
        if (len >= 2 && b[len - 2] == '\r') {
            reserved = 2;
            held[0] = '\r';
            held[1] = '\n';
        } else {
            reserved = 1;
            held[0] = '\n';
        }
        // Takes the line end off the buffer's text, so neither the size nor the value below
        // includes it for this line.
        p->bufleft += reserved;
        len -= reserved;
        b[len] = 0;
    }
    if (m->type == file) {
        // The end held back from the previous line is counted now that more data has followed it.
        // "ab" CR LF, "cd" CR LF and then a boundary add 2 and 4, giving 6.
        m->file_size += len + p->reserve[0];
    } else {
        p->no_files_length += len + p->reserve[0];
        // v3 assigns the held line end and then the line over it: the break is lost
        append(p, &m->value, b, len);
    }
    if (reserved > 0) {
        p->reserve[0] = static_cast<char>(reserved);
        p->reserve[1] = held[0];
        p->reserve[2] = held[1];
    } else {
        // The buffer ended in the middle of a line, so there is nothing to hold back and the next
        // piece joins on directly.
        p->reserve[0] = 0;
    }
}

void add_part(parser* p, const part& m)
{
    part* parts = grow(p, p->parts, p->part_count, &p->part_cap);
    if (parts == nullptr)
        return;
    p->parts = parts;
    p->parts[p->part_count++] = m;
}

// Finishes the part being built, if there is one, and starts a new one unless last is set.
void process_boundary(parser* p, int last)
{
    if (p->mpp != nullptr) {
        part* m = p->mpp;
        // Header lines are published only now because they are keyed by the part's name, which is
        // not known until the headers have been read. A part without a name has them stored under
        // an empty key.
        for (int32_t i = 0; i < m->line_count; i++)
            if (rules_coll_add(p->tx, SECLANG_VAR_MULTIPART_PART_HEADERS, view(m->name), m->name.n,
                               view(m->lines[i]), m->lines[i].n) == -1)
                p->oom = 1;
        // A part without a name is dropped from the list and leaves only the flag behind.
        if (m->name.n > 0)
            add_part(p, *m);
        else
            p->flag_invalid_part = 1;
        p->mpp = nullptr;
    }
    if (last == 0) {
        // The finished part was copied by add_part, so current can be used again. The fresh texts
        // make the new part take storage of its own and not write into the old one's.
        p->current = part{};
        p->current.type = formdata;
        p->current.last_header = -1;
        p->mpp = &p->current;
        p->mpp_state = 0;
        p->data_read = 0;
        // The line end still held back belongs to the boundary and is thrown away here.
        std::memset(p->reserve, 0, sizeof p->reserve);
    }
}

// v3's count of "boundary" words (any case) with a '=' somewhere after them.
int count_boundary_params(const char* s)
{
    int count = 0;
    auto n = static_cast<int32_t>(std::strlen(s));
    for (int32_t i = 0; i + 8 <= n; i++) {
        bool hit = true;
        for (int32_t k = 0; k < 8 && hit; k++)
            hit = lower(s[i + k]) == "boundary"[k];
        if (hit) {
            // Skips the rest of the word; the loop adds the eighth step. "boundary=a; boundary=b"
            // therefore counts 2.
            i += 7;
            if (std::strchr(s + i + 1, '=') != nullptr)
                count++;
        }
    }
    return count;
}

bool boundary_valid(const char* s)
{
    // A space is allowed except as the last character. An empty text passes, which is why init
    // tests for that separately.
    for (; *s != 0; s++) {
        char c = *s;
        if (!(alnum(c) || (c == ' ' && s[1] != 0) || std::strchr("'()+_,-./:=?", c) != nullptr))
            return false;
    }
    return true;
}

// v3's init: the boundary from the Content-Type value, the flags it raises on the way.
bool init(parser* p, const char* ct, int32_t ct_n)
{
    if (ct_n == 0) {
        p->flag_error = 1;
        set_error(p, "Multipart: Content-Type header not available.");
        return false;
    }
    if (ct_n > 1024) {
        p->flag_error = 1;
        set_error(p, "Multipart: Invalid boundary in C-T (length).");
        return false;
    }
    const char* h = rules_copy(p->tx, ct, ct_n);
    if (h == nullptr) {
        p->oom = 1;
        return false;
    }
    // Only the first 19 characters are compared, without case; what follows them is judged below.
    if (ct_n < 19 || !rules_iequal(h, 19, "multipart/form-data", 19)) {
        p->flag_error = 1;
        set_error(p, "Multipart: Invalid MIME type.");
        return false;
    }
    if (count_boundary_params(h) > 1) {
        p->flag_error = 1;
        set_error(p, "Multipart: Multiple boundary parameters in C-T.");
        return false;
    }
    // This search minds the case while count_boundary_params does not, so a word like "Boundary="
    // is told apart from a missing one just below.
    const char* at = std::strstr(h, "boundary");
    if (at == nullptr) {
        p->flag_error = 1;
        if (count_boundary_params(h) > 0)
            set_error(p, "Multipart: Invalid boundary in C-T (case sensitivity).");
        else
            set_error(p, "Multipart: Boundary not found in C-T.");
        return false;
    }
    int seen_semicolon = 0;
    // Between the type and the word boundary only whitespace and a single semicolon may stand. A
    // header with "; charset=x; boundary=b" is refused at the c.
    for (const char* s = h + 19; s < at; s++) {
        if (space(*s))
            continue;
        if (seen_semicolon == 0 && *s == ';') {
            seen_semicolon = 1;
            continue;
        }
        p->flag_error = 1;
        set_error(p, "Multipart: Invalid boundary in C-T (malformed).");
        return false;
    }
    // "multipart/form-data boundary=x" is still parsed, but with this flag raised.
    if (seen_semicolon == 0)
        p->flag_missing_semicolon = 1;
    const char* eq = std::strchr(at + 8, '=');
    if (eq == nullptr) {
        p->flag_error = 1;
        set_error(p, "Multipart: Invalid boundary in C-T (malformed).");
        return false;
    }
    for (const char* s = at + 8; s < eq; s++) {
        if (space(*s)) {
            p->flag_boundary_whitespace = 1;
        } else {
            p->flag_error = 1;
            set_error(p, "Multipart: Invalid boundary in C-T (parameter name).");
            return false;
        }
    }
    const char* v = eq + 1;
    // The value runs to the end of the header, so later parameters are still in it at this point.
    auto len = static_cast<int32_t>(std::strlen(v));
    if (space(*v))
        p->flag_boundary_whitespace = 1;
    text bound{};
    // The length test keeps a lone quote character from serving as both the opening and the
    // closing one.
    if (len >= 2 && v[0] == '"' && v[len - 1] == '"') {
        append(p, &bound, v + 1, len - 2);
        if (bound.n == 0)
            return false; // v3 gives up here without a word
        p->flag_boundary_quoted = 1;
    } else {
        // A quote at one end only, which includes a quoted boundary followed by another parameter.
        if (*v == '"' || (len >= 2 && v[len - 1] == '"')) {
            p->flag_error = 1;
            set_error(p, "Multipart: Invalid boundary in C-T (quote).");
            return false;
        }
        append(p, &bound, v, len);
        if (bound.n == 0)
            return false;
    }
    if (p->oom)
        return false;
    if (count_boundary_params(bound.s) != 0) {
        p->flag_error = 1;
        set_error(p, "Multipart: Invalid boundary in C-T (content).");
        return false;
    }
    if (!boundary_valid(bound.s)) {
        // a charset= after the boundary is tolerated, as some frameworks send it
        char* semi = std::strchr(bound.s, ';');
        // Everything from the first semicolon on is cut, whatever it is: abc; charset=UTF-8
        // becomes abc with length 3.
        if (semi != nullptr) {
            *semi = 0;
            bound.n = static_cast<int32_t>(semi - bound.s);
        }
    }
    // Checks the shortened text again. "abc ;x" is cut to "abc ", which now ends in a space and
    // fails.
    if (!boundary_valid(bound.s)) {
        p->flag_error = 1;
        set_error(p, "Multipart: Invalid boundary in C-T (characters).");
        return false;
    }
    if (bound.n == 0) {
        p->flag_error = 1;
        set_error(p, "Multipart: Invalid boundary in C-T (empty).");
        return false;
    }
    p->boundary = bound.s;
    p->boundary_n = bound.n;
    return true;
}

// One line (or a full buffer) is in buf: a boundary, a header line or data. false stops the
// parse, as v3's process returns.
bool line(parser* p, char c, int process_buffer)
{
    char* b = p->buf;
    int processed_as_boundary = 0;
    auto blen = static_cast<int64_t>(std::strlen(b));
    const int64_t bn = p->boundary_n;
    // Only a line's beginning can be a boundary, so a later piece of an overlong line is taken as
    // data even if it starts with the dashes.
    if (p->buf_contains_line && blen > 3 && b[0] == '-' && b[1] == '-') {
        if (blen >= bn + 2 && std::strncmp(b + 2, p->boundary, static_cast<size_t>(bn)) == 0) {
            if (p->crlf_state_buf_end == 2)
                p->flag_lf_line = 1;
            // Such a line is not taken as a boundary: processed_as_boundary stays 0 and it goes on
            // below as a header line or as data, depending on mpp_state.
            if (p->data_read == 0 && p->boundary_count > 0) {
                p->flag_invalid_part = 1; // a boundary where the part's data should begin
            } else {
                const char* end = b + 2 + bn;
                // Replaces an earlier 1. A well-formed body with one part and its closing line
                // ends with 2, because the closing line is a second boundary.
                if (p->boundary_count > 0)
                    p->flag_unmatched_boundary = 2;
                int is_final = 0;
                if (end[0] == '-' && end[1] == '-') {
                    is_final = 1;
                    end += 2;
                    if (p->is_complete != 0) {
                        p->flag_error = 1;
                        set_error(p, "Multipart: Invalid boundary (final duplicate).");
                        return false;
                    }
                }
                // Only the line end may follow. With the boundary abc, a line "--abcd" is
                // therefore an error and not data.
                if ((end[0] == '\r' && end[1] == '\n' && end[2] == 0) ||
                    (end[0] == '\n' && end[1] == 0)) {
                    if (end[0] == '\n')
                        p->flag_lf_line = 1;
                    else
                        p->flag_crlf_line = 1;
                    process_boundary(p, is_final);
                    if (is_final)
                        p->is_complete = 1;
                    processed_as_boundary = 1;
                    // Raised last, since the tests above must see 0 while the first boundary is
                    // handled.
                    p->boundary_count++;
                } else {
                    p->flag_error = 1;
                    set_error(p, "Multipart: Invalid boundary: ", b);
                    return false;
                }
            }
        } else {
            // The header had the boundary in quotes and the body repeats the opening quote after
            // the dashes.
            if (p->flag_boundary_quoted && blen >= bn + 3 && b[2] == '"' &&
                std::strncmp(b + 3, p->boundary, static_cast<size_t>(bn)) == 0) {
                p->flag_error = 1;
                set_error(p, "Multipart: Invalid boundary (quotes).");
                return false;
            }
            const char* s = b + 2;
            while (space(*s))
                s++;
            if (s != b + 2 && std::strncmp(s, p->boundary, static_cast<size_t>(bn)) == 0) {
                p->flag_error = 1;
                set_error(p, "Multipart: Invalid boundary (whitespace).");
                return false;
            }
            // Any other line that begins with two dashes gets here, even ordinary field text.
            p->flag_unmatched_boundary = 1;
        }
    } else if (p->buf_contains_line) {
        int32_t len = buf_size - p->bufleft;
        // Searches the rest of a line that does not start with the dashes, so "x--" followed by
        // the boundary also raises the flag. The line is still handled as data.
        for (int32_t i = 0; i < len; i++)
            if (b[i] == '-' && i + 1 < len && b[i + 1] == '-' &&
                std::strncmp(b + i + 2, p->boundary, static_cast<size_t>(bn)) == 0) {
                p->flag_unmatched_boundary = 1;
                break;
            }
    }
    if (processed_as_boundary == 0) {
        if (p->mpp == nullptr) {
            p->flag_data_before = 1;
        } else if (p->mpp_state == 0) {
            // The line did not fit in the buffer. A header line of exactly 4096 bytes with its end
            // fills it as well and is refused too.
            if (p->bufleft == 0 || process_buffer) {
                p->flag_error = 1;
                set_error(p, "Multipart: Part header line over 4096 bytes long");
                return false;
            }
            part_header(p);
        } else {
            part_data(p);
        }
    }
    p->bufleft = buf_size;
    p->buf_contains_line = c == '\n' ? 1 : 0;
    // crlf_state still describes the byte before this LF, because process updates it only after
    // this call: 1 means that a CR came first.
    if (c == '\n')
        p->crlf_state = p->crlf_state == 1 ? 3 : 2;
    p->crlf_state_buf_end = p->crlf_state;
    return true;
}

// Fills buf byte by byte and hands it to line() at each LF or when it is full. Returns early when
// line() refuses something or when bytes follow the closing boundary.
void process(parser* p, const char* s, int64_t n)
{
    if (n == 0)
        return;
    p->seen_data = 1;
    int64_t pos = 0;
    while (pos < n && !p->oom) {
        char c = s[pos];
        int process_buffer = 0;
        // The CR is not consumed: pos stays, the 4095 bytes are handed over, and the next turn
        // stores the same CR at the start of the emptied buffer. This keeps CR and LF together, so
        // part_data can hold back both.
        if (c == '\r' && p->bufleft == 1) {
            process_buffer = 1; // a CR is never a buffer's last byte
        } else {
            pos++;
            p->buf[buf_size - p->bufleft] = c;
            p->bufleft--;
        }
        if (c == '\n' || p->bufleft == 0 || process_buffer) {
            p->buf[buf_size - p->bufleft] = 0;
            if (!line(p, c, process_buffer))
                return;
        }
        if (c == '\r')
            p->crlf_state = 1;
        else if (c != '\n')
            p->crlf_state = 0;
        // One byte after the closing boundary's line end is enough for the flag, and nothing after
        // it is read.
        if (p->is_complete && pos < n) {
            p->flag_data_after = 1;
            return;
        }
    }
}

const char* digit(int32_t v)
{
    return v == 0 ? "0" : v == 1 ? "1" : "2";
}

void set_flag(rules_tx* tx, int variable, int32_t v)
{
    rules_set_scalar(tx, variable, digit(v), 1);
}

char* number(rules_tx* tx, int64_t v, int32_t* n)
{
    // The longest 64-bit number takes 20 characters with its sign, plus the NUL. *n is set only
    // when the allocation worked.
    char* s = static_cast<char*>(rules_alloc(tx, 24));
    if (s != nullptr)
        *n = std::snprintf(s, 24, "%lld", static_cast<long long>(v));
    return s;
}

// v3's multipart_complete: the flags as variables, the end checks, then the parts.
void complete(parser* p)
{
    // Runs even if init or line() gave up, so the flags gathered so far are published for refused
    // bodies too.
    rules_tx* tx = p->tx;
    set_flag(tx, SECLANG_VAR_MULTIPART_UNMATCHED_BOUNDARY, p->flag_unmatched_boundary);
    set_flag(tx, SECLANG_VAR_MULTIPART_DATA_BEFORE, p->flag_data_before);
    set_flag(tx, SECLANG_VAR_MULTIPART_DATA_AFTER, p->flag_data_after);
    set_flag(tx, SECLANG_VAR_MULTIPART_BOUNDARY_QUOTED, p->flag_boundary_quoted);
    set_flag(tx, SECLANG_VAR_MULTIPART_BOUNDARY_WHITESPACE, p->flag_boundary_whitespace);
    set_flag(tx, SECLANG_VAR_MULTIPART_HEADER_FOLDING, p->flag_header_folding);
    set_flag(tx, SECLANG_VAR_MULTIPART_LF_LINE, p->flag_lf_line);
    set_flag(tx, SECLANG_VAR_MULTIPART_CRLF_LF_LINES, p->flag_crlf_line && p->flag_lf_line);
    set_flag(tx, SECLANG_VAR_MULTIPART_MISSING_SEMICOLON, p->flag_missing_semicolon);
    set_flag(tx, SECLANG_VAR_MULTIPART_INVALID_QUOTING, p->flag_invalid_quoting);
    set_flag(tx, SECLANG_VAR_MULTIPART_INVALID_PART, p->flag_invalid_part);
    set_flag(tx, SECLANG_VAR_MULTIPART_INVALID_HEADER_FOLDING, p->flag_invalid_header_folding);
    // The unmatched boundary flag and the CR LF flag are left out of this sum; a lone LF alone is
    // enough to raise it.
    int32_t strict = p->flag_error || p->flag_boundary_quoted || p->flag_boundary_whitespace ||
                     p->flag_data_before || p->flag_data_after || p->flag_header_folding ||
                     p->flag_lf_line || p->flag_missing_semicolon || p->flag_invalid_quoting ||
                     p->flag_invalid_part || p->flag_invalid_header_folding;
    set_flag(tx, SECLANG_VAR_MULTIPART_STRICT_ERROR, strict);
    // seen_data is 0 if init refused the header, so its error text survives. If line() stopped the
    // parse earlier, the text set below replaces the one set there.
    if (p->seen_data && !p->is_complete) {
        if (p->boundary_count > 0) {
            // the final boundary may be in the buffer still, without its line end
            int64_t held = buf_size - p->bufleft;
            const char* b = p->buf;
            const int64_t bn = p->boundary_n;
            // No LF came, so line() never saw these bytes and no NUL marks their end; the length
            // has to come from bufleft. With a boundary of 3 characters exactly 7 bytes must be
            // held.
            if (p->buf_contains_line && held == 4 + bn && b[0] == '-' && b[1] == '-' &&
                std::strncmp(b + 2, p->boundary, static_cast<size_t>(bn)) == 0 &&
                b[2 + bn] == '-' && b[3 + bn] == '-') {
                // v3 sets these variables again here, STRICT_ERROR to the one flag's value
                if (p->crlf_state_buf_end == 2 && p->flag_lf_line != 1) {
                    p->flag_lf_line = 1;
                    set_flag(tx, SECLANG_VAR_MULTIPART_LF_LINE, 1);
                    set_flag(tx, SECLANG_VAR_MULTIPART_CRLF_LF_LINES, p->flag_crlf_line);
                    set_flag(tx, SECLANG_VAR_MULTIPART_STRICT_ERROR, 1);
                }
                // Flags a part without data as line() does, but here the part is still closed and
                // kept.
                if (p->data_read == 0 && p->flag_invalid_part != 1) {
                    p->flag_invalid_part = 1;
                    set_flag(tx, SECLANG_VAR_MULTIPART_STRICT_ERROR, 1);
                    set_flag(tx, SECLANG_VAR_MULTIPART_INVALID_PART, 1);
                }
                process_boundary(p, 1);
                p->is_complete = 1;
            }
            if (!p->is_complete) {
                // Returning here means that none of the parts, complete ones included, reach
                // ARGS_POST or FILES.
                set_error(p, "Multipart: Final boundary missing.");
                return;
            }
        } else {
            set_error(p, "Multipart: No boundaries found in payload.");
            return;
        }
    }
    int64_t combined = 0;
    // v3 adds these arguments past the count behind ARGS_COMBINED_SIZE
    const int64_t args_count = tx->args_count;
    for (int32_t i = 0; i < p->part_count; i++) {
        const part& m = p->parts[i];
        const char* name = view(m.name);
        if (m.type == file) {
            int32_t sn = 0;
            const char* size = number(tx, m.file_size, &sn);
            // A running total, written again after each file, so the last file leaves the full
            // sum: sizes 10 and 5 write 10 and then 15.
            combined += m.file_size;
            int32_t cn = 0;
            const char* total = number(tx, combined, &cn);
            if (size == nullptr || total == nullptr ||
                rules_coll_add(tx, SECLANG_VAR_FILES, name, m.name.n, view(m.filename),
                               m.filename.n) == -1 ||
                rules_coll_add(tx, SECLANG_VAR_FILES_NAMES, name, m.name.n, name, m.name.n) == -1 ||
                rules_coll_add(tx, SECLANG_VAR_FILES_SIZES, name, m.name.n, size, sn) == -1) {
                p->oom = 1;
                return;
            }
            rules_set_scalar(tx, SECLANG_VAR_FILES_COMBINED_SIZE, total, cn);
        } else if (rules_add_argument(tx, SECLANG_VAR_ARGS_POST, name, m.name.n, view(m.value),
                                      m.value.n) == -1) {
            p->oom = 1;
            return;
        }
    }
    tx->args_count = args_count;
}

void set_body_error(rules_tx* tx, const char* msg, int32_t n, int processor)
{
    rules_set_scalar(tx, SECLANG_VAR_REQBODY_ERROR, "1", 1);
    rules_set_scalar(tx, SECLANG_VAR_REQBODY_ERROR_MSG, msg, n);
    if (processor) {
        rules_set_scalar(tx, SECLANG_VAR_REQBODY_PROCESSOR_ERROR, "1", 1);
        rules_set_scalar(tx, SECLANG_VAR_REQBODY_PROCESSOR_ERROR_MSG, msg, n);
    }
}

} // namespace

// Returns -1 for a parse error or lack of memory and 0 otherwise. A body over the size limit also
// returns 0, although REQBODY_ERROR is then 1.
int rules_multipart_parse(rules_tx* tx, const char* s, int64_t n)
{
    const rules_request* r = tx->request;
    const rules_header* ct = nullptr;
    // Stops at the first Content-Type header; later ones are not looked at.
    for (int32_t i = 0; i < r->header_count && ct == nullptr; i++)
        if (rules_iequal(r->headers[i].name, r->headers[i].name_length, "content-type", 12))
            ct = &r->headers[i];
    if (ct == nullptr) { // v3 leaves such a body alone
        rules_set_scalar(tx, SECLANG_VAR_REQBODY_ERROR, "0", 1);
        rules_set_scalar(tx, SECLANG_VAR_REQBODY_PROCESSOR_ERROR, "0", 1);
        return 0;
    }
    auto* p = static_cast<parser*>(rules_alloc(tx, sizeof(parser)));
    if (p == nullptr) {
        set_body_error(tx, "Multipart parsing error: out of memory", 38, 1);
        return -1;
    }
    std::memset(static_cast<void*>(p), 0, sizeof(parser));
    p->tx = tx;
    // these two are collections keyed by the value; nothing is there before the body
    tx->vars[SECLANG_VAR_MULTIPART_NAME].count = 0;
    tx->vars[SECLANG_VAR_MULTIPART_FILENAME].count = 0;
    p->bufleft = buf_size;
    p->buf_contains_line = 1;
    // complete below runs whether or not init accepted the header; only reading the body depends
    // on it.
    if (init(p, ct->value, ct->value_length))
        process(p, s, n);
    if (!p->oom)
        complete(p);
    // Tested again and not as an else branch, because complete allocates too and may be what ran
    // out.
    if (p->oom) {
        // fail closed: a body we could not follow is refused by the error rule
        set_body_error(tx, "Multipart parsing error: out of memory", 38, 1);
        return -1;
    }
    // Errors that part_header only noted take effect here, so the result is -1 even if the closing
    // boundary was found and the parts were added.
    if (p->error.n > 0) {
        text msg{};
        append_str(p, &msg, "Multipart parsing error: ");
        append(p, &msg, p->error.s, p->error.n);
        // Covers both appends above; if either failed, the message may be cut short and the fixed
        // text is used in its place.
        if (p->oom)
            set_body_error(tx, "Multipart parsing error: out of memory", 38, 1);
        else
            set_body_error(tx, msg.s, msg.n, 1);
        return -1;
    }
    const int64_t limit = tx->program->no_files_limit;
    // A limit of 0 or less turns the check off. It comes after complete, so the arguments have
    // been added by then.
    if (limit > 0 && p->no_files_length > limit) {
        // v3 says so in REQBODY_ERROR alone
        static constexpr char msg[] =
            "Request body excluding files is bigger than the maximum expected.";
        rules_set_scalar(tx, SECLANG_VAR_REQBODY_ERROR, "1", 1);
        rules_set_scalar(tx, SECLANG_VAR_REQBODY_ERROR_MSG, msg, sizeof msg - 1);
        rules_set_scalar(tx, SECLANG_VAR_INBOUND_DATA_ERROR, "1", 1);
        return 0;
    }
    rules_set_scalar(tx, SECLANG_VAR_REQBODY_ERROR, "0", 1);
    rules_set_scalar(tx, SECLANG_VAR_REQBODY_PROCESSOR_ERROR, "0", 1);
    return 0;
}
