// tarnwall_metrics_test.cpp: the formatting of a status reply in pieces of one 4 KiB buffer.
// With 64 web servers neither reply fits one piece: the pieces must join into the same text
// as one large buffer gives, no section may be cut or repeated, and each family of the text
// format must keep its lines together behind its one TYPE line.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "release.hpp"
#include "status.hpp"

namespace
{

// Formats status replies without a running engine: SetUp fills the global configuration,
// connection table and metrics with known values, a test takes one snapshot of them, and pieces()
// formats it through a small or a large buffer.
struct MetricsFormat : ::testing::Test {
    sockets engine{};
    std::vector<conn> table;
    bufferpool small{};
    bufferpool large{};
    // Declared after the pools and therefore destroyed before them, while the pools they refer to
    // still exist.
    bufferpool_guard small_guard{&small};
    bufferpool_guard large_guard{&large};

    void SetUp() override
    {
        config_clear();
        Config.max_fds = 64;
        Config.webserver_count = CONF_MAX_WEBSERVERS;
        for (int i = 0; i < CONF_MAX_WEBSERVERS; i++) {
            webserver_entry* w = &Config.webserver[i];
            w->addr.in.sin_family = AF_INET;
            w->addr.in.sin_port = htons(static_cast<uint16_t>(10000 + i));
            w->addr.in.sin_addr.s_addr = htonl(0x0a000001 + static_cast<uint32_t>(i));
            // Every third server, from the first on, is down, so up and down values alternate in
            // the output and a value printed for the wrong server shows.
            w->down = i % 3 == 0 ? 1 : 0;
        }
        table.resize(64);
        std::memset(static_cast<void*>(table.data()), 0, sizeof(conn) * table.size());
        tarnwall.conns = table.data();
        // The highest descriptor, so the last valid index of the 64-entry table.
        engine.max_fd = 63;
        tarnwall.sockets = &engine;
        // A kept client connection waiting, with its kept server connection, and a busy one.
        table[10].client_fd = 10;
        // The server connection is kept in its client's record; entry 11 stays empty. Two records
        // therefore give two clients and two servers.
        table[10].server_fd = 11;
        table[10].phase = CONN_PHASE_READ_HEAD;
        table[10].intake.kept = 1;
        table[12].client_fd = 12;
        table[12].server_fd = 13;
        table[12].phase = CONN_PHASE_RELAY;
        tarnwall.metrics = {};
        // Indexed by the server's id, which starts at 1, so this is the last server; the text test
        // expects the 7 on entry 63.
        tarnwall.metrics.connect_failures[CONF_MAX_WEBSERVERS] = 7;
        // In microseconds: 3000 appears as the sum 0.003000 and falls in the bucket up to 0.005.
        metrics_observe(&tarnwall.metrics.exchange, 3000);
        bufferpool_init(&small, 4096, 2);
        bufferpool_init(&large, 1 << 20, 1);
    }
    void TearDown() override
    {
        // The table and the engine are members of the fixture and die with it, so the globals must
        // not keep pointing at them.
        tarnwall.conns = nullptr;
        tarnwall.sockets = nullptr;
        config_clear();
    }

    // The whole body, piece by piece, as the status listener writes it.
    std::string pieces(const metrics_snapshot* s, metrics_format_kind kind, bufferpool* bp,
                       int* count)
    {
        buffer* out = buffer_alloc(bp);
        std::string text;
        int32_t section = 0;
        *count = 0;
        // The bound of 1000 turns a formatter that never finishes into a failed test instead of a
        // hang. The count includes the last piece.
        for (int done = 0; !done && *count < 1000; (*count)++) {
            // Without the reset each piece would still hold the one before it, and the joined text
            // would repeat sections.
            buffer_reset(out);
            // section carries the position from call to call; the formatter moves it on, and this
            // loop only keeps it.
            done = metrics_format(s, kind, &section, out);
            EXPECT_TRUE(done || out->length > 0) << "a piece that is not the last is empty";
            text.append(out->data, static_cast<size_t>(out->length));
        }
        buffer_unref(out);
        return text;
    }
};

size_t count_of(const std::string& text, const std::string& needle)
{
    // The search resumes one byte after each match, so overlapping ones count too: ",,," holds
    // ",," twice.
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

TEST_F(MetricsFormat, PiecesJoinIntoTheWholeText)
{
    metrics_snapshot snap{};
    // Taken once and used for both buffer sizes, so a difference between the texts can come only
    // from the way they were cut.
    metrics_take_snapshot(&snap);
    EXPECT_EQ(2, snap.clients_open);
    EXPECT_EQ(2, snap.servers_open);
    EXPECT_EQ(1, snap.clients_idle);
    EXPECT_EQ(1, snap.servers_idle);
    int small_pieces = 0;
    int large_pieces = 0;
    std::string text = pieces(&snap, METRICS_TEXT, &small, &small_pieces);
    std::string whole = pieces(&snap, METRICS_TEXT, &large, &large_pieces);
    EXPECT_EQ(whole, text);
    EXPECT_EQ(1, large_pieces);
    EXPECT_LT(2, small_pieces) << "64 web servers should not fit one 4 KiB piece";
    EXPECT_EQ('\n', text.back());
    // The leading newline ties the match to the start of a line, which keeps HELP and TYPE lines
    // out of the count.
    EXPECT_EQ(64u, count_of(text, "\ntarnwall_webserver_up{"));
    for (int i = 0; i < CONF_MAX_WEBSERVERS; i++) {
        std::string labels = "{id=\"" + std::to_string(i + 1) + "\",server=\"10.0.0.";
        labels.append(std::to_string(i + 1)).append(":").append(std::to_string(10000 + i));
        labels.append("\"} ");
        std::string up = "\ntarnwall_webserver_up" + labels + (i % 3 == 0 ? "0\n" : "1\n");
        std::string failures = "\ntarnwall_webserver_connect_failures_total" + labels +
                               (i == CONF_MAX_WEBSERVERS - 1 ? "7\n" : "0\n");
        EXPECT_EQ(1u, count_of(text, up)) << up;
        EXPECT_EQ(1u, count_of(text, failures)) << failures;
    }
    EXPECT_NE(std::string::npos, text.find("tarnwall_exchange_seconds_bucket{le=\"0.005\"} 1\n"));
    EXPECT_NE(std::string::npos, text.find("tarnwall_exchange_seconds_sum 0.003000\n"));
    // Each family's samples stand between its TYPE line and the next family's.
    size_t up_type = text.find("# TYPE tarnwall_webserver_up gauge\n");
    size_t fail_type = text.find("# TYPE tarnwall_webserver_connect_failures_total counter\n");
    ASSERT_NE(std::string::npos, up_type);
    ASSERT_NE(std::string::npos, fail_type);
    // The last sample of one family must come before the next family's TYPE line, and the first
    // sample of that next family after it.
    EXPECT_LT(text.rfind("\ntarnwall_webserver_up{"), fail_type);
    EXPECT_GT(text.find("\ntarnwall_webserver_connect_failures_total{"), fail_type);
    EXPECT_EQ(1u, count_of(text, "# TYPE tarnwall_webserver_up "));
}

TEST_F(MetricsFormat, JsonPiecesJoinIntoOneObject)
{
    metrics_snapshot snap{};
    metrics_take_snapshot(&snap);
    int small_pieces = 0;
    int large_pieces = 0;
    std::string text = pieces(&snap, METRICS_JSON, &small, &small_pieces);
    EXPECT_EQ(pieces(&snap, METRICS_JSON, &large, &large_pieces), text);
    EXPECT_LT(1, small_pieces);
    EXPECT_EQ(64u, count_of(text, "{\"id\":"));
    // Doubled, trailing and leading commas are what a separator misplaced at a piece boundary
    // would leave behind.
    EXPECT_EQ(0u, count_of(text, ",,"));
    EXPECT_EQ(0u, count_of(text, ",]"));
    EXPECT_EQ(0u, count_of(text, "[,"));
    EXPECT_EQ(count_of(text, "{"), count_of(text, "}"));
    EXPECT_EQ(count_of(text, "["), count_of(text, "]"));
    // Searching backwards from position 0 can match only at the very start, so this asserts a
    // prefix. The next check does the same for the 3-byte ending.
    EXPECT_EQ(0u, text.rfind("{\"version\":", 0));
    EXPECT_EQ(text.size() - 3, text.rfind("]}\n"));
    EXPECT_NE(std::string::npos,
              text.find("\"connections\":{\"client\":2,\"server\":2,\"client_idle\":1,"
                        "\"server_idle\":1}"));
}

} // namespace
