/*
 * Gives the process a private temporary folder before main runs and publishes its path in
 * HEADUNIT_ROOT. Tests then put a library file or plain text at the vendor library's place under
 * that folder, and a later placement replaces the earlier one. Buffer fills the stream records
 * that tests hand to the audio calls.
 */
#include "audio_route_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace audio_test {

namespace {

std::string MakeRoot() {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/audio_root_XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable, terminated
    // array.
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return name.data();
}

// Before main, while the process has one thread: setenv is not safe later.
struct RootSetup {
    std::string root = MakeRoot();
    pid_t owner = getpid();
    RootSetup() { setenv("HEADUNIT_ROOT", root.c_str(), 1); }
    ~RootSetup() {
        std::error_code ec;
        // A forked child inherits this object, so the pid test keeps a child that exits normally
        // from deleting the folder its parent still uses.
        if (getpid() == owner) std::filesystem::remove_all(root, ec);
    }
} g_rootSetup;

std::string VendorPath() {
    std::filesystem::create_directories(g_rootSetup.root + "/usr/lib64");
    return g_rootSetup.root + "/usr/lib64/libpelixnativeaudio.so";
}

}  // namespace

std::string Root() { return g_rootSetup.root; }

void PlaceVendorLibrary(const std::string& from) {
    std::filesystem::copy_file(from, VendorPath(), std::filesystem::copy_options::overwrite_existing);
}

void PlaceVendorText(const std::string& text) {
    std::ofstream out(VendorPath(), std::ios::trunc);
    out << text;
}

Buffer::Buffer(int length, int type, std::list<int> values, size_t room)
    : bytes(std::max(room, static_cast<size_t>(length > 0 ? length : 0))) {
    // The pattern wraps at a byte: index 85 gives 255 and index 86 gives 258 - 256 = 2.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 3);
    head.type = type;
    head.length = length;
    head.values = std::move(values);
    data.data = bytes.data();
    data.extra = 77;
    data.head = &head;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

}  // namespace audio_test
