// guarded_memory.cpp: the bytes are copied to the end of their own pages; the page after them
// is mapped PROT_NONE.
#include "guarded_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

// Places a copy of the bytes flush against an inaccessible page, so data_ + size_ is the guard's
// first byte, and describes that copy in record_. One mapping holds both, so the destructor needs
// a single munmap.
guarded_memory::guarded_memory(std::string_view bytes)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // With 4096-byte pages, 10 bytes give 1 + 1 = 2 data pages; empty input still gets 1.
    const size_t data_pages = (bytes.size() + page - 1) / page + 1;
    map_size_ = (data_pages + 1) * page;
    void* m = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        std::abort();
    map_ = static_cast<char*>(m);
    char* guard = map_ + data_pages * page;
    if (mprotect(guard, page, PROT_NONE) != 0)
        std::abort();
    size_ = bytes.size();
    data_ = guard - size_;
    if (size_ > 0)
        std::memcpy(data_, bytes.data(), size_);
    record_.data = data_;
    record_.length = static_cast<int32_t>(size_);
    record_.capacity = static_cast<int32_t>(size_);
    record_.refcount = 1;
    record_.pool = nullptr;
}

guarded_memory::~guarded_memory()
{
    munmap(map_, map_size_);
}
