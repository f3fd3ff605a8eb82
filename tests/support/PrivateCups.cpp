/*
 * Runs a throwaway CUPS scheduler for tests as a child of the test process, keeping its
 * configuration, spool, logs and socket in one directory per user and process, and points libcups
 * in this process at it through CUPS_SERVER. Start builds the directory and the configuration,
 * saves and overrides the printing environment variables, starts cupsd and waits until its socket
 * accepts connections. The queue helpers then run lpadmin, lp, lpstat and similar tools through
 * Run, which refuses to act without a running scheduler. IPP Everywhere queues add a private
 * dbus-daemon and one ippeveprinter per queue on a loopback port. Stop, also called by the
 * destructor, kills every child, deletes the directory, restores the environment and releases the
 * one-scheduler-per-process flag.
 */
#include "support/PrivateCups.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The process environment, copied by Spawn so that children inherit it with the private server
// settings.
extern char** environ;

namespace {

// Set by Start just before cupsd is started and cleared by Stop; while it is set, Start on any
// other object fails.
bool g_bSchedulerActive = false;

// A PDF printer that accepts custom sizes, so that paper settings can be
// written and read back. Its only filter step is the usual conversion to PDF.
const char* const kFilePrinterPpd = R"PPD(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "TLVFILE.PPD"
*Manufacturer: "Tollivar"
*Product: "(File Printer)"
*ModelName: "Tollivar Test File Printer"
*ShortNickName: "Tollivar Test File Printer"
*NickName: "Tollivar Test File Printer"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: False
*DefaultColorSpace: Gray
*FileSystem: False
*Throughput: "1"
*LandscapeOrientation: Plus90
*TTRasterizer: Type42
*cupsVersion: 2.4
*cupsFilter2: "application/vnd.cups-pdf application/pdf 0 -"
*OpenUI *PageSize/Media Size: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: A4
*PageSize A4/A4: "<</PageSize[595 842]>>setpagedevice"
*PageSize Letter/US Letter: "<</PageSize[612 792]>>setpagedevice"
*CloseUI: *PageSize
*OpenUI *PageRegion/Media Size: PickOne
*OrderDependency: 10 AnySetup *PageRegion
*DefaultPageRegion: A4
*PageRegion A4/A4: "<</PageSize[595 842]>>setpagedevice"
*PageRegion Letter/US Letter: "<</PageSize[612 792]>>setpagedevice"
*CloseUI: *PageRegion
*DefaultImageableArea: A4
*ImageableArea A4/A4: "0 0 595 842"
*ImageableArea Letter/US Letter: "0 0 612 792"
*DefaultPaperDimension: A4
*PaperDimension A4/A4: "595 842"
*PaperDimension Letter/US Letter: "612 792"
*VariablePaperSize: True
*MaxMediaWidth: "2000"
*MaxMediaHeight: "5000"
*HWMargins: 0 0 0 0
*CustomPageSize True: "pop pop pop <</PageSize[5 -2 roll]/ImagingBBox null>>setpagedevice"
*ParamCustomPageSize Width: 1 points 36 2000
*ParamCustomPageSize Height: 2 points 36 5000
*ParamCustomPageSize WidthOffset: 3 points 0 0
*ParamCustomPageSize HeightOffset: 4 points 0 0
*ParamCustomPageSize Orientation: 5 int 0 0
*DefaultFont: Courier
*Font Courier: Standard "(002.004S)" Standard ROM
)PPD";

// Truncates any old content; the result is the stream state after flushing, so a file that could
// not be opened or written gives false.
bool WriteFile(const std::string& strPath, const std::string& strText)
{
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    out << strText;
    return static_cast<bool>(out.flush());
}

// A file that cannot be opened inserts nothing, so a missing log or configuration reads as an
// empty string.
std::string ReadFile(const std::string& strPath)
{
    std::ifstream in(strPath, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Removal errors are ignored and 0 is returned so that the walk goes on over the rest of the tree.
int RemoveEntry(const char* pszPath, const struct stat*, int, struct FTW*)
{
    ::remove(pszPath);
    return 0;
}

// FTW_DEPTH visits a directory's contents before the directory itself, so each directory is empty
// when removed; FTW_PHYS removes symbolic links themselves instead of following them.
void RemoveTree(const std::string& strPath)
{
    if (!strPath.empty())
        ::nftw(strPath.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// cupsd, lpadmin and friends live in sbin, which an ordinary user's PATH
// often lacks.
std::string FindProgram(const std::string& strName)
{
    // A name that already contains a slash is used as given; otherwise the first executable match
    // along PATH and then the added system directories wins, and "" means not found.
    if (strName.find('/') != std::string::npos)
        return strName;
    std::string strPath = getenv("PATH") ? getenv("PATH") : "";
    strPath += ":/usr/sbin:/sbin:/usr/local/sbin:/usr/bin:/bin";
    std::stringstream ss(strPath);
    std::string strDir;
    while (std::getline(ss, strDir, ':')) {
        if (strDir.empty())
            continue;
        std::string strFull = strDir + "/" + strName;
        if (::access(strFull.c_str(), X_OK) == 0)
            return strFull;
    }
    return {};
}

// Starts a program with the process environment plus vecExtraEnv. Output
// goes to nOutFd (or /dev/null). The child dies with the thread that started
// it, so a crashed test leaves no scheduler behind.
pid_t Spawn(const std::vector<std::string>& vecArgs, int nOutFd, const std::vector<std::string>& vecExtraEnv = {})
{
    // Everything that allocates is done before fork, so the child needs only system calls.
    std::string strProgram = FindProgram(vecArgs.at(0));
    if (strProgram.empty())
        return -1;
    std::vector<char*> argv;
    for (const auto& s : vecArgs)
        argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> vecEnv;
    for (char** p = environ; *p; ++p) {
        std::string strVar = *p;
        bool bOverridden = false;
        for (const auto& e : vecExtraEnv)
            if (strVar.compare(0, e.find('=') + 1, e, 0, e.find('=') + 1) == 0)
                bOverridden = true;
        if (!bOverridden)
            vecEnv.push_back(strVar);
    }
    for (const auto& e : vecExtraEnv)
        vecEnv.push_back(e);
    std::vector<char*> envp;
    for (auto& s : vecEnv)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    pid_t pidParent = ::getpid();
    pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // Child: only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != pidParent)
        ::_exit(127);
    // The callers' descriptors carry O_CLOEXEC; the copies dup2 makes on 0, 1 and 2 do not, so the
    // program keeps its standard streams while the originals close at exec.
    int nNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(nNull, 0);
    ::dup2(nOutFd >= 0 ? nOutFd : nNull, 1);
    ::dup2(nOutFd >= 0 ? nOutFd : nNull, 2);
    ::setpgid(0, 0);
    ::execve(strProgram.c_str(), argv.data(), envp.data());
    ::_exit(127);
}

bool Alive(pid_t pid)
{
    if (pid <= 0)
        return false;
    int nStatus = 0;
    // waitpid with WNOHANG returns 0 while the child runs; once it has exited this call also reaps
    // it, and a later KillAndReap then sees ECHILD.
    return ::waitpid(pid, &nStatus, WNOHANG) == 0;
}

// SIGTERM first with up to nTimeoutMs of polling every 10 ms, then SIGKILL and a blocking wait, so
// the child never stays a zombie.
void KillAndReap(pid_t pid, int nTimeoutMs = 10000)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    int nStatus = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t r = ::waitpid(pid, &nStatus, WNOHANG);
        // ECHILD means the child was already reaped, for example by Alive.
        if (r == pid || (r < 0 && errno == ECHILD))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &nStatus, 0);
}

// Binding to port 0 lets the kernel choose a free loopback port, which getsockname then reads; the
// socket is closed at once, so the port is free only until something else takes it, and 0 reports
// failure.
int FreeLoopbackPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    int nPort = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        nPort = ntohs(addr.sin_port);
    ::close(fd);
    return nPort;
}

// The inodes of the TCP sockets listening on nPort, IPv4 and IPv6.
std::vector<std::string> ListeningSocketInodes(int nPort)
{
    std::vector<std::string> vecInodes;
    for (const char* pszTable : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(pszTable);
        std::string strLine;
        std::getline(in, strLine);  // column names
        while (std::getline(in, strLine)) {
            // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream ss(strLine);
            std::string strSlot, strLocal, strRemote, strState, strQueues, strTimer, strRetries, strUid, strTimeout,
                strInode;
            ss >> strSlot >> strLocal >> strRemote >> strState >> strQueues >> strTimer >> strRetries >> strUid >>
                strTimeout >> strInode;
            // The local address ends in the port as hex after the last colon, so "0100007F:1F90"
            // is port 8080; "0A" is the listening state in these tables.
            size_t nColon = strLocal.rfind(':');
            // A short line leaves the stream failed and is skipped along with lines that do not
            // list a listener.
            if (!ss || strState != "0A" || nColon == std::string::npos)
                continue;
            if (std::strtol(strLocal.c_str() + nColon + 1, nullptr, 16) == nPort)
                vecInodes.push_back(strInode);
        }
    }
    return vecInodes;
}

// Whether process pid itself holds a socket listening on nPort.
bool OwnsListener(pid_t pid, int nPort)
{
    std::vector<std::string> vecInodes = ListeningSocketInodes(nPort);
    if (vecInodes.empty())
        return false;
    std::string strFdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(strFdDir.c_str());
    if (!dir)
        return false;
    bool bFound = false;
    while (dirent* entry = ::readdir(dir)) {
        char szLink[64];
        // One byte is kept free so that a link of the buffer's full size is never mistaken for a
        // complete name.
        ssize_t n = ::readlink((strFdDir + "/" + entry->d_name).c_str(), szLink, sizeof(szLink) - 1);
        if (n <= 0)
            continue;
        std::string strLink(szLink, static_cast<size_t>(n));
        for (const std::string& strInode : vecInodes)
            bFound |= strLink == "socket:[" + strInode + "]";
        if (bFound)
            break;
    }
    ::closedir(dir);
    return bFound;
}

// Walks back over nLines+1 newlines, so the trailing newline counts as one: for "a\nb\nc\n" and 2
// the newlines at 5, 3 and 1 are found and "b\nc\n" is returned; with fewer lines the whole text
// comes back.
std::string Tail(const std::string& strText, size_t nLines)
{
    size_t nPos = strText.size();
    for (size_t i = 0; i <= nLines && nPos != std::string::npos && nPos > 0; ++i)
        nPos = strText.rfind('\n', nPos - 1);
    return nPos == std::string::npos ? strText : strText.substr(nPos + 1);
}

}  // namespace

PrivateCups::PrivateCups() = default;

PrivateCups::~PrivateCups()
{
    // Any scheduler, helper process, directory and environment change still held goes away with
    // the object.
    Stop();
}

// Returns false so that callers can write "return Fail(...)"; the message is also printed, since a
// test may only show the error when asked.
bool PrivateCups::Fail(const std::string& strWhy)
{
    m_strError = strWhy;
    std::fprintf(stderr, "PrivateCups: %s\n", strWhy.c_str());
    return false;
}

void PrivateCups::SaveEnv(const char* pszName)
{
    const char* pszValue = getenv(pszName);
    // Whether the variable was set is kept apart from its value, so RestoreEnv can tell an unset
    // variable from one set to "".
    m_vecSavedEnv.push_back({pszName, {pszValue != nullptr, pszValue ? pszValue : ""}});
}

void PrivateCups::RestoreEnv()
{
    for (const auto& [strName, saved] : m_vecSavedEnv) {
        if (saved.first)
            setenv(strName.c_str(), saved.second.c_str(), 1);
        else
            unsetenv(strName.c_str());
    }
    // The list is emptied so that a second restore, as from the destructor after Stop, changes
    // nothing.
    m_vecSavedEnv.clear();
}

bool PrivateCups::Start()
{
    // A second Start on a running object succeeds without doing anything.
    if (IsRunning())
        return true;
    if (g_bSchedulerActive)
        return Fail("another private scheduler is running in this process");
    if (FindProgram("cupsd").empty() || FindProgram("lpadmin").empty())
        return Fail("cupsd or lpadmin not found (packages cups, cups-client)");

    // The same path for every scheduler of this process: libcups keeps the
    // first server it was given for the life of each thread.
    const char* pszTmp = getenv("TMPDIR");
    std::string strTmp = (pszTmp && *pszTmp) ? pszTmp : "/tmp";
    // For uid 1000 and pid 4242 this is "/tmp/tollivar-cups-1000-4242"; every scheduler in one
    // process therefore has the same directory and socket path.
    m_strDir = strTmp + "/tollivar-cups-" + std::to_string(::getuid()) + "-" + std::to_string(::getpid());
    struct stat st{};
    // lstat does not follow a symbolic link, so a link placed at this path counts as not a
    // directory and is refused.
    if (::lstat(m_strDir.c_str(), &st) == 0) {
        // Left by an earlier process with our pid; never reuse someone else's.
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
            return Fail(m_strDir + " exists and is not ours");
        RemoveTree(m_strDir);
    }
    // Mode 0700 keeps other users out of the socket, the spool and the logs.
    if (::mkdir(m_strDir.c_str(), 0700) != 0)
        return Fail("cannot create " + m_strDir + ": " + std::strerror(errno));
    // As root the filters run as "lp" and must reach the spool below.
    if (::getuid() == 0)
        ::chmod(m_strDir.c_str(), 0711);
    for (const char* pszSub : {"/conf", "/conf/ppd", "/spool", "/spool/tmp", "/log", "/cache", "/state"})
        ::mkdir((m_strDir + pszSub).c_str(), 0755);
    m_strSocket = m_strDir + "/cups.sock";
    // The socket path must fit in sun_path with its terminating zero, or neither cupsd nor libcups
    // could reach it.
    if (m_strSocket.size() >= sizeof(sockaddr_un{}.sun_path)) {
        RemoveTree(m_strDir);
        return Fail("socket path too long: " + m_strSocket);
    }
    // Each failure before cupsd starts removes the half-built directory here, since no flag or
    // environment has been changed yet.
    if (!WriteConfig() || !WriteFile(m_strDir + "/conf/tollivar-file.ppd", kFilePrinterPpd)) {
        RemoveTree(m_strDir);
        return Fail("cannot write the configuration");
    }

    // Saved before they are overridden, so that Stop puts back exactly what the test had; LPDEST
    // and PRINTER are removed so that no outside default printer name leaks into the tests.
    for (const char* pszName : {"CUPS_SERVER", "CUPS_SERVERROOT", "LPDEST", "PRINTER"})
        SaveEnv(pszName);
    setenv("CUPS_SERVER", m_strSocket.c_str(), 1);
    setenv("CUPS_SERVERROOT", (m_strDir + "/conf").c_str(), 1);
    unsetenv("LPDEST");
    unsetenv("PRINTER");

    // Set before StartCupsd so that the Stop below, on failure, sees this object as the active
    // one, clears the flag and restores the environment.
    g_bSchedulerActive = true;
    if (!StartCupsd()) {
        // The reason from StartCupsd is kept across Stop and reported as the error.
        std::string strWhy = m_strError;
        Stop();
        m_strError = strWhy;
        return false;
    }
    return true;
}

bool PrivateCups::WriteConfig()
{
    std::string strFiles;
    // FileDevice allows the file: device URIs that AddFileQueue uses; every path points into the
    // private directory, so nothing of the machine's own scheduler is touched.
    strFiles += "FileDevice Yes\n";
    strFiles += "Printcap " + m_strDir + "/state/printcap\n";
    strFiles += "ServerRoot " + m_strDir + "/conf\n";
    strFiles += "StateDir " + m_strDir + "/state\n";
    strFiles += "CacheDir " + m_strDir + "/cache\n";
    strFiles += "RequestRoot " + m_strDir + "/spool\n";
    strFiles += "TempDir " + m_strDir + "/spool/tmp\n";
    strFiles += "AccessLog " + m_strDir + "/log/access_log\n";
    strFiles += "ErrorLog " + m_strDir + "/log/error_log\n";
    strFiles += "PageLog " + m_strDir + "/log/page_log\n";
    if (::getuid() == 0) {
        // Running as root, cupsd keeps its own default User and Group.
        strFiles += "SystemGroup root\n";
    } else {
        // An ordinary user's cupsd cannot change identity; run everything as
        // that user. SystemGroup must differ from Group.
        passwd* pw = ::getpwuid(::getuid());
        group* gr = ::getgrgid(::getgid());
        if (!pw || !gr)
            return false;
        strFiles += std::string("User ") + pw->pw_name + "\n";
        strFiles += std::string("Group ") + gr->gr_name + "\n";
        // When the user's group is root, "sys" is named instead, keeping the two apart.
        strFiles += std::string("SystemGroup ") + (::getgid() == 0 ? "sys" : "root") + "\n";
    }

    std::string strConf;
    strConf += "LogLevel info\n";
    strConf += "MaxLogSize 0\n";
    // The only listener is the private Unix socket; no network port is opened.
    strConf += "Listen " + m_strSocket + "\n";
    strConf += "Browsing No\n";
    strConf += "BrowseLocalProtocols none\n";
    strConf += "DefaultShared No\n";
    strConf += "WebInterface No\n";
    // Write printers.conf at once, so that a restart keeps every change.
    strConf += "DirtyCleanInterval 0\n";
    strConf += "DefaultAuthType None\n";
    // Everything is allowed to everyone, and the policy lets any user see and manage any job, so
    // tests need no authentication.
    strConf += "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n";
    strConf += "<Policy default>\n";
    strConf += "  JobPrivateAccess all\n  JobPrivateValues none\n";
    strConf += "  SubscriptionPrivateAccess all\n  SubscriptionPrivateValues none\n";
    if (!m_bAllowAdmin) {
        // Local clients pass every Allow/Deny rule, so the refusal goes by
        // identity: only a user that does not exist may administer.
        strConf += "  <Limit CUPS-Add-Modify-Printer CUPS-Delete-Printer CUPS-Add-Modify-Class "
                   "CUPS-Delete-Class CUPS-Set-Default>\n"
                   "    AuthType Basic\n    Require user tollivar-nobody\n    Order deny,allow\n  </Limit>\n";
    }
    strConf += "  <Limit All>\n    Order deny,allow\n  </Limit>\n";
    strConf += "</Policy>\n";

    // cups-files.conf is written first; both files must be written for the configuration to count
    // as written.
    return WriteFile(m_strDir + "/conf/cups-files.conf", strFiles) &&
           WriteFile(m_strDir + "/conf/cupsd.conf", strConf);
}

bool PrivateCups::StartCupsd()
{
    std::string strLog = m_strDir + "/log/cupsd.out";
    // cupsd's own output goes to a log under the directory, appended across restarts, and is shown
    // when the start fails.
    int fd = ::open(strLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // "-f" keeps cupsd in the foreground as the direct child that Stop kills and reaps.
    m_pidCupsd = Spawn({"cupsd", "-f", "-c", m_strDir + "/conf/cupsd.conf", "-s", m_strDir + "/conf/cups-files.conf"},
                       fd);
    if (fd >= 0)
        ::close(fd);
    if (m_pidCupsd <= 0) {
        m_pidCupsd = -1;
        return Fail("cannot start cupsd");
    }
    // The socket accepting a connection is taken as proof that cupsd is ready; if cupsd dies
    // first, the wait ends early.
    if (!WaitForSocket(m_strSocket, m_pidCupsd, 20000)) {
        KillAndReap(m_pidCupsd);
        m_pidCupsd = -1;
        return Fail("cupsd did not come up:\n" + ReadFile(strLog) + ErrorLogTail());
    }
    return true;
}

void PrivateCups::StopCupsd()
{
    KillAndReap(m_pidCupsd);
    m_pidCupsd = -1;
}

// cupsd reads its configuration only when starting, so a changed configuration needs a full
// restart.
bool PrivateCups::RestartCupsd()
{
    StopCupsd();
    return StartCupsd();
}

bool PrivateCups::WaitForSocket(const std::string& strPath, pid_t pid, int nTimeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // A dead child means the socket will never appear, so the wait ends at once.
        if (!Alive(pid))
            return false;
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address is zero-filled and at most size-1 bytes are copied, so the path always ends
        // in a zero; Start has already checked that it fits.
        std::strncpy(addr.sun_path, strPath.c_str(), sizeof(addr.sun_path) - 1);
        bool bOk = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        ::close(fd);
        // The probe connection is closed either way; a refused connect is retried every 20 ms.
        if (bOk)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool PrivateCups::WaitForPort(int nPort, pid_t pid, int nTimeoutMs)
{
    // Connecting is no proof: another process may have taken the port after
    // it was chosen, and the printer then fails to bind. Only a listener of
    // the printer's own counts.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!Alive(pid))
            return false;
        if (OwnsListener(pid, nPort))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool PrivateCups::Stop()
{
    // The ippeveprinter processes go first, then the bus they use, then cupsd, and only then is
    // their directory removed.
    for (auto& eve : m_vecEve)
        KillAndReap(eve.pid);
    m_vecEve.clear();
    KillAndReap(m_pidDbus);
    m_pidDbus = -1;
    m_strDbusAddress.clear();
    // Worked out before cupsd is stopped and the directory cleared: only an object that got as far
    // as a directory, or that reports running, clears the process-wide flag, so an object whose
    // Start failed at the flag check, as in the tests, leaves another object's scheduler marked.
    bool bWasActive = IsRunning() || !m_strDir.empty();
    StopCupsd();
    RemoveTree(m_strDir);
    m_strDir.clear();
    RestoreEnv();
    if (bWasActive)
        g_bSchedulerActive = false;
    // The next Start writes a configuration that allows administration again.
    m_bAllowAdmin = true;
    return true;
}

bool PrivateCups::Run(const std::vector<std::string>& vecArgs, std::string* pOutput)
{
    // Without our scheduler the tools would reach the machine's own.
    if (!IsRunning())
        return Fail("scheduler not running");
    if (vecArgs.empty())
        return false;
    int fds[2];
    // Both ends close on exec, so only the child's standard output and error, made by dup2, keep
    // the write end open in the child.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    pid_t pid = Spawn(vecArgs, fds[1]);
    ::close(fds[1]);
    std::string strOut;
    char buf[4096];
    ssize_t n;
    // The output is read to the end before waiting, so a child that fills the pipe is never
    // blocked while the parent waits for it.
    while ((n = ::read(fds[0], buf, sizeof(buf))) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        strOut.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (pOutput)
        *pOutput = strOut;
    // When the spawn failed, the pipe was already at its end, so the output is empty and there is
    // nothing to wait for.
    if (pid <= 0)
        return false;
    int nStatus = 0;
    while (::waitpid(pid, &nStatus, 0) < 0 && errno == EINTR) {
    }
    bool bOk = WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
    if (!bOk)
        m_strError = vecArgs[0] + " failed: " + strOut;
    return bOk;
}

bool PrivateCups::AddFileQueue(const std::string& strName, const std::string& strPath)
{
    if (!IsRunning())
        return Fail("scheduler not running");
    if (strPath.empty() || strPath[0] != '/')
        return Fail("the output path must be absolute: " + strPath);
    if (!Run({"lpadmin", "-p", strName, "-E", "-v", "file://" + strPath, "-P",
              m_strDir + "/conf/tollivar-file.ppd", "-o", "printer-is-shared=false"}))
        return Fail("lpadmin: " + m_strError);
    return true;
}

bool PrivateCups::StartDbus()
{
    // One bus serves every IPP Everywhere queue of this scheduler; it is started only once.
    if (m_pidDbus > 0 && Alive(m_pidDbus))
        return true;
    if (FindProgram("dbus-daemon").empty())
        return Fail("dbus-daemon not found (package dbus-daemon); ippeveprinter needs a bus");
    std::string strSock = m_strDir + "/dbus.sock";
    std::string strConfig = m_strDir + "/conf/dbus.conf";
    std::string strXml =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n  <type>session</type>\n  <listen>unix:path=" + strSock + "</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
        "  </policy>\n</busconfig>\n";
    if (!WriteFile(strConfig, strXml))
        return Fail("cannot write " + strConfig);
    std::string strLog = m_strDir + "/log/dbus.out";
    int fd = ::open(strLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    m_pidDbus = Spawn({"dbus-daemon", "--config-file=" + strConfig, "--nofork", "--nopidfile"}, fd);
    if (fd >= 0)
        ::close(fd);
    // The bus counts as up once its socket accepts a connection; a failed start leaves no address
    // set.
    if (m_pidDbus <= 0 || !WaitForSocket(strSock, m_pidDbus, 10000)) {
        KillAndReap(m_pidDbus);
        m_pidDbus = -1;
        return Fail("dbus-daemon did not come up: " + ReadFile(strLog));
    }
    m_strDbusAddress = "unix:path=" + strSock;
    return true;
}

bool PrivateCups::AddIppEverywhereQueue(const std::string& strName)
{
    if (!IsRunning())
        return Fail("scheduler not running");
    if (FindProgram("ippeveprinter").empty())
        return Fail("ippeveprinter not found (package cups-ipp-utils)");
    if (!StartDbus())
        return false;

    EveQueue eve;
    eve.strQueue = strName;
    // The counter gives each queue its own spool and log names, as "ippeve-1" and
    // "ippeveprinter-1.out" for the first.
    int nIndex = ++m_nEveCount;
    eve.strSpool = m_strDir + "/ippeve-" + std::to_string(nIndex);
    ::mkdir(eve.strSpool.c_str(), 0755);
    std::string strLog = m_strDir + "/log/ippeveprinter-" + std::to_string(nIndex) + ".out";

    // The port is free when chosen but may be taken before the printer binds
    // it; try a few.
    for (int nTry = 0; nTry < 5 && eve.pid <= 0; ++nTry) {
        int nPort = FreeLoopbackPort();
        if (nPort == 0)
            continue;
        int fd = ::open(strLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        // "-n localhost" keeps the listeners on the loopback addresses;
        // "-r off" announces nothing.
        pid_t pid = Spawn({"ippeveprinter", "-r", "off", "-n", "localhost", "-p", std::to_string(nPort), "-d",
                           eve.strSpool, "-k", "Tollivar Test Printer " + std::to_string(nIndex)},
                          fd, {"DBUS_SYSTEM_BUS_ADDRESS=" + m_strDbusAddress});
        if (fd >= 0)
            ::close(fd);
        if (pid > 0 && WaitForPort(nPort, pid, 10000)) {
            eve.pid = pid;
            eve.nPort = nPort;
        } else {
            // A printer that died or never listened on its own port is killed and reaped before
            // the next try.
            KillAndReap(pid);
        }
    }
    if (eve.pid <= 0)
        return Fail("ippeveprinter did not come up: " + ReadFile(strLog));
    // Kept before lpadmin runs, so that Stop ends this printer even when the queue cannot be
    // added.
    m_vecEve.push_back(eve);

    std::string strUri = "ipp://localhost:" + std::to_string(eve.nPort) + "/ipp/print";
    // "-m everywhere" makes lpadmin ask the printer at that URI for its capabilities to build the
    // queue.
    if (!Run({"lpadmin", "-p", strName, "-E", "-v", strUri, "-m", "everywhere", "-o", "printer-is-shared=false"}))
        return Fail("lpadmin: " + m_strError);
    // lpadmin quietly makes a raw queue when it cannot ask the printer.
    std::string strOptions;
    // A queue without "IPP Everywhere" in its options is rejected, even though lpadmin succeeded.
    if (!Run({"lpoptions", "-p", strName}, &strOptions) || strOptions.find("IPP Everywhere") == std::string::npos)
        return Fail("queue " + strName + " is not an IPP Everywhere queue: " + strOptions);
    return true;
}

std::string PrivateCups::IppEverywhereSpoolDir(const std::string& strName) const
{
    // The first queue of that name wins; an unknown name gives "".
    for (const auto& eve : m_vecEve)
        if (eve.strQueue == strName)
            return eve.strSpool;
    return {};
}

bool PrivateCups::RemoveQueue(const std::string& strName)
{
    return Run({"lpadmin", "-x", strName});
}

bool PrivateCups::SetDefault(const std::string& strName)
{
    return Run({"lpadmin", "-d", strName});
}

bool PrivateCups::ClearDefault()
{
    if (!IsRunning())
        return Fail("scheduler not running");
    // cupsd is stopped first so that it does not write its own copy over the edited files, and the
    // restart reads them.
    StopCupsd();
    for (const char* pszFile : {"/conf/printers.conf", "/conf/classes.conf"}) {
        std::string strPath = m_strDir + pszFile;
        std::string strText = ReadFile(strPath);
        // Turns "<DefaultPrinter Office>" into "<Printer Office>", so the entry stays but is no
        // longer the default; every occurrence is replaced.
        for (const char* pszTag : {"<DefaultPrinter ", "<DefaultClass "}) {
            std::string strTag = pszTag;
            std::string strPlain = strTag == "<DefaultPrinter " ? "<Printer " : "<Class ";
            for (size_t nPos; (nPos = strText.find(strTag)) != std::string::npos;)
                strText.replace(nPos, strTag.size(), strPlain);
        }
        // A missing file reads as empty and is not created.
        if (!strText.empty())
            WriteFile(strPath, strText);
    }
    return StartCupsd();
}

bool PrivateCups::PauseQueue(const std::string& strName)
{
    return Run({"cupsdisable", strName});
}

bool PrivateCups::ResumeQueue(const std::string& strName)
{
    return Run({"cupsenable", strName});
}

bool PrivateCups::RejectJobs(const std::string& strName)
{
    return Run({"cupsreject", strName});
}

bool PrivateCups::AcceptJobs(const std::string& strName)
{
    return Run({"cupsaccept", strName});
}

int PrivateCups::SubmitJob(const std::string& strQueue, const std::string& strFile, bool bHold,
                           const std::vector<std::string>& vecOptions)
{
    std::vector<std::string> vecArgs = {"lp", "-d", strQueue};
    // "-H hold" submits the job held, so it waits in the queue until released.
    if (bHold) {
        vecArgs.push_back("-H");
        vecArgs.push_back("hold");
    }
    for (const auto& strOption : vecOptions) {
        vecArgs.push_back("-o");
        vecArgs.push_back(strOption);
    }
    vecArgs.push_back(strFile);
    std::string strOut;
    if (!Run(vecArgs, &strOut))
        return -1;
    // "request id is QUEUE-17 (1 file(s))"
    std::string strMark = "request id is " + strQueue + "-";
    size_t nPos = strOut.find(strMark);
    if (nPos == std::string::npos)
        return -1;
    // atoi stops at the first non-digit, so "QUEUE-17 (1 file(s))" gives 17; any failure gives -1.
    return std::atoi(strOut.c_str() + nPos + strMark.size());
}

bool PrivateCups::CancelAllJobs(const std::string& strQueue)
{
    return Run({"cancel", "-a", strQueue});
}

bool PrivateCups::WaitQueueEmpty(const std::string& strQueue, int nTimeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string strOut;
        // lpstat -o lists the jobs not yet finished; output of only spaces and newlines means none
        // are left, while a failed run is simply retried after 100 ms.
        if (Run({"lpstat", "-o", strQueue}, &strOut) && strOut.find_first_not_of(" \n") == std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Reached only when the deadline passes with jobs still listed.
    return Fail("jobs still queued on " + strQueue);
}

bool PrivateCups::AllowAdministration(bool bAllow)
{
    if (!IsRunning())
        return Fail("scheduler not running");
    m_bAllowAdmin = bAllow;
    // The policy block in cupsd.conf depends on m_bAllowAdmin, so the file is written again and
    // cupsd restarted to read it.
    if (!WriteConfig())
        return Fail("cannot write the configuration");
    return RestartCupsd();
}

std::string PrivateCups::ErrorLogTail(size_t nLines) const
{
    // Before Start or after Stop there is no directory and so no log.
    if (m_strDir.empty())
        return {};
    return Tail(ReadFile(m_strDir + "/log/error_log"), nLines);
}
