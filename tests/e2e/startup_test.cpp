// The daemon's life on the real binary: command line, the configuration test, configuration
// errors, fork and pid file, a start command whose status is the set-up's (bind and log
// failures), stop signals, SIGUSR1 and running without a log.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <pwd.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "conf.hpp"
#include "e2e.hpp"

namespace
{

const char* const usage_text =
    "tarnwall: Version 3.2.5\n"
    "Usage: tarnwall <path/to/tarnwall.conf>     start the server\n"
    "       tarnwall -f <path/to/tarnwall.conf>  serve in the foreground\n"
    "       tarnwall -t <path/to/tarnwall.conf>  check the configuration and exit\n"
    "       tarnwall -v                          print the version and exit\n"
    "       tarnwall -h | --help                 print this text and exit\n"
    "Start and stop the server with tarnwall.sh or its systemd unit. Signals:\n"
    "HUP reload, QUIT graceful stop, TERM/INT stop, USR1 debug, USR2 reopen logs.\n";

const std::string attack_request = "GET /?id=1'%20or%201=1-- HTTP/1.0\r\nHost: a\r\n\r\n";

struct usage_case {
    const char* name;
    std::vector<std::string> args;
    const char* complaint; // the line before the usage text
};

TEST(Startup, UsageErrorsPrintTheUsageOnStderrWithStatusOne)
{
    const usage_case cases[] = {
        {"no argument",       {},                           ""                                   },
        {"unknown option",    {"-x"},                       "tarnwall: unknown option -x\n"      },
        {"lone dash",         {"-"},                        "tarnwall: unknown option -\n"       },
        {"dash then more",    {"--config", "/nonexistent"}, "tarnwall: unknown option --config\n"},
        {"test without file", {"-t"},                       ""                                   },
        {"two files",         {"a.conf", "b.conf"},         ""                                   },
        {"version and more",  {"-v", "a.conf"},             ""                                   },
        {"test, option next", {"-t", "-v"},                 ""                                   },
    };
    for (const usage_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        e2e::run_result r = e2e::run_binary(tc.args);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(std::string(tc.complaint) + usage_text, r.err);
    }
}

// The version printed is the daemon's constant, which must be the project's version.
TEST(Startup, HelpAndVersionExitZero)
{
    std::smatch m;
    std::string cmake = e2e::read_file(TARNWALL_SOURCE_DIR "/CMakeLists.txt");
    ASSERT_TRUE(std::regex_search(cmake, m, std::regex(R"(project\(tarnwall VERSION ([0-9.]+))")));
    const std::string version = "tarnwall: Version " + m[1].str() + "\n";
    EXPECT_EQ(0u, std::string(usage_text).find(version));
    struct option_case {
        std::vector<std::string> args;
        std::string out;
    };
    const option_case cases[] = {
        {{"-h"},     usage_text},
        {{"--help"}, usage_text},
        {{"-v"},     version   },
    };
    for (const option_case& tc : cases) {
        SCOPED_TRACE(tc.args[0]);
        e2e::run_result r = e2e::run_binary(tc.args);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(tc.out, r.out);
        EXPECT_EQ("", r.err);
    }
}

// Holds 127.0.0.1:<some port> listening while it lives.
struct port_holder {
    int fd = -1;
    int port = 0;
    port_holder()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd == -1 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == -1 ||
            listen(fd, 1) == -1 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == -1)
            return;
        port = ntohs(a.sin_port);
    }
    ~port_holder()
    {
        if (fd != -1)
            close(fd);
    }
};

// A name for a user other than the one running the test, or "" when there is none to be.
std::string other_user()
{
    if (geteuid() != 0)
        return "";
    const passwd* pw = getpwnam("nobody");
    return pw != nullptr ? "nobody" : "";
}

// text with every "DIR", "PORT" and "USER" replaced.
std::string filled(std::string text, const std::string& dir, int port, const std::string& user)
{
    const std::pair<std::string, std::string> fields[] = {
        {"DIR",  dir                 },
        {"PORT", std::to_string(port)},
        {"USER", user                },
    };
    for (const auto& [name, value] : fields)
        for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at))
            text.replace(at, name.size(), value);
    return text;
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
         "Config ERROR (line 2): invalid directive bogus\n"                                             },
        {"bad port",          "listen 127.0.0.1 0\n",          "Config ERROR (line 1): invalid port 0\n"},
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

// -t reads every line, compiles the patterns, binds and closes the listening addresses and
// opens the log as the configured user, then exits 0 or 1 without starting anything.
TEST(Startup, ConfigurationTestChecksWithoutStarting)
{
    port_holder holder;
    ASSERT_GT(holder.port, 0);
    std::string user = other_user();
    const std::string listing = std::string("get_sqlfilter (line 3, the built-in text): ") +
                                conf_builtin_get_sql +
                                "\npost_sqlfilter (built-in): " + conf_builtin_post_sql +
                                "\ncookie_sqlfilter (built-in): " + conf_builtin_cookie_sql + "\n";
    const std::string actions = "check method (id 1): block\n"
                                "check overflow (id 2): block\n"
                                "check getsql (id 3): block\n"
                                "check xss (id 4): block\n"
                                "check cookiesql (id 5): block\n"
                                "check postsql (id 6): block\n"
                                "check upload (id 7): block\n"
                                "block reply: 302 (built-in), malformed requests: 302\n";
    // Which check blocks and which only logs, with the exceptions, at a glance.
    const std::string policy_lines = "check_action all log\ncheck_action upload block\n"
                                     "exception path /api getsql\nexception arg q all\n"
                                     "block_status 403\n";
    const std::string policy_actions = "check method (id 1): log (exception arg q)\n"
                                       "check overflow (id 2): log (exception arg q)\n"
                                       "check getsql (id 3): log (exception path /api) "
                                       "(exception arg q)\n"
                                       "check xss (id 4): log (exception arg q)\n"
                                       "check cookiesql (id 5): log (exception arg q)\n"
                                       "check postsql (id 6): log (exception arg q)\n"
                                       "check upload (id 7): block (exception arg q)\n"
                                       "block reply: 403, malformed requests: 400\n";
    const std::string patterns = std::string("get_sqlfilter ") + conf_builtin_get_sql + "\n";
    struct test_case {
        const char* name;
        std::string lines; // after "listen 127.0.0.1 PORT\n"
        bool in_use;
        int status;
        std::string out;
        std::string err;
    };
    const test_case cases[] = {
        {"good",                      "attacklog DIR/attack.log\n" + patterns,                 false, 0,
         listing + actions + "tarnwall: configuration file DIR/tarnwall.conf test is successful\n",
         ""                                                                                                                                                                   },
        {"actions",                   "attacklog DIR/attack.log\n" + patterns + policy_lines,  false, 0,
         listing + policy_actions +
             "tarnwall: configuration file DIR/tarnwall.conf test is successful\n",                                         ""                                                },
        {"bad line",                  "bogus\n",                                               false, 1, "",                "Config ERROR (line 2): invalid directive bogus\n"},
        {"address in use",            "attacklog DIR/attack.log\n" + patterns,                 true,  1, listing + actions,
         "ERROR: Cannot bind to 127.0.0.1:PORT, Address already in use\n"                                                                                                     },
        {"no log directory",          "attacklog DIR/missing/attack.log\n" + patterns,         false, 1,
         listing + actions,
         "tarnwall ERROR: Cannot open attacklog file DIR/missing/attack.log, No such file or "
         "directory\n"                                                                                                                                                        },
        {"log the user cannot write", "attacklog DIR/attack.log\n" + patterns + "user USER\n",
         false,                                                                                       1, listing + actions,
         "tarnwall ERROR: Cannot open attacklog file DIR/attack.log, Permission denied\n"                                                                                     },
    };
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    for (const test_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        if (tc.lines.find("USER") != std::string::npos && user.empty()) {
            std::printf("skipped \"%s\": needs root and the user nobody\n", tc.name);
            continue;
        }
        std::string dir = e2e::make_temp_dir();
        ASSERT_FALSE(dir.empty());
        int port = tc.in_use ? holder.port : e2e::free_port();
        std::string conf = dir + "/tarnwall.conf", pid_path = dir + "/tarnwall.pid";
        ASSERT_TRUE(e2e::write_file(conf, "listen 127.0.0.1 " + std::to_string(port) + "\n" +
                                              filled(tc.lines, dir, port, user)));
        e2e::run_result r = e2e::run_binary({"-t", conf}, {"TARNWALL_PIDFILE=" + pid_path});
        EXPECT_EQ(tc.status, r.status);
        EXPECT_EQ(filled(tc.out, dir, port, user), r.out);
        EXPECT_EQ(filled(tc.err, dir, port, user), r.err);
        EXPECT_FALSE(e2e::file_exists(pid_path));
        EXPECT_TRUE(e2e::children_of_self().empty());
        if (!tc.in_use) {
            EXPECT_FALSE(e2e::port_listening(port));
        }
        unlink((dir + "/attack.log").c_str());
        unlink(conf.c_str());
        rmdir(dir.c_str());
    }
}

// The start command returns once the daemon serves: at that moment the pid file names it, the
// port listens, the log is open and set-up has moved its standard descriptors to /dev/null.
TEST(Startup, StartReturnsOnceTheDaemonServes)
{
    umask(022);
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    std::string dir = e2e::make_temp_dir();
    ASSERT_FALSE(dir.empty());
    int port = e2e::free_port();
    std::string conf = dir + "/tarnwall.conf", pid_path = dir + "/tarnwall.pid";
    std::string log = dir + "/attack.log";
    ASSERT_TRUE(e2e::write_file(conf, "listen 127.0.0.1 " + std::to_string(port) + "\nattacklog " +
                                          log + "\n"));
    e2e::run_result r = e2e::run_binary({conf}, {"TARNWALL_PIDFILE=" + pid_path});
    // Looked at before anything else, without waiting.
    bool listening = e2e::port_listening(port);
    bool log_made = e2e::file_exists(log);
    std::string pid_text = e2e::read_file(pid_path);
    pid_t pid = static_cast<pid_t>(std::atoi(pid_text.c_str()));
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    EXPECT_TRUE(listening);
    EXPECT_TRUE(log_made);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(std::to_string(pid) + "\n", pid_text);
    EXPECT_EQ(std::vector<pid_t>{pid}, e2e::children_of_self()); // the daemon, ours as subreaper
    struct stat st;
    ASSERT_EQ(0, stat(pid_path.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
    for (int fd = 0; fd < 3; fd++) {
        char link[64], target[64] = {};
        snprintf(link, sizeof link, "/proc/%d/fd/%d", pid, fd);
        ASSERT_GT(readlink(link, target, sizeof target - 1), 0);
        EXPECT_STREQ("/dev/null", target) << "descriptor " << fd;
    }
    std::string reply = e2e::exchange(port, attack_request);
    EXPECT_EQ(0u, reply.find("HTTP/1.1 302")) << reply;
    kill(pid, SIGTERM);
    EXPECT_EQ(0, e2e::wait_or_kill(pid, 10000));
    EXPECT_FALSE(e2e::file_exists(pid_path));
    EXPECT_NE(std::string::npos, e2e::read_file(log).find("{DenyData}:"));
    unlink(log.c_str());
    unlink(conf.c_str());
    rmdir(dir.c_str());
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

// A failure in set-up is the start command's: its status, its message on the start command's
// stderr, and nothing left running or on disk. Before, the start command said 0 and the
// daemon died in the background.
TEST(Startup, SetUpFailuresAreTheStartCommandsStatus)
{
    port_holder holder;
    ASSERT_GT(holder.port, 0);
    std::string user = other_user();
    struct failure_case {
        const char* name;
        bool in_use; // listen on the held port
        const char* lines;
        int status;
        const char* message;
    };
    const failure_case cases[] = {
        {"address in use",            true,  "attacklog DIR/attack.log\n",            255,
         "ERROR: Cannot bind to 127.0.0.1:PORT, Address already in use\n"               },
        {"no log directory",          false, "attacklog DIR/missing/attack.log\n",    1,
         "tarnwall ERROR: Cannot open errorlog file DIR/missing/attack.log, No such file or "
         "directory\n"                                                                  },
 // The test folder is root's, mode 0700: the daemon, by then the other user, cannot
  // create its log there, nor remove its pid file.
        {"log the user cannot write", false, "user USER\nattacklog DIR/attack.log\n", 1,
         "tarnwall ERROR: Cannot open errorlog file DIR/attack.log, Permission denied\n"},
    };
    for (const failure_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        if (std::string(tc.lines).find("USER") != std::string::npos && user.empty()) {
            std::printf("skipped \"%s\": needs root and the user nobody\n", tc.name);
            continue;
        }
        e2e::daemon d;
        d.dir = e2e::make_temp_dir();
        ASSERT_FALSE(d.dir.empty());
        if (tc.in_use)
            d.port = holder.port;
        EXPECT_FALSE(d.start(filled(tc.lines, d.dir, 0, user), false));
        EXPECT_EQ(tc.status, d.start_status);
        EXPECT_EQ(filled(tc.message, d.dir, d.port, user), d.stderr_text());
        EXPECT_TRUE(d.pid_file_gone());
        EXPECT_TRUE(e2e::children_of_self().empty()); // the daemon ended with its set-up
    }
}

// With the log in a folder the configured user may write, the same start succeeds as that
// user.
TEST(Startup, LogOpensAsTheConfiguredUser)
{
    std::string user = other_user();
    if (user.empty())
        GTEST_SKIP() << "needs root and the user nobody";
    const passwd* pw = getpwnam(user.c_str());
    ASSERT_NE(nullptr, pw);
    e2e::daemon d;
    d.dir = e2e::make_temp_dir();
    ASSERT_FALSE(d.dir.empty());
    ASSERT_EQ(0, chmod(d.dir.c_str(), 0755));
    std::string logs = d.dir + "/logs";
    ASSERT_EQ(0, mkdir(logs.c_str(), 0750));
    ASSERT_EQ(0, chown(logs.c_str(), pw->pw_uid, pw->pw_gid));
    std::string log = logs + "/attack.log";
    ASSERT_TRUE(d.start("user " + user + "\nattacklog " + log + "\n", false)) << d.stderr_text();
    EXPECT_EQ(0, d.start_status);
    std::string reply = e2e::exchange(d.port, attack_request);
    EXPECT_EQ(0u, reply.find("HTTP/1.1 302")) << reply;
    EXPECT_EQ(0, d.stop()); // the writer has written every record when the daemon ends
    EXPECT_NE(std::string::npos, e2e::read_file(log).find("{DenyData}:")) << e2e::read_file(log);
    struct stat st;
    ASSERT_EQ(0, stat(log.c_str(), &st));
    EXPECT_EQ(pw->pw_uid, st.st_uid);
    EXPECT_EQ(0640u, st.st_mode & 0777);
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

// Runs tarnwall.sh from the source tree with the test's pid file and binary; ignore_sigchld
// starts it as a caller that ignores SIGCHLD would, which the daemon's start inherits.
script_result run_script(const std::vector<std::string>& args, const std::string& pid_path,
                         bool ignore_sigchld = false)
{
    std::string dir = e2e::make_temp_dir();
    std::string out_path = dir + "/out";
    script_result r;
    pid_t child = fork();
    if (child == 0) {
        if (ignore_sigchld)
            signal(SIGCHLD, SIG_IGN);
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

// The script's start fails with the daemon's status and message when set-up fails, also for a
// caller that ignores SIGCHLD (whose start would otherwise not learn the child's status).
TEST(StartScript, FailedStartIsTheScriptsStatus)
{
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    port_holder holder;
    ASSERT_GT(holder.port, 0);
    std::string dir = e2e::make_temp_dir();
    std::string conf = dir + "/tarnwall.conf", pid_path = dir + "/tarnwall.pid";
    ASSERT_TRUE(e2e::write_file(conf, "listen 127.0.0.1 " + std::to_string(holder.port) + "\n"));
    for (bool ignore_sigchld : {false, true}) {
        SCOPED_TRACE(ignore_sigchld ? "SIGCHLD ignored" : "SIGCHLD default");
        script_result start = run_script({"start", conf}, pid_path, ignore_sigchld);
        EXPECT_EQ(255, start.status) << start.out;
        EXPECT_EQ("ERROR: Cannot bind to 127.0.0.1:" + std::to_string(holder.port) +
                      ", Address already in use\n",
                  start.out);
        EXPECT_FALSE(e2e::file_exists(pid_path));
        EXPECT_TRUE(e2e::children_of_self().empty());
        EXPECT_EQ(3, run_script({"status"}, pid_path).status);
    }
    unlink(conf.c_str());
    rmdir(dir.c_str());
}

} // namespace
