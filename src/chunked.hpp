// chunked.hpp: the chunk scanner that follows a chunked reply body without changing a byte,
// and the encoder that frames one body buffer as one chunk in place.
#pragma once
#include <cstdint>

#include "buffer.hpp"

enum chunk_state : int32_t { CHUNK_SIZE_LINE = 0, CHUNK_DATA = 1, CHUNK_DATA_END = 2 };
enum chunked_result : int {
    CHUNKED_ERROR = 1,
    CHUNKED_DONE = 2,
    CHUNKED_MORE = 3,
    CHUNKED_INCOMPLETE = 4, // a size line is cut off; the state is as it was on entry
};

struct chunked {
    int32_t state;
    uint32_t chunk_size; // 4294967295 after a malformed size line
    int32_t remaining;   // data bytes of the current chunk still to come
};

void chunked_init(chunked* c);
int chunked_decode(chunked* c, const buffer* buf);
int chunked_is_done(const chunked* c, const buffer* buf); // 1 or 0; c is not changed
void chunk_encode_start(buffer* buf);
int chunk_encode_end(buffer* buf); // -1 for a payload above 0xFFFF
int findchar(const char* data, int start, int end, char ch);
