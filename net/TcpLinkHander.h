#pragma once
// One slot of the server's pool: the connection attached to it, its receive
// and send operations and the request read from it.

#include "net/HttpParserWrapper.h"
#include "net/IoCompletionPort.h"

#include <netinet/in.h>

#include <cstddef>
#include <string>

class CNetLinkServer;
class INetLinkEvent;

class TcpLinkHander {
public:
    // Bytes a request may accumulate before its connection is dropped
    // unanswered; every real request of the protocol is far smaller.
    static constexpr std::size_t kMaxRequestBytes = 1 << 20;
    static constexpr std::size_t kRecvSize = 1024;

    TcpLinkHander(CNetLinkServer* pServer, int nLinkId);
    virtual ~TcpLinkHander();

    TcpLinkHander(const TcpLinkHander&) = delete;
    TcpLinkHander& operator=(const TcpLinkHander&) = delete;

    void Attach(INetLinkEvent* pSink, int socket, const sockaddr_in& peer);
    bool PostRecv();
    bool PostSend();
    // Appends to the send queue; bytes already handed to a send stay put.
    void Queue(const char* pData, std::size_t nLen);
    void OnRecvComplete(int nBytes);
    void OnSendComplete(int nBytes);
    void Close();
    // Stops events from reaching the sink, for a server going away after it.
    void DetachSink() { m_pSink = nullptr; }

    bool IsClosed() const { return m_socket == kInvalidSocket; }
    int LinkId() const { return m_nLinkId; }
    int Socket() const { return m_socket; }
    unsigned Serial() const { return m_nSerial; }

private:
    CNetLinkServer* m_pServer;
    int m_nLinkId;
    int m_socket = kInvalidSocket;
    INetLinkEvent* m_pSink = nullptr;
    sockaddr_in m_addrPeer{};
    char m_recvBuf[kRecvSize];
    IoRecord m_ioRecv;
    IoRecord m_ioSend;
    bool m_bSending = false;     // m_ioSend is outstanding over m_strSend
    std::string m_strRecv;       // every byte of the request so far
    std::string m_strSend;       // the bytes of the outstanding send, never moved while it runs
    std::string m_strSendNext;   // queued behind it
    CHttpParserWrapper m_reader;
    unsigned m_nSerial = 0;      // connections attached so far
};
