#include "supervisor/SupervisorMain.h"

int main(int argc, char* argv[])
{
    return SupervisorMain(argc, argv);
}
