// tarnwall.cpp: the program's life: command line, configuration, the configuration test,
// fork, pid file, signals, the server state record, listeners, privilege drop, logs, load
// balancer, the main loop and shutdown. Start-up may use the standard library; the loop
// allocates nothing.
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "currenttime.hpp"
#include "tarnwall.hpp"
#include "version.hpp"

server tarnwall;
volatile sig_atomic_t stop_tarnwall = 0;

namespace
{

constexpr const char* tarnwall_version = TARNWALL_VERSION;
constexpr const char* default_pid_path = "/var/run/tarnwall.pid";
constexpr int listen_backlog = 4096;
constexpr int32_t health_check_interval = 180;      // seconds of the cached clock
constexpr int32_t epoll_error_report_interval = 60; // seconds between two debug lines
constexpr int idle_wait_ms = 100;                   // the longest a pass waits for readiness

// The long-lived objects the state record points to; created once, never freed.
sockets tarnwall_engine;
errorlog tarnwall_errorlog;
accesslog tarnwall_accesslog;
loadbalancer tarnwall_loadbalancer;

const char* pid_path = default_pid_path;
pid_t pid_owner = 0; // the process that wrote the pid file; 0: none written

void tarnwall_remove_pidfile()
{
    // Only the writer removes it: an exit in some other process (none is forked after the
    // pid file, but a library could) must not take the daemon's file away.
    if (pid_owner != 0 && getpid() == pid_owner) {
        unlink(pid_path);
        pid_owner = 0;
    }
}

// A program started with 0, 1 or 2 closed would otherwise hand those numbers to the probe's
// sockets, epoll or a log, and step 11 would later put /dev/null over them.
void tarnwall_fill_standard_fds()
{
    for (int i = 0; i < 3; i++) {
        int fd = open("/dev/null", O_RDWR);
        if (fd == -1)
            return;
        if (fd > 2) {
            close(fd);
            return;
        }
    }
}

// What the command line asks for.
enum tarnwall_action : int {
    TARNWALL_SERVE = 1,
    TARNWALL_TEST = 2,          // -t: check the configuration, start nothing
    TARNWALL_PRINT_VERSION = 3, // -v
    TARNWALL_HELP = 4,          // -h, --help
    TARNWALL_USAGE_ERROR = 5,
};

// tarnwall CONFIG | -t CONFIG | -v | -h | --help; *config receives the path.
tarnwall_action tarnwall_parse_arguments(int argc, char** argv, const char** config)
{
    *config = nullptr;
    if (argc == 2 && strcmp(argv[1], "-v") == 0)
        return TARNWALL_PRINT_VERSION;
    if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0))
        return TARNWALL_HELP;
    if (argc == 3 && strcmp(argv[1], "-t") == 0 && argv[2][0] != '-') {
        *config = argv[2];
        return TARNWALL_TEST;
    }
    if (argc == 2 && argv[1][0] != '-') {
        *config = argv[1];
        return TARNWALL_SERVE;
    }
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        bool known = strcmp(a, "-t") == 0 || strcmp(a, "-v") == 0 || strcmp(a, "-h") == 0 ||
                     strcmp(a, "--help") == 0;
        if (a[0] == '-' && !known) {
            fprintf(stderr, "tarnwall: unknown option %s\n", a);
            break;
        }
    }
    return TARNWALL_USAGE_ERROR;
}

void tarnwall_usage(FILE* out)
{
    fprintf(out, "tarnwall: Version %s\n", tarnwall_version);
    fprintf(out, "Usage: tarnwall <path/to/tarnwall.conf>     start the server\n");
    fprintf(out, "       tarnwall -t <path/to/tarnwall.conf>  check the configuration and exit\n");
    fprintf(out, "       tarnwall -v                          print the version and exit\n");
    fprintf(out, "       tarnwall -h | --help                 print this text and exit\n");
    fprintf(out, "Start and stop the server with tarnwall.sh or its systemd unit.\n");
    fflush(out);
}

void tarnwall_choose_pid_path()
{
    const char* env = getenv("TARNWALL_PIDFILE");
    if (env != nullptr && env[0] != '\0')
        pid_path = env;
}

void tarnwall_write_pidfile()
{
    // Not handed to Config.uid: a daemon that could rewrite the file root's stop script reads
    // could point that script at any process.
    int fd = open(pid_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1)
        return;
    char text[32];
    int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    write_buffer(fd, text, n);
    close(fd);
    pid_owner = getpid();
    atexit(tarnwall_remove_pidfile);
}

void tarnwall_install_signals()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART; // no SA_RESETHAND: the handlers stay installed
    sa.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGCHLD, &sa, nullptr);
    sigaction(SIGPIPE, &sa, nullptr); // a write to a closed peer fails with EPIPE instead
    sa.sa_handler = tarnwall_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = change_enable_debug;
    sigaction(SIGUSR1, &sa, nullptr);
}

// The start command's status must be the set-up's, so the parent waits: until the child
// reports through the pipe that it serves (exit 0), or until it ends during set-up (its
// status, its message already on the stderr both share). Returns, in the child only, the
// pipe's write end for tarnwall_report_ready. The child does all of set-up, so every thread
// starts in the process that serves.
int tarnwall_fork()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == -1) {
        int err = errno;
        fprintf(stderr, "ERROR: Cannot create the start-up pipe, %s\n", strerror(err));
        exit(1);
    }
    // A caller that left SIGCHLD ignored would make the child's status unobtainable.
    signal(SIGCHLD, SIG_DFL);
    fflush(nullptr); // nothing buffered may be written twice
    pid_t child = fork();
    if (child == -1) {
        int err = errno;
        fprintf(stderr, "ERROR: Cannot fork, %s\n", strerror(err));
        exit(1);
    }
    if (child == 0) {
        close(fds[0]);
        return fds[1];
    }
    close(fds[1]);
    char ready = 0;
    ssize_t n;
    do
        n = read(fds[0], &ready, 1);
    while (n == -1 && errno == EINTR);
    if (n == 1)
        _exit(0);
    // End of file without the byte: the child has ended (the pipe is in no other process).
    int status = 0;
    pid_t r;
    do
        r = waitpid(child, &status, 0);
    while (r == -1 && errno == EINTR);
    // After its privilege drop the child may not be allowed to remove its pid file.
    char text[32] = "";
    int fd = open(pid_path, O_RDONLY | O_CLOEXEC);
    if (fd != -1) {
        ssize_t got = read(fd, text, sizeof text - 1);
        text[got > 0 ? got : 0] = '\0';
        close(fd);
        if (atoi(text) == static_cast<int>(child))
            unlink(pid_path);
    }
    if (r == child && WIFEXITED(status))
        _exit(WEXITSTATUS(status));
    if (r == child && WIFSIGNALED(status))
        fprintf(stderr, "ERROR: Start-up ended by signal %d\n", WTERMSIG(status));
    _exit(1);
}

// Set-up is over and the standard descriptors are on /dev/null: the start command may return.
void tarnwall_report_ready(int fd)
{
    char ready = 0;
    ssize_t n;
    do
        n = write(fd, &ready, 1);
    while (n == -1 && errno == EINTR);
    close(fd);
}

// -1 after the message is on stderr.
int tarnwall_bind(int fd, const sockaddr_area* address)
{
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, &address->sa, sockaddr_area_len(address)) == -1) {
        int err = errno;
        fprintf(stderr, "ERROR: Cannot bind to %s, %s\n", sockets_to_string(address),
                strerror(err));
        return -1;
    }
    return 0;
}

// -1 after the message is on stderr.
int tarnwall_open_listeners()
{
    for (int i = 0; i < Config.listen_count; i++) {
        const sockaddr_area* address = &Config.listen[i];
        int fd = sockets_new(tarnwall.sockets, address->sa.sa_family);
        if (fd == -1) {
            int err = errno;
            fprintf(stderr, "ERROR: Unable to create listening socket, %s\n", strerror(err));
            return -1;
        }
        int one = 1;
        // Accepted connections inherit it: replies go out in whole pieces, and without it a
        // short piece after a head, or a reply on a kept connection, would wait for the
        // client's delayed acknowledgement (Nagle), about 40 ms.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (tarnwall_bind(fd, address) == -1)
            return -1;
        // A socket that cannot listen would serve nobody while the start looks good.
        if (listen(fd, listen_backlog) == -1) {
            int err = errno;
            fprintf(stderr, "ERROR: Cannot listen on %s, %s\n", sockets_to_string(address),
                    strerror(err));
            return -1;
        }
        sockets_listen(tarnwall.sockets, fd, conn_accept_cb, &tarnwall);
    }
    return 0;
}

void tarnwall_drop_privileges()
{
    // Supplementary groups first, or a process started by root keeps root's groups. An
    // unprivileged process that stays its own user has no other groups to give up, and
    // setgroups would only fail with EPERM.
    if (geteuid() == 0 || Config.uid != geteuid()) {
        const passwd* pw = getpwuid(Config.uid);
        int rc = pw != nullptr ? initgroups(pw->pw_name, Config.gid) : setgroups(1, &Config.gid);
        if (rc == -1) {
            int err = errno;
            fprintf(stderr, "ERROR: Cannot set group id %d, %s\n", static_cast<int>(Config.gid),
                    strerror(err));
            exit(1);
        }
    }
    if (setgid(Config.gid) == -1) {
        int err = errno;
        fprintf(stderr, "ERROR: Cannot set group id %d, %s\n", static_cast<int>(Config.gid),
                strerror(err));
        exit(1);
    }
    if (setuid(Config.uid) == -1) {
        int err = errno;
        fprintf(stderr, "ERROR: Cannot set user id %d, %s\n", static_cast<int>(Config.uid),
                strerror(err));
        exit(1);
    }
}

void tarnwall_detach_standard_fds()
{
    int fd = open("/dev/null", O_RDWR);
    if (fd == -1)
        return;
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2)
        close(fd);
}

// -t: what start-up would do up to serving, without serving: every line was read and every
// pattern compiled by config_init; here each listening address is bound and closed, the
// configured user is taken on and the log is opened as that user (it is created when
// missing, as the daemon would create it). Nothing is forked, no thread or pid file made.
[[noreturn]] void tarnwall_test_configuration(const char* path)
{
    config_print_patterns(stdout);
    fflush(stdout);
    for (int i = 0; i < Config.listen_count; i++) {
        const sockaddr_area* address = &Config.listen[i];
        int fd = socket(address->sa.sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd == -1) {
            int err = errno;
            fprintf(stderr, "ERROR: Unable to create listening socket, %s\n", strerror(err));
            exit(1);
        }
        int rc = tarnwall_bind(fd, address);
        close(fd);
        if (rc == -1)
            exit(1);
    }
    tarnwall_drop_privileges();
    if (Config.attacklog != nullptr)
        close(log_open(Config.attacklog, "tarnwall", "attacklog"));
    printf("tarnwall: configuration file %s test is successful\n", path);
    fflush(stdout);
    exit(0);
}

[[noreturn]] void tarnwall_shutdown()
{
    if (tarnwall.accesslog != nullptr)
        accesslog_close(tarnwall.accesslog);
    if (tarnwall.errorlog != nullptr)
        errorlog_close(tarnwall.errorlog);
    tarnwall_remove_pidfile();
    exit(0);
}

void tarnwall_main_loop()
{
    int32_t now = get_current_time();
    int32_t last_check = now;
    int32_t last_epoll_report = 0;
    uint32_t epoll_errors_seen = 0;
    while (!stop_tarnwall) {
        // Readiness and signals end the wait at once and time-outs are whole seconds, so an
        // idle server need not pass every millisecond (the engine waits at most 1 ms while
        // lookups are out, whose answers come through a queue).
        sockets_checkevents(tarnwall.sockets, idle_wait_ms);
        if (Config.webserver_count > 1 && now - last_check > health_check_interval) {
            loadbalancer_check_webservers(tarnwall.loadbalancer);
            last_check = now;
        }
        if (Config.enable_debug && tarnwall.sockets->epoll_errors != epoll_errors_seen &&
            now - last_epoll_report >= epoll_error_report_interval) {
            // Rate-limited: a persistent error would otherwise write a line per pass.
            errorlog_printf(tarnwall.errorlog, nullptr, "epoll_wait failed %u times, last: %s",
                            tarnwall.sockets->epoll_errors,
                            strerror(tarnwall.sockets->last_epoll_errno));
            epoll_errors_seen = tarnwall.sockets->epoll_errors;
            last_epoll_report = now;
        }
        set_current_time();
        now = get_current_time();
    }
}

} // namespace

void tarnwall_init_state()
{
    tarnwall = server{};
    tarnwall.sockets = &tarnwall_engine;
    if (sockets_init(tarnwall.sockets) == -1) {
        fprintf(stderr, "ERROR: Cannot set up the socket engine for %d descriptors\n",
                Config.max_fds);
        exit(1);
    }
    tarnwall.conns = static_cast<conn*>(calloc(static_cast<size_t>(Config.max_fds), sizeof(conn)));
    if (tarnwall.conns == nullptr) {
        fprintf(stderr, "ERROR: Cannot allocate %d connection records\n", Config.max_fds);
        exit(1);
    }
    int n = ((Config.max_fds / 2) * 2) / 3;
    int m = (Config.max_fds / 2) / 4;
    bufferpool_init(&tarnwall.pool_1024a, 1024, n);
    bufferpool_init(&tarnwall.pool_1024b, 1024, n);
    bufferpool_init(&tarnwall.pool_512, 512, n);
    bufferpool_init(&tarnwall.pool_64, 64, m);
    bufferpool_init(&tarnwall.pool_128, 128, n);
    bufferpool_init(&tarnwall.pool_4096, 4096, n);
    bufferpool_init(&tarnwall.pool_16384, 16384, m);
    bufferpool_init(&tarnwall.pool_65536, 65536, 256); // keeps at most 16 MiB idle
}

void tarnwall_open_logs()
{
    if (Config.attacklog == nullptr)
        return;
    errorlog_init(&tarnwall_errorlog, Config.attacklog);
    tarnwall.errorlog = &tarnwall_errorlog;
    accesslog_init(&tarnwall_accesslog, Config.attacklog);
    tarnwall.accesslog = &tarnwall_accesslog;
}

void tarnwall_init_loadbalancer()
{
    if (Config.webserver_count == 0)
        return;
    loadbalancer_init(&tarnwall_loadbalancer, tarnwall.sockets, tarnwall.errorlog, Config.webserver,
                      Config.webserver_count);
    tarnwall.loadbalancer = &tarnwall_loadbalancer;
}

void tarnwall_stop(int)
{
    stop_tarnwall = 1;
}

void change_enable_debug(int)
{
    Config.enable_debug = Config.enable_debug ? 0 : 1;
}

int tarnwall_start(int argc, char** argv)
{
    tarnwall_fill_standard_fds();
    const char* path = nullptr;
    tarnwall_action action = tarnwall_parse_arguments(argc, argv, &path);
    switch (action) {
    case TARNWALL_PRINT_VERSION:
        printf("tarnwall: Version %s\n", tarnwall_version);
        fflush(stdout);
        exit(0);
    case TARNWALL_HELP:
        tarnwall_usage(stdout);
        exit(0);
    case TARNWALL_USAGE_ERROR:
        tarnwall_usage(stderr);
        exit(1);
    case TARNWALL_TEST:
    case TARNWALL_SERVE:
        break;
    }
    set_current_time();
    get_current_time();
    if (config_init(path) == -1)
        exit(1);
    if (action == TARNWALL_TEST)
        tarnwall_test_configuration(path);

    tarnwall_choose_pid_path();
    int report = tarnwall_fork();
    tarnwall_write_pidfile();
    tarnwall_install_signals();
    tarnwall_init_state();
    if (tarnwall_open_listeners() == -1) {
        tarnwall_remove_pidfile();
        return -1;
    }
    tarnwall_drop_privileges();
    tarnwall_open_logs();
    tarnwall_init_loadbalancer();
    get_current_time();
    tarnwall_detach_standard_fds();
    tarnwall_report_ready(report);
    tarnwall_main_loop();
    tarnwall_shutdown();
}
