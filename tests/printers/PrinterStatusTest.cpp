// The IPP-to-status-word mapping and the status text, as tables.

#include "printers/PrinterStatus.h"
#include "printers/Spooler.h"

#include "support/Fakes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row: an IPP printer state, its reason keywords, whether the printer accepts jobs, and the
// expected status bits.
struct PrinterIppCase {
    int nState;
    std::vector<std::string> vecReasons;
    bool bAccepting;
    uint32_t nExpected;
};

// The rows pin these rules. Stopped gives paused whatever the reasons. Not accepting adds
// not-available. A reason matches with or without an -error, -warning or -report suffix. An
// unmapped reason adds the general error bit only when it ends in -error. A mapped reason ending
// in -error gives only its own bit. The last row shows that every bit combines.
TEST(PrinterStatusFromIpp, MapsStatesAndReasons)
{
    const PrinterIppCase cases[] = {
        {kIppPrinterIdle, {"none"}, true, 0},
        {kIppPrinterIdle, {}, true, 0},
        {kIppPrinterProcessing, {"none"}, true, PRINTER_STATUS_PRINTING},
        {kIppPrinterStopped, {"none"}, true, PRINTER_STATUS_PAUSED},
        {kIppPrinterStopped, {"paused"}, true, PRINTER_STATUS_PAUSED},
        {kIppPrinterIdle, {"moving-to-paused"}, true, PRINTER_STATUS_PAUSED},
        {kIppPrinterIdle, {"none"}, false, PRINTER_STATUS_NOT_AVAILABLE},
        {kIppPrinterIdle, {"media-jam"}, true, PRINTER_STATUS_PAPER_JAM},
        {kIppPrinterIdle, {"media-jam-error"}, true, PRINTER_STATUS_PAPER_JAM},
        {kIppPrinterIdle, {"media-empty-warning"}, true, PRINTER_STATUS_PAPER_OUT},
        {kIppPrinterIdle, {"media-needed-report"}, true, PRINTER_STATUS_PAPER_OUT},
        {kIppPrinterIdle, {"input-tray-missing-error"}, true, PRINTER_STATUS_PAPER_PROBLEM},
        {kIppPrinterIdle, {"output-area-full"}, true, PRINTER_STATUS_OUTPUT_BIN_FULL},
        {kIppPrinterIdle, {"toner-low-report"}, true, PRINTER_STATUS_TONER_LOW},
        {kIppPrinterIdle, {"marker-supply-low-warning"}, true, PRINTER_STATUS_TONER_LOW},
        {kIppPrinterIdle, {"toner-empty-error"}, true, PRINTER_STATUS_NO_TONER},
        {kIppPrinterIdle, {"marker-supply-empty"}, true, PRINTER_STATUS_NO_TONER},
        {kIppPrinterIdle, {"door-open"}, true, PRINTER_STATUS_DOOR_OPEN},
        {kIppPrinterIdle, {"cover-open-warning"}, true, PRINTER_STATUS_DOOR_OPEN},
        {kIppPrinterIdle, {"interlock-open-error"}, true, PRINTER_STATUS_DOOR_OPEN},
        {kIppPrinterIdle, {"offline-report"}, true, PRINTER_STATUS_OFFLINE},
        {kIppPrinterIdle, {"shutdown"}, true, PRINTER_STATUS_OFFLINE},
        {kIppPrinterIdle, {"spool-area-full"}, true, PRINTER_STATUS_OUT_OF_MEMORY},
        // A reason we have no bit for counts as an error only when it says so.
        {kIppPrinterIdle, {"fuser-over-temp-error"}, true, PRINTER_STATUS_ERROR},
        {kIppPrinterIdle, {"fuser-over-temp-warning"}, true, 0},
        {kIppPrinterIdle, {"cups-missing-filter-warning"}, true, 0},
        {kIppPrinterIdle, {"other"}, true, 0},
        // A mapped reason with an error suffix is that reason, not a general error.
        {kIppPrinterIdle, {"media-empty-error"}, true, PRINTER_STATUS_PAPER_OUT},
        // A suffix alone is not a keyword.
        {kIppPrinterIdle, {"-error"}, true, 0},
        {kIppPrinterStopped,
         {"paused", "media-jam-error", "toner-low-warning", "other-error"},
         false,
         PRINTER_STATUS_PAUSED | PRINTER_STATUS_PAPER_JAM | PRINTER_STATUS_TONER_LOW | PRINTER_STATUS_ERROR |
             PRINTER_STATUS_NOT_AVAILABLE},
    };
    // The reasons are joined only for the failure message.
    for (const auto& c : cases) {
        std::string strReasons;
        for (const auto& r : c.vecReasons)
            strReasons += r + " ";
        EXPECT_EQ(PrinterStatusFromIpp(c.nState, c.vecReasons, c.bAccepting), c.nExpected)
            << "state " << c.nState << " reasons " << strReasons << " accepting " << c.bAccepting;
    }
}

struct JobIppCase {
    int nState;
    std::vector<std::string> vecReasons;
    uint32_t nExpected;
};

// Held gives paused, processing gives printing, stopped gives blocked, canceled gives deleted,
// aborted gives error, and completed gives printed plus complete. The job-incoming reason adds
// spooling in whichever state it appears. An unknown state of 0 gives no bits.
TEST(JobStatusFromIpp, MapsStatesAndReasons)
{
    const JobIppCase cases[] = {
        {kIppJobPending, {"none"}, 0},
        {kIppJobHeld, {"job-hold-until-specified"}, JOB_STATUS_PAUSED},
        {kIppJobProcessing, {"job-printing"}, JOB_STATUS_PRINTING},
        {kIppJobPending, {"job-incoming"}, JOB_STATUS_SPOOLING},
        {kIppJobProcessing, {"job-incoming"}, JOB_STATUS_PRINTING | JOB_STATUS_SPOOLING},
        {kIppJobStopped, {"printer-stopped"}, JOB_STATUS_BLOCKED_DEVQ},
        {kIppJobCanceled, {"job-canceled-by-user"}, JOB_STATUS_DELETED},
        {kIppJobAborted, {"aborted-by-system"}, JOB_STATUS_ERROR},
        {kIppJobCompleted, {"job-completed-successfully"}, JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE},
        {0, {}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JobStatusFromIpp(c.nState, c.vecReasons), c.nExpected) << "state " << c.nState;
}

struct TextRow {
    uint32_t nBit;
    const char* pszText;
};

// Both tables in their order; each row's text is checked exactly.
const TextRow kPrinterTable[] = {
    {0x00000001, "打印暂停中..."},
    {0x00000200, "打印机繁忙，被临时占用"},
    {0x00002000, "打印等待中..."},
    {0x02000000, "未连接打印机服务器"},
    {0x00000002, "打印出错！"},
    {0x00000008, "打印机卡纸"},
    {0x00000010, "打印纸位置不正确"},
    {0x00000040, "打印纸出现问题"},
    {0x00000800, "打印输出已满"},
    {0x00001000, "打印机不可用"},
    {0x00020000, "打印机墨粉不足"},
    {0x00040000, "打印机没有墨粉"},
    {0x00200000, "打印内存溢出"},
    {0x00000080, "无法连接打印机，可能是打印机未启动"},
    {0x00400000, "打印机的门是开着的，请关闭"},
};

// Rows are in the order the status text checks them; the first row whose bit is set decides the
// text.
const TextRow kJobTable[] = {
    {0x0080, "打印成功!"},
    {0x0100, "已取消打印!"},
    {0x0001, "打印作业暂停..."},
    {0x0002, "打印作业出错!"},
    {0x0008, "打印作业脱机!"},
    {0x0020, "打印作业未连接!"},
    {0x0040, "打印纸位置不正确!"},
    {0x0200, "打印机驱动出错!"},
    {0x0800, "打印作业重新启动"},
    {0x1000, "打印完成"},
};

// For each printer row, its bit alone gives its text. With every bit from that row to the end set,
// it still wins, which shows that earlier rows beat later ones. The held job passed along shows
// that any matching printer row beats the jobs.
TEST(PrinterStatusText, EachPrinterRowAloneAndAheadOfAllLaterRows)
{
    const size_t n = std::size(kPrinterTable);
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(PrinterStatusText(kPrinterTable[i].nBit, {}), kPrinterTable[i].pszText) << "row " << i + 1;
        uint32_t nLater = 0;
        // Starting at j = i includes the row's own bit together with all the later ones.
        for (size_t j = i; j < n; ++j)
            nLater |= kPrinterTable[j].nBit;
        // Jobs never matter while a printer row matches.
        EXPECT_EQ(PrinterStatusText(nLater, {JOB_STATUS_PAUSED}), kPrinterTable[i].pszText) << "row " << i + 1;
    }
}

// The same check for job rows, with no printer bits. All the bits from row i to the end are put
// into a single job.
TEST(PrinterStatusText, EachJobRowAloneAndAheadOfAllLaterRows)
{
    const size_t n = std::size(kJobTable);
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(PrinterStatusText(0, {kJobTable[i].nBit}), kJobTable[i].pszText) << "row " << i + 1;
        uint32_t nLater = 0;
        for (size_t j = i; j < n; ++j)
            nLater |= kJobTable[j].nBit;
        EXPECT_EQ(PrinterStatusText(0, {nLater}), kJobTable[i].pszText) << "row " << i + 1;
    }
}

// Printer bits outside the table fall through to the jobs, and with no jobs the idle text comes
// back. When there are jobs but none match a row, the first job row's text is returned. Printing
// together with paper-out, error, offline or blocked gives a separate error text. The first job
// that matches decides, and jobs matching no row are skipped.
TEST(PrinterStatusText, OrderRules)
{
    struct Case {
        const char* pszWhat;
        uint32_t nPrinter;
        std::vector<uint32_t> vecJobs;
        const char* pszText;
    };
    const Case cases[] = {
        {"idle, no jobs", 0, {}, "空闲"},
        {"paused printer with a held job", PRINTER_STATUS_PAUSED, {JOB_STATUS_PAUSED}, "打印暂停中..."},
        {"error before offline", PRINTER_STATUS_ERROR | PRINTER_STATUS_OFFLINE, {}, "打印出错！"},
        {"untested printer bits lead to the jobs",
         PRINTER_STATUS_PRINTING | PRINTER_STATUS_SERVER_UNKNOWN | 0x20 /* manual feed */,
         {JOB_STATUS_PAUSED},
         "打印作业暂停..."},
        {"untested printer bits, no jobs", PRINTER_STATUS_PRINTING, {}, "空闲"},
        {"printing alone matches no row", 0, {JOB_STATUS_PRINTING}, "打印成功!"},
        {"printing with paper out", 0, {JOB_STATUS_PRINTING | JOB_STATUS_PAPEROUT}, "打印出错!"},
        {"printing with error", 0, {JOB_STATUS_PRINTING | JOB_STATUS_ERROR}, "打印出错!"},
        {"printing offline", 0, {JOB_STATUS_PRINTING | JOB_STATUS_OFFLINE}, "打印出错!"},
        {"printing blocked", 0, {JOB_STATUS_PRINTING | JOB_STATUS_BLOCKED_DEVQ}, "打印出错!"},
        {"printing with a printed bit is no error", 0, {JOB_STATUS_PRINTING | JOB_STATUS_PRINTED}, "打印成功!"},
        {"paper out without printing", 0, {JOB_STATUS_PAPEROUT}, "打印纸位置不正确!"},
        {"the first matching job decides", 0, {JOB_STATUS_SPOOLING, JOB_STATUS_PAUSED}, "打印作业脱机!"},
        {"an error job after a matching one", 0, {JOB_STATUS_PAUSED, JOB_STATUS_PRINTING | JOB_STATUS_ERROR},
         "打印作业暂停..."},
        {"unknown job bits are skipped", 0, {JOB_STATUS_RETAINED}, "打印成功!"},
        {"skipped, then a match", 0, {JOB_STATUS_RETAINED, JOB_STATUS_PRINTING, JOB_STATUS_DELETED},
         "已取消打印!"},
        {"a printing job before an error one", 0, {JOB_STATUS_PRINTING, JOB_STATUS_PRINTING | JOB_STATUS_ERROR},
         "打印出错!"},
        {"pending jobs only", 0, {0, 0}, "打印成功!"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PrinterStatusText(c.nPrinter, c.vecJobs), c.pszText) << c.pszWhat;
}

// Answers from a table instead of a scheduler.
class ScriptedSpooler : public FakeSpooler {
public:
    // When false, the query fails and leaves both out parameters untouched.
    bool bOk = true;
    uint32_t nStatus = 0;
    std::vector<CPrintJobInfo> vecJobs;
    // Records the name passed, so tests can check it arrives unchanged.
    std::string strAsked;

    std::vector<std::string> EnumPrinterNames() override { return {}; }
    std::string GetDefaultPrinterName() override { return {}; }
    bool QueryPrinterJobs(const std::string& strName, uint32_t& nOutStatus, std::vector<CPrintJobInfo>& vecOut) override
    {
        strAsked = strName;
        if (!bOk)
            return false;
        nOutStatus = nStatus;
        vecOut = vecJobs;
        return true;
    }
};

// A failed query gives the error text, and the name was passed through unchanged.
TEST(GetPrinterStatusText, FailureGivesTheErrorText)
{
    ScriptedSpooler spooler;
    spooler.bOk = false;
    EXPECT_EQ(GetPrinterStatusText(spooler, "Office"), "获取打印机状态出错!");
    EXPECT_EQ(spooler.strAsked, "Office");
}

// The retained job is skipped, and the spooling job decides before the paused one is reached.
// Setting the door-open printer bit then overrides every job. With status 0 and no jobs the idle
// text comes back, so each call reads the spooler's current answers.
TEST(GetPrinterStatusText, PassesJobsInTheSpoolersOrder)
{
    ScriptedSpooler spooler;
    spooler.vecJobs = {{1, "a", "u", JOB_STATUS_RETAINED}, {2, "b", "u", JOB_STATUS_SPOOLING},
                       {3, "c", "u", JOB_STATUS_PAUSED}};
    EXPECT_EQ(GetPrinterStatusText(spooler, "Office"), "打印作业脱机!");
    spooler.nStatus = PRINTER_STATUS_DOOR_OPEN;
    EXPECT_EQ(GetPrinterStatusText(spooler, "Office"), "打印机的门是开着的，请关闭");
    spooler.nStatus = 0;
    spooler.vecJobs.clear();
    EXPECT_EQ(GetPrinterStatusText(spooler, "Office"), "空闲");
}

}  // namespace
