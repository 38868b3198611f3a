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
