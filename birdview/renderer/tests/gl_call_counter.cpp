/*
 * Builds one counter per GL entry point from the list in the header and defines each entry point
 * here, so a call raises its counter and then goes on to the real function, looked up once and
 * kept. The query functions read the same counters.
 */
#include <GLES3/gl3.h>
#include <dlfcn.h>

#include <cstring>

#include "gl_call_counter.h"

namespace {

// The enum, the name table and the counters share one index, since each is built from the same
// list in the same order.
enum CountedIndex {
#define COUNTED_INDEX(ret, name, params, args) k_##name,
    GL_COUNTED_ENTRY_POINTS(COUNTED_INDEX)
#undef COUNTED_INDEX
    kCounted
};

const char* const kNames[kCounted] = {
#define COUNTED_NAME(ret, name, params, args) #name,
    GL_COUNTED_ENTRY_POINTS(COUNTED_NAME)
#undef COUNTED_NAME
};

int gCalls[kCounted] = {};

}  // namespace

// Each counts, then forwards to the next definition: Mesa's.
#define COUNTED_DEFINE(ret, name, params, args)                                  \
    extern "C" ret name params                                                   \
    {                                                                            \
        using Real = ret(*) params;                                              \
        static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, #name));      \
        ++gCalls[k_##name];                                                      \
        return real args;                                                        \
    }
GL_COUNTED_ENTRY_POINTS(COUNTED_DEFINE)
#undef COUNTED_DEFINE

namespace glcount {

int Calls(const char* name)
{
    for (int i = 0; i < kCounted; ++i)
        if (std::strcmp(kNames[i], name) == 0) return gCalls[i];
    // Minus one marks a name outside the list, so it can't pass for zero calls.
    return -1;
}

int Total()
{
    int total = 0;
    for (int calls : gCalls) total += calls;
    return total;
}

void Reset()
{
    std::memset(gCalls, 0, sizeof gCalls);
}

}  // namespace glcount
