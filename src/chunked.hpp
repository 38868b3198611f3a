// chunked.hpp: the chunk scanner that follows a chunked reply body without changing a byte,
// and the encoder that frames one body buffer as one chunk in place.
#pragma once
#include <cstdint>

#include "buffer.hpp"

enum chunk_state : int32_t {
    CHUNK_SIZE_LINE = 0,
    CHUNK_DATA = 1,
    CHUNK_DATA_END = 2,
    CHUNK_TRAILER = 3, // after the last chunk: trailer lines up to the final empty line
};
enum chunked_result : int {
    CHUNKED_ERROR = 1,
    CHUNKED_DONE = 2,
    CHUNKED_MORE = 3,
    CHUNKED_INCOMPLETE = 4, // a size line is cut off; the state is as it was on entry
};

// The longest size line (extensions included) that the scanner waits for.
constexpr int CHUNK_MAX_SIZE_LINE = 4096;
// The size line the encoder writes: 4 hex digits and CR LF, so one chunk holds at most 0xFFFF.
constexpr int CHUNK_SIZE_LINE_LENGTH = 6;

struct chunked {
    int32_t state;
    uint32_t chunk_size;  // 4294967295 after a malformed size line
    uint32_t remaining;   // data bytes of the current chunk still to come
    uint8_t trailer_line; // CHUNK_TRAILER: the current trailer line has bytes before its end
};

void chunked_init(chunked* c);
int chunked_decode(chunked* c, const buffer* buf);
int chunked_is_done(const chunked* c, const buffer* buf); // 1 or 0; c is not changed
// De-chunks: scans in[0, in_len) on from state c and appends the data bytes to out, at most
// out_room of them. *used is the input consumed, *made the data bytes written. CHUNKED_DONE
// once the last chunk's trailers ended (*used stops there); CHUNKED_MORE when the input is
// consumed or out is full (*used < in_len then); CHUNKED_INCOMPLETE when a size line is cut
// off at *used; CHUNKED_ERROR for a malformed size line or a chunk not followed by its CR LF.
int chunked_extract(chunked* c, const char* in, int in_len, char* out, int out_room, int* used,
                    int* made);
// Reserves the CHUNK_SIZE_LINE_LENGTH bytes of the size line and holds 2 bytes of capacity back for
// the closing CR LF. Until chunk_encode_end gives them back the buffer must be neither grown nor
// released: its capacity no longer tells whether the block belongs to the pool.
void chunk_encode_start(buffer* buf);
// Gives back the capacity that chunk_encode_start held back, when it is still held back, so
// that the buffer can be released (a pool block is recognised by its full capacity).
void chunk_encode_cancel(buffer* buf);
// Writes the size line as 4 zero-padded hex digits and appends CR LF: "001a\r\n" + payload +
// "\r\n". -1 for a payload above 0xFFFF, with the buffer as chunk_encode_start left it but
// its capacity restored.
int chunk_encode_end(buffer* buf);
int findchar(const char* data, int start, int end, char ch);
