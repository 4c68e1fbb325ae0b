#pragma once
// Table-driven state-machine engine. A machine is a constant definition; the
// current state lives in the owner's record.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FSM_NO_ACTION ((uint8_t)'?')
#define FSM_NO_EVENT ((uint16_t)0xFFFF)

typedef struct FsmTransition {
    uint8_t event;
    uint8_t action;  // index into actions, or FSM_NO_ACTION
    uint8_t next_state;
} FsmTransition;

// Returns the next event, or FSM_NO_EVENT.
typedef uint16_t (*FsmAction)(void *arg1, void *arg2);

typedef struct FsmDefinition {
    // n + 1 pointers into one packed transition table: state s owns
    // states[s] up to states[s + 1].
    const FsmTransition *const *states;
    const FsmAction *actions;
} FsmDefinition;

// 1 when the event and every follow-up event were taken, 0 when a state had
// no transition for one.
uint8_t fsm_run(const FsmDefinition *definition, uint8_t *state_ref, uint16_t event, void *arg1,
                void *arg2);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <stddef.h>
// State pointers of one packed transition table in which state s owns
// counts[s] rows, for FsmDefinition::states.
template <size_t N>
struct FsmStates {
    const FsmTransition *p[N + 1];
};
template <size_t N>
constexpr FsmStates<N> fsm_states(const FsmTransition *rows, const uint8_t (&counts)[N]) {
    FsmStates<N> s{};
    size_t at = 0;
    for (size_t i = 0; i < N; ++i) {
        s.p[i] = rows + at;
        at += counts[i];
    }
    s.p[N] = rows + at;
    return s;
}
#endif
