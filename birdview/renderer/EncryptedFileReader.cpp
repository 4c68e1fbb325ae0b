/*
 * Reads enciphered data files into a caller's buffer and undoes the cipher in place, for C++
 * callers and for scripts. Both keys sit in gKeys for the whole process and have to be set before
 * a read; without them ReadEncryptedFile refuses before it opens anything. DecryptFile and the
 * script function for reading both go through ReadEncryptedFile, so the choice of chunks and the
 * order of the two passes live in one place. A failed read comes back as -1 from the reader, false
 * from DecryptFile and no result at all in the script.
 */
#include "EncryptedFileReader.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Aes.h"
#include "LuaContext.h"
#include "RenderFrame.h"

namespace {

struct DataFileKeys {
    bool present = false;
    uint8_t key1[EncryptedFileReader::kKeySize] = {};
    uint8_t key2[EncryptedFileReader::kKeySize] = {};
};
DataFileKeys gKeys;

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "<name>=<32 hex digits>" (spaces around "=" allowed) into key.
bool ParseKeyLine(const std::string& line, const char* name, uint8_t* key)
{
    size_t nameLength = std::strlen(name);
    if (line.compare(0, nameLength, name) != 0) return false;
    size_t at = line.find('=', nameLength);
    // The first character after the name that is no blank must be the "=" itself, so a line for a
    // longer name such as DataFileKey10 does not pass as DataFileKey1.
    if (at == std::string::npos || line.find_first_not_of(" \t", nameLength) != at) return false;
    at = line.find_first_not_of(" \t", at + 1);
    if (at == std::string::npos) return false;
    // Sixteen bytes need 32 digits from here on; with this check the loop can read line[at + 1]
    // without passing the end.
    if (line.size() < at + 2 * EncryptedFileReader::kKeySize) return false;
    for (int i = 0; i < EncryptedFileReader::kKeySize; ++i, at += 2) {
        int high = HexDigit(line[at]);
        int low = HexDigit(line[at + 1]);
        if (high < 0 || low < 0) return false;
        key[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return line.find_first_not_of(" \t\r", at) == std::string::npos;
}

void Report(const char* what, const char* path)
{
    std::printf("EncryptedFileReader: %s %s\n", what, path ? path : "(null)");
    std::fflush(stdout);
}

}  // namespace

int EncryptedFileReader::m_moduleIndex = RenderFrame::RegistModule(EncryptedFileReader::RegisterToScript);

void EncryptedFileReader::SetDataFileKeys(const uint8_t key1[kKeySize], const uint8_t key2[kKeySize])
{
    if (!key1 || !key2) return;
    std::memcpy(gKeys.key1, key1, kKeySize);
    std::memcpy(gKeys.key2, key2, kKeySize);
    gKeys.present = true;
}

bool EncryptedFileReader::LoadDataFileKeys(const char* path)
{
    FILE* file = path ? std::fopen(path, "r") : nullptr;
    if (!file) {
        Report("cannot open key file", path);
        return false;
    }
    // The keys are parsed into locals and stored only once both were found, so a failed load
    // leaves the earlier keys in force.
    uint8_t key1[kKeySize], key2[kKeySize];
    bool have1 = false, have2 = false;
    char text[256];
    while (std::fgets(text, sizeof text, file)) {
        std::string line(text);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // The parse stands left of || so that it runs even when the key was already found; a later
        // well-formed line for the same name replaces the earlier one.
        have1 = ParseKeyLine(line, "DataFileKey1", key1) || have1;
        have2 = ParseKeyLine(line, "DataFileKey2", key2) || have2;
    }
    std::fclose(file);
    if (!have1 || !have2) {
        // never the key text itself
        Report("key file lacks DataFileKey1 or DataFileKey2:", path);
        return false;
    }
    SetDataFileKeys(key1, key2);
    return true;
}

void EncryptedFileReader::ClearDataFileKeys()
{
    // Assigning a fresh struct wipes the key bytes as well as present, so the next read returns
    // -1.
    gKeys = {};
}

bool EncryptedFileReader::HasDataFileKeys()
{
    return gKeys.present;
}

int EncryptedFileReader::ReadEncryptedFile(const char* path, uint8_t* buffer, unsigned size)
{
    if (!gKeys.present) {
        Report("no data file keys set; cannot read", path);
        return -1;
    }
    FILE* file = path && buffer ? std::fopen(path, "rb") : nullptr;
    if (!file) {
        Report("cannot open", path);
        return -1;
    }
    long length = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) length = std::ftell(file);
    if (length < 0 || static_cast<unsigned long>(length) > size || std::fseek(file, 0, SEEK_SET) != 0) {
        std::fclose(file);
        Report(length < 0 ? "cannot size" : "file larger than its buffer:", path);
        return -1;
    }
    long got = 0;
    while (got < length) {
        size_t n = std::fread(buffer + got, 1, static_cast<size_t>(length - got), file);
        if (n == 0) break;
        got += static_cast<long>(n);
    }
    std::fclose(file);
    if (got < length) {
        Report("short read of", path);
        return -1;
    }

    const int total = static_cast<int>(length);
    std::vector<uint8_t> scratch(static_cast<size_t>(total) + Aes::kBlockSize);
    // A file of 40000 bytes has chunks 0 to 39, and only chunks 0 and 32 (bytes 0 and 32768
    // onwards) are deciphered; a file of 1500 bytes has both its chunks deciphered, the second
    // with n = 476.
    for (int chunk = 0, at = 0; at < total; ++chunk, at += kChunkSize) {
        if (total >= kLargeFile && chunk % kLargeFileStride != 0) continue;
        int n = total - at < kChunkSize ? total - at : kChunkSize;
        // The passes undo the layers from the outside in, so key1 has to come first. The length
        // returned by the first pass bounds the second.
        int whole = vastDecrypt(buffer + at, n, scratch.data(), gKeys.key1);
        vastDecrypt(scratch.data(), whole, buffer + at, gKeys.key2);
    }
    return total;
}

bool EncryptedFileReader::DecryptFile(const char* source, const char* destination)
{
    FILE* file = source ? std::fopen(source, "rb") : nullptr;
    if (!file) {
        Report("cannot open", source);
        return false;
    }
    long length = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) length = std::ftell(file);
    std::fclose(file);
    if (length < 0) return false;
    unsigned padded = static_cast<unsigned>(length);
    // Rounds up to whole blocks: 100 bytes become 96 + 16 = 112, while 112 stays as it is.
    if (padded % Aes::kBlockSize) padded = (padded & ~0xFu) + Aes::kBlockSize;
    std::vector<uint8_t> buffer(padded, 0);
    if (ReadEncryptedFile(source, buffer.data(), padded) < 0) return false;
    // Opened only after the read succeeded, so a source that fails leaves an existing destination
    // untouched.
    FILE* out = destination ? std::fopen(destination, "wb") : nullptr;
    if (!out) {
        Report("cannot create", destination);
        return false;
    }
    bool written = std::fwrite(buffer.data(), 1, padded, out) == padded;
    // fclose comes first in the test so that the file is closed even after a failed write, and
    // because buffered bytes may fail to reach the disk only at this point.
    return std::fclose(out) == 0 && written;
}

void EncryptedFileReader::RegisterToScript(LuaContext* context)
{
    if (!context || !context->BeginTable("RenderFrame", 0, false)) return;
    context->SetFunction("ReadEncryptFile", 0, ScriptReadEncryptFile);
    context->SetFunction("DecryptFile", 0, ScriptDecryptFile);
    context->EndTable();
}

int EncryptedFileReader::ScriptReadEncryptFile(lua_State* state)
{
    LuaContext context(state);
    // The script calls with a colon, so the table itself is argument 1 and the path is argument 2.
    const char* path = context.GetStackString(2);
    int64_t size = context.GetStackInt(4, -1);
    // Only a full user data knows its size; the read must fit it.
    if (!path || lua_type(state, 3) != LUA_TUSERDATA || size < 0 ||
        static_cast<uint64_t>(size) > lua_rawlen(state, 3)) {
        Report("ReadEncryptFile: buffer missing or smaller than the size given for", path);
        return 0;
    }
    int length = ReadEncryptedFile(path, static_cast<uint8_t*>(lua_touserdata(state, 3)),
                                   static_cast<unsigned>(size));
    if (length < 0) return 0;
    context.AddStackInt(length);
    return 1;
}

int EncryptedFileReader::ScriptDecryptFile(lua_State* state)
{
    LuaContext context(state);
    const char* source = context.GetStackString(2);
    const char* destination = context.GetStackString(3);
    if (source && destination) DecryptFile(source, destination);
    return 0;
}
