/*
 * Encrypts and decrypts single 16-byte blocks with AES. The constructor expands the key once into
 * round keys, which Cipher reads forwards and InvCipher backwards, so one object serves any number
 * of blocks. Both substitution tables are computed at compile time from the field arithmetic at
 * the top. A null key or an unsupported length leaves the round count at 0, so callers check
 * IsValid before using an object. vastDecrypt wraps this for a buffer: it expands the key and
 * deciphers each whole block on its own.
 */
#include "Aes.h"

#include <array>
#include <cstring>

namespace {

// Doubles b in GF(2^8): a bit shifted out at the top is folded back by XOR with 0x1b, so 0x80
// becomes 0x1b.
constexpr uint8_t Xtime(uint8_t b) { return static_cast<uint8_t>((b << 1) ^ ((b & 0x80) ? 0x1b : 0)); }

// Shift-and-add multiplication with XOR as the addition: for b = 3 the product is a ^ Xtime(a).
constexpr uint8_t Multiply(uint8_t a, uint8_t b)
{
    uint8_t product = 0;
    while (b) {
        if (b & 1) product ^= a;
        a = Xtime(a);
        b >>= 1;
    }
    return product;
}

// The S-box: the multiplicative inverse in GF(2^8) followed by the affine
// transformation of FIPS-197 section 5.1.1.
constexpr std::array<uint8_t, 256> MakeSbox()
{
    std::array<uint8_t, 256> box{};
    for (int x = 0; x < 256; ++x) {
        uint8_t inverse = 0;
        // Finds the inverse by trying each y. Zero has none and keeps 0, which makes box[0] 0x63.
        for (int y = 1; x && y < 256; ++y)
            if (Multiply(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) inverse = static_cast<uint8_t>(y);
        uint8_t s = inverse;
        uint8_t result = 0x63;
        // XORs s and its four left rotations into the constant, which is the affine step.
        for (int i = 0; i < 5; ++i) {
            result ^= s;
            s = static_cast<uint8_t>((s << 1) | (s >> 7));
        }
        box[x] = result;
    }
    return box;
}

constexpr std::array<uint8_t, 256> MakeInverse(const std::array<uint8_t, 256>& box)
{
    std::array<uint8_t, 256> inverse{};
    for (int i = 0; i < 256; ++i) inverse[box[i]] = static_cast<uint8_t>(i);
    return inverse;
}

constexpr std::array<uint8_t, 256> kSbox = MakeSbox();
constexpr std::array<uint8_t, 256> kInvSbox = MakeInverse(kSbox);
static_assert(kSbox[0x00] == 0x63 && kSbox[0x53] == 0xed, "S-box of FIPS-197 figure 7");

void AddRoundKey(uint8_t state[16], const uint8_t* key)
{
    for (int i = 0; i < 16; ++i) state[i] ^= key[i];
}

// State bytes in input order: column c holds bytes 4c .. 4c + 3.
void ShiftRows(uint8_t s[16])
{
    uint8_t t[16];
    // Row r moves left by r columns, so t[1] = s[5]. The copy is needed because sources would be
    // overwritten before they are read.
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) t[4 * c + r] = s[4 * ((c + r) % 4) + r];
    std::memcpy(s, t, 16);
}

void InvShiftRows(uint8_t s[16])
{
    uint8_t t[16];
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) t[4 * ((c + r) % 4) + r] = s[4 * c + r];
    std::memcpy(s, t, 16);
}

void MixColumns(uint8_t s[16])
{
    for (int c = 0; c < 4; ++c) {
        uint8_t* col = s + 4 * c;
        // All four inputs go into each output byte, so they are saved before the column is
        // overwritten. Three times a is written as Xtime(a) ^ a.
        uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        col[0] = static_cast<uint8_t>(Xtime(a0) ^ (Xtime(a1) ^ a1) ^ a2 ^ a3);
        col[1] = static_cast<uint8_t>(a0 ^ Xtime(a1) ^ (Xtime(a2) ^ a2) ^ a3);
        col[2] = static_cast<uint8_t>(a0 ^ a1 ^ Xtime(a2) ^ (Xtime(a3) ^ a3));
        col[3] = static_cast<uint8_t>((Xtime(a0) ^ a0) ^ a1 ^ a2 ^ Xtime(a3));
    }
}

void InvMixColumns(uint8_t s[16])
{
    for (int c = 0; c < 4; ++c) {
        uint8_t* col = s + 4 * c;
        uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        col[0] = Multiply(a0, 14) ^ Multiply(a1, 11) ^ Multiply(a2, 13) ^ Multiply(a3, 9);
        col[1] = Multiply(a0, 9) ^ Multiply(a1, 14) ^ Multiply(a2, 11) ^ Multiply(a3, 13);
        col[2] = Multiply(a0, 13) ^ Multiply(a1, 9) ^ Multiply(a2, 14) ^ Multiply(a3, 11);
        col[3] = Multiply(a0, 11) ^ Multiply(a1, 13) ^ Multiply(a2, 9) ^ Multiply(a3, 14);
    }
}

}  // namespace

Aes::Aes(int keyLength, const uint8_t* key)
{
    if (!key || (keyLength != 16 && keyLength != 24 && keyLength != 32)) return;
    const int nk = keyLength / 4;
    // A 16-byte key gives nk = 4, 10 rounds and 44 words; a 32-byte key gives 14 rounds and 60
    // words, exactly the 240 bytes of m_roundKeys.
    m_rounds = nk + 6;
    const int words = 4 * (m_rounds + 1);
    std::memcpy(m_roundKeys, key, keyLength);
    uint8_t rcon = 1;
    for (int i = nk; i < words; ++i) {
        uint8_t t[4];
        std::memcpy(t, m_roundKeys + 4 * (i - 1), 4);
        if (i % nk == 0) {
            // Saved because t[0] is replaced before the rotation needs its old value for t[3].
            uint8_t first = t[0];
            t[0] = static_cast<uint8_t>(kSbox[t[1]] ^ rcon);
            t[1] = kSbox[t[2]];
            t[2] = kSbox[t[3]];
            t[3] = kSbox[first];
            rcon = Xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            // The extra substitution halfway through each group of 8 words applies to 32-byte keys
            // only.
            for (uint8_t& b : t) b = kSbox[b];
        }
        for (int j = 0; j < 4; ++j) m_roundKeys[4 * i + j] = m_roundKeys[4 * (i - nk) + j] ^ t[j];
    }
}

void Aes::Cipher(const uint8_t in[kBlockSize], uint8_t out[kBlockSize]) const
{
    uint8_t s[16];
    std::memcpy(s, in, 16);
    AddRoundKey(s, m_roundKeys);
    for (int round = 1; round <= m_rounds; ++round) {
        for (uint8_t& b : s) b = kSbox[b];
        ShiftRows(s);
        // The last round has no MixColumns, and InvCipher relies on that by skipping its inverse
        // for round 0.
        if (round != m_rounds) MixColumns(s);
        AddRoundKey(s, m_roundKeys + 16 * round);
    }
    std::memcpy(out, s, 16);
}

void Aes::InvCipher(const uint8_t in[kBlockSize], uint8_t out[kBlockSize]) const
{
    uint8_t s[16];
    // Working on a copy lets in and out be the same buffer, so vastDecrypt can also run in place.
    std::memcpy(s, in, 16);
    AddRoundKey(s, m_roundKeys + 16 * m_rounds);
    for (int round = m_rounds - 1; round >= 0; --round) {
        InvShiftRows(s);
        for (uint8_t& b : s) b = kInvSbox[b];
        AddRoundKey(s, m_roundKeys + 16 * round);
        if (round != 0) InvMixColumns(s);
    }
    std::memcpy(out, s, 16);
}

int vastDecrypt(const uint8_t* in, int length, uint8_t* out, const uint8_t* key16)
{
    if (!in || !out || !key16 || length < Aes::kBlockSize) return 0;
    Aes aes(16, key16);
    // Rounds down to whole blocks: a length of 37 gives 32.
    const int whole = length / Aes::kBlockSize * Aes::kBlockSize;
    for (int at = 0; at < whole; at += Aes::kBlockSize) aes.InvCipher(in + at, out + at);
    return whole;
}
