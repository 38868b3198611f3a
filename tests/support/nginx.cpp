// nginx.cpp: the nginx runner of the end-to-end tests. Test code: the standard library is used
// freely, and every wait has a deadline.
#include "nginx.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "e2e.hpp"

namespace e2e
{
namespace
{

// Runs programs as child processes and keeps one nginx alive for a test. start() builds a folder
// and configuration, forks nginx and polls until its port listens; stop() ends that process, and
// the destructor also deletes the folder. The pid field ties them together: it is above 0 only
// while there is a child to signal and reap. run_program serves short commands instead, capturing
// their output through files.
const char* const nginx_binary = "/usr/sbin/nginx";

} // namespace

bool nginx_server::available()
{
    if (access(nginx_binary, X_OK) != 0)
        return false;
    // Running it also catches a binary that is present but cannot start; -v prints the version and
    // exits without reading a configuration.
    return run_program({nginx_binary, "-v"}, 5000).status == 0;
}

run_result run_program(const std::vector<std::string>& args, int timeout_ms)
{
    run_result r;
    std::string tmp = make_temp_dir();
    if (tmp.empty() || args.empty())
        return r;
    std::string out_path = tmp + "/stdout", err_path = tmp + "/stderr";
    // When fork fails, neither branch runs: status stays -1 and both outputs read as empty.
    pid_t child = fork();
    if (child == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = open("/dev/null", O_RDONLY);
        if (out == -1 || err == -1 || in == -1)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process, which must not run or be flushed twice.
        _exit(127);
    }
    if (child > 0)
        r.status = wait_or_kill(child, timeout_ms);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
    return r;
}

bool nginx_server::start(const std::string& server_lines)
{
    stop();
    dir = make_temp_dir();
    if (dir.empty())
        return false;
    root = dir + "/www";
    std::filesystem::create_directories(root);
    port = free_port();
    // With no daemon and no master process, the forked pid is the server itself, so one signal and
    // one wait end it. The temporary paths replace built-in defaults that an ordinary user may be
    // unable to write. server_lines go inside the server block after root, so they must be
    // complete directives.
    std::string conf = "daemon off;\n"
                       "master_process off;\n"
                       "worker_processes 1;\n"
                       "pid " +
                       dir +
                       "/nginx.pid;\n"
                       "error_log " +
                       dir +
                       "/error.log;\n"
                       "events { worker_connections 256; }\n"
                       "http {\n"
                       "  log_format conns '$connection $status $request';\n"
                       "  access_log " +
                       dir +
                       "/access.log conns;\n"
                       "  client_body_temp_path " +
                       dir +
                       "/tmp_body;\n"
                       "  proxy_temp_path " +
                       dir +
                       "/tmp_proxy;\n"
                       "  fastcgi_temp_path " +
                       dir +
                       "/tmp_fastcgi;\n"
                       "  uwsgi_temp_path " +
                       dir +
                       "/tmp_uwsgi;\n"
                       "  scgi_temp_path " +
                       dir +
                       "/tmp_scgi;\n"
                       "  types { text/html html; application/octet-stream bin; }\n"
                       "  server {\n"
                       "    listen 127.0.0.1:" +
                       std::to_string(port) +
                       ";\n"
                       "    root " +
                       root + ";\n" + server_lines +
                       "  }\n"
                       "}\n";
    if (!write_file(dir + "/nginx.conf", conf))
        return false;
    pid = fork();
    if (pid == -1) {
        pid = 0;
        return false;
    }
    if (pid == 0) {
        std::string conf_path = dir + "/nginx.conf";
        std::string err = dir + "/error.log";
        // -e sends errors raised before the configuration is read to the same file that
        // error_log() returns.
        execl(nginx_binary, nginx_binary, "-p", dir.c_str(), "-c", conf_path.c_str(), "-e",
              err.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Generous: on a loaded machine nginx was seen still not listening after 5 s.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // Looking at the socket table opens no connection, so probing does not use up $connection
        // numbers in the access log.
        if (port_listening(port))
            return true;
        int status;
        // This call has already reaped the child, so pid is cleared to keep a later stop() from
        // signalling a number the system may have reused.
        if (waitpid(pid, &status, WNOHANG) == pid) { // it ended during start-up
            pid = 0;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Only the process goes; the folder stays, so error_log() can still explain the time-out.
    stop();
    return false;
}

void nginx_server::stop()
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        wait_or_kill(pid, 5000);
    }
    pid = 0;
}

std::string nginx_server::access_log() const
{
    return read_file(dir + "/access.log");
}

std::string nginx_server::error_log() const
{
    return read_file(dir + "/error.log");
}

nginx_server::~nginx_server()
{
    // nginx must end first, or it could still write into the folder being removed.
    stop();
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}

} // namespace e2e
