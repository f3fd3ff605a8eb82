#pragma once
// The query syntax of the commands (p1=…&p2=…, values by position) and the
// one shape of every answer.

#include <string>
#include <vector>

class INetLinkServer;

// Appends the query's values in order; keys are ignored. False when a piece
// does not split at "=" into exactly two parts.
bool ParseQuery(const std::string& query, std::vector<std::string>& values);

// Percent escapes and "+" decoded to bytes. A "%" without two hexadecimal
// digits after it is kept as it is.
std::string UrlDecode(const std::string& text);

// Leading white space, an optional sign, then decimal digits; 0 when there
// are none. Values beyond the int range are clamped.
int ParseNumber(const std::string& text);

// Sends one complete "200 OK" answer on the link. body may be null; a
// negative length means the length of body. The Content-Length is length,
// which the script server uses to send a head before the entry's bytes.
void SendAnswer(INetLinkServer* pServer, int nLinkId, const char* contentType, const char* body, int length);
