#pragma once
// L2CAP over a scripted ACL manager: the real scheduler, DM core and HCI
// layer on a recording link; a stand-in task on the ACL manager's queue
// records what L2CAP asks of it and the test replays its answers; a user task
// records every upstream primitive.
#include <stdint.h>

#include <memory>
#include <vector>

#include "cmn.h"
#include "hci_fakes.h"
#include "l2cap_prim.h"

extern const BdAddr kPhoneAddr;
constexpr uint16_t kHandle = 0x0001;
constexpr uint16_t kTestPsm = 0x1001;

struct AclRequest {
    uint16_t type;
    std::vector<uint8_t> record;  // the record's bytes
    std::vector<uint16_t> pairs;  // {handle, count} of a host completed-packets report
};

struct UpPrim {
    uint16_t type;
    std::vector<uint8_t> record;
    std::vector<uint8_t> data;  // the payload it carried (chain or buffer)
    template <typename T>
    const T &as() const { return *reinterpret_cast<const T *>(record.data()); }
};

// One ACL packet the stack sent to the controller.
struct AclPacket {
    uint16_t handle_flags;
    std::vector<uint8_t> payload;
};

extern std::vector<AclRequest> acl_requests;
extern std::vector<UpPrim> up_prims;

class L2capHarness {
public:
    explicit L2capHarness(uint16_t acl_length = 339, uint16_t acl_packets = 8);
    ~L2capHarness();
    void run() { h->run(); }
    void advance_ms(uint64_t ms) { h->advance_us(ms * 1000); }
    QueueId user() const;
    // Controller and ACL manager side.
    void buffers(uint16_t acl_length, uint16_t acl_packets);
    void acl_up(uint16_t handle, const BdAddr &addr);      // connection complete + 0x2005
    void acl_opened(uint16_t handle, const BdAddr &addr);  // connection complete + 0x2004
    void acl_closed(uint16_t handle, uint8_t reason);
    void completed(uint16_t handle, uint16_t count);
    void dm_prim(void *prim);
    // The peer: one L2CAP frame on a handle, as one ACL packet.
    void peer_frame(uint16_t cid, const std::vector<uint8_t> &payload, uint16_t handle = kHandle);
    void peer_signal(uint8_t code, uint8_t id, const std::vector<uint8_t> &data,
                     uint16_t handle = kHandle);
    // Sent ACL packets since the last take, and the signalling commands among them.
    std::vector<AclPacket> take_packets();
    std::vector<std::vector<uint8_t>> take_signals();
    // Upstream primitives of one type.
    std::vector<UpPrim> ups(uint16_t type) const;
    // An incoming channel on kTestPsm accepted and configured both ways; returns its CID.
    uint16_t open_incoming(uint16_t remote_cid = 0x0041);
    std::unique_ptr<StackHarness> h;
};

std::vector<uint8_t> le16(uint16_t v);
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts);
uint32_t l2cap_resources();
