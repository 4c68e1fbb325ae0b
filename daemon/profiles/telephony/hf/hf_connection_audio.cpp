// Audio of the hands-free connection: the armed (e)SCO accept, audio
// requests with their parameter sets by the gateway's profile version, the
// confirms and ends of audio links, the peer's (e)SCO request, the codec
// sent to the controller, and the link's power mode and port parameters.
#include <string.h>

#include "cm_prim.h"
#include "hf_connection.h"
#include "hf_connection_steps.h"
#include "hf_prim.h"
#include "tasks.h"

namespace {

// An audio link that ends with this reason is treated by hf_audio_down as still up when a request
// is pending.
constexpr uint16_t kReasonRetry = 24;
// Compared as a plain number against ag_version: 0x0106 gets the five eSCO sets, 0x0101 the single
// older one.
constexpr uint16_t kProfileWithEsco = 0x0105;

struct ScoParams {
    uint16_t packet_types;
    uint32_t tx_bandwidth, rx_bandwidth;
    uint16_t max_latency, voice_settings;
    uint8_t retx_effort;
};

// Offered after the request's own set to a gateway of 1.05 or later...
constexpr ScoParams kEscoSets[] = {
    {0x0388, 8000, 8000, 10, 0x0060, 255}, {0x038F, 8000, 8000, 10, 0x0060, 255},
    {0x038F, 8000, 8000, 7, 0x0060, 255},  {0x03C8, 8000, 8000, 7, 0x0060, 255},
    {0x03C7, 8000, 8000, 5, 0x0060, 0},
};
// ...and to an older one.
constexpr ScoParams kScoSet = {0x03C7, 8000, 8000, 5, 0x0060, 0};

bool sco_up(const HfConnection *hf) { return hf->sco_handle != HF_SCO_HANDLE_NONE; }

// Needs both the manager's support and a codec of 2 or higher; otherwise the accept is armed with
// the narrowband values.
bool wideband(const HfManagerInstance *mgr) { return mgr->adpcm_supported == 1 && mgr->hf->codec >= 2; }

// Does nothing when no accept is armed, so callers need not check. The flag drops at once, without
// waiting for a confirm.
void withdraw_accept(HfManagerInstance *mgr) {
    HfConnection *hf = mgr->hf;
    if (!hf->accept_pending) return;
    hf_post_cm(CmScoCancelAcceptConnectReqBuild(HF_QUEUE, hf->link_id, hf->server_channel));
    hf->accept_pending = 0;
}

// Only asks for the end. The handle stays set until hf_audio_down, which ignores an end when no
// handle is stored.
void sco_disconnect(HfConnection *hf) {
    hf_post_cm(CmScoDisconnectReqBuild(HF_QUEUE, hf->link_id, hf->server_channel));
}

void report_off(HfManagerInstance *mgr) { HfSendAudio(mgr, 0, 0, HF_SELECTOR_HF, 0, 0); }

void report_on(HfManagerInstance *mgr, const CM_SCO_CONNECT_CFM_T *cfm) {
    HfSendAudio(mgr, 1, cfm->sco_handle, HF_SELECTOR_HF, cfm->link.link_type, cfm->link.air_mode);
}

// Builds the list of parameter sets, the request's own set first, and starts an outgoing audio
// link.
void sco_connect(HfManagerInstance *mgr, const ScoParams *own) {
    HfConnection *hf = mgr->hf;
    const bool esco = hf->ag_version >= kProfileWithEsco;
    // Must equal the number of add() calls below: 6 for an own set to a newer gateway, 5 without
    // one, 2 or 1 for an older gateway. The 5 is the length of kEscoSets and has to change with
    // it.
    const uint8_t count = static_cast<uint8_t>((own != nullptr ? 1 : 0) + (esco ? 5 : 1));
    uint8_t *list = nullptr;
    uint16_t used = 0, size = 0;
    CmScoParamListAlloc(&list, &used, &size, count);
    auto add = [&](const ScoParams &p) {
        CmScoParamListAdd(list, &used, p.packet_types, p.tx_bandwidth, p.rx_bandwidth, p.max_latency,
                          p.voice_settings, p.retx_effort);
    };
    if (own != nullptr) add(*own);
    if (esco)
        for (const ScoParams &p : kEscoSets) add(p);
    else
        add(kScoSet);
    hf_post_cm(CmScoConnectReqBuild(HF_QUEUE, hf->answer1, hf->answer2, list, used, hf->link_id, hf->server_channel));
    // Until this drops, hf_audio_request only records the newest wish and returns.
    hf->audio_pending = 1;
}

// The controller learns the wideband codec of the new link.
void send_codec(HfManagerInstance *mgr) {
    HfConnection *hf = mgr->hf;
    auto *cmd = static_cast<uint8_t *>(sched_zalloc(18));
    // Written low byte first: 0x5037 becomes 0x37 in byte 6 and 0x50 in byte 7.
    const uint16_t words[] = {2, 9, mgr->passthrough_seq, 0x5037, 0};
    for (int i = 0; i < 5; i++) {
        cmd[2 * i] = static_cast<uint8_t>(words[i]);
        cmd[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
    }
    // The handle must already be stored in the connection, so this runs after hf_audio_accepted
    // has set it.
    cmd[10] = static_cast<uint8_t>(hf->sco_handle);
    cmd[11] = static_cast<uint8_t>(hf->sco_handle >> 8);
    // Codec 2 is sent as 2, codec 4 as 1 and others as 0. The bytes after this one stay zero from
    // the allocation.
    cmd[12] = hf->codec == 2 ? 2 : hf->codec == 4 ? 1 : 0;
    hf_post_cm(CmHciPassThroughReqBuild(HF_QUEUE, cmd));
}

void set_mode(HfManagerInstance *mgr, const CM_MODE_CHANGE_IND_T *ind) {
    mgr->hf->status = ind->mode;
    HfSendStatus(mgr, ind->mode, HF_SELECTOR_HF);
}

}  // namespace

// Lets the peer open audio. Codec 2 asks for a bandwidth of 2000, other wideband codecs for 4000
// with fewer packet types, and narrowband for 8000.
extern "C" void HfConnectionArmAccept(HfManagerInstance *mgr) {
    HfConnection *hf = mgr->hf;
    uint16_t packet_types = 0x038F, voice = 0x0060;
    uint32_t bandwidth = 8000;
    if (wideband(mgr)) {
        voice = 0x0063;
        packet_types = hf->codec == 2 ? 0x038F : 0x030F;
        bandwidth = hf->codec == 2 ? 2000 : 4000;
    }
    // An accept armed earlier may carry another codec's values, so it is withdrawn first and one
    // at most stays armed.
    withdraw_accept(mgr);
    hf_post_cm(CmScoAcceptConnectReqBuild(HF_QUEUE, hf->link_id, hf->server_channel, packet_types, bandwidth,
                                          bandwidth, 0xFFFF, voice, 0xFF));
    hf->accept_pending = 1;
}

void hf_audio_request(HfManagerInstance *mgr, void *message) {
    HfConnection *hf = mgr->hf;
    auto *r = static_cast<HF_AUDIO_EXT_REQ_T *>(message);
    // The wish is stored even while a request is pending. If "off" follows a pending "on",
    // hf_audio_up finds audio_on at 0 and releases the new link instead of reporting it.
    hf->audio_on = r->on;
    hf->packet_types = r->packet_types;
    if (hf->audio_pending) return;
    if (!r->on) {
        if (sco_up(hf)) {
            sco_disconnect(hf);
            // The application hears "off" from hf_audio_down, once the link has really ended.
            hf->audio_pending = 1;
        } else {
            report_off(mgr);
        }
        return;
    }
    if (sco_up(hf)) {
        HfSendAudio(mgr, 1, hf->sco_handle, HF_SELECTOR_HF, 0, mgr->hs != nullptr ? mgr->hs->answer1 : 0);
        return;
    }
    // The answers are read from the extended request only; a plain one sets both to zero.
    const bool extended = r->type == HF_AUDIO_EXT_REQ;
    hf->answer1 = extended ? r->answer1 : 0;
    hf->answer2 = extended ? r->answer2 : 0;
    // The armed accept goes before the outgoing attempt. The paths where that attempt fails arm it
    // again.
    withdraw_accept(mgr);
    const ScoParams own = {r->packet_types, r->tx_bandwidth, r->rx_bandwidth, r->max_latency, r->voice_settings,
                           r->retx_effort};
    // A set of all zeros counts as none, and only the standard sets are offered. One nonzero field
    // is enough to send the whole set, zeros included.
    const bool has_own = own.packet_types || own.tx_bandwidth || own.rx_bandwidth || own.max_latency ||
                         own.voice_settings || own.retx_effort;
    sco_connect(mgr, has_own ? &own : nullptr);
}

void hf_audio_accept_res(HfManagerInstance *mgr, void *message) {
    auto *r = static_cast<HF_AUDIO_ACCEPT_RES_T *>(message);
    HfConnection *hf = mgr->hf;
    hf->answer1 = r->answer1;
    hf->answer2 = r->answer2;
    // Lets hf_incoming_audio answer a repeated request without asking the application again. The
    // flag is cleared when an audio link comes up.
    hf->answer_valid = 1;
    hf_post_cm(CmScoConnectResBuild(hf->link_id, hf->server_channel, r->answer1, r->answer2));
}

// Answers at once with zeros for a plain application, or with the stored answers if still valid.
// Otherwise it asks the application, whose reply arrives in hf_audio_accept_res.
void hf_incoming_audio(HfManagerInstance *mgr, void *message) {
    auto *ind = static_cast<CM_CONN_IND_T *>(message);
    HfConnection *hf = mgr->hf;
    if (!mgr->extended) {
        hf_post_cm(CmScoConnectResBuild(ind->mux, ind->server_channel, 0, 0));
    } else if (hf->answer_valid) {
        hf_post_cm(CmScoConnectResBuild(ind->mux, ind->server_channel, hf->answer1, hf->answer2));
    } else {
        auto *up = static_cast<HF_SELECTOR_IND_T *>(HfUpstreamAlloc(HF_AUDIO_ACCEPT_IND, sizeof(HF_SELECTOR_IND_T)));
        up->selector = HF_SELECTOR_HF;
        HfSendUp(mgr, up);
    }
}

void hf_audio_up(HfManagerInstance *mgr, void *message) {
    auto *cfm = static_cast<CM_SCO_CONNECT_CFM_T *>(message);
    HfConnection *hf = mgr->hf;
    if (sco_up(hf)) return;
    const bool ok = cfm->result == 0;
    // Stored even when the audio is no longer wanted, because hf_audio_down needs the handle to
    // handle the release.
    if (ok) hf->sco_handle = cfm->sco_handle;
    // With no request pending, a success is still reported but a failure is passed over in
    // silence.
    if (!hf->audio_pending) {
        if (ok) {
            hf->answer_valid = 0;
            report_on(mgr, cfm);
        }
        return;
    }
    // If the audio is no longer wanted, audio_pending stays set through the release, so
    // hf_audio_down reports "off" and arms the accept.
    if (hf->audio_on) {
        hf->audio_pending = 0;
        if (ok) {
            report_on(mgr, cfm);
        } else {
            report_off(mgr);
            HfConnectionArmAccept(mgr);
        }
    } else if (ok) {
        // Audio the user no longer wants: released at once.
        sco_disconnect(hf);
    } else {
        hf->audio_pending = 0;
        report_off(mgr);
        HfConnectionArmAccept(mgr);
    }
}

void hf_audio_accepted(HfManagerInstance *mgr, void *message) {
    auto *cfm = static_cast<CM_SCO_CONNECT_CFM_T *>(message);
    HfConnection *hf = mgr->hf;
    if (sco_up(hf)) return;
    // The confirm uses up the accept whatever its result, so arming again after a failure sends no
    // cancel.
    hf->accept_pending = 0;
    if (cfm->result != 0) {
        HfConnectionArmAccept(mgr);
        return;
    }
    hf->sco_handle = cfm->sco_handle;
    // The user turned audio off meanwhile. The request stays pending until hf_audio_down sees the
    // end.
    if (hf->audio_pending && !hf->audio_on) {
        sco_disconnect(hf);
        return;
    }
    hf->answer_valid = 0;
    // A link opened by the peer also fulfils a pending request for audio.
    hf->audio_pending = 0;
    report_on(mgr, cfm);
    // Sent only for accepted links, and only now that the handle is known.
    if (wideband(mgr)) send_codec(mgr);
}

void hf_audio_down(HfManagerInstance *mgr, void *message) {
    auto *ind = static_cast<CM_SCO_DISCONNECT_IND_T *>(message);
    HfConnection *hf = mgr->hf;
    if (!sco_up(hf)) return;
    if (hf->audio_pending && !hf->audio_on) {
        // The link did not end, so the handle is kept and the disconnect is asked for again.
        if (ind->reason == kReasonRetry) {
            sco_disconnect(hf);
            return;
        }
        hf->sco_handle = HF_SCO_HANDLE_NONE;
        hf->audio_pending = 0;
        report_off(mgr);
        HfConnectionArmAccept(mgr);
        return;
    }
    // Audio was asked for again while its release was under way: "off" sets the pending flag, and
    // a following "on" changes only audio_on. Once the old link is gone, a new one is started.
    if (hf->audio_pending && hf->audio_on) {
        if (ind->reason == kReasonRetry) {
            // The link stays asked for: reported on, the request kept.
            HfSendAudio(mgr, 1, hf->sco_handle, HF_SELECTOR_HF, 0, hf->answer1);
            return;
        }
        hf->sco_handle = HF_SCO_HANDLE_NONE;
        // The request's own parameter set is not carried over to here, so only the standard sets
        // are offered.
        sco_connect(mgr, nullptr);
        return;
    }
    // An end nobody here asked for: report it and let the peer open audio again.
    hf->sco_handle = HF_SCO_HANDLE_NONE;
    report_off(mgr);
    HfConnectionArmAccept(mgr);
}

// During the service search the mode is only recorded and reported; the state does not change.
void hf_mode_report(HfManagerInstance *mgr, void *message) {
    auto *ind = static_cast<CM_MODE_CHANGE_IND_T *>(message);
    if (ind->result == 0) set_mode(mgr, ind);
}

void hf_mode_change(HfManagerInstance *mgr, void *message) {
    auto *ind = static_cast<CM_MODE_CHANGE_IND_T *>(message);
    if (ind->result != 0) return;
    set_mode(mgr, ind);
    // From here on, most requests go to wake() and are saved. Other modes leave the state as it
    // is.
    if (ind->mode == 2 || ind->mode == 3) mgr->hf->state = HF_CONN_LOW_POWER;
}

void hf_wake_result(HfManagerInstance *mgr, void *message) {
    auto *ind = static_cast<CM_MODE_CHANGE_IND_T *>(message);
    HfConnection *hf = mgr->hf;
    if (ind->result != 0) return;
    if (ind->mode == 0) {
        // Must precede the restore: a request handled while the state is still low power would go
        // to wake() and be saved again.
        hf->state = HF_CONN_CONNECTED;
        HfManagerRestore(mgr);
        if (!hf->accept_pending) HfConnectionArmAccept(mgr);
    }
    set_mode(mgr, ind);
}

void hf_port_negotiation(HfManagerInstance *, void *message) {
    auto *ind = static_cast<CM_PORTNEG_IND_T *>(message);
    RfcPortParams params = ind->port_params;
    // A peer's request is answered with the default parameters; otherwise the received ones are
    // sent back unchanged.
    if (ind->request) cmnPortParDefault(&params);
    hf_post_cm(CmPortnegResBuild(ind->mux, ind->server_channel, &params));
}
