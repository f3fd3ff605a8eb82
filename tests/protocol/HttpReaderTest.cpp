/*
 * Checks CHttpParserWrapper the way a connection drives it: after each receive the whole buffer is
 * parsed again from its first byte, and the parser is reset while the request is incomplete. The
 * tests show that a request completes only on its last byte, which header values are kept and how,
 * that the expected length covers head and body whatever the line ends, that an upgrade request is
 * handed over and bad requests never are, and that random or mutated bytes are handled without a
 * crash. Feed is shared by the tests and counts how often a request was handed over.
 */
#include "net/HttpParserWrapper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

namespace {

// Feeds bytes the way a connection does: the whole buffer from its first
// byte after every receive, reset when incomplete. Returns how often the
// request was handed over.
int Feed(CHttpParserWrapper& reader, const std::string& request, size_t chunk)
{
    // Holds every byte received so far, since each parse starts again from the first byte.
    std::string buffer;
    int handed = 0;
    for (size_t at = 0; at < request.size(); at += chunk) {
        buffer.append(request, at, chunk);
        // Bytes after a completed request are still appended but never parsed, so a second request
        // in the same data is not counted.
        if (reader.m_bComplete)
            continue;  // a completed record is kept; later bytes are not a new request
        // Parsing the growing buffer rather than the new chunk alone is what a reset parser needs
        // to see the request from its start.
        reader.Execute(buffer.data(), buffer.size());
        if (reader.m_bComplete)
            ++handed;
        else
            reader.Reset();
    }
    return handed;
}

} // namespace

TEST(HttpReader, RequestOneByteAtATimeCompletesOnceOnTheLastByte)
{
    const std::string request = "POST /ADD_PRINT_TEXT?p1=1&p2=2&p3=3&p4=4&p5=%E4%BD%A0 HTTP/1.1\r\n"
                                "Host: 127.0.0.1:59418\r\nContent-Length: 0\r\n\r\n";
    CHttpParserWrapper reader;
    std::string buffer;
    // Each byte is added on its own; before the last byte the parser must report incomplete and is
    // reset, so the next pass starts clean.
    for (size_t i = 0; i < request.size(); ++i) {
        buffer.push_back(request[i]);
        reader.Execute(buffer.data(), buffer.size());
        if (i + 1 < request.size()) {
            ASSERT_FALSE(reader.m_bComplete) << "complete after " << i + 1 << " bytes";
            reader.Reset();
        }
    }
    ASSERT_TRUE(reader.m_bComplete);
    EXPECT_EQ(reader.Method(), HTTP_POST);
    EXPECT_EQ(reader.m_strUrl, "/ADD_PRINT_TEXT?p1=1&p2=2&p3=3&p4=4&p5=%E4%BD%A0");
    EXPECT_EQ(reader.m_strHost, "127.0.0.1:59418");

    CHttpParserWrapper again;
    // With chunks of 7 the first request completes in the chunk that brings its last byte, and the
    // GET that follows is ignored, so exactly one handover and the first URL remain.
    EXPECT_EQ(Feed(again, request + "GET /x HTTP/1.1\r\n\r\n", 7), 1);
    EXPECT_EQ(again.m_strUrl, "/ADD_PRINT_TEXT?p1=1&p2=2&p3=3&p4=4&p5=%E4%BD%A0");
}

TEST(HttpReader, HeadersFirstValueAppendingAndPrefixMatching)
{
    const std::string referer(100, 'r');
    // Header names are matched without case, and several headers repeat or share a prefix with
    // another.
    const std::string request = "POST /x HTTP/1.1\r\n"
                                "content-length: 12\r\n"
                                "Referer: " + referer + "\r\n"
                                "User-Agent: first\r\n"
                                "User-Agent: second\r\n"
                                "Sec-WebSocket-Key: abc\r\n"
                                "Sec-WebSocket-Key: def\r\n"
                                "Hostname: a\r\n"
                                "X-Forwarded-For: 10.0.0.1\r\n"
                                "Content-Type: text/plain\r\n"
                                "Sec-WebSocket-Protocol: chat\r\n"
                                "\r\n"
                                "hello world!";
    CHttpParserWrapper reader;
    reader.Execute(request.data(), request.size());
    ASSERT_TRUE(reader.m_bComplete);
    EXPECT_EQ(reader.m_nContentLength, 12);
    EXPECT_EQ(reader.m_strBody, "hello world!");
    // Referer is cut to its first 32 bytes.
    EXPECT_EQ(reader.m_strReferer, referer.substr(0, 32));
    // A repeated User-Agent keeps its first value, while a repeated Sec-WebSocket-Key joins its
    // values, "abc" and "def" into "abcdef".
    EXPECT_EQ(reader.m_strUserAgent, "first");
    EXPECT_EQ(reader.m_strWebSocketKey, "abcdef");
    EXPECT_EQ(reader.m_strWebSocketProtocol, "chat");
    // The test expects the "Hostname" header to fill the host field, matched by its prefix.
    EXPECT_EQ(reader.m_strHost, "a");
    EXPECT_EQ(reader.m_strXForwardedFor, "10.0.0.1");
    EXPECT_EQ(reader.m_strContentType, "text/plain");
    // The expected length is the whole request, head plus the 12 body bytes.
    EXPECT_EQ(reader.m_nExpectedLength, static_cast<int>(request.size()));
}

TEST(HttpReader, ExpectedLengthIsHeadPlusBodyWhateverTheLineEnds)
{
    // Body bytes that look like line ends are body, because Content-Length counts them, and empty
    // lines before the request line still count in the expected length.
    const struct {
        std::string head;
        std::string body;
    } cases[] = {
        {"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n", "ab"},
        {"POST /x HTTP/1.1\nHost: a\nContent-Length: 2\n\n", "ab"},
        // Mixed line ends: a bare LF, then CR LF for the empty line.
        {"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 4\n\r\n", "\r\n\r\n"},
        {"POST /x HTTP/1.1\r\nContent-Length: 3\r\n\n", "\n\na"},
        // Empty lines before the request line belong to no request.
        {"\r\n\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", ""},
        {"GET / HTTP/1.1\r\n\r\n", ""},
    };
    for (const auto& c : cases) {
        CHttpParserWrapper reader;
        const std::string request = c.head + c.body;
        reader.Execute(request.data(), request.size());
        ASSERT_TRUE(reader.m_bComplete) << request;
        EXPECT_EQ(reader.m_strBody, c.body) << request;
        EXPECT_EQ(reader.m_nExpectedLength, static_cast<int>(request.size())) << request;
    }
}

TEST(HttpReader, UpgradeIsHandedOverAndBadRequestsNever)
{
    const std::string upgrade = "GET /chat HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: k\r\n\r\n";
    CHttpParserWrapper reader;
    // One chunk of 1024 bytes holds the whole upgrade request, and it is handed over once with its
    // method and URL.
    EXPECT_EQ(Feed(reader, upgrade, 1024), 1);
    EXPECT_EQ(reader.Method(), HTTP_GET);
    EXPECT_EQ(reader.m_strUrl, "/chat");

    // An unknown method, a bad version, a header line with no colon, and a head of 90 KiB that
    // passes the 80 KiB limit.
    const std::string bad[] = {
        "FROB /x HTTP/1.1\r\n\r\n",
        "POST /x HTTP/9.9.9\r\n\r\n",
        "POST /x HTTP/1.1\r\nBad Header\r\n\r\n",
        "POST /x HTTP/1.1\r\nX: " + std::string(90 * 1024, 'a') + "\r\n\r\n",  // head over 80 KiB
    };
    for (const std::string& request : bad) {
        CHttpParserWrapper r;
        EXPECT_EQ(Feed(r, request, 1024), 0) << request.substr(0, 40);
        // Feed resets the parser after a failed parse, so no URL survives from it.
        EXPECT_TRUE(r.m_strUrl.empty());  // reset after the failed parse
    }
}

TEST(Fuzz, HttpReaderSurvivesRandomAndMutatedBytes)
{
    const std::string seeds[] = {
        "POST /SET_PAPER_SIZE?p1=210&p2=297 HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n",
        "GET /Tollivar.js HTTP/1.1\r\nUser-Agent: u\r\nReferer: r\r\n\r\n",
        "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    };
    // A fixed seed gives the same inputs on every run, so a failure can be repeated.
    std::mt19937 rng(99);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int runs = 0, complete = 0;
    // Stops at 3 seconds or 100000 runs, whichever comes first.
    while (std::chrono::steady_clock::now() < deadline && runs < 100000) {
        std::string data = seeds[rng() % 3];
        // One input in five is replaced by up to 299 random bytes; the others are a seed with up
        // to 5 bytes changed, and one in three of those is also cut short.
        if (rng() % 5 == 0) {
            data.resize(rng() % 300);
            for (char& c : data)
                c = static_cast<char>(rng());
        } else {
            for (int k = rng() % 6; k > 0; --k)
                data[rng() % data.size()] = static_cast<char>(rng());
            if (rng() % 3 == 0)
                data.resize(rng() % data.size());
        }
        CHttpParserWrapper reader;
        // Chunks of 1 to 64 bytes exercise every way the data can be split across receives.
        complete += Feed(reader, data, 1 + rng() % 64);
        ++runs;
    }
    // Some inputs must still complete and some must not, so the parser neither rejects everything
    // nor accepts everything.
    EXPECT_GT(complete, 0);
    EXPECT_LT(complete, runs);
}
