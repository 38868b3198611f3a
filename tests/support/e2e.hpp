// e2e.hpp: end-to-end harness. Runs the real daemon on a generated configuration, talks raw
// bytes to it, and plays scripted web servers behind it. Everything stays on 127.0.0.1 and
// every wait is bounded.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e
{

// A free TCP port on 127.0.0.1 (bound once with port 0, then released).
int free_port();

// The real tarnwall (TARNWALL_BINARY) on a generated configuration in a fresh temporary folder.
struct daemon {
    // Writes dir/tarnwall.conf = "listen 127.0.0.1 <port>\n" + "attacklog <dir>/attack.log\n"
    // + config_lines (config_lines may name webserver/enable_* lines), sets
    // TARNWALL_PIDFILE=<dir>/tarnwall.pid, makes the test process a child subreaper so the
    // forked daemon can be reaped, runs the binary, checks the parent exited 0, and waits
    // (bounded) until the pid file exists and the port accepts.
    // A port chosen here that another process took meanwhile (the start command ends with
    // 255) is replaced by another, up to three times.
    bool start(const std::string& config_lines, bool with_attacklog = true);
    bool start_once(const std::string& config_lines, bool with_attacklog);
    // SIGTERM to the pid in the pid file, waitpid (bounded); the exit status, -1 on time-out.
    int stop();
    bool pid_file_gone() const;
    std::string log() const;
    // Attack records reach the file from the writer thread, a little after the reply: polls
    // (bounded) until the log holds text.
    bool log_shows(const std::string& text,
                   int timeout_ms = 5000) const; // contents of the log file ("" when none)
    // Sends sig (e.g. SIGUSR1) and waits (bounded) until the daemon has taken it: signals of
    // one kind do not queue, so two sent at once would count as one.
    void signal(int sig) const;
    // Stderr the daemon wrote before it moved descriptors 0..2 to /dev/null (and anything the
    // start command wrote).
    std::string stderr_text() const;
    // Exit status of the start command, which waits for the daemon's set-up: 0 once it
    // serves, the status of its failure otherwise (255 on a bind failure); -1 when it did not
    // end.
    int start_status = -1;
    // Exit status of the daemon when it ended after the start command had returned 0 and
    // before it was seen ready; -1 otherwise.
    int setup_status = -1;
    // Set before start: extra environment entries ("NAME=value"; "NAME" alone unsets), a
    // descriptor limit (soft and hard RLIMIT_NOFILE) for the daemon when above 0, and
    // whether the start command runs with descriptors 0, 1 and 2 closed.
    std::vector<std::string> env;
    int fd_limit = 0;
    bool closed_std_fds = false;

    std::string dir, config_path, pid_path, log_path, stderr_path;
    int port = 0;
    pid_t pid = 0;
    daemon();
    daemon(const daemon&) = delete;
    daemon& operator=(const daemon&) = delete;
    ~daemon(); // stops it if still running and removes the folder
};

// Result of running the binary in the foreground with arguments, for start-up checks.
struct run_result {
    int status = -1; // exit status; -1 on time-out (the child is killed)
    std::string out, err;
};
// Runs TARNWALL_BINARY with args and the extra environment entries ("NAME=value"), waits
// (bounded) for the command itself to end.
run_result run_binary(const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}, int timeout_ms = 10000);

// Makes a fresh temporary folder; "" on failure.
std::string make_temp_dir();
bool write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path); // "" when missing
bool file_exists(const std::string& path);
// Waits (bounded) for pid (a child of this process or of the subreaper) to end; its exit
// status (128+signal when killed), -1 on time-out.
int wait_exit(pid_t pid, int timeout_ms);
// As wait_exit; a child still running at the time-out is killed and reaped (-1 all the same).
int wait_or_kill(pid_t pid, int timeout_ms);
// Children of this process now (all threads), from /proc.
std::vector<pid_t> children_of_self();
// Waits (bounded) for any child of this process (the subreaper inherits daemons whose start
// command has ended); its exit status, -1 on time-out. *who receives its pid.
int reap_any(int timeout_ms, pid_t* who = nullptr);
// True when something accepts on 127.0.0.1:port (connects once).
bool port_accepts(int port);
// True when a socket listens on 127.0.0.1:port (from /proc/net/tcp; no connection is made).
bool port_listening(int port);

struct client { // raw-bytes client on 127.0.0.1:port
    bool connect(int port);
    bool send(const std::string& bytes);
    std::string recv_all(int timeout_ms = 5000); // until close or time-out
    std::string recv_until(const std::string& marker,
                           int timeout_ms = 5000); // until marker, close or time-out
    std::string recv_head(int timeout_ms = 5000);  // until CRLFCRLF
    bool wait_closed(int timeout_ms = 5000);       // true when the peer closed (EOF or reset)
    void shutdown_write();
    void close();
    int fd = -1;
    bool eof = false;    // the peer closed (or reset) the connection
    std::string pending; // bytes read past the marker of recv_until / recv_head
    client() = default;
    client(const client&) = delete;
    client& operator=(const client&) = delete;
    ~client();
};

// Connect, send, read until close.
std::string exchange(int port, const std::string& request, int timeout_ms = 5000);

struct backend_conn { // one accepted connection of a scripted backend, used from the backend's
                      // thread
    std::string recv_head(int timeout_ms = 5000); // bytes up to and including CRLFCRLF
    std::string recv_exact(size_t n, int timeout_ms = 5000);
    std::string recv_some(int timeout_ms = 5000);
    // Waits (bounded) until the peer closes; true on EOF or reset.
    bool wait_closed(int timeout_ms = 5000);
    bool send(const std::string& bytes);
    void close();
    // Every byte received on this connection so far. The handler may read it freely; other
    // threads go through backend::received().
    std::string received;
    int fd = -1;
    bool eof = false;
    size_t consumed = 0;        // bytes of received already handed out by the recv_* calls
    std::mutex* lock = nullptr; // the backend's, guards received and fd across threads
};

struct backend { // scripted fake web server on 127.0.0.1, one thread per accepted connection
    using handler = std::function<void(backend_conn&)>;
    bool start(handler h); // listens on a free port
    bool start_on(int port, handler h);
    void stop(); // closes the listener and joins every thread (bounded)
    int port = 0;
    int accepted() const;                      // connections accepted so far
    std::vector<std::string> received() const; // bytes received per connection, in accept order
    backend() = default;
    backend(const backend&) = delete;
    backend& operator=(const backend&) = delete;
    ~backend();

    struct state;
    std::shared_ptr<state> st;
};

// Room for an nginx runner (a real web server behind the daemon); not built yet.
struct nginx_server;

} // namespace e2e
