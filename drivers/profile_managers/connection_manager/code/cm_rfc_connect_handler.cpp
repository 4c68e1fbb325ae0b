// Outgoing RFCOMM connections of the connection manager: server channels,
// the start / PN / establish sequence, multiplexer reuse, cancel and the
// reconnect decision.
#include "cm_dispatch.h"
#include "cm_rfc.h"

namespace {

constexpr CmHandlerRow kRequestRows[] = {
    {0xFFFF, nullptr},
};

constexpr CmHandlerRow kRfcUpRows[] = {
    {0xFFFF, nullptr},
};

}  // namespace

extern "C" CmHandlerRows cmRfcConnRequestRows(void) { return CmHandlerRows{kRequestRows, 0}; }

extern "C" CmHandlerRows cmRfcConnRfcUpRows(void) { return CmHandlerRows{kRfcUpRows, 0}; }
