#pragma once
// AES block cipher (FIPS-197) for 16, 24 or 32-byte keys; one 16-byte block
// per call.

#include <cstdint>

class Aes {
public:
    static constexpr int kBlockSize = 16;

    // keyLength 16, 24 or 32; any other length leaves the object unusable.
    Aes(int keyLength, const uint8_t* key);
    bool IsValid() const { return m_rounds != 0; }

    void Cipher(const uint8_t in[kBlockSize], uint8_t out[kBlockSize]) const;
    void InvCipher(const uint8_t in[kBlockSize], uint8_t out[kBlockSize]) const;

private:
    int m_rounds = 0;                // Nr: 10, 12 or 14
    uint8_t m_roundKeys[240] = {};   // 4 * (Nr + 1) words
};

// Deciphers the floor(length / 16) whole blocks of in into out with AES-128
// in ECB mode; returns the number of bytes deciphered. The bytes after the
// last whole block are not touched.
int vastDecrypt(const uint8_t* in, int length, uint8_t* out, const uint8_t* key16);
