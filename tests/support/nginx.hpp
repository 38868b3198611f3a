// nginx.hpp: a real web server for end-to-end tests. Runs the system's nginx in the foreground
// as one process, on 127.0.0.1 and a free port, with its configuration, logs, temporary files
// and document root inside a fresh folder; stopped by its pid.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "e2e.hpp"

namespace e2e
{

// Runs a program (found on PATH) with stdin on /dev/null, waits (bounded; killed after the
// time-out, then status -1) and returns its status and output.
run_result run_program(const std::vector<std::string>& args, int timeout_ms);

struct nginx_server {
    static bool available(); // the nginx binary exists and runs

    // Writes dir/nginx.conf with the server block's extra lines (locations) and starts nginx;
    // waits (bounded) until the port accepts. The document root is dir/www.
    bool start(const std::string& server_lines = "");
    void stop();                    // SIGTERM to its pid, waited for (bounded; SIGKILL after that)
    std::string access_log() const; // one line per request: "$connection $status $request"
    std::string error_log() const;

    std::string dir, root;
    int port = 0;
    pid_t pid = 0;
    nginx_server() = default;
    nginx_server(const nginx_server&) = delete;
    nginx_server& operator=(const nginx_server&) = delete;
    ~nginx_server(); // stops it and removes the folder
};

} // namespace e2e
