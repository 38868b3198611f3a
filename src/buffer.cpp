// buffer.cpp: buffers on pooled blocks; a grown buffer continues on a heap block of its own.
#include "buffer.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Hands out byte buffers whose header and first block come from two pools of a bufferpool. An
// append that outgrows the block moves the bytes to a heap block, and the buffer stays there until
// it is released. Capacity is the only record of which kind of block a buffer holds, so releasing
// and growing both compare it with the pool's block size.
void bufferpool_init(bufferpool* bp, int block_size, int count)
{
    pool_init(&bp->blocks, block_size, count);
    pool_init(&bp->records, static_cast<int>(sizeof(buffer)), count);
    bp->block_size = block_size;
}

int bufferpool_is_empty(const bufferpool* bp)
{
    return pool_is_empty(&bp->blocks);
}

buffer* buffer_alloc(bufferpool* bp)
{
    auto* b = static_cast<buffer*>(pool_alloc(&bp->records));
    if (b == nullptr)
        return nullptr;
    auto* block = static_cast<char*>(pool_alloc(&bp->blocks));
    if (block == nullptr) {
        // The record goes back, or a failed block allocation would leak one record per call.
        pool_free(&bp->records, b);
        return nullptr;
    }
    block[0] = 0;
    b->data = block;
    b->length = 0;
    b->capacity = bp->block_size;
    b->refcount = 1;
    b->pool = bp;
    return b;
}

static void buffer_release_block(buffer* b)
{
    if (b->capacity == b->pool->block_size)
        pool_free(&b->pool->blocks, b->data);
    else
        std::free(b->data);
}

void buffer_unref(buffer* b)
{
    if (b == nullptr)
        return;
    if (--b->refcount > 0)
        return;
    // The pool pointer is kept aside because the record's own copy is cleared before the record
    // returns to that pool.
    bufferpool* bp = b->pool;
    buffer_release_block(b);
    b->data = nullptr;
    b->capacity = 0;
    b->length = 0;
    b->pool = nullptr;
    pool_free(&bp->records, b);
}

void buffer_reset(buffer* b)
{
    b->length = 0;
    b->data[0] = 0;
}

int buffer_grow(buffer* b, int capacity)
{
    auto* block = static_cast<char*>(std::malloc(capacity > 0 ? capacity : 1));
    if (block == nullptr)
        return -1;
    std::memcpy(block, b->data, b->length);
    buffer_release_block(b);
    b->data = block;
    b->capacity = capacity;
    return 0;
}

int buffer_add_grow(buffer* b, const void* bytes, int n)
{
    if (n <= 0)
        return n == 0 ? 0 : -1;
    int64_t need = static_cast<int64_t>(b->length) + n;
    if (need > INT32_MAX)
        return -1;
    if (need > b->capacity) {
        // Doubling keeps repeated appends cheap: from 4096 with 10000 needed it goes to 8192, then
        // 16384. The 64-bit type lets the last doubling pass INT32_MAX before it is clamped.
        int64_t capacity = b->capacity > 0 ? b->capacity : 1;
        while (capacity < need)
            capacity *= 2;
        if (capacity > INT32_MAX)
            capacity = INT32_MAX;
        if (buffer_grow(b, static_cast<int>(capacity)) == -1)
            return -1;
    }
    std::memcpy(b->data + b->length, bytes, n);
    b->length += n;
    if (b->length < b->capacity)
        b->data[b->length] = 0;
    return 0;
}

int buffer_add_int(buffer* b, int32_t value)
{
    // Digits from the back, as %d gives them; the magnitude in 64 bits also covers INT32_MIN.
    char text[16];
    // The longest result, "-2147483648", has 11 characters, so 16 bytes suffice.
    int at = sizeof text;
    int64_t v = value < 0 ? -int64_t{value} : int64_t{value};
    do {
        text[--at] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (value < 0)
        text[--at] = '-';
    return buffer_add(b, text + at, static_cast<int>(sizeof text) - at);
}
