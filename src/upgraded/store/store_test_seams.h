// Test seams of the store: included by tests only, never by another subsystem. Production keeps
// the fixed waits and shuts the driver down at exit.
#pragma once

// Module state back to a fresh start: pending states dropped without writing, the delay timer
// stopped, the brand cache and warning stamps cleared. The driver is left as it is.
void db_reset_for_test(void);
// init_mongodb's pause after its first round trip (production 5000 ms).
void db_set_connect_wait_for_test(int ms);
// The pause after each failed batch attempt (production 1000 ms).
void db_set_retry_pause_for_test(int ms);
// False keeps destroy_mongodb from calling mongoc_cleanup: the driver can be initialised only once
// per process, and a test process opens and closes the store many times. Default true.
void db_set_driver_cleanup_for_test(bool on);
