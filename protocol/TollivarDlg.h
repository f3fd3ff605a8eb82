#pragma once
// The object that owns the print task, the hand-off block and the script
// archive, and carries out the commands of the web pages.

#include "capture/CaptureApi.h"
#include "net/NetLink.h"
#include "task/MemMapFile.h"
#include "task/TollivarTask.h"

#include <memory>
#include <string>

class IPrinterSpooler;
class IPreviewLauncher;

class CTollivarDlg : public INetLinkEvent, public IHtmlCaptureSink {
public:
    // The spooler and the server must outlive the dialog; pCapturer and
    // pLauncher may be null (captures then answer "0", PREVIEW only writes
    // the block).
    CTollivarDlg(IPrinterSpooler* pSpooler, INetLinkServer* pServer, IHtmlCapturer* pCapturer,
                 IPreviewLauncher* pLauncher, const std::string& strMemMapName = CMemMapFile::kDefaultName);
    ~CTollivarDlg() override;

    // Service side: create the block.
    bool CreateMemMap();
    // Preview side: open the block.
    bool OpenMemMap();

    void OnConnect(int nLinkId) override;
    void OnClose(int nLinkId) override;
    void OnReceive(int nLinkId, CHttpParserWrapper* pRequest) override;
    void OnHtmlCaptured(std::unique_ptr<CSkinImage> pImage, const CaptureTicket& ticket) override;

    CTollivarTask& GetPrintTask() { return m_task; }
    CMemMapFile& GetMemMap() { return m_memMap; }
    // The executable started for PREVIEW; defaults to this process's own.
    void SetPreviewExecutable(const std::string& strPath) { m_strPreviewExe = strPath; }

private:
    void OnCommand(int nLinkId, const std::string& strTarget);
    void OnPreview();

    INetLinkServer* m_pServer;
    IHtmlCapturer* m_pCapturer;
    IPreviewLauncher* m_pLauncher;
    CTollivarTask m_task;
    CMemMapFile m_memMap;
    std::string m_strPreviewExe;
};
