#pragma once
// What the rest of the system needs of the print spooler. The real one talks
// to CUPS (CupsSpooler.h); tests use fakes.

#include "printers/DevMode.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One queued job of a printer.
struct CPrintJobInfo {
    int m_nJobId = 0;
    std::string m_strDocument;
    std::string m_strUserName;
    uint32_t m_nStatus = 0;  // JOB_STATUS_* bits (PrinterStatus.h)
};

class IPrinterSpooler {
public:
    virtual ~IPrinterSpooler() = default;
    // Every destination the scheduler offers, in the order it gives them.
    virtual std::vector<std::string> EnumPrinterNames() = 0;
    // The default destination's name; empty when there is none.
    virtual std::string GetDefaultPrinterName() = 0;

    // The printer's current document settings, flagged with what it supports.
    virtual std::optional<CDevMode> GetPrinterDevMode(const std::string& strName) = 0;
    // Writes the flagged settings as the printer's defaults for every user.
    // False when the printer is unknown, a value is outside what the printer
    // takes, or the caller may not manage the printer.
    virtual bool SetPrinterDefaults(const std::string& strName, const CDevMode& devMode) = 0;
    // The printer's names and current settings, for the application's printer.
    virtual bool GetPrinterDevNames(const std::string& strName, CPrinterDevNames& names, CDevMode& devMode) = 0;
    // The printer's PRINTER_STATUS_* word and its not yet completed jobs, in
    // the scheduler's order.
    virtual bool QueryPrinterJobs(const std::string& strName, uint32_t& nStatus, std::vector<CPrintJobInfo>& vecJobs) = 0;
};
