// queue_test.cpp: ring order through growth and wrap, the batch drain, and blocked consumers
// woken by other threads.
#include "queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace
{

struct queue_guard { // the server never destroys a queue; a test frees its ring
    queue* q;
    ~queue_guard()
    {
        std::free(q->items);
        pthread_cond_destroy(&q->not_empty);
        pthread_mutex_destroy(&q->mutex);
    }
};

std::vector<intptr_t> drain(queue* q)
{
    std::vector<intptr_t> out(static_cast<size_t>(q->length) + 1);
    int n = queue_remove_many(q, out.data(), static_cast<int>(out.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST(Queue, GrowsWhenFullAndKeepsOrder)
{
    queue q{};
    queue_init(&q, 4);
    queue_guard guard{&q};
    for (intptr_t i = 1; i <= 3; i++)
        queue_add(&q, i);
    EXPECT_EQ(4, q.capacity); // three items fill a ring of four slots
    queue_add(&q, 4);
    EXPECT_EQ(8, q.capacity);
    EXPECT_EQ(4, q.length);
    EXPECT_EQ((std::vector<intptr_t>{1, 2, 3, 4}), drain(&q));
}

TEST(Queue, GrowsWhileWrapped)
{
    queue q{};
    queue_init(&q, 4);
    queue_guard guard{&q};
    for (intptr_t i = 1; i <= 3; i++)
        queue_add_fast(&q, i);
    EXPECT_EQ(1, queue_remove_wait(&q));
    EXPECT_EQ(2, queue_remove_wait(&q));
    queue_add_fast(&q, 4);
    queue_add_fast(&q, 5); // tail has wrapped behind head
    ASSERT_LT(q.tail, q.head);
    queue_add_fast(&q, 6); // full while wrapped: grows
    EXPECT_EQ(8, q.capacity);
    for (intptr_t expect = 3; expect <= 6; expect++)
        EXPECT_EQ(expect, queue_remove_wait(&q));
    EXPECT_EQ(0, q.length);
}

TEST(Queue, RemoveManyBatches)
{
    queue q{};
    queue_init(&q, 16);
    queue_guard guard{&q};
    intptr_t out[8] = {};
    EXPECT_EQ(0, queue_remove_many(&q, out, 8)); // empty: returns at once

    for (intptr_t i = 10; i < 15; i++)
        queue_add(&q, i);
    EXPECT_EQ(0, queue_remove_many(&q, out, 0));
    EXPECT_EQ(5, q.length);
    ASSERT_EQ(2, queue_remove_many(&q, out, 2));
    EXPECT_EQ(10, out[0]);
    EXPECT_EQ(11, out[1]);
    EXPECT_EQ(3, q.length);
    EXPECT_EQ(2, q.head);

    // head is not 0 now: the item-by-item path
    ASSERT_EQ(3, queue_remove_many(&q, out, 8));
    EXPECT_EQ(12, out[0]);
    EXPECT_EQ(14, out[2]);
    EXPECT_EQ(0, q.head); // emptied: back to slot 0
    EXPECT_EQ(0, q.tail);

    queue_add(&q, 20);
    queue_add(&q, 21);
    EXPECT_EQ((std::vector<intptr_t>{20, 21}), drain(&q));
}

TEST(Queue, RemoveManyAcrossTheWrap)
{
    queue q{};
    queue_init(&q, 4);
    queue_guard guard{&q};
    intptr_t out[4] = {};
    queue_add(&q, 1);
    queue_add(&q, 2);
    queue_add(&q, 3);
    ASSERT_EQ(2, queue_remove_many(&q, out, 2));
    queue_add(&q, 4);
    queue_add(&q, 5); // lies in slots 3, 0, 1
    ASSERT_EQ(3, queue_remove_many(&q, out, 4));
    EXPECT_EQ(3, out[0]);
    EXPECT_EQ(4, out[1]);
    EXPECT_EQ(5, out[2]);
}

// Every waiter blocked in queue_remove_wait gets an item when a burst arrives, not only the
// first one woken.
TEST(Queue, BlockedWaitersAreWokenByAnotherThread)
{
    constexpr int waiters = 3;
    queue q{};
    queue_init(&q, 8);
    queue_guard guard{&q};
    std::atomic<int> got{0};
    std::atomic<intptr_t> sum{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; i++)
        threads.emplace_back([&] {
            sum += queue_remove_wait(&q);
            got++;
        });
    // Give the waiters time to block; the result does not depend on it, only the path tested.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0, got.load());

    std::thread producer([&] {
        for (intptr_t i = 1; i <= waiters; i++)
            queue_add(&q, i);
    });
    producer.join();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.load() < waiters && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(waiters, got.load());
    if (got.load() < waiters) { // release stragglers so that the test ends
        pthread_mutex_lock(&q.mutex);
        pthread_cond_broadcast(&q.not_empty);
        pthread_mutex_unlock(&q.mutex);
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(6, sum.load());
}

// Producers and consumers at once: every item arrives exactly once.
TEST(Queue, ConcurrentProducersAndConsumers)
{
    constexpr int producers = 4;
    constexpr int per_producer = 2000;
    constexpr int consumers = 3;
    queue q{};
    queue_init(&q, 4);
    queue_guard guard{&q};
    std::vector<std::atomic<int>> seen(producers * per_producer + 1);
    std::vector<std::thread> threads;
    for (int c = 0; c < consumers; c++)
        threads.emplace_back([&] {
            for (;;) {
                intptr_t item = queue_remove_wait(&q);
                if (item == 0)
                    return; // stop mark
                seen[static_cast<size_t>(item)]++;
            }
        });
    std::vector<std::thread> makers;
    for (int p = 0; p < producers; p++)
        makers.emplace_back([&, p] {
            for (int i = 1; i <= per_producer; i++)
                queue_add(&q, p * per_producer + i);
        });
    for (std::thread& t : makers)
        t.join();
    for (int c = 0; c < consumers; c++)
        queue_add(&q, 0);
    for (std::thread& t : threads)
        t.join();
    for (size_t i = 1; i < seen.size(); i++)
        ASSERT_EQ(1, seen[i].load()) << i;
}

} // namespace
