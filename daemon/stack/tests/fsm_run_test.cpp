/*
 * Drives fsm_run over a small two-state table and checks the returned state, the state left in the
 * machine and the log of actions. An action returns its follow-up event, so one call can run
 * several transitions.
 */
#include <gtest/gtest.h>

#include <string>

#include "fsm.h"

namespace {

struct Machine {
    uint8_t state;
    std::string log;
};

int g_arg2_marker;

// Each action logs its name and the state it sees.
template <char Name, uint16_t Next>
uint16_t act(void *arg1, void *arg2) {
    auto *m = static_cast<Machine *>(arg1);
    EXPECT_EQ(arg2, &g_arg2_marker);
    m->log += std::string(1, Name) + "@" + std::to_string(m->state) + " ";
    return Next;
}

// The third action returns event 9, which no row lists.
const FsmAction kActions[] = {act<'a', FSM_NO_EVENT>, act<'b', 1>, act<'c', 9>};

// Each row holds an event, an index into kActions and the next state.
const FsmTransition kTable[] = {
    // state 0
    {1, 0, 1},
    {2, FSM_NO_ACTION, 1},
    // state 1
    {3, 1, 0},
    {5, 2, 0},
    {3, 0, 1},  // shadowed: the first match wins
};
// The rows of state s run from kStates[s] up to kStates[s + 1], so two states need a third pointer
// as the end mark.
const FsmTransition *const kStates[] = {&kTable[0], &kTable[2], &kTable[5]};
const FsmDefinition kMachine = {kStates, kActions};

struct FsmCase {
    const char *name;
    uint8_t start;
    uint16_t event;
    uint8_t result;
    uint8_t end;
    const char *log;
};

TEST(FsmRun, runs_transitions_actions_and_follow_up_events_from_the_table) {
    const FsmCase cases[] = {
        {"action_sees_the_new_state", 0, 1, 1, 1, "a@1 "},
        {"no_action_changes_state_only", 0, 2, 1, 1, ""},
        {"unlisted_event_is_ignored", 0, 3, 0, 0, ""},
        {"follow_up_event_runs_in_the_new_state", 1, 3, 1, 1, "b@0 a@1 "},
        {"unknown_follow_up_keeps_the_transition", 1, 5, 0, 0, "c@0 "},
        {"events_compare_as_bytes", 0, 0x0101, 1, 1, "a@1 "},
        {"no_event_does_nothing", 1, FSM_NO_EVENT, 1, 1, ""},
    };
    for (const FsmCase &c : cases) {
        SCOPED_TRACE(c.name);
        Machine m{c.start, ""};
        EXPECT_EQ(fsm_run(&kMachine, &m.state, c.event, &m, &g_arg2_marker), c.result);
        EXPECT_EQ(m.state, c.end);
        EXPECT_EQ(m.log, c.log);
    }
}

}  // namespace
