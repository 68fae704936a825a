// TAR archives: the writer and the header reader.
//
// An archive is a row of records of 512-byte blocks, then two zero blocks, then zero padding
// to a multiple of 10,240 bytes. A record is a header block and the entry's data, padded
// with zeros to a multiple of 512:
//
//   offset size  field        written as
//   0      100   name         8-bit name, '/' separators, a folder's name ends in '/'
//   100    8     mode         "01" / "004" / "012" + the source's mode bits (07777), NUL
//   108    8     uid          7 octal digits, NUL
//   116    8     gid          7 octal digits, NUL
//   124    12    size         11 octal digits, NUL (0 for a folder)
//   136    12    mtime        Unix time, 11 octal digits, NUL
//   148    8     checksum     sum of the 512 bytes, this field counted as spaces; 7 digits, NUL
//   156    1     type flag    '0' file, '1' hard link, '2' symbolic link, '5' folder,
//                             'L' long name, 'K' long link target
//   157    100   link name    a link's target (its first 100 bytes), else zero
//   257    8     magic        "ustar  " and NUL
//   265    32    user name    at most 32 bytes
//   297    32    group name   at most 32 bytes
//   329    16    device       zero
//   345    167   prefix       zero (not used)
//
// A name over 100 bytes is carried by a long-name entry in front of the entry: a header
// named "././@LongLink" with type 'L' and size = name length + 1, then the name, a NUL and
// padding. The entry's own header holds the first 100 bytes of the name. A link target over
// 100 bytes goes the same way in a "././@LongLink" entry of type 'K'.
//
// Links: a symbolic link among the sources is stored as a link ('2', size 0, its target in the
// link name), never followed; a file with more than one name is stored whole under the first
// name the run meets and as a hard link ('1') to that name under the others. The time stored
// is the source's own modification time (whole seconds) when the date is the file's.
//
// Reading: a header is taken only when its checksum holds; a long name is read whole up to
// kTarMaxLongName bytes; a record whose data runs past the archive's end ends the list.
#include "formats/other/nbkTar.h"

#include "engine/mytools.h"
#include "engine/nbkBase.h"
#include "engine/nbkBaseUtils.h"
#include "engine/nbkStreams.h"
#include "engine/nbkUnBase.h"
#include "engine/nbkregister.h"
#include "formats/nbkHeaderEdit.h"
#include "formats/nbkNorbeck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kv {

using namespace tar;

std::uint64_t TarNumber(const std::uint8_t* field, int len) {
    if (len > 0 && (field[0] & 0x80)) {
        // The base-256 form of large values: the remaining bytes big-endian.
        std::uint64_t v = field[0] & 0x3F;
        for (int i = 1; i < len; ++i)
            v = (v << 8) | field[i];
        return v;
    }
    int i = 0;
    while (i < len && (field[i] == ' ' || field[i] == 0))
        ++i;
    std::uint64_t v = 0;
    for (; i < len && field[i] >= '0' && field[i] <= '7'; ++i)
        v = (v << 3) | static_cast<std::uint64_t>(field[i] - '0');
    return v;
}

std::int64_t TarSize(const TTarHeader& h) {
    const std::uint64_t v = TarNumber(h.data() + kSize, kNumLen);
    return v > static_cast<std::uint64_t>(INT64_MAX / 2) ? -1 : static_cast<std::int64_t>(v);
}

std::string TarName(const TTarHeader& h) {
    const auto* p = reinterpret_cast<const char*>(h.data() + kName);
    return std::string(p, strnlen(p, kNameLen));
}

void TarSetCheckSum(TTarHeader& h) {
    IntToOctStr(CalcCheckSum(h.data()), kChkSumLen, true, reinterpret_cast<char*>(h.data() + kChkSum));
}

namespace {

constexpr std::int64_t kCopyBlock = 1 << 20;

bool AllZero(const TTarHeader& h) {
    return std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; });
}

void PutText(TTarHeader& h, int at, int len, const std::string& text) {
    std::memset(h.data() + at, 0, static_cast<std::size_t>(len));
    std::memcpy(h.data() + at, text.data(),
                std::min<std::size_t>(text.size(), static_cast<std::size_t>(len)));
}

void PutOct(TTarHeader& h, int at, int len, std::uint64_t value) {
    IntToOctStr(value, len, true, reinterpret_cast<char*>(h.data() + at));
}

void AppendZeros(std::string& out, std::int64_t n) {
    out.append(static_cast<std::size_t>(n), '\0');
}

void WriteZeros(TMStream32* out, std::int64_t n) {
    static const std::uint8_t zeros[kTarBlock] = {};
    while (n > 0) {
        const std::int64_t k = std::min<std::int64_t>(n, kTarBlock);
        out->WriteBuffer(zeros, k);
        n -= k;
    }
}

// A source file's descriptor, closed when it ends.
struct TSourceFd {
    int fd = -1;
    TSourceFd() = default;
    TSourceFd(const TSourceFd&) = delete;
    TSourceFd& operator=(const TSourceFd&) = delete;
    ~TSourceFd() {
        if (fd >= 0) ::close(fd);
    }
};

std::int64_t ReadSome(int fd, char* buf, std::int64_t count) {
    for (;;) {
        const ssize_t got = ::read(fd, buf, static_cast<std::size_t>(count));
        if (got >= 0 || errno != EINTR) return got;
    }
}

// The target of a symbolic link; false when Path is none.
bool LinkTarget(const std::string& path, std::string& target) {
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return false;
        if (static_cast<std::size_t>(n) < buf.size()) {
            target.assign(buf.data(), static_cast<std::size_t>(n));
            return true;
        }
        buf.resize(buf.size() * 2);
    }
}

} // namespace

TTar::TTar() {
    HeadSize = kTarBlock;
    SetDefaultExt(".TAR");
    CompressMethodState = TCompressMethodState{cmTar};
    fCompressMethod = cmTar;
    fArcType = atTar;
    fStoresLinks = true;
}

void TTar::SetArcType(TArcType) {
    fArcType = atTar;
}

void TTar::FillCommon(TTarHeader& h, bool folder, std::uint32_t mode, std::uint32_t unixDate,
                      std::int64_t size) {
    h.fill(0);
    PutOct(h, kMode, kIdLen, (folder ? 040000u : 0100000u) | (mode & 07777));
    PutOct(h, kUID, kIdLen, UnixUID);
    PutOct(h, kGID, kIdLen, UnixGID);
    PutOct(h, kSize, kNumLen, folder ? 0 : static_cast<std::uint64_t>(size));
    PutOct(h, kMTime, kNumLen, unixDate);
    h[kLinkFlag] = folder ? '5' : '0';
    std::memcpy(h.data() + kMagic, "ustar  ", 8);
    PutText(h, kUName, kOwnerLen, UnixUName);
    PutText(h, kGName, kOwnerLen, UnixGName);
}

void TTar::WriteGnuLongHeader(TMStream32* OutFile, const std::string& Name) {
    std::string bytes;
    AppendGnuLongHeader(bytes, Name, 'L');
    OutFile->WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
}

void TTar::AppendGnuLongHeader(std::string& Out, const std::string& Name, char Flag) {
    LongTarHeader = TarHeader;
    PutText(LongTarHeader, kName, kNameLen, "././@LongLink");
    std::memset(LongTarHeader.data() + kLinkName, 0, kNameLen);
    LongTarHeader[kLinkFlag] = static_cast<std::uint8_t>(Flag);
    for (int at : {kMode, kUID, kGID})
        std::memcpy(LongTarHeader.data() + at, "     0 ", 8);
    std::memcpy(LongTarHeader.data() + kMTime, "          0 ", 12);
    PutOct(LongTarHeader, kSize, kNumLen, Name.size() + 1);
    std::memcpy(LongTarHeader.data() + kGName, "system", 6);
    TarSetCheckSum(LongTarHeader);
    Out.append(reinterpret_cast<const char*>(LongTarHeader.data()), kTarBlock);
    Out += Name;
    const auto n = static_cast<std::int64_t>(Name.size()) + 1;
    AppendZeros(Out, TarPadded(n) - n + 1);
}

void TTar::AppendHeaderWithName(std::string& Out, TTarHeader Header, const std::string& Name,
                                const std::string& Link) {
    if (Link.size() > static_cast<std::size_t>(kNameLen)) {
        TarHeader = Header;
        AppendGnuLongHeader(Out, Link, 'K');
    }
    if (Name.size() > static_cast<std::size_t>(kNameLen)) {
        TarHeader = Header;
        AppendGnuLongHeader(Out, Name, 'L');
    }
    if (!Link.empty()) PutText(Header, kLinkName, kNameLen, Link);
    PutText(Header, kName, kNameLen, Name);
    TarSetCheckSum(Header);
    Out.append(reinterpret_cast<const char*>(Header.data()), kTarBlock);
    TarHeader = Header;
}

std::int64_t TTar::WriteHeaderWithName(TMStream32* OutFile, TTarHeader Header, const std::string& Name) {
    std::string bytes;
    AppendHeaderWithName(bytes, Header, Name);
    OutFile->WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    return static_cast<std::int64_t>(bytes.size());
}

std::uint32_t TTar::UnixDateOf(std::uint32_t DosDate) {
    // Files of one run mostly share a few dates; the local-time conversion is not cheap.
    if (!fHaveLastDate || DosDate != fLastDosDate) {
        fLastDosDate = DosDate;
        fLastUnixDate = DosDateToUnix(nbkConvertDate(DosDate));
        fHaveLastDate = true;
    }
    return fLastUnixDate;
}

bool TTar::ReadRecord(TMStream32* Stream, TTarHeader& Header, std::string& Name, std::int64_t& HeaderPos) {
    const std::int64_t size = Stream->GetSize();
    std::int64_t pos = Stream->Position();
    if (pos < 0 || Stream->Read(Header.data(), kTarBlock) != kTarBlock) return false;
    if (AllZero(Header) || !ValidateTarHeader(Header.data())) return false;
    if (Header[kLinkFlag] == 'K') {
        // A long link target belongs to the entry after it; its data is read past here.
        const std::int64_t len = TarSize(Header);
        if (len <= 0 || len > kTarMaxLongName || pos + kTarBlock + len > size) return false;
        pos += kTarBlock + TarPadded(len);
        Stream->SetPosition(pos);
        if (Stream->Read(Header.data(), kTarBlock) != kTarBlock) return false;
        if (AllZero(Header) || !ValidateTarHeader(Header.data()) || Header[kLinkFlag] == 'K') return false;
    }
    Name = TarName(Header);
    if (Header[kLinkFlag] == 'L') {
        const std::int64_t len = TarSize(Header);
        if (len <= 0 || len > kTarMaxLongName || pos + kTarBlock + len > size) return false;
        std::string raw(static_cast<std::size_t>(len), '\0');
        if (Stream->Read(raw.data(), len) != len) return false;
        Name = raw.substr(0, strnlen(raw.data(), raw.size()));
        pos += kTarBlock + TarPadded(len);
        Stream->SetPosition(pos);
        if (Stream->Read(Header.data(), kTarBlock) != kTarBlock) return false;
        if (AllZero(Header) || !ValidateTarHeader(Header.data()) || Header[kLinkFlag] == 'L') return false;
    }
    const std::int64_t dataLen = TarSize(Header);
    if (dataLen < 0 || pos + kTarBlock + dataLen > size) return false;
    HeaderPos = pos;
    return true;
}

bool TTar::ReadHeader(TMStream32* Stream, std::string& FileName, int) {
    Stream->SetPosition(LastPos > 0 ? LastPos : Stream->Position());
    TTarHeader h{};
    std::int64_t at = 0;
    if (!ReadRecord(Stream, h, FileName, at)) return false;
    TarHeader = h;
    TarFileName = FileName;
    LastPos = at + kTarBlock + TarPadded(TarSize(h));
    Stream->SetPosition(LastPos);
    return true;
}

void TTar::ArcToList(TMStream32* Stream, TCompressHeaderObj* pHeaderObj) {
    FilesDeleted = 0;
    TarLongFilename = false;
    LastPos = 0;
    for (;;) {
        const std::int64_t start = Stream->Position();
        TTarHeader h{};
        std::string name;
        std::int64_t at = 0;
        if (!ReadRecord(Stream, h, name, at)) break;
        const std::int64_t size = TarSize(h);
        TCompressFileInfo rec;
        rec.Offset = start;
        rec.OffsetToData = at + kTarBlock;
        rec.UnpackedSize = rec.packedSize = size;
        rec.Status = hsCopy;
        if (Switch == swDelete && CheckWildCard1(this, name, FileSpec(), ExcludeSpec())) {
            rec.Status = hsSkip;
            ++fMarkedForDelete;
        }
        pHeaderObj->AddItem(aOld, rec, kTarBlock, 0, h.data(), name, name);
        TotalUnpackedSize += kTarBlock + size;
        Stream->SetPosition(at + kTarBlock + TarPadded(size));
    }
}

void TTar::GetHeaderInfo(const void* pHeader, TCompressFileInfo*, THeaderInfo& HeaderInfo) {
    if (!pHeader) return;
    TTarHeader h{};
    std::memcpy(h.data(), pHeader, kTarBlock);
    const auto unixTime = static_cast<std::int64_t>(TarNumber(h.data() + kMTime, kNumLen));
    HeaderInfo.Date = DateTimeToDosDate(UnixDateToDos(unixTime));
    HeaderInfo.Attr = h[kLinkFlag] == '5' ? 16 : 32;
    HeaderInfo.PSize = HeaderInfo.uSize = std::max<std::int64_t>(TarSize(h), 0);
}

void TTar::SetHeaderInfo(void* pHeader, const THeaderInfo& HeaderInfo) {
    if (!pHeader) return;
    auto* h = static_cast<std::uint8_t*>(pHeader);
    TTarHeader copy{};
    std::memcpy(copy.data(), h, kTarBlock);
    const bool folder = (HeaderInfo.Attr & kAttrDirectory) != 0;
    std::uint32_t bits = static_cast<std::uint32_t>(TarNumber(copy.data() + kMode, kIdLen)) & 07777;
    if (bits == 0) bits = folder ? 0755 : 0644;
    PutOct(copy, kMode, kIdLen, (folder ? 040000u : 0100000u) | bits);
    PutOct(copy, kMTime, kNumLen, UnixDateOf(HeaderInfo.Date));
    PutOct(copy, kSize, kNumLen,
           folder ? 0 : static_cast<std::uint64_t>(std::max<std::int64_t>(HeaderInfo.uSize, 0)));
    copy[kLinkFlag] = folder ? '5' : '0';
    std::memcpy(h, copy.data(), kTarBlock);
}

void TTar::RefreshHeader(std::int32_t Index, std::uint32_t, TCompressHeaderObj* pHeaderObj) {
    pHeaderObj->Header[static_cast<std::size_t>(Index)].assign(
        reinterpret_cast<const char*>(TarHeader.data()), kTarBlock);
}

std::int64_t TTar::GetTotalRecordSize(TMStream32* ArcFile, TMStream32*, const void*) {
    if (!ArcFile) return 0;
    const std::int64_t start = ArcFile->Position();
    TTarHeader h{};
    std::string name;
    std::int64_t at = 0;
    const bool ok = ReadRecord(ArcFile, h, name, at);
    ArcFile->SetPosition(start);
    if (!ok) return 0;
    const std::int64_t end = std::min(at + kTarBlock + TarPadded(TarSize(h)), ArcFile->GetSize());
    return end - start;
}

std::int32_t TTar::Compress() {
    fFirstNames.clear();
    return TCompBase::Compress();
}

void TTar::PackFile(TMStream32* OutStream, std::int32_t Index, bool& Result, TCompressHeaderObj* pHeaderObj) {
    const std::string source = PackSource(Index, Result, pHeaderObj);
    if (source.empty()) return;
    try {
        if (!BeginPackEntry(source, Index, pHeaderObj)) return;
        const bool folder = (HeadInfo.Attr & kAttrDirectory) != 0;

        // Opened without blocking, so that a named pipe cannot stall the run (a regular file
        // reads the same either way), and without following a link, which is stored as one;
        // one descriptor and one status call per file.
        TSourceFd in;
        struct stat st {};
        std::string link;
        char type = folder ? '5' : '0';
        if (!folder) {
            in.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
            if (in.fd < 0 && errno == ELOOP && ::lstat(source.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
                LinkTarget(source, link)) {
                type = '2';
                st.st_size = 0;
            } else if (in.fd < 0 || fstat(in.fd, &st) != 0 || S_ISDIR(st.st_mode)) {
                RaiseErrorStr(source, "", fArchiveFile, kErrOpen);
                if (OnEnd) OnEnd(this, fFileName, false);
                return;
            }
        } else if (::stat(source.c_str(), &st) != 0) {
            st.st_mode = 0755;
        }
        const std::uint32_t mode = static_cast<std::uint32_t>(st.st_mode) & 07777;
        const std::uint32_t date = folder ? HeadInfo.Date : GetDateTime(HeadInfo.Date);
        // The file's own time where the date is the file's: whole seconds, no time zone.
        const bool ownTime =
            DateAttribute == daFileDate && (folder || type == '2' || in.fd >= 0) && st.st_mtime > 0;
        const std::uint32_t unixDate = ownTime ? static_cast<std::uint32_t>(st.st_mtime) : UnixDateOf(date);

        std::string stored = fFileName;
        std::replace(stored.begin(), stored.end(), '\\', '/');
        if (folder && (stored.empty() || stored.back() != '/')) stored += '/';
        if (ForceUnicode)
            UTF8Name = stored;
        else
            MyEncodeUTF8Str(false, fUnicodeFilenames, fForceOemEncoding, UTF8Name, stored, nrTools);

        // A file met before under another name of this run is stored as a link to that name.
        std::int64_t size = type == '0' ? st.st_size : 0;
        if (type == '0' && st.st_nlink > 1) {
            const auto [at, fresh] = fFirstNames.try_emplace(
                {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}, UTF8Name);
            if (!fresh && at->second != UTF8Name) {
                type = '1';
                link = at->second;
                size = 0;
            }
        }

        TCompressFileInfo& rec = pHeaderObj->FileLocationData(Index);
        // Entries up to a block wait in memory with the ones before them and reach the
        // archive in large writes; a larger one is copied after what waits.
        const std::int64_t end = ArchiveEnd(OutStream);
        const bool waits = end >= 0 && size <= kCopyBlock;
        if (end >= 0 && !waits) WriteAppends();
        rec.Offset = end >= 0 ? end : OutStream->Seek(0, soFromEnd);
        TTarHeader h{};
        FillCommon(h, folder, mode, unixDate, size);
        if (type == '1' || type == '2') {
            PutOct(h, kMode, kIdLen, (type == '2' ? 0120000u : 0100000u) | mode);
            h[kLinkFlag] = static_cast<std::uint8_t>(type);
        }
        // The header goes out with the first block of data (a small file's padding too): one
        // write for most entries.
        std::string block;
        AppendHeaderWithName(block, h, UTF8Name, link);
        rec.OffsetToData = rec.Offset + static_cast<std::int64_t>(block.size());
        if (size > 0) {
            // TAR keeps no checksum of the data: a plain copy in large blocks.
            MyPackedFileSize = size;
            const std::int64_t startLeft = ProgressPosUnpacked;
            std::int64_t copied = 0;
            while (copied < size && !GetCancel()) {
                const std::size_t fill = block.size();
                const std::int64_t want = std::min<std::int64_t>(kCopyBlock, size - copied);
                block.resize(fill + static_cast<std::size_t>(want));
                const std::int64_t got = ReadSome(in.fd, block.data() + fill, want);
                if (got <= 0) break;
                block.resize(fill + static_cast<std::size_t>(got));
                copied += got;
                if (copied == size) AppendZeros(block, TarPadded(size) - size);
                ProgressPosUnpacked = startLeft - copied;
                GlobalProgress(copied);
                if (waits) continue;
                OutStream->WriteBuffer(block.data(), static_cast<std::int64_t>(block.size()));
                block.clear();
            }
            if (copied != size) {
                if (!GetCancel()) RaiseErrorStr(source, "", fArchiveFile, kErrRead);
                return;
            }
        }
        if (waits)
            AppendEntry(OutStream, block.data(), block.size());
        else if (!block.empty())
            OutStream->WriteBuffer(block.data(), static_cast<std::int64_t>(block.size()));
        rec.UnpackedSize = rec.packedSize = size;
        UnpackedSize = size;
        RefreshHeader(Index, HeadInfo.Attr, pHeaderObj);
        Result = true;
        if (OnEnd) OnEnd(this, fFileName, !GetCancel());
    } catch (...) {
        Result = false;
    }
}

void TTar::doPCopy(TMStream32* ArcFile, TMStream32* TempFile, TCompressHeaderObj* pHeaderObj,
                   std::int32_t Index) {
    if (!ArcFile) return;
    TTarHeader h{};
    std::string old;
    std::int64_t at = 0;
    if (!ReadRecord(ArcFile, h, old, at)) throw EReadError("Error reading file or unexpected end of file");
    std::string name = pHeaderObj->FileList[static_cast<std::size_t>(Index)];
    std::replace(name.begin(), name.end(), '\\', '/');
    if (h[kLinkFlag] == '5' && (name.empty() || name.back() != '/')) name += '/';
    TempFile->SetPosition(TempFile->GetSize());
    pHeaderObj->FileLocationData(Index).Offset = TempFile->Position();
    WriteHeaderWithName(TempFile, h, name);
    RefreshHeader(Index, 0, pHeaderObj);
    const std::int64_t rest = TarPadded(TarSize(h));
    ArcFile->SetPosition(at + kTarBlock);
    if (rest > 0 && static_cast<THandleStream32*>(TempFile)->CopyFrom(*ArcFile, rest) != rest)
        throw EReadError("Error reading file or unexpected end of file");
}

bool TTar::doCleanUp(TMStream32*, TMStream32* TempFile, TCompressHeaderObj*) {
    if (GetCancel()) return false;
    TempFile->SetPosition(TempFile->GetSize());
    // Two zero blocks end the archive, then padding to a whole record.
    WriteZeros(TempFile, 2 * kTarBlock);
    const std::int64_t len = TempFile->Position();
    WriteZeros(TempFile, (kTarRecord - len % kTarRecord) % kTarRecord);
    return true;
}

// ---------------------------------------------------------------------------
// The lister's walker
//
// Each step reads one 512-byte header. A GNU long-name record ('L') carries the next header's
// name as its data (Size bytes, at most kTarMaxLongName are taken); the walk steps over its
// whole data. A ustar header with a prefix field names its entry prefix + '/' + name.

namespace {

class TTarNorbeckWalker : public INorbeckWalker {
public:
    void Setup(TNorbeck& L) override {
        L.TarLongFilename = false;
        L.fRecordSize = kTarBlock;
    }

    void doProcRecord(TNorbeck& L) override {
        std::copy_n(L.ABuffer.begin(), kTarBlock, fHeader.begin());
        if (!ValidateTarHeader(fHeader.data())) {
            L.Stop();
            return;
        }
        fSize = TarSize(fHeader);
        if (fSize < 0) {
            L.BadHeader();
            L.Stop();
            return;
        }
        const char flag = static_cast<char>(fHeader[tar::kLinkFlag]);
        // The data of a record, padded to a multiple of 512 from the start of the file.
        const std::int64_t padded =
            fSize > INT64_MAX / 2 - L.fFilePos ? L.fOffsetEnd : TarPadded(L.fFilePos + fSize);
        if (flag == 'L' || flag == 'x') {
            // A GNU long name, or a pax header ("length key=value\n" records) whose path
            // names the next entry.
            std::string data, name;
            L.ReadAt(L.fFilePos, std::min<std::int64_t>(fSize, kTarMaxLongName), data);
            if (flag == 'L') {
                name = data.substr(0, strnlen(data.data(), data.size()));
            } else {
                for (std::size_t at = 0; at < data.size();) {
                    const std::size_t space = data.find(' ', at);
                    const std::size_t len = std::strtoul(data.c_str() + at, nullptr, 10);
                    if (space == std::string::npos || len == 0 || at + len > data.size() ||
                        space + 1 >= at + len)
                        break;
                    const std::string field = data.substr(space + 1, at + len - space - 2);
                    if (field.compare(0, 5, "path=") == 0) name = field.substr(5);
                    at += len;
                }
            }
            if (!name.empty()) {
                L.DecodeName(name);
                L.TarLongFilename = true;
            }
            L.fFilePos = padded;
            return;
        }
        if (!L.TarLongFilename) {
            std::string name = TarName(fHeader);
            const auto* magic = reinterpret_cast<const char*>(fHeader.data() + tar::kMagic);
            const auto* prefix = reinterpret_cast<const char*>(fHeader.data() + tar::kPrefix);
            if (std::memcmp(magic, "ustar\0", 6) == 0 && prefix[0] != 0)
                name = std::string(prefix, strnlen(prefix, 155)) + "/" + name;
            L.DecodeName(name);
        }
        L.TarLongFilename = false;
        const std::string& name = L.FileName();
        const std::uint64_t chkSum = TarNumber(fHeader.data() + tar::kChkSum, tar::kChkSumLen);
        if (name.empty() || chkSum == 0) {
            L.fFilePos += fSize;
            return;
        }
        L.fFilePos = padded;
        L.doReadFile();
        const std::string bare = !name.empty() && name.back() == '/' ? name.substr(0, name.size() - 1) : name;
        if (!L.Selected(bare)) return;
        fFolder = flag == '5';
        if (flag == 0 || flag == '0' || flag == '1' || flag == '2') {
            L.Report(fSize, fSize);
        } else if (fFolder && L.ShowEmptyDirs) {
            ++L.Count;
            L.doReadProc();
        }
    }

    std::int64_t FillEntry(TNorbeck& L) override {
        const auto* mtime = fHeader.data() + tar::kMTime;
        const bool octal =
            std::any_of(mtime, mtime + tar::kNumLen, [](std::uint8_t c) { return c >= '0' && c <= '7'; });
        L.Date = octal ? UnixDateToDos(static_cast<std::int64_t>(TarNumber(mtime, tar::kNumLen)))
                       : kDosDateDefault;
        L.PackedSize = fSize;
        L.UnpackedSize = fSize;
        L.CRC = static_cast<std::uint32_t>(TarNumber(fHeader.data() + tar::kChkSum, tar::kChkSumLen));
        L.Encrypted = false;
        L.wCompressionMethod = 0;
        L.sCompressionMethod = L.GetCompressMethodStr(0, 0);
        L.ExternalAttr = fFolder ? 0x10 : 0;
        L.InternalAttr = 0;
        L.fVersionMadeBy = 0;
        L.MinVersion = 0;
        L.Ratio = 0;
        return L.fOffsetStart;
    }

private:
    TTarHeader fHeader{};
    std::int64_t fSize = 0;
    bool fFolder = false;
};

} // namespace

std::unique_ptr<INorbeckWalker> MakeTarNorbeckWalker() {
    return std::make_unique<TTarNorbeckWalker>();
}

namespace {

// A TAR entry has no method: it is "Tarred", a folder without one shows the folder mark.
// A TAR header's checksum is the sum of its 512 bytes with the checksum field counted as eight
// spaces, stored in octal. A volume label ('V') first: the header after it counts, and the data
// begins there.
bool TarContentBid(TZipCommon& Component, TMStream32& Stream, const unsigned char*, std::size_t,
                   TArcType& Type) {
    const std::int64_t size = Stream.GetSize();
    if (size < 513) return false;
    unsigned char h[512];
    auto readAt = [&](std::int64_t at) {
        return Stream.Seek(at, soFromBeginning) == at && Stream.Read(h, 512) == 512;
    };
    if (!readAt(0)) return false;
    if (h[156] == 'V') {
        Component.fOffsetStart = 512;
        if (size < 1024 || !readAt(512)) return false;
    }
    std::uint32_t sum = 0;
    for (int i = 0; i < 512; ++i)
        sum += (i >= 148 && i < 156) ? ' ' : h[i];
    if (OctStrToInt(std::string(reinterpret_cast<const char*>(h + 148), 8)) == sum) {
        Type = atTar;
        return true;
    }
    Component.fOffsetStart = -1;
    return false;
}

std::string TarMethodName(std::uint16_t Method, std::uint16_t, const TZipCommon& Entry) {
    if (Method == 0) return "Tarred";
    const std::string& name = Entry.TarFileName;
    return name.empty() || name.back() == '/' ? "<Dir>" : "";
}

} // namespace

const TEngineFormat& TarEngineFormat() {
    static const TEngineFormat format = [] {
        TEngineFormat f;
        f.Types = TArcTypeSet{atTar};
        f.ContentStage = TEngineFormat::csBeforeDirectory;
        f.ContentBid = TarContentBid;
        f.MethodName = TarMethodName;
        return f;
    }();
    return format;
}

// ---------------------------------------------------------------------------
// The header editor's part: every header is written again from the list (name, date,
// checksum); a name over 100 bytes gets a long-name entry, and an old long-name entry is
// replaced, never kept stale. The attributes are the mode's, which the editor leaves.

namespace {

void TarSetDate(std::string& Header, std::uint32_t DosDate) {
    if (Header.size() < static_cast<std::size_t>(kTarBlock)) return;
    IntToOctStr(DosDateToUnix(nbkConvertDate(DosDate)), tar::kNumLen, true, Header.data() + tar::kMTime);
}

bool TarCommit(THeaderEditSession& Edit, TMStream32& Arc, TMStream32& Temp) {
    auto* writer = static_cast<TTar*>(&Edit.Writer);
    TCompressHeaderObj& list = Edit.List;
    for (std::int32_t i = 0; i < list.FileCount && !Edit.Cancelled(); ++i) {
        TCompressFileInfo& rec = Edit.Begin(i);
        Arc.SetPosition(rec.Offset);
        TTarHeader old{};
        std::string oldName;
        std::int64_t at = 0;
        if (!writer->ReadRecord(&Arc, old, oldName, at))
            throw EReadError("Error reading file or unexpected end of file");
        TTarHeader h{};
        std::memcpy(h.data(), list.Header[static_cast<std::size_t>(i)].data(), kTarBlock);
        std::string name = list.UtfFileList[static_cast<std::size_t>(i)];
        std::replace(name.begin(), name.end(), '\\', '/');
        if (h[tar::kLinkFlag] == '5' && (name.empty() || name.back() != '/')) name += '/';
        Temp.SetPosition(Temp.GetSize());
        rec.Offset = Temp.Position();
        writer->WriteHeaderWithName(&Temp, h, name);
        list.Header[static_cast<std::size_t>(i)].assign(
            reinterpret_cast<const char*>(writer->TarHeader.data()), kTarBlock);
        const std::int64_t rest = TarPadded(TarSize(old));
        Arc.SetPosition(at + kTarBlock);
        if (rest > 0 && static_cast<THandleStream32&>(Temp).CopyFrom(Arc, rest) != rest)
            throw EReadError("Error reading file or unexpected end of file");
    }
    if (Edit.Cancelled()) return false;
    return writer->doCleanUp(&Arc, &Temp, &list);
}

} // namespace

const THeaderEditPart& TarHeaderEdit() {
    static const THeaderEditPart part{.SetDate = TarSetDate, .Commit = TarCommit};
    return part;
}

} // namespace kv
