#include "sc_app.h"

// Alone in its file: the head-unit event tests keep a copy of their own.
char g_pair_state_char = '0';
