#pragma once
// Byte strings and the text conversions shared by the protocol, the task and
// the layout. Item texts are UTF-8; everything else is in the locale's charset.

#include <string>
#include <vector>

class KString : public std::string {
public:
    KString() = default;
    KString(const std::string& s) : std::string(s) {}
    KString(const char* s) : std::string(s ? s : "") {}
    // printf-like, but with its own small set of conversions: %% %d %u %x %X
    // %c %f %s %p; no flags, widths or length modifiers. nCount is the number
    // of values that follow; the format alone drives the formatting.
    KString(int nCount, const char* pszFormat, ...);
    virtual ~KString() = default;

    // Pieces between occurrences of strDelim, in order. An empty source gives
    // no pieces at all.
    std::vector<std::string> Split(const KString& strDelim, bool bKeepEmpty) const;

    KString& Utf8ToAnsi();
};

// UTF-8 to the locale's charset (iconv). Never fails: input that cannot be
// read gives an empty string, characters the charset lacks become '?'.
std::string Utf8ToAnsi(const std::string& str);

// Strict conversions: ill-formed or truncated sequences, encoded surrogates and
// values above U+10FFFF fail.
bool Utf8ToUtf32(const std::string& str, std::u32string& strOut);
bool Utf32ToUtf8(const std::u32string& str, std::string& strOut);
