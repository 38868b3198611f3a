// http_test.cpp: header table, searches, numbers, keep-alive rule, head scan and splitting.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "guarded_memory.hpp"
#include "http.hpp"

namespace
{

// Drives the header-name lookup, the bounded searches and the head parser, with much of the input
// held in guarded memory so that a read past its end crashes. http_scan_head goes first and
// records in http_parse_state where the lines end; getheaders then turns those ends into
// http_header entries, which are offsets into the same bytes. http_can_keepalive and
// http_getheader_int read such entries and need the matching data pointer beside them. The state
// has to start zeroed, and has to be carried over when a scan resumes on a longer head.
TEST(HttpHeaderTable, HashAndIds)
{
    struct hash_case {
        const char* name;
        int hash;
    };
    constexpr hash_case hashes[] = {
        {"Host",             76 },
        {"User-Agent",       1  },
        {"Proxy-Connection", 100},
        {"Authorization",    79 },
        {"ab",               0  },
        {"",                 0  },
    };
    for (const hash_case& tc : hashes) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(tc.hash, hash_header(tc.name, static_cast<int>(std::strlen(tc.name))));
    }
    struct id_case {
        const char* name;
        int id;
    };
    // An id needs the whole name, in whatever case: one byte more or less than Content-Length
    // gives 0, the answer for an unknown name. Bytes above 0x7f are negative where char is signed,
    // and still have to give 0.
    constexpr id_case ids[] = {
        {"content-length",  3},
        {"CONTENT-LENGTH",  3},
        {"Content-Length",  3},
        {"Content-Lengthx", 0},
        {"Content-Lengt",   0},
        {"Host ",           0},
        {"Te",              0},
        {"hOsT",            8},
        {"X-Forwarded-For", 0},
        {"\xff\xfe\xfd",    0},
    };
    for (const id_case& tc : ids) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(tc.id, http_get_headerid(tc.name, static_cast<int>(std::strlen(tc.name))));
    }
    // Every known name owns its slot: none is lost to a collision.
    for (int id = 1; id <= 16; id++) {
        guarded_memory name(HeaderStrings[id]);
        EXPECT_EQ(id, http_get_headerid(name.data(), static_cast<int>(name.size())))
            << HeaderStrings[id];
    }
}

TEST(HttpSearch, Offsets)
{
    guarded_memory g("ab  cAB"); // a search that runs past offset 7 crashes
    const char* d = g.data();
    EXPECT_EQ(1, findchar(d, 0, 7, 'b'));
    // findchar respects case: from offset 2 on there is only the capital B at 6.
    EXPECT_EQ(-1, findchar(d, 2, 7, 'b'));
    EXPECT_EQ(-1, findchar(d, -1, 7, 'a'));
    EXPECT_EQ(-1, findchar(d, 7, 7, 'a'));
    EXPECT_EQ(4, skipchar(d, 2, 7, ' '));
    // When nothing but the skipped character is left, skipchar answers with the end of the range,
    // not -1: 5 for this empty range, 3 for three blanks.
    EXPECT_EQ(5, skipchar(d, 5, 5, ' '));
    EXPECT_EQ(-1, skipchar(d, -1, 7, ' '));
    guarded_memory spaces("   ");
    EXPECT_EQ(3, skipchar(spaces.data(), 0, 3, ' '));
    // findstring ignores case, unlike findchar, so AB matches the ab at offset 0.
    EXPECT_EQ(0, findstring(d, 0, 7, "AB"));
    EXPECT_EQ(5, findstring(d, 1, 7, "ab")); // an offset into data, not relative to start
    // One byte is left at offset 6, too few for a two-byte match.
    EXPECT_EQ(-1, findstring(d, 6, 7, "ab"));
    EXPECT_EQ(-1, findstring(d, -3, 7, "ab"));
}

TEST(HttpGetheaderInt, ReadsLikeStrtoulWithinTheValue)
{
    struct int_case {
        const char* value;
        uint32_t expected;
    };
    // A minus sign wraps in 32 bits, so -1 reads as 4294967295, and a number too large stops at
    // that same value; the result alone cannot tell them apart. Text without digits reads as 0.
    constexpr int_case cases[] = {
        {"42",          42         },
        {"  42",        42         },
        {"12ab",        12         },
        {"-1",          4294967295u},
        {"99999999999", 4294967295u},
        {"4294967294",  4294967294u},
        {"abc",         0          },
        {"",            0          },
        {"-",           0          },
    };
    for (const int_case& tc : cases) {
        SCOPED_TRACE(tc.value);
        guarded_memory v(tc.value); // the digits end at the guard page
        http_header h{HEADER_CONTENT_LENGTH, 0, 0, 0, static_cast<uint16_t>(v.size())};
        EXPECT_EQ(tc.expected, http_getheader_int(v.data(), &h, 1, HEADER_CONTENT_LENGTH));
    }
    EXPECT_EQ(0u, http_getheader_int(nullptr, nullptr, 0, HEADER_CONTENT_LENGTH));
}

// Header lines written into text, with their table entries as offsets into it.
struct header_lines {
    // The entries hold offsets, not pointers, so they stay right when the string moves its storage
    // while growing.
    std::string text;
    http_header h[4];
    int n = 0;
    void add(int id, const char* value)
    {
        // Each offset is the text's size just before that part is appended. With Content-Length as
        // the first line, name is 0, its length 14, and the value starts at 16, past the colon and
        // the blank.
        const auto name = static_cast<uint16_t>(text.size());
        text += std::string(HeaderStrings[id]) + ": ";
        const auto at = static_cast<uint16_t>(text.size());
        text += std::string(value) + "\r\n";
        h[n++] = {static_cast<uint16_t>(id), name,
                  static_cast<uint16_t>(std::strlen(HeaderStrings[id])), at,
                  static_cast<uint16_t>(std::strlen(value))};
    }
};

TEST(HttpKeepalive, Rule)
{
    struct keepalive_case {
        const char* name;
        const char* connection; // nullptr: no such line
        const char* proxy_connection;
        int http11;
        int expected;
    };
    // Connection is asked first, then Proxy-Connection, and the version decides when neither value
    // begins with a known token. "Upgrade, close" begins with neither, so the close is not seen
    // and 1.0 gives 0; "Upgrade" on a 1.1 request falls through to the proxy line, whose close
    // gives 0.
    constexpr keepalive_case cases[] = {
        {"1.0 keep-alive", "keep-alive",          nullptr,      0, 1},
        {"1.1 default",    nullptr,               nullptr,      1, 1},
        {"1.0 default",    nullptr,               nullptr,      0, 0},
        {"1.1 close",      "Close",               nullptr,      1, 0},
        {"begins with",    "keep-alive, Upgrade", nullptr,      0, 1},
        {"neither token",  "Upgrade, close",      nullptr,      0, 0},
        {"falls to proxy", "Upgrade",             "close",      1, 0},
        {"empty value",    "",                    "keep-alive", 0, 1},
        {"short value",    "keep",                nullptr,      1, 1},
    };
    for (const keepalive_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        header_lines lines;
        if (tc.connection != nullptr)
            lines.add(HEADER_CONNECTION, tc.connection);
        if (tc.proxy_connection != nullptr)
            lines.add(HEADER_PROXY_CONNECTION, tc.proxy_connection);
        EXPECT_EQ(tc.expected, http_can_keepalive(lines.text.data(), lines.h, lines.n, tc.http11));
    }
}

// n counts the request line but not the closing empty line, so lines(101) carries 100 header
// lines.
std::string lines(int n)
{
    std::string s = "GET / HTTP/1.1\r\n";
    for (int i = 1; i < n; i++)
        s += "X-" + std::to_string(i) + ": v\r\n";
    return s + "\r\n";
}

int scan(std::string_view head, http_parse_state* st)
{
    guarded_memory g(head);
    *st = http_parse_state{};
    int32_t hs = 0, bs = 0;
    return http_scan_head(g.buf(), st, &hs, &bs);
}

TEST(HttpScanHead, LineLimitAndEnd)
{
    http_parse_state st;
    const std::string hundred = lines(101); // 100 header lines
    EXPECT_EQ(HTTP_PARSE_OK, scan(hundred, &st));
    // The empty line is not counted, yet its end is stored, so line_ends needs one entry more than
    // the highest line_count.
    EXPECT_EQ(101, st.line_count);
    EXPECT_EQ(hundred.size() - 1, st.line_ends[101]); // the empty line's, in the last entry
    EXPECT_EQ(HTTP_PARSE_TOO_BIG, scan(lines(102), &st));
    // Offsets are 16-bit: a head that does not end within its first 64 KiB is too big.
    EXPECT_EQ(HTTP_PARSE_OK,
              scan("GET / HTTP/1.1\r\nX: " + std::string(65400, 'a') + "\r\n\r\n", &st));
    EXPECT_EQ(HTTP_PARSE_TOO_BIG,
              scan("GET / HTTP/1.1\r\nX: " + std::string(65600, 'a') + "\r\n\r\n", &st));
    EXPECT_EQ(HTTP_PARSE_MORE, scan("GET / HTTP/1.1\r\n", &st));
    // All 16 bytes were looked at, so the next call can go on from there.
    EXPECT_EQ(16, st.pos);
    // A one-byte line ends the head, whatever the byte.
    EXPECT_EQ(HTTP_PARSE_OK, scan("GET / HTTP/1.1\nX\n", &st));
    EXPECT_EQ(HTTP_PARSE_OK, scan("GET / HTTP/1.1\n\n", &st));
}

TEST(HttpScanHead, ResumesAfterGrowth)
{
    const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\nBODY";
    http_parse_state st{};
    int32_t hs = 0, bs = 0;
    int rc = HTTP_PARSE_MORE;
    size_t k = 0;
    while (rc == HTTP_PARSE_MORE && k < head.size()) {
        guarded_memory g(std::string_view(head).substr(0, ++k)); // a new block each time
        rc = http_scan_head(g.buf(), &st, &hs, &bs);
        if (rc == HTTP_PARSE_MORE) {
            EXPECT_EQ(static_cast<int>(k), st.pos);
        }
    }
    EXPECT_EQ(HTTP_PARSE_OK, rc);
    // The head is complete at the line feed of its empty line, 27 bytes in, before a byte of BODY
    // is seen.
    EXPECT_EQ(head.size() - 4, k);
    EXPECT_EQ(16, hs);
    EXPECT_EQ(static_cast<int>(head.size()) - 4, bs);
}

TEST(HttpGetheaders, Splitting)
{
    guarded_memory g("GET / HTTP/1.1\r\nHost :example\r\nConnection:  close\r\n"
                     "Connection:\tclose\r\nNoColon\r\nCookie: a\r\n\r\n");
    http_parse_state st{};
    int32_t hs = 0, bs = 0;
    ASSERT_EQ(HTTP_PARSE_OK, http_scan_head(g.buf(), &st, &hs, &bs));
    http_header h[8];
    ASSERT_EQ(3, getheaders(g.data(), &st, h, 8)); // stops at the line without a colon
    auto text = [&](uint16_t at, uint16_t n) { return std::string_view(g.data() + at, n); };
    // The blank before the colon stays in the name, so the line is not taken for Host.
    EXPECT_EQ(0, h[0].id);
    EXPECT_EQ("Host ", text(h[0].name, h[0].name_len));
    EXPECT_EQ("example", text(h[0].value, h[0].value_len));
    EXPECT_EQ("close", text(h[1].value, h[1].value_len));
    EXPECT_EQ("\tclose", text(h[2].value, h[2].value_len));
    EXPECT_EQ(0, http_can_keepalive(g.data(), h + 1, 1, 1));
    EXPECT_EQ(1, http_can_keepalive(g.data(), h + 2, 1, 1)); // the tab hides the token
    // The table's capacity also ends the split, here before the third line.
    EXPECT_EQ(2, getheaders(g.data(), &st, h, 2));
}

} // namespace
