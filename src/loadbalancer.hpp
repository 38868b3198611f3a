// loadbalancer.hpp: choice of the back-end web server, connection counts and health probes.
// A server is named by its 1-based position in Config.webserver; 0 means none.
#pragma once
#include <cstdint>

#include "conf.hpp"
#include "log.hpp"
#include "pool.hpp"
#include "sockets.hpp"

struct loadbalancer {
    webserver_entry* servers;
    int32_t count;
    ::errorlog* errorlog; // debug lines of the probes; may be nullptr
    ::sockets* sockets;
    uint8_t has_hosts;
    pool probes; // probe contexts, one per probe connection in flight
};

// One probe connection in flight; freed when its connect completes.
struct loadbalancer_probe {
    loadbalancer* lb;
    int32_t id;
};

void loadbalancer_init(loadbalancer* lb, sockets* s, errorlog* log, webserver_entry* servers,
                       int count);
int loadbalancer_choose(loadbalancer* lb, int best, int candidate); // 0-based, best -1 for none
int loadbalancer_get_id(loadbalancer* lb, const char* host, int host_len); // never 0
// 1 when loadbalancer_get_id may choose id for this host, counts and down marks aside: it is
// named for the host, or no server is and it names no host. A kept connection to it may serve.
int loadbalancer_serves_host(loadbalancer* lb, int id, const char* host, int host_len);
int loadbalancer_get_another_id(loadbalancer* lb, int id, const char* host, int host_len);
int loadbalancer_is_valid(loadbalancer* lb, int id, const char* host, int host_len);
int loadbalancer_is_server_down(loadbalancer* lb, int id);
webserver_entry* loadbalancer_getaddr(loadbalancer* lb, int id); // nullptr outside 1..count
void loadbalancer_connect_started(loadbalancer* lb, int id);
void loadbalancer_connect_done(loadbalancer* lb, int id, int failed);
void loadbalancer_check_webservers(loadbalancer* lb);
void send_test_connection(loadbalancer* lb, int id);
void connect_status(int fd, void* arg, int error) noexcept;
