// localaddr_test.cpp: the proxy's own addresses, from specific and wildcard listeners, and
// the forms of a target that name one of them.
#include "localaddr.hpp"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

sockaddr_area address(const char* text, int port)
{
    sockaddr_area a{};
    if (inet_pton(AF_INET, text, &a.in.sin_addr) == 1) {
        a.in.sin_family = AF_INET;
        a.in.sin_port = htons(static_cast<uint16_t>(port));
    } else {
        a.in6.sin6_family = AF_INET6;
        a.in6.sin6_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(1, inet_pton(AF_INET6, text, &a.in6.sin6_addr)) << text;
    }
    return a;
}

TEST(Localaddr, ListenersAndTheTargetsThatNameThem)
{
    struct target_case {
        const char* address;
        int port;
        int own;
    };
    struct table_case {
        const char* name;
        std::vector<sockaddr_area> listen;
        int wildcard;
        std::vector<target_case> targets;
    };
    const table_case cases[] = {
        {"specific",
         {address("127.0.0.1", 8080), address("192.0.2.10", 8081)},
         0, {{"127.0.0.1", 8080, 1},
          {"::ffff:127.0.0.1", 8080, 1},
          {"192.0.2.10", 8081, 1},
          {"192.0.2.10", 8080, 0}, // another port of the same host: another service
          {"127.0.0.2", 8080, 0},
          {"::1", 8080, 0}}                                                     },
 // Every host has the loopback interface, whose address getifaddrs lists.
        {"IPv4 wildcard",
         {address("0.0.0.0", 9000)},
         1, {{"127.0.0.1", 9000, 1}, {"::ffff:127.0.0.1", 9000, 1}, {"127.0.0.1", 9001, 0}}},
        {"IPv6 wildcard takes IPv4 too",
         {address("::", 9000), address("192.0.2.10", 9002)},
         1, {{"127.0.0.1", 9000, 1}, {"192.0.2.10", 9002, 1}, {"127.0.0.1", 9002, 0}}      },
    };
    localaddr_table t{};
    for (const table_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The table is refilled, not added to: the last case's entries do not linger.
        EXPECT_EQ(0, localaddr_refresh(&t, tc.listen.data(), static_cast<int>(tc.listen.size())));
        EXPECT_EQ(tc.wildcard, t.wildcard);
        for (const target_case& target : tc.targets) {
            SCOPED_TRACE(std::string(target.address) + ":" + std::to_string(target.port));
            sockaddr_area a = address(target.address, target.port);
            EXPECT_EQ(target.own, localaddr_contains(&t, &a));
        }
    }
    const sockaddr_area none[1] = {};
    EXPECT_EQ(0, localaddr_refresh(&t, none, 0));
    sockaddr_area a = address("127.0.0.1", 9000);
    EXPECT_EQ(0, localaddr_contains(&t, &a)) << "no listener, no own address";
}

} // namespace
