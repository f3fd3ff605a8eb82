/*
 * Turns IPP printer and job states into the spooler's PRINTER_STATUS_ and JOB_STATUS_ bit masks,
 * and turns those masks into one line of status text. GetPrinterStatusText gets the printer's bits
 * and its unfinished jobs from the spooler's QueryPrinterJobs, whose CUPS code builds them with
 * PrinterStatusFromIpp and JobStatusFromIpp, then hands them to PrinterStatusText. The printer's
 * bits are tested before any job's, and within each table the first matching row wins, so row
 * order sets priority.
 */
#include "printers/PrinterStatus.h"

#include "printers/Spooler.h"

#include <string_view>

// Returned by GetPrinterStatusText whenever the spooler query fails, so the caller still gets text
// to show rather than an empty string.
const char* const kPrinterStatusErrorText = "获取打印机状态出错!";

namespace {

struct StatusRow {
    uint32_t nBit;
    const char* pszText;
};

// Tested in this order; the first bit set decides.
constexpr StatusRow kPrinterRows[] = {
    {PRINTER_STATUS_PAUSED, "打印暂停中..."},
    {PRINTER_STATUS_BUSY, "打印机繁忙，被临时占用"},
    {PRINTER_STATUS_WAITING, "打印等待中..."},
    {PRINTER_STATUS_SERVER_OFFLINE, "未连接打印机服务器"},
    {PRINTER_STATUS_ERROR, "打印出错！"},
    {PRINTER_STATUS_PAPER_JAM, "打印机卡纸"},
    {PRINTER_STATUS_PAPER_OUT, "打印纸位置不正确"},
    {PRINTER_STATUS_PAPER_PROBLEM, "打印纸出现问题"},
    {PRINTER_STATUS_OUTPUT_BIN_FULL, "打印输出已满"},
    {PRINTER_STATUS_NOT_AVAILABLE, "打印机不可用"},
    {PRINTER_STATUS_TONER_LOW, "打印机墨粉不足"},
    {PRINTER_STATUS_NO_TONER, "打印机没有墨粉"},
    {PRINTER_STATUS_OUT_OF_MEMORY, "打印内存溢出"},
    {PRINTER_STATUS_OFFLINE, "无法连接打印机，可能是打印机未启动"},
    {PRINTER_STATUS_DOOR_OPEN, "打印机的门是开着的，请关闭"},
};

constexpr StatusRow kJobRows[] = {
    {JOB_STATUS_PRINTED, "打印成功!"},
    {JOB_STATUS_DELETED, "已取消打印!"},
    {JOB_STATUS_PAUSED, "打印作业暂停..."},
    {JOB_STATUS_ERROR, "打印作业出错!"},
    {JOB_STATUS_SPOOLING, "打印作业脱机!"},
    {JOB_STATUS_OFFLINE, "打印作业未连接!"},
    {JOB_STATUS_PAPEROUT, "打印纸位置不正确!"},
    {JOB_STATUS_BLOCKED_DEVQ, "打印机驱动出错!"},
    {JOB_STATUS_RESTART, "打印作业重新启动"},
    {JOB_STATUS_COMPLETE, "打印完成"},
};

// A printing job with any of these is a failing print, whatever else it says.
constexpr uint32_t kJobTroubleBits =
    JOB_STATUS_ERROR | JOB_STATUS_OFFLINE | JOB_STATUS_PAPEROUT | JOB_STATUS_BLOCKED_DEVQ;

// The keyword is a string_view so that a reason's suffix-stripped view can be compared with it
// without building a new string.
struct ReasonRow {
    std::string_view strKeyword;
    uint32_t nBits;
};

// printer-state-reasons keywords without their severity suffix.
constexpr ReasonRow kReasonRows[] = {
    {"paused", PRINTER_STATUS_PAUSED},
    {"moving-to-paused", PRINTER_STATUS_PAUSED},
    {"media-jam", PRINTER_STATUS_PAPER_JAM},
    {"media-empty", PRINTER_STATUS_PAPER_OUT},
    {"media-needed", PRINTER_STATUS_PAPER_OUT},
    {"input-tray-missing", PRINTER_STATUS_PAPER_PROBLEM},
    {"output-area-full", PRINTER_STATUS_OUTPUT_BIN_FULL},
    {"toner-low", PRINTER_STATUS_TONER_LOW},
    {"marker-supply-low", PRINTER_STATUS_TONER_LOW},
    {"toner-empty", PRINTER_STATUS_NO_TONER},
    {"marker-supply-empty", PRINTER_STATUS_NO_TONER},
    {"door-open", PRINTER_STATUS_DOOR_OPEN},
    {"cover-open", PRINTER_STATUS_DOOR_OPEN},
    {"interlock-open", PRINTER_STATUS_DOOR_OPEN},
    // CUPS reports an unreachable device as "offline-report".
    {"offline", PRINTER_STATUS_OFFLINE},
    {"shutdown", PRINTER_STATUS_OFFLINE},
    {"spool-area-full", PRINTER_STATUS_OUT_OF_MEMORY},
};

}  // namespace

uint32_t PrinterStatusFromIpp(int nPrinterState, const std::vector<std::string>& vecReasons, bool bAcceptingJobs)
{
    uint32_t nStatus = 0;
    // The state sets at most one of paused or printing; idle and any other value add nothing. A
    // printer that refuses jobs adds NOT_AVAILABLE whatever its state.
    if (nPrinterState == kIppPrinterStopped)
        nStatus |= PRINTER_STATUS_PAUSED;
    else if (nPrinterState == kIppPrinterProcessing)
        nStatus |= PRINTER_STATUS_PRINTING;
    if (!bAcceptingJobs)
        nStatus |= PRINTER_STATUS_NOT_AVAILABLE;

    for (const std::string& strReason : vecReasons) {
        std::string_view strKeyword = strReason;
        bool bError = false;
        // Severity suffixes of RFC 8011: the keyword means the same thing
        // whether it is a report, a warning or an error.
        for (std::string_view strSuffix : {"-error", "-warning", "-report"}) {
            // The size test keeps a reason that is only a suffix, such as "-error", from being
            // stripped to nothing. For example "media-jam-warning" becomes "media-jam" and sets
            // PAPER_JAM, and "offline-report" becomes "offline".
            if (strKeyword.size() > strSuffix.size() && strKeyword.ends_with(strSuffix)) {
                bError = strSuffix == "-error";
                strKeyword.remove_suffix(strSuffix.size());
                break;
            }
        }
        bool bKnown = false;
        for (const ReasonRow& row : kReasonRows) {
            if (row.strKeyword == strKeyword) {
                nStatus |= row.nBits;
                bKnown = true;
                break;
            }
        }
        // A reason missing from the table counts only when its suffix was "-error"; then it sets
        // the general PRINTER_STATUS_ERROR. Unknown reports and warnings, and reasons with no
        // suffix, are dropped.
        if (!bKnown && bError)
            nStatus |= PRINTER_STATUS_ERROR;
    }
    return nStatus;
}

uint32_t JobStatusFromIpp(int nJobState, const std::vector<std::string>& vecReasons)
{
    uint32_t nStatus = 0;
    // A state not listed, such as pending, leaves the job with no bits unless a job-incoming
    // reason below adds SPOOLING.
    switch (nJobState) {
    case kIppJobHeld:
        nStatus |= JOB_STATUS_PAUSED;
        break;
    case kIppJobProcessing:
        nStatus |= JOB_STATUS_PRINTING;
        break;
    case kIppJobStopped:
        nStatus |= JOB_STATUS_BLOCKED_DEVQ;
        break;
    case kIppJobCanceled:
        nStatus |= JOB_STATUS_DELETED;
        break;
    case kIppJobAborted:
        nStatus |= JOB_STATUS_ERROR;
        break;
    case kIppJobCompleted:
        nStatus |= JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE;
        break;
    default:
        break;
    }
    for (const std::string& strReason : vecReasons)
        if (strReason == "job-incoming")
            nStatus |= JOB_STATUS_SPOOLING;
    return nStatus;
}

std::string PrinterStatusText(uint32_t nPrinterStatus, const std::vector<uint32_t>& vecJobStatus)
{
    for (const StatusRow& row : kPrinterRows)
        if (nPrinterStatus & row.nBit)
            return row.pszText;

    // The first job with a matching bit decides. For a job that is printing, any trouble bit wins
    // over its own row: PRINTING | PAPEROUT gives the general error text, not the paper-out row.
    // PRINTING itself has no row, so a job that is only printing matches nothing here.
    for (uint32_t nJob : vecJobStatus) {
        if ((nJob & JOB_STATUS_PRINTING) && (nJob & kJobTroubleBits))
            return "打印出错!";
        for (const StatusRow& row : kJobRows)
            if (nJob & row.nBit)
                return row.pszText;
    }
    // When nothing matched, no jobs at all gives the idle text. Jobs whose bits match no row, such
    // as one that is only printing or a pending job with no bits, give the same text as the
    // JOB_STATUS_PRINTED row.
    return vecJobStatus.empty() ? "空闲" : "打印成功!";
}

std::string GetPrinterStatusText(IPrinterSpooler& spooler, const std::string& strPrinterName)
{
    uint32_t nStatus = 0;
    std::vector<CPrintJobInfo> vecJobs;
    if (!spooler.QueryPrinterJobs(strPrinterName, nStatus, vecJobs))
        return kPrinterStatusErrorText;
    std::vector<uint32_t> vecJobStatus;
    vecJobStatus.reserve(vecJobs.size());
    for (const CPrintJobInfo& job : vecJobs)
        vecJobStatus.push_back(job.m_nStatus);
    return PrinterStatusText(nStatus, vecJobStatus);
}
