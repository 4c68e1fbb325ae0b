#pragma once
// A temporary HEADUNIT_ROOT with the key-store folder, for tests that run the
// real stack; kept after a failed test so its files can be looked at.

#include <stdlib.h>

#include <string>

class TestRoot {
public:
    // Makes the folder under TMPDIR and points HEADUNIT_ROOT (and, with log,
    // HEADUNIT_LOG) into it; false when it cannot be made.
    bool make(const char *name, bool log = true) {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name + "_XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) return false;
        path_ = tmpl;
        setenv("HEADUNIT_ROOT", path_.c_str(), 1);
        log_ = log;
        if (log) setenv("HEADUNIT_LOG", (path_ + "/trelk.log").c_str(), 1);
        return system(("mkdir -p " + path_ + "/data/kvt").c_str()) == 0;
    }
    // Unsets the variables it set; the folder goes unless kept. False when it could
    // not be removed.
    bool leave(bool keep) {
        unsetenv("HEADUNIT_ROOT");
        if (log_) unsetenv("HEADUNIT_LOG");
        if (keep || path_.empty()) return true;
        return system(("rm -rf " + path_).c_str()) == 0;
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    bool log_ = false;
};
