/*
 * Helpers shared by the command handlers. They split a positional query into its values, decode
 * percent escapes, read numbers leniently, and write the single answer shape that every command
 * uses.
 */
#include "protocol/Answer.h"

#include "net/NetLink.h"
#include "task/KString.h"

#include <cctype>
#include <climits>
#include <cstring>

bool ParseQuery(const std::string& query, std::vector<std::string>& values)
{
    for (const std::string& piece : KString(query).Split("&", false)) {
        std::vector<std::string> parts = KString(piece).Split("=", true);
        // A piece that does not yield exactly two parts fails the whole query, and any values
        // already appended from earlier pieces stay in values.
        if (parts.size() != 2)
            return false;
        values.push_back(std::move(parts[1]));
    }
    return true;
}

namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::string UrlDecode(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The escape is consumed before "+" is looked at, so "a%2Bb+c" decodes to "a+b c" and the
        // escaped plus stays a plus.
        if (c == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
            i += 2;
        } else if (c == '+') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

int ParseNumber(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long n = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        n = n * 10 + (text[i] - '0');
        // Capping at INT_MAX + 1 keeps the long long from overflowing on long digit runs and still
        // lets "-2147483648" reach INT_MIN exactly. "99999999999" ends as INT_MAX, and trailing
        // non-digits are ignored, so "12px" gives 12.
        if (n > static_cast<long long>(INT_MAX) + 1)
            n = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        n = -n;
    if (n > INT_MAX)
        return INT_MAX;
    return static_cast<int>(n);
}

void SendAnswer(INetLinkServer* pServer, int nLinkId, const char* contentType, const char* body, int length)
{
    if (length < 0)
        length = body ? static_cast<int>(std::strlen(body)) : 0;
    std::string answer = KString(4, "HTTP/1.1 %s\r\nConnection:close\r\nAccess-Control-Allow-Origin:*\r\n"
                                    "Content-Type:%s\r\nContent-Length:%d\r\n\r\n",
                                 "200 OK", contentType, length);
    // body is appended as a C string, so it stops at its first zero byte; callers with binary
    // content pass a null body and send the bytes themselves.
    if (body)
        answer += body;
    pServer->Send(nLinkId, answer.data(), static_cast<int>(answer.size()));
}
