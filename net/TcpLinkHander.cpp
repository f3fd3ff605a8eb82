#include "net/TcpLinkHander.h"

#include "net/NetLink.h"
#include "net/NetLinkServer.h"

#include <unistd.h>

#include <cstring>

TcpLinkHander::TcpLinkHander(CNetLinkServer* pServer, int nLinkId)
    : m_pServer(pServer), m_nLinkId(nLinkId)
{
    std::memset(m_recvBuf, 0, sizeof(m_recvBuf));
}

TcpLinkHander::~TcpLinkHander()
{
    Close();
}

void TcpLinkHander::Attach(INetLinkEvent* pSink, int socket, const sockaddr_in& peer)
{
    m_socket = socket;
    m_pSink = pSink;
    m_addrPeer = peer;
    m_strSend.clear();
    m_strSendNext.clear();
    m_strRecv.clear();
    m_bSending = false;
    m_reader.Reset();
    ++m_nSerial;
    if (m_pSink)
        m_pSink->OnConnect(m_nLinkId);
}

bool TcpLinkHander::PostRecv()
{
    m_ioRecv = IoRecord{};
    std::memset(m_recvBuf, 0, sizeof(m_recvBuf));
    m_ioRecv.pOwner = this;
    m_ioRecv.socket = m_socket;
    m_ioRecv.opType = IO_RECV;
    m_ioRecv.pBuf = m_recvBuf;
    m_ioRecv.nLen = sizeof(m_recvBuf);
    if (!m_pServer->PostIo(m_ioRecv)) {
        m_pServer->CloseLink(m_nLinkId);
        return false;
    }
    return true;
}

bool TcpLinkHander::PostSend()
{
    if (m_strSend.empty())
        return false;
    m_ioSend = IoRecord{};
    m_ioSend.pOwner = this;
    m_ioSend.socket = m_socket;
    m_ioSend.opType = IO_SEND;
    m_ioSend.pBuf = m_strSend.data();
    m_ioSend.nLen = m_strSend.size();
    if (!m_pServer->PostIo(m_ioSend)) {
        m_pServer->CloseLink(m_nLinkId);
        return false;
    }
    m_bSending = true;
    return true;
}

void TcpLinkHander::Queue(const char* pData, std::size_t nLen)
{
    if (m_bSending) {
        m_strSendNext.append(pData, nLen);
        return;
    }
    m_strSend.append(pData, nLen);
    PostSend();
}

void TcpLinkHander::OnRecvComplete(int nBytes)
{
    // Once a request has been handed over, the connection is expected to
    // close; whatever else it sends is not served.
    if (m_reader.m_bComplete) {
        PostRecv();
        return;
    }
    if (m_strRecv.size() + static_cast<std::size_t>(nBytes) > kMaxRequestBytes) {
        m_pServer->CloseLink(m_nLinkId);
        return;
    }
    m_strRecv.append(m_recvBuf, static_cast<std::size_t>(nBytes));

    // The parse always starts at the request's first byte, so every field
    // reaches the reader in one piece however the bytes were split.
    m_reader.Execute(m_strRecv.data(), m_strRecv.size());
    if (m_reader.m_bComplete) {
        if (m_pSink)
            m_pSink->OnReceive(m_nLinkId, &m_reader);
        if (IsClosed())  // the sink closed the link
            return;
    } else {
        m_reader.Reset();
    }
    PostRecv();
}

void TcpLinkHander::OnSendComplete(int nBytes)
{
    m_bSending = false;
    if (static_cast<std::size_t>(nBytes) <= m_strSend.size())
        m_strSend.erase(0, static_cast<std::size_t>(nBytes));
    m_strSend += m_strSendNext;
    m_strSendNext.clear();
    PostSend();
}

void TcpLinkHander::Close()
{
    const bool wasOpen = m_socket != kInvalidSocket;
    if (wasOpen) {
        // Nothing may complete into this link's records once the socket is gone.
        m_pServer->CancelIo(m_ioRecv);
        m_pServer->CancelIo(m_ioSend);
        m_pServer->Dissociate(m_socket);
        close(m_socket);
        m_socket = kInvalidSocket;
    }
    m_bSending = false;
    // Swapped out rather than cleared, so that a large request or answer
    // does not keep its memory with the idle link.
    std::string().swap(m_strSend);
    std::string().swap(m_strSendNext);
    std::string().swap(m_strRecv);
    m_reader.Reset();
    if (wasOpen && m_pSink)
        m_pSink->OnClose(m_nLinkId);
}
