#pragma once
// A measuring device with fixed advances, so that line breaking can be checked
// to the unit without any font, and the line breaker exactly as first written
// (every prefix measured, the rest decoded again per line) to compare against.

#include "task/DeviceContext.h"
#include "task/KString.h"
#include "task/TollivarTask.h"

#include <QGuiApplication>
#include <QImage>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

// Fonts and paint devices need a GUI application; one is made on first use.
inline void EnsureGuiApp()
{
    if (QGuiApplication::instance())
        return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char arg0[] = "test_layout";
    static char* argv[] = {arg0, nullptr};
    static QGuiApplication* pApp = new QGuiApplication(argc, argv);
    (void)pApp;
}

// Advance of one code point on the fake device.
inline int FakeAdvance(char32_t c)
{
    if (c == U'\u200D' || c == U'\u0301')
        return 0;  // joiner and combining accent take no room
    if (c == 'i' || c == ',' || c == '.')
        return 4;
    if (c == ' ')
        return 5;
    if (c == 'm')
        return 15;
    if (c < 0x80)
        return 10;
    if (c >= 0x1F000)
        return 24;
    return 20;
}

class FakeDC : public IDeviceContext {
public:
    struct TextCall {
        int x;
        int y;
        std::string text;
    };
    struct ImageCall {
        int x;
        int y;
        int width;
        int height;
    };

    // 10 device units per millimetre, 254 dpi.
    int horzRes = 2000, vertRes = 2970, horzSize = 200, vertSize = 297, logPixelsY = 254;
    int lineHeight = 10;

    std::vector<LOGFONT> fonts;
    int selected = 0;
    int maxSelected = 0;
    std::vector<TextCall> texts;
    std::vector<ImageCall> images;
    int64_t measuredChars = 0;

    int GetDeviceCaps(int nIndex) const override
    {
        switch (nIndex) {
        case HORZRES: return horzRes;
        case VERTRES: return vertRes;
        case HORZSIZE: return horzSize;
        case VERTSIZE: return vertSize;
        case LOGPIXELSX:
        case LOGPIXELSY: return logPixelsY;
        default: return 0;
        }
    }
    bool SelectFont(const LOGFONT& lf) override
    {
        fonts.push_back(lf);
        maxSelected = std::max(maxSelected, ++selected);
        return true;
    }
    void RestoreFont() override { --selected; }
    SIZE GetTextExtent(const std::string& strText) override
    {
        int cx = 0;
        // Bytes that do not decode count as one narrow character each.
        for (size_t i = 0; i < strText.size();) {
            const auto b = static_cast<unsigned char>(strText[i]);
            size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
            std::u32string one;
            if (n == 0 || i + n > strText.size() || !Utf8ToUtf32(strText.substr(i, n), one) || one.size() > 1) {
                cx += 10;
                ++i;
            } else {
                cx += one.empty() ? 10 : FakeAdvance(one[0]);
                i += n;
            }
            ++measuredChars;
        }
        return {cx, lineHeight};
    }
    void TextOut(int x, int y, const std::string& strText) override { texts.push_back({x, y, strText}); }
    void DrawImage(int x, int y, const QImage& image) override { images.push_back({x, y, image.width(), image.height()}); }
};

// The line breaker word for word as first designed: each round decodes the rest
// of the word and measures its prefixes one by one.
namespace literal {

inline bool TooWide(const PrintItem& item, IDeviceContext& dc, const std::string& s)
{
    return dc.GetTextExtent(s).cx > item.m_rcDevice.right - item.m_rcDevice.left;
}

inline void BreakChars(PrintItem& item, IDeviceContext& dc, std::string token)
{
    for (;;) {
        std::u32string cps;
        if (!Utf8ToUtf32(token, cps))
            return;
        bool bPlaced = false;
        for (size_t i = 1; i <= cps.size(); ++i) {
            std::string prefix;
            if (!Utf32ToUtf8(cps.substr(0, i), prefix))
                return;
            if (TooWide(item, dc, item.m_vecLines.back() + prefix)) {
                std::string part = prefix;
                if (i > 1 && !Utf32ToUtf8(cps.substr(0, i - 1), part))
                    return;
                item.m_vecLines.back() += part;
                item.m_vecLines.emplace_back();
                token = token.substr(part.size());
                bPlaced = true;
                break;
            }
            if (i == cps.size()) {
                item.m_vecLines.back() += token;
                return;
            }
        }
        if (!bPlaced)
            return;
    }
}

inline void AppendWord(PrintItem& item, IDeviceContext& dc, const std::string& word)
{
    if (!TooWide(item, dc, item.m_vecLines.back() + word)) {
        item.m_vecLines.back() += word;
        return;
    }
    bool bSingle = true;
    for (char c : word)
        bSingle = bSingle && !(static_cast<unsigned char>(c) >= 0x80 && static_cast<unsigned char>(c) <= 0xBF);
    if (TooWide(item, dc, word) || !bSingle)
        BreakChars(item, dc, word);
    else
        item.m_vecLines.push_back(word);
}

inline void WrapParagraph(PrintItem& item, IDeviceContext& dc, const std::string& para)
{
    item.m_vecLines.emplace_back();
    std::string word;
    for (char c : para) {
        if (c == ' ' || c == ',' || c == '.' || c == '\t') {
            if (!word.empty())
                AppendWord(item, dc, word);
            word.clear();
            AppendWord(item, dc, std::string(1, c));
        } else {
            word += c;
        }
    }
    if (!word.empty())
        AppendWord(item, dc, word);
}

// The lines of a text: paragraphs by repeated matching of "(.*)\r?\n?",
// skipping the empty match at the end. std::regex recurses per character, so
// this suits short texts only.
inline std::vector<std::string> Lines(PrintItem& item, IDeviceContext& dc)
{
    item.m_vecLines.clear();
    static const std::regex kLine("(.*)\r?\n?");
    const std::string& text = item.m_strText;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kLine); it != std::sregex_iterator(); ++it) {
        if (it->length(0) == 0 && static_cast<size_t>(it->position(0)) == text.size())
            continue;
        WrapParagraph(item, dc, it->str(1));
    }
    return item.m_vecLines;
}

} // namespace literal
