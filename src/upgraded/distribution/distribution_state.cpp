// The distribution state the scheduler reads, with its start values.
#include "distribution/distribution.h"

p2p_package_t g_p2p_package_limit = {false, 0, 0, 0, 0, 0};

int g_complete_load = 0;
int s_reg_list_flag = 0;
int s_qry_list_flag = 0;

void get_cur_connections(void)
{
    // The P2P server's connection statistics are asked here once the P2P client exists; a
    // failed query keeps the previous count, and so does having no client.
}
