// libFuzzer target: the OBEX receive path and every finder, reader and
// parser over what it hands out. The input is cut into data indications at
// the lengths its first bytes give (a zero ends the list), under a receive
// limit from the input too.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "cm_prim.h"
#include "obex_conn.h"
#include "obex_packet.h"
#include "tasks.h"

// Runs one OBEX connection through the receives that an input describes, inside a scheduler that
// lives for that input only. Each completed packet passes through read_everything and is then
// freed, and the results are summed into a global with external linkage so that the compiler
// cannot drop the calls. After each indication the next send is offered and the scheduler runs,
// which lets cm_sink release what reached the connection manager's queue.
uint32_t g_obex_fuzz_sink;

namespace {

// The type is read while the primitive still exists, because a data request also owns a separate
// payload that must be freed before it.
void cm_sink(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(CM_QUEUE, &event_class, &payload)) {
        CmFreeUpstreamPrimitive(event_class, payload);
        if (static_cast<Primitive *>(payload)->type == CM_DATA_REQ) pfree(static_cast<CM_DATA_REQ_T *>(payload)->payload);
        pfree(payload);
    }
}

void register_sink(Scheduler *s) { sched_register_task(&CM_QUEUE, nullptr, nullptr, cm_sink, s, 0); }


// Wherever a reader hands back a position and a length, the last byte they cover is read too, so a
// length past the packet shows up as a bad access under a sanitizer.
void read_everything(const uint8_t *packet) {
    uint16_t length = 0, offset = 0, size = 0;
    uint32_t id = 0;
    uint8_t byte = 0, filter[8], nonce[16], digest[16], user[20], has_nonce = 0, user_length = 0;
    const uint8_t *realm = nullptr;
    for (uint8_t kind = 0; kind < 3; kind++) {
        g_obex_fuzz_sink += ObexFindBody(kind, packet, &length) + length;
        g_obex_fuzz_sink += ObexFindName(kind, packet, &length) + ObexFindDescription(kind, packet, &length);
        g_obex_fuzz_sink += ObexFindTarget(kind, packet, &length) + ObexFindType(kind, packet, &length);
        g_obex_fuzz_sink += ObexFindConnectionId(kind, packet, &id) + id;
        g_obex_fuzz_sink += ObexWhoMatches(kind, packet, kObexPbapUuid, 16) + ObexTypeIndex(kind, packet);
        g_obex_fuzz_sink += ObexParseAuthChallenge(kind, packet, nonce, &byte, &realm, &length);
        if (realm != nullptr && length != 0) g_obex_fuzz_sink += realm[length - 1];
        g_obex_fuzz_sink += ObexParseAuthResponse(kind, packet, digest, nonce, &has_nonce, user, &user_length);
    }
    g_obex_fuzz_sink += ObexGetOrder(packet, &byte) + ObexGetSearchAttribute(packet, &byte) + ObexGetFormat(packet, &byte);
    g_obex_fuzz_sink += ObexGetNewMissedCalls(packet, &byte) + ObexGetMaxListCount(packet, &size);
    g_obex_fuzz_sink += ObexGetListStartOffset(packet, &size) + ObexGetPhonebookSize(packet, &size);
    g_obex_fuzz_sink += ObexGetFilter(packet, filter);
    uint8_t search_length = 0;
    if (ObexGetSearchValue(packet, &offset, &search_length) && search_length != 0)
        g_obex_fuzz_sink += packet[offset + search_length - 1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    Scheduler *s = sched_init_with_tasks(0, register_sink);
    sched_run_until_idle(s, 10);
    ObexConn conn;
    memset(&conn, 0, sizeof conn);
    ObexConnReset(&conn);
    // High byte first: input bytes 01 00 give a limit of 256.
    conn.receive_limit = static_cast<uint16_t>(data[0] << 8 | data[1]);
    size_t at = 2;
    while (at < size) {
        size_t n = data[at++];
        // With size 10 and at now 3, a length byte of 20 is cut to the 7 bytes left. A length byte
        // that ends the input gives n = 0, an empty indication.
        if (n == 0 || at + n > size) n = size - at;
        // The extra byte keeps the allocation non-empty when n is 0. The buffer goes to
        // ObexReceive and is not freed here, unlike a packet handed back.
        auto *copy = static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(n + 1)));
        memcpy(copy, data + at, n);
        at += n;
        uint8_t *packet = nullptr;
        uint16_t length = 0;
        if (ObexReceive(&conn, &packet, &length, static_cast<uint16_t>(n), copy) == OBEX_RX_PACKET) {
            read_everything(packet);
            pfree(packet);
        }
        ObexSendNext(&conn);
        sched_run_until_idle(s, 10);
    }
    // The connection is released while the scheduler still exists, and the run after it lets
    // cm_sink drain anything still queued before the teardown.
    ObexConnFree(&conn);
    sched_run_until_idle(s, 10);
    deinit_sched(s);
    free_sched(s);
    return 0;
}
