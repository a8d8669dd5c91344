/*
 * Prints the version and exits when any argument is "--version"; otherwise hands control to
 * upgraded_main and returns its result.
 */
#include <cstdio>
#include <cstring>

#include "core/core.h"
#include "upgraded_version.h"

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--version") == 0) {
            printf("upgraded %s\n", UPGRADED_VERSION);
            return 0;
        }
    }
    return upgraded_main(argc, argv);
}
