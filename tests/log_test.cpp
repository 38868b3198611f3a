// log_test.cpp: debug entries and attack records against real files, FIFOs and the real
// writer thread: formats byte for byte, the date against a full conversion, escaping, the
// shutdown drain and the flow control at 512 outstanding records.
#include "log.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "currenttime.hpp"

namespace
{

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using steady = std::chrono::steady_clock;

// The logs live until the process ends, as in the daemon; kept in static storage so the
// leak checker sees their queues and pools as reachable.
accesslog* new_accesslog()
{
    static accesslog logs[32];
    static int used = 0;
    if (used == 32)
        return nullptr;
    return &logs[used++];
}

struct temp_dir {
    std::string path;
    temp_dir()
    {
        char name[] = "/tmp/tarnwall-log-XXXXXX";
        if (mkdtemp(name) != nullptr)
            path = name;
    }
    ~temp_dir()
    {
        DIR* d = opendir(path.c_str());
        if (d == nullptr)
            return;
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                unlink((path + "/" + e->d_name).c_str());
        }
        closedir(d);
        rmdir(path.c_str());
    }
    std::string file(const char* name) const
    {
        return path + "/" + name;
    }
};

std::string read_file(const std::string& path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd == -1)
        return out;
    char chunk[65536];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        out.append(chunk, static_cast<size_t>(n));
    close(fd);
    return out;
}

sockaddr_area make_address(const char* text)
{
    sockaddr_area a{};
    if (std::strchr(text, ':') != nullptr) {
        a.in6.sin6_family = AF_INET6;
        a.in6.sin6_port = htons(8080);
        inet_pton(AF_INET6, text, &a.in6.sin6_addr);
    } else {
        a.in.sin_family = AF_INET;
        a.in.sin_port = htons(8080);
        inet_pton(AF_INET, text, &a.in.sin_addr);
    }
    return a;
}

// The date prefix as an independent full conversion prints it.
std::string full_date(int32_t t)
{
    time_t tt = t;
    tm broken{};
    localtime_r(&tt, &broken);
    char text[64];
    strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y - ", &broken);
    return text;
}

std::string print_date()
{
    char text[64];
    printDate(text);
    return text;
}

// Writer threads alive, found by the name the log gives them (sanitizers add threads of
// their own).
int writer_count()
{
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr)
        return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string comm = read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
        n += comm == "tarnwall-log\n";
    }
    closedir(d);
    return n;
}

// A detached writer leaves the task list soon after it returns; bounded.
bool writer_count_becomes(int expected)
{
    auto deadline = steady::now() + 3s;
    while (writer_count() != expected) {
        if (steady::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct tz_guard {
    std::string old;
    bool had;
    explicit tz_guard(const char* zone)
    {
        const char* v = std::getenv("TZ");
        had = v != nullptr;
        if (had)
            old = v;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~tz_guard()
    {
        if (had)
            setenv("TZ", old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

http_request make_request(std::string_view host, std::string_view url, std::string_view deny)
{
    http_request r{};
    r.host = host.data();
    r.host_len = static_cast<int32_t>(host.size());
    r.url = url.data();
    r.url_len = static_cast<int32_t>(url.size());
    r.deny_data = deny.data();
    r.deny_len = static_cast<int32_t>(deny.size());
    return r;
}

int32_t pending_of(accesslog* log)
{
    pthread_mutex_lock(&log->lock);
    int32_t n = log->pending;
    pthread_mutex_unlock(&log->lock);
    return n;
}

bool closed_of(accesslog* log)
{
    pthread_mutex_lock(&log->lock);
    bool c = log->closed != 0;
    pthread_mutex_unlock(&log->lock);
    return c;
}

// The read end of a FIFO log with the smallest pipe, so the writer blocks after a few records.
struct fifo_log {
    std::string path;
    int reader = -1;
    explicit fifo_log(const temp_dir& dir) : path(dir.file("fifo"))
    {
        if (mkfifo(path.c_str(), 0600) == 0)
            reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        if (reader != -1)
            fcntl(reader, F_SETPIPE_SZ, 4096);
    }
    ~fifo_log()
    {
        if (reader != -1)
            close(reader);
    }
    int available() const
    {
        int n = 0;
        ioctl(reader, FIONREAD, &n);
        return n;
    }
    // Reads until want bytes arrived or, with want < 0, until the writer closed; bounded.
    std::string drain(long want, std::chrono::milliseconds limit = 10s) const
    {
        std::string out;
        auto deadline = steady::now() + limit;
        char chunk[8192];
        while (want < 0 || static_cast<long>(out.size()) < want) {
            if (steady::now() > deadline)
                break;
            pollfd p{reader, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = read(reader, chunk, sizeof chunk);
            if (n == 0)
                break; // the writer's descriptor is closed
            if (n > 0)
                out.append(chunk, static_cast<size_t>(n));
        }
        return out;
    }
};

size_t count_of(const std::string& text, std::string_view needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

constexpr int32_t sample_time = 1231160649; // Mon Jan 05 13:04:09 2009 UTC

// ---------------------------------------------------------------- error log

struct entry_case {
    const char* name;
    const char* address; // nullptr: none
    bool formatted;      // errorlog_printf with "%s=%d" of text and 7, else errorlog_print
    std::string_view text;
    std::string_view expected; // after the date
};
constexpr entry_case entry_cases[] = {
    {"printf without address", nullptr,           true,  "conn",       "conn=7\n"                         },
    {"printf with IPv4",       "192.0.2.200",     true,  "conn",       "{AttackIP}:192.0.2.200\nconn=7\n" },
    {"print with IPv6",        "2001:db8::1",     false, "host",       "{AttackIP}:2001:db8::1\nhost\n"   },
    {"print IPv4-mapped",      "::ffff:10.0.0.1", false, "x",          "{AttackIP}:::ffff:10.0.0.1\nx\n"  },
    {"print raw bytes",        "10.1.2.3",        false, "a\0b\r\n"sv, "{AttackIP}:10.1.2.3\na\0b\r\n\n"sv},
    {"print nothing",          nullptr,           false, "",           "\n"                               },
};

TEST(Errorlog, EntryFormatsByteForByte)
{
    tz_guard tz("UTC0");
    temp_dir dir;
    errorlog log{};
    errorlog_init(&log, dir.file("log").c_str());
    currenttime = sample_time;
    std::string expected;
    for (const entry_case& tc : entry_cases) {
        sockaddr_area a{};
        if (tc.address != nullptr)
            a = make_address(tc.address);
        const sockaddr_area* ap = tc.address != nullptr ? &a : nullptr;
        if (tc.formatted)
            errorlog_printf(&log, ap, "%s=%d", std::string(tc.text).c_str(), 7);
        else // one byte past the length is readable but must not be logged
            errorlog_print(&log, ap, std::string(tc.text).append("!").data(),
                           static_cast<int>(tc.text.size()));
        expected += "Mon Jan 05 13:04:09 2009 - ";
        expected += tc.expected;
    }
    errorlog_close(&log);
    EXPECT_EQ(expected, read_file(dir.file("log")));
}

TEST(Errorlog, MessageCutAt255)
{
    temp_dir dir;
    errorlog log{};
    errorlog_init(&log, dir.file("log").c_str());
    const int lengths[] = {254, 255, 256, 300, 1000};
    std::string expected;
    for (int n : lengths) {
        std::string message(static_cast<size_t>(n), 'm');
        errorlog_printf(&log, nullptr, "%s", message.c_str());
        expected += print_date() + std::string(static_cast<size_t>(n < 255 ? n : 255), 'm') + "\n";
    }
    errorlog_close(&log);
    EXPECT_EQ(expected, read_file(dir.file("log")));
}

struct head_case {
    const char* name;
    std::string_view head;
    std::string_view logged;
};
// The formatter crashes aligning rows of continued strings.
// clang-format off
constexpr head_case head_cases[] = {
    {"credentials masked",
     "GET / HTTP/1.1\r\nHost: a\r\nAuthorization: Basic dXNlcjpwdw==\r\nCookie: sid=42; x=1\r\n"
     "Accept: */*\r\n\r\n",
     "GET / HTTP/1.1\r\nHost: a\r\nAuthorization: ***\r\nCookie: ***\r\nAccept: */*\r\n\r\n"},
    {"body bytes after the head never logged",
     "POST /login HTTP/1.0\r\nContent-Length: 11\r\n\r\npassword=hi",
     "POST /login HTTP/1.0\r\nContent-Length: 11\r\n\r\n"},
    {"reply cookie, any case, no blank",
     "HTTP/1.1 200 OK\r\nset-COOKIE:token=abc\r\nProxy-Authorization:\tBearer t\r\n\r\n",
     "HTTP/1.1 200 OK\r\nset-COOKIE:***\r\nProxy-Authorization:\t***\r\n\r\n"},
    {"look-alike names kept",
     "GET / HTTP/1.1\r\nX-Cookie: a\r\nCookies: b\r\nAuthorization2: c\r\nReferer: Cookie: d\r\n\r\n",
     "GET / HTTP/1.1\r\nX-Cookie: a\r\nCookies: b\r\nAuthorization2: c\r\nReferer: Cookie: d\r\n\r\n"},
    {"folded value masked, next header kept",
     "GET / HTTP/1.1\r\nCookie: a=1\r\n  b=2\r\n\tc=3\r\nHost: h\r\n\r\n",
     "GET / HTTP/1.1\r\nCookie: ***\r\n  ***\r\n\t***\r\nHost: h\r\n\r\n"},
    {"bare line feeds, empty value, space before colon",
     "GET / HTTP/1.0\nCookie:\nCookie : s\nHost: h\n\n",
     "GET / HTTP/1.0\nCookie:\nCookie : ***\nHost: h\n\n"},
    {"incomplete head",
     "GET / HTTP/1.1\r\nCookie: secret",
     "GET / HTTP/1.1\r\nCookie: ***"},
};
// clang-format on

TEST(Errorlog, HeadDumpMasksCredentials)
{
    temp_dir dir;
    errorlog log{};
    errorlog_init(&log, dir.file("log").c_str());
    sockaddr_area a = make_address("127.0.0.1");
    for (const head_case& tc : head_cases) {
        SCOPED_TRACE(tc.name);
        std::string head(tc.head);
        errorlog_print_head(&log, &a, head.data(), static_cast<int>(head.size()));
        EXPECT_EQ(tc.head, head); // the bytes forwarded stay as they are
    }
    errorlog_close(&log);
    std::string expected;
    for (const head_case& tc : head_cases)
        expected += print_date() + "{AttackIP}:127.0.0.1\n" + std::string(tc.logged) + "\n";
    EXPECT_EQ(expected, read_file(dir.file("log")));
}

TEST(Errorlog, LargestHeadWithShortCookiesLoggedWhole)
{
    std::string head = "GET / HTTP/1.1\r\n";
    std::string logged = head;
    while (head.size() + 11 < 8190) {
        head += "Cookie:a\r\n";
        logged += "Cookie:***\r\n";
    }
    head += "\r\n";
    logged += "\r\n";
    temp_dir dir;
    errorlog log{};
    errorlog_init(&log, dir.file("log").c_str());
    errorlog_print_head(&log, nullptr, head.data(), static_cast<int>(head.size()));
    errorlog_close(&log);
    EXPECT_EQ(print_date() + logged + "\n", read_file(dir.file("log")));
}

struct date_case {
    const char* zone;
    int32_t base; // an hour start in UTC, near a change where there is one
};
constexpr date_case date_cases[] = {
    {"UTC0",                1231160400                   }, // 2009-01-05 13:00 UTC
    {"Asia/Kolkata",        1616893200                   }, // UTC+5:30: local hours start at hh:30 UTC
    {"Europe/Berlin",       1616893200 - 7 * 86400 + 3600}, // near the spring change
    {"Europe/Berlin",       1616893200                   }, // 02:00 local is skipped
    {"Australia/Lord_Howe", 1617462000                   }, // half-hour daylight saving ends
};
// Seconds after base in call order; they go back in time too.
constexpr int32_t date_offsets[] = {0,    1,    59,   60, 1799,  1800,  1801, 3540,
                                    3599, 3600, 3601, -1, -1800, -3601, 7200, 86399};

TEST(Errorlog, DateMatchesFullConversion)
{
    for (const date_case& tc : date_cases) {
        tz_guard tz(tc.zone);
        for (int32_t offset : date_offsets) {
            currenttime = tc.base + offset;
            SCOPED_TRACE(std::string(tc.zone) + " +" + std::to_string(offset));
            EXPECT_EQ(full_date(currenttime), print_date());
        }
    }
    tz_guard tz("UTC0");
    currenttime = sample_time + 86400; // a second not printed before
    EXPECT_EQ("Tue Jan 06 13:04:09 2009 - ", print_date());
}

// ---------------------------------------------------------------- shared

TEST(Log, FilesCreatedWithMode0640)
{
    temp_dir dir;
    mode_t old = umask(022);
    errorlog e{};
    errorlog_init(&e, dir.file("error.log").c_str());
    errorlog_close(&e);
    accesslog* a = new_accesslog();
    ASSERT_NE(nullptr, a);
    accesslog_init(a, dir.file("attack.log").c_str());
    accesslog_close(a);
    umask(old);
    for (const char* name : {"error.log", "attack.log"}) {
        SCOPED_TRACE(name);
        struct stat st {
        };
        ASSERT_EQ(0, stat(dir.file(name).c_str(), &st));
        EXPECT_EQ(0640u, st.st_mode & 07777);
    }
}

TEST(Log, OpenFailureEndsStartWithStatus1)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    errorlog e{};
    accesslog a{};
    EXPECT_EXIT(errorlog_init(&e, "/nonexistent-tarnwall/log"), testing::ExitedWithCode(1),
                "^tarnwall ERROR: Cannot open errorlog file /nonexistent-tarnwall/log, No such "
                "file or directory\n$");
    EXPECT_EXIT(accesslog_init(&a, "/nonexistent-tarnwall/log"), testing::ExitedWithCode(1),
                "^Tarnwall ERROR: Cannot open attacklog file /nonexistent-tarnwall/log, No such "
                "file or directory\n$");
}

TEST(Log, WithoutAttacklogNothingIsWrittenNorStarted)
{
    int writers = writer_count();
    http_request r = make_request("h", "/u", "d");
    sockaddr_area a = make_address("127.0.0.1");
    errorlog_printf(nullptr, &a, "%d", 1);
    errorlog_print(nullptr, &a, "x", 1);
    errorlog_print_head(nullptr, &a, "GET / HTTP/1.0\r\n\r\n", 18);
    errorlog_close(nullptr);
    attacklog_printf(nullptr, &r, &a, "GET SQL Attack:");
    accesslog_close(nullptr);
    accesslog_init(nullptr, "/nonexistent-tarnwall/log"); // no record: nothing is opened

    errorlog e{};
    errorlog_init(&e, nullptr);
    errorlog_printf(&e, &a, "%d", 1);
    accesslog* log = new_accesslog();
    ASSERT_NE(nullptr, log);
    accesslog_init(log, nullptr);
    for (int i = 0; i < 600; i++) // past the flow-control limit: it must not wait
        attacklog_printf(log, &r, &a, "GET SQL Attack:");
    accesslog_close(log);
    EXPECT_EQ(-1, e.fd);
    EXPECT_EQ(0, log->pending);
    EXPECT_EQ(writers, writer_count());
}

// Records of the writer thread and entries of the event-loop thread share the file; each is
// one append, so the file parses as whole pieces.
TEST(Log, EntriesAndRecordsNeverInterleave)
{
    temp_dir dir;
    errorlog e{};
    errorlog_init(&e, dir.file("log").c_str());
    accesslog* log = new_accesslog();
    ASSERT_NE(nullptr, log);
    accesslog_init(log, dir.file("log").c_str());
    sockaddr_area a = make_address("198.51.100.7");
    std::string url = "/" + std::string(600, 'u');
    http_request r = make_request("h", url, "d");
    std::string message(200, 'e');
    constexpr int rounds = 2000;
    for (int i = 0; i < rounds; i++) {
        attacklog_printf(log, &r, &a, "GET SQL Attack:");
        errorlog_print(&e, &a, message.data(), static_cast<int>(message.size()));
    }
    accesslog_close(log);
    errorlog_close(&e);
    ASSERT_TRUE(closed_of(log));
    std::string date = print_date();
    std::string record =
        date + "GET SQL Attack:http://h" + url + "\n{AttackIP}:198.51.100.7\n{DenyData}:d\n";
    std::string entry = date + "{AttackIP}:198.51.100.7\n" + message + "\n";
    std::string text = read_file(dir.file("log"));
    int records = 0;
    int entries = 0;
    for (size_t pos = 0; pos < text.size();) {
        if (text.compare(pos, record.size(), record) == 0) {
            records++;
            pos += record.size();
        } else if (text.compare(pos, entry.size(), entry) == 0) {
            entries++;
            pos += entry.size();
        } else {
            FAIL() << "broken piece at " << pos;
        }
    }
    EXPECT_EQ(rounds, records);
    EXPECT_EQ(rounds, entries);
}

// A rotation moves the file while records and entries keep coming; the reopen happens in the
// middle. Every record and entry is whole in one of the two files, none is lost, and those
// written after the reopen are in the new file.
TEST(Log, ReopenAfterMoveLosesNothing)
{
    temp_dir dir;
    const std::string path = dir.file("log"); // both logs keep the pointer, as Config's
    errorlog e{};
    errorlog_init(&e, path.c_str());
    accesslog* log = new_accesslog();
    ASSERT_NE(nullptr, log);
    accesslog_init(log, path.c_str());
    sockaddr_area a = make_address("198.51.100.7");
    http_request r = make_request("h", "/moved", "d");
    constexpr int rounds = 1000;
    for (int i = 0; i < rounds; i++) {
        if (i == rounds / 2) {
            ASSERT_EQ(0, rename(dir.file("log").c_str(), dir.file("log.1").c_str()));
            EXPECT_EQ(0, errorlog_reopen(&e));
            EXPECT_EQ(0, accesslog_reopen(log));
        }
        attacklog_printf(log, &r, &a, "GET SQL Attack:");
        errorlog_printf(&e, nullptr, "entry %d.", i);
    }
    r = make_request("h", "/after", "d");
    attacklog_printf(log, &r, &a, "GET SQL Attack:");
    accesslog_close(log);
    errorlog_close(&e);
    std::string old_text = read_file(dir.file("log.1"));
    std::string new_text = read_file(dir.file("log"));
    EXPECT_EQ(static_cast<size_t>(rounds),
              count_of(old_text, "http://h/moved\n") + count_of(new_text, "http://h/moved\n"));
    EXPECT_EQ(1u, count_of(new_text, "http://h/after\n"));
    EXPECT_EQ(0u, count_of(old_text, "http://h/after\n"));
    for (int i = 0; i < rounds; i++) {
        std::string entry = " - entry " + std::to_string(i) + ".\n";
        // The entries are written by this thread: before the reopen in the old file only.
        EXPECT_EQ(1u, count_of(i < rounds / 2 ? old_text : new_text, entry)) << i;
    }
    struct stat st {
    };
    ASSERT_EQ(0, stat(dir.file("log").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);
}

TEST(Log, ReopenFailureKeepsTheOldFile)
{
    temp_dir dir;
    std::string sub = dir.file("sub");
    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    std::string path = sub + "/log";
    errorlog e{};
    errorlog_init(&e, path.c_str());
    ASSERT_EQ(0, rename(path.c_str(), dir.file("kept").c_str()));
    ASSERT_EQ(0, rmdir(sub.c_str())); // the folder is gone: no file can be made there
    EXPECT_EQ(-1, errorlog_reopen(&e));
    EXPECT_EQ(ENOENT, errno);
    errorlog_printf(&e, nullptr, "still here");
    errorlog_close(&e);
    EXPECT_NE(std::string::npos, read_file(dir.file("kept")).find("still here\n"));
}

// ---------------------------------------------------------------- attack log

struct record_case {
    const char* name;
    std::string_view host, url, deny;
    const char* address;       // nullptr: none
    std::string_view expected; // after the date
};
constexpr record_case record_cases[] = {
    {"host and URL",                              "www.example.com", "/a.php?id=1'or'1",           "'or'1",       "203.0.113.9",
     "GET SQL Attack:http://www.example.com/a.php?id=1'or'1\n{AttackIP}:203.0.113.9\n"
     "{DenyData}:'or'1\n"                                                                                                                                     },
    {"no host",                                   "",                "/x",                         "<script>",    "2001:db8::2",
     "GET SQL Attack:http:///x\n{AttackIP}:2001:db8::2\n{DenyData}:<script>\n"                                                                                },
    {"no address",                                "h",               "/x",                         "dropped",     nullptr,       "GET SQL Attack:http://h/x\n"},
    {"no deny data",                              "h",               "/x",                         "",            "10.0.0.1",
     "GET SQL Attack:http://h/x\n{AttackIP}:10.0.0.1\n{DenyData}:\n"                                                                                          },
    {"forged line in URL",                        "h",               "/a\r\n{AttackIP}:6.6.6.6\n", "",            "10.0.0.1",
     "GET SQL Attack:http://h/a\\x0D\\x0A{AttackIP}:6.6.6.6\\x0A\n{AttackIP}:10.0.0.1\n"
     "{DenyData}:\n"                                                                                                                                          },
    {"controls, DEL, backslash; high bytes kept", "h\tx",            "/\x7f\\x41\xc3\xa9",         "\0a\x1f b"sv,
     "10.0.0.1",                                                                                                                 "GET SQL Attack:http://h\\x09x/\\x7F\\x5Cx41\xc3\xa9\n{AttackIP}:10.0.0.1\n"
     "{DenyData}:\\x00a\\x1F b\n"                                                                                                             },
};

TEST(Accesslog, RecordFormatsAndEscaping)
{
    temp_dir dir;
    accesslog* log = new_accesslog();
    ASSERT_NE(nullptr, log);
    accesslog_init(log, dir.file("log").c_str());
    std::string expected;
    for (const record_case& tc : record_cases) {
        http_request r = make_request(tc.host, tc.url, tc.deny);
        sockaddr_area a{};
        if (tc.address != nullptr)
            a = make_address(tc.address);
        attacklog_printf(log, &r, tc.address != nullptr ? &a : nullptr, "GET SQL Attack:");
        expected += print_date() + std::string(tc.expected);
    }
    attacklog_printf(log, nullptr, nullptr, "GET SQL Attack:"); // no request: nothing
    accesslog_close(log);
    EXPECT_EQ(expected, read_file(dir.file("log")));
}

TEST(Accesslog, LongRecordsWrittenWhole)
{
    temp_dir dir;
    accesslog* log = new_accesslog();
    ASSERT_NE(nullptr, log);
    accesslog_init(log, dir.file("log").c_str());
    sockaddr_area a = make_address("10.0.0.1");
    // Around the pool's 512 bytes and the old 4096 limit, and far past it once escaped.
    const int url_lengths[] = {300, 480, 3950, 3960, 3970, 5000, 20000};
    std::string expected;
    for (int n : url_lengths) {
        std::string url(static_cast<size_t>(n) + 1, 'u');
        url[0] = '/';
        std::string deny(static_cast<size_t>(n / 2), '\n');
        http_request r = make_request("h", url, deny);
        attacklog_printf(log, &r, &a, "Cookie SQL Attack:");
        std::string escaped;
        for (size_t i = 0; i < deny.size(); i++)
            escaped += "\\x0A";
        expected += print_date() + "Cookie SQL Attack:http://h" + url +
                    "\n{AttackIP}:10.0.0.1\n{DenyData}:" + escaped + "\n";
    }
    accesslog_close(log);
    EXPECT_EQ(0, log->pending);
    EXPECT_EQ(expected, read_file(dir.file("log")));
}

TEST(Accesslog, CloseWritesQueuedRecordsAndEndsWriter)
{
    temp_dir dir;
    int writers = writer_count();
    accesslog* log = new_accesslog();
    ASSERT_NE(nullptr, log);
    accesslog_init(log, dir.file("log").c_str());
    EXPECT_EQ(writers + 1, writer_count());
    http_request r = make_request("h", "/queued", "d");
    sockaddr_area a = make_address("10.0.0.1");
    for (int i = 0; i < 400; i++)
        attacklog_printf(log, &r, &a, "GET SQL Attack:");
    accesslog_close(log);
    EXPECT_TRUE(closed_of(log)); // the writer finished inside the one-second bound
    EXPECT_EQ(400u, count_of(read_file(dir.file("log")), "{DenyData}:d\n"));
    EXPECT_TRUE(writer_count_becomes(writers));
    attacklog_printf(log, &r, &a, "GET SQL Attack:"); // after close: ignored, never waits
    EXPECT_EQ(0, pending_of(log));
}

// The access log's line byte for byte, but for the time, whose form LogIsoTime covers: every
// key in its place, null where a value is missing, addresses and numbers at their edges.
struct exchange_case {
    const char* name;
    const char* client;
    const char* real;      // nullptr: the peer
    const char* webserver; // nullptr: none chosen
    std::string_view id;
    const char* host;
    int32_t port;
    std::string_view url;
    int32_t status;
    uint64_t bytes_in, bytes_out;
    int64_t ttfb_us, total_us;
    exchange_action action;
    std::string_view rest; // the line after its time
};
const exchange_case exchange_cases[] = {
    {"a forwarded exchange",              "192.0.2.10",      nullptr,      "127.0.0.1", "7a68f023d523614342dda9882b4775b6",
     "www.example.com",                                                                                                             8080, "/a?user=x&password=pw&q=1", 200, 357, 340, 996,   1012,
     EXCHANGE_FORWARDED,                                                                                                                                                                                                   R"(","request_id":"7a68f023d523614342dda9882b4775b6","client":"192.0.2.10","real_client":"192.0.2.10","method":"GET","host":"www.example.com:8080","path":"/a?user=x&password=***&q=1","status":200,"bytes_in":357,"bytes_out":340,"webserver":"127.0.0.1:8080","ttfb_ms":0.996,"total_ms":1.012,"action":"forwarded"})"
     "\n"},
    {"nulls, IPv6, the largest numbers",  "2001:db8::1",     "0.0.0.0",    nullptr,     "",                                 "h",    80,   "/",                         0,
     UINT64_MAX,                                                                                                                                                                 0,   -1,    1234567890, EXCHANGE_BLOCKED,
     R"(","request_id":null,"client":"2001:db8::1","real_client":"0.0.0.0","method":"GET","host":"h","path":"/","status":null,"bytes_in":18446744073709551615,"bytes_out":0,"webserver":null,"ttfb_ms":null,"total_ms":1234567.890,"action":"blocked"})"
     "\n"                        },
    {"a received id and bytes to escape", "255.255.255.255", "10.20.30.4", "::1",       "a\"b\\c",                          "x\"y",
     65535,                                                                                                                               "/\x01\xc3\xa9\xff?t=\"",    404, 9,   10,  0,     999,        EXCHANGE_LOGGED,
     R"(","request_id":"a\"b\\c","client":"255.255.255.255","real_client":"10.20.30.4","method":"GET","host":"x\"y:65535","path":"/\u0001)"
     "\xc3\xa9"
     R"(\u00ff?t=\"","status":404,"bytes_in":9,"bytes_out":10,"webserver":"[::1]:8080","ttfb_ms":0.000,"total_ms":0.999,"action":"logged"})"
     "\n"                        },
    {"an error",                          "9.99.100.1",      nullptr,      "10.0.0.2",  "id",                               "h",    1,    "/e",                        502, 100, 99,  10000, 10001,
     EXCHANGE_ERROR,                                                                                                                                                                                                       R"(","request_id":"id","client":"9.99.100.1","real_client":"9.99.100.1","method":"GET","host":"h:1","path":"/e","status":502,"bytes_in":100,"bytes_out":99,"webserver":"10.0.0.2:8080","ttfb_ms":10.000,"total_ms":10.001,"action":"error"})"
     "\n"    },
 // No method, host or URL: a head that did not parse.
    {"a head that did not parse",         "127.0.0.1",       nullptr,      nullptr,     "id",                               "",     0,    "",                          400, 7,   0,   -1,    5,
     EXCHANGE_ERROR,                                                                                                                                                                                                       R"(","request_id":"id","client":"127.0.0.1","real_client":"127.0.0.1","method":"","host":"","path":"","status":400,"bytes_in":7,"bytes_out":0,"webserver":null,"ttfb_ms":null,"total_ms":0.005,"action":"error"})"
     "\n"    },
};

TEST(Batchlog, ExchangeLinesByteForByte)
{
    config_clear(); // the built-in credential names
    temp_dir dir;
    accesslog* log = new_accesslog();
    ASSERT_NE(nullptr, log);
    accesslog_init_batched(log, dir.file("access").c_str(), "accesslog");
    for (const exchange_case& tc : exchange_cases) {
        http_request r{};
        if (!tc.url.empty()) {
            r.method = "GET";
            r.method_len = 3;
            r.url = tc.url.data();
            r.url_len = static_cast<int32_t>(tc.url.size());
        }
        if (tc.host[0] != 0) {
            r.host = tc.host;
            r.host_len = static_cast<int32_t>(std::strlen(tc.host));
        }
        r.port = tc.port;
        sockaddr_area client = make_address(tc.client);
        sockaddr_area real{};
        sockaddr_area server{};
        exchange_record e{};
        e.request = &r;
        e.client = &client;
        if (tc.real != nullptr) {
            real = make_address(tc.real);
            e.real_client = &real;
        }
        if (tc.webserver != nullptr) {
            server = make_address(tc.webserver);
            e.webserver = &server;
        }
        e.request_id = tc.id.data();
        e.request_id_len = static_cast<int32_t>(tc.id.size());
        e.status = tc.status;
        e.bytes_in = tc.bytes_in;
        e.bytes_out = tc.bytes_out;
        e.ttfb_us = tc.ttfb_us;
        e.total_us = tc.total_us;
        e.action = tc.action;
        accesslog_write_exchange(log, &e);
    }
    accesslog_close(log);
    std::string text = read_file(dir.file("access"));
    size_t pos = 0;
    for (const exchange_case& tc : exchange_cases) {
        SCOPED_TRACE(tc.name);
        const std::string head = "{\"time\":\"";
        ASSERT_EQ(head, text.substr(pos, head.size()));
        pos += head.size() + 29; // 2026-12-21T06:55:01.123+00:00
        ASSERT_EQ(tc.rest, text.substr(pos, tc.rest.size()));
        pos += tc.rest.size();
    }
    EXPECT_EQ(text.size(), pos);
}

// Short values are checked for escapes in the loads that copy them, in steps of sixteen, eight
// and four bytes that overlap: a byte to escape at every place of every length up to past the
// longest that is copied so must show, and the plain bytes around it stay as they were.
TEST(Batchlog, ExchangeValuesEscapedAtEveryPlace)
{
    temp_dir dir;
    accesslog* log = new_accesslog();
    ASSERT_NE(nullptr, log);
    accesslog_init_batched(log, dir.file("access").c_str(), "accesslog");
    sockaddr_area client = make_address("192.0.2.1");
    std::vector<std::string> hosts;
    for (size_t n = 1; n <= 70; n++) {
        for (size_t at = 0; at < n; at++) {
            std::string host(n, 'h');
            host[at] = at % 2 == 0 ? '"' : '\x7f';
            hosts.push_back(host);
        }
    }
    for (const std::string& host : hosts) {
        http_request r{};
        r.host = host.data();
        r.host_len = static_cast<int32_t>(host.size());
        r.url = host.data(); // the path's own check, on the same bytes
        r.url_len = r.host_len;
        exchange_record e{};
        e.request = &r;
        e.client = &client;
        accesslog_write_exchange(log, &e);
    }
    accesslog_close(log);
    std::istringstream lines(read_file(dir.file("access")));
    std::string line;
    for (const std::string& host : hosts) {
        ASSERT_TRUE(std::getline(lines, line));
        std::string shown = host;
        const size_t at = shown.find_first_of("\"\x7f");
        shown.replace(at, 1, shown[at] == '"' ? "\\\"" : "\\u007f");
        EXPECT_NE(std::string::npos,
                  line.find("\"host\":\"" + shown + "\",\"path\":\"" + shown + "\""))
            << line;
    }
    EXPECT_FALSE(std::getline(lines, line));
}

// The writer is stuck on a FIFO nobody reads: close gives up after its one-second bound, and
// once the reader drains, every record queued before the end marker arrives, then the end.
TEST(Accesslog, CloseBoundedWhileWriterStuck)
{
    temp_dir dir;
    fifo_log fifo(dir);
    ASSERT_NE(-1, fifo.reader);
    accesslog* log = new_accesslog();
    ASSERT_NE(nullptr, log);
    accesslog_init(log, fifo.path.c_str());
    sockaddr_area a = make_address("10.0.0.1");
    constexpr int records = 200;
    char url[32];
    std::string expected;
    for (int i = 0; i < records; i++) {
        std::snprintf(url, sizeof url, "/n/%04d", i);
        http_request r = make_request("h", url, "d");
        attacklog_printf(log, &r, &a, "GET SQL Attack:");
        expected += print_date() + "GET SQL Attack:http://h" + url +
                    "\n{AttackIP}:10.0.0.1\n{DenyData}:d\n";
    }
    auto start = steady::now();
    accesslog_close(log);
    auto waited = steady::now() - start;
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 5s); // without its bound close would never return: the reader drains later
    EXPECT_FALSE(closed_of(log));
    EXPECT_EQ(expected, fifo.drain(-1)); // ends at the writer's close, not at the time bound
    // The reader sees the end of the file when the writer closes it; the writer marks the log
    // closed just after, under its lock.
    auto marked = steady::now();
    while (!closed_of(log) && steady::now() - marked < 2s)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(closed_of(log));
}

TEST(Accesslog, FlowControlWaitsAt512Outstanding)
{
    temp_dir dir;
    fifo_log fifo(dir);
    ASSERT_NE(-1, fifo.reader);
    accesslog* log = new_accesslog();
    ASSERT_NE(nullptr, log);
    accesslog_init(log, fifo.path.c_str());
    constexpr int records = 700;
    std::string first = print_date(); // before the producer owns the date cache
    int record_size = static_cast<int>(
        (first + "GET SQL Attack:http://h/n/0000\n{AttackIP}:10.0.0.1\n{DenyData}:d\n").size());
    std::atomic<int> done{0};
    std::thread producer([&] {
        sockaddr_area a = make_address("10.0.0.1");
        char url[32];
        for (int i = 0; i < records; i++) {
            std::snprintf(url, sizeof url, "/n/%04d", i);
            http_request r = make_request("h", url, "d");
            attacklog_printf(log, &r, &a, "GET SQL Attack:");
            done.store(i + 1);
        }
    });
    auto deadline = steady::now() + 5s;
    int32_t pending = 0;
    while ((pending = pending_of(log)) < 512 && steady::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(512, pending) << "the writer never blocked";
    std::this_thread::sleep_for(50ms); // the producer would run on if it did not wait
    // Every call returned is either in the pipe or outstanding; the next one waits.
    EXPECT_EQ(512, pending_of(log));
    EXPECT_EQ(fifo.available() / record_size + 512, done.load());
    EXPECT_LT(done.load(), records);

    std::string text = fifo.drain(static_cast<long>(records) * record_size);
    producer.join();
    accesslog_close(log);
    text += fifo.drain(-1, 2s);
    ASSERT_EQ(static_cast<size_t>(records) * record_size, text.size());
    char url[32];
    for (int i = 0; i < records; i++) { // in order, none lost
        std::snprintf(url, sizeof url, "http://h/n/%04d\n", i);
        ASSERT_EQ(0, text.compare(static_cast<size_t>(i) * record_size + first.size() + 15,
                                  std::strlen(url), url))
            << i;
    }
}

// ---------------------------------------------------------------- deny data and masks

// A subject as a check leaves it: raw is what came in, the text its URL-decoded copy (or raw
// itself when the check reads it undecoded), and the match the first occurrence of match in
// the text.
struct subject {
    std::string raw;
    std::string text;
    http_request r;
};

subject make_subject(deny_subject_kind kind, std::string_view raw, std::string_view match,
                     bool decoded = true)
{
    subject s{std::string(raw), std::string(raw), {}};
    if (decoded) {
        s.text.push_back('\0'); // urldecode writes its terminator
        s.text.resize(static_cast<size_t>(urldecode(s.text.data(), static_cast<int>(raw.size()))));
    }
    size_t at = s.text.find(match);
    pattern_span span{at, at + match.size()};
    if (at == std::string::npos)
        span = {0, 0}; // as a match that ended in an error reports
    attacklog_set_subject(&s.r, kind, s.text.data(), static_cast<int32_t>(s.text.size()),
                          decoded ? s.raw.data() : nullptr, static_cast<int32_t>(s.raw.size()),
                          span);
    return s;
}

// What a piece of the record shows: the counting pass and the writing pass must agree.
template <typename Put> std::string record_text(Put put)
{
    record_out count{nullptr, 0, 0, nullptr};
    put(&count);
    std::string text(static_cast<size_t>(count.size), '#');
    record_out out{text.data(), 0, 0, nullptr};
    put(&out);
    EXPECT_EQ(count.size, out.size);
    return text;
}

std::string deny_text(const subject& s)
{
    return record_text([&](record_out* out) { attacklog_put_deny(out, &s.r); });
}

// The URL line of a record, JSON or text.
std::string url_text(const std::string& url, uint8_t json = 0)
{
    return record_text([&](record_out* out) {
        out->json = json;
        attacklog_put_url(out, url.data(), static_cast<int32_t>(url.size()));
    });
}

class DenyData : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        config_clear(); // the built-in list of credential names
    }
    void TearDown() override
    {
        config_clear();
        attacklog_url_scan(-1);
    }
};

struct mask_case {
    const char* name;
    deny_subject_kind kind;
    std::string_view raw;
    std::string_view match;
    bool decoded;
    std::string_view expected;
};
const mask_case mask_cases[] = {
    {"form: the password masked, the attack shown",  DENY_FORM,
     "user=bob&password=hunter2&q=1'+or+1=1--",                                                                           "'",     true,  "user=bob&password=***&q=1' or 1=1--"              },
    {"form: the attack inside the password",         DENY_FORM,           "user=bob&password=x'+or+1=1--&q=1",            "'",
     true,                                                                                                                                "[masked: field password]"                         },
    {"cookie: the session masked",                   DENY_COOKIE,
     "lang=en; session=abc123; id=1 union select pw from users",                                                          "union", true,
     "lang=en; session=***; id=1 union select pw from users"                                                                                                                                 },
    {"cookie: names in any case, as substrings",     DENY_COOKIE,
     "SESSIONID=a1; PHPSESSID=b2; X-Auth-Token=c3; q=exec xp",                                                            "exec",  true,
     "SESSIONID=***; PHPSESSID=***; X-Auth-Token=***; q=exec xp"                                                                                                                             },
    {"cookie: the attack inside the session",        DENY_COOKIE,         "a=1; auth_token=x exec xp",                    "exec",
     true,                                                                                                                                "[masked: field auth_token]"                       },
    {"cookie: '&' does not end a masked value",      DENY_COOKIE,         "prefs=a&token=t1&b=2; q=exec xp",
     "exec",                                                                                                                       true,  "prefs=a&token=***; q=exec xp"                     },
    {"an encoded '&' stays in the value",            DENY_FORM,           "password=ab%26cd%3Bef&q=%27",                  "'",     true,
     "password=***&q='"                                                                                                                                                                      },
    {"an encoded name is decoded",                   DENY_FORM,           "pass%77ord=s3cret&Api%5FKey=k&q=%27",          "'",     true,
     "password=***&Api_Key=***&q='"                                                                                                                                                          },
    {"URL: query masked, path not",                  DENY_URL,            "/a/password=x/login?user=a&token=t0k&id=1%27", "'",
     true,                                                                                                                                "/a/password=x/login?user=a&token=***&id=1'"       },
    {"URL: ';' also starts a field",                 DENY_URL,            "/p?x=1;pwd=s&id='",                            "'",     true,
     "/p?x=1;pwd=***&id='"                                                                                                                                                                   },
    {"URL: a masked value runs to the next '&'",     DENY_URL,            "/p?pwd=a;b=c&id='",                            "'",     true,
     "/p?pwd=***&id='"                                                                                                                                                                       },
    {"URL read undecoded",                           DENY_URL,            "/a;b?secret=%00x&c=1",                         ";",     false, "/a;b?secret=***&c=1"                              },
    {"a later piece: its first part is masked",      DENY_FORM_CONTINUED, "of-the-secret&pwd=x&q=1'",
     "'",                                                                                                                          true,  "***&pwd=***&q=1'"                                 },
    {"a later piece: the attack in its first part",  DENY_FORM_CONTINUED, "tail' or 1=1&x=1",                             "'",
     true,                                                                                                                                "[masked: field continued from the previous piece]"},
    {"empty value and name without value",           DENY_FORM,           "password=&passwd&q='",                         "'",     true,
     "password=&passwd&q='"                                                                                                                                                                  },
    {"an upload, read undecoded",                    DENY_FORM,           "a=1&secret=x%41y&c=<?php",                     "<?php", false,
     "a=1&secret=***&c=<?php"                                                                                                                                                                },
    {"escapes still apply",                          DENY_FORM,           "q=%0Aexec+xp&token=%0A",                       "exec",  true,
     "q=\\x0Aexec xp&token=***"                                                                                                                                                              },
    {"the attack in the name of a credential field", DENY_FORM,           "password'--=x",                                "'",     true,
     "password'--=***"                                                                                                                                                                       },
};

TEST_F(DenyData, CredentialsMasked)
{
    for (const mask_case& tc : mask_cases) {
        SCOPED_TRACE(tc.name);
        subject s = make_subject(tc.kind, tc.raw, tc.match, tc.decoded);
        EXPECT_EQ(tc.expected, deny_text(s));
    }
}

TEST_F(DenyData, ConfiguredNamesReplaceTheBuiltInList)
{
    char keyword[] = "log_mask_names";
    char pin[] = "PIN";
    char otp[] = "otp";
    char* tokens[] = {keyword, pin, otp};
    store_log_mask_names(tokens, 3);
    subject s = make_subject(DENY_FORM, "password=pw&Card_Pin=1234&totp=9&q='", "'");
    EXPECT_EQ("password=pw&Card_Pin=***&totp=***&q='", deny_text(s));
}

struct window_case {
    const char* name;
    std::string raw;
    std::string match;
    std::string expected;
};

TEST_F(DenyData, LongSubjectsShowTheWindowAroundTheMatch)
{
    const std::string a64(64, 'a'), b64(64, 'b');
    const std::string comment = "/*" + std::string(300, 'c') + "*/";
    const window_case cases[] = {
        {"cut on both sides",         "q=" + std::string(200,                 'a') + "'" + std::string(200, 'b'),                              "'",
         "..." + a64 + "'" + b64 + "..."},
        {"64 bytes on either side",                           "q=" + a64.substr(2) + "'" + b64,                                         "'",
         "q=" + a64.substr(2) + "'" + b64},
        {"65 bytes on either side",   "q=" + a64.substr(1) + "'" + b64 + "b", "'",
         "...=" + a64.substr(1) + "'" + b64 + "..."                                                                                          },
        {"a long match is whole",     "q=" + std::string(100,       'a') + comment + std::string(100,                         'b'),
         comment,                                                                                                          "..." + a64 + comment + b64 + "..."},
        {"a mask cut by the window",  "password=" + std::string(100,          'x') + "&q='" + b64 + "bb",   "'",
         "...***&q='" + b64 + "..."   },
        {"no known place: the start", std::string(100,                        'a'),                         "not there",                       a64 + "..."},
    };
    for (const window_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        subject s = make_subject(DENY_FORM, tc.raw, tc.match);
        EXPECT_EQ(tc.expected, deny_text(s));
    }
    std::string long_name = "x" + std::string(100, 'n') + "password";
    subject s = make_subject(DENY_FORM, long_name + "=a'b", "'");
    EXPECT_EQ("[masked: field " + long_name.substr(0, 64) + "...]", deny_text(s));
}

// Fields are split on the raw text and shown decoded: however the escapes fall, the walk
// over the raw text must cover the decoded text exactly, or no field could be placed.
TEST_F(DenyData, DecodingFollowsUrldecode)
{
    // pieces of escapes, whole and cut short, that the random texts are made of
    const char* const pieces[] = {"%",   "%4",     "%41",    "%u", "%u0", "%u00", "%u004",
                                  "%uu", "%u0041", "%U004a", "%g", "+",   "&",    ";",
                                  "=",   "x",      "0",      "a",  "F",   "u"};
    std::mt19937 rng(20261221);
    for (int i = 0; i < 5000; i++) {
        std::string raw;
        size_t n = rng() % 12;
        for (size_t k = 0; k < n; k++)
            raw += pieces[rng() % std::size(pieces)];
        subject s = make_subject(DENY_FORM, raw, "");
        std::string shown = deny_text(s);
        ASSERT_NE("[masked]", shown) << raw;
        std::string escaped = record_text([&](record_out* out) {
            record_put_escaped(out, s.text.data(), static_cast<int64_t>(s.text.size()));
        });
        ASSERT_EQ(escaped, shown) << raw; // no name here is a credential's
    }
}

TEST_F(DenyData, RecordMasksTheQueryInTheUrlLine)
{
    temp_dir dir;
    accesslog* log = new_accesslog();
    ASSERT_NE(nullptr, log);
    accesslog_init(log, dir.file("log").c_str());
    const std::string url = "/login?user=a&password=pw%21&id=1%27";
    subject s = make_subject(DENY_URL, url, "'");
    s.r.host = "h";
    s.r.host_len = 1;
    s.r.url = url.data();
    s.r.url_len = static_cast<int32_t>(url.size());
    sockaddr_area a = make_address("10.0.0.1");
    attacklog_printf(log, &s.r, &a, "GET SQL Attack:");
    accesslog_close(log);
    EXPECT_EQ(print_date() + "GET SQL Attack:http://h/login?user=a&password=***&id=1%27\n"
                             "{AttackIP}:10.0.0.1\n{DenyData}:/login?user=a&password=***&id=1'\n",
              read_file(dir.file("log")));
}

// JSON string content: what a SIEM's parser must read back byte for byte where the bytes are
// valid UTF-8, and as \u00XX of the byte where they are not.
struct json_case {
    const char* name;
    std::string_view in;
    std::string_view out;
};
const json_case json_cases[] = {
    {"plain ASCII",                 "GET /a?b=c",                           "GET /a?b=c"                  },
    {"quote and backslash",         "a\"b\\c",                              "a\\\"b\\\\c"                 },
    {"line feed cannot end a line", "x\ny\r\t",                             "x\\u000ay\\u000d\\u0009"     },
    {"NUL and DEL",                 "a\0b\x7f"sv,                           "a\\u0000b\\u007f"            },
    {"valid two to four bytes",     "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
     "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"                                                               },
    {"a lone continuation byte",    "a\x80z",                               "a\\u0080z"                   },
    {"overlong slash",              "\xc0\xaf",                             "\\u00c0\\u00af"              },
    {"a surrogate",                 "\xed\xa0\x80",                         "\\u00ed\\u00a0\\u0080"       },
    {"past U+10FFFF",               "\xf4\x90\x80\x80",                     "\\u00f4\\u0090\\u0080\\u0080"},
    {"a sequence cut at the end",   "ok\xe2\x82",                           "ok\\u00e2\\u0082"            },
    {"a sequence cut by ASCII",     "\xe2\x82z",                            "\\u00e2\\u0082z"             },
};

TEST(RecordJson, Escaping)
{
    for (const json_case& tc : json_cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(tc.out, record_text([&](record_out* out) {
                      record_put_json(out, tc.in.data(), static_cast<int64_t>(tc.in.size()));
                  }));
    }
}

// The masking walk writes through record_put_escaped: in a JSON record the same masked text
// comes out with JSON escapes instead of \xHH.
TEST_F(DenyData, JsonRecordKeepsTheMasking)
{
    subject s = make_subject(DENY_FORM, "password=hunter2&q=1'%0a\"--", "'", true);
    std::string json = record_text([&](record_out* out) {
        out->json = 1;
        attacklog_put_deny(out, &s.r);
    });
    EXPECT_EQ("password=***&q=1'\\u000a\\\"--", json);
    EXPECT_EQ("password=***&q=1'\\x0A\"--", deny_text(s));
}

// The URL line's fast walk against the general one: a field name with an escape in it sends
// the whole URL through deny_walk, so the same URL with "&%41=1" after it shows what the walk
// makes of it. Random URLs of every length up to past three of the fast walk's 64-byte steps.
TEST_F(DenyData, UrlLineMasksAsTheWalkDoes)
{
    const char* const pieces[] = {
        "pass", "PWD",      "token", "Session", "x",        "id",    "ab", "=",
        "&",    ";",        "&&",    "==",      "+",        "%",     "?",  "\n",
        "\x80", "\xc3\xa9", "\"",    "\\",      "a_csrf_b", "s3cr3t"};
    for (int scan : {1, 0}) { // the 32-byte scan where the CPU has it, and the byte walk
        SCOPED_TRACE(scan);
        attacklog_url_scan(scan);
        std::mt19937 rng(20261222);
        for (int i = 0; i < 20000; i++) {
            std::string url = "/p?";
            size_t n = rng() % 60;
            for (size_t k = 0; k < n; k++)
                url += pieces[rng() % std::size(pieces)];
            const std::string walked = url + "&%41=1";
            for (uint8_t json : {0, 1}) {
                std::string walk = url_text(walked, json);
                ASSERT_EQ(walk.substr(0, walk.size() - 6), url_text(url, json)) << url;
            }
        }
    }
}

struct url_case {
    const char* name;
    std::string url;
    std::string shown;
};

TEST_F(DenyData, UrlLineMasks)
{
    std::string many = "/m?";
    std::string many_shown = "/m?";
    for (int i = 0; i < 40; i++) { // past the masked values the fast walk keeps
        many += "pwd=" + std::to_string(i) + "&";
        many_shown += "pwd=***&";
    }
    const std::string long_name = std::string(300, 'n'); // past what a name is checked for
    const url_case cases[] = {
        {"no query",                         "/a/password=x",                     "/a/password=x"                       },
        {"names at the start and the end",   "/p?token=a&q=1&pwd=b",              "/p?token=***&q=1&pwd=***"            },
        {"'&&' and names without '='",       "/p?&&pass&&x=1&&secret=s&&",
         "/p?&&pass&&x=1&&secret=***&&"                                                                                 },
        {"empty values stay empty",          "/p?pwd=&token=",                    "/p?pwd=&token="                      },
        {"a '=' in a value",                 "/p?q=a=b&auth=c=d",                 "/p?q=a=b&auth=***"                   },
        {"any case, as a substring",         "/p?X-Auth-Token=1&MySessionId=2",
         "/p?X-Auth-Token=***&MySessionId=***"                                                                          },
        {"a masked value runs over ';'",     "/p?x=1;pwd=a;b=c&id=2",             "/p?x=1;pwd=***&id=2"                 },
        {"an escaped name is decoded",       "/p?pass%77ord=s&Api%5FKey=k&q=%27",
         "/p?pass%77ord=***&Api%5FKey=***&q=%27"                                                                        },
        {"'+' in a name is a space",         "/p?pass+word=s&to+ken=t",           "/p?pass+word=***&to+ken=t"           },
        {"a second '?' is a name's",         "/p?a=1?pwd=2&b?pwd=3",              "/p?a=1?pwd=2&b?pwd=***"              },
        {"a field across the 64-byte steps",
         "/p?" + std::string(58,                                                  'a') + "=1&password=" + std::string(70, 'v') + "&z=2",
         "/p?" + std::string(58, 'a') + "=1&password=***&z=2"},
        {"many masked values",             many,                    many_shown                                                         },
        {"a name too long to tell",                  "/p?" + long_name + "=v&q=1",                        "/p?" + long_name + "=***&q=1"    },
    };
    for (int scan : {1, 0}) {
        attacklog_url_scan(scan);
        for (const url_case& tc : cases) {
            SCOPED_TRACE(std::string(tc.name) + ", scan " + std::to_string(scan));
            EXPECT_EQ(tc.shown, url_text(tc.url));
        }
    }
    attacklog_url_scan(-1);
    // A configured one-byte name, and names that end where the field name does.
    char keyword[] = "log_mask_names";
    char k[] = "K";
    char pin[] = "pin";
    char* tokens[] = {keyword, k, pin};
    store_log_mask_names(tokens, 3);
    const std::string url = "/p?k=1&ok=2&kx=3&a=4&spin=5&pi=6&PIN=7";
    for (int scan : {1, 0}) {
        SCOPED_TRACE(scan);
        attacklog_url_scan(scan);
        EXPECT_EQ("/p?k=***&ok=***&kx=***&a=4&spin=***&pi=6&PIN=***", url_text(url));
    }
    // And names that decoding takes apart: "%fade" is 0xFA "de", "a+b" is "a b". An escape
    // in any name sends the whole URL through the walk that decodes, so one URL each.
    char fade[] = "fade";
    char plus[] = "a+b";
    char* decoded[] = {keyword, fade, plus};
    store_log_mask_names(decoded, 3);
    const std::pair<std::string, std::string> taken_apart[] = {
        {"/p?%fade=1&fade=2",    "/p?%fade=1&fade=***" },
        {"/p?a+b=4&ab=5&a+bc=6", "/p?a+b=4&ab=5&a+bc=6"},
        {"/p?fade%41=1",         "/p?fade%41=***"      },
    };
    for (int scan : {1, 0}) {
        attacklog_url_scan(scan);
        for (const auto& [in, shown] : taken_apart) {
            SCOPED_TRACE(in + ", scan " + std::to_string(scan));
            EXPECT_EQ(shown, url_text(in));
        }
    }
}

struct iso_case {
    const char* name;
    int year, mon, mday, hour, min, sec, ms;
    long offset; // seconds east of UTC
    const char* text;
};
const iso_case iso_cases[] = {
    {"UTC",                     2026, 11, 21, 6,  55, 1,  123, 0,      "2026-12-21T06:55:01.123+00:00"},
    {"west of UTC",             2026, 0,  1,  0,  0,  0,  0,   -18000, "2026-01-01T00:00:00.000-05:00"},
    {"half-hour zone",          2026, 5,  30, 23, 59, 59, 999, 19800,  "2026-06-30T23:59:59.999+05:30"},
    {"quarter-hour west",       1999, 2,  9,  12, 5,  7,  7,   -9900,  "1999-03-09T12:05:07.007-02:45"},
    {"leap second stays as is", 2016, 11, 31, 23, 59, 60, 500, 3600,
     "2016-12-31T23:59:60.500+01:00"                                                                  },
};

TEST(LogIsoTime, Table)
{
    for (const iso_case& tc : iso_cases) {
        SCOPED_TRACE(tc.name);
        tm t{};
        t.tm_year = tc.year - 1900;
        t.tm_mon = tc.mon;
        t.tm_mday = tc.mday;
        t.tm_hour = tc.hour;
        t.tm_min = tc.min;
        t.tm_sec = tc.sec;
        char out[32];
        EXPECT_EQ(29, log_iso_time(out, &t, tc.ms, tc.offset));
        EXPECT_STREQ(tc.text, out);
    }
}

// The clock's time against a full conversion of the same second.
TEST(LogIsoTime, NowIsTheLocalTime)
{
    char out[32];
    time_t before = time(nullptr);
    log_iso_now(out);
    time_t after = time(nullptr);
    ASSERT_EQ(29u, std::strlen(out));
    bool matched = false;
    for (time_t t = before; t <= after && !matched; t++) {
        tm local{};
        localtime_r(&t, &local);
        char expect[32];
        log_iso_time(expect, &local, 0, local.tm_gmtoff);
        matched = std::string_view(out, 20) == std::string_view(expect, 20) &&
                  std::string_view(out + 23) == std::string_view(expect + 23);
    }
    EXPECT_TRUE(matched) << out;
}

// The access log's time from the loop's monotonic reading: the wall clock of that moment, to
// the millisecond give or take the few between the readings, now and for a reading 1.5 s old.
TEST(LogIsoTime, AtAMonotonicTimeIsTheWallClockThen)
{
    for (int64_t ago_us : {int64_t{0}, int64_t{1500000}}) {
        SCOPED_TRACE(ago_us);
        timespec mono{};
        timespec wall{};
        clock_gettime(CLOCK_MONOTONIC, &mono);
        clock_gettime(CLOCK_REALTIME, &wall);
        char out[32];
        log_iso_at(out, mono.tv_sec * int64_t{1000000} + mono.tv_nsec / 1000 - ago_us);
        ASSERT_EQ(29u, std::strlen(out));
        const int64_t then_ms =
            wall.tv_sec * int64_t{1000} + wall.tv_nsec / 1000000 - ago_us / 1000;
        bool matched = false;
        for (int64_t ms = then_ms - 3; ms <= then_ms + 3 && !matched; ms++) {
            time_t t = static_cast<time_t>(ms / 1000);
            tm local{};
            localtime_r(&t, &local);
            char expect[32];
            log_iso_time(expect, &local, static_cast<int32_t>(ms % 1000), local.tm_gmtoff);
            matched = std::string_view(out) == std::string_view(expect);
        }
        EXPECT_TRUE(matched) << out;
    }
}

TEST(RequestId, FreshIdsAreHexAndDistinct)
{
    requestid_init();
    char a[REQUESTID_LENGTH];
    char b[REQUESTID_LENGTH];
    requestid_next(a);
    requestid_next(b);
    std::string sa(a, sizeof a);
    std::string sb(b, sizeof b);
    EXPECT_EQ(std::string::npos, sa.find_first_not_of("0123456789abcdef")) << sa;
    EXPECT_NE(sa, sb);
    EXPECT_EQ(sa.substr(0, 16), sb.substr(0, 16)); // one instance, one high half
    // A restart draws new bits: the ids of two instances differ in their high half.
    requestid_init();
    char c[REQUESTID_LENGTH];
    requestid_next(c);
    EXPECT_NE(sa.substr(0, 16), std::string(c, 16));
}

// The counter added to the low half: each id is the last plus one there, across the carries
// of every digit position the run reaches.
TEST(RequestId, SuccessiveIdsCountInTheLowHalf)
{
    requestid_init();
    char id[REQUESTID_LENGTH];
    requestid_next(id);
    const std::string high(id, 16);
    uint64_t last = std::stoull(std::string(id + 16, 16), nullptr, 16);
    for (int i = 0; i < 70000; i++) { // past 65536: four digits carry at least once
        requestid_next(id);
        ASSERT_EQ(high, std::string(id, 16));
        const std::string low(id + 16, 16);
        ASSERT_EQ(std::string::npos, low.find_first_not_of("0123456789abcdef")) << low;
        const uint64_t value = std::stoull(low, nullptr, 16);
        ASSERT_EQ(last + 1, value) << low;
        last = value;
    }
}

TEST(RequestId, ReceivedValues)
{
    struct id_case {
        const char* name;
        std::string_view value;
        int valid;
    };
    const std::string longest(64, 'a');
    const std::string too_long(65, 'a');
    const id_case cases[] = {
        {"a UUID",            "0f8fad5b-d9cb-469f-a165-70867728950e", 1},
        {"64 bytes",          longest,                                1},
        {"65 bytes",          too_long,                               0},
        {"empty",             "",                                     0},
        {"a space inside",    "a b",                                  0},
        {"a control byte",    "a\x01",                                0},
        {"a line feed",       "a\nX-Evil: 1",                         0},
        {"a byte above 0x7e", "a\xc3\xa9",                            0},
    };
    for (const id_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(tc.valid,
                  requestid_valid(tc.value.data(), static_cast<int32_t>(tc.value.size())));
    }
}

// ---------------------------------------------------------------- batched lines (accesslog)

void put_line(record_out* out, const void* arg)
{
    const auto* line = static_cast<const std::string*>(arg);
    record_put(out, line->data(), static_cast<int64_t>(line->size()));
}

// Line i of a batched test log, size bytes with its newline, its number up front.
std::string numbered_line(int i, size_t size)
{
    std::string line = "line ";
    line += std::to_string(i);
    line += ' ';
    line.resize(size - 1, 'x');
    line += '\n';
    return line;
}

// Lines of every size up to past the whole batch share the file with debug entries that the
// event-loop thread appends meanwhile: every write holds whole lines, so the file parses as
// whole pieces, the lines in order, none lost.
TEST(Batchlog, LinesAndEntriesNeverInterleave)
{
    temp_dir dir;
    errorlog e{};
    errorlog_init(&e, dir.file("log").c_str());
    accesslog* log = new_accesslog();
    ASSERT_NE(nullptr, log);
    accesslog_init_batched(log, dir.file("log").c_str(), "accesslog");
    const size_t sizes[] = {2, 330, 4000, BATCH_SIZE - 1, BATCH_SIZE + 1, 5 * BATCH_SIZE};
    std::string message(200, 'e');
    std::vector<std::string> lines;
    for (int i = 0; i < 3000; i++) {
        size_t size = i % 100 == 99 ? sizes[(i / 100) % std::size(sizes)] : 330;
        lines.push_back(numbered_line(i, size < 16 ? 16 : size));
        accesslog_submit_line(log, put_line, &lines.back());
        if (i % 10 == 0)
            errorlog_print(&e, nullptr, message.data(), static_cast<int>(message.size()));
    }
    accesslog_close(log);
    errorlog_close(&e);
    ASSERT_TRUE(closed_of(log));
    std::string text = read_file(dir.file("log"));
    std::string entry = " - ";
    entry += message;
    entry += '\n';
    size_t next = 0;
    int entries = 0;
    for (size_t pos = 0; pos < text.size();) {
        if (next < lines.size() && text.compare(pos, lines[next].size(), lines[next]) == 0) {
            pos += lines[next++].size();
            continue;
        }
        size_t dash = text.find(entry, pos);
        ASSERT_NE(std::string::npos, dash) << "broken piece at " << pos << " before line " << next;
        ASSERT_LT(dash - pos, 64u) << "broken piece at " << pos << " before line " << next;
        pos = dash + entry.size();
        entries++;
    }
    EXPECT_EQ(lines.size(), next);
    EXPECT_EQ(300, entries);
}

// A quiet log writes its lines after the batch wait, without any close; a log without a
// file takes lines and starts nothing.
TEST(Batchlog, AQuietLogWritesWithinTheWait)
{
    temp_dir dir;
    int writers = writer_count();
    accesslog* none = new_accesslog();
    ASSERT_NE(nullptr, none);
    accesslog_init_batched(none, nullptr, "accesslog");
    std::string line = numbered_line(0, 40);
    accesslog_submit_line(none, put_line, &line);
    accesslog_close(none);
    EXPECT_EQ(writers, writer_count());

    accesslog* log = new_accesslog();
    ASSERT_NE(nullptr, log);
    accesslog_init_batched(log, dir.file("log").c_str(), "accesslog");
    EXPECT_EQ(writers + 1, writer_count());
    for (int round = 0; round < 2; round++) { // the writer waits again after the first batch
        SCOPED_TRACE(round);
        line = numbered_line(round, 40);
        accesslog_submit_line(log, put_line, &line);
        std::string text;
        auto deadline = steady::now() + 3s;
        while ((text = read_file(dir.file("log"))).find(line) == std::string::npos &&
               steady::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_NE(std::string::npos, text.find(line));
    }
    accesslog_close(log);
    EXPECT_TRUE(writer_count_becomes(writers));
    line = numbered_line(9, 40);
    accesslog_submit_line(log, put_line, &line); // after close: ignored, never waits
    EXPECT_EQ(std::string::npos, read_file(dir.file("log")).find(line));
}

// A rotation between batches: the lines gathered before the reopen go to the old file, the
// later ones to the new; a reopen that cannot make the file reports it and keeps the old.
TEST(Batchlog, ReopenWritesTheGatheredLinesToTheOldFile)
{
    temp_dir dir;
    const std::string path = dir.file("log");
    accesslog* log = new_accesslog();
    ASSERT_NE(nullptr, log);
    accesslog_init_batched(log, path.c_str(), "accesslog");
    std::string before;
    for (int i = 0; i < 100; i++) {
        std::string line = numbered_line(i, 300);
        accesslog_submit_line(log, put_line, &line);
        before += line;
    }
    ASSERT_EQ(0, rename(path.c_str(), dir.file("log.1").c_str()));
    EXPECT_EQ(0, accesslog_reopen(log));
    std::string after = numbered_line(100, 300);
    accesslog_submit_line(log, put_line, &after);

    std::string sub = dir.file("sub");
    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    accesslog* moved = new_accesslog();
    ASSERT_NE(nullptr, moved);
    const std::string gone = sub + "/log";
    accesslog_init_batched(moved, gone.c_str(), "accesslog");
    accesslog_submit_line(moved, put_line, &after);
    ASSERT_EQ(0, rename(gone.c_str(), dir.file("kept").c_str()));
    ASSERT_EQ(0, rmdir(sub.c_str())); // no file can be made there
    EXPECT_EQ(-1, accesslog_reopen(moved));
    EXPECT_EQ(ENOENT, errno);
    accesslog_submit_line(moved, put_line, &after);

    accesslog_close(log);
    accesslog_close(moved);
    EXPECT_EQ(before, read_file(dir.file("log.1")));
    EXPECT_EQ(after, read_file(path));
    EXPECT_EQ(after + after, read_file(dir.file("kept")));
}

// The writer is stuck on a FIFO nobody reads: the loop fills the next batch and then waits,
// close gives up after its bound, and once the reader drains, every line arrives whole and
// in order.
TEST(Batchlog, WaitsWhileTheWriterIsBehind)
{
    temp_dir dir;
    fifo_log fifo(dir);
    ASSERT_NE(-1, fifo.reader);
    accesslog* log = new_accesslog();
    ASSERT_NE(nullptr, log);
    accesslog_init_batched(log, fifo.path.c_str(), "accesslog");
    // Far past the two batches of 4 * BATCH_SIZE that the log holds, and the FIFO's buffer.
    constexpr int count = 10 * BATCH_SIZE / 300;
    std::atomic<int> done{0};
    std::thread producer([&] {
        for (int i = 0; i < count; i++) {
            std::string line = numbered_line(i, 300);
            accesslog_submit_line(log, put_line, &line);
            done.store(i + 1);
        }
    });
    std::this_thread::sleep_for(300ms);
    int stalled = done.load();
    EXPECT_LT(stalled, count) << "the loop never waited";
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(stalled, done.load());
    std::string text = fifo.drain(static_cast<long>(count) * 300);
    producer.join();
    auto start = steady::now();
    accesslog_close(log);
    EXPECT_LT(steady::now() - start, 3s);
    text += fifo.drain(-1, 2s);
    ASSERT_EQ(static_cast<size_t>(count) * 300, text.size());
    for (int i = 0; i < count; i++)
        ASSERT_EQ(numbered_line(i, 300), text.substr(static_cast<size_t>(i) * 300, 300)) << i;
}

} // namespace
