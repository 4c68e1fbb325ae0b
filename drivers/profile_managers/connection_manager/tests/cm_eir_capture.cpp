/*
 * Packs an extended inquiry response request into HCI command bytes, wraps them as the single
 * record of a btsnoop capture and lets tshark take them apart. The capture is built in memory,
 * written to the caller's path and closed before tshark is started, since it reads the file by
 * name. If packing or opening the file fails, a short text comes back in place of the fields.
 */
#include "cm_eir_capture.h"

#include <stdio.h>

#include <vector>

#include "hci.h"

namespace {

// Btsnoop numbers are stored with the high byte first, so 1002 is written as 00 00 03 EA.
void put32(std::vector<uint8_t> &out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

// Gives an empty string if the command cannot be started, and strips trailing line ends so that
// the result compares directly with an expected string.
std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace

std::string cm_eir_decode(DM_HCI_WRITE_EXTENDED_INQUIRY_RESPONSE_T *request, const std::string &path) {
    // The device manager sends the request under its opcode.
    request->type = DM_HCI_WRITE_EXTENDED_INQUIRY_RESPONSE_OPCODE;
    uint8_t packet[3 + 255] = {};
    if (!hci_pack_command(request, packet)) return "not packed";
    // The third header byte counts the parameters: 241 of them make a packet of 244 bytes and,
    // with the packet-type byte, a record of 245.
    const uint32_t length = 3u + packet[2];
    std::vector<uint8_t> file = {'b', 't', 's', 'n', 'o', 'o', 'p', 0};
    put32(file, 1);
    put32(file, 1002);  // H4: the packet-type byte comes first
    put32(file, length + 1);
    put32(file, length + 1);
    put32(file, 2);  // a command, host to controller
    put32(file, 0);
    put32(file, 0x00E03AB4);
    put32(file, 0x4A676000);
    file.push_back(1);
    file.insert(file.end(), packet, packet + length);
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) return "no file";
    fwrite(file.data(), 1, file.size(), f);
    fclose(f);
    return run("tshark -r " + path +
               " -T fields -E separator='|' -e btcommon.eir_ad.entry.uuid_16"
               " -e btcommon.eir_ad.entry.custom_uuid_128 -e btcommon.eir_ad.entry.device_name"
               " -e btcommon.eir_ad.entry.type -e bthci_cmd.fec_required 2>/dev/null");
}
