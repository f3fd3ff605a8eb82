/*
 * Tests the request dispatcher and its helpers: query splitting, URL decoding and number parsing,
 * the exact bytes of an answer, and CTollivarDlg handling whole requests. The fixture builds a
 * dialog over fakes for the spooler, the network server, the HTML capturer and the preview
 * launcher, plus a shared-memory block named after the process id. Each request is parsed by
 * CHttpParserWrapper and handed to OnReceive on link 0, and the answer is whatever FakeServer
 * recorded for that link. Captures are followed through the tickets FakeCapturer keeps and
 * OnHtmlCaptured, and previews through the shared block and FakeLauncher.
 */
#include "net/HttpParserWrapper.h"
#include "protocol/Answer.h"
#include "protocol/PreviewLauncher.h"
#include "protocol/TollivarDlg.h"
#include "support/Fakes.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// Keeps the ticket and content of each capture it accepts; setting accept to false makes every
// start fail, which lets a test see the immediate "0" answer.
class FakeCapturer : public IHtmlCapturer {
public:
    bool accept = true;
    std::vector<std::pair<CaptureTicket, std::string>> started;
    bool StartHtmlCapture(const CaptureTicket& ticket, const std::string& content, IHtmlCaptureSink*) override
    {
        if (accept)
            started.emplace_back(ticket, content);
        return accept;
    }
};

// Keeps the argument vector of each launch and always reports success, so a test can count
// launches and check their arguments.
class FakeLauncher : public IPreviewLauncher {
public:
    std::vector<std::vector<std::string>> launches;
    bool LaunchInUserSession(const std::vector<std::string>& argv) override
    {
        launches.push_back(argv);
        return true;
    }
};

// Builds the full answer a test expects, with the head fields in the order SendAnswer writes them
// and Content-Length counted in bytes, so a UTF-8 name of three CJK characters announces 9.
std::string Answer(const std::string& body, const char* type = "text/html;charset=utf-8")
{
    return "HTTP/1.1 200 OK\r\nConnection:close\r\nAccess-Control-Allow-Origin:*\r\nContent-Type:" + std::string(type)
         + "\r\nContent-Length:" + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class Dispatcher : public ::testing::Test {
protected:
    FakeSpooler spooler;
    FakeServer server;
    FakeCapturer capturer;
    FakeLauncher launcher;
    // The process id keeps parallel test processes apart; the leading slash is the usual form of a
    // POSIX shared-memory name, and TearDown unlinks it.
    std::string blockName = "/TollivarTest-dispatch-" + std::to_string(getpid());
    std::unique_ptr<CTollivarDlg> dlg;

    void SetUp() override
    {
        spooler.printers = {"Office", "标签机"};
        spooler.defaultPrinter = "标签机";
        dlg = std::make_unique<CTollivarDlg>(&spooler, &server, &capturer, &launcher, blockName);
        dlg->SetPreviewExecutable("/opt/tollivar/tollivar");
        // Every test relies on the block being mapped, so a failure here stops the test before any
        // request.
        ASSERT_TRUE(dlg->CreateMemMap());
    }
    void TearDown() override
    {
        // The dialog is destroyed before the name is unlinked, so it lets go of its mapping first
        // and the next test starts from a fresh block.
        dlg.reset();
        shm_unlink(blockName.c_str());
    }

    // Sends one request on link 0 and returns what was answered ("" when nothing).
    std::string Request(const std::string& method, const std::string& target)
    {
        const std::string bytes = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        CHttpParserWrapper reader;
        reader.Execute(bytes.data(), bytes.size());
        // A request the parser does not finish is never dispatched; the marker tells it apart from
        // a request that got no answer, which returns "".
        if (!reader.m_bComplete)
            return "<malformed>";
        // FakeServer appends to what a link already holds, so the old entry is erased and only
        // this request's bytes come back.
        server.sent.erase(0);
        dlg->OnReceive(0, &reader);
        auto it = server.sent.find(0);
        return it == server.sent.end() ? std::string() : it->second;
    }
    std::string Post(const std::string& target) { return Request("POST", target); }
    CTollivarTask& task() { return dlg->GetPrintTask(); }
};

} // namespace

// The cases expect values collected by position whatever the keys, empty pieces between ampersands
// skipped, and failure on a piece with no '=' or with two; values gathered before the failing
// piece stay, as "p1=10&p2" shows with "10".
TEST(Query, ParseTable)
{
    struct Case {
        const char* query;
        bool ok;
        std::vector<std::string> values;
    } cases[] = {
        {"p1=10&&p2=20", true, {"10", "20"}},
        {"x=1&y=2", true, {"1", "2"}},
        {"p2=297&p1=210", true, {"297", "210"}},
        {"p1=", true, {""}},
        {"=7", true, {"7"}},
        {"", true, {}},
        {"&&", true, {}},
        {"p1=10&p2", false, {"10"}},
        {"p1=a=b", false, {}},
        {"p1", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> values;
        // values starts empty for each case, so the comparison also proves nothing extra was
        // added.
        EXPECT_EQ(ParseQuery(c.query, values), c.ok) << c.query;
        EXPECT_EQ(values, c.values) << c.query;
    }
}

TEST(Query, UrlDecodeAndNumbers)
{
    // '+' becomes a space while "%2B" becomes a literal plus; hex digits may be upper or lower
    // case.
    EXPECT_EQ(UrlDecode("a+b%2Bc"), "a b+c");
    EXPECT_EQ(UrlDecode("%e4%bd%a0"), "\xE4\xBD\xA0");
    EXPECT_EQ(UrlDecode("%E4%BD%A0"), "\xE4\xBD\xA0");
    // An escape cut short or with non-hex digits is kept as written, and decoding goes on after
    // it, so "%zz%41" keeps "%zz" and turns "%41" into "A".
    EXPECT_EQ(UrlDecode("100%"), "100%");
    EXPECT_EQ(UrlDecode("%4"), "%4");
    EXPECT_EQ(UrlDecode("%zz%41"), "%zzA");
    // The decoded NUL is a real byte, hence the explicit length of 2.
    EXPECT_EQ(UrlDecode("%00x"), std::string("\0x", 2));

    struct Case {
        const char* text;
        int value;
    } numbers[] = {{"210", 210}, {"  -7mm", -7}, {"+3", 3}, {"x", 0}, {"", 0},
                   {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1}, {"2.9", 2}};
    for (const Case& c : numbers)
        EXPECT_EQ(ParseNumber(c.text), c.value) << c.text;
}

TEST(Answers, HeadAndBodyAsWritten)
{
    FakeServer server;
    // A length of -1 makes SendAnswer use the body's own length, here 1.
    SendAnswer(&server, 3, "text/html;charset=utf-8", "1", -1);
    EXPECT_EQ(server.sent[3], Answer("1"));
    // A null body with an explicit length sends only the head, announcing 100 bytes that are not
    // part of this call.
    SendAnswer(&server, 4, "text/javascript", nullptr, 100);
    EXPECT_EQ(server.sent[4], "HTTP/1.1 200 OK\r\nConnection:close\r\nAccess-Control-Allow-Origin:*\r\n"
                              "Content-Type:text/javascript\r\nContent-Length:100\r\n\r\n");
    // Longer answers are not cut short.
    const std::string big(5000, 'n');
    SendAnswer(&server, 5, "text/html;charset=utf-8", big.c_str(), -1);
    EXPECT_EQ(server.sent[5], Answer(big));
}

// The rules these cases expect: no answer unless the query holds exactly two values, an empty
// answer with sizes unchanged when the query does not parse, and values taken by position and read
// with ParseNumber.
TEST_F(Dispatcher, PaperSizeAndTheRulesOfValues)
{
    EXPECT_EQ(Post("/SET_PAPER_SIZE?p1=210&p2=297"), Answer(""));
    EXPECT_EQ(task().m_nPaperWidth, 210);

    struct Case {
        const char* target;
        const char* answer;  // nullptr: no answer at all
        int width, height;
    } cases[] = {
        {"/SET_PAPER_SIZE?p1=80&p2=40", "", 80, 40},
        {"/SET_PAPER_SIZE?p1=100", nullptr, 80, 40},        // too few values
        {"/SET_PAPER_SIZE", nullptr, 80, 40},               // no query
        {"/SET_PAPER_SIZE?", nullptr, 80, 40},              // empty query is no second part
        {"/SET_PAPER_SIZE?p1", "", 80, 40},                 // does not parse
        {"/SET_PAPER_SIZE?p1=1&p2=2?x", nullptr, 80, 40},  // three parts
        {"/SET_PAPER_SIZE?a=50&b=60", "", 50, 60},          // keys play no part
        {"/SET_PAPER_SIZE?p2=297&p1=210", "", 297, 210},    // position decides
        {"/SET_PAPER_SIZE?p1=x&p2=12cm", "", 0, 12},
    };
    // Each case starts from the sizes the case before it left, so the unchanged sizes are those of
    // the last case that was answered.
    for (const Case& c : cases) {
        EXPECT_EQ(Post(c.target), c.answer ? Answer(c.answer) : "") << c.target;
        EXPECT_EQ(task().m_nPaperWidth, c.width) << c.target;
        EXPECT_EQ(task().m_nPaperHeight, c.height) << c.target;
    }
}

TEST_F(Dispatcher, PrintersCountAndNames)
{
    // The count ignores whatever query follows, even one that would not parse.
    EXPECT_EQ(Post("/GET_PRINTER_COUNT"), Answer("2"));
    EXPECT_EQ(Post("/GET_PRINTER_COUNT?anything=1&x"), Answer("2"));
    EXPECT_EQ(Post("/GET_PRINTER_NAME?p1=0"), Answer("Office"));
    // Indexes -1, 2 and 99 all fall outside the two printers and are answered with the default
    // printer's name, or with "" once there is none.
    EXPECT_EQ(Post("/GET_PRINTER_NAME?p1=-1"), Answer("标签机"));
    EXPECT_EQ(Post("/GET_PRINTER_NAME?p1=2"), Answer("标签机"));
    EXPECT_EQ(Post("/GET_PRINTER_NAME?p1=99"), Answer("标签机"));
    spooler.defaultPrinter.clear();
    EXPECT_EQ(Post("/GET_PRINTER_NAME?p1=-1"), Answer(""));

    // A printer added later counts after the next PRINT_INIT only.
    spooler.printers.push_back("New");
    // The printer list is kept from earlier and read again by PRINT_INIT, so the third printer
    // counts only afterwards.
    EXPECT_EQ(Post("/GET_PRINTER_COUNT"), Answer("2"));
    EXPECT_EQ(Post("/PRINT_INIT"), Answer(""));
    EXPECT_EQ(Post("/GET_PRINTER_COUNT"), Answer("3"));
}

TEST_F(Dispatcher, CommandsChangeTheTask)
{
    EXPECT_EQ(Post("/PRINT_INIT"), Answer(""));
    EXPECT_EQ(task().m_bInitialized, 1);
    struct Step {
        const char* target;
    } steps[] = {
        {"/SET_PRINTER_INDEX?p1=1"},
        {"/SET_PRINT_COPIES?p1=3"},
        {"/SET_PAPER_ORIENT?p1=2"},
        {"/SET_PRINT_STYLE?p1=fontname&p2=%E9%BB%91%E4%BD%93"},
        {"/SET_PRINT_STYLE?p1=FontSize&p2=9"},
        {"/ADD_PRINT_TEXT?p1=10&p2=20&p3=100&p4=30&p5=%E4%BD%A0%26%3D+x"},
        {"/NEW_PAGE"},
        {"/NEW_PAGE?ignored=1"},
    };
    for (const Step& s : steps)
        EXPECT_EQ(Post(s.target), Answer("")) << s.target;

    EXPECT_EQ(task().m_nPrinterIndex, 1);
    EXPECT_EQ(task().m_nCopies, 3);
    // A request value of 2 is stored as 1; an unparsable value later gives 0.
    EXPECT_EQ(task().m_nOrientation, 1);
    // Style names are stored upper-cased and their values URL-decoded.
    EXPECT_EQ(task().m_mapStyles.at("FONTNAME"), "黑体");
    EXPECT_EQ(task().m_mapStyles.at("FONTSIZE"), "9");
    ASSERT_EQ(task().m_vecItems.size(), 3u);
    EXPECT_EQ(task().m_vecItems[0].m_nType, ITEM_TEXT);
    // The rectangle is left, top, width, height made into edges: 10+100=110 and 20+30=50.
    EXPECT_EQ(task().m_vecItems[0].m_rcItem, (RECT{10, 20, 110, 50}));
    // "%26" and "%3D" decode to '&' and '=' only after the query was split, so they stay in the
    // text, and '+' becomes a space; the item also copies the styles set so far.
    EXPECT_EQ(task().m_vecItems[0].m_strText, "你&= x");
    EXPECT_EQ(task().m_vecItems[0].m_mapStyles.at("FONTNAME"), "黑体");
    EXPECT_EQ(task().m_vecItems[1].m_nType, ITEM_PAGE_BREAK);
    // NEW_PAGE adds one page break per request and ignores its query.
    EXPECT_EQ(task().m_vecItems[2].m_nType, ITEM_PAGE_BREAK);

    EXPECT_EQ(Post("/SET_PAPER_ORIENT?p1=x"), Answer(""));
    EXPECT_EQ(task().m_nOrientation, 0);
    EXPECT_EQ(Post("/PRINT_INIT"), Answer(""));
    EXPECT_TRUE(task().m_vecItems.empty());
    // PRINT_INIT empties the items and sets copies back to 1.
    EXPECT_EQ(task().m_nCopies, 1);
}

TEST_F(Dispatcher, UnknownPathsMethodsAndScripts)
{
    // Command names are matched with case, so the lower-case name, the bare root and unknown POST
    // paths all get an empty answer.
    EXPECT_EQ(Post("/get_printer_count"), Answer(""));
    EXPECT_EQ(Post("/"), Answer(""));
    EXPECT_EQ(Post("/?p1=1"), Answer(""));
    // Methods other than POST and GET get no answer at all, and GET answers only the script's
    // path, matched without case and only without a query; any other or over-long path gets
    // nothing.
    EXPECT_EQ(Request("OPTIONS", "/PRINT_INIT"), "");
    EXPECT_EQ(Request("PUT", "/PRINT_INIT"), "");
    EXPECT_EQ(Request("HEAD", "/Tollivar.js"), "");
    EXPECT_EQ(Request("GET", "/Nothing.js"), "");
    EXPECT_EQ(Request("GET", "/Tollivar.js?v=2"), "");
    EXPECT_EQ(Request("GET", "/" + std::string(300, 'a')), "");

    const std::string script = Request("GET", "/tollivar.JS");
    const std::string head = "HTTP/1.1 200 OK\r\nConnection:close\r\nAccess-Control-Allow-Origin:*\r\n"
                             "Content-Type:text/javascript\r\nContent-Length:";
    ASSERT_EQ(script.compare(0, head.size(), head), 0);
    const size_t end = script.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    const size_t length = std::stoul(script.substr(head.size(), end - head.size()));
    EXPECT_GT(length, 0u);
    // The bytes after the blank line must be exactly Content-Length long: the total size minus the
    // head, including its 4 closing bytes.
    EXPECT_EQ(script.size() - end - 4, length);
    EXPECT_NE(script.find("PRINTER"), std::string::npos);
}

TEST_F(Dispatcher, CapturesAnswerWhenTheyEndOnTheSameConnectionOnly)
{
    // The serial stands for the connection that link 0 carries when the request arrives; the
    // ticket keeps it.
    server.serials[0] = 5;
    // Nothing is answered at once: the answer waits for the capture to end.
    EXPECT_EQ(Post("/ADD_PRINT_HTML?p1=1&p2=2&p3=30&p4=40&p5=%3Ctable%20border%3D%221%22%3E"), "");
    ASSERT_EQ(capturer.started.size(), 1u);
    const CaptureTicket ticket = capturer.started[0].first;
    EXPECT_EQ(capturer.started[0].second, "<table border=\"1\">");
    EXPECT_EQ(ticket.m_nLinkId, 0);
    EXPECT_EQ(ticket.m_nLinkSerial, 5u);
    // Edges from left 1, top 2, width 30 and height 40: 1+30=31 and 2+40=42.
    EXPECT_EQ(ticket.m_rcItem, (RECT{1, 2, 31, 42}));

    // A PRINT_INIT meanwhile: the picture joins the new task.
    EXPECT_EQ(Post("/PRINT_INIT"), Answer(""));
    auto image = std::make_unique<CSkinImage>();
    ASSERT_TRUE(image->Create(10, 10));
    server.sent.clear();
    // The answer goes to the ticket's link, and "1" reports a picture added.
    dlg->OnHtmlCaptured(std::move(image), ticket);
    EXPECT_EQ(server.sent[0], Answer("1"));
    ASSERT_EQ(task().m_vecItems.size(), 1u);
    EXPECT_EQ(task().m_vecItems[0].m_nType, ITEM_IMAGE);
    EXPECT_EQ(task().m_vecItems[0].m_rcItem, (RECT{1, 2, 31, 42}));

    // Failure: "0" and the task unchanged.
    server.sent.clear();
    dlg->OnHtmlCaptured(nullptr, ticket);
    EXPECT_EQ(server.sent[0], Answer("0"));
    EXPECT_EQ(task().m_vecItems.size(), 1u);

    // The link now carries another connection: no answer reaches it.
    server.serials[0] = 6;
    server.sent.clear();
    dlg->OnHtmlCaptured(nullptr, ticket);
    EXPECT_TRUE(server.sent.empty());

    // ADD_PRINT_URL: one answer when its capture ends, an all-zero rectangle.
    EXPECT_EQ(Post("/ADD_PRINT_URL?p1=http://127.0.0.1:8/page%3Fa%3D1"), "");
    ASSERT_EQ(capturer.started.size(), 2u);
    EXPECT_EQ(capturer.started[1].second, "http://127.0.0.1:8/page?a=1");
    EXPECT_EQ(capturer.started[1].first.m_rcItem, RECT{});

    // Wrong count: no answer and no capture; unparsable: empty answer.
    EXPECT_EQ(Post("/ADD_PRINT_HTML?p1=1&p2=2&p3=3&p4=4"), "");
    // The raw piece "p5=<a%20href=x>" holds two '=' before decoding, so parsing fails and only an
    // empty answer comes back, with no capture.
    EXPECT_EQ(Post("/ADD_PRINT_HTML?p1=1&p2=2&p3=3&p4=4&p5=<a%20href=x>"), Answer(""));
    EXPECT_EQ(capturer.started.size(), 2u);

    // A capture that cannot start answers "0" at once.
    capturer.accept = false;
    EXPECT_EQ(Post("/ADD_PRINT_HTML?p1=1&p2=2&p3=3&p4=4&p5=x"), Answer("0"));
}

TEST_F(Dispatcher, PreviewWritesTheBlockAndLaunchesWithoutClearingTheTask)
{
    EXPECT_EQ(Post("/PRINT_INIT"), Answer(""));
    EXPECT_EQ(Post("/ADD_PRINT_TEXT?p1=1&p2=1&p3=50&p4=10&p5=one"), Answer(""));
    // PREVIEW writes the task into the shared block and then launches the preview executable with
    // the argument "preview".
    EXPECT_EQ(Post("/PREVIEW"), Answer(""));
    ASSERT_EQ(launcher.launches.size(), 1u);
    EXPECT_EQ(launcher.launches[0], (std::vector<std::string>{"/opt/tollivar/tollivar", "preview"}));

    EXPECT_EQ(Post("/PREVIEW"), Answer(""));
    FakeSpooler other;
    CTollivarTask loaded(&other);
    CMemMapFile reader(blockName);
    ASSERT_TRUE(reader.Open(CMemMapFile::kDefaultSize));
    // A second task over another spooler reads the block back, as the preview process would.
    ASSERT_TRUE(loaded.LoadFromMemMap(reader));
    EXPECT_EQ(loaded.m_bInitialized, 1);
    // The second PREVIEW writes the block again instead of adding to it, and the task itself keeps
    // its item.
    ASSERT_EQ(loaded.m_vecItems.size(), 1u);  // the same items handed over twice
    EXPECT_EQ(loaded.m_vecItems[0].m_strText, "one");
    // The block also carries the printer list, so the reader needs no spooler of its own.
    EXPECT_EQ(loaded.m_vecPrinters, spooler.printers);
    EXPECT_EQ(task().m_vecItems.size(), 1u);

    // A block that is not open: still answered, but nothing is launched.
    dlg->GetMemMap().Close();
    EXPECT_EQ(Post("/PREVIEW"), Answer(""));
    // The third PREVIEW is still answered but launches nothing: two launches in all.
    EXPECT_EQ(launcher.launches.size(), 2u);
}
