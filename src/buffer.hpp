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
// Inline, since the heads the proxy writes take some forty short pieces per exchange, which
// the call would cost more than the copies; what does not fit with the terminator grows.
int buffer_add_grow(buffer* b, const void* bytes, int n);
inline int buffer_add(buffer* b, const void* bytes, int n)
{
    if (n > 0 && n < b->capacity - b->length) {
        __builtin_memcpy(b->data + b->length, bytes, static_cast<unsigned long>(n));
        b->length += n;
        b->data[b->length] = 0;
        return 0;
    }
    return buffer_add_grow(b, bytes, n);
}
int buffer_add_int(buffer* b, int32_t value);
