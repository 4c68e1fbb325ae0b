#pragma once
// Base64 block coding of the platform's crypto library: the block functions
// are the crypto library's own, the two length functions come with them.

#include <openssl/evp.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bytes that EVP_EncodeBlock writes for len input bytes, its NUL included;
// 0 when that does not fit a size_t.
int EVP_EncodedLength(size_t* out_len, size_t len);
// Most bytes that a base64 text of len characters decodes to; 0 when len is
// not a multiple of 4.
int EVP_DecodedLength(size_t* out_len, size_t len);

#ifdef __cplusplus
}
#endif
