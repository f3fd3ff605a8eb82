#pragma once
// The three roles of the executable and how a start picks one.

#include <string>

enum class RunMode {
    Service,    // started by systemd as a notify service
    Preview,    // started by the service for the user at the console
    Installer,  // any other start
};

// systemd hands a notify service its NOTIFY_SOCKET; exactly one argument
// "preview" selects the preview, anything else the installer.
RunMode ChooseRunMode(int argc, const char* const* argv, const char* notifySocket);

struct ServiceSettings {
    int m_nPort = 59418;
    std::string m_strMemMapName = "/TollivarMemMap";
};

// The fixed settings, overridden by TOLLIVAR_PORT and TOLLIVAR_MEMMAP so that
// tests never meet a real service. False, with a message in strError, when an
// override is unusable.
bool ReadServiceSettings(ServiceSettings& settings, std::string& strError);

int RunService(int argc, char** argv);
int RunPreview();
int RunInstaller();
