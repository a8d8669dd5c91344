// What the version rules need from the scheduler, without including it: the administrator's
// upgrade settings as the eligibility test reads them, and the one call that changes a component's
// upgrade state. Both are defined by the scheduler, which owns the settings (agent_upgrade.conf)
// and the agent ledger; the rules only read the one and call the other. And the manager directory,
// defined by the rules, for the units that need its files without including them.
#pragma once
#include <cstdint>
#include "upgrade_types.h"

// The settings the eligibility test reads, as a value: a copy of the scheduler's at the call.
typedef struct upgrade_settings_t {
    int auto_update;   // 0 withholds everything but an agent's first IOC database
    int gray_update;   // 1: only agents in the gray release white list are eligible
    int mgr_updating;  // non-zero while the manager itself is being updated: nothing is queued
} upgrade_settings_t;

// The scheduler's settings now. Never fails.
upgrade_settings_t upgrade_settings(void);
// True when the agent is in the gray release white list (loaded with the settings). Never fails.
bool upgrade_gray_listed(uint32_t agent);

// The manager's installation directory as mgr_dir_refresh last found it (the catalogue, the P2P
// settings and the address check refresh it), for units that need its files without including the
// rules: the store's device registration, the dump. Owned by the rules; the text changes with the
// next refresh. Never null ("" before the first one).
const char* upgrade_mgr_dir(void);

// Why a component state changes; the ledger's observers see it with every change.
typedef enum ledger_cause_t {
    LEDGER_QUEUED,         // insert_waiting_map: WAITING
    LEDGER_UNQUEUED,       // erase_waiting_map, clear_waiting_map: NULL
    LEDGER_NOTIFIED,       // insert_running_map: ING
    LEDGER_NOT_NOTIFIED,   // dispatch could not send the notification: NULL
    LEDGER_HELD,           // dispatch passed a component the rollout brake holds: NULL
    LEDGER_SETTLED,        // a running upgrade ended with a report: ED, NULL or FAILED
    LEDGER_TIMED_OUT,      // a running upgrade ended after an hour: ED or FAILED
    LEDGER_STOPPED,        // the service stops with the upgrade running: FAILED
    LEDGER_RECONCILED,     // an online event or a hello: stored states against the versions
    LEDGER_REPAIRED,       // a bulk pass: stored states against the versions
    LEDGER_NO_PATCH,       // the manager has no patch database: NULL
} ledger_cause_t;

// The only way a component's upgrade state changes: records `state` (UPGRADE_STATE_*) for every
// component bit of `mask`, in the main order (agent, virus, patch, IOA, IOC, brand, application
// rules), through the batch writer. A read through the ledger shows the new value at once; the
// database holds it after the next batch. Bits without a component are ignored. Never fails.
void ledger_set(uint32_t agent, uint32_t mask, int state, ledger_cause_t why);
