#pragma once
// A printer's document settings and its names, as handed between the
// spooler, the task and the application's current printer.

#include <cstdint>
#include <string>

// Which settings a CDevMode carries; the printer supports exactly these.
constexpr uint32_t DM_ORIENTATION = 0x00000001;
constexpr uint32_t DM_PAPERLENGTH = 0x00000004;
constexpr uint32_t DM_PAPERWIDTH = 0x00000008;
constexpr uint32_t DM_COPIES = 0x00000100;

constexpr int DMORIENT_PORTRAIT = 1;
constexpr int DMORIENT_LANDSCAPE = 2;

struct CDevMode {
    // DM_COPIES when the printer makes more than one copy, DM_ORIENTATION when
    // it takes portrait and landscape, DM_PAPERWIDTH | DM_PAPERLENGTH when it
    // takes custom paper sizes.
    uint32_t dmFields = 0;
    int dmCopies = 1;
    int dmOrientation = DMORIENT_PORTRAIT;
    // Tenths of a millimetre: the paper of the current settings, or the one
    // to write.
    int dmPaperWidth = 0;
    int dmPaperLength = 0;
    // The printer's name for the current paper ("iso_a4_210x297mm"); empty
    // once the size has been changed by hand.
    std::string dmFormName;

    bool operator==(const CDevMode&) const = default;
};

// The three names by which a printer is handed to the application.
struct CPrinterDevNames {
    std::string m_strDriverName;  // make and model
    std::string m_strDeviceName;  // the queue's name
    std::string m_strOutputName;  // where the queue sends its jobs
    bool operator==(const CPrinterDevNames&) const = default;
};
