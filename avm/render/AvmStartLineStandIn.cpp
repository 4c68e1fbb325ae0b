// Stand-ins for the start-line detection (command 93) and the lens-table
// calibration from start lines (94, 1000) until they arrive.

#include "AvmGeometry.h"

#include "AvmFiles.h"

void AvmDebugLL() {
    AVM_LOGI("---------AvmDebugLL: no start-line calibration in this build");
}

int32_t AvmStartlineDetect() {
    AVM_LOGI("---------AvmStartlineDetect: no start-line detection in this build");
    return 0;
}
