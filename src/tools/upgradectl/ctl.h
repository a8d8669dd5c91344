// What upgradectl's commands share: the database the installation is configured for, the bus
// request to the service, and the upgrade limits the installation sets.
#pragma once
#include <cstdint>
#include <string>

typedef struct _mongoc_client_t mongoc_client_t;

// The database of an installation: `config` is its mongodb.ini ("@/../config/mongodb.ini" when
// empty). Options given on the command line (non-empty uri, db, coll) win over the file.
struct ctl_db_target {
    std::string config;
    std::string uri, db, coll;
};

// Fills what the options left empty, as the service reads it: [config] url (else the business
// store's default URI), [db] name ("tervane_edr"), [table] agent ("agent_info"). False after a
// message on stderr when no URI is found.
bool ctl_db_resolve(ctl_db_target& t);
// The installation's config directory (that of mongodb.ini), for its other files; empty if unknown.
std::string ctl_config_dir(const ctl_db_target& t);
// A client of t.uri named `appname`, given 5 s to find the server unless the URI says otherwise.
// Null after a message on stderr when the URI does not parse (the message never shows the
// password). Owner: the caller, released with ctl_db_close.
mongoc_client_t* ctl_db_open(const ctl_db_target& t, const char* appname);
void ctl_db_close(mongoc_client_t* client);

// Sends control command `cmd` with `body` to the service and waits up to `timeout` seconds: the
// exit code (EXIT_OK with the reply in *reply, EXIT_NOREPLY, EXIT_BUS after a message on stderr).
int upgradectl_request(unsigned long cmd, const std::string& body, unsigned long timeout, std::string* reply);

// The upgrade limits as the installation configures them (agent_upgrade.conf through the
// configuration client, p2p_config.json of the config directory), with the service's defaults,
// and the release rate they allow.
struct ctl_limits {
    bool conf_read = false;      // agent_upgrade.conf was readable
    bool auto_update = true;     // "auto_update" (service start: on)
    bool gray_update = false;    // "gray_update"
    uint32_t conn_limit = 5;     // "conn_limit" (service start: 5; negative 0)
    uint32_t docker_limit = 999999;
    bool p2p = false;            // p2p_config.json "p2p_switch"
    bool container = false;      // the service would run in a container
    uint32_t per_pass = 6;       // notifications per dispatch pass
    uint32_t interval_s = 15;    // dispatch period once the start-up back-off is over
    uint32_t concurrency = 0;    // most upgrades running at once under these limits
};
ctl_limits ctl_read_limits(const std::string& config_dir);

// upgradectl agent ID: argv[0] is the word "agent"; `timeout` is the bus time limit. The exit code.
int upgradectl_agent(int argc, char** argv, unsigned long timeout);
