#pragma once
// The shared-memory block through which the service hands a task to the
// preview instance: a 32-bit little-endian length, then the task's stream.

#include <cstddef>
#include <string>

class CMemMapFile {
public:
    static constexpr const char* kDefaultName = "/TollivarMemMap";
    static constexpr size_t kDefaultSize = 0x100000;

    explicit CMemMapFile(std::string strName = kDefaultName);
    virtual ~CMemMapFile();

    CMemMapFile(const CMemMapFile&) = delete;
    CMemMapFile& operator=(const CMemMapFile&) = delete;

    // Creates the block (or attaches to an existing one) with mode 0600 and
    // maps it for reading and writing.
    bool Create(size_t nSize);
    // Opens an existing block and maps nSize bytes of it.
    bool Open(size_t nSize);
    void Close();

    bool IsOpen() const { return m_pView != nullptr; }
    unsigned char* View() const { return m_pView; }
    size_t Size() const { return m_nSize; }
    const std::string& Name() const { return m_strName; }
    // Gives the block to a user, so that a preview running as that user can
    // open it. False when the block is not open or the change is refused.
    bool GiveTo(unsigned uid, unsigned gid);

private:
    bool Map(int fd, size_t nSize);

    std::string m_strName;
    int m_hFile = -1;
    unsigned char* m_pView = nullptr;
    size_t m_nSize = 0;
};
