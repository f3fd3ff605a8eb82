#pragma once
// Printer and job state as status words, and the one-line status text of a
// printer. The bit numbering is the system's own; the CUPS spooler maps IPP
// states onto it with the two pure functions below.

#include <cstdint>
#include <string>
#include <vector>

class IPrinterSpooler;

constexpr uint32_t PRINTER_STATUS_PAUSED = 0x00000001;
constexpr uint32_t PRINTER_STATUS_ERROR = 0x00000002;
constexpr uint32_t PRINTER_STATUS_PAPER_JAM = 0x00000008;
constexpr uint32_t PRINTER_STATUS_PAPER_OUT = 0x00000010;
constexpr uint32_t PRINTER_STATUS_PAPER_PROBLEM = 0x00000040;
constexpr uint32_t PRINTER_STATUS_OFFLINE = 0x00000080;
constexpr uint32_t PRINTER_STATUS_BUSY = 0x00000200;
constexpr uint32_t PRINTER_STATUS_PRINTING = 0x00000400;
constexpr uint32_t PRINTER_STATUS_OUTPUT_BIN_FULL = 0x00000800;
constexpr uint32_t PRINTER_STATUS_NOT_AVAILABLE = 0x00001000;
constexpr uint32_t PRINTER_STATUS_WAITING = 0x00002000;
constexpr uint32_t PRINTER_STATUS_TONER_LOW = 0x00020000;
constexpr uint32_t PRINTER_STATUS_NO_TONER = 0x00040000;
constexpr uint32_t PRINTER_STATUS_OUT_OF_MEMORY = 0x00200000;
constexpr uint32_t PRINTER_STATUS_DOOR_OPEN = 0x00400000;
constexpr uint32_t PRINTER_STATUS_SERVER_UNKNOWN = 0x00800000;
constexpr uint32_t PRINTER_STATUS_SERVER_OFFLINE = 0x02000000;

constexpr uint32_t JOB_STATUS_PAUSED = 0x0001;
constexpr uint32_t JOB_STATUS_ERROR = 0x0002;
constexpr uint32_t JOB_STATUS_DELETING = 0x0004;
constexpr uint32_t JOB_STATUS_SPOOLING = 0x0008;
constexpr uint32_t JOB_STATUS_PRINTING = 0x0010;
constexpr uint32_t JOB_STATUS_OFFLINE = 0x0020;
constexpr uint32_t JOB_STATUS_PAPEROUT = 0x0040;
constexpr uint32_t JOB_STATUS_PRINTED = 0x0080;
constexpr uint32_t JOB_STATUS_DELETED = 0x0100;
constexpr uint32_t JOB_STATUS_BLOCKED_DEVQ = 0x0200;
constexpr uint32_t JOB_STATUS_USER_INTERVENTION = 0x0400;
constexpr uint32_t JOB_STATUS_RESTART = 0x0800;
constexpr uint32_t JOB_STATUS_COMPLETE = 0x1000;
constexpr uint32_t JOB_STATUS_RETAINED = 0x2000;

// IPP printer-state values (RFC 8011) and job-state values.
constexpr int kIppPrinterIdle = 3;
constexpr int kIppPrinterProcessing = 4;
constexpr int kIppPrinterStopped = 5;
constexpr int kIppJobPending = 3;
constexpr int kIppJobHeld = 4;
constexpr int kIppJobProcessing = 5;
constexpr int kIppJobStopped = 6;
constexpr int kIppJobCanceled = 7;
constexpr int kIppJobAborted = 8;
constexpr int kIppJobCompleted = 9;

// printer-state, printer-state-reasons (severity suffixes allowed) and
// printer-is-accepting-jobs as a PRINTER_STATUS_* word.
uint32_t PrinterStatusFromIpp(int nPrinterState, const std::vector<std::string>& vecReasons, bool bAcceptingJobs);
// job-state and job-state-reasons as a JOB_STATUS_* word.
uint32_t JobStatusFromIpp(int nJobState, const std::vector<std::string>& vecReasons);

// The status text for a printer word and its jobs' words in queue order:
// printer bits first, then the first job that says something. UTF-8.
std::string PrinterStatusText(uint32_t nPrinterStatus, const std::vector<uint32_t>& vecJobStatus);

// Asks the spooler afresh; "获取打印机状态出错!" when it cannot. Never fails.
std::string GetPrinterStatusText(IPrinterSpooler& spooler, const std::string& strPrinterName);

extern const char* const kPrinterStatusErrorText;
