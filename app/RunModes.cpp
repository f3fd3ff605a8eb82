/*
 * Chooses the executable's role from the start environment and runs the service until a stop
 * signal. RunService reads the settings, turns SIGTERM and SIGINT into readable events on a
 * signalfd, then builds the spooler, HTML capturer, network server and dialog object. The dialog
 * is declared last, so it is destroyed before the objects it points to. A 10 ms timer polls the
 * server while the event loop runs, and systemd is told READY only once the server listens.
 * Preview and installer modes print a message and return 0.
 */
#include "app/RunModes.h"

#include "capture/CaptureApi.h"
#include "capture/ChromiumCapturer.h"
#include "net/NetLinkServer.h"
#include "printers/CupsSpooler.h"
#include "protocol/TollivarDlg.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <signal.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr int kLinks = 256;
// Interval of the timer that calls server.Poll(); bench_protocol reads this as one completion per
// tick, about 100 per second.
constexpr int kPumpMs = 10;

// Owns one descriptor and closes it at scope exit; copying is deleted so only one owner closes it.
// A negative value closes nothing, so a failed signalfd result can be wrapped directly.
struct UniqueFd {
    int fd;
    explicit UniqueFd(int f) : fd(f) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// The one place that decides how HTML is rendered into pictures. The browser
// itself starts with the first capture.
std::unique_ptr<IHtmlCapturer> CreateHtmlCapturer()
{
    return std::make_unique<CChromiumCapturer>();
}

} // namespace

RunMode ChooseRunMode(int argc, const char* const* argv, const char* notifySocket)
{
    // A non-empty NOTIFY_SOCKET wins over any argument, so even a systemd start with "preview"
    // runs as the service.
    if (notifySocket && *notifySocket)
        return RunMode::Service;
    // Only exactly one argument matches; "preview extra" falls through to the installer.
    if (argc == 2 && std::strcmp(argv[1], "preview") == 0)
        return RunMode::Preview;
    return RunMode::Installer;
}

bool ReadServiceSettings(ServiceSettings& settings, std::string& strError)
{
    if (const char* port = std::getenv("TOLLIVAR_PORT"); port && *port) {
        char* end = nullptr;
        errno = 0;
        const long n = std::strtol(port, &end, 10);
        // Rejects trailing text ("8080x" leaves end at 'x'), overflow (errno set), and 0 or 70000
        // (out of range). An unset or empty variable keeps the default port.
        if (errno != 0 || *end != '\0' || n < 1 || n > 65535) {
            strError = std::string("TOLLIVAR_PORT is not a port number: ") + port;
            return false;
        }
        settings.m_nPort = static_cast<int>(n);
    }
    if (const char* name = std::getenv("TOLLIVAR_MEMMAP"); name && *name) {
        // The name must start with '/', hold no further '/', and be at most 250 characters: "/Foo"
        // passes, "Foo" and "/a/b" fail.
        if (name[0] != '/' || std::strchr(name + 1, '/') || std::strlen(name) > 250) {
            strError = std::string("TOLLIVAR_MEMMAP must look like /Name: ") + name;
            return false;
        }
        settings.m_strMemMapName = name;
    }
    return true;
}

int RunService(int argc, char** argv)
{
    ServiceSettings settings;
    std::string error;
    // Exit code 2 marks unusable settings; 1 marks runtime failures below.
    if (!ReadServiceSettings(settings, error)) {
        std::fprintf(stderr, "tollivar: %s\n", error.c_str());
        return 2;
    }

    // SIGTERM is systemd's stop request, SIGINT a Ctrl-C in a terminal. Both
    // are blocked before Qt starts any thread and read from a signalfd, so the
    // stop runs on the event loop like every other event.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // The mask must be set before QCoreApplication, because threads inherit the calling thread's
    // mask. A thread that left the signals unblocked could receive one with its default action and
    // end the process without the orderly stop.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const UniqueFd signalFd(signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC));
    const int sfd = signalFd.fd;
    if (sfd < 0) {
        std::fprintf(stderr, "tollivar: cannot watch for stop signals: %s\n", std::strerror(errno));
        return 1;
    }

    QCoreApplication app(argc, argv);

    CCupsSpooler spooler;
    std::unique_ptr<IHtmlCapturer> capturer = CreateHtmlCapturer();
    CNetLinkServer server;
    CTollivarDlg dlg(&spooler, &server, capturer.get(), nullptr, settings.m_strMemMapName);

    // Not fatal: the service keeps running without the shared block.
    if (!dlg.CreateMemMap())
        std::fprintf(stderr, "tollivar: cannot create the shared block %s; PREVIEW will not hand over tasks\n",
                     settings.m_strMemMapName.c_str());
    // A service that cannot listen has nothing to offer; failing lets systemd
    // see it and restart it.
    if (!server.Start(&dlg, settings.m_nPort, kLinks)) {
        std::fprintf(stderr, "tollivar: cannot listen on port %d: %s\n", settings.m_nPort, std::strerror(errno));
        return 1;
    }

    QTimer pump;
    pump.setInterval(kPumpMs);
    QObject::connect(&pump, &QTimer::timeout, [&server] { server.Poll(); });
    pump.start();

    QSocketNotifier stopNotifier(sfd, QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, [&app, sfd] {
        signalfd_siginfo info;
        // Drains every queued record, so several signals in a burst cause one stop and the
        // non-blocking fd stops reporting readable.
        while (read(sfd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
        }
        sd_notify(0, "STOPPING=1");
        app.quit();
    });

    // Sent only after the server listens and the stop notifier exists, so systemd never sees a
    // ready service that cannot serve.
    sd_notify(0, "READY=1");
    app.exec();

    // Runs after app.quit(); the timer stops first so Poll is not called on a stopping server.
    pump.stop();
    server.Stop();
    return 0;
}

int RunPreview()
{
    std::fprintf(stderr, "tollivar: preview mode is not available yet\n");
    return 0;
}

int RunInstaller()
{
    std::fprintf(stderr, "tollivar: the installer is not available yet; "
                         "scripts/run-service.sh runs the service in the foreground\n");
    return 0;
}
