// conf_test.cpp: config_init over real files: defaults and adjustments, every directive's
// checks with their exact messages, line counting, the token rules, parse_ip forms and the
// descriptor probe.
#include "conf.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// The probe opens every descriptor the process may have; a low limit keeps each run quick.
constexpr rlim_t test_fd_limit = 200;
// Runs during static initialisation, before the tests start, so the fixture's runs find the limit
// already lowered. Only the soft limit changes: the hard limit read by getrlimit is written back
// as it was, which lets a later test raise the soft one again. The result is kept for the probe
// test to assert, because a failure cannot be reported from here.
const bool limit_lowered = [] {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = test_fd_limit;
    return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}();

// Owns a new directory under /tmp and removes it with its contents at the end of its life. If
// mkdtemp fails, path_ falls back to /tmp itself, which this object does not own and so must not
// remove. The object should not be copied, as both copies would delete the same directory.
class temp_dir
{
  public:
    temp_dir()
    {
        // mkdtemp replaces the six X in place, so this has to be a writable array and not a
        // pointer to a literal. The result points into the array, and path_ copies it before the
        // constructor returns.
        char pattern[] = "/tmp/tw_conf_XXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made != nullptr ? made : "/tmp";
    }
    ~temp_dir()
    {
        std::string cmd = "rm -rf '" + path_ + "'";
        // Without this test a failed mkdtemp would end in an rm -rf of the shared /tmp.
        if (path_ != "/tmp")
            (void)std::system(cmd.c_str());
    }
    // Writes exactly text.size() bytes in binary mode, so zero bytes and CR LF reach the file
    // unchanged. An existing file of that name is replaced, which lets repeated runs in one test
    // reuse the same path. The path is returned even when the file could not be opened; the run
    // then fails on the absent file.
    std::string write(const std::string& name, const std::string& text) const
    {
        std::string file = path_ + "/" + name;
        FILE* f = std::fopen(file.c_str(), "wb");
        if (f != nullptr) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
        return file;
    }
    const std::string& path() const
    {
        return path_;
    }

  private:
    std::string path_;
};

struct run_result {
    int rc;
    std::string messages;
};

// Gives a test its own directory and the run helper, which writes a text as tarnwall.conf, calls
// config_init on it and returns the code with the captured messages. The result lands in the
// global Config, so it must be read before the next run. Tests call run several times without
// clearing in between and rely on config_init starting from the defaults.
class Conf : public ::testing::Test
{
  protected:
    run_result run(const std::string& text)
    {
        return run_path(dir.write("tarnwall.conf", text));
    }
    run_result run_path(const std::string& path)
    {
        FILE* err = std::tmpfile();
        // The stream is set before config_init and taken back before it is closed, so the
        // configuration code is never left holding a closed FILE. It also occupies one descriptor
        // while the probe runs, which the probe test allows for.
        config_set_error_stream(err);
        int rc = config_init(path.c_str());
        config_set_error_stream(nullptr);
        std::string messages;
        // A stream that was written must be repositioned before it is read. rewind does that,
        // pushes out buffered text and goes back to the first message.
        std::rewind(err);
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, err)) > 0)
            messages.append(chunk, n);
        std::fclose(err);
        // The missing-JIT warning is not part of what these tests look at.
        if (messages.rfind("WARNING:", 0) == 0 || messages.find("\nWARNING:") != std::string::npos)
            messages.erase(messages.find("WARNING:"));
        return {rc, messages};
    }
    void TearDown() override
    {
        // Called also when an ASSERT ended the test early, so the strings and patterns of one test
        // do not stay in Config for the next.
        config_clear();
    }
    temp_dir dir;
};

// The area is read through the member that its family names. Any other family, such as that of an
// address that was never set, gives an empty string, which then fails the comparison with a
// visible value.
std::string ip_text(const sockaddr_area& a)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (a.sa.sa_family == AF_INET6)
        inet_ntop(AF_INET6, &a.in6.sin6_addr, text, sizeof text);
    else if (a.sa.sa_family == AF_INET)
        inet_ntop(AF_INET, &a.in.sin_addr, text, sizeof text);
    return text;
}

int port_of(const sockaddr_area& a)
{
    // Ports are stored in network byte order, so ntohs is needed: 80 lies in memory as the bytes 0
    // and 80. Any family other than AF_INET6 is read as IPv4.
    return ntohs(a.sa.sa_family == AF_INET6 ? a.in6.sin6_port : a.in.sin_port);
}

TEST_F(Conf, CommentsOnlyGiveTheDefaults)
{
    // Five lines that set nothing: a comment, an empty line, an indented comment ending in CR LF,
    // a line with just a tab and a commented-out directive. The line count at the end of the test
    // must therefore be 5.
    run_result r = run("# tarnwall\n\n   # indented comment\r\n\t\n#listen 1.2.3.4 81\n");
    ASSERT_EQ(0, r.rc) << r.messages;
    EXPECT_EQ("", r.messages);
    ASSERT_EQ(1, Config.listen_count);
    EXPECT_EQ(AF_INET, Config.listen[0].sa.sa_family);
    EXPECT_EQ("0.0.0.0", ip_text(Config.listen[0]));
    EXPECT_EQ(80, port_of(Config.listen[0]));
    EXPECT_EQ(0, Config.webserver_count);
    EXPECT_EQ(AF_INET, Config.backendip.sa.sa_family);
    EXPECT_EQ("0.0.0.0", ip_text(Config.backendip));
    EXPECT_EQ(0, port_of(Config.backendip));
    EXPECT_EQ(0, Config.backendip_set);
    EXPECT_EQ(1, Config.enable_dns_caching);
    EXPECT_EQ(0, Config.enable_sessions); // fewer than two web servers
    // Held in seconds, although the directive counts hours: a file that says 2 gives 7200, so this
    // default is one hour.
    EXPECT_EQ(3600, Config.dns_expires);
    EXPECT_EQ(10, Config.shutdown_timeout);
    EXPECT_EQ(64, Config.upstream_idle_max);
    EXPECT_EQ(4, Config.upstream_idle_timeout);
    EXPECT_EQ(getuid(), Config.uid);
    EXPECT_EQ(getgid(), Config.gid);
    EXPECT_EQ(nullptr, Config.attacklog);
    EXPECT_EQ(nullptr, Config.errorpage);
    EXPECT_EQ(0, Config.errorpage_length);
    EXPECT_EQ(0, Config.enable_debug);
    EXPECT_EQ(4096, Config.max_url_length);
    EXPECT_EQ(65536, Config.body_check_limit);
    const uint8_t flags[] = {Config.enable_sec_error,     Config.enable_sec_method,
                             Config.enable_sec_getsql,    Config.enable_sec_postsql,
                             Config.enable_sec_cookiesql, Config.enable_sec_xss,
                             Config.enable_sec_overflow,  Config.enable_sec_upload};
    // In the order of flags, so the three zeros are xss, overflow and upload. An entry added to
    // one array needs its partner at the same index in the other.
    const uint8_t expect[] = {1, 1, 1, 1, 1, 0, 0, 0};
    for (size_t i = 0; i < sizeof flags; i++)
        EXPECT_EQ(expect[i], flags[i]) << i;
    const pattern* slots[] = {Config.get_sqlfilter, Config.post_sqlfilter,  Config.cookie_sqlfilter,
                              Config.xss_filter,    Config.overflow_filter, Config.upload_filter};
    // All six filters are compiled, including those of the three checks that are off by default,
    // so a null slot is not the sign of a disabled check.
    for (const pattern* p : slots)
        EXPECT_NE(nullptr, p);
    char host[80] = "";
    // gethostname need not end a name with a zero byte when it had to cut it, so the last byte is
    // set by hand before the comparison.
    gethostname(host, sizeof host);
    host[79] = '\0';
    EXPECT_STREQ(host, Config.hostname);
    EXPECT_EQ(5, linenumber);
}

// Sockets that this process can open right now; the probe must find the same number.
int sockets_available()
{
    // Opens sockets until the first failure, then closes them all, so the count leaves the next
    // call the same number to find. The answer depends on the descriptors open at that moment, and
    // callers must have the same ones open as the code they compare with.
    std::vector<int> fds;
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd == -1)
            break;
        fds.push_back(fd);
    }
    for (int fd : fds)
        close(fd);
    return static_cast<int>(fds.size());
}

TEST_F(Conf, DescriptorProbeCountsWhatCanBeOpened)
{
    ASSERT_TRUE(limit_lowered);
    // run() keeps one more descriptor open (its error stream) while config_init probes.
    FILE* stand_in = std::tmpfile();
    // config_init adds 5 to the number of sockets it could open, and that sum is Config.max_fds.
    // The count must be taken with the extra temporary file open; otherwise it would be one higher
    // than what the probe finds beside the error stream.
    int expect = sockets_available() + 5;
    std::fclose(stand_in);
    rlimit before{};
    getrlimit(RLIMIT_NOFILE, &before);
    run_result r = run("");
    rlimit after{};
    getrlimit(RLIMIT_NOFILE, &after);
    ASSERT_EQ(0, r.rc);
    EXPECT_EQ(expect, Config.max_fds);
    // Some descriptors, at least the temporary file, were in use during the count, so fewer than
    // 200 sockets could be opened. A value of 205 or more would mean that the lowered limit was
    // not in force.
    EXPECT_LT(expect, static_cast<int>(test_fd_limit) + 5);
    // No descriptor may land past the tables: the soft limit is at most the table size.
    EXPECT_LE(after.rlim_cur, static_cast<rlim_t>(Config.max_fds));
    // Every probe socket was closed again (the error stream is closed now too); what the
    // lowered limit takes away is no longer available.
    int lowered = static_cast<int>(before.rlim_cur - after.rlim_cur);
    // Take off the 5, add the descriptor of the closed error stream, subtract what the limit lost.
    // With four descriptors open under a limit of 200, 196 sockets give 201, the limit stays and
    // 197 are free afterwards. With ten open, 190 give 195, the limit drops by 5 and 186 are left.
    EXPECT_EQ(expect - 5 + 1 - lowered, sockets_available());
}

// Above the probe's 60000 sockets the descriptor-indexed tables would be too small, so the
// soft limit comes down to the table size; below it nothing changes.
TEST(ConfLimit, SoftDescriptorLimitComesDownToTheTables)
{
    // The limit belongs to the whole process, so the old values are kept to be put back for the
    // tests that follow.
    rlimit saved{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    rlimit high = saved;
    // 60100 lies above both the probe's 60000 sockets and the table size of 60005, so there is
    // something to lower.
    high.rlim_cur = 60100;
    // A soft limit may not exceed the hard one. The hard limit is therefore raised as well where
    // it is too low, which needs privilege; without it setrlimit fails and the test is skipped.
    if (high.rlim_max != RLIM_INFINITY && high.rlim_max < 60100)
        high.rlim_max = 60100; // root may raise it
    if (setrlimit(RLIMIT_NOFILE, &high) == -1)
        GTEST_SKIP() << "cannot raise the descriptor limit above the probe's cap";
    // mkstemp leaves an empty file, so config_init reads no directive and the outcome depends on
    // the probe alone.
    char path[] = "/tmp/tarnwall-conf-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_NE(-1, fd);
    close(fd);
    int rc = config_init(path);
    unlink(path);
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    // Restored before the assertions: an ASSERT that fails returns at once and would otherwise
    // leave the high limit in force for the rest of the process.
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(0, rc);
    // 60000 sockets plus the 5 that config_init adds. The soft limit has to come down from 60100
    // to this same number, so that a descriptor always indexes inside a table of max_fds entries.
    EXPECT_EQ(60005, Config.max_fds);
    EXPECT_EQ(static_cast<rlim_t>(Config.max_fds), now.rlim_cur);
}

TEST_F(Conf, AdjustmentsAfterTheFile)
{
    struct adjust_case {
        const char* name;
        const char* text;
        uint8_t sessions;
        uint8_t dns_caching;
    };
    // Sessions need at least two web servers, and DNS caching stays on only when there are none.
    // "one server" asks for both and gets neither; "two servers" keeps its sessions, while
    // caching, on by default, is switched off. The two "direct" cases show that without web
    // servers the caching line is obeyed either way.
    constexpr adjust_case cases[] = {
        {"one server",  "enable_sessions yes\nenable_dns_caching yes\nwebserver 10.0.0.1 80\n", 0,
         0                                                                                          },
        {"two servers", "enable_sessions yes\nwebserver 10.0.0.1 80\nwebserver 10.0.0.2 80\n",  1,
         0                                                                                          },
        {"two, off",    "enable_sessions no\nwebserver 10.0.0.1 80\nwebserver 10.0.0.2 80\n",   0, 0},
        {"direct",      "enable_dns_caching yes\n",                                             0, 1},
        {"direct, off", "enable_dns_caching no\n",                                              0, 0},
    };
    for (const adjust_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        run_result r = run(tc.text);
        ASSERT_EQ(0, r.rc) << r.messages;
        EXPECT_EQ(tc.sessions, Config.enable_sessions);
        EXPECT_EQ(tc.dns_caching, Config.enable_dns_caching);
    }
}

struct message_case {
    // Held as std::string because some lines are put together from the long names below, which a
    // literal table could not do.
    std::string line;
    std::string message; // after "Config ERROR (line 1): "
};

// These constants must stay above message_cases, which uses them while it is being initialised;
// objects in one file are initialised in the order of their definitions. The lengths sit one past
// a limit: 257 for an attacklog path, where 256 is accepted, and 64 for a mask name, where 63 is.
// Two characters are dropped from long_name to get an exception path of 256 bytes, one over its
// 255.
const std::string long_name(257, 'a');
const std::string long_mask_name(64, 'n');
// The path is 256 characters long with its slash. The numbers and the status are good, so the path
// alone causes the refusal.
const std::string health_long_path = "health_check 5 2 2 /" + std::string(255, 'h') + " 200";

const message_case message_cases[] = {
    {"Listen 127.0.0.1 80",                             "invalid directive Listen\n"                                      },
    {"bogus",                                           "invalid directive bogus\n"                                       },
    {"enable_sec_error",                                "enable_sec_error takes 1 argument\n"                             },
    {"enable_sec_error y",                              "enable_sec_error must be yes or no, not y\n"                     },
    {"enable_sec_method true",                          "enable_sec_method must be yes or no, not true\n"                 },
    {"enable_sec_method",                               "enable_sec_method takes 1 argument\n"                            },
    {"enable_sec_getsql yess",                          "enable_sec_sql must be yes or no, not yess\n"                    },
    {"enable_sec_getsql",                               "enable_sec_getsql takes 1 argument\n"                            },
    {"enable_sec_postsql nope",                         "enable_sec_sql must be yes or no, not nope\n"                    },
    {"enable_sec_postsql",                              "enable_sec_postsql takes 1 argument\n"                           },
    {"enable_sec_cookiesql 1",                          "enable_sec_cookiesql must be yes or no, not 1\n"                 },
    {"enable_sec_xss ye",                               "enable_sec_xss must be yes or no, not ye\n"                      },
    {"enable_sec_overflow",                             "enable_sec_overflow takes 1 argument\n"                          },
    {"enable_sec_upload on",                            "enable_sec_upload must be yes or no, not on\n"                   },
    {"enable_dns_caching yes,",                         "enable_dns_caching must be yes or no, not yes,\n"                },
    {"enable_sessions",                                 "enable_sessions takes 1 argument\n"                              },
    {"listen 127.0.0.1",                                "listen takes 2 argument\n"                                       },
    {"listen",                                          "listen takes 2 argument\n"                                       },
    {"listen 127.0.0.1 0",                              "invalid port 0\n"                                                },
    {"listen 127.0.0.1 65536",                          "invalid port 65536\n"                                            },
    {"listen 127.0.0.1 http",                           "invalid port http\n"                                             },
    {"listen 127.0.0.1 99999999999999999999",           "invalid port 99999999999999999999\n"                             },
    {"listen 127.0.0.x 80",                             "invalid listen IP address 127.0.0.x\n"                           },
    {"listen 255.255.255.255 80",                       "invalid listen IP address 255.255.255.255\n"                     },
    {"listen [::1 80",                                  "invalid listen IP address [::1\n"                                },
    {"backendip",                                       "backendip takes 1 argument\n"                                    },
    {"backendip 10.0.0.256",                            "invalid backendip address 10.0.0.256\n"                          },
    {"webserver 10.0.0.1",                              "webserver takes 2 arguments\n"                                   },
    {"webserver 10.0.0.1 0",                            "Invalid webserver port 0\n"                                      },
    {"webserver host.example 80",                       "Invalid webserver IP address host.example\n"                     },
    {"max_url_length",                                  "max_url_length takes 1 argument\n"                               },
    {"max_url_length -1",                               "invalid max_url_length size -1\n"                                },
    {"max_url_length +100",                             "invalid max_url_length size +100\n"                              },
    {"max_url_length x",                                "invalid max_url_length size x\n"                                 },
    {"body_check_limit",                                "body_check_limit takes 1 argument\n"                             },
    {"body_check_limit 1023",                           "invalid body_check_limit 1023\n"                                 },
    {"body_check_limit 16777217",                       "invalid body_check_limit 16777217\n"                             },
    {"body_check_limit x",                              "invalid body_check_limit x\n"                                    },
    {"rules_include",                                   "rules_include takes 1 argument: FILE or GLOB\n"                  },
    {"rules_unsupported maybe",                         "rules_unsupported must be warn or error\n"                       },
    {"rules_body_memory 1M",                            "invalid rules_body_memory 1M (65536 to 64 GiB)\n"                },
    {"rules_body_memory 65535",                         "invalid rules_body_memory 65535 (65536 to 64 GiB)\n"             },
    {"check_action 0942100 log",                        "check_action: unknown check 0942100\n"                           },
    {"check_action 9421x log",                          "check_action: unknown check 9421x\n"                             },
    {"exception path api 942100",                       "exception path api must start with /\n"                          },
    {"exception arg q 94210x",                          "exception: unknown check 94210x\n"                               },
    {"dns_expires",                                     "dns_expires takes 1 argument\n"                                  },
    {"dns_expires -2",                                  "invalid dns_expires -2\n"                                        },
    {"dns_expires 596524",                              "invalid dns_expires 596524\n"                                    }, // 596524 * 3600 > INT32_MAX
    {"shutdown_timeout",                                "shutdown_timeout takes 1 argument\n"                             },
    {"shutdown_timeout -1",                             "invalid shutdown_timeout -1\n"                                   },
    {"shutdown_timeout 10s",                            "invalid shutdown_timeout 10s\n"                                  },
    {"shutdown_timeout 86401",                          "invalid shutdown_timeout 86401\n"                                },
    {"shutdown_timeout 99999999999999999999",           "invalid shutdown_timeout 99999999999999999999\n"                 },
    {"workers",                                         "workers takes 1 argument\n"                                      },
    {"workers 0",                                       "invalid workers 0 (1 to 64, or auto)\n"                          },
    {"workers 65",                                      "invalid workers 65 (1 to 64, or auto)\n"                         },
    {"workers 2x",                                      "invalid workers 2x (1 to 64, or auto)\n"                         },
    {"worker_cpus",                                     "worker_cpus takes 1 argument\n"                                  },
    {"worker_cpus 3-1",                                 "invalid worker_cpus 3-1\n"                                       },
    {"worker_cpus 0,",                                  "invalid worker_cpus 0,\n"                                        },
    {"worker_cpus 0-1024",                              "invalid worker_cpus 0-1024\n"                                    },
    {"worker_cpus 1;2",                                 "invalid worker_cpus 1;2\n"                                       },
    {"upstream_idle_max",                               "upstream_idle_max takes 1 argument\n"                            },
    {"upstream_idle_max -1",                            "invalid upstream_idle_max -1\n"                                  },
    {"upstream_idle_max 4097",                          "invalid upstream_idle_max 4097\n"                                },
    {"upstream_idle_max 8x",                            "invalid upstream_idle_max 8x\n"                                  },
    {"upstream_idle_timeout",                           "upstream_idle_timeout takes 1 argument\n"                        },
    {"upstream_idle_timeout 0",                         "invalid upstream_idle_timeout 0\n"                               },
    {"upstream_idle_timeout 3601",                      "invalid upstream_idle_timeout 3601\n"                            },
    {"rules_regex_budget 0",                            "invalid rules_regex_budget 0 (1 to 60000 milliseconds, or off)\n"},
    {"rules_regex_budget 5ms",
     "invalid rules_regex_budget 5ms (1 to 60000 milliseconds, or off)\n"                                                 },
    {"health_check 5 2",                                "health_check takes 3 or 5 arguments\n"                           },
    {"health_check 5 2 2 /health",                      "health_check takes 3 or 5 arguments\n"                           },
    {"health_check 0 2 2",                              "invalid health_check interval, fall or rise\n"                   },
    {"health_check 5 0 2",                              "invalid health_check interval, fall or rise\n"                   },
    {"health_check 5 2 2s",                             "invalid health_check interval, fall or rise\n"                   },
    {"health_check 86401 2 2",                          "invalid health_check interval, fall or rise\n"                   },
    {"health_check 5 2 2 health 200",                   "invalid health_check path or status\n"                           },
    {"health_check 5 2 2 /health 99",                   "invalid health_check path or status\n"                           },
    {"health_check 5 2 2 /health 600",                  "invalid health_check path or status\n"                           },
    {health_long_path,                                  "invalid health_check path or status\n"                           },
    {"user",                                            "user takes one argument\n"                                       },
    {"user no_such_user_tw",                            "user no_such_user_tw does not exist\n"                           },
    {"attacklog",                                       "attacklog takes 1 argument\n"                                    },
    {"attacklog /" + long_name.substr(1),               "invalid attacklog path /" + long_name.substr(1) + "\n"           },
    {"errorpage",                                       "errorpage takes 1 argument\n"                                    },
    {"log_mask_names",                                  "log_mask_names takes 1 or more names\n"                          },
    {"status_allow",                                    "status_allow takes 1 argument\n"                                 },
    {"log_mask_names " + long_mask_name,                "invalid log_mask_names name " + long_mask_name + "\n"            },
    {"errorpage /nonexistent/tw.html",
     "Unable to open errorpage /nonexistent/tw.html, No such file or directory\n"                                         },
    {"check_action getsql",                             "check_action takes 2 arguments: CHECK|all block|log\n"           },
    {"check_action getsql log x",                       "check_action takes 2 arguments: CHECK|all block|log\n"           },
    {"check_action sql log",                            "check_action: unknown check sql\n"                               },
    {"check_action getsql detect",                      "check_action must be block or log, not detect\n"                 },
    {"check_action all Log",                            "check_action must be block or log, not Log\n"                    },
    {"exception path /api",
     "exception takes 3 arguments: path PREFIX CHECK|all or arg NAME CHECK|all\n"                                         },
    {"exception url /api getsql",                       "exception kind must be path or arg, not url\n"                   },
    {"exception path api getsql",                       "exception path api must start with /\n"                          },
    {"exception path /api sqli",                        "exception: unknown check sqli\n"                                 },
    {"exception arg " + long_mask_name + " all",
     "exception arg " + long_mask_name + ": 1 to 63 bytes\n"                                                              },
    {"exception path /" + long_name.substr(2) + " all",
     "exception path /" + long_name.substr(2) + ": 1 to 255 bytes\n"                                                      },
    {"block_status",                                    "block_status takes 1 argument\n"                                 },
    {"block_status 301",                                "block_status must be 302 or 403, not 301\n"                      },
    {"block_location",                                  "block_location takes 1 argument\n"                               },
    {"block_location \"a\tb\"",                         "block_location must be 1 to 1024 visible characters\n"           },
    {"block_page",                                      "block_page takes 1 argument\n"                                   },
    {"block_page /nonexistent/tw.html",                 "Unable to open block_page /nonexistent/tw.html\n"                },
    {"error400_page /nonexistent/tw.html",              "Unable to open error400_page /nonexistent/tw.html\n"             },
    {"get_sqlfilter",                                   "get_sqlfilter takes 1 argument\n"                                },
    {"post_sqlfilter",                                  "post_sqlfilter takes 1 argument\n"                               },
    {"cookie_sqlfilter",                                "cookie_sqlfilter takes 1 argument\n"                             },
    {"get_sqlfilter \"\"",                              "get_sqlfilter length must less than 512, not \n"                 },
    {"post_sqlfilter \"",                               "post_sqlfilter length must less than 512, not \n"                },
    {"get_sqlfilter (abc",                              "get_sqlfilter does not compile at offset 4: missing closing "
                           "parenthesis\n"                                                      },
    {"post_sqlfilter a[",                               "post_sqlfilter does not compile at offset 2: missing terminating ] "
                          "for character class\n"                                                },
};

TEST_F(Conf, EachBadLineGetsItsMessage)
{
    for (const message_case& tc : message_cases) {
        SCOPED_TRACE(tc.line);
        run_result r = run(tc.line + "\n");
        EXPECT_EQ(-1, r.rc);
        EXPECT_EQ("Config ERROR (line 1): " + tc.message, r.messages);
        EXPECT_EQ(0, Config.listen_count); // nothing after the file was applied
    }
}

TEST_F(Conf, HealthCheckForms)
{
    // The three numbers are the interval, fall and rise, in that order. Without a path and status
    // the short form leaves health_path null, which is how it differs from the long form in
    // Config.
    run_result r = run("health_check 7 3 2\n");
    ASSERT_EQ(0, r.rc) << r.messages;
    EXPECT_EQ(7, Config.health_interval);
    EXPECT_EQ(3, Config.health_fall);
    EXPECT_EQ(2, Config.health_rise);
    EXPECT_EQ(nullptr, Config.health_path);

    // The later line wins; a comment ends the arguments as on a webserver line.
    r = run("health_check 7 3 2 /a 204\nhealth_check 1 2 4 /health?full=1 200 # probe\n");
    // The path 204 line is replaced as a whole by the next one. The path keeps its query, and the
    // words from '#' on are not counted: with them the line would have more than five arguments
    // and be refused.
    ASSERT_EQ(0, r.rc) << r.messages;
    EXPECT_EQ(1, Config.health_interval);
    EXPECT_EQ(2, Config.health_fall);
    EXPECT_EQ(4, Config.health_rise);
    ASSERT_NE(nullptr, Config.health_path);
    EXPECT_STREQ("/health?full=1", Config.health_path);
    EXPECT_EQ(200, Config.health_status);

    r = run("# none\n"); // without the directive: no health_check
    ASSERT_EQ(0, r.rc) << r.messages;
    // An interval of 0 means there is no health check. The line itself cannot ask for 0, as that
    // is refused, so the value is unambiguous. It also shows that the settings of the run before
    // are gone.
    EXPECT_EQ(0, Config.health_interval);
    EXPECT_EQ(nullptr, Config.health_path);
}

TEST_F(Conf, AllBadLinesAreReportedWithTheirNumbers)
{
    // Reading goes on after a bad line, so one run reports all three mistakes. Comments and the
    // empty line count as lines, which puts the errors on 2, 6 and 7; a counter that skipped them
    // would give 1, 3 and 4.
    run_result r = run("# line 1\n"
                       "enable_sec_xss maybe\n"
                       "  # an indented comment is a line like any other\n"
                       "listen 127.0.0.1 8080\n"
                       "\n"
                       "listen 127.0.0.1 0\n"
                       "nonsense here\n");
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ("Config ERROR (line 2): enable_sec_xss must be yes or no, not maybe\n"
              "Config ERROR (line 6): invalid port 0\n"
              "Config ERROR (line 7): invalid directive nonsense\n",
              r.messages);
    EXPECT_EQ(1, Config.listen_count); // the good line between them still counted
}

// Pieces of one long line are reported on that line, and the lines after it keep the numbers
// an editor shows.
TEST_F(Conf, LongLinesAreHandledInPieces)
{
    struct piece_case {
        const char* name;
        int length; // characters of the comment line, before its line feed
        std::string messages;
    };
    const std::string line1 = "Config ERROR (line 1): invalid directive ";
    const std::string oops = "Config ERROR (line 2): invalid directive oops\n";
    // One piece of 511 and one of 89 plus the line feed: the second begins with 'c' and is
    // itself a bad directive.
    const std::string two = line1 + std::string(89, 'c') + "\n" + oops;
    const std::string three =
        line1 + std::string(511, 'c') + "\n" + line1 + std::string(78, 'c') + "\n" + oops;
    const piece_case cases[] = {
        {"two pieces",                 600,  two  },
        {"three pieces",               1100, three},
        {"line feed in its own piece", 511,  oops }, // a blank second piece ends line 1
    };
    for (const piece_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The '#' is the first of the tc.length characters, so one 'c' fewer is added. With 511
        // the first piece takes the whole comment and leaves the line feed alone for the second.
        std::string line = "#" + std::string(static_cast<size_t>(tc.length - 1), 'c') + "\n";
        run_result r = run(line + "oops\n");
        EXPECT_EQ(-1, r.rc);
        EXPECT_EQ(tc.messages, r.messages);
    }
}

TEST_F(Conf, AcceptedValues)
{
    // One file with unusual spellings that are still accepted: yes and no in any case or in
    // quotes, words after the value, an address in brackets, the short form 10.1. The
    // get_sqlfilter line has 14 + 490 characters, so it stays below the 511 of one piece and is
    // read whole.
    run_result r = run("enable_sec_xss YeS\n"
                       "enable_sec_error nO\n"
                       "enable_sec_upload \"yes\"\n"
                       "enable_sec_overflow yes # trailing comment is ignored\n"
                       "enable_sec_method No extra arguments ignored\n"
                       "listen 127.0.0.1 8080abc\n"
                       "listen ::1 8081\n"
                       "listen [::1] 8082\n"
                       "listen 10.1 65535\n"
                       "backendip 192.0.2.7\n"
                       "max_url_length 5000\n"
                       "body_check_limit 1048576\n"
                       "dns_expires 2\n"
                       "shutdown_timeout 0\n"
                       "upstream_idle_max 0\n"
                       "upstream_idle_timeout 3600\n"
                       "attacklog /" +
                       std::string(255, 'l') +
                       "\n"
                       "get_sqlfilter " +
                       std::string(490, 'g') +
                       "\n"
                       "post_sqlfilter '\\bdrop\\b'\n"
                       "cookie_sqlfilter \"evil  thing\"\n");
    ASSERT_EQ(0, r.rc) << r.messages;
    EXPECT_EQ(1, Config.enable_sec_xss);
    EXPECT_EQ(0, Config.enable_sec_error);
    EXPECT_EQ(1, Config.enable_sec_upload);
    EXPECT_EQ(1, Config.enable_sec_overflow);
    EXPECT_EQ(0, Config.enable_sec_method);
    ASSERT_EQ(4, Config.listen_count);
    EXPECT_EQ("127.0.0.1", ip_text(Config.listen[0]));
    // The port is taken from the leading digits, so 8080abc gives 8080, while a word without
    // digits such as http is refused.
    EXPECT_EQ(8080, port_of(Config.listen[0]));
    EXPECT_EQ(AF_INET6, Config.listen[1].sa.sa_family);
    EXPECT_EQ("::1", ip_text(Config.listen[1]));
    EXPECT_EQ("::1", ip_text(Config.listen[2]));
    EXPECT_EQ(8082, port_of(Config.listen[2]));
    EXPECT_EQ("10.0.0.1", ip_text(Config.listen[3]));
    EXPECT_EQ(65535, port_of(Config.listen[3]));
    EXPECT_EQ("192.0.2.7", ip_text(Config.backendip));
    EXPECT_EQ(0, port_of(Config.backendip));
    EXPECT_EQ(1, Config.backendip_set);
    // 5000 is lowered to 4095 without an error. The default, with no line in the file, is 4096,
    // one more than a line can set.
    EXPECT_EQ(4095, Config.max_url_length);
    EXPECT_EQ(1048576, Config.body_check_limit);
    // 2 hours times 3600. The upper bound on the directive keeps this product inside 32 bits.
    EXPECT_EQ(7200, Config.dns_expires);
    // 0 is a legal value here and for upstream_idle_max, but not for upstream_idle_timeout, whose
    // range starts at 1 and ends at the 3600 used above.
    EXPECT_EQ(0, Config.shutdown_timeout);
    EXPECT_EQ(1, Config.workers); // not named: one process, as before the directive
    EXPECT_EQ(0, Config.worker_cpu_count);
    EXPECT_EQ(0, Config.upstream_idle_max);
    EXPECT_EQ(3600, Config.upstream_idle_timeout);
    ASSERT_NE(nullptr, Config.attacklog);
    // The slash and 255 letters, the longest path taken; one character more is refused in the
    // message table.
    EXPECT_EQ(256u, std::strlen(Config.attacklog));
    // The configured patterns took the built-ins' places.
    EXPECT_EQ(1, pattern_match(Config.get_sqlfilter, std::string(490, 'G').c_str(), 490));
    // The built-in text matches on the quote alone, so 0 shows that the configured pattern
    // replaced it and was not added to it.
    EXPECT_EQ(0, pattern_match(Config.get_sqlfilter, "' or 1=1", 8));
    // A single-quoted token keeps its quotes, and they are part of the pattern.
    EXPECT_EQ(1, pattern_match(Config.post_sqlfilter, "x'drop'", 7));
    // The token is '\bdrop\b' with its quotes, so "drop" alone lacks the two characters around the
    // word.
    EXPECT_EQ(0, pattern_match(Config.post_sqlfilter, "drop", 4));
    // Both blanks between the words survive in a double-quoted token. A splitter that joined them
    // would compile a pattern that fails on this subject.
    EXPECT_EQ(1, pattern_match(Config.cookie_sqlfilter, "an EVIL  THING", 14));
}

// workers auto is the CPUs this process may use; worker_cpus lists single CPUs and ranges.
TEST_F(Conf, WorkersAndTheirCpus)
{
    // The ranges include both ends: 0-3 gives four CPUs, 6 gives one and 9-10 gives two, seven in
    // all, stored in the order written.
    run_result r = run("workers 4\nworker_cpus 0-3,6,9-10\n");
    ASSERT_EQ(0, r.rc) << r.messages;
    EXPECT_EQ(4, Config.workers);
    const int16_t cpus[] = {0, 1, 2, 3, 6, 9, 10};
    ASSERT_EQ(7, Config.worker_cpu_count);
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(cpus[i], Config.worker_cpus[i]) << i;
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 asks for the calling thread, so the set is the one in force here and not the number of
    // CPUs in the machine. A process bound to two CPUs must get two workers.
    ASSERT_EQ(0, sched_getaffinity(0, sizeof set, &set));
    r = run("workers auto\n");
    ASSERT_EQ(0, r.rc) << r.messages;
    // The number for auto is capped like one written out, so a machine with more CPUs than
    // CONF_MAX_WORKERS gets that maximum instead of an error.
    EXPECT_EQ(std::min(CPU_COUNT(&set), CONF_MAX_WORKERS), Config.workers);
}

// Collects the output of config_print_patterns through a temporary file, for the Config of the
// latest run. If the file cannot be opened the result is empty, so the calling test fails on its
// comparison and does not pass a null stream on.
std::string pattern_listing()
{
    FILE* out = std::tmpfile();
    if (out == nullptr)
        return "";
    config_print_patterns(out);
    std::rewind(out);
    std::string listing;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, out)) > 0)
        listing.append(chunk, n);
    std::fclose(out);
    return listing;
}

// A built-in text copied from the manual page into a filter line is that text: its lone quote
// once took the line feed into the pattern, so "insert into t values" passed a pasted copy.
TEST_F(Conf, PastedBuiltInPatternsAreTheBuiltInText)
{
    struct filter_slot {
        const char* keyword;
        const char* builtin;
        // The address of the Config member, not the pattern in it: a run puts a new pattern there,
        // and the pointer has to be read after that run.
        pattern* const* slot;
    };
    const filter_slot slots[] = {
        {"get_sqlfilter",    conf_builtin_get_sql,    &Config.get_sqlfilter   },
        {"post_sqlfilter",   conf_builtin_post_sql,   &Config.post_sqlfilter  },
        {"cookie_sqlfilter", conf_builtin_cookie_sql, &Config.cookie_sqlfilter},
    };
    struct form {
        const char* name;
        const char* before; // around the pasted text
        const char* after;
    };
    // The text contains an apostrophe without a partner, so the rest of the line belongs to its
    // token and the line end must be taken off by the splitter. The cases vary what follows: LF,
    // blanks with CR LF, a closing double quote, or the end of the file. In double quotes the
    // apostrophe is an ordinary character, because a quote pairs with its own kind.
    const form forms[] = {
        {"as printed",         "",   "\n"     },
        {"CRLF, blanks after", "",   " \t\r\n"},
        {"in double quotes",   "\"", "\"\n"   },
        {"last line, no LF",   "",   ""       },
    };
    for (const filter_slot& fs : slots) {
        for (const form& f : forms) {
            SCOPED_TRACE(std::string(fs.keyword) + ", " + f.name);
            run_result r =
                run("# pasted\n" + std::string(fs.keyword) + " " + f.before + fs.builtin + f.after);
            ASSERT_EQ(0, r.rc) << r.messages;
            const pattern* p = *fs.slot;
            ASSERT_NE(nullptr, p);
            EXPECT_STREQ(fs.builtin, p->text);
            EXPECT_EQ(1, pattern_match(p, "x=insert into t (a) values (1)", 30));
            // "insert" and "values" without "into" between them must pass, so the pattern has not
            // become too broad either.
            EXPECT_EQ(0, pattern_match(p, "q=insert the values", 19));
            // Recognised as the built-in text, so it gets the same linear-time form.
            pattern* builtin = Getpcompile(fs.builtin);
            ASSERT_NE(nullptr, builtin);
            // Both patterns were compiled from equal texts, so they must refer to the same chains
            // and literals. One stray character at the end of the pasted copy would make it an
            // ordinary pattern without them.
            EXPECT_EQ(builtin->chains, p->chains);
            EXPECT_EQ(builtin->literals, p->literals);
            pattern_free(builtin);

            // The listing also holds the other two SQL filters, so the expected line is searched
            // for and the whole is not compared.
            std::string listing = pattern_listing();
            std::string line =
                std::string(fs.keyword) + " (line 2, the built-in text): " + fs.builtin + "\n";
            EXPECT_NE(std::string::npos, listing.find(line)) << listing;
        }
    }
}

// What -t prints: every SQL pattern in effect, where it came from, and its text as compiled.
TEST_F(Conf, PatternListingNamesTheSourceOfEachText)
{
    run_result r = run("enable_sec_xss yes\n"
                       "post_sqlfilter \"it's  here\" # a comment\n");
    ASSERT_EQ(0, r.rc) << r.messages;
    std::string listing = pattern_listing();
    // The xss check is on in this file but its pattern is not listed: the listing covers the three
    // SQL filters. The configured text is shown as it was compiled, without its double quotes,
    // with both blanks and without the comment.
    EXPECT_EQ(std::string("get_sqlfilter (built-in): ") + conf_builtin_get_sql +
                  "\npost_sqlfilter (line 2): it's  here\n"
                  "cookie_sqlfilter (built-in): " +
                  conf_builtin_cookie_sql + "\n",
              listing);
}

TEST_F(Conf, SmallValuesAndLaterDirectivesReplaceEarlier)
{
    // The last line of a kind decides. Zero is a real value for max_url_length and dns_expires,
    // not a request for the default. The backendip lines go from IPv4 to IPv6, so the family must
    // be replaced along with the address.
    run_result r = run("max_url_length 100\n"
                       "max_url_length 0\n"
                       "dns_expires 0\n"
                       "attacklog /tmp/first.log\n"
                       "attacklog /tmp/second.log\n"
                       "backendip 10.0.0.1\n"
                       "backendip ::2\n");
    ASSERT_EQ(0, r.rc) << r.messages;
    EXPECT_EQ(0, Config.max_url_length);
    EXPECT_EQ(0, Config.dns_expires);
    EXPECT_STREQ("/tmp/second.log", Config.attacklog);
    EXPECT_EQ(AF_INET6, Config.backendip.sa.sa_family);
    EXPECT_EQ("::2", ip_text(Config.backendip));
}

// Copies the names into strings, so a list taken from one run can still be compared after the next
// run has changed Config.
std::vector<std::string> mask_names()
{
    std::vector<std::string> names;
    for (int i = 0; i < Config.log_mask_name_count; i++)
        names.emplace_back(Config.log_mask_names[i]);
    return names;
}

// The built-in list until a first log_mask_names line replaces it; later lines add to it.
TEST_F(Conf, LogMaskNames)
{
    ASSERT_EQ(0, run("").rc);
    std::vector<std::string> builtin = mask_names();
    // Checks that these names are present, not that the list ends there, so names can be added to
    // the built-in list without touching the test.
    for (const char* name :
         {"password", "passwd", "pwd", "pass", "secret", "token", "session", "auth", "apikey"})
        EXPECT_NE(builtin.end(), std::find(builtin.begin(), builtin.end(), name)) << name;
    run_result r = run("log_mask_names PIN Card_Number\n"
                       "log_mask_names otp " +
                       std::string(63, 'n') + "\n");
    ASSERT_EQ(0, r.rc) << r.messages;
    // The names are stored in lower case, in the order of the lines, and no built-in name is left
    // among them. The last one has 63 characters, the longest accepted.
    EXPECT_EQ((std::vector<std::string>{"pin", "card_number", "otp", std::string(63, 'n')}),
              mask_names());
    std::string many = "log_mask_names";
    // 36 names and the directive make 37 tokens, the most the splitter keeps on a line. The first
    // line is accepted and the second passes 64 on the way to 72. The names repeat, so a repeated
    // name takes a place of its own.
    for (int i = 0; i < 36; i++)
        many += " n" + std::to_string(i);
    r = run(many + "\n" + many + "\n");
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ("Config ERROR (line 2): log_mask_names takes at most 64 names\n", r.messages);
}

TEST_F(Conf, ListenAndWebserverLimits)
{
    std::string text;
    // The 17th line is the first over the limit and is reported with its number. The 16 before it
    // stay in Config although the run as a whole fails.
    for (int i = 0; i < 17; i++)
        text += "listen 127.0.0.1 " + std::to_string(9000 + i) + "\n";
    run_result r = run(text);
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ("Config ERROR (line 17): Too many listen declarations, maximum is 16\n", r.messages);
    EXPECT_EQ(16, Config.listen_count);

    text.clear();
    for (int i = 0; i < 65; i++)
        text += "webserver 10.0.0." + std::to_string(i + 1) + " 80 host" + std::to_string(i) + "\n";
    r = run(text);
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ("Config ERROR (line 65): too many webserver directives, maximum is 64\n", r.messages);
    EXPECT_EQ(64, Config.webserver_count);
    EXPECT_STREQ("host63", Config.webserver[63].hostnames[0]);
}

// Without status_allow the status listener answers loopback alone; the lines replace that
// list whole, so loopback is not in it unless a line names it. The -t listing shows either.
TEST_F(Conf, StatusAllowReplacesTheLoopbackDefault)
{
    // With open_memstream, text and size are valid after the stream has been flushed or closed, so
    // the string is built after fclose. The buffer is allocated by the library and has to be freed
    // here.
    auto listing = [] {
        char* text = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&text, &size);
        config_print_status_allow(out);
        std::fclose(out);
        std::string s(text, size);
        std::free(text);
        return s;
    };
    run_result r = run("");
    ASSERT_EQ(0, r.rc) << r.messages;
    int32_t count = 0;
    // Returns the list in force and writes its length to count. It is asked for again after the
    // next run, since the answer changes from the loopback default to the configured list.
    const trusted_net* nets = config_status_allow(&count);
    ASSERT_EQ(2, count);
    EXPECT_EQ(AF_INET, nets[0].family);
    EXPECT_EQ(8, nets[0].bits);
    // Address bytes are in network order, so 127 is byte 0 of the IPv4 entry, and the 1 of ::1 is
    // the last of its 16 bytes.
    EXPECT_EQ(127, nets[0].address[0]);
    EXPECT_EQ(AF_INET6, nets[1].family);
    EXPECT_EQ(128, nets[1].bits);
    EXPECT_EQ(1, nets[1].address[15]);
    EXPECT_EQ("status_allow 127.0.0.0/8 (default: loopback only)\n"
              "status_allow ::1/128 (default: loopback only)\n",
              listing());

    r = run(
        "status_allow 10.1.2.3/16\nstatus_allow 2001:db8::1\nstatus_allow ::ffff:192.0.2.0/120\n");
    ASSERT_EQ(0, r.rc) << r.messages;
    nets = config_status_allow(&count);
    ASSERT_EQ(3, count);
    EXPECT_EQ(Config.status_allow, nets);
    EXPECT_EQ("status_allow 10.1.0.0/16\n"
              "status_allow 2001:db8::1/128\n"
              "status_allow 192.0.2.0/24\n",
              listing());

    // The parser trusted_proxy uses: the same forms are refused, with the line's number.
    for (const char* bad :
         {"10.0.0.0/33", "::1/129", "127.0.0.1:9100", "localhost", "10.0.0.0/", "10.0.0.0/+8"}) {
        SCOPED_TRACE(bad);
        // Covers a prefix longer than the address, a port, a name, an empty prefix and a signed
        // one. The comment line in front makes the expected number 2.
        r = run(std::string("# the first line\nstatus_allow ") + bad + "\n");
        EXPECT_EQ(-1, r.rc);
        EXPECT_EQ(std::string("Config ERROR (line 2): invalid status_allow ") + bad +
                      " (ADDRESS or ADDRESS/BITS)\n",
                  r.messages);
    }

    std::string text;
    // The addresses all differ, so the 65th line is refused for the count and cannot be mistaken
    // for a repeated entry.
    for (int i = 0; i < 65; i++)
        text += "status_allow 10.0.0." + std::to_string(i) + "\n";
    r = run(text);
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ("Config ERROR (line 65): Too many status_allow declarations, maximum is 64\n",
              r.messages);
}

TEST_F(Conf, WebserverHostNames)
{
    // Each name starts with a blank, so the result can be put straight after the port, and
    // names(0) would add nothing.
    auto names = [](int n) {
        std::string s;
        for (int i = 0; i < n; i++)
            s += " h" + std::to_string(i) + ".example";
        return s;
    };
    // 32 names with the directive, address and port make 35 tokens, below the splitter's limit of
    // 37. In the second line '#' ends the arguments, so c.example and d.example are not names of
    // that server. The third has no names at all, which is allowed.
    run_result r = run("webserver 10.0.0.1 8080" + names(32) +
                       "\n"
                       "webserver [2001:db8::1] 80 a.example b.example #c.example d.example\n"
                       "webserver 10.0.0.3 80\n");
    ASSERT_EQ(0, r.rc) << r.messages;
    ASSERT_EQ(3, Config.webserver_count);
    const webserver_entry& w0 = Config.webserver[0];
    EXPECT_EQ("10.0.0.1", ip_text(w0.addr));
    EXPECT_EQ(8080, port_of(w0.addr));
    ASSERT_EQ(32, w0.hostname_count);
    EXPECT_STREQ("h0.example", w0.hostnames[0]);
    EXPECT_STREQ("h31.example", w0.hostnames[31]);
    // The fields that change while the program serves requests start at zero for a new entry.
    EXPECT_EQ(0, w0.connections);
    EXPECT_EQ(0, w0.last_connect);
    EXPECT_EQ(0, w0.down);
    const webserver_entry& w1 = Config.webserver[1];
    EXPECT_EQ(AF_INET6, w1.addr.sa.sa_family);
    EXPECT_EQ("2001:db8::1", ip_text(w1.addr));
    ASSERT_EQ(2, w1.hostname_count);
    EXPECT_STREQ("b.example", w1.hostnames[1]);
    EXPECT_EQ(0, Config.webserver[2].hostname_count);

    // 33 names make 36 tokens, still fewer than the splitter keeps, so it is the limit on names
    // that is reached. The message appears once, and the good line after it is still read.
    r = run("webserver 10.0.0.1 80" + names(33) + "\nwebserver 10.0.0.2 80 only.example\n");
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ("Config ERROR (line 1): Too many webserver host names specified\n", r.messages);
    // The refused entry was not added and left nothing behind for the next one.
    ASSERT_EQ(1, Config.webserver_count);
    EXPECT_EQ("10.0.0.2", ip_text(Config.webserver[0].addr));
    EXPECT_EQ(1, Config.webserver[0].hostname_count);
}

TEST_F(Conf, ErrorPage)
{
    // The length 15 is given because the literal holds a zero byte that would otherwise end it
    // after "<html>". The page has 5015 bytes in total, so its size must come from the number of
    // bytes read and not from a string length.
    std::string page = std::string("<html>\0binary\r\n", 15) + std::string(5000, 'p');
    dir.write("error page.html", page);
    dir.write("empty.html", "");
    // The file name contains a blank, so the path must be in double quotes to stay one token.
    run_result r = run("errorpage \"" + dir.path() + "/error page.html\"\n");
    ASSERT_EQ(0, r.rc) << r.messages;
    ASSERT_EQ(static_cast<int>(page.size()), Config.errorpage_length);
    EXPECT_EQ(0, std::memcmp(page.data(), Config.errorpage, page.size()));

    r = run("errorpage " + dir.path() + "/empty.html\n");
    ASSERT_EQ(0, r.rc) << r.messages;
    // An empty page is accepted with length 0 and replaces the one from the run before; it is not
    // treated as a failed read.
    EXPECT_EQ(0, Config.errorpage_length);

    // A directory can be opened but not read.
    r = run("errorpage " + dir.path() + "\n");
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ("Config ERROR (line 1): Unable to read errorpage " + dir.path() + "\n", r.messages);
}

// check_action, exception and the block reply: what each good line sets, later lines over
// earlier ones, and the replies built after the file was read.
TEST_F(Conf, PolicyLines)
{
    struct policy_case {
        const char* name;
        std::string text;
        std::string log; // by check id 1..7: 'l' logs, 'b' blocks
        int32_t paths;
        int32_t args;
        int32_t block_status;
        std::string reply_starts; // the block reply's start; "" when none is built
    };
    // Later lines override earlier ones: after "all log" the xss line turns one check back, and
    // the 'b' at the fourth place is check id 4. Exceptions leave the actions alone and are just
    // counted. The two status cases show that a reply is built once block_status is given, and the
    // 302 takes its target from block_location.
    const policy_case cases[] = {
        {"none",                "",                                                                       "bbbbbbb", 0, 0, 0,   ""                          },
        {"all log",             "check_action all log\n",                                                 "lllllll", 0, 0, 0,   ""                          },
        {"all log, one blocks", "check_action all log\ncheck_action xss block\n",                         "lllblll", 0, 0,
         0,                                                                                                                     ""                          },
        {"one logs",            "check_action upload log\n",                                              "bbbbbbl", 0, 0, 0,   ""                          },
        {"exceptions",          "exception path /api getsql\nexception arg q all\nexception arg r xss\n",
         "bbbbbbb",                                                                                                  1, 2, 0,   ""                          },
        {"403",                 "block_status 403\n",                                                     "bbbbbbb", 0, 0, 403, "HTTP/1.1 403 Forbidden\r\n"},
        {"302",                 "block_status 302\nblock_location /blocked\n",                            "bbbbbbb", 0, 0, 302,
         "HTTP/1.1 302 Moved Temporarily\r\n"                                                                                                               },
    };
    for (const policy_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        run_result r = run(tc.text);
        ASSERT_EQ(0, r.rc) << r.messages;
        std::string log;
        // Starts at 1 because id 0 is no check, so the string has one letter for each real id and
        // its position is the id.
        for (int id = 1; id < CHECK_ID_COUNT; id++)
            log.push_back(Config.check_log[id] ? 'l' : 'b');
        EXPECT_EQ(tc.log, log);
        EXPECT_EQ(tc.paths, Config.path_exception_count);
        EXPECT_EQ(tc.args, Config.arg_exception_count);
        EXPECT_EQ(tc.block_status, Config.block_status);
        if (tc.reply_starts.empty()) {
            // Without block_status neither reply exists, the one for bad requests included. Code
            // that sends them has to allow for null.
            EXPECT_EQ(nullptr, Config.block_reply);
            EXPECT_EQ(nullptr, Config.bad_request_reply);
        } else {
            ASSERT_NE(nullptr, Config.block_reply);
            // The reply goes with a separate length, which is used here in place of a search for a
            // zero byte.
            std::string reply(Config.block_reply, static_cast<size_t>(Config.block_reply_length));
            EXPECT_EQ(0u, reply.find(tc.reply_starts)) << reply;
            ASSERT_NE(nullptr, Config.bad_request_reply);
            EXPECT_EQ(0,
                      std::strncmp(Config.bad_request_reply, "HTTP/1.1 400 Bad Request\r\n", 26));
        }
    }
    // The exception's bits: getsql alone, or every check.
    run_result r = run("exception path /api getsql\nexception arg q all\n");
    ASSERT_EQ(0, r.rc) << r.messages;
    // The mask has the bit whose number is the check id. For "all" the value 0xfe sets bits 1 to 7
    // and leaves bit 0 clear, as no check has id 0.
    EXPECT_EQ(1u << CHECK_ID_GETSQL, Config.path_exceptions[0].checks);
    EXPECT_STREQ("/api", Config.path_exceptions[0].text);
    EXPECT_EQ(0xfe, Config.arg_exceptions[0].checks);
    // The block page is the 403's body, its length in the head.
    std::string page = "<p>blocked</p>";
    dir.write("block.html", page);
    r = run("block_status 403\nblock_page " + dir.path() + "/block.html\n");
    ASSERT_EQ(0, r.rc) << r.messages;
    std::string reply(Config.block_reply, static_cast<size_t>(Config.block_reply_length));
    // "<p>blocked</p>" has 14 bytes. The header must give that number, and the reply must end with
    // the page itself, with nothing after it.
    EXPECT_NE(std::string::npos, reply.find("\r\nContent-Length: 14\r\n")) << reply;
    EXPECT_EQ(page, reply.substr(reply.size() - page.size()));
}

// The rule engine's lines: the files in order, and check_action or exception lines that name
// "rules" or a rule id, which leave the native checks as they are.
TEST_F(Conf, RuleLines)
{
    run_result r = run("rules_include /a.conf\nrules_include /b/*.conf\n"
                       "rules_unsupported error\nrules_body_memory 1048576\n"
                       "check_action rules log\ncheck_action 942100 log\n"
                       "check_action 942100 block\ncheck_action 949110 log\n"
                       "exception path /api/ 942100\nexception arg q rules\n");
    ASSERT_EQ(0, r.rc) << r.messages;
    ASSERT_EQ(2, Config.rules_include_count);
    EXPECT_STREQ("/a.conf", Config.rules_include[0]);
    EXPECT_STREQ("/b/*.conf", Config.rules_include[1]);
    EXPECT_EQ(1, Config.rules_unsupported_error);
    EXPECT_EQ(1048576, Config.rules_body_memory);
    EXPECT_EQ(1, Config.rules_check_log);
    // Naming "rules" or a rule id must not touch the seven native checks, which all still block,
    // nor their two exception lists, which stay empty.
    for (int id = 1; id < CHECK_ID_COUNT; id++)
        EXPECT_EQ(0, Config.check_log[id]) << id;
    EXPECT_EQ(0, Config.path_exception_count);
    EXPECT_EQ(0, Config.arg_exception_count);
    std::vector<std::string> policies;
    for (int32_t i = 0; i < Config.rule_policy_count; i++) {
        const rule_policy& p = Config.rule_policies[i];
        // An entry of kind 0 is passed over, as it no longer stands for a line in effect. The
        // others are written as kind, rule id and text: kind 1 is a rule that logs, 2 a path
        // exception and 3 an argument exception. "exception arg q rules" becomes "3 0 q", where id
        // 0 covers all rules.
        if (p.kind != 0)
            policies.push_back(std::to_string(p.kind) + " " + std::to_string(p.rule_id) + " " +
                               p.text);
    }
    // The later block line took 942100 out of the logging ones.
    EXPECT_EQ((std::vector<std::string>{"1 949110 ", "2 942100 /api/", "3 0 q"}), policies);
    // all names the rule engine too; without rule lines the defaults stand.
    r = run("check_action all log\n");
    ASSERT_EQ(0, r.rc) << r.messages;
    EXPECT_EQ(1, Config.rules_check_log);
    r = run("");
    ASSERT_EQ(0, r.rc) << r.messages;
    EXPECT_EQ(0, Config.rules_include_count);
    EXPECT_EQ(CONF_RULES_BODY_MEMORY_DEFAULT, Config.rules_body_memory);
    EXPECT_EQ(0, Config.rule_policy_count);
}

TEST_F(Conf, UserSetsBothIds)
{
    passwd* me = getpwuid(getuid());
    ASSERT_NE(nullptr, me);
    // getpwuid returns storage that a later password lookup may overwrite, and the user directive
    // needs such a lookup. The name and both ids are therefore copied before run. Using the
    // account of the running process means the name exists wherever the test is run.
    std::string name = me->pw_name;
    uid_t uid = me->pw_uid;
    gid_t gid = me->pw_gid;
    run_result r = run("user " + name + "\n");
    ASSERT_EQ(0, r.rc) << r.messages;
    EXPECT_EQ(uid, Config.uid);
    EXPECT_EQ(gid, Config.gid);
}

TEST_F(Conf, MissingFile)
{
    // The directory exists and the file does not, so opening fails for that reason alone. The
    // message has no line number, since no line was read.
    std::string path = dir.path() + "/absent.conf";
    run_result r = run_path(path);
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ("ERROR: cannot open config file " + path + "\n", r.messages);
}

TEST(ConfTokens, SplitRules)
{
    struct split_case {
        const char* name;
        const char* line;
        std::vector<std::string> tokens;
    };
    // In "a 'b c" d' e the first token closes at the next double quote, and the apostrophe in it
    // is plain text. The apostrophe in d' has no partner, so the blank and the e stay in its
    // token. A double quote at the start of a token is dropped, but one inside stays, as in ab"c
    // d"e. With "a b"c the text goes on after the closing quote, so just the opening one is
    // removed.
    const split_case cases[] = {
        {"plain",               "listen  127.0.0.1\t80\r\n",   {"listen", "127.0.0.1", "80"}    },
        {"double quotes",       "errorpage \"/a b/c.html\" x", {"errorpage", "/a b/c.html", "x"}},
        {"single quotes stay",  "f 'a b' c",                   {"f", "'a b'", "c"}              },
 // A quote pairs with its own kind only: the other kind inside is a character.
        {"own kind closes",     "f \"a 'b c\" d' e",           {"f", "a 'b c", "d' e"}          },
        {"apostrophe",          "f \"it's here\" g",           {"f", "it's here", "g"}          },
        {"double in single",    "f 'a \"b' c",                 {"f", "'a \"b'", "c"}            },
 // A quote without a partner is a character, and the rest of the line (not its end)
  // stays in its token.
        {"unterminated",        "f \"a b c",                   {"f", "a b c"}                   },
        {"lone quote",          "f \"",                        {"f", ""}                        },
        {"lone single",         "f '|#|x\r\n",                 {"f", "'|#|x"}                   },
        {"lone single, blanks", "f 'a  b \t\n",                {"f", "'a  b"}                   },
        {"quote inside",        "f ab\"c d\"e g",              {"f", "ab\"c d\"e", "g"}         },
        {"text after a quote",  "f \"a b\"c",                  {"f", "a b\"c"}                  },
        {"empty",               "   \t ",                      {}                               },
    };
    for (const split_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // config_split_line cuts the tokens in place, so it needs a writable copy of the line. The
        // tokens point into that copy and are turned into strings before it goes away.
        std::string copy = tc.line;
        char* tokens[CONF_MAX_TOKENS];
        int n = config_split_line(copy.data(), tokens, CONF_MAX_TOKENS);
        std::vector<std::string> got(tokens, tokens + n);
        EXPECT_EQ(tc.tokens, got);
    }
}

TEST(ConfTokens, KeepsAtMost37)
{
    std::string line;
    for (int i = 0; i < 40; i++) {
        // Not "t" + std::to_string(i): g++ 12 at -O3 reports a false -Wrestrict overlap there.
        line += 't';
        line += std::to_string(i);
        line += ' ';
    }
    // One slot more than the splitter is told about, and all slots start as null. If it wrote a
    // 38th token, tokens[37] would no longer be null.
    char* tokens[CONF_MAX_TOKENS + 1] = {};
    int n = config_split_line(line.data(), tokens, CONF_MAX_TOKENS);
    // Of 40 words the first 37 are kept, t0 to t36. The rest are dropped without an error, so a
    // caller cannot tell from the count that there were more.
    ASSERT_EQ(37, n);
    EXPECT_STREQ("t36", tokens[36]);
    EXPECT_EQ(nullptr, tokens[37]);
}

struct ip_case {
    const char* text;
    int length; // -1: the whole text
    int family; // 0: refused
    const char* address;
};

constexpr ip_case ip_cases[] = {
    {"127.0.0.1",                                             -1, AF_INET,  "127.0.0.1"      },
    {"10.1",                                                  -1, AF_INET,  "10.0.0.1"       },
    {"0x7f.1",                                                -1, AF_INET,  "127.0.0.1"      },
    {"0.0.0.0",                                               -1, AF_INET,  "0.0.0.0"        },
    {"255.255.255.255",                                       -1, 0,        nullptr          },
    {"1.2.3.4 trailing",                                      7,  AF_INET,  "1.2.3.4"        }, // white space ends it
    {"1.2.3.4:80",                                            7,  0,        nullptr          }, // other text follows
    {"1.2.3.4/x",                                             7,  0,        nullptr          },
    {"",                                                      -1, 0,        nullptr          },
    {"localhost",                                             -1, 0,        nullptr          },
    {"::1",                                                   -1, AF_INET6, "::1"            },
    {"[::1]",                                                 -1, AF_INET6, "::1"            },
    {"[2001:db8::5]",                                         -1, AF_INET6, "2001:db8::5"    },
    {"::ffff:10.0.0.1",                                       -1, AF_INET6, "::ffff:10.0.0.1"},
    {"[::1]:80",                                              5,  0,        nullptr          }, // text after the bracket
    {"::1]",                                                  -1, 0,        nullptr          },
    {"[::1",                                                  -1, 0,        nullptr          },
    {"::1 x",                                                 3,  0,        nullptr          },
    {"1:2:3:4:5:6:7:8:9",                                     -1, 0,        nullptr          },
    {"[]",                                                    -1, 0,        nullptr          },
    {"[::::::::::::::::::::::::::::::::::::::::::::::::::1]", -1, 0,        nullptr          },
};

TEST(ConfParseIp, Forms)
{
    for (const ip_case& tc : ip_cases) {
        SCOPED_TRACE(tc.text);
        sockaddr_area a;
        // Filled with a value that no result would have, and copied. After a refusal the two areas
        // must be equal in every byte, which shows that parse_ip writes nothing until the whole
        // text has been accepted.
        std::memset(&a, 0xAB, sizeof a);
        sockaddr_area before = a;
        int length = tc.length >= 0 ? tc.length : static_cast<int>(std::strlen(tc.text));
        int rc = parse_ip(tc.text, length, &a, 8080);
        if (tc.family == 0) {
            EXPECT_EQ(-1, rc);
            EXPECT_EQ(0, std::memcmp(&a, &before, sizeof a)); // left as it was
            continue;
        }
        ASSERT_EQ(0, rc);
        EXPECT_EQ(tc.family, a.sa.sa_family);
        EXPECT_EQ(tc.address, ip_text(a));
        // The port is handed over in host order and converted by parse_ip; port_of converts it
        // back.
        EXPECT_EQ(8080, port_of(a));
        if (tc.family == AF_INET6) {
            // The area held 0xAB bytes before the call, so zeros here mean that parse_ip set these
            // fields itself. A caller may therefore pass an area that was not cleared.
            EXPECT_EQ(0u, a.in6.sin6_flowinfo);
            EXPECT_EQ(0u, a.in6.sin6_scope_id);
        }
    }
}

} // namespace
