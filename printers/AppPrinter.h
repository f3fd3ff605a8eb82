#pragma once
// The application's current printer: one per process, used by the preview
// and the print run. It holds the printer's names and the document settings
// to print with.

#include "printers/DevMode.h"

#include <optional>
#include <string>

class IPrinterSpooler;

class CAppPrinter {
public:
    static CAppPrinter& Instance();

    // Replaces the current printer.
    void Select(const CPrinterDevNames& names, const CDevMode& devMode);
    bool HasPrinter() const { return m_bSelected; }
    // The current printer. Until one is selected that is the default printer
    // with its settings of the moment, read once and then kept. False when
    // there is neither.
    bool Get(IPrinterSpooler& spooler, CPrinterDevNames& names, CDevMode& devMode);
    // Back to "no choice made".
    void Reset();

private:
    CAppPrinter() = default;

    bool m_bSelected = false;
    CPrinterDevNames m_names;
    CDevMode m_devMode;
};

// Makes the named printer the application's printer, with its current
// settings or, when given, with pDevMode. On failure the application's
// printer stays as it was.
bool SelectAppPrinter(IPrinterSpooler& spooler, const std::string& strName, const CDevMode* pDevMode = nullptr);
