#pragma once
// The client scripts, kept as a ZIP archive inside the executable and read
// straight from memory.

#include <string>

class CResourcePacker {
public:
    CResourcePacker() = default;
    virtual ~CResourcePacker() = default;

    // Copies the archive compiled into the executable. False when it is missing.
    bool LoadFromResource();
    // Uses the given bytes as the archive.
    void LoadFromBytes(std::string strArchive);

    // The decompressed bytes of the entry a request target names: upper-cased
    // and with "/" as "\", the target must equal "\" and the entry's path.
    // False when no entry matches or it cannot be read whole.
    bool ExtractEntry(const char* name, std::string& content);

    // The memory stream the ZIP reader walks.
    unsigned long Read(void* pBuf, unsigned long nSize);
    long Seek(unsigned long nOffset, int nOrigin);
    long Tell() const { return m_nPos; }

private:
    long m_nPos = 0;
    std::string m_strArchive;
};

// Looks the whole request target up in a freshly loaded archive; nothing is
// cached between requests.
bool ReadScriptFile(const std::string& target, std::string& content);
