#pragma once
// A completion port over epoll. Accept, receive and send are posted as
// operations; when epoll reports the socket ready the operation is carried
// out and its result queued as a completion. The owner pumps the queue with
// Poll(), which handles at most one completion and never waits. No threads.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>

class TcpLinkHander;

constexpr int kInvalidSocket = -1;

enum IoType : std::uint8_t {
    IO_ACCEPT = 1,
    IO_RECV = 2,
    IO_SEND = 3,
};

// One outstanding operation; it lives inside the object that owns the
// operation, and at most one operation per record is outstanding.
struct IoRecord {
    int socket = kInvalidSocket;  // for an accept: the accepted socket, once there is one
    char* pBuf = nullptr;         // receive and send buffer
    std::size_t nLen = 0;
    std::uint8_t opType = 0;
    TcpLinkHander* pOwner = nullptr;  // null for the accept
};

class CIOCompletionPort {
public:
    CIOCompletionPort();
    virtual ~CIOCompletionPort();

    CIOCompletionPort(const CIOCompletionPort&) = delete;
    CIOCompletionPort& operator=(const CIOCompletionPort&) = delete;

    // Watches a socket for the operations posted on it.
    bool Associate(int socket);
    // Forgets a socket; its outstanding operations must have been cancelled.
    void Dissociate(int socket);

    // Waits for the next connection on the listening socket.
    bool PostAccept(int listenSocket);
    // Receive and send with a record whose socket, buffer, type and owner are set.
    bool PostIo(IoRecord& rec);
    // Withdraws the record's outstanding operation and its queued completion,
    // so that nothing refers to the record afterwards.
    void CancelIo(IoRecord& rec);

protected:
    // Takes at most one completion without waiting and routes it.
    void PollPort();
    // A packet without a record; dequeuing it does nothing.
    void PostEmptyPacket();
    // Closes epoll and drops every operation still outstanding; a closed port
    // is not opened again.
    void ClosePort();
    void CloseAcceptSocket();

    virtual void OnAcceptComplete(int accepted) = 0;
    // A receive or send of a link ended with no bytes: the peer closed or the
    // operation failed.
    virtual void OnLinkIoFailed(IoRecord& rec) = 0;

    int m_hPort = -1;
    sockaddr_in m_acceptPeer{};  // the peer of the accepted socket
    int m_acceptSocket = kInvalidSocket;  // accepted, not yet handed to a link
    IoRecord m_ioAccept;

private:
    struct Completion {
        IoRecord* pRecord;  // null for the empty packet
        int nBytes;
    };
    // The operations waiting on one socket: an accept or a receive, and a send.
    struct Watch {
        IoRecord* pIn = nullptr;
        IoRecord* pOut = nullptr;
        std::uint32_t nEvents = 0;
    };

    void Harvest();
    bool Rearm(int socket, Watch& watch);
    // False while the socket is not ready for the operation yet.
    bool CarryOut(IoRecord& rec, int socket);

    std::deque<Completion> m_queue;
    std::unordered_map<int, Watch> m_watches;
};
