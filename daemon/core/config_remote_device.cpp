// What the configuration code asks about a remote device: its class from the
// link-key database, its name from the phone.
#include "config_settings.h"

#include "cmn.h"
#include "config_log.h"
#include "scheduler.h"
#include "service_api.h"
#include "sc_db.h"

namespace {

BdAddr addr_of(uint32_t lap, uint32_t uap_nap) {
    BdAddr addr{};
    addr.lap = lap & 0xFFFFFFu;
    addr.uap = static_cast<uint8_t>(uap_nap & 0xFF);
    addr.nap = static_cast<uint16_t>(uap_nap >> 16);
    return addr;
}

}  // namespace

extern "C" int32_t get_remote_device_cod_fromfile(uint32_t lap, uint32_t uap_nap) {
    BdAddr addr = addr_of(lap, uap_nap);
    ScDbRecord record;
    if (!scDbRead(&addr, &record)) {
        CFG_LOGE("%s error: read record from file error\n", "get_remote_device_cod_fromfile");
        return -1;
    }
    return static_cast<int32_t>(record.cod);
}

extern "C" int request_remote_name(uint32_t lap, uint32_t uap_nap) {
    BdAddr addr = addr_of(lap, uap_nap);
    pbap_readRemoteName(&addr);
    return 0;
}
