// tarnwall_intake_test.cpp: the intake and the error replies in-process, on the real socket
// engine over loopback: the whole-head deadline, the exact error replies with their graceful
// close, the server socket and load-balancer count an error reply ends, the body checks, and
// the status texts and loopback test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "currenttime.hpp"
#include "e2e.hpp"
#include "inprocess.hpp"
#include "tarnwall.hpp"

namespace
{

// The configuration probe opens every descriptor the process may have; keep it small.
const bool limit_lowered = [] {
    // This runs while the binary's globals are initialised, before main and so before the first
    // SetUp can reach config_init.
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    // Only the soft limit is lowered; the hard limit read by getrlimit goes back unchanged, so no
    // privilege is needed.
    rl.rlim_cur = 256;
    return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}();

// One engine for the whole binary: Config, the state record, the logs and a listener that
// hands clients to conn_accept_cb, as start-up builds them.
struct engine_setup {
    std::string dir, log_path;
    int port = 0;
    bool ok = false;

    // Each early return leaves ok false, which the assertion at the top of SetUp turns into a
    // failure of every engine test.
    engine_setup()
    {
        char dir_template[] = "/tmp/tw_intake_XXXXXX";
        // mkdtemp replaces the X's in place, hence the writable array. When it fails, dir stays
        // empty and the destructor has nothing to remove.
        if (mkdtemp(dir_template) == nullptr)
            return;
        dir = dir_template;
        log_path = dir + "/attack.log";
        std::string conf = dir + "/tarnwall.conf";
        FILE* f = std::fopen(conf.c_str(), "w");
        if (f == nullptr)
            return;
        // Two web servers on ports that nothing serves: a request that passes is no concern
        // here, and the load balancer counts are reported.
        std::fprintf(f,
                     "listen 127.0.0.1 1\nattacklog %s\nwebserver 127.0.0.1 9\n"
                     "webserver 127.0.0.1 9\nenable_sec_upload yes\n",
                     log_path.c_str());
        // Closing flushes the text to disk; config_init opens the file by its path and would
        // otherwise find it empty or cut short.
        std::fclose(f);
        set_current_time();
        if (config_init(conf.c_str()) == -1)
            return;
        port = inprocess_server_start();
        if (port == 0)
            return;
        ok = true;
    }
    ~engine_setup()
    {
        if (!dir.empty())
            (void)std::system(("rm -rf '" + dir + "'").c_str());
    }
};

// Built by the first call, from inside the first SetUp, and destroyed at exit. A set-up that
// failed is not tried again.
engine_setup& setup()
{
    static engine_setup s;
    return s;
}

// Each test holds both ends of one loopback connection: client is the test's socket and c the
// engine's record of it. The engine is driven from within inprocess_pump, so a test changes c
// directly between pumps and then pumps until the effect shows.
class EngineTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(setup().ok);
        // Config outlives each test, so a debug setting left by an earlier one is cleared here.
        Config.enable_debug = 0;
        client = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(setup().port));
        ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a));
        // Set only after connect, which may therefore block until the handshake is done. From here
        // on recv must return EAGAIN instead of blocking, because it is called inside the pump's
        // condition.
        fcntl(client, F_SETFL, O_NONBLOCK);
        ASSERT_TRUE(inprocess_pump([&] { return find_conn() != nullptr; }));
        c = find_conn();
        // Kept separately because c->client_fd becomes 0 at the close, while tests still need the
        // number to index the slots and the records.
        fd = c->client_fd;
    }
    void TearDown() override
    {
        // Tests that close the socket themselves set client to -1; closing the old number again
        // could hit a descriptor that has since been given to something else.
        if (client >= 0)
            close(client);
        // Waits until the record is free, or else find_conn in the next SetUp could return this
        // old connection. c is null when SetUp failed before the accept.
        inprocess_pump([&] { return c == nullptr || c->client_fd == 0; });
    }
    // The record of our client: the one accepted connection.
    static conn* find_conn()
    {
        // A client_fd of 0 marks a free record. Returning the first one in use is right only while
        // a single client is connected.
        for (int i = 0; i < Config.max_fds; i++)
            if (tarnwall.conns[i].client_fd != 0)
                return &tarnwall.conns[i];
        return nullptr;
    }
    void send_text(const std::string& text)
    {
        // A failed ASSERT leaves only this helper; the calling test runs on with the failure
        // recorded.
        ASSERT_EQ(static_cast<ssize_t>(text.size()), ::send(client, text.data(), text.size(), 0));
    }
    // Reads what the proxy sends until it ends its side, pumping the engine meanwhile.
    std::string read_to_end()
    {
        std::string out;
        bool eof = false;
        // Each pass empties the socket and then lets the engine run again, so a reply larger than
        // one chunk, or written in several steps, is still gathered whole.
        inprocess_pump([&] {
            char chunk[4096];
            ssize_t n;
            while ((n = recv(client, chunk, sizeof chunk, 0)) > 0)
                out.append(chunk, static_cast<size_t>(n));
            // Zero is the proxy's orderly end and EAGAIN means nothing yet. Another error, such as
            // a reset, also ends the wait, so the caller has to judge the text it gets. If the
            // pump gives up first, eof stays false and the check below fails.
            eof = n == 0 || (n == -1 && errno != EAGAIN);
            return eof;
        });
        EXPECT_TRUE(eof) << "the proxy ended its side";
        return out;
    }
    bool closed()
    {
        return inprocess_pump([&] { return c->client_fd == 0; });
    }

    int client = -1;
    conn* c = nullptr;
    int fd = 0;
};

TEST_F(EngineTest, HeadGetsFortySecondsInAllNotPerPiece)
{
    // Taken before the first byte is sent, so that the deadline must lie between before + 40 and
    // the present time + 40, even if the clock ticks in between.
    int32_t before = get_current_time();
    send_text("GET / HTTP/1.1\r\n");
    // The request line is 16 bytes: 14 of text and the CR LF. Waiting for that length shows that
    // the piece was taken in, not merely that the connection exists.
    ASSERT_TRUE(inprocess_pump(
        [&] { return c->intake.head_deadline != 0 && c->request.buffer->length == 16; }));
    EXPECT_GE(c->intake.head_deadline, before + 40);
    EXPECT_LE(c->intake.head_deadline, get_current_time() + 40);

    // As if 38 seconds had passed: the next piece gets only what is left.
    c->intake.head_deadline = get_current_time() + 2;
    send_text("H");
    ASSERT_TRUE(inprocess_pump([&] {
        const socket_slot& slot = tarnwall.sockets->slots[fd]; // re-armed by the callback
        return c->request.buffer->length == 17 && slot.op == OP_READ && slot.status != STATUS_DONE;
    }));
    // Two seconds were left and the clock may have ticked once, so 1 or 2 remain. A deadline
    // restarted by the seventeenth byte would show about 40.
    int32_t allowed = tarnwall.sockets->slots[fd].deadline - tarnwall.sockets->now;
    EXPECT_GE(allowed, 1);
    EXPECT_LE(allowed, 2);

    // Past the deadline: the connection ends without a reply, whatever else arrives.
    c->intake.head_deadline = get_current_time();
    send_text("o");
    ASSERT_TRUE(closed());
    EXPECT_EQ("", read_to_end());
    // Clean but for the header and line tables, whose entries past their counts are never read.
    conn left = tarnwall.conns[fd];
    std::memset(static_cast<void*>(left.request.headers), 0, sizeof left.request.headers);
    std::memset(static_cast<void*>(left.reply.headers), 0, sizeof left.reply.headers);
    std::memset(left.parse_state.line_ends, 0, sizeof left.parse_state.line_ends);
    const conn zero = {};
    // The comparison covers the whole record, so a field added to conn that the close leaves set
    // fails here, before it can leak into the next connection on this descriptor.
    EXPECT_EQ(0, std::memcmp(&left, &zero, sizeof zero)) << "the record is clean";
}

// Each way a client can end the intake is counted under its own reason, and the debug line
// names the phase, the reason and the error.
TEST_F(EngineTest, ClosesAreCountedByReasonWithPhase)
{
    struct close_case {
        const char* name;
        std::string sent;
        bool expire; // the head's deadline has passed when the next byte comes
        conn_close_reason reason;
        const char* line;
    };
    // The first two cases differ only in whether a byte of a head had arrived: the same close by
    // the client is an idle end in one and a premature close in the other.
    const close_case cases[] = {
        {"closed before a byte", "",            false, CLOSE_CLIENT_IDLE_END,
         "[read-head] Closing connection: client closed between requests"  },
        {"closed inside a head", "GET / HTTP/", false, CLOSE_CLIENT_CLOSED,
         "[read-head] Closing connection: client closed prematurely"       },
        {"head too slow",        "GET / HTTP/", true,  CLOSE_HEAD_TIMEOUT,
         "[read-head] Closing connection: request head time-out, error 110"},
    };
    Config.enable_debug = 1;
    for (const close_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // From the second case on the record has been closed, so the fixture is run again for a
        // fresh client. SetUp switches debugging off, hence the line that sets it again.
        if (c->client_fd == 0) {
            TearDown();
            SetUp();
            Config.enable_debug = 1;
        }
        // The counters run on for the whole binary, so each case compares against its own starting
        // values.
        uint64_t before[CONN_CLOSE_REASON_COUNT];
        std::memcpy(before, tarnwall.closes, sizeof before);
        // Only text added after this offset is searched; a matching line from an earlier case
        // cannot satisfy this one.
        size_t log_before = e2e::read_file(setup().log_path).size();
        if (!tc.sent.empty()) {
            send_text(tc.sent);
            // The partial head must be in the request buffer before the close or the expiry, or
            // else the case could be taken for one without a byte.
            ASSERT_TRUE(inprocess_pump([&] { return c->request.buffer->length > 0; }));
        }
        if (tc.expire) {
            c->intake.head_deadline = get_current_time();
            send_text("1");
        } else {
            close(client);
            client = -1;
        }
        ASSERT_TRUE(closed());
        // All the counters are compared: the expected reason rises by one and the others must not
        // move, so a close counted twice or under two reasons fails.
        for (int r = 0; r < CONN_CLOSE_REASON_COUNT; r++)
            EXPECT_EQ(before[r] + (r == tc.reason ? 1 : 0), tarnwall.closes[r]) << "reason " << r;
        std::string added = e2e::read_file(setup().log_path).substr(log_before);
        EXPECT_NE(std::string::npos, added.find(tc.line)) << added;
    }
    Config.enable_debug = 0;
}

// One error reply: the code asked for, the configured page at that time, and the full bytes the
// client must receive.
struct reply_case {
    const char* name;
    error_reply_code code;
    const char* page;
    std::string expected;
};

TEST_F(EngineTest, ErrorRepliesByteForByteThenGracefulClose)
{
    const std::string tail = "Server: Tarnwall/3.7.5\r\nContent-Type: text/html\r\n";
    const std::string location = "Location: http://" TARNWALL_BLOCK_HOST "/firewall.htm\r\n";
    const std::string end = "Connection: close\r\n\r\n";
    const std::string page = "<p>page</p>";
    // Only the redirect carries a Location line; the other two share its remaining headers.
    const std::string r302 = "HTTP/1.1 302 Moved Temporarily\r\n" + tail + location + end;
    const std::string r503 = "HTTP/1.1 503 Service Unavailable\r\n" + tail + end;
    const std::string r404 = "HTTP/1.1 404 Not Found\r\n" + tail + end;
    const reply_case cases[] = {
        {"302 never has a body", ERROR_REPLY_REDIRECT,    "<p>page</p>", r302       },
        {"503 with page",        ERROR_REPLY_UNAVAILABLE, "<p>page</p>", r503 + page},
        {"404 with page",        ERROR_REPLY_NOT_FOUND,   "<p>page</p>", r404 + page},
        {"503 without page",     ERROR_REPLY_UNAVAILABLE, "",            r503       },
    };
    // The cases point Config.errorpage at string literals. The saved pointer and length go back
    // together at the end, so that no later code finds a literal where it expects the configured
    // page.
    char* saved_page = Config.errorpage;
    int32_t saved_length = Config.errorpage_length;
    for (const reply_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        if (c->client_fd == 0) { // a fresh client for every case after the first
            TearDown();
            SetUp();
        }
        Config.errorpage = const_cast<char*>(tc.page);
        Config.errorpage_length = static_cast<int32_t>(std::strlen(tc.page));
        // Called directly on a connection that has sent nothing: the reply does not depend on a
        // parsed request.
        conn_write_error_reply(c, tc.code);
        EXPECT_EQ(tc.expected, read_to_end());
        // The client's leftovers are still taken in after the reply, until it closes.
        EXPECT_NE(0, c->client_fd);
        // Sent after the proxy has ended its side. Closing a TCP socket with unread input can
        // reset the connection and cost the client the reply, which is why the record stays open
        // until the client closes.
        send_text("late bytes");
        close(client);
        client = -1;
        EXPECT_TRUE(closed());
    }
    Config.errorpage = saved_page;
    Config.errorpage_length = saved_length;
}

TEST_F(EngineTest, ErrorReplyEndsServerSocketAndLoadBalancerCountOnce)
{
    // pair[0] stands in for the connection to the web server; pair[1] is kept by the test to see
    // when the engine closes it.
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    // Server ids start at 1: id 2, used below, is entry 1 of the array.
    webserver_entry& w = Config.webserver[1];
    int connections = w.connections;
    // The use is started by hand and lb_counted marks it as still to be given back, the state of a
    // connection whose exchange is under way.
    loadbalancer_connect_started(tarnwall.loadbalancer, 2);
    c->server_fd = pair[0];
    c->backend_id = 2;
    c->upstream.lb_counted = 1;
    conn_write_error_reply(c, ERROR_REPLY_UNAVAILABLE);
    EXPECT_EQ(0, c->server_fd);
    char byte;
    // An end of file reads as 0, whereas a peer still open would give -1 at once because of
    // MSG_DONTWAIT. No pump has run since the call, so the close happened inside it.
    EXPECT_EQ(0, recv(pair[1], &byte, 1, MSG_DONTWAIT)) << "closed before the reply is written";
    EXPECT_EQ(connections, w.connections);
    read_to_end();
    close(client);
    client = -1;
    ASSERT_TRUE(closed());
    // The close of the client runs over the same record; were lb_counted still set, the use would
    // be given back a second time.
    EXPECT_EQ(connections, w.connections) << "reported once, not again at the close";
    EXPECT_EQ(0, w.down);
    close(pair[1]);
}

// One request body with the headers that decide how it is read; result is 0 when it passes and -1
// when it is refused.
struct body_case {
    const char* name;
    std::string headers; // after the request line
    std::string body;
    int result;
    const char* label; // nullptr: no record
};

TEST_F(EngineTest, BodyChecksOnTheBytesGiven)
{
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    const std::string multipart = "Content-Type: multipart/form-data; BOUNDARY=x\r\n";
    const std::string both = form + multipart;
    // The attack begins at offset 3000, so a check that looked at the first 2047 bytes alone would
    // see nothing but letters.
    const std::string long_sql = std::string(3000, 'a') + "' or 1=1--";
    // Builds one part including its opening boundary line; the closing "--x--" is left to each
    // case, so that one of them can omit it.
    auto part = [](const std::string& disposition, const std::string& data) {
        return "--x\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + data + "\r\n";
    };
    // Binary content has a quote followed by non-word bytes and "--" in nearly every KiB.
    const std::string binary = "\x89PNG\r\n\x1a\n\x00'\x01--\xff#" + std::string(5000, '\x7f');
    const std::string file = part("name=\"f\"; filename=\"a.png\"", binary);
    // What decides a case is often the headers: "<?php x ?>" passes in a plain form and in a field
    // without a filename, but is refused once a multipart Content-Type is present, even as the
    // second such header. In the encoded case %27 and %20 become a quote and a space, giving
    // "id=1' or 1=1--". The unfinished form is the accepted binary file without its "--x--".
    const body_case cases[] = {
        {"clean form",         form,       "a=1&b=2",              0,                                             nullptr                                                                                                                                   },
        {"SQL, decoded first", form,       "id=1%27%20or%201=1--", -1,                                            "Post SQL Attack:"                                                                                                                        },
        {"script upload",      multipart,
         part("name=f; filename=s.php",                            "<?php system($x); ?>") + "--x--",             -1,
         "Upload Webshell Attack:"},
        {"script in a field",                    multipart,            part("name=f",      "<?php x ?>") + "--x--",                           0,                                                                                                                                         nullptr},
        {"binary file part",             multipart,                       file + "--x--",                            0,                                                    nullptr                 },
        {"SQL in a field beside a file",             multipart,                       file + part("name=id",                "1' or 1=1--") + "--x--",
         -1,                                                                   "Post SQL Attack:"},
        {"form without its end",                   multipart,           file,                                 -1,                                                         "Malformed Multipart Body:"                                                                                                     },
        {"script without multipart",                  form, "<?php x ?>",0,nullptr},
        {"boundary in a later header",                   both,                      "<?php x ?>",                                                      -1,                                                                                                                      "Upload Webshell Attack:"                                                                                                                                                                                                                                                                       },
        {"past 2047 bytes",                  form,   long_sql,-1,"Post SQL Attack:"},
    };
    for (const body_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string head = "POST /f HTTP/1.1\r\nHost: a.example\r\n" + tc.headers + "\r\n";
        // The head is placed in the connection's own buffer and parsed there, without using the
        // socket. The reset drops the previous case's head, which would otherwise stay in front.
        buffer_reset(c->request.buffer);
        ASSERT_EQ(0, buffer_add(c->request.buffer, head.data(), static_cast<int>(head.size())));
        http_init_request(&c->request, c->request.buffer, &c->parse_state);
        ASSERT_EQ(HTTP_PARSE_OK, http_parse_request(&c->request, &c->parse_state));
        size_t before = e2e::read_file(setup().log_path).size();
        std::string bytes = tc.body;
        const int32_t n = static_cast<int32_t>(bytes.size());
        // This buffer only borrows the string's storage, so bytes must outlive the check and must
        // not be resized.
        const buffer whole{bytes.data(), n, n, 1, nullptr};
        // Must follow the parse and precede the piece: it prepares the check for this request, so
        // nothing carries over from the previous case.
        conn_check_body_start(c);
        EXPECT_EQ(tc.result, conn_check_body_piece(c, &whole, 0, 0, 1));
        std::string added;
        // Waits at most 200 times 2 ms, about 0.4 s, and stops as soon as the log grows. Cases
        // that expect no record skip the wait.
        for (int i = 0; i < 200 && tc.label != nullptr && added.empty(); i++) {
            usleep(2000); // the writer thread appends the record
            added = e2e::read_file(setup().log_path).substr(before);
        }
        if (tc.label != nullptr)
            EXPECT_NE(std::string::npos, added.find(tc.label)) << added;
        else
            EXPECT_EQ(before, e2e::read_file(setup().log_path).size());
    }
    // The requests were put in by hand, so no exchange is running that would end the connection;
    // it is closed here before TearDown waits for it.
    conn_close(c);
}

TEST(ConnStatus, TextsAndLoopback)
{
    EXPECT_STREQ("Success", conn_status_string(CONN_SUCCESS));
    EXPECT_STREQ("Bad HTTP Request from client", conn_status_string(CONN_BAD_REQUEST));
    EXPECT_STREQ("DNS lookup failed", conn_status_string(CONN_DNS_FAILED));
    EXPECT_STREQ("Reply head too big from server", conn_status_string(CONN_REPLY_TOO_BIG));
    // An unknown status must give an empty string and not a null pointer, which EXPECT_STREQ would
    // tell apart.
    for (int status : {12, 500, -1})
        EXPECT_STREQ("", conn_status_string(status));

    struct address_case {
        int family;
        const char* text;
        int expected;
    };
    const address_case cases[] = {
        {AF_INET,  "127.0.0.1",        1},
        {AF_INET6, "::1",              1},
        {AF_INET,  "127.0.0.2",        0},
        {AF_INET,  "0.0.0.0",          0},
        {AF_INET6, "::",               0},
        {AF_INET6, "::ffff:127.0.0.1", 0},
        {AF_UNIX,  "",                 0},
    };
    for (const address_case& tc : cases) {
        SCOPED_TRACE(tc.text);
        // Zeroed for each case, so that the AF_UNIX row, for which no address is written, is
        // refused by its family and not by leftover bytes.
        sockaddr_area a = {};
        a.sa.sa_family = static_cast<sa_family_t>(tc.family);
        if (tc.family == AF_INET)
            inet_pton(AF_INET, tc.text, &a.in.sin_addr);
        else if (tc.family == AF_INET6)
            inet_pton(AF_INET6, tc.text, &a.in6.sin6_addr);
        EXPECT_EQ(tc.expected, is_localhost(&a));
    }
}

} // namespace
