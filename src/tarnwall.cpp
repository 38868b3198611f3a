// tarnwall module.

#include "tarnwall.hpp"

int tarnwall_start(int, char**)
{
    return 1;
}
