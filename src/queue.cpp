// queue.cpp: the ring, its growth and its batch drain.
#include "queue.hpp"

#include <cstdlib>
#include <cstring>

void queue_init(queue* q, int capacity)
{
    q->head = 0;
    q->tail = 0;
    q->length = 0;
    // One slot stays unused, so a ring of 1 could hold nothing.
    q->capacity = capacity > 1 ? capacity : 2;
    q->items = static_cast<intptr_t*>(std::calloc(q->capacity, sizeof(intptr_t)));
    if (q->items == nullptr)
        q->capacity = 0;
    pthread_mutex_init(&q->mutex, nullptr);
    pthread_cond_init(&q->not_empty, nullptr);
}

void queue_add_fast(queue* q, intptr_t item)
{
    // Full is tail one slot behind head, which leaves head == tail to mean empty. With capacity 4,
    // head 1 and tail 0, three items are held and the next add doubles the ring to 8.
    if (q->capacity == 0 || (q->tail + 1) % q->capacity == q->head) {
        int old = q->capacity;
        int doubled = old > 0 ? old * 2 : 2;
        auto* ring = static_cast<intptr_t*>(std::calloc(doubled, sizeof(intptr_t)));
        if (ring == nullptr)
            return; // the item is lost; the queue stays as it was
        // Copying oldest first unwraps the items to slots 0 to length - 1, hence the new head and
        // tail. When old is 0, length is 0 too, so the modulo never runs.
        for (int i = 0; i < q->length; i++)
            ring[i] = q->items[(q->head + i) % old];
        std::free(q->items);
        q->items = ring;
        q->head = 0;
        q->tail = q->length;
        q->capacity = doubled;
    }
    q->items[q->tail] = item;
    q->tail = (q->tail + 1) % q->capacity;
    q->length++;
}

void queue_add(queue* q, intptr_t item)
{
    pthread_mutex_lock(&q->mutex);
    queue_add_fast(q, item);
    // Every add wakes a waiter, so that a burst spreads over all consumers.
    pthread_cond_signal(&q->not_empty);
    pthread_mutex_unlock(&q->mutex);
}

intptr_t queue_remove_wait(queue* q)
{
    pthread_mutex_lock(&q->mutex);
    // The condition is tested again after each wakeup, which may be spurious or come after another
    // consumer took the item.
    while (q->head == q->tail)
        pthread_cond_wait(&q->not_empty, &q->mutex);
    intptr_t item = q->items[q->head];
    q->head = (q->head + 1) % q->capacity;
    q->length--;
    pthread_mutex_unlock(&q->mutex);
    return item;
}

int queue_remove_many(queue* q, intptr_t* dest, int maximum)
{
    pthread_mutex_lock(&q->mutex);
    if (q->length == 0 || maximum <= 0) {
        pthread_mutex_unlock(&q->mutex);
        return 0;
    }
    int moved = 0;
    // With head at 0 the items lie unwrapped in slots 0 to tail - 1, so one copy does. As tail
    // stays below capacity, head = moved is a valid slot.
    if (q->head == 0) {
        moved = maximum < q->tail ? maximum : q->tail;
        std::memcpy(dest, q->items, static_cast<size_t>(moved) * sizeof(intptr_t));
        q->length -= moved;
        q->head = moved;
    } else {
        while (moved < maximum && q->length > 0) {
            dest[moved++] = q->items[q->head];
            q->head = (q->head + 1) % q->capacity;
            q->length--;
        }
    }
    // Rewinding an empty ring lets the next batch start at slot 0 and take the single-copy path.
    if (q->length == 0) {
        q->head = 0;
        q->tail = 0;
    }
    pthread_mutex_unlock(&q->mutex);
    return moved;
}
