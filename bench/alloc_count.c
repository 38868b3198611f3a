/* alloc_count.c: an LD_PRELOAD library that counts heap allocations (malloc, calloc, realloc,
 * aligned forms) of a process and writes the count to $ALLOC_COUNT_FILE every 100 ms, also
 * after a fork. Used by bench/alloc_check.sh to show that serving requests allocates nothing
 * in the steady state. Build: cc -O2 -shared -fPIC -o alloc_count.so alloc_count.c -ldl -lpthread
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static atomic_ulong allocations;
static void* (*real_malloc)(size_t);
static void* (*real_calloc)(size_t, size_t);
static void* (*real_realloc)(void*, size_t);
static int (*real_posix_memalign)(void**, size_t, size_t);
static char bootstrap[4096];
static size_t bootstrap_used;

static void* bootstrap_alloc(size_t n)
{ /* dlsym may allocate before the real functions are known */
    n = (n + 15) & ~(size_t)15;
    if (bootstrap_used + n > sizeof bootstrap)
        return NULL;
    void* p = bootstrap + bootstrap_used;
    bootstrap_used += n;
    return p;
}

static void resolve(void)
{
    if (real_malloc == NULL) {
        real_calloc = dlsym(RTLD_NEXT, "calloc");
        real_malloc = dlsym(RTLD_NEXT, "malloc");
        real_realloc = dlsym(RTLD_NEXT, "realloc");
        real_posix_memalign = dlsym(RTLD_NEXT, "posix_memalign");
    }
}

void* malloc(size_t n)
{
    resolve();
    atomic_fetch_add(&allocations, 1);
    return real_malloc(n);
}

void* calloc(size_t a, size_t b)
{
    if (real_calloc == NULL) {
        void* p = bootstrap_alloc(a * b);
        if (p != NULL)
            memset(p, 0, a * b);
        if (real_malloc == NULL)
            return p;
    }
    resolve();
    atomic_fetch_add(&allocations, 1);
    return real_calloc(a, b);
}

void* realloc(void* p, size_t n)
{
    resolve();
    atomic_fetch_add(&allocations, 1);
    return real_realloc(p, n);
}

int posix_memalign(void** out, size_t align, size_t n)
{
    resolve();
    atomic_fetch_add(&allocations, 1);
    return real_posix_memalign(out, align, n);
}

void free(void* p)
{
    static void (*real_free)(void*);
    if ((char*)p >= bootstrap && (char*)p < bootstrap + sizeof bootstrap)
        return;
    if (real_free == NULL)
        real_free = dlsym(RTLD_NEXT, "free");
    real_free(p);
}

static void* reporter(void* arg)
{
    (void)arg;
    const char* path = getenv("ALLOC_COUNT_FILE");
    if (path == NULL)
        return NULL;
    char temp[4096];
    snprintf(temp, sizeof temp, "%s.%d", path, (int)getpid());
    for (;;) { /* written aside and renamed, so that a reader never sees half a number */
        char text[32];
        int n = snprintf(text, sizeof text, "%lu\n", atomic_load(&allocations));
        int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd != -1) {
            (void)!write(fd, text, (size_t)n);
            close(fd);
            rename(temp, path);
        }
        usleep(100000);
    }
    return NULL;
}

static void start_reporter(void)
{
    pthread_t t;
    if (pthread_create(&t, NULL, reporter, NULL) == 0)
        pthread_detach(t);
}

__attribute__((constructor)) static void init(void)
{
    pthread_atfork(NULL, NULL, start_reporter);
    start_reporter();
}
