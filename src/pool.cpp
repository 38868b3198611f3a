// pool.cpp: free list of equal-sized objects, reused last-released-first.
#include "pool.hpp"

#include <cstdlib>

void pool_init(pool* p, int object_size, int capacity)
{
    p->object_size = object_size;
    p->capacity = capacity > 0 ? capacity : 0;
    // At least one slot is requested even for capacity 0, so a null idle means the heap failed.
    // The pool still works then, with pool_free giving each object back to the heap.
    p->idle = static_cast<void**>(std::calloc(p->capacity > 0 ? p->capacity : 1, sizeof(void*)));
    p->idle_count = 0;
    p->created = 0;
    // Ten objects start idle; a smaller idle stack starts with as many as it holds.
    int start = p->idle != nullptr ? (p->capacity < 10 ? p->capacity : 10) : 0;
    for (int i = 0; i < start; i++) {
        void* object = std::malloc(object_size > 0 ? object_size : 1);
        if (object == nullptr)
            break;
        p->idle[p->idle_count++] = object;
        p->created++;
    }
}

void* pool_alloc(pool* p)
{
    // A reused object keeps the bytes its last user left; nothing is cleared here.
    if (p->idle_count > 0)
        return p->idle[--p->idle_count];
    void* object = std::malloc(p->object_size > 0 ? p->object_size : 1);
    if (object != nullptr)
        p->created++;
    return object;
}

void pool_free(pool* p, void* object)
{
    if (object == nullptr)
        return;
    // With capacity 2 and three objects out, created is 3; the first two returned stay idle, the
    // third goes to the heap and created drops to 2.
    if (p->idle_count >= p->capacity || p->idle == nullptr) {
        std::free(object);
        p->created--;
        return;
    }
    p->idle[p->idle_count++] = object;
}

int pool_is_empty(const pool* p)
{
    return p->created >= p->capacity && p->idle_count == 0 ? 1 : 0;
}
