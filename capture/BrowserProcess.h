#pragma once
// One headless browser process and the DevTools pipe to it: NUL-terminated
// JSON messages over a socket that the browser sees as fds 3 and 4.

#include <QObject>

#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

class QSocketNotifier;
class QTimer;

// Who the browser runs as. Empty when it runs as the calling user.
struct BrowserAccount {
    bool m_bSwitch = false;
    uid_t m_nUid = 0;
    gid_t m_nGid = 0;
};

class CBrowserProcess : public QObject {
    Q_OBJECT
public:
    CBrowserProcess();
    // Kills what is left of the browser, reaps it and removes its profile.
    ~CBrowserProcess() override;

    // Forks and execs the browser. False (and nothing left behind) when the
    // profile, the pipe or the process cannot be had.
    bool Launch(const std::string& strPath, const std::vector<std::string>& vecArgs, const BrowserAccount& account);

    // Queues one message; it is written when the pipe can take it, never here.
    void Send(const std::string& strJson);

    // Kills the browser; the reap and the profile removal follow from the loop.
    void Terminate();

    bool IsRunning() const { return m_bRunning; }
    bool IsReaped() const { return m_nPid <= 0; }
    pid_t GetPid() const { return m_nPid; }
    const std::string& GetProfileDir() const { return m_strProfile; }

    // A whole message arrived.
    std::function<void(const std::string&)> m_fnMessage;
    // The pipe broke or the process ended; called once, from the event loop.
    std::function<void()> m_fnExit;
    // The process has been reaped and its profile removed.
    std::function<void()> m_fnReaped;

private:
    void OnReadable();
    void OnWritable();
    void OnProcessEnded();
    void CloseChannel(bool bNow);
    void MarkExited();
    bool TryReap(bool bBlock);
    void RemoveProfile();

    pid_t m_nPid = -1;
    bool m_bRunning = false;
    bool m_bExitReported = false;
    int m_nSocket = -1;
    int m_nPidFd = -1;
    std::string m_strProfile;
    std::string m_strIn;
    size_t m_nScanned = 0;  // bytes of m_strIn known to hold no NUL
    std::string m_strOut;
    size_t m_nOutSent = 0;
    std::unique_ptr<QSocketNotifier> m_pReadNotifier;
    std::unique_ptr<QSocketNotifier> m_pWriteNotifier;
    std::unique_ptr<QSocketNotifier> m_pExitNotifier;
    std::unique_ptr<QTimer> m_pReapTimer;
};
