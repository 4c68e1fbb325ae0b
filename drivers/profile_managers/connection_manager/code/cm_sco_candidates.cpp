// Connection manager: (e)SCO candidate lists from the profiles' parameter
// sets and both sides' LMP features, the SCO slot table and the mapping of
// controller statuses to SCO results.
#include <string.h>

#include "cm_sco.h"

namespace {

// Builds, for each parameter set of a profile, the packet-type words to try, then walks them as a
// cursor: current picks the candidate and its next field picks the word. EscoCandidateListBuild
// must come first; EscoCandidateFirst rewinds, and the two Next functions move forward until they
// return FALSE. Separately, it hands out entries of the slot table shared by the RFCOMM and L2CAP
// connections, counts live links and maps controller statuses to results.
constexpr uint16_t kEdrExclusions = 0x03C0;
// The bits of the last three rows of kPacketTypes.
constexpr uint16_t kScoTypes = 0x0007;
// Rows with this value skip the feature test and depend on the parameter set's mask alone.
constexpr uint8_t kNoFeature = 0xFF;

// Packet types in order of preference; EDR types are allowed when their
// exclusion bit is clear, the others when their bit is set.
struct PacketTypeRow {
    uint16_t bit;
    uint8_t feature;
    bool edr;
};
constexpr PacketTypeRow kPacketTypes[] = {
    {0x0200, kNoFeature, true}, {0x0100, kNoFeature, true}, {0x0080, 46, true}, {0x0040, 45, true},
    {0x0020, 33, false},        {0x0010, 32, false},        {0x0008, 31, false}, {0x0004, 13, false},
    {0x0002, 12, false},        {0x0001, 11, false},
};

// Features are numbered across the byte array from the lowest bit: 46 is byte 5, mask 0x40. A null
// array has no features.
bool has_feature(const uint8_t *features, uint8_t bit) {
    return features != nullptr && (features[bit / 8] & (1u << (bit % 8))) != 0;
}

bool both_have(const uint8_t *local, const uint8_t *remote, uint8_t bit) {
    return bit == kNoFeature || (has_feature(local, bit) && has_feature(remote, bit));
}

// The entries as CmScoParamListAdd lays them out, read field by field so
// that the list's alignment does not matter.
CmScoParamEntry read_entry(const uint8_t *p) {
    CmScoParamEntry e;
    // The copy takes sizeof e bytes while the caller steps by CM_SCO_PARAM_ENTRY_BYTES, so the
    // struct must not outgrow that step or the last read would pass the end of the list.
    memcpy(&e, p, sizeof e);
    return e;
}

// Does not check c.next; EscoCandidateCurrent does so before calling.
void fill(const EscoCandidate &c, EscoChoice *out) {
    out->packet_type = c.packet_types[c.next];
    out->tx_bandwidth = c.tx_bandwidth;
    out->rx_bandwidth = c.rx_bandwidth;
    out->max_latency = c.max_latency;
    out->voice_settings = c.voice_settings;
    out->retx_effort = c.retx_effort;
}

// One word with an SCO bit is enough, so a candidate mixing SCO and eSCO words also counts.
bool sco_only(const EscoCandidate &c) {
    for (uint16_t i = 0; i < c.count; i++) {
        if (c.packet_types[i] & kScoTypes) return true;
    }
    return false;
}

struct StatusResult {
    uint8_t status, result;
};
constexpr StatusResult kScoResults[] = {
    {0x00, 0},  {0x03, 30}, {0x0A, 10}, {0x0C, 20}, {0x11, 32}, {0x1A, 32}, {0x1B, 57}, {0x1C, 58},
    {0x1D, 59}, {0x20, 32}, {0x24, 20}, {0x27, 32}, {0x2C, 26}, {0x2E, 32}, {0x30, 26},
};

}  // namespace

// Needs a list that is zeroed or was built before, since it frees whatever entries points to.
extern "C" void EscoCandidateListFree(EscoCandidateList *list) {
    pfree(list->entries);
    *list = EscoCandidateList{};
}

extern "C" uint8_t EscoCandidateListBuild(EscoCandidateList *list, const uint8_t *param_list, uint16_t list_bytes,
                                          const uint8_t *local, const uint8_t *remote) {
    EscoCandidateListFree(list);
    // A trailing partial entry is ignored: 50 bytes of 20-byte entries give 2 sets.
    const uint16_t sets = param_list != nullptr ? list_bytes / CM_SCO_PARAM_ENTRY_BYTES : 0;
    if (sets == 0) return FALSE;
    auto *entries = static_cast<EscoCandidate *>(sched_zalloc(sets * sizeof(EscoCandidate)));
    uint16_t kept = 0;
    for (uint16_t s = 0; s < sets; s++) {
        const CmScoParamEntry set = read_entry(param_list + s * CM_SCO_PARAM_ENTRY_BYTES);
        EscoCandidate &c = entries[kept];
        c = EscoCandidate{};
        for (const PacketTypeRow &t : kPacketTypes) {
            if (!both_have(local, remote, t.feature)) continue;
            if (t.edr && !(set.packet_types & t.bit)) {
                // An EDR type is offered by clearing its own exclusion bit and keeping the other
                // three: 0x0040 gives 0x0380. The other types set their bit and exclude all EDR,
                // so 0x0020 gives 0x03E0.
                c.packet_types[c.count++] = static_cast<uint16_t>(kEdrExclusions & ~t.bit);
            } else if (!t.edr && (set.packet_types & t.bit)) {
                c.packet_types[c.count++] = static_cast<uint16_t>(t.bit | kEdrExclusions);
            }
        }
        // kept does not advance, so the next set reuses this entry.
        if (c.count == 0) continue;
        c.tx_bandwidth = set.tx_bandwidth;
        c.rx_bandwidth = set.rx_bandwidth;
        c.max_latency = set.max_latency;
        c.voice_settings = set.voice_settings;
        c.retx_effort = set.retx_effort;
        kept++;
    }
    if (kept == 0) {
        pfree(entries);
        return FALSE;
    }
    list->entries = entries;
    list->count = kept;
    list->current = 0;
    return TRUE;
}

extern "C" uint8_t EscoCandidateCurrent(const EscoCandidateList *list, EscoChoice *out) {
    if (list->entries == nullptr || list->current >= list->count) return FALSE;
    const EscoCandidate &c = list->entries[list->current];
    if (c.next >= c.count) return FALSE;
    fill(c, out);
    return TRUE;
}

extern "C" uint8_t EscoCandidateFirst(EscoCandidateList *list, EscoChoice *out) {
    list->current = 0;
    for (uint16_t i = 0; i < list->count; i++) list->entries[i].next = 0;
    return EscoCandidateCurrent(list, out);
}

// With candidates of two words and one word, the calls after EscoCandidateFirst give the second
// word, then the other candidate's word, then FALSE. It stays FALSE until a rewind.
extern "C" uint8_t EscoCandidateNext(EscoCandidateList *list, EscoChoice *out) {
    if (list->entries == nullptr || list->current >= list->count) return FALSE;
    EscoCandidate &c = list->entries[list->current];
    if (c.next + 1 < c.count) {
        c.next++;
    } else {
        list->current++;
        if (list->current < list->count) list->entries[list->current].next = 0;
    }
    return EscoCandidateCurrent(list, out);
}

extern "C" uint8_t EscoCandidateNextEsco(EscoCandidateList *list, EscoChoice *out) {
    if (list->entries == nullptr) return FALSE;
    while (list->current < list->count) {
        // Steps before testing, so the current candidate is left even if it has no SCO word.
        list->current++;
        if (list->current < list->count && !sco_only(list->entries[list->current])) {
            list->entries[list->current].next = 0;
            return EscoCandidateCurrent(list, out);
        }
    }
    return FALSE;
}

extern "C" uint8_t ScoResultFromHci(uint8_t status) {
    for (const StatusResult &r : kScoResults) {
        if (r.status == status) return r.result;
    }
    // Statuses not in the table share this result.
    return 9;
}

extern "C" uint8_t ScoLinkCount(const CmData *cm) {
    uint8_t n = 0;
    for (const CmRfcConnection &r : cm->rfcVar.connectionVar) {
        // Handle values from CM_SCO_RESERVED up are not links and do not count.
        if (r.state == connected_s && r.sco_handle < CM_SCO_RESERVED) n++;
    }
    for (const CmL2caConnection &r : cm->l2caVar.connectVar) {
        if (r.state == l2capConnected_s && r.sco_handle < CM_SCO_RESERVED) n++;
    }
    return n;
}

extern "C" uint8_t cmScoSlotReserve(CmData *cm, uint8_t requested, uint8_t accept_flag, uint8_t *taken_slot_busy) {
    *taken_slot_busy = FALSE;
    if (requested == 0) return 0;
    if (requested >= 1 && requested <= CM_SCO_SLOTS) {
        if (cm->sco_slot_table[requested - 1] == CM_SCO_NONE) {
            cm->sco_slot_table[requested - 1] = CM_SCO_RESERVED;
            return requested;
        }
        // If slot 2 is taken, a clear accept_flag fails with taken_slot_busy TRUE; a set one falls
        // through to the lowest free slot, as a request of 255 does.
        if (!accept_flag) {
            *taken_slot_busy = TRUE;
            return 0xFF;
        }
    }
    for (uint8_t i = 0; i < CM_SCO_SLOTS; i++) {
        if (cm->sco_slot_table[i] == CM_SCO_NONE) {
            cm->sco_slot_table[i] = CM_SCO_RESERVED;
            return static_cast<uint8_t>(i + 1);
        }
    }
    return 0xFF;
}

extern "C" void cmScoSlotFree(CmData *cm, uint8_t slot) {
    // Slot 0 and 0xFF are ignored, so a record without a slot can be passed.
    if (slot >= 1 && slot <= CM_SCO_SLOTS) cm->sco_slot_table[slot - 1] = CM_SCO_NONE;
}
