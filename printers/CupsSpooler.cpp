#include "printers/CupsSpooler.h"

#include "printers/CupsHandles.h"
#include "printers/PrinterStatus.h"

#include <algorithm>
#include <climits>
#include <cstring>

ECupsOutcome CupsOutcomeOf(ipp_status_t nStatus)
{
    switch (nStatus) {
    case IPP_STATUS_OK:
        return ECupsOutcome::Ok;
    case IPP_STATUS_OK_IGNORED_OR_SUBSTITUTED:
    case IPP_STATUS_OK_CONFLICTING:
        return ECupsOutcome::Substituted;
    case IPP_STATUS_ERROR_NOT_FOUND:
        return ECupsOutcome::NotFound;
    case IPP_STATUS_ERROR_FORBIDDEN:
    case IPP_STATUS_ERROR_NOT_AUTHENTICATED:
    case IPP_STATUS_ERROR_NOT_AUTHORIZED:
    case IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED:
    case IPP_STATUS_ERROR_CUPS_PKI:
    case IPP_STATUS_ERROR_CUPS_UPGRADE_REQUIRED:
        return ECupsOutcome::Refused;
    case IPP_STATUS_ERROR_SERVICE_UNAVAILABLE:
        return ECupsOutcome::Unreachable;
    default:
        break;
    }
    if (nStatus < IPP_STATUS_REDIRECTION_OTHER_SITE)
        return ECupsOutcome::Ok;
    if (nStatus >= IPP_STATUS_ERROR_BAD_REQUEST && nStatus < IPP_STATUS_ERROR_INTERNAL)
        return ECupsOutcome::Rejected;
    return ECupsOutcome::Failed;
}

ECupsOutcome LastCupsOutcome()
{
    return CupsOutcomeOf(cupsLastError());
}

namespace {

constexpr int kConnectTimeoutMs = 5000;
// The status text is asked for on the preview's UI thread every second; a
// scheduler that stops answering must not freeze it for long.
constexpr double kRequestTimeoutSeconds = 10.0;

const char* const kDevModeAttributes[] = {
    "copies-default",  "copies-supported", "orientation-requested-default", "orientation-requested-supported",
    "media-default",   "media-supported",  "media-col-default",             "media-size-supported",
    "printer-type",    "printer-make-and-model", "device-uri",
};

const char* const kStateAttributes[] = {"printer-state", "printer-state-reasons", "printer-is-accepting-jobs"};

const char* const kJobAttributes[] = {"job-id", "job-state", "job-state-reasons", "job-name",
                                      "job-originating-user-name"};

// Nobody can type a CUPS password for the service or the preview; a request
// that needs one fails instead of prompting on a terminal.
const char* NoPassword(const char*, http_t*, const char*, const char*, void*)
{
    return nullptr;
}

HttpPtr ConnectScheduler()
{
    cupsSetPasswordCB2(NoPassword, nullptr);
    HttpPtr http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kConnectTimeoutMs,
                              nullptr));
    if (http)
        httpSetTimeout(http.get(), kRequestTimeoutSeconds, nullptr, nullptr);
    return http;
}

// Queue names never hold '/' (it separates instances) or control bytes; such a
// name cannot be a printer and must not reshape the request's URI.
bool IsQueueName(const std::string& strName)
{
    if (strName.empty() || strName.size() > 127)
        return false;
    return std::none_of(strName.begin(), strName.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f || c == '/' || c == '#' || c == '?';
    });
}

IppPtr NewPrinterRequest(ipp_op_t nOp, const std::string& strName, bool bClass = false)
{
    char szUri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, szUri, sizeof(szUri), "ipp", nullptr, "localhost", ippPort(),
                     bClass ? "/classes/%s" : "/printers/%s", strName.c_str());
    IppPtr request(ippNewRequest(nOp));
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, szUri);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    return request;
}

template <size_t N>
void AddRequestedAttributes(ipp_t* pRequest, const char* const (&attrs)[N])
{
    ippAddStrings(pRequest, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", static_cast<int>(N),
                  nullptr, attrs);
}

// Sends the request (which it consumes) and gives the answer only when the
// scheduler did what was asked; bExact also refuses ignored or changed values.
IppPtr Send(http_t* pHttp, IppPtr request, const char* pszResource, bool bExact = false)
{
    IppPtr response(cupsDoRequest(pHttp, request.release(), pszResource));
    ECupsOutcome outcome = LastCupsOutcome();
    if (!response || !(outcome == ECupsOutcome::Ok || (!bExact && outcome == ECupsOutcome::Substituted)))
        return nullptr;
    return response;
}

template <size_t N>
IppPtr GetPrinterAttributes(http_t* pHttp, const std::string& strName, const char* const (&attrs)[N])
{
    IppPtr request = NewPrinterRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, strName);
    AddRequestedAttributes(request.get(), attrs);
    return Send(pHttp, std::move(request), "/");
}

// A connection to the scheduler and the named printer's attributes; the
// connection is null when the name is not a queue name or the scheduler
// cannot be reached, the attributes when the printer does not answer.
struct PrinterQuery {
    HttpPtr http;
    IppPtr attrs;
};

template <size_t N>
PrinterQuery QueryPrinter(const std::string& strName, const char* const (&attrs)[N])
{
    PrinterQuery query;
    if (!IsQueueName(strName))
        return query;
    query.http = ConnectScheduler();
    if (query.http)
        query.attrs = GetPrinterAttributes(query.http.get(), strName, attrs);
    return query;
}

std::string StringOf(ipp_t* pAttrs, const char* pszName)
{
    ipp_attribute_t* attr = ippFindAttribute(pAttrs, pszName, IPP_TAG_ZERO);
    const char* psz = attr ? ippGetString(attr, 0, nullptr) : nullptr;
    return psz ? psz : "";
}

bool HasKeyword(ipp_attribute_t* attr, const std::string& strKeyword)
{
    for (int i = 0, n = attr ? ippGetCount(attr) : 0; i < n; ++i) {
        const char* psz = ippGetString(attr, i, nullptr);
        if (psz && strKeyword == psz)
            return true;
    }
    return false;
}

// Sizes here are hundredths of a millimetre, as IPP gives them.
struct SizeRange {
    int nMinWidth = 0, nMinLength = 0, nMaxWidth = 0, nMaxLength = 0;
    bool Contains(int nWidth, int nLength) const
    {
        return nWidth >= nMinWidth && nWidth <= nMaxWidth && nLength >= nMinLength && nLength <= nMaxLength;
    }
};

// The custom sizes a printer takes: "custom_min_…"/"custom_max_…" media
// names, or a media-size entry with ranges.
bool FindCustomSizeRange(ipp_t* pAttrs, SizeRange& range)
{
    bool bMin = false, bMax = false;
    ipp_attribute_t* media = ippFindAttribute(pAttrs, "media-supported", IPP_TAG_ZERO);
    for (int i = 0, n = media ? ippGetCount(media) : 0; i < n; ++i) {
        const char* psz = ippGetString(media, i, nullptr);
        if (!psz)
            continue;
        pwg_media_t* pwg = nullptr;
        bool bIsMin = std::strncmp(psz, "custom_min_", 11) == 0;
        bool bIsMax = std::strncmp(psz, "custom_max_", 11) == 0;
        if ((bIsMin || bIsMax) && (pwg = pwgMediaForPWG(psz)) != nullptr) {
            if (bIsMin) {
                range.nMinWidth = pwg->width;
                range.nMinLength = pwg->length;
                bMin = true;
            } else {
                range.nMaxWidth = pwg->width;
                range.nMaxLength = pwg->length;
                bMax = true;
            }
        }
    }
    if (bMin && bMax)
        return true;

    ipp_attribute_t* sizes = ippFindAttribute(pAttrs, "media-size-supported", IPP_TAG_BEGIN_COLLECTION);
    for (int i = 0, n = sizes ? ippGetCount(sizes) : 0; i < n; ++i) {
        ipp_t* col = ippGetCollection(sizes, i);
        ipp_attribute_t* x = ippFindAttribute(col, "x-dimension", IPP_TAG_RANGE);
        ipp_attribute_t* y = ippFindAttribute(col, "y-dimension", IPP_TAG_RANGE);
        if (x && y) {
            range.nMinWidth = ippGetRange(x, 0, &range.nMaxWidth);
            range.nMinLength = ippGetRange(y, 0, &range.nMaxLength);
            return true;
        }
    }
    return false;
}

// The copies a printer makes: copies-supported is a range, though some
// printers give only the upper bound.
bool FindCopiesRange(ipp_t* pAttrs, int& nLower, int& nUpper)
{
    nLower = nUpper = 1;
    ipp_attribute_t* attr = ippFindAttribute(pAttrs, "copies-supported", IPP_TAG_ZERO);
    if (!attr)
        return false;
    if (ippGetValueTag(attr) == IPP_TAG_RANGE)
        nLower = ippGetRange(attr, 0, &nUpper);
    else if (ippGetValueTag(attr) == IPP_TAG_INTEGER)
        nUpper = ippGetInteger(attr, 0);
    return true;
}

int HundredthsToTenths(int n)
{
    return (n + 5) / 10;
}

bool IsClass(ipp_t* pAttrs)
{
    ipp_attribute_t* type = ippFindAttribute(pAttrs, "printer-type", IPP_TAG_ENUM);
    return type && (ippGetInteger(type, 0) & CUPS_PRINTER_CLASS);
}

// The media name to write for a size in tenths of a millimetre: the
// printer's own name when it is one of its standard sizes, else a custom
// size inside its range. Empty when the printer cannot take the size.
std::string MediaKeywordFor(ipp_t* pAttrs, int nWidth, int nLength)
{
    if (nWidth <= 0 || nLength <= 0 || nWidth > INT_MAX / 10 || nLength > INT_MAX / 10)
        return {};
    int nWidth100 = nWidth * 10, nLength100 = nLength * 10;
    ipp_attribute_t* media = ippFindAttribute(pAttrs, "media-supported", IPP_TAG_ZERO);
    if (pwg_media_t* pwg = pwgMediaForSize(nWidth100, nLength100); pwg && pwg->pwg && HasKeyword(media, pwg->pwg))
        return pwg->pwg;
    SizeRange range;
    if (!FindCustomSizeRange(pAttrs, range) || !range.Contains(nWidth100, nLength100))
        return {};
    char szKeyword[128];
    if (!pwgFormatSizeName(szKeyword, sizeof(szKeyword), "custom", nullptr, nWidth100, nLength100, "mm"))
        return {};
    return szKeyword;
}

}  // namespace

std::vector<std::string> CCupsSpooler::EnumPrinterNames()
{
    std::vector<std::string> vecNames;
    HttpPtr http = ConnectScheduler();
    if (!http)
        return vecNames;
    cups_dest_t* pDests = nullptr;
    int nCount = cupsGetDests2(http.get(), &pDests);
    DestsPtr dests(pDests, DestsDeleter(nCount));
    for (int i = 0; i < nCount; ++i) {
        // Instances are a user's saved option sets for a queue that is
        // listed anyway, not destinations of their own.
        if (pDests[i].instance == nullptr && pDests[i].name != nullptr)
            vecNames.push_back(pDests[i].name);
    }
    return vecNames;
}

std::string CCupsSpooler::GetDefaultPrinterName()
{
    HttpPtr http = ConnectScheduler();
    if (!http)
        return {};
    // Honours the user's own default (LPDEST, PRINTER, lpoptions) before the
    // scheduler's, as every CUPS program does.
    DestsPtr dest(cupsGetNamedDest(http.get(), nullptr, nullptr), DestsDeleter(1));
    return dest && dest->name ? dest->name : "";
}

std::optional<CDevMode> CCupsSpooler::GetDriverDevMode(ipp_t* pAttrs)
{
    if (!pAttrs)
        return std::nullopt;
    CDevMode devMode;
    bool bAnswered = false;

    if (int nLower, nUpper; FindCopiesRange(pAttrs, nLower, nUpper)) {
        bAnswered = true;
        if (nUpper > 1)
            devMode.dmFields |= DM_COPIES;
    }
    if (ipp_attribute_t* attr = ippFindAttribute(pAttrs, "copies-default", IPP_TAG_INTEGER))
        devMode.dmCopies = ippGetInteger(attr, 0);

    if (ipp_attribute_t* attr = ippFindAttribute(pAttrs, "orientation-requested-supported", IPP_TAG_ENUM)) {
        bAnswered = true;
        bool bPortrait = false, bLandscape = false;
        for (int i = 0; i < ippGetCount(attr); ++i) {
            bPortrait |= ippGetInteger(attr, i) == IPP_ORIENT_PORTRAIT;
            bLandscape |= ippGetInteger(attr, i) == IPP_ORIENT_LANDSCAPE;
        }
        if (bPortrait && bLandscape)
            devMode.dmFields |= DM_ORIENTATION;
    }
    if (ipp_attribute_t* attr = ippFindAttribute(pAttrs, "orientation-requested-default", IPP_TAG_ENUM)) {
        int n = ippGetInteger(attr, 0);
        devMode.dmOrientation =
            (n == IPP_ORIENT_LANDSCAPE || n == IPP_ORIENT_REVERSE_LANDSCAPE) ? DMORIENT_LANDSCAPE : DMORIENT_PORTRAIT;
    }

    SizeRange range;
    if (FindCustomSizeRange(pAttrs, range))
        devMode.dmFields |= DM_PAPERWIDTH | DM_PAPERLENGTH;

    // A queue's own default comes first when the scheduler also reports the
    // driver's, so the first media-default is the one in force.
    std::string strMedia = StringOf(pAttrs, "media-default");
    if (pwg_media_t* pwg = strMedia.empty() ? nullptr : pwgMediaForPWG(strMedia.c_str())) {
        bAnswered = true;
        devMode.dmFormName = strMedia;
        devMode.dmPaperWidth = HundredthsToTenths(pwg->width);
        devMode.dmPaperLength = HundredthsToTenths(pwg->length);
    } else if (ipp_attribute_t* col = ippFindAttribute(pAttrs, "media-col-default", IPP_TAG_BEGIN_COLLECTION)) {
        ipp_t* size = ippGetCollection(ippFindAttribute(ippGetCollection(col, 0), "media-size",
                                                        IPP_TAG_BEGIN_COLLECTION),
                                       0);
        ipp_attribute_t* x = size ? ippFindAttribute(size, "x-dimension", IPP_TAG_INTEGER) : nullptr;
        ipp_attribute_t* y = size ? ippFindAttribute(size, "y-dimension", IPP_TAG_INTEGER) : nullptr;
        if (x && y) {
            bAnswered = true;
            devMode.dmFormName = strMedia;
            devMode.dmPaperWidth = HundredthsToTenths(ippGetInteger(x, 0));
            devMode.dmPaperLength = HundredthsToTenths(ippGetInteger(y, 0));
        }
    }
    if (!bAnswered)
        return std::nullopt;
    return devMode;
}

std::optional<CDevMode> CCupsSpooler::GetPrinterDevMode(const std::string& strName)
{
    return GetDriverDevMode(QueryPrinter(strName, kDevModeAttributes).attrs.get());
}

bool CCupsSpooler::SetPrinterDefaults(const std::string& strName, const CDevMode& devMode)
{
    auto [http, attrs] = QueryPrinter(strName, kDevModeAttributes);
    std::optional<CDevMode> driver = GetDriverDevMode(attrs.get());
    if (!driver)
        return false;

    bool bClass = IsClass(attrs.get());
    IppPtr request = NewPrinterRequest(bClass ? IPP_OP_CUPS_ADD_MODIFY_CLASS : IPP_OP_CUPS_ADD_MODIFY_PRINTER,
                                       strName, bClass);
    uint32_t nFields = devMode.dmFields & driver->dmFields;

    // The scheduler stores whatever it is given, and a default it cannot use
    // (copies 0, a size beyond the printer) would break every later job on
    // the queue; values the printer does not take are refused here.
    if (nFields & DM_COPIES) {
        int nLower, nUpper;
        FindCopiesRange(attrs.get(), nLower, nUpper);
        if (devMode.dmCopies < nLower || devMode.dmCopies > nUpper)
            return false;
        ippAddInteger(request.get(), IPP_TAG_PRINTER, IPP_TAG_INTEGER, "copies-default", devMode.dmCopies);
    }
    if (nFields & DM_ORIENTATION) {
        if (devMode.dmOrientation != DMORIENT_PORTRAIT && devMode.dmOrientation != DMORIENT_LANDSCAPE)
            return false;
        ippAddInteger(request.get(), IPP_TAG_PRINTER, IPP_TAG_ENUM, "orientation-requested-default",
                      devMode.dmOrientation == DMORIENT_LANDSCAPE ? IPP_ORIENT_LANDSCAPE : IPP_ORIENT_PORTRAIT);
    }
    if ((nFields & (DM_PAPERWIDTH | DM_PAPERLENGTH)) == (DM_PAPERWIDTH | DM_PAPERLENGTH)) {
        std::string strMedia = MediaKeywordFor(attrs.get(), devMode.dmPaperWidth, devMode.dmPaperLength);
        if (strMedia.empty())
            return false;
        ippAddString(request.get(), IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "media-default", nullptr, strMedia.c_str());
    }
    // Sent even with nothing to change: the request is also the check that
    // the caller may manage this printer.
    return Send(http.get(), std::move(request), "/admin/", true) != nullptr;
}

bool CCupsSpooler::GetPrinterDevNames(const std::string& strName, CPrinterDevNames& names, CDevMode& devMode)
{
    auto [http, attrs] = QueryPrinter(strName, kDevModeAttributes);
    std::optional<CDevMode> driver = GetDriverDevMode(attrs.get());
    if (!driver)
        return false;
    names.m_strDriverName = StringOf(attrs.get(), "printer-make-and-model");
    names.m_strDeviceName = strName;
    names.m_strOutputName = StringOf(attrs.get(), "device-uri");
    devMode = *driver;
    return true;
}

bool CCupsSpooler::QueryPrinterJobs(const std::string& strName, uint32_t& nStatus, std::vector<CPrintJobInfo>& vecJobs)
{
    vecJobs.clear();
    auto [http, printer] = QueryPrinter(strName, kStateAttributes);
    if (!printer)
        return false;

    ipp_attribute_t* state = ippFindAttribute(printer.get(), "printer-state", IPP_TAG_ENUM);
    ipp_attribute_t* accepting = ippFindAttribute(printer.get(), "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
    ipp_attribute_t* reasons = ippFindAttribute(printer.get(), "printer-state-reasons", IPP_TAG_KEYWORD);
    std::vector<std::string> vecReasons;
    for (int i = 0, n = reasons ? ippGetCount(reasons) : 0; i < n; ++i)
        if (const char* psz = ippGetString(reasons, i, nullptr))
            vecReasons.push_back(psz);

    IppPtr request = NewPrinterRequest(IPP_OP_GET_JOBS, strName);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
    AddRequestedAttributes(request.get(), kJobAttributes);
    IppPtr response = Send(http.get(), std::move(request), "/");
    if (!response)
        return false;

    // Jobs come as groups of job attributes, one after the other.
    CPrintJobInfo job;
    int nJobState = 0;
    std::vector<std::string> vecJobReasons;
    auto flush = [&]() {
        if (job.m_nJobId > 0) {
            job.m_nStatus = JobStatusFromIpp(nJobState, vecJobReasons);
            vecJobs.push_back(job);
        }
        job = CPrintJobInfo();
        nJobState = 0;
        vecJobReasons.clear();
    };
    for (ipp_attribute_t* attr = ippFirstAttribute(response.get()); attr; attr = ippNextAttribute(response.get())) {
        if (ippGetGroupTag(attr) != IPP_TAG_JOB || !ippGetName(attr)) {
            flush();
            continue;
        }
        std::string strAttr = ippGetName(attr);
        const char* psz = nullptr;
        if (strAttr == "job-id")
            job.m_nJobId = ippGetInteger(attr, 0);
        else if (strAttr == "job-state")
            nJobState = ippGetInteger(attr, 0);
        else if (strAttr == "job-state-reasons")
            for (int i = 0; i < ippGetCount(attr); ++i) {
                if ((psz = ippGetString(attr, i, nullptr)) != nullptr)
                    vecJobReasons.push_back(psz);
            }
        else if (strAttr == "job-name" && (psz = ippGetString(attr, 0, nullptr)) != nullptr)
            job.m_strDocument = psz;
        else if (strAttr == "job-originating-user-name" && (psz = ippGetString(attr, 0, nullptr)) != nullptr)
            job.m_strUserName = psz;
    }
    flush();

    nStatus = PrinterStatusFromIpp(state ? ippGetInteger(state, 0) : kIppPrinterIdle, vecReasons,
                                   accepting ? ippGetBoolean(accepting, 0) != 0 : true);
    return true;
}
