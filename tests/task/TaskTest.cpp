/*
 * Tests CTollivarTask's in-memory behaviour against a FakeSpooler. It covers defaults after Reset,
 * printer-name lookup with a fallback to the default printer, upper-casing of style keys with a
 * snapshot of styles in each item, and deep copies of item pictures.
 */
#include "support/Fakes.h"
#include "task/TollivarTask.h"

#include <gtest/gtest.h>

TEST(Task, ResetRestoresDefaultsAndRefreshesPrinters)
{
    FakeSpooler spooler;
    spooler.printers = {"A"};
    CTollivarTask task(&spooler);
    task.m_bInitialized = 1;
    task.m_nPrinterIndex = 3;
    task.m_strPrinterName = "A";
    task.m_nPaperWidth = 80;
    task.m_nPaperHeight = 40;
    task.m_nCopies = 4;
    task.m_nOrientation = 1;
    task.m_nPixelsPerMeterX = 23622;
    task.SetStyle("fontsize", "20");
    task.SetStyle("COLOR", "red");
    task.NewPage();
    // The printer list changes after construction, so the refreshed list after Reset shows a
    // second enumeration.
    spooler.printers = {"A", "B"};

    task.Reset();
    EXPECT_EQ(task.m_bInitialized, 0);
    EXPECT_EQ(task.m_nPrinterIndex, -1);
    EXPECT_EQ(task.m_strPrinterName, "");
    EXPECT_EQ(task.m_nPaperWidth, 210);
    EXPECT_EQ(task.m_nPaperHeight, 297);
    EXPECT_EQ(task.m_nCopies, 1);
    EXPECT_EQ(task.m_nOrientation, 0);
    EXPECT_EQ(task.m_nPixelsPerMeterX, 23622);  // layout resolution survives a reset
    EXPECT_TRUE(task.m_vecItems.empty());
    EXPECT_EQ(task.m_mapStyles, (StyleMap{{"FONTNAME", "宋体"}, {"FONTSIZE", "12"}}));
    EXPECT_EQ(task.m_vecPrinters, (std::vector<std::string>{"A", "B"}));
    // There are two enumerations: one at construction and one in Reset.
    EXPECT_EQ(spooler.enumerations, 2);
}

TEST(Task, PrinterNameByIndexOrDefault)
{
    FakeSpooler spooler;
    spooler.printers = {"Office", "Label"};
    spooler.defaultPrinter = "Label";
    CTollivarTask task(&spooler);
    struct Case {
        int index;
        const char* name;
    } cases[] = {{0, "Office"}, {1, "Label"}, {-1, "Label"}, {2, "Label"}, {2147483647, "Label"}};
    for (const Case& c : cases) {
        std::string name = "stale";
        task.GetPrinterName(c.index, name);
        EXPECT_EQ(name, c.name) << c.index;
    }
    spooler.defaultPrinter.clear();
    std::string name = "stale";
    task.GetPrinterName(-1, name);
    // With no default printer, the output is cleared instead of keeping the stale value.
    EXPECT_EQ(name, "");
}

TEST(Task, StylesAreUpperCasedKeysAndSnapshotsPerItem)
{
    FakeSpooler spooler;
    CTollivarTask task(&spooler);
    task.AddItem(ITEM_TEXT, RECT{10, 20, 110, 50}, "before", nullptr);
    task.SetStyle("fontname", "黑体");
    task.SetStyle("fOnT\xE5\xAE\x8B", "x");  // non-ASCII bytes kept as they are
    task.AddItem(ITEM_TEXT, RECT{}, "after", nullptr);
    task.NewPage();
    task.NewPage();

    ASSERT_EQ(task.m_vecItems.size(), 4u);
    EXPECT_EQ(task.m_vecItems[0].m_mapStyles.at("FONTNAME"), "宋体");
    EXPECT_EQ(task.m_vecItems[1].m_mapStyles.at("FONTNAME"), "黑体");
    EXPECT_EQ(task.m_vecItems[1].m_mapStyles.at("FONT\xE5\xAE\x8B"), "x");
    // There are three keys: FONTNAME, which was overwritten rather than added, FONTSIZE and the
    // new key.
    EXPECT_EQ(task.m_mapStyles.size(), 3u);
    EXPECT_EQ(task.m_vecItems[0].m_rcItem, (RECT{10, 20, 110, 50}));
    for (int i : {2, 3}) {
        EXPECT_EQ(task.m_vecItems[i].m_nType, ITEM_PAGE_BREAK);
        EXPECT_EQ(task.m_vecItems[i].m_rcItem, RECT{});
        EXPECT_EQ(task.m_vecItems[i].m_strText, "");
        EXPECT_EQ(task.m_vecItems[i].m_pImage, nullptr);
    }
}

TEST(Task, ItemCopiesOwnTheirPicture)
{
    FakeSpooler spooler;
    CTollivarTask task(&spooler);
    auto* image = new CSkinImage;
    ASSERT_TRUE(image->Create(4, 3));
    task.AddItem(ITEM_IMAGE, RECT{1, 2, 3, 4}, "", image);
    // Growing the vector moves items; copying must give an independent picture.
    for (int i = 0; i < 50; ++i)
        task.NewPage();
    PrintItem copy = task.m_vecItems[0];
    ASSERT_NE(copy.m_pImage, nullptr);
    EXPECT_NE(copy.m_pImage.get(), task.m_vecItems[0].m_pImage.get());
    // Changing the copy's pixel leaves the original white, which proves the pictures are separate.
    copy.m_pImage->Image().setPixelColor(0, 0, Qt::black);
    EXPECT_EQ(task.m_vecItems[0].m_pImage->Image().pixelColor(0, 0), QColor(Qt::white));
    EXPECT_EQ(copy.m_pImage->GetWidth(), 4);
}
