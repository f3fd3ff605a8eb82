#pragma once
// The print spooler over libcups. It talks to the scheduler libcups would
// use (CUPS_SERVER, client.conf, the local socket) with a connection of its
// own per operation, so it keeps no state between calls.

#include "printers/Spooler.h"

#include <cups/cups.h>

class CCupsSpooler : public IPrinterSpooler {
public:
    CCupsSpooler() = default;

    std::vector<std::string> EnumPrinterNames() override;
    std::string GetDefaultPrinterName() override;
    std::optional<CDevMode> GetPrinterDevMode(const std::string& strName) override;
    bool SetPrinterDefaults(const std::string& strName, const CDevMode& devMode) override;
    bool GetPrinterDevNames(const std::string& strName, CPrinterDevNames& names, CDevMode& devMode) override;
    bool QueryPrinterJobs(const std::string& strName, uint32_t& nStatus, std::vector<CPrintJobInfo>& vecJobs) override;

    // The document settings a printer's attributes describe: its current
    // defaults, flagged with what it supports. Nothing when the attributes
    // say nothing about copies, orientation or paper.
    static std::optional<CDevMode> GetDriverDevMode(ipp_t* pPrinterAttributes);
};
