#pragma once
// The print task a web page builds one command at a time, and its items.

#include "task/SkinImage.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class IPrinterSpooler;
class CMemMapFile;
class IDeviceContext;
struct CPrintInfo;

struct RECT {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    bool operator==(const RECT&) const = default;
};

// Item kinds; the numbers travel in the hand-off stream.
enum ItemType : int {
    ITEM_TEXT = 0,
    ITEM_IMAGE = 1,
    ITEM_PAGE_BREAK = 6,
};

using StyleMap = std::map<std::string, std::string>;

struct PrintItem {
    int m_nPage = 0;                 // page the item starts on, set by layout
    int m_nType = ITEM_TEXT;
    RECT m_rcItem;                   // millimetres, as given
    RECT m_rcDevice;                 // device units of the layout device
    std::string m_strText;           // UTF-8
    std::unique_ptr<CSkinImage> m_pImage;
    std::vector<std::string> m_vecLines;  // UTF-8, set by layout
    StyleMap m_mapStyles;            // the task's styles when the item was added

    PrintItem() = default;
    PrintItem(const PrintItem& other);
    PrintItem& operator=(const PrintItem& other);
    PrintItem(PrintItem&&) noexcept = default;
    PrintItem& operator=(PrintItem&&) noexcept = default;
};

class CTollivarTask {
public:
    // The spooler lists the printers at every Reset; it must outlive the task.
    explicit CTollivarTask(IPrinterSpooler* pSpooler);
    virtual ~CTollivarTask();

    CTollivarTask(const CTollivarTask&) = delete;
    CTollivarTask& operator=(const CTollivarTask&) = delete;

    void Reset();
    void GetPrinterName(int nIndex, std::string& strName) const;
    void SetStyle(const std::string& strName, const std::string& strValue);
    // Takes ownership of pImage (may be null).
    void AddItem(int nType, const RECT& rc, const std::string& strText, CSkinImage* pImage);
    void NewPage();

    // Writes the task into the block. False, with the block marked empty, when
    // the block is not open or the stream does not fit.
    bool SaveToMemMap(CMemMapFile& file) const;
    // Reads the task from the block into this (freshly reset) task. False when
    // the block is not open or its stream is malformed; the task may then be
    // partly filled and must not be used.
    bool LoadFromMemMap(CMemMapFile& file);

    IPrinterSpooler* Spooler() const { return m_pSpooler; }

    // ---- Layout and drawing on a device (TaskLayout.cpp) ----
    // Lays every item out on dc: resolutions, device rectangles, lines and
    // pages. info's page count must be 1 on entry; it is the document's page
    // count afterwards.
    void LayoutPages(IDeviceContext& dc, CPrintInfo& info);
    // Draws the share of every item that falls on info.m_nCurPage, in list order.
    void DrawPage(IDeviceContext& dc, const CPrintInfo& info) const;

    static void LayoutItem(PrintItem& item, IDeviceContext& dc, CPrintInfo& info);
    static void DrawItem(const PrintItem& item, IDeviceContext& dc, const CPrintInfo& info);
    // Selects the item's font (its FONTNAME and FONTSIZE) into dc; always pair
    // with RestoreFont.
    static void SelectFont(const PrintItem& item, IDeviceContext& dc);
    static void RestoreFont(IDeviceContext& dc);
    // Line breaking of one paragraph (UTF-8) into item.m_vecLines, measured in
    // the font selected at the time.
    static void WrapParagraph(PrintItem& item, IDeviceContext& dc, const std::string& strParagraph);
    static void AppendWord(PrintItem& item, IDeviceContext& dc, const std::string& strWord);
    static void BreakChars(PrintItem& item, IDeviceContext& dc, const std::string& strWord);
    static bool IsTooWide(const PrintItem& item, IDeviceContext& dc, const std::string& strText);
    // ---- end of layout ----

    int m_bInitialized = 0;
    int m_nPrinterIndex = -1;
    std::string m_strPrinterName;
    int m_nPaperWidth = 210;
    int m_nPaperHeight = 297;
    int m_nCopies = 1;
    int m_nOrientation = 0;
    int m_nPixelsPerMeterX = 0;
    int m_nPixelsPerMeterY = 0;
    StyleMap m_mapStyles;
    std::vector<std::string> m_vecPrinters;
    std::vector<PrintItem> m_vecItems;

private:
    IPrinterSpooler* m_pSpooler;
};

// "宋体" in UTF-8, the default face name.
extern const char* const kDefaultFontName;
