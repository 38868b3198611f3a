// transform_digest.cpp: md5 (RFC 1321) and sha1 (RFC 3174). The result is the raw digest,
// 16 or 20 bytes, as the reference engine gives it; rules hex-encode it themselves.
#include <cstdint>
#include <cstring>

#include "transform.hpp"

namespace
{

// Computes MD5 and SHA-1 digests over a whole message held in memory. Both transforms set up a
// chaining state h and hand digest_blocks a lambda that captures it by reference, so blocks must
// arrive in message order, since each one starts from the state the last one left. The two differ
// in byte order, in the message length as well as in the words and the output. The digest is
// written only after the last block is consumed, so dst may overlap src, but it needs the full 16
// or 20 bytes however short the input is.
inline uint32_t rotl(uint32_t x, int s)
{
    return (x << s) | (x >> (32 - s));
}

// Feeds the message and its padding to block() 64 bytes at a time; the length goes in
// little-endian for md5 and big-endian for sha1.
template <typename Block>
void digest_blocks(const unsigned char* in, int n, bool big_endian, Block block)
{
    // Two blocks are enough: at most 63 left-over bytes, the 0x80 marker and the 8-byte length
    // make 72.
    unsigned char tail[128];
    int full = n / 64 * 64;
    for (int off = 0; off < full; off += 64)
        block(in + off);
    int rest = n - full;
    std::memset(tail, 0, sizeof tail);
    // With nothing left over, memcpy is skipped, so an empty message never passes its pointer to
    // it. The tail block is still hashed, even for n = 0.
    if (rest > 0)
        std::memcpy(tail, in + full, static_cast<size_t>(rest));
    tail[rest] = 0x80;
    // 55 left-over bytes still fit one block (55 + 1 + 8 = 64); 56 need a second one.
    int tail_len = rest + 1 + 8 <= 64 ? 64 : 128;
    // Widened before multiplying, because n * 8 would overflow an int from 256 MiB on.
    uint64_t bits = static_cast<uint64_t>(n) * 8;
    for (int k = 0; k < 8; k++) {
        // For n = 3 the bit count is 24, so 0x18 lands in tail[56] for MD5 and in tail[63] for
        // SHA-1.
        int pos = big_endian ? tail_len - 1 - k : tail_len - 8 + k;
        tail[pos] = static_cast<unsigned char>(bits >> (8 * k));
    }
    block(tail);
    if (tail_len == 128)
        block(tail + 64);
}

constexpr uint32_t md5_k[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// Each row serves 16 steps. The amounts lie between 4 and 23, so rotl never shifts by 0 or 32, the
// latter being undefined for a 32-bit value.
constexpr int md5_s[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                           5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                           4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                           6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

} // namespace

int transform_md5(const char* src, int n, char* dst)
{
    uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    digest_blocks(reinterpret_cast<const unsigned char*>(src), n, false,
                  [&h](const unsigned char* p) {
                      uint32_t m[16];
                      // The top byte is cast before its shift: as a promoted int, a byte of 0x80
                      // or more shifted by 24 would not fit.
                      for (int k = 0; k < 16; k++)
                          m[k] = static_cast<uint32_t>(p[4 * k]) | (p[4 * k + 1] << 8) |
                                 (p[4 * k + 2] << 16) | (static_cast<uint32_t>(p[4 * k + 3]) << 24);
                      uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
                      for (int k = 0; k < 64; k++) {
                          uint32_t f;
                          int g;
                          if (k < 16) {
                              f = (b & c) | (~b & d);
                              g = k;
                          } else if (k < 32) {
                              f = (d & b) | (~d & c);
                              // Steps 16, 17 and 18 read words 1, 6 and 11; every group of 16
                              // steps visits each word once, in its own order.
                              g = (5 * k + 1) % 16;
                          } else if (k < 48) {
                              f = b ^ c ^ d;
                              g = (3 * k + 5) % 16;
                          } else {
                              f = c ^ (b | ~d);
                              g = (7 * k) % 16;
                          }
                          // The old d has to be saved before the shuffle, and a must stay
                          // untouched until the new b has been computed from it.
                          uint32_t t = d;
                          d = c;
                          c = b;
                          b = b + rotl(a + f + md5_k[k] + m[g], md5_s[k]);
                          a = t;
                      }
                      h[0] += a;
                      h[1] += b;
                      h[2] += c;
                      h[3] += d;
                  });
    // Low byte first: dst[5] is h[1] >> 8.
    for (int k = 0; k < 16; k++)
        dst[k] = static_cast<char>(h[k / 4] >> (8 * (k % 4)));
    return 16;
}

int transform_sha1(const char* src, int n, char* dst)
{
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    digest_blocks(reinterpret_cast<const unsigned char*>(src), n, true,
                  [&h](const unsigned char* p) {
                      uint32_t w[80];
                      for (int k = 0; k < 16; k++)
                          w[k] = (static_cast<uint32_t>(p[4 * k]) << 24) | (p[4 * k + 1] << 16) |
                                 (p[4 * k + 2] << 8) | p[4 * k + 3];
                      // Stretches the 16 message words to 80; w[16] comes from w[13], w[8], w[2]
                      // and w[0], so the order must be ascending.
                      for (int k = 16; k < 80; k++)
                          w[k] = rotl(w[k - 3] ^ w[k - 8] ^ w[k - 14] ^ w[k - 16], 1);
                      uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
                      for (int k = 0; k < 80; k++) {
                          uint32_t f, kk;
                          if (k < 20) {
                              f = (b & c) | (~b & d);
                              kk = 0x5A827999;
                          } else if (k < 40) {
                              f = b ^ c ^ d;
                              kk = 0x6ED9EBA1;
                          } else if (k < 60) {
                              // Bitwise majority: a bit is set when at least two of b, c and d
                              // have it.
                              f = (b & c) | (b & d) | (c & d);
                              kk = 0x8F1BBCDC;
                          } else {
                              f = b ^ c ^ d;
                              kk = 0xCA62C1D6;
                          }
                          // Computed from all five old values, so it has to come before the
                          // shuffle overwrites them.
                          uint32_t t = rotl(a, 5) + f + e + kk + w[k];
                          e = d;
                          d = c;
                          c = rotl(b, 30);
                          b = a;
                          a = t;
                      }
                      h[0] += a;
                      h[1] += b;
                      h[2] += c;
                      h[3] += d;
                      h[4] += e;
                  });
    // High byte first, the reverse of MD5: dst[0] is h[0] >> 24 and dst[3] is the low byte of
    // h[0].
    for (int k = 0; k < 20; k++)
        dst[k] = static_cast<char>(h[k / 4] >> (24 - 8 * (k % 4)));
    return 20;
}
