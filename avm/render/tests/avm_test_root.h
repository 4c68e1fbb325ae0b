/*
 * Constructing an AvmTestRoot builds a unique temporary directory tree, exports it through the
 * environment and resets the view parameters; destroying it deletes the tree and clears the
 * variable. In between, the helpers take device-style names and resolve them under that directory.
 * The environment belongs to the whole process, so a second live root would redirect the first.
 */
#pragma once
// A fresh device root for one test: HEADUNIT_ROOT points at a new folder with
// "/sdcard/avm" and the files directory, and the state block is zero-filled
// with filesPath set, as Init leaves it before start-up.

#include "ViewParam.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

constexpr const char* kTestFilesPath = "/data/files/";

struct AvmTestRoot {
    std::string dir;

    explicit AvmTestRoot(bool withSdcardAvm = true) {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // literal.
        char tmpl[] = "/tmp/avm_root_XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("HEADUNIT_ROOT", dir.c_str(), 1);
        std::filesystem::create_directories(dir + "/data/files/common");
        if (withSdcardAvm) {
            std::filesystem::create_directories(dir + "/sdcard/avm");
        } else {
            std::filesystem::create_directories(dir + "/sdcard");
        }
        ViewParam* p = AvmAllocViewParam();
        memset(static_cast<void*>(p), 0, sizeof(*p));
        strcpy(p->filesPath, kTestFilesPath);
        p->cameraLayout = 1;
    }
    ~AvmTestRoot() {
        // The error_code overload keeps a failed delete from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        unsetenv("HEADUNIT_ROOT");
    }

    // Plain concatenation: rel needs its leading slash, as in "/sdcard/avm/x".
    std::string path(const std::string& rel) const { return dir + rel; }

    std::vector<unsigned char> read(const std::string& rel) const {
        std::ifstream in(path(rel), std::ios::binary);
        // A file that cannot be opened gives an empty vector, just like an empty file; exists()
        // tells them apart.
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
    }
    void write(const std::string& rel, const std::vector<unsigned char>& bytes) const {
        // Parent folders are created too, so writing under "/sdcard/avm" brings that folder back
        // even after withSdcardAvm = false.
        std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
        std::ofstream out(path(rel), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
    }
    bool exists(const std::string& rel) const { return std::filesystem::exists(path(rel)); }
};
