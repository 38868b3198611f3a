// realip_test.cpp: the PROXY header parser (both versions, every prefix of each valid header,
// the bounds), trusted_proxy lines and their matching, and the X-Forwarded-For walk with the
// line that goes on to the web server.
#include "realip.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "guarded_memory.hpp"

namespace
{

// The family field selects which overlapping member is read. Any family other than the two handled
// leaves the empty string, so an area that was never filled compares unequal to every address text
// in the tables.
std::string text_of(const sockaddr_area& a)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (a.sa.sa_family == AF_INET)
        inet_ntop(AF_INET, &a.in.sin_addr, text, sizeof text);
    else if (a.sa.sa_family == AF_INET6)
        inet_ntop(AF_INET6, &a.in6.sin6_addr, text, sizeof text);
    return text;
}

// Returns the port in host order. Anything that is not AF_INET6 is read through the IPv4 member,
// so the area must already hold an address of one of the two families.
int port_of(const sockaddr_area& a)
{
    return ntohs(a.sa.sa_family == AF_INET6 ? a.in6.sin6_port : a.in.sin_port);
}

sockaddr_area address(const char* text)
{
    sockaddr_area a{};
    if (inet_pton(AF_INET, text, &a.in.sin_addr) == 1) {
        a.in.sin_family = AF_INET;
    } else {
        a.in6.sin6_family = AF_INET6;
        // This has to be EXPECT: the ASSERT macros return without a value, which a function
        // returning an address cannot do.
        EXPECT_EQ(1, inet_pton(AF_INET6, text, &a.in6.sin6_addr)) << text;
    }
    return a;
}

// A version-2 header: signature, version and command byte, family byte, length, payload.
std::string v2(int ver_cmd, int family, const std::string& payload, int length = -1)
{
    // The length 12 is given because the fifth signature byte is NUL; without it the string would
    // end after four bytes.
    std::string s("\r\n\r\n\0\r\nQUIT\n", 12);
    s.push_back(static_cast<char>(ver_cmd));
    s.push_back(static_cast<char>(family));
    // The default of -1 takes the payload's own size. A given length lets the header announce more
    // than it carries: the row that passes 2000 with an empty payload must be refused from its 16
    // bytes alone.
    int n = length < 0 ? static_cast<int>(payload.size()) : length;
    // The length goes out high byte first: 2000 is 0x07d0 and is written as 0x07, 0xd0.
    s.push_back(static_cast<char>(n >> 8));
    s.push_back(static_cast<char>(n & 0xff));
    s.append(payload);
    return s;
}

// Taking ints lets the tables write values above 127, such as 0xdc, without a narrowing error, and
// a 0 is stored as a byte like the others instead of ending the string.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s.push_back(static_cast<char>(b));
    return s;
}

// 192.0.2.1:56324 to 198.51.100.2:443
const std::string tcp4_addresses = bytes({192, 0, 2, 1, 198, 51, 100, 2, 0xdc, 0x04, 0x01, 0xbb});
// 2001:db8::1 port 4000 to 2001:db8::2 port 80
const std::string tcp6_addresses =
    bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    1,    0x20, 0x01,
           0x0d, 0xb8, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0x0f, 0xa0, 0x00, 0x50});

// One input and the verdict expected for it. The fields after result are compared only when it is
// REALIP_PROXY_OK, so the other rows just fill them with 0 and nullptr.
struct proxy_case {
    const char* name;
    std::string input;
    int result;
    // Counts the header alone, not request bytes that follow it. It also bounds the prefix loop in
    // the test, so a wrong value here shows up as a wrong prefix verdict too.
    int length;         // when OK
    const char* source; // nullptr: no source (the peer stands)
    int port;
};

// "PROXY UNKNOWN " and n bytes of filler, then the CRLF: a line of 16 + n bytes.
std::string unknown_line(size_t n)
{
    std::string s = "PROXY UNKNOWN ";
    s.append(n, 'x');
    s.append("\r\n");
    return s;
}

// Rows come in pairs around the limits. 91 filler bytes make a line of 107, which is accepted, and
// 92 are refused. In version 2, 16 header bytes, 12 of addresses and 996 of padding make 1024, and
// one more byte is refused. MORE is expected only where further bytes could still complete a valid
// header; input that can no longer become one is BAD.
std::vector<proxy_case> proxy_cases()
{
    const std::string tcp4_v1 = "PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\n";
    const std::string unknown_107 = unknown_line(91);
    // In 0x21 the high half is version 2 and the low half the PROXY command; 0x11 means TCP over
    // IPv4. The rows below change one of these at a time: 0x20 is LOCAL, 0x12 is UDP, 0x11 in the
    // first place is version 1.
    std::string bad_signature = v2(0x21, 0x11, tcp4_addresses);
    // Index 4 is the NUL inside the signature. The four bytes before it still match and the rest
    // of the header is valid, so only a comparison of the whole signature refuses this input.
    bad_signature[4] = '\1';
    // clang-format 14 crashes aligning this table.
    // clang-format off
    return {
        {"v1 tcp4", tcp4_v1, REALIP_PROXY_OK, 45, "192.0.2.1", 56324},
        {"v1 tcp4, request after", tcp4_v1 + "GET / HTTP/1.0\r\n\r\n", REALIP_PROXY_OK, 45, "192.0.2.1", 56324},
        {"v1 tcp6", "PROXY TCP6 2001:db8::1 2001:db8::2 4000 80\r\n", REALIP_PROXY_OK, 44, "2001:db8::1", 4000},
        {"v1 unknown", "PROXY UNKNOWN\r\n", REALIP_PROXY_OK, 15, nullptr, 0},
        {"v1 unknown with addresses", "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", REALIP_PROXY_OK, 35, nullptr, 0},
        {"v1 longest line", unknown_107, REALIP_PROXY_OK, 107, nullptr, 0},
        {"v1 port 0 and 65535", "PROXY TCP4 1.2.3.4 5.6.7.8 0 65535\r\n", REALIP_PROXY_OK, 36, "1.2.3.4", 0},
        {"v1 truncated", "PROXY TCP4 192.0.2.1 198.51", REALIP_PROXY_MORE, 0, nullptr, 0},
        {"v1 no CRLF within 107", unknown_line(92), REALIP_PROXY_BAD, 0, nullptr, 0},
        {"v1 bad signature", "PROXZ TCP4 1.2.3.4 5.6.7.8 1 2\r\n", REALIP_PROXY_BAD, 0, nullptr, 0},
        {"v1 lower case", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", REALIP_PROXY_BAD, 0, nullptr, 0},
        {"a plain request", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", REALIP_PROXY_BAD, 0, nullptr, 0},
        {"v1 LF alone", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", REALIP_PROXY_BAD, 0, nullptr, 0},
        {"v1 tcp4 with an ipv6 address", "PROXY TCP4 2001:db8::1 1.2.3.4 1 2\r\n", REALIP_PROXY_BAD, 0, nullptr, 0},
        {"v1 tcp6 with an ipv4 address", "PROXY TCP6 1.2.3.4 2001:db8::1 1 2\r\n", REALIP_PROXY_BAD, 0, nullptr, 0},
        {"v1 port past 65535", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 80\r\n", REALIP_PROXY_BAD, 0, nullptr, 0},
        {"v1 port with a leading zero", "PROXY TCP4 1.2.3.4 5.6.7.8 080 80\r\n", REALIP_PROXY_BAD, 0, nullptr, 0},
        {"v1 double space", "PROXY TCP4 1.2.3.4  5.6.7.8 1 2\r\n", REALIP_PROXY_BAD, 0, nullptr, 0},
        {"v1 field missing", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", REALIP_PROXY_BAD, 0, nullptr, 0},
        {"v1 field too many", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n", REALIP_PROXY_BAD, 0, nullptr, 0},
        {"v1 trailing space", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \r\n", REALIP_PROXY_BAD, 0, nullptr, 0},
        {"v1 other protocol", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", REALIP_PROXY_BAD, 0, nullptr, 0},
        {"v1 control byte", std::string("PROXY UNKNOWN \0\r\n", 17), REALIP_PROXY_BAD, 0, nullptr, 0},
        {"v2 tcp4", v2(0x21, 0x11, tcp4_addresses), REALIP_PROXY_OK, 28, "192.0.2.1", 56324},
        {"v2 tcp4, request after", v2(0x21, 0x11, tcp4_addresses) + "GET / HTTP/1.0\r\n\r\n", REALIP_PROXY_OK, 28, "192.0.2.1", 56324},
        {"v2 tcp4 with TLVs", v2(0x21, 0x11, tcp4_addresses + bytes({0x04, 0, 3, 'a', 'b', 'c', 0x05, 0, 1, 'z'})), REALIP_PROXY_OK, 38, "192.0.2.1", 56324},
        {"v2 tcp6", v2(0x21, 0x21, tcp6_addresses), REALIP_PROXY_OK, 52, "2001:db8::1", 4000},
        {"v2 local", v2(0x20, 0x00, ""), REALIP_PROXY_OK, 16, nullptr, 0},
        {"v2 local with addresses", v2(0x20, 0x11, tcp4_addresses), REALIP_PROXY_OK, 28, nullptr, 0},
        {"v2 proxy, unspecified family", v2(0x21, 0x00, ""), REALIP_PROXY_OK, 16, nullptr, 0},
        {"v2 unix stream", v2(0x21, 0x31, std::string(216, '\0')), REALIP_PROXY_OK, 232, nullptr, 0},
        {"v2 longest", v2(0x21, 0x11, tcp4_addresses + std::string(996, '\0')), REALIP_PROXY_OK, 1024, "192.0.2.1", 56324},
        {"v2 past the bound", v2(0x21, 0x11, tcp4_addresses + std::string(997, '\0')), REALIP_PROXY_BAD, 0, nullptr, 0},
        {"v2 length past the bound, early", v2(0x21, 0x11, "", 2000), REALIP_PROXY_BAD, 0, nullptr, 0},
        {"v2 truncated signature", std::string("\r\n\r\n\0\r\nQU", 9), REALIP_PROXY_MORE, 0, nullptr, 0},
        {"v2 truncated addresses", v2(0x21, 0x11, tcp4_addresses).substr(0, 20), REALIP_PROXY_MORE, 0, nullptr, 0},
        {"v2 bad signature", bad_signature, REALIP_PROXY_BAD, 0, nullptr, 0},
        {"v2 version 1 in binary", v2(0x11, 0x11, tcp4_addresses), REALIP_PROXY_BAD, 0, nullptr, 0},
        {"v2 unknown command", v2(0x22, 0x11, tcp4_addresses), REALIP_PROXY_BAD, 0, nullptr, 0},
        {"v2 tcp4 too short", v2(0x21, 0x11, tcp4_addresses.substr(0, 8)), REALIP_PROXY_BAD, 0, nullptr, 0},
        {"v2 tcp6 too short", v2(0x21, 0x21, tcp6_addresses.substr(0, 20)), REALIP_PROXY_BAD, 0, nullptr, 0},
        {"v2 udp", v2(0x21, 0x12, tcp4_addresses), REALIP_PROXY_BAD, 0, nullptr, 0},
        {"v2 undefined family", v2(0x21, 0x41, tcp4_addresses), REALIP_PROXY_BAD, 0, nullptr, 0},
    };
    // clang-format on
}

TEST(RealipProxy, Headers)
{
    for (const proxy_case& tc : proxy_cases()) {
        SCOPED_TRACE(tc.name);
        guarded_memory mem(tc.input); // a read past the input crashes
        realip_proxy_header h{};
        // ASSERT, because the checks below read a header that is filled only on success. A
        // mismatch ends the whole test, and the trace names the row.
        ASSERT_EQ(tc.result, realip_proxy_parse(mem.data(), static_cast<int32_t>(mem.size()), &h));
        if (tc.result != REALIP_PROXY_OK)
            continue;
        EXPECT_EQ(tc.length, h.length);
        // The text form begins with the P of PROXY and the binary form with a carriage return, so
        // the first byte tells which version to expect.
        EXPECT_EQ(tc.input[0] == 'P' ? 1 : 2, h.version);
        // UNKNOWN, LOCAL, the unspecified family and unix sockets are valid headers without a
        // usable source, even when address bytes are present.
        EXPECT_EQ(tc.source != nullptr ? 1 : 0, h.has_source);
        if (tc.source != nullptr) {
            EXPECT_EQ(tc.source, text_of(h.source));
            EXPECT_EQ(tc.port, port_of(h.source));
        }
        // The header may come in any number of pieces: every shorter prefix asks for more.
        for (int n = 0; n < tc.length; n++) {
            // The prefix gets its own guarded copy. In the full string the rest of the header
            // would lie right behind it, and a read past n bytes would go unnoticed. The loop
            // starts at 0, so empty input must ask for more as well, and stops before tc.length,
            // where the verdict turns to OK.
            guarded_memory part(std::string_view(tc.input).substr(0, static_cast<size_t>(n)));
            ASSERT_EQ(REALIP_PROXY_MORE,
                      realip_proxy_parse(part.data(), static_cast<int32_t>(n), &h))
                << "prefix of " << n;
        }
    }
}

// Configuration lines through the reader, with the messages kept.
class Realip : public testing::Test
{
  protected:
    void SetUp() override
    {
        // Config is shared by the whole process. The fixture changes it freely and TearDown puts
        // this copy back, so tests do not see each other's lines.
        saved_ = Config;
        std::memset(Config.trusted_proxy, 0, sizeof Config.trusted_proxy);
        Config.trusted_proxy_count = 0;
        // Known values, so that the tests which parse requests do not depend on what ran before
        // them.
        Config.max_url_length = 4096;
        Config.enable_sec_method = 0;
        Config.enable_sec_overflow = 0;
        errors_ = std::tmpfile();
        config_set_error_stream(errors_);
        configerror = 0;
    }
    // The reader lets go of the stream before it is closed; in the other order it would be left
    // holding a closed FILE.
    void TearDown() override
    {
        config_set_error_stream(nullptr);
        std::fclose(errors_);
        Config = saved_;
    }
    // config_handle_line takes a pointer to writable text, so the line is copied into a buffer of
    // its own and ended with a newline and a NUL, like a line read from a file.
    void line(const std::string& text)
    {
        std::vector<char> copy(text.begin(), text.end());
        copy.push_back('\n');
        copy.push_back('\0');
        config_handle_line(copy.data());
    }
    // Returns everything written since SetUp, not only what is new. Reading until fread gives 0
    // reaches the end of the file, which C requires before the same stream may be written again
    // without a seek, so messages can be read, added to and read again.
    std::string messages()
    {
        std::fflush(errors_);
        std::rewind(errors_);
        std::string s;
        char chunk[256];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, errors_)) > 0)
            s.append(chunk, n);
        return s;
    }
    config saved_{};
    FILE* errors_ = nullptr;
};

TEST_F(Realip, TrustedProxyLines)
{
    line("trusted_proxy 10.0.0.0/8");
    line("trusted_proxy 192.0.2.7");
    line("trusted_proxy 2001:db8::/32");
    line("trusted_proxy ::ffff:172.16.0.0/108"); // an IPv4 network written as IPv6
    line("trusted_proxy 198.51.100.77/25");      // bits past the prefix are dropped
    ASSERT_EQ(0, configerror) << messages();
    ASSERT_EQ(5, Config.trusted_proxy_count);
    struct match_case {
        const char* address;
        int trusted;
    };
    constexpr match_case cases[] = {
        {"10.0.0.0",        1},
        {"10.255.1.2",      1},
        {"11.0.0.1",        0},
        {"9.255.255.255",   0},
        {"192.0.2.7",       1},
        {"192.0.2.6",       0},
        {"2001:db8:1::5",   1},
        {"2001:db9::",      0},
        {"::ffff:10.1.2.3", 1}, // a v4 peer on an IPv6 listener
        {"::ffff:11.1.2.3", 0},
        {"172.16.200.1",    1},
        {"172.32.0.1",      0},
        {"198.51.100.1",    1},
        {"198.51.100.127",  1},
        {"198.51.100.128",  0},
        {"::10.1.2.3",      0}, // IPv4-compatible is not
  // IPv4-mapped
    };
    for (const match_case& tc : cases) {
        SCOPED_TRACE(tc.address);
        sockaddr_area a = address(tc.address);
        EXPECT_EQ(tc.trusted, realip_trusted(&a));
    }
}

// With zero bits there is nothing to compare except the family: the line takes in all of IPv4 and
// must not spill over to IPv6.
TEST_F(Realip, TrustedProxyZeroBitsTakesAFamily)
{
    line("trusted_proxy 0.0.0.0/0");
    ASSERT_EQ(0, configerror);
    sockaddr_area v4 = address("203.0.113.1");
    sockaddr_area v6 = address("2001:db8::1");
    EXPECT_EQ(1, realip_trusted(&v4));
    EXPECT_EQ(0, realip_trusted(&v6));
}

TEST_F(Realip, BadTrustedProxyLines)
{
    // The rows cover a missing argument, one bit past either family's width, an empty or signed
    // count, trailing text, a short address and a host name, which is not resolved.
    const char* bad[] = {
        "trusted_proxy",
        "trusted_proxy 10.0.0.0/33",
        "trusted_proxy 2001:db8::/129",
        "trusted_proxy 10.0.0.0/",
        "trusted_proxy /8",
        "trusted_proxy 10.0.0/8",
        "trusted_proxy 10.0.0.1/8x",
        "trusted_proxy 10.0.0.1/-1",
        "trusted_proxy proxy.example",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        // Cleared for each row; otherwise the first bad line would make all later rows pass.
        configerror = 0;
        line(text);
        EXPECT_EQ(1, configerror);
    }
    EXPECT_EQ(0, Config.trusted_proxy_count);
    EXPECT_NE(std::string::npos,
              messages().find("invalid trusted_proxy 10.0.0.0/33 (ADDRESS or ADDRESS/BITS)"));
    configerror = 0;
    // The index becomes the last octet, so these are valid addresses only while
    // CONF_MAX_TRUSTED_PROXIES is at most 256. It relies on the refused lines above having used no
    // entry.
    for (int i = 0; i < CONF_MAX_TRUSTED_PROXIES; i++)
        line(std::string("trusted_proxy 10.0.0.").append(std::to_string(i)));
    EXPECT_EQ(0, configerror);
    line("trusted_proxy 10.0.1.0");
    EXPECT_EQ(1, configerror);
    EXPECT_NE(std::string::npos, messages().find("Too many trusted_proxy declarations"));
}

TEST_F(Realip, ListenOption)
{
    // The fixture does not reset the listeners, so counts and indexes are taken relative to what
    // is already there.
    int before = Config.listen_count;
    line("listen 127.0.0.1 8080 proxy_protocol");
    line("listen 127.0.0.1 8081");
    line("listen 127.0.0.1 8082 # public");
    ASSERT_EQ(0, configerror) << messages();
    ASSERT_EQ(before + 3, Config.listen_count);
    EXPECT_EQ(1, Config.listen_proxy_protocol[before]);
    EXPECT_EQ(0, Config.listen_proxy_protocol[before + 1]);
    // A # after the port starts a comment: it is neither an option nor an error.
    EXPECT_EQ(0, Config.listen_proxy_protocol[before + 2]);
    // With a hyphen the option is unknown. The whole line is refused and the count stays at before
    // + 3, rather than a listener being added without the option.
    line("listen 127.0.0.1 8083 proxy-protocol");
    EXPECT_EQ(1, configerror);
    EXPECT_EQ(before + 3, Config.listen_count);
    EXPECT_NE(std::string::npos, messages().find("unknown listen option proxy-protocol"));
}

// The walk over a request's X-Forwarded-For lines, and the line the web server then gets,
// written by http_write_request as the engine sets it up.
TEST_F(Realip, ForwardedForWalk)
{
    line("trusted_proxy 10.0.0.0/8");
    line("trusted_proxy 2001:db8::/32");
    ASSERT_EQ(0, configerror) << messages();
    Config.webserver_count = 1;
    struct walk_case {
        const char* name;
        const char* peer;
        std::string_view headers; // header lines of the request, each with its CRLF
        const char* client;       // the real client
        const char* forwarded;    // the X-Forwarded-For value the web server gets
    };
    constexpr walk_case cases[] = {
        {"untrusted peer: its line is not believed",  "203.0.113.9",
         "X-Forwarded-For: 198.51.100.7\r\n",                                                                               "203.0.113.9",  "203.0.113.9"                            },
        {"one hop",                                   "10.0.0.1",        "X-Forwarded-For: 198.51.100.7\r\n",               "198.51.100.7",
         "198.51.100.7, 10.0.0.1"                                                                                                                                                    },
        {"forged entries left of the client dropped", "10.0.0.1",
         "X-Forwarded-For: 6.6.6.6, 198.51.100.7, 10.0.0.2\r\n",                                                            "198.51.100.7",
         "198.51.100.7, 10.0.0.2, 10.0.0.1"                                                                                                                                          },
        {"lines in order",                            "10.0.0.1",
         "X-Forwarded-For: 6.6.6.6, 198.51.100.7\r\nAccept: */*\r\nx-forwarded-for: 10.0.0.2\r\n",                          "198.51.100.7", "198.51.100.7, 10.0.0.2, 10.0.0.1"       },
        {"every hop trusted",                         "10.0.0.1",        "X-Forwarded-For: 10.0.0.3,10.0.0.2\r\n",          "10.0.0.3",
         "10.0.0.3,10.0.0.2, 10.0.0.1"                                                                                                                                               },
        {"not an address ends the walk",              "10.0.0.1",
         "X-Forwarded-For: 198.51.100.7, unknown, 10.0.0.2\r\n",                                                            "10.0.0.2",     "10.0.0.2, 10.0.0.1"                     },
        {"no line",                                   "10.0.0.1",        "Accept: */*\r\n",                                 "10.0.0.1",     "10.0.0.1"                               },
        {"empty elements and blanks",                 "10.0.0.1",
         "X-Forwarded-For: 198.51.100.7 , ,\t10.0.0.2,\r\n",                                                                "198.51.100.7",
         "198.51.100.7 , ,\t10.0.0.2, 10.0.0.1"                                                                                                                                      },
        {"ipv6 hops",                                 "2001:db8::1",     "X-Forwarded-For: [2001:db9::5], 2001:db8::2\r\n",
         "2001:db9::5",                                                                                                                     "[2001:db9::5], 2001:db8::2, 2001:db8::1"},
        {"mapped peer",                               "::ffff:10.0.0.1", "X-Forwarded-For: 198.51.100.7\r\n",               "198.51.100.7",
         "198.51.100.7, ::ffff:10.0.0.1"                                                                                                                                             },
    };
    for (const walk_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string head = "GET / HTTP/1.1\r\nHost: a\r\n";
        head.append(tc.headers);
        head.append("\r\n");
        guarded_memory mem(head);
        http_request r;
        http_parse_state st;
        http_init_request(&r, mem.buf(), &st);
        ASSERT_EQ(HTTP_PARSE_OK, http_parse_request(&r, &st));
        sockaddr_area peer = address(tc.peer);
        realip_client found{};
        realip_find_client(&r, &peer, &found);
        EXPECT_EQ(tc.client, text_of(found.address));
        // These three fields carry the result of the walk to http_write_request: the first asks
        // for the rewrite, the others say in which header line and at which offset the kept part
        // begins.
        r.forwarded_rewrite = 1;
        r.forwarded_line = found.header;
        r.forwarded_offset = found.offset;
        static bufferpool pool;
        // Both variables are static so that the comma expression sets up the pool once, on the
        // first row, and the later rows reuse it.
        static bool ready = (bufferpool_init(&pool, 64, 2), true);
        (void)ready;
        buffer* out = buffer_alloc(&pool);
        ASSERT_EQ(0, http_write_request(&r, out, &peer));
        // The bytes are copied out first, because the reference to the buffer is given up on the
        // next line.
        std::string written(out->data, static_cast<size_t>(out->length));
        buffer_unref(out);
        const std::string line_start = "X-Forwarded-For: ";
        size_t at = written.find(line_start);
        ASSERT_NE(std::string::npos, at) << written;
        EXPECT_EQ(std::string::npos, written.find(line_start, at + 1)) << "one line: " << written;
        // The search above is case-sensitive and would miss a second line in lower case, which the
        // row with two lines sends.
        EXPECT_EQ(std::string::npos, written.find("x-forwarded-for")) << written;
        size_t end = written.find("\r\n", at);
        EXPECT_EQ(tc.forwarded,
                  written.substr(at + line_start.size(), end - at - line_start.size()));
    }
}

TEST_F(Realip, NoTrustedProxyBelievesNothing)
{
    // Without trusted_proxy lines even a loopback peer's header names no one.
    guarded_memory mem("GET / HTTP/1.1\r\nHost: a\r\nX-Forwarded-For: 198.51.100.7\r\n\r\n");
    http_request r;
    http_parse_state st;
    http_init_request(&r, mem.buf(), &st);
    Config.webserver_count = 1;
    ASSERT_EQ(HTTP_PARSE_OK, http_parse_request(&r, &st));
    sockaddr_area peer = address("127.0.0.1");
    realip_client found{};
    realip_find_client(&r, &peer, &found);
    EXPECT_EQ("127.0.0.1", text_of(found.address));
    // The header field is -1 when the walk takes no X-Forwarded-For line.
    EXPECT_EQ(-1, found.header);
}

TEST(RealipSameAddress, PortsIgnoredMappedEqual)
{
    sockaddr_area a = address("192.0.2.1");
    sockaddr_area b = address("::ffff:192.0.2.1");
    sockaddr_area c = address("192.0.2.2");
    // Only a gets a port, so the comparison with b differs in port and in family form and must
    // still report the same address.
    a.in.sin_port = htons(1000);
    EXPECT_EQ(1, realip_same_address(&a, &b));
    EXPECT_EQ(0, realip_same_address(&a, &c));
    // A zeroed area has no address family and must equal nothing.
    sockaddr_area none{};
    EXPECT_EQ(0, realip_same_address(&a, &none));
}

} // namespace
