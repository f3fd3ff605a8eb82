/*
 * Serves script files out of a ZIP archive compiled in as a Qt resource. The archive bytes are
 * copied into a CResourcePacker, whose Read, Seek and Tell back a set of minizip stream callbacks;
 * the packer itself is the stream handle, so unzOpen2 walks memory rather than a file.
 * ExtractEntry resets the position, scans the entries for a name matching the normalised request
 * target, and inflates that one entry whole.
 */
#include "protocol/ResourcePacker.h"

#include <QFile>

#include <minizip/unzip.h>

#include <cstring>
#include <memory>
#include <mutex>

// The archive lives in this static library, so its registration has to be
// pulled in by hand.
static void InitScriptResource()
{
    Q_INIT_RESOURCE(scripts);
}

namespace {

constexpr size_t kMaxName = 259;

// Upper case and backslashes, so that names compare the way the targets do.
std::string NormalizeName(const char* name)
{
    std::string s(name);
    for (char& c : s) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c == '/')
            c = '\\';
    }
    return s;
}

voidpf ZCALLBACK OpenStream(voidpf opaque, const char*, int)
{
    // The opaque pointer is the packer set in ExtractEntry, so it becomes the stream that every
    // other callback receives; the file name is ignored.
    return opaque;
}

uLong ZCALLBACK ReadStream(voidpf, voidpf stream, void* buf, uLong size)
{
    return static_cast<CResourcePacker*>(stream)->Read(buf, size);
}

uLong ZCALLBACK WriteStream(voidpf, voidpf, const void*, uLong)
{
    return 0;
}

long ZCALLBACK TellStream(voidpf, voidpf stream)
{
    return static_cast<CResourcePacker*>(stream)->Tell();
}

long ZCALLBACK SeekStream(voidpf, voidpf stream, uLong offset, int origin)
{
    return static_cast<CResourcePacker*>(stream)->Seek(offset, origin);
}

int ZCALLBACK CloseStream(voidpf, voidpf)
{
    return 0;
}

int ZCALLBACK ErrorStream(voidpf, voidpf)
{
    return 0;
}

struct UnzCloser {
    void operator()(unzFile f) const { unzClose(f); }
};

} // namespace

bool CResourcePacker::LoadFromResource()
{
    static std::once_flag once;
    // call_once registers the resource only once per process, even though every request builds a
    // new packer.
    std::call_once(once, InitScriptResource);
    QFile file(QStringLiteral(":/scripts.zip"));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    LoadFromBytes(std::string(bytes.constData(), static_cast<size_t>(bytes.size())));
    return true;
}

void CResourcePacker::LoadFromBytes(std::string strArchive)
{
    m_strArchive = std::move(strArchive);
    m_nPos = 0;
}

unsigned long CResourcePacker::Read(void* pBuf, unsigned long nSize)
{
    // Seek never leaves m_nPos beyond the archive, so left cannot wrap; at the end it is 0 and
    // Read copies nothing and returns 0.
    const unsigned long left = static_cast<unsigned long>(m_strArchive.size()) - static_cast<unsigned long>(m_nPos);
    const unsigned long n = nSize < left ? nSize : left;
    std::memcpy(pBuf, m_strArchive.data() + m_nPos, n);
    m_nPos += static_cast<long>(n);
    return n;
}

long CResourcePacker::Seek(unsigned long nOffset, int nOrigin)
{
    long base = 0;
    switch (nOrigin) {
    case ZLIB_FILEFUNC_SEEK_SET:
        base = 0;
        break;
    case ZLIB_FILEFUNC_SEEK_CUR:
        base = m_nPos;
        break;
    case ZLIB_FILEFUNC_SEEK_END:
        base = static_cast<long>(m_strArchive.size());
        break;
    default:
        return -1;
    }
    // The reader passes backward moves as wrapped unsigned values.
    const long pos = base + static_cast<long>(nOffset);
    // The end itself is a valid position (SEEK_END with offset 0), so only positions before the
    // start or past the end fail with -1.
    if (pos < 0 || pos > static_cast<long>(m_strArchive.size()))
        return -1;
    m_nPos = pos;
    return 0;
}

bool CResourcePacker::ExtractEntry(const char* name, std::string& content)
{
    if (!name || std::strlen(name) > kMaxName)
        return false;
    const std::string wanted = NormalizeName(name);

    zlib_filefunc_def funcs{};
    funcs.zopen_file = OpenStream;
    funcs.zread_file = ReadStream;
    funcs.zwrite_file = WriteStream;
    funcs.ztell_file = TellStream;
    funcs.zseek_file = SeekStream;
    funcs.zclose_file = CloseStream;
    funcs.zerror_file = ErrorStream;
    funcs.opaque = this;
    m_nPos = 0;
    // The name is never opened, because OpenStream hands back this packer; m_nPos was reset above
    // so that a packer reused for a second lookup starts at byte 0.
    std::unique_ptr<void, UnzCloser> zip(unzOpen2("scripts.zip", &funcs));
    if (!zip)
        return false;

    for (int rc = unzGoToFirstFile(zip.get()); rc == UNZ_OK; rc = unzGoToNextFile(zip.get())) {
        // The reader leaves a name that fills its buffer unterminated; the
        // last byte here stays zero.
        char entry[kMaxName + 2] = "\\";
        unz_file_info info{};
        if (unzGetCurrentFileInfo(zip.get(), &info, entry + 1, kMaxName, nullptr, 0, nullptr, 0) != UNZ_OK)
            return false;
        // A target "/js/a.js" normalises to "\JS\A.JS", and the entry "js/a.js" with its leading
        // "\" normalises to the same, so they match. The first matching entry ends the search
        // whether or not it then reads.
        if (NormalizeName(entry) != wanted)
            continue;

        if (unzOpenCurrentFile(zip.get()) != UNZ_OK)
            return false;
        std::string bytes(info.uncompressed_size, '\0');
        // An empty entry skips the read, since there is no buffer to fill; n is then 0, which
        // equals its size.
        const int n = bytes.empty() ? 0 : unzReadCurrentFile(zip.get(), bytes.data(), static_cast<unsigned>(bytes.size()));
        // Closing checks the CRC of what was read.
        const int closed = unzCloseCurrentFile(zip.get());
        if (n != static_cast<int>(bytes.size()) || closed != UNZ_OK)
            return false;
        content = std::move(bytes);
        return true;
    }
    return false;
}

bool ReadScriptFile(const std::string& target, std::string& content)
{
    CResourcePacker packer;
    if (!packer.LoadFromResource())
        return false;
    return packer.ExtractEntry(target.c_str(), content);
}
