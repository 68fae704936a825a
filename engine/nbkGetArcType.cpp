// Archive-type recognition by content.
//
// Order of the tests (the first that decides wins):
//   1. "MZ" executables: the formats' bids on the places where known stubs end, the archive
//      offsets a stub keeps in its string resources, the end of the executable image, a ZIP
//      directory at the end, a byte search from offset 1500.
//   2. other files: the bids on the content that come first (headers at a fixed place other
//      than the start), the formats' bids on the first word, the bids on the content (TAR), a
//      ZIP directory at the end, a byte search, and last the bids on the content that come
//      last (bzip2, then UU-encoded or MIME Base64 text).
//
// Every bid is the format's own (engine/nbkFormatHooks.h), asked in the order the formats
// registered them (the stub bids in the order of their rank); the ZIP directory is placed by
// the ZIP family's directory reader.
//
// Every offset and count taken from the file is checked against the bytes actually read
// and the file's length before it is used: a truncated or hostile file gives a wrong or no
// type, never a read outside a buffer.
#include "engine/nbkGetArcType.h"

#include "engine/nbkBase.h"
#include "engine/nbkBytes.h"
#include "engine/nbkDiskManager.h"
#include "engine/nbkFormatHooks.h"
#include "engine/nbkGbls.h"
#include "engine/nbkregister.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace kv {

namespace {

// Reads up to Count bytes at Offset; answers the bytes read (0 for a bad offset).
std::int64_t ReadAt(TMStream32& s, std::int64_t offset, void* buf, std::int64_t count) {
    if (offset < 0 || count <= 0 || s.Seek(offset, soFromBeginning) != offset) return 0;
    const std::int64_t got = s.Read(buf, count);
    return got < 0 ? 0 : got;
}

bool SameTextAscii(const unsigned char* p, const char* text, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(p[i]) != std::tolower(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

bool ExtIs(const std::string& name, const char* ext) {
    const std::string e = _ExtractFileExt(name);
    return e.size() == std::strlen(ext) &&
           SameTextAscii(reinterpret_cast<const unsigned char*>(e.data()), ext, e.size());
}

} // namespace

bool IsBz2Signature(const unsigned char* Buffer, std::size_t Len) {
    return Buffer && Len >= 10 && std::memcmp(Buffer, "BZh", 3) == 0 &&
           std::memcmp(Buffer + 4, "1AY&SY", 6) == 0;
}

bool IsGZipSignAttr(std::uint16_t Word) {
    return Word == 0x1E1F || Word == 0x8B1F || Word == 0x9D1F || Word == 0x9E1F || Word == 0xA01F;
}

bool Is64BitEndingHdr(std::uint32_t Signature) {
    return Signature == 0x06055B50 || Signature == 0x06055C50;
}

// ---------------------------------------------------------------------------
// String resources of a Windows executable
//
//   MZ header:  0x3C  offset of the PE header
//   PE header:  "PE\0\0", COFF header (20 bytes: sections at +2, optional-header size at
//               +16), optional header (magic 0x10B or 0x20B; data directory 2 = resources
//               at +96 or +112), section table (40 bytes each: virtual size +8, RVA +12,
//               raw size +16, raw offset +20)
//   resources:  directory (16 bytes, named then id entries of 8 bytes: id, offset with the
//               high bit marking a subdirectory), type 6 (strings) -> block (Id / 16) + 1
//               -> first language -> data entry (RVA, size) -> 16 strings, each a 16-bit
//               length and that many UTF-16 units.

namespace {

class TPeImage {
public:
    explicit TPeImage(TMStream32& s) : fStream(s), fSize(s.GetSize()) {}

    bool Open() {
        unsigned char mz[64];
        if (ReadAt(fStream, 0, mz, 64) != 64 || mz[0] != 'M' || mz[1] != 'Z') return false;
        const std::int64_t pe = GetLE32(mz + 0x3C);
        unsigned char coff[24];
        if (ReadAt(fStream, pe, coff, 24) != 24 || std::memcmp(coff, "PE\0\0", 4) != 0) return false;
        const unsigned sections = GetLE16(coff + 6);
        const unsigned optSize = GetLE16(coff + 20);
        if (sections == 0 || sections > 96 || optSize < 2) return false;
        std::vector<unsigned char> opt(optSize);
        if (ReadAt(fStream, pe + 24, opt.data(), optSize) != optSize) return false;
        const std::uint16_t magic = GetLE16(opt.data());
        const std::size_t dirAt = magic == 0x20B ? 112 : magic == 0x10B ? 96 : 0;
        if (dirAt == 0 || dirAt + 3 * 8 > optSize) return false;
        fResRva = GetLE32(opt.data() + dirAt + 16);
        if (fResRva == 0) return false;
        fSections.resize(sections * 40);
        const std::int64_t secAt = pe + 24 + optSize;
        if (ReadAt(fStream, secAt, fSections.data(), static_cast<std::int64_t>(fSections.size())) !=
            static_cast<std::int64_t>(fSections.size()))
            return false;
        return RvaToOffset(fResRva, 16, fResBase);
    }

    // The data of string block Block (first language), bounded by the file.
    bool StringBlock(std::uint32_t block, std::vector<unsigned char>& data) {
        std::uint32_t dir;
        if (!FindEntry(0, 6, true, dir) || !FindEntry(dir, block, true, dir)) return false;
        std::uint32_t leaf;
        if (!FindEntry(dir, 0xFFFFFFFF, false, leaf)) return false;
        unsigned char entry[8];
        if (ReadAt(fStream, fResBase + leaf, entry, 8) != 8) return false;
        const std::uint32_t rva = GetLE32(entry), size = GetLE32(entry + 4);
        std::int64_t at;
        if (size == 0 || size > 65536 || !RvaToOffset(rva, size, at)) return false;
        data.resize(size);
        return ReadAt(fStream, at, data.data(), size) == size;
    }

private:
    // The file offset of RVA when Len bytes there lie inside one section's raw data.
    bool RvaToOffset(std::uint32_t rva, std::uint32_t len, std::int64_t& offset) const {
        for (std::size_t i = 0; i + 40 <= fSections.size(); i += 40) {
            const unsigned char* sec = fSections.data() + i;
            const std::uint64_t va = GetLE32(sec + 12), raw = GetLE32(sec + 16), rawAt = GetLE32(sec + 20);
            if (rva < va || static_cast<std::uint64_t>(rva) + len > va + raw) continue;
            offset = static_cast<std::int64_t>(rawAt + (rva - va));
            return offset + len <= fSize;
        }
        return false;
    }

    // In the directory at DirOffset (relative to the resource base), the entry with Id (any
    // entry for 0xFFFFFFFF) leading to a subdirectory (Subdir) or a data entry.
    bool FindEntry(std::uint32_t dirOffset, std::uint32_t id, bool subdir, std::uint32_t& target) {
        unsigned char head[16];
        if (ReadAt(fStream, fResBase + dirOffset, head, 16) != 16) return false;
        const unsigned count = GetLE16(head + 12) + GetLE16(head + 14);
        for (unsigned i = 0; i < count && i < 4096; ++i) {
            unsigned char e[8];
            if (ReadAt(fStream, fResBase + dirOffset + 16 + i * 8, e, 8) != 8) return false;
            const std::uint32_t name = GetLE32(e), off = GetLE32(e + 4);
            if (id != 0xFFFFFFFF && ((name & 0x80000000u) || name != id)) continue;
            if (((off & 0x80000000u) != 0) != subdir) continue;
            target = off & 0x7FFFFFFFu;
            if (subdir && target <= dirOffset) return false; // no loops
            return true;
        }
        return false;
    }

    TMStream32& fStream;
    std::int64_t fSize;
    std::uint32_t fResRva = 0;
    std::int64_t fResBase = 0;
    std::vector<unsigned char> fSections;
};

// The end records just read belong to a set of several volumes.
bool ManyDisks(const TZipCommon& c) {
    return c.HeaderTypeState.Contains(htLocator) ? c.WZipLocator.TotalNumberOfDisks > 1
                                                 : c.EndZipHeader.ZE.NumberOfThisDisk != 0;
}

} // namespace

bool ReadExeStringResource(TMStream32& Stream, std::uint16_t Id, std::size_t MaxChars, std::string& Text) {
    Text.clear();
    TPeImage pe(Stream);
    std::vector<unsigned char> block;
    if (!pe.Open() || !pe.StringBlock(static_cast<std::uint32_t>(Id / 16) + 1, block)) return false;
    std::size_t at = 0;
    for (unsigned i = 0; i < 16; ++i) {
        if (at + 2 > block.size()) return false;
        const std::size_t len = GetLE16(block.data() + at);
        at += 2;
        if (at + len * 2 > block.size()) return false;
        if (i == Id % 16) {
            for (std::size_t k = 0; k < len && k < MaxChars; ++k) {
                const std::uint16_t unit = GetLE16(block.data() + at + k * 2);
                Text += unit < 0x80 ? static_cast<char>(unit) : '?';
            }
            return true;
        }
        at += len * 2;
    }
    return false;
}

// ---------------------------------------------------------------------------
// TZipCommon: recognition

TArcType TZipCommon::GetArcType(const std::string& archive) {
    std::unique_ptr<TMStream32> s;
    if (!OpenArchive(s, archive)) return atNA;
    return GetArcType(s.get());
}

bool TZipCommon::OpenArchive(std::unique_ptr<TMStream32>& Stream, const std::string& FileName) {
    FLOF = 0;
    auto s = std::make_unique<TFileStream32>(FileName, fmOpenRead | fmShareDenyNone, vsmNone, std::string{},
                                             CanUac);
    if (s->Handle() < 0) return false;
    FLOF = s->GetSize();
    Stream = std::move(s);
    return true;
}

TArcType TZipCommon::GetZipVolumeStatus() {
    TDiskManager dm;
    if (!dm.GetDriveInfo(fArchiveFile, nullptr, nullptr, nullptr, nullptr)) return atNA;
    if (dm.DriveType != dtRemovable) return atZipMV;
    std::string word = dm.DiskLabel.substr(0, dm.DiskLabel.find(' '));
    return _UpperCase(word) == "PKBACK#" ? atZipDS : atZipMV;
}

TArcType TZipCommon::TAT(const unsigned char* w, bool stub, TMStream32& s) {
    // The formats' bids, in the order they were registered.
    TSignatureProbe probe{w, stub, *this, s};
    for (const TEngineFormat& f : EngineFormats()) {
        if (!f.SignatureBid) continue;
        const TArcType bid = f.SignatureBid(probe);
        if (bid != atNA) return bid;
    }
    return atNA;
}

bool TZipCommon::ContentBid(std::uint8_t Stage, TMStream32& s, const unsigned char* Head, std::size_t HeadLen,
                            TArcType& Type) {
    for (const TEngineFormat& f : EngineFormats())
        if (f.ContentBid && f.ContentStage == Stage && f.ContentBid(*this, s, Head, HeadLen, Type))
            return true;
    return false;
}

TArcType TZipCommon::isSFX(TMStream32& s) {
    std::vector<const TEngineFormat*> bids;
    for (const TEngineFormat& f : EngineFormats())
        if (f.StubBid) bids.push_back(&f);
    std::stable_sort(bids.begin(), bids.end(), [](const TEngineFormat* a, const TEngineFormat* b) {
        return a->StubRank < b->StubRank;
    });
    for (const TEngineFormat* f : bids)
        if (const TArcType bid = f->StubBid(*this, s); bid != atNA) return bid;
    return atNA;
}

bool TZipCommon::ExeResourceType(TMStream32& s, TArcType& type) {
    const std::int64_t size = s.GetSize();
    for (std::uint16_t id = 1; id <= 7; ++id) {
        std::string text;
        if (!ReadExeStringResource(s, id, 5, text) || text.empty()) return false;
        if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
        const std::int64_t offset = std::stoll(text);
        if (offset >= size) return false;
        unsigned char head[14];
        const std::int64_t got = ReadAt(s, offset, head, 14);
        if (got == 14 && SameTextAscii(head + 7, "**ACE**", 7)) {
            fOffsetStart = offset;
            type = atAceExe;
            return true;
        }
        if (got != 14) continue;
        fOffsetStart = offset;
        type = TAT(head, true, s);
        if (IsArcValid(type)) {
            if (Zipped_ArcType.Contains(type)) {
                GetCentralDirOffset(s, size, 0);
                fOffsetStart = offset;
            }
            return true;
        }
    }
    return false;
}

bool TZipCommon::ExeImageEndType(TMStream32& s, const unsigned char* head, std::size_t headLen,
                                 TArcType& type) {
    if (headLen < 6) return false;
    const std::int64_t size = s.GetSize();
    const std::int64_t end = std::int64_t{GetLE16(head + 4)} * 512 + GetLE16(head + 2) - 512;
    unsigned char four[4];
    if (end < 1 || end + 4 > size || ReadAt(s, end, four, 4) != 4) return false;
    const std::int64_t dataAt = end + (GetLE16(four + 2) == 0xEA60 ? 2 : 0);
    if (dataAt + 4 > size || ReadAt(s, dataAt, four, 4) != 4 || ZipLocalSigAt(four)) return false;
    const std::int64_t saved = fOffsetStart;
    fOffsetStart = dataAt; // a bid that knows better moves it
    type = TAT(four, true, s);
    if (IsArcValid(type)) return true;
    fOffsetStart = saved;
    return false;
}

std::int64_t TZipCommon::doByteSearch(TMStream32& s, TArcType& FoundType, std::int64_t StartOffset) {
    FoundType = atNA;
    const std::int64_t size = s.GetSize();
    if (StartOffset < 0 || StartOffset >= size) return 0;
    std::vector<unsigned char> block(kRecogBufSize);
    std::int64_t answer = 0;
    // The first bytes the formats' bids look for.
    bool leads[256] = {};
    for (const TEngineFormat& f : EngineFormats())
        if (f.SearchBid) leads[f.SearchLead] = true;
    for (int b = 0; b < kByteSearchBlocks && answer == 0; ++b) {
        const std::int64_t base = StartOffset + b * kRecogBufSize;
        const std::int64_t n = ReadAt(s, base, block.data(), kRecogBufSize);
        if (n <= 0) break;
        TSearchProbe probe{block.data(), 0, n, base, size, StartOffset, *this, s};
        bool stop = false;
        for (std::int64_t i = 0; i < n && !stop; ++i) {
            if (!leads[block[i]]) continue;
            probe.At = i;
            probe.Offset = base + i;
            for (const TEngineFormat& f : EngineFormats()) {
                if (!f.SearchBid || f.SearchLead != block[i]) continue;
                const TSearchAnswer bid = f.SearchBid(probe, FoundType, answer);
                if (bid == saPass) continue;
                stop = true;
                break;
            }
        }
    }
    return answer;
}

std::int64_t TZipCommon::GetCentralDirOffset(TMStream32& s, std::int64_t EndPos, std::int64_t BeginPos) {
    const std::int64_t size = s.GetSize();
    EndRecords = TZipEndInfo{};
    if (size <= 0 || BeginPos < 0 || BeginPos >= size || BeginPos >= EndPos) return 0;
    EndPos = std::min(EndPos, size);
    HeaderTypeState = THeaderTypeState{};
    const TStreamNotify savedProgress = s.TmpFileProgressProc;
    s.TmpFileProgressProc = nullptr;
    struct Restore {
        TMStream32& s;
        const TStreamNotify& saved;
        ~Restore() { s.TmpFileProgressProc = saved; }
    } restore{s, savedProgress};

    // The end records, searched for in the last bytes of the data.
    std::vector<unsigned char> block;
    const TZipByteSource source = [&](std::int64_t pos, std::int64_t count) -> const unsigned char* {
        block.resize(static_cast<std::size_t>(count));
        return ReadAt(s, pos, block.data(), count) == count ? block.data() : nullptr;
    };
    const TZipHeaderForms forms = HeaderForms();
    EndRecords = ZipFindEndRecords(source, EndPos, forms, kRecogBufSize);
    EndZipHeader = TEnd{};
    WZipLocator = TWZipLocator{};
    WZipLocator.SignAtr = 0;
    WZip_End64 = TWZip_END64{};
    WZip_End64.SignAtr = 0;
    const TZipEndInfo& found = EndRecords;
    if (found.EndAt < 0) return 0;
    HeaderTypeState = THeaderTypeState{htEnding};
    EndZipHeader = found.End;
    if (found.Wide) EndZipHeader64 = found.WideEnd;
    if (found.LocatorAt >= 0) {
        WZipLocator = found.Locator;
        HeaderTypeState.Include(htLocator);
    }
    if (found.Zip64At >= 0) {
        WZip_End64 = found.Zip64;
        HeaderTypeState.Include(htEnding64);
    }
    // Where the directory stands, by the ZIP family's directory reader.
    const TEngineFormat* zip = EngineFormatFor(atZip);
    const TZipDirectoryPlace place = zip && zip->PlaceZipDirectory
                                         ? zip->PlaceZipDirectory(found, source, EndPos, forms)
                                         : TZipDirectoryPlace{};
    const std::string fault = place.Fault;
    ZipSFX_OffsetAdjustment = 0;

    // The last volume of a split or spanned set whose directory begins on an earlier volume:
    // the offset counts inside that volume, so it is neither looked for nor shifted here.
    if (fault == "volume") {
        HeaderTypeState.Include(htCentral);
        return static_cast<std::int64_t>(found.DirOffset);
    }
    // End records whose directory cannot be reached where they put it, nor right in front of
    // them: no answer when neither place could hold a central record at all.
    if (fault == "offset") {
        const std::int64_t recorded = found.DirOffset64();
        const std::int64_t fromEnd = found.DirSize <= static_cast<std::uint64_t>(found.DirEnd)
                                         ? found.DirEnd - static_cast<std::int64_t>(found.DirSize)
                                         : -1;
        auto fits = [size](std::int64_t pos) {
            return pos >= 0 && pos <= size - static_cast<std::int64_t>(TCentral::kSize);
        };
        if (!fits(recorded) && !fits(fromEnd)) return 0;
    }
    // A directory that announces more entries than it can hold stands where it stands: whoever
    // walks it refuses it then.
    const bool isCentral = place.State == TZipDirectoryPlace::zpFound || fault == "count";
    // A directory without entries: nothing behind it to read.
    if (isCentral && place.Start == place.End) {
        HeaderTypeState.Include(htCentral);
        return place.Start - place.Shift;
    }
    unsigned char central[TCentral::kSize];
    bool centralEncrypted = false;
    if (isCentral) {
        if (ReadAt(s, place.Start, central, TCentral::kSize) != static_cast<std::int64_t>(TCentral::kSize))
            return 0;
        VerSig(GetLE32(central), htCentral, centralEncrypted);
        ZipSFX_OffsetAdjustment = static_cast<std::uint32_t>(place.Shift);
    }
    const std::int64_t dirOffset = place.Start - place.Shift;

    if (!isCentral) {
        // No directory: the first local header from BeginPos, in up to four buffers.
        std::vector<unsigned char> look(kRecogBufSize);
        for (int b = 0; b < 4; ++b) {
            const std::int64_t base = BeginPos + b * (kRecogBufSize - 3);
            const std::int64_t got = ReadAt(s, base, look.data(), kRecogBufSize);
            const std::int64_t i = ZipFindLocalSig(look.data(), std::max<std::int64_t>(got, 0), forms);
            if (i >= 0) {
                HeaderTypeState = THeaderTypeState{htLocal};
                return base + i - BeginPos;
            }
            if (got < kRecogBufSize) break;
        }
        return -1;
    }

    HeaderTypeState.Include(htCentral);
    if (centralEncrypted) {
        DecodeHeader(central, sizeof central, htCentral);
        bool enc;
        if (VerSig(GetLE32(central), htCentral, enc) != htCentral) return -1;
    }
    CentralZipHeader.Read(central);
    const std::uint32_t local = CentralZipHeader.RelativeOffsetOfLocalHeader;
    if (local != kZipMarker32) {
        const std::int64_t localAt = std::int64_t{local} + ZipSFX_OffsetAdjustment;
        if (localAt > size) return -1;
        LocalZipHeader = TLocal{};
        unsigned char lh[TLocal::kSize];
        auto source = [&](std::int64_t pos, std::int64_t count) -> const unsigned char* {
            return count <= static_cast<std::int64_t>(sizeof lh) && ReadAt(s, pos, lh, count) == count
                       ? lh
                       : nullptr;
        };
        // The head as stored: an encrypted one is not decoded here.
        TZipHeaderForms verify;
        verify.Verify = forms.Verify;
        TZipLocalEntry l;
        if (ZipReadLocal(source, localAt, size, verify, l, true) != lsNone) {
            LocalZipHeader = l.Header;
            HeaderTypeState.Include(htLocal);
        }
    }
    return dirOffset;
}

TArcType TZipCommon::GetArcType(TMStream32* Stream) {
    if (!Stream) return atNA;
    TMStream32& s = *Stream;
    ZipSFX_OffsetAdjustment = 0;
    fOffsetStart = -1;
    HeaderTypeState = THeaderTypeState{};
    FLOF = s.GetSize();
    const TStreamNotify savedProgress = s.TmpFileProgressProc;
    s.TmpFileProgressProc = nullptr;

    TArcType type = atNA;
    std::vector<unsigned char> buf;
    std::size_t n = 0;
    if (FLOF > 19) {
        buf.resize(static_cast<std::size_t>(std::min(FLOF, kRecogBufSize)));
        n = static_cast<std::size_t>(ReadAt(s, 0, buf.data(), static_cast<std::int64_t>(buf.size())));
    }
    auto finishValid = [&] {
        if (fOffsetStart == -1) fOffsetStart = 0;
        if (type == atZip && ExtIs(fArchiveFile, ".jar")) type = atJar;
    };

    if (n > 19 && buf[0] == 'M' && buf[1] == 'Z') {
        HeaderTypeState.Include(htSfx);
        type = isSFX(s);
        if (!IsArcValid(type) && !ExeResourceType(s, type) && !ExeImageEndType(s, buf.data(), n, type)) {
            EndZipHeader.ZE.SignAtr = 0;
            fOffsetStart = GetCentralDirOffset(s, FLOF, 0);
            if (fOffsetStart > 0) {
                type = atZipExe;
            } else {
                fOffsetStart = doByteSearch(s, type, 1500);
            }
        }
        if (IsArcValid(type)) finishValid();
    } else if (n > 19) {
        std::size_t zeros = 0;
        while (zeros < n && buf[zeros] == 0)
            ++zeros;
        if (!ContentBid(TEngineFormat::csFirst, s, buf.data(), n, type)) {
            unsigned char word[4] = {0, 0, 0, 0};
            std::memcpy(word, buf.data() + zeros, std::min<std::size_t>(4, n - zeros));
            type = TAT(word, false, s);
            // A format without a signature of its own stands only when its headers hold together.
            if (const TEngineFormat* f = EngineFormatFor(type); f && f->Confirm && !f->Confirm(type, s, FLOF))
                type = atNA;
            if (!IsArcValid(type) && type != atUnknown) {
                const bool claimed = ContentBid(TEngineFormat::csBeforeDirectory, s, buf.data(), n, type);
                if (!claimed && fOffsetStart == -1) {
                    fOffsetStart = GetCentralDirOffset(s, FLOF, 0);
                    if (fOffsetStart > 0) {
                        type = ManyDisks(*this) ? GetZipVolumeStatus() : atZip;
                    }
                    if (!IsArcValid(type)) fOffsetStart = doByteSearch(s, type, 0);
                }
                if (ExtIs(fArchiveFile, ".arc")) {
                    const TEngineFormat* arc = EngineFormatFor(atArc);
                    if (arc && arc->Confirm && arc->Confirm(atArc, s, FLOF)) type = atArc;
                }
            }
        }
        if (type == atJar || type == atJarExe || type == atZip || type == atZipExe) {
            const std::int64_t dir = GetCentralDirOffset(s, FLOF, 0);
            // The last volume of a set may begin with a local header of its own.
            if (dir >= 0 && HeaderTypeState.Contains(htEnding) && ManyDisks(*this) &&
                (type == atZip || type == atJar))
                type = GetZipVolumeStatus();
            if (type == atZipDS || type == atZipMV || !IsArcValid(type)) {
                fOffsetStart = dir;
            } else if (dir == -1) {
                type = atUnsupported;
            } else {
                fOffsetStart = dir;
                if (dir == 0 && !HeaderTypeState.Contains(htLocal)) {
                    fOffsetStart = static_cast<std::int64_t>(zeros);
                    HeaderTypeState.Include(htLocal);
                }
            }
        } else if (type == atZipDS || type == atZipMV) {
            fOffsetStart = GetCentralDirOffset(s, FLOF, 0);
            if (fOffsetStart == -1)
                type = atUnsupported;
            else if (!HeaderTypeState.Contains(htCentral))
                HeaderTypeState = THeaderTypeState{htLocal}; // a volume without the directory
        } else if (!IsArcValid(type) && type != atUnknown) {
            ContentBid(TEngineFormat::csLast, s, buf.data(), n, type);
        }
        if (IsArcValid(type)) finishValid();
    }

    s.TmpFileProgressProc = savedProgress;
    const auto* file = dynamic_cast<THandleStream32*>(Stream);
    const std::uint32_t date = file ? nbkGetFileDate(file->Handle(), 0) : 0xFFFFFFFF;
    fArchiveDate = date == 0xFFFFFFFF ? 0x00210020 : date;
    return type;
}

} // namespace kv
