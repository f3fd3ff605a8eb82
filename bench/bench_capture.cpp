// Capture times with the real headless browser, and the memory that the
// capturing process and its browser hold together.

#include "capture/ChromiumCapturer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

class CountingSink : public IHtmlCaptureSink {
public:
    void OnHtmlCaptured(std::unique_ptr<CSkinImage> pImage, const CaptureTicket&) override
    {
        ++m_nDone;
        m_nFailed += pImage ? 0 : 1;
    }
    int m_nDone = 0;
    int m_nFailed = 0;
};

std::string Table(int nRows)
{
    std::string html = "<table border=1 cellspacing=0 style=\"width:100%\"><tr><th>#</th><th>Name</th><th>Qty</th></tr>";
    for (int i = 1; i <= nRows; ++i)
        html += "<tr><td>" + std::to_string(i) + "</td><td>商品 item " + std::to_string(i) + "</td><td>"
                + std::to_string(i * 3) + "</td></tr>";
    return html + "</table>";
}

// Runs n captures at once; milliseconds until the last one answered, -1 on failure.
double Run(CChromiumCapturer& capturer, const std::string& html, int n)
{
    CountingSink sink;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < n; ++i) {
        CaptureTicket ticket;
        ticket.m_nLinkId = i;
        if (!capturer.StartHtmlCapture(ticket, html, &sink))
            return -1;
    }
    QDeadlineTimer deadline(30000);
    while (sink.m_nDone < n && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    if (sink.m_nDone < n || sink.m_nFailed > 0)
        return -1;
    return double(clock.nsecsElapsed()) / 1e6;
}

std::map<int, int> ParentsOfAll()
{
    std::map<int, int> parents;
    for (const QString& name : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool bOk = false;
        int pid = name.toInt(&bOk);
        if (!bOk)
            continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // The command name may hold spaces; fields resume after its ')'.
        size_t nClose = line.rfind(')');
        if (nClose == std::string::npos)
            continue;
        std::istringstream rest(line.substr(nClose + 2));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        parents[pid] = ppid;
    }
    return parents;
}

// Kilobytes of a /proc file's "Name:" line.
long ReadKb(const std::string& path, const char* pszName)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(pszName, 0) == 0)
            return std::stol(line.substr(std::strlen(pszName)));
    return 0;
}

struct TreeMemory {
    int m_nProcesses = 0;
    long m_nRssKb = 0;
    long m_nPssKb = 0;
};

TreeMemory MeasureTree(int root)
{
    std::map<int, int> parents = ParentsOfAll();
    std::set<int> tree{root};
    for (bool bGrew = true; bGrew;) {
        bGrew = false;
        for (const auto& [pid, ppid] : parents)
            if (tree.count(ppid) && tree.insert(pid).second)
                bGrew = true;
    }
    TreeMemory m;
    for (int pid : tree) {
        const std::string base = "/proc/" + std::to_string(pid);
        ++m.m_nProcesses;
        m.m_nRssKb += ReadKb(base + "/status", "VmRSS:");
        m.m_nPssKb += ReadKb(base + "/smaps_rollup", "Pss:");
    }
    return m;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const std::string html = Table(40);
    CChromiumCapturer capturer;

    const TreeMemory before = MeasureTree(int(::getpid()));
    const double fFirst = Run(capturer, html, 1);
    std::printf("first capture, browser start included: %.0f ms\n", fFirst);

    std::vector<double> vecLater;
    for (int i = 0; i < 10; ++i)
        vecLater.push_back(Run(capturer, html, 1));
    std::printf("later captures (10, 40-row table): min %.0f ms, median %.0f ms, max %.0f ms\n",
                *std::min_element(vecLater.begin(), vecLater.end()), Median(vecLater),
                *std::max_element(vecLater.begin(), vecLater.end()));

    const double fEight = Run(capturer, html, 8);
    std::printf("8 captures at once: %.0f ms until the last answered (%.0f ms per capture)\n", fEight, fEight / 8);

    const TreeMemory after = MeasureTree(int(::getpid()));
    std::printf("capturing process alone before the browser: RSS %ld KiB\n", before.m_nRssKb);
    std::printf("capturing process with the browser running: %d processes, RSS sum %.1f MiB, PSS sum %.1f MiB\n",
                after.m_nProcesses, after.m_nRssKb / 1024.0, after.m_nPssKb / 1024.0);
    std::printf("later capture median: %.0f ms\n", Median(vecLater));
    return fFirst < 0 || fEight < 0 || Median(vecLater) < 0 ? 1 : 0;
}
