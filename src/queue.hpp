// queue.hpp: locked FIFO ring of pointer-sized items with blocking and batch removal.
// A ring of capacity slots holds capacity - 1 items before it doubles.
#pragma once
#include <pthread.h>

#include <cstdint>

struct queue {
    int32_t head; // slot of the oldest item
    int32_t tail; // slot where the next item goes
    int32_t length;
    int32_t capacity;
    intptr_t* items;
    pthread_mutex_t mutex;
    pthread_cond_t not_empty;
};

void queue_init(queue* q, int capacity);
void queue_add(queue* q, intptr_t item);      // locked; wakes a waiter
void queue_add_fast(queue* q, intptr_t item); // no lock: the caller owns the queue or holds mutex
intptr_t queue_remove_wait(queue* q);         // blocks while empty
int queue_remove_many(queue* q, intptr_t* dest, int maximum); // never blocks; oldest first
