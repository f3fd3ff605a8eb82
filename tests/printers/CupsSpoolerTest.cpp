// The CUPS spooler against a private scheduler with real queues.

#include "printers/AppPrinter.h"
#include "printers/CupsHandles.h"
#include "printers/CupsSpooler.h"
#include "printers/PrinterSetup.h"
#include "printers/PrinterStatus.h"
#include "support/PrivateCups.h"
#include "task/TollivarTask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

// Runs lpoptions for one queue and splits its output on whitespace. Each word that holds an '='
// becomes a key and value, and words without one are dropped. A repeated key keeps its last value.
// If lpoptions fails, the EXPECT records it, but the map is still returned, possibly empty, so
// callers can go on comparing it. Example: "copies=3 media=na_letter_8.5x11in" gives copies → "3"
// and media → "na_letter_8.5x11in".
std::map<std::string, std::string> QueueOptions(PrivateCups& cups, const std::string& strQueue)
{
    std::string strOut;
    EXPECT_TRUE(cups.Run({"lpoptions", "-p", strQueue}, &strOut)) << strOut;
    std::map<std::string, std::string> mapOptions;
    std::istringstream ss(strOut);
    std::string strWord;
    while (ss >> strWord) {
        // The split is at the first '=', so "a=b=c" gives key "a" and value "b=c".
        size_t nEq = strWord.find('=');
        if (nEq != std::string::npos)
            mapOptions[strWord.substr(0, nEq)] = strWord.substr(nEq + 1);
    }
    return mapOptions;
}

// Reads the whole file in binary mode so the PDF bytes come back unchanged. A file that cannot be
// opened supplies no characters, so the result is an empty string, and the callers' find and rfind
// checks then fail.
std::string ReadAll(const std::string& strPath)
{
    std::ifstream in(strPath, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Each test starts its own private scheduler in SetUp. CAppPrinter is a single process-wide
// instance, so it is reset both before and after each test; otherwise a printer chosen in one test
// would still be there in the next. strDocument is a one-line text file in the scheduler's
// directory that every submitted job prints.
class CupsSpoolerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // ASSERT in SetUp stops the test before its body runs if the scheduler did not start, and
        // carries the scheduler's own error text.
        ASSERT_TRUE(cups.Start()) << cups.LastError();
        CAppPrinter::Instance().Reset();
        strDocument = cups.Dir() + "/document.txt";
        // The temporary ofstream is flushed and closed at the end of this statement, so the file
        // is complete before any test submits it.
        std::ofstream(strDocument) << "Tollivar test page\n";
    }
    void TearDown() override { CAppPrinter::Instance().Reset(); }

    // Each name becomes a file queue that writes into "<dir>/<name>.out". The tests later read
    // "Office.out" to see what the scheduler actually produced for a job.
    void AddFileQueues(std::initializer_list<const char*> names)
    {
        for (const char* pszName : names)
            ASSERT_TRUE(cups.AddFileQueue(pszName, cups.Dir() + "/" + pszName + ".out")) << cups.LastError();
    }

    PrivateCups cups;
    // The object under test. The tests compare what it reports with what they set up directly
    // through cups.
    CCupsSpooler spooler;
    std::string strDocument;
};

// With no queues the list is empty. After adding Alpha and then Beta it lists them in that order.
// A task built afterwards holds both, and index 1 resolves to the second name.
TEST_F(CupsSpoolerTest, ListsTheQueuesInTheSchedulersOrderAndTheTaskCountsThem)
{
    EXPECT_TRUE(spooler.EnumPrinterNames().empty());
    AddFileQueues({"Alpha", "Beta"});
    EXPECT_EQ(spooler.EnumPrinterNames(), (std::vector<std::string>{"Alpha", "Beta"}));
    // The task is built only after both queues exist, and its list is checked straight after
    // construction.
    CTollivarTask task(&spooler);
    EXPECT_EQ(task.m_vecPrinters.size(), 2u);
    std::string strName;
    task.GetPrinterName(1, strName);
    EXPECT_EQ(strName, "Beta");
}

// Indices -1, 2 and 99 all lie outside the two-entry list, so each resolves to the scheduler's
// default. Once the default is cleared, they resolve to an empty name, while an index inside the
// list still gives its own queue.
TEST_F(CupsSpoolerTest, IndexesOutsideTheListGiveTheDefaultPrinter)
{
    AddFileQueues({"Alpha", "Beta"});
    EXPECT_EQ(spooler.GetDefaultPrinterName(), "");
    ASSERT_TRUE(cups.SetDefault("Beta"));
    EXPECT_EQ(spooler.GetDefaultPrinterName(), "Beta");

    CTollivarTask task(&spooler);
    for (int nIndex : {-1, 2, 99}) {
        // Presetting "stale" proves that GetPrinterName overwrites its out parameter, even when
        // the result is empty.
        std::string strName = "stale";
        task.GetPrinterName(nIndex, strName);
        EXPECT_EQ(strName, "Beta") << nIndex;
    }
    // The same task object is used after the default is cleared. The change is therefore seen at
    // call time and is not fixed when the task is constructed.
    ASSERT_TRUE(cups.ClearDefault()) << cups.LastError();
    for (int nIndex : {-1, 2, 99}) {
        std::string strName = "stale";
        task.GetPrinterName(nIndex, strName);
        EXPECT_EQ(strName, "") << nIndex;
    }
    std::string strFirst;
    task.GetPrinterName(0, strFirst);
    EXPECT_EQ(strFirst, "Alpha");
}

// Drives one queue through several states and checks the text for each. A paused queue gives the
// pause text. A held job on a running queue gives the job-paused text. A queue refusing jobs gives
// the not-available text. Unknown, empty and path-like names all give the same text as a failed
// query.
TEST_F(CupsSpoolerTest, StatusTextFollowsTheQueue)
{
    AddFileQueues({"Office"});
    EXPECT_EQ(GetPrinterStatusText(spooler, "Office"), "空闲");

    ASSERT_TRUE(cups.PauseQueue("Office"));
    ASSERT_GT(cups.SubmitJob("Office", strDocument), 0) << cups.LastError();
    EXPECT_EQ(GetPrinterStatusText(spooler, "Office"), "打印暂停中...");
    // The first job is cancelled and the queue resumed, so the held job submitted next is the only
    // thing that can change the text.
    ASSERT_TRUE(cups.CancelAllJobs("Office"));
    ASSERT_TRUE(cups.ResumeQueue("Office"));

    // The third argument submits the job held. It stays queued with JOB_STATUS_PAUSED, as the
    // query test below confirms.
    int nHeld = cups.SubmitJob("Office", strDocument, true);
    ASSERT_GT(nHeld, 0) << cups.LastError();
    EXPECT_EQ(GetPrinterStatusText(spooler, "Office"), "打印作业暂停...");

    // The held job is still queued here. The printer's not-accepting state decides the text
    // instead, because printer rows are checked before any job.
    ASSERT_TRUE(cups.RejectJobs("Office"));
    EXPECT_EQ(GetPrinterStatusText(spooler, "Office"), "打印机不可用");
    ASSERT_TRUE(cups.AcceptJobs("Office"));

    EXPECT_EQ(GetPrinterStatusText(spooler, "Nowhere"), "获取打印机状态出错!");
    EXPECT_EQ(GetPrinterStatusText(spooler, ""), "获取打印机状态出错!");
    // A name with path segments is treated as an unknown queue; it does not resolve to Office.
    EXPECT_EQ(GetPrinterStatusText(spooler, "Office/../x"), "获取打印机状态出错!");
}

// Two held jobs are returned in ascending id order. Each carries the paused status, the document's
// base name rather than the full path of strDocument, and a non-empty user.
TEST_F(CupsSpoolerTest, QueryPrinterJobsGivesTheQueuedJobsInOrder)
{
    AddFileQueues({"Office"});
    int nFirst = cups.SubmitJob("Office", strDocument, true);
    int nSecond = cups.SubmitJob("Office", strDocument, true);
    ASSERT_GT(nFirst, 0);
    ASSERT_GT(nSecond, nFirst);

    // All bits are preset, so the expected 0 shows the status was really written for an idle
    // queue.
    uint32_t nStatus = 0xffffffff;
    std::vector<CPrintJobInfo> vecJobs;
    ASSERT_TRUE(spooler.QueryPrinterJobs("Office", nStatus, vecJobs));
    EXPECT_EQ(nStatus, 0u);
    ASSERT_EQ(vecJobs.size(), 2u);
    EXPECT_EQ(vecJobs[0].m_nJobId, nFirst);
    EXPECT_EQ(vecJobs[1].m_nJobId, nSecond);
    for (const auto& job : vecJobs) {
        EXPECT_EQ(job.m_nStatus, JOB_STATUS_PAUSED);
        EXPECT_EQ(job.m_strDocument, "document.txt");
        EXPECT_FALSE(job.m_strUserName.empty());
    }

    // Finished jobs are no longer the queue's business.
    ASSERT_TRUE(cups.CancelAllJobs("Office"));
    // Waits until cancellation has finished, so the following query does not list jobs the
    // scheduler is still removing.
    ASSERT_TRUE(cups.WaitQueueEmpty("Office"));
    // vecJobs still holds the two earlier entries, so an empty result proves the vector is
    // replaced and not appended to.
    ASSERT_TRUE(spooler.QueryPrinterJobs("Office", nStatus, vecJobs));
    EXPECT_TRUE(vecJobs.empty());
    // An unknown queue makes the query fail instead of returning an empty list.
    EXPECT_FALSE(spooler.QueryPrinterJobs("Nowhere", nStatus, vecJobs));
}

// With the scheduler stopped, every spooler call returns its empty or false result rather than
// throwing or blocking. Only EXPECTs follow setenv, so unsetenv is always reached and the variable
// does not leak into later tests.
TEST_F(CupsSpoolerTest, EverythingFailsQuietlyWithoutAScheduler)
{
    AddFileQueues({"Office"});
    // The server address is captured before Stop so it can still be used once the scheduler is
    // gone.
    std::string strServer = cups.Server();
    ASSERT_TRUE(cups.Stop());
    // Keep pointing at the dead socket rather than at the machine's scheduler.
    setenv("CUPS_SERVER", strServer.c_str(), 1);
    EXPECT_TRUE(spooler.EnumPrinterNames().empty());
    EXPECT_EQ(spooler.GetDefaultPrinterName(), "");
    EXPECT_EQ(GetPrinterStatusText(spooler, "Office"), "获取打印机状态出错!");
    EXPECT_FALSE(spooler.GetPrinterDevMode("Office"));
    EXPECT_FALSE(spooler.SetPrinterDefaults("Office", CDevMode()));
    unsetenv("CUPS_SERVER");
}

// The file queue reports all four fields with defaults of one copy, portrait, and A4 in tenths of
// a millimetre (210 mm → 2100, 297 mm → 2970), plus its keyword name. The IPP Everywhere queue
// flags only copies and orientation, yet still fills in a paper width. GetPrinterDevNames gives
// the queue name, its model, the file device URI and the same mode.
TEST_F(CupsSpoolerTest, DeviceModesSayWhatEachPrinterTakes)
{
    AddFileQueues({"Office"});
    ASSERT_TRUE(cups.AddIppEverywhereQueue("Eve")) << cups.LastError();

    std::optional<CDevMode> office = spooler.GetPrinterDevMode("Office");
    ASSERT_TRUE(office);
    EXPECT_EQ(office->dmFields, DM_COPIES | DM_ORIENTATION | DM_PAPERWIDTH | DM_PAPERLENGTH);
    EXPECT_EQ(office->dmCopies, 1);
    EXPECT_EQ(office->dmOrientation, DMORIENT_PORTRAIT);
    EXPECT_EQ(office->dmPaperWidth, 2100);
    EXPECT_EQ(office->dmPaperLength, 2970);
    EXPECT_EQ(office->dmFormName, "iso_a4_210x297mm");

    // The simulated IPP Everywhere printer has only its fixed sizes.
    std::optional<CDevMode> eve = spooler.GetPrinterDevMode("Eve");
    ASSERT_TRUE(eve);
    EXPECT_EQ(eve->dmFields, DM_COPIES | DM_ORIENTATION);
    EXPECT_GT(eve->dmPaperWidth, 0);

    // An unknown queue gives no mode at all, not an empty one.
    EXPECT_FALSE(spooler.GetPrinterDevMode("Nowhere"));

    CPrinterDevNames names;
    CDevMode devMode;
    ASSERT_TRUE(spooler.GetPrinterDevNames("Office", names, devMode));
    EXPECT_EQ(names.m_strDeviceName, "Office");
    EXPECT_EQ(names.m_strDriverName, "Tollivar Test File Printer");
    EXPECT_EQ(names.m_strOutputName, "file://" + cups.Dir() + "/Office.out");
    EXPECT_EQ(devMode, *office);
}

// Index 1 picks Office. Copies 3 is written as "3". Orientation 1 is written as the IPP value 4,
// landscape. 100 × 150 mm becomes a custom media keyword and 1000 × 1500 tenths in the mode. Alpha
// is left as it was. The CAppPrinter instance takes the written values, and a job sent without
// options is printed with them.
TEST_F(CupsSpoolerTest, ApplyPrinterSettingsWritesTheQueueDefaultsThatJobsThenUse)
{
    AddFileQueues({"Alpha", "Office"});
    CTollivarTask task(&spooler);
    // Without this flag ApplyPrinterSettings refuses the task, as
    // TaskWithoutPrintInitChangesNothing shows.
    task.m_bInitialized = 1;
    task.m_nPrinterIndex = 1;
    task.m_nCopies = 3;
    task.m_nOrientation = 1;
    // The task's paper size is in millimetres, while the mode is in tenths: 100 → 1000 and 150 →
    // 1500.
    task.m_nPaperWidth = 100;
    task.m_nPaperHeight = 150;
    ASSERT_TRUE(ApplyPrinterSettings(task));
    EXPECT_EQ(task.m_strPrinterName, "Office");

    auto options = QueueOptions(cups, "Office");
    EXPECT_EQ(options["copies"], "3");
    EXPECT_EQ(options["orientation-requested"], "4");
    EXPECT_EQ(options["media"], "custom_100x150mm_100x150mm");
    // The other queue keeps its defaults.
    auto alpha = QueueOptions(cups, "Alpha");
    EXPECT_EQ(alpha["copies"], "1");
    EXPECT_EQ(alpha.count("orientation-requested"), 0u);
    // An untouched queue may list no media option at all or the A4 one; either counts as
    // unchanged.
    EXPECT_TRUE(alpha.count("media") == 0 || alpha["media"] == "iso_a4_210x297mm") << alpha["media"];

    std::optional<CDevMode> written = spooler.GetPrinterDevMode("Office");
    ASSERT_TRUE(written);
    EXPECT_EQ(written->dmCopies, 3);
    EXPECT_EQ(written->dmOrientation, DMORIENT_LANDSCAPE);
    EXPECT_EQ(written->dmPaperWidth, 1000);
    EXPECT_EQ(written->dmPaperLength, 1500);

    CPrinterDevNames names;
    CDevMode appMode;
    ASSERT_TRUE(CAppPrinter::Instance().Get(spooler, names, appMode));
    EXPECT_EQ(names.m_strDeviceName, "Office");
    EXPECT_EQ(appMode.dmCopies, 3);
    EXPECT_EQ(appMode.dmPaperWidth, 1000);

    // A job sent without options now prints three copies on the custom paper.
    ASSERT_GT(cups.SubmitJob("Office", strDocument), 0);
    ASSERT_TRUE(cups.WaitQueueEmpty("Office"));
    std::string strPdf = ReadAll(cups.Dir() + "/Office.out");
    // Finding the copies marker in the output shows that the queue default, not the job, set three
    // copies.
    EXPECT_NE(strPdf.find("%%PDFTOPDFNumCopies : 3"), std::string::npos) << strPdf.substr(0, 300);
    // 100 x 150 mm is 283 x 425 points, turned for landscape.
    size_t nBox = strPdf.find("/MediaBox [");
    ASSERT_NE(nBox, std::string::npos) << strPdf.substr(0, 1000);
    double x0 = -1, y0 = -1, x1 = 0, y1 = 0;
    // The offset 11 is the length of "/MediaBox [". All four numbers must be read for the side
    // lengths below to mean anything.
    ASSERT_EQ(std::sscanf(strPdf.c_str() + nBox + 11, " %lf %lf %lf %lf", &x0, &y0, &x1, &y1), 4);
    // The sides are in points: mm × 72 / 25.4, so 100 → 283.46 and 150 → 425.20. Taking min and
    // max avoids relying on which side ends up as width after rotation.
    EXPECT_NEAR(std::min(x1 - x0, y1 - y0), 283.46, 1.0);
    EXPECT_NEAR(std::max(x1 - x0, y1 - y0), 425.20, 1.0);
}

// The simulated printer has no custom sizes. Copies and orientation are still written, with
// orientation left at the task's start value and so written as 3, portrait in IPP. The media
// option stays absent and the paper in the mode is unchanged, yet ApplyPrinterSettings still
// succeeds.
TEST_F(CupsSpoolerTest, PaperIsLeftAloneOnAPrinterWithoutCustomSizes)
{
    ASSERT_TRUE(cups.AddIppEverywhereQueue("Eve")) << cups.LastError();
    std::optional<CDevMode> before = spooler.GetPrinterDevMode("Eve");
    ASSERT_TRUE(before);
    CTollivarTask task(&spooler);
    task.m_bInitialized = 1;
    task.m_nCopies = 2;
    task.m_nPaperWidth = 100;
    task.m_nPaperHeight = 150;
    // The default is set before applying, because the task's printer index is not set and it
    // resolves to the scheduler default while settings are applied.
    ASSERT_TRUE(cups.SetDefault("Eve"));
    ASSERT_TRUE(ApplyPrinterSettings(task));
    EXPECT_EQ(task.m_strPrinterName, "Eve");
    auto options = QueueOptions(cups, "Eve");
    EXPECT_EQ(options["copies"], "2");
    EXPECT_EQ(options["orientation-requested"], "3");
    EXPECT_EQ(options.count("media"), 0u);
    std::optional<CDevMode> after = spooler.GetPrinterDevMode("Eve");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->dmPaperWidth, before->dmPaperWidth);
    EXPECT_EQ(after->dmPaperLength, before->dmPaperLength);
}

// A task that was never initialised is refused. The default queue's options stay exactly as they
// were, even though copies were set on the task.
TEST_F(CupsSpoolerTest, TaskWithoutPrintInitChangesNothing)
{
    AddFileQueues({"Office"});
    ASSERT_TRUE(cups.SetDefault("Office"));
    auto before = QueueOptions(cups, "Office");
    CTollivarTask task(&spooler);
    task.m_nCopies = 4;
    EXPECT_FALSE(ApplyPrinterSettings(task));
    EXPECT_EQ(QueueOptions(cups, "Office"), before);
}

// Each case starts from the queue's own mode with one unusable value, and every case must be
// refused. The options are compared once after all cases, so a partial write from any of them
// would show. A standard size is then written and a job still prints.
TEST_F(CupsSpoolerTest, ValuesThePrinterCannotTakeAreRefusedAndTheQueueStillPrints)
{
    AddFileQueues({"Office"});
    auto before = QueueOptions(cups, "Office");
    std::optional<CDevMode> base = spooler.GetPrinterDevMode("Office");
    ASSERT_TRUE(base);
    struct Case {
        const char* pszWhat;
        int nCopies, nOrientation, nWidth, nLength;
    };
    // Paper values are in tenths of a millimetre, so 50000 is 5 m and 100 is 10 mm.
    const Case cases[] = {
        {"no copies", 0, DMORIENT_PORTRAIT, 2100, 2970},
        {"negative copies", -5, DMORIENT_PORTRAIT, 2100, 2970},
        {"too many copies", 10000, DMORIENT_PORTRAIT, 2100, 2970},
        {"no paper", 1, DMORIENT_PORTRAIT, 0, 0},
        {"paper wider than the printer", 1, DMORIENT_PORTRAIT, 50000, 50000},
        {"paper too small", 1, DMORIENT_PORTRAIT, 100, 100},
        {"unknown orientation", 1, 7, 2100, 2970},
    };
    for (const auto& c : cases) {
        CDevMode devMode = *base;
        devMode.dmCopies = c.nCopies;
        devMode.dmOrientation = c.nOrientation;
        devMode.dmPaperWidth = c.nWidth;
        devMode.dmPaperLength = c.nLength;
        EXPECT_FALSE(spooler.SetPrinterDefaults("Office", devMode)) << c.pszWhat;
    }
    EXPECT_EQ(QueueOptions(cups, "Office"), before);
    EXPECT_FALSE(spooler.SetPrinterDefaults("Nowhere", *base));

    // A standard size is written under the printer's own name for it.
    CDevMode letter = *base;
    // 2159 × 2794 tenths is 215.9 × 279.4 mm, which is 8.5 × 11 inches, so the printer's own
    // letter keyword is used instead of a custom size.
    letter.dmPaperWidth = 2159;
    letter.dmPaperLength = 2794;
    ASSERT_TRUE(spooler.SetPrinterDefaults("Office", letter));
    EXPECT_EQ(QueueOptions(cups, "Office")["media"], "na_letter_8.5x11in");

    ASSERT_GT(cups.SubmitJob("Office", strDocument), 0) << cups.LastError();
    ASSERT_TRUE(cups.WaitQueueEmpty("Office"));
    // rfind with position 0 only looks at the start, so this checks that the output begins with
    // the PDF header.
    EXPECT_EQ(ReadAll(cups.Dir() + "/Office.out").rfind("%PDF", 0), 0u);
}

// With administration refused, ApplyPrinterSettings fails and the queue options do not change.
// CAppPrinter still takes the task's copies and landscape orientation. The paper was never set on
// the task, so the queue's A4 width stays.
TEST_F(CupsSpoolerTest, WithoutTheRightToManagePrintersNothingIsWritten)
{
    AddFileQueues({"Office"});
    ASSERT_TRUE(cups.AllowAdministration(false)) << cups.LastError();
    auto before = QueueOptions(cups, "Office");
    CTollivarTask task(&spooler);
    task.m_bInitialized = 1;
    task.m_nPrinterIndex = 0;
    task.m_nCopies = 2;
    task.m_nOrientation = 1;
    EXPECT_FALSE(ApplyPrinterSettings(task));
    EXPECT_EQ(QueueOptions(cups, "Office"), before);
    // The application still prints with what the task asked for.
    CPrinterDevNames names;
    CDevMode appMode;
    ASSERT_TRUE(CAppPrinter::Instance().Get(spooler, names, appMode));
    EXPECT_EQ(appMode.dmCopies, 2);
    EXPECT_EQ(appMode.dmOrientation, DMORIENT_LANDSCAPE);
    EXPECT_EQ(appMode.dmPaperWidth, 2100);
}

// Every IPP status in the table maps to exactly one outcome. Both plain OK codes give Ok. The
// OK-with-changes codes give Substituted. Authorisation and authentication codes give Refused.
// Request and value errors give Rejected. Service-unavailable gives Unreachable. Internal and
// device errors give Failed. ippErrorString names the status in any failure message.
TEST(CupsOutcome, OnePlaceReadsTheStatus)
{
    struct Case {
        ipp_status_t nStatus;
        ECupsOutcome outcome;
    };
    const Case cases[] = {
        {IPP_STATUS_OK, ECupsOutcome::Ok},
        {IPP_STATUS_OK_EVENTS_COMPLETE, ECupsOutcome::Ok},
        {IPP_STATUS_OK_IGNORED_OR_SUBSTITUTED, ECupsOutcome::Substituted},
        {IPP_STATUS_OK_CONFLICTING, ECupsOutcome::Substituted},
        {IPP_STATUS_ERROR_NOT_FOUND, ECupsOutcome::NotFound},
        {IPP_STATUS_ERROR_FORBIDDEN, ECupsOutcome::Refused},
        {IPP_STATUS_ERROR_NOT_AUTHORIZED, ECupsOutcome::Refused},
        {IPP_STATUS_ERROR_NOT_AUTHENTICATED, ECupsOutcome::Refused},
        {IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED, ECupsOutcome::Refused},
        {IPP_STATUS_ERROR_BAD_REQUEST, ECupsOutcome::Rejected},
        {IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES, ECupsOutcome::Rejected},
        {IPP_STATUS_ERROR_NOT_POSSIBLE, ECupsOutcome::Rejected},
        {IPP_STATUS_ERROR_SERVICE_UNAVAILABLE, ECupsOutcome::Unreachable},
        {IPP_STATUS_ERROR_INTERNAL, ECupsOutcome::Failed},
        {IPP_STATUS_ERROR_DEVICE, ECupsOutcome::Failed},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CupsOutcomeOf(c.nStatus), c.outcome) << ippErrorString(c.nStatus);
}

// Attribute sets as schedulers and printers report them, read without a scheduler.
TEST(GetDriverDevMode, ReadsWhatThePrinterTakesAndItsDefaults)
{
    // Builds an empty attribute set owned by an IppPtr, lets the given lambda fill it, and returns
    // the owner, so each case needs no cleanup of its own.
    auto attrs = [](auto fill) {
        IppPtr p(ippNew());
        fill(p.get());
        return p;
    };
    // Both a null pointer and an empty set give no mode. A set holding only copies-supported,
    // further down, does give one.
    EXPECT_FALSE(CCupsSpooler::GetDriverDevMode(nullptr));
    EXPECT_FALSE(CCupsSpooler::GetDriverDevMode(attrs([](ipp_t*) {}).get()));

    // A queue with a custom-size range in its media names, landscape default.
    IppPtr full = attrs([](ipp_t* p) {
        ippAddRange(p, IPP_TAG_PRINTER, "copies-supported", 1, 999);
        ippAddInteger(p, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "copies-default", 2);
        const int orients[] = {3, 4, 5, 6};
        ippAddIntegers(p, IPP_TAG_PRINTER, IPP_TAG_ENUM, "orientation-requested-supported", 4, orients);
        ippAddInteger(p, IPP_TAG_PRINTER, IPP_TAG_ENUM, "orientation-requested-default", 4);
        const char* media[] = {"iso_a4_210x297mm", "custom_min_10x10mm", "custom_max_300x600mm"};
        ippAddStrings(p, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "media-supported", 3, nullptr, media);
        ippAddString(p, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "media-default", nullptr, "na_letter_8.5x11in");
    });
    std::optional<CDevMode> devMode = CCupsSpooler::GetDriverDevMode(full.get());
    ASSERT_TRUE(devMode);
    EXPECT_EQ(devMode->dmFields, DM_COPIES | DM_ORIENTATION | DM_PAPERWIDTH | DM_PAPERLENGTH);
    EXPECT_EQ(devMode->dmCopies, 2);
    EXPECT_EQ(devMode->dmOrientation, DMORIENT_LANDSCAPE);
    EXPECT_EQ(devMode->dmPaperWidth, 2159);
    EXPECT_EQ(devMode->dmPaperLength, 2794);
    EXPECT_EQ(devMode->dmFormName, "na_letter_8.5x11in");

    // One copy only, portrait only, fixed sizes; the paper from media-col-default.
    IppPtr fixed = attrs([](ipp_t* p) {
        ippAddRange(p, IPP_TAG_PRINTER, "copies-supported", 1, 1);
        ippAddInteger(p, IPP_TAG_PRINTER, IPP_TAG_ENUM, "orientation-requested-supported", 3);
        ippAddString(p, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "media-supported", nullptr, "iso_a5_148x210mm");
        ipp_t* size = ippNew();
        // media-size dimensions are in hundredths of a millimetre, so 14800 becomes 1480 tenths
        // (148 mm).
        ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", 14800);
        ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", 21000);
        ipp_t* col = ippNew();
        ippAddCollection(col, IPP_TAG_ZERO, "media-size", size);
        ippAddCollection(p, IPP_TAG_PRINTER, "media-col-default", col);
        ippDelete(size);
        ippDelete(col);
    });
    devMode = CCupsSpooler::GetDriverDevMode(fixed.get());
    ASSERT_TRUE(devMode);
    EXPECT_EQ(devMode->dmFields, 0u);
    EXPECT_EQ(devMode->dmOrientation, DMORIENT_PORTRAIT);
    EXPECT_EQ(devMode->dmPaperWidth, 1480);
    EXPECT_EQ(devMode->dmPaperLength, 2100);

    // IPP printers give their custom range as a media-size with ranges.
    IppPtr ranged = attrs([](ipp_t* p) {
        ipp_t* size = ippNew();
        ippAddRange(size, IPP_TAG_ZERO, "x-dimension", 5000, 30000);
        ippAddRange(size, IPP_TAG_ZERO, "y-dimension", 5000, 100000);
        ippAddCollection(p, IPP_TAG_PRINTER, "media-size-supported", size);
        ippDelete(size);
        ippAddString(p, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "media-default", nullptr, "iso_a4_210x297mm");
    });
    devMode = CCupsSpooler::GetDriverDevMode(ranged.get());
    ASSERT_TRUE(devMode);
    EXPECT_EQ(devMode->dmFields, DM_PAPERWIDTH | DM_PAPERLENGTH);
    EXPECT_EQ(devMode->dmPaperWidth, 2100);

    // Some printers give only the most copies they make.
    IppPtr upper = attrs([](ipp_t* p) { ippAddInteger(p, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "copies-supported", 9); });
    // copies-supported given as one integer, not a range, still sets DM_COPIES.
    devMode = CCupsSpooler::GetDriverDevMode(upper.get());
    ASSERT_TRUE(devMode);
    EXPECT_EQ(devMode->dmFields, DM_COPIES);
}

}  // namespace
