// The filter chain: building it from the role's list, the state walk of
// every filter, the codec filter's configuration questions, the sink
// terminator and the source transmitter.
#include <string.h>

#include "a2dp_instance.h"
#include "trelk_log.h"

namespace {

// Builds the chain of media filters for the instance's role, moves it through its states and feeds
// it packets. filtersBuild has to come first, since the other walks go by the chain_length it
// sets. filtersRun then takes the filters one state step at a time in chain order, and
// filtersProcess gives a packet to the first filter, with filterPassOn as the way on to the next.
// State lives in the shared global descriptors, while each filter's instance pointer sits in the
// slot with the same index. Configuration questions go to the first encoder or decoder only.
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, __VA_ARGS__)

// For filters that keep no data of their own: the slot stays null and 1 reports success.
uint8_t pass_init(void **slot, AV_FILTER_T *) {
    *slot = nullptr;
    return 1;
}
uint8_t pass_op(void **) { return 1; }
// An empty answer: null together with length 0. The filters using it have kind FILTER_ANY, so
// codec_filter passes them over and filtersGetConfig and filtersGetCaps do not end up here.
uint8_t *no_block(void **, uint8_t *length) {
    *length = 0;
    return nullptr;
}
// Here 0 means accepted, unlike the state operations, where 0 is failure: set_config returns an
// error code.
uint8_t accept_config(void **, const uint8_t *, uint8_t) { return 0; }
uint8_t *no_remote_config(void **, const uint8_t *, uint16_t, uint8_t *length) {
    *length = 0;
    return nullptr;
}
void ignore_level(void **, uint16_t) {}
void spare() {}
// Takes ownership of the text and frees it unread, so the caller must not use it afterwards.
uint8_t free_setup(void **, uint8_t, char *text) {
    pfree(text);
    return 0;
}

// The end of the sink chain: an owned packet is freed, a borrowed one stays with the caller. Null
// data, as filtersInterrupt sends, returns 1 without any work.
uint8_t terminator_process(uint8_t, A2DP_INSTANCE_T *, uint8_t owns_data, uint8_t *data, uint16_t) {
    if (data == nullptr) {
        return 1;
    }
    if (owns_data) {
        pfree(data);
    }
    return 0;
}

// One stream's data request for a packet the encoder filled behind its
// 12 header bytes.
void transmit(A2DP_INSTANCE_T *inst, const A2DP_CONN_T *conn, uint8_t *packet, uint16_t length) {
    // Payload type and timestamp come from the instance, so two streams served by one
    // transmitter_process call carry the same values; only the stream handle differs.
    a2dp_post(AvStreamDataReqBuild(conn->stream_handle, 0, 0, inst->rtp_payload_type, inst->rtp_timestamp, length,
                                   packet));
}

// Sends one packet to each streaming connection, with a separate buffer for each request. With
// both streaming, the first gets a copy and the second the original; with one streaming, it gets
// the original.
uint8_t transmitter_process(uint8_t, A2DP_INSTANCE_T *inst, uint8_t owns_data, uint8_t *data, uint16_t length) {
    if (data == nullptr) {
        return 1;
    }
    A2DP_CONN_T *first = &inst->conns[0];
    A2DP_CONN_T *second = &inst->conns[1];
    const bool first_streams = first->state == A2DP_ST_STREAMING;
    const bool second_streams = second->state == A2DP_ST_STREAMING;
    uint8_t *original = data;
    // A buffer goes away with its request and is not freed here afterwards. Borrowed data is
    // therefore duplicated first, so that the caller's buffer stays its own.
    if (!owns_data) {
        original = static_cast<uint8_t *>(sched_alloc(length));
        memcpy(original, data, length);
    }
    if (first_streams) {
        if (second_streams) {
            // The copy is made before either request is posted, while the original is still ours
            // to read.
            uint8_t *copy = static_cast<uint8_t *>(sched_alloc(length));
            memcpy(copy, original, length);
            transmit(inst, first, copy, length);
        } else {
            transmit(inst, first, original, length);
            return 1;
        }
    }
    if (second_streams) {
        transmit(inst, second, original, length);
        return 1;
    }
    // Neither connection streams, so the packet has no taker and is dropped, including a duplicate
    // made above.
    pfree(original);
    return 0;
}

// The entries are positional and must follow the order of AV_FILTER_OPS_T. Several neighbours
// share one signature, so the compiler would not notice two of them swapped.
const AV_FILTER_OPS_T kTransmitterOps = {pass_init,          pass_op,         pass_op,      pass_op,
                                         pass_op,            pass_op,         transmitter_process,
                                         no_block,           accept_config,   no_block,
                                         no_remote_config,   ignore_level,    spare,
                                         free_setup};
const AV_FILTER_OPS_T kTerminatorOps = {pass_init,         pass_op,       pass_op,      pass_op,
                                        pass_op,           pass_op,       terminator_process,
                                        no_block,          accept_config, no_block,
                                        no_remote_config,  ignore_level,  spare,
                                        free_setup};

// A chain list can only name filters entered here; filtersBuild ends the chain at a name it cannot
// find.
AV_FILTER_T *const kFilters[] = {&av_source_transmitter, &av_sink_terminator, &sbc_encoder_filter,
                                 &sbc_decoder_filter};

AV_FILTER_T *filter_by_name(const char *name) {
    for (AV_FILTER_T *f : kFilters) {
        if (strcmp(f->name, name) == 0) {
            return f;
        }
    }
    return nullptr;
}

// The first filter that encodes or decodes, with its chain position.
AV_FILTER_T *codec_filter(A2DP_INSTANCE_T *inst, uint8_t *index) {
    for (uint8_t i = 0; i < inst->chain_length; i++) {
        // The mask is 0x04 | 0x08 = 0x0C, so a filter that is only FILTER_ANY (0x10) never
        // matches. With no match *index is left alone, and callers test the returned pointer
        // instead.
        if (inst->chain[i] != nullptr && (inst->chain[i]->kind & (FILTER_ENCODER | FILTER_DECODER)) != 0) {
            *index = i;
            return inst->chain[i];
        }
    }
    return nullptr;
}


// Leaves the filter's state as it was and returns false, so run_one can return the result
// directly.
bool transition_error(uint8_t index, uint8_t opcode, const AV_FILTER_T *f) {
    LOGE("%s error: Filter transition error: Index %i, opcode %i, state %i: %s\n", "filtersRun", index, opcode,
         f->state, f->name);
    return false;
}

// The state moves to new_state even when the operation fails. That is why the old state is saved
// first: the error log shows where the step began.
bool call(uint8_t (*op)(void **), void **slot, uint8_t index, uint8_t opcode, AV_FILTER_T *f, uint8_t new_state) {
    const uint8_t state = f->state;
    const uint8_t ok = op(slot);
    f->state = new_state;
    if (!ok) {
        LOGE("%s error: Filter function error: Index %i, opcode %i, state %i: %s\n", "filtersRun", index, opcode,
             state, f->name);
        return false;
    }
    return true;
}

// One filter's step of filtersRun: false stops the walk.
bool run_one(A2DP_INSTANCE_T *inst, uint8_t i, uint8_t opcode) {
    AV_FILTER_T *f = inst->chain[i];
    void **slot = &inst->slots[i];
    const AV_FILTER_OPS_T *ops = f->ops;
    switch (opcode) {
    case FILTER_INIT:
        // A repeated init succeeds without a second instance, but only while the filter is still
        // INITIALISED; an opened or started one is refused below.
        if (f->state == FILTER_INITIALISED) return true;
        if (f->state != FILTER_IDLE) return transition_error(i, opcode, f);
        {
            // Init also takes the descriptor, so it cannot go through call(). The instance it
            // leaves in the slot is copied to the descriptor as well.
            const uint8_t ok = ops->init(slot, f);
            f->instance = *slot;
            f->state = FILTER_INITIALISED;
            if (!ok) {
                LOGE("%s error: Filter function error: Index %i, opcode %i, state %i: %s\n", "filtersRun", i,
                     opcode, FILTER_IDLE, f->name);
                return false;
            }
        }
        return true;
    case FILTER_DEINIT:
        if (f->state == FILTER_IDLE) return true;
        // An opened or started filter is refused, so FILTER_CLOSE has to run before FILTER_DEINIT.
        if (f->state != FILTER_INITIALISED) return transition_error(i, opcode, f);
        return call(ops->deinit, slot, i, opcode, f, FILTER_IDLE);
    case FILTER_OPEN:
        // Opening an already open filter runs the operation again instead of returning early;
        // start_ind and reconfigure_ind both ask for this. A started filter is refused.
        if (f->state != FILTER_INITIALISED && f->state != FILTER_OPENED) return transition_error(i, opcode, f);
        return call(ops->open, slot, i, opcode, f, FILTER_OPENED);
    case FILTER_CLOSE:
        if (f->state == FILTER_INITIALISED) return true;
        if (f->state == FILTER_IDLE) return transition_error(i, opcode, f);
        // A started filter is stopped first, so close takes it from 3 to 2 to 1. If the stop
        // fails, close is not called.
        if (f->state == FILTER_STARTED && !call(ops->stop, slot, i, FILTER_STOP, f, FILTER_OPENED)) return false;
        return call(ops->close, slot, i, opcode, f, FILTER_INITIALISED);
    case FILTER_START:
        if (f->state == FILTER_STARTED) return true;
        if (f->state != FILTER_OPENED) return transition_error(i, opcode, f);
        return call(ops->start, slot, i, opcode, f, FILTER_STARTED);
    case FILTER_STOP:
        if (f->state == FILTER_OPENED) return true;
        if (f->state != FILTER_STARTED) return transition_error(i, opcode, f);
        return call(ops->stop, slot, i, opcode, f, FILTER_OPENED);
    default:
        return false;
    }
}

}  // namespace

// The names must match the chain lists below to the letter, since filter_by_name compares them
// with strcmp.
AV_FILTER_T av_source_transmitter = {"ZRT AV2 source transmitter", FILTER_ANY, {0xFF, 0xFF}, 0, nullptr,
                                     &kTransmitterOps};
AV_FILTER_T av_sink_terminator = {"zrt_sink_terminator", FILTER_ANY, {0xFF, 0xFF}, 0, nullptr, &kTerminatorOps};

// Names stand in the order the data flows, and the closing null ends the walk in filtersBuild.
const char *const a2dp_sink_chain[] = {"zrt_sbc_decoder", "zrt_sink_terminator", nullptr};
const char *const a2dp_source_chain[] = {"ZRT SBC encoder", "ZRT AV2 source transmitter", nullptr};

void filtersBuild(A2DP_INSTANCE_T *inst) {
    // Only the pointers are cleared, nothing is freed, so a chain with live instances must go
    // through filtersKill first.
    memset(inst->chain, 0, sizeof inst->chain);
    memset(inst->slots, 0, sizeof inst->slots);
    const char *const *list = inst->role == 1 ? inst->source_list : inst->sink_list;
    uint8_t n = 0;
    // The bound is tested before list[n] is read. A null list gives an empty chain, and an unknown
    // name cuts the chain off before it.
    while (list != nullptr && n < A2DP_MAX_FILTERS && list[n] != nullptr) {
        inst->chain[n] = filter_by_name(list[n]);
        if (inst->chain[n] == nullptr) {
            break;
        }
        n++;
    }
    inst->chain_length = n;
    filtersCheck(inst);
}

// Each of the four roles may occur once in a chain. Two encoders fail: seen is 0x04 after the
// first, and 0x04 & 0x04 is not zero at the second. FILTER_ANY is masked out and may repeat.
uint8_t filtersCheck(A2DP_INSTANCE_T *inst) {
    uint8_t seen = 0;
    for (uint8_t i = 0; i < inst->chain_length; i++) {
        const uint8_t flags = inst->chain[i]->kind & (FILTER_PRODUCER | FILTER_CONSUMER | FILTER_ENCODER | FILTER_DECODER);
        if ((seen & flags) != 0) {
            LOGE("%s Multiple producers/consumers/encoders/decoders detected!\n", "filtersCheck");
            return 0;
        }
        seen |= flags;
    }
    return 1;
}

uint8_t filtersRun(A2DP_INSTANCE_T *inst, uint8_t opcode) {
    // A source has one chain for both connections, and transmitter_process does the fan-out, so
    // only connection 0 drives the states. inst->current must be set before the call.
    if (inst->role == 1 && inst->current != 0) {
        LOGI("%s Skipping filter run for second connection\n", "filtersRun");
        return 1;
    }
    if (opcode > FILTER_STOP) {
        LOGE("%s error: Invalid opcode to filter helper\n", "filtersRun");
        return 0;
    }
    // The walk stops at the first failure and does not roll back: filters before it keep their new
    // state.
    for (uint8_t i = 0; i < inst->chain_length; i++) {
        if (!run_one(inst, i, opcode)) {
            return 0;
        }
    }
    return 1;
}

// Unlike filtersRun, this ignores the operations' results and the current connection, so the walk
// reaches the whole chain. The three tests are not exclusive: a started filter falls through all
// of them, 3 to 2 to 1 to 0.
void filtersKill(A2DP_INSTANCE_T *inst) {
    LOGI("%s Deinitialising filters...\n", "filtersKill");
    for (uint8_t i = 0; i < inst->chain_length; i++) {
        AV_FILTER_T *f = inst->chain[i];
        void **slot = &inst->slots[i];
        if (f->state == FILTER_STARTED) {
            f->ops->stop(slot);
            f->state = FILTER_OPENED;
        }
        if (f->state == FILTER_OPENED) {
            f->ops->close(slot);
            f->state = FILTER_INITIALISED;
        }
        if (f->state == FILTER_INITIALISED) {
            f->ops->deinit(slot);
            f->state = FILTER_IDLE;
        }
        f->instance = nullptr;
    }
}

// The caller owns the returned block and frees it with pfree, as get_configuration_ind does.
uint8_t *filtersGetConfig(A2DP_INSTANCE_T *inst, uint8_t *length) {
    uint8_t i = 0;
    AV_FILTER_T *f = codec_filter(inst, &i);
    if (f == nullptr) {
        LOGE("%s Did not find a codec filter that supports 'get configuration'\n", "filtersGetConfig");
        *length = 0;
        return nullptr;
    }
    return f->ops->get_config(&inst->slots[i], length);
}

// Returns 0 when accepted, otherwise an AVDTP error code that the acceptor can put in its reject.
// The element starts at its category byte, not at the codec data.
uint8_t filtersSetConfig(A2DP_INSTANCE_T *inst, const uint8_t *element, uint8_t flags) {
    uint8_t i = 0;
    AV_FILTER_T *f = codec_filter(inst, &i);
    if (f == nullptr) {
        LOGE("%s Did not find a codec filter that supports 'set configuration'\n", "filtersSetConfig");
        return AV_INVALID_CODEC_TYPE;
    }
    return f->ops->set_config(&inst->slots[i], element, flags);
}

uint8_t *filtersGetCaps(A2DP_INSTANCE_T *inst, uint8_t *length) {
    uint8_t i = 0;
    AV_FILTER_T *f = codec_filter(inst, &i);
    if (f == nullptr) {
        LOGE("%s Did not find a codec filter that supports 'get capabilities'\n", "filtersGetCaps");
        *length = 0;
        return nullptr;
    }
    return f->ops->get_caps(&inst->slots[i], length);
}

uint8_t *filtersRemoteCaps(A2DP_INSTANCE_T *inst, const uint8_t *element, uint16_t element_length,
                           uint8_t *length) {
    uint8_t i = 0;
    AV_FILTER_T *f = codec_filter(inst, &i);
    if (f == nullptr) {
        LOGE("%s Did not find a codec filter that supports 'remote configuration'\n", "filtersRemoteCaps");
        *length = 0;
        return nullptr;
    }
    return f->ops->remote_caps(&inst->slots[i], element, element_length, length);
}

// Goes to the whole chain, not just the codec; filters with no use for the level fill the entry
// with ignore_level, as it is called without a null test.
void filtersBufferLevel(A2DP_INSTANCE_T *inst, uint16_t level) {
    for (uint8_t i = 0; i < inst->chain_length; i++) {
        inst->chain[i]->ops->buffer_level(&inst->slots[i], level);
    }
}

// Takes ownership of data in either case: an empty chain frees it here, otherwise owns_data is 1
// and the duty moves to the first filter.
uint8_t filtersProcess(A2DP_INSTANCE_T *inst, uint8_t *data, uint16_t length) {
    if (inst->chain_length == 0) {
        pfree(data);
        return 0;
    }
    return inst->chain[0]->ops->process(0, inst, 1, data, length);
}

// The index is the calling filter's own position. In a chain of two, index 1 gives next 2, which
// is past the end, so an owned packet is freed there.
uint8_t filterPassOn(uint8_t index, A2DP_INSTANCE_T *chain, uint8_t owns_data, uint8_t *data, uint16_t length) {
    const uint8_t next = static_cast<uint8_t>(index + 1);
    if (next >= chain->chain_length) {
        if (owns_data) {
            pfree(data);
        }
        return 1;
    }
    return chain->chain[next]->ops->process(next, chain, owns_data, data, length);
}

void filtersInterrupt(void) {
    A2DP_INSTANCE_T *inst = a2dp_instance;
    if (inst == nullptr || inst->chain_length == 0) {
        return;
    }
    // Process operations must cope with null data because of this call; nothing is owned, so
    // owns_data is 0.
    inst->chain[0]->ops->process(0, inst, 0, nullptr, 0);
}
