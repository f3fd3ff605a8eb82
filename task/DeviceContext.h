#pragma once
// The device a task is laid out and drawn on. Layout only measures, drawing
// only outputs; both go through this small interface so that the line breaking
// can be tested on a device with fixed advances and run for real on any Qt
// paint device (printer, PDF writer, image, screen).

#include <memory>
#include <string>
#include <vector>

class QImage;
class QPainter;
class QPaintDevice;

struct SIZE {
    int cx = 0;
    int cy = 0;
    bool operator==(const SIZE&) const = default;
};

struct POINT {
    int x = 0;
    int y = 0;
    bool operator==(const POINT&) const = default;
};

// Capability indices, numbered as the classic device-capability calls number them.
enum DeviceCap : int {
    HORZSIZE = 4,          // printable width in millimetres
    VERTSIZE = 6,          // printable height in millimetres
    HORZRES = 8,           // printable width in device pixels
    VERTRES = 10,          // printable height in device pixels
    LOGPIXELSX = 88,       // logical dots per inch
    LOGPIXELSY = 90,
    PHYSICALWIDTH = 110,   // whole paper in device pixels
    PHYSICALHEIGHT = 111,
    PHYSICALOFFSETX = 112, // printable area's offset on the paper, device pixels
    PHYSICALOFFSETY = 113,
};

// A logical font: what a text item asks of the device.
struct LOGFONT {
    // Negative: the character (em) height in device units; positive: the cell
    // height; zero: the device's default size.
    int lfHeight = 0;
    std::string lfFaceName;  // locale charset, used as given
};

// The page number being drawn and the document's page count. Layout starts
// with a page count of 1 and raises it.
struct CPrintInfo {
    int m_nCurPage = 1;  // 1-based
    int m_nMaxPage = 1;

    int GetMaxPage() const { return m_nMaxPage; }
    void SetMaxPage(int nMaxPage) { m_nMaxPage = nMaxPage; }
};

class IDeviceContext {
public:
    virtual ~IDeviceContext() = default;

    virtual int GetDeviceCaps(int nIndex) const = 0;

    // Saves the context's state, then selects a font built from lf and makes
    // text backgrounds transparent. False when no font can be had; the state
    // is saved all the same, so every SelectFont is paired with a RestoreFont.
    virtual bool SelectFont(const LOGFONT& lf) = 0;
    // Back to the state saved by the matching SelectFont.
    virtual void RestoreFont() = 0;

    // Width and height of UTF-8 text in the selected font, in device units.
    virtual SIZE GetTextExtent(const std::string& strText) = 0;
    // Draws UTF-8 text with the top-left of its cell at (x, y).
    virtual void TextOut(int x, int y, const std::string& strText) = 0;
    // Draws a picture with its top-left corner at (x, y), one picture pixel
    // per device unit.
    virtual void DrawImage(int x, int y, const QImage& image) = 0;

    SIZE GetPhysPageSize() const { return {GetDeviceCaps(PHYSICALWIDTH), GetDeviceCaps(PHYSICALHEIGHT)}; }
    POINT GetPrintingOffset() const { return {GetDeviceCaps(PHYSICALOFFSETX), GetDeviceCaps(PHYSICALOFFSETY)}; }
};

// -MulDiv(nPoints, nDpi, 72): the em height in device units of an nPoints font.
int FontHeightForPoints(int nPoints, int nDpi);

// Maps the usual Windows Chinese face names to installed CJK faces of the same
// style. Idempotent; CPainterDC calls it, so callers normally need not.
void InstallFontSubstitutes();

// A device context over a QPainter. Measurements and capabilities come from the
// attribute device (the printer during a preview), output goes to the painter.
// Either may be given alone: a measuring-only context has no painter, and a
// painter alone measures on its own device.
class CPainterDC : public IDeviceContext {
public:
    explicit CPainterDC(QPainter* pPainter, QPaintDevice* pAttribDevice = nullptr);
    ~CPainterDC() override;

    CPainterDC(const CPainterDC&) = delete;
    CPainterDC& operator=(const CPainterDC&) = delete;

    int GetDeviceCaps(int nIndex) const override;
    bool SelectFont(const LOGFONT& lf) override;
    void RestoreFont() override;
    SIZE GetTextExtent(const std::string& strText) override;
    void TextOut(int x, int y, const std::string& strText) override;
    void DrawImage(int x, int y, const QImage& image) override;

private:
    struct FontState;

    QPainter* m_pPainter;
    QPaintDevice* m_pAttribDevice;
    std::vector<std::unique_ptr<FontState>> m_vecStates;
};
