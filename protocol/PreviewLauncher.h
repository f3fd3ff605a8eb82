#pragma once
// Starts the preview instance on the desktop of the user at the console.

#include <string>
#include <vector>

class IPreviewLauncher {
public:
    virtual ~IPreviewLauncher() = default;
    // argv[0] is the executable, the rest its arguments. False when no
    // preview could be started.
    virtual bool LaunchInUserSession(const std::vector<std::string>& argv) = 0;
};
