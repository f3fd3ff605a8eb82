// Writing a task's settings into its printer, against a recording spooler.

#include "printers/AppPrinter.h"
#include "printers/PrinterSetup.h"
#include "printers/Spooler.h"
#include "task/TollivarTask.h"

#include "support/Fakes.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>

namespace {

// The four settings ApplyPrinterSettings can write. Both fake printers start with all of them
// flagged.
constexpr uint32_t kAllFields = DM_COPIES | DM_ORIENTATION | DM_PAPERWIDTH | DM_PAPERLENGTH;

// The fake has two printers, with Lab as the default, and both start as A4. It logs only the three
// overridden per-printer calls in vecCalls. Listing printers and reading the default are not
// logged. An accepted write goes into both vecWritten and mapModes, so later reads see the written
// mode.
class RecordingSpooler : public FakeSpooler {
public:
    std::vector<std::string> vecPrinters = {"Office", "Lab"};
    std::string strDefault = "Lab";
    std::map<std::string, CDevMode> mapModes;
    // When false, SetPrinterDefaults still logs the call but refuses it and stores nothing.
    bool bWriteAllowed = true;
    std::vector<std::string> vecCalls;
    std::vector<std::pair<std::string, CDevMode>> vecWritten;

    RecordingSpooler()
    {
        // Copies and orientation are left at CDevMode's defaults; only the paper and the field
        // mask are set here.
        CDevMode a4;
        a4.dmFields = kAllFields;
        a4.dmPaperWidth = 2100;
        a4.dmPaperLength = 2970;
        a4.dmFormName = "iso_a4_210x297mm";
        mapModes["Office"] = a4;
        mapModes["Lab"] = a4;
    }
    std::vector<std::string> EnumPrinterNames() override { return vecPrinters; }
    std::string GetDefaultPrinterName() override { return strDefault; }
    std::optional<CDevMode> GetPrinterDevMode(const std::string& strName) override
    {
        vecCalls.push_back("GetPrinterDevMode " + strName);
        auto it = mapModes.find(strName);
        // A name missing from mapModes gives no mode, which is how "Gone" becomes unreadable.
        return it == mapModes.end() ? std::nullopt : std::optional<CDevMode>(it->second);
    }
    bool SetPrinterDefaults(const std::string& strName, const CDevMode& devMode) override
    {
        vecCalls.push_back("SetPrinterDefaults " + strName);
        if (!bWriteAllowed)
            return false;
        vecWritten.push_back({strName, devMode});
        mapModes[strName] = devMode;
        return true;
    }
    bool GetPrinterDevNames(const std::string& strName, CPrinterDevNames& names, CDevMode& devMode) override
    {
        vecCalls.push_back("GetPrinterDevNames " + strName);
        auto it = mapModes.find(strName);
        if (it == mapModes.end())
            return false;
        names = {"Model of " + strName, strName, "file:/dev/null"};
        devMode = it->second;
        return true;
    }
};

// Every test starts from an initialised task asking for 3 copies, orientation 1 and 100 × 150 mm.
// The CAppPrinter instance is reset on both sides of each test.
class ApplyPrinterSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CAppPrinter::Instance().Reset();
        task.m_bInitialized = 1;
        task.m_nCopies = 3;
        task.m_nOrientation = 1;
        task.m_nPaperWidth = 100;
        task.m_nPaperHeight = 150;
    }
    void TearDown() override { CAppPrinter::Instance().Reset(); }

    // Reads back the printer that CAppPrinter holds, or resolves through the spooler. The device
    // name is returned only when pName is given.
    CDevMode AppPrinterMode(std::string* pName = nullptr)
    {
        CPrinterDevNames names;
        CDevMode devMode;
        EXPECT_TRUE(CAppPrinter::Instance().Get(spooler, names, devMode));
        if (pName)
            *pName = names.m_strDeviceName;
        return devMode;
    }

    RecordingSpooler spooler;
    // Members are built in declaration order, so spooler already exists when the task receives its
    // address.
    CTollivarTask task{&spooler};
};

// Refusal happens before any spooler call. The name stays empty and CAppPrinter gets no printer.
TEST_F(ApplyPrinterSettingsTest, TaskWithoutPrintInitIsRefusedUntouched)
{
    task.m_bInitialized = 0;
    EXPECT_FALSE(ApplyPrinterSettings(task));
    EXPECT_TRUE(spooler.vecCalls.empty());
    EXPECT_TRUE(task.m_strPrinterName.empty());
    EXPECT_FALSE(CAppPrinter::Instance().HasPrinter());
}

// Index 0 picks Office, and one write carries all four task values in the mode's units.
// CAppPrinter then holds exactly the written mode. The log shows the mode is read before it is
// written.
TEST_F(ApplyPrinterSettingsTest, WritesEverySupportedSettingThenHandsOverThePrinter)
{
    task.m_nPrinterIndex = 0;
    ASSERT_TRUE(ApplyPrinterSettings(task));
    EXPECT_EQ(task.m_strPrinterName, "Office");
    ASSERT_EQ(spooler.vecWritten.size(), 1u);
    const CDevMode& written = spooler.vecWritten[0].second;
    EXPECT_EQ(written.dmFields, kAllFields);
    EXPECT_EQ(written.dmCopies, 3);
    EXPECT_EQ(written.dmOrientation, DMORIENT_LANDSCAPE);
    EXPECT_EQ(written.dmPaperWidth, 1000);
    EXPECT_EQ(written.dmPaperLength, 1500);
    // The custom size replaces the A4 keyword rather than keeping a name that no longer matches
    // the size.
    EXPECT_TRUE(written.dmFormName.empty());
    // The application's printer carries what was just written.
    std::string strName;
    EXPECT_EQ(AppPrinterMode(&strName), written);
    EXPECT_EQ(strName, "Office");
    EXPECT_EQ(spooler.vecCalls.front(), "GetPrinterDevMode Office");
    EXPECT_EQ(spooler.vecCalls[1], "SetPrinterDefaults Office");
}

// For each field mask, only flagged settings take the task's values, and the rest keep the
// printer's (1 copy, portrait, 2100 × 2970). Paper changes only when both width and length are
// flagged. A mask of 0 still writes once, unchanged, and the written mask always equals the
// printer's.
TEST_F(ApplyPrinterSettingsTest, SettingsThePrinterLacksAreLeftAlone)
{
    struct Case {
        uint32_t nFields;
        int nCopies, nOrientation, nWidth, nLength;
    };
    const Case cases[] = {
        {DM_ORIENTATION | DM_PAPERWIDTH | DM_PAPERLENGTH, 1, DMORIENT_LANDSCAPE, 1000, 1500},
        {DM_COPIES | DM_PAPERWIDTH | DM_PAPERLENGTH, 3, DMORIENT_PORTRAIT, 1000, 1500},
        {DM_COPIES | DM_ORIENTATION, 3, DMORIENT_LANDSCAPE, 2100, 2970},
        // Width without length is no custom size.
        {DM_COPIES | DM_PAPERWIDTH, 3, DMORIENT_PORTRAIT, 2100, 2970},
        {DM_PAPERLENGTH, 1, DMORIENT_PORTRAIT, 2100, 2970},
        {0, 1, DMORIENT_PORTRAIT, 2100, 2970},
    };
    for (const auto& c : cases) {
        // Restored every round, because the previous round's write replaced the stored mode.
        spooler.mapModes["Office"].dmFields = c.nFields;
        spooler.mapModes["Office"].dmCopies = 1;
        spooler.mapModes["Office"].dmOrientation = DMORIENT_PORTRAIT;
        spooler.mapModes["Office"].dmPaperWidth = 2100;
        spooler.mapModes["Office"].dmPaperLength = 2970;
        spooler.vecWritten.clear();
        task.m_nPrinterIndex = 0;
        ASSERT_TRUE(ApplyPrinterSettings(task)) << "fields " << c.nFields;
        ASSERT_EQ(spooler.vecWritten.size(), 1u);
        const CDevMode& w = spooler.vecWritten[0].second;
        EXPECT_EQ(w.dmFields, c.nFields);
        EXPECT_EQ(w.dmCopies, c.nCopies) << "fields " << c.nFields;
        EXPECT_EQ(w.dmOrientation, c.nOrientation) << "fields " << c.nFields;
        EXPECT_EQ(w.dmPaperWidth, c.nWidth) << "fields " << c.nFields;
        EXPECT_EQ(w.dmPaperLength, c.nLength) << "fields " << c.nFields;
    }
}

// A refused write makes the call fail, but the printer name is still set and CAppPrinter still
// takes the task's copies, orientation and 1000 × 1500 paper.
TEST_F(ApplyPrinterSettingsTest, RefusedWriteFailsButTheApplicationGetsTheTasksSettings)
{
    spooler.bWriteAllowed = false;
    task.m_nPrinterIndex = 1;
    EXPECT_FALSE(ApplyPrinterSettings(task));
    EXPECT_EQ(task.m_strPrinterName, "Lab");
    CDevMode devMode = AppPrinterMode();
    EXPECT_EQ(devMode.dmCopies, 3);
    EXPECT_EQ(devMode.dmOrientation, DMORIENT_LANDSCAPE);
    EXPECT_EQ(devMode.dmPaperWidth, 1000);
    EXPECT_EQ(devMode.dmPaperLength, 1500);
}

// Index -1 resolves the name to the default and writes to it, but does not hand CAppPrinter a
// printer or call GetPrinterDevNames. A later Get resolves the default itself and sees the mode
// the fake stored, with 3 copies.
TEST_F(ApplyPrinterSettingsTest, DefaultPrinterIndexLeavesTheApplicationsChoiceToTheDefault)
{
    task.m_nPrinterIndex = -1;
    ASSERT_TRUE(ApplyPrinterSettings(task));
    EXPECT_EQ(task.m_strPrinterName, "Lab");
    EXPECT_FALSE(CAppPrinter::Instance().HasPrinter());
    for (const auto& strCall : spooler.vecCalls)
        EXPECT_NE(strCall.rfind("GetPrinterDevNames", 0), 0u) << strCall;
    // Asked later, the application's printer is the default one as written.
    std::string strName;
    CDevMode devMode = AppPrinterMode(&strName);
    EXPECT_EQ(strName, "Lab");
    EXPECT_EQ(devMode.dmCopies, 3);
}

// An index outside the list also resolves to the default, Lab, but unlike -1 it does hand
// CAppPrinter a printer. Resetting each round makes HasPrinter reflect only that round's call.
TEST_F(ApplyPrinterSettingsTest, IndexOutsideTheListIsAnExplicitChoiceOfTheDefault)
{
    for (int nIndex : {2, 99, -2}) {
        CAppPrinter::Instance().Reset();
        task.m_nPrinterIndex = nIndex;
        ASSERT_TRUE(ApplyPrinterSettings(task)) << nIndex;
        EXPECT_EQ(task.m_strPrinterName, "Lab") << nIndex;
        EXPECT_TRUE(CAppPrinter::Instance().HasPrinter()) << nIndex;
    }
}

// With no default and index -1 there is no printer to name, so the call fails before any logged
// spooler call.
TEST_F(ApplyPrinterSettingsTest, NoPrinterAtAllFails)
{
    spooler.strDefault.clear();
    task.m_nPrinterIndex = -1;
    EXPECT_FALSE(ApplyPrinterSettings(task));
    EXPECT_TRUE(spooler.vecCalls.empty());
}

// "Gone" is listed but has no mode, so the call fails without writing and without handing over a
// printer. m_bInitialized is set after Reset, so the task counts as initialised whatever Reset
// does.
TEST_F(ApplyPrinterSettingsTest, UnreadablePrinterFailsWithoutWriting)
{
    spooler.vecPrinters = {"Gone"};
    task.Reset();
    task.m_bInitialized = 1;
    task.m_nPrinterIndex = 0;
    EXPECT_FALSE(ApplyPrinterSettings(task));
    EXPECT_TRUE(spooler.vecWritten.empty());
    EXPECT_FALSE(CAppPrinter::Instance().HasPrinter());
}

// Values are not clamped to a smaller type: 70000 copies stays 70000, and 4000 mm scales to 40000
// tenths. INT_MAX cannot be multiplied by 10 in an int, and the expected INT_MAX shows it is kept
// at the limit instead of wrapping. Orientation 5 is written as landscape, like 1.
TEST_F(ApplyPrinterSettingsTest, ValuesAreCarriedAsGivenWithoutWrapping)
{
    task.m_nPrinterIndex = 0;
    task.m_nCopies = 70000;
    task.m_nOrientation = 5;
    task.m_nPaperWidth = 4000;
    task.m_nPaperHeight = INT_MAX;
    ASSERT_TRUE(ApplyPrinterSettings(task));
    const CDevMode& w = spooler.vecWritten.at(0).second;
    EXPECT_EQ(w.dmCopies, 70000);
    EXPECT_EQ(w.dmOrientation, DMORIENT_LANDSCAPE);
    EXPECT_EQ(w.dmPaperWidth, 40000);
    EXPECT_EQ(w.dmPaperLength, INT_MAX);
}

}  // namespace
