/*
 * Turns HTTP requests from the web pages into changes to the print task. A GET is answered with a
 * script file from the embedded archive. A POST target is matched against a table of command
 * paths, and its positional query values are checked for count and then applied to the task. HTML
 * and URL captures answer later from OnHtmlCaptured, and PREVIEW writes the task into the shared
 * memory block before starting a separate preview process.
 */
#include "protocol/TollivarDlg.h"

#include "net/HttpParserWrapper.h"
#include "printers/Spooler.h"
#include "protocol/Answer.h"
#include "protocol/PreviewLauncher.h"
#include "protocol/ResourcePacker.h"
#include "task/KString.h"

#include <climits>
#include <unistd.h>

namespace {

const char kHtml[] = "text/html;charset=utf-8";

enum class Cmd {
    GetPrinterCount,
    GetPrinterName,
    PrintInit,
    SetPrinterIndex,
    SetPrintCopies,
    SetPaperSize,
    SetPaperOrient,
    SetPrintStyle,
    NewPage,
    AddPrintText,
    AddPrintHtml,
    AddPrintUrl,
    Preview,
};

struct CommandDef {
    const char* path;
    int values;  // -1: takes no query and ignores any
    Cmd cmd;
};

// Each path is compared exactly, case included, with the part of the target before "?"; values is
// the number of query pieces the command requires.
const CommandDef kCommands[] = {
    {"/GET_PRINTER_COUNT", -1, Cmd::GetPrinterCount},
    {"/GET_PRINTER_NAME", 1, Cmd::GetPrinterName},
    {"/PRINT_INIT", -1, Cmd::PrintInit},
    {"/SET_PRINTER_INDEX", 1, Cmd::SetPrinterIndex},
    {"/SET_PRINT_COPIES", 1, Cmd::SetPrintCopies},
    {"/SET_PAPER_SIZE", 2, Cmd::SetPaperSize},
    {"/SET_PAPER_ORIENT", 1, Cmd::SetPaperOrient},
    {"/SET_PRINT_STYLE", 2, Cmd::SetPrintStyle},
    {"/NEW_PAGE", -1, Cmd::NewPage},
    {"/ADD_PRINT_TEXT", 5, Cmd::AddPrintText},
    {"/ADD_PRINT_HTML", 5, Cmd::AddPrintHtml},
    {"/ADD_PRINT_URL", 1, Cmd::AddPrintUrl},
    {"/PREVIEW", -1, Cmd::Preview},
};

std::string OwnExecutable()
{
    char path[4096];
    // readlink writes no terminating zero, so the string is built from the returned length; on
    // failure the path stays empty, and OnPreview then starts nothing.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// left, top, width, height in millimetres; the sums saturate instead of
// overflowing on absurd values.
RECT ItemRect(int x, int y, int w, int h)
{
    auto add = [](int a, int b) {
        const long long s = static_cast<long long>(a) + b;
        return static_cast<int>(s > INT_MAX ? INT_MAX : s < INT_MIN ? INT_MIN : s);
    };
    // RECT holds edges, not a size: x = 10 and w = 50 give right = 60, while x = INT_MAX and w = 1
    // saturate to right = INT_MAX.
    return RECT{x, y, add(x, w), add(y, h)};
}

} // namespace

CTollivarDlg::CTollivarDlg(IPrinterSpooler* pSpooler, INetLinkServer* pServer, IHtmlCapturer* pCapturer,
                           IPreviewLauncher* pLauncher, const std::string& strMemMapName)
    : m_pServer(pServer), m_pCapturer(pCapturer), m_pLauncher(pLauncher), m_task(pSpooler),
      m_memMap(strMemMapName), m_strPreviewExe(OwnExecutable())
{
}

CTollivarDlg::~CTollivarDlg() = default;

bool CTollivarDlg::CreateMemMap()
{
    return m_memMap.Create(CMemMapFile::kDefaultSize);
}

bool CTollivarDlg::OpenMemMap()
{
    return m_memMap.Open(CMemMapFile::kDefaultSize);
}

void CTollivarDlg::OnConnect(int) {}

void CTollivarDlg::OnClose(int) {}

void CTollivarDlg::OnReceive(int nLinkId, CHttpParserWrapper* pRequest)
{
    if (pRequest->Method() == HTTP_GET) {
        std::string content;
        if (ReadScriptFile(pRequest->m_strUrl, content)) {
            // The head carries the entry's length with a null body, and the bytes follow in a
            // separate Send, because passing them through SendAnswer would cut the content at its
            // first zero byte. A target with no matching entry gets no answer.
            SendAnswer(m_pServer, nLinkId, "text/javascript", nullptr, static_cast<int>(content.size()));
            if (!content.empty())
                m_pServer->Send(nLinkId, content.data(), static_cast<int>(content.size()));
        }
        return;
    }
    if (pRequest->Method() == HTTP_POST)
        OnCommand(nLinkId, pRequest->m_strUrl);
    // Any other method gets no answer.
}

void CTollivarDlg::OnCommand(int nLinkId, const std::string& strTarget)
{
    const std::vector<std::string> parts = KString(strTarget).Split("?", false);
    // Only the text before "?" names the command: "/SET_PAPER_SIZE?w=210&h=297" gives the path
    // "/SET_PAPER_SIZE" and the query "w=210&h=297".
    const std::string path = parts.empty() ? std::string() : parts[0];

    const CommandDef* def = nullptr;
    for (const CommandDef& d : kCommands) {
        if (path == d.path) {
            def = &d;
            break;
        }
    }
    if (!def) {
        SendAnswer(m_pServer, nLinkId, kHtml, "", -1);
        return;
    }

    std::vector<std::string> p;
    if (def->values >= 0) {
        // A command that needs values gets no answer at all when the target has no query, has more
        // than one "?", or carries a different number of values than the table says. A query that
        // does not parse gets an empty answer instead.
        if (parts.size() != 2)
            return;
        if (!ParseQuery(parts[1], p)) {
            SendAnswer(m_pServer, nLinkId, kHtml, "", -1);
            return;
        }
        if (p.size() != static_cast<size_t>(def->values))
            return;
    }

    std::string body;
    switch (def->cmd) {
    case Cmd::GetPrinterCount:
        body = KString(1, "%d", static_cast<int>(m_task.m_vecPrinters.size()));
        break;
    case Cmd::GetPrinterName:
        m_task.GetPrinterName(ParseNumber(p[0]), body);
        break;
    case Cmd::PrintInit:
        m_task.Reset();
        m_task.m_bInitialized = 1;
        break;
    case Cmd::SetPrinterIndex:
        m_task.m_nPrinterIndex = ParseNumber(p[0]);
        break;
    case Cmd::SetPrintCopies:
        m_task.m_nCopies = ParseNumber(p[0]);
        break;
    case Cmd::SetPaperSize:
        m_task.m_nPaperWidth = ParseNumber(p[0]);
        m_task.m_nPaperHeight = ParseNumber(p[1]);
        break;
    case Cmd::SetPaperOrient:
        // Any non-zero value, negative ones included, selects 1; only 0, or text with no digits,
        // selects 0.
        m_task.m_nOrientation = ParseNumber(p[0]) != 0 ? 1 : 0;
        break;
    case Cmd::SetPrintStyle:
        // Browsers percent-encode the query whatever the page does, so names
        // and values are decoded here.
        m_task.SetStyle(UrlDecode(p[0]), UrlDecode(p[1]));
        break;
    case Cmd::NewPage:
        m_task.NewPage();
        break;
    case Cmd::AddPrintText:
        m_task.AddItem(ITEM_TEXT, ItemRect(ParseNumber(p[0]), ParseNumber(p[1]), ParseNumber(p[2]), ParseNumber(p[3])),
                       UrlDecode(p[4]), nullptr);
        break;
    case Cmd::AddPrintHtml:
    case Cmd::AddPrintUrl: {
        // Answered when the capture ends, "1" with a picture or "0" without.
        CaptureTicket ticket;
        ticket.m_nLinkId = nLinkId;
        // The link's serial is recorded now so that OnHtmlCaptured can tell whether the same
        // connection is still open when the capture ends.
        ticket.m_nLinkSerial = m_pServer->GetLinkSerial(nLinkId);
        std::string content;
        if (def->cmd == Cmd::AddPrintHtml) {
            ticket.m_rcItem = ItemRect(ParseNumber(p[0]), ParseNumber(p[1]), ParseNumber(p[2]), ParseNumber(p[3]));
            content = UrlDecode(p[4]);
        } else {
            content = UrlDecode(p[0]);
        }
        if (!m_pCapturer || !m_pCapturer->StartHtmlCapture(ticket, content, this))
            SendAnswer(m_pServer, nLinkId, kHtml, "0", -1);
        // Returning here skips the final empty answer. The reply is "0" right away if the capture
        // could not start; otherwise it comes from OnHtmlCaptured.
        return;
    }
    case Cmd::Preview:
        OnPreview();
        break;
    }
    // Only GET_PRINTER_COUNT and GET_PRINTER_NAME fill body; every other command that reaches this
    // point answers with an empty 200, whether or not its step succeeded.
    SendAnswer(m_pServer, nLinkId, kHtml, body.c_str(), static_cast<int>(body.size()));
}

void CTollivarDlg::OnPreview()
{
    // A task that could not be written leaves the block marked empty, and no
    // preview is started for it.
    if (!m_task.SaveToMemMap(m_memMap) || !m_pLauncher || m_strPreviewExe.empty())
        return;
    m_pLauncher->LaunchInUserSession({m_strPreviewExe, "preview"});
}

void CTollivarDlg::OnHtmlCaptured(std::unique_ptr<CSkinImage> pImage, const CaptureTicket& ticket)
{
    const bool captured = pImage != nullptr;
    if (captured)
        m_task.AddItem(ITEM_IMAGE, ticket.m_rcItem, std::string(), pImage.release());
    // The link may have been closed and given to another page meanwhile; that
    // page must not receive this answer.
    if (m_pServer->GetLinkSerial(ticket.m_nLinkId) == ticket.m_nLinkSerial)
        SendAnswer(m_pServer, ticket.m_nLinkId, kHtml, captured ? "1" : "0", -1);
}
