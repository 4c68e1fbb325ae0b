// Metadata payload builders, the per-PDU decoder, fragmentation and
// reassembly. Every read of received bytes goes through Reader, which stops
// at the end of what was received.
#include "avrcp_metadata.h"

#include <string.h>

#include <vector>

#include "stack_util.h"

namespace {

// Builds AVRCP vendor-dependent and group navigation payloads and turns received ones into heap
// structures. Builders fill a zeroed AVRCP_DATA_T, which AvrcpDataFree releases, and
// AvrcpMetadataFragmentBuild cuts a long payload into packets. In the other direction
// AvrcpMetadataParse checks the header, has AvrcpMetadataReassemble collect fragments in one
// shared buffer, and decodes the whole message through a Reader whose failure is checked once at
// the end. Decoded structures own copies of their data and go back through AvrcpMetadataFree with
// the same PDU and direction.
constexpr uint8_t kCompany[3] = {0x00, 0x19, 0x58};
constexpr uint8_t kVendorUnique = 0x7E;
// Counts what follows in the payload: 3 company bytes and the 2-byte operation.
constexpr uint8_t kGroupNavigationDataBytes = 0x05;

void put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
// Sends the high half first and lets put16 cut the low half to 16 bits: 0x12345678 becomes 12 34
// 56 78.
void put32(uint8_t *p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}

// The data starts zeroed, so builders may leave out fields that are to be 0.
AVRCP_DATA_T *holder(uint32_t length) {
    auto *h = static_cast<AVRCP_DATA_T *>(sched_zalloc(sizeof(AVRCP_DATA_T)));
    h->length = length;
    h->data = static_cast<uint8_t *>(sched_zalloc(length));
    return h;
}

// A single-packet vendor-dependent payload of the given PDU; parameters
// follow the 8-byte header.
AVRCP_DATA_T *vendor_payload(uint8_t pdu, uint32_t parameter_length) {
    AVRCP_DATA_T *h = holder(AVRCP_METADATA_HEADER_BYTES + parameter_length);
    h->data[0] = AVRCP_OP_VENDOR_DEPENDENT;
    memcpy(h->data + 1, kCompany, sizeof kCompany);
    h->data[4] = pdu;
    h->data[5] = AVRCP_PACKET_SINGLE;
    // Counts the parameters without the header. The field has 16 bits, so a longer message would
    // not be described correctly.
    put16(h->data + 6, parameter_length);
    return h;
}

// Lays out the event number followed by a value of 0, 1 or 4 bytes. The registration command
// shares this shape, with the interval as its 4-byte value.
AVRCP_DATA_T *notification_answer(uint8_t event, uint32_t value_bytes, uint32_t value) {
    AVRCP_DATA_T *h = vendor_payload(AVRCP_PDU_REGISTER_NOTIFICATION, 1 + value_bytes);
    uint8_t *p = h->data + AVRCP_METADATA_HEADER_BYTES;
    p[0] = event;
    if (value_bytes == 1) p[1] = static_cast<uint8_t>(value);
    if (value_bytes == 4) put32(p + 1, value);
    return h;
}

// Reads big-endian numbers and byte runs in order. The first read past the end makes the reader
// fail for good: from then on numbers come back as 0 and byte runs as null, so decoders can read
// on and leave the check of ok() to their caller.
class Reader {
  public:
    // A null pointer counts as no bytes, whatever length is given.
    Reader(const uint8_t *p, uint32_t n) : p_(p), n_(p != nullptr ? n : 0) {}
    bool ok() const { return ok_; }
    uint32_t uint(uint32_t bytes) {
        if (!take(bytes)) return 0;
        uint32_t v = 0;
        // The position has already moved past the number, so indexing goes back by its width:
        // bytes 01 02 give 0x0102.
        for (uint32_t i = 0; i < bytes; ++i) v = v << 8 | p_[at_ - bytes + i];
        return v;
    }
    uint8_t u8() { return static_cast<uint8_t>(uint(1)); }
    uint16_t u16() { return static_cast<uint16_t>(uint(2)); }
    uint32_t u32() { return uint(4); }
    const uint8_t *bytes(uint32_t n) { return take(n) ? p_ + at_ - n : nullptr; }

  private:
    bool take(uint32_t n) {
        // Compared with the bytes left rather than by adding to the position, so a huge n cannot
        // wrap around; the position never exceeds the length.
        if (!ok_ || n > n_ - at_) {
            ok_ = false;
            return false;
        }
        at_ += n;
        return true;
    }
    const uint8_t *p_;
    uint32_t n_;
    uint32_t at_ = 0;
    bool ok_ = true;
};

// An empty array is null. That suits the decoders, whose loops do not run for a count of 0.
template <typename T>
T *zalloc_array(uint32_t n) {
    return n != 0 ? static_cast<T *>(sched_zalloc(n * sizeof(T))) : nullptr;
}

template <typename T>
T *zalloc_one() {
    return static_cast<T *>(sched_zalloc(sizeof(T)));
}

// If the bytes run out, the rest of the array is filled with zeros and the reader is left failed.
uint8_t *read_bytes(Reader &r, uint32_t n) {
    uint8_t *out = zalloc_array<uint8_t>(n);
    for (uint32_t i = 0; i < n; ++i) out[i] = r.u8();
    return out;
}

// Peer text copied without terminator; CR, LF, NUL and 0xFF become spaces
// so a title cannot break or cut the event line it is written into.
uint8_t *read_text(Reader &r, uint32_t n, bool clean) {
    // The bytes are claimed from the reader before anything is allocated, so a length beyond the
    // packet costs no memory.
    const uint8_t *src = r.bytes(n);
    if (src == nullptr || n == 0) return nullptr;
    auto *out = static_cast<uint8_t *>(pmemdup(src, n));
    if (clean)
        for (uint32_t i = 0; i < n; ++i)
            if (out[i] == '\r' || out[i] == '\n' || out[i] == 0 || out[i] == 0xFF) out[i] = ' ';
    return out;
}

// Title, artist and album have their control bytes replaced; other attributes keep theirs as
// received.
bool is_display_text(uint32_t attribute) {
    return attribute == AVRCP_ATTR_TITLE || attribute == AVRCP_ATTR_ARTIST || attribute == AVRCP_ATTR_ALBUM;
}

// Frees each text and then the array of pointers. No array exists when the count was 0.
void free_texts(uint8_t **texts, uint32_t n) {
    if (texts == nullptr) return;
    pfree_array(reinterpret_cast<void **>(texts), n);
    pfree(texts);
}

// The count is one byte, so at most 255 pairs are allocated, even if the packet holds fewer.
AVRCP_SETTING_PAIRS_T *read_pairs(Reader &r, uint8_t n) {
    auto *d = zalloc_one<AVRCP_SETTING_PAIRS_T>();
    d->n = n;
    d->attributes = zalloc_array<uint8_t>(n);
    d->values = zalloc_array<uint8_t>(n);
    for (uint32_t i = 0; i < n; ++i) {
        d->attributes[i] = r.u8();
        d->values[i] = r.u8();
    }
    return d;
}

AVRCP_SETTING_TEXTS_T *read_setting_texts(Reader &r) {
    auto *d = zalloc_one<AVRCP_SETTING_TEXTS_T>();
    d->n = r.u8();
    d->ids = zalloc_array<uint8_t>(d->n);
    d->charsets = zalloc_array<uint16_t>(d->n);
    d->lengths = zalloc_array<uint8_t>(d->n);
    d->texts = zalloc_array<uint8_t *>(d->n);
    // Stops at the first failed read. The slots not reached stay null from the zeroed allocation,
    // so the structure can still be freed with its full count.
    for (uint32_t i = 0; i < d->n && r.ok(); ++i) {
        d->ids[i] = r.u8();
        d->charsets[i] = r.u16();
        d->lengths[i] = r.u8();
        d->texts[i] = read_text(r, d->lengths[i], false);
    }
    return d;
}

AVRCP_ELEMENT_ATTRIBUTES_T *read_element_attributes(Reader &r) {
    auto *d = zalloc_one<AVRCP_ELEMENT_ATTRIBUTES_T>();
    d->n = r.u8();
    d->attribute_ids = zalloc_array<uint32_t>(d->n);
    d->charsets = zalloc_array<uint16_t>(d->n);
    d->lengths = zalloc_array<uint16_t>(d->n);
    d->values = zalloc_array<uint8_t *>(d->n);
    for (uint32_t i = 0; i < d->n && r.ok(); ++i) {
        d->attribute_ids[i] = r.u32();
        d->charsets[i] = r.u16();
        d->lengths[i] = r.u16();
        // The attribute ID has to be read first, since it decides whether the text is treated as
        // display text.
        d->values[i] = read_text(r, d->lengths[i], is_display_text(d->attribute_ids[i]));
    }
    return d;
}

// Used for whole responses as well as by AvrcpNotificationParse. Events not listed here carry only
// their number and leave the other fields zero.
AVRCP_NOTIFICATION_T *read_notification(Reader &r) {
    auto *d = zalloc_one<AVRCP_NOTIFICATION_T>();
    d->event = r.u8();
    switch (d->event) {
    case AVRCP_EVENT_PLAYBACK_STATUS:
    case AVRCP_EVENT_BATTERY_STATUS:
    case AVRCP_EVENT_SYSTEM_STATUS: d->value = r.u8(); break;
    case AVRCP_EVENT_TRACK_CHANGED:
    case AVRCP_EVENT_PLAYBACK_POSITION: d->value = r.u32(); break;
    case AVRCP_EVENT_SETTING_CHANGED: {
        d->n = r.u8();
        d->attributes = zalloc_array<uint8_t>(d->n);
        d->values = zalloc_array<uint8_t>(d->n);
        for (uint32_t i = 0; i < d->n; ++i) {
            d->attributes[i] = r.u8();
            d->values[i] = r.u8();
        }
        break;
    }
    default: break;
    }
    return d;
}

// Picks the structure by PDU and direction, because the same PDU carries different parameters in a
// command and in a response. Null means this PDU has no decoded form. Every case must copy what it
// keeps, as the source may be freed right afterwards, and needs a matching case in
// AvrcpMetadataFree if it allocates arrays.
void *decode(uint8_t pdu, bool is_command, Reader &r) {
    if (is_command) {
        switch (pdu) {
        case AVRCP_PDU_GET_CAPABILITIES:
        case AVRCP_PDU_LIST_SETTING_VALUES:
        case AVRCP_PDU_INFORM_BATTERY_STATUS:
        case AVRCP_PDU_REQUEST_CONTINUING:
        case AVRCP_PDU_ABORT_CONTINUING: {
            auto *d = zalloc_one<AVRCP_BYTE_T>();
            d->value = r.u8();
            return d;
        }
        case AVRCP_PDU_GET_CURRENT_SETTING_VALUES:
        case AVRCP_PDU_SETTING_ATTRIBUTE_TEXTS: {
            auto *d = zalloc_one<AVRCP_BYTE_LIST_T>();
            d->n = r.u8();
            d->items = read_bytes(r, d->n);
            return d;
        }
        case AVRCP_PDU_SET_SETTING_VALUES: return read_pairs(r, r.u8());
        case AVRCP_PDU_SETTING_VALUE_TEXTS: {
            auto *d = zalloc_one<AVRCP_VALUE_LIST_T>();
            d->attribute = r.u8();
            d->n = r.u8();
            d->values = read_bytes(r, d->n);
            return d;
        }
        case AVRCP_PDU_INFORM_CHARACTER_SET: {
            auto *d = zalloc_one<AVRCP_CHARSETS_T>();
            d->n = r.u8();
            d->charsets = zalloc_array<uint16_t>(d->n);
            for (uint32_t i = 0; i < d->n; ++i) d->charsets[i] = r.u16();
            return d;
        }
        case AVRCP_PDU_GET_ELEMENT_ATTRIBUTES: {
            auto *d = zalloc_one<AVRCP_ELEMENT_ATTRIBUTES_CMD_T>();
            const uint8_t *id = r.bytes(sizeof d->identifier);
            // A packet too short for the identifier leaves it zeroed; the failed reader then makes
            // the caller reject the structure.
            if (id != nullptr) memcpy(d->identifier, id, sizeof d->identifier);
            d->n = r.u8();
            d->attribute_ids = zalloc_array<uint32_t>(d->n);
            for (uint32_t i = 0; i < d->n; ++i) d->attribute_ids[i] = r.u32();
            return d;
        }
        case AVRCP_PDU_REGISTER_NOTIFICATION: {
            auto *d = zalloc_one<AVRCP_REGISTER_NOTIFICATION_T>();
            d->event = r.u8();
            d->interval = r.u32();
            return d;
        }
        default: return nullptr;
        }
    }
    switch (pdu) {
    case AVRCP_PDU_GET_CAPABILITIES: {
        auto *d = zalloc_one<AVRCP_CAPABILITIES_T>();
        d->capability_id = r.u8();
        d->count = r.u8();
        d->capabilities = zalloc_array<uint32_t>(d->count);
        // Capability 2 lists 3-byte entries and others 1-byte ones, so a count of 2 reads 6 bytes
        // for the former and 2 for the latter.
        const uint32_t width = d->capability_id == 2 ? 3 : 1;
        for (uint32_t i = 0; i < d->count; ++i) d->capabilities[i] = r.uint(width);
        return d;
    }
    case AVRCP_PDU_LIST_SETTING_ATTRIBUTES:
    case AVRCP_PDU_LIST_SETTING_VALUES: {
        auto *d = zalloc_one<AVRCP_BYTE_LIST_T>();
        d->n = r.u8();
        d->items = read_bytes(r, d->n);
        return d;
    }
    case AVRCP_PDU_GET_CURRENT_SETTING_VALUES: return read_pairs(r, r.u8());
    case AVRCP_PDU_SETTING_ATTRIBUTE_TEXTS:
    case AVRCP_PDU_SETTING_VALUE_TEXTS: return read_setting_texts(r);
    case AVRCP_PDU_GET_ELEMENT_ATTRIBUTES: return read_element_attributes(r);
    case AVRCP_PDU_GET_PLAY_STATUS: {
        auto *d = zalloc_one<AVRCP_PLAY_STATUS_T>();
        d->song_length_ms = r.u32();
        d->song_position_ms = r.u32();
        d->play_status = r.u8();
        return d;
    }
    case AVRCP_PDU_REGISTER_NOTIFICATION: return read_notification(r);
    default: return nullptr;
    }
}

// Collects the parameter bytes of one fragmented message. Phase 0 means that no start was seen,
// and fragments arriving then are dropped.
struct Reassembly {
    uint8_t phase = 0;  // 0 idle, 1 start seen, 2 continuing
    std::vector<uint8_t> message;
    void discard() {
        phase = 0;
        message.clear();
        // Clearing alone would keep the capacity, so the memory of a long message is given back
        // here.
        message.shrink_to_fit();
    }
    // False when the message would grow past the cap.
    bool append(const uint8_t *p, uint32_t n) {
        // Refused before anything is added, so the message never exceeds the cap and keeps its
        // earlier content on failure.
        if (message.size() + n > AVRCP_METADATA_MAX_BYTES) return false;
        message.insert(message.end(), p, p + n);
        return true;
    }
};
// Shared by all calls to AvrcpMetadataReassemble, so a start or a single packet discards whatever
// was being collected.
Reassembly g_reassembly;

}  // namespace

extern "C" void AvrcpDataFree(AVRCP_DATA_T *h) {
    if (h == nullptr) return;
    pfree(h->data);
    pfree(h);
}

extern "C" AVRCP_DATA_T *AvrcpGetPlayStatusDataBuild(void) { return vendor_payload(AVRCP_PDU_GET_PLAY_STATUS, 0); }

// Takes over attribute_ids and frees it, so the caller must pass a heap array and not use it
// again. Three IDs make 9 + 12 = 21 parameter bytes.
extern "C" AVRCP_DATA_T *AvrcpGetElementAttributesDataBuild(const uint8_t identifier[8], uint8_t n,
                                                            uint32_t *attribute_ids) {
    // The count must agree with the bytes that follow, so without an array it is sent as 0.
    if (attribute_ids == nullptr) n = 0;
    AVRCP_DATA_T *h = vendor_payload(AVRCP_PDU_GET_ELEMENT_ATTRIBUTES, 9 + 4u * n);
    uint8_t *p = h->data + AVRCP_METADATA_HEADER_BYTES;
    // Without an identifier its 8 bytes stay zero.
    if (identifier != nullptr) memcpy(p, identifier, 8);
    p[8] = n;
    for (uint32_t i = 0; i < n; ++i) put32(p + 9 + 4 * i, attribute_ids[i]);
    pfree(attribute_ids);
    return h;
}

extern "C" AVRCP_DATA_T *AvrcpRegisterNotificationDataBuild(uint8_t event, uint32_t interval) {
    return notification_answer(event, 4, interval);
}

// For events whose answer holds nothing but the event number.
extern "C" AVRCP_DATA_T *AvrcpNotificationRspDataBuild(uint8_t event) { return notification_answer(event, 0, 0); }

extern "C" AVRCP_DATA_T *AvrcpPlaybackStatusRspDataBuild(uint8_t status) {
    return notification_answer(AVRCP_EVENT_PLAYBACK_STATUS, 1, status);
}

extern "C" AVRCP_DATA_T *AvrcpTrackChangedRspDataBuild(uint32_t value) {
    return notification_answer(AVRCP_EVENT_TRACK_CHANGED, 4, value);
}

extern "C" AVRCP_DATA_T *AvrcpTrackReachedEndRspDataBuild(void) {
    return notification_answer(AVRCP_EVENT_TRACK_REACHED_END, 0, 0);
}

extern "C" AVRCP_DATA_T *AvrcpTrackReachedStartRspDataBuild(void) {
    return notification_answer(AVRCP_EVENT_TRACK_REACHED_START, 0, 0);
}

extern "C" AVRCP_DATA_T *AvrcpPlaybackPositionRspDataBuild(uint32_t position) {
    return notification_answer(AVRCP_EVENT_PLAYBACK_POSITION, 4, position);
}

extern "C" AVRCP_DATA_T *AvrcpBatteryStatusRspDataBuild(uint8_t status) {
    return notification_answer(AVRCP_EVENT_BATTERY_STATUS, 1, status);
}

extern "C" AVRCP_DATA_T *AvrcpSystemStatusRspDataBuild(uint8_t status) {
    return notification_answer(AVRCP_EVENT_SYSTEM_STATUS, 1, status);
}

// Attributes and values alternate after the event and the count, so two pairs take 2 + 4 = 6
// parameter bytes. If either array is missing, the answer is sent with no pairs.
extern "C" AVRCP_DATA_T *AvrcpSettingChangedRspDataBuild(uint8_t n, const uint8_t *attributes,
                                                         const uint8_t *values) {
    if (attributes == nullptr || values == nullptr) n = 0;
    AVRCP_DATA_T *h = vendor_payload(AVRCP_PDU_REGISTER_NOTIFICATION, 2 + 2u * n);
    uint8_t *p = h->data + AVRCP_METADATA_HEADER_BYTES;
    p[0] = AVRCP_EVENT_SETTING_CHANGED;
    p[1] = n;
    for (uint32_t i = 0; i < n; ++i) {
        p[2 + 2 * i] = attributes[i];
        p[3 + 2 * i] = values[i];
    }
    return h;
}

extern "C" AVRCP_DATA_T *AvrcpGroupNavigationDataBuild(uint16_t operation, uint8_t released) {
    AVRCP_DATA_T *h = holder(8);
    h->data[0] = AVRCP_OP_PASS_THROUGH;
    // The top bit marks the button's release: 0x7E when pressed, 0xFE when released.
    h->data[1] = static_cast<uint8_t>((released ? 0x80 : 0) | kVendorUnique);
    h->data[2] = kGroupNavigationDataBytes;
    memcpy(h->data + 3, kCompany, sizeof kCompany);
    put16(h->data + 6, operation);
    return h;
}

// Reverses AvrcpGroupNavigationDataBuild: the release flag is the top bit of byte 1 and the
// operation the last two bytes. On false the outputs are left untouched.
extern "C" bool AvrcpGroupNavigationParse(const uint8_t *operands, uint32_t length, uint8_t *released,
                                          uint16_t *operation) {
    if (operands == nullptr || length < 8) return false;
    *released = operands[1] >> 7;
    *operation = static_cast<uint16_t>(operands[6] << 8 | operands[7]);
    return true;
}

// Rounds up, and a message without parameters still needs one packet. Parameters that exactly fill
// one packet give 1, and a single byte more gives 2.
extern "C" uint32_t AvrcpMetadataFragmentCount(uint32_t payload_length) {
    const uint32_t parameters =
        payload_length > AVRCP_METADATA_HEADER_BYTES ? payload_length - AVRCP_METADATA_HEADER_BYTES : 0;
    return parameters <= AVRCP_FRAGMENT_PARAMETER_BYTES
               ? 1
               : (parameters + AVRCP_FRAGMENT_PARAMETER_BYTES - 1) / AVRCP_FRAGMENT_PARAMETER_BYTES;
}

// Callers go through index 0 up to the fragment count; an index beyond it gives null. The payload
// is only read, so each fragment is a separate buffer to free.
extern "C" AVRCP_DATA_T *AvrcpMetadataFragmentBuild(const uint8_t *payload, uint32_t payload_length,
                                                    uint32_t index) {
    const uint32_t count = AvrcpMetadataFragmentCount(payload_length);
    if (payload == nullptr || payload_length < AVRCP_METADATA_HEADER_BYTES || index >= count) return nullptr;
    const uint32_t parameters = payload_length - AVRCP_METADATA_HEADER_BYTES;
    const uint32_t offset = index * AVRCP_FRAGMENT_PARAMETER_BYTES;
    // Every fragment but the last is full. The index check above keeps the offset within the
    // parameters, so the subtraction cannot wrap.
    const uint32_t n =
        parameters - offset < AVRCP_FRAGMENT_PARAMETER_BYTES ? parameters - offset : AVRCP_FRAGMENT_PARAMETER_BYTES;
    AVRCP_DATA_T *h = holder(AVRCP_METADATA_HEADER_BYTES + n);
    // Every fragment repeats the whole header, so the peer sees the PDU each time; packet type and
    // length are then overwritten.
    memcpy(h->data, payload, AVRCP_METADATA_HEADER_BYTES);
    uint8_t type = AVRCP_PACKET_SINGLE;
    if (count > 1) type = index == 0 ? AVRCP_PACKET_START : index + 1 == count ? AVRCP_PACKET_END : AVRCP_PACKET_CONTINUE;
    h->data[5] = type;
    // Each packet declares its own parameter bytes, as the peer's reassembly
    // expects.
    put16(h->data + 6, n);
    memcpy(h->data + AVRCP_METADATA_HEADER_BYTES, payload + AVRCP_METADATA_HEADER_BYTES + offset, n);
    return h;
}

// Returns the whole message once it is complete and null data until then. A single packet is
// handed back as a pointer into the caller's buffer with owned 0; a message joined from fragments
// is a heap copy with owned 1 that the caller frees.
extern "C" AVRCP_REASSEMBLED_T AvrcpMetadataReassemble(const uint8_t *parameters, uint8_t packet_type,
                                                       uint16_t parameter_length, uint32_t available) {
    // A packet is read for what it really holds: peers declare either the
    // packet's own bytes or the whole message's in each fragment.
    const uint32_t n = parameters == nullptr ? 0 : parameter_length < available ? parameter_length : available;
    AVRCP_REASSEMBLED_T none = {nullptr, 0, 0};
    Reassembly &s = g_reassembly;
    // Only the low two bits carry the packet type; the value left for the default case is the end
    // packet.
    switch (packet_type & 3) {
    case AVRCP_PACKET_SINGLE:
        s.discard();
        return {parameters, n, 0};
    case AVRCP_PACKET_START:
        // A new message ends an unfinished one; dropping both lost the next
        // track's title.
        s.discard();
        // A start too large for the cap leaves phase 0, so the fragments that follow it are
        // dropped as well.
        if (!s.append(parameters, n)) return none;
        s.phase = 1;
        return none;
    case AVRCP_PACKET_CONTINUE:
        // A fragment without a start, or one that passes the cap, drops the whole message, because
        // a gap would garble it.
        if (s.phase == 0 || !s.append(parameters, n)) {
            s.discard();
            return none;
        }
        s.phase = 2;
        return none;
    default: {
        // An end that completes nothing but an empty message also gives null, so non-null data
        // always has a length here.
        if (s.phase == 0 || !s.append(parameters, n) || s.message.empty()) {
            s.discard();
            return none;
        }
        const auto length = static_cast<uint32_t>(s.message.size());
        // Copied out before the buffer is discarded, which would free the bytes.
        auto *out = static_cast<uint8_t *>(pmemdup(s.message.data(), length));
        s.discard();
        return {out, length, 1};
    }
    }
}

extern "C" void AvrcpMetadataReassemblyReset(void) { g_reassembly.discard(); }

// Decodes the parameters of one notification without header or reassembly. A structure cut short
// is freed and null returned, so callers never see partly read values.
extern "C" AVRCP_NOTIFICATION_T *AvrcpNotificationParse(const uint8_t *parameters, uint32_t length) {
    Reader r(parameters, length);
    AVRCP_NOTIFICATION_T *d = read_notification(r);
    if (r.ok()) return d;
    AvrcpMetadataFree(AVRCP_PDU_REGISTER_NOTIFICATION, 0, d);
    return nullptr;
}

// A null result needs the PDU beside it: 0 means the frame was too short or no message is complete
// yet, while another value names a PDU that was rejected, failed to decode or has no decoded form.
extern "C" void *AvrcpMetadataParse(const AVRCP_FRAME_IND_T *ind, uint8_t is_command, uint8_t *pdu) {
    *pdu = 0;
    // Five bytes are needed to read the PDU; the full header is checked separately below, so a
    // short frame still reports its PDU.
    if (ind == nullptr || ind->operands == nullptr || ind->operand_length < 5) return nullptr;
    const uint8_t *op = ind->operands;
    *pdu = op[4];
    if (memcmp(op + 1, kCompany, sizeof kCompany) != 0) return nullptr;
    // A rejection carries no parameters of the PDU's usual form, so it is not decoded and does not
    // touch the reassembly.
    if (!is_command && ind->code == AVRCP_RSP_REJECTED) return nullptr;
    if (ind->operand_length < AVRCP_METADATA_HEADER_BYTES) return nullptr;
    const AVRCP_REASSEMBLED_T whole =
        AvrcpMetadataReassemble(op + AVRCP_METADATA_HEADER_BYTES, op[5], static_cast<uint16_t>(op[6] << 8 | op[7]),
                                ind->operand_length - AVRCP_METADATA_HEADER_BYTES);
    // A fragment was stored or dropped. Clearing the PDU keeps the caller from taking it for an
    // answer.
    if (whole.data == nullptr && (op[5] & 3) != AVRCP_PACKET_SINGLE) {
        *pdu = 0;
        return nullptr;
    }
    Reader r(whole.data, whole.length);
    void *decoded = decode(*pdu, is_command != 0, r);
    // The decoded structure holds copies only, so the joined message can go now; a single packet
    // still belongs to the frame.
    if (whole.owned) pfree(const_cast<uint8_t *>(whole.data));
    // One check covers all reads of the decoder, since a failed reader stays failed.
    if (decoded != nullptr && !r.ok()) {
        AvrcpMetadataFree(*pdu, is_command, decoded);
        return nullptr;
    }
    return decoded;
}

// Has to mirror decode: pdu and is_command choose the structure type, so they must be the values
// used when parsing. Types without inner arrays fall to the default case, and the structure itself
// is freed last because its pointers are read first.
extern "C" void AvrcpMetadataFree(uint8_t pdu, uint8_t is_command, void *decoded) {
    if (decoded == nullptr) return;
    if (is_command) {
        switch (pdu) {
        case AVRCP_PDU_GET_CURRENT_SETTING_VALUES:
        case AVRCP_PDU_SETTING_ATTRIBUTE_TEXTS: pfree(static_cast<AVRCP_BYTE_LIST_T *>(decoded)->items); break;
        case AVRCP_PDU_SET_SETTING_VALUES: {
            auto *d = static_cast<AVRCP_SETTING_PAIRS_T *>(decoded);
            pfree(d->attributes);
            pfree(d->values);
            break;
        }
        case AVRCP_PDU_SETTING_VALUE_TEXTS: pfree(static_cast<AVRCP_VALUE_LIST_T *>(decoded)->values); break;
        case AVRCP_PDU_INFORM_CHARACTER_SET: pfree(static_cast<AVRCP_CHARSETS_T *>(decoded)->charsets); break;
        case AVRCP_PDU_GET_ELEMENT_ATTRIBUTES:
            pfree(static_cast<AVRCP_ELEMENT_ATTRIBUTES_CMD_T *>(decoded)->attribute_ids);
            break;
        default: break;
        }
        pfree(decoded);
        return;
    }
    switch (pdu) {
    case AVRCP_PDU_GET_CAPABILITIES: pfree(static_cast<AVRCP_CAPABILITIES_T *>(decoded)->capabilities); break;
    case AVRCP_PDU_LIST_SETTING_ATTRIBUTES:
    case AVRCP_PDU_LIST_SETTING_VALUES: pfree(static_cast<AVRCP_BYTE_LIST_T *>(decoded)->items); break;
    case AVRCP_PDU_GET_CURRENT_SETTING_VALUES: {
        auto *d = static_cast<AVRCP_SETTING_PAIRS_T *>(decoded);
        pfree(d->attributes);
        pfree(d->values);
        break;
    }
    case AVRCP_PDU_SETTING_ATTRIBUTE_TEXTS:
    case AVRCP_PDU_SETTING_VALUE_TEXTS: {
        auto *d = static_cast<AVRCP_SETTING_TEXTS_T *>(decoded);
        // Comes before the final free, as it needs both the array and the count stored in the
        // structure.
        free_texts(d->texts, d->n);
        pfree(d->ids);
        pfree(d->charsets);
        pfree(d->lengths);
        break;
    }
    case AVRCP_PDU_GET_ELEMENT_ATTRIBUTES: {
        auto *d = static_cast<AVRCP_ELEMENT_ATTRIBUTES_T *>(decoded);
        free_texts(d->values, d->n);
        pfree(d->attribute_ids);
        pfree(d->charsets);
        pfree(d->lengths);
        break;
    }
    case AVRCP_PDU_REGISTER_NOTIFICATION: {
        auto *d = static_cast<AVRCP_NOTIFICATION_T *>(decoded);
        pfree(d->attributes);
        pfree(d->values);
        break;
    }
    default: break;
    }
    pfree(decoded);
}
