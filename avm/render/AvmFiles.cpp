/*
 * Builds the paths of the library's files, tests for them and replaces them whole. Both path
 * functions end in root_path, and an empty path stands for "no state block yet": the existence
 * test answers false to it and the writer refuses it, so callers may pass a path on unchecked.
 */
#include "AvmFiles.h"

#include "ViewParam.h"

#include <platform/root_path.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

std::string AvmFilesPath(const char* suffix) {
    if (pViewParam == nullptr) {
        return std::string();
    }
    // the host's text may fill the field without a terminator
    std::string dir(pViewParam->filesPath, strnlen(pViewParam->filesPath, sizeof(pViewParam->filesPath)));
    return root_path((dir + suffix).c_str());
}

std::string AvmDevicePath(const char* fixedPath) {
    return root_path(fixedPath);
}

bool AvmFileExists(const std::string& path) {
    return !path.empty() && access(path.c_str(), F_OK) == 0;
}

bool AvmWriteFileAtomic(const std::string& path, const AvmFileBlock* blocks, size_t count) {
    if (path.empty()) {
        return false;
    }
    std::string temp = path + ".tmp";
    FILE* f = fopen(temp.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = true;
    for (size_t i = 0; i < count && ok; i++) {
        // A short write clears ok, which also ends the loop.
        ok = fwrite(blocks[i].data, 1, blocks[i].size, f) == blocks[i].size;
    }
    // The order matters: fflush hands the buffered bytes to the system, fsync pushes them to
    // storage, and only then may the rename expose them. Each call stands left of "&& ok" so that
    // it runs even after a failure; otherwise the file would stay open.
    ok = (fflush(f) == 0) && ok;
    ok = (fsync(fileno(f)) == 0) && ok;
    ok = (fclose(f) == 0) && ok;
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
    }
    if (!ok) {
        unlink(temp.c_str());
    }
    return ok;
}
