/*
 * Supplies stateless helpers that work on the caller's memory: Bluetooth address handling, byte
 * and string routines, and the bit mapping of RFCOMM modem status. With no shared variables, they
 * need no set-up and no order of calls. cmnStrDup alone allocates, through sched_alloc, and hands
 * the copy to its caller. The two modem-status functions run the same bit mover over paired
 * tables, so one side's mapping is undone by the other side's unmapping.
 */
#include "cmn.h"

#include <array>
#include <cstddef>

namespace {

struct BitMove {
    uint8_t from;
    uint8_t to;
};

// The tables form inverse pairs across roles: kUnmapOther reverses kMapRole1, and kUnmapRole1
// reverses kMapOther. Change both tables of a pair together.
constexpr std::array<BitMove, 4> kMapRole1 = {{{0, 1}, {2, 0}, {4, 2}, {5, 3}}};
constexpr std::array<BitMove, 2> kMapOther = {{{1, 1}, {3, 0}}};
constexpr uint8_t kMapOtherAlwaysSet = 1u << 3;
constexpr std::array<BitMove, 2> kUnmapRole1 = {{{0, 3}, {1, 1}}};
constexpr std::array<BitMove, 4> kUnmapOther = {{{0, 2}, {1, 0}, {2, 4}, {3, 5}}};

// Bits without an entry in the table are dropped. With kMapRole1, 0x35 (bits 0, 2, 4 and 5)
// becomes 0x0F, and kUnmapOther turns that back into 0x35.
template <std::size_t N>
uint8_t move_bits(uint8_t bits, const std::array<BitMove, N> &moves) {
    uint8_t out = 0;
    for (const BitMove &m : moves) {
        if ((bits >> m.from) & 1u) {
            out = static_cast<uint8_t>(out | (1u << m.to));
        }
    }
    return out;
}

constexpr RfcPortParams kDefaultPortParams = {7, 3, 0, 1, 2, 4, 0x11, 0x13, 0x3FFF};

}  // namespace

extern "C" {

void cmnBdAddrZero(BdAddr *addr) {
    addr->lap = 0;
    addr->uap = 0;
    addr->nap = 0;
}

bool cmnBdAddrIsZero(const BdAddr *addr) {
    return addr->lap == 0 && addr->uap == 0 && addr->nap == 0;
}

void cmnBdAddrCopy(BdAddr *to, const BdAddr *from) {
    to->lap = from->lap;
    to->uap = from->uap;
    to->nap = from->nap;
}

void cmnBdAddrSet(BdAddr *to, const BdAddr *from) {
    if (from != nullptr) {
        cmnBdAddrCopy(to, from);
    } else {
        cmnBdAddrZero(to);
    }
}

bool cmnBdAddrEq(const BdAddr *a, const BdAddr *b) {
    return a->lap == b->lap && a->uap == b->uap && a->nap == b->nap;
}

void cmnBdAddrToWords(uint16_t words[3], const BdAddr *addr) {
    words[0] = addr->nap;
    // For example, nap 0x1234, uap 0x56 and lap 0x789ABC give the words 0x1234, 0x5678, 0x9ABC.
    words[1] = static_cast<uint16_t>((addr->uap << 8) | ((addr->lap >> 16) & 0xFF));
    words[2] = static_cast<uint16_t>(addr->lap & 0xFFFF);
}

void cmnWordsToBdAddr(BdAddr *addr, const uint16_t words[3]) {
    addr->nap = words[0];
    addr->uap = static_cast<uint8_t>(words[1] >> 8);
    addr->lap = (static_cast<uint32_t>(words[1] & 0xFF) << 16) | words[2];
}

void *cmnMemCpy(void *to, const void *from, uint32_t n) {
    auto *dst = static_cast<uint8_t *>(to);
    const auto *src = static_cast<const uint8_t *>(from);
    // Copying down to an overlapping lower address would overwrite source bytes before they are
    // read.
    while (n > 0) {
        --n;
        dst[n] = src[n];
    }
    return to;
}

void cmnMemSet(void *to, uint8_t value, uint32_t n) {
    auto *dst = static_cast<uint8_t *>(to);
    for (uint32_t i = 0; i < n; ++i) {
        dst[i] = value;
    }
}

int cmnMemCmp(const void *a, const void *b, int32_t n) {
    const auto *pa = static_cast<const uint8_t *>(a);
    const auto *pb = static_cast<const uint8_t *>(b);
    for (int32_t i = 0; i < n; ++i) {
        if (pa[i] != pb[i]) {
            return pa[i] > pb[i] ? 1 : -1;
        }
    }
    return 0;
}

char *cmnStrCpy(char *to, const char *from) {
    uint32_t i = 0;
    do {
        to[i] = from[i];
    } while (from[i++] != '\0');
    return to;
}

// Pads with zeros up to n, but writes no terminator when the source has n or more characters.
char *cmnStrNCpy(char *to, const char *from, uint32_t n) {
    uint32_t i = 0;
    for (; i < n && from[i] != '\0'; ++i) {
        to[i] = from[i];
    }
    for (; i < n; ++i) {
        to[i] = '\0';
    }
    return to;
}

char *cmnStrNCpyZero(char *to, const char *from, uint32_t n) {
    // n == 0 leaves no room even for the terminator.
    if (n == 0) {
        return to;
    }
    // With n = 4, "abcdef" becomes "abc" and a NUL.
    cmnStrNCpy(to, from, n - 1);
    to[n - 1] = '\0';
    return to;
}

uint32_t cmnStrLen(const char *s) {
    if (s == nullptr) {
        return 0;
    }
    uint32_t n = 0;
    while (s[n] != '\0') {
        ++n;
    }
    return n;
}

char *cmnStrDup(const char *s) {
    if (s == nullptr) {
        return nullptr;
    }
    uint32_t size = cmnStrLen(s) + 1;
    auto *copy = static_cast<char *>(sched_alloc(size));
    cmnMemCpy(copy, s, size);
    return copy;
}

char *cmnStrChr(const char *s, uint8_t c) {
    if (s == nullptr) {
        return nullptr;
    }
    for (;; ++s) {
        // Testing for a match before the end lets a search for 0 return the terminator's address.
        // The cast makes characters above 0x7F compare equal to c where char is signed.
        if (static_cast<uint8_t>(*s) == c) {
            return const_cast<char *>(s);
        }
        if (*s == '\0') {
            return nullptr;
        }
    }
}

bool cmnIsSpace(int c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

uint32_t cmnUtf16Len(const uint16_t *s) {
    if (s == nullptr) {
        return 0;
    }
    uint32_t n = 0;
    while (s[n] != 0) {
        ++n;
    }
    return n;
}

// Exponent 0 gives 1, and a result beyond 32 bits wraps modulo 2^32.
uint32_t cmnPow(uint32_t base, uint32_t exponent) {
    uint32_t result = 1;
    while (exponent-- > 0) {
        result *= base;
    }
    return result;
}

uint8_t cmnModemStatusMap(uint8_t bits, uint8_t role) {
    if (role == 1) {
        return move_bits(bits, kMapRole1);
    }
    // The forced bit 3 has no entry in kUnmapRole1, so it vanishes on the way back: 0x0A maps to
    // 0x0B and unmaps to 0x0A.
    return static_cast<uint8_t>(move_bits(bits, kMapOther) | kMapOtherAlwaysSet);
}

uint8_t cmnModemStatusUnmap(uint8_t bits, uint8_t role) {
    return role == 1 ? move_bits(bits, kUnmapRole1) : move_bits(bits, kUnmapOther);
}

void cmnPortParDefault(RfcPortParams *params) {
    *params = kDefaultPortParams;
}

}  // extern "C"
