// chunked_fuzz.cpp: the chunk scanner over arbitrary bytes cut into pieces the way the relay
// delivers them; results stay in range and INCOMPLETE leaves the state as it was. The
// de-chunker over the same pieces, into an output of the piece size: it consumes and writes
// within bounds, and never writes more than the chunks announced.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chunked.hpp"

namespace
{

void extract_pieces(const uint8_t* data, size_t size, size_t step)
{
    chunked c;
    chunked_init(&c);
    std::vector<char> pending;
    std::vector<char> out(step);
    size_t at = 0;
    uint64_t total = 0;
    for (size_t round = 0; round < 4 * size + 4; round++) {
        if (at < size) {
            size_t n = size - at < step ? size - at : step;
            pending.insert(pending.end(), data + at, data + at + n);
            at += n;
        }
        std::vector<char> exact(pending); // exact size: ASan sees a read past it
        int used = -1;
        int made = -1;
        int rc = chunked_extract(&c, exact.data(), static_cast<int>(exact.size()), out.data(),
                                 static_cast<int>(out.size()), &used, &made);
        if (rc < CHUNKED_ERROR || rc > CHUNKED_INCOMPLETE || used < 0 ||
            used > static_cast<int>(exact.size()) || made < 0 || made > static_cast<int>(step))
            std::abort();
        total += static_cast<uint64_t>(made);
        if (total > size)
            std::abort(); // data bytes are input bytes
        pending.erase(pending.begin(), pending.begin() + used);
        if (rc == CHUNKED_DONE || rc == CHUNKED_ERROR || (at >= size && used == 0 && made == 0))
            return;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    const size_t step = static_cast<size_t>(data[0]) + 1; // piece size from the first byte
    data++;
    size--;
    extract_pieces(data, size, step);
    chunked c;
    chunked_init(&c);
    std::vector<char> piece;
    size_t at = 0;
    while (at < size) {
        size_t n = size - at < step ? size - at : step;
        piece.insert(piece.end(), data + at, data + at + n);
        at += n;
        std::vector<char> exact(piece); // exact size: ASan sees a read past it
        buffer b{exact.data(), static_cast<int32_t>(exact.size()),
                 static_cast<int32_t>(exact.size()), 1, nullptr};
        const chunked before = c;
        int done = chunked_is_done(&c, &b);
        int rc = chunked_decode(&c, &b);
        if (rc < CHUNKED_ERROR || rc > CHUNKED_INCOMPLETE || done != (rc == CHUNKED_DONE))
            std::abort();
        if (c.state < CHUNK_SIZE_LINE || c.state > CHUNK_TRAILER)
            std::abort();
        if (rc == CHUNKED_INCOMPLETE) {
            if (std::memcmp(&before, &c, sizeof c) != 0)
                std::abort();
            continue; // keep the piece and append
        }
        if (rc != CHUNKED_MORE)
            return 0;
        piece.clear();
    }
    return 0;
}
