// chunked_test.cpp: the chunk scanner over whole and split bodies, and the encoder's frames.
#include "chunked.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "guarded_memory.hpp"

using namespace std::literals;

namespace
{

// Drives the chunk scanner, the de-chunking extractor and the chunk encoder over bytes held in
// memory. A test sets up a chunked object with chunked_init and passes it from call to call, so a
// body may arrive in pieces and the object carries the position between them. Pieces for the
// scanner go through decode, which copies them into guarded memory first. The encoder tests build
// a frame in a heap buffer in a fixed order, start, payload, end, and feed the result back to the
// scanner. The extractor tests loop until the body ends, fails or stalls.
int decode(chunked* c, std::string_view bytes)
{
    guarded_memory g(bytes); // a read past the piece crashes
    return chunked_decode(c, g.buf());
}

// Compares the four fields one by one, so padding bytes in the struct cannot make equal states
// look different.
bool same(const chunked& a, const chunked& b)
{
    return a.state == b.state && a.chunk_size == b.chunk_size && a.remaining == b.remaining &&
           a.trailer_line == b.trailer_line;
}

TEST(ChunkedDecode, WholeBodies)
{
    struct body_case {
        const char* name;
        // A string_view keeps the length of the sv literal in the "nul in size" case; a plain char
        // pointer would end at the zero byte and hand over just "5".
        std::string_view bytes;
        int result;
    };
    // MORE means the piece was consumed, as with half a chunk's data or a trailer section still
    // open. INCOMPLETE is the answer when the piece ends inside a size line, as in
    // "5\r\nhello\r\n0", where the size could still grow.
    constexpr body_case cases[] = {
        {"simple",                 "5\r\nhello\r\n0\r\n\r\n",                     CHUNKED_DONE      },
        {"extension",              "5;name=value\r\nhello\r\n0\r\n\r\n",          CHUNKED_DONE      },
        {"upper hex",              "A\r\n0123456789\r\n0\r\n\r\n",                CHUNKED_DONE      },
        {"lower hex",              "a\r\n0123456789\r\n0\r\n\r\n",                CHUNKED_DONE      },
        {"zero padded",            "0005\r\nhello\r\n0000\r\n\r\n",               CHUNKED_DONE      },
        {"lf only",                "5\nhello\n0\n\n",                             CHUNKED_DONE      },
        {"trailers",               "5\r\nhello\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\n", CHUNKED_DONE      },
        {"trailer unfinished",     "5\r\nhello\r\n0\r\nX-A: 1\r\n",               CHUNKED_MORE      },
        {"not hex",                "g\r\n",                                       CHUNKED_ERROR     },
        {"hex then junk",          "5x\r\nhello\r\n",                             CHUNKED_ERROR     },
        {"no line end after data", "5\r\nhelloX\r\n",                             CHUNKED_ERROR     },
        {"empty size line",        "\r\n5\r\nhello\r\n0\r\n\r\n",                 CHUNKED_ERROR     },
        {"blank size line",        " \r\n",                                       CHUNKED_ERROR     },
        {"33 bits",                "100000000\r\n",                               CHUNKED_ERROR     },
        {"all ones",               "ffffffff\r\n",                                CHUNKED_ERROR     },
        {"largest",                "fffffffe\r\nabc",                             CHUNKED_MORE      },
        {"sign bit",               "80000000\r\nabc",                             CHUNKED_MORE      },
        {"partial data",           "5\r\nhel",                                    CHUNKED_MORE      },
        {"cut size line",          "5\r\nhello\r\n0",                             CHUNKED_INCOMPLETE},
        {"nul in size",            "5\0\r\nhello\r\n0\r\n\r\n"sv,                 CHUNKED_ERROR     },
    };
    for (const body_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        chunked c;
        chunked_init(&c);
        EXPECT_EQ(tc.result, decode(&c, tc.bytes));
        // A refused size line leaves 0xFFFFFFFF in chunk_size. The size ffffffff would look the
        // same as that mark, so it is refused and fffffffe is the largest size accepted.
        if (tc.result == CHUNKED_ERROR) {
            // Only a bad size line marks the size; a bad data end keeps the chunk's.
            EXPECT_EQ(tc.bytes == "5\r\nhelloX\r\n" ? 5u : 0xFFFFFFFFu, c.chunk_size);
        }
    }
}

TEST(ChunkedDecode, LargeSizeNeverMovesBack)
{
    // 0x80000001 is negative when read as a signed 32-bit number, so the count must stay unsigned:
    // after "abc" it is the size less 3, after 4000 more bytes the size less 4003.
    chunked c;
    chunked_init(&c);
    ASSERT_EQ(CHUNKED_MORE, decode(&c, "80000001\r\nabc"));
    EXPECT_EQ(CHUNK_DATA, c.state);
    EXPECT_EQ(0x80000001u - 3u, c.remaining);
    ASSERT_EQ(CHUNKED_MORE, decode(&c, std::string(4000, 'x')));
    EXPECT_EQ(0x80000001u - 4003u, c.remaining);
}

TEST(ChunkedDecode, SizeLineLimit)
{
    chunked c;
    chunked_init(&c);
    // 4002 bytes without a line end may still become a good line, while 4102 may not. The second
    // call can reuse c because INCOMPLETE put its state back.
    EXPECT_EQ(CHUNKED_INCOMPLETE, decode(&c, "1;" + std::string(4000, 'x')));
    EXPECT_EQ(CHUNKED_ERROR, decode(&c, "1;" + std::string(4100, 'x')));
    chunked_init(&c);
    // The line end is present here, so it is the length of the line that gets it refused; size 1
    // and data "z" would otherwise be a good chunk.
    EXPECT_EQ(CHUNKED_ERROR, decode(&c, "1;" + std::string(4100, 'x') + "\r\nz\r\n"));
}

TEST(ChunkedDecode, IncompleteRestoresState)
{
    chunked c;
    chunked_init(&c);
    ASSERT_EQ(CHUNKED_MORE, decode(&c, "5\r\nhel"));
    const chunked before = c;
    // "lo" completes the five bytes, but the piece ends in the next size line, so the progress
    // over "lo" is undone too. The caller must send "lo" again together with the bytes that
    // follow.
    ASSERT_EQ(CHUNKED_INCOMPLETE, decode(&c, "lo\r\n0"));
    EXPECT_TRUE(same(before, c));
    EXPECT_EQ(CHUNKED_DONE, decode(&c, "lo\r\n0\r\n\r\n")); // the same piece, grown
}

// Delivers a body in two pieces cut at every offset, as the relay does: after INCOMPLETE it
// keeps the piece and appends the next bytes to it.
TEST(ChunkedDecode, EverySplitFindsTheEnd)
{
    const std::string body = "1a;x=y\r\nabcdefghijklmnopqrstuvwxyz\r\n3\nabc\n0\r\nT: v\r\n\r\n";
    // Starting at 1 and stopping before the full size keeps both pieces non-empty.
    for (size_t cut = 1; cut < body.size(); cut++) {
        SCOPED_TRACE(cut);
        chunked c;
        chunked_init(&c);
        std::string piece = body.substr(0, cut);
        int rc = decode(&c, piece);
        if (rc == CHUNKED_INCOMPLETE)
            piece += body.substr(cut);
        else
            piece = body.substr(cut);
        ASSERT_NE(CHUNKED_ERROR, rc);
        ASSERT_NE(CHUNKED_DONE, rc);
        EXPECT_EQ(CHUNKED_DONE, decode(&c, piece));
    }
}

TEST(ChunkedIsDone, LeavesStateAlone)
{
    chunked c;
    chunked_init(&c);
    guarded_memory g("5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(1, chunked_is_done(&c, g.buf()));
    EXPECT_EQ(CHUNK_SIZE_LINE, c.state);
    // The temporary guarded_memory lives until the end of the full expression, so its bytes are
    // still mapped while chunked_is_done reads them.
    EXPECT_EQ(0, chunked_is_done(&c, guarded_memory("5\r\nhe").buf()));
    EXPECT_EQ(CHUNKED_DONE, chunked_decode(&c, g.buf()));
}

struct heap_buffer {
    // b points into the storage of bytes, which has exactly capacity bytes. A copied heap_buffer
    // would have a b that still points into the first object's vector.
    explicit heap_buffer(int capacity) : bytes(static_cast<size_t>(capacity))
    {
        b = buffer{bytes.data(), 0, capacity, 1, nullptr};
    }
    std::vector<char> bytes;
    buffer b;
};

TEST(ChunkEncode, Frames)
{
    struct frame_case {
        int payload;
        std::string_view size_line;
    };
    constexpr frame_case cases[] = {
        {26,    "001a\r\n"},
        {3,     "0003\r\n"},
        {4088,  "0ff8\r\n"},
        {0,     "0000\r\n"},
        {65535, "ffff\r\n"},
    };
    for (const frame_case& tc : cases) {
        SCOPED_TRACE(tc.payload);
        // Eight extra bytes hold the six of the size line and the closing CR LF. For payload 26
        // the capacity goes from 34 to 32 at the start call and back to 34 at the end call.
        heap_buffer hb(tc.payload + 8);
        chunk_encode_start(&hb.b);
        ASSERT_EQ(6, hb.b.length);
        ASSERT_EQ(tc.payload + 6, hb.b.capacity); // a full read still leaves room for CR LF
        std::string payload(static_cast<size_t>(tc.payload), 'p');
        std::memcpy(hb.b.data + 6, payload.data(), payload.size());
        hb.b.length += tc.payload;
        ASSERT_EQ(0, chunk_encode_end(&hb.b));
        EXPECT_EQ(tc.payload + 8, hb.b.capacity);
        std::string frame(hb.b.data, static_cast<size_t>(hb.b.length));
        EXPECT_EQ(std::string(tc.size_line) + payload + "\r\n", frame);
        // What the encoder writes, the scanner reads back.
        chunked c;
        chunked_init(&c);
        int rc = decode(&c, frame);
        // An empty payload gives "0000\r\n\r\n", which is the last chunk with no trailers, so it
        // ends the body by itself.
        EXPECT_EQ(tc.payload == 0 ? CHUNKED_DONE : CHUNKED_MORE, rc);
        if (tc.payload != 0) {
            EXPECT_EQ(CHUNKED_DONE, decode(&c, "0000\r\n\r\n"));
        }
    }
}

TEST(ChunkEncode, RefusesAbove0xFFFF)
{
    // 65536 is 10000 in hex, one digit more than the four of the size line. The payload fits the
    // buffer exactly, so the refusal comes from the size; capacity is restored and length stays.
    heap_buffer hb(65536 + 8);
    chunk_encode_start(&hb.b);
    hb.b.length += 65536;
    EXPECT_EQ(-1, chunk_encode_end(&hb.b));
    EXPECT_EQ(65536 + 8, hb.b.capacity);
    EXPECT_EQ(65536 + 6, hb.b.length);
}

// De-chunks body fed in pieces of step bytes into an output of out_room bytes per call, as
// the request body relay does: unconsumed input is kept and fed again with the next piece.
int extract_all(std::string_view body, size_t step, int out_room, std::string* data)
{
    chunked c;
    chunked_init(&c);
    std::string pending;
    size_t at = 0;
    // The cap turns a scanner that keeps reporting progress without ever finishing into a failed
    // test instead of a hang.
    for (int rounds = 0; rounds < 100000; rounds++) {
        if (at < body.size()) {
            pending += body.substr(at, step);
            at += step;
        }
        guarded_memory g(pending);
        std::string out(static_cast<size_t>(out_room), '\0');
        int used = 0;
        int made = 0;
        int rc = chunked_extract(&c, g.data(), static_cast<int>(g.size()), out.data(), out_room,
                                 &used, &made);
        // Checked before append and erase, since both counts are used there as lengths.
        if (used < 0 || used > static_cast<int>(pending.size()) || made < 0 || made > out_room)
            return -1;
        data->append(out, 0, static_cast<size_t>(made));
        pending.erase(0, static_cast<size_t>(used));
        if (rc == CHUNKED_DONE || rc == CHUNKED_ERROR)
            return rc;
        // With all input delivered, a round may still give out data when out_room is small: "abc"
        // with room 1 needs three. The loop therefore stops once nothing is used and nothing is
        // made.
        if (at >= body.size() && used == 0 && made == 0)
            return rc; // nothing more will come
    }
    return -1;
}

TEST(ChunkedExtract, DataOfWholeAndCutBodies)
{
    struct extract_case {
        const char* name;
        std::string_view body;
        int result;
        std::string_view data;
    };
    // chunked_extract wants CR LF after the data, unlike chunked_decode, which takes the bare LF
    // of its "lf only" case. Data before an error is still delivered, as "abc" is here.
    constexpr extract_case cases[] = {
        {"two chunks",          "5\r\nhello\r\n6;x=y\r\n world\r\n0\r\n\r\n", CHUNKED_DONE,       "hello world"},
        {"trailers",            "3\r\nabc\r\n0\r\nT: v\r\nU: w\r\n\r\nGET",   CHUNKED_DONE,       "abc"        },
        {"upper-case hex",      "A\r\n0123456789\r\n0\r\n\r\n",               CHUNKED_DONE,       "0123456789" },
        {"bad size",            "zz\r\nhello\r\n0\r\n\r\n",                   CHUNKED_ERROR,      ""           },
        {"data runs past size", "3\r\nabcd\r\n0\r\n\r\n",                     CHUNKED_ERROR,      "abc"        },
        {"bare LF after data",  "3\r\nabc\n0\r\n\r\n",                        CHUNKED_ERROR,      "abc"        },
        {"size too large",      "100000000\r\n",                              CHUNKED_ERROR,      ""           },
        {"cut size line",       "3\r\nabc\r\n1",                              CHUNKED_INCOMPLETE, "abc"        },
    };
    for (const extract_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        for (size_t step : {tc.body.size(), size_t{1}, size_t{4}}) {
            for (int room : {1, 3, 64}) {
                // Step 4 with room 3 shows as 403; rooms stay below 100, so the two numbers cannot
                // blur.
                SCOPED_TRACE(step * 100 + static_cast<size_t>(room));
                std::string data;
                EXPECT_EQ(tc.result, extract_all(tc.body, step, room, &data));
                EXPECT_EQ(tc.data, data);
            }
        }
    }
}

TEST(ChunkedExtract, StopsAtTheEndOfTheBody)
{
    chunked c;
    chunked_init(&c);
    std::string_view body = "2\r\nab\r\n0\r\n\r\nPOST / HTTP/1.1";
    guarded_memory g(body);
    char out[16];
    int used = 0;
    int made = 0;
    ASSERT_EQ(CHUNKED_DONE, chunked_extract(&c, g.data(), static_cast<int>(g.size()), out,
                                            sizeof out, &used, &made));
    // The body takes 3 + 4 + 3 + 2 = 12 bytes, so used must be 12 and the next request stays
    // unread.
    EXPECT_EQ(body.find("POST"), static_cast<size_t>(used));
    EXPECT_EQ(2, made);
}

} // namespace
