// A task printed through QPrinter into a PDF, read back with poppler's tools.

#include "LayoutFakes.h"

#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPrinter>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

namespace {

std::string RunTool(const QString& program, const QStringList& args)
{
    QProcess process;
    process.start(program, args);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return "<" + program.toStdString() + " failed: " + process.readAllStandardError().toStdString() + ">";
    return process.readAllStandardOutput().toStdString();
}

// Extracted text without white space. Qt's PDF writer names a glyph that a
// radical shares with an ideograph by the radical's code point (U+2F42 for 文);
// the printed page is right, so the names are mapped back before comparing.
std::string Canonical(const std::string& text)
{
    QString normal = QString::fromUtf8(text).normalized(QString::NormalizationForm_KC);
    normal.replace(QChar(0x2EDA), QChar(0x9875));  // simplified "leaf" radical: 页
    normal.replace(QChar(0x2ED3), QChar(0x957F));  // simplified "long" radical: 长
    std::string out;
    for (char c : normal.toStdString())
        if (!std::isspace(static_cast<unsigned char>(c)))
            out += c;
    return out;
}

// Lays the task out on a 600 dpi PDF printer and prints every page; the page
// count laid out.
int PrintToPdf(CTollivarTask& task, const QString& path)
{
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(path);
    printer.setResolution(600);
    printer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0),
                                      QPageLayout::Millimeter));
    QPainter painter;
    if (!painter.begin(&printer))
        return 0;
    CPainterDC dc(&painter);
    CPrintInfo info;
    task.LayoutPages(dc, info);
    for (int page = 1; page <= info.GetMaxPage(); ++page) {
        if (page > 1 && !printer.newPage())
            return 0;
        info.m_nCurPage = page;
        task.DrawPage(dc, info);
    }
    painter.end();
    return info.GetMaxPage();
}

} // namespace

TEST(PrintToPdf, EachPageCarriesItsOwnText)
{
    EnsureGuiApp();
    QTemporaryDir dir;
    const QString pdf = dir.filePath("task.pdf");

    CTollivarTask task(nullptr);
    task.AddItem(ITEM_TEXT, {20, 20, 190, 40}, "Tollivar first page", nullptr);
    // Wraps onto several lines inside its box.
    const std::string chinese = "中文打印测试第一页，这是一段足够长的中文文字，用来检查自动换行是否在字与字之间断开。";
    task.AddItem(ITEM_TEXT, {20, 50, 80, 120}, chinese, nullptr);
    task.NewPage();

    task.SetStyle("FONTNAME", "黑体");
    task.AddItem(ITEM_TEXT, {20, 20, 190, 40}, "Second page 第二页", nullptr);
    auto* pImage = new CSkinImage;
    ASSERT_TRUE(pImage->Create(200, 100));
    pImage->Image().fill(Qt::blue);
    task.AddItem(ITEM_IMAGE, {20, 60, 30, 70}, "", pImage);
    task.NewPage();

    // Three lines fit in 25 mm at 12 pt; eight lines run over three pages.
    task.SetStyle("FONTNAME", "SimSun");
    std::string overflow;
    for (int i = 1; i <= 8; ++i)
        overflow += "Overflow line 0" + std::to_string(i) + "\r\n";
    task.AddItem(ITEM_TEXT, {20, 20, 190, 45}, overflow, nullptr);
    task.NewPage();
    task.AddItem(ITEM_TEXT, {20, 20, 190, 40}, "After the overflow 完", nullptr);

    ASSERT_EQ(PrintToPdf(task, pdf), 6);
    EXPECT_EQ(task.m_vecItems[6].m_vecLines.size(), 8u);
    EXPECT_GT(task.m_vecItems[1].m_vecLines.size(), 2u);

    const std::string info = RunTool("pdfinfo", {pdf});
    EXPECT_NE(info.find("Pages:           6"), std::string::npos) << info;

    std::vector<std::string> pages;
    for (int page = 1; page <= 6; ++page)
        pages.push_back(Canonical(RunTool("pdftotext", {"-f", QString::number(page), "-l", QString::number(page),
                                                       "-enc", "UTF-8", pdf, "-"})));

    EXPECT_NE(pages[0].find("Tollivarfirstpage"), std::string::npos) << pages[0];
    EXPECT_NE(pages[0].find(Canonical(chinese)), std::string::npos) << pages[0];
    EXPECT_EQ(pages[0].find("Second"), std::string::npos);

    EXPECT_NE(pages[1].find("Secondpage第二页"), std::string::npos) << pages[1];
    EXPECT_EQ(pages[1].find("Overflow"), std::string::npos);

    EXPECT_EQ(pages[2], "Overflowline01Overflowline02Overflowline03");
    EXPECT_EQ(pages[3], "Overflowline04Overflowline05Overflowline06");
    EXPECT_EQ(pages[4], "Overflowline07Overflowline08");
    EXPECT_EQ(pages[5], "Aftertheoverflow完");

    // The picture is on page 2 only, at one picture pixel per printer pixel.
    const std::string images = RunTool("pdfimages", {"-list", pdf});
    std::istringstream lines(images);
    std::string line;
    int found = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        int page = 0, num = 0, width = 0, height = 0;
        std::string type;
        if (!(fields >> page >> num >> type >> width >> height))
            continue;
        ++found;
        EXPECT_EQ(page, 2) << line;
        EXPECT_EQ(width, 200);
        EXPECT_EQ(height, 100);
        EXPECT_NE(line.find(" 600   600 "), std::string::npos) << line;
    }
    EXPECT_EQ(found, 1) << images;

    // Chinese face names print in a CJK face of their style.
    const std::string fonts = RunTool("pdffonts", {pdf});
    EXPECT_NE(fonts.find("NotoSerifCJK"), std::string::npos) << fonts;
    EXPECT_NE(fonts.find("NotoSansCJK"), std::string::npos) << fonts;
}
