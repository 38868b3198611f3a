// pool_test.cpp: the idle stack, heap fallback, last-released-first reuse and the empty hint.
#include "pool.hpp"
#include "release.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace
{

struct pool_case {
    const char* name;
    int capacity;
    int start_idle; // objects idle right after pool_init
};

constexpr pool_case init_cases[] = {
    {"ten",   10,  10},
    {"large", 100, 10},
    {"small", 3,   3 }, // the idle stack holds fewer than the usual ten
    {"one",   1,   1 },
};

TEST(Pool, InitCreatesNoMoreThanTheIdleStackHolds)
{
    for (const pool_case& tc : init_cases) {
        SCOPED_TRACE(tc.name);
        pool p{};
        pool_init(&p, 32, tc.capacity);
        pool_guard guard{&p};
        EXPECT_EQ(tc.capacity, p.capacity);
        EXPECT_EQ(tc.start_idle, p.idle_count);
        EXPECT_EQ(tc.start_idle, p.created);
        // Releasing everything back must never write past the idle stack (ASan watches).
        std::vector<void*> out;
        for (int i = 0; i < tc.capacity + 5; i++)
            out.push_back(pool_alloc(&p));
        for (void* o : out)
            pool_free(&p, o);
        EXPECT_EQ(tc.capacity, p.idle_count);
        EXPECT_EQ(tc.capacity, p.created);
    }
}

TEST(Pool, EmptyHintAndHeapFallback)
{
    pool p{};
    pool_init(&p, 16, 10);
    pool_guard guard{&p};
    void* objects[11];
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(0, pool_is_empty(&p)) << i;
        objects[i] = pool_alloc(&p);
        ASSERT_NE(nullptr, objects[i]);
    }
    EXPECT_EQ(1, pool_is_empty(&p));
    objects[10] = pool_alloc(&p); // still served, from the heap
    ASSERT_NE(nullptr, objects[10]);
    EXPECT_EQ(11, p.created);
    EXPECT_EQ(1, pool_is_empty(&p));

    pool_free(&p, objects[10]);
    EXPECT_EQ(0, pool_is_empty(&p)); // one idle object
    for (int i = 0; i < 10; i++)
        pool_free(&p, objects[i]);
    // The 11th release found the idle stack full and went back to the heap.
    EXPECT_EQ(10, p.idle_count);
    EXPECT_EQ(10, p.created);
}

TEST(Pool, LargePoolIsEmptyOnlyWhenCapacityIsOut)
{
    pool p{};
    pool_init(&p, 8, 100);
    pool_guard guard{&p};
    std::vector<void*> out;
    for (int i = 0; i < 99; i++)
        out.push_back(pool_alloc(&p));
    EXPECT_EQ(0, pool_is_empty(&p));
    EXPECT_EQ(99, p.created);
    out.push_back(pool_alloc(&p));
    EXPECT_EQ(100, p.created);
    EXPECT_EQ(1, pool_is_empty(&p));
    for (void* o : out)
        pool_free(&p, o);
}

TEST(Pool, ReusesLastReleasedFirst)
{
    pool p{};
    pool_init(&p, 64, 10);
    pool_guard guard{&p};
    void* a = pool_alloc(&p);
    void* b = pool_alloc(&p);
    ASSERT_NE(a, b);
    pool_free(&p, a);
    pool_free(&p, b);
    EXPECT_EQ(b, pool_alloc(&p));
    EXPECT_EQ(a, pool_alloc(&p));
    pool_free(&p, a);
    pool_free(&p, b);
}

} // namespace
