/*
 * Hands the process's arguments to tarnwall_start and exits with its result.
 */
#include "tarnwall.hpp"

int main(int argc, char** argv)
{
    return tarnwall_start(argc, argv);
}
