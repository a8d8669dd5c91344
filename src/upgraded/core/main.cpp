#include "core/core.h"

int main(int argc, char** argv)
{
    return upgraded_main(argc, argv);
}
