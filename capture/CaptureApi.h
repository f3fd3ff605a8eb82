#pragma once
// How the dispatcher starts an HTML capture and learns that it ended.

#include "task/SkinImage.h"
#include "task/TollivarTask.h"

#include <memory>
#include <string>

// What a capture carries back to its sink: where the answer goes and where
// the picture is placed.
struct CaptureTicket {
    int m_nLinkId = -1;
    unsigned m_nLinkSerial = 0;  // INetLinkServer::GetLinkSerial when the command arrived
    RECT m_rcItem;               // millimetres
};

class IHtmlCaptureSink {
public:
    virtual ~IHtmlCaptureSink() = default;
    // Called exactly once for every capture that started, from the event loop
    // (never from inside StartHtmlCapture). pImage is null when the capture
    // failed or timed out.
    virtual void OnHtmlCaptured(std::unique_ptr<CSkinImage> pImage, const CaptureTicket& ticket) = 0;
};

class IHtmlCapturer {
public:
    virtual ~IHtmlCapturer() = default;
    // Starts rendering content: a URL to navigate to when it begins with
    // exactly "http:", HTML text otherwise. False when the capture cannot
    // start; the sink is then not called.
    virtual bool StartHtmlCapture(const CaptureTicket& ticket, const std::string& content, IHtmlCaptureSink* pSink) = 0;
};
