/*
 * Rebuilds a ZIP archive from its local records alone, without consulting any central directory.
 * Execute maps the damaged file, scans it front to back for local header signatures, and keeps
 * each entry whose name, sizes and end agree with the bytes present. The entries kept are then
 * copied in file order to a temporary file, followed by a new directory and end record, and the
 * result replaces the output. The scan and the writing share the mapped buffer and the entry list,
 * so both work only inside Execute. Failures and a cancelled scan leave as EZipFix.
 */
#include "formats/zip/nbkZipRepair.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/myfiles.h"
#include "engine/nbkBytes.h"
#include "engine/nbkConsts.h"
#include "engine/nbkZipRecord.h"
#include "platform/SafePath.h"

namespace kv {

namespace {

// The byte forms the scan looks for.
constexpr auto kLocalSigBytes = ZipSigBytes(kLocalSig);
constexpr auto kDescriptorSigBytes = ZipSigBytes(kDataDescriptorSig);
constexpr std::uint64_t kLocalHeaderSize = TLocal::kSize;
constexpr std::uint64_t kDescriptorSize = ZipDescriptorLen(true, false);
constexpr std::uint16_t kMaxNameLength = 80;
// The end record holds its entry count in 16 bits.
constexpr std::size_t kMaxEntries = 65535;
constexpr std::uint64_t kProgressStep = 64 * 1024;
constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;

std::string Message(int code, const std::string& detail) {
    return std::string(EngineMessage(code)) + ": " + detail;
}

// The damaged file, mapped read-only for the run.
class TMappedFile {
public:
    explicit TMappedFile(const std::string& name) {
        fFd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fFd < 0) throw EZipFix(kErrOpen, Message(kErrOpen, name));
        struct stat st {};
        if (fstat(fFd, &st) != 0 || !S_ISREG(st.st_mode)) throw EZipFix(kErrOpen, Message(kErrOpen, name));
        fSize = static_cast<std::uint64_t>(st.st_size);
        // mmap refuses a length of zero, so an empty file keeps a null Data and a Size of 0; the
        // searches then stop before reading a byte.
        if (fSize == 0) return;
        void* p = mmap(nullptr, fSize, PROT_READ, MAP_PRIVATE, fFd, 0);
        if (p == MAP_FAILED) throw EZipFix(kErrRead, Message(kErrRead, name));
        fData = static_cast<const std::uint8_t*>(p);
    }
    ~TMappedFile() {
        if (fData) munmap(const_cast<std::uint8_t*>(fData), fSize);
        if (fFd >= 0) close(fFd);
    }
    TMappedFile(const TMappedFile&) = delete;
    TMappedFile& operator=(const TMappedFile&) = delete;

    const std::uint8_t* Data() const { return fData; }
    std::uint64_t Size() const { return fSize; }

private:
    int fFd = -1;
    const std::uint8_t* fData = nullptr;
    std::uint64_t fSize = 0;
};

// The new archive's temporary file beside the output: removed unless committed.
class TOutputFile {
public:
    explicit TOutputFile(const std::string& target) : fTarget(target) {
        RemoveStaleCopies(target);
        fName = MakeBesideCopy(target, &fFd);
        if (fName.empty()) throw EZipFix(kErrWrite, Message(kErrWrite, target + ": " + std::strerror(errno)));
    }
    ~TOutputFile() {
        if (fFd >= 0) close(fFd);
        if (!fName.empty()) unlink(fName.c_str());
    }
    TOutputFile(const TOutputFile&) = delete;
    TOutputFile& operator=(const TOutputFile&) = delete;

    int Fd() const { return fFd; }

    // Flushes the file and puts it in the output's place.
    void Commit() {
        // The data is forced to disk before the rename-like step below, so the output's name is
        // not given to contents still waiting to be written.
        if (fchmod(fFd, SafeMode(0666)) != 0 || fsync(fFd) != 0) Fail(errno);
        close(fFd);
        // Marks the descriptor as closed, so that the destructor does not close it again if the
        // replacement fails and Fail throws.
        fFd = -1;
        int error = 0;
        if (!MyReplaceFile(fName, fTarget, &error)) Fail(error);
        // From here the destructor has nothing to unlink; until this line every failure still
        // removes the temporary file.
        fName.clear();
    }

    [[noreturn]] void Fail(int error) const {
        const int code = error == ENOSPC ? kErrDiskFull : kErrWrite;
        throw EZipFix(code, Message(code, fTarget + ": " + std::strerror(error)));
    }

private:
    std::string fTarget;
    std::string fName;
    int fFd = -1;
};

// Writes go out in pieces of at most 1 MiB and may be cut short by the system, so the loop
// advances by what was really written. An interrupted call is repeated; one that writes nothing is
// reported as a full disk, since it would otherwise loop for ever.
void WriteAll(int fd, const std::uint8_t* p, std::uint64_t n, const TOutputFile& out) {
    while (n > 0) {
        const ssize_t w = write(fd, p, static_cast<std::size_t>(std::min<std::uint64_t>(n, 1 << 20)));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) out.Fail(w < 0 ? errno : ENOSPC);
        p += w;
        n -= static_cast<std::uint64_t>(w);
    }
}

} // namespace

TZipFix::TZipFix() {
    InitializeArrays();
}

// Each table gives, for the byte under the window's last place, how far the window may move
// without skipping a match. For the local signature P, K, 3, 4 the shifts are 3, 2, 1 and 0, and 4
// for any other byte. The search relies on the four bytes of a signature being different from each
// other.
void TZipFix::InitializeArrays() {
    for (int i = 0; i < 256; ++i)
        fJumpValue[i] = fJumpValue2[i] = 4;
    // How far a byte of a signature stands from its last byte.
    for (std::uint32_t i = 0; i < 4; ++i) {
        fJumpValue[kLocalSigBytes[i]] = 3 - i;
        fJumpValue2[kDescriptorSigBytes[i]] = 3 - i;
    }
}

void TZipFix::Progress(std::uint64_t pos) {
    if (pos < fNextProgress) return;
    // Rounds up to the next 64 KiB boundary: a call at 70,000 sets 131,072. When the scan steps
    // back after a refused entry, nothing is reported until it passes the furthest boundary again.
    fNextProgress = (pos / kProgressStep + 1) * kProgressStep;
    if (OnProgress) OnProgress(pos, fBufferSize);
}

// A Horspool search for a 4-byte signature whose window ends at Pos. A match counts only when
// at least MinTail bytes from its start lie in the file.
bool TZipFix::FindSignature(std::uint64_t& pos, const std::uint32_t* jump, const std::uint8_t* sig,
                            std::uint64_t minTail) {
    // On entry pos is the index of the window's last byte, so callers must pass at least 3 or the
    // subtraction below would wrap. On success it becomes the index of the signature's first byte.
    // False means either no further match or Cancel, which the caller has to tell apart.
    while (pos < fBufferSize) {
        Progress(pos);
        if (Cancel) return false;
        const std::uint32_t shift = jump[fBuffer[pos]];
        if (shift != 0) {
            pos += shift;
            continue;
        }
        const std::uint64_t start = pos - 3;
        if (std::memcmp(fBuffer + start, sig, 4) == 0 && fBufferSize - start >= minTail) {
            pos = start;
            return true;
        }
        // The byte at pos equals the signature's last byte, which stands nowhere else in it, so no
        // match can overlap this place and a full step of 4 loses nothing.
        pos += 4;
    }
    return false;
}

bool TZipFix::FindNextHeader(std::uint64_t& pos) {
    // A header needs its 30 bytes and at least one byte of name behind the signature's start.
    return FindSignature(pos, fJumpValue, kLocalSigBytes.data(), kLocalHeaderSize + 1);
}

bool TZipFix::FindDataDescriptor(std::uint64_t& pos) {
    // A descriptor that ends exactly at the end of the file counts: an archive cut just
    // before its central directory ends that way.
    return FindSignature(pos, fJumpValue2, kDescriptorSigBytes.data(), kDescriptorSize);
}

// Walks from candidate to candidate. An accepted entry is stepped over whole, so signatures within
// its data, such as those of a ZIP stored inside, are not taken for entries of this archive. A
// refused one is searched from its second byte on, because real entries may lie within the range
// it claimed.
void TZipFix::GetLocalHeaderInfo() {
    std::uint64_t pos = 3;
    while (FindNextHeader(pos)) {
        if (Cancel) return;
        const std::uint64_t start = pos;
        TLocal local;
        local.Read(fBuffer + start);
        TFileInfo fi;
        fi.Version = local.VersionNeededToExtract;
        fi.Flag = local.ZC.BitFlag;
        fi.CompressionMethod = local.ZC.CompressType;
        fi.FileDate = local.ZC.FileDate;
        fi.CRC32 = local.ZC.CRC32;
        fi.CompressedSize = local.ZC.PackedSize;
        fi.UncompressedSize = local.ZC.UnpackedSize;
        fi.FileNameLength = local.ZC.FileNameLen;
        fi.ExtraFieldLength = local.ZC.ExtraFieldLen;
        fi.SourceOffset = start;

        // Every end below is computed in 64 bits and checked against the file before a read.
        bool ok = fi.FileNameLength > 0 && fi.FileNameLength <= kMaxNameLength;
        const std::uint64_t nameStart = start + kLocalHeaderSize;
        if (ok && nameStart + fi.FileNameLength <= fBufferSize) {
            fi.Filename.assign(reinterpret_cast<const char*>(fBuffer + nameStart), fi.FileNameLength);
            // Control bytes suggest a chance match of the signature; bytes from 0x80 up pass, as
            // names in other code pages and UTF-8 use them.
            for (unsigned char c : fi.Filename)
                if (c < 0x20) ok = false;
            if (!ok) fi.Filename.clear();
        } else {
            ok = false;
        }

        std::uint64_t dataStart = nameStart + fi.FileNameLength + fi.ExtraFieldLength;
        std::uint64_t end = 0;
        if (ok && (fi.Flag & 8) != 0) {
            // With flag bit 3 set the sizes stand behind the data, so the end is found by
            // searching for the descriptor's signature, beginning with a window that starts at the
            // first data byte.
            std::uint64_t d = dataStart + 3;
            if (dataStart > fBufferSize || !FindDataDescriptor(d)) {
                ok = false;
            } else {
                const TZipDescriptor found = ZipReadDescriptor(fBuffer + d, true, false);
                fi.CRC32 = found.Crc;
                fi.CompressedSize = static_cast<std::uint32_t>(found.PackedSize);
                fi.UncompressedSize = static_cast<std::uint32_t>(found.UnpackedSize);
                fi.HasDescriptor = true;
                // The distance to the signature must equal the packed size the descriptor states:
                // data at 100 and a descriptor at 350 need a size of 250. Only the first signature
                // found is tried.
                ok = d - dataStart == fi.CompressedSize;
                end = d + kDescriptorSize;
            }
        } else if (ok) {
            end = dataStart + fi.CompressedSize;
        }
        // Size fields of 0xFFFFFFFF belong to Zip64 entries, which a 32-bit directory cannot hold.
        if (ok && (fi.CompressedSize == kMax32 || fi.UncompressedSize == kMax32)) ok = false;
        if (ok && end > fBufferSize) ok = false;
        if (ok && fi.CompressedSize > fi.UncompressedSize) {
            // A packed size above the data's own is allowed only by what real writers add:
            // encrypted entries carry their cipher's header (12 bytes; AES up to 28), and a
            // compressor that cannot shrink its input adds its block framing (zip's deflate
            // makes 70,015 bytes of 70,000 random ones).
            std::uint64_t allowance = (fi.Flag & 1) == 0 ? 0 : fi.CompressionMethod == 99 ? 28 : 12;
            // For 70,000 bytes this adds 273 + 64, so up to 70,337 packed bytes pass. A stored
            // entry gets only the cipher's share, and none when it is not encrypted.
            if (fi.CompressionMethod != 0) allowance += fi.UncompressedSize / 256 + 64;
            ok = static_cast<std::uint64_t>(fi.CompressedSize) <= fi.UncompressedSize + allowance;
        }
        if (ok) {
            // The name is copied first because fi is moved into the list before the callback runs.
            const std::string name = fi.Filename;
            fFileList.push_back(std::move(fi));
            if (OnFileFound) OnFileFound(name, true);
            // The search takes the window's last byte, so end + 3 tests the four bytes that begin
            // right behind this entry.
            pos = end + 3;
        } else {
            if (OnFileFound) OnFileFound(fi.Filename, false);
            pos = start + 4;
        }
    }
}

// Two passes over the list: the first copies the records and notes each one's new offset, the
// second builds the directory from those offsets. The writer must append in call order, since the
// offsets are just the running sum of the lengths.
void TZipFix::DoZipFix(const TWriter& write) {
    if (fFileList.empty()) return;
    // Entries as they were: local header, name, extra field, data and descriptor.
    std::uint64_t out = 0;
    for (TFileInfo& fi : fFileList) {
        std::uint64_t length = kLocalHeaderSize + fi.FileNameLength + fi.ExtraFieldLength + fi.CompressedSize;
        if (fi.HasDescriptor) length += kDescriptorSize;
        // Checked before the cast, which would otherwise cut the offset to its low 32 bits. The
        // end of the last entry is covered by the check on the directory below.
        if (out > kMax32)
            throw EZipFix(kErrWrite, Message(kErrWrite, "the repaired archive would exceed 4 GiB"));
        fi.RelOffLocalHdr = static_cast<std::uint32_t>(out);
        write(fBuffer + fi.SourceOffset, length);
        out += length;
        // The local copy keeps its extra field, but the directory record is written without one,
        // so its length there must be 0. This has to follow the length sum above, which still
        // needs the real value.
        fi.ExtraFieldLength = 0;
    }
    // A fresh central directory and end record.
    const std::uint64_t dirStart = out;
    std::string dir;
    for (const TFileInfo& fi : fFileList) {
        TCentral c;
        c.VersionMadeBy = static_cast<std::uint16_t>(fi.HostVersionNo << 8 | fi.MadeByVersion);
        c.MinVerNum = fi.Version;
        c.ZC = {fi.Flag,           fi.CompressionMethod, fi.FileDate,       fi.CRC32,
                fi.CompressedSize, fi.UncompressedSize,  fi.FileNameLength, fi.ExtraFieldLength};
        c.CommentLen = fi.FileCommentLen;
        c.DiskNumberStart = fi.StartOnDisk;
        c.InternalAttr = fi.IntFileAttrib;
        c.ExternalAttr = fi.ExtFileAttrib;
        c.RelativeOffsetOfLocalHeader = fi.RelOffLocalHdr;
        unsigned char head[TCentral::kSize];
        c.Write(head);
        dir.append(reinterpret_cast<const char*>(head), sizeof head);
        dir += fi.Filename;
    }
    if (dirStart + dir.size() > kMax32)
        throw EZipFix(kErrWrite, Message(kErrWrite, "the repaired archive would exceed 4 GiB"));
    TEnd end;
    // The count fits 16 bits because Execute refuses a longer list before calling here.
    end.ZE.EntriesOnDisk = end.ZE.TotalEntries = static_cast<std::uint16_t>(fFileList.size());
    end.ZE.SizeOfCentralDir = static_cast<std::uint32_t>(dir.size());
    end.CentralDirOffset = static_cast<std::uint32_t>(dirStart);
    unsigned char tail[TEnd::kSize];
    end.Write(tail);
    dir.append(reinterpret_cast<const char*>(tail), sizeof tail);
    write(reinterpret_cast<const std::uint8_t*>(dir.data()), dir.size());
}

void TZipFix::Execute(const std::string& inFilename, const std::string& outFilename) {
    Cancel = false;
    fFileList.clear();
    fNextProgress = 0;
    const TMappedFile in(inFilename);
    fBuffer = in.Data();
    fBufferSize = in.Size();
    // Declared after the mapping, so it is destroyed first: the members drop their pointer before
    // the file is unmapped, also when an exception leaves this method.
    struct TReset {
        TZipFix& z;
        ~TReset() {
            z.fBuffer = nullptr;
            z.fBufferSize = 0;
        }
    } reset{*this};

    GetLocalHeaderInfo();
    // A cancelled search looks like one that reached the end, so the flag is tested here, before
    // the output is touched and a partial list could be written as the result.
    if (Cancel) throw EZipFix(kErrUserCanceled, std::string(EngineMessage(kErrUserCanceled)));
    if (fFileList.size() > kMaxEntries)
        throw EZipFix(kErrWrite,
                      Message(kErrWrite, "the repaired archive would hold more than 65,535 entries"));

    TOutputFile out(outFilename);
    DoZipFix([&](const std::uint8_t* p, std::uint64_t n) { WriteAll(out.Fd(), p, n, out); });
    // Reached only when every write succeeded; an exception before it leaves the removal of the
    // temporary file to the destructor of out.
    out.Commit();
}

} // namespace kv
