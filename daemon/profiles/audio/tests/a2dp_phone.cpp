/*
 * Joins a scripted phone to the A2DP application inside one process, with the socket layer, the
 * worker and an audio client running. A successful up() has to come before play(), which needs the
 * scheduler and the phone it creates. streaming_script() prepares the phone's steps, and play()
 * carries packets between phone and rig until both fall silent. Media payloads are collected in
 * media_sent on the way, and a2dp_frames_of() cuts such packets back into SBC frames.
 */
#include "a2dp_phone.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <thread>

#include "a2dp_rig.h"
#include "local_sockets.h"
#include "socket_server.h"
#include "sim_wire.h"
#include "spp_api.h"
#include "tasks.h"
#include "worker_queue.h"

// What the socket layer asks of its neighbours: nothing is muted and no
// serial-port link is made here.
extern "C" {
uint8_t a2dp_mute_state = 0;
uint8_t spp_link_kind = 2;
uint32_t trelk_read_link_mode(void) { return 0; }
uint8_t connect_spp(const BdAddr *) { return 0; }
uint8_t disconnect_spp(uint8_t) { return 0; }
void send_spp_data(uint8_t, uint32_t, const uint8_t *) {}
}

namespace {

constexpr uint16_t kHandle = 0x0042;
constexpr unsigned kFramesPerPacket = 4;
constexpr double kFramesPerSecond = 44100.0 / 128;  // 16 blocks of 8 subbands
// The bytes run lowest first, so this is the same address as kA2dpRigPeer.
const uint8_t kPhoneAddr[6] = {0x56, 0x34, 0x12, 0x78, 0xBC, 0x9A};

// Wraps a payload in the ACL and L2CAP headers of four bytes each. The ACL length counts the L2CAP
// header too: a payload of 20 bytes gives 24 there and 20 in the inner length. The result is one
// unfragmented packet.
Bytes acl_of(uint16_t cid, const uint8_t *payload, uint16_t length) {
    Bytes acl = {kHandle & 0xFF, 0x20, static_cast<uint8_t>(length + 4), static_cast<uint8_t>((length + 4) >> 8),
                 static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(cid),
                 static_cast<uint8_t>(cid >> 8)};
    acl.insert(acl.end(), payload, payload + length);
    return acl;
}

// The AVRCP manager's queue: the application's requests are dropped here.
void avrcp_sink(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(AVRCP_QUEUE, &event_class, &payload)) {
        // The buffers hang off the primitive, so they have to be released while it still exists.
        AvrcpFreePrimitiveBuffers(payload);
        pfree(payload);
    }
}

void register_avrcp_sink(Scheduler *s) { sched_register_task(&AVRCP_QUEUE, nullptr, nullptr, avrcp_sink, s, 0); }

}  // namespace

// Returns false at the first step that fails. The scheduler is then not yet started, which is why
// the destructor checks s before stopping it.
bool A2dpPhone::up(const std::string &root) {
    // The hands-free link counts as connected; the events start afresh.
    a2dp_rig.hf_connected = 1;
    a2dp_rig.calls.clear();
    std::filesystem::create_directories(root + "/dev/socket");
    // Has to be set before the sockets start and the client connects, so that both work under the
    // same root.
    setenv("HEADUNIT_ROOT", root.c_str(), 1);
    if (trelk_socket_start() != 0) return false;
    // The worker outlives a single A2dpPhone: the destructor does not stop it, so later instances
    // in the process must not start another.
    static bool worker_started = false;
    if (!worker_started) {
        trelk_sbc_init_msg();
        worker_started = true;
    }
    if (!client.connect(3000)) return false;
    // The listeners take the client a moment after it connected.
    for (SocketServer *server : {&g_control_server, &g_data_server}) {
        int fd = -1;
        // Tries for about three seconds per server, sleeping a millisecond between attempts.
        for (int i = 0; i < 3000 && fd < 0; i++) {
            uint32_t generation = 0;
            fd = socket_client_acquire(server, &generation);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (fd < 0) return false;
        // The descriptor only proved that the server has its client, so it is given back at once.
        close(fd);
    }
    // The hooks are filled in before avdtp_rig_start(), which brings up the scheduler.
    avdtp_rig.app_init = QuevA2dpInit;
    avdtp_rig.app_handler = QuevA2dpHandler;
    avdtp_rig.app_deinit = QuevA2dpDeinit;
    avdtp_rig.register_neighbours = register_avrcp_sink;
    s = avdtp_rig_start();
    sim::PhoneConfig config;
    std::copy(kPhoneAddr, kPhoneAddr + 6, config.addr);
    phone = std::make_unique<sim::ScriptedPhone>(config);
    return true;
}

A2dpPhone::~A2dpPhone() {
    // The scheduler stops first, while the application's hooks and the sockets are still in place.
    if (s != nullptr) avdtp_rig_stop(s);
    avdtp_rig.app_init = avdtp_rig.app_handler = avdtp_rig.app_deinit = nullptr;
    avdtp_rig.register_neighbours = nullptr;
    client.close();
    trelk_socket_stop();
    unsetenv("HEADUNIT_ROOT");
}

unsigned A2dpPhone::packets_for(double seconds) {
    // Rounds up to whole packets: one second is 344.53 frames or 86.13 packets, so 87 are sent.
    return static_cast<unsigned>(seconds * kFramesPerSecond / kFramesPerPacket + 0.999);
}

sim::Script A2dpPhone::streaming_script(double seconds) {
    sim::Script script = sim::phone_script("incoming");
    sim::Script avdtp = sim::a2dp_source_signalling({});
    for (sim::Step &step : avdtp) {
        // Only the media steps are adjusted; the signalling steps stay as the script made them.
        if (step.what != "avdtp_media") continue;
        step.args["dcid"] = kAvdtpRigMediaCid;
        step.args["frames"] = kFramesPerPacket;
        step.args["count"] = packets_for(seconds);
    }
    script.insert(script.end(), avdtp.begin(), avdtp.end());
    return script;
}

void A2dpPhone::play(const sim::Script &script) {
    std::deque<sim::HciPacket> from_phone, to_phone;
    // Packets are queued here and handled in the loop below, so the phone is not called back from
    // within its own output.
    phone->set_output([&](uint8_t type, std::vector<uint8_t> b) { from_phone.push_back({type, b}); });
    avdtp_rig.cm_responder = [&](const AvRigMessage &m) {
        // Accepting the media channel is answered at once with its fixed channel id.
        if (m.type == CM_L2CA_CONNECT_ACCEPT_REQ) avdtp_rig_media_accepted(kAvdtpRigMediaCid);
        if (m.type != CM_L2CA_DATA_REQ) return;
        const CM_L2CA_DATA_REQ_T *r = m.as<CM_L2CA_DATA_REQ_T>();
        // Data has to carry the phone's own channel ids: 0x0041 for signalling, 0x0042 for
        // anything else, which here is media.
        const uint16_t phone_cid = r->cid == kAvdtpRigSignalCid ? 0x0041 : 0x0042;
        to_phone.push_back({sim::TYPE_ACL, acl_of(phone_cid, r->payload, r->length)});
    };
    phone->play(script);
    // The loop normally ends after a pass in which neither side had a packet. The limit stops an
    // exchange that never settles.
    for (int pass = 0; pass < 100000; pass++) {
        bool busy = false;
        while (!from_phone.empty()) {
            busy = true;
            const sim::HciPacket p = from_phone.front();
            from_phone.pop_front();
            // A connection request is answered with the accept command, whose 7 parameter bytes
            // are the address and the role.
            if (p.type == sim::TYPE_HCI_EVENT && p.bytes[0] == 0x04) {
                Bytes accept = {0x09, 0x04, 7};
                accept.insert(accept.end(), kPhoneAddr, kPhoneAddr + 6);
                accept.push_back(1);  // stay slave
                to_phone.push_back({sim::TYPE_HCI_COMMAND, accept});
            } else if (p.type == sim::TYPE_HCI_EVENT && p.bytes[0] == 0x03) {
                // Connection complete is followed by a request for the remote extended features:
                // two bytes of handle, then page 1.
                to_phone.push_back({sim::TYPE_HCI_COMMAND, {0x1C, 0x04, 3, kHandle & 0xFF, 0x00, 1}});
            } else if (p.type == sim::TYPE_ACL && p.bytes.size() >= 8) {
                // The channel id sits in bytes 6 and 7, after the ACL header and the L2CAP length,
                // and the payload starts at 8. The size check above keeps these reads in bounds.
                const uint16_t cid = static_cast<uint16_t>(p.bytes[6] | p.bytes[7] << 8);
                const Bytes payload(p.bytes.begin() + 8, p.bytes.end());
                if (cid == kAvdtpRigMediaCid) media_sent.push_back(payload);
                avdtp_rig_peer_sends(cid, payload);
            }
            // Media reach the manager as they arrive, one packet at a time.
            if (busy) avdtp_rig_run(s);
        }
        // Also runs when the phone sent nothing, so that work already pending can still produce
        // answers for it.
        avdtp_rig_run(s);
        while (!to_phone.empty()) {
            busy = true;
            const sim::HciPacket p = to_phone.front();
            to_phone.pop_front();
            phone->on_host_packet(p.type, p.bytes);
            phone->poll();
        }
        if (!busy) break;
    }
    // The responder refers to this call's local queue and must not outlive it.
    avdtp_rig.cm_responder = nullptr;
}

// Skips the 13 header bytes of each packet and drops an incomplete tail. With frames of 77 bytes,
// a packet of 321 gives four, starting at 13, 90, 167 and 244. The frame length must not be zero,
// or the inner loop would never advance.
std::vector<Bytes> a2dp_frames_of(const std::vector<Bytes> &packets, size_t frame_length) {
    std::vector<Bytes> frames;
    for (const Bytes &p : packets)
        for (size_t at = 13; at + frame_length <= p.size(); at += frame_length)
            frames.emplace_back(p.begin() + static_cast<long>(at), p.begin() + static_cast<long>(at + frame_length));
    return frames;
}
