// tarnwall.cpp: the program's life: command line, configuration, the configuration test,
// fork, pid file, signals, the server state record, listeners, privilege drop, logs, load
// balancer, the main loop, reloads, the graceful stop and shutdown. Start-up and reloads may
// use the standard library; the loop allocates nothing.
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "currenttime.hpp"
#include "localaddr.hpp"
#include "notify.hpp"
#include "status.hpp"
#include "supervisor.hpp"
#include "tarnwall.hpp"
#include "version.hpp"

extern char** environ;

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
accesslog tarnwall_exchangelog; // the accesslog file: its own writer thread and buffers
loadbalancer tarnwall_loadbalancer;

// With workers N > 1: the supervisor's table, and in a worker its slot (-1: no worker).
supervisor tarnwall_supervisor;
bool supervising = false;
int worker_slot = -1;
loadbalancer_shared* shared_marks = nullptr; // made by the supervisor before the first fork
constexpr int supervisor_stop_ms = 5000;     // SIGTERM: the longest the workers get to end

// Each worker's figures for the other workers' scrapes, in a mapping made before the first
// fork: a sequence lock per slot (odd while its worker writes it, 0 before its first write).
struct worker_figures {
    uint32_t seq;
    metrics_snapshot snapshot;
};
worker_figures* shared_figures = nullptr; // CONF_MAX_WORKERS slots
constexpr int figures_publish_ms = 100;   // how stale another worker's figures may be
bool publishing_figures = false;          // this worker's own snapshot is being taken
// Past shutdown_timeout each worker ends its drain itself; this is the margin for its exit.
constexpr int supervisor_drain_margin_ms = 2000;

// A reload hands these to the process it starts, by number, in the environment.
constexpr const char* env_listen_fds = "TARNWALL_LISTEN_FDS"; // "5 6": the listening sockets
constexpr const char* env_ready_fd = "TARNWALL_READY_FD";     // write one byte when serving
constexpr const char* env_pidfile_fd = "TARNWALL_PIDFILE_FD"; // the open pid file
constexpr int32_t reload_setup_seconds = 60; // a new process still not ready is ended

const char* pid_path = default_pid_path;
pid_t pid_owner = 0; // the process that wrote the pid file; 0: none written, or handed over
// The pid file stays open for writing: after the privilege drop the directory (/run) may not
// let this user replace it, yet a reload's new process must name itself there.
int pid_fd = -1;

volatile sig_atomic_t reload_requested = 0; // SIGHUP
volatile sig_atomic_t quit_requested = 0;   // SIGQUIT
volatile sig_atomic_t reopen_requested = 0; // SIGUSR2
volatile sig_atomic_t debug_requested = 0;  // SIGUSR1 at the supervisor, passed on

const char* config_path = nullptr;
char self_path[PATH_MAX]; // this binary, read at start-up: a reload runs it again

// What a reload's new process received from the one that started it; -1 and 0: nothing.
struct tarnwall_handover {
    int ready_fd;
    int listen_fds[CONF_MAX_WORKERS * SOCKETS_MAX_LISTENERS]; // every worker's sockets
    int listen_count;
};
tarnwall_handover handover = {-1, {}, 0};

// The old process's side of a reload under way.
struct tarnwall_reload {
    pid_t child; // 0: no reload under way
    int ready_fd;
    int error_fd; // the new process's stderr; closed at its end of file
    int32_t deadline;
    char errors[2048]; // what the new process wrote to stderr, for the log
    int32_t error_length;
};
tarnwall_reload reload = {0, -1, -1, 0, {}, 0};

// CLOCK_MONOTONIC ms, while tarnwall.draining: whole seconds of the cached clock would cut a
// one-second shutdown_timeout anywhere between 0 and 1 s.
int64_t drain_deadline_ms = 0;

void tarnwall_supervisor_drain();
std::vector<int> tarnwall_listening_fds();

int64_t tarnwall_monotonic_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void tarnwall_remove_pidfile()
{
    // Only the writer removes it: an exit in some other process (a reload's new process
    // before it took the file over, or one a library forks) must not take the file away.
    if (pid_owner != 0 && getpid() == pid_owner) {
        // After the privilege drop the directory may refuse: an empty file names nobody.
        if (unlink(pid_path) == -1 && pid_fd != -1) {
            int rc = ftruncate(pid_fd, 0);
            (void)rc;
        }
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
    TARNWALL_FOREGROUND = 6, // -f: serve without forking (a service manager's Type=notify)
};

// tarnwall CONFIG | -f CONFIG | -t CONFIG | -v | -h | --help; *config receives the path.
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
    if (argc == 3 && strcmp(argv[1], "-f") == 0 && argv[2][0] != '-') {
        *config = argv[2];
        return TARNWALL_FOREGROUND;
    }
    if (argc == 2 && argv[1][0] != '-') {
        *config = argv[1];
        return TARNWALL_SERVE;
    }
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        bool known = strcmp(a, "-t") == 0 || strcmp(a, "-f") == 0 || strcmp(a, "-v") == 0 ||
                     strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0;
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
    fprintf(out, "       tarnwall -f <path/to/tarnwall.conf>  serve in the foreground\n");
    fprintf(out, "       tarnwall -t <path/to/tarnwall.conf>  check the configuration and exit\n");
    fprintf(out, "       tarnwall -v                          print the version and exit\n");
    fprintf(out, "       tarnwall -h | --help                 print this text and exit\n");
    fprintf(out, "Start and stop the server with tarnwall.sh or its systemd unit. Signals:\n");
    fprintf(out, "HUP reload, QUIT graceful stop, TERM/INT stop, USR1 debug, USR2 reopen logs.\n");
    fflush(out);
}

void tarnwall_choose_pid_path()
{
    const char* env = getenv("TARNWALL_PIDFILE");
    if (env != nullptr && env[0] != '\0')
        pid_path = env;
}

// The file's owner stays whoever started the daemon; the daemon keeps it open to name a
// reload's new process. tarnwall.sh signals only a pid whose program is tarnwall, so a daemon
// that wrote another pid there could not make root's stop script end a foreign process.
void tarnwall_name_in_pidfile()
{
    if (pid_fd == -1)
        return;
    char text[32];
    int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    // Written over the old number before the cut: a reader sees one pid or the other.
    if (pwrite(pid_fd, text, static_cast<size_t>(n), 0) == n) {
        int rc = ftruncate(pid_fd, n);
        (void)rc;
    }
    if (pid_owner == 0)
        atexit(tarnwall_remove_pidfile);
    pid_owner = getpid();
}

void tarnwall_write_pidfile()
{
    pid_fd = open(pid_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (pid_fd == -1)
        return;
    tarnwall_name_in_pidfile();
}

void tarnwall_request_reload(int)
{
    reload_requested = 1;
}

void tarnwall_request_quit(int)
{
    quit_requested = 1;
}

void tarnwall_request_reopen(int)
{
    reopen_requested = 1;
}

void tarnwall_install_signals()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART; // no SA_RESETHAND: the handlers stay installed
    sa.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &sa, nullptr); // a reload's new process is reaped by the kernel
    sigaction(SIGPIPE, &sa, nullptr); // a write to a closed peer fails with EPIPE instead
    sa.sa_handler = tarnwall_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = change_enable_debug;
    sigaction(SIGUSR1, &sa, nullptr);
    sa.sa_handler = tarnwall_request_reload;
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = tarnwall_request_quit;
    sigaction(SIGQUIT, &sa, nullptr);
    sa.sa_handler = tarnwall_request_reopen;
    sigaction(SIGUSR2, &sa, nullptr);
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
        // Empty: the child could not unlink it after its privilege drop, and emptied it.
        if (atoi(text) == static_cast<int>(child) || text[0] == '\0')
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
        errno = err;
        return -1;
    }
    return 0;
}

bool tarnwall_same_address(const sockaddr_area* a, const sockaddr_area* b)
{
    if (a->sa.sa_family != b->sa.sa_family)
        return false;
    if (a->sa.sa_family == AF_INET)
        return a->in.sin_port == b->in.sin_port && a->in.sin_addr.s_addr == b->in.sin_addr.s_addr;
    return a->in6.sin6_port == b->in6.sin6_port &&
           memcmp(&a->in6.sin6_addr, &b->in6.sin6_addr, sizeof a->in6.sin6_addr) == 0 &&
           a->in6.sin6_scope_id == b->in6.sin6_scope_id;
}

// A proxy_protocol listener's connections begin with the PROXY header.
sockets_accept_cb tarnwall_accept_cb(int listener)
{
    return Config.listen_proxy_protocol[listener] ? conn_accept_proxy_cb : conn_accept_cb;
}

// The handed-over listening socket bound to address, taken out of the hand-over; -1: none.
int tarnwall_take_listener(const sockaddr_area* address)
{
    for (int i = 0; i < handover.listen_count; i++) {
        int fd = handover.listen_fds[i];
        sockaddr_area bound{};
        socklen_t len = sizeof bound;
        if (getsockname(fd, &bound.sa, &len) == -1 || !tarnwall_same_address(&bound, address))
            continue;
        handover.listen_fds[i] = handover.listen_fds[--handover.listen_count];
        return fd;
    }
    return -1;
}

// One listening socket, taken over from a reload's hand-over or made anew. -1 after the
// message is on stderr.
int tarnwall_open_listener(const sockaddr_area* address, sockets_accept_cb accept_cb)
{
    // A reload keeps the sockets it already has: connections waiting in their queues are
    // taken by whichever process accepts first, and none is refused.
    int kept = tarnwall_take_listener(address);
    if (kept != -1) {
        if (sockets_adopt(tarnwall.sockets, kept) == -1) {
            int err = errno;
            fprintf(stderr, "ERROR: Cannot take over the listening socket of %s, %s\n",
                    sockets_to_string(address), strerror(err));
            return -1;
        }
        sockets_listen(tarnwall.sockets, kept, accept_cb, &tarnwall);
        return 0;
    }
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
    if (tarnwall_bind(fd, address) == -1) {
        if (handover.ready_fd != -1 && errno == EACCES)
            fprintf(stderr,
                    "ERROR: A reload cannot bind a new privileged port: the daemon "
                    "no longer runs as root; restart it to add %s\n",
                    sockets_to_string(address));
        return -1;
    }
    // A socket that cannot listen would serve nobody while the start looks good.
    if (listen(fd, listen_backlog) == -1) {
        int err = errno;
        fprintf(stderr, "ERROR: Cannot listen on %s, %s\n", sockets_to_string(address),
                strerror(err));
        return -1;
    }
    sockets_listen(tarnwall.sockets, fd, accept_cb, &tarnwall);
    return 0;
}

// The proxy's own addresses for direct mode: the status listeners are among them, so that no
// request reaches the status pages through the proxy path.
void tarnwall_refresh_local_addresses()
{
    sockaddr_area own[CONF_MAX_LISTEN + CONF_MAX_STATUS_LISTEN];
    int n = 0;
    for (int i = 0; i < Config.listen_count; i++)
        own[n++] = Config.listen[i];
    for (int i = 0; i < Config.status_listen_count; i++)
        own[n++] = Config.status_listen[i];
    localaddr_refresh(&LocalAddresses, own, n);
}

// -1 after the message is on stderr.
int tarnwall_open_listeners()
{
    for (int i = 0; i < Config.listen_count; i++)
        if (tarnwall_open_listener(&Config.listen[i], tarnwall_accept_cb(i)) == -1)
            return -1;
    // The status listener is never the proxy's: its connections go to status_accept_cb.
    for (int i = 0; i < Config.status_listen_count; i++)
        if (tarnwall_open_listener(&Config.status_listen[i], status_accept_cb) == -1)
            return -1;
    // Addresses the new configuration no longer names: the old process closes its copies
    // when it stops accepting, and with these the sockets are gone.
    while (handover.listen_count > 0)
        close(handover.listen_fds[--handover.listen_count]);
    return 0;
}

// A reload's new process runs as the user the first one dropped to: without root it can
// neither become another user nor take other groups.
void tarnwall_check_reload_user()
{
    if (handover.ready_fd == -1 || geteuid() == 0)
        return;
    if (Config.uid != geteuid() || Config.gid != getegid()) {
        fprintf(stderr,
                "ERROR: A reload cannot change the user or group (running as uid %d gid %d, the "
                "configuration names uid %d gid %d); restart the daemon instead\n",
                static_cast<int>(geteuid()), static_cast<int>(getegid()),
                static_cast<int>(Config.uid), static_cast<int>(Config.gid));
        exit(1);
    }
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
    config_print_check_actions(stdout);
    if (Config.status_listen_count > 0)
        config_print_status_allow(stdout);
    fflush(stdout);
    for (int i = 0; i < Config.listen_count + Config.status_listen_count; i++) {
        const sockaddr_area* address = i < Config.listen_count
                                           ? &Config.listen[i]
                                           : &Config.status_listen[i - Config.listen_count];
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

// -1 for a missing or malformed number.
int tarnwall_env_fd(const char* text)
{
    if (text == nullptr || text[0] < '0' || text[0] > '9')
        return -1;
    char* end = nullptr;
    long n = strtol(text, &end, 10);
    return *end == '\0' && n > 2 && n < INT_MAX ? static_cast<int>(n) : -1;
}

// A reload's new process: the descriptors the old one handed over, read once and taken out
// of the environment so that no later program inherits the numbers.
void tarnwall_take_handover()
{
    handover.ready_fd = tarnwall_env_fd(getenv(env_ready_fd));
    pid_fd = tarnwall_env_fd(getenv(env_pidfile_fd));
    const char* list = getenv(env_listen_fds);
    while (handover.ready_fd != -1 && list != nullptr && *list != '\0') {
        char* end = nullptr;
        long n = strtol(list, &end, 10);
        if (end == list)
            break;
        if (n > 2 && n < INT_MAX &&
            handover.listen_count < static_cast<int>(std::size(handover.listen_fds)))
            handover.listen_fds[handover.listen_count++] = static_cast<int>(n);
        list = end;
        while (*list == ' ')
            list++;
    }
    if (handover.ready_fd == -1)
        pid_fd = -1;
    for (int fd : {handover.ready_fd, pid_fd})
        if (fd != -1)
            fcntl(fd, F_SETFD, FD_CLOEXEC);
    unsetenv(env_ready_fd);
    unsetenv(env_pidfile_fd);
    unsetenv(env_listen_fds);
}

void tarnwall_notify(const char* state)
{
    if (notify_send(state) == -1) {
        int err = errno;
        errorlog_printf(tarnwall.errorlog, nullptr, "Cannot notify the service manager, %s",
                        strerror(err));
    }
}

// Idle now: a kept connection waiting for a next request of which no byte came, not even
// into the socket. A fresh connection's first request is surely on its way: it is served.
bool tarnwall_conn_idle(const conn* c)
{
    if (c->client_fd == 0 || c->phase != CONN_PHASE_READ_HEAD || !c->intake.kept)
        return false;
    if (c->request.buffer != nullptr && c->request.buffer->length > 0)
        return false;
    char byte;
    return recv(c->client_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == -1 && errno == EAGAIN;
}

// The graceful stop, also the old process's part of a reload: accept no more, close the idle
// kept connections, and let the others finish their exchange (the main loop ends when none
// is left, or at shutdown_timeout).
void tarnwall_begin_drain()
{
    if (tarnwall.draining)
        return;
    if (supervising)
        return tarnwall_supervisor_drain();
    tarnwall.draining = 1;
    sockets_unlisten(tarnwall.sockets);
    drain_deadline_ms = tarnwall_monotonic_ms() + int64_t{Config.shutdown_timeout} * 1000;
    upstream_pool_close_all();
    int closed = conn_idle_close_compacted();
    for (int fd = 0; fd < Config.max_fds; fd++) {
        conn* c = &tarnwall.conns[fd];
        if (tarnwall_conn_idle(c)) {
            conn_end(c, CLOSE_EXCHANGE_DONE);
            closed++;
        }
    }
    errorlog_printf(tarnwall.errorlog, nullptr,
                    "Stopping gracefully: accepting no more, %d idle connections closed, %d "
                    "exchanges may run for %d seconds",
                    closed, tarnwall.sockets->incoming_count, Config.shutdown_timeout);
}

void tarnwall_reload_close()
{
    if (reload.ready_fd != -1)
        close(reload.ready_fd);
    if (reload.error_fd != -1)
        close(reload.error_fd);
    reload = tarnwall_reload{0, -1, -1, 0, {}, 0};
}

// SIGHUP: starts this binary again on the configuration file, handing it the listening
// sockets. The new process checks the file, takes the sockets, opens its logs and writes one
// byte when it serves; tarnwall_reload_poll sees the byte or the failure.
void tarnwall_reload_start()
{
    if (tarnwall.draining || reload.child != 0) {
        errorlog_printf(tarnwall.errorlog, nullptr, "Reload ignored: %s",
                        tarnwall.draining ? "this process is stopping" : "a reload is under way");
        return;
    }
    tarnwall_notify("RELOADING=1");
    int ready[2];
    int errors[2];
    if (pipe2(ready, O_CLOEXEC) == -1) {
        int err = errno;
        errorlog_printf(tarnwall.errorlog, nullptr, "Reload failed: no pipe, %s", strerror(err));
        tarnwall_notify("READY=1");
        return;
    }
    if (pipe2(errors, O_CLOEXEC) == -1) {
        int err = errno;
        close(ready[0]);
        close(ready[1]);
        errorlog_printf(tarnwall.errorlog, nullptr, "Reload failed: no pipe, %s", strerror(err));
        tarnwall_notify("READY=1");
        return;
    }
    // Every descriptor of ours is close-on-exec; dup gives the new process its copies of
    // these alone, and posix_spawn returns only after the exec, so no other one leaks.
    std::vector<int> passed;
    std::string listen_list;
    for (int listener : tarnwall_listening_fds()) {
        int fd = dup(listener);
        if (fd == -1)
            continue;
        passed.push_back(fd);
        if (!listen_list.empty())
            listen_list.push_back(' ');
        listen_list.append(std::to_string(fd));
    }
    int ready_copy = dup(ready[1]);
    int pid_copy = pid_fd != -1 ? dup(pid_fd) : -1;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        bool ours = false;
        for (const char* name : {env_listen_fds, env_ready_fd, env_pidfile_fd})
            ours = ours || entry.rfind(std::string(name) + "=", 0) == 0;
        if (!ours)
            env.push_back(entry);
    }
    env.push_back(std::string(env_listen_fds) + "=" + listen_list);
    env.push_back(std::string(env_ready_fd) + "=" + std::to_string(ready_copy));
    if (pid_copy != -1)
        env.push_back(std::string(env_pidfile_fd) + "=" + std::to_string(pid_copy));
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string foreground = "-f";
    std::string config = config_path;
    char* argv[] = {self_path, foreground.data(), config.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGHUP, SIGQUIT, SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGPIPE, SIGCHLD})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = 0;
    int rc = ready_copy == -1 ? errno
                              : posix_spawn(&child, self_path, &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    for (int fd : passed)
        close(fd);
    for (int fd : {ready_copy, pid_copy, ready[1], errors[1]})
        if (fd != -1)
            close(fd);
    if (rc != 0) {
        close(ready[0]);
        close(errors[0]);
        errorlog_printf(tarnwall.errorlog, nullptr, "Reload failed: cannot start %s, %s", self_path,
                        strerror(rc));
        tarnwall_notify("READY=1");
        return;
    }
    fcntl(ready[0], F_SETFL, O_NONBLOCK);
    fcntl(errors[0], F_SETFL, O_NONBLOCK);
    reload = tarnwall_reload{child, ready[0], errors[0], get_current_time() + reload_setup_seconds,
                             {},    0};
    errorlog_printf(tarnwall.errorlog, nullptr, "Reload: process %d checks %s",
                    static_cast<int>(child), config_path);
}

void tarnwall_reload_failed(const char* why)
{
    // Each line the new process wrote to stderr becomes a line of the log.
    const char* p = reload.errors;
    const char* end = reload.errors + reload.error_length;
    while (p < end) {
        const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* stop = nl != nullptr ? nl : end;
        if (stop > p)
            errorlog_printf(tarnwall.errorlog, nullptr, "Reload: %.*s", static_cast<int>(stop - p),
                            p);
        p = stop + 1;
    }
    errorlog_printf(tarnwall.errorlog, nullptr,
                    "Reload failed (%s): the running configuration stays", why);
    tarnwall_notify("READY=1\nSTATUS=reload failed, the running configuration stays");
    tarnwall_reload_close();
}

// Each pass while a reload is under way: the new process's messages, then its byte or its end.
void tarnwall_reload_poll()
{
    if (reload.child == 0)
        return;
    while (reload.error_fd != -1) {
        char scratch[512];
        char* into = reload.error_length < static_cast<int32_t>(sizeof reload.errors)
                         ? reload.errors + reload.error_length
                         : scratch;
        size_t room = into == scratch
                          ? sizeof scratch
                          : sizeof reload.errors - static_cast<size_t>(reload.error_length);
        ssize_t n = read(reload.error_fd, into, room);
        if (n > 0) {
            if (into != scratch)
                reload.error_length += static_cast<int32_t>(n);
            continue;
        }
        if (n == 0 || errno != EINTR) {
            if (n == 0 || errno != EAGAIN) {
                close(reload.error_fd);
                reload.error_fd = -1;
            }
            break;
        }
    }
    char byte = 0;
    ssize_t n = read(reload.ready_fd, &byte, 1);
    if (n == 1) {
        pid_t child = reload.child;
        char state[64];
        snprintf(state, sizeof state, "MAINPID=%d\nREADY=1", static_cast<int>(child));
        tarnwall_notify(state);
        errorlog_printf(tarnwall.errorlog, nullptr,
                        "Reload: process %d serves the new configuration", static_cast<int>(child));
        // The new process has written its pid in the file and removes it at its exit.
        pid_owner = 0;
        if (pid_fd != -1)
            close(pid_fd);
        pid_fd = -1;
        tarnwall_reload_close();
        return tarnwall_begin_drain();
    }
    if (n == 0) // it ended before serving; with SIGCHLD ignored the kernel has reaped it
        return tarnwall_reload_failed("the new process ended");
    if (get_current_time() > reload.deadline) {
        kill(reload.child, SIGKILL);
        tarnwall_reload_failed("the new process was not ready in time");
    }
}

// SIGUSR2, after a rotation moved the files: later records go to files of the same names.
void tarnwall_reopen_logs()
{
    int rc = errorlog_reopen(tarnwall.errorlog);
    int err = errno;
    if (rc == 0) {
        rc = accesslog_reopen(tarnwall.accesslog);
        err = errno;
    }
    if (rc == 0) {
        rc = accesslog_reopen(tarnwall.exchangelog);
        err = errno;
    }
    if (rc == -1)
        errorlog_printf(tarnwall.errorlog, nullptr,
                        "Cannot reopen the log %s, %s; still writing "
                        "the old file",
                        Config.attacklog, strerror(err));
    else if (worker_slot >= 0) // the operator sees every worker's switch, in the new file
        errorlog_printf(tarnwall.errorlog, nullptr, "Worker %d (pid %d): logs reopened",
                        worker_slot, static_cast<int>(getpid()));
}

// SIGQUIT: a stop wins over a reload not yet done, then the drain of a graceful stop.
void tarnwall_graceful_stop()
{
    if (reload.child != 0) {
        kill(reload.child, SIGTERM);
        tarnwall_reload_close();
    }
    if (pid_owner != 0)
        tarnwall_notify("STOPPING=1");
    tarnwall_begin_drain();
}

[[noreturn]] void tarnwall_shutdown()
{
    if (tarnwall.accesslog != nullptr)
        accesslog_close(tarnwall.accesslog);
    if (tarnwall.exchangelog != nullptr)
        accesslog_close(tarnwall.exchangelog);
    if (tarnwall.errorlog != nullptr)
        errorlog_close(tarnwall.errorlog);
    tarnwall_remove_pidfile();
    exit(0);
}

// Without health_check only several servers are probed, and only those down; with it every
// server, a single one too, or in direct mode every target lately used, each INTERVAL seconds.
bool tarnwall_health_due(int32_t now, int32_t last_check)
{
    if (Config.health_interval > 0)
        return now - last_check >= Config.health_interval;
    return Config.webserver_count > 1 && now - last_check > health_check_interval;
}

// A worker says that SIGUSR1 reached it: the operator sees every worker's switch.
void tarnwall_worker_debug_switched(sig_atomic_t* seen)
{
    if (worker_slot < 0 || Config.enable_debug == *seen)
        return;
    *seen = Config.enable_debug;
    errorlog_printf(tarnwall.errorlog, nullptr, "Worker %d (pid %d): debug lines %s", worker_slot,
                    static_cast<int>(getpid()), *seen ? "on" : "off");
}

// A worker's figures into its slot, every figures_publish_ms at most.
void tarnwall_publish_figures(int64_t* last_ms)
{
    if (shared_figures == nullptr || worker_slot < 0)
        return;
    int64_t now = tarnwall_monotonic_ms();
    if (now - *last_ms < figures_publish_ms)
        return;
    *last_ms = now;
    metrics_snapshot own;
    publishing_figures = true;
    metrics_take_snapshot(&own);
    publishing_figures = false;
    worker_figures* slot = &shared_figures[worker_slot];
    // Even whatever a killed predecessor left: odd would read as a write under way for ever.
    uint32_t seq = (__atomic_load_n(&slot->seq, __ATOMIC_RELAXED) + 1) & ~1U;
    // The odd mark by an exchange, whose acquire keeps the copy after it (a fence would do the
    // same; the thread sanitizer knows no fences).
    __atomic_exchange_n(&slot->seq, seq + 1, __ATOMIC_ACQ_REL);
    memcpy(&slot->snapshot, &own, sizeof own);
    __atomic_store_n(&slot->seq, seq + 2, __ATOMIC_RELEASE);
}

template <typename T> void tarnwall_add_counts(T* into, const T& from)
{
    // The counter records are arrays of 64-bit counts and nothing else.
    static_assert(sizeof(T) % sizeof(uint64_t) == 0);
    auto* a = reinterpret_cast<uint64_t*>(into);
    const auto* b = reinterpret_cast<const uint64_t*>(&from);
    for (size_t i = 0; i < sizeof(T) / sizeof(uint64_t); i++)
        a[i] += b[i];
}

// The scrape's hook: the other workers' last published figures added to this one's.
void tarnwall_add_other_workers(metrics_snapshot* s)
{
    if (publishing_figures || shared_figures == nullptr)
        return;
    for (int k = 0; k < tarnwall_supervisor.count; k++) {
        if (k == worker_slot)
            continue;
        worker_figures* slot = &shared_figures[k];
        metrics_snapshot other;
        bool whole = false;
        for (int tries = 0; tries < 4 && !whole; tries++) {
            uint32_t before = __atomic_load_n(&slot->seq, __ATOMIC_ACQUIRE);
            if (before == 0)
                break; // not published yet: nothing counted there
            if (before & 1U)
                continue;
            memcpy(&other, &slot->snapshot, sizeof other);
            // Read again by an adding of 0, whose release keeps the copy before it.
            whole = __atomic_fetch_add(&slot->seq, 0, __ATOMIC_ACQ_REL) == before;
        }
        if (!whole)
            continue;
        tarnwall_add_counts(&s->counters, other.counters);
        tarnwall_add_counts(&s->closes, other.closes);
        tarnwall_add_counts(&s->bytes_in, other.bytes_in);
        tarnwall_add_counts(&s->bytes_out, other.bytes_out);
        s->clients_open += other.clients_open;
        s->servers_open += other.servers_open;
        s->clients_idle += other.clients_idle;
        s->servers_idle += other.servers_idle;
        if (other.uptime_seconds > s->uptime_seconds) // a restarted worker's is shorter
            s->uptime_seconds = other.uptime_seconds;
    }
}

// A worker that takes a slot over goes on counting from its predecessor's last figures, so
// the daemon's counters do not fall back when a worker is restarted.
void tarnwall_take_over_figures()
{
    if (shared_figures == nullptr)
        return;
    const worker_figures* slot = &shared_figures[worker_slot];
    if (__atomic_load_n(&slot->seq, __ATOMIC_ACQUIRE) == 0)
        return;
    tarnwall.metrics = slot->snapshot.counters;
    memcpy(tarnwall.closes, slot->snapshot.closes, sizeof tarnwall.closes);
    memcpy(tarnwall.sockets->bytes_in, slot->snapshot.bytes_in, sizeof slot->snapshot.bytes_in);
    memcpy(tarnwall.sockets->bytes_out, slot->snapshot.bytes_out, sizeof slot->snapshot.bytes_out);
}

void tarnwall_main_loop()
{
    sig_atomic_t debug_seen = Config.enable_debug;
    int64_t figures_published_ms = 0;
    int32_t now = get_current_time();
    int32_t last_check = now;
    int32_t last_addresses = now;
    int32_t last_epoll_report = 0;
    uint32_t epoll_errors_seen = 0;
    while (!stop_tarnwall) {
        if (reload_requested) {
            reload_requested = 0;
            tarnwall_reload_start();
        }
        if (quit_requested) {
            quit_requested = 0;
            tarnwall_graceful_stop();
        }
        if (reopen_requested) {
            reopen_requested = 0;
            tarnwall_reopen_logs();
        }
        tarnwall_reload_poll();
        if (tarnwall.draining) {
            if (tarnwall.sockets->incoming_count == 0)
                break;
            if (tarnwall_monotonic_ms() >= drain_deadline_ms) {
                errorlog_printf(tarnwall.errorlog, nullptr,
                                "shutdown_timeout (%d seconds) passed: %d connections cut",
                                Config.shutdown_timeout, tarnwall.sockets->incoming_count);
                break;
            }
        }
        // Readiness and signals end the wait at once and time-outs are whole seconds, so an
        // idle server need not pass every millisecond (the engine waits at most 1 ms while
        // lookups are out, whose answers come through a queue).
        sockets_checkevents(tarnwall.sockets, idle_wait_ms);
        loadbalancer_pull(tarnwall.loadbalancer); // the marks other workers made
        tarnwall_worker_debug_switched(&debug_seen);
        tarnwall_publish_figures(&figures_published_ms);
        if (tarnwall_health_due(now, last_check)) {
            loadbalancer_check_webservers(tarnwall.loadbalancer);
            last_check = now;
        }
        if (Config.webserver_count == 0 && LocalAddresses.wildcard &&
            now - last_addresses >= LOCALADDR_REFRESH_SECONDS) {
            // An address the host gains must not become a way for direct mode to loop.
            tarnwall_refresh_local_addresses();
            last_addresses = now;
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

// The listening sockets a reload hands over: the engine's, or every worker's.
std::vector<int> tarnwall_listening_fds()
{
    std::vector<int> fds;
    if (supervising) {
        const supervisor& sv = tarnwall_supervisor;
        for (int k = 0; k < sv.count; k++)
            for (int i = 0; i < sv.listen_count; i++)
                fds.push_back(sv.workers[k].listen_fds[i]);
        return fds;
    }
    const sockets* s = tarnwall.sockets;
    for (int i = 0; i < s->listener_count; i++)
        fds.push_back(s->listeners[i]);
    return fds;
}

// A graceful stop, or a reload's old side: the supervisor lets go of its sockets, and each
// worker drains as a single process does; the supervisor ends when the last has ended.
void tarnwall_supervisor_drain()
{
    tarnwall.draining = 1;
    supervisor_close_listeners(&tarnwall_supervisor);
    supervisor_signal_all(&tarnwall_supervisor, SIGQUIT);
    drain_deadline_ms = tarnwall_monotonic_ms() + int64_t{Config.shutdown_timeout} * 1000 +
                        supervisor_drain_margin_ms;
    errorlog_printf(tarnwall.errorlog, nullptr,
                    "Stopping gracefully: %d workers drain for up to %d seconds",
                    supervisor_running(&tarnwall_supervisor), Config.shutdown_timeout);
}

// One SO_REUSEPORT socket of a worker's for address: a handed-over one, or one made and bound
// now (before the privilege drop: a group takes only sockets of the same user). -1 after the
// message is on stderr.
int tarnwall_worker_listener(const sockaddr_area* address)
{
    int fd = tarnwall_take_listener(address);
    int one = 1;
    if (fd != -1) {
        int reuse = 0;
        socklen_t len = sizeof reuse;
        if (getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &reuse, &len) == 0 && reuse)
            return fd;
        // A single process's socket: no second socket may join it on the same address.
        fprintf(stderr,
                "ERROR: A reload cannot go from one process to several workers on %s; "
                "restart the daemon instead\n",
                sockets_to_string(address));
        close(fd);
        return -1;
    }
    fd = socket(address->sa.sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        int err = errno;
        fprintf(stderr, "ERROR: Unable to create listening socket, %s\n", strerror(err));
        return -1;
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (tarnwall_bind(fd, address) == -1) {
        if (handover.ready_fd != -1 && (errno == EACCES || errno == EADDRINUSE))
            fprintf(stderr,
                    "ERROR: A reload cannot add a worker's socket on %s as this user; restart "
                    "the daemon to add workers\n",
                    sockets_to_string(address));
        close(fd);
        return -1;
    }
    if (listen(fd, listen_backlog) == -1) {
        int err = errno;
        fprintf(stderr, "ERROR: Cannot listen on %s, %s\n", sockets_to_string(address),
                strerror(err));
        close(fd);
        return -1;
    }
    return fd;
}

// Every worker's sockets, in the order worker_main adopts them. -1 after the message.
int tarnwall_open_worker_listeners()
{
    supervisor& sv = tarnwall_supervisor;
    sv.listen_count = Config.listen_count + Config.status_listen_count;
    for (int k = 0; k < sv.count; k++) {
        for (int i = 0; i < sv.listen_count; i++) {
            const sockaddr_area* address = i < Config.listen_count
                                               ? &Config.listen[i]
                                               : &Config.status_listen[i - Config.listen_count];
            int fd = tarnwall_worker_listener(address);
            if (fd == -1)
                return -1;
            sv.workers[k].listen_fds[i] = fd;
        }
    }
    while (handover.listen_count > 0) // addresses, or workers, the new configuration lacks
        close(handover.listen_fds[--handover.listen_count]);
    return 0;
}

// A worker, forked by the supervisor after the privilege drop: the single process's start-up
// from the state record on, on the slot's sockets. The pid file, the service manager and
// reloads stay the supervisor's.
[[noreturn]] void tarnwall_worker_main(int slot, const int* listen_fds, int listen_count,
                                       int ready_fd)
{
    worker_slot = slot;
    supervising = false;
    pid_owner = 0;
    if (pid_fd != -1)
        close(pid_fd);
    pid_fd = -1;
    unsetenv("NOTIFY_SOCKET");
    tarnwall_install_signals();
    signal(SIGHUP, SIG_IGN);          // a reload is the supervisor's to make
    if (tarnwall.errorlog != nullptr) // the supervisor's descriptor; the worker opens its own
        close(tarnwall_errorlog.fd);
    tarnwall.errorlog = nullptr;
    tarnwall_init_state();
    metrics_start_clock();
    tarnwall_take_over_figures();
    metrics_add_other_workers = tarnwall_add_other_workers;
    for (int i = 0; i < listen_count; i++) {
        if (sockets_adopt(tarnwall.sockets, listen_fds[i]) == -1) {
            int err = errno;
            fprintf(stderr, "ERROR: Worker %d cannot take its listening socket, %s\n", slot,
                    strerror(err));
            exit(255);
        }
        sockets_listen(tarnwall.sockets, listen_fds[i],
                       i < Config.listen_count ? tarnwall_accept_cb(i) : status_accept_cb,
                       &tarnwall);
    }
    tarnwall_open_logs();
    tarnwall_init_loadbalancer();
    if (tarnwall.loadbalancer != nullptr) {
        tarnwall.loadbalancer->shared = shared_marks;
        tarnwall.loadbalancer->prober = slot == 0 ? 1 : 0; // one worker probes for all
    }
    if (Config.webserver_count == 0)
        tarnwall_refresh_local_addresses();
    get_current_time();
    tarnwall_detach_standard_fds();
    tarnwall_report_ready(ready_fd);
    tarnwall_main_loop();
    tarnwall_shutdown();
}

void tarnwall_request_debug(int)
{
    debug_requested = 1;
}

void tarnwall_note_child(int)
{
    // Nothing to do here: the signal only ends the supervisor's wait early.
}

void tarnwall_supervisor_signals()
{
    tarnwall_install_signals();
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = tarnwall_request_debug;
    sigaction(SIGUSR1, &sa, nullptr);
    // Workers, and a reload's new process, are reaped here rather than by the kernel.
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sa.sa_handler = tarnwall_note_child;
    sigaction(SIGCHLD, &sa, nullptr);
}

// The supervisor's loop: signals passed on, workers restarted, a reload watched.
void tarnwall_supervise_loop()
{
    supervisor* sv = &tarnwall_supervisor;
    bool stopping = false;
    int64_t stop_deadline_ms = 0;
    for (;;) {
        if (stop_tarnwall && !stopping) {
            stopping = true;
            if (reload.child != 0) {
                kill(reload.child, SIGTERM);
                tarnwall_reload_close();
            }
            supervisor_signal_all(sv, SIGTERM);
            stop_deadline_ms = tarnwall_monotonic_ms() + supervisor_stop_ms;
        }
        if (reload_requested) {
            reload_requested = 0;
            if (!stopping)
                tarnwall_reload_start();
        }
        if (quit_requested) {
            quit_requested = 0;
            tarnwall_graceful_stop();
        }
        if (reopen_requested) {
            reopen_requested = 0;
            tarnwall_reopen_logs(); // the supervisor holds the error log only
            supervisor_signal_all(sv, SIGUSR2);
        }
        if (debug_requested) {
            debug_requested = 0;
            Config.enable_debug = Config.enable_debug ? 0 : 1;
            supervisor_signal_all(sv, SIGUSR1);
        }
        tarnwall_reload_poll();
        bool serving = !stopping && !tarnwall.draining;
        supervisor_reap(sv, serving);
        if (serving)
            supervisor_tend(sv);
        if (!serving) {
            if (supervisor_running(sv) == 0)
                break;
            int64_t deadline = stopping ? stop_deadline_ms : drain_deadline_ms;
            if (tarnwall_monotonic_ms() >= deadline) {
                errorlog_printf(tarnwall.errorlog, nullptr, "%d workers still running: killed",
                                supervisor_running(sv));
                supervisor_signal_all(sv, SIGKILL);
                for (int i = 0; i < 50 && supervisor_running(sv) > 0; i++) {
                    poll(nullptr, 0, 20);
                    supervisor_reap(sv, false);
                }
                break;
            }
        }
        // A signal ends the wait at once (SIGCHLD too); the back-off needs no finer steps.
        poll(nullptr, 0, idle_wait_ms);
        set_current_time();
    }
}

// workers N > 1: the process started becomes the supervisor of N workers. It writes the pid
// file, binds every worker's sockets, drops privileges, forks the workers and reports ready
// (the start command, the service manager, a reload's old process) once all serve.
[[noreturn]] void tarnwall_supervise(int report, bool reloaded)
{
    supervisor* sv = &tarnwall_supervisor;
    *sv = supervisor{};
    sv->count = Config.workers;
    sv->worker_main = tarnwall_worker_main;
    for (int& fd : sv->kept_from_workers)
        fd = -1;
    sv->kept_from_workers[0] = report;
    supervising = true;
    tarnwall_supervisor_signals();
    if (Config.webserver_count > 0) {
        shared_marks = loadbalancer_shared_create();
        if (shared_marks == nullptr) {
            int err = errno;
            fprintf(stderr, "ERROR: Cannot map the workers' shared state, %s\n", strerror(err));
            tarnwall_remove_pidfile();
            exit(1);
        }
    }
    void* figures = mmap(nullptr, sizeof(worker_figures) * CONF_MAX_WORKERS, PROT_READ | PROT_WRITE,
                         MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (figures == MAP_FAILED) {
        int err = errno;
        fprintf(stderr, "ERROR: Cannot map the workers' figures, %s\n", strerror(err));
        tarnwall_remove_pidfile();
        exit(1);
    }
    shared_figures = static_cast<worker_figures*>(figures);
    if (tarnwall_open_worker_listeners() == -1) {
        tarnwall_remove_pidfile();
        exit(255);
    }
    tarnwall_drop_privileges();
    if (Config.attacklog != nullptr || Config.debuglog != nullptr) {
        errorlog_init(&tarnwall_errorlog,
                      Config.debuglog != nullptr ? Config.debuglog : Config.attacklog);
        tarnwall_errorlog.json = Config.debuglog == nullptr && Config.attacklog_json;
        tarnwall.errorlog = &tarnwall_errorlog;
    }
    sv->errorlog = tarnwall.errorlog;
    if (supervisor_start_all(sv, reload_setup_seconds) == -1) {
        tarnwall_remove_pidfile();
        exit(1);
    }
    for (int k = 0; k < sv->count; k++)
        errorlog_printf(tarnwall.errorlog, nullptr, "Worker %d (pid %d) serves", k,
                        static_cast<int>(sv->workers[k].pid));
    if (reloaded)
        tarnwall_name_in_pidfile();
    tarnwall_detach_standard_fds();
    if (report != -1)
        tarnwall_report_ready(report);
    sv->kept_from_workers[0] = -1;
    if (!reloaded) {
        char state[64];
        snprintf(state, sizeof state, "READY=1\nMAINPID=%d", static_cast<int>(getpid()));
        tarnwall_notify(state);
    }
    tarnwall_supervise_loop();
    tarnwall_shutdown();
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
    tarnwall.conns = conn_table_alloc();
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
    bufferpool_init(&tarnwall.pool_body, Config.body_check_limit + CONN_BODY_CARRY + 1, 64);
    upstream_pool_init();
}

void tarnwall_open_logs()
{
    if (config_request_ids())
        requestid_init();
    if (Config.accesslog != nullptr) {
        accesslog_init_batched(&tarnwall_exchangelog, Config.accesslog, "accesslog");
        tarnwall.exchangelog = &tarnwall_exchangelog;
    }
    if (Config.attacklog == nullptr && Config.debuglog == nullptr)
        return;
    // With debuglog the debug lines have a file of their own, apart from the attack records.
    errorlog_init(&tarnwall_errorlog,
                  Config.debuglog != nullptr ? Config.debuglog : Config.attacklog);
    tarnwall_errorlog.json = Config.debuglog == nullptr && Config.attacklog_json;
    tarnwall.errorlog = &tarnwall_errorlog;
    if (Config.attacklog == nullptr)
        return;
    accesslog_init(&tarnwall_accesslog, Config.attacklog);
    tarnwall.accesslog = &tarnwall_accesslog;
}

void tarnwall_init_loadbalancer()
{
    // Direct mode has a balancer only for health_check's table of targets.
    if (Config.webserver_count == 0 && Config.health_interval == 0)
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
    case TARNWALL_FOREGROUND:
        break;
    }
    set_current_time();
    get_current_time();
    if (action == TARNWALL_FOREGROUND) {
        tarnwall_take_handover();
        // The first process lowered the soft limit to its tables; the probe sizes this
        // one's afresh from the hard limit, or each reload would shrink the tables.
        rlimit lim{};
        if (handover.ready_fd != -1 && getrlimit(RLIMIT_NOFILE, &lim) == 0 &&
            lim.rlim_cur < lim.rlim_max) {
            lim.rlim_cur = lim.rlim_max;
            setrlimit(RLIMIT_NOFILE, &lim);
        }
    }
    if (config_init(path) == -1 || tarnwall_rules_load(action == TARNWALL_TEST) == -1)
        exit(1);
    if (action == TARNWALL_TEST)
        tarnwall_test_configuration(path);

    tarnwall_choose_pid_path();
    config_path = path;
    ssize_t self = readlink("/proc/self/exe", self_path, sizeof self_path - 1);
    if (self <= 0) // a reload then fails with its message
        self = 0;
    self_path[self] = '\0';
    bool reloaded = handover.ready_fd != -1;
    int report = handover.ready_fd;
    if (action == TARNWALL_SERVE && !reloaded)
        report = tarnwall_fork();
    tarnwall_check_reload_user();
    if (!reloaded)
        tarnwall_write_pidfile();
    if (Config.workers > 1)
        tarnwall_supervise(report, reloaded);
    tarnwall_install_signals();
    tarnwall_init_state();
    metrics_start_clock();
    if (tarnwall_open_listeners() == -1) {
        tarnwall_remove_pidfile();
        exit(255);
    }
    tarnwall_drop_privileges();
    tarnwall_open_logs();
    tarnwall_rules_log_startup();
    tarnwall_init_loadbalancer();
    if (Config.webserver_count == 0)
        tarnwall_refresh_local_addresses();
    get_current_time();
    if (reloaded) // the old process still serves until it reads the byte below
        tarnwall_name_in_pidfile();
    tarnwall_detach_standard_fds();
    if (report != -1)
        tarnwall_report_ready(report);
    if (!reloaded) {
        char state[64];
        snprintf(state, sizeof state, "READY=1\nMAINPID=%d", static_cast<int>(getpid()));
        tarnwall_notify(state);
    }
    tarnwall_main_loop();
    tarnwall_shutdown();
}
