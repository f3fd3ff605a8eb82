/*
 * Test helpers that start the service binary as a child process and talk to it over loopback HTTP.
 * ServiceProcess owns a temporary directory, a datagram socket bound in it that receives the
 * service's notices, a shared-memory name and the child's pid. Start passes the socket path, the
 * port and the block name through environment variables. WaitNotify collects the notices, and
 * Signal and WaitExit stop the child; the destructor kills a child that still runs and removes
 * what the object made. Exchange sends one raw request and reads the reply up to its
 * Content-Length, and Post and Get build such requests.
 */
#pragma once
// Runs build/tollivar the way systemd runs a Type=notify service: with a
// NOTIFY_SOCKET of its own, SIGTERM to stop. The port and the shared block
// are private to the test unless told otherwise.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Declared here for the environment that posix_spawn passes on.
extern char** environ;

namespace servicetest {

using Clock = std::chrono::steady_clock;

// A loopback port nobody listens on right now.
inline int FreePort()
{
    // Binds port 0 so the kernel picks an unused port, reads the number back, then closes the
    // socket so the service can bind that port.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    close(s);
    return ntohs(addr.sin_port);
}

class ServiceProcess {
public:
    // port 0: a free port of its own.
    explicit ServiceProcess(int port = 0) : m_nPort(port ? port : FreePort())
    {
        char dir[] = "/tmp/tollivar-svc-XXXXXX";
        if (mkdtemp(dir))
            m_strDir = dir;
        m_strNotify = m_strDir + "/notify";
        // The block name carries the test's pid and the port, so test processes running side by
        // side get separate blocks.
        m_strMemMap = "/TollivarTest-" + std::to_string(getpid()) + "-" + std::to_string(m_nPort);

        // Each notice arrives as one datagram, and WaitNotify appends a newline after each.
        m_notifyFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // snprintf cuts a path longer than sun_path instead of writing past it.
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", m_strNotify.c_str());
        bind(m_notifyFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }

    ~ServiceProcess()
    {
        // A child still running, because WaitExit never reaped it, is killed outright and then
        // reaped.
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_notifyFd >= 0)
            close(m_notifyFd);
        shm_unlink(m_strMemMap.c_str());
        unlink(m_strNotify.c_str());
        unlink((m_strDir + "/stderr").c_str());
        rmdir(m_strDir.c_str());
    }

    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Copies this process's environment without any NOTIFY_SOCKET or TOLLIVAR_ variables, so outer
    // settings cannot redirect the child, then adds the test's own values, with extraEnv last.
    bool Start(const std::vector<std::string>& extraEnv = {})
    {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string var = *e;
            if (var.rfind("NOTIFY_SOCKET=", 0) != 0 && var.rfind("TOLLIVAR_", 0) != 0)
                env.push_back(var);
        }
        env.push_back("NOTIFY_SOCKET=" + m_strNotify);
        env.push_back("TOLLIVAR_PORT=" + std::to_string(m_nPort));
        env.push_back("TOLLIVAR_MEMMAP=" + m_strMemMap);
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char*> envp;
        for (std::string& s : env)
            envp.push_back(s.data());
        envp.push_back(nullptr);

        std::string binary = TOLLIVAR_BINARY;
        // argv needs a mutable char*, so the path is first copied into a string.
        char* argv[] = {binary.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The service's stderr goes to a file in the directory, which Stderr reads back for
        // failure messages.
        posix_spawn_file_actions_addopen(&actions, 2, (m_strDir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        const int rc = posix_spawn(&m_pid, binary.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // After a failed spawn the pid is set back to -1, so Signal and the destructor leave it
        // alone.
        if (rc != 0)
            m_pid = -1;
        return rc == 0;
    }

    // Waits for a notification line such as "READY=1".
    bool WaitNotify(const std::string& line, int timeoutMs = 15000)
    {
        // Each pass first looks for the line among the notices received so far, earlier calls
        // included, and only then waits for more. A datagram may hold several newline-separated
        // lines, each compared whole; e.g. after "READY=1\nSTATUS=x", WaitNotify("READY=1")
        // succeeds at once.
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            for (size_t pos = 0; pos < m_strNotified.size();) {
                const size_t eol = m_strNotified.find('\n', pos);
                const std::string got = m_strNotified.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
                if (got == line)
                    return true;
                if (eol == std::string::npos)
                    break;
                pos = eol + 1;
            }
            // The time left is worked out again on each pass, so the deadline holds across several
            // datagrams.
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (left <= 0)
                return false;
            pollfd p{m_notifyFd, POLLIN, 0};
            if (poll(&p, 1, left) <= 0)
                return false;
            char buf[4096];
            const ssize_t n = recv(m_notifyFd, buf, sizeof(buf), 0);
            if (n > 0) {
                m_strNotified.append(buf, static_cast<size_t>(n));
                m_strNotified += '\n';
            }
        }
    }

    // The exit status, or -1 when the process did not end in time.
    int WaitExit(int timeoutMs = 10000)
    {
        // Polls every 10 ms. A process ended by a signal reports 128 plus the signal number, e.g.
        // 137 for SIGKILL.
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < end) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                // Cleared once the child is reaped, so the destructor and Signal no longer act on
                // that pid.
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    void Signal(int sig)
    {
        if (m_pid > 0)  // never kill(-1, ...): that reaches every process we may signal
            kill(m_pid, sig);
    }
    pid_t Pid() const { return m_pid; }
    int Port() const { return m_nPort; }
    const std::string& MemMapName() const { return m_strMemMap; }
    const std::string& Notified() const { return m_strNotified; }

    std::string Stderr() const
    {
        std::string out;
        // Empty when the file cannot be opened.
        if (FILE* f = std::fopen((m_strDir + "/stderr").c_str(), "r")) {
            char buf[1024];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
                out.append(buf, n);
            std::fclose(f);
        }
        return out;
    }

private:
    int m_nPort;
    std::string m_strDir;
    std::string m_strNotify;
    std::string m_strMemMap;
    std::string m_strNotified;
    int m_notifyFd = -1;
    pid_t m_pid = -1;
};

// head holds the header block with its closing blank line, and body holds exactly Content-Length
// bytes; when nothing complete arrived, head holds whatever bytes came.
struct Answer {
    bool answered = false;  // a complete answer arrived
    std::string head;
    std::string body;
};

// One request on a new connection, as the client script sends it; waits up
// to timeoutMs for the complete answer.
inline Answer Exchange(int port, const std::string& request, int timeoutMs = 3000)
{
    // A failed connect or a short send gives answered false with an empty head, which SetUp reads
    // as nobody listening.
    Answer a;
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(s);
        return a;
    }
    std::string got;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const size_t headEnd = got.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            const std::string head = got.substr(0, headEnd + 4);
            const size_t cl = head.find("Content-Length:");
            // 15 is the length of "Content-Length:", and strtoul skips the blank after it. Only
            // this capitalisation matches, and a missing header means a body of 0 bytes.
            const size_t length = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 15, nullptr, 10);
            // Loops until the headers and the whole body are in; e.g. headEnd 40 and length 5 need
            // 49 bytes.
            if (got.size() >= headEnd + 4 + length) {
                a.answered = true;
                a.head = head;
                a.body = got.substr(headEnd + 4, length);
                break;
            }
        }
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        pollfd p{s, POLLIN, 0};
        // Ends at the deadline, on a poll timeout, or when the peer closes or fails.
        if (left <= 0 || poll(&p, 1, left) <= 0)
            break;
        char buf[65536];
        const ssize_t n = recv(s, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    if (!a.answered)
        a.head = got;  // whatever came, for the failure message
    close(s);
    return a;
}

// The kibibytes of a "Name: value kB" line of a /proc file (status,
// smaps_rollup); 0 when the file or the line is missing.
inline long ProcKiB(pid_t pid, const char* file, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return 0;
}

// Starts the service as the benchmarks and tests need it, without a
// scheduler; says why on stderr when it does not come up.
inline bool StartWithoutScheduler(ServiceProcess& service, const char* who)
{
    // Points CUPS_SERVER at a socket that does not exist, so the service comes up with no
    // reachable print scheduler.
    if (service.Start({"CUPS_SERVER=/nonexistent/cups.sock"}) && service.WaitNotify("READY=1"))
        return true;
    std::fprintf(stderr, "%s: the service did not start: %s\n", who, service.Stderr().c_str());
    return false;
}

inline std::string Post(const std::string& target)
{
    // Declares an empty body, so the request ends at the blank line.
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
}

inline std::string Get(const std::string& target)
{
    // Has no body and so no Content-Length.
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

} // namespace servicetest
