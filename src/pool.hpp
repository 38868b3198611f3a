// pool.hpp: free list of equal-sized heap objects. Never refuses: when nothing is idle it
// takes a new block from the heap. Not thread-safe; a shared pool is guarded by its user.
#pragma once
#include <cstdint>

struct pool {
    int32_t object_size;
    int32_t created;  // taken from the heap and not given back, idle and handed out together
    int32_t capacity; // entries of the idle stack
    void** idle;
    int32_t idle_count;
};

void pool_init(pool* p, int object_size, int capacity);
void* pool_alloc(pool* p); // nullptr only when the heap is exhausted
void pool_free(pool* p, void* object);
int pool_is_empty(const pool* p); // 1 when at least capacity objects are out and none is idle
