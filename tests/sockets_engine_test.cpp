// Socket engine over real loopback TCP and real epoll: deferred delivery, reads, writes,
// connects, deadlines, accept budget, closing and the busy-loop guards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "currenttime.hpp"
#include "release.hpp"
#include "sockets.hpp"

namespace
{

struct completion {
    int kind; // 'r', 'w', 'c', 'a'
    int fd;
    int error;
    int eof;
    int pass; // engine_fixture::pass at the time of the callback
};

struct engine_fixture : ::testing::Test {
    sockets s{};
    std::vector<completion> done;
    std::vector<int> peers;    // plain client descriptors, closed by the fixture
    std::vector<int> accepted; // engine descriptors handed to the accept callback
    int pass = 0;
    int pair_lfd = 0; // listener of pair()

    void SetUp() override
    {
        Config.max_fds = 1024;
        Config.webserver_count = 1; // no resolver
        Config.listen_count = 1;
        set_current_time();
        ASSERT_EQ(0, sockets_init(&s));
    }
    void TearDown() override
    {
        for (int fd : peers)
            close(fd);
        sockets_release(&s);
    }

    void run(int passes = 1, int wait_ms = 0)
    {
        for (int i = 0; i < passes; i++) {
            pass++;
            sockets_checkevents(&s, wait_ms);
        }
    }
    // Runs passes until pred holds, at most ~2 s.
    template <class P> bool run_until(P pred)
    {
        for (int i = 0; i < 400 && !pred(); i++)
            run(1, 5);
        return pred();
    }

    static void read_cb(int fd, void* arg, buffer*, int error, int eof) noexcept
    {
        auto* f = static_cast<engine_fixture*>(arg);
        f->done.push_back({'r', fd, error, eof, f->pass});
    }
    static void write_cb(int fd, void* arg, buffer*, int error) noexcept
    {
        auto* f = static_cast<engine_fixture*>(arg);
        f->done.push_back({'w', fd, error, 0, f->pass});
    }
    static void connect_cb(int fd, void* arg, int error) noexcept
    {
        auto* f = static_cast<engine_fixture*>(arg);
        f->done.push_back({'c', fd, error, 0, f->pass});
    }
    static void accept_cb(int fd, const sockaddr_area* peer, void* arg) noexcept
    {
        auto* f = static_cast<engine_fixture*>(arg);
        EXPECT_EQ(AF_INET, peer->sa.sa_family);
        f->accepted.push_back(fd);
        f->done.push_back({'a', fd, 0, 0, f->pass});
    }

    // An engine listener on 127.0.0.1 and a free port.
    int listener(sockaddr_area* bound)
    {
        int fd = sockets_new(&s, AF_INET);
        EXPECT_GT(fd, 0);
        sockaddr_area a{};
        a.in.sin_family = AF_INET;
        a.in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, bind(fd, &a.sa, sizeof(a.in)));
        EXPECT_EQ(0, listen(fd, 128));
        socklen_t len = sizeof(*bound);
        getsockname(fd, &bound->sa, &len);
        sockets_listen(&s, fd, accept_cb, this);
        return fd;
    }
    int client(const sockaddr_area& to)
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(0, connect(fd, &to.sa, sizeof(to.in)));
        peers.push_back(fd);
        return fd;
    }
    // An accepted engine descriptor and its plain peer.
    std::pair<int, int> pair()
    {
        sockaddr_area a{};
        if (pair_lfd == 0 || s.slots[pair_lfd].op != OP_LISTEN)
            pair_lfd = listener(&a);
        else {
            socklen_t len = sizeof(a);
            getsockname(pair_lfd, &a.sa, &len);
        }
        size_t before = accepted.size();
        int peer = client(a);
        EXPECT_TRUE(run_until([&] { return accepted.size() > before; }));
        done.clear();
        return {accepted.back(), peer};
    }
    // Closes a peer with a reset instead of an orderly end.
    void reset(int fd)
    {
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        close(fd);
        std::erase(peers, fd);
    }
    size_t count(int kind) const
    {
        size_t n = 0;
        for (const completion& c : done)
            n += c.kind == kind;
        return n;
    }
};

// A buffer over test-owned memory; the engine never releases it.
struct test_buffer {
    std::vector<char> bytes;
    buffer b{};
    explicit test_buffer(int capacity, int length = 0) : bytes(capacity + 1, 'x')
    {
        b.data = bytes.data();
        b.capacity = capacity;
        b.length = length;
        b.refcount = 1;
    }
};

void send_all(int fd, const std::string& text)
{
    ASSERT_EQ(static_cast<ssize_t>(text.size()), send(fd, text.data(), text.size(), 0));
}

using EngineRead = engine_fixture;

TEST_F(EngineRead, WaitingBytesCompleteAtOnceButAreDeliveredByTheNextDrain)
{
    auto [fd, peer] = pair();
    send_all(peer, "0123456789");
    usleep(2000);
    test_buffer tb(64);
    sockets_read(&s, fd, &tb.b, read_cb, this);
    EXPECT_TRUE(done.empty()); // never inside the starting call
    EXPECT_EQ(STATUS_DONE, s.slots[fd].status);
    run();
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(0, done[0].error);
    EXPECT_EQ(0, done[0].eof);
    EXPECT_EQ(10, tb.b.length);
    EXPECT_EQ(0, tb.b.data[10]);
    EXPECT_EQ("0123456789", std::string(tb.b.data, 10));
    EXPECT_EQ(OP_NONE, s.slots[fd].op); // cleared before the callback, still registered
    EXPECT_TRUE(s.slots[fd].registered);
}

struct peer_end_case {
    const char* name;
    const char* sent; // before the peer's end
    bool rst;         // reset instead of an orderly close
    int error;
    int eof;
};
constexpr peer_end_case peer_end_cases[] = {
    {"orderly close, nothing sent", "",     false, 0,          1},
    {"orderly close after bytes",   "tail", false, 0,          1},
    {"reset",                       "",     true,  ECONNRESET, 0},
};

TEST_F(EngineRead, PeerEndsReachTheCallback)
{
    for (const peer_end_case& tc : peer_end_cases) {
        SCOPED_TRACE(tc.name);
        auto [fd, peer] = pair();
        test_buffer tb(64);
        if (*tc.sent)
            send_all(peer, tc.sent);
        if (tc.rst)
            reset(peer);
        else
            shutdown(peer, SHUT_WR);
        usleep(10000);
        // Bytes sent before the end come first; the end itself may come with them or with
        // the next read, which then brings nothing new.
        for (int reads = 0; reads < 2; reads++) {
            sockets_read(&s, fd, &tb.b, read_cb, this);
            ASSERT_TRUE(run_until([&] { return !done.empty(); }));
            ASSERT_EQ(1u, done.size());
            if (done[0].error != 0 || done[0].eof)
                break;
            done.clear();
        }
        ASSERT_EQ(1u, done.size());
        EXPECT_EQ(tc.error, done[0].error);
        EXPECT_EQ(tc.eof, done[0].eof);
        EXPECT_EQ(std::string(tc.sent), std::string(tb.b.data, tb.b.length));
        done.clear();
        sockets_close(&s, fd);
    }
}

TEST_F(EngineRead, SilentPeerParksAndLaterDataIsReadByReadinessAndDeliveredNextPass)
{
    auto [fd, peer] = pair();
    test_buffer tb(64);
    sockets_read(&s, fd, &tb.b, read_cb, this);
    EXPECT_EQ(STATUS_RECHECK, s.slots[fd].status);
    EXPECT_EQ(static_cast<uint32_t>(EPOLLIN), s.slots[fd].interest);
    run(3);
    EXPECT_TRUE(done.empty());
    EXPECT_EQ(STATUS_PARKED, s.slots[fd].status);
    send_all(peer, "late");
    ASSERT_TRUE(run_until([&] { return s.slots[fd].status == STATUS_DONE || !done.empty(); }));
    EXPECT_TRUE(done.empty()); // read by the readiness step, delivered by the next drain
    run();
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ("late", std::string(tb.b.data, tb.b.length));
}

// sockets_read_when_ready receives nothing in the starting call, even with bytes waiting, and
// yet misses none: readiness reports them, and a peer's end, at the next wait.
TEST_F(EngineRead, ReadWhenReadyWaitsForReadinessAndMissesNoBytes)
{
    auto [fd, peer] = pair();
    send_all(peer, "early");
    usleep(2000);
    test_buffer tb(64);
    sockets_read_when_ready(&s, fd, &tb.b, read_cb, this);
    EXPECT_EQ(0, tb.b.length); // no receive yet
    EXPECT_EQ(STATUS_PARKED, s.slots[fd].status);
    EXPECT_EQ(static_cast<uint32_t>(EPOLLIN), s.slots[fd].interest);
    ASSERT_TRUE(run_until([&] { return !done.empty(); }));
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(0, done[0].error);
    EXPECT_EQ("early", std::string(tb.b.data, tb.b.length));

    tb.b.length = 0;
    sockets_read_when_ready(&s, fd, &tb.b, read_cb, this);
    run(3);
    EXPECT_EQ(1u, done.size()); // a silent peer: parked
    send_all(peer, "late");
    shutdown(peer, SHUT_WR);
    ASSERT_TRUE(run_until([&] { return done.size() == 2; }));
    EXPECT_EQ("late", std::string(tb.b.data, tb.b.length));
    if (done[1].eof == 0) { // the end may come with the bytes or on its own
        tb.b.length = 0;
        sockets_read_when_ready(&s, fd, &tb.b, read_cb, this);
        ASSERT_TRUE(run_until([&] { return done.size() == 3; }));
    }
    EXPECT_EQ(1, done.back().eof);

    test_buffer full(4, 4); // no room: the error of sockets_read, from a pass
    size_t before = done.size();
    sockets_read_when_ready(&s, fd, &full.b, read_cb, this);
    EXPECT_EQ(before, done.size()); // never inside the starting call
    run();
    ASSERT_EQ(before + 1, done.size());
    EXPECT_EQ(EINVAL, done.back().error);
}

// The interest stays armed after a delivery, for the next operation; readiness that comes
// while none is pending disarms it at once instead of waking every later wait.
TEST_F(EngineRead, ReadinessWithoutOperationDisarmsTheStaleInterest)
{
    auto [fd, peer] = pair();
    test_buffer tb(64);
    sockets_read(&s, fd, &tb.b, read_cb, this);
    run(3);
    send_all(peer, "one");
    ASSERT_TRUE(run_until([&] { return !done.empty(); }));
    EXPECT_EQ(static_cast<uint32_t>(EPOLLIN), s.slots[fd].interest);
    send_all(peer, "two"); // nobody reads now
    ASSERT_TRUE(run_until([&] { return s.slots[fd].interest == 0; }));
    EXPECT_EQ(1u, done.size());
    tb.b.length = 0;
    sockets_read(&s, fd, &tb.b, read_cb, this); // the bytes are read at once all the same
    run();
    ASSERT_EQ(2u, done.size());
    EXPECT_EQ("two", std::string(tb.b.data, tb.b.length));
}

TEST_F(EngineRead, FullBufferIsReportedAsInvalidNotAsEndOfStream)
{
    auto [fd, peer] = pair();
    send_all(peer, "more");
    test_buffer tb(8, 8);
    sockets_read(&s, fd, &tb.b, read_cb, this);
    EXPECT_TRUE(done.empty());
    run();
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(EINVAL, done[0].error);
    EXPECT_EQ(0, done[0].eof);
    EXPECT_EQ(8, tb.b.length);
}

TEST_F(EngineRead, CallbackStartedReadsAreDrainedByLaterBatchesThreePerPass)
{
    auto [fd, peer] = pair();
    send_all(peer, std::string(10, 'z'));
    usleep(2000);
    struct chain {
        engine_fixture* f;
        test_buffer tb{1};
        static void cb(int fd, void* arg, buffer* b, int error, int eof) noexcept
        {
            auto* c = static_cast<chain*>(arg);
            read_cb(fd, c->f, b, error, eof);
            if (error == 0 && !eof && c->f->done.size() < 10) {
                b->length = 0;
                sockets_read(&c->f->s, fd, b, cb, c);
            }
        }
    } ch{this};
    sockets_read(&s, fd, &ch.tb.b, chain::cb, &ch);
    // Each completion re-reads one waiting byte: every pass delivers exactly three.
    auto started = std::chrono::steady_clock::now();
    for (int p = 1; p <= 3; p++) {
        run(1, 10000); // work left over and few clients: the wait must be 0 ms
        EXPECT_EQ(static_cast<size_t>(3 * p), done.size());
    }
    // A single wait honoured would take 10 s: the bound tells only that apart, whatever the load.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(9000));
}

using EngineDeadline = engine_fixture;

TEST_F(EngineDeadline, QueuedReadPastItsDeadlineTimesOutInTheDrainEvenWhenReady)
{
    auto [fd, peer] = pair();
    test_buffer tb(64);
    sockets_read_timeout(&s, fd, &tb.b, 2, read_cb, this);
    ASSERT_EQ(STATUS_RECHECK, s.slots[fd].status);
    EXPECT_EQ(s.now + 2, s.slots[fd].deadline);
    send_all(peer, "data");
    s.slots[fd].ready = 1;              // a retry would read the data
    currenttime = s.slots[fd].deadline; // not yet past it
    // Still in time: the ready read is retried and delivers the data.
    run();
    run();
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(0, done[0].error);
    done.clear();
    tb.b.length = 0;
    sockets_read_timeout(&s, fd, &tb.b, 2, read_cb, this);
    ASSERT_EQ(STATUS_RECHECK, s.slots[fd].status);
    send_all(peer, "data");
    s.slots[fd].ready = 1;
    currenttime = s.slots[fd].deadline + 1;
    run();
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(ETIMEDOUT, done[0].error);
    EXPECT_EQ(0, tb.b.length);
}

TEST_F(EngineDeadline, ParkedOperationsTimeOutOnlyInTheScanEveryFourSeconds)
{
    auto [fd, peer] = pair();
    auto [cfd, cpeer] = pair(); // a parked write alongside the read
    int small = 4096;
    setsockopt(cfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(cpeer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    test_buffer rb(64);
    test_buffer wb(8 << 20, 8 << 20);
    sockets_read_timeout(&s, fd, &rb.b, 1, read_cb, this);
    sockets_write(&s, cfd, &wb.b, write_cb, this);
    ASSERT_EQ(STATUS_RECHECK, s.slots[cfd].status);
    run();
    ASSERT_EQ(STATUS_PARKED, s.slots[fd].status);
    ASSERT_EQ(STATUS_PARKED, s.slots[cfd].status);
    currenttime = s.slots[cfd].deadline + 1;           // both past their deadline
    s.last_scan = static_cast<int32_t>(time(nullptr)); // the scan ran just now
    run();
    EXPECT_TRUE(done.empty());
    s.last_scan -= 4;
    run();
    ASSERT_EQ(2u, done.size());
    EXPECT_EQ(ETIMEDOUT, done[0].error);
    EXPECT_EQ(ETIMEDOUT, done[1].error);
    EXPECT_EQ(fd, done[0].fd); // the scan walks descriptors upward
    EXPECT_EQ(cfd, done[1].fd);
}

struct write_deadline_case {
    int length;
    int seconds;
};
constexpr write_deadline_case write_deadline_cases[] = {
    {0,     10 },
    {100,   11 },
    {10240, 130},
};

TEST_F(EngineDeadline, WriteAndConnectDeadlinesFollowTheCachedClock)
{
    auto [fd, peer] = pair();
    currenttime = 1000000;
    for (const write_deadline_case& tc : write_deadline_cases) {
        SCOPED_TRACE(tc.length);
        test_buffer wb(tc.length, tc.length);
        sockets_write(&s, fd, &wb.b, write_cb, this);
        EXPECT_EQ(1000000 + tc.seconds, s.slots[fd].deadline);
        ASSERT_TRUE(run_until([&] { return !done.empty(); }));
        EXPECT_EQ(0, done[0].error);
        done.clear();
    }
    constexpr int connect_cases[][2] = {
        {0, 80},
        {1, 80},
        {2, 10},
        {5, 10}
    };
    for (const auto& tc : connect_cases) {
        Config.webserver_count = tc[0];
        int c = sockets_new(&s, AF_INET);
        sockaddr_area to{};
        to.in.sin_family = AF_INET;
        to.in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.in.sin_port = htons(9); // whatever answers, only the deadline is looked at
        sockets_connect(&s, c, &to, connect_cb, this);
        EXPECT_EQ(1000000 + tc[1], s.slots[c].deadline) << tc[0] << " servers";
        sockets_close(&s, c);
    }
    Config.webserver_count = 1;
}

using EngineWrite = engine_fixture;

TEST_F(EngineWrite, PartialWriteResumesAtItsPositionAndReportsOnlyWhenAllIsSent)
{
    auto [fd, peer] = pair();
    constexpr int total = 32 << 20; // more than the loopback socket buffers hold
    test_buffer wb(total, total);
    for (int i = 0; i < total; i++)
        wb.bytes[i] = static_cast<char>(i * 7 + i / 251);
    sockets_write(&s, fd, &wb.b, write_cb, this);
    ASSERT_EQ(STATUS_RECHECK, s.slots[fd].status);
    EXPECT_LT(s.slots[fd].write_pos, total);
    EXPECT_EQ(static_cast<uint32_t>(EPOLLOUT), s.slots[fd].interest);
    fcntl(peer, F_SETFL, O_NONBLOCK);
    std::vector<char> got;
    got.reserve(total);
    char chunk[65536];
    for (int i = 0; i < 20000 && done.empty(); i++) {
        ssize_t n;
        while ((n = recv(peer, chunk, sizeof(chunk), 0)) > 0)
            got.insert(got.end(), chunk, chunk + n);
        run(1, 1);
    }
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(0, done[0].error);
    for (int i = 0; i < 2000 && static_cast<int>(got.size()) < total; i++) {
        ssize_t n = recv(peer, chunk, sizeof(chunk), 0);
        if (n > 0)
            got.insert(got.end(), chunk, chunk + n);
        else
            usleep(500);
    }
    ASSERT_EQ(static_cast<size_t>(total), got.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), wb.bytes.begin()));
}

// A piece written as one of several still reaches the peer once pushed, whatever the kernel
// held back; and an operation counts as waiting only while it waits for readiness.
TEST_F(EngineWrite, HeldBackPieceArrivesOncePushed)
{
    auto [fd, peer] = pair();
    test_buffer wb(100, 100);
    sockets_write_more(&s, fd, &wb.b, write_cb, this);
    EXPECT_EQ(0, sockets_waiting(&s, fd)); // finished at once; due from the next drain
    sockets_push(&s, fd);
    run(1, 1);
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(0, done[0].error);
    char chunk[200];
    pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 2000));
    EXPECT_EQ(100, recv(peer, chunk, sizeof chunk, MSG_DONTWAIT));
    EXPECT_EQ(0, s.slots[fd].more); // cleared with the slot

    test_buffer rb(64);
    sockets_read(&s, fd, &rb.b, read_cb, this);
    EXPECT_EQ(1, sockets_waiting(&s, fd)); // nothing to read: armed for readiness
    sockets_close(&s, fd);
    EXPECT_EQ(0, sockets_waiting(&s, fd));
}

TEST_F(EngineWrite, WriteToAResetPeerFailsWithoutEndingTheProcess)
{
    auto [fd, peer] = pair();
    reset(peer);
    usleep(5000);
    test_buffer wb(1 << 20, 1 << 20);
    sockets_write(&s, fd, &wb.b, write_cb, this);
    ASSERT_TRUE(run_until([&] { return !done.empty(); }));
    EXPECT_TRUE(done[0].error == EPIPE || done[0].error == ECONNRESET) << done[0].error;
}

using EngineConnect = engine_fixture;

TEST_F(EngineConnect, RefusedAndConnectedAreDeliveredFromAPass)
{
    sockaddr_area open_addr{};
    int lfd = listener(&open_addr);
    (void)lfd;
    // A port that refuses: bound once, then closed.
    int tmp = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_area closed_addr{};
    closed_addr.in.sin_family = AF_INET;
    closed_addr.in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(tmp, &closed_addr.sa, sizeof(closed_addr.in)));
    socklen_t len = sizeof(closed_addr);
    getsockname(tmp, &closed_addr.sa, &len);
    close(tmp);

    struct connect_case {
        const char* name;
        const sockaddr_area* to;
        int error;
    } cases[] = {
        {"refused",   &closed_addr, ECONNREFUSED},
        {"connected", &open_addr,   0           },
    };
    for (const connect_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        int c = sockets_new(&s, AF_INET);
        ASSERT_GT(c, 0);
        sockets_connect(&s, c, tc.to, connect_cb, this);
        EXPECT_TRUE(done.empty());
        ASSERT_TRUE(run_until([&] { return count('c') > 0; }));
        for (const completion& d : done) {
            if (d.kind == 'c') {
                EXPECT_EQ(tc.error, d.error);
            }
        }
        EXPECT_EQ(0, s.slots[c].incoming);
        done.clear();
        sockets_close(&s, c);
    }
}

using EngineAccept = engine_fixture;

struct budget_case {
    int max_incoming;
    int open; // incoming_count before the event
    size_t accepted;
};
constexpr budget_case budget_cases[] = {
    {500, 100, 80}, // ACCEPT_BUDGET_MAX
    {500, 497, 3 },
    {500, 499, 1 },
    {500, 500, 0 },
};

TEST_F(EngineAccept, OneListenerEventAcceptsWithinTheBudget)
{
    auto [kept, kept_peer] = pair(); // a real client connection, closed in the last case
    for (const budget_case& tc : budget_cases) {
        SCOPED_TRACE(tc.open);
        sockaddr_area a{};
        socklen_t len = sizeof(a);
        getsockname(pair_lfd, &a.sa, &len);
        std::vector<int> waiting;
        for (int i = 0; i < 90; i++)
            waiting.push_back(client(a));
        usleep(5000);
        s.max_incoming = tc.max_incoming;
        s.incoming_count = tc.open;
        accepted.clear();
        run(1, 50);
        EXPECT_EQ(tc.accepted, accepted.size());
        EXPECT_EQ(tc.open + static_cast<int>(tc.accepted), s.incoming_count);
        s.incoming_count = 1 + static_cast<int>(tc.accepted); // the real ones
        for (int fd : accepted)
            sockets_close(&s, fd);
        if (tc.accepted == 0) {
            // No room: the listener leaves the epoll set, or its backlog would wake every
            // wait; a closing client connection gives the interest back.
            EXPECT_EQ(ACCEPT_PAUSED_FULL, s.accept_paused);
            EXPECT_EQ(0, s.slots[pair_lfd].in_epoll);
            sockets_close(&s, kept);
            EXPECT_EQ(ACCEPT_OPEN, s.accept_paused);
            EXPECT_EQ(1, s.slots[pair_lfd].in_epoll);
        } else {
            EXPECT_EQ(1, s.slots[pair_lfd].in_epoll);
        }
        // Work off the rest of the backlog before the next case.
        s.max_incoming = 1000;
        accepted.clear();
        size_t left = waiting.size() - tc.accepted;
        EXPECT_TRUE(run_until([&] { return accepted.size() >= left; }));
        for (int fd : accepted)
            if (s.slots[fd].registered)
                sockets_close(&s, fd);
        for (int fd : waiting) {
            close(fd);
            std::erase(peers, fd);
        }
    }
}

TEST_F(EngineAccept, ReadStartedInTheAcceptCallbackIsDeliveredByTheNextPass)
{
    sockaddr_area a{};
    listener(&a);
    struct on_accept {
        engine_fixture* f;
        test_buffer tb{64};
        static void cb(int fd, const sockaddr_area*, void* arg) noexcept
        {
            auto* o = static_cast<on_accept*>(arg);
            o->f->done.push_back({'a', fd, 0, 0, o->f->pass});
            sockets_read(&o->f->s, fd, &o->tb.b, read_cb, o->f);
        }
    } oa{this};
    sockets_listen(&s, s.listeners[0], on_accept::cb, &oa);
    int peer = client(a);
    send_all(peer, "GET");
    usleep(5000);
    ASSERT_TRUE(run_until([&] { return count('r') > 0; }));
    ASSERT_EQ(2u, done.size());
    EXPECT_EQ('a', done[0].kind);
    EXPECT_EQ('r', done[1].kind);
    EXPECT_EQ(done[0].pass + 1, done[1].pass);
    EXPECT_EQ("GET", std::string(oa.tb.b.data, oa.tb.b.length));
}

TEST_F(EngineAccept, DescriptorsPastTheTablesAreClosedAtOnce)
{
    sockaddr_area a{};
    int lfd = listener(&a);
    int peer = client(a); // waits in the backlog
    // The next two descriptor numbers are taken; the one after them is past the tables.
    int probe = dup(0);
    close(probe);
    s.fd_limit = probe + 2;
    std::vector<int> fillers = {dup(0), dup(0)};
    EXPECT_EQ(-1, sockets_new(&s, AF_INET));
    int again = dup(0); // the refused socket's number is free again
    EXPECT_EQ(s.fd_limit, again);
    close(again);
    run(1, 50);
    EXPECT_TRUE(accepted.empty());
    EXPECT_EQ(ACCEPT_PAUSED_NOFDS, s.accept_paused);
    EXPECT_EQ(0, s.slots[lfd].in_epoll);
    char c;
    fcntl(peer, F_SETFL, O_NONBLOCK);
    bool closed = false;
    for (int i = 0; i < 200 && !closed; i++) {
        ssize_t n = recv(peer, &c, 1, 0);
        closed = n == 0 || (n == -1 && errno == ECONNRESET);
        usleep(1000);
    }
    EXPECT_TRUE(closed);
    for (int d : fillers)
        close(d);
    // The pause ends by itself.
    ASSERT_TRUE(run_until([&] { return s.accept_paused == ACCEPT_OPEN; }));
    EXPECT_EQ(1, s.slots[lfd].in_epoll);
    client(a);
    ASSERT_TRUE(run_until([&] { return !accepted.empty(); }));
}

TEST_F(EngineAccept, AcceptFailingWithNoDescriptorsPausesTheListener)
{
    sockaddr_area a{};
    int lfd = listener(&a);
    client(a);
    usleep(2000);
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    int probe = dup(0);
    close(probe);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(probe); // the next descriptor is refused
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    run(1, 50);
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_TRUE(accepted.empty());
    EXPECT_EQ(ACCEPT_PAUSED_NOFDS, s.accept_paused);
    EXPECT_EQ(0, s.slots[lfd].in_epoll);
    ASSERT_TRUE(run_until([&] { return !accepted.empty(); }));
    EXPECT_EQ(ACCEPT_OPEN, s.accept_paused);
}

using EngineClose = engine_fixture;

TEST_F(EngineClose, ClosingLowersMaxFdAndCountsOnlyIncoming)
{
    auto [in_fd, peer] = pair();
    int a = sockets_new(&s, AF_INET);
    int b = sockets_new(&s, AF_INET);
    int c = sockets_new(&s, AF_INET);
    ASSERT_LT(a, b);
    ASSERT_LT(b, c);
    EXPECT_EQ(c, s.max_fd);
    int incoming = s.incoming_count;
    sockets_close(&s, b);
    EXPECT_EQ(c, s.max_fd); // not the highest
    sockets_close(&s, c);
    EXPECT_EQ(a, s.max_fd); // down past the free slot of b
    EXPECT_EQ(incoming, s.incoming_count);
    sockets_close(&s, in_fd);
    EXPECT_EQ(incoming - 1, s.incoming_count);
    EXPECT_FALSE(s.slots[in_fd].registered);
}

TEST_F(EngineClose, ClosedDescriptorStillQueuedIsSkippedWithoutCallback)
{
    auto [fd, peer] = pair();
    send_all(peer, "x");
    usleep(2000);
    test_buffer tb(16);
    sockets_read(&s, fd, &tb.b, read_cb, this);
    sockets_close(&s, fd);
    run(2);
    EXPECT_TRUE(done.empty());
}

TEST_F(EngineClose, IdleDescriptorReportingHangupLeavesTheEpollSetUntilItsNextOperation)
{
    auto [fd, peer] = pair();
    test_buffer tb(16);
    EXPECT_EQ(0, s.slots[fd].in_epoll); // it joins the set only when an operation must wait
    sockets_read(&s, fd, &tb.b, read_cb, this);
    EXPECT_EQ(1, s.slots[fd].in_epoll);
    send_all(peer, "x");
    ASSERT_TRUE(run_until([&] { return !done.empty(); }));
    done.clear();
    buffer_reset(&tb.b);
    EXPECT_EQ(1, s.slots[fd].in_epoll); // idle now, with an empty mask
    reset(peer);
    run(1, 50);
    EXPECT_EQ(0, s.slots[fd].in_epoll); // would otherwise wake every wait
    EXPECT_TRUE(done.empty());
    sockets_read(&s, fd, &tb.b, read_cb, this);
    ASSERT_TRUE(run_until([&] { return !done.empty(); }));
    EXPECT_TRUE(done[0].error == ECONNRESET || done[0].eof == 1);
}

TEST_F(EngineClose, EpollFailureIsCountedAndDoesNotSpin)
{
    int real = s.epoll_fd;
    int p[2];
    ASSERT_EQ(0, pipe(p));
    s.epoll_fd = p[0]; // not an epoll instance
    run(2, 0);
    s.epoll_fd = real;
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(2u, s.epoll_errors);
    EXPECT_EQ(EINVAL, s.last_epoll_errno);
}

struct to_string_case {
    int family;
    const char* address;
    int port;
    const char* text;
};
constexpr to_string_case to_string_cases[] = {
    {AF_INET,  "192.168.1.10",  80,    "192.168.1.10:80"  },
    {AF_INET,  "0.0.0.0",       65535, "0.0.0.0:65535"    },
    {AF_INET6, "::1",           8080,  "::1:8080"         },
    {AF_INET6, "2001:db8::a:1", 443,   "2001:db8::a:1:443"},
};

TEST(SocketsToString, FormatsAddressAndPortWithoutBrackets)
{
    for (const to_string_case& tc : to_string_cases) {
        SCOPED_TRACE(tc.text);
        sockaddr_area a{};
        a.sa.sa_family = static_cast<sa_family_t>(tc.family);
        if (tc.family == AF_INET) {
            inet_pton(AF_INET, tc.address, &a.in.sin_addr);
            a.in.sin_port = htons(static_cast<uint16_t>(tc.port));
        } else {
            inet_pton(AF_INET6, tc.address, &a.in6.sin6_addr);
            a.in6.sin6_port = htons(static_cast<uint16_t>(tc.port));
        }
        EXPECT_STREQ(tc.text, sockets_to_string(&a));
    }
}

TEST(SocketsInit, TablesFollowTheConfiguration)
{
    Config.max_fds = 1024;
    Config.listen_count = 2;
    Config.webserver_count = 3;
    sockets s{};
    ASSERT_EQ(0, sockets_init(&s));
    EXPECT_EQ(1034, s.slot_count);
    EXPECT_EQ((1024 - 5 - 2 - 3) / 2, s.max_incoming);
    EXPECT_EQ(nullptr, s.dns);
    sockets_release(&s);
    Config.max_fds = 0;
    EXPECT_EQ(-1, sockets_init(&s));
}

} // namespace
