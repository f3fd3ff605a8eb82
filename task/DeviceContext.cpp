#include "task/DeviceContext.h"

#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPageLayout>
#include <QPagedPaintDevice>
#include <QPaintDevice>
#include <QPainter>
#include <QString>
#include <QStringList>

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>

int FontHeightForPoints(int nPoints, int nDpi)
{
    // MulDiv: 64-bit product, rounded half away from zero, -1 when the
    // quotient does not fit.
    const int64_t nProduct = static_cast<int64_t>(nPoints) * nDpi;
    const int64_t nHalf = 36;
    const int64_t nQuotient = nProduct >= 0 ? (nProduct + nHalf) / 72 : (nProduct - nHalf) / 72;
    int nMulDiv = -1;
    if (nQuotient >= std::numeric_limits<int>::min() && nQuotient <= std::numeric_limits<int>::max())
        nMulDiv = static_cast<int>(nQuotient);
    return nMulDiv == std::numeric_limits<int>::min() ? std::numeric_limits<int>::max() : -nMulDiv;
}

void InstallFontSubstitutes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Song, Fang Song and Kai are brush faces with serifs; Hei and YaHei are
        // sans faces. Fall back to the other CJK face before giving up on CJK.
        const QStringList serif{QStringLiteral("Noto Serif CJK SC"), QStringLiteral("Noto Sans CJK SC")};
        const QStringList sans{QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Serif CJK SC")};
        const struct {
            const char* pszFace;
            bool bSerif;
        } kFaces[] = {
            {"宋体", true},          {"SimSun", true},  {"新宋体", true},         {"NSimSun", true},
            {"仿宋", true},          {"FangSong", true}, {"仿宋_GB2312", true},   {"FangSong_GB2312", true},
            {"楷体", true},          {"KaiTi", true},   {"楷体_GB2312", true},    {"KaiTi_GB2312", true},
            {"黑体", false},         {"SimHei", false}, {"微软雅黑", false},      {"Microsoft YaHei", false},
            {"Microsoft YaHei UI", false},
        };
        for (const auto& face : kFaces)
            QFont::insertSubstitutions(QString::fromUtf8(face.pszFace), face.bSerif ? serif : sans);
    });
}

struct CPainterDC::FontState {
    QFont font;
    QFontMetrics metrics;
};

CPainterDC::CPainterDC(QPainter* pPainter, QPaintDevice* pAttribDevice)
    : m_pPainter(pPainter),
      m_pAttribDevice(pAttribDevice ? pAttribDevice : (pPainter ? pPainter->device() : nullptr))
{
    InstallFontSubstitutes();
}

CPainterDC::~CPainterDC()
{
    // A context left with fonts selected must not leave the painter's state
    // stack unbalanced for its owner.
    while (!m_vecStates.empty())
        RestoreFont();
}

int CPainterDC::GetDeviceCaps(int nIndex) const
{
    const QPaintDevice* pDevice = m_pAttribDevice;
    if (!pDevice)
        return 0;
    const auto* pPaged = dynamic_cast<const QPagedPaintDevice*>(pDevice);
    switch (nIndex) {
    case HORZRES:
        return pDevice->width();
    case VERTRES:
        return pDevice->height();
    case HORZSIZE:
        return pDevice->widthMM();
    case VERTSIZE:
        return pDevice->heightMM();
    case LOGPIXELSX:
        return pDevice->logicalDpiX();
    case LOGPIXELSY:
        return pDevice->logicalDpiY();
    case PHYSICALWIDTH:
    case PHYSICALHEIGHT:
    case PHYSICALOFFSETX:
    case PHYSICALOFFSETY: {
        if (!pPaged) {
            // A screen or an image is all printable paper.
            if (nIndex == PHYSICALWIDTH)
                return pDevice->width();
            if (nIndex == PHYSICALHEIGHT)
                return pDevice->height();
            return 0;
        }
        const QPageLayout layout = pPaged->pageLayout();
        const int nDpi = pDevice->logicalDpiX();
        const QRect rcFull = layout.fullRectPixels(nDpi);
        const QRect rcPaint = layout.paintRectPixels(nDpi);
        switch (nIndex) {
        case PHYSICALWIDTH:
            return rcFull.width();
        case PHYSICALHEIGHT:
            return rcFull.height();
        case PHYSICALOFFSETX:
            return rcPaint.left() - rcFull.left();
        default:
            return rcPaint.top() - rcFull.top();
        }
    }
    default:
        return 0;
    }
}

bool CPainterDC::SelectFont(const LOGFONT& lf)
{
    QFont font;
    if (!lf.lfFaceName.empty())
        font.setFamily(QString::fromUtf8(lf.lfFaceName.data(), static_cast<qsizetype>(lf.lfFaceName.size())));
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    // Plain advances, no kerning or ligatures where the script allows it: the
    // width of a line is then the sum of its characters', which the line
    // breaker relies on, and printed text keeps one glyph per character.
    font.setStyleStrategy(QFont::PreferNoShaping);

    const int nDpi = m_pAttribDevice ? m_pAttribDevice->logicalDpiY() : 96;
    int nPixels = 0;
    if (lf.lfHeight < 0) {
        nPixels = lf.lfHeight == std::numeric_limits<int>::min() ? std::numeric_limits<int>::max() : -lf.lfHeight;
    } else if (lf.lfHeight > 0) {
        // A positive height asks for the cell (ascent + descent), not the em.
        QFont probe(font);
        probe.setPixelSize(lf.lfHeight);
        const int nCell = QFontMetrics(probe, m_pAttribDevice).height();
        nPixels = nCell > 0 ? static_cast<int>(std::lround(static_cast<double>(lf.lfHeight) * lf.lfHeight / nCell))
                            : lf.lfHeight;
    } else {
        nPixels = -FontHeightForPoints(12, nDpi);
    }
    font.setPixelSize(std::max(1, nPixels));

    auto pState = std::make_unique<FontState>(FontState{font, QFontMetrics(font, m_pAttribDevice)});
    if (m_pPainter) {
        m_pPainter->save();
        m_pPainter->setFont(font);
        m_pPainter->setBackgroundMode(Qt::TransparentMode);
    }
    m_vecStates.push_back(std::move(pState));
    return true;
}

void CPainterDC::RestoreFont()
{
    if (m_vecStates.empty())
        return;
    m_vecStates.pop_back();
    if (m_pPainter)
        m_pPainter->restore();
}

SIZE CPainterDC::GetTextExtent(const std::string& strText)
{
    const QString text = QString::fromUtf8(strText.data(), static_cast<qsizetype>(strText.size()));
    if (m_vecStates.empty()) {
        const QFontMetrics metrics(QFont(), m_pAttribDevice);
        return {metrics.horizontalAdvance(text), metrics.height()};
    }
    const QFontMetrics& metrics = m_vecStates.back()->metrics;
    return {metrics.horizontalAdvance(text), metrics.height()};
}

void CPainterDC::TextOut(int x, int y, const std::string& strText)
{
    if (!m_pPainter || !m_pPainter->isActive())
        return;
    const QString text = QString::fromUtf8(strText.data(), static_cast<qsizetype>(strText.size()));
    const int nAscent = m_vecStates.empty() ? QFontMetrics(m_pPainter->font(), m_pAttribDevice).ascent()
                                            : m_vecStates.back()->metrics.ascent();
    // The painter places text on its baseline; the context's contract is the
    // top of the cell, as the layout measured it.
    m_pPainter->drawText(QPointF(x, static_cast<double>(y) + nAscent), text);
}

void CPainterDC::DrawImage(int x, int y, const QImage& image)
{
    if (!m_pPainter || !m_pPainter->isActive() || image.isNull())
        return;
    m_pPainter->drawImage(QPoint(x, y), image);
}
