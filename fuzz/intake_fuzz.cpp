// intake_fuzz.cpp: arbitrary bytes as a client's request through conn_accept_cb and
// conn_read_request_cb on the real socket engine, over a loopback connection. Every input
// must end with the connection record freed within a bounded number of passes; ASan and
// UBSan watch the head buffer growth, the parser and the attack checks on the way.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "currenttime.hpp"
#include "inprocess.hpp"
#include "tarnwall.hpp"

namespace
{

int listen_port = 0;
char log_path[64];
char temp_dir[32];

void remove_temp_dir()
{
    char command[64];
    std::snprintf(command, sizeof command, "rm -rf '%s'", temp_dir);
    (void)std::system(command);
}

// Built once, as start-up builds it: two web servers on a port nothing serves, so a head
// that passes ends in the 503 path, and every check switched on.
bool set_up()
{
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = 256; // the configuration probe opens every descriptor allowed
    setrlimit(RLIMIT_NOFILE, &rl);
    char dir[] = "/tmp/tw_fuzz_XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return false;
    std::snprintf(temp_dir, sizeof temp_dir, "%s", dir);
    std::atexit(remove_temp_dir);
    char conf[64];
    std::snprintf(conf, sizeof conf, "%s/tarnwall.conf", dir);
    std::snprintf(log_path, sizeof log_path, "%s/attack.log", dir);
    FILE* f = std::fopen(conf, "w");
    if (f == nullptr)
        return false;
    std::fprintf(f,
                 "listen 127.0.0.1 1\nattacklog %s\nwebserver 127.0.0.1 9\nwebserver 127.0.0.1 9\n"
                 "enable_sec_xss yes\nenable_sec_overflow yes\nenable_sec_upload yes\n",
                 log_path);
    std::fclose(f);
    set_current_time();
    if (config_init(conf) == -1)
        return false;
    Config.enable_debug = 1; // the debug lines walk the head and full_url too
    listen_port = inprocess_server_start();
    if (listen_port == 0)
        return false;
    return true;
}

int open_records()
{
    int n = 0;
    for (int i = 0; i < Config.max_fds; i++)
        n += tarnwall.conns[i].client_fd != 0 ? 1 : 0;
    return n;
}

// libFuzzer's time-out alarm can interrupt a blocking connect; the connection then goes on
// by itself, and its outcome is read once the socket is writable.
bool connect_client(int fd, const sockaddr_in& a)
{
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0)
        return true;
    if (errno != EINTR)
        return false;
    pollfd p{fd, POLLOUT, 0};
    for (int i = 0; i < 100 && poll(&p, 1, 50) <= 0; i++) {
    }
    int err = 0;
    socklen_t len = sizeof err;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 &&
           (p.revents & POLLOUT) != 0;
}

void pass()
{
    sockets_checkevents(tarnwall.sockets, 1);
    set_current_time();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = set_up();
    if (!ready)
        std::abort();
    if (size > 20000)
        return 0; // past the 8192-byte head limit nothing new happens
    // The log only grows; start each input from an empty file so long runs stay small.
    if (truncate(log_path, 0) == -1 && errno != ENOENT)
        std::abort();

    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(listen_port));
    if (client == -1 || !connect_client(client, a))
        std::abort();
    fcntl(client, F_SETFL, O_NONBLOCK);
    for (int i = 0; i < 200 && open_records() == 0; i++)
        pass();

    size_t sent = 0;
    bool shut = false;
    char sink[4096];
    for (int i = 0; i < 5000; i++) {
        if (sent < size) {
            ssize_t n = send(client, data + sent, size - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else if (n == -1 && errno != EAGAIN)
                sent = size; // the proxy already ended the connection
        }
        if (sent >= size && !shut) {
            shutdown(client, SHUT_WR);
            shut = true;
        }
        while (recv(client, sink, sizeof sink, 0) > 0) {
        }
        pass();
        if (shut && open_records() == 0)
            break;
    }
    close(client);
    if (open_records() != 0) {
        std::fprintf(stderr, "the connection record was not freed\n");
        std::abort();
    }
    return 0;
}
