#pragma once
// System properties, read from $HEADUNIT_ROOT/data/property/<name> (one file
// per property, value = content without the trailing newline).

#include <stddef.h>

#ifdef __cplusplus
#include <string>

// Value of the property, or default_value when it is unset, unreadable or
// the name is not a valid property name.
std::string platform_getprop(const char* name, const char* default_value = "");
// The value into *value (empty when unset or the name is invalid); false when
// the property store could not be read at all.
bool platform_getprop_read(const char* name, std::string* value);

extern "C" {
#endif

// C form: copies the value (or default_value, may be NULL for "") into out,
// always NUL-ended and cut to cap-1 bytes. Returns the length written.
size_t platform_getprop_c(const char* name, char* out, size_t cap, const char* default_value);

#ifdef __cplusplus
}
#endif
