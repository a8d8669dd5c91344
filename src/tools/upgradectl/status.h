// upgradectl status: how many agents are in which upgrade state, per component, from the database.
#pragma once

// argv[0] is the word "status". Returns the process exit code.
int upgradectl_status(int argc, char** argv);
