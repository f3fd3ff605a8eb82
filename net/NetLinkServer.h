#pragma once
// The TCP server: one listening socket, a fixed pool of links, and the
// completion port that carries their operations. Pumped by its owner's
// timer through Poll(); everything happens on the owner's thread.

#include "net/IoCompletionPort.h"
#include "net/NetLink.h"

#include <memory>
#include <vector>

class TcpLinkHander;

class CNetLinkServer : public INetLinkServer, public CIOCompletionPort {
public:
    CNetLinkServer();
    ~CNetLinkServer() override;

    // nPort 0 takes any free port (see GetListenPort). Not to be called again
    // after Stop: the port is gone for good.
    bool Start(INetLinkEvent* pSink, int nPort, int nLinks) override;
    // Closes every link (the sink hears OnClose for connected ones). Not to be
    // called from inside a sink's callback.
    void Stop() override;
    void Poll() override;
    void CloseLink(int nLinkId) override;
    void Send(int nLinkId, const char* pData, int nLen) override;
    unsigned GetLinkSerial(int nLinkId) const override;
    virtual bool IsLinkClosed(int nLinkId) const;

    // The port actually listened on; 0 when not listening.
    int GetListenPort() const;

protected:
    void OnAcceptComplete(int accepted) override;
    void OnLinkIoFailed(IoRecord& rec) override;

private:
    void Shutdown();
    TcpLinkHander* Link(int nLinkId) const;
    bool IsFree(int nLinkId) const;

    int m_listenSocket = kInvalidSocket;
    std::vector<std::unique_ptr<TcpLinkHander>> m_vecLinks;
    std::vector<int> m_vecFreeIds;  // first in, first out; no id twice
    INetLinkEvent* m_pSink = nullptr;
};
