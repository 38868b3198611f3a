// buffer_test.cpp: appends, the zero byte after the content, growth and where blocks go back.
#include "buffer.hpp"
#include "release.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Checks how a buffer's content, capacity and pool accounting change as it is appended to, grown,
// reset and released. Each test builds its own small pool, so the idle counts are exact and show
// where a block went: a pool block must return once, at the moment the buffer outgrows it, and a
// heap block must never enter the pool. Buffers are released before the guard declared ahead of
// them leaves scope.
struct add_case {
    const char* name;
    int bytes;
    int capacity;   // after the append
    bool pool_back; // the 64-byte pool block went back to its pool
};

// Capacity doubles from 64 until the content fits, so 300 bytes pass through 128 and 256 to reach
// 512. Exactly 64 bytes must not trigger growth.
constexpr add_case add_cases[] = {
    {"fits",       10,  64,  false},
    {"fills",      64,  64,  false},
    {"one over",   65,  128, true },
    {"three-fold", 300, 512, true },
};

TEST(Buffer, AddGrowsByDoublingAndKeepsTheZeroByte)
{
    for (const add_case& tc : add_cases) {
        SCOPED_TRACE(tc.name);
        bufferpool bp{};
        bufferpool_init(&bp, 64, 10);
        bufferpool_guard guard{&bp};
        buffer* b = buffer_alloc(&bp);
        ASSERT_NE(nullptr, b);
        int idle_before = bp.blocks.idle_count;
        std::string text(static_cast<size_t>(tc.bytes), 'x');
        // A changing pattern, so that bytes copied to the wrong offset would show up in the
        // memcmp.
        for (size_t i = 0; i < text.size(); i++)
            text[i] = static_cast<char>('a' + i % 26);
        ASSERT_EQ(0, buffer_add(b, text.data(), tc.bytes));
        EXPECT_EQ(tc.bytes, b->length);
        EXPECT_EQ(tc.capacity, b->capacity);
        EXPECT_EQ(0, std::memcmp(b->data, text.data(), text.size()));
        // In the "fills" case length equals capacity, so data[length] lies beyond the stated
        // capacity and is not checked.
        if (b->length < b->capacity) {
            EXPECT_EQ(0, b->data[b->length]);
        }
        // Counted while the buffer is still alive: the old block must go back during the append,
        // not at the final unref.
        EXPECT_EQ(idle_before + (tc.pool_back ? 1 : 0), bp.blocks.idle_count);
        buffer_unref(b);
        // Record back in its pool; a grown block went to the heap, not into the pool.
        EXPECT_EQ(10, bp.records.idle_count);
        EXPECT_EQ(10, bp.blocks.idle_count);
        EXPECT_EQ(10, bp.blocks.created);
    }
}

TEST(Buffer, AppendsAccumulate)
{
    bufferpool bp{};
    bufferpool_init(&bp, 16, 10);
    bufferpool_guard guard{&bp};
    buffer* b = buffer_alloc(&bp);
    ASSERT_NE(nullptr, b);
    ASSERT_EQ(0, buffer_add(b, "GET ", 4));
    // 4 + 20 = 24 bytes exceed the 16-byte block, so capacity doubles to 32. The three characters
    // of -42 then make 27, still inside it.
    ASSERT_EQ(0, buffer_add(b, "/index.html HTTP/1.1", 20)); // crosses the block
    ASSERT_EQ(0, buffer_add_int(b, -42));
    EXPECT_STREQ("GET /index.html HTTP/1.1-42", b->data);
    buffer_reset(b);
    EXPECT_EQ(0, b->length);
    EXPECT_EQ(32, b->capacity); // reset keeps the block
    EXPECT_STREQ("", b->data);
    buffer_unref(b);
}

TEST(Buffer, AddIntFormsDecimal)
{
    struct int_case {
        int32_t value;
        const char* text;
    };
    // INT32_MIN is the edge case, as its magnitude does not fit in an int32_t.
    constexpr int_case cases[] = {
        {0,          "0"          },
        {-42,        "-42"        },
        {2147483647, "2147483647" },
        {INT32_MIN,  "-2147483648"},
    };
    bufferpool bp{};
    bufferpool_init(&bp, 64, 10);
    bufferpool_guard guard{&bp};
    for (const int_case& tc : cases) {
        buffer* b = buffer_alloc(&bp);
        ASSERT_EQ(0, buffer_add_int(b, tc.value));
        EXPECT_EQ(static_cast<int>(std::strlen(tc.text)), b->length);
        EXPECT_STREQ(tc.text, b->data);
        buffer_unref(b);
    }
}

TEST(Buffer, GrowKeepsContentAndReleasesThePoolBlockOnce)
{
    bufferpool bp{};
    bufferpool_init(&bp, 64, 10);
    bufferpool_guard guard{&bp};
    buffer* b = buffer_alloc(&bp);
    ASSERT_EQ(0, buffer_add(b, "abc", 3));
    ASSERT_EQ(0, buffer_grow(b, 4096));
    EXPECT_EQ(4096, b->capacity);
    EXPECT_EQ(3, b->length);
    EXPECT_EQ(0, std::memcmp(b->data, "abc", 3));
    // The only block taken out is back already, which makes all 10 idle.
    EXPECT_EQ(10, bp.blocks.idle_count);
    ASSERT_EQ(0, buffer_grow(b, 8192)); // heap block to heap block
    EXPECT_EQ(10, bp.blocks.idle_count);
    EXPECT_EQ(0, std::memcmp(b->data, "abc", 3));
    buffer_unref(b);
    // An 11 here would mean that the heap block was put into the pool or the pool block released
    // twice.
    EXPECT_EQ(10, bp.blocks.idle_count);
}

TEST(Buffer, AddRefusesWhatCannotFitAndLeavesTheBufferAsItWas)
{
    bufferpool bp{};
    bufferpool_init(&bp, 64, 10);
    bufferpool_guard guard{&bp};
    buffer* b = buffer_alloc(&bp);
    ASSERT_EQ(0, buffer_add(b, "keep", 4));
    EXPECT_EQ(-1, buffer_add(b, "x", -1));
    // The source holds only two bytes, so the refusal has to come before anything is copied.
    EXPECT_EQ(-1, buffer_add(b, "x", INT32_MAX)); // length + n passes 32 bits
    EXPECT_EQ(4, b->length);
    EXPECT_EQ(64, b->capacity);
    EXPECT_STREQ("keep", b->data);
    // A null source is accepted when the count is zero.
    EXPECT_EQ(0, buffer_add(b, nullptr, 0));
    buffer_unref(b);
}

TEST(Buffer, PoolHintAndReuse)
{
    bufferpool bp{};
    bufferpool_init(&bp, 128, 10);
    bufferpool_guard guard{&bp};
    buffer_unref(nullptr); // ignored
    std::vector<buffer*> out;
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(0, bufferpool_is_empty(&bp));
        out.push_back(buffer_alloc(&bp));
    }
    EXPECT_EQ(1, bufferpool_is_empty(&bp));
    // An empty pool is a hint, not a limit: the eleventh allocation must still succeed, with the
    // same capacity and owner as a pooled buffer.
    buffer* extra = buffer_alloc(&bp);
    ASSERT_NE(nullptr, extra);
    EXPECT_EQ(128, extra->capacity);
    EXPECT_EQ(1, extra->refcount);
    EXPECT_EQ(&bp, extra->pool);
    EXPECT_EQ(0, extra->data[0]);

    // A buffer that grew no longer holds a pool block.
    ASSERT_EQ(0, buffer_grow(out[0], 1024));
    EXPECT_EQ(0, bufferpool_is_empty(&bp));
    // The address is saved first because extra must not be read after its unref.
    char* block = extra->data;
    buffer_unref(extra);
    // Two blocks have come back by now, first the one out[0] outgrew and then extra's, so getting
    // extra's shows last-in, first-out order.
    buffer* again = buffer_alloc(&bp);
    EXPECT_EQ(block, again->data); // last released first
    out.push_back(again);
    for (buffer* b : out)
        buffer_unref(b);
}

} // namespace
