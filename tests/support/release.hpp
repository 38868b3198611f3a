// release.hpp: pools and the socket engine live for the whole process in the server; a test
// gives them back at its end so that the leak checker sees only real leaks. Every pooled
// object must be back on its idle stack by then.
#pragma once
#include <unistd.h>

#include <cstdlib>

#include "buffer.hpp"
#include "pool.hpp"
#include "sockets.hpp"

inline void pool_release(pool* p)
{
    for (int i = 0; i < p->idle_count; i++)
        std::free(p->idle[i]);
    std::free(static_cast<void*>(p->idle));
    *p = {};
}

struct pool_guard {
    pool* p;
    ~pool_guard()
    {
        pool_release(p);
    }
};

struct bufferpool_guard {
    bufferpool* bp;
    ~bufferpool_guard()
    {
        pool_release(&bp->blocks);
        pool_release(&bp->records);
    }
};

// Closes every registered descriptor and frees the tables of an engine without a resolver.
inline void sockets_release(sockets* s)
{
    for (int fd = 3; fd <= s->max_fd; fd++)
        if (s->slots[fd].registered)
            sockets_close(s, fd);
    close(s->epoll_fd);
    std::free(s->slots);
    std::free(s->events);
    std::free(s->deferred.items);
    *s = {};
}
