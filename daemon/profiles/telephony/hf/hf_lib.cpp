// Hands-free request builders and the release of the texts hands-free
// primitives own.
#include <string.h>

#include "hf_prim.h"
#include "stack_util.h"

namespace {

// Builds request messages for the hands-free manager and releases the texts that messages own. A
// builder allocates a record, sets its type and fills in its fields. Command texts are copied to
// the heap with their terminator, which length leaves out, and the record then owns the copy.
// HfFreePrimitiveBuffers is the counterpart, to be called before the record itself is freed.
HF_AT_CMD_REQ_T *text_request(const char *text, uint8_t selector) {
    auto length = static_cast<uint16_t>(strlen(text));
    auto *copy = static_cast<char *>(sched_alloc(length + 1u));
    memcpy(copy, text, length + 1u);
    return HfAtCmdReqBuild(length, copy, selector);
}

}  // namespace

extern "C" HF_ACTIVATE_REQ_T *HfActivateExtReqBuild(uint16_t app_queue, uint32_t features,
                                                    uint32_t hs_volume_control) {
    auto *r = new_prim<HF_ACTIVATE_REQ_T>(HF_ACTIVATE_EXT_REQ);
    r->app_queue = app_queue;
    r->features = features;
    r->hs_volume_control = hs_volume_control;
    return r;
}

extern "C" HF_SERVICE_CONNECT_REQ_T *HfServiceConnectReqBuild(uint32_t lap, uint32_t uap_nap) {
    auto *r = new_prim<HF_SERVICE_CONNECT_REQ_T>(HF_SERVICE_CONNECT_REQ);
    r->bd_addr.lap = lap;
    // The lowest byte is the UAP and the upper half the NAP: 0x12340056 gives uap 0x56 and nap
    // 0x1234. Bits 8 to 15 are dropped.
    r->bd_addr.uap = static_cast<uint8_t>(uap_nap);
    r->bd_addr.nap = static_cast<uint16_t>(uap_nap >> 16);
    return r;
}

extern "C" HF_SELECTOR_REQ_T *HfDisconnectReqBuild(uint8_t selector) {
    auto *r = new_prim<HF_SELECTOR_REQ_T>(HF_DISCONNECT_REQ);
    r->selector = selector;
    return r;
}

extern "C" HF_TYPE_ONLY_T *HfCallEndReqBuild(void) { return new_prim<HF_TYPE_ONLY_T>(HF_CALL_END_REQ); }

extern "C" HF_SELECTOR_REQ_T *HfAnswerReqBuild(uint8_t selector) {
    auto *r = new_prim<HF_SELECTOR_REQ_T>(HF_ANSWER_REQ);
    r->selector = selector;
    return r;
}

extern "C" HF_AUDIO_ACCEPT_RES_T *HfAudioAcceptResBuild(uint8_t selector, uint8_t answer1, uint8_t answer2) {
    auto *r = new_prim<HF_AUDIO_ACCEPT_RES_T>(HF_AUDIO_ACCEPT_RES);
    r->selector = selector;
    r->answer1 = answer1;
    r->answer2 = answer2;
    return r;
}

extern "C" HF_AT_CMD_REQ_T *HfAtCmdReqBuild(uint16_t length, char *text, uint8_t selector) {
    auto *r = new_prim<HF_AT_CMD_REQ_T>(HF_AT_CMD_REQ);
    r->length = length;
    // The pointer is stored, not copied, and HfFreePrimitiveBuffers hands it to pfree, so it must
    // be a heap block that the caller gives up.
    r->text = text;
    r->selector = selector;
    return r;
}

extern "C" HF_CALL_HANDLING_REQ_T *HfCallHandlingReqBuild(uint8_t request, uint8_t call_index) {
    auto *r = new_prim<HF_CALL_HANDLING_REQ_T>(HF_CALL_HANDLING_REQ);
    r->request = request;
    r->call_index = call_index;
    return r;
}

extern "C" HF_AT_CMD_REQ_T *HfCopsSetReqBuild(uint8_t mode, uint8_t format, uint8_t selector) {
    // Mode and format are characters and go in as given: '3' and '0' make AT+COPS=3,0 and a
    // carriage return.
    const char text[] = {'A', 'T', '+', 'C', 'O', 'P', 'S', '=', static_cast<char>(mode), ',',
                         static_cast<char>(format), '\r', '\0'};
    // A NUL mode or format character must not shorten the text.
    auto *copy = static_cast<char *>(sched_alloc(sizeof text));
    memcpy(copy, text, sizeof text);
    // The array has 13 bytes, so the length passed on is 12.
    return HfAtCmdReqBuild(sizeof text - 1, copy, selector);
}

extern "C" HF_AT_CMD_REQ_T *HfCopsQueryReqBuild(uint8_t selector) { return text_request("AT+COPS?\r", selector); }

extern "C" HF_AT_CMD_REQ_T *HfClccReqBuild(uint8_t selector) { return text_request("AT+CLCC\r", selector); }

extern "C" HF_AUDIO_CODEC_REQ_T *HfAudioCodecReqBuild(uint8_t connection, uint8_t codec) {
    auto *r = new_prim<HF_AUDIO_CODEC_REQ_T>(HF_AUDIO_CODEC_REQ);
    r->connection = connection;
    r->codec = codec;
    return r;
}

extern "C" HF_TYPE_ONLY_T *HfReadAdpcmSupportReqBuild(void) {
    return new_prim<HF_TYPE_ONLY_T>(HF_READ_ADPCM_SUPPORT_REQ);
}

extern "C" void *HfUpstreamAlloc(uint16_t type, uint32_t size) {
    // Zeroed, so fields a sender leaves unset, pointers included, read as zero or null. The size
    // must cover the whole record, not just its Primitive part.
    auto *p = static_cast<Primitive *>(sched_zalloc(size));
    p->type = type;
    return p;
}

// Frees what the record points to and leaves the record to the caller. The pointers are cleared so
// that a second call does not free the same text again.
extern "C" void HfFreePrimitiveBuffers(void *primitive) {
    if (primitive == nullptr) return;
    switch (static_cast<Primitive *>(primitive)->type) {
    case HF_AT_CMD_REQ: {
        auto *r = static_cast<HF_AT_CMD_REQ_T *>(primitive);
        pfree(r->text);
        r->text = nullptr;
        break;
    }
    case HF_AT_CMD_IND: {
        auto *r = static_cast<HF_AT_CMD_IND_T *>(primitive);
        pfree(r->text);
        r->text = nullptr;
        break;
    }
    case HF_CLCC_IND: {
        auto *r = static_cast<HF_CLCC_IND_T *>(primitive);
        pfree(r->number);
        pfree(r->type_text);
        r->number = r->type_text = nullptr;
        break;
    }
    case HF_SUBSCRIBER_NUMBER_IND: {
        auto *r = static_cast<HF_SUBSCRIBER_NUMBER_IND_T *>(primitive);
        pfree(r->number);
        pfree(r->type_text);
        r->number = r->type_text = nullptr;
        break;
    }
    case HF_COPS_IND: {
        auto *r = static_cast<HF_COPS_IND_T *>(primitive);
        pfree(r->name);
        r->name = nullptr;
        break;
    }
    // Other types pass through untouched, so a new message that owns a text needs a case of its
    // own.
    default: break;
    }
}
