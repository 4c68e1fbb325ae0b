// Stand-in for the lens-table calibration from start lines (94, 1000) until
// it arrives.

#include "AvmGeometry.h"

#include "AvmFiles.h"

void AvmDebugLL() {
    AVM_LOGI("---------AvmDebugLL: no start-line calibration in this build");
}
