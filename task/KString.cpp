/*
 * Implements KString's own printf-like formatter and splitter, plus the conversions between UTF-8,
 * UTF-32 and the locale's charset. All UTF-8 input goes through one strict decoder, DecodeUtf8,
 * which feeds both Utf8ToUtf32 and Utf8ToAnsi. AppendUtf8 is the matching encoder: Utf32ToUtf8
 * builds its output with it, and Utf8ToAnsi uses it to re-encode one character at a time for
 * iconv. The formatter walks the format once, reading one va_arg per recognised conversion, and
 * checks that a %s pointer's pages are mapped before reading them.
 */
#include "task/KString.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <memory>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The zero-terminated string at p, or false when a page it runs into is not
// mapped, so that "%s" given a wild pointer writes "null" instead of crashing.
// Each page is checked before it is read, as a string may end past the first.
bool ReadableString(const char* p, std::string_view& strOut)
{
    if (!p)
        return false;
    // The page size is a power of two, so masking with ~(page - 1) rounds q down to its page
    // start: with 4096, address 0x1234 gives 0x1000.
    static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    for (const char* q = p;;) {
        const uintptr_t base = reinterpret_cast<uintptr_t>(q) & ~(page - 1);
        unsigned char vec = 0;
        // mincore fails when the range is not mapped; only the call's success is used, not the
        // residency byte it fills.
        if (mincore(reinterpret_cast<void*>(base), 1, &vec) != 0)
            return false;
        const auto* pageEnd = reinterpret_cast<const char*>(base + page);
        // The search stops at the page end, so memchr never touches a page that has not been
        // checked.
        if (const void* nul = std::memchr(q, '\0', static_cast<size_t>(pageEnd - q))) {
            strOut = std::string_view(p, static_cast<size_t>(static_cast<const char*>(nul) - p));
            return true;
        }
        q = pageEnd;
    }
}

// Digits are produced least significant first, then pushed out in reverse: 255 in base 16 yields
// 'f','f' and appends "ff". The 32-byte buffer holds the 20 decimal digits of the largest unsigned
// long long.
void AppendUnsigned(std::string& out, unsigned long long v, unsigned base)
{
    char buf[32];
    int n = 0;
    do {
        buf[n++] = "0123456789abcdef"[v % base];
        v /= base;
    } while (v);
    while (n)
        out.push_back(buf[--n]);
}

// One code point as UTF-8; cp must be a scalar value.
void AppendUtf8(std::string& out, char32_t cp)
{
    // The lead byte carries the top bits and each continuation byte carries 0x80 plus six bits:
    // U+4E2D gives E4 B8 AD.
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Declared ahead because Utf8ToAnsi, which is defined before it, decodes its input first.
bool DecodeUtf8(const std::string& str, std::u32string& result);

// Owns the heap-held iconv_t, so the descriptor is closed on every return path of Utf8ToAnsi.
struct IconvCloser {
    void operator()(iconv_t* cd) const
    {
        iconv_close(*cd);
        delete cd;
    }
};

} // namespace

KString::KString(int /*nCount*/, const char* pszFormat, ...)
{
    // A null or empty format gives an empty string and reads no arguments.
    if (!pszFormat || !*pszFormat)
        return;
    va_list args;
    va_start(args, pszFormat);
    for (const char* p = pszFormat; *p; ++p) {
        if (*p != '%') {
            push_back(*p);
            continue;
        }
        // Moves past '%' to the conversion letter; each recognised letter reads exactly one
        // argument.
        const char c = *++p;
        switch (c) {
        case '%':
            push_back('%');
            break;
        case 'd': {
            const int v = va_arg(args, int);
            // The negation is done in long long, so INT_MIN (-2147483648) becomes 2147483648
            // without int overflow.
            if (v < 0) {
                push_back('-');
                AppendUnsigned(*this, static_cast<unsigned long long>(-static_cast<long long>(v)), 10);
            } else {
                AppendUnsigned(*this, static_cast<unsigned long long>(v), 10);
            }
            break;
        }
        case 'u':
            AppendUnsigned(*this, va_arg(args, unsigned), 10);
            break;
        case 'x':
        case 'X':
            // Hex is always lower case with a 0x prefix, even for %X: 255 gives 0xff.
            append("0x");
            AppendUnsigned(*this, va_arg(args, unsigned), 16);
            break;
        case 'c':
            push_back(static_cast<char>(va_arg(args, int)));
            break;
        case 'f': {
            char buf[512];
            // Always two decimals. The length clamp appends only what snprintf actually wrote into
            // buf.
            const int n = std::snprintf(buf, sizeof(buf), "%.2f", va_arg(args, double));
            if (n > 0)
                append(buf, static_cast<size_t>(n) < sizeof(buf) ? static_cast<size_t>(n) : sizeof(buf) - 1);
            break;
        }
        case 's': {
            std::string_view text;
            // A null or unmapped pointer prints "null" instead of being read.
            append(ReadableString(va_arg(args, const char*), text) ? text : std::string_view("null"));
            break;
        }
        case 'p': {
            const void* ptr = va_arg(args, const void*);
            if (!ptr) {
                append("null");
            } else {
                char buf[32];
                // Zero-padded upper-case hex, two digits per pointer byte: 16 digits on a 64-bit
                // build.
                std::snprintf(buf, sizeof(buf), "%0*llX", static_cast<int>(sizeof(void*) * 2),
                              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(ptr)));
                append(buf);
            }
            break;
        }
        case '\0':
            // "%" at the very end: dropped, and the format ends here.
            --p;
            break;
        // An unknown letter writes nothing and reads no argument.
        default:
            break;
        }
    }
    va_end(args);
}

std::vector<std::string> KString::Split(const KString& strDelim, bool bKeepEmpty) const
{
    std::vector<std::string> pieces;
    if (empty())
        return pieces;
    // An empty delimiter gives the whole string as a single piece.
    if (strDelim.empty()) {
        pieces.push_back(*this);
        return pieces;
    }
    size_t start = 0;
    for (;;) {
        const size_t at = find(strDelim, start);
        const size_t end = at == npos ? size() : at;
        // Example: "a,,b" split on "," gives a, empty, b when bKeepEmpty is set, and a, b
        // otherwise. A trailing delimiter adds a final empty piece only when empties are kept.
        if (end > start || bKeepEmpty)
            pieces.emplace_back(substr(start, end - start));
        if (at == npos)
            break;
        start = at + strDelim.size();
    }
    return pieces;
}

KString& KString::Utf8ToAnsi()
{
    std::string converted = ::Utf8ToAnsi(*this);
    assign(converted);
    return *this;
}

std::string Utf8ToAnsi(const std::string& str)
{
    std::u32string cps;
    // Ill-formed UTF-8 gives an empty result even under a UTF-8 locale, because decoding comes
    // before the charset check.
    if (str.empty() || !DecodeUtf8(str, cps))
        return {};
    const char* charset = nl_langinfo(CODESET);
    if (std::string(charset) == "UTF-8")
        return str;
    // Transliteration is asked for first; if iconv refuses that suffix, the plain charset is
    // tried.
    iconv_t raw = iconv_open((std::string(charset) + "//TRANSLIT").c_str(), "UTF-8");
    if (raw == reinterpret_cast<iconv_t>(-1))
        raw = iconv_open(charset, "UTF-8");
    if (raw == reinterpret_cast<iconv_t>(-1))
        return {};
    std::unique_ptr<iconv_t, IconvCloser> cd(new iconv_t(raw));

    // Converted one character at a time so that a character the charset lacks
    // becomes '?' without losing the rest, and zero bytes pass through.
    std::string out;
    out.reserve(str.size());
    std::string one;
    for (char32_t cp : cps) {
        one.clear();
        AppendUtf8(one, cp);
        char buf[16];
        char* in = one.data();
        size_t inLeft = one.size();
        char* outp = buf;
        size_t outLeft = sizeof(buf);
        // Resets iconv's shift state, so each character converts independently of the one before.
        iconv(*cd, nullptr, nullptr, nullptr, nullptr);
        // A failed or partial conversion of this one character becomes a single '?'.
        if (iconv(*cd, &in, &inLeft, &outp, &outLeft) == static_cast<size_t>(-1) || inLeft != 0)
            out.push_back('?');
        else
            out.append(buf, sizeof(buf) - outLeft);
    }
    return out;
}

namespace {

// Strict UTF-8 decoding; zero code points are kept.
bool DecodeUtf8(const std::string& str, std::u32string& result)
{
    result.reserve(str.size());
    const auto* s = reinterpret_cast<const unsigned char*>(str.data());
    const size_t n = str.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        size_t len;
        char32_t cp;
        if (b < 0x80) {
            len = 1;
            cp = b;
        } else if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            cp = b & 0x07;
        } else {
            return false;  // continuation byte, overlong lead or beyond U+10FFFF
        }
        if (i + len > n)
            return false;  // truncated sequence
        // The second byte's range decides overlongs, surrogates and the top.
        const unsigned char b1 = len > 1 ? s[i + 1] : 0x80;
        // The defaults allow any continuation byte, and the four lead bytes below narrow the
        // range. ED A0 80 would be U+D800 and is rejected because A0 exceeds 9F; E0 80 80 is
        // overlong and is rejected because 80 is below A0.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
        if (len > 1 && (b1 < lo || b1 > hi))
            return false;
        // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        result.push_back(cp);
        i += len;
    }
    return true;
}

} // namespace

bool Utf8ToUtf32(const std::string& str, std::u32string& strOut)
{
    // Empty input clears strOut and succeeds.
    if (str.empty()) {
        strOut.clear();
        return true;
    }
    std::u32string result;
    // On failure strOut keeps its previous contents.
    if (!DecodeUtf8(str, result))
        return false;
    // A U+0000 ends the text.
    const size_t zero = result.find(U'\0');
    if (zero != std::u32string::npos)
        result.resize(zero);
    strOut = std::move(result);
    return true;
}

bool Utf32ToUtf8(const std::u32string& str, std::string& strOut)
{
    // Empty input returns true and leaves strOut untouched.
    if (str.empty())
        return true;
    strOut.clear();
    for (char32_t cp : str) {
        // A surrogate fails, leaving strOut with the text converted so far.
        if (cp >= 0xD800 && cp <= 0xDFFF)
            return false;
        if (cp > 0x10FFFF) {
            // A value above U+10FFFF appends U+FFFD and then fails.
            AppendUtf8(strOut, 0xFFFD);
            return false;
        }
        // Zero code points are left out of the output.
        if (cp == 0)
            continue;
        AppendUtf8(strOut, cp);
    }
    return true;
}
