// A real page in headless Chromium builds a print task through the client
// scripts the running service hands out, and the task lands in the block.

#include "support/Fakes.h"
#include "task/MemMapFile.h"
#include "task/TollivarTask.h"
#include "tests/app/ServiceProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

using namespace servicetest;

namespace {

// The scripts talk to the service's fixed port.
constexpr int kServicePort = 59418;

// Serves one page to every GET on a loopback port of its own.
class PageServer {
public:
    // Binds port 0 on loopback so the kernel picks a free port, reads that port back with
    // getsockname, and starts the accept loop on a thread of its own.
    explicit PageServer(std::string page, std::string frame = {})
        : m_strPage(std::move(page)), m_strFrame(std::move(frame))
    {
        // Close-on-exec keeps the listening socket out of the browser that DumpDom spawns.
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(m_listen, 16);
        socklen_t len = sizeof(addr);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_nPort = ntohs(addr.sin_port);
        // The thread starts last, after the socket and port are set up, because Run uses them.
        m_thread = std::thread([this] { Run(); });
    }
    ~PageServer()
    {
        // Run polls with a 50 ms timeout, so it sees the flag within about that time and join
        // returns.
        m_bStop = true;
        m_thread.join();
        close(m_listen);
    }
    int Port() const { return m_nPort; }

private:
    void Run()
    {
        // Serves one connection at a time. It reads until the blank line that ends the headers, or
        // until 2 s pass in silence or the peer closes, then answers and closes.
        while (!m_bStop) {
            pollfd p{m_listen, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            const int c = accept(m_listen, nullptr, nullptr);
            if (c < 0)
                continue;
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 2000) <= 0)
                    break;
                const ssize_t n = recv(c, buf, sizeof(buf), 0);
                if (n <= 0)
                    break;
                request.append(buf, static_cast<size_t>(n));
            }
            // Only the request line counts. The trailing space requires the exact path, and
            // "/frame.html" is tested first. Any other request gets a 404 with the body "not
            // found".
            const bool frame = request.rfind("GET /frame.html ", 0) == 0;
            const bool page = frame || request.rfind("GET /page.html ", 0) == 0;
            const std::string body = frame ? m_strFrame : page ? m_strPage : "not found";
            // Connection: close and an exact Content-Length tell the browser where the body ends.
            const std::string answer = std::string(page ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                                       "\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n"
                                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            // With MSG_NOSIGNAL, a peer that is already gone makes send return an error instead of
            // raising SIGPIPE in the test.
            send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(c);
        }
    }

    std::string m_strPage;
    std::string m_strFrame;
    int m_listen = -1;
    int m_nPort = 0;
    // Atomic because the destructor writes it on the test thread while Run reads it on its own
    // thread.
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

// Loads the page in headless Chromium and returns the DOM after its load
// event, or an empty text when the browser did not finish in time.
std::string DumpDom(const std::string& url, const std::string& profileDir)
{
    // The browser's standard output is redirected to this file, which is read back after the
    // browser exits.
    const std::string out = profileDir + "/dom.html";
    // --dump-dom prints the serialised DOM after the load event, and the user-data-dir inside
    // profileDir keeps runs from sharing a profile.
    std::vector<std::string> args = {
        "/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--disable-dev-shm-usage", "--hide-scrollbars", "--user-data-dir=" + profileDir + "/profile", "--dump-dom", url,
    };
    // posix_spawn takes a null-terminated array of mutable char pointers; these point into args,
    // which must outlive the call.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 goes to the output file and 2 to /dev/null, so browser messages mix neither
    // into the DOM nor into the test log.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Its own process group, so that a hung browser goes down with all its children.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes a new group whose id is the child's pid, which kill(-pid) below depends on.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    // argv[0] is an absolute path, since posix_spawn does not search PATH.
    const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return {};

    // Polls waitpid every 50 ms for up to 90 s instead of blocking, so a hung browser cannot hang
    // the test.
    const auto end = Clock::now() + std::chrono::seconds(90);
    int status = 0;
    bool exited = false;
    while (Clock::now() < end) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!exited) {
        // A negative pid signals the whole group, and the blocking waitpid then reaps the browser.
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
        return {};
    }
    // A browser that exited without writing anything gives an empty text, the same as a timeout.
    std::ifstream in(out, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The text after the first from and before the next to that follows it; empty when either is
// missing. E.g. Between("a[x]b", "[", "]"): a = 1, b = 3, so substr(2, 1) gives "x".
std::string Between(const std::string& text, const std::string& from, const std::string& to)
{
    const size_t a = text.find(from);
    if (a == std::string::npos)
        return {};
    const size_t b = text.find(to, a + from.size());
    return b == std::string::npos ? std::string() : text.substr(a + from.size(), b - a - from.size());
}

// Each test runs the service on the scripts' fixed port and a page in the
// browser against it.
class BrowserEndToEndTest : public ::testing::Test {
protected:
    ServiceProcess service{kServicePort};
    // Gives the tasks that are loaded back a spooler for their Reset; the loaded printer list then
    // replaces what it returns.
    FakeSpooler spooler;

    void SetUp() override
    {
        // The scripts know only the fixed port, so these tests need it free.
        const Answer probe = Exchange(kServicePort, Post("/GET_PRINTER_COUNT"), 200);
        // Any complete answer means another process holds the port, so the test stops rather than
        // talk to that process.
        ASSERT_FALSE(probe.answered) << "a service already runs on port 59418; stop it to run this test";
        // CUPS_SERVER points at a socket that does not exist, so the service starts with no
        // reachable print scheduler.
        ASSERT_TRUE(service.Start({"CUPS_SERVER=/nonexistent/cups.sock"}));
        ASSERT_TRUE(service.WaitNotify("READY=1")) << service.Stderr();
    }

    void TearDown() override
    {
        if (service.Pid() <= 0)
            return;  // never started
        // SIGTERM must lead to STOPPING=1 and exit status 0; a death by signal would show as 128
        // plus the signal number.
        service.Signal(SIGTERM);
        EXPECT_TRUE(service.WaitNotify("STOPPING=1"));
        EXPECT_EQ(service.WaitExit(), 0) << service.Stderr();
    }

    // Loads the page and returns what it wrote between "[" and "]" in #out.
    std::string RunPage(const std::string& page, const std::string& frame = {})
    {
        // The page server lives only for this call, and its destructor runs after the browser has
        // exited.
        PageServer pages(page, frame);
        // A fresh directory for each run holds the browser profile and the DOM file, and is
        // removed right after.
        char dir[] = "/tmp/tollivar-e2e-XXXXXX";
        if (!mkdtemp(dir))
            return {};
        const std::string dom = DumpDom("http://127.0.0.1:" + std::to_string(pages.Port()) + "/page.html", dir);
        std::system(("rm -rf '" + std::string(dir) + "'").c_str());
        EXPECT_FALSE(dom.empty()) << "chromium did not finish";
        // The page's load handler fills #out with "[", the return values joined by "|", and "]",
        // so the text between the brackets lists those values in call order.
        return Between(dom, "<pre id=\"out\">[", "]</pre>");
    }

    // The task the last PREVIEW left in the service's block.
    bool LoadPreviewedTask(CTollivarTask& task)
    {
        // Opens the service's shared block by name at the default size and parses whatever the
        // last PREVIEW wrote; false when the block is missing, empty or malformed.
        CMemMapFile block(service.MemMapName());
        return block.Open(CMemMapFile::kDefaultSize) && task.LoadFromMemMap(block);
    }
};

// Every client call's return value is recorded in order, and PREVIEW must leave the whole task in
// the block.
TEST_F(BrowserEndToEndTest, PageBuildsThePrintTaskThroughTheClientScripts)
{
    const std::string page = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Tollivar</title>
<script src="http://127.0.0.1:59418/Brenlow.js"></script>
</head><body><pre id="out">not run</pre>
<script>
window.addEventListener("load", function () {
    var out = [];
    try {
        var p = getCPrinter();
        out.push(p === window.PRINTER ? "printer" : "no printer");
        out.push(p.PRINT_INIT());
        out.push(p.GET_PRINTER_COUNT());
        out.push(p.SET_PAPER_SIZE(100, 150));
        out.push(p.SET_PRINT_COPIES(2));
        out.push(p.SET_PAPER_ORIENT(1));
        out.push(p.SET_PRINT_STYLE("FontName", "黑体"));
        out.push(p.SET_PRINT_STYLE("FontSize", 14));
        out.push(p.ADD_PRINT_TEXT(10, 20, 100, 30, "A&B=C 你好"));
        out.push(p.ADD_PRINT_HTML(10, 60, 100, 40,
            '<table border="1" style="width:100%"><tr><td class="c">表格 & "引号" = 1</td></tr></table>'));
        out.push(p.NEW_PAGE());
        out.push(p.SET_PRINT_STYLE("FontName", "楷体"));
        out.push(p.ADD_PRINT_TEXT(5, 5, 50, 10, "第二页"));
        out.push(p.PREVIEW());
    } catch (e) {
        out.push("error: " + e);
    }
    document.getElementById("out").textContent = "[" + out.join("|") + "]";
});
</script></body></html>
)";
    const std::string results = RunPage(page);
    // The first entry checks that getCPrinter returned window.PRINTER. GET_PRINTER_COUNT gives 0
    // here and ADD_PRINT_HTML gives 1; the other eleven calls, PREVIEW included, return empty
    // values, which makes 14 entries.
    EXPECT_EQ(results, "printer||0|||||||1||||");

    CTollivarTask task(&spooler);
    ASSERT_TRUE(LoadPreviewedTask(task));
    EXPECT_EQ(task.m_bInitialized, 1);
    EXPECT_EQ(task.m_nPaperWidth, 100);
    EXPECT_EQ(task.m_nPaperHeight, 150);
    EXPECT_EQ(task.m_nCopies, 2);
    EXPECT_EQ(task.m_nOrientation, 1);
    // The task-level styles are those in force at PREVIEW: the font name set after the page break
    // and the size set before it.
    EXPECT_EQ(task.m_mapStyles["FONTNAME"], "楷体");
    EXPECT_EQ(task.m_mapStyles["FONTSIZE"], "14");

    std::vector<int> types;
    for (const PrintItem& item : task.m_vecItems)
        types.push_back(item.m_nType);
    // ADD_PRINT_HTML arrives as an image item and NEW_PAGE as a page-break item, in call order.
    ASSERT_EQ(types, (std::vector<int>{ITEM_TEXT, ITEM_IMAGE, ITEM_PAGE_BREAK, ITEM_TEXT}));
    const PrintItem& first = task.m_vecItems.front();
    // The script passes left, top, width and height, and the task stores left, top, right and
    // bottom, so 10, 20, 100, 30 becomes 10, 20, 110, 50.
    EXPECT_EQ(first.m_rcItem, (RECT{10, 20, 110, 50}));
    EXPECT_EQ(first.m_strText, "A&B=C 你好");
    // The first item keeps the styles of its own time, not the font name set after the page break.
    EXPECT_EQ(first.m_mapStyles.at("FONTNAME"), "黑体");
    EXPECT_EQ(first.m_mapStyles.at("FONTSIZE"), "14");
    EXPECT_EQ(task.m_vecItems[1].m_rcItem, (RECT{10, 60, 110, 100}));
    ASSERT_NE(task.m_vecItems[1].m_pImage, nullptr);
    EXPECT_FALSE(task.m_vecItems[1].m_pImage->IsNull());
    const PrintItem& last = task.m_vecItems.back();
    EXPECT_EQ(last.m_rcItem, (RECT{5, 5, 55, 15}));
    EXPECT_EQ(last.m_strText, "第二页");
    EXPECT_EQ(last.m_mapStyles.at("FONTNAME"), "楷体");
}

TEST_F(BrowserEndToEndTest, HtmlTableBecomesAPictureOfTheDocumentSize)
{
    // The page measures the same fragment in an 800 x 600 frame of its own,
    // so the expected size comes from the same engine and fonts.
    std::string table = "<table border=\"1\" cellpadding=\"4\"><tr><th>#</th><th>名称</th><th>价格</th></tr>";
    // A header row and forty data rows with CJK text and an escaped ampersand; e.g. row 2 reads 2,
    // 商品 2 &amp; co, 6.50.
    for (int i = 1; i <= 40; ++i)
        table += "<tr><td>" + std::to_string(i) + "</td><td>商品 " + std::to_string(i) + " &amp; co</td><td>"
               + std::to_string(i * 3) + ".50</td></tr>";
    table += "</table>";
    const std::string page = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8">
<script src="http://127.0.0.1:59418/Brenlow.js"></script>
</head><body><pre id="out">not run</pre>
<script type="text/plain" id="table">)" + table + R"(</script>
<script>
var html = document.getElementById("table").textContent;
// The same fragment in a frame of the service's view size, loaded as it is
// (no doctype) and without a scroll bar, as the service's pictures are.
// Made while the page is parsed, so that the page's load event waits for it.
var frame = document.createElement("iframe");
frame.style.cssText = "width:800px;height:600px;border:0";
frame.src = "/frame.html";
document.body.appendChild(frame);
window.addEventListener("load", function () {
    var d = frame.contentDocument;
    var size = d.body.scrollWidth + "x" + Math.max(d.body.scrollHeight, d.documentElement.scrollHeight);
    var p = getCPrinter();
    var out = [p.PRINT_INIT(), p.ADD_PRINT_HTML(5, 5, 190, 250, html), p.PREVIEW(), size];
    document.getElementById("out").textContent = "[" + out.join("|") + "]";
});
</script></body></html>
)";
    // The frame gets the fragment as it is, after a style that hides the scroll bar. The page
    // carries it in a text/plain script, so the browser does not render it there.
    const std::string results = RunPage(page, "<style>html{overflow:hidden}</style>" + table);
    // PRINT_INIT, ADD_PRINT_HTML and PREVIEW return "", "1" and "", so the text must open with
    // "|1||", and the measured size follows those four characters.
    ASSERT_EQ(results.rfind("|1||", 0), 0u) << results;
    const std::string size = results.substr(4);
    const size_t x = size.find('x');
    ASSERT_NE(x, std::string::npos) << results;
    // The size reads as width, x, height; e.g. "784x1650" gives 784 and 1650.
    const int width = std::stoi(size.substr(0, x));
    const int height = std::stoi(size.substr(x + 1));
    EXPECT_GT(height, 600);  // forty rows do not fit the first screen

    CTollivarTask task(&spooler);
    ASSERT_TRUE(LoadPreviewedTask(task));
    ASSERT_EQ(task.m_vecItems.size(), 1u);
    const PrintItem& item = task.m_vecItems[0];
    EXPECT_EQ(item.m_nType, ITEM_IMAGE);
    // 5, 5, 190, 250 as left, top, width and height gives the rectangle 5, 5, 195, 255.
    EXPECT_EQ(item.m_rcItem, (RECT{5, 5, 195, 255}));
    ASSERT_NE(item.m_pImage, nullptr);
    ASSERT_FALSE(item.m_pImage->IsNull());
    // The picture has the full document size measured in the frame, not the item's rectangle and
    // not the 800 x 600 view.
    EXPECT_EQ(item.m_pImage->GetWidth(), width);
    EXPECT_EQ(item.m_pImage->GetHeight(), height);
}

} // namespace
