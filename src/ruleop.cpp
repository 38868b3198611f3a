// ruleop.cpp: compiling and matching the simple operators. Where the reference manual and the
// v3 engine disagree, the comments say so and the code follows v3.
#include "ruleop.hpp"

#include <arpa/inet.h>

#include <climits>
#include <cstring>
#include <type_traits>
#include <vector>

static_assert(std::is_trivially_copyable_v<ruleop>);

namespace
{

struct op_name {
    const char* name;
    int32_t kind;
    int32_t expands; // the reference engine expands macros in this operator's argument
};

constexpr op_name op_names[] = {
    {"streq",                RULEOP_STREQ,                  1},
    {"contains",             RULEOP_CONTAINS,               1},
    {"containsWord",         RULEOP_CONTAINS_WORD,          1},
    {"beginsWith",           RULEOP_BEGINS_WITH,            1},
    {"endsWith",             RULEOP_ENDS_WITH,              1},
    {"within",               RULEOP_WITHIN,                 1},
    {"eq",                   RULEOP_EQ,                     1},
    {"ge",                   RULEOP_GE,                     1},
    {"gt",                   RULEOP_GT,                     1},
    {"le",                   RULEOP_LE,                     1},
    {"lt",                   RULEOP_LT,                     1},
    {"validateByteRange",    RULEOP_VALIDATE_BYTE_RANGE,    0},
    {"validateUrlEncoding",  RULEOP_VALIDATE_URL_ENCODING,  0},
    {"validateUtf8Encoding", RULEOP_VALIDATE_UTF8_ENCODING, 0},
    {"ipMatch",              RULEOP_IP_MATCH,               0},
    {"unconditionalMatch",   RULEOP_UNCONDITIONAL_MATCH,    0},
    {"noMatch",              RULEOP_NO_MATCH,               0},
};

inline bool is_space(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

inline bool is_letter(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

inline bool is_hex(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool same_name(std::string_view a, const char* b)
{
    size_t k = 0;
    for (; k < a.size() && b[k] != 0; k++) {
        unsigned char x = static_cast<unsigned char>(a[k]), y = static_cast<unsigned char>(b[k]);
        if ((x | 0x20) != (y | 0x20) || !is_letter(y) != !is_letter(x))
            return false;
    }
    return k == a.size() && b[k] == 0;
}

// The C string the reference engine passes to its conversions ends at the first NUL.
int c_length(const char* s, int n)
{
    const void* nul = n > 0 ? std::memchr(s, 0, static_cast<size_t>(n)) : nullptr;
    return nul != nullptr ? static_cast<int>(static_cast<const char*>(nul) - s) : n;
}

// Finds needle in hay from position from; -1 when absent. An empty needle is found at from.
int find(const char* hay, int n, const char* needle, int m, int from)
{
    if (m == 0)
        return from <= n ? from : -1;
    for (int i = from; i + m <= n; i++) {
        const void* p = std::memchr(hay + i, needle[0], static_cast<size_t>(n - m - i + 1));
        if (p == nullptr)
            return -1;
        i = static_cast<int>(static_cast<const char*>(p) - hay);
        if (std::memcmp(hay + i, needle, static_cast<size_t>(m)) == 0)
            return i;
    }
    return -1;
}

// A word is delimited by the ends of the value or by bytes that are not ASCII letters; digits
// and '_' delimit too, unlike the usual \b.
bool contains_word(const char* v, int n, const char* w, int m)
{
    if (m == 0)
        return true;
    for (int pos = find(v, n, w, m, 0); pos != -1; pos = find(v, n, w, m, pos + 1)) {
        bool left = pos == 0 || !is_letter(static_cast<unsigned char>(v[pos - 1]));
        bool right = pos + m == n || !is_letter(static_cast<unsigned char>(v[pos + m]));
        if (left && right)
            return true;
    }
    return false;
}

bool valid_url_encoding(const char* v, int n)
{
    for (int i = 0; i < n;) {
        if (v[i] != '%') {
            i++;
            continue;
        }
        if (i + 2 >= n || !is_hex(static_cast<unsigned char>(v[i + 1])) ||
            !is_hex(static_cast<unsigned char>(v[i + 2])))
            return false;
        i += 3;
    }
    return true;
}

// RFC 3629: no overlong forms, no surrogates, nothing past U+10FFFF (lead bytes 0xF5 and up
// are refused; F4 90 and up are not, as in the reference engine).
bool valid_utf8(const char* value, int n)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(value);
    for (int i = 0; i < n;) {
        unsigned char c = p[i];
        int len;
        unsigned d;
        if ((c & 0x80) == 0) {
            i++;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            d = c & 0x1Fu;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            d = c & 0x0Fu;
        } else if ((c & 0xF8) == 0xF0 && c < 0xF5) {
            len = 4;
            d = c & 0x07u;
        } else {
            return false;
        }
        if (n - i < len)
            return false;
        for (int k = 1; k < len; k++) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            d = (d << 6) | (p[i + k] & 0x3Fu);
        }
        if ((d >= 0xD800 && d <= 0xDFFF) || (len == 2 && d < 0x80) || (len == 3 && d < 0x800) ||
            (len == 4 && d < 0x10000))
            return false;
        i += len;
    }
    return true;
}

bool net_contains(const ruleop_net& net, const uint8_t* addr)
{
    int full = net.prefix / 8, bits = net.prefix % 8;
    if (std::memcmp(net.addr, addr, static_cast<size_t>(full)) != 0)
        return false;
    if (bits == 0)
        return true;
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - bits));
    return (addr[full] & mask) == net.addr[full];
}

bool ip_match(const ruleop* op, const char* value, int n)
{
    // The value must be one address in its usual text form; anything else matches nothing.
    char text[64];
    n = c_length(value, n);
    if (n >= static_cast<int>(sizeof text))
        return false;
    std::memcpy(text, value, static_cast<size_t>(n));
    text[n] = 0;
    uint8_t addr[16];
    int family = std::memchr(text, ':', static_cast<size_t>(n)) == nullptr ? 4 : 6;
    if (inet_pton(family == 4 ? AF_INET : AF_INET6, text, addr) != 1)
        return false;
    for (int k = 0; k < op->net_count; k++)
        if (op->nets[k].family == family && net_contains(op->nets[k], addr))
            return true;
    return false;
}

// One entry of an @ipMatch list. As in the reference engine: a token without ':' is IPv4;
// the mask is 1-32 (1-128), "/0" and dotted masks are refused; the text is cut at 31 (127)
// bytes before parsing.
bool parse_net(std::string token, ruleop_net* net)
{
    *net = ruleop_net{};
    bool v4 = token.find(':') == std::string::npos;
    size_t limit = v4 ? 31 : 127;
    if (token.size() > limit)
        token.resize(limit);
    int prefix = v4 ? 32 : 128;
    size_t slash = token.find('/');
    if (slash != std::string::npos) {
        std::string mask = token.substr(slash + 1);
        token.resize(slash);
        if (v4 && mask.find('.') != std::string::npos)
            return false;
        prefix = static_cast<int>(ruleop_atoll(mask.c_str(), static_cast<int>(mask.size())));
        if (mask.size() > 9 || prefix <= 0 || prefix > (v4 ? 32 : 128))
            return false;
    }
    if (inet_pton(v4 ? AF_INET : AF_INET6, token.c_str(), net->addr) != 1)
        return false;
    net->family = v4 ? 4 : 6;
    net->prefix = prefix;
    for (int bit = prefix; bit < (v4 ? 32 : 128); bit++)
        net->addr[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
    return true;
}

int compile_ip_list(ruleop* op, std::string_view arg, std::string* error)
{
    // The list is read as lines (a '#' starts a comment), each split at ','; empty pieces go.
    std::vector<ruleop_net> nets;
    size_t line_start = 0;
    while (line_start <= arg.size()) {
        size_t line_end = arg.find('\n', line_start);
        std::string_view line =
            arg.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                                      : line_end - line_start);
        line = line.substr(0, line.find('#'));
        size_t pos = 0;
        while (pos < line.size()) {
            size_t comma = line.find(',', pos);
            std::string_view token = line.substr(
                pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
            pos = comma == std::string_view::npos ? line.size() : comma + 1;
            if (token.empty())
                continue;
            ruleop_net net;
            if (!parse_net(std::string(token), &net)) {
                error->assign("@ipMatch: cannot use the entry '").append(token).append("'");
                return RULEOP_BAD_ARGUMENT;
            }
            nets.push_back(net);
        }
        if (line_end == std::string_view::npos)
            break;
        line_start = line_end + 1;
    }
    op->net_count = static_cast<int32_t>(nets.size());
    op->nets = new ruleop_net[nets.size() > 0 ? nets.size() : 1];
    for (size_t k = 0; k < nets.size(); k++)
        op->nets[k] = nets[k];
    return RULEOP_COMPILED;
}

// std::stoi of one comma-separated part, or false where it would throw.
bool stoi_part(std::string_view s, int* value)
{
    size_t k = 0;
    while (k < s.size() && is_space(static_cast<unsigned char>(s[k])))
        k++;
    if (k < s.size() && (s[k] == '+' || s[k] == '-'))
        k++;
    if (k >= s.size() || s[k] < '0' || s[k] > '9')
        return false;
    std::string text(s);
    long long v = ruleop_atoll(text.c_str(), static_cast<int>(text.size()));
    if (v < INT_MIN || v > INT_MAX)
        return false;
    *value = static_cast<int>(v);
    return true;
}

// "a,b-c,...". The reference engine ignores a part it cannot read (it reports nothing), and
// the rule loads with the other parts; a single value outside 0-255 is skipped here, where
// the reference engine would write outside its table.
void compile_byte_ranges(ruleop* op, std::string_view arg)
{
    size_t pos = 0;
    while (true) {
        size_t comma = arg.find(',', pos);
        std::string_view part =
            arg.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        size_t dash = part.find('-');
        int start = 0, end = 0;
        bool ok;
        if (dash == std::string_view::npos) {
            ok = stoi_part(part, &start) && start >= 0 && start <= 255;
            end = start;
        } else {
            ok = stoi_part(part.substr(0, dash), &start) &&
                 stoi_part(part.substr(dash + 1), &end) && start >= 0 && start <= 255 && end >= 0 &&
                 end <= 255 && start <= end;
        }
        if (ok) {
            for (int b = start; b <= end; b++)
                op->allowed[b >> 3] = static_cast<uint8_t>(op->allowed[b >> 3] | (1 << (b & 7)));
        } else {
            op->ignored_ranges++;
        }
        if (comma == std::string_view::npos)
            break;
        pos = comma + 1;
    }
}

bool numeric(int kind)
{
    return kind == RULEOP_EQ || kind == RULEOP_GE || kind == RULEOP_GT || kind == RULEOP_LE ||
           kind == RULEOP_LT;
}

int match_text(int kind, const char* p, int pn, int64_t number, const char* v, int n)
{
    switch (static_cast<ruleop_kind>(kind)) {
    case RULEOP_STREQ:
        return pn == n && std::memcmp(p, v, static_cast<size_t>(n)) == 0;
    case RULEOP_CONTAINS:
        return find(v, n, p, pn, 0) != -1;
    case RULEOP_CONTAINS_WORD:
        return contains_word(v, n, p, pn);
    case RULEOP_BEGINS_WITH:
        return n >= pn && std::memcmp(v, p, static_cast<size_t>(pn)) == 0;
    case RULEOP_ENDS_WITH:
        return n >= pn && std::memcmp(v + n - pn, p, static_cast<size_t>(pn)) == 0;
    case RULEOP_WITHIN:
        // v3: an empty value is within any list (the manual says nothing of it).
        return n == 0 || find(p, pn, v, n, 0) != -1;
    case RULEOP_EQ:
        return ruleop_stoi(v, n) == number;
    case RULEOP_GE:
        return ruleop_atoll(v, n) >= number;
    case RULEOP_GT:
        return ruleop_atoll(v, n) > number;
    case RULEOP_LE:
        return ruleop_atoll(v, n) <= number;
    case RULEOP_LT:
        return ruleop_atoll(v, n) < number;
    case RULEOP_VALIDATE_BYTE_RANGE:
    case RULEOP_VALIDATE_URL_ENCODING:
    case RULEOP_VALIDATE_UTF8_ENCODING:
    case RULEOP_IP_MATCH:
    case RULEOP_UNCONDITIONAL_MATCH:
    case RULEOP_NO_MATCH:
        break;
    }
    return 0;
}

} // namespace

int ruleop_stoi(const char* s, int n)
{
    int64_t v = ruleop_atoll(s, n);
    // std::stoi throws for no digits and for values outside int; the engine then uses 0. A
    // saturated atoll is outside int too, so the two agree.
    return v < INT_MIN || v > INT_MAX ? 0 : static_cast<int>(v);
}

int64_t ruleop_atoll(const char* s, int n)
{
    // The C string ends at the first NUL, where the loops below stop anyway: a NUL is no
    // space, sign or digit.
    int k = 0;
    while (k < n && is_space(static_cast<unsigned char>(s[k])))
        k++;
    bool negative = false;
    if (k < n && (s[k] == '+' || s[k] == '-'))
        negative = s[k++] == '-';
    uint64_t v = 0;
    const uint64_t limit = negative ? static_cast<uint64_t>(LLONG_MAX) + 1 : LLONG_MAX;
    const uint64_t tenth = limit / 10; // v * 10 + d passes the limit: no division per digit
    const uint64_t last = limit % 10;
    for (; k < n && s[k] >= '0' && s[k] <= '9'; k++) {
        uint64_t d = static_cast<uint64_t>(s[k] - '0');
        if (v > tenth || (v == tenth && d > last)) { // strtoll saturates
            v = limit;
            for (; k < n && s[k] >= '0' && s[k] <= '9'; k++) {
            }
            break;
        }
        v = v * 10 + d;
    }
    if (negative)
        return v == static_cast<uint64_t>(LLONG_MAX) + 1 ? LLONG_MIN : -static_cast<int64_t>(v);
    return static_cast<int64_t>(v);
}

int ruleop_compile(ruleop* op, std::string_view name, std::string_view argument, std::string* error)
{
    *op = ruleop{};
    const op_name* found = nullptr;
    for (const op_name& o : op_names)
        if (same_name(name, o.name))
            found = &o;
    if (found == nullptr) {
        error->clear(); // piece by piece: g++ 12 at -O3 warns falsely on "@" + std::string
        error->push_back('@');
        error->append(name.data(), name.size());
        error->append(" is not a simple operator");
        return RULEOP_UNKNOWN;
    }
    op->kind = found->kind;
    op->expand = found->expands != 0 && argument.find("%{") != std::string_view::npos;
    op->text_length = static_cast<int32_t>(argument.size());
    op->text = new char[argument.size() + 1];
    std::memcpy(op->text, argument.data(), argument.size());
    op->text[argument.size()] = 0;
    if (op->kind == RULEOP_EQ)
        op->number = ruleop_stoi(op->text, op->text_length);
    else if (numeric(op->kind))
        op->number = ruleop_atoll(op->text, op->text_length);
    if (op->kind == RULEOP_VALIDATE_BYTE_RANGE)
        compile_byte_ranges(op, argument);
    if (op->kind == RULEOP_IP_MATCH) {
        int rc = compile_ip_list(op, argument, error);
        if (rc != RULEOP_COMPILED) {
            ruleop_release(op);
            return rc;
        }
    }
    return RULEOP_COMPILED;
}

void ruleop_release(ruleop* op)
{
    delete[] op->text;
    delete[] op->nets;
    *op = ruleop{};
}

int ruleop_match(const ruleop* op, const char* value, int n)
{
    switch (static_cast<ruleop_kind>(op->kind)) {
    case RULEOP_VALIDATE_BYTE_RANGE:
        for (int i = 0; i < n; i++) {
            unsigned char b = static_cast<unsigned char>(value[i]);
            if ((op->allowed[b >> 3] & (1 << (b & 7))) == 0)
                return 1;
        }
        return 0;
    case RULEOP_VALIDATE_URL_ENCODING:
        return !valid_url_encoding(value, n);
    case RULEOP_VALIDATE_UTF8_ENCODING:
        return !valid_utf8(value, n);
    case RULEOP_IP_MATCH:
        return ip_match(op, value, n);
    case RULEOP_UNCONDITIONAL_MATCH:
        return 1;
    case RULEOP_NO_MATCH:
        return 0;
    case RULEOP_STREQ:
    case RULEOP_CONTAINS:
    case RULEOP_CONTAINS_WORD:
    case RULEOP_BEGINS_WITH:
    case RULEOP_ENDS_WITH:
    case RULEOP_WITHIN:
    case RULEOP_EQ:
    case RULEOP_GE:
    case RULEOP_GT:
    case RULEOP_LE:
    case RULEOP_LT:
        return match_text(op->kind, op->text, op->text_length, op->number, value, n);
    }
    return 0;
}

int ruleop_match_with(const ruleop* op, const char* arg, int arg_n, const char* value, int n)
{
    if (!numeric(op->kind) && op->kind != RULEOP_STREQ && op->kind != RULEOP_CONTAINS &&
        op->kind != RULEOP_CONTAINS_WORD && op->kind != RULEOP_BEGINS_WITH &&
        op->kind != RULEOP_ENDS_WITH && op->kind != RULEOP_WITHIN)
        return ruleop_match(op, value, n);
    int64_t number = op->kind == RULEOP_EQ ? ruleop_stoi(arg, arg_n) : ruleop_atoll(arg, arg_n);
    return match_text(op->kind, arg, arg_n, number, value, n);
}
