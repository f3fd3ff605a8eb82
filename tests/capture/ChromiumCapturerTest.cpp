// Captures with the real headless browser, driven from a Qt event loop the
// way the service drives it.

#include "capture/ChromiumCapturer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

QCoreApplication* App()
{
    static int argc = 1;
    static char name[] = "test_capture";
    static char* argv[] = {name, nullptr};
    // The statics keep argc and argv alive as long as the application object, which Qt requires.
    // An existing instance is reused, and the object is never deleted, so every test shares one.
    static QCoreApplication* pApp = QCoreApplication::instance() ? QCoreApplication::instance()
                                                                 : new QCoreApplication(argc, argv);
    return pApp;
}

// Runs the event loop until pred holds or the time is up.
bool WaitFor(const std::function<bool()>& pred, int nMs)
{
    // The predicate is checked before the deadline on each turn, so a condition that holds at
    // expiry still counts as success.
    QDeadlineTimer deadline(nMs);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        // Blocks for at most 50 ms waiting for events, so the deadline is checked at least that
        // often even when nothing happens.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

void Spin(int nMs)
{
    // The predicate never holds, so this just runs the event loop for nMs.
    WaitFor([] { return false; }, nMs);
}

struct Result {
    std::unique_ptr<CSkinImage> m_pImage;
    CaptureTicket m_ticket;
    qint64 m_nElapsedMs = 0;
};

class RecordingSink : public IHtmlCaptureSink {
public:
    // Results must come from the event loop after StartHtmlCapture has returned. A synchronous
    // call is flagged through m_bInsideStart.
    void OnHtmlCaptured(std::unique_ptr<CSkinImage> pImage, const CaptureTicket& ticket) override
    {
        EXPECT_FALSE(m_bInsideStart) << "answered from inside StartHtmlCapture";
        // The elapsed time is counted from the first Start, or from the last Restart, so tests
        // measure from a known point.
        m_vecResults.push_back({std::move(pImage), ticket, m_clock.elapsed()});
    }

    // The serial 1000 + nLinkId and the passed rectangle let tests check that the ticket comes
    // back unchanged in the callback.
    bool Start(IHtmlCapturer& capturer, int nLinkId, const std::string& content, RECT rc = {})
    {
        CaptureTicket ticket;
        ticket.m_nLinkId = nLinkId;
        ticket.m_nLinkSerial = unsigned(1000 + nLinkId);
        ticket.m_rcItem = rc;
        if (!m_clock.isValid())
            m_clock.start();
        m_bInsideStart = true;
        bool bStarted = capturer.StartHtmlCapture(ticket, content, this);
        m_bInsideStart = false;
        return bStarted;
    }

    // Returns the first result for the id. Count is used where exactly one answer must arrive.
    const Result* Find(int nLinkId) const
    {
        for (const Result& r : m_vecResults)
            if (r.m_ticket.m_nLinkId == nLinkId)
                return &r;
        return nullptr;
    }
    int Count(int nLinkId) const
    {
        int n = 0;
        for (const Result& r : m_vecResults)
            n += r.m_ticket.m_nLinkId == nLinkId;
        return n;
    }
    bool WaitCount(size_t n, int nMs)
    {
        return WaitFor([&] { return m_vecResults.size() >= n; }, nMs);
    }
    void Restart() { m_clock.restart(); }

    std::vector<Result> m_vecResults;
    QElapsedTimer m_clock;
    bool m_bInsideStart = false;
};

// A small HTTP server on loopback, run by the same event loop. "/hang" never
// answers; "/slow" answers after m_nSlowMs; a path in m_mapHeads gets that
// status line (and headers); a path in m_mapBodies gets that body, any other
// m_strPage.
class LoopbackServer {
public:
    LoopbackServer()
    {
        // Non-blocking descriptors keep accept and read from stalling the shared event loop. Port
        // 0 lets the kernel pick a free port, which Url() then uses.
        m_nListen = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(m_nListen, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(m_nListen, 16) != 0
            || ::getsockname(m_nListen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ADD_FAILURE() << "loopback server cannot listen";
        m_nPort = ntohs(addr.sin_port);
        m_pListen = std::make_unique<QSocketNotifier>(m_nListen, QSocketNotifier::Read);
        // Connecting through m_context ties these callbacks to the server's lifetime.
        QObject::connect(m_pListen.get(), &QSocketNotifier::activated, &m_context, [this] { Accept(); });
    }
    ~LoopbackServer()
    {
        // Connections go first, and each notifier is destroyed before its descriptor is closed.
        // The listening notifier is dropped before its socket is closed for the same reason.
        m_mapConns.clear();
        m_pListen.reset();
        ::close(m_nListen);
    }

    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_nPort) + path; }

    std::string m_strPage;
    std::map<std::string, std::string> m_mapHeads;
    std::map<std::string, std::string> m_mapBodies;
    int m_nSlowMs = 2000;
    int m_nConnections = 0;
    std::vector<std::string> m_vecPaths;

private:
    struct Conn {
        int m_nFd = -1;
        std::string m_strIn;
        std::unique_ptr<QSocketNotifier> m_pNotifier;
        ~Conn()
        {
            m_pNotifier.reset();
            ::close(m_nFd);
        }
    };

    void Accept()
    {
        // The listening socket is non-blocking, so a wake-up with nothing to accept just returns.
        int fd = ::accept4(m_nListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        ++m_nConnections;
        auto pConn = std::make_unique<Conn>();
        pConn->m_nFd = fd;
        pConn->m_pNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(pConn->m_pNotifier.get(), &QSocketNotifier::activated, &m_context, [this, fd] { Read(fd); });
        m_mapConns[fd] = std::move(pConn);
    }

    void Read(int fd)
    {
        Conn& conn = *m_mapConns.at(fd);
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            // On end of file or error, the notifier is disabled so a closed peer does not keep
            // waking the loop. The connection stays in the map until the server ends.
            conn.m_pNotifier->setEnabled(false);
            return;
        }
        conn.m_strIn.append(buf, size_t(n));
        // Data accumulates until the blank line that ends the headers. Any body is ignored.
        if (conn.m_strIn.find("\r\n\r\n") == std::string::npos)
            return;
        conn.m_pNotifier->setEnabled(false);
        size_t nSp = conn.m_strIn.find(' ');
        // The path is taken between the first two spaces of the request line: "GET /page HTTP/1.1"
        // gives "/page".
        std::string path = conn.m_strIn.substr(nSp + 1, conn.m_strIn.find(' ', nSp + 1) - nSp - 1);
        m_vecPaths.push_back(path);
        // For "/hang" the connection stays open and unanswered, so the peer waits until it gives
        // up.
        if (path == "/hang")
            return;
        if (path == "/slow") {
            // The timer is owned by m_context, so it is dropped if the server is destroyed first.
            QTimer::singleShot(m_nSlowMs, &m_context, [this, fd, path] { Answer(fd, path); });
            return;
        }
        Answer(fd, path);
    }

    void Answer(int fd, const std::string& path)
    {
        // The connection may already be gone by the time a delayed answer runs.
        if (!m_mapConns.count(fd))
            return;
        auto headIt = m_mapHeads.find(path);
        // A head value may carry extra header lines after the status, as with the redirects,
        // because it is inserted before the fixed headers.
        const std::string head = headIt == m_mapHeads.end() ? "200 OK" : headIt->second;
        auto bodyIt = m_mapBodies.find(path);
        const std::string& body = bodyIt == m_mapBodies.end() ? m_strPage : bodyIt->second;
        std::string answer = "HTTP/1.1 " + head
                             + "\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: "
                             + std::to_string(body.size()) + "\r\n\r\n" + body;
        (void)!::write(fd, answer.data(), answer.size());
        // Erasing the connection destroys its Conn, which closes the socket and completes the
        // Connection: close answer.
        m_mapConns.erase(fd);
    }

    // Ends pending answers and callbacks together with the server.
    QObject m_context;
    int m_nListen = -1;
    int m_nPort = 0;
    std::unique_ptr<QSocketNotifier> m_pListen;
    std::map<int, std::unique_ptr<Conn>> m_mapConns;
};

// A port on loopback that nobody listens on.
int ClosedPort()
{
    // The socket is bound to port 0 only to learn a free port, then closed, so nothing listens
    // there afterwards.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

QRgb Pixel(const Result& r, int x, int y)
{
    // Masking keeps only the 0xRRGGBB bits, so colours compare without the alpha byte.
    return r.m_pImage->Image().pixel(x, y) & 0xffffff;
}

uid_t ProcessUid(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Uid:", 0) == 0)
            return uid_t(std::stoul(line.substr(4)));
    // An unsigned -1 stands for "not found", which never equals 0.
    return uid_t(-1);
}

class ChromiumCapturerTest : public ::testing::Test {
protected:
    // The application must exist before the capturer is created. One capturer is shared by every
    // TEST_F, so its browser stays warm between them.
    static void SetUpTestSuite()
    {
        App();
        s_pCapturer = new CChromiumCapturer();
    }
    static void TearDownTestSuite()
    {
        delete s_pCapturer;
        s_pCapturer = nullptr;
    }
    static CChromiumCapturer* s_pCapturer;
};
CChromiumCapturer* ChromiumCapturerTest::s_pCapturer = nullptr;

constexpr const char* kTallRed =
    "<!DOCTYPE html><body style=\"margin:0\"><div style=\"width:300px;height:1500px;background:#ff0000\"></div>";

TEST_F(ChromiumCapturerTest, PictureHasTheDocumentScrollSize)
{
    struct Case {
        const char* m_pszHtml;
        int m_nWidth, m_nHeight;
    };
    // The view is 800 by 600. The 10px-margin case gives width 800 - 2*10 = 780 and height 2000 +
    // 2*10 = 2020.
    const Case cases[] = {
        // Taller than the view: the hidden scroll bar must not narrow the body.
        {kTallRed, 800, 1500},
        // Wider than the view: the body's scroll width; the root keeps the view's height.
        {"<!DOCTYPE html><body style=\"margin:0\"><div style=\"width:1200px;height:100px\"></div>", 1200, 600},
        // A plain fragment without a doctype, laid out in the 800 x 600 view.
        {"<p>Hello</p>", 800, 600},
        // Margins count: the body is narrower than the view by its margins.
        {"<!DOCTYPE html><body style=\"margin:10px\"><div style=\"height:2000px\"></div>", 780, 2020},
    };
    RecordingSink sink;
    // All captures are started before any waiting, so they run at the same time and each must
    // return its own ticket.
    for (size_t i = 0; i < std::size(cases); ++i)
        ASSERT_TRUE(sink.Start(*s_pCapturer, int(i), cases[i].m_pszHtml, RECT{int(i), 2, 3, 4}));
    ASSERT_TRUE(sink.WaitCount(std::size(cases), 20000));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].m_pszHtml);
        const Result* r = sink.Find(int(i));
        ASSERT_NE(r, nullptr);
        ASSERT_NE(r->m_pImage, nullptr);
        EXPECT_EQ(r->m_pImage->GetWidth(), cases[i].m_nWidth);
        EXPECT_EQ(r->m_pImage->GetHeight(), cases[i].m_nHeight);
        EXPECT_EQ(r->m_pImage->Image().format(), QImage::Format_RGB888);
        EXPECT_EQ(r->m_ticket.m_nLinkSerial, 1000u + i);
        EXPECT_EQ(r->m_ticket.m_rcItem.left, int(i));
        EXPECT_EQ(r->m_ticket.m_rcItem.bottom, 4);
    }
    // The whole document is in the picture, not only the first screen.
    const Result& tall = *sink.Find(0);
    EXPECT_EQ(Pixel(tall, 10, 10), 0xff0000u);
    EXPECT_EQ(Pixel(tall, 10, 1490), 0xff0000u);
    // x = 500 lies beyond the 300px-wide red block but inside the picture, so it must be white.
    EXPECT_EQ(Pixel(tall, 500, 1490), 0xffffffu);
    EXPECT_EQ(sink.m_vecResults.size(), std::size(cases));
}

TEST_F(ChromiumCapturerTest, OnlyExactHttpPrefixIsNavigated)
{
    LoopbackServer server;
    server.m_strPage = "<!DOCTYPE html><body style=\"margin:0;background:#0000ff\"><div style=\"height:900px\"></div>";
    RecordingSink sink;
    const std::string url = server.Url("/page");
    ASSERT_TRUE(sink.Start(*s_pCapturer, 1, url));
    ASSERT_TRUE(sink.WaitCount(1, 15000));
    const Result& page = *sink.Find(1);
    ASSERT_NE(page.m_pImage, nullptr);
    EXPECT_EQ(page.m_pImage->GetWidth(), 800);
    EXPECT_EQ(page.m_pImage->GetHeight(), 900);
    EXPECT_EQ(Pixel(page, 400, 880), 0x0000ffu);
    EXPECT_EQ(std::count(server.m_vecPaths.begin(), server.m_vecPaths.end(), "/page"), 1);

    // Anything else is page text: rendered, and the server never hears of it.
    const int nConnections = server.m_nConnections;
    // An https URL, an upper-case "HTTP:" scheme and a URL with a leading space must all be drawn
    // as text. The connection count checked below proves none of them reached the server.
    const std::string texts[] = {"https://127.0.0.1/page", "HTTP:" + url.substr(5), " " + url};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(sink.Start(*s_pCapturer, 10 + i, texts[i]));
    ASSERT_TRUE(sink.WaitCount(4, 15000));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(texts[i]);
        const Result* r = sink.Find(10 + i);
        ASSERT_NE(r, nullptr);
        ASSERT_NE(r->m_pImage, nullptr);
        EXPECT_EQ(r->m_pImage->GetWidth(), 800);
        EXPECT_EQ(Pixel(*r, 400, 300), 0xffffffu);
        // The text itself is drawn near the top left.
        bool bInk = false;
        // Any non-white pixel in the top-left 300 by 40 area counts as drawn text.
        for (int y = 0; y < 40 && !bInk; ++y)
            for (int x = 0; x < 300 && !bInk; ++x)
                bInk = Pixel(*r, x, y) != 0xffffffu;
        EXPECT_TRUE(bInk);
    }
    EXPECT_EQ(server.m_nConnections, nConnections);
}

TEST_F(ChromiumCapturerTest, FailedNavigationAnswersAtOnce)
{
    RecordingSink sink;
    // The first capture pays for starting the browser. After it, the clock is restarted so the
    // timing below covers only the refused connection.
    ASSERT_TRUE(sink.Start(*s_pCapturer, 7, kTallRed));  // the browser is warm after this one
    ASSERT_TRUE(sink.WaitCount(1, 15000));
    sink.Restart();
    ASSERT_TRUE(sink.Start(*s_pCapturer, 8, "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/"));
    ASSERT_TRUE(sink.WaitCount(2, 9000)) << "a refused connection waited for the time limit";
    const Result& r = *sink.Find(8);
    EXPECT_EQ(r.m_pImage, nullptr);
    // A refused connection must end with no picture well before the time limit.
    EXPECT_LT(r.m_nElapsedMs, 3000);
}

TEST_F(ChromiumCapturerTest, HttpErrorOfTheTopDocumentAnswersAtOnce)
{
    LoopbackServer server;
    // Error answers carry a full page, so only the status tells them apart.
    server.m_strPage = "<!DOCTYPE html><body style=\"margin:0;background:#00ff00\"><div style=\"height:700px\"></div>";
    server.m_mapHeads = {
        {"/missing", "404 Not Found"},
        {"/broken", "500 Internal Server Error"},
        {"/moved", "302 Found\r\nLocation: /page"},
        {"/gone", "301 Moved Permanently\r\nLocation: /missing"},
    };
    RecordingSink sink;
    ASSERT_TRUE(sink.Start(*s_pCapturer, 0, "<p>warm-up</p>"));
    ASSERT_TRUE(sink.WaitCount(1, 15000));

    server.m_mapBodies["/framed"] =
        "<!DOCTYPE html><body style=\"margin:0;background:#00ff00\"><div style=\"height:700px\">"
        "<img src=\"/missing.png\"><iframe src=\"/broken\"></iframe></div>";
    // "/broken" is both a top-level case and the framed page's iframe, so it is requested twice,
    // as counted below.
    server.m_mapHeads["/missing.png"] = "404 Not Found";
    struct Case {
        std::string m_strPath;
        bool m_bPicture;
    };
    // Errors of the top document, including one reached through a redirect, give no picture.
    // Errors of sub-resources inside a good page do not stop its capture.
    const Case cases[] = {
        {"/missing", false},
        {"/broken", false},
        {"/gone", false},   // redirected to an error
        {"/moved", true},   // redirected to a good page
        {"/framed", true},  // errors of a picture and a frame inside a good page
    };
    sink.Restart();
    for (size_t i = 0; i < std::size(cases); ++i)
        ASSERT_TRUE(sink.Start(*s_pCapturer, 1 + int(i), server.Url(cases[i].m_strPath)));
    ASSERT_TRUE(sink.WaitCount(1 + std::size(cases), 9000)) << "an error page waited for the time limit";
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].m_strPath);
        const Result* r = sink.Find(1 + int(i));
        ASSERT_NE(r, nullptr);
        // Each capture must answer exactly once, even when a redirect or failing sub-resources
        // bring in several loads.
        EXPECT_EQ(sink.Count(1 + int(i)), 1);
        if (!cases[i].m_bPicture) {
            EXPECT_EQ(r->m_pImage, nullptr);
            EXPECT_LT(r->m_nElapsedMs, 3000);
            continue;
        }
        ASSERT_NE(r->m_pImage, nullptr);
        EXPECT_EQ(r->m_pImage->GetHeight(), 700);
        EXPECT_EQ(Pixel(*r, 400, 650), 0x00ff00u);
    }
    // The good pages were really reached, and the framed page really asked for its failing parts.
    EXPECT_EQ(std::count(server.m_vecPaths.begin(), server.m_vecPaths.end(), "/page"), 1);
    EXPECT_EQ(std::count(server.m_vecPaths.begin(), server.m_vecPaths.end(), "/missing.png"), 1);
    EXPECT_EQ(std::count(server.m_vecPaths.begin(), server.m_vecPaths.end(), "/broken"), 2);
    EXPECT_EQ(s_pCapturer->GetActiveCaptures(), 0);
    // The extra spin gives any duplicate answer time to arrive before the count is checked.
    Spin(300);
    EXPECT_EQ(sink.m_vecResults.size(), 1 + std::size(cases));
}

TEST_F(ChromiumCapturerTest, CapturesRunTogetherAndEachAnswersOnce)
{
    LoopbackServer server;
    server.m_strPage = "<body>late</body>";
    RecordingSink sink;
    ASSERT_TRUE(sink.Start(*s_pCapturer, 1, server.Url("/hang")));
    ASSERT_TRUE(sink.Start(*s_pCapturer, 2, kTallRed));
    ASSERT_TRUE(sink.Start(*s_pCapturer, 3,
                           "<!DOCTYPE html><body style=\"margin:0\"><div style=\"width:900px;height:700px\"></div>"));
    // All three are active together, showing that starting one capture does not wait for another
    // to finish.
    EXPECT_EQ(s_pCapturer->GetActiveCaptures(), 3);
    ASSERT_TRUE(sink.WaitCount(2, 9000));
    // The hanging page does not hold the others back.
    ASSERT_NE(sink.Find(2), nullptr);
    ASSERT_NE(sink.Find(3), nullptr);
    ASSERT_NE(sink.Find(2)->m_pImage, nullptr);
    ASSERT_NE(sink.Find(3)->m_pImage, nullptr);
    EXPECT_EQ(sink.Find(2)->m_pImage->GetHeight(), 1500);
    EXPECT_EQ(sink.Find(3)->m_pImage->GetWidth(), 900);
    EXPECT_EQ(sink.Find(3)->m_pImage->GetHeight(), 700);
    EXPECT_EQ(sink.Find(1), nullptr);

    // The page that never finishes loading ends at the limit, counted from the start call.
    ASSERT_TRUE(sink.WaitCount(3, 12000));
    const Result& hung = *sink.Find(1);
    EXPECT_EQ(hung.m_pImage, nullptr);
    // With default options, the hanging capture ends between 9.9 and 11.5 seconds after the clock
    // started at the first Start call.
    EXPECT_GE(hung.m_nElapsedMs, 9900);
    EXPECT_LT(hung.m_nElapsedMs, 11500);
    // The two HTML captures make no requests, so the server sees only "/hang".
    EXPECT_EQ(server.m_vecPaths, std::vector<std::string>{"/hang"});
    EXPECT_EQ(s_pCapturer->GetActiveCaptures(), 0);
    Spin(300);
    EXPECT_EQ(sink.m_vecResults.size(), 3u);
}

TEST(ChromiumCapturer, LateLoadOfAnEndedCaptureDoesNothing)
{
    App();
    ChromiumOptions options;
    // With a 4000 ms limit and a 5000 ms slow reply, the capture ends about a second before the
    // page arrives.
    options.m_nTimeoutMs = 4000;
    CChromiumCapturer capturer(options);
    LoopbackServer server;
    server.m_strPage = "<body>finally</body>";
    server.m_nSlowMs = 5000;
    RecordingSink sink;
    ASSERT_TRUE(sink.Start(capturer, 0, "<p>warm-up</p>"));
    ASSERT_TRUE(sink.WaitCount(1, 15000));
    ASSERT_TRUE(sink.Start(capturer, 1, server.Url("/slow")));
    ASSERT_TRUE(sink.WaitCount(2, 8000));
    EXPECT_EQ(sink.Find(1)->m_pImage, nullptr);
    // Result 0 arrives at about the moment capture 1 starts, so the difference between the two
    // measures capture 1's own time.
    EXPECT_GE(sink.Find(1)->m_nElapsedMs - sink.Find(0)->m_nElapsedMs, 3900);
    // The page arrives after the end; nothing more may be reported.
    Spin(1500);
    EXPECT_EQ(sink.m_vecResults.size(), 2u);
    EXPECT_EQ(std::count(server.m_vecPaths.begin(), server.m_vecPaths.end(), "/slow"), 1);
    // And the browser still serves the next one.
    ASSERT_TRUE(sink.Start(capturer, 2, kTallRed));
    ASSERT_TRUE(sink.WaitCount(3, 10000));
    EXPECT_NE(sink.Find(2)->m_pImage, nullptr);
}

TEST(ChromiumCapturer, KilledBrowserIsReplacedForTheNextCapture)
{
    App();
    auto pCapturer = std::make_unique<CChromiumCapturer>();
    RecordingSink sink;
    // A pid of 0 means no browser is running. The browser is started by the first capture.
    EXPECT_EQ(pCapturer->GetBrowserPid(), 0);  // started only by the first capture
    ASSERT_TRUE(sink.Start(*pCapturer, 1, kTallRed));
    ASSERT_TRUE(sink.WaitCount(1, 15000));
    ASSERT_NE(sink.Find(1)->m_pImage, nullptr);

    // Noticed before the next capture...
    pid_t pid = pCapturer->GetBrowserPid();
    ASSERT_GT(pid, 0);
    if (::geteuid() == 0) {
        // When the tests run as root, the browser must run under another uid.
        EXPECT_NE(ProcessUid(pid), 0u) << "the browser runs as root";
    }
    ::kill(pid, SIGKILL);
    // The capturer notices the killed browser on its own, through the event loop, and reports pid
    // 0.
    ASSERT_TRUE(WaitFor([&] { return pCapturer->GetBrowserPid() == 0; }, 5000));
    ASSERT_TRUE(sink.Start(*pCapturer, 2, kTallRed));
    ASSERT_TRUE(sink.WaitCount(2, 15000));
    ASSERT_NE(sink.Find(2)->m_pImage, nullptr);
    EXPECT_EQ(sink.Find(2)->m_pImage->GetHeight(), 1500);

    // ...or not yet noticed when the capture starts.
    pid_t pid2 = pCapturer->GetBrowserPid();
    ASSERT_GT(pid2, 0);
    EXPECT_NE(pid2, pid);
    ::kill(pid2, SIGKILL);
    // Here the kill is not yet noticed when the capture starts, so StartHtmlCapture itself must
    // handle the dead browser.
    ASSERT_TRUE(sink.Start(*pCapturer, 3, kTallRed));
    ASSERT_TRUE(sink.WaitCount(3, 15000));
    ASSERT_NE(sink.Find(3)->m_pImage, nullptr);
    EXPECT_EQ(sink.Find(3)->m_pImage->GetWidth(), 800);

    // The old browsers are gone and reaped.
    EXPECT_TRUE(WaitFor([&] { return ::kill(pid, 0) != 0 && ::kill(pid2, 0) != 0; }, 3000));

    // Destroying the capturer ends its browser and removes the profile.
    pid_t pid3 = pCapturer->GetBrowserPid();
    ASSERT_GT(pid3, 0);
    std::string profile;
    {
        std::ifstream cmdline("/proc/" + std::to_string(pid3) + "/cmdline");
        std::string arg;
        // /proc cmdline separates arguments with NUL bytes. 16 is the length of
        // "--user-data-dir=".
        while (std::getline(cmdline, arg, '\0'))
            if (arg.rfind("--user-data-dir=", 0) == 0)
                profile = arg.substr(16);
    }
    ASSERT_FALSE(profile.empty());
    struct stat st {};
    ASSERT_EQ(::stat(profile.c_str(), &st), 0);
    // The profile directory is private to its owner, and under root it belongs to the browser's
    // uid.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    if (::geteuid() == 0) {
        EXPECT_EQ(st.st_uid, ProcessUid(pid3));
    }
    pCapturer.reset();
    EXPECT_NE(::kill(pid3, 0), 0);
    // A negative pid addresses the process group of pid3, so this checks that no helper processes
    // of that group remain.
    EXPECT_TRUE(WaitFor([&] { return ::kill(-pid3, 0) != 0; }, 2000)) << "helpers of the browser outlived it";
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(profile)));
    EXPECT_EQ(sink.m_vecResults.size(), 3u);
}

TEST(ChromiumCapturer, DestroyedWhileCapturingAnswersNothingAndLeavesNothing)
{
    App();
    ChromiumOptions options;
    options.m_nTimeoutMs = 3000;
    auto pCapturer = std::make_unique<CChromiumCapturer>(options);
    LoopbackServer server;
    RecordingSink sink;
    ASSERT_TRUE(sink.Start(*pCapturer, 1, server.Url("/hang")));
    Spin(1000);
    ASSERT_TRUE(sink.m_vecResults.empty());
    const pid_t pid = pCapturer->GetBrowserPid();
    ASSERT_GT(pid, 0);
    pCapturer.reset();
    EXPECT_NE(::kill(pid, 0), 0);
    // The sink may be gone with the capturer; the time limit must not fire later.
    Spin(int(options.m_nTimeoutMs - sink.m_clock.elapsed()) + 500);
    EXPECT_TRUE(sink.m_vecResults.empty());
    EXPECT_TRUE(WaitFor([&] { return ::kill(-pid, 0) != 0; }, 2000)) << "helpers of the browser outlived it";
}

TEST(ChromiumCapturer, MissingBrowserCannotStart)
{
    App();
    ChromiumOptions options;
    options.m_strBrowserPath = "/nonexistent/chromium";
    CChromiumCapturer capturer(options);
    RecordingSink sink;
    // A browser path that does not exist makes StartHtmlCapture return false, and no callback
    // follows later.
    EXPECT_FALSE(sink.Start(capturer, 1, "<p>x</p>"));
    Spin(100);
    EXPECT_TRUE(sink.m_vecResults.empty());
}

}  // namespace
