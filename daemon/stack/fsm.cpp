/*
 * Feeds one event through a packed transition table and carries on with whatever event each action
 * returns, so a whole chain of steps finishes within one call.
 */
#include "fsm.h"

static_assert(sizeof(FsmTransition) == 3, "transitions are packed byte triples");

extern "C" uint8_t fsm_run(const FsmDefinition *definition, uint8_t *state_ref, uint16_t event,
                           void *arg1, void *arg2) {
    while (event != FSM_NO_EVENT) {
        uint8_t state = *state_ref;
        const FsmTransition *t = definition->states[state];
        const FsmTransition *end = definition->states[state + 1];
        while (t < end && t->event != static_cast<uint8_t>(event)) {
            ++t;
        }
        if (t == end) {
            // Steps already taken stand: earlier state changes and action effects are not rolled
            // back.
            return 0;
        }
        // The action already sees the new state.
        *state_ref = t->next_state;
        if (t->action == FSM_NO_ACTION) {
            event = FSM_NO_EVENT;
        } else {
            event = definition->actions[t->action](arg1, arg2);
        }
    }
    return 1;
}
