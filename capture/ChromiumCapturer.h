#pragma once
// Pictures of HTML text and web pages, rendered by one headless Chromium that
// is driven over its DevTools pipe from the process's event loop.

#include "capture/CaptureApi.h"

#include <QObject>

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <sys/types.h>
#include <vector>

class CBrowserProcess;
class QTimer;
struct BrowserAccount;

struct ChromiumOptions {
    std::string m_strBrowserPath = "/usr/bin/chromium";
    // The account the browser runs under when the service is root; created as
    // a system account when missing.
    std::string m_strAccount = "tollivar-render";
    int m_nTimeoutMs = 10000;
    int m_nViewWidth = 800;
    int m_nViewHeight = 600;
};

class CChromiumCapturer : public QObject, public IHtmlCapturer {
    Q_OBJECT
public:
    CChromiumCapturer();
    explicit CChromiumCapturer(ChromiumOptions options);
    // Kills the browser and removes its profile. Captures still running end
    // without a call to their sink.
    ~CChromiumCapturer() override;

    bool StartHtmlCapture(const CaptureTicket& ticket, const std::string& content, IHtmlCaptureSink* pSink) override;

    // The browser's process id, 0 when none runs.
    pid_t GetBrowserPid() const;
    int GetActiveCaptures() const { return int(m_mapCaptures.size()); }

private:
    struct Capture;
    enum class Step { CreateTarget, Attach, Setup, FrameTree, Content, Measure, Resize, Screenshot, Other };
    struct Pending {
        unsigned m_nCapture;
        Step m_step;
    };

    bool EnsureBrowser();
    void Restart(Capture& capture);
    bool ResolveAccount(BrowserAccount& account);
    bool SandboxUsable(const BrowserAccount& account);
    std::vector<std::string> BrowserArgs(bool bSandbox) const;

    int Send(const std::string& strMethod, const nlohmann::json& params, const std::string& strSession,
             unsigned nCapture, Step step);
    void OnMessage(const std::string& strMessage);
    void OnBrowserExit(CBrowserProcess* pBrowser);
    void OnReplyMessage(int nId, const nlohmann::json& message);
    void OnReply(const Pending& pending, const nlohmann::json& message);
    void OnEvent(const nlohmann::json& message);
    void OnDocumentResponse(Capture& capture, const nlohmann::json& params);
    void OnLoaded(Capture& capture);
    void OnMeasured(Capture& capture, const nlohmann::json& result);
    void OnScreenshot(Capture& capture, const nlohmann::json& result);
    void Finish(unsigned nCapture, std::unique_ptr<CSkinImage> pImage);
    void PurgeRetired();

    ChromiumOptions m_options;
    std::unique_ptr<CBrowserProcess> m_pBrowser;
    std::vector<std::unique_ptr<CBrowserProcess>> m_vecRetired;
    bool m_bAccountKnown = false;
    bool m_bSandboxKnown = false;
    bool m_bSandbox = true;
    std::unique_ptr<BrowserAccount> m_pAccount;

    unsigned m_nNextCapture = 1;
    int m_nNextId = 1;
    std::map<unsigned, std::unique_ptr<Capture>> m_mapCaptures;
    std::map<int, Pending> m_mapPending;
    std::map<std::string, unsigned> m_mapSessions;
};
