#include "service_api.h"

// Alone in its file, so the pair list can be tested without the task.
PbapInst *g_PbapInst = nullptr;
volatile uint8_t g_bBtInitFlag = 0;
