// buffer.hpp: pooled, growable byte blocks. A buffer has one owner, who calls buffer_unref once.
#pragma once
#include <cstdint>

#include "pool.hpp"

struct bufferpool {
    pool blocks;
    pool records;
    int32_t block_size;
};
struct buffer {
    char* data;
    int32_t length; // while length < capacity, data[length] == 0
    int32_t capacity;
    int32_t refcount; // 1 while handed out; nothing takes a second reference
    bufferpool* pool; // the block is the pool's while capacity == pool->block_size
};

void bufferpool_init(bufferpool* bp, int block_size, int count);
int bufferpool_is_empty(const bufferpool* bp);
buffer* buffer_alloc(bufferpool* bp); // nullptr only when the heap is exhausted
void buffer_unref(buffer* b);         // nullptr is ignored
void buffer_reset(buffer* b);
int buffer_grow(buffer* b, int capacity); // -1: no heap block, the buffer is unchanged
// Appends n bytes. -1 when growth fails: nothing is copied and the buffer is as it was.
int buffer_add(buffer* b, const void* bytes, int n);
int buffer_add_int(buffer* b, int32_t value);
