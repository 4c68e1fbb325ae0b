// Requests the hands-free manager answers itself: audio off without a
// link, the operator format, security levels, the audio codec, and the
// controller's wideband support through the vendor pass-through.
#include <string.h>

#include "hf_manager_handlers.h"
#include "sc_prim.h"
#include "stack_util.h"

namespace {

// Handles requests that set or read single values of the shared instance, answering at once where
// nothing has to be waited for and otherwise posting to the connection manager or back to the
// manager's own queue. The wideband query is a round trip: the request carries the current
// sequence number, and the confirm counts only if it brings the same number back, after which the
// number moves on.
constexpr uint16_t kVendorGet = 0;
constexpr uint16_t kVendorWords = 9;
constexpr uint16_t kVarAdpcmSupport = 0x2859;
constexpr uint16_t kVarAudioCodec = 0x5037;
constexpr uint32_t kVendorBytes = 18;
constexpr uint32_t kVendorHeaderBytes = 10;

// Stores the low byte first whatever the host's order: 0x2859 becomes 0x59, 0x28.
void put16(uint8_t *at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

void hfAudioOff(HfManagerInstance *mgr, const HF_AUDIO_REQ_T *request) {
    HfConnection *hf = mgr->hf;
    hf->packet_types = request->packet_types;
    hf->audio_on = request->on;
    // Without an audio link there is nothing to take down and no indication to wait for, so the
    // answer goes up at once.
    if (hf->sco_handle == HF_SCO_HANDLE_NONE) {
        HfSendAudio(mgr, 0, 0, HF_SELECTOR_HF, 0, 0);
        return;
    }
    HfPostCm(CmScoDisconnectReqBuild(HF_QUEUE, hf->link_id, hf->server_channel));
    hf->audio_pending = 1;
}

void hfCopsSet(HfManagerInstance *mgr, void *request) {
    auto *req = static_cast<HF_COPS_SET_REQ_T *>(request);
    mgr->hf->slc_step = HF_SLC_COPS_SET;
    // Goes through the manager's own queue, so it is handled after this request, with slc_step
    // already set.
    sched_post(HF_QUEUE, HF_PRIM, HfCopsSetReqBuild(req->mode, req->format, req->selector));
}

void hfSecurity(HfManagerInstance *mgr, void *request) {
    auto *req = static_cast<HF_SECURITY_REQ_T *>(request);
    const bool incoming = req->type == HF_SECURITY_IN_REQ;
    const uint8_t setting = static_cast<uint8_t>(req->setting);
    const uint8_t result = incoming ? scDeriveSecInLevel(&mgr->security_in, setting, 0, HF_SECURITY_IN_DEFAULT)
                                    : scDeriveSecOutLevel(&mgr->security_out, setting, 0, HF_SECURITY_OUT_DEFAULT);
    auto *cfm = static_cast<HF_SECURITY_CFM_T *>(
        HfUpstreamAlloc(incoming ? HF_SECURITY_IN_CFM : HF_SECURITY_OUT_CFM, sizeof(HF_SECURITY_CFM_T)));
    cfm->value = result;
    // The reply goes to the queue named in the request, so it does not depend on hfActivate having
    // set app_queue.
    sched_post(req->reply_queue, HF_PRIM, cfm);
}

void hfAudioCodec(HfManagerInstance *mgr, void *request) {
    mgr->hf->codec = static_cast<HF_AUDIO_CODEC_REQ_T *>(request)->codec;
    // A running audio link is left as it is; without one the accept is armed again, now that the
    // new codec is stored.
    if (mgr->hf->sco_handle != HF_SCO_HANDLE_NONE) return;
    HfConnectionArmAccept(mgr);
}

void hfReadAdpcmSupport(HfManagerInstance *mgr, void *) {
    // Nine words of two bytes. Four are filled below and the other ten bytes stay zero, among them
    // word 4, which must also be zero in the reply.
    auto *bytes = static_cast<uint8_t *>(sched_zalloc(kVendorBytes));
    put16(bytes, kVendorGet);
    put16(bytes + 2, kVendorWords);
    put16(bytes + 4, mgr->passthrough_seq);
    put16(bytes + 6, kVarAdpcmSupport);
    HfPostCm(CmHciPassThroughReqBuild(HF_QUEUE, bytes));
}

void hfPassThroughCfm(HfManagerInstance *mgr, void *cfm) {
    auto *c = static_cast<CM_BYTES_CFM_T *>(cfm);
    // The controller's reply is read only as far as it goes.
    if (c->bytes == nullptr || c->length < kVendorHeaderBytes) return;
    SdpUuidList reply;
    sdp_copy_uuid_list(&reply, c->bytes);
    const uint16_t sequence = reply.words[2];
    const uint16_t variable = reply.words[3];
    // Such a reply is dropped without an indication. An accepted one advances the number, so a
    // repeat of it no longer matches.
    if (reply.words[4] != 0 || sequence != mgr->passthrough_seq) return;
    if (variable == kVarAudioCodec) {
        mgr->passthrough_seq++;
        auto *ind = static_cast<HF_SET_C2C_AUDIO_CODEC_IND_T *>(
            HfUpstreamAlloc(HF_SET_C2C_AUDIO_CODEC_IND, sizeof(HF_SET_C2C_AUDIO_CODEC_IND_T)));
        ind->set = 1;
        ind->codec = mgr->hf->codec;
        HfSendUp(mgr, ind);
    } else if (variable == kVarAdpcmSupport) {
        mgr->passthrough_seq++;
        uint16_t first = 0;
        // A reply of 10 or 11 bytes holds no full value word, so first stays 0 and the support is
        // reported as absent; 12 bytes are enough.
        if (c->length >= kVendorHeaderBytes + 2) memcpy(&first, reply.rest, 2);
        mgr->adpcm_supported = first != 0 ? 1 : 0;
        auto *ind = static_cast<HF_GET_C2C_ADPCM_LOCAL_SUPPORTED_IND_T *>(
            HfUpstreamAlloc(HF_GET_C2C_ADPCM_LOCAL_SUPPORTED_IND, sizeof(HF_GET_C2C_ADPCM_LOCAL_SUPPORTED_IND_T)));
        ind->value = mgr->adpcm_supported;
        HfSendUp(mgr, ind);
    }
}
