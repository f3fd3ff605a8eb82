#pragma once
// Test doubles for the interfaces the task and the dispatcher talk through.

#include "net/NetLink.h"
#include "printers/Spooler.h"

#include <map>
#include <string>
#include <vector>

class FakeSpooler : public IPrinterSpooler {
public:
    std::vector<std::string> printers;
    std::string defaultPrinter;
    int enumerations = 0;

    std::vector<std::string> EnumPrinterNames() override
    {
        ++enumerations;
        return printers;
    }
    std::string GetDefaultPrinterName() override { return defaultPrinter; }
    // A spooler with nothing to manage: every printer operation fails.
    std::optional<CDevMode> GetPrinterDevMode(const std::string&) override { return std::nullopt; }
    bool SetPrinterDefaults(const std::string&, const CDevMode&) override { return false; }
    bool GetPrinterDevNames(const std::string&, CPrinterDevNames&, CDevMode&) override { return false; }
    bool QueryPrinterJobs(const std::string&, uint32_t&, std::vector<CPrintJobInfo>&) override { return false; }
};

// Records what would have been sent on each link.
class FakeServer : public INetLinkServer {
public:
    std::map<int, std::string> sent;
    std::map<int, unsigned> serials;

    bool Start(INetLinkEvent*, int, int) override { return true; }
    void Stop() override {}
    void Poll() override {}
    void CloseLink(int) override {}
    void Send(int nLinkId, const char* pData, int nLen) override { sent[nLinkId].append(pData, static_cast<size_t>(nLen)); }
    unsigned GetLinkSerial(int nLinkId) const override
    {
        auto it = serials.find(nLinkId);
        return it == serials.end() ? 0 : it->second;
    }
};
