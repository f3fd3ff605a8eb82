// The server over real loopback connections, pumped by the test the way the
// service's timer pumps it.

#include "net/HttpParserWrapper.h"
#include "net/NetLinkServer.h"
#include "net/TcpLinkHander.h"
#include "tests/net/LoopbackClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

using namespace looptest;

namespace {

// Copies the method, URL and body out of the parser during OnReceive, so a test can check a
// request after the callback has returned.
struct Request {
    int linkId;
    int method;
    std::string url;
    std::string body;
};

// Keeps link ids in the order the server reports them. Tests compare whole vectors, so both order
// and duplicates count: a link closed twice shows up as two entries.
class RecordingSink : public INetLinkEvent {
public:
    std::vector<int> connects;
    std::vector<int> closes;
    std::vector<Request> requests;
    // Called for every request after it is recorded, to answer it.
    std::function<void(int, CHttpParserWrapper*)> onReceive;

    void OnConnect(int nLinkId) override { connects.push_back(nLinkId); }
    void OnClose(int nLinkId) override { closes.push_back(nLinkId); }
    // The request is recorded before onReceive runs. A test whose callback sends, or even closes
    // the link, still finds the request in the list.
    void OnReceive(int nLinkId, CHttpParserWrapper* pRequest) override
    {
        requests.push_back({nLinkId, pRequest->Method(), pRequest->m_strUrl, pRequest->m_strBody});
        if (onReceive)
            onReceive(nLinkId, pRequest);
    }
};

// The sink is declared before the server, so members are destroyed in reverse order and the server
// goes first. The sink it was started with outlives it.
class NetLinkServerTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, and the real one is read back with GetListenPort.
    // The pool size nLinks caps how many connections get an id.
    void StartServer(int nLinks)
    {
        ASSERT_TRUE(server.Start(&sink, 0, nLinks));
        port = server.GetListenPort();
        ASSERT_GT(port, 0);
    }

    // Connects and waits until the server has attached the connection.
    std::unique_ptr<Client> ConnectAttached()
    {
        // Counting from the current size means the helper waits for exactly one new OnConnect,
        // even after many earlier connections.
        const size_t before = sink.connects.size();
        auto c = std::make_unique<Client>(port);
        EXPECT_TRUE(c->Ok());
        EXPECT_TRUE(PumpUntil(server, [&] { return sink.connects.size() > before; }));
        return c;
    }

    RecordingSink sink;
    CNetLinkServer server;
    int port = 0;
};

// A complete GET with no body. The blank line ends the head, so one receive of it is one whole
// request.
const std::string kGet = "GET /Tollivar.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Ids 0, 1, 2 go out first. After id 0 is freed, 254 more connections take 3..255 and only then 0
// again, so connects holds 257 entries: 0..255, then 0.
TEST_F(NetLinkServerTest, HandsOutIdsInOrderAndReusesAFreedIdOnlyAfterAllOthers)
{
    StartServer(256);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(ConnectAttached());
    EXPECT_EQ(sink.connects, (std::vector<int>{0, 1, 2}));

    clients[0]->Close();
    ASSERT_TRUE(PumpUntil(server, [&] { return sink.closes.size() == 1; }));
    EXPECT_EQ(sink.closes[0], 0);
    EXPECT_TRUE(server.IsLinkClosed(0));
    EXPECT_FALSE(server.IsLinkClosed(1));

    // The loop adds 254 clients (3 through 256), which is one more than the 253 ids still unused
    // after the first three.
    for (int i = 3; i <= 256; ++i)
        clients.push_back(ConnectAttached());
    std::vector<int> expected(256);
    std::iota(expected.begin(), expected.end(), 0);
    expected.push_back(0);
    EXPECT_EQ(sink.connects, expected);

    // The serial tells the two connections of link 0 apart.
    EXPECT_EQ(server.GetLinkSerial(0), 2u);
    EXPECT_EQ(server.GetLinkSerial(1), 1u);
    EXPECT_EQ(server.GetLinkSerial(255), 1u);
    EXPECT_EQ(server.GetLinkSerial(256), 0u);
}

// With all 256 ids in use, a further TCP connect still succeeds, but the server closes it without
// sending bytes or calling OnConnect.
TEST_F(NetLinkServerTest, ConnectionBeyondThePoolIsClosedWhileTheOthersKeepWorking)
{
    StartServer(256);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 256; ++i)
        clients.push_back(ConnectAttached());

    Client extra(port);
    ASSERT_TRUE(extra.Ok());
    const ReadResult refused = ReadWhilePumping(server, extra, 1, 5000);
    EXPECT_TRUE(refused.closed);
    EXPECT_TRUE(refused.bytes.empty());
    EXPECT_EQ(sink.connects.size(), 256u);

    // Each answer names the link id. Ids were handed out in connect order, so client i must read
    // "answer i".
    sink.onReceive = [&](int id, CHttpParserWrapper*) {
        const std::string answer = "answer " + std::to_string(id);
        server.Send(id, answer.data(), static_cast<int>(answer.size()));
    };
    for (auto& c : clients)
        ASSERT_TRUE(c->SendAll(kGet));
    // All 256 requests are sent before any answer is read. Reading in client order then also
    // checks that no answer went to another link.
    ASSERT_TRUE(PumpUntil(server, [&] { return sink.requests.size() == 256; }));
    for (int i = 0; i < 256; ++i) {
        const std::string expected = "answer " + std::to_string(i);
        EXPECT_EQ(ReadWhilePumping(server, *clients[static_cast<size_t>(i)], expected.size()).bytes, expected);
    }
}

TEST_F(NetLinkServerTest, RequestSplitOverReceivesIsHandedOverOnceWhenComplete)
{
    // Content-Length 0 makes the head's final blank line the end of the request. Only the last
    // piece may complete it.
    const std::string request = "POST /SET_PAPER_SIZE?p1=210&p2=297 HTTP/1.1\r\nHost: 127.0.0.1:59418\r\n"
                                "Content-Length: 0\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<size_t> cuts;  // where the request is cut between receives
    };
    // Holds request.size() - 1 cuts at 1, 2, ..., so every byte arrives in a send of its own.
    std::vector<size_t> everyByte(request.size() - 1);
    std::iota(everyByte.begin(), everyByte.end(), 1);
    const std::vector<Case> cases = {
        {"three receives", {10, 50}},
        {"one byte per receive", everyByte},
    };

    StartServer(4);
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        sink.requests.clear();
        auto client = ConnectAttached();
        size_t from = 0;
        // The request's length is added as the final end. With cuts {10, 50} the pieces are bytes
        // [0,10), [10,50) and [50, size).
        std::vector<size_t> ends = tc.cuts;
        ends.push_back(request.size());
        for (size_t end : ends) {
            ASSERT_TRUE(client->SendAll(request.substr(from, end - from)));
            from = end;
            // Loopback delivers at once; a few milliseconds of pumping take
            // the piece in as a receive of its own.
            PumpFor(server, 3);
            if (end < request.size()) {
                ASSERT_TRUE(sink.requests.empty()) << "handed over after " << end << " bytes";
            }
        }
        ASSERT_TRUE(PumpUntil(server, [&] { return !sink.requests.empty(); }));
        // Extra pumping after the first hand-over gives a second, duplicate hand-over the chance
        // to show up before the count is checked.
        PumpFor(server, 20);
        ASSERT_EQ(sink.requests.size(), 1u);
        EXPECT_EQ(sink.requests[0].method, HTTP_POST);
        EXPECT_EQ(sink.requests[0].url, "/SET_PAPER_SIZE?p1=210&p2=297");
    }
}

TEST_F(NetLinkServerTest, AnswersQueuedOnOneLinkArriveInOrder)
{
    StartServer(4);
    // Larger than the socket buffers, so the first send completes in parts
    // while the later answers wait behind it.
    std::string big(6 << 20, '\0');
    // A cycle of 23 letters makes lost, repeated or reordered chunks visible when the bytes are
    // compared.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 23);
    const std::string second = "second answer";
    const std::string third = "third answer";

    sink.onReceive = [&](int id, CHttpParserWrapper*) {
        server.Send(id, big.data(), static_cast<int>(big.size()));
        server.Send(id, second.data(), static_cast<int>(second.size()));
    };
    auto client = ConnectAttached();
    ASSERT_TRUE(client->SendAll(kGet));
    ASSERT_TRUE(PumpUntil(server, [&] { return sink.requests.size() == 1; }));

    // Reads at least 100000 bytes, stopping well short of all of big. Then the third answer is
    // queued while part of the first is still unread.
    ReadResult r = ReadWhilePumping(server, *client, 100000);
    ASSERT_FALSE(r.closed);
    ASSERT_LT(r.bytes.size(), big.size());
    server.Send(sink.requests[0].linkId, third.data(), static_cast<int>(third.size()));

    const size_t total = big.size() + second.size() + third.size();
    // The 20 s timeout leaves time to pump over 6 MiB through the loopback socket.
    ReadResult rest = ReadWhilePumping(server, *client, total - r.bytes.size(), 20000);
    ASSERT_FALSE(rest.closed);
    ASSERT_EQ(r.bytes.size() + rest.bytes.size(), total);
    // The concatenation proves the three answers came in the order they were queued, each one
    // whole.
    EXPECT_TRUE(r.bytes + rest.bytes == big + second + third);
}

TEST_F(NetLinkServerTest, PeerThatGoesAwayFreesItsLinkOnce)
{
    struct Case {
        const char* name;
        bool reset;
        bool answerOutstanding;  // a large answer is still being sent when the peer goes
    };
    const Case cases[] = {
        {"orderly close", false, false},
        {"reset", true, false},
        {"reset during a send", true, true},
    };
    // Each case gets its own server with a pool of two. The pool-full check at the end then needs
    // only three new connections.
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        RecordingSink localSink;
        CNetLinkServer local;
        ASSERT_TRUE(local.Start(&localSink, 0, 2));
        const int localPort = local.GetListenPort();
        // Eight MiB is more than the socket buffers hold, so in the third case the send is still
        // pending when the peer resets.
        const std::string big(8 << 20, 'x');
        localSink.onReceive = [&](int id, CHttpParserWrapper*) {
            if (tc.answerOutstanding)
                local.Send(id, big.data(), static_cast<int>(big.size()));
        };

        auto a = std::make_unique<Client>(localPort);
        ASSERT_TRUE(PumpUntil(local, [&] { return localSink.connects.size() == 1; }));
        ASSERT_TRUE(a->SendAll(kGet));
        ASSERT_TRUE(PumpUntil(local, [&] { return localSink.requests.size() == 1; }));
        // Twenty milliseconds of pumping let the outstanding answer start before the peer goes
        // away.
        PumpFor(local, 20);
        if (tc.reset)
            a->Reset();
        else
            a->Close();
        ASSERT_TRUE(PumpUntil(local, [&] { return localSink.closes.size() == 1; }));
        // Further pumping after the first OnClose would reveal a second OnClose for the same link.
        PumpFor(local, 50);
        EXPECT_EQ(localSink.closes, std::vector<int>{0});
        EXPECT_TRUE(local.IsLinkClosed(0));

        // Link 0 went to the back of the free list exactly once: the next two
        // connections get 1 and 0, and a third finds the pool full.
        Client b(localPort), c(localPort), d(localPort);
        ASSERT_TRUE(PumpUntil(local, [&] { return localSink.connects.size() == 3; }));
        // The first 0 is connection a. Then b gets 1, and c gets 0 again because 0 was freed.
        // Connection d gets no id.
        EXPECT_EQ(localSink.connects, (std::vector<int>{0, 1, 0}));
        EXPECT_TRUE(ReadWhilePumping(local, d, 1).closed);
        EXPECT_EQ(localSink.connects.size(), 3u);
    }
}

TEST_F(NetLinkServerTest, MalformedRequestsGetNoAnswerAndLeaveOthersServed)
{
    // Covers an unknown method, a bad version, a header line with no colon, a non-numeric
    // Content-Length, binary bytes and blank lines alone.
    const std::string malformed[] = {
        "BREW /pot HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET / HTTP/x.1\r\n\r\n",
        "GET / HTTP/1.1\r\nthis header has no colon\r\n\r\n",
        "GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
        std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
        "\r\n\r\n\r\n",
    };
    StartServer(8);
    sink.onReceive = [&](int id, CHttpParserWrapper*) { server.Send(id, "ok", 2); };

    for (const std::string& bytes : malformed) {
        SCOPED_TRACE(bytes);
        auto bad = ConnectAttached();
        const int id = sink.connects.back();
        ASSERT_TRUE(bad->SendAll(bytes));
        // The 100 ms window is where an answer or a close would appear. The test expects neither:
        // the link stays open and silent.
        const ReadResult r = ReadWhilePumping(server, *bad, 1, 100);
        EXPECT_TRUE(r.bytes.empty());
        EXPECT_FALSE(r.closed);
        EXPECT_TRUE(sink.requests.empty());
        EXPECT_FALSE(server.IsLinkClosed(id));

        auto good = ConnectAttached();
        ASSERT_TRUE(good->SendAll(kGet));
        EXPECT_EQ(ReadWhilePumping(server, *good, 2).bytes, "ok");
        ASSERT_EQ(sink.requests.size(), 1u);
        sink.requests.clear();

        // Both links are closed and the bad link's close is awaited before the next case. Six
        // cases of two links each would overrun a pool of eight otherwise.
        bad->Close();
        good->Close();
        ASSERT_TRUE(PumpUntil(server, [&] { return server.IsLinkClosed(id); }));
    }
}

TEST_F(NetLinkServerTest, RequestBeyondOneMebibyteIsDroppedUnanswered)
{
    // The cap is read from the handler itself, and the assertion pins it to 1 MiB.
    const size_t kCap = TcpLinkHander::kMaxRequestBytes;
    ASSERT_EQ(kCap, 1u << 20);
    // A POST whose head and body together are exactly total bytes long.
    auto requestOf = [](size_t total) {
        std::string head;
        for (size_t body = total;;) {
            head = "POST /PRINT_INIT HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body) +
                   "\r\n\r\n";
            if (head.size() + body == total)
                return head + std::string(body, 'b');
            body = total - head.size();
        }
    };
    StartServer(4);
    sink.onReceive = [&](int id, CHttpParserWrapper*) { server.Send(id, "ok", 2); };

    {
        SCOPED_TRACE("exactly at the cap");
        auto client = ConnectAttached();
        ASSERT_TRUE(SendWhilePumping(server, *client, requestOf(kCap)));
        EXPECT_EQ(ReadWhilePumping(server, *client, 2, 30000).bytes, "ok");
        ASSERT_EQ(sink.requests.size(), 1u);
        // The body is what follows the head's blank line: the total minus the head up to and
        // including the final CRLF CRLF.
        EXPECT_EQ(sink.requests[0].body.size(), kCap - (requestOf(kCap).find("\r\n\r\n") + 4));
    }
    // The client went out of scope at the end of the block, and its close must be reported before
    // the counters are reset.
    ASSERT_TRUE(PumpUntil(server, [&] { return sink.closes.size() == 1; }));
    sink.requests.clear();
    sink.closes.clear();
    {
        SCOPED_TRACE("one byte over");
        auto client = ConnectAttached();
        const int id = sink.connects.back();
        // The result is ignored because the server may close while the bytes are still being sent.
        SendWhilePumping(server, *client, requestOf(kCap + 1));
        const ReadResult r = ReadWhilePumping(server, *client, 1, 30000);
        EXPECT_TRUE(r.closed);
        EXPECT_TRUE(r.bytes.empty());
        EXPECT_TRUE(sink.requests.empty());
        EXPECT_EQ(sink.closes, std::vector<int>{id});
        EXPECT_TRUE(server.IsLinkClosed(id));
    }
    {
        SCOPED_TRACE("a head that never ends");
        auto client = ConnectAttached();
        const int id = sink.connects.back();
        // Filler header lines without a blank line never finish the head. They keep coming until
        // the head is over 4 KiB past the cap.
        std::string endless = "GET / HTTP/1.1\r\n";
        while (endless.size() <= kCap + 4096)
            endless += "X-Filler: 0123456789abcdef0123456789abcdef\r\n";
        SendWhilePumping(server, *client, endless);
        EXPECT_TRUE(ReadWhilePumping(server, *client, 1, 30000).closed);
        EXPECT_TRUE(server.IsLinkClosed(id));
        EXPECT_TRUE(sink.requests.empty());
    }
}

TEST_F(NetLinkServerTest, OnlyTheFirstRequestOfAConnectionIsServedAndItStaysIntact)
{
    // Each request carries a body that is checked afterwards. The first body, "abc", must arrive
    // unchanged when the second request's bytes follow it.
    const std::string first = "POST /PRINT_INIT HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc";
    const std::string second = "POST /NEW_PAGE?p1=2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nxy";
    struct Case {
        const char* name;
        bool sameReceive;  // the second request arrives together with the first
    };
    const Case cases[] = {
        {"second request in a later receive", false},
        {"both requests in one receive", true},
    };
    StartServer(4);
    sink.onReceive = [&](int id, CHttpParserWrapper*) { server.Send(id, "ok", 2); };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        sink.requests.clear();
        auto client = ConnectAttached();
        if (tc.sameReceive) {
            ASSERT_TRUE(client->SendAll(first + second));
            EXPECT_EQ(ReadWhilePumping(server, *client, 2).bytes, "ok");
        } else {
            ASSERT_TRUE(client->SendAll(first));
            EXPECT_EQ(ReadWhilePumping(server, *client, 2).bytes, "ok");
            ASSERT_TRUE(client->SendAll(second));
        }
        // A 100 ms read must stay empty: the second request gets no answer on the same connection.
        const ReadResult r = ReadWhilePumping(server, *client, 1, 100);
        EXPECT_TRUE(r.bytes.empty());
        ASSERT_EQ(sink.requests.size(), 1u);
        EXPECT_EQ(sink.requests[0].url, "/PRINT_INIT");
        EXPECT_EQ(sink.requests[0].body, "abc");
    }
}

TEST_F(NetLinkServerTest, SinkMayCloseTheLinkWhileItsAnswerIsBeingSent)
{
    StartServer(2);
    const std::string big(8 << 20, 'y');
    // The link is closed right after a large answer is queued, inside the callback that is
    // handling the request.
    sink.onReceive = [&](int id, CHttpParserWrapper*) {
        server.Send(id, big.data(), static_cast<int>(big.size()));
        server.CloseLink(id);
        server.Send(id, "late", 4);  // dropped: the link has no connection
    };
    auto client = ConnectAttached();
    ASSERT_TRUE(client->SendAll(kGet));
    // Reading stops at the close, before all of big plus "late" could arrive.
    EXPECT_TRUE(ReadWhilePumping(server, *client, big.size() + 4).closed);
    PumpFor(server, 20);
    EXPECT_EQ(sink.closes, std::vector<int>{0});

    // Closing twice lists the id once: 1 then 0 come next, then the pool is full.
    server.CloseLink(0);
    Client b(port), c(port), d(port);
    ASSERT_TRUE(PumpUntil(server, [&] { return sink.connects.size() == 3; }));
    EXPECT_EQ(sink.connects, (std::vector<int>{0, 1, 0}));
    EXPECT_TRUE(ReadWhilePumping(server, d, 1).closed);
}

TEST_F(NetLinkServerTest, StopClosesEveryConnectionAndTheServerStaysStopped)
{
    StartServer(4);
    auto a = ConnectAttached();
    auto b = ConnectAttached();
    // Leaves link a with half a request, so Stop must also close a link that is partway through
    // parsing.
    ASSERT_TRUE(a->SendAll("GET /x HTTP/1.1\r\n"));  // a request still incomplete
    PumpFor(server, 10);

    server.Stop();
    std::vector<int> closes = sink.closes;
    // Sorted because Stop's closing order is not part of what is checked.
    std::sort(closes.begin(), closes.end());
    EXPECT_EQ(closes, (std::vector<int>{0, 1}));
    // Polls after Stop must not report any further closes.
    for (int i = 0; i < 10; ++i)
        server.Poll();
    EXPECT_EQ(sink.closes.size(), 2u);

    char byte;
    // A zero-byte recv is end of file: the server closed its end of the connection.
    EXPECT_EQ(recv(a->Fd(), &byte, 1, 0), 0);
    EXPECT_EQ(server.GetListenPort(), 0);
    EXPECT_FALSE(server.Start(&sink, 0, 4));
    server.Send(0, "x", 1);  // ignored
    EXPECT_TRUE(server.IsLinkClosed(0));
}

TEST_F(NetLinkServerTest, StartFailsOnAPortInUse)
{
    StartServer(1);
    RecordingSink other;
    CNetLinkServer second;
    // The first server still holds the port, so a second server cannot listen on it and reports no
    // port.
    EXPECT_FALSE(second.Start(&other, port, 1));
    EXPECT_EQ(second.GetListenPort(), 0);
}

TEST_F(NetLinkServerTest, EachPollHandlesOneEventAtMost)
{
    StartServer(8);
    auto a = ConnectAttached();
    auto b = ConnectAttached();
    // Three connections waiting at once are taken one per Poll.
    Client c(port), d(port), e(port);
    // The sleep lets all three connections queue before the first Poll, so each Poll in the loop
    // must add exactly one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (size_t expected = 3; expected <= 5; ++expected) {
        server.Poll();
        EXPECT_EQ(sink.connects.size(), expected);
    }

    // Two requests that both arrived before the next Poll are handed over one
    // per Poll.
    ASSERT_TRUE(a->SendAll(kGet));
    ASSERT_TRUE(b->SendAll(kGet));
    // Both requests are complete before the Poll, yet only one is handed over per call.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.Poll();
    EXPECT_EQ(sink.requests.size(), 1u);
    server.Poll();
    EXPECT_EQ(sink.requests.size(), 2u);
}

// The server's end of the client's connection, found among this process's fds.
int ServerSideOf(const Client& client, int serverPort)
{
    // The client's own local port is what the server side sees as its peer port.
    sockaddr_in mine{};
    socklen_t len = sizeof(mine);
    getsockname(client.Fd(), reinterpret_cast<sockaddr*>(&mine), &len);
    // Scans the first 4096 descriptors. Only connected sockets pass both getsockname and
    // getpeername. Both ports are compared in network byte order, so the peer check needs no
    // conversion. Returns -1 when nothing matches.
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in local{}, peer{};
        socklen_t l1 = sizeof(local), l2 = sizeof(peer);
        if (fd == client.Fd() || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l1) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &l2) != 0)
            continue;
        if (local.sin_family == AF_INET && ntohs(local.sin_port) == serverPort && peer.sin_port == mine.sin_port)
            return fd;
    }
    return -1;
}

TEST_F(NetLinkServerTest, AcceptedConnectionsSendAtOnceAndProbeIdlePeers)
{
    StartServer(2);
    auto client = ConnectAttached();
    // The server runs in this process, so its accepted socket can be found here and queried
    // directly.
    const int fd = ServerSideOf(*client, port);
    ASSERT_GE(fd, 0);
    struct Option {
        const char* name;
        int level;
        int option;
        int expected;
    };
    // Expects no-delay on, keep-alive on, 30 s of idle time before the first probe, and 8 s
    // between probes.
    const Option options[] = {
        {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, 1},
        {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
        {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 30},
        {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 8},
    };
    for (const Option& o : options) {
        int value = -1;
        socklen_t len = sizeof(value);
        ASSERT_EQ(getsockopt(fd, o.level, o.option, &value, &len), 0) << o.name;
        EXPECT_EQ(value, o.expected) << o.name;
    }
}

TEST_F(NetLinkServerTest, PollOnAQuietServerChangesNothing)
{
    StartServer(2);
    // A thousand Polls with no client must neither invent events nor break the server. A
    // connection afterwards still gets id 0.
    for (int i = 0; i < 1000; ++i)
        server.Poll();
    EXPECT_TRUE(sink.connects.empty());
    EXPECT_TRUE(sink.closes.empty());
    EXPECT_TRUE(server.IsLinkClosed(0));
    EXPECT_TRUE(ConnectAttached() != nullptr);
    EXPECT_EQ(sink.connects, std::vector<int>{0});
}

} // namespace
