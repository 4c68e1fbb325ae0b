#pragma once
// Reader of enciphered data files (scene scripts, shaders, car models).
// A file is cut into 1024-byte chunks; a chunk is enciphered when the file
// is shorter than 32768 bytes or its number is a multiple of 32, and then
// each whole 16-byte block holds AES-128(DataFileKey1, AES-128(DataFileKey2,
// plain)). The bytes after the last whole block of a chunk stay plain.
//
// The keys are not part of the program: the deployment hands them over
// (SetDataFileKeys, or a key file read by LoadDataFileKeys) before the first
// enciphered file is read.

#include <cstdint>

#include <lua.hpp>

class LuaContext;

class EncryptedFileReader {
public:
    static constexpr int kKeySize = 16;
    static constexpr int kChunkSize = 1024;
    static constexpr int kLargeFile = 32768;
    static constexpr int kLargeFileStride = 32;

    static void SetDataFileKeys(const uint8_t key1[kKeySize], const uint8_t key2[kKeySize]);
    // Key file: lines "DataFileKey1=<32 hex digits>" and
    // "DataFileKey2=<32 hex digits>". False (logged, keys unchanged) when
    // the file or either key is missing or malformed.
    static bool LoadDataFileKeys(const char* path);
    static void ClearDataFileKeys();
    static bool HasDataFileKeys();

    // Reads path into buffer (size bytes) and deciphers it in place.
    // Returns the file's length, or -1 (logged) when the keys are not set,
    // the file cannot be opened or read, or it is larger than size; the
    // buffer is then left untouched or partly filled.
    static int ReadEncryptedFile(const char* path, uint8_t* buffer, unsigned size);

    // Writes a deciphered copy of source to destination, padded with zero
    // bytes to a multiple of 16. False when source cannot be read (nothing
    // is written) or destination cannot be created.
    static bool DecryptFile(const char* source, const char* destination);

    // Adds ReadEncryptFile and DecryptFile to the script table RenderFrame.
    static void RegisterToScript(LuaContext* context);
    static int m_moduleIndex;

private:
    // RenderFrame:ReadEncryptFile(path, buffer, size): buffer must be a full
    // user data of at least size bytes; returns the length read, or
    // nothing on failure.
    static int ScriptReadEncryptFile(lua_State* state);
    // RenderFrame:DecryptFile(source, destination)
    static int ScriptDecryptFile(lua_State* state);
};
