// reply_reader.hpp: reads whole HTTP replies off a harness client, by their own framing, so
// that relay tests can compare heads, the bytes on the wire and the decoded bodies.
#pragma once
#include <cstddef>
#include <string>

#include "e2e.hpp"

namespace e2e
{

struct reply_read {
    bool complete = false; // the head and the whole body (by its framing) arrived
    int status = 0;
    std::string head;    // up to and including the empty line
    std::string wire;    // the body bytes as they came, framing included
    std::string body;    // the body with chunked framing removed
    bool closed = false; // the body was ended by the peer's close
};

// Reads one reply from c; the bytes after it stay in c.pending. bodiless: the reply to a
// HEAD request (1xx, 204 and 304 are recognised by their status).
reply_read read_reply(client& c, bool bodiless = false, int timeout_ms = 5000);

// The value of the first header of that name (case ignored), or "" when there is none.
std::string header_value(const std::string& head, const std::string& name);

// Decodes a chunked body at the start of framed. Returns the number of bytes that the chunked
// body (trailers included) takes, or 0 when it is incomplete or malformed.
size_t dechunk(const std::string& framed, std::string* body);

// A request for path on a kept connection ("GET <path> HTTP/1.1", Host, extra header lines).
std::string get_request(const std::string& path, const std::string& extra = "");

// Deterministic text of n bytes from [a-z0-9] that no attack pattern matches.
std::string plain_bytes(size_t n, unsigned seed = 1);

} // namespace e2e
