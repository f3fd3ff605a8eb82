/*
 * Keeps one process-wide printer choice, a name record and device mode. SelectAppPrinter sets it
 * explicitly; otherwise the first Get fills it from the spooler's default printer. Reset drops it,
 * so the next Get asks the spooler again.
 */
#include "printers/AppPrinter.h"

#include "printers/Spooler.h"

CAppPrinter& CAppPrinter::Instance()
{
    static CAppPrinter s_printer;
    return s_printer;
}

void CAppPrinter::Select(const CPrinterDevNames& names, const CDevMode& devMode)
{
    m_names = names;
    m_devMode = devMode;
    m_bSelected = true;
}

bool CAppPrinter::Get(IPrinterSpooler& spooler, CPrinterDevNames& names, CDevMode& devMode)
{
    if (!m_bSelected) {
        std::string strDefault = spooler.GetDefaultPrinterName();
        CPrinterDevNames defaultNames;
        CDevMode defaultMode;
        // With no default printer, or a failed lookup, the outputs are left untouched and nothing
        // is selected.
        if (strDefault.empty() || !spooler.GetPrinterDevNames(strDefault, defaultNames, defaultMode))
            return false;
        Select(defaultNames, defaultMode);
    }
    names = m_names;
    devMode = m_devMode;
    return true;
}

void CAppPrinter::Reset()
{
    m_bSelected = false;
    m_names = CPrinterDevNames();
    m_devMode = CDevMode();
}

bool SelectAppPrinter(IPrinterSpooler& spooler, const std::string& strName, const CDevMode* pDevMode)
{
    CPrinterDevNames names;
    CDevMode devMode;
    if (!spooler.GetPrinterDevNames(strName, names, devMode))
        return false;
    // A device mode passed by the caller replaces the one the spooler reported.
    CAppPrinter::Instance().Select(names, pDevMode ? *pDevMode : devMode);
    return true;
}
