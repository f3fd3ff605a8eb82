#pragma once
// The TCP server as the rest of the system sees it.

class CHttpParserWrapper;

class INetLinkEvent {
public:
    virtual ~INetLinkEvent() = default;
    virtual void OnConnect(int nLinkId) = 0;
    virtual void OnClose(int nLinkId) = 0;
    // A complete request arrived on the link. pRequest stays valid until the
    // link is reset (closed or given a new connection).
    virtual void OnReceive(int nLinkId, CHttpParserWrapper* pRequest) = 0;
};

class INetLinkServer {
public:
    virtual ~INetLinkServer() = default;
    virtual bool Start(INetLinkEvent* pSink, int nPort, int nLinks) = 0;
    virtual void Stop() = 0;
    // Handles at most one completion and never waits.
    virtual void Poll() = 0;
    virtual void CloseLink(int nLinkId) = 0;
    // Queues bytes for the link; dropped when the link has no connection.
    virtual void Send(int nLinkId, const char* pData, int nLen) = 0;
    // Counts the connections the link has carried; a late answer compares it
    // with the count it saw when its request arrived, so that it never reaches
    // a later connection that was given the same link id.
    virtual unsigned GetLinkSerial(int nLinkId) const = 0;
};
