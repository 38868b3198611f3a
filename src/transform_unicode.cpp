// transform_unicode.cpp: the SecUnicodeMapFile loader (start-up only; the standard library is
// fine here). The file is a list of code pages, each a number, a name in parentheses and
// "code:byte" pairs in hex, all separated by white space. We read it the way the reference
// engine does, quirks included:
//   - every token whose leading number equals the code page turns reading on, and from then on
//     every token with a ':' is a pair; the first token without ':' after a pair ends it. A code
//     page with no pairs of its own therefore takes the pairs of the next one in the file;
//   - U+002E, U+3002, U+FF0E and U+FF61 map to '.' whatever the file says before them;
//   - a part that does not parse as hex keeps the value the previous pair had.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "transform.hpp"

namespace
{

// sscanf("%x") into an int: optional sign and 0x; false when no digit is there.
bool scan_hex(const std::string& s, int* value)
{
    const char* p = s.c_str();
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    const char* q = p;
    if (*q == '+' || *q == '-')
        q++;
    auto hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    if (!hex(*q))
        return false;
    unsigned long v = std::strtoul(p, nullptr, 16);
    *value = static_cast<int>(static_cast<unsigned>(v));
    return true;
}

} // namespace

int transform_unicode_parse(std::string_view text, int code_page, transform_unicode_map* map)
{
    for (int16_t& v : map->table)
        v = -1;
    map->code_page = code_page;
    map->table[0x002e] = 0x2e;
    map->table[0x3002] = 0x2e;
    map->table[0xff0e] = 0x2e;
    map->table[0xff61] = 0x2e;
    size_t nul = text.find('\0');
    if (nul != std::string_view::npos)
        text = text.substr(0, nul);
    const char* separators = " \t\n\r";
    bool found = false, processing = false;
    int code = 0, byte = 0; // kept from pair to pair, as the reference engine's locals are
    size_t pos = 0;
    while (true) {
        pos = text.find_first_not_of(separators, pos);
        if (pos == std::string_view::npos)
            break;
        size_t stop = text.find_first_of(separators, pos);
        std::string token(text.substr(pos, stop == std::string_view::npos ? stop : stop - pos));
        pos = stop;
        if (static_cast<unsigned>(std::atol(token.c_str())) == static_cast<unsigned>(code_page))
            found = true;
        bool pair = token.find(':') != std::string::npos;
        if (found && pair) {
            processing = true;
            // strtok(":") semantics: leading colons are skipped, the first colon after the
            // code ends it, and the byte part is all the rest.
            size_t start = token.find_first_not_of(':');
            if (start != std::string::npos) {
                size_t colon = token.find(':', start);
                std::string ucode = token.substr(
                    start, colon == std::string::npos ? std::string::npos : colon - start);
                std::string rest =
                    colon == std::string::npos ? std::string() : token.substr(colon + 1);
                scan_hex(ucode, &code);
                scan_hex(rest, &byte);
                if (code >= 0 && code <= 65535)
                    map->table[code] = byte == -1 ? int16_t{-1} : static_cast<int16_t>(byte & 0xff);
            }
        }
        if (processing && !pair)
            break;
        if (pos == std::string_view::npos)
            break;
    }
    return 0;
}

int transform_unicode_load(const std::string& path, int code_page, transform_unicode_map* map,
                           std::string* error)
{
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file) {
        error->assign("cannot open the unicode map file ").append(path);
        return -1;
    }
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (text.empty()) {
        error->assign("the unicode map file ").append(path).append(" is empty");
        return -1;
    }
    return transform_unicode_parse(text, code_page, map);
}
