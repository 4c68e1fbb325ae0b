#pragma once
// Roles and link settings of the connection manager's ACL links: what the
// SCO set-up, the link-mode handling and the connection families call.

#include "cm_data.h"

#ifdef __cplusplus
extern "C" {
#endif

// Maps a controller status to the result of CM_ROLE_SWITCH_CONFIG_CFM.
uint8_t cmRoleResultFromHci(uint8_t status);

// A mode change of a link whose role switch (or SCO role step) waited for
// it; TRUE when it was taken.
uint8_t cmPolicyModeChanged(CmData *cm, const BdAddr *addr, uint8_t status, uint8_t mode);

// The link settings of a device are written (CM_WRITE_LINK_POLICY_REQ
// answered): the RFCOMM and L2CAP families go on with their record in
// progress. They hand their continuation over when their rows are built;
// without one the gates are given back.
// The continuation owns the DM gate that the request took.
typedef void (*CmLinkPolicyContinueFn)(CmData *cm, uint8_t status);
void cmPolicySetContinuation(uint8_t kind, CmLinkPolicyContinueFn fn);
// Goes on by the owner kind of the write in progress (sco_op_kind).
void cmPolicyLinkPolicyWritten(CmData *cm, uint8_t status);
// Writes the device's link policy with the role switch allowed; its answer
// starts the switch to the requested role.
void cmPolicyWriteForSwitch(CmData *cm, const BdAddr *addr);

// The SCO request of a slave-role link asks for the master role first
// (leaving sniff mode before); the set-up goes on when the role change is
// reported. FALSE when the link mode forbids it (park), nothing sent.
uint8_t cmScoRoleSwitchFirst(CmData *cm, uint8_t kind, uint8_t index, const BdAddr *addr);

// With two or more links the head unit asks to be master once a connection
// of the device is up (CM_SET_LINK_BEHAVIOUR_REQ); the need is then cleared.
void cmPolicyMasterRoleIfNeeded(CmData *cm, const BdAddr *addr);

// Row lists of the two policy files, gathered by cmPolicyRequestRows and
// cmPolicyDmUpRows.
extern const CmHandlerRow cm_policy_role_rows[];
extern const uint32_t cm_policy_role_row_count;
extern const CmHandlerRow cm_policy_role_dm_rows[];
extern const uint32_t cm_policy_role_dm_row_count;
extern const CmHandlerRow cm_policy_settings_rows[];
extern const uint32_t cm_policy_settings_row_count;
extern const CmHandlerRow cm_policy_settings_dm_rows[];
extern const uint32_t cm_policy_settings_dm_row_count;

#ifdef __cplusplus
}
#endif
