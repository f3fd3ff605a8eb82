/*
 * Dispatches to the run mode chosen from the arguments and the NOTIFY_SOCKET variable that systemd
 * sets.
 */
#include "app/RunModes.h"

#include <cstdlib>

int main(int argc, char** argv)
{
    switch (ChooseRunMode(argc, argv, std::getenv("NOTIFY_SOCKET"))) {
    case RunMode::Service:
        return RunService(argc, argv);
    case RunMode::Preview:
        return RunPreview();
    case RunMode::Installer:
        break;
    }
    return RunInstaller();
}
