#pragma once
// Whole files into memory for the renderer's loaders.

#include <string>

// The file's bytes (binary read); false when it cannot be opened.
bool ReadWholeFile(const char* path, std::string& bytes);
