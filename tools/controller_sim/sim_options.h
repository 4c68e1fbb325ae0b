#pragma once
// Command-line values of the simulator programs: the whole text must be the number.

#include <stdlib.h>

namespace sim {

inline bool parse_unsigned(const char *text, unsigned *out)
{
    char *end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    if (end == text || *end != '\0' || v > 1000000000ul)
        return false;
    *out = (unsigned)v;
    return true;
}

inline bool parse_seconds(const char *text, double *out)
{
    char *end = nullptr;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || v < 0)
        return false;
    *out = v;
    return true;
}

}  // namespace sim
