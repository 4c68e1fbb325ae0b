/*
 * Puts the value of HEADUNIT_ROOT, read again on each call, in front of a fixed path; the C form
 * copies that result into the caller's buffer.
 */
#include <platform/root_path.h>

#include <stdlib.h>
#include <string.h>

std::string root_path(const char* fixed_path) {
    const char* root = getenv("HEADUNIT_ROOT");
    std::string out = (root != nullptr) ? root : "";
    // A root of "/" becomes empty and leaves paths unchanged.
    while (!out.empty() && out.back() == '/') {
        out.pop_back();
    }
    out += fixed_path;
    return out;
}

extern "C" char* root_path_c(const char* fixed_path, char* out, size_t cap) {
    std::string p = root_path(fixed_path);
    // size() leaves out the NUL: the 14 characters of "/tmp/r/dev/kvt" need a cap of 15.
    if (cap == 0 || p.size() >= cap) {
        return nullptr;
    }
    memcpy(out, p.c_str(), p.size() + 1);
    return out;
}
