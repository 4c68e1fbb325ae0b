/*
 * Moves trace ids between C callers and the platform trace service, as records of two 64-bit words
 * and as base64 text. Bit 0 of word 0 marks an id valid, and the bits above the low four are its
 * chain. Start makes an id the service's current one. CreateSpan and ToString take a new span from
 * the current trace, so they need Start first, and they overwrite the id they are given. Ids
 * allocated here and returned texts are the caller's to free.
 */
#include "VornDfx.h"

#include <android/log.h>
#include <crypto_pelix.h>
#include <stdlib.h>
#include <string.h>
#include <vornsec.h>

namespace {

constexpr char kTag[] = "VORN_DFX";
constexpr uint64_t kValid = 1;
// Drops the low four bits of word 0: 0x1231 gives chain 0x123.
constexpr int kChainShift = 4;
constexpr size_t kIdBytes = 16;

// Highest byte first, whatever the host's byte order, so TakeWord reads back the same word.
void PutWord(uint64_t word, unsigned char* out) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(word >> (56 - 8 * i));
}

uint64_t TakeWord(const unsigned char* in) {
    uint64_t word = 0;
    for (int i = 0; i < 8; ++i) word = (word << 8) | in[i];
    return word;
}

}  // namespace

extern "C" TraceId* ZuTraceWrapperBegin(const char* name) {
    auto* id = static_cast<TraceId*>(malloc(sizeof(TraceId)));
    if (id == nullptr) return nullptr;
    *id = ZuViewZuTraceBegin(name, 0);
    return id;
}

extern "C" void ZutraceWrapperStart(const TraceId* id) {
    if (id != nullptr) ZuViewZuTraceSetId(id);
}

extern "C" void ZutraceWrapperEnd() { ZuViewZuTraceClearId(); }

extern "C" void ZutraceWrapperCreateSpan(TraceId* id) {
    if (id == nullptr) return;
    *id = ZuViewZuTraceCreateSpan();
    ZuViewZuTraceSetId(id);
}

extern "C" TraceId* ZutraceWrapperSetFromString(TraceId* id, const char* text) {
    // strlen of no text was a crash.
    if (text == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "text is null");
        return id;
    }
    if (id == nullptr) {
        id = static_cast<TraceId*>(calloc(1, sizeof(TraceId)));
        if (id == nullptr) return nullptr;
    }
    size_t textLen = strlen(text);
    // If the length is no multiple of four, n is rounded up: 401 characters give 404 / 4 * 3 = 303
    // bytes.
    size_t n = 0;
    // The decoder trims blanks at the ends first, so a text that is no whole
    // block can still decode: room for every block it could hold.
    if (!EVP_DecodedLength(&n, textLen)) n = (textLen + 3) / 4 * 3;
    // At least 16 zeroed bytes, since both TakeWord calls read 8 whatever was decoded; missing
    // bytes count as 0.
    auto* scratch = static_cast<unsigned char*>(calloc(1, n > kIdBytes ? n : kIdBytes));
    if (scratch == nullptr) return id;
    int ret = textLen > 0 ? EVP_DecodeBlock(scratch, reinterpret_cast<const unsigned char*>(text),
                                            static_cast<int>(textLen))
                          : 0;
    __android_log_print(ANDROID_LOG_INFO, kTag, "ret %d, len %zu", ret, n);
    id->words[0] = TakeWord(scratch);
    id->words[1] = TakeWord(scratch + 8);
    free(scratch);
    return id;
}

extern "C" char* ZutraceWrapperToString(TraceId* id) {
    if (id == nullptr) return nullptr;
    *id = ZuViewZuTraceCreateSpan();
    ZuViewZuTraceSetId(id);
    auto* bytes = static_cast<unsigned char*>(malloc(kIdBytes));
    if (bytes == nullptr) return nullptr;
    // By now the caller's id already holds the invalid span and has been set as current.
    if ((id->words[0] & kValid) == 0) {
        free(bytes);
        __android_log_print(ANDROID_LOG_ERROR, kTag, "ID to Bytes failed");
        return nullptr;
    }
    PutWord(id->words[0], bytes);
    PutWord(id->words[1], bytes + 8);
    size_t encodedLen = 0;
    char* text = nullptr;
    if (EVP_EncodedLength(&encodedLen, kIdBytes)) text = static_cast<char*>(calloc(1, encodedLen + 1));
    if (text != nullptr) EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text), bytes, kIdBytes);
    free(bytes);
    return text;
}

// A given id is used without a validity check; the current one counts only if valid, else the
// result is 0.
extern "C" uint64_t ZutraceWrapperGetChainid(const TraceId* id) {
    if (id != nullptr) return id->words[0] >> kChainShift;
    TraceId current = ZuViewZuTraceGetId();
    return (current.words[0] & kValid) != 0 ? current.words[0] >> kChainShift : 0;
}
