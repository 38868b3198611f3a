// chunked.cpp: chunk scanner and encoder (RFC 9112 §7.1).
#include "chunked.hpp"

#include <cstring>

// Follows chunked bodies with a small state machine kept in a chunked struct, so a body may arrive
// split at any byte. chunked_decode only tracks where the body ends, while chunked_extract also
// copies the data bytes out; both read size lines through the same parser. The encoder works the
// other way: start reserves room in a buffer, the caller appends the payload, and end fills in the
// size line and the closing CR LF.
int findchar(const char* data, int start, int end, char ch)
{
    if (start < 0 || start >= end)
        return -1;
    const void* p =
        std::memchr(data + start, static_cast<unsigned char>(ch), static_cast<size_t>(end - start));
    return p == nullptr ? -1 : static_cast<int>(static_cast<const char*>(p) - data);
}

void chunked_init(chunked* c)
{
    *c = chunked{};
}

static int hex_value(unsigned char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// The size at the start of the line [start, lf): optional blanks, hex digits, then a blank,
// ';', CR or the line end. -1 for anything else, for no digits, and for a size that does not
// fit below 4294967295, the value that marks a malformed line.
static int64_t chunked_size_line(const char* data, int start, int lf)
{
    int i = start;
    while (i < lf && (data[i] == ' ' || data[i] == '\t'))
        i++;
    int first = i;
    uint64_t size = 0;
    for (; i < lf; i++) {
        int v = hex_value(static_cast<unsigned char>(data[i]));
        if (v < 0)
            break;
        // "1a" gives 1, then 1 * 16 + 10 = 26. The limit below is tested after each digit, so a
        // long run of digits stops before 64 bits could overflow.
        size = size * 16 + static_cast<uint64_t>(v);
        if (size >= 0xFFFFFFFFu)
            return -1;
    }
    if (i == first)
        return -1;
    if (i < lf && data[i] != ' ' && data[i] != '\t' && data[i] != ';' && data[i] != '\r')
        return -1;
    return static_cast<int64_t>(size);
}

int chunked_decode(chunked* c, const buffer* buf)
{
    // Kept for the cut-off size line: the state rolls back to this copy, so the caller can pass
    // the same bytes again from the start once more have arrived.
    const chunked saved = *c;
    const char* data = buf->data;
    const int len = buf->length;
    int pos = 0;
    while (pos < len) {
        switch (static_cast<chunk_state>(c->state)) {
        case CHUNK_SIZE_LINE: {
            int lf = findchar(data, pos, len, '\n');
            if (lf == -1) {
                if (len - pos > CHUNK_MAX_SIZE_LINE)
                    break; // extensions without end: no buffer will ever hold the line
                *c = saved;
                return CHUNKED_INCOMPLETE;
            }
            int64_t size = lf - pos > CHUNK_MAX_SIZE_LINE ? -1 : chunked_size_line(data, pos, lf);
            if (size < 0) {
                c->chunk_size = 0xFFFFFFFFu;
                return CHUNKED_ERROR;
            }
            c->chunk_size = static_cast<uint32_t>(size);
            c->remaining = c->chunk_size;
            pos = lf + 1;
            if (c->chunk_size == 0) {
                c->state = CHUNK_TRAILER;
                c->trailer_line = 0;
            } else {
                c->state = CHUNK_DATA;
            }
            continue;
        }
        case CHUNK_DATA: {
            uint32_t left = static_cast<uint32_t>(len - pos);
            // Takes the smaller of what the chunk still needs and what the buffer holds; a chunk
            // of 100 bytes with 30 present leaves remaining at 70 for the next call.
            uint32_t k = c->remaining < left ? c->remaining : left;
            c->remaining -= k;
            pos += static_cast<int>(k);
            if (c->remaining == 0)
                c->state = CHUNK_DATA_END;
            continue;
        }
        case CHUNK_DATA_END: {
            char ch = data[pos++];
            if (ch == '\r')
                continue;
            if (ch != '\n')
                return CHUNKED_ERROR;
            c->state = CHUNK_SIZE_LINE;
            c->chunk_size = 0;
            c->remaining = 0;
            continue;
        }
        case CHUNK_TRAILER: {
            char ch = data[pos++];
            if (ch == '\n') {
                // A line feed with no bytes before it on its line is the empty line that ends the
                // body. The state returns to a size line, and bytes after this point in the buffer
                // are not looked at.
                if (c->trailer_line == 0) {
                    c->state = CHUNK_SIZE_LINE;
                    return CHUNKED_DONE;
                }
                c->trailer_line = 0;
            } else if (ch != '\r') {
                c->trailer_line = 1;
            }
            continue;
        }
        }
        // Only an over-long size line leaves the switch.
        c->chunk_size = 0xFFFFFFFFu;
        return CHUNKED_ERROR;
    }
    return CHUNKED_MORE;
}

int chunked_extract(chunked* c, const char* in, int in_len, char* out, int out_room, int* used,
                    int* made)
{
    int pos = 0;
    int n = 0;
    int rc = CHUNKED_MORE;
    while (pos < in_len && rc == CHUNKED_MORE) {
        switch (static_cast<chunk_state>(c->state)) {
        case CHUNK_SIZE_LINE: {
            int lf = findchar(in, pos, in_len, '\n');
            if (lf == -1) {
                // pos still marks the start of the size line, so *used tells the caller which
                // bytes to keep and offer again. Setting rc ends the loop at its next test.
                rc = in_len - pos > CHUNK_MAX_SIZE_LINE ? CHUNKED_ERROR : CHUNKED_INCOMPLETE;
                continue;
            }
            int64_t size = lf - pos > CHUNK_MAX_SIZE_LINE ? -1 : chunked_size_line(in, pos, lf);
            if (size < 0) {
                c->chunk_size = 0xFFFFFFFFu;
                rc = CHUNKED_ERROR;
                continue;
            }
            c->chunk_size = static_cast<uint32_t>(size);
            c->remaining = c->chunk_size;
            c->state = size == 0 ? CHUNK_TRAILER : CHUNK_DATA;
            c->trailer_line = 0;
            pos = lf + 1;
            continue;
        }
        case CHUNK_DATA: {
            uint32_t k = c->remaining;
            if (k > static_cast<uint32_t>(in_len - pos))
                k = static_cast<uint32_t>(in_len - pos);
            if (k > static_cast<uint32_t>(out_room - n))
                k = static_cast<uint32_t>(out_room - n);
            // This state is entered only with data remaining, and the loop holds only while input
            // is left, so a zero here can come from the output room alone.
            if (k == 0) { // out is full
                *used = pos;
                *made = n;
                return CHUNKED_MORE;
            }
            std::memcpy(out + n, in + pos, k);
            n += static_cast<int>(k);
            pos += static_cast<int>(k);
            c->remaining -= k;
            if (c->remaining == 0) {
                c->state = CHUNK_DATA_END;
                // The flag serves two states: in CHUNK_DATA_END it remembers the CR across calls,
                // in CHUNK_TRAILER it means the line has bytes. It must be cleared at each change
                // between them.
                c->trailer_line = 0; // here: the CR was seen
            }
            continue;
        }
        case CHUNK_DATA_END: {
            // Exactly CR LF: the body is re-framed, but a lax end would let the bytes of a
            // chunk run on where the client meant something else.
            char ch = in[pos++];
            if (ch == '\r' && !c->trailer_line) {
                c->trailer_line = 1;
            } else if (ch == '\n' && c->trailer_line) {
                c->state = CHUNK_SIZE_LINE;
                c->trailer_line = 0;
            } else {
                rc = CHUNKED_ERROR;
            }
            continue;
        }
        case CHUNK_TRAILER: {
            char ch = in[pos++];
            if (ch == '\n') {
                if (c->trailer_line == 0) {
                    c->state = CHUNK_SIZE_LINE;
                    rc = CHUNKED_DONE;
                }
                c->trailer_line = 0;
            } else if (ch != '\r') {
                c->trailer_line = 1;
            }
            continue;
        }
        }
    }
    *used = pos;
    *made = n;
    return rc;
}

int chunked_is_done(const chunked* c, const buffer* buf)
{
    // The scan runs on a copy, so asking does not advance the caller's state.
    chunked copy = *c;
    return chunked_decode(&copy, buf) == CHUNKED_DONE ? 1 : 0;
}

void chunk_encode_start(buffer* buf)
{
    std::memset(buf->data, ' ', CHUNK_SIZE_LINE_LENGTH);
    buf->data[CHUNK_SIZE_LINE_LENGTH] = 0;
    buf->length = CHUNK_SIZE_LINE_LENGTH;
    // An append that fills the buffer now stops two bytes early, which is the room
    // chunk_encode_end needs for the closing CR LF.
    buf->capacity -= 2;
}

void chunk_encode_cancel(buffer* buf)
{
    // Exactly two below the pool's block size means the bytes are still held back; any other
    // capacity is left alone, so a second call changes nothing.
    if (buf != nullptr && buf->pool != nullptr && buf->capacity == buf->pool->block_size - 2)
        buf->capacity += 2;
}

int chunk_encode_end(buffer* buf)
{
    // The reserved size line counts in length, so it is taken off. A payload of 26 bytes is 0x1a
    // and its digits come out as "001a".
    int payload = buf->length - CHUNK_SIZE_LINE_LENGTH;
    // Restored before the range check, so the failing return also leaves a buffer that can be
    // released.
    buf->capacity += 2;
    if (payload < 0 || payload > 0xFFFF)
        return -1;
    static constexpr char digits[] = "0123456789abcdef";
    buf->data[0] = digits[(payload >> 12) & 15];
    buf->data[1] = digits[(payload >> 8) & 15];
    buf->data[2] = digits[(payload >> 4) & 15];
    buf->data[3] = digits[payload & 15];
    buf->data[4] = '\r';
    buf->data[5] = '\n';
    buf->data[buf->length] = '\r';
    buf->data[buf->length + 1] = '\n';
    buf->length += 2;
    // A payload that used all the room ends flush with the block, which leaves no byte for the
    // terminator.
    if (buf->length < buf->capacity)
        buf->data[buf->length] = 0;
    return 0;
}
