// The daemon's life on the real binary: command line, configuration errors, fork and pid
// file, stop signals, bind failures, SIGUSR1 and running without a log.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.hpp"

namespace
{

const char* const usage_text = "tarnwall: Version 3.2.5\n"
                               "Usage: tarnwall <path/to/tarnwall.conf>\n"
                               "       This program should not be directly invoked by the\n"
                               "       end user.  Instead, use the script tarnwall.sh to\n"
                               "       start and stop the tarnwall server.\n";

const std::string attack_request = "GET /?id=1'%20or%201=1-- HTTP/1.0\r\nHost: a\r\n\r\n";

struct usage_case {
    const char* name;
    std::vector<std::string> args;
};

TEST(Startup, UsageTextAndStatusOne)
{
    const usage_case cases[] = {
        {"no argument",    {}                          },
        {"option",         {"-h"}                      },
        {"lone dash",      {"-"}                       },
        {"dash then more", {"--config", "/nonexistent"}},
    };
    for (const usage_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        e2e::run_result r = e2e::run_binary(tc.args);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(usage_text, r.out);
        EXPECT_EQ("", r.err);
    }
}

struct bad_config_case {
    const char* name;
    const char* text; // nullptr: the file does not exist
    const char* message;
};

TEST(Startup, BadConfigurationEndsInTheForeground)
{
    const bad_config_case cases[] = {
        {"unknown directive", "listen 127.0.0.1 8\nbogus x\n",
         "Config ERROR (line 1): invalid directive bogus\n"                                             },
        {"bad port",          "listen 127.0.0.1 0\n",          "Config ERROR (line 0): invalid port 0\n"},
        {"missing file",      nullptr,                         ""                                       },
    };
    // As subreaper, a daemon forked by mistake would stay our child, where the check sees it.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    for (const bad_config_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string dir = e2e::make_temp_dir();
        ASSERT_FALSE(dir.empty());
        std::string conf = dir + "/tarnwall.conf", pid = dir + "/tarnwall.pid";
        if (tc.text != nullptr) {
            ASSERT_TRUE(e2e::write_file(conf, tc.text));
        }
        e2e::run_result r = e2e::run_binary({conf}, {"TARNWALL_PIDFILE=" + pid});
        EXPECT_EQ(1, r.status);
        EXPECT_NE(std::string::npos, r.err.find(tc.message)) << r.err;
        EXPECT_FALSE(r.err.empty());
        EXPECT_FALSE(e2e::file_exists(pid));
        EXPECT_TRUE(e2e::children_of_self().empty());
        unlink(conf.c_str());
        rmdir(dir.c_str());
    }
}

TEST(Startup, StartReturnsAtOnceAndPidFileNamesTheDaemon)
{
    umask(022);
    e2e::daemon d;
    ASSERT_TRUE(d.start("")) << d.stderr_text();
    EXPECT_EQ(0, d.start_status);
    EXPECT_EQ(std::to_string(d.pid) + "\n", e2e::read_file(d.pid_path));
    struct stat st;
    ASSERT_EQ(0, stat(d.pid_path.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
    EXPECT_NE(getpid(), d.pid);
    // Set-up is over: the standard descriptors point at /dev/null.
    for (int fd = 0; fd < 3; fd++) {
        char link[64], target[64] = {};
        snprintf(link, sizeof link, "/proc/%d/fd/%d", d.pid, fd);
        ASSERT_GT(readlink(link, target, sizeof target - 1), 0);
        EXPECT_STREQ("/dev/null", target) << "descriptor " << fd;
    }
    EXPECT_EQ(0, d.stop());
    EXPECT_TRUE(d.pid_file_gone());
}

// A stop signal ends the loop even with a client half-way through a head, the log is closed
// with the attack records written, and the pid file goes.
TEST(Startup, StopSignalsExitZeroAndRemoveThePidFile)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        e2e::daemon d;
        ASSERT_TRUE(d.start("")) << d.stderr_text();
        std::string reply = e2e::exchange(d.port, attack_request);
        EXPECT_EQ(0u, reply.find("HTTP/1.1 302")) << reply;
        e2e::client idle;
        ASSERT_TRUE(idle.connect(d.port));
        ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: a\r\n"));
        pid_t pid = d.pid;
        kill(pid, sig);
        EXPECT_EQ(0, e2e::wait_exit(pid, 10000));
        d.pid = 0;
        EXPECT_TRUE(d.pid_file_gone());
        EXPECT_NE(std::string::npos, d.log().find("{DenyData}:")) << d.log();
        EXPECT_TRUE(idle.wait_closed(2000));
    }
}

TEST(Startup, AddressInUseEndsTheDaemonWith255)
{
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(-1, holder);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(holder, 1));
    ASSERT_EQ(0, getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len));

    e2e::daemon d;
    d.port = ntohs(a.sin_port);
    EXPECT_FALSE(d.start(""));
    EXPECT_EQ(0, d.start_status); // the start command had already reported success
    EXPECT_EQ(255, d.setup_status);
    EXPECT_EQ("ERROR: Cannot bind to 127.0.0.1:" + std::to_string(d.port) +
                  ", Address already in use\n",
              d.stderr_text());
    EXPECT_TRUE(d.pid_file_gone());
    close(holder);
}

// Debug lines appear exactly while an odd number of SIGUSR1 has arrived. The attack record
// (always written, after the accept's debug line) marks the point where the log is complete.
TEST(Startup, SigusrOneTogglesDebugMessages)
{
    for (int count : {0, 1, 2, 3}) {
        SCOPED_TRACE(count);
        e2e::daemon d;
        ASSERT_TRUE(d.start("")) << d.stderr_text();
        for (int i = 0; i < count; i++)
            d.signal(SIGUSR1);
        std::string reply = e2e::exchange(d.port, attack_request);
        EXPECT_EQ(0u, reply.find("HTTP/1.1 302")) << reply;
        ASSERT_TRUE(d.log_shows("{DenyData}:")) << d.log();
        bool debug = d.log().find("New client accepted") != std::string::npos;
        EXPECT_EQ(count % 2 == 1, debug) << d.log();
        EXPECT_EQ(0, d.stop());
    }
}

TEST(Startup, WithoutAttacklogNothingIsLogged)
{
    e2e::daemon d;
    ASSERT_TRUE(d.start("", false)) << d.stderr_text();
    d.signal(SIGUSR1); // debug on, yet there is nowhere to write
    std::string reply = e2e::exchange(d.port, attack_request);
    EXPECT_EQ(0u, reply.find("HTTP/1.1 302")) << reply;
    EXPECT_EQ(0, d.stop());
    EXPECT_FALSE(e2e::file_exists(d.log_path));
    EXPECT_EQ("", d.stderr_text());
}

// Started with 0, 1 and 2 closed, the daemon must not let its listener or log take those
// numbers, or the move to /dev/null at the end of set-up would replace them.
TEST(Startup, ClosedStandardDescriptorsAtStart)
{
    e2e::daemon d;
    d.closed_std_fds = true;
    ASSERT_TRUE(d.start(""));
    std::string reply = e2e::exchange(d.port, attack_request);
    EXPECT_EQ(0u, reply.find("HTTP/1.1 302")) << reply;
    EXPECT_TRUE(d.log_shows("{DenyData}:")) << d.log();
    EXPECT_EQ(0, d.stop());
    EXPECT_TRUE(d.pid_file_gone());
}

} // namespace

namespace
{

struct script_result {
    int status = -1;
    std::string out;
};

// Runs tarnwall.sh from the source tree with the test's pid file and binary.
script_result run_script(const std::vector<std::string>& args, const std::string& pid_path)
{
    std::string dir = e2e::make_temp_dir();
    std::string out_path = dir + "/out";
    script_result r;
    pid_t child = fork();
    if (child == 0) {
        setenv("TARNWALL_PIDFILE", pid_path.c_str(), 1);
        setenv("TARNWALL_BIN", TARNWALL_BINARY, 1);
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<std::string> all = {"sh", TARNWALL_SOURCE_DIR "/tarnwall.sh"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("sh", argv.data());
        _exit(127);
    }
    r.status = e2e::wait_exit(child, 20000);
    r.out = e2e::read_file(out_path);
    unlink(out_path.c_str());
    rmdir(dir.c_str());
    return r;
}

TEST(StartScript, StartStatusStopWithStalePidFile)
{
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    std::string dir = e2e::make_temp_dir();
    std::string conf = dir + "/tarnwall.conf", pid_path = dir + "/tarnwall.pid";
    int port = e2e::free_port();
    ASSERT_TRUE(e2e::write_file(conf, "listen 127.0.0.1 " + std::to_string(port) + "\n"));
    // A pid file naming a live process that is not tarnwall (this test) is stale.
    ASSERT_TRUE(e2e::write_file(pid_path, std::to_string(getpid()) + "\n"));

    script_result start = run_script({"start", conf}, pid_path);
    EXPECT_EQ(0, start.status) << start.out;
    EXPECT_NE(std::string::npos, start.out.find("removing stale pid file")) << start.out;
    pid_t pid = static_cast<pid_t>(std::atoi(e2e::read_file(pid_path).c_str()));
    ASSERT_GT(pid, 0);
    ASSERT_NE(getpid(), pid);
    EXPECT_TRUE(e2e::port_listening(port));

    EXPECT_EQ(0, run_script({"status"}, pid_path).status);
    script_result again = run_script({"start", conf}, pid_path);
    EXPECT_EQ(1, again.status);
    EXPECT_NE(std::string::npos, again.out.find("already running")) << again.out;

    script_result stop = run_script({"stop"}, pid_path);
    EXPECT_EQ(0, stop.status) << stop.out;
    EXPECT_EQ(0, e2e::wait_exit(pid, 5000)); // already ended: this only collects it
    EXPECT_FALSE(e2e::file_exists(pid_path));
    EXPECT_FALSE(e2e::port_listening(port));
    EXPECT_EQ(3, run_script({"status"}, pid_path).status);

    unlink(conf.c_str());
    rmdir(dir.c_str());
}

} // namespace
