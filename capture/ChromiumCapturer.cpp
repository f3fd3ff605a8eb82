#include "capture/ChromiumCapturer.h"

#include "capture/BrowserProcess.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

using nlohmann::json;

namespace {

// Sizes of the document as the page lays it out; null without a body.
constexpr const char* kMeasureScript =
    "(function(){var b=document.body,r=document.documentElement;"
    "if(!b||!r)return null;return [b.scrollWidth,b.scrollHeight,r.scrollHeight];})()";

// The browser sees only what the page itself loads: no update checks, sync,
// safe-browsing lookups, crash uploads or first-run pages.
const char* const kBrowserFlags[] = {
    "--headless",
    "--remote-debugging-pipe",
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-default-apps",
    "--disable-extensions",
    "--disable-breakpad",
    "--disable-crash-reporter",
    "--disable-client-side-phishing-detection",
    "--disable-domain-reliability",
    "--disable-features=Translate,MediaRouter,OptimizationHints,AutofillServerCommunication",
    "--no-pings",
    "--mute-audio",
    "--hide-scrollbars",
    "--password-store=basic",
    "--deny-permission-prompts",
    "--force-color-profile=srgb",
};

extern "C" char** environ;

std::optional<BrowserAccount> LookUpAccount(const std::string& strName)
{
    struct passwd pw {};
    struct passwd* pResult = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(strName.c_str(), &pw, buf.data(), buf.size(), &pResult) != 0 || !pResult || pw.pw_uid == 0)
        return std::nullopt;
    BrowserAccount account;
    account.m_bSwitch = true;
    account.m_nUid = pw.pw_uid;
    account.m_nGid = pw.pw_gid;
    return account;
}

// Creates a locked system account with no home and no shell.
void CreateSystemAccount(const std::string& strName)
{
    std::vector<std::string> args{"useradd", "--system", "--user-group", "--no-create-home", "--home-dir",
                                  "/nonexistent", "--shell", "/usr/sbin/nologin", "--comment", "Tollivar page rendering",
                                  strName};
    std::vector<char*> argv;
    for (std::string& s : args)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    for (const char* pszTool : {"/usr/sbin/useradd", "/sbin/useradd"}) {
        pid_t pid = -1;
        if (::access(pszTool, X_OK) != 0 || ::posix_spawn(&pid, pszTool, nullptr, nullptr, argv.data(), environ) != 0)
            continue;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return;
    }
}

// Reads a member without the throws and asserts of operator[] on odd input.
const json& Field(const json& j, const char* pszKey)
{
    static const json null;
    if (!j.is_object())
        return null;
    auto it = j.find(pszKey);
    return it == j.end() ? null : *it;
}

std::string StringField(const json& j, const char* pszKey)
{
    const json& v = Field(j, pszKey);
    return v.is_string() ? v.get<std::string>() : std::string();
}

bool IsHttpContent(const std::string& content)
{
    return content.compare(0, 5, "http:") == 0;
}

}  // namespace

// What one try of a capture has learnt from the browser; a retry on a fresh
// browser starts from scratch.
struct CaptureAttempt {
    std::string m_strTargetId;
    std::string m_strSessionId;
    int m_nSetupPending = 0;
    bool m_bContentSent = false;
    bool m_bContentDone = false;
    bool m_bLoaded = false;
    bool m_bMeasuring = false;
    // The top frame, and the loader of the navigation we asked for once the
    // browser has named it.
    std::string m_strFrameId;
    std::string m_strLoaderId;
    bool m_bDocumentSeen = false;
    int m_nWidth = 0;
    int m_nHeight = 0;
};

struct CChromiumCapturer::Capture : CaptureAttempt {
    unsigned m_nSerial = 0;
    CaptureTicket m_ticket;
    std::string m_strContent;
    IHtmlCaptureSink* m_pSink = nullptr;
    std::unique_ptr<QTimer> m_pTimer;
    bool m_bRetried = false;
};

CChromiumCapturer::CChromiumCapturer() : CChromiumCapturer(ChromiumOptions{}) {}

CChromiumCapturer::CChromiumCapturer(ChromiumOptions options) : m_options(std::move(options)) {}

CChromiumCapturer::~CChromiumCapturer()
{
    m_mapCaptures.clear();
    m_mapPending.clear();
    m_mapSessions.clear();
    m_pBrowser.reset();
    m_vecRetired.clear();
}

pid_t CChromiumCapturer::GetBrowserPid() const
{
    return m_pBrowser && m_pBrowser->IsRunning() ? m_pBrowser->GetPid() : 0;
}

bool CChromiumCapturer::StartHtmlCapture(const CaptureTicket& ticket, const std::string& content,
                                         IHtmlCaptureSink* pSink)
{
    // The limit runs from the command's arrival; a first start of the browser
    // (account set-up, sandbox probe) already counts against it.
    QElapsedTimer arrival;
    arrival.start();
    if (!pSink || !EnsureBrowser())
        return false;

    auto pCapture = std::make_unique<Capture>();
    const unsigned nSerial = m_nNextCapture++;
    pCapture->m_nSerial = nSerial;
    pCapture->m_ticket = ticket;
    pCapture->m_strContent = content;
    pCapture->m_pSink = pSink;
    pCapture->m_pTimer = std::make_unique<QTimer>();
    pCapture->m_pTimer->setSingleShot(true);
    // A coarse timer may fire up to 5% early.
    pCapture->m_pTimer->setTimerType(Qt::PreciseTimer);
    connect(pCapture->m_pTimer.get(), &QTimer::timeout, this, [this, nSerial] { Finish(nSerial, nullptr); });
    pCapture->m_pTimer->start(int(std::max<qint64>(0, m_options.m_nTimeoutMs - arrival.elapsed())));
    m_mapCaptures.emplace(nSerial, std::move(pCapture));

    Send("Target.createTarget", {{"url", "about:blank"}}, {}, nSerial, Step::CreateTarget);
    return true;
}

void CChromiumCapturer::Restart(Capture& capture)
{
    capture.m_bRetried = true;
    static_cast<CaptureAttempt&>(capture) = CaptureAttempt{};
    Send("Target.createTarget", {{"url", "about:blank"}}, {}, capture.m_nSerial, Step::CreateTarget);
}

bool CChromiumCapturer::EnsureBrowser()
{
    if (m_pBrowser && m_pBrowser->IsRunning())
        return true;
    if (m_pBrowser) {
        // We may be inside one of its own callbacks: free it from the loop.
        m_vecRetired.push_back(std::move(m_pBrowser));
        QTimer::singleShot(0, this, [this] { PurgeRetired(); });
    }

    BrowserAccount account;
    if (!ResolveAccount(account))
        return false;
    if (!m_bSandboxKnown) {
        m_bSandbox = SandboxUsable(account);
        m_bSandboxKnown = true;
    }

    auto pBrowser = std::make_unique<CBrowserProcess>();
    CBrowserProcess* pRaw = pBrowser.get();
    pBrowser->m_fnMessage = [this](const std::string& strMessage) { OnMessage(strMessage); };
    pBrowser->m_fnExit = [this, pRaw] { OnBrowserExit(pRaw); };
    pBrowser->m_fnReaped = [this] { QTimer::singleShot(0, this, [this] { PurgeRetired(); }); };
    if (!pBrowser->Launch(m_options.m_strBrowserPath, BrowserArgs(m_bSandbox), account))
        return false;
    m_pBrowser = std::move(pBrowser);
    m_mapPending.clear();
    m_mapSessions.clear();

    Send("Browser.setDownloadBehavior", {{"behavior", "deny"}}, {}, 0, Step::Other);
    Send("Target.setDiscoverTargets", {{"discover", true}}, {}, 0, Step::Other);
    return true;
}

bool CChromiumCapturer::ResolveAccount(BrowserAccount& account)
{
    if (::geteuid() != 0) {
        account = BrowserAccount{};
        return true;
    }
    if (!m_pAccount) {
        std::optional<BrowserAccount> found = LookUpAccount(m_options.m_strAccount);
        if (!found) {
            // Once per machine; afterwards the account is simply there.
            CreateSystemAccount(m_options.m_strAccount);
            found = LookUpAccount(m_options.m_strAccount);
        }
        if (!found)
            found = LookUpAccount("nobody");
        // Never run a browser as root.
        if (!found)
            return false;
        m_pAccount = std::make_unique<BrowserAccount>(*found);
    }
    account = *m_pAccount;
    return true;
}

bool CChromiumCapturer::SandboxUsable(const BrowserAccount& account)
{
    // The browser's sandbox needs user, pid and network namespaces; try them
    // under the browser's own identity.
    pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        if (account.m_bSwitch
            && (::setgroups(1, &account.m_nGid) != 0 || ::setgid(account.m_nGid) != 0
                || ::setuid(account.m_nUid) != 0))
            ::_exit(2);
        ::_exit(::unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET) == 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> CChromiumCapturer::BrowserArgs(bool bSandbox) const
{
    std::vector<std::string> args(std::begin(kBrowserFlags), std::end(kBrowserFlags));
    args.push_back("--window-size=" + std::to_string(m_options.m_nViewWidth) + ","
                   + std::to_string(m_options.m_nViewHeight));
    if (!bSandbox)
        args.push_back("--no-sandbox");
    // The first tab would otherwise load the browser's new-tab page.
    args.push_back("about:blank");
    return args;
}

int CChromiumCapturer::Send(const std::string& strMethod, const json& params, const std::string& strSession,
                            unsigned nCapture, Step step)
{
    if (!m_pBrowser || !m_pBrowser->IsRunning())
        return 0;
    const int nId = m_nNextId++;
    json message{{"id", nId}, {"method", strMethod}, {"params", params}};
    if (!strSession.empty())
        message["sessionId"] = strSession;
    m_mapPending[nId] = Pending{nCapture, step};
    // Page text need not be valid UTF-8; bad bytes become U+FFFD instead of failing.
    m_pBrowser->Send(message.dump(-1, ' ', false, json::error_handler_t::replace));
    return nId;
}

void CChromiumCapturer::OnMessage(const std::string& strMessage)
{
    json message = json::parse(strMessage, nullptr, false);
    if (!message.is_object())
        return;
    auto idIt = message.find("id");
    if (idIt == message.end()) {
        try {
            OnEvent(message);
        } catch (const json::exception&) {
        }
        return;
    }
    if (!idIt->is_number_integer())
        return;
    // A reply of unexpected shape is ignored like a lost one; the time limit still ends its capture.
    try {
        OnReplyMessage(idIt->get<int>(), message);
    } catch (const json::exception&) {
    }
}

void CChromiumCapturer::OnReplyMessage(int nId, const json& message)
{
    auto pendingIt = m_mapPending.find(nId);
    if (pendingIt == m_mapPending.end())
        return;
    const Pending pending = pendingIt->second;
    m_mapPending.erase(pendingIt);
    if (m_mapCaptures.count(pending.m_nCapture) == 0) {
        // A target made for a capture that has already ended must not stay open.
        if (pending.m_step == Step::CreateTarget) {
            const json& targetId = Field(Field(message, "result"), "targetId");
            if (targetId.is_string())
                Send("Target.closeTarget", {{"targetId", targetId}}, {}, 0, Step::Other);
        }
        return;
    }
    OnReply(pending, message);
}

void CChromiumCapturer::OnReply(const Pending& pending, const json& message)
{
    Capture& capture = *m_mapCaptures.at(pending.m_nCapture);
    const unsigned nSerial = capture.m_nSerial;
    if (pending.m_step == Step::Other)
        return;
    if (message.contains("error")) {
        Finish(nSerial, nullptr);
        return;
    }
    const json& result = Field(message, "result");

    switch (pending.m_step) {
    case Step::CreateTarget: {
        const json& targetId = Field(result, "targetId");
        if (!targetId.is_string()) {
            Finish(nSerial, nullptr);
            return;
        }
        capture.m_strTargetId = targetId.get<std::string>();
        Send("Target.attachToTarget", {{"targetId", capture.m_strTargetId}, {"flatten", true}}, {}, nSerial,
             Step::Attach);
        break;
    }
    case Step::Attach: {
        const json& sessionId = Field(result, "sessionId");
        if (!sessionId.is_string()) {
            Finish(nSerial, nullptr);
            return;
        }
        const std::string& strSession = capture.m_strSessionId = sessionId.get<std::string>();
        m_mapSessions[strSession] = nSerial;
        // Content goes in only once the page reports its events, or the load
        // event could pass unseen.
        Send("Page.enable", json::object(), strSession, nSerial, Step::Setup);
        Send("Emulation.setDeviceMetricsOverride",
             {{"width", m_options.m_nViewWidth}, {"height", m_options.m_nViewHeight}, {"deviceScaleFactor", 1},
              {"mobile", false}},
             strSession, nSerial, Step::Setup);
        // Scroll bars would take width from the picture.
        Send("Emulation.setScrollbarsHidden", {{"hidden", true}}, strSession, nSerial, Step::Other);
        capture.m_nSetupPending = 2;
        // A page's HTTP status is seen only in the network events.
        if (IsHttpContent(capture.m_strContent)) {
            Send("Network.enable", json::object(), strSession, nSerial, Step::Setup);
            ++capture.m_nSetupPending;
        }
        break;
    }
    case Step::Setup:
        if (--capture.m_nSetupPending > 0)
            break;
        Send("Page.getFrameTree", json::object(), capture.m_strSessionId, nSerial, Step::FrameTree);
        break;
    case Step::FrameTree: {
        const json& frameId = Field(Field(Field(result, "frameTree"), "frame"), "id");
        if (!frameId.is_string()) {
            Finish(nSerial, nullptr);
            return;
        }
        capture.m_strFrameId = frameId.get<std::string>();
        if (IsHttpContent(capture.m_strContent))
            Send("Page.navigate", {{"url", capture.m_strContent}}, capture.m_strSessionId, nSerial, Step::Content);
        else
            Send("Page.setDocumentContent", {{"frameId", frameId}, {"html", capture.m_strContent}},
                 capture.m_strSessionId, nSerial, Step::Content);
        capture.m_bContentSent = true;
        break;
    }
    case Step::Content: {
        // A navigation that fails, or turns out to be a download, ends the capture now.
        const json& errorText = Field(result, "errorText");
        if ((errorText.is_string() && !errorText.get<std::string>().empty()) || Field(result, "isDownload") == true) {
            Finish(nSerial, nullptr);
            return;
        }
        const json& loaderId = Field(result, "loaderId");
        if (loaderId.is_string())
            capture.m_strLoaderId = loaderId.get<std::string>();
        capture.m_bContentDone = true;
        if (capture.m_bLoaded)
            OnLoaded(capture);
        break;
    }
    case Step::Measure:
        OnMeasured(capture, result);
        break;
    case Step::Resize:
        Send("Page.captureScreenshot",
             {{"format", "png"},
              {"clip", {{"x", 0}, {"y", 0}, {"width", capture.m_nWidth}, {"height", capture.m_nHeight}, {"scale", 1}}},
              {"fromSurface", true},
              {"optimizeForSpeed", true}},
             capture.m_strSessionId, nSerial, Step::Screenshot);
        break;
    case Step::Screenshot:
        OnScreenshot(capture, result);
        break;
    case Step::Other:
        break;
    }
}

void CChromiumCapturer::OnEvent(const json& message)
{
    const json& method = Field(message, "method");
    const std::string strMethod = method.is_string() ? method.get<std::string>() : std::string();
    const json& params = Field(message, "params");

    if (strMethod == "Target.targetCreated") {
        // Pop-up windows opened by a page are not wanted and would outlive it.
        const json& info = Field(params, "targetInfo");
        if (Field(info, "type") == "page" && Field(info, "openerId").is_string()
            && !Field(info, "openerId").get_ref<const std::string&>().empty()
            && Field(info, "targetId").is_string())
            Send("Target.closeTarget", {{"targetId", Field(info, "targetId")}}, {}, 0, Step::Other);
        return;
    }
    if (strMethod == "Target.detachedFromTarget") {
        auto it = m_mapSessions.find(StringField(params, "sessionId"));
        if (it != m_mapSessions.end())
            Finish(it->second, nullptr);
        return;
    }

    auto sessionIt = m_mapSessions.find(StringField(message, "sessionId"));
    if (sessionIt == m_mapSessions.end())
        return;
    const unsigned nSerial = sessionIt->second;
    auto captureIt = m_mapCaptures.find(nSerial);
    if (captureIt == m_mapCaptures.end())
        return;
    Capture& capture = *captureIt->second;

    if (strMethod == "Page.loadEventFired") {
        // Only the load of the content we gave counts, not the blank page's.
        if (!capture.m_bContentSent)
            return;
        capture.m_bLoaded = true;
        if (capture.m_bContentDone)
            OnLoaded(capture);
    } else if (strMethod == "Network.responseReceived") {
        OnDocumentResponse(capture, params);
    } else if (strMethod == "Page.javascriptDialogOpening") {
        // Nobody is there to answer a dialog; leaving it open would stall the page.
        const bool bLeave = Field(params, "type") == "beforeunload";
        Send("Page.handleJavaScriptDialog", {{"accept", bLeave}}, capture.m_strSessionId, nSerial, Step::Other);
    } else if (strMethod == "Inspector.targetCrashed") {
        Finish(nSerial, nullptr);
    }
}

void CChromiumCapturer::OnDocumentResponse(Capture& capture, const json& params)
{
    // Only the final answer for the top document of our own navigation counts:
    // redirects report no response of their own, and neither subresources nor
    // frames decide the outcome. Its response may come before the navigation's
    // reply names the loader; nothing else loads into the blank page first.
    if (!capture.m_bContentSent || capture.m_bDocumentSeen || !IsHttpContent(capture.m_strContent)
        || Field(params, "type") != "Document" || StringField(params, "frameId") != capture.m_strFrameId
        || (!capture.m_strLoaderId.empty() && StringField(params, "loaderId") != capture.m_strLoaderId))
        return;
    capture.m_bDocumentSeen = true;
    // The server's own error page is not the page that was asked for.
    const json& status = Field(Field(params, "response"), "status");
    if (status.is_number() && status.get<double>() >= 400)
        Finish(capture.m_nSerial, nullptr);
}

void CChromiumCapturer::OnLoaded(Capture& capture)
{
    if (capture.m_bMeasuring)
        return;
    capture.m_bMeasuring = true;
    Send("Runtime.evaluate", {{"expression", kMeasureScript}, {"returnByValue", true}}, capture.m_strSessionId,
         capture.m_nSerial, Step::Measure);
}

void CChromiumCapturer::OnMeasured(Capture& capture, const json& result)
{
    const unsigned nSerial = capture.m_nSerial;
    const json& value = Field(Field(result, "result"), "value");
    if (result.contains("exceptionDetails") || !value.is_array() || value.size() != 3
        || !std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_number(); })) {
        Finish(nSerial, nullptr);
        return;
    }
    const double fWidth = value[0].get<double>();
    const double fHeight = std::max(value[1].get<double>(), value[2].get<double>());
    // Beyond this the picture could not be held anyway.
    if (!(fWidth >= 1 && fHeight >= 1 && fWidth <= 32767 && fHeight <= 1000000)) {
        Finish(nSerial, nullptr);
        return;
    }
    capture.m_nWidth = int(fWidth);
    capture.m_nHeight = int(fHeight);
    // Laid out at full size, the whole document is inside the view.
    Send("Emulation.setDeviceMetricsOverride",
         {{"width", capture.m_nWidth}, {"height", capture.m_nHeight}, {"deviceScaleFactor", 1}, {"mobile", false}},
         capture.m_strSessionId, nSerial, Step::Resize);
}

void CChromiumCapturer::OnScreenshot(Capture& capture, const json& result)
{
    const unsigned nSerial = capture.m_nSerial;
    const json& data = Field(result, "data");
    if (!data.is_string()) {
        Finish(nSerial, nullptr);
        return;
    }
    const std::string& strBase64 = data.get_ref<const std::string&>();
    QByteArray png = QByteArray::fromBase64(QByteArray::fromRawData(strBase64.data(), qsizetype(strBase64.size())));
    auto pImage = std::make_unique<CSkinImage>();
    if (!pImage->LoadFromBytes(png.toStdString()) || pImage->GetWidth() != capture.m_nWidth
        || pImage->GetHeight() != capture.m_nHeight) {
        Finish(nSerial, nullptr);
        return;
    }
    Finish(nSerial, std::move(pImage));
}

void CChromiumCapturer::Finish(unsigned nCapture, std::unique_ptr<CSkinImage> pImage)
{
    auto it = m_mapCaptures.find(nCapture);
    if (it == m_mapCaptures.end())
        return;
    std::unique_ptr<Capture> pCapture = std::move(it->second);
    m_mapCaptures.erase(it);
    if (!pCapture->m_strSessionId.empty())
        m_mapSessions.erase(pCapture->m_strSessionId);
    // This may run inside the timer's own signal.
    pCapture->m_pTimer->stop();
    pCapture->m_pTimer.release()->deleteLater();
    if (!pCapture->m_strTargetId.empty())
        Send("Target.closeTarget", {{"targetId", pCapture->m_strTargetId}}, {}, 0, Step::Other);
    pCapture->m_pSink->OnHtmlCaptured(std::move(pImage), pCapture->m_ticket);
}

void CChromiumCapturer::OnBrowserExit(CBrowserProcess* pBrowser)
{
    if (pBrowser != m_pBrowser.get())
        return;
    m_mapPending.clear();
    m_mapSessions.clear();
    // A browser that died (or was killed) under a capture gets one more
    // chance on a fresh one; the capture's time limit keeps running.
    std::vector<unsigned> vecFailed, vecRetry;
    for (const auto& [nSerial, pCapture] : m_mapCaptures)
        (pCapture->m_bRetried ? vecFailed : vecRetry).push_back(nSerial);
    if (!vecRetry.empty() && !EnsureBrowser())
        vecFailed.insert(vecFailed.end(), vecRetry.begin(), vecRetry.end());
    else
        for (unsigned nSerial : vecRetry)
            Restart(*m_mapCaptures.at(nSerial));
    for (unsigned nSerial : vecFailed)
        Finish(nSerial, nullptr);
}

void CChromiumCapturer::PurgeRetired()
{
    std::erase_if(m_vecRetired, [](const std::unique_ptr<CBrowserProcess>& p) { return p->IsReaped(); });
}
