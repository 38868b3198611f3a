// detect_xss.cpp: a small HTML tokenizer that reads the value as markup and flags what makes a
// browser run script: a script-bearing tag, an event handler or style attribute with a value, a
// javascript:, vbscript: or data: URL in a URL attribute, and markup declarations (<!DOCTYPE,
// <!ENTITY, <?xml) that switch the parser. Since a value may land inside a tag the page already
// opened, it is read from the text state and also from inside a tag and inside an attribute
// value (unquoted, and after each quote a browser honours).
#include <cstring>

#include "detect.hpp"

namespace
{

enum xss_start : int {
    XSS_TEXT = 0,
    XSS_IN_TAG = 1, // among the attributes of an open tag
    XSS_VALUE_UNQUOTED = 2,
    XSS_VALUE_SINGLE = 3,
    XSS_VALUE_DOUBLE = 4,
    XSS_VALUE_BACKTICK = 5, // old Internet Explorer ends a value at a backtick too
};

struct xss_reader {
    const unsigned char* p;
    int n;
    int pos;
};

// Tags that load or run code, or restyle or rebase the page, whatever their attributes.
constexpr const char* xss_tags[] = {
    "applet", "base",   "embed",  "frame", "frameset", "iframe",   "import", "isindex", "link",
    "meta",   "object", "script", "style", "svg",      "vmlframe", "xml",    "xss",
};

// Attributes whose value a browser loads or navigates to.
constexpr const char* xss_url_attributes[] = {
    "action", "archive",    "background", "cite",     "classid", "code",       "codebase",
    "dynsrc", "formaction", "href",       "longdesc", "lowsrc",  "poster",     "profile",
    "src",    "srcdoc",     "srcset",     "usemap",   "values",  "xlink:href",
};

// Attributes that run script or pull in markup themselves, besides the on* handlers.
constexpr const char* xss_code_attributes[] = {"style", "xmlns"};

bool xss_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == 0;
}

bool xss_letter(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

unsigned char xss_lower(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

bool xss_equal(const unsigned char* s, int len, const char* word)
{
    int i = 0;
    for (; i < len && word[i] != 0; i++)
        if (xss_lower(s[i]) != static_cast<unsigned char>(word[i]))
            return false;
    return i == len && word[i] == 0;
}

template <size_t N> bool xss_in(const unsigned char* s, int len, const char* const (&list)[N])
{
    for (const char* word : list)
        if (xss_equal(s, len, word))
            return true;
    return false;
}

// The next character of an attribute value as the browser sees it after entity decoding, or
// -1 at its end; *i moves past it. Only the numeric entities and the few names that spell a
// URL's punctuation are decoded: they are what hides a scheme from a plain comparison.
int xss_value_char(const unsigned char* v, int len, int* i)
{
    if (*i >= len)
        return -1;
    unsigned char c = v[(*i)++];
    if (c != '&' || *i >= len)
        return c;
    int k = *i;
    if (v[k] == '#') {
        k++;
        int base = 10;
        if (k < len && (v[k] | 0x20) == 'x') {
            base = 16;
            k++;
        }
        int code = 0;
        int digits = 0;
        while (k < len && digits < 8) {
            unsigned char d = xss_lower(v[k]);
            int val = d >= '0' && d <= '9'                 ? d - '0'
                      : base == 16 && d >= 'a' && d <= 'f' ? d - 87
                                                           : -1;
            if (val < 0)
                break;
            code = code * base + val;
            digits++;
            k++;
        }
        if (digits == 0)
            return c;
        while (k < len && digits < 16 && ((v[k] >= '0' && v[k] <= '9'))) { // overlong: ignored
            k++;
            digits++;
        }
        if (k < len && v[k] == ';')
            k++;
        *i = k;
        return code < 0x80 ? code : 0x80;
    }
    static constexpr struct {
        const char* name;
        char c;
    } named[] = {
        {"colon;",   ':' },
        {"tab;",     '\t'},
        {"newline;", '\n'}
    };
    for (const auto& e : named) {
        int l = static_cast<int>(std::strlen(e.name));
        if (k + l <= len && xss_equal(v + k, l, e.name)) {
            *i = k + l;
            return e.c;
        }
    }
    return c;
}

// A browser drops leading spaces and controls and the tabs and newlines inside a URL before it
// reads the scheme; spaces inside it are dropped as well, since a scheme never holds one.
bool xss_bad_url(const unsigned char* v, int len)
{
    static constexpr const char* schemes[] = {"javascript:", "vbscript:", "data:"};
    char head[16];
    int h = 0;
    int i = 0;
    while (h < static_cast<int>(sizeof head) - 1) {
        int c = xss_value_char(v, len, &i);
        if (c < 0)
            break;
        if (c <= 0x20)
            continue;
        head[h++] = static_cast<char>(xss_lower(static_cast<unsigned char>(c)));
        if (c == ':')
            break;
    }
    head[h] = 0;
    for (const char* s : schemes)
        if (std::strcmp(head, s) == 0)
            return true;
    return false;
}

bool xss_bad_attribute(const unsigned char* name, int len, const unsigned char* value, int vlen)
{
    // Every event handler is "on" and a name of three letters or more (oncut, onload ...),
    // which spares words such as "one" and "only".
    if (len >= 5 && xss_lower(name[0]) == 'o' && xss_lower(name[1]) == 'n')
        return true;
    if (xss_in(name, len, xss_code_attributes))
        return true;
    return xss_in(name, len, xss_url_attributes) && xss_bad_url(value, vlen);
}

// Ends a value that began before r->pos and is closed by quote (0: unquoted).
void xss_skip_value(xss_reader* r, unsigned char quote)
{
    while (r->pos < r->n) {
        unsigned char c = r->p[r->pos];
        if (quote != 0 ? c == quote : xss_space(c) || c == '>')
            break;
        r->pos++;
    }
}

// Reads attributes up to the tag's '>'; true when one of them is flagged.
bool xss_attributes(xss_reader* r)
{
    const unsigned char* p = r->p;
    int n = r->n;
    while (r->pos < n) {
        unsigned char c = p[r->pos];
        if (c == '>') {
            r->pos++;
            return false;
        }
        if (xss_space(c) || c == '/' || c == '"' || c == '\'' || c == '`') {
            r->pos++;
            continue;
        }
        int name = r->pos++; // a first '=' belongs to the name, as in a browser
        while (r->pos < n && !xss_space(p[r->pos]) && p[r->pos] != '/' && p[r->pos] != '>' &&
               p[r->pos] != '=')
            r->pos++;
        int name_len = r->pos - name;
        int k = r->pos;
        while (k < n && xss_space(p[k]))
            k++;
        if (k >= n || p[k] != '=')
            continue; // no value: a bare attribute runs nothing
        k++;
        while (k < n && xss_space(p[k]))
            k++;
        unsigned char quote = k < n && (p[k] == '"' || p[k] == '\'' || p[k] == '`') ? p[k] : 0;
        r->pos = quote != 0 ? k + 1 : k;
        int value = r->pos;
        xss_skip_value(r, quote);
        // "onload=" and nothing runs nothing; an opened quote counts as a value, since what
        // the page puts after it may complete it.
        int value_len = r->pos - value;
        bool has_value = value_len > 0 || quote != 0;
        if (has_value && xss_bad_attribute(p + name, name_len, p + value, value_len))
            return true;
        if (quote != 0 && r->pos < n)
            r->pos++;
    }
    return false;
}

// After "<?": true for an instruction that switches the parser (<?xml, <?import). PHP's
// opening tags (<?php, <?=, <? echo) never reach a browser as such: where one does, the
// parser reads it as a bogus comment up to '>', so a code snippet posted as text runs
// nothing, unless it holds a backtick, where old Internet Explorer ends such a comment too.
bool xss_instruction(xss_reader* r)
{
    int k = r->pos + 1;
    int name = k;
    while (k < r->n && xss_letter(r->p[k]))
        k++;
    if (k > name && !xss_equal(r->p + name, k - name, "php"))
        return true;
    for (; k < r->n && r->p[k] != '>'; k++)
        if (r->p[k] == '`')
            return true;
    r->pos = k < r->n ? k + 1 : r->n;
    return false;
}

// Reads markup after a '<' at r->pos - 1; true when it is flagged.
bool xss_tag(xss_reader* r)
{
    const unsigned char* p = r->p;
    int n = r->n;
    if (r->pos >= n)
        return false;
    unsigned char c = p[r->pos];
    if (c == '?')
        return xss_instruction(r); // a processing instruction: <?xml, <?import
    if (c == '!') {
        if (r->pos + 2 < n && p[r->pos + 1] == '-' && p[r->pos + 2] == '-') {
            // Old Internet Explorer ends a comment at a backtick-quoted stretch, and what
            // follows is markup again; nothing ordinary puts a backtick in a comment.
            int k = r->pos + 3;
            for (; k < n; k++) {
                if (p[k] == '`')
                    return true;
                if (p[k] == '-' && k + 2 < n && p[k + 1] == '-' && p[k + 2] == '>')
                    break;
            }
            r->pos = k < n ? k + 3 : n;
            return false;
        }
        // <!DOCTYPE and <!ENTITY define what the rest of the document means
        return r->pos + 1 < n && xss_letter(p[r->pos + 1]);
    }
    if (c == '/') {
        // A closing tag's attributes are parsed and dropped, so only its end matters.
        while (r->pos < n && p[r->pos] != '>')
            r->pos++;
        return false;
    }
    if (!xss_letter(c))
        return false; // "a < b" is text
    int name = r->pos;
    while (r->pos < n && !xss_space(p[r->pos]) && p[r->pos] != '/' && p[r->pos] != '>')
        r->pos++;
    int len = r->pos - name;
    if (xss_in(p + name, len, xss_tags))
        return true;
    // Any name that begins with svg: parsers that split a prefixed name (svg:svg) or stop a
    // name at other bytes than a browser does ("<svg<x") still see an SVG element.
    if (len > 3 && xss_equal(p + name, 3, "svg"))
        return true;
    return xss_attributes(r);
}

bool xss_text(xss_reader* r)
{
    while (r->pos < r->n) {
        const void* lt = std::memchr(r->p + r->pos, '<', static_cast<size_t>(r->n - r->pos));
        if (lt == nullptr)
            return false;
        r->pos = static_cast<int>(static_cast<const unsigned char*>(lt) - r->p) + 1;
        if (xss_tag(r))
            return true;
    }
    return false;
}

bool xss_read(const unsigned char* p, int n, int start)
{
    xss_reader r{p, n, 0};
    switch (start) {
    case XSS_TEXT:
        return xss_text(&r);
    case XSS_IN_TAG:
        break;
    case XSS_VALUE_UNQUOTED:
        xss_skip_value(&r, 0);
        break;
    case XSS_VALUE_SINGLE:
        xss_skip_value(&r, '\'');
        r.pos++;
        break;
    case XSS_VALUE_DOUBLE:
        xss_skip_value(&r, '"');
        r.pos++;
        break;
    case XSS_VALUE_BACKTICK:
        xss_skip_value(&r, '`');
        r.pos++;
        break;
    }
    if (r.pos > n)
        return false;
    return xss_attributes(&r) || xss_text(&r);
}

} // namespace

int detect_xss(const char* data, int n)
{
    if (n <= 0)
        return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    const size_t len = static_cast<size_t>(n);
    if (xss_read(p, n, XSS_TEXT))
        return 1;
    // Outside the text state only an attribute with a value or a new tag can do harm.
    if (std::memchr(p, '=', len) == nullptr && std::memchr(p, '<', len) == nullptr)
        return 0;
    if (xss_read(p, n, XSS_IN_TAG) || xss_read(p, n, XSS_VALUE_UNQUOTED))
        return 1;
    if (std::memchr(p, '\'', len) != nullptr && xss_read(p, n, XSS_VALUE_SINGLE))
        return 1;
    if (std::memchr(p, '"', len) != nullptr && xss_read(p, n, XSS_VALUE_DOUBLE))
        return 1;
    if (std::memchr(p, '`', len) != nullptr && xss_read(p, n, XSS_VALUE_BACKTICK))
        return 1;
    return 0;
}
