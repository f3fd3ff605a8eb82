// The device context over real Qt paint devices.

#include "LayoutFakes.h"

#include <QFont>
#include <QFontInfo>
#include <QFontMetrics>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QPrinter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Builds a white RGB32 page whose dots-per-metre value sets the resolution the context reports, so
// that InkBox later reads any non-white pixel as drawn ink.
QImage WhiteImage(int width, int height, int dotsPerMeter)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.setDotsPerMeterX(dotsPerMeter);
    image.setDotsPerMeterY(dotsPerMeter);
    // A new QImage holds uninitialised pixel data, so without this fill InkBox could find stray
    // ink.
    image.fill(Qt::white);
    return image;
}

// Bounding box of the non-white pixels.
QRect InkBox(const QImage& image)
{
    // The box starts null, and uniting a null rectangle yields the other one, so an all-white
    // image returns an empty box that the tests catch with isEmpty.
    QRect box;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != qRgb(255, 255, 255))
                box = box.united(QRect(x, y, 1, 1));
    return box;
}

} // namespace

TEST(DeviceContext, CapabilitiesOfAnImage)
{
    EnsureGuiApp();
    // 11811 dots per metre is 300 dpi.
    QImage image = WhiteImage(2480, 3508, 11811);
    CPainterDC dc(nullptr, &image);
    EXPECT_EQ(dc.GetDeviceCaps(HORZRES), 2480);
    EXPECT_EQ(dc.GetDeviceCaps(VERTRES), 3508);
    EXPECT_EQ(dc.GetDeviceCaps(HORZSIZE), 210);  // 209.97, rounded by Qt
    EXPECT_EQ(dc.GetDeviceCaps(VERTSIZE), 297);
    EXPECT_EQ(dc.GetDeviceCaps(LOGPIXELSY), 300);
    // An image has no margins: the physical page equals its pixel size and nothing is offset.
    EXPECT_EQ(dc.GetPhysPageSize(), (SIZE{2480, 3508}));
    EXPECT_EQ(dc.GetPrintingOffset(), (POINT{0, 0}));
}

TEST(DeviceContext, CapabilitiesOfAPdfPrinter)
{
    EnsureGuiApp();
    QTemporaryDir dir;
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(dir.filePath("caps.pdf"));
    printer.setResolution(600);
    // A4 paper with 5 mm side margins and 10 mm top and bottom margins leaves a 200 × 277 mm
    // printable area, which HORZSIZE and VERTSIZE report; the physical page stays the full paper.
    // At 600 dpi, 200 mm is about 4724 pixels and 5 mm about 118.
    printer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(5, 10, 5, 10),
                                      QPageLayout::Millimeter));
    CPainterDC dc(nullptr, &printer);
    EXPECT_EQ(dc.GetDeviceCaps(LOGPIXELSY), 600);
    EXPECT_EQ(dc.GetDeviceCaps(HORZSIZE), 200);
    EXPECT_EQ(dc.GetDeviceCaps(VERTSIZE), 277);
    // The printable area in pixels, the paper in pixels and the area's offset,
    // each within half a millimetre (Qt keeps page geometry in whole points).
    const double kPixelsPerMM = 600 / 25.4, kSlack = 0.5 * kPixelsPerMM;
    EXPECT_NEAR(dc.GetDeviceCaps(HORZRES), 200 * kPixelsPerMM, kSlack);
    EXPECT_NEAR(dc.GetDeviceCaps(VERTRES), 277 * kPixelsPerMM, kSlack);
    EXPECT_NEAR(dc.GetPhysPageSize().cx, 210 * kPixelsPerMM, kSlack);
    EXPECT_NEAR(dc.GetPhysPageSize().cy, 297 * kPixelsPerMM, kSlack);
    EXPECT_NEAR(dc.GetPrintingOffset().x, 5 * kPixelsPerMM, kSlack);
    EXPECT_NEAR(dc.GetPrintingOffset().y, 10 * kPixelsPerMM, kSlack);
    // The printable area lies on the paper.
    EXPECT_LE(dc.GetPrintingOffset().x + dc.GetDeviceCaps(HORZRES), dc.GetPhysPageSize().cx);
    EXPECT_LE(dc.GetPrintingOffset().y + dc.GetDeviceCaps(VERTRES), dc.GetPhysPageSize().cy);
}

TEST(DeviceContext, FontHeightIsTheEmInDeviceUnits)
{
    EnsureGuiApp();
    QImage image = WhiteImage(100, 100, 23622);  // 600 dpi
    CPainterDC dc(nullptr, &image);
    // A negative height asks for the em in device units, here 100 units at 600 dpi, so each
    // ideograph advances exactly 100.
    ASSERT_TRUE(dc.SelectFont({-100, "Noto Sans CJK SC"}));
    const SIZE a = dc.GetTextExtent("A");
    const SIZE han = dc.GetTextExtent("汉");
    const SIZE hanhan = dc.GetTextExtent("汉汉");
    // A CJK face sets ideographs on a square em, with a cell taller than the em.
    EXPECT_EQ(han.cx, 100);
    EXPECT_EQ(hanhan.cx, 200);
    EXPECT_GT(a.cy, 100);
    EXPECT_LT(a.cy, 160);

    // A positive height asks for the cell instead.
    ASSERT_TRUE(dc.SelectFont({a.cy, "Noto Sans CJK SC"}));
    EXPECT_NEAR(dc.GetTextExtent("A").cy, a.cy, 2);
    dc.RestoreFont();
    dc.RestoreFont();
}

TEST(DeviceContext, ChineseFaceNamesGetACjkFaceOfTheirStyle)
{
    EnsureGuiApp();
    // The substitutes must be installed before QFontInfo resolves a face. The check reads the
    // family Qt actually picks, with no context involved: the first four faces in the table
    // resolve to the serif CJK family and the rest to the sans one.
    InstallFontSubstitutes();
    const struct {
        const char* face;
        const char* family;
    } cases[] = {
        {"宋体", "Noto Serif CJK SC"},      {"SimSun", "Noto Serif CJK SC"},  {"仿宋", "Noto Serif CJK SC"},
        {"楷体", "Noto Serif CJK SC"},      {"黑体", "Noto Sans CJK SC"},     {"SimHei", "Noto Sans CJK SC"},
        {"微软雅黑", "Noto Sans CJK SC"},   {"Microsoft YaHei", "Noto Sans CJK SC"},
    };
    for (const auto& c : cases) {
        QFont font(QString::fromUtf8(c.face));
        font.setPixelSize(20);
        EXPECT_EQ(QFontInfo(font).family().toStdString(), c.family) << c.face;
    }
}

TEST(DeviceContext, TextIsPlacedByTheTopOfItsCell)
{
    EnsureGuiApp();
    QImage image = WhiteImage(400, 200, 11811);
    QPainter painter(&image);
    // Built over the painter alone, with no separate attribute device. The y passed to TextOut is
    // the top of the text cell, not the baseline, so all ink must fall between 60 and 60 plus the
    // measured height.
    CPainterDC dc(&painter);
    ASSERT_TRUE(dc.SelectFont({-40, "Noto Sans CJK SC"}));
    const SIZE extent = dc.GetTextExtent("汉字 A");
    dc.TextOut(50, 60, "汉字 A");
    dc.RestoreFont();
    // Painting is ended before the pixels are scanned.
    painter.end();

    const QRect ink = InkBox(image);
    ASSERT_FALSE(ink.isEmpty());
    EXPECT_GE(ink.left(), 50);
    EXPECT_LE(ink.right(), 50 + extent.cx);
    EXPECT_GE(ink.top(), 60);
    EXPECT_LE(ink.bottom(), 60 + extent.cy);
    // Ideographs fill most of the em: the ink starts near the top of the cell.
    EXPECT_LT(ink.top(), 60 + extent.cy / 3);
}

TEST(DeviceContext, PictureAtItsOwnPixelSizeAndStateRestored)
{
    EnsureGuiApp();
    QImage page = WhiteImage(120, 100, 11811);
    // The picture's format differs from the page's, yet it is drawn pixel for pixel at 30 × 20.
    // Its ink box is therefore exactly (5, 7, 30, 20), with opposite corners at (5, 7) and (34,
    // 26), that is 5 + 30 − 1 and 7 + 20 − 1.
    QImage picture(30, 20, QImage::Format_RGB888);
    picture.fill(Qt::red);
    QPainter painter(&page);
    // Captured so that it can be compared after the context's destructor has run.
    const QFont before = painter.font();
    {
        CPainterDC dc(&painter);
        dc.SelectFont({-30, "Noto Serif CJK SC"});
        EXPECT_EQ(painter.font().pixelSize(), 30);
        dc.DrawImage(5, 7, picture);
        // Left selected on purpose: the context restores on destruction.
    }
    EXPECT_EQ(painter.font(), before);
    painter.end();
    EXPECT_EQ(InkBox(page), QRect(5, 7, 30, 20));
    EXPECT_EQ(page.pixel(5, 7), qRgb(255, 0, 0));
    EXPECT_EQ(page.pixel(34, 26), qRgb(255, 0, 0));
}

TEST(DeviceContext, PdfWriterIsAPagedDeviceToo)
{
    EnsureGuiApp();
    QTemporaryDir dir;
    // A5 paper at 300 dpi with zero margins is 148 mm wide, about 1748 pixels. The printable width
    // then matches the physical width to within a pixel, and the offset is zero.
    QPdfWriter writer(dir.filePath("w.pdf"));
    writer.setResolution(300);
    writer.setPageSize(QPageSize(QPageSize::A5));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    CPainterDC dc(nullptr, &writer);
    EXPECT_EQ(dc.GetDeviceCaps(HORZSIZE), 148);
    EXPECT_EQ(dc.GetDeviceCaps(LOGPIXELSY), 300);
    EXPECT_NEAR(dc.GetPhysPageSize().cx, dc.GetDeviceCaps(HORZRES), 1);
    EXPECT_EQ(dc.GetPrintingOffset(), (POINT{0, 0}));
}

TEST(DeviceContext, MeasuresOnTheAttributeDeviceAndDrawsOnThePainter)
{
    // As in a preview: the printer's figures, the screen's pixels.
    EnsureGuiApp();
    QTemporaryDir dir;
    QPdfWriter printer(dir.filePath("attr.pdf"));
    printer.setResolution(600);
    QImage screen = WhiteImage(300, 100, 3780);  // 96 dpi
    QPainter painter(&screen);
    // The painter draws on a 96 dpi image while capabilities and extents come from the 600 dpi
    // writer. Two ideographs at an em of 40 measure 80, so the drawn ink must lie between x = 10
    // and 10 + 80.
    CPainterDC dc(&painter, &printer);
    EXPECT_EQ(dc.GetDeviceCaps(LOGPIXELSY), 600);
    EXPECT_EQ(dc.GetDeviceCaps(HORZRES), printer.width());
    dc.SelectFont({-40, "Noto Sans CJK SC"});
    EXPECT_EQ(dc.GetTextExtent("汉字").cx, 80);
    dc.TextOut(10, 10, "汉字");
    dc.RestoreFont();
    painter.end();
    const QRect ink = InkBox(screen);
    ASSERT_FALSE(ink.isEmpty());
    EXPECT_GE(ink.left(), 10);
    EXPECT_LE(ink.right(), 90);
}
