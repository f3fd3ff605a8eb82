#include "net/NetLinkServer.h"

#include "net/TcpLinkHander.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace {

// The service is for pages in browsers on this machine; nothing else may
// drive it, so it listens on the loopback interface only.
constexpr in_addr_t kListenAddress = INADDR_LOOPBACK;

// Keep-alive finds peers that vanished without closing: first probe after
// 30 s of silence, then one every 8 s.
void SetLinkOptions(int s)
{
    const int on = 1;
    const int idle = 30;
    const int interval = 8;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
}

} // namespace

CNetLinkServer::CNetLinkServer() = default;

CNetLinkServer::~CNetLinkServer()
{
    // The sink may already be gone when the server is destroyed.
    m_pSink = nullptr;
    for (auto& link : m_vecLinks)
        link->DetachSink();
    Shutdown();
}

bool CNetLinkServer::Start(INetLinkEvent* pSink, int nPort, int nLinks)
{
    if (m_listenSocket != kInvalidSocket || nPort < 0 || nPort > 65535)
        return false;
    m_pSink = pSink;

    const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0)
        return false;
    const int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(kListenAddress);
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(s, SOMAXCONN) != 0 ||
        !Associate(s)) {
        close(s);
        return false;
    }
    m_listenSocket = s;

    m_vecLinks.clear();
    m_vecFreeIds.clear();
    for (int i = 0; i < nLinks; ++i) {
        m_vecLinks.push_back(std::make_unique<TcpLinkHander>(this, i));
        m_vecFreeIds.push_back(i);
    }
    return PostAccept(m_listenSocket);
}

void CNetLinkServer::Stop()
{
    Shutdown();
}

void CNetLinkServer::Shutdown()
{
    PostEmptyPacket();
    ClosePort();
    CloseAcceptSocket();
    if (m_listenSocket != kInvalidSocket) {
        close(m_listenSocket);
        m_listenSocket = kInvalidSocket;
    }
    m_vecFreeIds.clear();
    // The port no longer refers to any record, so the links can go.
    for (auto& link : m_vecLinks)
        link->Close();
    m_vecLinks.clear();
}

void CNetLinkServer::Poll()
{
    PollPort();
}

void CNetLinkServer::CloseLink(int nLinkId)
{
    TcpLinkHander* link = Link(nLinkId);
    if (!link)
        return;
    link->Close();
    if (!IsFree(nLinkId))
        m_vecFreeIds.push_back(nLinkId);
}

void CNetLinkServer::Send(int nLinkId, const char* pData, int nLen)
{
    TcpLinkHander* link = Link(nLinkId);
    if (!link || link->IsClosed() || !pData || nLen <= 0)
        return;
    link->Queue(pData, static_cast<std::size_t>(nLen));
}

unsigned CNetLinkServer::GetLinkSerial(int nLinkId) const
{
    const TcpLinkHander* link = Link(nLinkId);
    return link ? link->Serial() : 0;
}

bool CNetLinkServer::IsLinkClosed(int nLinkId) const
{
    const TcpLinkHander* link = Link(nLinkId);
    return !link || link->IsClosed();
}

int CNetLinkServer::GetListenPort() const
{
    if (m_listenSocket == kInvalidSocket)
        return 0;
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (getsockname(m_listenSocket, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

void CNetLinkServer::OnAcceptComplete(int accepted)
{
    if (accepted != kInvalidSocket) {
        if (m_vecFreeIds.empty()) {
            // Every link is busy: the peer sees its connection closed unanswered.
            close(accepted);
        } else if (!Associate(accepted)) {
            close(accepted);
        } else {
            const int id = m_vecFreeIds.front();
            m_vecFreeIds.erase(m_vecFreeIds.begin());
            SetLinkOptions(accepted);
            TcpLinkHander* link = m_vecLinks[static_cast<std::size_t>(id)].get();
            link->Attach(m_pSink, accepted, m_acceptPeer);
            if (!link->IsClosed())  // the sink may have closed it at once
                link->PostRecv();
        }
    }
    if (m_listenSocket != kInvalidSocket)
        PostAccept(m_listenSocket);
}

void CNetLinkServer::OnLinkIoFailed(IoRecord& rec)
{
    TcpLinkHander* link = rec.pOwner;
    // A completion left over from the link's earlier connection must not
    // close the connection it carries now.
    if (!link || link->IsClosed() || rec.socket != link->Socket())
        return;
    if (IsFree(link->LinkId()))
        return;
    CloseLink(link->LinkId());
}

TcpLinkHander* CNetLinkServer::Link(int nLinkId) const
{
    if (nLinkId < 0 || static_cast<std::size_t>(nLinkId) >= m_vecLinks.size())
        return nullptr;
    return m_vecLinks[static_cast<std::size_t>(nLinkId)].get();
}

bool CNetLinkServer::IsFree(int nLinkId) const
{
    return std::find(m_vecFreeIds.begin(), m_vecFreeIds.end(), nLinkId) != m_vecFreeIds.end();
}
