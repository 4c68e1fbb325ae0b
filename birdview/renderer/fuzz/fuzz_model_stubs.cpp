// File reads of the model loaders, reduced for fuzzing: only the
// in-memory loaders are driven.
#include "EncryptedFileReader.h"
#include "FileBytes.h"

bool ReadWholeFile(const char*, std::string&)
{
    return false;
}

int EncryptedFileReader::ReadEncryptedFile(const char*, uint8_t*, unsigned)
{
    return -1;
}
