/*
 * Hands the command line to SupervisorMain and returns its exit code.
 */
#include "supervisor/SupervisorMain.h"

int main(int argc, char* argv[])
{
    return NsSupervisor::SupervisorMain(argc, argv);
}
