/*
 * Appends a file to the caller's string in 8192-byte pieces; a failed open leaves the string
 * unchanged.
 */
#include "FileBytes.h"

#include <cstdio>

bool ReadWholeFile(const char* path, std::string& bytes)
{
    FILE* file = path ? std::fopen(path, "rb") : nullptr;
    if (!file) return false;
    bytes.clear();
    char chunk[8192];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.append(chunk, got);
    std::fclose(file);
    return true;
}
