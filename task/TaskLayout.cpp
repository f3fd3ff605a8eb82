#include "task/TaskLayout.h"

#include "task/DeviceContext.h"
#include "task/KString.h"
#include "task/TollivarTask.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

int ClampToInt(int64_t n)
{
    return static_cast<int>(std::clamp<int64_t>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

int BoxHeight(const RECT& rc)
{
    return ClampToInt(static_cast<int64_t>(rc.bottom) - rc.top);
}

bool IsBreakChar(char c)
{
    return c != '\0' && std::strchr(kBreakChars, c) != nullptr;
}

size_t Utf8Length(char32_t c)
{
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

const std::string& StyleOf(const PrintItem& item, const char* pszKey)
{
    static const std::string kEmpty;
    const auto it = item.m_mapStyles.find(pszKey);
    return it == item.m_mapStyles.end() ? kEmpty : it->second;
}

// Keeps SelectFont and RestoreFont paired on every path.
class CItemFont {
public:
    CItemFont(const PrintItem& item, IDeviceContext& dc) : m_dc(dc) { CTollivarTask::SelectFont(item, dc); }
    ~CItemFont() { CTollivarTask::RestoreFont(m_dc); }
    CItemFont(const CItemFont&) = delete;
    CItemFont& operator=(const CItemFont&) = delete;

private:
    IDeviceContext& m_dc;
};

// Widths only grow as text is appended, so a long word whose start already
// overflows the line need not be measured whole (a Chinese paragraph is one
// word, and measuring it whole costs more than breaking it).
bool StartIsTooWide(const PrintItem& item, IDeviceContext& dc, const std::string& strLine, const std::string& strWord)
{
    constexpr size_t kStartBytes = 256;
    if (strWord.size() <= kStartBytes)
        return false;
    size_t nCut = kStartBytes;
    while (nCut > 0 && (static_cast<unsigned char>(strWord[nCut]) & 0xC0) == 0x80)
        --nCut;
    return nCut > 0 && CTollivarTask::IsTooWide(item, dc, strLine + strWord.substr(0, nCut));
}

} // namespace

bool IsSingleByteText(const std::string& bytes)
{
    return std::none_of(bytes.begin(), bytes.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x80 && b <= 0xBF;
    });
}

std::vector<std::string> SplitParagraphs(const std::string& strText)
{
    std::vector<std::string> vecParagraphs;
    size_t nPos = 0;
    while (nPos < strText.size()) {
        const size_t nEnd = strText.find_first_of("\r\n", nPos);
        if (nEnd == std::string::npos) {
            vecParagraphs.push_back(strText.substr(nPos));
            break;
        }
        vecParagraphs.push_back(strText.substr(nPos, nEnd - nPos));
        nPos = nEnd + 1;
        if (strText[nEnd] == '\r' && nPos < strText.size() && strText[nPos] == '\n')
            ++nPos;
    }
    return vecParagraphs;
}

std::vector<std::string> SplitWords(const std::string& strParagraph)
{
    std::vector<std::string> vecWords;
    size_t nPos = 0;
    while (nPos < strParagraph.size()) {
        if (IsBreakChar(strParagraph[nPos])) {
            vecWords.emplace_back(1, strParagraph[nPos]);
            ++nPos;
            continue;
        }
        size_t nEnd = nPos;
        while (nEnd < strParagraph.size() && !IsBreakChar(strParagraph[nEnd]))
            ++nEnd;
        vecWords.push_back(strParagraph.substr(nPos, nEnd - nPos));
        nPos = nEnd;
    }
    return vecWords;
}

int PixelsPerMeter(int nPixels, int nMillimetres)
{
    if (nMillimetres <= 0)
        return 0;
    return ClampToInt(static_cast<int64_t>(nPixels) * 1000 / nMillimetres);
}

int MillimetresToDevice(int nMillimetres, int nPixelsPerMeter)
{
    return ClampToInt(static_cast<int64_t>(nMillimetres) * nPixelsPerMeter / 1000);
}

int LinesPerBox(int nBoxHeight, int nLineHeight)
{
    // A font without height cannot set any line.
    if (nLineHeight <= 0)
        return 0;
    const float fLines = static_cast<float>(nBoxHeight) / (static_cast<float>(nLineHeight) * kLineSpacing);
    if (fLines >= static_cast<float>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (fLines <= static_cast<float>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(fLines);
}

int LineOffset(int nLineHeight, int i)
{
    return static_cast<int>(static_cast<float>(static_cast<int64_t>(nLineHeight) * i) * kLineSpacing);
}

int ParseFontSize(const std::string& strSize)
{
    size_t nPos = 0;
    while (nPos < strSize.size() && std::isspace(static_cast<unsigned char>(strSize[nPos])))
        ++nPos;
    bool bNegative = false;
    if (nPos < strSize.size() && (strSize[nPos] == '+' || strSize[nPos] == '-')) {
        bNegative = strSize[nPos] == '-';
        ++nPos;
    }
    int64_t nValue = 0;
    for (; nPos < strSize.size() && strSize[nPos] >= '0' && strSize[nPos] <= '9'; ++nPos) {
        nValue = nValue * 10 + (strSize[nPos] - '0');
        if (nValue > static_cast<int64_t>(std::numeric_limits<int>::max()) + 1)
            nValue = static_cast<int64_t>(std::numeric_limits<int>::max()) + 1;
    }
    return ClampToInt(bNegative ? -nValue : nValue);
}

void CTollivarTask::LayoutPages(IDeviceContext& dc, CPrintInfo& info)
{
    m_nPixelsPerMeterX = PixelsPerMeter(dc.GetDeviceCaps(HORZRES), dc.GetDeviceCaps(HORZSIZE));
    m_nPixelsPerMeterY = PixelsPerMeter(dc.GetDeviceCaps(VERTRES), dc.GetDeviceCaps(VERTSIZE));

    int nPage = 0;
    for (PrintItem& item : m_vecItems) {
        item.m_nPage = nPage;
        item.m_rcDevice = {MillimetresToDevice(item.m_rcItem.left, m_nPixelsPerMeterX),
                           MillimetresToDevice(item.m_rcItem.top, m_nPixelsPerMeterY),
                           MillimetresToDevice(item.m_rcItem.right, m_nPixelsPerMeterX),
                           MillimetresToDevice(item.m_rcItem.bottom, m_nPixelsPerMeterY)};
        switch (item.m_nType) {
        case ITEM_TEXT:
            LayoutItem(item, dc, info);
            break;
        case ITEM_PAGE_BREAK:
            // After everything counted so far, overflowing text included.
            nPage = info.GetMaxPage();
            if (info.GetMaxPage() < std::numeric_limits<int>::max())
                info.SetMaxPage(info.GetMaxPage() + 1);
            break;
        default:
            break;
        }
    }
}

void CTollivarTask::DrawPage(IDeviceContext& dc, const CPrintInfo& info) const
{
    for (const PrintItem& item : m_vecItems)
        DrawItem(item, dc, info);
}

void CTollivarTask::LayoutItem(PrintItem& item, IDeviceContext& dc, CPrintInfo& info)
{
    item.m_vecLines.clear();
    CItemFont font(item, dc);
    for (const std::string& strParagraph : SplitParagraphs(item.m_strText))
        WrapParagraph(item, dc, strParagraph);

    const int nLines = LinesPerBox(BoxHeight(item.m_rcDevice), dc.GetTextExtent("A").cy);
    // A box too low for one line shows nothing and so needs no page.
    if (nLines <= 0 || item.m_vecLines.empty())
        return;
    const int64_t nPages = (static_cast<int64_t>(item.m_vecLines.size()) + nLines - 1) / nLines;
    const int64_t nLast = item.m_nPage + nPages;
    if (nLast > info.GetMaxPage())
        info.SetMaxPage(ClampToInt(nLast));
}

void CTollivarTask::DrawItem(const PrintItem& item, IDeviceContext& dc, const CPrintInfo& info)
{
    CItemFont font(item, dc);
    const int cy = dc.GetTextExtent("A").cy;
    const int nLines = LinesPerBox(BoxHeight(item.m_rcDevice), cy);

    const int64_t nFirst = (static_cast<int64_t>(info.m_nCurPage) - item.m_nPage - 1) * nLines;
    for (int i = 0; i < nLines; ++i) {
        const int64_t c = nFirst + i;
        if (c < 0 || c >= static_cast<int64_t>(item.m_vecLines.size()))
            break;
        dc.TextOut(item.m_rcDevice.left, ClampToInt(static_cast<int64_t>(LineOffset(cy, i)) + item.m_rcDevice.top),
                   item.m_vecLines[static_cast<size_t>(c)]);
    }

    if (item.m_pImage && !item.m_pImage->IsNull() && static_cast<int64_t>(info.m_nCurPage) == item.m_nPage + 1LL)
        dc.DrawImage(item.m_rcDevice.left, item.m_rcDevice.top, item.m_pImage->Image());
}

void CTollivarTask::SelectFont(const PrintItem& item, IDeviceContext& dc)
{
    LOGFONT lf;
    lf.lfHeight = FontHeightForPoints(ParseFontSize(StyleOf(item, "FONTSIZE")), dc.GetDeviceCaps(LOGPIXELSY));
    lf.lfFaceName = StyleOf(item, "FONTNAME");
    dc.SelectFont(lf);
}

void CTollivarTask::RestoreFont(IDeviceContext& dc)
{
    dc.RestoreFont();
}

void CTollivarTask::WrapParagraph(PrintItem& item, IDeviceContext& dc, const std::string& strParagraph)
{
    // A blank paragraph still takes its line.
    item.m_vecLines.emplace_back();
    for (const std::string& strWord : SplitWords(strParagraph))
        AppendWord(item, dc, strWord);
}

void CTollivarTask::AppendWord(PrintItem& item, IDeviceContext& dc, const std::string& strWord)
{
    if (item.m_vecLines.empty())
        item.m_vecLines.emplace_back();
    if (!StartIsTooWide(item, dc, item.m_vecLines.back(), strWord)
        && !IsTooWide(item, dc, item.m_vecLines.back() + strWord)) {
        item.m_vecLines.back() += strWord;
        return;
    }
    // Non-ASCII words (Chinese above all) may break anywhere; ASCII words move
    // whole unless even a line of their own cannot hold them.
    if (!IsSingleByteText(strWord) || StartIsTooWide(item, dc, std::string(), strWord)
        || IsTooWide(item, dc, strWord)) {
        BreakChars(item, dc, strWord);
        return;
    }
    item.m_vecLines.push_back(strWord);
}

void CTollivarTask::BreakChars(PrintItem& item, IDeviceContext& dc, const std::string& strWord)
{
    std::u32string strChars;
    if (!Utf8ToUtf32(strWord, strChars))
        return;

    // Byte offset of every character boundary, so that prefixes are cut from
    // the word's own bytes instead of decoding the rest of it again per line.
    std::vector<size_t> vecOffsets(strChars.size() + 1, 0);
    for (size_t i = 0; i < strChars.size(); ++i)
        vecOffsets[i + 1] = vecOffsets[i] + Utf8Length(strChars[i]);

    if (item.m_vecLines.empty())
        item.m_vecLines.emplace_back();

    // Each round places the longest prefix of the rest that still fits on the
    // last line (at least one character) and opens a new line. Widths never
    // shrink as characters are appended, so the first prefix that is too wide
    // can be searched for: from a guess (what the previous line held, or an
    // estimate from the first character), widening by doubling steps, then by
    // bisection. Lines of even text take two measurements of about one line
    // each, instead of one measurement per prefix.
    const int64_t nBoxWidth = static_cast<int64_t>(item.m_rcDevice.right) - item.m_rcDevice.left;
    size_t nStart = 0;
    size_t nGuess = 0;
    while (nStart < strChars.size()) {
        const size_t nRest = strChars.size() - nStart;
        const std::string strLine = item.m_vecLines.back();
        auto width = [&](size_t nCount) -> int64_t {
            return dc.GetTextExtent(strLine + strWord.substr(vecOffsets[nStart], vecOffsets[nStart + nCount] - vecOffsets[nStart])).cx;
        };
        auto tooWide = [&](size_t nCount) { return width(nCount) > nBoxWidth; };

        // Prefixes of nFits characters fit; of nTooWide do not (nRest + 1
        // stands for "the whole rest fits").
        size_t nFits = 0;
        size_t nTooWide = nRest + 1;
        if (nGuess == 0) {
            const int64_t nFirst = width(1);
            if (nFirst > nBoxWidth) {
                nTooWide = 1;
            } else {
                nFits = 1;
                const int64_t nLine = strLine.empty() ? 0 : dc.GetTextExtent(strLine).cx;
                const int64_t nAdvance = std::max<int64_t>(nFirst - nLine, 1);
                nGuess = static_cast<size_t>(std::clamp<int64_t>((nBoxWidth - nLine) / nAdvance, 1, static_cast<int64_t>(nRest)));
            }
        }
        if (nTooWide - nFits > 1) {
            const size_t nProbe = std::clamp(nGuess, nFits + 1, nTooWide - 1);
            if (tooWide(nProbe)) {
                nTooWide = nProbe;
                for (size_t nStep = 1; nTooWide - nFits > 1; nStep *= 2) {
                    const size_t nDown = nTooWide - nFits > nStep ? nTooWide - nStep : nFits + 1;
                    if (!tooWide(nDown)) {
                        nFits = nDown;
                        break;
                    }
                    nTooWide = nDown;
                }
            } else {
                nFits = nProbe;
                for (size_t nStep = 1; nTooWide - nFits > 1; nStep *= 2) {
                    const size_t nUp = std::min(nFits + nStep, nTooWide - 1);
                    if (tooWide(nUp)) {
                        nTooWide = nUp;
                        break;
                    }
                    nFits = nUp;
                }
            }
            while (nTooWide - nFits > 1) {
                const size_t nMid = nFits + (nTooWide - nFits) / 2;
                if (tooWide(nMid))
                    nTooWide = nMid;
                else
                    nFits = nMid;
            }
        }

        if (nTooWide > nRest) {
            // The whole rest fits: the word's own remaining bytes go on the line.
            item.m_vecLines.back() += strWord.substr(vecOffsets[nStart]);
            return;
        }
        const size_t nPlace = std::max<size_t>(nTooWide - 1, 1);
        item.m_vecLines.back() += strWord.substr(vecOffsets[nStart], vecOffsets[nStart + nPlace] - vecOffsets[nStart]);
        item.m_vecLines.emplace_back();
        nStart += nPlace;
        nGuess = nPlace;
    }
}

bool CTollivarTask::IsTooWide(const PrintItem& item, IDeviceContext& dc, const std::string& strText)
{
    return dc.GetTextExtent(strText).cx > static_cast<int64_t>(item.m_rcDevice.right) - item.m_rcDevice.left;
}
