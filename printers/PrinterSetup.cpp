#include "printers/PrinterSetup.h"

#include "printers/AppPrinter.h"
#include "printers/Spooler.h"
#include "task/TollivarTask.h"

#include <climits>

namespace {

// Millimetres to tenths, kept inside int; the printer refuses absurd sizes.
int TenthsOf(int nMillimetres)
{
    long long n = static_cast<long long>(nMillimetres) * 10;
    return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n);
}

}  // namespace

bool ApplyPrinterSettings(CTollivarTask& task)
{
    if (task.m_bInitialized != 1)
        return false;
    IPrinterSpooler* pSpooler = task.Spooler();
    if (!pSpooler)
        return false;
    task.GetPrinterName(task.m_nPrinterIndex, task.m_strPrinterName);
    if (task.m_strPrinterName.empty())
        return false;

    std::optional<CDevMode> devMode = pSpooler->GetPrinterDevMode(task.m_strPrinterName);
    if (!devMode)
        return false;
    if (devMode->dmFields & DM_COPIES)
        devMode->dmCopies = task.m_nCopies;
    if (devMode->dmFields & DM_ORIENTATION)
        devMode->dmOrientation = task.m_nOrientation != 0 ? DMORIENT_LANDSCAPE : DMORIENT_PORTRAIT;
    if ((devMode->dmFields & (DM_PAPERWIDTH | DM_PAPERLENGTH)) == (DM_PAPERWIDTH | DM_PAPERLENGTH)) {
        devMode->dmPaperWidth = TenthsOf(task.m_nPaperWidth);
        devMode->dmPaperLength = TenthsOf(task.m_nPaperHeight);
        devMode->dmFormName.clear();
    }

    bool bWritten = pSpooler->SetPrinterDefaults(task.m_strPrinterName, *devMode);
    // Handed over after the write, so the application prints with the task's
    // settings rather than the printer's previous ones. With index -1 the
    // application keeps its own choice, the default printer, which it reads
    // when first asked.
    if (task.m_nPrinterIndex != -1)
        SelectAppPrinter(*pSpooler, task.m_strPrinterName, &*devMode);
    return bWritten;
}
