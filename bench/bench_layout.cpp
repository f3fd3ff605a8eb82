// Layout CPU time on a real 600 dpi device with a CJK font: one Chinese paragraph
// of 2,000, 20,000 and 200,000 characters with the measurements they took, the
// first two through the prefix-by-prefix line breaker for comparison, and a
// task of 2,000 text items. The last line is the 20,000-character time over the
// 2,000-character time (about 10 when the cost grows linearly, about 100 when
// it grows quadratically).

#include "../tests/layout/LayoutFakes.h"

#include "task/TollivarTask.h"

#include <QPdfWriter>
#include <QTemporaryDir>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <functional>
#include <random>

namespace {

std::string ChineseText(size_t nChars, unsigned seed)
{
    // Common characters and full-width punctuation, none of which breaks a word.
    std::u32string pool = U"的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性好应开它合还因由其些然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原又么利比或但质气第向道命此变条只没结解问意建月公无系军很情者最立代想已通并提直题党程展五果料象员革位入常文总次品式活设及管特件长求老头基资边流路级少图山统接知较将组见计别她手角期根论运农指几九区强放决西被干做必战先回则任取据处队南给色光门即保治北造百规热领七海口东导器压志世金增争济阶油思术极交受联什认六共权收证改清己美再采转更单风切打白教速花带安场身车例真务具万每目至达走积示议声报斗完类八离华名确才科张信马节话米整空元况今集温传土许步群广石记需段研界拉林律叫且究观越织装影算低持音众书布复容儿须际商非验连断深难近矿千周委素技备半办青省列习响约支般史感劳便团往酸历市克何除消构府称太准精值号率族维划选标写存候毛亲快效斯院查江型眼王按格养易置派层片始却专状育厂京识适属圆包火住调满县局照参红细引听该铁价严，。、；：？！";
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
    std::u32string text;
    for (size_t i = 0; i < nChars; ++i)
        text += pool[pick(rng)];
    std::string utf8;
    Utf32ToUtf8(text, utf8);
    return utf8;
}

double ThreadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Best CPU time of one run over nSamples samples of nRepeat runs each. CPU
// time rather than wall time, and short runs repeated so that every sample
// lasts about as long, keep the figures of a busy machine comparable.
double BestMs(int nSamples, int nRepeat, const std::function<void()>& run)
{
    double best = 1e300;
    for (int i = 0; i < nSamples; ++i) {
        const double start = ThreadCpuMs();
        for (int k = 0; k < nRepeat; ++k)
            run();
        best = std::min(best, (ThreadCpuMs() - start) / nRepeat);
    }
    return best;
}

PrintItem ParagraphItem(const std::string& text)
{
    PrintItem item;
    item.m_strText = text;
    item.m_mapStyles = {{"FONTNAME", "宋体"}, {"FONTSIZE", "12"}};
    // 170 mm by 250 mm at 600 dpi.
    item.m_rcDevice = {0, 0, 4015, 5905};
    return item;
}

// Passes everything on to the real device and counts the measuring.
class CCountingDC : public IDeviceContext {
public:
    explicit CCountingDC(IDeviceContext& dc) : m_dc(dc) {}
    int GetDeviceCaps(int nIndex) const override { return m_dc.GetDeviceCaps(nIndex); }
    bool SelectFont(const LOGFONT& lf) override { return m_dc.SelectFont(lf); }
    void RestoreFont() override { m_dc.RestoreFont(); }
    SIZE GetTextExtent(const std::string& strText) override
    {
        ++m_nCalls;
        m_nBytes += strText.size();
        return m_dc.GetTextExtent(strText);
    }
    void TextOut(int x, int y, const std::string& strText) override { m_dc.TextOut(x, y, strText); }
    void DrawImage(int x, int y, const QImage& image) override { m_dc.DrawImage(x, y, image); }

    long m_nCalls = 0;
    long m_nBytes = 0;

private:
    IDeviceContext& m_dc;
};

} // namespace

int main()
{
    EnsureGuiApp();
    QTemporaryDir dir;
    QPdfWriter writer(dir.filePath("bench.pdf"));
    writer.setResolution(600);
    CPainterDC dc(nullptr, &writer);

    // Each sample lays out at least 20,000 characters: ten different
    // paragraphs of 2,000, or one of 20,000, so that the short case is not
    // flattered by measuring the very same lines over and over.
    double paragraph[3] = {0, 0, 0};
    const size_t sizes[3] = {2000, 20000, 200000};
    for (int k = 0; k < 3; ++k) {
        const size_t nTexts = std::max<size_t>(sizes[1] / sizes[k], 1);
        std::vector<std::string> texts;
        for (size_t i = 0; i < nTexts; ++i)
            texts.push_back(ChineseText(sizes[k], static_cast<unsigned>(7 + i)));
        size_t nNext = 0;
        auto next = [&]() -> const std::string& { return texts[nNext++ % texts.size()]; };

        size_t nLines = 0;
        paragraph[k] = BestMs(k < 2 ? 7 : 3, static_cast<int>(nTexts), [&] {
            PrintItem item = ParagraphItem(next());
            CPrintInfo info;
            CTollivarTask::LayoutItem(item, dc, info);
            nLines = item.m_vecLines.size();
        });
        CCountingDC counting(dc);
        PrintItem item = ParagraphItem(texts[0]);
        CPrintInfo info;
        CTollivarTask::LayoutItem(item, counting, info);
        std::printf("paragraph %zu chars: %.2f ms (%zu lines, %ld measurements of %ld bytes)\n", sizes[k],
                    paragraph[k], nLines, counting.m_nCalls, counting.m_nBytes);

        if (k < 2) {
            const double literalMs = BestMs(1, static_cast<int>(nTexts), [&] {
                PrintItem slow = ParagraphItem(next());
                CTollivarTask::SelectFont(slow, dc);
                literal::WrapParagraph(slow, dc, slow.m_strText);  // one paragraph, no line breaks
                CTollivarTask::RestoreFont(dc);
            });
            std::printf("  every prefix measured: %.2f ms\n", literalMs);
        }
    }

    CTollivarTask task(nullptr);
    std::mt19937 rng(11);
    for (int i = 0; i < 2000; ++i) {
        if (i % 20 == 19)
            task.NewPage();
        const int row = i % 20;
        const std::string text = (i % 2) ? ChineseText(30 + rng() % 60, static_cast<unsigned>(i))
                                         : "Item " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog.";
        task.AddItem(ITEM_TEXT, {10, 10 + row * 13, 100, 22 + row * 13}, text, nullptr);
    }
    int nPages = 0;
    const double taskMs = BestMs(3, 1, [&] {
        CPrintInfo info;
        task.LayoutPages(dc, info);
        nPages = info.GetMaxPage();
    });
    std::printf("task of 2000 text items: %.2f ms (%d pages)\n", taskMs, nPages);
    std::printf("200000 over 20000 chars: %.1f\n", paragraph[2] / paragraph[1]);
    std::printf("ratio %.1f\n", paragraph[1] / paragraph[0]);
    return 0;
}
