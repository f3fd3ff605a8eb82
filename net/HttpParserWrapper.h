#pragma once
// The request record of one connection, filled by the http_parser library.
// No decoding happens here: every field holds the bytes as received.

#include <http_parser.h>

#include <cstddef>
#include <string>

class CHttpParserWrapper {
public:
    CHttpParserWrapper();
    virtual ~CHttpParserWrapper() = default;

    CHttpParserWrapper(const CHttpParserWrapper&) = delete;
    CHttpParserWrapper& operator=(const CHttpParserWrapper&) = delete;

    void Reset();
    // Parses one request from its first byte; bytes after its end are left
    // alone. The caller tests m_bComplete afterwards and resets the reader
    // when it is not set.
    size_t Execute(const char* pData, size_t nLen);

    // http_parser's method code (HTTP_GET, HTTP_POST, ...).
    int Method() const { return static_cast<int>(m_parser.method); }

    bool m_bComplete = false;
    int m_nExpectedLength = 0;
    std::string m_strUrl;
    std::string m_strBody;
    std::string m_strReferer;
    std::string m_strXForwardedFor;
    std::string m_strUserAgent;
    std::string m_strContentType;
    int m_nContentLength = 0;
    std::string m_strHost;
    std::string m_strWebSocketKey;
    std::string m_strWebSocketProtocol;

private:
    static int OnUrl(http_parser* p, const char* at, size_t len);
    static int OnHeaderField(http_parser* p, const char* at, size_t len);
    static int OnHeaderValue(http_parser* p, const char* at, size_t len);
    static int OnHeadersComplete(http_parser* p);
    static int OnBody(http_parser* p, const char* at, size_t len);
    static int OnMessageComplete(http_parser* p);

    static constexpr int kHeaderCount = 8;

    http_parser m_parser{};
    http_parser_settings m_settings{};
    bool m_bPending[kHeaderCount] = {};
    // The buffer of the parse in progress, for finding where its head ends.
    const char* m_pHeadStart = nullptr;
    size_t m_nHeadLength = 0;
};
