// Test seams of package distribution. Production never calls them.
#pragma once

// Milliseconds the transport waits per second of a time limit (1000 in production). A test sets
// e.g. 10, so the 60 s limit of a request becomes 600 ms and the 300 s of a deletion 3 s, with
// the ratios between the limits kept. 0 restores 1000.
void osthttp_set_ms_per_second_for_test(unsigned ms);

// Package distribution back to its start: lists, map and flags empty or 0, the limits, the P2P
// switch, the server port (8090) and concurrency (16) at their initial values, the loader table
// empty.
void distribution_reset_for_test(void);
