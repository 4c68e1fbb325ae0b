#pragma once
// Every fixed path of the system goes through here: HEADUNIT_ROOT (empty by
// default) is put in front of it, so tests and the demo run under a folder.

#include <stddef.h>

#ifdef __cplusplus
#include <string>

// "/dev/kvt" -> "$HEADUNIT_ROOT/dev/kvt"
std::string root_path(const char* fixed_path);

extern "C" {
#endif

// C form: writes the prefixed path into out (capacity cap, always NUL-ended).
// Returns out, or NULL when it does not fit.
char* root_path_c(const char* fixed_path, char* out, size_t cap);

#ifdef __cplusplus
}
#endif
