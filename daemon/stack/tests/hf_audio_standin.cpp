/*
 * Logs the audio indications posted to the hands-free queue and keeps the SCO tap in step with
 * them: audio on installs record_sco, audio off removes it. While installed, record_sco copies and
 * frees each packet it gets. Registering the task clears both logs, so read them before the next
 * harness is built.
 */
#include "hf_audio_standin.h"

#include <string.h>

#include "hci.h"
#include "hfp_api.h"
#include "sco_hook.h"

std::vector<HfAudioSeen> hf_standin_audio;
std::vector<std::vector<uint8_t>> hf_standin_sco;

namespace {

void record_sco(uint8_t *packet) {
    hf_standin_sco.emplace_back(packet, packet + 3 + packet[2]);
    pfree(packet);
}

void hf_handler(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(sched_current_task(), &event_class, &payload)) {
        if (event_class == HF_PRIM && static_cast<HF_AUDIO_EXT_IND_T *>(payload)->type == HF_AUDIO_EXT_IND) {
            auto *ind = static_cast<HF_AUDIO_EXT_IND_T *>(payload);
            hf_standin_audio.push_back({ind->audio_on, ind->handle, ind->link_type});
            if (ind->audio_on) hci_set_event_tap(0, record_sco);
            else hci_clear_event_tap(0);
        }
        pfree(payload);
    }
}

// Without this the tap would outlive the task and keep recording.
void hf_deinit(void **) { hci_clear_event_tap(0); }

}  // namespace

void hf_standin_register_task(Scheduler *s) {
    hf_standin_audio.clear();
    hf_standin_sco.clear();
    hci_clear_event_tap(0);
    sched_register_task(&HFP_APP_QUEUE, hf_deinit, nullptr, hf_handler, s, 0);
}

void hf_standin_send_sco(uint16_t handle, uint32_t bytes, uint8_t fill) {
    // Keep bytes at 255 or less, because the length field is a single byte. The packet is handed
    // over to hci_send_sco.
    auto *p = static_cast<uint8_t *>(sched_alloc(3 + bytes));
    p[0] = (uint8_t)handle;
    p[1] = (uint8_t)(handle >> 8);
    p[2] = (uint8_t)bytes;
    memset(p + 3, fill, bytes);
    hci_send_sco(p);
}
