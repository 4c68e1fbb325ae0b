/*
 * Keeps one current trace id per thread and draws new ids from counters shared by the whole
 * process. Beginning a trace only returns its id; a thread must set it before it can split spans
 * from it.
 */
#include <zutrace.h>

#include <atomic>
#include <chrono>

namespace {

constexpr uint64_t kValid = 1;
constexpr int kChainShift = 4;

thread_local TraceId t_current{};
std::atomic<uint64_t> g_nextChain{0};
std::atomic<uint64_t> g_nextSpan{1};

uint64_t NewChain() {
    // Chains of two processes should not meet: start from the clock.
    static const uint64_t base =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) & 0xFFFFFFFFFFull;
    // Keeping 60 bits means the later shift by 4 loses none of the chain id.
    return (base + g_nextChain.fetch_add(1) + 1) & 0x0FFFFFFFFFFFFFFFull;
}

}  // namespace

extern "C" TraceId ZuViewZuTraceBegin(const char*, int flags) {
    TraceId id{};
    // Flags of 5 give low bits 1011: 101 above the valid bit.
    id.words[0] = (NewChain() << kChainShift) | (static_cast<uint64_t>(flags & 0x7) << 1) | kValid;
    id.words[1] = g_nextSpan.fetch_add(1);
    return id;
}

extern "C" void ZuViewZuTraceSetId(const TraceId* id) {
    if (id != nullptr) t_current = *id;
}

extern "C" void ZuViewZuTraceClearId(void) { t_current = TraceId{}; }

extern "C" TraceId ZuViewZuTraceGetId(void) { return t_current; }

extern "C" TraceId ZuViewZuTraceCreateSpan(void) {
    if ((t_current.words[0] & kValid) == 0) return TraceId{};
    TraceId span = t_current;
    // Word 0 stays, so the span belongs to the same chain; the thread's current id does not
    // change.
    span.words[1] = g_nextSpan.fetch_add(1);
    return span;
}
