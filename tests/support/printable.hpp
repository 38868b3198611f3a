// printable.hpp: bytes shown for a test message, with control bytes, backslash and bytes
// past ASCII as \xHH.
#pragma once
#include <cstdio>
#include <string>
#include <string_view>

inline std::string printable(std::string_view s)
{
    std::string r;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            r += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            r += hex;
        }
    }
    return r;
}

// The reference engine's log escaping of logdata: printable, with '"' escaped too, so that
// texts compare byte for byte.
inline std::string logdata_escaped(std::string_view s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out.append(hex);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}
