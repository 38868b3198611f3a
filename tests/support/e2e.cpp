// e2e.cpp: the end-to-end harness. Test code, so the standard library is used freely; every
// wait has a deadline and every address is 127.0.0.1.
#include "e2e.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace e2e
{

namespace
{

using clock_type = std::chrono::steady_clock;

// The steady clock does not jump when the wall clock is set. A caller fixes one deadline at entry
// and passes it on, so repeated polls share a single time limit instead of starting anew after
// each partial read.
clock_type::time_point deadline_after(int ms)
{
    return clock_type::now() + std::chrono::milliseconds(ms);
}

// Clamped at 0 because poll takes a negative time-out as "wait for ever". Parts of a millisecond
// are cut off, so 0.9 ms left already counts as 0, which callers treat as expired.
int ms_left(clock_type::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void pause_ms(int ms)
{
    // tv_nsec must stay below one second, hence the split: 2500 ms becomes 2 s and 500000000 ns.
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Port 0 is allowed and lets the kernel pick a port at bind; backend::start relies on that.
sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Waits for readability; then one recv into out. 1: bytes, 0: EOF or reset, -1: time-out.
int read_some(int fd, std::string& out, clock_type::time_point deadline)
{
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        int rc = poll(&p, 1, ms_left(deadline));
        // A signal only restarts the wait with whatever time is left, since ms_left is computed
        // again.
        if (rc == -1 && errno == EINTR)
            continue;
        if (rc <= 0)
            return -1;
        char chunk[16384];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n == -1 && errno == EINTR)
            continue;
        // poll can report a descriptor readable that then has nothing to give; go back to waiting
        // rather than report an end.
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            return 0;
        // Appended, not assigned: callers pass buffers that already hold earlier bytes.
        out.append(chunk, static_cast<size_t>(n));
        return 1;
    }
}

// Sends from the offset done until every byte is handed to the kernel. On false, a first part of
// bytes may already have gone out.
bool send_all(int fd, const std::string& bytes, int timeout_ms)
{
    auto deadline = deadline_after(timeout_ms);
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would
        // end the whole test process.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, ms_left(deadline)) <= 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

// Callback for nftw. With FTW_DEPTH a directory comes after its contents, so it is empty when
// removed. The result is 0 even if a removal fails, because any other value would stop the walk.
int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
    ::remove(path);
    return 0;
}

// Exit status as the shell reports it: the code, or 128 + the signal.
int decode_status(int status)
{
    // For example, _exit(3) gives 3 and an end by SIGKILL (9) gives 137.
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Child side of a start: environment, descriptors and limits, then exec. Never returns.
[[noreturn]] void exec_binary(const std::vector<std::string>& args,
                              const std::vector<std::string>& env, const std::string& out_path,
                              const std::string& err_path, int fd_limit, bool closed_std = false)
{
    // "NAME=value" sets a variable and a bare "NAME" removes it. Only the first '=' splits, so
    // "A=b=c" sets A to "b=c". Later entries win over earlier ones.
    for (const std::string& e : env) {
        size_t eq = e.find('=');
        if (eq == std::string::npos)
            unsetenv(e.c_str());
        else
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit, not exit: this is a forked copy of the test process, whose exit handlers and buffered
    // output must not run a second time here.
    if (in == -1 || out == -1 || err == -1)
        _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Only the standard three reach the daemon, as under a shell.
    for (int fd = 3; fd < 1024; fd++)
        ::close(fd);
    // The output files were still created and truncated above, so reading them later gives empty
    // text. The first descriptors the binary opens will take the numbers 0 to 2.
    if (closed_std) {
        ::close(0);
        ::close(1);
        ::close(2);
    }
    // The hard limit drops along with the soft one, so an unprivileged binary cannot raise it
    // again. A limit of 0 or less keeps the inherited one.
    if (fd_limit > 0) {
        rlimit rl = {static_cast<rlim_t>(fd_limit), static_cast<rlim_t>(fd_limit)};
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    // execv wants mutable char pointers ended by a null. They point into binary and copy, so both
    // strings and vector must stay unchanged until the call.
    std::vector<char*> argv;
    std::string binary = TARNWALL_BINARY;
    argv.push_back(binary.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    // Reached only when execv failed; 127 is what a shell reports for a command it cannot find.
    _exit(127);
}

} // namespace

// Ports come from below the ephemeral range (32768 and up on Linux), so that no outgoing
// connection of a test running in parallel takes the port between this choice and the bind;
// each process starts at its own place in the range so that parallel tests rarely meet.
int free_port()
{
    constexpr int first = 20000;
    constexpr int count = 12000;
    // A process with pid 1000 starts at 61000 % 12000 = 1000, so it tries port 21000 first. Being
    // static, the position carries on between calls, and a port just handed out is not offered
    // again until the range wraps.
    static int next = static_cast<int>(getpid() * 61 % count);
    for (int tries = 0; tries < count; tries++) {
        int port = first + next;
        next = (next + 1) % count;
        // A trial bind is the test; the socket is closed at once, so the port is not reserved.
        // Another process may still take it, which is why daemon::start tries again with a new
        // one.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd == -1)
            return 0;
        sockaddr_in a = loopback(port);
        bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok)
            return port;
    }
    return 0;
}

// mkdtemp replaces the X characters inside templ itself, so templ holds the real name afterwards.
// An empty TMPDIR counts as unset, and an empty result means failure.
std::string make_temp_dir()
{
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/tarnwall-e2e-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr)
        return "";
    return templ;
}

bool write_file(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    return static_cast<bool>(f);
}

// A file that cannot be opened and an empty one both give "". Reading up to the end of the stream,
// without asking for the size, also suits /proc files, whose reported size is 0.
std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return "";
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool file_exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

namespace
{
// Waits (bounded) for the child which (or any child, -1) to end: its decoded status, -1 on
// time-out. *who receives its pid.
int wait_child(pid_t which, int timeout_ms, pid_t* who)
{
    auto deadline = deadline_after(timeout_ms);
    for (;;) {
        int status = 0;
        // waitpid has no time-out of its own, so the child is polled without blocking every 2 ms.
        // Success also reaps it: a second wait for the same pid fails at once with -1.
        pid_t r = waitpid(which, &status, WNOHANG);
        if (r > 0) {
            if (who)
                *who = r;
            return decode_status(status);
        }
        if (r == -1 && errno != EINTR)
            return -1;
        // Tested after waitpid, so a time-out of 0 still makes one attempt.
        if (ms_left(deadline) == 0)
            return -1;
        pause_ms(2);
    }
}
} // namespace

int wait_exit(pid_t pid, int timeout_ms)
{
    return wait_child(pid, timeout_ms, nullptr);
}

// Gives -1 when the child had to be killed here, so a time-out stays distinct from a child ended
// by someone else's SIGKILL (137). The second wait only reaps the killed child, so no zombie is
// left.
int wait_or_kill(pid_t pid, int timeout_ms)
{
    int status = wait_exit(pid, timeout_ms);
    if (status == -1) {
        kill(pid, SIGKILL);
        wait_exit(pid, 2000);
    }
    return status;
}

// The kernel lists children under the thread that holds them, so every task of this process is
// read. A thread that ends during the walk simply adds nothing.
std::vector<pid_t> children_of_self()
{
    std::vector<pid_t> out;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return out;
    while (dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.')
            continue;
        std::istringstream s(read_file(std::string("/proc/self/task/") + e->d_name + "/children"));
        int pid = 0;
        while (s >> pid)
            out.push_back(static_cast<pid_t>(pid));
    }
    closedir(tasks);
    return out;
}

// Takes any child, a daemon inherited as subreaper included; a later wait for that pid will no
// longer find its status.
int reap_any(int timeout_ms, pid_t* who)
{
    return wait_child(-1, timeout_ms, who);
}

// Opens a real connection, which the server sees as a client that leaves without sending anything.
bool port_accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd == -1)
        return false;
    sockaddr_in a = loopback(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

bool port_listening(int port)
{
    // /proc/net/tcp shows a listener without connecting to it, so readiness checks leave
    // no accepted connection behind in the daemon.
    std::ifstream f("/proc/net/tcp");
    if (!f)
        return port_accepts(port);
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    std::string line;
    // Drops the line of column titles.
    std::getline(f, line);
    while (std::getline(f, line)) {
        std::istringstream s(line);
        std::string slot, local, remote, state;
        s >> slot >> local >> remote >> state;
        // State 0A is LISTEN. Accepted connections share the local address and port but carry
        // other states.
        if (local == want && state == "0A")
            return true;
    }
    return false;
}

// Output goes to files rather than pipes, so a binary that prints a lot cannot block on a full
// pipe while this process waits for its end. The files are read after that wait and then removed.
run_result run_binary(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      int timeout_ms)
{
    run_result r;
    std::string dir = make_temp_dir();
    if (dir.empty())
        return r;
    std::string out_path = dir + "/stdout", err_path = dir + "/stderr";
    pid_t child = fork();
    if (child == 0)
        exec_binary(args, env, out_path, err_path, 0);
    if (child > 0)
        r.status = wait_or_kill(child, timeout_ms);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    // FTW_PHYS keeps the walk from following symbolic links out of the directory.
    nftw(dir.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
    return r;
}

// --- daemon ---

daemon::daemon() = default;

bool daemon::start(const std::string& config_lines, bool with_attacklog)
{
    // With port 0 each attempt draws a new port, three attempts at most. A port already set is
    // tried once and kept. Since port stays set afterwards, a second start on the same object uses
    // the same address.
    bool chosen = port == 0;
    for (int attempt = 1;; attempt++) {
        if (chosen)
            port = free_port();
        if (start_once(config_lines, with_attacklog))
            return true;
        // Status 255 is taken as a port conflict, whether the start command ended with it or the
        // daemon did later during set-up. Other failures would only repeat, so they end the loop.
        bool bind_failed = start_status == 255 || setup_status == 255;
        if (!chosen || !bind_failed || attempt == 3)
            return false;
    }
}

bool daemon::start_once(const std::string& config_lines, bool with_attacklog)
{
    // The directory is made once and reused, so a restarted daemon finds the files of its earlier
    // run.
    if (dir.empty())
        dir = make_temp_dir();
    if (dir.empty())
        return false;
    config_path = dir + "/tarnwall.conf";
    pid_path = dir + "/tarnwall.pid";
    log_path = dir + "/attack.log";
    stderr_path = dir + "/stderr";
    std::string text = "listen 127.0.0.1 " + std::to_string(port) + "\n";
    if (with_attacklog)
        text += "attacklog " + log_path + "\n";
    text += config_lines;
    // A missing final newline is added, so the last directive is a complete line.
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    if (!write_file(config_path, text))
        return false;
    // The daemon is our grandchild; as subreaper we inherit it when the start command exits.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    std::vector<std::string> all_env = env;
    // Added last, so it wins over an entry of the same name in env.
    all_env.push_back("TARNWALL_PIDFILE=" + pid_path);
    // Must be taken before the fork: the daemon is later recognised as the child that is not in
    // this list.
    std::vector<pid_t> before = children_of_self();
    // Cleared for each attempt, or start could mistake the 255 of an earlier attempt for a new
    // port conflict.
    setup_status = -1;
    pid = 0;
    pid_t child = fork();
    if (child == -1)
        return false;
    if (child == 0)
        exec_binary({config_path}, all_env, dir + "/stdout", stderr_path, fd_limit, closed_std_fds);
    start_status = wait_or_kill(child, 10000);
    if (start_status != 0)
        return false;
    // The start command has ended, so its forked daemon is already ours: the one new child.
    for (pid_t c : children_of_self())
        if (std::find(before.begin(), before.end(), c) == before.end())
            pid = c;
    if (pid == 0)
        return false;
    // Ready means: the daemon lives, the port listens, and set-up is over, which its last
    // step shows by moving stderr to /dev/null.
    auto deadline = deadline_after(10000);
    for (;;) {
        if (pid > 0) {
            char link[64], target[256];
            std::snprintf(link, sizeof link, "/proc/%d/fd/2", static_cast<int>(pid));
            // readlink adds no terminating zero, so the text is built from the returned length.
            ssize_t n = readlink(link, target, sizeof target - 1);
            bool detached = n > 0 && std::string(target, static_cast<size_t>(n)) == "/dev/null";
            if (detached && port_listening(port) && file_exists(pid_path))
                return true;
            int status = 0;
            // Works because the daemon is now our child. Without this check a daemon that died in
            // set-up would cost the full 10 s, and its status, needed for the retry, would be
            // lost. pid is cleared because a reaped number may be reused.
            if (waitpid(pid, &status, WNOHANG) == pid) { // it ended during set-up
                setup_status = decode_status(status);
                pid = 0;
                return false;
            }
        }
        // pid stays set on a time-out, so the destructor still stops the daemon.
        if (ms_left(deadline) == 0)
            return false;
        pause_ms(2);
    }
}

int daemon::stop()
{
    if (pid <= 0)
        return -1;
    // The pid file should name the same process; the signal goes to the one we started in
    // any case, never to whatever a wrong pid file names.
    pid_t target = pid;
    kill(target, SIGTERM);
    // A result of -1 means SIGTERM did not end it within 10 s and SIGKILL was used. pid is cleared
    // either way, so a second stop sends no signal.
    int status = wait_or_kill(target, 10000);
    pid = 0;
    return status;
}

bool daemon::pid_file_gone() const
{
    return !file_exists(pid_path);
}

std::string daemon::log() const
{
    return read_file(log_path);
}

// Reads the whole log again every 10 ms, since the daemon writes it from another process and an
// entry may appear later than the reply a test has seen. At least one look is taken, even with a
// time-out of 0.
bool daemon::log_shows(const std::string& text, int timeout_ms) const
{
    auto deadline = deadline_after(timeout_ms);
    for (;;) {
        if (log().find(text) != std::string::npos)
            return true;
        if (ms_left(deadline) == 0)
            return false;
        pause_ms(10);
    }
}

// Holds only what was written up to the end of set-up, when the daemon moves stderr to /dev/null.
// Each start truncates the file.
std::string daemon::stderr_text() const
{
    return read_file(stderr_path);
}

namespace
{

// True while sig is pending for the process (its shared or thread-directed pending set).
bool signal_pending(pid_t pid, int sig)
{
    // For a process that is gone the file reads as "", so the answer is false and the wait in
    // daemon::signal ends.
    std::istringstream s(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    // Signal n is bit n - 1 of the mask: SIGTERM (15) is 0x4000.
    unsigned long long bit = 1ull << (sig - 1);
    while (std::getline(s, line)) {
        if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
            // Both labels are 7 characters long, and strtoull skips the tab that follows.
            unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
            if (mask & bit)
                return true;
        }
    }
    return false;
}

} // namespace

// Returns once the signal has left the pending set, or after 2 s. Standard signals do not queue,
// so two equal ones sent in a row could otherwise merge into one. The daemon may still be acting
// on the signal at return.
void daemon::signal(int sig) const
{
    if (pid <= 0)
        return;
    kill(pid, sig);
    auto deadline = deadline_after(2000);
    while (signal_pending(pid, sig) && ms_left(deadline) > 0)
        pause_ms(1);
}

daemon::~daemon()
{
    // The daemon goes before its directory, so it does not write into files being removed.
    if (pid > 0)
        stop();
    // Setting TARNWALL_E2E_KEEP to any value, even an empty one, keeps the directory for
    // inspection.
    if (!dir.empty() && getenv("TARNWALL_E2E_KEEP") == nullptr)
        nftw(dir.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
}

// --- client ---

bool client::connect(int p)
{
    close();
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return false;
    sockaddr_in a = loopback(p);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == -1) {
        ::close(fd);
        fd = -1;
        return false;
    }
    // Leftovers of the previous connection are dropped only once the new one stands.
    eof = false;
    pending.clear();
    return true;
}

bool client::send(const std::string& bytes)
{
    return fd != -1 && send_all(fd, bytes, 5000);
}

// Starts with the bytes recv_until left behind, then reads to the end of the connection or the
// deadline. The result looks the same in both cases; eof tells them apart.
std::string client::recv_all(int timeout_ms)
{
    auto deadline = deadline_after(timeout_ms);
    std::string out;
    out.swap(pending);
    while (fd != -1 && !eof) {
        int rc = read_some(fd, out, deadline);
        if (rc == 0)
            eof = true;
        if (rc <= 0)
            break;
    }
    return out;
}

// Returns the text up to and including marker and keeps the rest in pending for the next call. If
// the marker does not come before the end or the deadline, everything read so far is returned.
std::string client::recv_until(const std::string& marker, int timeout_ms)
{
    auto deadline = deadline_after(timeout_ms);
    size_t from = 0;
    for (;;) {
        size_t at = pending.find(marker, from);
        if (at != std::string::npos) {
            std::string out = pending.substr(0, at + marker.size());
            pending.erase(0, at + marker.size());
            return out;
        }
        // Skips what was already searched but steps back far enough for a marker split over two
        // reads. With 10 bytes pending and a marker of 4, the search resumes at 7, as the last 3
        // bytes may begin it.
        from = pending.size() >= marker.size() ? pending.size() - marker.size() + 1 : 0;
        if (fd == -1 || eof)
            break;
        int rc = read_some(fd, pending, deadline);
        if (rc == 0)
            eof = true;
        if (rc == -1)
            break;
    }
    std::string out;
    out.swap(pending);
    return out;
}

std::string client::recv_head(int timeout_ms)
{
    return recv_until("\r\n\r\n", timeout_ms);
}

// Bytes that arrive while waiting are kept in pending, so a later receive still returns them. With
// no open connection the answer is true at once.
bool client::wait_closed(int timeout_ms)
{
    auto deadline = deadline_after(timeout_ms);
    while (fd != -1 && !eof) {
        int rc = read_some(fd, pending, deadline);
        if (rc == 0)
            eof = true;
        if (rc == -1)
            return false;
    }
    return true;
}

// Closes only the sending half: the peer reads an end of input, while its reply can still be
// received.
void client::shutdown_write()
{
    if (fd != -1)
        ::shutdown(fd, SHUT_WR);
}

// May be called repeatedly; the -1 prevents closing a number that has since been given to another
// file. pending survives until the next connect.
void client::close()
{
    if (fd != -1)
        ::close(fd);
    fd = -1;
}

client::~client()
{
    close();
}

// Reads until the server closes, so a connection kept open costs the full time-out.
std::string exchange(int port, const std::string& request, int timeout_ms)
{
    client c;
    if (!c.connect(port) || !c.send(request))
        return "";
    return c.recv_all(timeout_ms);
}

// --- backend ---

struct backend::state {
    mutable std::mutex lock; // guards conns, every conn's received and fd
    int listen_fd = -1;
    // Atomic because the acceptor's loop reads it without the lock.
    std::atomic<bool> stopping{false};
    // Held by pointer because handler threads keep the address of their connection while this
    // vector grows. Entries stay after a close, so counts and bytes can still be read after stop.
    std::vector<std::unique_ptr<backend_conn>> conns;
    std::vector<std::thread> workers;
    std::thread acceptor;
    // One copy serves every connection, each on its own thread, so whatever it captures must bear
    // concurrent calls.
    handler h;
};

namespace
{

// Reads once and appends under the backend's lock. Same results as read_some.
int conn_read(backend_conn& c, clock_type::time_point deadline)
{
    if (c.fd == -1 || c.eof)
        return 0;
    // The wait fills a local string without the lock; holding it here would block the other
    // connections and the acceptor until data came.
    std::string got;
    int rc = read_some(c.fd, got, deadline);
    if (rc == 0)
        c.eof = true;
    if (!got.empty()) {
        std::lock_guard<std::mutex> g(*c.lock);
        c.received += got;
    }
    return rc;
}

// Moves consumed forward without erasing, since backend::received reports the full text. With
// consumed at 10 and end 25, 15 bytes are returned. end must not be below consumed.
std::string conn_take(backend_conn& c, size_t end)
{
    std::lock_guard<std::mutex> g(*c.lock);
    std::string out = c.received.substr(c.consumed, end - c.consumed);
    c.consumed = end;
    return out;
}

size_t conn_size(backend_conn& c)
{
    std::lock_guard<std::mutex> g(*c.lock);
    return c.received.size();
}

} // namespace

std::string backend_conn::recv_head(int timeout_ms)
{
    auto deadline = deadline_after(timeout_ms);
    for (;;) {
        size_t at;
        {
            // The inner scope releases the lock before conn_take, which locks the same
            // non-recursive mutex and would otherwise deadlock.
            std::lock_guard<std::mutex> g(*lock);
            at = received.find("\r\n\r\n", consumed);
        }
        if (at != std::string::npos)
            return conn_take(*this, at + 4);
        // On an end or time-out the caller gets the incomplete head, and those bytes count as
        // consumed.
        if (conn_read(*this, deadline) <= 0)
            return conn_take(*this, conn_size(*this));
    }
}

std::string backend_conn::recv_exact(size_t n, int timeout_ms)
{
    auto deadline = deadline_after(timeout_ms);
    for (;;) {
        size_t have = conn_size(*this);
        if (have - consumed >= n)
            return conn_take(*this, consumed + n);
        // have is still correct here, as a read that returns 0 or less adds no bytes.
        if (conn_read(*this, deadline) <= 0)
            return conn_take(*this, have);
    }
}

// Unread bytes are returned at once; otherwise one read is made, and "" means the peer ended or
// the time ran out.
std::string backend_conn::recv_some(int timeout_ms)
{
    if (conn_size(*this) == consumed)
        conn_read(*this, deadline_after(timeout_ms));
    return conn_take(*this, conn_size(*this));
}

bool backend_conn::wait_closed(int timeout_ms)
{
    auto deadline = deadline_after(timeout_ms);
    while (!eof && fd != -1)
        if (conn_read(*this, deadline) == -1)
            return false;
    return true;
}

bool backend_conn::send(const std::string& bytes)
{
    return fd != -1 && send_all(fd, bytes, 5000);
}

void backend_conn::close()
{
    // The lock keeps backend::stop from shutting down this number between the close and the -1,
    // when it could already belong to another connection.
    std::lock_guard<std::mutex> g(*lock);
    if (fd != -1)
        ::close(fd);
    fd = -1;
}

bool backend::start(handler h)
{
    return start_on(0, std::move(h));
}

bool backend::start_on(int p, handler h)
{
    // Ends an earlier run first; the new state below then starts the counts and received bytes
    // from nothing.
    stop();
    st = std::make_shared<state>();
    st->h = std::move(h);
    st->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (st->listen_fd == -1)
        return false;
    int one = 1;
    // Lets a test bind the same port again soon after a stop, while old connections are still in
    // TIME_WAIT.
    setsockopt(st->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(p);
    socklen_t len = sizeof a;
    if (bind(st->listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == -1 ||
        listen(st->listen_fd, 512) == -1 ||
        getsockname(st->listen_fd, reinterpret_cast<sockaddr*>(&a), &len) == -1) {
        ::close(st->listen_fd);
        st->listen_fd = -1;
        return false;
    }
    // getsockname has overwritten a with the bound address, so this is the real port even when 0
    // was asked for.
    port = ntohs(a.sin_port);
    // The threads hold their own shared reference, so the state outlives any change of st while
    // they run.
    std::shared_ptr<state> s = st;
    s->acceptor = std::thread([s] {
        while (!s->stopping.load()) {
            // The short time-out lets the loop notice stopping within about 20 ms when nobody
            // connects.
            pollfd pf = {s->listen_fd, POLLIN, 0};
            if (poll(&pf, 1, 20) <= 0)
                continue;
            int fd = accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd == -1)
                continue;
            std::lock_guard<std::mutex> g(s->lock);
            // Checked again because stop may have begun during the accept; no handler should start
            // after that.
            if (s->stopping.load()) {
                ::close(fd);
                break;
            }
            s->conns.push_back(std::make_unique<backend_conn>());
            backend_conn* c = s->conns.back().get();
            c->fd = fd;
            c->lock = &s->lock;
            // fd and lock are set before the thread starts, so the handler sees a complete
            // connection. The close afterwards gives the peer its end of input even if the handler
            // did not.
            s->workers.emplace_back([s, c] {
                s->h(*c);
                c->close();
            });
        }
    });
    return true;
}

void backend::stop()
{
    if (!st)
        return;
    // The acceptor is joined first, so no connection or worker can be added while the rest is shut
    // down. Not to be called from a handler, which would then wait for its own thread.
    st->stopping.store(true);
    if (st->acceptor.joinable())
        st->acceptor.join();
    {
        // Wake handlers that still wait on their peer so that the joins below end soon.
        std::lock_guard<std::mutex> g(st->lock);
        // shutdown, not close: it wakes a blocked read with an end of input and leaves the
        // descriptor to the handler's thread, which closes it.
        for (auto& c : st->conns)
            if (c->fd != -1)
                ::shutdown(c->fd, SHUT_RDWR);
    }
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> g(st->lock);
        // Moved out so the joins run without the lock. Each ending handler takes it in close, so
        // joining while holding it would deadlock.
        workers.swap(st->workers);
    }
    for (std::thread& t : workers)
        t.join();
    if (st->listen_fd != -1)
        ::close(st->listen_fd);
    st->listen_fd = -1;
}

// Counts connections since the last start, closed ones included.
int backend::accepted() const
{
    if (!st)
        return 0;
    std::lock_guard<std::mutex> g(st->lock);
    return static_cast<int>(st->conns.size());
}

// One string per connection in the order of acceptance, with the bytes a handler has already
// consumed.
std::vector<std::string> backend::received() const
{
    std::vector<std::string> out;
    if (!st)
        return out;
    std::lock_guard<std::mutex> g(st->lock);
    for (const auto& c : st->conns)
        out.push_back(c->received);
    return out;
}

backend::~backend()
{
    stop();
}

} // namespace e2e
