/*
 * Keeps the state of a print task that a page builds step by step, and moves that state to and
 * from a shared memory block. Reset fills in defaults and asks the spooler for the printer list.
 * SetStyle changes the current style map, and AddItem and NewPage append items that each copy the
 * styles in force when they are added, so a later style change leaves earlier items as they were.
 * SaveToMemMap serialises the task fields, the styles, the printer names, an item count and the
 * items into a BitStream, then writes a 4-byte little-endian length and the stream bytes;
 * LoadFromMemMap reads them back in the same order. A length of 0 in the block means no task.
 */
#include "task/TollivarTask.h"

#include "printers/Spooler.h"
#include "task/BitStream.h"
#include "task/MemMapFile.h"

#include <cstring>

const char* const kDefaultFontName = "\xE5\xAE\x8B\xE4\xBD\x93";  // 宋体

namespace {

// Size of the length prefix that comes before the stream in the block.
constexpr size_t kLengthBytes = 4;

// Stores n least significant byte first, whatever the host byte order; e.g. 300 (0x12C) becomes 2C
// 01 00 00.
void WriteLength(unsigned char* p, uint32_t n)
{
    p[0] = static_cast<unsigned char>(n & 0xFF);
    p[1] = static_cast<unsigned char>((n >> 8) & 0xFF);
    p[2] = static_cast<unsigned char>((n >> 16) & 0xFF);
    p[3] = static_cast<unsigned char>((n >> 24) & 0xFF);
}

// Reverses WriteLength: the bytes 2C 01 00 00 give 300.
uint32_t ReadLength(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16)
         | (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace

// Deep copy: the image is duplicated so each item owns its own CSkinImage, while the defaulted
// move members hand the pointer over.
PrintItem::PrintItem(const PrintItem& other)
    : m_nPage(other.m_nPage), m_nType(other.m_nType), m_rcItem(other.m_rcItem), m_rcDevice(other.m_rcDevice),
      m_strText(other.m_strText),
      m_pImage(other.m_pImage ? std::make_unique<CSkinImage>(*other.m_pImage) : nullptr),
      m_vecLines(other.m_vecLines), m_mapStyles(other.m_mapStyles)
{
}

PrintItem& PrintItem::operator=(const PrintItem& other)
{
    // Copies into a temporary first and then move-assigns, so a copy that throws leaves *this
    // untouched.
    if (this != &other) {
        PrintItem copy(other);
        *this = std::move(copy);
    }
    return *this;
}

CTollivarTask::CTollivarTask(IPrinterSpooler* pSpooler)
    : m_pSpooler(pSpooler)
{
    Reset();
}

CTollivarTask::~CTollivarTask() = default;

// Restores the defaults: no printer chosen (-1), paper 210 by 297, one copy, no items, and the two
// base styles. m_nPixelsPerMeterX/Y keep their values. With a null spooler the printer list is
// empty.
void CTollivarTask::Reset()
{
    m_nPrinterIndex = -1;
    m_strPrinterName.clear();
    m_vecPrinters = m_pSpooler ? m_pSpooler->EnumPrinterNames() : std::vector<std::string>();
    m_bInitialized = 0;
    m_nOrientation = 0;
    m_vecItems.clear();
    m_nPaperWidth = 210;
    m_nPaperHeight = 297;
    m_nCopies = 1;
    m_mapStyles.clear();
    m_mapStyles["FONTNAME"] = kDefaultFontName;
    m_mapStyles["FONTSIZE"] = "12";
}

// Any index outside the list, including -1, falls back to the spooler's default printer, or to an
// empty name when there is no spooler.
void CTollivarTask::GetPrinterName(int nIndex, std::string& strName) const
{
    if (nIndex >= 0 && static_cast<size_t>(nIndex) < m_vecPrinters.size())
        strName = m_vecPrinters[static_cast<size_t>(nIndex)];
    else
        strName = m_pSpooler ? m_pSpooler->GetDefaultPrinterName() : std::string();
}

// Upper-cases only ASCII a to z, so "FontName" and "FONTNAME" name one entry; the value is stored
// as given and replaces any earlier one.
void CTollivarTask::SetStyle(const std::string& strName, const std::string& strValue)
{
    std::string key = strName;
    for (char& c : key) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    m_mapStyles[key] = strValue;
}

// The item owns pImage through its unique_ptr, so the caller must not delete it. m_nPage,
// m_rcDevice and m_vecLines keep their defaults until layout.
void CTollivarTask::AddItem(int nType, const RECT& rc, const std::string& strText, CSkinImage* pImage)
{
    PrintItem item;
    item.m_nType = nType;
    item.m_rcItem = rc;
    item.m_strText = strText;
    item.m_pImage.reset(pImage);
    item.m_mapStyles = m_mapStyles;
    m_vecItems.push_back(std::move(item));
}

// A page break is an item of its own, with an empty rectangle and empty text, kept in list order
// among the others.
void CTollivarTask::NewPage()
{
    AddItem(ITEM_PAGE_BREAK, RECT{}, std::string(), nullptr);
}

// The whole stream is built first, so nothing is written into the block unless all of it fits
// after the length prefix.
bool CTollivarTask::SaveToMemMap(CMemMapFile& file) const
{
    BitStream stream;
    bool fits = false;
    try {
        stream << m_bInitialized << m_nPrinterIndex << m_strPrinterName << m_nPaperWidth << m_nPaperHeight
               << m_nCopies << m_nOrientation << m_nPixelsPerMeterX << m_nPixelsPerMeterY << m_mapStyles
               << m_vecPrinters << static_cast<int32_t>(m_vecItems.size());
        for (const PrintItem& item : m_vecItems)
            stream << item;
        // Size() >= kLengthBytes is tested before the subtraction, so the unsigned difference
        // cannot wrap.
        fits = file.IsOpen() && file.Size() >= kLengthBytes && stream.size() <= file.Size() - kLengthBytes;
    } catch (const BitStreamError&) {
        fits = false;
    }
    if (!fits) {
        // Never leave an earlier task in the block to be previewed in place of this one.
        if (file.IsOpen() && file.Size() >= kLengthBytes)
            WriteLength(file.View(), 0);
        return false;
    }
    // The length goes first, then exactly that many stream bytes, which is what LoadFromMemMap
    // reads.
    WriteLength(file.View(), static_cast<uint32_t>(stream.size()));
    std::memcpy(file.View() + kLengthBytes, stream.data(), stream.size());
    return true;
}

// Reads the fields in exactly the order SaveToMemMap writes them, so a change to one must be made
// in the other too.
bool CTollivarTask::LoadFromMemMap(CMemMapFile& file)
{
    if (!file.IsOpen() || file.Size() < kLengthBytes)
        return false;
    const uint32_t n = ReadLength(file.View());
    // A zero length marks an empty block, and a length past the end of the block is refused before
    // any byte is copied. The subtraction cannot wrap because Size() >= 4 was checked above.
    if (n == 0 || n > file.Size() - kLengthBytes)
        return false;
    // Copies the n bytes out of the mapping, so parsing works on a private buffer.
    BitStream stream(std::string(reinterpret_cast<const char*>(file.View() + kLengthBytes), n));
    try {
        stream >> m_bInitialized >> m_nPrinterIndex >> m_strPrinterName >> m_nPaperWidth >> m_nPaperHeight
               >> m_nCopies >> m_nOrientation >> m_nPixelsPerMeterX >> m_nPixelsPerMeterY >> m_mapStyles;
        // Drops the list that Reset fetched, so only the names from the block remain.
        m_vecPrinters.clear();
        stream >> m_vecPrinters;
        // Items are appended to what m_vecItems already holds, which is why the task must be
        // fresh.
        const int32_t count = stream.ReadCount();
        for (int32_t i = 0; i < count; ++i) {
            PrintItem item;
            stream >> item;
            m_vecItems.push_back(std::move(item));
        }
    } catch (const BitStreamError&) {
        // Parsing stops at the failing field, and the fields read before it keep their new values.
        return false;
    }
    return true;
}
