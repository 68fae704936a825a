#include "formats/other/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kv {

TFileIOFaults& FileIOFaults() {
    static TFileIOFaults faults;
    return faults;
}

bool RenameFileIO(const std::string& from, const std::string& to) {
    if (FileIOFaults().FailRename && FileIOFaults().FailRename(from, to)) {
        errno = EIO;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool TFileBase::_Create(const std::string& fileName, int flags) {
    Close();
    if (fileName.empty()) return false;
    // A file made exclusively is a temporary one: private until it is put in place.
    m_Handle = ::open(fileName.c_str(), flags | O_CLOEXEC, (flags & O_EXCL) ? 0600 : 0666);
    m_FileIsOpen = m_Handle >= 0;
    return m_FileIsOpen;
}

void TFileBase::Attach(int fd) {
    Close();
    m_Handle = fd;
    m_FileIsOpen = fd >= 0;
}

bool TFileBase::Close() {
    if (m_Handle >= 0) ::close(m_Handle);
    m_Handle = -1;
    m_FileIsOpen = false;
    return true;
}

bool TFileBase::GetPosition(std::uint64_t& aPosition) const {
    const off_t p = ::lseek(m_Handle, 0, SEEK_CUR);
    if (p < 0) return false;
    aPosition = static_cast<std::uint64_t>(p);
    return true;
}

bool TFileBase::GetLength(std::uint64_t& aLength) const {
    struct stat st {};
    if (::fstat(m_Handle, &st) != 0) return false;
    aLength = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool TFileBase::_Seek(std::int64_t aDistanceToMove, std::uint32_t aMoveMethod,
                      std::uint64_t& aNewFilePosition) {
    if (!m_FileIsOpen || aMoveMethod > FILE_END) return false;
    const int whence = aMoveMethod == FILE_BEGIN     ? SEEK_SET
                       : aMoveMethod == FILE_CURRENT ? SEEK_CUR
                                                     : SEEK_END;
    std::int64_t target = aDistanceToMove;
    if (aDistanceToMove < 0 || whence != SEEK_SET) {
        const off_t origin = ::lseek(m_Handle, 0, whence);
        if (origin < 0) return false;
        target = static_cast<std::int64_t>(origin) + aDistanceToMove;
    }
    if (target < 0) {
        GetPosition(aNewFilePosition);
        return false;
    }
    const off_t p = ::lseek(m_Handle, static_cast<off_t>(target), SEEK_SET);
    if (p < 0) return false;
    aNewFilePosition = static_cast<std::uint64_t>(p);
    return true;
}

bool TInFile::Open(const std::string& aFileName) {
    if (FileIOFaults().FailReadOpen && FileIOFaults().FailReadOpen(aFileName)) {
        Close();
        errno = EACCES;
        return false;
    }
    return _Create(aFileName, O_RDONLY);
}

bool TInFile::Read(void* aData, std::uint32_t aSize, std::uint32_t& aProcessedSize) {
    aProcessedSize = 0;
    auto* p = static_cast<char*>(aData);
    while (aProcessedSize < aSize) {
        const ssize_t n = ::read(m_Handle, p + aProcessedSize, aSize - aProcessedSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        aProcessedSize += static_cast<std::uint32_t>(n);
    }
    return true;
}

bool TOutFile::Open(const std::string& aFileName) {
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW;
    switch (m_CreationDisposition) {
    case TCreationDisposition::CreateNew: flags |= O_EXCL; break;
    case TCreationDisposition::CreateAlways: flags |= O_TRUNC; break;
    case TCreationDisposition::OpenExisting: flags = O_WRONLY | O_NOFOLLOW; break;
    }
    return _Create(aFileName, flags);
}

bool TOutFile::Write(const void* aData, std::uint32_t aSize, std::uint32_t& aProcessedSize) {
    aProcessedSize = 0;
    const auto* p = static_cast<const char*>(aData);
    while (aProcessedSize < aSize) {
        const ssize_t n = ::write(m_Handle, p + aProcessedSize, aSize - aProcessedSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        aProcessedSize += static_cast<std::uint32_t>(n);
    }
    return true;
}

bool TOutFile::SetLength(std::uint64_t aLength) {
    return m_FileIsOpen && ::ftruncate(m_Handle, static_cast<off_t>(aLength)) == 0;
}

bool TOutFile::SetTime(const std::int64_t* aLastAccessTime, const std::int64_t* aLastWriteTime) {
    if (!m_FileIsOpen) return false;
    timespec ts[2];
    for (int i = 0; i < 2; ++i) {
        const std::int64_t* t = i == 0 ? aLastAccessTime : aLastWriteTime;
        if (t) {
            ts[i].tv_sec = static_cast<time_t>(*t / 1000000000);
            ts[i].tv_nsec = static_cast<long>(*t % 1000000000);
            if (ts[i].tv_nsec < 0) {
                ts[i].tv_nsec += 1000000000;
                --ts[i].tv_sec;
            }
        } else {
            ts[i].tv_sec = 0;
            ts[i].tv_nsec = UTIME_OMIT;
        }
    }
    return ::futimens(m_Handle, ts) == 0;
}

} // namespace kv
