#pragma once
// What the rest of the system needs of the print spooler. The real one talks
// to CUPS (CupsSpooler.h); tests use fakes.

#include <string>
#include <vector>

class IPrinterSpooler {
public:
    virtual ~IPrinterSpooler() = default;
    // Every destination the scheduler offers, in the order it gives them.
    virtual std::vector<std::string> EnumPrinterNames() = 0;
    // The default destination's name; empty when there is none.
    virtual std::string GetDefaultPrinterName() = 0;
};
