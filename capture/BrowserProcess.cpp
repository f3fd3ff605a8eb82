/*
 * Runs a browser as a child process and exchanges NUL-terminated messages with it over a Unix
 * socket pair, all on the Qt event loop. Launch makes a private profile directory and forks; the
 * child moves the socket to fds 3 and 4, can drop to another account, and execs. The parent
 * watches the socket with read and write notifiers, and watches the process through a pidfd or,
 * without one, a 200 ms waitid poll. Send queues into m_strOut for OnWritable, and OnReadable
 * splits m_strIn at NULs for m_fnMessage. Shutdown runs through CloseChannel and MarkExited; the
 * profile is removed and m_fnReaped called only after the leader is reaped.
 */
#include "capture/BrowserProcess.h"

#include <QDir>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>

namespace {

// A browser sending more than this in one message is broken.
constexpr size_t kMaxMessage = size_t(1) << 30;
// Each recv first grows m_strIn by 1 MiB and then trims it back to the bytes actually read.
constexpr size_t kReadChunk = size_t(1) << 20;
// Reads per wake-up, so that a large screenshot does not starve the rest of the loop.
constexpr int kReadsPerWake = 16;

// Closes the fd at scope exit unless Release hands it on. In Launch the parent end is released
// into m_nSocket, while the child's end and /dev/null are closed in the parent when Launch
// returns.
struct FdCloser {
    int m_nFd;
    ~FdCloser()
    {
        if (m_nFd >= 0)
            ::close(m_nFd);
    }
    int Release()
    {
        int n = m_nFd;
        m_nFd = -1;
        return n;
    }
};

// close_range closes every fd from nFirst up. If it is missing or fails, each fd below the soft
// limit is closed one by one, or below 65536 when the limit is infinite.
void CloseFrom(int nFirst)
{
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, nFirst, ~0U, 0) == 0)
        return;
#endif
    struct rlimit lim {};
    int nMax = (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) ? int(lim.rlim_cur) : 65536;
    for (int fd = nFirst; fd < nMax; ++fd)
        ::close(fd);
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void ExecChild(int nSocket, int nNull, pid_t nParent, const BrowserAccount& account, const char* pszDir,
                            const char* pszPath, char* const* argv, char* const* envp)
{
    ::setpgid(0, 0);
    // The copies land at 10 or above, so the dup2 calls onto 0..4 cannot overwrite an original
    // before it is copied; a socket sitting at fd 0 would otherwise be clobbered by dup2(n, 0).
    int s = ::fcntl(nSocket, F_DUPFD, 10);
    int n = ::fcntl(nNull, F_DUPFD, 10);
    if (s < 0 || n < 0)
        ::_exit(127);
    // dup2 clears FD_CLOEXEC on the new fds, so 0..4 survive exec even though the originals were
    // opened close-on-exec.
    if (::dup2(n, 0) < 0 || ::dup2(n, 1) < 0 || ::dup2(n, 2) < 0 || ::dup2(s, 3) < 0 || ::dup2(s, 4) < 0)
        ::_exit(127);
    CloseFrom(5);
    if (account.m_bSwitch) {
        // Groups and gid are set before uid, since a process that has given up root can no longer
        // change them. The following check refuses to exec if any root id remains.
        if (::setgroups(1, &account.m_nGid) != 0 || ::setgid(account.m_nGid) != 0 || ::setuid(account.m_nUid) != 0)
            ::_exit(127);
        if (::getuid() == 0 || ::geteuid() == 0)
            ::_exit(127);
    }
    // Set after the identity change, which clears it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, the death signal would never arrive; a changed
    // parent pid catches that case.
    if (::getppid() != nParent)
        ::_exit(127);
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    // Resets handlers and clears the mask inherited from the parent. RunService blocks SIGTERM and
    // SIGINT, so without this the browser would keep them blocked.
    for (int sig = 1; sig < NSIG; ++sig)
        ::sigaction(sig, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::chdir(pszDir) != 0)
        ::_exit(127);
    ::execve(pszPath, argv, envp);
    ::_exit(127);
}

// Notifiers and timers may be dropped from inside their own signal.
template <class T>
void Drop(std::unique_ptr<T>& p, bool bNow)
{
    // Disabling or stopping first means no further signal fires. With bNow false, deleteLater
    // avoids destroying the object while its own signal is still being dispatched.
    if (!p)
        return;
    if constexpr (std::is_same_v<T, QSocketNotifier>)
        p->setEnabled(false);
    else
        p->stop();
    if (bNow)
        p.reset();
    else
        p.release()->deleteLater();
}
// The pointers point into vec's strings, so vec must outlive them and stay unmodified. The
// trailing nullptr ends the list for execve.
std::vector<char*> ToArgv(std::vector<std::string>& vec)
{
    std::vector<char*> out;
    out.reserve(vec.size() + 1);
    for (std::string& s : vec)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

CBrowserProcess::CBrowserProcess() = default;

CBrowserProcess::~CBrowserProcess()
{
    // Callbacks are cleared first so none runs during teardown; later cleanup can be immediate
    // because no event will follow.
    m_fnMessage = nullptr;
    m_fnExit = nullptr;
    m_fnReaped = nullptr;
    CloseChannel(true);
    Drop(m_pExitNotifier, true);
    Drop(m_pReapTimer, true);
    if (m_nPid > 0) {
        ::kill(-m_nPid, SIGKILL);
        ::kill(m_nPid, SIGKILL);
        // Blocks until the killed leader can be reaped.
        TryReap(true);
    }
    if (m_nPidFd >= 0) {
        ::close(m_nPidFd);
        m_nPidFd = -1;
    }
    RemoveProfile();
}

bool CBrowserProcess::Launch(const std::string& strPath, const std::vector<std::string>& vecArgs,
                             const BrowserAccount& account)
{
    // Refuses a second launch while a pid is still held, including a killed but unreaped child.
    if (m_nPid > 0 || ::access(strPath.c_str(), X_OK) != 0)
        return false;

    QByteArray tmpl = QFile::encodeName(QDir::tempPath() + QStringLiteral("/tollivar-browser-XXXXXX"));
    if (!::mkdtemp(tmpl.data()))
        return false;
    m_strProfile = tmpl.toStdString();
    // When switching accounts, the profile is given to the browser's uid so it can write there.
    if (account.m_bSwitch && ::chown(m_strProfile.c_str(), account.m_nUid, account.m_nGid) != 0) {
        RemoveProfile();
        return false;
    }
    ::chmod(m_strProfile.c_str(), 0700);

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        RemoveProfile();
        return false;
    }
    FdCloser mine{fds[0]}, theirs{fds[1]};
    FdCloser devnull{::open("/dev/null", O_RDWR | O_CLOEXEC)};
    // Only the parent's end is made non-blocking.
    if (devnull.m_nFd < 0 || ::fcntl(mine.m_nFd, F_SETFL, O_NONBLOCK) != 0) {
        RemoveProfile();
        return false;
    }

    std::vector<std::string> vecArgv{strPath};
    vecArgv.insert(vecArgv.end(), vecArgs.begin(), vecArgs.end());
    vecArgv.push_back("--user-data-dir=" + m_strProfile);
    // The environment is built from scratch; only the four names below are carried over from the
    // parent.
    std::vector<std::string> vecEnv{
        "HOME=" + m_strProfile,
        "TMPDIR=" + m_strProfile,
        "XDG_CONFIG_HOME=" + m_strProfile + "/config",
        "XDG_CACHE_HOME=" + m_strProfile + "/cache",
        "PATH=/usr/local/bin:/usr/bin:/bin",
    };
    for (const char* pszName : {"LANG", "LC_ALL", "LANGUAGE", "TZ"}) {
        if (const char* pszValue = ::getenv(pszName))
            vecEnv.push_back(std::string(pszName) + "=" + pszValue);
    }
    // Argument and environment arrays are built before fork, so the child allocates nothing before
    // exec.
    std::vector<char*> argv = ToArgv(vecArgv);
    std::vector<char*> envp = ToArgv(vecEnv);
    // Captured before fork for the child's parent check.
    const pid_t nParent = ::getpid();

    pid_t pid = ::fork();
    if (pid < 0) {
        RemoveProfile();
        return false;
    }
    if (pid == 0)
        ExecChild(theirs.m_nFd, devnull.m_nFd, nParent, account, m_strProfile.c_str(), strPath.c_str(), argv.data(),
                  envp.data());

    // Both sides, so that kill(-pid) works before the child has run.
    ::setpgid(pid, pid);
    m_nPid = pid;
    m_bRunning = true;
    m_bExitReported = false;
    // Ownership of the parent end passes to the object; FdCloser no longer closes it.
    m_nSocket = mine.Release();

    m_pReadNotifier = std::make_unique<QSocketNotifier>(m_nSocket, QSocketNotifier::Read);
    connect(m_pReadNotifier.get(), &QSocketNotifier::activated, this, [this] { OnReadable(); });
    m_pWriteNotifier = std::make_unique<QSocketNotifier>(m_nSocket, QSocketNotifier::Write);
    // Enabled only when output is already queued.
    m_pWriteNotifier->setEnabled(!m_strOut.empty());
    connect(m_pWriteNotifier.get(), &QSocketNotifier::activated, this, [this] { OnWritable(); });

#ifdef SYS_pidfd_open
    // A pidfd becomes readable when the process exits.
    m_nPidFd = int(::syscall(SYS_pidfd_open, pid, 0));
#endif
    if (m_nPidFd >= 0) {
        m_pExitNotifier = std::make_unique<QSocketNotifier>(m_nPidFd, QSocketNotifier::Read);
        connect(m_pExitNotifier.get(), &QSocketNotifier::activated, this, [this] { OnProcessEnded(); });
    } else {
        // Kernels without pidfd: look for the exit now and then.
        m_pReapTimer = std::make_unique<QTimer>();
        m_pReapTimer->setInterval(200);
        connect(m_pReapTimer.get(), &QTimer::timeout, this, [this] {
            if (TryReap(false))
                OnProcessEnded();
        });
        m_pReapTimer->start();
    }
    return true;
}

void CBrowserProcess::Send(const std::string& strJson)
{
    // Messages sent while no browser is running are dropped. The NUL appended below is the message
    // delimiter.
    if (!m_bRunning)
        return;
    m_strOut.append(strJson);
    m_strOut.push_back('\0');
    if (m_pWriteNotifier)
        m_pWriteNotifier->setEnabled(true);
}

void CBrowserProcess::Terminate()
{
    // Kills the whole process group, then the leader. The pid is kept, so the profile stays until
    // OnProcessEnded reaps the child.
    if (m_nPid > 0) {
        ::kill(-m_nPid, SIGKILL);
        ::kill(m_nPid, SIGKILL);
    }
    CloseChannel(false);
    MarkExited();
}

void CBrowserProcess::OnWritable()
{
    // Partial sends advance m_nOutSent. EAGAIN leaves the rest for the next writable event, and
    // any other error ends the browser.
    while (m_nSocket >= 0 && m_nOutSent < m_strOut.size()) {
        ssize_t n = ::send(m_nSocket, m_strOut.data() + m_nOutSent, m_strOut.size() - m_nOutSent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            Terminate();
            return;
        }
        m_nOutSent += size_t(n);
    }
    // Reached once everything is sent or the socket is closed, so the notifier stops firing on an
    // empty buffer.
    m_strOut.clear();
    m_nOutSent = 0;
    if (m_pWriteNotifier)
        m_pWriteNotifier->setEnabled(false);
}

void CBrowserProcess::OnReadable()
{
    // At most 16 reads per wake-up; the read notifier fires again while data remains.
    for (int nRead = 0; nRead < kReadsPerWake && m_nSocket >= 0; ++nRead) {
        size_t nOld = m_strIn.size();
        m_strIn.resize(nOld + kReadChunk);
        ssize_t n = ::recv(m_nSocket, m_strIn.data() + nOld, kReadChunk, 0);
        // Trimmed before the checks, so a failed read leaves no garbage bytes in the buffer.
        m_strIn.resize(nOld + size_t(n > 0 ? n : 0));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // Zero means the browser closed its end.
        if (n <= 0) {
            Terminate();
            return;
        }
        // Hand out every complete message; the callback may end this object's
        // usefulness (never its life), so check the channel after each one.
        size_t nStart = 0;
        for (;;) {
            // m_nScanned skips bytes already searched on earlier reads, so a 3 MiB message
            // arriving in pieces is scanned once rather than from its start after each chunk.
            size_t nNul = m_strIn.find('\0', std::max(m_nScanned, nStart));
            if (nNul == std::string::npos) {
                m_nScanned = m_strIn.size();
                break;
            }
            std::string strMessage = m_strIn.substr(nStart, nNul - nStart);
            nStart = nNul + 1;
            m_nScanned = nStart;
            if (m_fnMessage)
                m_fnMessage(strMessage);
            if (m_nSocket < 0)
                return;
        }
        // Removes the delivered messages; m_nScanned shifts by the same amount to stay relative to
        // the buffer.
        m_strIn.erase(0, nStart);
        m_nScanned -= nStart;
        // Only an incomplete message remains at this point, so more than 1 GiB of it ends the
        // browser.
        if (m_strIn.size() > kMaxMessage) {
            Terminate();
            return;
        }
    }
}

void CBrowserProcess::OnProcessEnded()
{
    // An exit event before the leader can be reaped is ignored; the next event or poll tries
    // again.
    if (m_nPid > 0 && !TryReap(false))
        return;
    // Helpers of a dead browser have nothing left to do.
    CloseChannel(false);
    MarkExited();
}

// Dropping the buffers discards queued output and any partial input.
void CBrowserProcess::CloseChannel(bool bNow)
{
    Drop(m_pReadNotifier, bNow);
    Drop(m_pWriteNotifier, bNow);
    if (m_nSocket >= 0) {
        ::close(m_nSocket);
        m_nSocket = -1;
    }
    m_strIn.clear();
    m_nScanned = 0;
    m_strOut.clear();
    m_nOutSent = 0;
}

void CBrowserProcess::MarkExited()
{
    m_bRunning = false;
    // The exit callback fires once per launch; Launch resets the flag.
    if (!m_bExitReported) {
        m_bExitReported = true;
        if (m_fnExit)
            m_fnExit();
    }
    // Cleanup waits for the reap. The exit notifier is dropped with deleteLater because this can
    // run inside its own activated signal.
    if (m_nPid <= 0 && !m_strProfile.empty()) {
        Drop(m_pExitNotifier, false);
        Drop(m_pReapTimer, false);
        if (m_nPidFd >= 0) {
            ::close(m_nPidFd);
            m_nPidFd = -1;
        }
        RemoveProfile();
        if (m_fnReaped)
            m_fnReaped();
    }
}

bool CBrowserProcess::TryReap(bool bBlock)
{
    if (m_nPid <= 0)
        return true;
    for (;;) {
        siginfo_t info {};
        // WNOWAIT leaves the leader a zombie so its pid, and thus its group id, cannot be reused
        // while the group is killed. With WNOHANG, si_pid of 0 means the leader is still running.
        // ECHILD means it is already gone and falls through to be treated as reaped.
        int r = ::waitid(P_PID, id_t(m_nPid), &info, WEXITED | WNOWAIT | (bBlock ? 0 : WNOHANG));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno != ECHILD)
            return false;
        if (r == 0 && info.si_pid == 0)
            return false;
        // While the leader is an unreaped zombie its id cannot be reused, so
        // this reaches only helpers that outlive it.
        if (r == 0)
            ::kill(-m_nPid, SIGKILL);
        int status = 0;
        // Does the actual reap, retrying on EINTR; an ECHILD failure also leaves the loop.
        while (::waitpid(m_nPid, &status, 0) < 0 && errno == EINTR) {
        }
        m_nPid = -1;
        return true;
    }
}

void CBrowserProcess::RemoveProfile()
{
    if (m_strProfile.empty())
        return;
    QDir(QFile::decodeName(QByteArray::fromStdString(m_strProfile))).removeRecursively();
    m_strProfile.clear();
}
