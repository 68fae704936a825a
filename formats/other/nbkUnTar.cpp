// The TAR reader.
//
// The archive is read once from its start in blocks of 1 MB; each entry's data is written
// from those blocks as it stands (one write per block of data), and nothing is read twice
// except the data of an earlier entry that a hard link names when that entry is not on disk.
//
// Records taken (header layout in nbkTar.cpp; numbers are octal, or base-256 when the first
// byte has its high bit set):
//   '0', NUL, '7' and unknown types   a file of Size bytes
//   '1'                               a hard link to the earlier entry named in the link field
//   '2'                               a symbolic link to the text of the link field
//   '5'                               a folder
//   'L' / 'K'                         GNU long name / long link target of the next entry
//   'x'                               pax header of the next entry: path, linkpath, size, mtime
//   'g'                               pax global header: read past
//   '3', '4', '6', 'V'                devices, pipes and volume labels: read past, nothing made
//   'S', 'M'                          sparse and continued files: 25326, read past
// A ustar header ("ustar" NUL) with a prefix names its entry prefix + '/' + name.
//
// Links are never created, as with every other format: a symbolic link becomes a regular file
// holding its target's text, a hard link a copy of its file's data (read again from the
// archive) when that file was extracted in the same run; a hard link to anything else fails
// with 25192. Every name goes through the engine's safe-path routine (refused with 25245 when
// it is absolute or climbs out of the target), so nothing is written through a link already in
// the target. Modes keep 0777 less the umask. A header whose
// checksum fails, a long name over 64 KB, a pax header over 1 MB or sizes past the archive's
// end stop the run with 25114 (the entry cut short is removed).
#include "formats/other/nbkUnTar.h"

#include "engine/mytools.h"
#include "engine/nbkBaseUtils.h"
#include "engine/nbkregister.h"
#include "formats/other/nbkTar.h"
#include "platform/CodePages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace kv {

using namespace tar;

namespace {

constexpr std::int64_t kBlock = 1 << 20;

bool AllZero(const std::uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

std::string FieldText(const std::uint8_t* p, std::size_t n) {
    const auto* c = reinterpret_cast<const char*>(p);
    return std::string(c, strnlen(c, n));
}

// The text of a GNU long-name record: up to its first NUL.
std::string UpToNul(const std::string& s) {
    return s.substr(0, strnlen(s.data(), s.size()));
}

// A decimal number of a pax record (digits only, no sign); false for anything else.
bool PaxNumber(const std::string& text, std::int64_t& value) {
    if (text.empty() || text.size() > 18) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

} // namespace

// The archive as one front-to-back read through a block buffer.
class TTarInput {
public:
    TTarInput(TMStream32& s, std::int64_t size)
        : fStream(s), fSize(size), fBuf(static_cast<std::size_t>(kBlock)) {
        fStream.SetPosition(0);
    }

    std::int64_t Pos() const { return fBase + fAt; }
    std::int64_t Size() const { return fSize; }
    std::int64_t Left() const { return fSize - Pos(); }

    // Up to N bytes at the position without taking them (at most one block); 0 at the end.
    std::int64_t Peek(std::uint8_t*& p, std::int64_t n) {
        if (fAt == fEnd && !Fill()) return 0;
        p = fBuf.data() + fAt;
        return std::min(n, fEnd - fAt);
    }
    // Copies N bytes into Dest; false when the archive ends first.
    bool Take(void* dest, std::int64_t n) {
        auto* d = static_cast<std::uint8_t*>(dest);
        while (n > 0) {
            std::uint8_t* p = nullptr;
            const std::int64_t k = Peek(p, n);
            if (k == 0) return false;
            std::memcpy(d, p, static_cast<std::size_t>(k));
            d += k;
            n -= k;
            fAt += k;
        }
        return true;
    }
    void Skip(std::int64_t n) {
        if (n <= fEnd - fAt) {
            fAt += n;
            return;
        }
        // Past the buffer: the stream moves, the buffer is refilled there.
        fBase = std::min(Pos() + n, fSize);
        fAt = fEnd = 0;
        fStream.SetPosition(fBase);
    }
    // Bytes of the archive elsewhere, read around the buffer (which stays as it is).
    bool ReadAt(std::int64_t at, std::uint8_t* dest, std::int64_t n) {
        fStream.SetPosition(at);
        const bool ok = fStream.Read(dest, n) == n;
        fStream.SetPosition(fBase + fEnd);
        return ok;
    }

private:
    bool Fill() {
        fBase += fEnd;
        fAt = fEnd = 0;
        const std::int64_t want = std::min<std::int64_t>(kBlock, fSize - fBase);
        if (want <= 0) return false;
        const std::int64_t got = fStream.Read(fBuf.data(), want);
        if (got <= 0) return false;
        fEnd = got;
        return true;
    }

    TMStream32& fStream;
    std::int64_t fSize;
    std::vector<std::uint8_t> fBuf;
    std::int64_t fBase = 0; // archive offset of fBuf[0]
    std::int64_t fAt = 0;
    std::int64_t fEnd = 0;
};

std::string TarKeyOf(const std::string& Name) {
    std::vector<std::string> parts;
    if (!SplitEntryName(Name, parts)) return {};
    std::string key;
    for (const std::string& p : parts) {
        if (!key.empty()) key += '/';
        key += p;
    }
    return key;
}

TUnTar::TUnTar() {
    fArcType = atTar;
    IsTarArchive = true;
}

TUnTar::~TUnTar() = default;

std::string TUnTar::DecodedName(const std::string& Raw) const {
    // Plain ASCII names without '\\' or ':' need no conversion (most names, and the cheap test).
    if (std::all_of(Raw.begin(), Raw.end(),
                    [](char c) { return c >= ' ' && c < 0x7F && c != '\\' && c != ':'; }))
        return Raw;
    // A name that is not UTF-8 (Latin-1 bytes from an old disk) comes back as the bytes it was
    // stored with, as every TAR tool on this system gives it back, unless OEM text is asked for.
    if (!fForceOemEncoding && !IsValidUtf8(Raw)) {
        std::string name = Raw;
        std::replace(name.begin(), name.end(), '\\', '/');
        std::replace(name.begin(), name.end(), ':', '_');
        return name;
    }
    std::string name;
    mYDecodeUTF8Str(atTar, true, false, name, Raw, fForceOemEncoding, fUnicodeFilenames, nrBase);
    return name;
}

std::uint32_t TUnTar::DosDateOf(std::int64_t UnixTime) {
    if (UnixTime != fLastUnix) {
        fLastUnix = UnixTime;
        fLastDos = DateTimeToDosDate(UnixDateToDos(UnixTime));
    }
    return fLastDos;
}

std::string TUnTar::RelativeOf(const std::string& Path) const {
    const std::string& root = ExtractDir();
    return Path.compare(0, root.size(), root) == 0 ? Path.substr(root.size()) : std::string();
}

bool TUnTar::NextEntry(TTarInput& In, TEntry& E) {
    std::string longName, longLink, paxPath, paxLink;
    std::int64_t paxSize = -1, paxTime = -1;
    bool haveLongName = false, haveLongLink = false, havePaxPath = false, havePaxLink = false;
    auto damaged = [&](const std::string& what) {
        RaiseErrorStr(fArchiveFile, what, VolumeName, kErrBadFileHeader);
        return false;
    };
    for (;;) {
        TTarHeader h{};
        if (In.Left() < kTarBlock) {
            // The end without its zero blocks is taken as the end; a cut header is damage.
            if (In.Left() > 0 && !haveLongName && !havePaxPath) {
                std::vector<std::uint8_t> rest(static_cast<std::size_t>(In.Left()));
                if (In.Take(rest.data(), In.Left()) && AllZero(rest.data(), rest.size())) return false;
                return damaged("the archive ends inside a header");
            }
            return haveLongName || havePaxPath ? damaged("the archive ends after a long name") : false;
        }
        if (!In.Take(h.data(), kTarBlock)) return damaged("the archive cannot be read");
        if (AllZero(h.data(), h.size())) return false;
        if (!ValidateTarHeader(h.data())) return damaged("a header's checksum does not match");
        const std::int64_t size = TarSize(h);
        const char type = static_cast<char>(h[kLinkFlag]);
        const bool meta = type == 'L' || type == 'K' || type == 'x' || type == 'g';
        if (size < 0 || (meta && size > In.Left())) return damaged("an entry runs past the archive's end");
        if (meta) {
            const std::int64_t cap = type == 'L' || type == 'K' ? kTarMaxLongName : kTarMaxPaxHeader;
            if (size > cap) return damaged("a long name or extended header is too long");
            std::string data(static_cast<std::size_t>(size), '\0');
            if (!In.Take(data.data(), size)) return damaged("the archive cannot be read");
            In.Skip(TarPadded(size) - size);
            if (type == 'L') {
                longName = UpToNul(data);
                haveLongName = true;
            } else if (type == 'K') {
                longLink = UpToNul(data);
                haveLongLink = true;
            } else if (type == 'x') {
                // Records "LENGTH KEY=VALUE\n"; LENGTH counts the whole record.
                for (std::size_t p = 0; p < data.size();) {
                    const std::size_t space = data.find(' ', p);
                    std::int64_t len = 0;
                    if (space == std::string::npos || !PaxNumber(data.substr(p, space - p), len) ||
                        len <= static_cast<std::int64_t>(space - p) + 1 ||
                        p + static_cast<std::size_t>(len) > data.size() || data[p + len - 1] != '\n')
                        return damaged("an extended header record is malformed");
                    const std::string field = data.substr(space + 1, p + len - space - 2);
                    const std::size_t eq = field.find('=');
                    if (eq != std::string::npos) {
                        const std::string key = field.substr(0, eq);
                        const std::string value = field.substr(eq + 1);
                        if (key == "path") {
                            paxPath = value;
                            havePaxPath = true;
                        } else if (key == "linkpath") {
                            paxLink = value;
                            havePaxLink = true;
                        } else if (key == "size") {
                            if (!PaxNumber(value, paxSize))
                                return damaged("an extended size is not a number");
                        } else if (key == "mtime") {
                            // Seconds, perhaps with a fraction; a negative time stays unset.
                            const std::string whole = value.substr(0, value.find('.'));
                            if (!PaxNumber(whole, paxTime)) paxTime = -1;
                        }
                    }
                    p += static_cast<std::size_t>(len);
                }
            }
            continue;
        }
        E = TEntry{};
        E.Type = type;
        E.Size = paxSize >= 0 ? paxSize : size;
        // Links, folders, devices and pipes carry no data whatever their size field says,
        // except in the GNU form where a hard link may; what is there is read past.
        E.DataAt = In.Pos();
        E.Mode = static_cast<std::uint32_t>(TarNumber(h.data() + kMode, kIdLen)) & 07777;
        const std::uint64_t mtime = TarNumber(h.data() + kMTime, kNumLen);
        E.MTime = paxTime >= 0                                    ? paxTime
                  : (h[kMTime] & 0x80) || mtime > 0x7FFFFFFFFFull ? 0
                                                                  : static_cast<std::int64_t>(mtime);
        std::string name;
        if (havePaxPath) {
            name = paxPath;
        } else if (haveLongName) {
            name = longName;
        } else {
            name = FieldText(h.data() + kName, kNameLen);
            if (std::memcmp(h.data() + kMagic, "ustar\0", 6) == 0 && h[kPrefix] != 0)
                name = FieldText(h.data() + kPrefix, 155) + "/" + name;
        }
        E.Link = havePaxLink ? paxLink : haveLongLink ? longLink : FieldText(h.data() + kLinkName, kNameLen);
        E.Name = DecodedName(name);
        if (E.Size > In.Left()) {
            // The entry is cut off with the archive: said under its own name, the run ends.
            RaiseErrorStr(E.Name, "the archive ends inside its data", VolumeName, kErrBadFileHeader);
            return false;
        }
        return true;
    }
}

bool TUnTar::CopyData(TTarInput& In, TMStream32* Out, std::int64_t Size) {
    const std::int64_t total = Size;
    while (Size > 0 && !GetCancel()) {
        std::uint8_t* p = nullptr;
        const std::int64_t k = In.Peek(p, Size);
        if (k == 0) return false;
        ExtractWriteBlock(Out, p, false, 0, static_cast<std::int32_t>(k), dtData);
        In.Skip(k);
        Size -= k;
        ProgressPosUnpacked -= k;
        if (total > kBlock)
            doBranchProgress(static_cast<std::uint64_t>(TotalUnpackedSize), static_cast<std::uint64_t>(total),
                             static_cast<std::uint64_t>(total - Size));
    }
    return Size == 0;
}

bool TUnTar::CopyEarlier(TTarInput& In, TMStream32* Out, std::int64_t At, std::int64_t Size) {
    std::vector<std::uint8_t> buf(
        static_cast<std::size_t>(std::min<std::int64_t>(std::max<std::int64_t>(Size, 1), kBlock)));
    while (Size > 0 && !GetCancel()) {
        const std::int64_t k = std::min<std::int64_t>(Size, static_cast<std::int64_t>(buf.size()));
        if (!In.ReadAt(At, buf.data(), k)) return false;
        ExtractWriteBlock(Out, buf.data(), false, 0, static_cast<std::int32_t>(k), dtData);
        At += k;
        Size -= k;
    }
    return Size == 0;
}

void TUnTar::ExtractFile(TTarInput& In, TMStream32* Out, const TEntry& E) {
    TInflateRec rec;
    rec.UnpackedSize = rec.PackedSize = E.Size;
    const std::int64_t end = E.DataAt + TarPadded(E.Size);
    ActualFileName = E.Name;
    SetFilename(E.Name);
    EntryDosDate = DosDateOf(E.MTime);
    UnpackedSize = PackedSize = E.Size;
    if (FileName().empty() || !doOnBegin(false)) {
        AdjustProgress(rec);
        In.Skip(end - In.Pos());
        return;
    }
    Encrypted = false;
    TMStream32* out = Out;
    const std::uint32_t before = fErrorsReported;
    if (!Open_OutFile(out, FileName(), ActualFileName)) {
        // Said under its own number; the entry ends here.
        DropCount();
        AdjustProgress(rec);
        In.Skip(end - In.Pos());
        return;
    }
    Crc32Val = 0;
    if (!CopyData(In, out, E.Size) && !GetCancel()) RaiseErrorStr(ActualFileName, "", VolumeName, kErrRead);
    FailEntry(before);
    In.Skip(std::max<std::int64_t>(end - In.Pos(), 0));
    EntryUnixTime = E.MTime;
    CloseAndSetDate(out, FileName(), E.Mode ? (E.Mode << 16) | kAttrArchive : kAttrArchive, EntryDosDate);
    if (doOnEnd(32, 0) && WriteToFile()) fExtracted.insert(TarKeyOf(E.Name));
}

void TUnTar::ExtractFolder(const TEntry& E) {
    // "./" names the target folder itself (tar cf x.tar . writes it first): nothing to make.
    std::string_view self = E.Name;
    while (self.size() >= 2 && self.substr(0, 2) == "./")
        self.remove_prefix(2);
    while (!self.empty() && self.back() == '/')
        self.remove_suffix(1);
    if (self.empty() || self == ".") return;
    SetFilename(E.Name);
    if (FileName().empty() || !WriteToFile() || !CreateStoredDirs || !UseStoredDirs) return;
    std::string bare = E.Name;
    while (!bare.empty() && bare.back() == '/')
        bare.pop_back();
    if (!CheckWildCard2(this, bare, FileSpec(), RecurseDirs, ExcludeSpec())) return;
    const std::string rel = RelativeOf(FileName());
    if (rel.empty()) return;
    if (!ForceSafeDirectories(ExtractDir(), rel)) {
        RaiseErrorStr(FileName(), "", VolumeName, errno == ELOOP ? kErrInvalidFileName : kErrCreateDir);
        return;
    }
    fFolders.push_back({rel, E.Mode, E.MTime});
}

void TUnTar::ExtractLink(TTarInput& In, TMStream32* Out, const TEntry& E) {
    TInflateRec rec;
    const std::int64_t end = E.DataAt + TarPadded(E.Size);
    In.Skip(end - In.Pos());
    ActualFileName = E.Name;
    SetFilename(E.Name);
    EntryDosDate = DosDateOf(E.MTime);
    const bool hard = E.Type == '1';
    const std::string key = hard ? TarKeyOf(E.Link) : std::string();
    const auto data = hard ? fData.find(key) : fData.end();
    UnpackedSize = PackedSize = data != fData.end() ? data->second.second : 0;
    rec.UnpackedSize = rec.PackedSize = UnpackedSize;
    if (FileName().empty() || !doOnBegin(false)) {
        AdjustProgress(rec);
        return;
    }
    Encrypted = false;
    const std::uint32_t before = fErrorsReported;
    if (hard && (data == fData.end() || (WriteToFile() && fExtracted.count(key) == 0))) {
        // Only a file before it in the same archive, extracted in this run, is copied.
        RaiseErrorStr(FileName(), E.Link, VolumeName, kErrFileNotFound);
        FailEntry(before);
        DropCount();
        doOnEnd(32, 0);
        return;
    }
    // The entry becomes a file: a hard link's file data, a symbolic link's target text.
    TMStream32* out = Out;
    if (!Open_OutFile(out, FileName(), ActualFileName)) {
        DropCount();
        AdjustProgress(rec);
        return;
    }
    Crc32Val = 0;
    if (hard) {
        if (!CopyEarlier(In, out, data->second.first, data->second.second) && !GetCancel())
            RaiseErrorStr(ActualFileName, "", VolumeName, kErrRead);
    } else if (!E.Link.empty()) {
        std::string text = E.Link;
        ExtractWriteBlock(out, reinterpret_cast<std::uint8_t*>(text.data()), false, 0,
                          static_cast<std::int32_t>(text.size()), dtData);
    }
    FailEntry(before);
    EntryUnixTime = E.MTime;
    // A link's text is no program: it takes the mode of a new file. A hard link's copy keeps
    // its entry's.
    const std::uint32_t mode = hard ? E.Mode : 0;
    CloseAndSetDate(out, FileName(), mode ? (mode << 16) | kAttrArchive : kAttrArchive, EntryDosDate);
    if (doOnEnd(32, 0) && WriteToFile()) fExtracted.insert(TarKeyOf(E.Name));
}

void TUnTar::FinishFolders() {
    // Deepest last made first does not matter: no folder's own time changes with its mode.
    for (auto it = fFolders.rbegin(); it != fFolders.rend(); ++it) {
        const int fd = OpenSafeExistingFile(ExtractDir(), it->Relative, O_RDONLY | O_DIRECTORY);
        if (fd < 0) continue;
        if (RestoreFileAttr && it->Mode != 0) fchmod(fd, SafeMode(it->Mode));
        const struct timespec times[2] = {{it->MTime, 0}, {it->MTime, 0}};
        futimens(fd, times);
        ::close(fd);
    }
    fFolders.clear();
}

void TUnTar::_Extract(TMStream32*& InStream, TMStream32* OutStream) {
    if (!InStream) return;
    fFolders.clear();
    fData.clear();
    fExtracted.clear();
    TTarInput in(*InStream, InStream->GetSize());
    // The sizes are known only as the walk goes: the archive's size stands for the total.
    TotalUnpackedSize = TotalPackedSize = in.Size();
    ProgressPosUnpacked = TotalUnpackedSize;
    try {
        TEntry e;
        while (!GetCancel() && NextEntry(in, e)) {
            switch (e.Type) {
            case '5': ExtractFolder(e); break;
            case '1':
            case '2': ExtractLink(in, OutStream, e); break;
            case '3':
            case '4':
            case '6':
            case 'V': in.Skip(e.DataAt + TarPadded(e.Size) - in.Pos()); break;
            case 'S':
            case 'M':
                RaiseErrorStr(e.Name, "", VolumeName, kErrUnsupportedMethod);
                in.Skip(e.DataAt + TarPadded(e.Size) - in.Pos());
                break;
            default:
                fData[TarKeyOf(e.Name)] = {e.DataAt, e.Size};
                ExtractFile(in, OutStream, e);
                break;
            }
        }
    } catch (...) {
        // reported through OnError where it happened
    }
    FinishFolders();
    fData.clear();
    fExtracted.clear();
}

} // namespace kv
