#pragma once
// Writing a task's copies, orientation and paper into its printer.

class CTollivarTask;

// Resolves the task's printer into m_strPrinterName, writes the task's
// copies, orientation and paper size (each only where the printer supports
// it) as the printer's defaults, and, for a printer chosen by index, makes
// it the application's printer with those settings. False for a task that
// never had PRINT_INIT, when there is no printer, or when the printer's
// settings cannot be read or written.
bool ApplyPrinterSettings(CTollivarTask& task);
