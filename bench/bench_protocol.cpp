// Commands per second and latency of the running service, as the client
// script drives it (one synchronous POST per new connection), for one client
// and for 16 at once, and the service's resident memory.

#include "tests/app/ServiceProcess.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace servicetest;

namespace {

// 200 sequential commands for one client; 16 clients of 16 commands each give 256 concurrent
// commands.
constexpr int kSingleCommands = 200;
constexpr int kClients = 16;
constexpr int kCommandsPerClient = 16;

// Only answered commands add a latency; unanswered ones are counted in failures. seconds is the
// wall time of the whole run.
struct Run {
    std::vector<double> latenciesMs;
    double seconds = 0;
    int failures = 0;
};

// One command on a new connection; the latency in milliseconds, or -1.
double TimedCommand(int port, int i)
{
    // p1 cycles through 100..199 with i, so consecutive commands carry different widths.
    const std::string request = Post("/SET_PAPER_SIZE?p1=" + std::to_string(100 + i % 100) + "&p2=297");
    const auto t0 = Clock::now();
    const Answer a = Exchange(port, request, 10000);
    const auto t1 = Clock::now();
    if (!a.answered)
        return -1;
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

Run RunClients(int port, int clients, int perClient)
{
    Run run;
    std::mutex lock;
    std::vector<std::thread> threads;
    const auto t0 = Clock::now();
    for (int c = 0; c < clients; ++c) {
        // Captures c by value and everything else by reference. Each thread gathers results
        // locally and merges them under the lock once, so the lock is not part of any timed
        // command.
        threads.emplace_back([&, c] {
            std::vector<double> mine;
            int failed = 0;
            for (int i = 0; i < perClient; ++i) {
                const double ms = TimedCommand(port, c * perClient + i);
                if (ms < 0)
                    ++failed;
                else
                    mine.push_back(ms);
            }
            std::lock_guard<std::mutex> g(lock);
            run.latenciesMs.insert(run.latenciesMs.end(), mine.begin(), mine.end());
            run.failures += failed;
        });
    }
    for (std::thread& t : threads)
        t.join();
    // Spans from before the first thread starts to after the last join.
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return run;
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // Nearest rank with rounding: 256 values at p=0.99 give 0.99*255+0.5 = 252.95, so index 252.
    // 200 values at p=0.5 give 100. The min keeps the index in range, and an empty vector yields
    // 0.
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

void Report(const char* name, const Run& run)
{
    // The rate counts answered commands only.
    const double rate = static_cast<double>(run.latenciesMs.size()) / run.seconds;
    std::printf("%-34s %4zu commands in %6.2f s: %7.1f commands/s, latency median %6.1f ms, p99 %6.1f ms%s\n", name,
                run.latenciesMs.size(), run.seconds, rate, Percentile(run.latenciesMs, 0.5),
                Percentile(run.latenciesMs, 0.99), run.failures ? " (some unanswered!)" : "");
    if (run.failures)
        std::printf("  %d commands got no answer\n", run.failures);
}

} // namespace

int main()
{
    ServiceProcess service;
    // No scheduler: the measured command never asks for printers.
    if (!StartWithoutScheduler(service, "bench_protocol"))
        return 1;
    const int port = service.Port();
    // Gives the service a second to settle before idle memory is read.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long idleKiB = ProcKiB(service.Pid(), "status", "VmRSS");

    // The warm-up's results are discarded.
    RunClients(port, 1, 5);  // warm-up
    const Run single = RunClients(port, 1, kSingleCommands);
    const Run many = RunClients(port, kClients, kCommandsPerClient);
    // VmHWM is the peak resident size since the service started, so it covers both loads.
    const long peakKiB = ProcKiB(service.Pid(), "status", "VmHWM");
    const long afterKiB = ProcKiB(service.Pid(), "status", "VmRSS");

    service.Signal(SIGTERM);
    const int status = service.WaitExit();

    std::printf("pump bound: 100 events/s (one completion per 10 ms tick); a command takes about 4 events\n"
                "(accept, receive, send, closing receive), so about 25 commands/s at most\n");
    Report("1 client, new connection each:", single);
    Report("16 clients at once:", many);
    std::printf("service resident memory: idle %ld KiB, after load %ld KiB, peak %ld KiB\n", idleKiB, afterKiB,
                peakKiB);
    if (status != 0)
        std::printf("service exit status after SIGTERM: %d\n", status);
    std::printf("commands/s with 16 clients: %.1f (pump bound 100 events/s)\n",
                static_cast<double>(many.latenciesMs.size()) / many.seconds);
    // Succeeds only with no unanswered commands and a clean exit.
    return single.failures + many.failures == 0 && status == 0 ? 0 : 1;
}
