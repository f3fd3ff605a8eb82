// Line breaking, paging and drawing on a device with fixed advances.

#include "LayoutFakes.h"

#include "task/TaskLayout.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>

namespace {

using Lines = std::vector<std::string>;

// A text item whose device rectangle is set directly, laid out alone.
Lines LayOut(const std::string& text, int width, int height = 1000)
{
    FakeDC dc;
    PrintItem item;
    item.m_strText = text;
    item.m_rcDevice = {0, 0, width, height};
    item.m_mapStyles = {{"FONTNAME", "x"}, {"FONTSIZE", "12"}};
    CPrintInfo info;
    CTollivarTask::LayoutItem(item, dc, info);
    EXPECT_EQ(dc.selected, 0);
    return item.m_vecLines;
}

std::string Numbered(int first, int last)
{
    std::string text;
    for (int i = first; i <= last; ++i) {
        char line[8];
        std::snprintf(line, sizeof line, "L%02d\n", i);
        text += line;
    }
    return text;
}

// Lines drawn on one page, in drawing order.
std::vector<FakeDC::TextCall> DrawnOn(const CTollivarTask& task, int page)
{
    FakeDC dc;
    CPrintInfo info;
    info.m_nCurPage = page;
    task.DrawPage(dc, info);
    EXPECT_EQ(dc.selected, 0);
    return dc.texts;
}

std::vector<std::string> TextsOf(const std::vector<FakeDC::TextCall>& calls)
{
    std::vector<std::string> texts;
    for (const auto& call : calls)
        texts.push_back(call.text);
    return texts;
}

} // namespace

TEST(LayoutHelpers, PureConversions)
{
    EXPECT_TRUE(IsSingleByteText(""));
    EXPECT_TRUE(IsSingleByteText("plain ASCII, 123."));
    EXPECT_TRUE(IsSingleByteText("\xFF\xC3"));  // lead bytes alone are not continuation bytes
    EXPECT_FALSE(IsSingleByteText("caf\xC3\xA9"));
    EXPECT_FALSE(IsSingleByteText("中"));

    EXPECT_EQ(SplitWords("Hello, world."), (Lines{"Hello", ",", " ", "world", "."}));
    EXPECT_EQ(SplitWords("a\t\tb"), (Lines{"a", "\t", "\t", "b"}));
    EXPECT_EQ(SplitWords("中文，标点。"), (Lines{"中文，标点。"}));  // full-width punctuation does not break

    // A 600 dpi A4 printer.
    EXPECT_EQ(PixelsPerMeter(4960, 210), 23619);
    EXPECT_EQ(MillimetresToDevice(10, 23619), 236);
    EXPECT_EQ(MillimetresToDevice(-10, 23619), -236);  // truncates toward zero
    EXPECT_EQ(PixelsPerMeter(4960, 0), 0);
    EXPECT_EQ(MillimetresToDevice(INT_MAX, 23619), INT_MAX);

    EXPECT_EQ(FontHeightForPoints(12, 600), -100);
    EXPECT_EQ(FontHeightForPoints(9, 96), -12);
    EXPECT_EQ(FontHeightForPoints(-12, 600), 100);

    const struct {
        const char* text;
        int size;
    } sizes[] = {{"12", 12}, {"  -3pt", -3}, {"+7", 7}, {"abc", 0}, {"", 0}, {"1 2", 1}, {"99999999999", INT_MAX}};
    for (const auto& c : sizes)
        EXPECT_EQ(ParseFontSize(c.text), c.size) << c.text;

    EXPECT_EQ(LinesPerBox(120, 10), 10);
    EXPECT_EQ(LinesPerBox(11, 10), 0);
    EXPECT_LE(LinesPerBox(-50, 10), 0);
    EXPECT_EQ(LinesPerBox(100, 0), 0);
}

TEST(LayoutLines, ParagraphsAndBreaks)
{
    const struct {
        const char* text;
        int width;
        Lines lines;
    } cases[] = {
        {"", 100, {}},
        {"a\r\n\r\nb", 100, {"a", "", "b"}},
        {"a\n", 100, {"a"}},
        {"a\rb\nc", 100, {"a", "b", "c"}},
        {"\r\n", 100, {""}},
        {"\n\r", 100, {"", ""}},
        // Chinese breaks between any two characters, never moves as a word.
        {"ab中文字符测试", 100, {"ab中文字符", "测试"}},
        // An ASCII word that does not fit moves whole; the space stays behind.
        {"aaaa bbbbbb", 100, {"aaaa ", "bbbbbb"}},
        // One wider than the box is broken between characters.
        {"aaaaaaaaaaaaaaa", 100, {"aaaaaaaaaa", "aaaaa"}},
        {"x aaaaaaaaaaaaaaa", 100, {"x aaaaaaaa", "aaaaaaa"}},
        // Exactly as wide as "aaa ": the trailing space stays on the first line.
        {"aaa bbb", 35, {"aaa ", "bbb"}},
        // A space that no longer fits starts the next line.
        {"aaa  bbb", 35, {"aaa ", " bbb"}},
        // A character wider than the box stands on a line of its own.
        {"中文", 15, {"中", "文", ""}},
        // Characters outside any legacy code page are kept.
        {"😀😀😀", 50, {"😀😀", "😀"}},
        // Text that cannot be decoded is dropped only where it must be broken.
        {"ok \xFF\xFF\xFF\xFF\xFF\xFF", 60, {"ok ", "\xFF\xFF\xFF\xFF\xFF\xFF"}},
        {"ab\xE4\xB8", 30, {""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LayOut(c.text, c.width), c.lines) << c.text;
}

TEST(LayoutPages, OverflowOntoFollowingPagesAndPageBreakAfter)
{
    CTollivarTask task(nullptr);
    // 12 mm = 120 units: ten lines of pitch 11.5.
    task.AddItem(ITEM_TEXT, {10, 20, 60, 32}, Numbered(1, 25), nullptr);
    task.NewPage();
    task.AddItem(ITEM_TEXT, {10, 20, 60, 40}, "next", nullptr);

    FakeDC dc;
    CPrintInfo info;
    task.LayoutPages(dc, info);
    EXPECT_EQ(dc.selected, 0);
    EXPECT_EQ(task.m_nPixelsPerMeterX, 10000);
    EXPECT_EQ(task.m_nPixelsPerMeterY, 10000);
    EXPECT_EQ(task.m_vecItems[0].m_rcDevice, (RECT{100, 200, 600, 320}));
    EXPECT_EQ(task.m_vecItems[0].m_vecLines.size(), 25u);
    EXPECT_EQ(task.m_vecItems[0].m_nPage, 0);
    EXPECT_EQ(task.m_vecItems[2].m_nPage, 3);
    EXPECT_EQ(info.GetMaxPage(), 4);

    const auto page1 = DrawnOn(task, 1);
    const auto page2 = DrawnOn(task, 2);
    const auto page3 = DrawnOn(task, 3);
    EXPECT_EQ(TextsOf(page1), (Lines{"L01", "L02", "L03", "L04", "L05", "L06", "L07", "L08", "L09", "L10"}));
    EXPECT_EQ(TextsOf(page2), (Lines{"L11", "L12", "L13", "L14", "L15", "L16", "L17", "L18", "L19", "L20"}));
    EXPECT_EQ(TextsOf(page3), (Lines{"L21", "L22", "L23", "L24", "L25"}));
    EXPECT_EQ(TextsOf(DrawnOn(task, 4)), (Lines{"next"}));

    // Every page sets its lines at the same places, 1.15 line heights apart,
    // and none below the box.
    for (size_t i = 0; i < page1.size(); ++i) {
        EXPECT_EQ(page1[i].x, 100);
        EXPECT_EQ(page2[i].y, page1[i].y);
        EXPECT_GE(page1[i].y, 200 + static_cast<int>(11.5 * i) - 1);
        EXPECT_LE(page1[i].y, 200 + static_cast<int>(11.5 * i));
        if (i < page3.size()) {
            EXPECT_EQ(page3[i].y, page1[i].y);
        }
    }
    EXPECT_LT(page1.back().y + 10, 320);
}

TEST(LayoutPages, BoxAfterPageBreakStartsOnPageTwo)
{
    CTollivarTask task(nullptr);
    task.NewPage();
    task.AddItem(ITEM_TEXT, {10, 20, 60, 32}, Numbered(1, 25), nullptr);
    FakeDC dc;
    CPrintInfo info;
    task.LayoutPages(dc, info);
    EXPECT_EQ(task.m_vecItems[1].m_nPage, 1);
    EXPECT_EQ(info.GetMaxPage(), 4);
    EXPECT_TRUE(DrawnOn(task, 1).empty());
    EXPECT_EQ(TextsOf(DrawnOn(task, 2)).front(), "L01");
    EXPECT_EQ(TextsOf(DrawnOn(task, 4)).back(), "L25");
    EXPECT_TRUE(DrawnOn(task, 5).empty());

    // Laying out again on the same device gives the same result.
    CPrintInfo again;
    task.LayoutPages(dc, again);
    EXPECT_EQ(again.GetMaxPage(), 4);
    EXPECT_EQ(task.m_vecItems[1].m_vecLines.size(), 25u);
}

TEST(LayoutPages, EmptyLowAndInvertedBoxesAddNoPage)
{
    CTollivarTask task(nullptr);
    task.AddItem(ITEM_TEXT, {10, 10, 60, 50}, "", nullptr);
    task.AddItem(ITEM_TEXT, {10, 10, 60, 11}, Numbered(1, 30), nullptr);   // 10 units: below one line
    task.AddItem(ITEM_TEXT, {10, 50, 60, 10}, Numbered(1, 30), nullptr);   // bottom above top
    task.AddItem(ITEM_TEXT, {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, "huge", nullptr);
    FakeDC dc;
    CPrintInfo info;
    task.LayoutPages(dc, info);
    EXPECT_EQ(info.GetMaxPage(), 1);
    EXPECT_TRUE(task.m_vecItems[0].m_vecLines.empty());
    EXPECT_EQ(TextsOf(DrawnOn(task, 1)), (Lines{"huge"}));
    EXPECT_TRUE(DrawnOn(task, 2).empty());
}

TEST(LayoutPages, PictureOnItsFirstPageOnlyAtItsOwnSize)
{
    CTollivarTask task(nullptr);
    task.AddItem(ITEM_TEXT, {0, 0, 50, 100}, "first", nullptr);
    task.NewPage();
    auto* pImage = new CSkinImage;
    ASSERT_TRUE(pImage->Create(37, 23));
    task.AddItem(ITEM_IMAGE, {5, 7, 200, 200}, "", pImage);

    FakeDC dc;
    CPrintInfo info;
    task.LayoutPages(dc, info);
    EXPECT_EQ(info.GetMaxPage(), 2);
    for (int page = 1; page <= 3; ++page) {
        FakeDC draw;
        CPrintInfo at;
        at.m_nCurPage = page;
        task.DrawPage(draw, at);
        if (page == 2) {
            ASSERT_EQ(draw.images.size(), 1u);
            EXPECT_EQ(draw.images[0].x, 50);
            EXPECT_EQ(draw.images[0].y, 70);
            EXPECT_EQ(draw.images[0].width, 37);
            EXPECT_EQ(draw.images[0].height, 23);
        } else {
            EXPECT_TRUE(draw.images.empty()) << "page " << page;
        }
    }
}

TEST(LayoutPages, PrinterResolutionAndFontHeight)
{
    CTollivarTask task(nullptr);
    task.SetStyle("FONTSIZE", "12");
    task.AddItem(ITEM_TEXT, {10, 20, 100, 50}, "text", nullptr);
    task.SetStyle("fontname", "黑体");
    task.SetStyle("fontsize", " 9");
    task.AddItem(ITEM_TEXT, {-10, 0, 100, 50}, "more", nullptr);

    FakeDC dc;
    dc.horzRes = 4960;
    dc.horzSize = 210;
    dc.vertRes = 7016;
    dc.vertSize = 297;
    dc.logPixelsY = 600;
    CPrintInfo info;
    task.LayoutPages(dc, info);
    EXPECT_EQ(task.m_nPixelsPerMeterX, 23619);
    EXPECT_EQ(task.m_nPixelsPerMeterY, 23622);
    EXPECT_EQ(task.m_vecItems[0].m_rcDevice.left, 236);
    EXPECT_EQ(task.m_vecItems[0].m_rcDevice.top, 472);
    EXPECT_EQ(task.m_vecItems[1].m_rcDevice.left, -236);

    ASSERT_EQ(dc.fonts.size(), 2u);
    EXPECT_EQ(dc.fonts[0].lfHeight, -100);
    EXPECT_EQ(dc.fonts[0].lfFaceName, "宋体");
    EXPECT_EQ(dc.fonts[1].lfHeight, -75);
    EXPECT_EQ(dc.fonts[1].lfFaceName, "黑体");
    EXPECT_EQ(dc.maxSelected, 1);
    EXPECT_EQ(dc.selected, 0);
}

TEST(LayoutLines, BreakerMatchesLiteralAlgorithmOnRandomTexts)
{
    // Pieces chosen to hit every path: ASCII words of varied widths, break
    // characters, CJK, four-byte characters, zero-width characters, line
    // breaks, a zero byte (which ends a word's decoded characters) and
    // undecodable bytes.
    const std::vector<std::string> pieces = {
        "a", "m", "i", "word", "mmmm", "iiii", " ", ",", ".", "\t", "中", "文", "字", "，", "😀",
        "\u200D", "e\u0301", "\r", "\n", "\r\n", std::string(1, '\0'), "\xFF", "\xE4\xB8",
    };
    std::mt19937 rng(20240611);
    FakeDC dc;
    int compared = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        // Mostly clean text; some rounds are long runs of one script.
        const int mode = round % 4;
        const int length = std::uniform_int_distribution<int>(0, mode == 1 ? 400 : 120)(rng);
        for (int k = 0; k < length; ++k) {
            size_t pick = std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng);
            if (mode == 1)
                pick = 10 + pick % 3;                // Chinese only
            else if (mode == 2 && pick >= pieces.size() - 2)
                pick = 0;                            // no bad bytes
            text += pieces[pick];
        }
        const int width = std::uniform_int_distribution<int>(3, 300)(rng);

        PrintItem fast;
        fast.m_strText = text;
        fast.m_rcDevice = {0, 0, width, 500};
        PrintItem slow = fast;
        CPrintInfo info;
        CTollivarTask::LayoutItem(fast, dc, info);
        const Lines expected = literal::Lines(slow, dc);
        ASSERT_EQ(fast.m_vecLines, expected) << "round " << round << " width " << width << " text " << text;
        ++compared;
    }
    EXPECT_EQ(compared, 3000);
}

TEST(LayoutLines, LongChineseParagraphCostGrowsLinearly)
{
    // The work is counted, not timed: characters measured for a paragraph ten
    // times longer must grow about ten times, not a hundred.
    auto measured = [](int chars) {
        std::string text;
        for (int i = 0; i < chars; ++i)
            text += "汉";
        FakeDC dc;
        PrintItem item;
        item.m_strText = text;
        item.m_rcDevice = {0, 0, 800, 100000};
        CPrintInfo info;
        CTollivarTask::LayoutItem(item, dc, info);
        EXPECT_EQ(item.m_vecLines.size(), static_cast<size_t>(chars / 40));
        return dc.measuredChars;
    };
    const int64_t small = measured(2000);
    const int64_t large = measured(20000);
    EXPECT_LT(large, small * 15) << small << " -> " << large;
}
