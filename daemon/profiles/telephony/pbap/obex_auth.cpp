// OBEX authentication: nonces, the MD5 digest of nonce ":" password, and
// the challenge and response headers of the peer.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include "obex_packet.h"
#include "scheduler.h"

namespace {

// ---- MD5, RFC 1321 ----

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// Left-rotation counts, a row of four per round used in turn. They all lie between 4 and 23, so
// rotl never shifts by 0 or 32; a shift by 32 would be undefined for a 32-bit value.
constexpr uint8_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

uint32_t rotl(uint32_t x, uint8_t n) { return x << n | x >> (32 - n); }

// Folds one 64-byte block into the running state. obexMd5 calls it for each whole block of the
// message and then for the padded tail, in message order, since every block starts from the state
// the previous one left.
void md5_block(uint32_t state[4], const uint8_t block[64]) {
    uint32_t m[16];
    for (int i = 0; i < 16; i++) {
        // Words are assembled low byte first, so the result does not depend on the host's byte
        // order or on the block's alignment: 01 02 03 04 gives 0x04030201.
        m[i] = static_cast<uint32_t>(block[i * 4]) | static_cast<uint32_t>(block[i * 4 + 1]) << 8 |
               static_cast<uint32_t>(block[i * 4 + 2]) << 16 | static_cast<uint32_t>(block[i * 4 + 3]) << 24;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // Each later round reads the sixteen words in another order: here step 16 takes word 1
            // (81 % 16) and step 17 word 6 (86 % 16).
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // The old d is saved before the registers move along. The sum below still needs the old a
        // and b, so a is replaced last.
        uint32_t next = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kSine[i] + m[g], kShift[i]);
        a = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// Fills out from /dev/urandom where getrandom is missing.
bool read_urandom(uint8_t *out, size_t n) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, out + got, n - got);
        if (r <= 0 && errno != EINTR) break;
        if (r > 0) got += static_cast<size_t>(r);
    }
    close(fd);
    // A short result counts as failure, though out may already be partly filled.
    return got == n;
}

// Walks the tag-length-value triples of the header at `at`, bounded by its
// end; visit returns false to fail the walk.
template <typename Visit>
bool walk_triples(const uint8_t *packet, uint16_t at, uint16_t length, Visit visit) {
    // Computed in 32 bits so a header near the top of the 16-bit range cannot wrap: 65000 + 1000
    // stays 66000.
    const uint32_t end = static_cast<uint32_t>(at) + length;
    // length counts the header's own three leading bytes, so the triples begin after them. Tag and
    // length byte must both lie before end before they are read.
    for (uint32_t pos = at + 3u; pos + 2 <= end;) {
        uint8_t n = packet[pos + 1];
        // A value may finish exactly at end: with end 30 and pos 20, n = 8 passes and n = 9 fails
        // the walk.
        if (pos + 2 + n > end) return false;
        if (!visit(packet[pos], packet + pos + 2, n)) return false;
        pos += 2u + n;
    }
    return true;
}

}  // namespace

extern "C" void obexMd5(const uint8_t *data, uint32_t n, uint8_t out[16]) {
    uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    uint32_t whole = n / 64 * 64;
    for (uint32_t at = 0; at < whole; at += 64) md5_block(state, data + at);
    uint8_t tail[128] = {};
    uint32_t rest = n - whole;
    // Skipping the empty copy also keeps a null data pointer with n = 0 away from memcpy.
    if (rest != 0) memcpy(tail, data + whole, rest);
    tail[rest] = 0x80;
    // The 0x80 marker and the 8-byte bit count need 9 bytes: a rest of 55 still fits one block, 56
    // takes two.
    uint32_t tail_length = rest + 9 <= 64 ? 64 : 128;
    uint64_t bits = static_cast<uint64_t>(n) * 8;
    for (int i = 0; i < 8; i++) tail[tail_length - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
    for (uint32_t at = 0; at < tail_length; at += 64) md5_block(state, tail + at);
    for (int i = 0; i < 16; i++) out[i] = static_cast<uint8_t>(state[i / 4] >> (8 * (i % 4)));
}

// The nonce was built from the microsecond clock and so could be foretold;
// it comes from the system's random source now.
extern "C" void ObexMakeNonce(uint8_t nonce[OBEX_NONCE_BYTES]) {
    size_t got = 0;
    while (got < OBEX_NONCE_BYTES) {
        ssize_t r = getrandom(nonce + got, OBEX_NONCE_BYTES - got, 0);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (errno != EINTR) {
            // Only the bytes still outstanding come from the fallback. If that fails too, the code
            // panics instead of carrying on with an incomplete nonce.
            if (!read_urandom(nonce + got, OBEX_NONCE_BYTES - got)) sched_panic(0x0BE7);
            return;
        }
    }
}

extern "C" void ObexDigest(const uint8_t nonce[OBEX_NONCE_BYTES], const uint8_t *password, uint16_t length,
                           uint8_t digest[OBEX_DIGEST_BYTES]) {
    auto *input = static_cast<uint8_t *>(sched_alloc(OBEX_NONCE_BYTES + 1u + length));
    memcpy(input, nonce, OBEX_NONCE_BYTES);
    input[OBEX_NONCE_BYTES] = ':';
    if (length != 0) memcpy(input + OBEX_NONCE_BYTES + 1, password, length);
    obexMd5(input, OBEX_NONCE_BYTES + 1u + length, digest);
    // The buffer holds the password in clear, so it is overwritten before it goes back to the
    // heap.
    memset(input, 0, OBEX_NONCE_BYTES + 1u + length);
    pfree(input);
}

extern "C" uint8_t ObexDigestCheck(const uint8_t nonce[OBEX_NONCE_BYTES], const uint8_t *password, uint16_t length,
                                   const uint8_t digest[OBEX_DIGEST_BYTES]) {
    uint8_t expected[OBEX_DIGEST_BYTES];
    ObexDigest(nonce, password, length, expected);
    return memcmp(expected, digest, OBEX_DIGEST_BYTES) == 0 ? TRUE : FALSE;
}

// realm is returned as a pointer into packet, without a terminator, so it lasts only as long as
// the packet. realm and realm_length may be null. On FALSE the outputs may be partly filled.
extern "C" uint8_t ObexParseAuthChallenge(uint8_t kind, const uint8_t *packet, uint8_t nonce[OBEX_NONCE_BYTES],
                                          uint8_t *options, const uint8_t **realm, uint16_t *realm_length) {
    uint16_t length = 0;
    uint16_t at = ObexFindAuthChallenge(kind, packet, &length);
    *options = 0;
    if (realm != nullptr) *realm = nullptr;
    if (realm_length != nullptr) *realm_length = 0;
    if (at == 0) return FALSE;
    bool found = false;
    bool sound = walk_triples(packet, at, length, [&](uint8_t tag, const uint8_t *value, uint8_t n) {
        switch (tag) {
        case 0:
            // A nonce of another size is passed over without ending the walk; unless a proper one
            // also appears, found stays false and the result is FALSE.
            if (n == OBEX_NONCE_BYTES) {
                memcpy(nonce, value, OBEX_NONCE_BYTES);
                found = true;
            }
            return true;
        case 1:
            if (n != 1) return false;
            *options = value[0];
            return true;
        case 2:
            if (realm != nullptr) *realm = value;
            if (realm_length != nullptr) *realm_length = n;
            return true;
        default:
            // An unknown tag rejects the whole challenge, whereas ObexParseAuthResponse skips
            // unknown tags.
            return false;
        }
    });
    return sound && found ? TRUE : FALSE;
}

// Succeeds only with a digest of the right size and well-formed triples. User id and nonce are
// optional, so callers consult user_length and has_nonce; user gets no terminator.
extern "C" uint8_t ObexParseAuthResponse(uint8_t kind, const uint8_t *packet, uint8_t digest[OBEX_DIGEST_BYTES],
                                         uint8_t nonce[OBEX_NONCE_BYTES], uint8_t *has_nonce,
                                         uint8_t user[OBEX_USER_ID_BYTES], uint8_t *user_length) {
    uint16_t length = 0;
    uint16_t at = ObexFindAuthResponse(kind, packet, &length);
    *has_nonce = 0;
    *user_length = 0;
    if (at == 0) return FALSE;
    bool found = false;
    bool sound = walk_triples(packet, at, length, [&](uint8_t tag, const uint8_t *value, uint8_t n) {
        switch (tag) {
        case 0:
            if (n == OBEX_DIGEST_BYTES) {
                memcpy(digest, value, OBEX_DIGEST_BYTES);
                found = true;
            }
            return true;
        case 1:
            // n can reach 255, so it is checked against the caller's buffer before the copy.
            if (n > OBEX_USER_ID_BYTES) return false;
            memcpy(user, value, n);
            *user_length = n;
            return true;
        case 2:
            if (n != OBEX_NONCE_BYTES) return false;
            memcpy(nonce, value, OBEX_NONCE_BYTES);
            *has_nonce = 1;
            return true;
        default:
            return true;
        }
    });
    return sound && found ? TRUE : FALSE;
}
