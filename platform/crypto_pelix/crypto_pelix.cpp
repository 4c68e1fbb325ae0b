/*
 * Computes base64 buffer sizes: 17 bytes need 25, NUL included, and 24 characters decode to at
 * most 18 bytes.
 */
#include <crypto_pelix.h>

#include <stdint.h>

extern "C" int EVP_EncodedLength(size_t* out_len, size_t len) {
    if (len + 2 < len) return 0;
    size_t blocks = (len + 2) / 3;
    if (blocks > (SIZE_MAX - 1) / 4) return 0;
    *out_len = blocks * 4 + 1;
    return 1;
}

extern "C" int EVP_DecodedLength(size_t* out_len, size_t len) {
    if (len % 4 != 0) return 0;
    *out_len = len / 4 * 3;
    return 1;
}
