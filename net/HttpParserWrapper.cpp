#include "net/HttpParserWrapper.h"

#include <climits>
#include <cstring>
#include <string_view>
#include <strings.h>

namespace {

// The headers the record keeps, in the order a field name is tested. Only the
// first strlen(name) bytes of a field name are compared, so "Hostname"
// matches "Host".
const char* const kHeaderNames[] = {
    "Referer", "X-Forwarded-For", "User-Agent", "Content-Type",
    "Content-Length", "Host", "Sec-WebSocket-Key", "Sec-WebSocket-Protocol",
};

CHttpParserWrapper* Self(http_parser* p)
{
    return static_cast<CHttpParserWrapper*>(p->data);
}

int LeadingNumber(const char* at, size_t len)
{
    long long n = 0;
    for (size_t i = 0; i < len && at[i] >= '0' && at[i] <= '9'; ++i) {
        n = n * 10 + (at[i] - '0');
        if (n > INT_MAX)
            return INT_MAX;
    }
    return static_cast<int>(n);
}

} // namespace

CHttpParserWrapper::CHttpParserWrapper()
{
    Reset();
}

void CHttpParserWrapper::Reset()
{
    http_parser_init(&m_parser, HTTP_REQUEST);
    m_parser.data = this;
    http_parser_settings_init(&m_settings);
    m_settings.on_url = &OnUrl;
    m_settings.on_header_field = &OnHeaderField;
    m_settings.on_header_value = &OnHeaderValue;
    m_settings.on_headers_complete = &OnHeadersComplete;
    m_settings.on_body = &OnBody;
    m_settings.on_message_complete = &OnMessageComplete;

    m_bComplete = false;
    std::memset(m_bPending, 0, sizeof(m_bPending));
    m_nExpectedLength = 0;
    m_nContentLength = 0;
    m_strUrl.clear();
    m_strBody.clear();
    m_strReferer.clear();
    m_strXForwardedFor.clear();
    m_strUserAgent.clear();
    m_strContentType.clear();
    m_strHost.clear();
    m_strWebSocketKey.clear();
    m_strWebSocketProtocol.clear();
}

size_t CHttpParserWrapper::Execute(const char* pData, size_t nLen)
{
    m_pHeadStart = pData;
    m_nHeadLength = nLen;
    const size_t consumed = http_parser_execute(&m_parser, &m_settings, pData, nLen);
    m_pHeadStart = nullptr;
    return consumed;
}

int CHttpParserWrapper::OnUrl(http_parser* p, const char* at, size_t len)
{
    Self(p)->m_strUrl.append(at, len);
    return 0;
}

int CHttpParserWrapper::OnHeaderField(http_parser* p, const char* at, size_t len)
{
    CHttpParserWrapper* self = Self(p);
    // A row is only taken while its field is still empty; the WebSocket rows
    // append every value.
    const bool open[kHeaderCount] = {
        self->m_strReferer.empty(),
        self->m_strXForwardedFor.empty(),
        self->m_strUserAgent.empty(),
        self->m_strContentType.empty(),
        self->m_nContentLength == 0,
        self->m_strHost.empty(),
        !self->m_bPending[6],
        !self->m_bPending[7],
    };
    for (int i = 0; i < kHeaderCount; ++i) {
        const size_t n = std::strlen(kHeaderNames[i]);
        if (open[i] && len >= n && strncasecmp(at, kHeaderNames[i], n) == 0)
            self->m_bPending[i] = true;
    }
    return 0;
}

int CHttpParserWrapper::OnHeaderValue(http_parser* p, const char* at, size_t len)
{
    CHttpParserWrapper* self = Self(p);
    std::string* const targets[kHeaderCount] = {
        &self->m_strReferer, &self->m_strXForwardedFor, &self->m_strUserAgent, &self->m_strContentType,
        nullptr, &self->m_strHost, &self->m_strWebSocketKey, &self->m_strWebSocketProtocol,
    };
    for (int i = 0; i < kHeaderCount; ++i) {
        if (!self->m_bPending[i])
            continue;
        self->m_bPending[i] = false;
        if (i == 0)
            self->m_strReferer.assign(at, len < 32 ? len : 32);
        else if (i == 4)
            self->m_nContentLength = LeadingNumber(at, len);
        else if (i >= 6)
            targets[i]->append(at, len);
        else
            targets[i]->assign(at, len);
    }
    return 0;
}

int CHttpParserWrapper::OnHeadersComplete(http_parser* p)
{
    CHttpParserWrapper* self = Self(p);
    // The library does not say where the head ended; it is the first empty
    // line after the request line. Each line may end in CR LF or a bare LF,
    // and the two may be mixed; empty lines before the request line are
    // skipped by the library and so are by this count.
    size_t head = self->m_nHeadLength;
    if (self->m_pHeadStart) {
        const std::string_view buffer(self->m_pHeadStart, self->m_nHeadLength);
        bool bSeenLine = false;
        size_t nLineStart = 0;
        for (size_t i = buffer.find('\n'); i != std::string_view::npos; i = buffer.find('\n', i + 1)) {
            const size_t nLineEnd = i > nLineStart && buffer[i - 1] == '\r' ? i - 1 : i;
            if (nLineEnd > nLineStart) {
                bSeenLine = true;
            } else if (bSeenLine) {
                head = i + 1;
                break;
            }
            nLineStart = i + 1;
        }
    }
    // content_length holds ULLONG_MAX when no length was sent.
    const unsigned long long body = p->content_length == ULLONG_MAX ? 0 : p->content_length;
    const unsigned long long expected = head + body;
    self->m_nExpectedLength = expected > INT_MAX ? INT_MAX : static_cast<int>(expected);
    return 0;
}

int CHttpParserWrapper::OnBody(http_parser* p, const char* at, size_t len)
{
    Self(p)->m_strBody.append(at, len);
    return 0;
}

int CHttpParserWrapper::OnMessageComplete(http_parser* p)
{
    Self(p)->m_bComplete = true;
    // Bytes of a further request in the same buffer would otherwise be
    // appended to this record's URL and body.
    http_parser_pause(p, 1);
    return 0;
}
