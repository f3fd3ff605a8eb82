// Capture times through the running service (ADD_PRINT_HTML over HTTP, the
// real headless browser behind it), and the memory that the service and its
// browser hold together. RSS counts shared pages once per process; PSS
// shares them out.

#include "tests/app/ServiceProcess.h"

#include <QDir>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>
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

using namespace servicetest;

namespace {

// Builds a bordered table with a header and nRows rows. Each name cell mixes CJK text with ASCII,
// so the request carries multibyte UTF-8 through Encode. The Qty column holds i*3.
std::string Table(int nRows)
{
    std::string html = "<table border=1 cellspacing=0 style=\"width:100%\"><tr><th>#</th><th>Name</th><th>Qty</th></tr>";
    for (int i = 1; i <= nRows; ++i)
        html += "<tr><td>" + std::to_string(i) + "</td><td>商品 item " + std::to_string(i) + "</td><td>"
                + std::to_string(i * 3) + "</td></tr>";
    return html + "</table>";
}

// Percent-encodes as the client script's encodeURIComponent does.
std::string Encode(const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Works byte by byte on UTF-8: a space becomes %20, and a three-byte CJK character becomes
    // three %XX groups. Using unsigned char keeps c >> 4 within 0..15 as an index into kHex.
    for (unsigned char c : text) {
        if (std::isalnum(c) || std::strchr("-_.!~*'()", c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// n ADD_PRINT_HTML commands at once, each on its own connection as pages
// send them; milliseconds until the last one answered, -1 when one did not
// answer "1".
double Run(int port, const std::string& html, int n)
{
    // Built once and shared read-only by every client thread.
    const std::string request = Post("/ADD_PRINT_HTML?p1=0&p2=0&p3=100&p4=100&p5=" + Encode(html));
    std::vector<std::thread> clients;
    std::atomic<int> failed{0};
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        // Captures by reference; failed is atomic because all threads increment it.
        clients.emplace_back([&] {
            const Answer a = Exchange(port, request, 30000);
            if (!a.answered || a.body != "1")
                ++failed;
        });
    }
    for (std::thread& t : clients)
        t.join();
    Exchange(port, Post("/PRINT_INIT"));  // the pictures need not pile up in the task
    // Any failed command makes the whole run -1, whatever the time.
    if (failed)
        return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::map<int, int> ParentsOfAll()
{
    std::map<int, int> parents;
    // Only /proc entries whose names parse as integers are processes. One that vanishes before its
    // stat file is read is skipped by the getline check.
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
        // Skips the ')' and the following space, so "123 (a b) S 1 ..." leaves "S 1 ...", from
        // which the state and then the parent pid are read.
        std::istringstream rest(line.substr(nClose + 2));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        parents[pid] = ppid;
    }
    return parents;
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
    // Repeats passes until one adds nothing, because map order is by pid and a grandchild can have
    // a lower pid than its parent. For root 100, child 300 and grandchild 200, the first pass adds
    // 300 and the second adds 200.
    for (bool bGrew = true; bGrew;) {
        bGrew = false;
        for (const auto& [pid, ppid] : parents)
            if (tree.count(ppid) && tree.insert(pid).second)
                bGrew = true;
    }
    TreeMemory m;
    for (int pid : tree) {
        ++m.m_nProcesses;
        m.m_nRssKb += ProcKiB(pid, "status", "VmRSS");
        m.m_nPssKb += ProcKiB(pid, "smaps_rollup", "Pss");
    }
    return m;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    // Takes the vector by value, so the caller's order is kept. For an even count it returns the
    // upper middle: 10 values give index 5. An empty vector gives -1.
    return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main()
{
    ServiceProcess service;
    if (!StartWithoutScheduler(service, "bench_capture"))
        return 1;
    const int port = service.Port();
    const std::string html = Table(40);

    // Measured before any capture, so the browser tree is not yet counted.
    const TreeMemory before = MeasureTree(service.Pid());
    const double fFirst = Run(port, html, 1);
    std::printf("first capture, browser start included: %.0f ms\n", fFirst);

    std::vector<double> vecLater;
    for (int i = 0; i < 10; ++i)
        vecLater.push_back(Run(port, html, 1));
    std::printf("later captures (10, 40-row table): min %.0f ms, median %.0f ms, max %.0f ms\n",
                *std::min_element(vecLater.begin(), vecLater.end()), Median(vecLater),
                *std::max_element(vecLater.begin(), vecLater.end()));

    const double fEight = Run(port, html, 8);
    std::printf("8 captures at once: %.0f ms until the last answered (%.0f ms per capture)\n", fEight, fEight / 8);

    const TreeMemory after = MeasureTree(service.Pid());
    // Goes through the service's signalfd stop path; WaitExit then returns its status.
    service.Signal(SIGTERM);
    const int status = service.WaitExit();
    std::printf("service alone before the first capture: RSS %ld KiB\n", before.m_nRssKb);
    std::printf("service with its browser running: %d processes, RSS sum %.1f MiB, PSS sum %.1f MiB\n",
                after.m_nProcesses, after.m_nRssKb / 1024.0, after.m_nPssKb / 1024.0);
    if (status != 0)
        std::printf("service exit status after SIGTERM: %d\n", status);
    std::printf("later capture median: %.0f ms\n", Median(vecLater));
    // Fails when any run had an unanswered or wrong reply, or when the service did not exit
    // cleanly.
    return fFirst < 0 || fEight < 0 || Median(vecLater) < 0 || status != 0 ? 1 : 0;
}
