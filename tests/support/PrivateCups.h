#pragma once
// A CUPS scheduler of the test's own, so that tests print for real without
// touching the machine's scheduler, its printers or its settings.
//
//   PrivateCups cups;
//   ASSERT_TRUE(cups.Start()) << cups.LastError();      // cupsd in a temp dir
//   ASSERT_TRUE(cups.AddFileQueue("Office", cups.Dir() + "/office.out"));
//   ASSERT_TRUE(cups.AddIppEverywhereQueue("Eve"));        // ippeveprinter behind it
//   ASSERT_TRUE(cups.SetDefault("Office"));
//   ... code under test uses libcups as usual: CUPS_SERVER points here ...
//   // the destructor stops every process it started and removes the directory
//
// Start() exports CUPS_SERVER (the scheduler's socket) and CUPS_SERVERROOT (so
// libcups reads this scheduler's empty client.conf and lpoptions instead of
// the machine's) for the whole process, and unsets LPDEST and PRINTER; Stop()
// puts them back. libcups remembers the server per thread, so the socket path
// is the same for every scheduler one process starts: code that talked to an
// earlier one reaches the next. One scheduler runs per process at a time.
// A personal default in ~/.cups/lpoptions of the user running the tests
// still wins over SetDefault, as it does for every CUPS program.
//
// A file queue is a PDF printer: what it receives is turned into PDF by the
// usual filters and written to the given file (a raw queue would write
// nothing: the scheduler runs no process for it). It accepts custom paper
// sizes from 12.7 mm up to 705 x 1764 mm. An IPP Everywhere
// queue is created with "lpadmin -m everywhere" from an ippeveprinter on a
// free loopback port; it offers only its fixed paper sizes. ippeveprinter
// wants a D-Bus bus for its (disabled) DNS-SD code, so a private dbus-daemon
// is started for it; nothing is announced on the network. A job on it takes
// some seconds to finish, because the IPP backend polls for the end of it.
//
// Works as an ordinary user and as root (then filters run as "lp", as usual).
// Needs cupsd, lpadmin, lp, lpstat, lpoptions, cupsenable/cupsdisable,
// cupsaccept/cupsreject, cancel, ippeveprinter and dbus-daemon. Uses no CUPS
// library call itself, so any test executable can link it.

#include <string>
#include <sys/types.h>
#include <vector>

class PrivateCups {
public:
    PrivateCups();
    ~PrivateCups();
    PrivateCups(const PrivateCups&) = delete;
    PrivateCups& operator=(const PrivateCups&) = delete;

    // Creates the directory tree and configuration, starts cupsd and waits
    // until it answers. False (see LastError) when anything fails.
    bool Start();
    // Stops every process started here, removes the directory and restores
    // the environment. Safe to call more than once.
    bool Stop();
    bool IsRunning() const { return m_pidCupsd > 0; }

    // What CUPS_SERVER holds: the path of the scheduler's socket.
    std::string Server() const { return m_strSocket; }
    // The private directory; a good place for queue output files.
    std::string Dir() const { return m_strDir; }
    std::string LastError() const { return m_strError; }

    // A queue whose device is file:PATH; each job is written there as PDF.
    bool AddFileQueue(const std::string& strName, const std::string& strPath);
    // An IPP Everywhere queue backed by a fresh ippeveprinter.
    bool AddIppEverywhereQueue(const std::string& strName);
    // Where the ippeveprinter of an IPP Everywhere queue keeps the documents
    // it received; empty for other names.
    std::string IppEverywhereSpoolDir(const std::string& strName) const;
    bool RemoveQueue(const std::string& strName);

    bool SetDefault(const std::string& strName);
    // The scheduler has no request for this, so it is restarted without one.
    bool ClearDefault();

    bool PauseQueue(const std::string& strName);   // cupsdisable
    bool ResumeQueue(const std::string& strName);  // cupsenable
    bool RejectJobs(const std::string& strName);   // cupsreject
    bool AcceptJobs(const std::string& strName);   // cupsaccept

    // Submits a file with lp; bHold keeps it held. The job id, or -1.
    int SubmitJob(const std::string& strQueue, const std::string& strFile, bool bHold = false,
                  const std::vector<std::string>& vecOptions = {});
    bool CancelAllJobs(const std::string& strQueue);
    // Waits until the queue has no pending or processing job.
    bool WaitQueueEmpty(const std::string& strQueue, int nTimeoutMs = 20000);

    // With false the scheduler is restarted with a policy that refuses every
    // printer administration request (adding, changing, deleting queues and
    // the default), as for a user without the right to manage printers.
    bool AllowAdministration(bool bAllow);

    // Runs a program (looked up in PATH) against this scheduler without a
    // shell. Its stdout and stderr go to *pOutput when given. True when it
    // exits with status 0.
    bool Run(const std::vector<std::string>& vecArgs, std::string* pOutput = nullptr);

    // The last lines of the scheduler's error log, for failure messages.
    std::string ErrorLogTail(size_t nLines = 40) const;

private:
    struct EveQueue {
        std::string strQueue;
        std::string strSpool;
        pid_t pid = -1;
        int nPort = 0;
    };

    bool Fail(const std::string& strWhy);
    bool WriteConfig();
    bool StartCupsd();
    void StopCupsd();
    bool RestartCupsd();
    bool StartDbus();
    bool WaitForSocket(const std::string& strPath, pid_t pid, int nTimeoutMs);
    bool WaitForPort(int nPort, pid_t pid, int nTimeoutMs);
    void SaveEnv(const char* pszName);
    void RestoreEnv();

    std::string m_strDir;
    std::string m_strSocket;
    std::string m_strError;
    pid_t m_pidCupsd = -1;
    pid_t m_pidDbus = -1;
    std::string m_strDbusAddress;
    std::vector<EveQueue> m_vecEve;
    bool m_bAllowAdmin = true;
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> m_vecSavedEnv;
    int m_nEveCount = 0;
};
