/*
 * Turns epoll readiness into completions. Each associated socket has a Watch with at most one
 * pending accept or receive (pIn) and one pending send (pOut), and Rearm keeps the epoll interest
 * mask matched to the filled slots. PollPort harvests without waiting only when the queue is
 * empty, lets CarryOut make the pending system call and queue its result, then pops one completion
 * and routes it. Callbacks run only from PollPort, never inside Harvest, so the watch map does not
 * change while Harvest walks it.
 */
#include "net/IoCompletionPort.h"

#include "net/TcpLinkHander.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

CIOCompletionPort::CIOCompletionPort()
{
    // A failed create leaves m_hPort negative, so every later Associate fails and PollPort never
    // harvests.
    m_hPort = epoll_create1(EPOLL_CLOEXEC);
    m_ioAccept.opType = IO_ACCEPT;
}

CIOCompletionPort::~CIOCompletionPort()
{
    PostEmptyPacket();
    ClosePort();
    CloseAcceptSocket();
}

bool CIOCompletionPort::Associate(int socket)
{
    if (m_hPort < 0 || socket < 0)
        return false;
    // The socket starts with an empty interest mask, matching the new Watch's nEvents of 0. Adding
    // the same socket twice fails in epoll_ctl and leaves its existing watch untouched.
    epoll_event ev{};
    ev.data.fd = socket;
    if (epoll_ctl(m_hPort, EPOLL_CTL_ADD, socket, &ev) != 0)
        return false;
    m_watches[socket] = Watch{};
    return true;
}

void CIOCompletionPort::Dissociate(int socket)
{
    auto it = m_watches.find(socket);
    if (it == m_watches.end())
        return;
    if (m_hPort >= 0)
        epoll_ctl(m_hPort, EPOLL_CTL_DEL, socket, nullptr);
    m_watches.erase(it);
}

bool CIOCompletionPort::PostAccept(int listenSocket)
{
    auto it = m_watches.find(listenSocket);
    // Only one accept may wait per listening socket; the shared m_ioAccept is reused, so the
    // previous result's socket is cleared first.
    if (it == m_watches.end() || it->second.pIn)
        return false;
    m_ioAccept.socket = kInvalidSocket;
    m_ioAccept.opType = IO_ACCEPT;
    it->second.pIn = &m_ioAccept;
    // If epoll refuses the new mask the slot is emptied again, so a failed post leaves nothing
    // waiting.
    if (!Rearm(listenSocket, it->second)) {
        it->second.pIn = nullptr;
        return false;
    }
    return true;
}

bool CIOCompletionPort::PostIo(IoRecord& rec)
{
    auto it = m_watches.find(rec.socket);
    if (it == m_watches.end())
        return false;
    // Sends take the out slot and everything else the in slot; accept records are refused here, so
    // only PostAccept puts them in the in slot.
    IoRecord*& slot = rec.opType == IO_SEND ? it->second.pOut : it->second.pIn;
    if (slot || (rec.opType != IO_RECV && rec.opType != IO_SEND))
        return false;
    slot = &rec;
    if (!Rearm(rec.socket, it->second)) {
        slot = nullptr;
        return false;
    }
    return true;
}

void CIOCompletionPort::CancelIo(IoRecord& rec)
{
    for (auto& [socket, watch] : m_watches) {
        if (watch.pIn != &rec && watch.pOut != &rec)
            continue;
        if (watch.pIn == &rec)
            watch.pIn = nullptr;
        if (watch.pOut == &rec)
            watch.pOut = nullptr;
        Rearm(socket, watch);
        break;
    }
    std::erase_if(m_queue, [&rec](const Completion& c) { return c.pRecord == &rec; });
}

void CIOCompletionPort::PollPort()
{
    if (m_queue.empty() && m_hPort >= 0)
        Harvest();
    if (m_queue.empty())
        return;
    const Completion c = m_queue.front();
    m_queue.pop_front();
    if (!c.pRecord)
        return;

    IoRecord& rec = *c.pRecord;
    // CarryOut maps both a closed peer and a failed call to 0 bytes. An accept always completes
    // with 0, and that is not a failure.
    if (c.nBytes == 0 && (rec.opType == IO_RECV || rec.opType == IO_SEND)) {
        OnLinkIoFailed(rec);
        return;
    }
    switch (rec.opType) {
    case IO_ACCEPT: {
        // The server takes the socket over from here on.
        const int accepted = m_acceptSocket;
        m_acceptSocket = kInvalidSocket;
        OnAcceptComplete(accepted);
        break;
    }
    case IO_RECV:
        rec.pOwner->OnRecvComplete(c.nBytes);
        break;
    case IO_SEND:
        rec.pOwner->OnSendComplete(c.nBytes);
        break;
    default:
        break;
    }
}

void CIOCompletionPort::PostEmptyPacket()
{
    m_queue.push_back(Completion{nullptr, 0});
}

void CIOCompletionPort::ClosePort()
{
    if (m_hPort >= 0) {
        close(m_hPort);
        m_hPort = -1;
    }
    // The records' owners go away next; nothing may refer to them.
    m_watches.clear();
    // Empty packets stay queued; only completions that point at records are dropped.
    std::erase_if(m_queue, [](const Completion& c) { return c.pRecord != nullptr; });
}

void CIOCompletionPort::CloseAcceptSocket()
{
    if (m_acceptSocket != kInvalidSocket) {
        close(m_acceptSocket);
        m_acceptSocket = kInvalidSocket;
    }
}

// Gathers whatever is ready and carries out the operations waiting on it.
// Called only when the queue is empty, so completions keep their order.
void CIOCompletionPort::Harvest()
{
    epoll_event events[64];
    // A timeout of 0 returns at once. Without EPOLLET the sockets are level-triggered, so any
    // beyond the 64 handled here are still ready at the next harvest.
    const int n = epoll_wait(m_hPort, events, 64, 0);
    for (int i = 0; i < n; ++i) {
        const int socket = events[i].data.fd;
        auto it = m_watches.find(socket);
        if (it == m_watches.end())
            continue;
        Watch& w = it->second;
        const std::uint32_t ev = events[i].events;
        // EPOLLERR and EPOLLHUP also trigger the pending call, so its failure becomes a
        // completion.
        if (w.pIn && (ev & (EPOLLIN | EPOLLERR | EPOLLHUP))) {
            if (CarryOut(*w.pIn, socket))
                w.pIn = nullptr;
        }
        if (w.pOut && (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
            if (CarryOut(*w.pOut, socket))
                w.pOut = nullptr;
        }
        Rearm(socket, w);
    }
}

bool CIOCompletionPort::Rearm(int socket, Watch& watch)
{
    // With a receive pending and a send just finished, wanted is EPOLLIN; if nEvents was
    // EPOLLIN|EPOLLOUT, one EPOLL_CTL_MOD drops EPOLLOUT.
    const std::uint32_t wanted = (watch.pIn ? EPOLLIN : 0u) | (watch.pOut ? EPOLLOUT : 0u);
    if (wanted == watch.nEvents)
        return true;
    if (m_hPort < 0)
        return false;
    epoll_event ev{};
    ev.events = wanted;
    ev.data.fd = socket;
    if (epoll_ctl(m_hPort, EPOLL_CTL_MOD, socket, &ev) != 0)
        return false;
    watch.nEvents = wanted;
    return true;
}

bool CIOCompletionPort::CarryOut(IoRecord& rec, int socket)
{
    auto wouldBlock = [] { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; };
    switch (rec.opType) {
    case IO_ACCEPT: {
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        const int s = accept4(socket, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // These errors mean no connection can be taken now, so the accept stays pending; any other
        // error completes with kInvalidSocket.
        if (s < 0 && (wouldBlock() || errno == ECONNABORTED || errno == EPROTO))
            return false;
        // A failed accept still completes, so that the next one is posted.
        CloseAcceptSocket();
        m_acceptSocket = s < 0 ? kInvalidSocket : s;
        m_acceptPeer = peer;
        rec.socket = m_acceptSocket;
        m_queue.push_back(Completion{&rec, 0});
        return true;
    }
    case IO_RECV: {
        const ssize_t r = recv(socket, rec.pBuf, rec.nLen, 0);
        if (r < 0 && wouldBlock())
            return false;
        m_queue.push_back(Completion{&rec, r > 0 ? static_cast<int>(r) : 0});
        return true;
    }
    case IO_SEND: {
        const ssize_t r = send(socket, rec.pBuf, rec.nLen, MSG_NOSIGNAL);
        if (r < 0 && wouldBlock())
            return false;
        m_queue.push_back(Completion{&rec, r > 0 ? static_cast<int>(r) : 0});
        return true;
    }
    default:
        return true;
    }
}
