/*
 * Serialises the hand-off data and reads it back. Writers append to the underlying string; readers
 * consume from m_nReadPos, and each read first checks through Need that enough bytes remain,
 * throwing BitStreamError otherwise. Composite values are written as a count followed by their
 * elements, so the reader must visit the same fields in the same order as the writer.
 */
#include "task/BitStream.h"

#include <limits>

void BitStream::Need(size_t n) const
{
    // Testing m_nReadPos > size() first keeps size() - m_nReadPos from wrapping when the public
    // position has been set past the end.
    if (m_nReadPos > size() || size() - m_nReadPos < n)
        throw BitStreamError("stream ends early");
}

int32_t BitStream::ReadCount()
{
    int32_t n = 0;
    *this >> n;
    // No writer produces a negative count; reading it as "none" would accept
    // a damaged stream as a valid one.
    if (n < 0)
        throw BitStreamError("negative count");
    return n;
}

BitStream& BitStream::operator<<(int32_t n)
{
    const auto u = static_cast<uint32_t>(n);
    const char bytes[4] = {static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
                           static_cast<char>((u >> 16) & 0xFF), static_cast<char>((u >> 24) & 0xFF)};
    // The byte order is little-endian on any host: 0x01020304 is written as 04 03 02 01, and -1 as
    // FF FF FF FF.
    append(bytes, 4);
    return *this;
}

BitStream& BitStream::operator<<(const std::string& s)
{
    if (s.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw BitStreamError("string too long for the stream");
    *this << static_cast<int32_t>(s.size());
    append(s);
    return *this;
}

BitStream& BitStream::operator<<(const std::vector<std::string>& list)
{
    *this << static_cast<int32_t>(list.size());
    for (const auto& s : list)
        *this << s;
    return *this;
}

BitStream& BitStream::operator<<(const StyleMap& styles)
{
    // std::map iterates in ascending byte order of the keys, as the format wants.
    *this << static_cast<int32_t>(styles.size());
    for (const auto& [key, value] : styles)
        *this << key << value;
    return *this;
}

BitStream& BitStream::operator<<(const PrintItem& item)
{
    *this << item.m_nPage << item.m_nType
          << item.m_rcItem.left << item.m_rcItem.top << item.m_rcItem.right << item.m_rcItem.bottom
          << item.m_rcDevice.left << item.m_rcDevice.top << item.m_rcDevice.right << item.m_rcDevice.bottom
          << item.m_strText;
    // A picture that cannot be encoded travels as an empty string, like no picture.
    *this << (item.m_pImage ? item.m_pImage->SaveToBytes() : std::string());
    *this << item.m_vecLines << item.m_mapStyles;
    return *this;
}

BitStream& BitStream::operator>>(int32_t& n)
{
    Need(4);
    const auto* p = reinterpret_cast<const unsigned char*>(data() + m_nReadPos);
    n = static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8)
                             | (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
    m_nReadPos += 4;
    return *this;
}

BitStream& BitStream::operator>>(std::string& s)
{
    const int32_t n = ReadCount();
    // The count is trusted only as far as the bytes behind it.
    Need(static_cast<size_t>(n));
    s.assign(data() + m_nReadPos, static_cast<size_t>(n));
    m_nReadPos += static_cast<uint32_t>(n);
    return *this;
}

BitStream& BitStream::operator>>(std::vector<std::string>& list)
{
    const int32_t count = ReadCount();
    // Elements are read one at a time with no reserve, so a huge count over a short stream fails
    // at the first missing string instead of allocating up front; entries are appended after
    // whatever the list already holds.
    for (int32_t i = 0; i < count; ++i) {
        std::string s;
        *this >> s;
        list.push_back(std::move(s));
    }
    return *this;
}

BitStream& BitStream::operator>>(StyleMap& styles)
{
    const int32_t count = ReadCount();
    for (int32_t i = 0; i < count; ++i) {
        std::string key, value;
        *this >> key >> value;
        // When a key repeats, the later value wins.
        styles[key] = std::move(value);
    }
    return *this;
}

BitStream& BitStream::operator>>(PrintItem& item)
{
    *this >> item.m_nPage >> item.m_nType
          >> item.m_rcItem.left >> item.m_rcItem.top >> item.m_rcItem.right >> item.m_rcItem.bottom
          >> item.m_rcDevice.left >> item.m_rcDevice.top >> item.m_rcDevice.right >> item.m_rcDevice.bottom
          >> item.m_strText;
    std::string picture;
    *this >> picture;
    // Any picture the item already had is dropped, so an empty string leaves the item with no
    // picture.
    item.m_pImage.reset();
    if (!picture.empty()) {
        // Bytes that do not decode leave an empty picture, which draws nothing.
        item.m_pImage = std::make_unique<CSkinImage>();
        item.m_pImage->LoadFromBytes(picture);
    }
    *this >> item.m_vecLines >> item.m_mapStyles;
    return *this;
}
