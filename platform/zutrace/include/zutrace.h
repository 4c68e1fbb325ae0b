#pragma once
// The platform trace service: trace ids per thread, begun, set, cleared and
// split into spans.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Word 0: bit 0 valid, bits 1 to 3 the service's flags, bits 4 to 63 the
// chain id. Word 1: the service's span data.
typedef struct TraceId {
    uint64_t words[2];
} TraceId;

// A new trace with a chain of its own (not made current).
TraceId ZuViewZuTraceBegin(const char* name, int flags);
// The calling thread's current trace.
void ZuViewZuTraceSetId(const TraceId* id);
void ZuViewZuTraceClearId(void);
TraceId ZuViewZuTraceGetId(void);
// A new span of the current trace; invalid when the thread has none.
TraceId ZuViewZuTraceCreateSpan(void);

#ifdef __cplusplus
}
#endif
