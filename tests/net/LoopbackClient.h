#pragma once
// Plain loopback client sockets and a pump that drives the server while the
// test waits for something to happen.

#include "net/NetLinkServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>

namespace looptest {

using Clock = std::chrono::steady_clock;

// A connected client socket, closed when it goes out of scope.
class Client {
public:
    explicit Client(int port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            close(m_fd);
            m_fd = -1;
        }
        const int on = 1;
        if (m_fd >= 0)
            setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Ok() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    void Close()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }
    // Closes with a reset instead of an orderly shutdown.
    void Reset()
    {
        linger l{1, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        Close();
    }
    bool SendAll(const std::string& data) const
    {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

private:
    int m_fd = -1;
};

// Polls the server until pred() holds or the time is up.
inline bool PumpUntil(CNetLinkServer& server, const std::function<bool()>& pred, int timeoutMs = 5000)
{
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
        server.Poll();
        if (pred())
            return true;
    }
    return pred();
}

inline void PumpFor(CNetLinkServer& server, int ms)
{
    PumpUntil(server, [] { return false; }, ms);
}

// What the client read: the bytes, and whether the server closed (EOF or reset).
struct ReadResult {
    std::string bytes;
    bool closed = false;
};

// Reads without blocking while pumping, until nBytes arrived, the connection
// closed, or the time is up.
inline ReadResult ReadWhilePumping(CNetLinkServer& server, const Client& client, size_t nBytes, int timeoutMs = 5000)
{
    ReadResult r;
    char buf[65536];
    PumpUntil(server, [&] {
        for (;;) {
            const ssize_t n = recv(client.Fd(), buf, sizeof(buf), MSG_DONTWAIT);
            if (n > 0) {
                r.bytes.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                r.closed = true;
            break;
        }
        return r.closed || r.bytes.size() >= nBytes;
    }, timeoutMs);
    return r;
}

// Sends while pumping, for more bytes than the socket buffers hold. False
// when the server closed the connection before everything was sent.
inline bool SendWhilePumping(CNetLinkServer& server, const Client& client, const std::string& data, int timeoutMs = 60000)
{
    size_t done = 0;
    bool failed = false;
    PumpUntil(server, [&] {
        const ssize_t n = send(client.Fd(), data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            failed = true;
        return failed || done == data.size();
    }, timeoutMs);
    return !failed && done == data.size();
}

} // namespace looptest
