#pragma once
// Owners for libcups handles, and the one reading of a request's outcome.

#include <cups/cups.h>

#include <memory>

struct HttpCloser {
    void operator()(http_t* p) const { httpClose(p); }
};
using HttpPtr = std::unique_ptr<http_t, HttpCloser>;

struct IppDeleter {
    void operator()(ipp_t* p) const { ippDelete(p); }
};
using IppPtr = std::unique_ptr<ipp_t, IppDeleter>;

// A destination array knows its own length only through the caller.
class DestsDeleter {
public:
    explicit DestsDeleter(int nCount = 0) : m_nCount(nCount) {}
    void operator()(cups_dest_t* p) const { cupsFreeDests(m_nCount, p); }

private:
    int m_nCount;
};
using DestsPtr = std::unique_ptr<cups_dest_t, DestsDeleter>;

enum class ECupsOutcome {
    Ok,           // done as asked
    Substituted,  // done, but some values were ignored or changed
    NotFound,     // no such printer or job
    Refused,      // not allowed: the user may not do this
    Rejected,     // the request or one of its values is not acceptable
    Unreachable,  // no scheduler answered
    Failed,       // anything else the scheduler reported
};

// What an IPP status means to us.
ECupsOutcome CupsOutcomeOf(ipp_status_t nStatus);
// The outcome of the calling thread's last libcups request.
ECupsOutcome LastCupsOutcome();
