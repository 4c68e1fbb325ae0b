// Start-up: the controller's version and address, the security mode, the
// device manager's security configuration and the base channel.
#include "cm_prim.h"
#include "cm_sc_prim.h"
#include "sc_task.h"

namespace {

// Level word of the base channel registered at start (RFCOMM's PSM 3).
constexpr uint16_t kBaseChannelLevel = 0x0900;
constexpr uint8_t kHciVersionSimplePairing = 4;  // 2.1

}  // namespace

extern "C" void scNullStart(ScInstance *) {
    CmSmSetDefaultSecurityReqSend(0);
    sched_post(CM_QUEUE, CM_PRIM, CmReadLocalVersionReqBuild(SC_QUEUE));
}

extern "C" void scNullLocalVersionCfm(ScInstance *sc) {
    auto *cfm = static_cast<const CM_READ_LOCAL_VERSION_CFM_T *>(sc->current);
    // A controller before 2.1 has no simple pairing: security mode 4 needs it.
    if (sc->security_mode == 4 && cfm->hci_version < kHciVersionSimplePairing) {
        sc->security_mode = 2;
    }
    sc->host_level = 2;
    sched_post(CM_QUEUE, CM_PRIM, CmReadLocalBdAddrReqBuild(SC_QUEUE));
    CmSmSetSecModeReqSend(sc->security_mode, sc->mode3_encryption);
}

extern "C" void scNullLocalAddrCfm(ScInstance *sc) {
    auto *cfm = static_cast<const CM_ADDR_CFM_T *>(sc->current);
    sc->local_addr = cfm->bd_addr;
    CmSmConfigureReqSend(sc->dm_config[0], sc->dm_config[1]);
    CmSmRegisterReqSend(0, 3, 1, kBaseChannelLevel, 0);
}
