#pragma once
// Where the AVM library's files live and how they are written. Every path
// goes through root_path, so a test or the demo can move the device's
// "/sdcard" and files directory under a folder of its own.

#include <android/log.h>

#include <stddef.h>

#include <string>

#define AVM_LOG_TAG "KESTROVA"
#define AVM_LOGI(...) __android_log_print(ANDROID_LOG_INFO, AVM_LOG_TAG, __VA_ARGS__)
#define AVM_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, AVM_LOG_TAG, __VA_ARGS__)

// filesPath of the state block followed by suffix; empty without a block.
std::string AvmFilesPath(const char* suffix);
// A fixed device path such as "/sdcard/avm/params.bin".
std::string AvmDevicePath(const char* fixedPath);

bool AvmFileExists(const std::string& path);

struct AvmFileBlock {
    const void* data;
    size_t size;
};
// Writes the blocks to a temporary file beside path and renames it over path,
// so a reader never sees half a file and a failed write keeps the old one.
bool AvmWriteFileAtomic(const std::string& path, const AvmFileBlock* blocks, size_t count);
