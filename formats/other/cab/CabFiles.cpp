/*
 * Gives cabinet code its file access through engine streams. A successful Open puts the stream
 * into fStreams and hands out its descriptor; Read, Write and Seek find the stream again by that
 * number, and Close erases it. Failures come back through Error, taken from errno, which is
 * cleared before the stream calls so that an older value is not reported.
 */
#include "formats/other/cab/CabFiles.h"

#include "engine/myfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace kv {

using namespace platform;

// ---------------------------------------------------------------------------
// Errors

ECabinetError::ECabinetError(std::int32_t Code, std::int32_t Type)
    : std::runtime_error("Cabinet error " + std::to_string(Code) + " (type " + std::to_string(Type) + ")"),
      ErrorCode(Code), ErrorType(Type) {}

void RaiseCabinetError(std::int32_t ErrorCode, std::int32_t ErrorType) {
    throw ECabinetError(ErrorCode, ErrorType);
}

// ---------------------------------------------------------------------------
// TStreamCabinetFileHandler

TFileStream32* TStreamCabinetFileHandler::Find(TCabHandle Handle) {
    for (const auto& s : fStreams)
        if (s->Handle() == Handle) return s.get();
    return nullptr;
}

TCabHandle TStreamCabinetFileHandler::Open(const std::string& FileName, int OpenFlag, int, int& Error) {
    std::uint16_t mode = fmOpenRead | fmShareDenyNone;
    if (OpenFlag & kCabOpenCreate)
        mode = fmCreate;
    else if (OpenFlag & kCabOpenReadWrite)
        mode = fmOpenReadWrite | fmShareDenyNone;
    else if (OpenFlag & kCabOpenWrite)
        mode = fmOpenWrite | fmShareDenyNone;
    // Bits 4 to 7 are cleared first so that the exclusive share mode replaces fmShareDenyNone
    // instead of being merged with it.
    if (OpenFlag & kCabOpenExclusive) mode = static_cast<std::uint16_t>((mode & 0xFF0F) | fmShareExclusive);
    errno = 0;
    auto s = std::make_unique<TFileStream32>(FileName, mode);
    // A failed open never reaches fStreams; the stream object goes when s leaves scope.
    if (s->Handle() < 0) {
        Error = errno ? errno : -1;
        return -1;
    }
    Error = 0;
    // Taken before the move, which leaves s empty.
    const TCabHandle h = s->Handle();
    fStreams.push_back(std::move(s));
    return h;
}

namespace {
// Moves up to Count bytes through stream S with Io; Error is 0 when all of them moved, else
// errno, or NoErrno when the call left none.
template <class TIo>
std::uint32_t MoveBytes(TFileStream32* S, std::uint32_t Count, int& Error, int NoErrno, TIo Io) {
    if (!S) {
        Error = -1;
        return 0;
    }
    errno = 0;
    const std::int64_t n = Io(*S);
    // Fewer bytes without an errno count as the caller decides through NoErrno.
    Error = n == Count ? 0 : (errno ? errno : NoErrno);
    return n < 0 ? 0 : static_cast<std::uint32_t>(n);
}
} // namespace

std::uint32_t TStreamCabinetFileHandler::Read(TCabHandle Handle, void* Buffer, std::uint32_t Count,
                                              int& Error) {
    // NoErrno is 0, so the end of the file is no error: 100 bytes asked with 40 left gives 40 and
    // Error 0.
    return MoveBytes(Find(Handle), Count, Error, 0, [&](TFileStream32& S) { return S.Read(Buffer, Count); });
}

std::uint32_t TStreamCabinetFileHandler::Write(TCabHandle Handle, const void* Buffer, std::uint32_t Count,
                                               int& Error) {
    // NoErrno is -1, because a short write is a failure even when the system names no cause.
    return MoveBytes(Find(Handle), Count, Error, -1,
                     [&](TFileStream32& S) { return S.Write(Buffer, Count); });
}

int TStreamCabinetFileHandler::Close(TCabHandle Handle, int& Error) {
    Error = 0;
    const auto it =
        std::find_if(fStreams.begin(), fStreams.end(), [&](const auto& s) { return s->Handle() == Handle; });
    // An unknown handle is ignored and still reports success.
    if (it != fStreams.end()) fStreams.erase(it);
    return 0;
}

long TStreamCabinetFileHandler::Seek(TCabHandle Handle, long Distance, int SeekType, int& Error) {
    TFileStream32* s = Find(Handle);
    if (!s) {
        Error = -1;
        return -1;
    }
    errno = 0;
    const std::int64_t at = s->Seek(Distance, SeekType);
    // A seek from the start must land on Distance itself; the other seek types return a position
    // that cannot be compared with it, so there a negative result is the sign of failure.
    Error = (SeekType == 0 && at != Distance) || at < 0 ? (errno ? errno : -1) : 0;
    return static_cast<long>(at);
}

int TStreamCabinetFileHandler::Delete(const std::string& FileName, int& Error) {
    // A failure shows in Error alone; the return value is 0 either way.
    Error = std::remove(FileName.c_str()) == 0 ? 0 : errno;
    return 0;
}

} // namespace kv
