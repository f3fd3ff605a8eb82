#include "task/MemMapFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

CMemMapFile::CMemMapFile(std::string strName)
    : m_strName(std::move(strName))
{
}

CMemMapFile::~CMemMapFile()
{
    Close();
}

bool CMemMapFile::Map(int fd, size_t nSize)
{
    void* view = mmap(nullptr, nSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        const int err = errno;
        close(fd);
        errno = err;
        return false;
    }
    m_hFile = fd;
    m_pView = static_cast<unsigned char*>(view);
    m_nSize = nSize;
    return true;
}

bool CMemMapFile::Create(size_t nSize)
{
    Close();
    int fd = shm_open(m_strName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return false;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_uid != geteuid()) {
        // Anyone may create names in shared memory: a block made in advance
        // by another user would let that user read and rewrite every task.
        // Replace it with one of our own, or fail.
        close(fd);
        if (shm_unlink(m_strName.c_str()) != 0)
            return false;
        fd = shm_open(m_strName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd < 0)
            return false;
    }
    // A block left by an earlier run keeps its contents but is given back to
    // this process's user only.
    if (fstat(fd, &st) != 0 || fchmod(fd, S_IRUSR | S_IWUSR) != 0
        || (static_cast<size_t>(st.st_size) < nSize && ftruncate(fd, static_cast<off_t>(nSize)) != 0)) {
        const int err = errno;
        close(fd);
        errno = err;
        return false;
    }
    return Map(fd, nSize);
}

bool CMemMapFile::Open(size_t nSize)
{
    Close();
    const int fd = shm_open(m_strName.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < nSize) {
        // Mapping beyond the end of the object would fault on access.
        close(fd);
        errno = EINVAL;
        return false;
    }
    return Map(fd, nSize);
}

void CMemMapFile::Close()
{
    if (m_pView) {
        msync(m_pView, m_nSize, MS_SYNC);
        munmap(m_pView, m_nSize);
        m_pView = nullptr;
        m_nSize = 0;
    }
    if (m_hFile >= 0) {
        close(m_hFile);
        m_hFile = -1;
    }
}

bool CMemMapFile::GiveTo(unsigned uid, unsigned gid)
{
    return m_hFile >= 0 && fchown(m_hFile, uid, gid) == 0;
}
