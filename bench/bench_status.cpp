// Cost of one printer status text against a local scheduler: the preview asks
// for it every second on its UI thread. Prints the median and the worst of
// 100 calls on a queue holding a few jobs.

#include "printers/CupsSpooler.h"
#include "printers/PrinterStatus.h"
#include "support/PrivateCups.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

int main()
{
    PrivateCups cups;
    if (!cups.Start() || !cups.AddFileQueue("Office", cups.Dir() + "/office.out")) {
        std::fprintf(stderr, "bench_status: no private scheduler: %s\n", cups.LastError().c_str());
        return 1;
    }
    std::string strDoc = cups.Dir() + "/doc.txt";
    std::ofstream(strDoc) << "status bench\n";
    constexpr int kJobs = 5;
    for (int i = 0; i < kJobs; ++i)
        if (cups.SubmitJob("Office", strDoc, true) <= 0) {
            std::fprintf(stderr, "bench_status: cannot queue a job: %s\n", cups.LastError().c_str());
            return 1;
        }

    CCupsSpooler spooler;
    std::string strText = GetPrinterStatusText(spooler, "Office");  // warm-up
    if (strText != "打印作业暂停...") {
        std::fprintf(stderr, "bench_status: unexpected status text \"%s\"\n", strText.c_str());
        return 1;
    }

    constexpr int kCalls = 100;
    std::vector<double> vecMs;
    vecMs.reserve(kCalls);
    for (int i = 0; i < kCalls; ++i) {
        auto start = std::chrono::steady_clock::now();
        strText = GetPrinterStatusText(spooler, "Office");
        auto end = std::chrono::steady_clock::now();
        vecMs.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(vecMs.begin(), vecMs.end());
    double dMedian = (vecMs[kCalls / 2 - 1] + vecMs[kCalls / 2]) / 2;
    double dWorst = vecMs.back();
    std::printf("calls: %d, held jobs in the queue: %d, text: %s\n", kCalls, kJobs, strText.c_str());
    std::printf("best: %.3f ms\n", vecMs.front());
    std::printf("GetPrinterStatusText: median %.3f ms, worst %.3f ms\n", dMedian, dWorst);
    return 0;
}
