#include "engine/nbkStreams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/ElevationUtils.h"
#include "engine/myfiles.h"
#include "engine/nbkBaseUtils.h"
#include "engine/nbkGbls.h"
#include "engine/nbkLoadLib.h"
#include "platform/codec/kvcodec.h"

namespace kv {

namespace {

// Runs a read or write call until Count bytes moved, the call answers 0 or fails (an
// interrupted call is repeated); answers the bytes moved. Each call moves at most 1 GiB.
template <class Call>
std::int64_t WholeTransfer(std::int64_t count, Call call) {
    std::int64_t done = 0;
    while (done < count) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(count - done, 1 << 30));
        const ssize_t n = call(done, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        done += n;
    }
    return done;
}

bool FolderWritable(const std::string& fileName) {
    const std::size_t p = fileName.find_last_of('/');
    const std::string folder = p == std::string::npos ? std::string(".")
                               : p == 0               ? "/"
                                                      : fileName.substr(0, p);
    return euidaccess(folder.c_str(), W_OK | X_OK) == 0;
}

std::string SystemTempDir() {
    const char* env = std::getenv("TMPDIR");
    std::string dir = env && *env ? env : "/tmp";
    return _RemoveDirTail(dir);
}

int OpenFlagsFor(std::uint16_t mode) {
    switch (mode & 3) {
    case 1: return O_WRONLY;
    case 2: return O_RDWR;
    default: return O_RDONLY;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// ITmpFileOwner

bool ITmpFileOwner::TmpFileMoveFile(const std::string& toFileName, bool, const std::string& fromFileName) {
    int error = 0;
    if (MyReplaceFile(fromFileName, toFileName, &error)) return true;
    errno = error;
    return false;
}

// ---------------------------------------------------------------------------
// TMStream32

std::int64_t TMStream32::GetSize() {
    const std::int64_t pos = Seek(0, soFromCurrent);
    const std::int64_t size = Seek(0, soFromEnd);
    Seek(pos, soFromBeginning);
    return size;
}

void TMStream32::SetSize(std::int64_t) {}

void TMStream32::ReadBuffer(void* buffer, std::int64_t count) {
    if (count != 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TMStream32::WriteBuffer(const void* buffer, std::int64_t count) {
    if (count != 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

void TMStream32::Progress(TMStream32& sender) {
    if (sender.fOnProgress) sender.fOnProgress(sender);
}

// ---------------------------------------------------------------------------
// THandleStream32

std::int64_t THandleStream32::Read(void* buffer, std::int64_t count) {
    if (fHandle < 0 || count <= 0 || !buffer) return 0;
    if (fisElevated) {
        IMyPrivilegedObject* helper = MyPrivilegedObject();
        if (!helper) return 0;
        std::vector<std::uint8_t> data;
        const std::int32_t asked = static_cast<std::int32_t>(
            std::min<std::int64_t>(count, std::numeric_limits<std::int32_t>::max()));
        const std::int32_t got = helper->FileRead(fHandle, asked, data);
        if (got <= 0) return 0;
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(got), data.size());
        std::memcpy(buffer, data.data(), n);
        return static_cast<std::int64_t>(n);
    }
    auto* p = static_cast<char*>(buffer);
    return WholeTransfer(count,
                         [&](std::int64_t done, std::size_t want) { return read(fHandle, p + done, want); });
}

std::int64_t THandleStream32::Write(const void* buffer, std::int64_t count) {
    if (fHandle < 0 || count <= 0 || !buffer) return 0;
    if (fisElevated) {
        IMyPrivilegedObject* helper = MyPrivilegedObject();
        if (!helper || count > std::numeric_limits<std::int32_t>::max()) return 0;
        const std::int32_t n = helper->FileWrite(fHandle, static_cast<const std::uint8_t*>(buffer),
                                                 static_cast<std::int32_t>(count));
        return n < 0 ? 0 : n;
    }
    const auto* p = static_cast<const char*>(buffer);
    return WholeTransfer(count,
                         [&](std::int64_t done, std::size_t want) { return write(fHandle, p + done, want); });
}

std::int64_t THandleStream32::Seek(std::int64_t offset, int origin) {
    if (fHandle < 0) return -1;
    if (fisElevated) {
        IMyPrivilegedObject* helper = MyPrivilegedObject();
        std::int64_t pos = -1;
        if (!helper || !helper->FileSeek(fHandle, offset, origin, pos)) return -1;
        return pos;
    }
    const int whence = origin == soFromCurrent ? SEEK_CUR : origin == soFromEnd ? SEEK_END : SEEK_SET;
    return lseek(fHandle, static_cast<off_t>(offset), whence);
}

std::int64_t THandleStream32::MyGetSize() {
    if (fHandle < 0) return 0;
    if (fisElevated) {
        IMyPrivilegedObject* helper = MyPrivilegedObject();
        std::int64_t size = 0;
        if (!helper || !helper->GetFileSize(fHandle, size)) return 0;
        return size;
    }
    struct stat st {};
    if (fstat(fHandle, &st) != 0) return 0;
    return st.st_size;
}

void THandleStream32::MySetSize(std::int64_t newSize) {
    if (newSize < 0) throw EOSError(EINVAL, "Invalid stream size");
    if (Seek(newSize, soFromBeginning) != newSize) throw EOSError(errno, std::strerror(errno));
    if (fisElevated) throw EOSError(ENOSYS, "Cannot set the size of this file");
    if (ftruncate(fHandle, static_cast<off_t>(newSize)) != 0) throw EOSError(errno, std::strerror(errno));
}

std::int64_t THandleStream32::CopyFrom(TMStream32& source, std::int64_t count) {
    if (count == 0) {
        source.SetPosition(0);
        auto* handleSource = dynamic_cast<THandleStream32*>(&source);
        count = handleSource ? handleSource->MyGetSize() : source.GetSize();
    }
    if (count <= 0) return 0;
    const std::int64_t bufSize = std::min(kStreamCopyChunk, count);
    std::unique_ptr<char[]> buffer(new char[static_cast<std::size_t>(bufSize)]);

    bool notCancelled = false;
    pCancel = CancelCallBackPtr ? CancelCallBackPtr : &notCancelled;
    fOnProgress = fProgressCallBackProc;

    std::int64_t result = 0;
    std::int64_t remaining = count;
    while (remaining > 0 && !*pCancel) {
        const std::int64_t chunk = std::min(bufSize, remaining);
        Application_ProcessMessages();
        if (*pCancel) break;
        const std::int64_t got = source.Read(buffer.get(), chunk);
        if (got <= 0) break;
        const std::int64_t put = Write(buffer.get(), got);
        if (put > 0) result += put;
        if (put != got) break;
        remaining -= got;
        Progress(*this);
    }
    pCancel = nullptr;
    return result;
}

// ---------------------------------------------------------------------------
// TFileStream32

TFileStream32::TFileStream32(const std::string& fileName, std::uint16_t mode, TVssMode /*vssMode*/,
                             const std::string& /*vssExt*/, bool canUac)
    : THandleStream32(-1) {
    OpenFile(fileName, mode, canUac);
}

void TFileStream32::OpenFile(const std::string& fileName, std::uint16_t mode, bool canUac) {
    if (fileName.empty()) return;
    if ((mode & 0xFF00) != 0) {
        // A read-only old file is made writable first, as the create replaces it anyway.
        struct stat st {};
        if (lstat(fileName.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(fileName.c_str(), W_OK) != 0)
            chmod(fileName.c_str(), (st.st_mode & 0777) | S_IWUSR);
        if (canUac && uacenabled.load() == 1 && !FolderWritable(fileName)) {
            if (IMyPrivilegedObject* helper = MyPrivilegedObject()) {
                fHandle = helper->CreateFile(fileName);
                fisElevated = fHandle >= 0;
                if (fisElevated) return;
                fHandle = -1;
            }
        }
        fHandle =
            open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    } else {
        // Shadow copies do not exist: every open mode opens the file plainly.
        fHandle = open(fileName.c_str(), OpenFlagsFor(mode) | O_CLOEXEC | O_NONBLOCK);
    }
    if (fHandle < 0) return;
    // Opened without blocking so that a named pipe can never stall the run; a pipe stays so
    // (a read with no writer ends at once), every other file is used normally.
    struct stat st {};
    if (fstat(fHandle, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fHandle);
        fHandle = -1;
        errno = EISDIR;
        return;
    }
    if (!S_ISFIFO(st.st_mode)) fcntl(fHandle, F_SETFL, fcntl(fHandle, F_GETFL) & ~O_NONBLOCK);
}

TFileStream32::~TFileStream32() {
    CloseHandle();
}

void TFileStream32::CloseHandle() {
    if (fHandle >= 0) {
        if (fisElevated) {
            if (IMyPrivilegedObject* helper = MyPrivilegedObject()) helper->CloseFile(fHandle);
        } else {
            close(fHandle);
        }
    }
    fHandle = -1;
    fisElevated = false;
}

bool TFileStream32::Flush() {
    if (fHandle < 0) return false;
    if (fisElevated) return true;
    return fsync(fHandle) == 0;
}

// ---------------------------------------------------------------------------
// TTempFileStream

namespace {

// Makes the temporary archive and answers its descriptor (-1 on failure).
int MakeTempArchive(const std::string& tmpDir, std::string& name) {
    int fd = -1;
    const std::string dir = _RemoveDirTail(tmpDir);
    // A work folder of the user's choice is used as given; the shared system folder never is.
    if (!dir.empty() && dir != SystemTempDir()) {
        struct stat st {};
        if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && euidaccess(dir.c_str(), W_OK | X_OK) == 0) {
            name = MakeTempFile(dir, "QX", &fd);
            if (!name.empty()) return fd;
        }
    }
    name = MakeTempFile(PrivateTempDir(), "QX", &fd);
    return name.empty() ? -1 : fd;
}

} // namespace

TTempFileStream::TTempFileStream(ITmpFileOwner* sender, const std::string& tmpDir,
                                 const std::string& fileName, std::uint16_t mode, bool /*writeDirectly*/,
                                 bool canUac)
    : TFileStream32(TAdopt{}, -1), FileMode(mode), fLocalObj(sender) {
    if (mode < 0xFF00) {
        fTempFileName = fileName;
        OpenFile(fileName, mode, canUac);
    } else {
        fNewFileName = fileName;
        fAutoDelete = true;
        fHandle = MakeTempArchive(tmpDir, fTempFileName);
        if (fHandle < 0) fAutoDelete = false;
    }
    if (sender) {
        TmpFileProgressProc = [sender](TMStream32& s) { sender->TmpFileProgress(s.Position()); };
        CancelCallBackPtr = sender->TmpCancelPtr();
    }
}

TTempFileStream::~TTempFileStream() {
    CloseHandle();
    if (fAutoDelete) EraseTemp();
}

bool TTempFileStream::Cancelled() const {
    return CancelCallBackPtr && *CancelCallBackPtr;
}

void TTempFileStream::EraseTemp() {
    if (!fTempFileName.empty()) unlink(fTempFileName.c_str());
    fAutoDelete = false;
}

void TTempFileStream::Discard() {
    CloseHandle();
    if (fAutoDelete) EraseTemp();
}

std::int64_t TTempFileStream::Read(void* buffer, std::int64_t count) {
    const std::int64_t got = THandleStream32::Read(buffer, count);
    if (TmpFileProgressProc && fLocalObj) {
        std::int64_t* pos = fLocalObj->TmpProgressPosUnpacked();
        if (pos && *pos > 0) {
            *pos -= count;
            TmpFileProgressProc(*this);
        }
    }
    return got;
}

bool TTempFileStream::Commit() {
    if (!fAutoDelete || fNewFileName.empty() || FileMode <= 255 || fHandle < 0) {
        Discard();
        return false;
    }
    if (!fLocalObj) {
        // Without an owner there are no events: flush and replace.
        const bool flushed = Flush();
        CloseHandle();
        const bool moved = flushed && MyReplaceFile(fTempFileName, fNewFileName);
        EraseTemp();
        return moved;
    }
    if (Cancelled()) {
        Discard();
        return false;
    }
    // The new archive must be complete on the disk before it can replace the old one.
    if (!Flush()) {
        const int error = errno;
        Discard();
        if (error == ENOSPC) fLocalObj->TmpDiskFull(fNewFileName);
        return false;
    }
    struct stat tst {};
    struct stat dst {};
    const std::size_t slash = fNewFileName.find_last_of('/');
    const std::string targetDir = slash == std::string::npos ? std::string(".")
                                  : slash == 0               ? "/"
                                                             : fNewFileName.substr(0, slash);
    const bool sameDrive = stat(fTempFileName.c_str(), &tst) == 0 && stat(targetDir.c_str(), &dst) == 0 &&
                           tst.st_dev == dst.st_dev;
    CloseHandle();

    // A large archive's move is closed (its progress ended) either way.
    auto endMove = [this] {
        if (fLocalObj->TmpArchiveLength() > 65536) fLocalObj->TmpFileMoveEnd();
    };
    bool moved = false;
    errno = 0;
    try {
        bool cancel = false;
        bool* cancelPtr = CancelCallBackPtr ? CancelCallBackPtr : &cancel;
        fLocalObj->TmpFileMoveBegin(fNewFileName, *cancelPtr, fTempFileName);
        if (!*cancelPtr) {
            errno = 0;
            moved = fLocalObj->TmpFileMoveFile(fNewFileName, sameDrive, fTempFileName);
            const int error = errno;
            if (!moved && error == ENOSPC) fLocalObj->TmpDiskFull(fNewFileName);
        }
    } catch (...) {
        if (errno == ENOSPC) fLocalObj->TmpDiskFull(fNewFileName);
        try {
            endMove();
        } catch (...) {
        }
        EraseTemp();
        throw;
    }
    try {
        endMove();
    } catch (...) {
        EraseTemp();
        throw;
    }
    // After a rename there is nothing left to erase; after a failure the file goes.
    EraseTemp();
    return moved;
}

// ---------------------------------------------------------------------------
// Memory streams

std::int64_t TCustomMemoryStream32::Read(void* buffer, std::int64_t count) {
    if (fPosition < 0 || count <= 0 || !buffer) return 0;
    const std::int64_t avail = fSize - fPosition;
    if (avail <= 0) return 0;
    const std::int64_t n = std::min(count, avail);
    std::memcpy(buffer, fMemory + fPosition, static_cast<std::size_t>(n));
    fPosition += n;
    return n;
}

std::int64_t TCustomMemoryStream32::Seek(std::int64_t offset, int origin) {
    switch (origin) {
    case soFromCurrent: fPosition += offset; break;
    case soFromEnd: fPosition = fSize + offset; break;
    default: fPosition = offset; break;
    }
    return fPosition;
}

void TCustomMemoryStream32::SetPointer(void* ptr, std::int64_t size) {
    fMemory = static_cast<std::uint8_t*>(ptr);
    fSize = size < 0 ? 0 : size;
}

void TCustomMemoryStream32::SaveToStream(TMStream32& stream) {
    if (fSize > 0) stream.WriteBuffer(fMemory, fSize);
}

void TCustomMemoryStream32::SaveToFile(const std::string& fileName) {
    TFileStream32 file(fileName, fmCreate);
    if (file.Handle() < 0) return;
    SaveToStream(file);
}

TMemoryStream32::~TMemoryStream32() {
    std::free(fMemory);
}

std::uint8_t* TMemoryStream32::Realloc(std::int64_t& newCapacity) {
    constexpr std::int64_t kStep = 8192;
    if (newCapacity > 0 && newCapacity != fSize) {
        if (newCapacity > std::numeric_limits<std::int64_t>::max() - kStep)
            throw EStreamError("Out of memory while expanding memory stream");
        newCapacity = (newCapacity + kStep - 1) / kStep * kStep;
    }
    if (newCapacity == fCapacity) return fMemory;
    if (newCapacity <= 0) {
        std::free(fMemory);
        newCapacity = 0;
        return nullptr;
    }
    if (static_cast<std::uint64_t>(newCapacity) > std::numeric_limits<std::size_t>::max())
        throw EStreamError("Out of memory while expanding memory stream");
    void* p = std::realloc(fMemory, static_cast<std::size_t>(newCapacity));
    if (!p) throw EStreamError("Out of memory while expanding memory stream");
    return static_cast<std::uint8_t*>(p);
}

void TMemoryStream32::SetCapacity(std::int64_t newCapacity) {
    std::int64_t capacity = newCapacity;
    fMemory = Realloc(capacity);
    fCapacity = capacity;
}

void TMemoryStream32::SetSize(std::int64_t newSize) {
    if (newSize < 0) newSize = 0;
    const std::int64_t oldPosition = fPosition;
    SetCapacity(newSize);
    fSize = newSize;
    if (oldPosition > newSize) Seek(0, soFromEnd);
}

std::int64_t TMemoryStream32::Write(const void* buffer, std::int64_t count) {
    if (fPosition < 0 || count < 0 || !buffer) return 0;
    if (count > std::numeric_limits<std::int64_t>::max() - fPosition) return 0;
    const std::int64_t end = fPosition + count;
    if (end <= 0) return 0;
    if (end > fSize) {
        if (end > fCapacity) SetCapacity(end);
        // A gap left by seeking past the end reads as zeros.
        if (fPosition > fSize) std::memset(fMemory + fSize, 0, static_cast<std::size_t>(fPosition - fSize));
        fSize = end;
    }
    std::memcpy(fMemory + fPosition, buffer, static_cast<std::size_t>(count));
    fPosition = end;
    return count;
}

void TMemoryStream32::Clear() {
    SetCapacity(0);
    fSize = 0;
    fPosition = 0;
}

void TMemoryStream32::LoadFromStream(TMStream32& stream) {
    stream.SetPosition(0);
    const std::int64_t count = stream.GetSize();
    SetSize(count);
    if (count > 0) {
        const std::int64_t got = stream.Read(fMemory, count);
        if (got < count) SetSize(got);
    }
    fPosition = 0;
}

void TMemoryStream32::LoadFromFile(const std::string& fileName) {
    TFileStream32 file(fileName, fmOpenRead | fmShareDenyWrite);
    if (file.Handle() < 0) return;
    LoadFromStream(file);
}

std::int64_t TMainCommentStream::Read(void* buffer, std::int64_t count) {
    fPosition = 0;
    const std::int64_t n = TCustomMemoryStream32::Read(buffer, count);
    fPosition = 0;
    return n;
}

std::int64_t TMainCommentStream::Write(const void* buffer, std::int64_t count) {
    const std::int64_t n = TMemoryStream32::Write(buffer, count);
    if (n > 0) Changed = true;
    return n;
}

std::int64_t TMainCommentStream::CopyFrom(const std::string& fileName, TMStream32& source,
                                          std::int64_t count) {
    Clear();
    fArchiveFile = fileName;
    MainCommentOffset = source.Position();
    std::int64_t copied = 0;
    if (count > 0) {
        std::unique_ptr<char[]> buffer(new char[static_cast<std::size_t>(std::min(count, kStreamCopyChunk))]);
        while (copied < count) {
            const std::int64_t chunk = std::min(count - copied, kStreamCopyChunk);
            const std::int64_t got = source.Read(buffer.get(), chunk);
            if (got <= 0) break;
            TMemoryStream32::Write(buffer.get(), got);
            copied += got;
        }
    }
    Changed = false;
    fPosition = 0;
    return copied;
}

void TMainCommentStream::ReadComment(std::string& comment, std::uint16_t& commentLen) {
    commentLen = 0;
    if (fSize > 0)
        comment.assign(reinterpret_cast<const char*>(fMemory), static_cast<std::size_t>(fSize));
    else
        comment.clear();
    commentLen = static_cast<std::uint16_t>(std::min<std::int64_t>(fSize, 0xFFFF));
}

bool TMainCommentStream::isChanged(const char* comment, std::uint16_t len) const {
    if (len != fSize) return true;
    return len != 0 && (!comment || std::memcmp(comment, fMemory, len) != 0);
}

bool TMainCommentStream::WriteComment(const char* comment, std::uint16_t commentLen) {
    if (!comment) return false;
    if (!Changed && !isChanged(comment, commentLen)) return false;
    Clear();
    // The archive itself is never touched here: the writer puts the new comment (also an
    // empty one) after a new end record in a new archive.
    Changed = true;
    if (commentLen == 0) return true;
    const std::int64_t n = Write(comment, commentLen);
    fPosition = 0;
    return n == commentLen;
}

// ---------------------------------------------------------------------------

void TStreamTonbkStream(TMStream32& source, TMStream32& dest) {
    std::unique_ptr<char[]> buffer(new char[kStreamCopyChunk]);
    for (;;) {
        const std::int64_t got = source.Read(buffer.get(), kStreamCopyChunk);
        if (got <= 0) break;
        if (dest.Write(buffer.get(), got) != got) break;
    }
    dest.SetPosition(0);
}

std::uint32_t _adler(std::uint32_t adler, const void* buf, std::uint32_t len) {
    if (!buf) return 1;
    return static_cast<std::uint32_t>(adler32(adler, static_cast<const Bytef*>(buf), len));
}

// ===========================================================================
// The codec bridge

namespace {

// An event that wakes one waiter and resets itself.
// Waits spin for a few microseconds before they sleep: the other thread usually answers at
// once, and putting a thread to sleep and waking it costs far more than the work between two
// hand-overs of a small entry.
template <typename Ready>
bool SpinUntil(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        if (std::chrono::steady_clock::now() >= until) return ready();
    }
}

class TAutoResetEvent {
public:
    void Set() {
        {
            std::lock_guard lock(fMutex);
            fSignalled = true;
            fFlag.store(true, std::memory_order_release);
        }
        fCond.notify_one();
    }
    void Reset() {
        std::lock_guard lock(fMutex);
        fSignalled = false;
        fFlag.store(false, std::memory_order_release);
    }
    void Wait() {
        SpinUntil([this] { return fFlag.load(std::memory_order_acquire); });
        std::unique_lock lock(fMutex);
        fCond.wait(lock, [this] { return fSignalled; });
        fSignalled = false;
        fFlag.store(false, std::memory_order_release);
    }

private:
    std::mutex fMutex;
    std::condition_variable fCond;
    bool fSignalled = false;
    std::atomic<bool> fFlag{false};
};

// The lock around the stream record. The calling thread holds it across calls (between its
// waits), so it is not tied to the thread that took it.
class TRecordLock {
public:
    void Enter() {
        SpinUntil([this] { return !fBusy.load(std::memory_order_acquire); });
        std::unique_lock lock(fMutex);
        fCond.wait(lock, [this] { return !fHeld; });
        fHeld = true;
        fBusy.store(true, std::memory_order_release);
    }
    void Leave() {
        {
            std::lock_guard lock(fMutex);
            fHeld = false;
            fBusy.store(false, std::memory_order_release);
        }
        fCond.notify_one();
    }

private:
    std::mutex fMutex;
    std::condition_variable fCond;
    bool fHeld = false;
    std::atomic<bool> fBusy{false};
};

using TCodecCall2 = int (*)(TCodecRead, TCodecWrite);
using TCodecCallLevel = int (*)(TCodecRead, TCodecWrite, int);
using TCodecCallMT = int (*)(TCodecRead, TCodecWrite, int, std::int32_t);
using TCodecCallLzma = int (*)(TCodecRead, TCodecWrite, std::int32_t, int, int, int, int, int, int, int);
using TCodecCallPpmd = int (*)(TCodecRead, TCodecWrite, int, int, int);
using TCodecFree = void (*)();

int PPMdRead(std::uint8_t* Buf, int Size);
int PPMdWrite(const std::uint8_t* Buf, int Size);

// A job run on the calling thread: all its input and its room for output in memory. The
// library's callbacks take no context, so the job is the thread's own.
struct TInMemoryJob {
    const std::uint8_t* In;
    std::int32_t InLeft;
    std::uint8_t* Out;
    std::uint32_t Room;
    std::uint32_t Given = 0;
    bool Full = false;
};
thread_local TInMemoryJob* tInMemoryJob = nullptr;

class TCodecBridge {
public:
    static TCodecBridge& Instance() {
        static TCodecBridge bridge;
        return bridge;
    }

    ~TCodecBridge() { Shutdown(); }

    std::int32_t Load() {
        // Every entry decoded whole asks: once loaded, without the lock (the pool's threads
        // ask at once).
        if (fLoaded.load(std::memory_order_acquire)) return kZOk;
        std::lock_guard lock(fLoadLock);
        if (!hQxcLib) {
            hQxcLib = MyLoadProgramLibrary(kCodecLibraryName);
            if (!hQxcLib) return kZUnsupported;
            auto bind = [this](const char* name) { return MyGetProcAddress(hQxcLib, name); };
            MyDeflateCompress = reinterpret_cast<TCodecCallLevel>(bind("MyDeflateCompress"));
            MyDeflateMTCompress = reinterpret_cast<TCodecCallMT>(bind("MyDeflateMTCompress"));
            MyDeflateDecompress = reinterpret_cast<TCodecCall2>(bind("MyDeflateDecompress"));
            MyDeflate64Decompress = reinterpret_cast<TCodecCall2>(bind("MyDeflate64Decompress"));
            MyBZip2Compress = reinterpret_cast<TCodecCall2>(bind("MyBZip2Compress"));
            MyLzmaCompress = reinterpret_cast<TCodecCallLzma>(bind("MyLzmaCompress"));
            MyLzmaDecompress = reinterpret_cast<TCodecCall2>(bind("MyLzmaDecompress"));
            MyPPMdCompress = reinterpret_cast<TCodecCallPpmd>(bind("MyPPMdCompress"));
            MyPPMdDecompress = reinterpret_cast<TCodecCall2>(bind("MyPPMdDecompress"));
            MyWavPackCompress = reinterpret_cast<TCodecCallLevel>(bind("MyWavPackCompress"));
            MyWavPackDecompress = reinterpret_cast<TCodecCall2>(bind("MyWavPackDecompress"));
            MyDeflateFreeMemory = reinterpret_cast<TCodecFree>(bind("MyDeflateFreeMemory"));
            MyLzmaFreeMemory = reinterpret_cast<TCodecFree>(bind("MyLzmaFreeMemory"));
            MyPPMdFreeMemory = reinterpret_cast<TCodecFree>(bind("MyPPMdFreeMemory"));
            MyWavPackFreeMemory = reinterpret_cast<TCodecFree>(bind("MyWavPackFreeMemory"));
            MyBZip2FreeMemory = reinterpret_cast<TCodecFree>(bind("MyBZip2FreeMemory"));
        }
        if (!CompressionThread.joinable()) {
            ppmd_strm0 = nbk_stream{};
            ppmd_strm = &ppmd_strm0;
            perform_compression_event.Reset();
            compression_finished_event.Reset();
            CompressionThread = std::thread([this] { Execute(); });
        }
        fLoaded.store(true, std::memory_order_release);
        return kZOk;
    }

    void FreeMemory() {
        std::lock_guard lock(fLoadLock);
        if (!hQxcLib) return;
        for (TCodecFree f : {MyPPMdFreeMemory, MyLzmaFreeMemory, MyDeflateFreeMemory, MyWavPackFreeMemory,
                             MyBZip2FreeMemory})
            if (f) f();
    }

    // The library call of a job, or an empty function when the codec is missing or the
    // method unknown.
    std::function<int()> SelectJob(bool isCompressor, TCompressMethod method, std::uint8_t level,
                                   std::int64_t fileSize, std::uint16_t compType) {
        const int lvl = Levels1_9[std::min<std::uint8_t>(level, 4)];
        const std::int32_t size = static_cast<std::int32_t>(std::min<std::int64_t>(fileSize, 0x7FFFFFFF));
        if (!isCompressor) {
            TCodecCall2 f = nullptr;
            switch (compType) {
            case 8: f = MyDeflateDecompress; break;
            case 9: f = MyDeflate64Decompress; break;
            case 14: f = MyLzmaDecompress; break;
            case 97: f = MyWavPackDecompress; break;
            case 98: f = MyPPMdDecompress; break;
            default: break;
            }
            if (!f) return {};
            return [f] { return f(PPMdRead, PPMdWrite); };
        }
        switch (method) {
        case cmDeflate:
            if (fileSize >= 0x20000 && multicoreenabled.load() != 0 && MyDeflateMTCompress) {
                auto f = MyDeflateMTCompress;
                return [f, lvl, size] { return f(PPMdRead, PPMdWrite, lvl, size); };
            }
            if (auto f = MyDeflateCompress) return [f, lvl] { return f(PPMdRead, PPMdWrite, lvl); };
            break;
        case cmBz2:
            if (auto f = MyBZip2Compress) return [f] { return f(PPMdRead, PPMdWrite); };
            break;
        case cmPPMd:
            if (auto f = MyPPMdCompress) {
                static constexpr int kOrder[5] = {4, 4, 6, 16, 16};
                static constexpr int kMemory[5] = {4, 4, 24, 64, 192};
                const int i = std::min<int>(level, 4);
                return [f, i] { return f(PPMdRead, PPMdWrite, kOrder[i], kMemory[i], 0); };
            }
            break;
        case cmLZMA:
            if (auto f = MyLzmaCompress)
                return [f, lvl, size] { return f(PPMdRead, PPMdWrite, size, lvl, 0, -1, -1, -1, -1, -1); };
            break;
        case cmWavPack:
            if (auto f = MyWavPackCompress) return [f, lvl] { return f(PPMdRead, PPMdWrite, lvl); };
            break;
        default: break;
        }
        return {};
    }

    bool Bound(const char* name) {
        std::lock_guard lock(fLoadLock);
        return hQxcLib && MyGetProcAddress(hQxcLib, name) != nullptr;
    }

    // Ends a job still running and the worker with it; the process is exiting.
    void Shutdown() {
        fLoaded.store(false, std::memory_order_release);
        if (!CompressionThread.joinable()) return;
        if (fBusy.load() && fHandedOver.load()) {
            // The calling thread is gone: no more input and no room, in a record of nobody's.
            ppmd_strm = &ppmd_strm0;
            ppmd_strm0 = nbk_stream{};
            no_more_reads = true;
            no_more_writes = true;
            ppmd_cs.Leave();
            data_are_ready_event.Set();
            compression_finished_event.Wait();
        }
        fStop.store(true);
        perform_compression_event.Set();
        data_are_ready_event.Set();
        CompressionThread.join();
    }

    void Execute() {
        for (;;) {
            perform_compression_event.Wait();
            if (fStop) return;
            data_are_ready_event.Wait();
            if (fStop) return;
            const int r = fJob ? fJob() : kZUnsupported;
            ppmd_cs.Enter();
            ppmd_result = r == 0 ? kZStreamEnd : kZDataError;
            ppmd_cs.Leave();
            need_data_event.Set();
            compression_finished_event.Set();
        }
    }

    std::mutex fLoadLock;
    std::atomic<bool> fLoaded{false};
    void* hQxcLib = nullptr;
    TCodecCallLevel MyDeflateCompress = nullptr;
    TCodecCallMT MyDeflateMTCompress = nullptr;
    TCodecCall2 MyDeflateDecompress = nullptr;
    TCodecCall2 MyDeflate64Decompress = nullptr;
    TCodecCall2 MyBZip2Compress = nullptr;
    TCodecCallLzma MyLzmaCompress = nullptr;
    TCodecCall2 MyLzmaDecompress = nullptr;
    TCodecCallPpmd MyPPMdCompress = nullptr;
    TCodecCall2 MyPPMdDecompress = nullptr;
    TCodecCallLevel MyWavPackCompress = nullptr;
    TCodecCall2 MyWavPackDecompress = nullptr;
    TCodecFree MyDeflateFreeMemory = nullptr;
    TCodecFree MyLzmaFreeMemory = nullptr;
    TCodecFree MyPPMdFreeMemory = nullptr;
    TCodecFree MyWavPackFreeMemory = nullptr;
    TCodecFree MyBZip2FreeMemory = nullptr;

    std::thread CompressionThread;
    TAutoResetEvent perform_compression_event;
    TAutoResetEvent compression_finished_event;
    TAutoResetEvent data_are_ready_event;
    TAutoResetEvent need_data_event;
    TRecordLock ppmd_cs;
    nbk_stream* ppmd_strm = nullptr;
    nbk_stream ppmd_strm0;
    std::int32_t ppmd_result = 0;
    bool no_more_reads = false;
    bool no_more_writes = false;
    std::function<int()> fJob;
    std::atomic<bool> fBusy{false};
    // The busy job was given to the worker (a decompression waits for its first call).
    std::atomic<bool> fHandedOver{false};
    std::atomic<bool> fStop{false};
};

// Asks the caller for data (or room), lets go of the record until it answers, then takes it
// again.
void WaitForCaller(TCodecBridge& b) {
    b.data_are_ready_event.Reset();
    b.need_data_event.Set();
    b.ppmd_cs.Leave();
    b.data_are_ready_event.Wait();
    b.ppmd_cs.Enter();
}

// The library's read callback: input from the record, waiting for the caller when it is
// empty; 0 once the caller said there is no more.
int PPMdRead(std::uint8_t* Buf, int Size) {
    if (TInMemoryJob* job = tInMemoryJob) {
        const int n = std::min(std::max(Size, 0), job->InLeft);
        if (n > 0) std::memcpy(Buf, job->In, static_cast<std::size_t>(n));
        job->In += n;
        job->InLeft -= n;
        return n;
    }
    TCodecBridge& b = TCodecBridge::Instance();
    b.ppmd_cs.Enter();
    for (;;) {
        nbk_stream& s = *b.ppmd_strm;
        if (s.avail_in > 0) {
            const int n = std::min(Size, static_cast<int>(s.avail_in));
            if (n > 0) std::memcpy(Buf, s.next_in, static_cast<std::size_t>(n));
            s.next_in += n;
            s.avail_in -= n;
            if (s.avail_in == 0) b.need_data_event.Set();
            b.ppmd_cs.Leave();
            return std::max(n, 0);
        }
        if (b.no_more_reads) {
            b.ppmd_cs.Leave();
            return 0;
        }
        WaitForCaller(b);
    }
}

// The library's write callback: output into the record's room, waiting for the caller when
// it is full; 0 once the caller takes no more.
int PPMdWrite(const std::uint8_t* Buf, int Size) {
    if (TInMemoryJob* job = tInMemoryJob) {
        const auto want = static_cast<std::uint32_t>(std::max(Size, 0));
        const std::uint32_t n = std::min(want, job->Room - job->Given);
        if (n > 0) std::memcpy(job->Out + job->Given, Buf, n);
        job->Given += n;
        if (n < want) job->Full = true;
        return static_cast<int>(n);
    }
    TCodecBridge& b = TCodecBridge::Instance();
    b.ppmd_cs.Enter();
    for (;;) {
        nbk_stream& s = *b.ppmd_strm;
        if (s.avail_out > 0) {
            const int n = static_cast<int>(
                std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(Size, 0)), s.avail_out));
            if (n > 0) std::memcpy(s.next_out, Buf, static_cast<std::size_t>(n));
            s.next_out += n;
            s.avail_out -= static_cast<std::uint32_t>(n);
            s.total_out += n;
            b.ppmd_cs.Leave();
            return n;
        }
        if (b.no_more_writes) {
            b.ppmd_cs.Leave();
            return 0;
        }
        WaitForCaller(b);
    }
}

std::uint32_t ZlibCrcRegister(std::uint32_t reg, const std::uint8_t* buf, std::size_t len) {
    return static_cast<std::uint32_t>(crc32(reg ^ 0xFFFFFFFFu, buf, static_cast<uInt>(len))) ^ 0xFFFFFFFFu;
}

bool IsAesOrStrong(TEncryptionMethod m) {
    return m != emNone && m != emZip_V2 && m != emUnsupported;
}

} // namespace

std::int32_t LoadQxcLib() {
    return TCodecBridge::Instance().Load();
}

bool CodecFunctionBound(const char* name) {
    return TCodecBridge::Instance().Bound(name);
}

void CompressionAPIFreeMemory() {
    TCodecBridge::Instance().FreeMemory();
}

std::int32_t DecodeWholeEntry(std::uint16_t CompType, const std::uint8_t* In, std::int32_t InLen,
                              std::uint8_t* Out, std::uint32_t Room, std::uint32_t& Produced) {
    Produced = 0;
    if (LoadQxcLib() != kZOk) return kZUnsupported;
    const std::function<int()> run = TCodecBridge::Instance().SelectJob(false, cmStore, 0, 0, CompType);
    if (!run) return kZUnsupported;
    TInMemoryJob job{In, std::max(InLen, 0), Out, Room};
    tInMemoryJob = &job;
    const int r = run();
    tInMemoryJob = nullptr;
    Produced = job.Given;
    if (job.Full) return kZOk;
    return r == 0 ? kZStreamEnd : kZDataError;
}

IStreamCipher*& StreamCipher() {
    static IStreamCipher* cipher = nullptr;
    return cipher;
}

// ---------------------------------------------------------------------------
// TCompressionAPI

std::unique_ptr<TCompressionAPI>
TCompressionAPI::CreateCompressor(TCompressMethod CompressMethod, std::uint8_t Level, std::int64_t FileSize) {
    std::unique_ptr<TCompressionAPI> api(new TCompressionAPI);
    api->Start(true, CompressMethod, Level, FileSize, 0);
    return api;
}

std::unique_ptr<TCompressionAPI> TCompressionAPI::CreateDecompressor(std::uint16_t CompType) {
    std::unique_ptr<TCompressionAPI> api(new TCompressionAPI);
    api->Start(false, cmStore, 0, 0, CompType);
    return api;
}

void TCompressionAPI::Start(bool isCompressor, TCompressMethod method, std::uint8_t level,
                            std::int64_t fileSize, std::uint16_t compType) {
    IsCompressor = isCompressor;
    ErrCode = LoadQxcLib();
    if (ErrCode != kZOk) return;
    TCodecBridge& b = TCodecBridge::Instance();
    std::function<int()> job = b.SelectJob(isCompressor, method, level, fileSize, compType);
    if (!job) {
        ErrCode = kZUnsupported;
        return;
    }
    bool idle = false;
    if (!b.fBusy.compare_exchange_strong(idle, true)) {
        ErrCode = kZUnsupported;
        return;
    }
    fRunning = true;
    b.ppmd_strm0 = nbk_stream{};
    b.ppmd_strm = &b.ppmd_strm0;
    b.no_more_reads = false;
    b.no_more_writes = false;
    b.ppmd_result = kZOk;
    b.fJob = std::move(job);
    // A decompression may yet run whole on the calling thread (DecodeInMemory).
    if (isCompressor) HandOver();
}

void TCompressionAPI::HandOver() {
    TCodecBridge& b = TCodecBridge::Instance();
    b.ppmd_cs.Enter();
    b.need_data_event.Reset();
    b.data_are_ready_event.Reset();
    fHandedOver = true;
    b.fHandedOver.store(true);
    b.perform_compression_event.Set();
}

std::int32_t TCompressionAPI::DecodeInMemory(nbk_stream& strm) {
    if (!CanDecodeInMemory()) return Decompress(strm, 0);
    TCodecBridge& b = TCodecBridge::Instance();
    if (b.fStop) return kZUnsupported;
    TInMemoryJob job{strm.next_in, std::max(strm.avail_in, 0), strm.next_out, strm.avail_out};
    tInMemoryJob = &job;
    const int r = b.fJob();
    tInMemoryJob = nullptr;
    const std::int32_t taken = std::max(strm.avail_in, 0) - job.InLeft;
    strm.next_in += taken;
    strm.avail_in -= taken;
    strm.next_out += job.Given;
    strm.avail_out -= job.Given;
    strm.total_out += job.Given;
    b.fJob = nullptr;
    fRunning = false;
    b.fBusy.store(false);
    if (r == 0) return kZStreamEnd;
    return job.Full ? kZOk : kZDataError;
}

TCompressionAPI::~TCompressionAPI() {
    if (fRunning) {
        nbk_stream none;
        FinishCompression(none);
    }
}

std::int32_t TCompressionAPI::Compress(nbk_stream& strm, std::int32_t) {
    if (ErrCode != kZOk) return ErrCode;
    if (!fRunning) return kZUnsupported;
    TCodecBridge& b = TCodecBridge::Instance();
    if (b.fStop) return kZUnsupported;
    if (!fHandedOver) HandOver();
    // The worker ended this job already: asking again would wait for nothing.
    if (b.ppmd_result != kZOk) return b.ppmd_result;
    b.ppmd_strm = &strm;
    b.no_more_reads = strm.avail_in == 0;
    b.need_data_event.Reset();
    b.data_are_ready_event.Set();
    b.ppmd_cs.Leave();
    b.need_data_event.Wait();
    b.ppmd_cs.Enter();
    const std::int32_t result = b.ppmd_result;
    if (IsCompressor) ErrCode = result;
    return result;
}

std::int32_t TCompressionAPI::FinishCompression(nbk_stream& strm) {
    if (!fRunning) return ErrCode;
    TCodecBridge& b = TCodecBridge::Instance();
    if (b.fStop) {
        // The process is exiting and the worker is gone.
        fRunning = false;
        return kZUnsupported;
    }
    if (!fHandedOver) HandOver();
    b.ppmd_strm = &strm;
    b.no_more_reads = true;
    b.no_more_writes = true;
    b.need_data_event.Reset();
    b.data_are_ready_event.Set();
    b.ppmd_cs.Leave();
    b.compression_finished_event.Wait();
    // The worker is idle again and no longer touches the record.
    b.ppmd_strm = &b.ppmd_strm0;
    const std::int32_t result = b.ppmd_result;
    b.fJob = nullptr;
    fRunning = false;
    b.fHandedOver.store(false);
    b.fBusy.store(false);
    if (IsCompressor) ErrCode = result;
    return result;
}

// ---------------------------------------------------------------------------
// TCustomStream

TCustomStream::TCustomStream(TMStream32* Strm) : fBuffer(kBlockSize), fStrm(Strm) {
    if (fStrm) fStrmPos = fStrm->Position();
}

void TCustomStream::RestorePosition() {
    if (fStrm && fStrm->Position() != fStrmPos) fStrm->Seek(fStrmPos, soFromBeginning);
}

void TCustomStream::WriteEncrypted(const std::uint8_t* Buf, std::int32_t Count) {
    const TEncryptionMethod method = FZRec.cb.EncryptionMethod;
    const std::uint8_t* out = Buf;
    std::int64_t size = Count;
    std::vector<std::uint8_t> cipherText;
    if (method != emNone) {
        IStreamCipher* cipher = StreamCipher();
        if (!cipher) throw ECompressionError(kZDataError, "No cipher for an encrypted entry");
        try {
            cipher->EncryptBlock(method, Buf, Count, cipherText);
        } catch (const std::exception& e) {
            throw ECompressionError(kZDataError, e.what());
        }
        out = cipherText.data();
        size = static_cast<std::int64_t>(cipherText.size());
    }
    if (!fStrm || (size > 0 && fStrm->Write(out, size) != size))
        throw ECompressionError(kZDataError, "Stream write error");
    fStrmPos = fStrm->Position();
}

// ---------------------------------------------------------------------------
// TCompressStream

TCompressStream::TCompressStream(TMStream32* Dest, std::int32_t, std::uint8_t Level,
                                 TCompressMethod CompressMethod, std::int64_t FileSize)
    : TCustomStream(Dest) {
    FZRec.next_out = fBuffer.data();
    FZRec.avail_out = kBlockSize;
    FZRec.cb.CRC = 0xFFFFFFFFu;
    FZRec.cb.pCancel = &bCancel;
    doInitialize(CompressMethod, Level, FileSize);
}

void TCompressStream::doInitialize(TCompressMethod CompressMethod, std::uint8_t Level,
                                   std::int64_t FileSize) {
    CompressionAPI = TCompressionAPI::CreateCompressor(CompressMethod, Level, FileSize);
    FZRec.cb.CRC = static_cast<std::uint32_t>(crc32(0, nullptr, 0)) ^ 0xFFFFFFFFu;
}

TCompressStream::~TCompressStream() {
    FZRec.next_in = nullptr;
    FZRec.avail_in = 0;
    try {
        Finish();
    } catch (const std::exception&) {
        // A failure nobody asked for any more: the writer learnt of it from Write or Finish.
    }
}

void TCompressStream::Finish() {
    if (fFinished) return;
    fFinished = true;
    if (lastcode == kZDataError) {
        CompressionAPI->FinishCompression(FZRec);
        return;
    }
    doCompEnd();
}

void TCompressStream::WriteBlock() {
    WriteEncrypted(fBuffer.data(), kBlockSize - static_cast<std::int32_t>(FZRec.avail_out));
    FZRec.next_out = fBuffer.data();
    FZRec.avail_out = kBlockSize;
}

std::int64_t TCompressStream::Write(const void* Buffer, std::int64_t Count) {
    if (Count <= 0) return 0;
    const auto* p = static_cast<const std::uint8_t*>(Buffer);
    RestorePosition();
    if (FZRec.cb.EncryptionMethod == emNone)
        FZRec.cb.CRC = ZlibCrcRegister(FZRec.cb.CRC, p, static_cast<std::size_t>(Count));
    FZRec.total_in += Count;
    std::int64_t left = Count;
    while (left > 0 && !Cancelled()) {
        const std::int32_t piece = static_cast<std::int32_t>(std::min<std::int64_t>(left, 1 << 30));
        FZRec.next_in = p;
        FZRec.avail_in = piece;
        p += piece;
        left -= piece;
        while (FZRec.avail_in > 0 && !Cancelled()) {
            if (FZRec.cb.pArchivePos) *FZRec.cb.pArchivePos -= FZRec.avail_in;
            const std::int32_t code = CompressionAPI->Compress(FZRec, 0);
            if (code < 0) {
                lastcode = code;
                throw ECompressionError(code, "Compression error");
            }
            if (FZRec.avail_out == 0) {
                if (FZRec.cb.pArchivePos) *FZRec.cb.pArchivePos += FZRec.avail_in;
                WriteBlock();
            } else if (code == kZStreamEnd && FZRec.avail_in > 0) {
                // The codec ended before taking all input.
                lastcode = kZDataError;
                throw ECompressionError(kZDataError, "Compression error");
            }
            Progress(*this);
        }
    }
    FZRec.next_in = nullptr;
    FZRec.avail_in = 0;
    return Count;
}

void TCompressStream::doCompEnd() {
    RestorePosition();
    std::int32_t code = kZOk;
    while (!Cancelled()) {
        code = CompressionAPI->Compress(FZRec, kZFinish);
        if (code != kZOk && code != kZStreamEnd) break;
        if (FZRec.avail_out == 0) WriteBlock();
        if (code == kZStreamEnd) break;
    }
    std::exception_ptr failure;
    if (code != kZOk && code != kZStreamEnd) {
        lastcode = code;
    } else if (FZRec.avail_out < static_cast<std::uint32_t>(kBlockSize) && !Cancelled()) {
        try {
            WriteBlock();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    const std::int32_t finish = CompressionAPI->FinishCompression(FZRec);
    if (failure) std::rethrow_exception(failure);
    if (code < 0) throw ECompressionError(code, "Compression error");
    if (finish < 0) throw ECompressionError(finish, "Compression error");
}

std::int64_t TCompressStream::Seek(std::int64_t Offset, int Origin) {
    if (Offset == 0 && Origin == soFromCurrent) return FZRec.total_in;
    return -1;
}

std::int32_t TCompressStream::GetCompressionRate() const {
    return CalcRatio(static_cast<std::uint64_t>(FZRec.total_in), static_cast<std::uint64_t>(FZRec.total_out));
}

// ---------------------------------------------------------------------------
// TDecompressStream

TDecompressStream::TDecompressStream(TMStream32* Source, TArcType arctype, std::uint16_t CompType,
                                     std::int32_t, TEncryptionMethod EncryptionMethod_)
    : TCustomStream(Source), myarctype(arctype) {
    EncryptionMethod = EncryptionMethod_;
    FZRec.cb.EncryptionMethod = EncryptionMethod_;
    FZRec.next_in = fBuffer.data();
    FZRec.avail_in = 0;
    CompressionAPI = TCompressionAPI::CreateDecompressor(CompType);
}

TDecompressStream::~TDecompressStream() {
    FZRec.next_out = nullptr;
    FZRec.avail_out = 0;
    CompressionAPI->FinishDecompression(FZRec);
    // The archive stream stands right behind the entry's data.
    if (fStrm && FZRec.avail_in > 0) fStrm->Seek(fStrmPos - FZRec.avail_in, soFromBeginning);
}

bool TDecompressStream::DecryptInput(std::int32_t count) {
    const TEncryptionMethod method = FZRec.cb.EncryptionMethod;
    if (method == emNone) return true;
    return Decrypt(
        [&](IStreamCipher& Cipher) { Cipher.DecryptBlock(method, fBuffer.data(), count, fPlain); });
}

bool TDecompressStream::FinalizeDecryption() {
    fFinalized = true;
    return Decrypt(
        [&](IStreamCipher& Cipher) { Cipher.FinishDecryption(FZRec.cb.EncryptionMethod, fPlain); });
}

bool TDecompressStream::Decrypt(const std::function<void(IStreamCipher& Cipher)>& Step) {
    IStreamCipher* cipher = StreamCipher();
    fPlain.clear();
    try {
        if (!cipher) throw ECompressionError(kZDataError, "No cipher for an encrypted entry");
        Step(*cipher);
    } catch (const std::exception&) {
        aeserror = true;
        return false;
    }
    if (fPlain.size() > fBuffer.size()) fBuffer.resize(fPlain.size());
    if (!fPlain.empty()) std::memcpy(fBuffer.data(), fPlain.data(), fPlain.size());
    FZRec.next_in = fBuffer.data();
    FZRec.avail_in = static_cast<std::int32_t>(fPlain.size());
    return true;
}

std::int64_t TDecompressStream::Read(std::uint8_t* Buffer, std::int64_t& CompressedRemaining,
                                     std::int64_t OutSize, std::int64_t ReadSize) {
    FileBytesRead = 0;
    if (OutSize <= 0) return 0;
    const bool expected = CompressedRemaining > 0;
    std::int64_t produced = 0;
    RestorePosition();
    if (UnpackedSize >= 0 && OutSize >= UnpackedSize && OutSize <= 0x40000000 && expected &&
        CompressedRemaining <= kInMemoryBound && FZRec.cb.EncryptionMethod == emNone &&
        myarctype != atZipDS && myarctype != atZipMV && CompressionAPI->CanDecodeInMemory())
        return ReadInMemory(Buffer, CompressedRemaining, OutSize);
    while (produced < OutSize) {
        FZRec.next_out = Buffer + produced;
        FZRec.avail_out = static_cast<std::uint32_t>(std::min<std::int64_t>(OutSize - produced, 0x40000000));
        const std::uint32_t room = FZRec.avail_out;
        std::int64_t got = -1;
        if (FZRec.avail_in == 0 && CompressedRemaining > 0) {
            const std::int64_t want = std::min<std::int64_t>(
                {ReadSize > 0 ? ReadSize : kBlockSize, CompressedRemaining, kBlockSize});
            got = fStrm ? std::max<std::int64_t>(fStrm->Read(fBuffer.data(), want), 0) : 0;
            FZRec.next_in = fBuffer.data();
            FZRec.avail_in = static_cast<std::int32_t>(got);
            FileBytesRead += got;
            CompressedRemaining -= got;
            if (fStrm) fStrmPos = fStrm->Position();
            if (got > 0) {
                if (!DecryptInput(static_cast<std::int32_t>(got))) return kZDataError;
                Progress(*this);
            }
        }
        if (FZRec.avail_in == 0 && CompressedRemaining <= 0 && IsAesOrStrong(FZRec.cb.EncryptionMethod) &&
            !fFinalized && !FinalizeDecryption())
            return kZDataError;
        std::int32_t code;
        if (FZRec.avail_in > 0 || (myarctype != atZipDS && myarctype != atZipMV)) {
            code = CompressionAPI->Decompress(FZRec, 0);
        } else if (expected && got == 0) {
            // This volume's data ended: the caller opens the next one and calls again. Output
            // of this call is answered first, so that none of it is lost.
            return produced > 0 ? produced : kZBufError;
        } else {
            // Every packed byte is in; the decoder may still hold output. The end is when it
            // gives none.
            code = CompressionAPI->Decompress(FZRec, 0);
            if (code >= 0 && FZRec.avail_out == room) code = kZStreamEnd;
        }
        if (TakeRun(code, room, produced)) break;
        if (code < 0) return code;
    }
    return produced;
}

bool TDecompressStream::TakeRun(std::int32_t Code, std::uint32_t Room, std::int64_t& Produced) {
    Produced += Room - FZRec.avail_out;
    if (Code != kZStreamEnd) return false;
    FZRec.cb.IsEof = true;
    return true;
}

// A small entry whole: every packed byte read first, then one run of the codec on this
// thread, which spares the hand-overs with the worker.
std::int64_t TDecompressStream::ReadInMemory(std::uint8_t* Buffer, std::int64_t& CompressedRemaining,
                                             std::int64_t OutSize) {
    std::vector<std::uint8_t> packed(static_cast<std::size_t>(CompressedRemaining));
    std::size_t have = 0;
    while (have < packed.size()) {
        const std::int64_t want =
            std::min<std::int64_t>(static_cast<std::int64_t>(packed.size() - have), kBlockSize);
        const std::int64_t got =
            fStrm ? std::max<std::int64_t>(fStrm->Read(packed.data() + have, want), 0) : 0;
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
        FileBytesRead += got;
        CompressedRemaining -= got;
        Progress(*this);
    }
    if (fStrm) fStrmPos = fStrm->Position();
    if (Cancelled()) return kZDataError;
    FZRec.next_in = packed.data();
    FZRec.avail_in = static_cast<std::int32_t>(have);
    FZRec.next_out = Buffer;
    FZRec.avail_out = static_cast<std::uint32_t>(OutSize);
    const std::int32_t code = CompressionAPI->DecodeInMemory(FZRec);
    const std::int64_t produced = OutSize - FZRec.avail_out;
    // Input behind the end of the data stays for the destructor's seek back.
    if (FZRec.avail_in > 0) {
        if (fBuffer.size() < static_cast<std::size_t>(FZRec.avail_in)) fBuffer.resize(FZRec.avail_in);
        std::memcpy(fBuffer.data(), FZRec.next_in, static_cast<std::size_t>(FZRec.avail_in));
    }
    FZRec.next_in = fBuffer.data();
    if (code == kZStreamEnd) FZRec.cb.IsEof = true;
    if (code < 0) return code;
    return produced;
}

std::int64_t TDecompressStream::Read(void* Buffer, std::int64_t Count) {
    if (Count <= 0) return 0;
    auto* out = static_cast<std::uint8_t*>(Buffer);
    std::int64_t produced = 0;
    RestorePosition();
    while (produced < Count) {
        FZRec.next_out = out + produced;
        FZRec.avail_out = static_cast<std::uint32_t>(std::min<std::int64_t>(Count - produced, 0x40000000));
        const std::uint32_t room = FZRec.avail_out;
        if (FZRec.avail_in == 0) {
            const std::int64_t want = std::min<std::int64_t>(Count, kBlockSize);
            const std::int64_t got = fStrm ? std::max<std::int64_t>(fStrm->Read(fBuffer.data(), want), 0) : 0;
            FZRec.next_in = fBuffer.data();
            FZRec.avail_in = static_cast<std::int32_t>(got);
            if (fStrm) fStrmPos = fStrm->Position();
            if (got > 0 && !DecryptInput(static_cast<std::int32_t>(got))) return kZDataError;
        }
        const std::int32_t code = CompressionAPI->Decompress(FZRec, 0);
        if (TakeRun(code, room, produced)) break;
        if (code < 0) return code;
    }
    return produced;
}

std::int64_t TDecompressStream::Seek(std::int64_t Offset, int Origin) {
    std::int64_t skip = 0;
    if (Origin == soFromCurrent)
        skip = Offset;
    else if (Origin == soFromBeginning)
        skip = Offset - FZRec.total_out;
    else
        return -1;
    if (skip < 0) return Origin == soFromCurrent ? -1 : FZRec.total_out;
    std::uint8_t scratch[8192];
    while (skip > 0 && !FZRec.cb.IsEof) {
        const std::int64_t n = Read(scratch, std::min<std::int64_t>(skip, sizeof scratch));
        if (n <= 0) break;
        skip -= n;
    }
    return FZRec.total_out;
}

// ---------------------------------------------------------------------------
// TStoreStream

TStoreStream::TStoreStream(TMStream32* Dest, const nbk_stream_plus& zsp, std::int32_t BitSize)
    : TCustomStream(Dest) {
    FZRec.cb = zsp;
    BSize = BitSize;
    EncryptionMethod = zsp.EncryptionMethod;
    if (zsp.EncryptionMethod == emNone) FZRec.cb.CRC = BitSize == 16 ? 0 : 0xFFFFFFFFu;
}

std::int64_t TStoreStream::Write(const void* Buffer, std::int64_t Count) {
    if (Count <= 0) return 0;
    const auto* p = static_cast<const std::uint8_t*>(Buffer);
    std::int64_t done = 0;
    while (done < Count) {
        const std::int32_t n = static_cast<std::int32_t>(std::min<std::int64_t>(Count - done, 1 << 30));
        if (FZRec.cb.EncryptionMethod == emNone) {
            if (BSize == 16) {
                std::uint16_t crc = static_cast<std::uint16_t>(FZRec.cb.CRC);
                Crc16_buf(p + done, static_cast<std::size_t>(n), crc);
                FZRec.cb.CRC = crc;
            } else {
                Crc32_buf(p + done, static_cast<std::size_t>(n), FZRec.cb.CRC);
            }
        }
        if (FZRec.cb.pArchivePos) *FZRec.cb.pArchivePos -= n;
        try {
            WriteEncrypted(p + done, n);
        } catch (const ECompressionError&) {
            aeserror = FZRec.cb.EncryptionMethod != emNone;
            return done;
        }
        done += n;
    }
    if (pInStream && *pInStream) Progress(**pInStream);
    return Count;
}

std::int64_t TStoreStream::CopyFrom(TMStream32& Source, std::int64_t Count) {
    if (Count == 0) {
        Source.SetPosition(0);
        Count = Source.GetSize();
    }
    constexpr std::int64_t kCopyBlock = 102400;
    std::vector<std::uint8_t> block(static_cast<std::size_t>(kCopyBlock));
    std::int64_t left = Count;
    while (left > 0) {
        Application_ProcessMessages();
        if (CancelCallBackPtr && *CancelCallBackPtr) break;
        const std::int64_t got = Source.Read(block.data(), std::min(left, kCopyBlock));
        if (got <= 0) break;
        if (Write(block.data(), got) != got) break;
        left -= got;
    }
    return Count;
}

std::int64_t TStoreStream::CopyStream(TMStream32& InStream) {
    InStream.pCancel = CancelCallBackPtr;
    InStream.fOnProgress = ProgressCallBackProc;
    TMStream32* in = &InStream;
    TMStream32** old = pInStream;
    pInStream = &in;
    const std::int64_t result = CopyFrom(InStream, 0);
    pInStream = old;
    return result;
}

// ---------------------------------------------------------------------------
// TCalcStreamCRC

TCalcStreamCRC::TCalcStreamCRC(TMStream32* InStream, TStreamNotify, bool* CancelPtr,
                               const nbk_stream_plus& zsp, std::int32_t BitSize, std::int64_t Len)
    : TCustomStream(nullptr) {
    FZRec.cb = zsp;
    BSize = BitSize;
    if (!InStream) return;
    std::int64_t left = Len;
    if (Len == 0) {
        InStream->SetPosition(0);
        left = InStream->GetSize();
    }
    std::uint32_t crc32v = 0xFFFFFFFFu;
    std::uint16_t crc16v = 0;
    std::vector<std::uint8_t> block(static_cast<std::size_t>(kStreamCopyChunk));
    while (left > 0 && !(CancelPtr && *CancelPtr)) {
        const std::int64_t got = InStream->Read(block.data(), std::min(left, kStreamCopyChunk));
        if (got <= 0) break;
        if (BitSize == 16)
            Crc16_buf(block.data(), static_cast<std::size_t>(got), crc16v);
        else
            Crc32_buf(block.data(), static_cast<std::size_t>(got), crc32v);
        left -= got;
    }
    CRC = BitSize == 16 ? crc16v : crc32v;
}

std::uint32_t CalcStreamCRC32(TMStream32& Stream, const nbk_stream_plus& zsp, bool* CancelPtr,
                              TStreamNotify ProgressProc, std::int64_t Len) {
    TCalcStreamCRC calc(&Stream, std::move(ProgressProc), CancelPtr, zsp, 32, Len);
    Stream.SetPosition(0);
    return calc.CRC;
}

// ---------------------------------------------------------------------------
// Names read from a stream

std::string ReadFilename_NullTerminate(TMStream32& stream, std::int64_t& pos) {
    char buf[256];
    stream.Seek(pos, soFromBeginning);
    const std::int64_t got = stream.Read(buf, sizeof buf);
    std::size_t len = 0;
    while (len < static_cast<std::size_t>(got < 0 ? 0 : got) && buf[len] != '\0')
        ++len;
    pos += static_cast<std::int64_t>(len) + 1;
    return std::string(buf, len);
}

std::string ReadFilename_DefinedLen(TMStream32& stream, std::int64_t len) {
    char buf[511];
    const std::int64_t want = len < 0 ? 0 : (len > 511 ? 511 : len);
    const std::int64_t got = want > 0 ? stream.Read(buf, want) : 0;
    return std::string(buf, static_cast<std::size_t>(got < 0 ? 0 : got));
}

std::string ReadFilename_DefinedLen(TMStream32& stream, std::int64_t& pos, std::int64_t len) {
    stream.Seek(pos, soFromBeginning);
    std::string name = ReadFilename_DefinedLen(stream, len);
    pos += len;
    return name;
}

// ---------------------------------------------------------------------------
// TReadAheadStream

TReadAheadStream::TReadAheadStream(TMStream32& inner, std::int64_t block)
    : fInner(inner), fBlock(block), fSize(inner.GetSize()) {}

std::int64_t TReadAheadStream::Seek(std::int64_t offset, int origin) {
    const std::int64_t p =
        origin == soFromBeginning ? offset : (origin == soFromCurrent ? fPos : fSize) + offset;
    if (p < 0) return -1;
    fPos = p;
    return fPos;
}

const std::uint8_t* TReadAheadStream::At(std::int64_t Pos, std::int64_t Count) {
    if (Pos < 0 || Count < 0 || Pos + Count > fSize) return nullptr;
    if (Pos >= fStart && Pos + Count <= fStart + static_cast<std::int64_t>(fBuf.size()))
        return fBuf.data() + (Pos - fStart);
    const std::int64_t want = std::min(std::max(fBlock, Count), fSize - Pos);
    fBuf.resize(static_cast<std::size_t>(want));
    fStart = Pos;
    std::int64_t got = 0;
    if (fInner.Seek(Pos, soFromBeginning) == Pos)
        got = std::max<std::int64_t>(fInner.Read(fBuf.data(), want), 0);
    fBuf.resize(static_cast<std::size_t>(got));
    return got >= Count ? fBuf.data() : nullptr;
}

std::int64_t TReadAheadStream::Read(void* buffer, std::int64_t count) {
    count = std::min(count, std::max<std::int64_t>(fSize - fPos, 0));
    if (count <= 0) return 0;
    std::int64_t got = 0;
    if (count >= fBlock) {
        // A large piece: straight from the file, without the window.
        if (fInner.Seek(fPos, soFromBeginning) == fPos)
            got = std::max<std::int64_t>(fInner.Read(buffer, count), 0);
    } else if (const std::uint8_t* p = At(fPos, count)) {
        std::memcpy(buffer, p, static_cast<std::size_t>(count));
        got = count;
    }
    fPos += got;
    return got;
}

} // namespace kv
