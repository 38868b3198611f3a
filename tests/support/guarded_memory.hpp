// guarded_memory.hpp: bytes that end at the very end of readable memory, with an inaccessible
// page after them, so that a read one byte past the end crashes instead of passing unseen.
#pragma once
#include <cstddef>
#include <string_view>

#include "buffer.hpp"

class guarded_memory
{
  public:
    explicit guarded_memory(std::string_view bytes);
    ~guarded_memory();
    guarded_memory(const guarded_memory&) = delete;
    guarded_memory& operator=(const guarded_memory&) = delete;

    char* data()
    {
        return data_;
    }
    size_t size() const
    {
        return size_;
    }
    // A full buffer record over the bytes (length == capacity, so no 0 follows them). It
    // belongs to no pool: never hand it to buffer_unref or a free function.
    buffer* buf()
    {
        return &record_;
    }

  private:
    char* map_ = nullptr;
    size_t map_size_ = 0;
    char* data_ = nullptr;
    size_t size_ = 0;
    buffer record_{};
};
