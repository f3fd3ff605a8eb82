#pragma once
// The byte stream of the hand-off: little-endian 32-bit integers and
// length-prefixed strings, appended on write and consumed on read.

#include "task/TollivarTask.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// Raised by every extraction that runs past the end of the stream.
class BitStreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class BitStream : public std::string {
public:
    BitStream() = default;
    explicit BitStream(std::string bytes) : std::string(std::move(bytes)) {}
    virtual ~BitStream() = default;

    BitStream& operator<<(int32_t n);
    BitStream& operator<<(const std::string& s);
    BitStream& operator<<(const std::vector<std::string>& list);
    BitStream& operator<<(const StyleMap& styles);
    BitStream& operator<<(const PrintItem& item);

    BitStream& operator>>(int32_t& n);
    BitStream& operator>>(std::string& s);
    BitStream& operator>>(std::vector<std::string>& list);
    BitStream& operator>>(StyleMap& styles);
    BitStream& operator>>(PrintItem& item);

    // The count before a string, a list or a map; a negative one is an error.
    int32_t ReadCount();

    uint32_t m_nReadPos = 0;

private:
    BitStream& operator<<(const char*) = delete;  // would pick the string overload by accident
    void Need(size_t n) const;
};
