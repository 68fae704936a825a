// Shrink and reduce decoders, with the input and output helpers the legacy decoders share.
//
// Safety: every table index comes from a value that is checked against its table first;
// a stream that breaks a rule stops the decoder with usBadData, so what was written up to
// there is all the entry gets (its CRC check then fails). The decoders stop at the entry's
// unpacked size: the last packed byte may hold padding bits that would otherwise decode
// into bytes the entry never had.
#include "formats/zip/nbkUnZIP.h"

#include "formats/nbkFormatEntry.h"

#include "engine/mytools.h"
#include "engine/nbkBase.h"
#include "engine/nbkBaseUtils.h"
#include "engine/nbkBytes.h"
#include "engine/nbkCrypt.h"
#include "engine/nbkDiskManager.h"
#include "engine/nbkGbls.h"
#include "engine/nbkLoadLib.h"
#include "engine/nbkregister.h"
#include "formats/SevenZipXz.h"
#include "formats/nbkNorbeck.h"
#include "formats/nbkUnBZip.h"
#include "formats/zip/MySBArcZip.h"
#include "formats/zip/nbkInflate64.h"
#include "formats/zip/nbkZipDirectory.h"
#include "platform/Crypto.h"
#include "platform/SafePath.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include <unistd.h>

namespace kv {

// ---------------------------------------------------------------------------
// Shrink

namespace {

// How a decoder's run ends: what is left of its output is written, and a cancel stands in for
// the decoder's own status.
TUnZipStatus FinishRun(TUnZipStatus st, const TUnZipInput& in, TUnZipOutput& out) {
    if (st == usWriteFailed) return st;
    if (!out.Write_Out_Block()) return usWriteFailed;
    return in.Cancelled() ? usCancelled : st;
}

class TUnShrinker {
public:
    explicit TUnShrinker(const TUnZipIO& io) : fIn(io), fOut(io) {
        for (int c = 0; c < kShrinkTableSize; ++c)
            LZW_Table[c] = {-1, static_cast<std::uint8_t>(c < 256 ? c : 0), 0};
        for (int c = 257; c < kShrinkTableSize; ++c)
            FreeList[static_cast<std::size_t>(c - 257)] = static_cast<std::uint16_t>(c);
    }

    TUnZipStatus Run() { return FinishRun(Decode(), fIn, fOut); }

private:
    struct TLZWEntry {
        std::int16_t Prefix; // -1: unused
        std::uint8_t Suffix;
        std::int32_t ChildCount;
    };

    TUnZipStatus Decode() {
        int code = fIn.GetCode(9);
        if (code < 0 || code > 255) return usBadData;
        if (!fOut.put_ext(static_cast<std::uint8_t>(code))) return Stopped();
        int prev = code;
        std::uint8_t firstCh = static_cast<std::uint8_t>(code);
        int codeSize = 9;
        while (!fOut.Full()) {
            code = fIn.GetCode(codeSize);
            if (code < 0) break;
            if (code == 256) {
                const int control = fIn.GetCode(codeSize);
                if (control < 0) break;
                if (control == 1 && codeSize < kShrinkMaxCodeSize)
                    ++codeSize;
                else if (control == 2)
                    PartialClear();
                else
                    return usBadData;
                continue;
            }
            // Codes of up to 13 bits never leave the table.
            int cur = code;
            std::size_t sp = 0;
            if (code > 256 && LZW_Table[code].Prefix < 0) {
                // Defined by this very step: the previous string plus its first character.
                LZW_Stack[sp++] = firstCh;
                cur = prev;
            }
            while (cur > 256) {
                const TLZWEntry& e = LZW_Table[cur];
                if (e.Prefix < 0 || e.Prefix == 256) return usBadData;
                if (sp >= LZW_Stack.size()) return usStackOverflow;
                LZW_Stack[sp++] = e.Suffix;
                cur = e.Prefix;
            }
            if (cur == 256) return usBadData;
            firstCh = static_cast<std::uint8_t>(cur);
            if (!fOut.put_ext(firstCh)) return Stopped();
            while (sp > 0)
                if (!fOut.put_ext(LZW_Stack[--sp])) return Stopped();
            if (NextFree < kShrinkTableSize) {
                const int nc = FreeList[static_cast<std::size_t>(NextFree - 257)];
                ++NextFree;
                LZW_Table[nc] = {static_cast<std::int16_t>(prev), firstCh, 0};
                ++LZW_Table[prev].ChildCount;
            }
            prev = code;
        }
        return usOK;
    }

    TUnZipStatus Stopped() const { return fOut.Failed() ? usWriteFailed : usOK; }

    // Every code without children is released; the freed codes are reused from the lowest.
    void PartialClear() {
        std::vector<std::uint16_t> leaves;
        for (int c = 257; c < kShrinkTableSize; ++c)
            if (LZW_Table[c].ChildCount == 0) leaves.push_back(static_cast<std::uint16_t>(c));
        NextFree = kShrinkTableSize;
        for (auto it = leaves.rbegin(); it != leaves.rend(); ++it) {
            TLZWEntry& e = LZW_Table[*it];
            if (e.Prefix >= 0) --LZW_Table[e.Prefix].ChildCount;
            e = {-1, 0, 0};
            FreeList[static_cast<std::size_t>(--NextFree - 257)] = *it;
        }
    }

    TUnZipInput fIn;
    TUnZipOutput fOut;
    std::vector<TLZWEntry> LZW_Table = std::vector<TLZWEntry>(kShrinkTableSize);
    std::vector<std::uint16_t> FreeList = std::vector<std::uint16_t>(kShrinkTableSize - 257);
    int NextFree = 257;
    std::vector<std::uint8_t> LZW_Stack = std::vector<std::uint8_t>(kShrinkTableSize);
};

// ---------------------------------------------------------------------------
// Reduce

class TUnReducer {
public:
    TUnReducer(const TUnZipIO& io, int factor) : fIn(io), fOut(io), f(factor) {}

    TUnZipStatus Run() { return FinishRun(Decode(), fIn, fOut); }

private:
    // Bits of a follower index for a set of Size followers.
    static int MinBits(int size) {
        int bits = 1;
        while ((1 << bits) < size)
            ++bits;
        return bits;
    }

    TUnZipStatus Decode() {
        for (int c = 255; c >= 0; --c) {
            const int size = fIn.GetCode(6);
            if (size < 0) return usOK;
            if (size > kReduceMaxFollowers) return usBadData;
            Followers[c].size = static_cast<std::uint8_t>(size);
            for (int i = 0; i < size; ++i) {
                const int b = fIn.GetCode(8);
                if (b < 0) return usOK;
                Followers[c].bytes[i] = static_cast<std::uint8_t>(b);
            }
        }
        int last = 0;
        while (!fOut.Full()) {
            const TFollowerSet& set = Followers[last];
            int c;
            if (set.size == 0) {
                c = fIn.GetCode(8);
            } else {
                const int bit = fIn.GetCode(1);
                if (bit < 0) break;
                if (bit == 0) {
                    const int index = fIn.GetCode(MinBits(set.size));
                    if (index < 0) break;
                    if (index >= set.size) return usBadData;
                    c = set.bytes[index];
                } else {
                    c = fIn.GetCode(8);
                }
            }
            if (c < 0) break;
            if (!Expand(static_cast<std::uint8_t>(c))) return fOut.Failed() ? usWriteFailed : usOK;
            last = c;
        }
        return usOK;
    }

    // The run-length step: 144 (0x90) starts a marker; 144, 0 is a literal 144; otherwise
    // the marker carries a length and a distance into the last 4 KB of output.
    bool Expand(std::uint8_t C) {
        static constexpr std::uint8_t kLenMask[5] = {0, 0x7F, 0x3F, 0x1F, 0x0F};
        switch (state) {
        case 0:
            if (C == 0x90) {
                state = 1;
                return true;
            }
            return fOut.put_ext(C);
        case 1:
            if (C == 0) {
                state = 0;
                return fOut.put_ext(0x90);
            }
            v = C;
            gLen = C & kLenMask[f];
            state = gLen == kLenMask[f] ? 2 : 3;
            return true;
        case 2:
            gLen += C;
            state = 3;
            return true;
        default: {
            state = 0;
            const std::uint32_t distance = ((static_cast<std::uint32_t>(v) >> (8 - f)) << 8) + C + 1;
            return fOut.CopyMatch(distance, static_cast<std::uint32_t>(gLen) + 3);
        }
        }
    }

    struct TFollowerSet {
        std::uint8_t size = 0;
        std::uint8_t bytes[kReduceMaxFollowers] = {};
    };

    TUnZipInput fIn;
    TUnZipOutput fOut;
    const int f;
    TFollowerSet Followers[256];
    int state = 0;
    std::uint8_t v = 0;
    int gLen = 0;
};

} // namespace

TUnZipStatus UnShrinkData(const TUnZipIO& io) {
    return TUnShrinker(io).Run();
}

TUnZipStatus UnReduceData(const TUnZipIO& io, int Factor) {
    if (Factor < 1 || Factor > 4) return usBadData;
    return TUnReducer(io, Factor).Run();
}

// ---------------------------------------------------------------------------
// The component's side

TUnZipIO EntryIO(TZipCommon& UnBase, TMStream32* InStream, TMStream32*& OutStream, bool Encrypted,
                 std::int64_t PackedSize, std::int64_t UnpackedSize) {
    TUnZipIO io;
    io.Read = [&UnBase, InStream, Encrypted](std::uint8_t* Buf, std::int64_t Count) -> std::int64_t {
        const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(Count, kUnZipBlockSize));
        return std::max(UnBase.ReadBlock(InStream, nullptr, Buf, Encrypted, 0, n, dtData), 0);
    };
    io.Write = [&UnBase, &OutStream](const std::uint8_t* Buf, std::int64_t Count) -> std::int64_t {
        // Not encrypted, so the block is not changed in place.
        return UnBase.ExtractWriteBlock(OutStream, const_cast<std::uint8_t*>(Buf), false, 32,
                                        static_cast<std::int32_t>(Count), dtData);
    };
    io.PackedSize = PackedSize;
    io.UnpackedSize = UnpackedSize;
    return io;
}

void UnShrink(TZipCommon& UnBase, const TUnZipIO& io) {
    switch (UnShrinkData(BindComponent(UnBase, io))) {
    case usBadData: UnBase.RaiseError(UnBase.FileName(), "", "", kErrBadBlock); break;
    case usStackOverflow: UnBase.RaiseError(UnBase.FileName(), "", "", kErrStackOverflow); break;
    case usWriteFailed: UnBase.RaiseError(UnBase.FileName(), "", "", kErrWrite); break;
    default: break;
    }
}

bool UnReduce(TZipCommon& UnBase, const TUnZipIO& io, int Method) {
    const TUnZipStatus st = UnReduceData(BindComponent(UnBase, io), Method - 1);
    if (st == usWriteFailed) UnBase.RaiseError(UnBase.FileName(), "", "", kErrWrite);
    return st == usOK;
}

} // namespace kv

// ===========================================================================
// TUnZip

namespace kv {

namespace {

constexpr std::int64_t kDataBlock = 32768;
// The window the extract loop reads the archive through.
constexpr std::int64_t kLocalWindow = 256 * 1024;
constexpr std::int64_t kDirBlock = 256 * 1024;
constexpr std::int64_t kLocalBlock = 64 * 1024;
constexpr std::uint32_t kFailedCheck = 0x5A5A5A5Au; // XOR that makes any CRC check fail

// Read-only view of bytes the caller holds (the extra fields of a cached record).
class TSpanStream : public TCustomMemoryStream32 {
public:
    std::int64_t Write(const void*, std::int64_t) override { return 0; }
};

// Hosts whose names are in the OEM code page: MS-DOS, OS/2, Windows NTFS, VFAT.
bool IsOemHost(std::uint8_t host) {
    return host == 0 || host == 6 || host == 11 || host == 14;
}

bool IsAscii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Totals of the sizes stop at the largest value instead of wrapping.
void AddSizes(std::int64_t& total, std::int64_t value) {
    if (__builtin_add_overflow(total, value, &total))
        total =
            value < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

// Salt bytes of a ZIP AES strength code.
std::int64_t AesSaltSize(std::uint8_t strength) {
    return strength >= 1 && strength <= 3 ? 4 + 4 * strength : 0;
}

bool IsStrong(TEncryptionMethod m) {
    return m >= emPkAes1_128 && m <= empkrc4;
}

// The bytes [Start, End) of the archive that hold an entry, on volume Disk.
struct TEntrySpan {
    std::uint32_t Disk;
    std::int64_t Start;
    std::int64_t End;
    bool operator<(const TEntrySpan& o) const { return Disk != o.Disk ? Disk < o.Disk : Start < o.Start; }
};

// Whether two spans share a byte.
bool SpansOverlap(std::vector<TEntrySpan>& spans) {
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i)
        if (spans[i].Disk == spans[i - 1].Disk && spans[i].Start < spans[i - 1].End) return true;
    return false;
}

} // namespace

TUnZip::TUnZip() {
    SetCipherSlotMaker(MakeZipEncryptionSlot);
    fProcessHeaders = [this](TMStream32*& in, TMStream32* out) { DoProcessHeaders(in, out); };
    fOpenAndExtractFile = [this](TMStream32*& in, TMStream32* out, std::int32_t index, std::uint32_t attr) {
        return DoOpenAndExtractFile(in, out, index, attr);
    };
    fGetEncryptionMethod = [this](std::uint16_t flag) { return DoGetEncryptionMethod(flag); };
    XzReader = CreateSevenZipXzFileReader(ProgramDir());
}

TUnZip::~TUnZip() = default;

// ---------------------------------------------------------------------------
// Names and passwords

namespace {
// A name as stored in a ZIP header, in this system's form.
std::string ZipListName(const std::string& Stored, const std::string& UnicodePath,
                        std::uint16_t VersionMadeBy, std::uint16_t BitFlag) {
    std::string name;
    bool multi = false;
    if (!UnicodePath.empty() && IsValidUtf8(UnicodePath))
        name = UnicodePath;
    else if (BitFlag & kZipFlagUtf8)
        name = SanitizeUtf8(Stored).text;
    else if (IsAscii(Stored) || (IsValidUtf8(Stored, &multi) && multi))
        name = Stored;
    else
        name =
            CodePageToUtf8(Stored, IsOemHost(static_cast<std::uint8_t>(VersionMadeBy >> 8)) ? OemCodePage()
                                                                                            : AnsiCodePage())
                .text;
    for (char& c : name) {
        if (c == '\\') c = '/';
        if (c == ':') c = '_';
    }
    return name;
}

// The Unicode path field's name when it belongs to the stored name (its CRC matches).
std::string ZipUnicodePath(const std::string& Extra, const std::string& Stored) {
    TZipExtraField f;
    const auto* area = reinterpret_cast<const unsigned char*>(Extra.data());
    if (!ZipFindExtraField(area, Extra.size(), kZipExtraUnicodePath, f) || f.Size < 5 || f.Data[0] != 1)
        return {};
    std::uint32_t crc = CRC_MASK;
    Crc32_buf(Stored.data(), Stored.size(), crc);
    if ((crc ^ CRC_MASK) != GetLE32(f.Data + 1)) return {};
    return std::string(reinterpret_cast<const char*>(f.Data) + 5, f.Size - 5u);
}

// An entry's name: the Unicode path field only when it belongs to the stored name (a tool
// that renamed the entry may have kept the old field), and a trailing '/' when the MS-DOS
// attribute of a central record alone marks the entry a folder (some tools write folders so;
// an entry holding data stays a file).
std::string ZipCentralName(const std::string& Stored, const unsigned char* Extra, std::size_t ExtraLen,
                           std::uint16_t VersionMadeBy, std::uint16_t BitFlag, std::uint32_t ExternalAttr,
                           std::int64_t UnpackedSize) {
    const std::string extra(reinterpret_cast<const char*>(Extra), Extra ? ExtraLen : 0);
    std::string name = ZipListName(Stored, ZipUnicodePath(extra, Stored), VersionMadeBy, BitFlag);
    if ((ExternalAttr & kAttrDirectory) && UnpackedSize == 0 && !name.empty() && name.back() != '/')
        name += '/';
    return name;
}

} // namespace

std::string TUnZip::ConvertName(const std::string& Stored, std::uint16_t VersionMadeBy,
                                std::uint16_t BitFlag) {
    return ZipListName(Stored, UTF8Name, VersionMadeBy, BitFlag);
}

bool TUnZip::VerifyPassword(std::uint8_t* Buffer) {
    const std::string& typed = fPassword;
    if (typed.empty()) return false;
    std::vector<std::string> forms;
    bool lossless = false;
    const std::string ansi = UnicodeToAnsi(typed, &lossless);
    if (lossless) forms.push_back(ansi);
    if (forms.empty() || forms.front() != typed) forms.push_back(typed);
    // The header's check is one byte, so a wrong form passes it in 1 of 256 cases: every form
    // that passes is kept, and the entry is read again with the next one when its CRC fails.
    fOtherCipherForms.clear();
    std::memcpy(fCipherHead, Buffer + 12, 12);
    for (auto form = forms.rbegin(); form != forms.rend(); ++form) {
        unsigned char head[24];
        std::memcpy(head + 12, Buffer + 12, 12);
        if (decrypt_pw_bytes(head, LocalZipHeader.ZC.BitFlag, CentralZipHeader.ZC.CRC32, *form,
                             LocalZipHeader.ZC.FileDate))
            fOtherCipherForms.insert(fOtherCipherForms.begin(), *form);
    }
    if (fOtherCipherForms.empty()) return false;
    // The first form that passed seeds the keys for the entry's data.
    fCipherPassword = fOtherCipherForms.front();
    fOtherCipherForms.erase(fOtherCipherForms.begin());
    SeedCipherForm(fCipherPassword);
    return true;
}

void TUnZip::SeedCipherForm(const std::string& Form) {
    unsigned char head[24];
    std::memcpy(head + 12, fCipherHead, 12);
    decrypt_pw_bytes(head, LocalZipHeader.ZC.BitFlag, CentralZipHeader.ZC.CRC32, Form,
                     LocalZipHeader.ZC.FileDate);
}

void TUnZip::TraditionalDecode(std::uint8_t* Buf, std::int32_t Count) {
    if (Buf && Count > 0) nbkDecodeBuf(false, Buf, static_cast<std::size_t>(Count));
}

TEncryptionMethod TUnZip::DoGetEncryptionMethod(std::uint16_t BitFlag) {
    if (!(BitFlag & kZipFlagEncrypted)) return emNone;
    if (AesHeader.ExtendedFieldHdr.HeadId == kZipExtraAes) {
        if (AesHeader.Strength < 1 || AesHeader.Strength > 3) return emUnsupported;
        if (AesHeader.VendorVersion == 1)
            return static_cast<TEncryptionMethod>(emAes1_128 + AesHeader.Strength - 1);
        if (AesHeader.VendorVersion == 2)
            return static_cast<TEncryptionMethod>(emAes2_128 + AesHeader.Strength - 1);
        return emUnsupported;
    }
    if (AesHeader.ExtendedFieldHdr.HeadId == kZipExtraStrong) {
        if (PkAesHeader.Format != 2) return emUnsupported;
        return ZipStrongMethod(PkAesHeader.AlgId);
    }
    return emZip_V2;
}

// ---------------------------------------------------------------------------
// Runs

void TUnZip::_Extract(TMStream32*& InStream, TMStream32* OutFile) {
    if (!InStream) return;
    // A file that is no ZIP archive is said to be so, never read as one without entries.
    if (!Zip_ArcType.Contains(fArcType)) {
        RaiseErrorStr(ArchiveFile(), "", VolumeName,
                      IsArcValid(fArcType) ? kErrArcTypeForOperation : kErrUnknownFileType);
        return;
    }
    // The pool reads the list: it stops first.
    struct TFreeList {
        TZipHeadList& list;
        std::unique_ptr<TAheadRunner<TDecodedEntry>>& ahead;
        ~TFreeList() {
            ahead.reset();
            list.Clear();
        }
    } freeList{fHeadList, fAhead};
    // The last volume of a set: the walk starts on the volume where the directory begins and
    // every entry is read from its own volume, all through one stream over the set.
    TMStream32* archive = InStream;
    struct TRestore {
        TMStream32*& stream;
        TMStream32* archive;
        std::unique_ptr<TZipVolumeStream>& set;
        ~TRestore() {
            stream = archive;
            set.reset();
        }
    } restore{InStream, archive, fVolumeSet};
    if ((fArcType == atZipMV || fArcType == atZipDS) && HeaderTypeState.Contains(htCentral)) {
        std::int64_t dir = -1;
        fVolumeSet = OpenZipVolumeSet(*this, dir);
        if (fVolumeSet) {
            InStream = fVolumeSet.get();
            fOffsetStart = dir;
            ZipSFX_OffsetAdjustment = 0;
        }
    }
    if (HeaderTypeState == THeaderTypeState{htLocal}) {
        if (RecoveryBuildHeadArray(InStream) > 0) RecoveryProcessHeaders(InStream, OutFile);
    } else if (BuildHeadArray(InStream) > 0) {
        fProcessHeaders(InStream, OutFile);
    }
}

std::int64_t TUnZip::FindFirstLocalHeader(TMStream32& InStream) {
    const std::int64_t saved = InStream.Position();
    const std::int64_t size = InStream.GetSize();
    const TZipHeaderForms forms = HeaderForms();
    TReadAheadStream head(InStream, 0);
    auto source = [&head](std::int64_t at, std::int64_t count) { return head.At(at, count); };
    std::vector<std::uint8_t> block(static_cast<std::size_t>(kDataBlock));
    std::int64_t found = 0;
    TZipLocalEntry local;
    // Five blocks; each overlaps the last by three bytes so that no signature is missed.
    for (int b = 0; b < 5 && found == 0; ++b) {
        const std::int64_t base = b * (kDataBlock - 3);
        if (InStream.Seek(base, soFromBeginning) != base) break;
        const std::int64_t got = std::max<std::int64_t>(InStream.Read(block.data(), kDataBlock), 0);
        // A signature counts where a whole local head stands behind it.
        for (std::int64_t i = 0; found == 0; ++i) {
            const std::int64_t at = ZipFindLocalSig(block.data() + i, got - i, forms);
            if (at < 0) break;
            i += at;
            if (ZipReadLocal(source, base + i, size, forms, local, true) != lsNone) found = base + i;
        }
        if (got < kDataBlock) break;
    }
    InStream.SetPosition(saved);
    return found;
}

// A ZIP directory read through the record unit: recognition finds the directory, the cursor
// walks it.
bool TUnZip::ListEntries(const std::string& Archive, std::vector<TFormatEntry>& Entries) {
    TUnZip z;
    TFileStream32 in(Archive, fmOpenRead | fmShareDenyNone);
    if (in.Handle() < 0) return false;
    const TArcType type = z.GetArcType(&in);
    if (!Zip_ArcType.Contains(type) || !z.HeaderTypeState.Contains(htCentral) || z.fOffsetStart < 0)
        return false;
    const std::int64_t size = in.GetSize();
    TReadAheadStream ahead(in, 65536);
    auto source = [&ahead](std::int64_t at, std::int64_t count) { return ahead.At(at, count); };
    const TZipDirectory place = ZipLocateDirectory(z.EndRecords, source, size, z.HeaderForms());
    if (!place.Found()) return false;
    TSpanStream extra;
    TZipDirectoryReader reader(source, place, z.HeaderForms());
    TZipCentralEntry e;
    // A record the engine reports as damaged ends the listing.
    try {
        while (reader.Next(e) == TZipCentralCursor::csEntry) {
            TFormatEntry out;
            extra.SetPointer(const_cast<unsigned char*>(e.Extra), static_cast<std::int64_t>(e.ExtraLen));
            extra.SetPosition(0);
            z.CentralZipHeader = e.Header;
            z.ReadExtraFieldHeader(extra, static_cast<std::uint16_t>(e.ExtraLen), false, 1);
            out.Name = ZipCentralName(e.Name, e.Extra, e.ExtraLen, e.Header.VersionMadeBy,
                                      e.Header.ZC.BitFlag, e.Header.ExternalAttr, e.Values.UnpackedSize);
            out.Folder = !out.Name.empty() && out.Name.back() == '/';
            if (out.Folder) out.Name.pop_back();
            out.Encrypted = e.Header.ZC.BitFlag & kZipFlagEncrypted;
            out.Size = e.Values.UnpackedSize;
            out.PackedSize = e.Values.PackedSize;
            out.CRC = e.Header.ZC.CRC32;
            out.Attr = e.Header.ExternalAttr;
            out.DosDate = e.Header.ZC.FileDate;
            Entries.push_back(std::move(out));
        }
    } catch (const std::exception&) {
        extra.SetPointer(nullptr, 0);
        return false;
    }
    extra.SetPointer(nullptr, 0);
    return true;
}

std::int32_t TUnZip::BuildHeadArray(TMStream32*& InStream) {
    fHeadList.Clear();
    if (!InStream || fOffsetStart < 0) return 0;
    TTimerPause hold(ZipTimer, static_cast<bool>(OnElapsedTime));
    TMStream32& in = *InStream;
    const std::int64_t fileSize = in.GetSize();
    const bool volumes = fArcType == atZipMV || fArcType == atZipDS;
    // Room for the entries the end record announces, as far as the directory can hold them.
    const std::uint64_t total = EndRecords.Found() ? EndRecords.TotalEntries : EndZipHeader.ZE.TotalEntries;
    const bool entriesAnnounced = total != 0;
    const std::int64_t announced = static_cast<std::int64_t>(std::min<std::uint64_t>(
        total, static_cast<std::uint64_t>(std::max<std::int64_t>(fileSize - fOffsetStart, 0) / 46)));
    fHeadList.Entries.reserve(static_cast<std::size_t>(announced));
    fHeadList.Names.reserve(static_cast<std::size_t>(announced) * 24);

    TReadAheadStream dir(in, kDirBlock);
    TReadAheadStream local(in, kLocalBlock);
    auto localSource = [&local](std::int64_t at, std::int64_t count) { return local.At(at, count); };
    // Local heads are looked at as stored (where they stand and how long they are).
    TZipHeaderForms localForms;
    localForms.Verify = HeaderForms().Verify;
    TZipLocalEntry head;
    TSpanStream extra;
    std::int64_t correction = 0;
    const TZipByteSource dirSource = [&dir](std::int64_t at, std::int64_t count) {
        return dir.At(at, count);
    };
    // The directory unit places the directory of a single file; over a volume set recognition
    // has placed it already.
    const TZipDirectory place = volumes || !EndRecords.Found()
                                    ? ZipDirectoryAt(fOffsetStart, fileSize, total)
                                    : ZipLocateDirectory(EndRecords, dirSource, fileSize, HeaderForms());
    if (place.State == TZipDirectory::zdDamaged) {
        RaiseErrorStr(ArchiveFile(), place.Fault, VolumeName, kErrBadFileHeader);
        return 0;
    }
    // The names take no more than the records' tails (name, fields, comment) in the
    // directory, unless converted to longer UTF-8: room for them all at once. (Over a volume
    // set positions name their volume: no size of one file.)
    if (!volumes && place.Found() && place.End > place.Start && place.End <= fileSize)
        fHeadList.Names.reserve(static_cast<std::size_t>(
            std::max<std::int64_t>(announced * 24, place.End - place.Start - announced * 46)));
    TZipDirectoryReader reader(dirSource, place, HeaderForms());
    TZipCentralEntry ce;
    // Where the entries lie, an entry that begins where the last one ended joined to it: the
    // entries of an archive written front to back make one span, not one each.
    std::vector<TEntrySpan> spans;
    while (!GetCancel()) {
        const TZipCentralCursor::TStep step = reader.Next(ce);
        if (step == TZipCentralCursor::csEnd) {
            // Entries announced but no directory where the end record points (past the
            // file's end, or cut away): the archive is damaged, not empty.
            if (reader.Records() == 0 && entriesAnnounced)
                RaiseErrorStr(ArchiveFile(), "", VolumeName, kErrBadFileHeader);
            break;
        }
        if (step == TZipCentralCursor::csTruncated) {
            RaiseErrorStr(ArchiveFile(), "", VolumeName, kErrBadFileHeader);
            break;
        }
        TCentral c = ce.Header;
        TZipHeadEntry e;
        e.Info.OffsettoExtraHeader = ce.ExtraAt;
        // A comment that runs past the archive: this record is the last one read.
        if (ce.CommentCut) RaiseErrorStr(ArchiveFile(), "", VolumeName, kErrBadFileHeader);
        CentralZipHeader = c;
        extra.SetPointer(const_cast<unsigned char*>(ce.Extra), static_cast<std::int64_t>(ce.ExtraLen));
        extra.SetPosition(0);
        const bool fieldsOk = ReadExtraFieldHeader(extra, static_cast<std::uint16_t>(ce.ExtraLen), false, 1);
        const std::string name = ZipCentralName(ce.Name, ce.Extra, ce.ExtraLen, c.VersionMadeBy, c.ZC.BitFlag,
                                                c.ExternalAttr, ce.Values.UnpackedSize);
        if (!fieldsOk) continue;
        if (!CheckWildCard2(this, name, FileSpec(), RecurseDirs, ExcludeSpec())) continue;
        Encrypted = c.ZC.BitFlag & kZipFlagEncrypted;
        if (fGetEncryptionMethod(c.ZC.BitFlag) == emUnsupported) {
            RaiseErrorStr(name, "", VolumeName, kErrUnsupportedEncryption);
            continue;
        }
        e.PackedSize = ce.Values.PackedSize;
        e.UnpackedSize = ce.Values.UnpackedSize;
        const std::int64_t offset = ce.Values.Offset;
        c.RelativeOffsetOfLocalHeader = CentralZipHeader.RelativeOffsetOfLocalHeader;
        // Sizes and offsets past what a file can hold are a corrupt record.
        if (e.PackedSize < 0 || e.UnpackedSize < 0 || offset < 0 ||
            (!volumes && (offset > fileSize || e.PackedSize > fileSize))) {
            RaiseErrorStr(name, "", VolumeName, kErrBadFileHeader);
            continue;
        }
        e.Info.DiskWithThisFile = c.DiskNumberStart + (fArcType == atZipDS ? 1u : 0u);
        // Over several disks the offset is bounded by no file: the sums below must still
        // hold a local header's worth behind them.
        if (__builtin_add_overflow(offset, std::int64_t{ZipSFX_OffsetAdjustment},
                                   &e.Info.OffsetOfLocalHeader) ||
            __builtin_add_overflow(e.Info.OffsetOfLocalHeader, correction, &e.Info.OffsetOfLocalHeader) ||
            e.Info.OffsetOfLocalHeader >
                std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(TLocal::kSize)) {
            RaiseErrorStr(name, "", VolumeName, kErrBadFileHeader);
            continue;
        }
        if (fVolumeSet) {
            const std::uint32_t disk = ce.Values.Disk;
            if (disk > fVolumeSet->LastDisk() ||
                offset >= (std::int64_t{1} << TZipVolumeStream::kVolumeBits)) {
                RaiseErrorStr(name, "", VolumeName, kErrBadFileHeader);
                continue;
            }
            e.Info.OffsetOfLocalHeader = TZipVolumeStream::PositionOf(disk, offset);
        }
        e.Info.FileAttr = c.ExternalAttr;
        // The local head the record points at (read once: the span below needs its length).
        bool haveHead = false;
        if (!volumes) {
            auto isLocal = [&](std::int64_t at) {
                return ZipReadLocal(localSource, at, fileSize, localForms, head, true) != lsNone;
            };
            haveHead = isLocal(e.Info.OffsetOfLocalHeader);
            if (!haveHead) {
                const std::int64_t first = FindFirstLocalHeader(in);
                if (first > 0) {
                    e.Info.OffsetOfLocalHeader += first;
                    correction = first;
                    c.RelativeOffsetOfLocalHeader += static_cast<std::uint32_t>(first);
                }
                haveHead = isLocal(e.Info.OffsetOfLocalHeader);
                if (!haveHead) {
                    RaiseErrorStr(name, "", VolumeName, kErrBadLocalOffset);
                    continue;
                }
            }
        }
        // Where the entry lies: its local header (the central name length where the local
        // one cannot be read) and its data.
        std::int64_t spanEnd = e.Info.OffsetOfLocalHeader + static_cast<std::int64_t>(TLocal::kSize);
        std::int64_t headerRest = c.ZC.FileNameLen;
        if (haveHead && !head.Encrypted)
            headerRest = head.HeadLen() - static_cast<std::int64_t>(TLocal::kSize);
        AddSizes(spanEnd, headerRest);
        AddSizes(spanEnd, e.PackedSize);
        // Through the stream over a set, positions name their volume already.
        const TEntrySpan span{fVolumeSet ? 0u : e.Info.DiskWithThisFile, e.Info.OffsetOfLocalHeader, spanEnd};
        if (!spans.empty() && spans.back().Disk == span.Disk && spans.back().End == span.Start)
            spans.back().End = span.End;
        else
            spans.push_back(span);
        e.Central = c;
        e.NameOffset = fHeadList.Names.size();
        e.NameLen = static_cast<std::uint32_t>(name.size());
        fHeadList.Names += name;
        fMaxAge = std::max(fMaxAge, c.ZC.FileDate);
        AddSizes(TotalPackedSize, e.PackedSize);
        AddSizes(TotalUnpackedSize, e.UnpackedSize);
        // The cipher's header is no data; an entry too short to hold one (a folder) takes
        // away no more than it added.
        if ((c.ZC.BitFlag & kZipFlagEncrypted) && TotalPackedSize < std::numeric_limits<std::int64_t>::max())
            TotalPackedSize -= std::min(e.PackedSize, AesHeader.ExtendedFieldHdr.HeadId == kZipExtraAes
                                                          ? AesSaltSize(AesHeader.Strength) + 2
                                                          : 12);
        fHeadList.Entries.push_back(e);
    }
    extra.SetPointer(nullptr, 0);
    // Entries that share bytes of the archive (many records over one local header, or one
    // entry's data running over the next) make a small file write without end: such a
    // directory is refused whole.
    if (SpansOverlap(spans)) {
        RaiseErrorStr(ArchiveFile(), "", VolumeName, kErrBadFileHeader);
        fHeadList.Clear();
        TotalPackedSize = 0;
        TotalUnpackedSize = 0;
    }
    return fHeadList.Count();
}

std::int32_t TUnZip::RecoveryBuildHeadArray(TMStream32*& InStream) {
    fHeadList.Clear();
    if (!InStream) return 0;
    TTimerPause hold(ZipTimer, static_cast<bool>(OnElapsedTime));
    bool cancel = true;
    if (OnCorruptZipHeader) OnCorruptZipHeader(this, HeaderTypeState, cancel);
    if (cancel) {
        // Nobody was asked whether to read the local headers: the missing directory is said.
        if (!OnCorruptZipHeader) RaiseErrorStr(ArchiveFile(), "", VolumeName, kErrBadFileHeader);
        return 0;
    }
    TMStream32& in = *InStream;
    const std::int64_t fileSize = in.GetSize();
    std::int64_t pos = std::max<std::int64_t>(fOffsetStart, 0);
    unsigned char sig[4];
    in.SetPosition(pos);
    if (in.Read(sig, 4) == 4 && GetLE32(sig) == kDataDescriptorSig) pos += 4;
    TReadAheadStream local(in, kLocalBlock);
    auto source = [&local](std::int64_t at, std::int64_t count) { return local.At(at, count); };
    const TZipHeaderForms forms = HeaderForms();
    TZipLocalEntry l;
    while (!GetCancel()) {
        if (ZipReadLocal(source, pos, fileSize, forms, l) != lsEntry) break;
        LocalZipHeader = l.Header;
        const Tzc zc = LocalZipHeader.ZC;
        const std::string stored = l.Name;
        const std::string extraCopy(l.Extra ? reinterpret_cast<const char*>(l.Extra) : "",
                                    l.Extra ? l.ExtraLen : 0);
        in.SetPosition(l.ExtraAt);
        if (!ReadExtraFieldHeader(in, zc.ExtraFieldLen, false, 0)) break;
        // A data descriptor carries the sizes after the data: the walk cannot go on.
        if ((zc.BitFlag & kZipFlagDescriptor) && zc.PackedSize == 0) break;
        TZipHeadEntry e;
        const bool zip64Field = Central64Hdr.ExtendedFieldHdr.HeadId == kZipExtraZip64;
        e.PackedSize = ZipWideValue(LocalZipHeader.ZC.PackedSize, Zip64ExtraHdr.PackedSize,
                                    Central64Hdr.HiPackedSize, zip64Field);
        e.UnpackedSize = ZipWideValue(LocalZipHeader.ZC.UnpackedSize, Zip64ExtraHdr.UnpackedSize,
                                      Central64Hdr.HiUnpackedSize, zip64Field);
        const std::int64_t dataAt = in.Position();
        if (e.PackedSize < 0 || e.UnpackedSize < 0 || e.PackedSize > fileSize - dataAt) {
            RaiseErrorStr(ArchiveFile(), "", VolumeName, kErrBadFileHeader);
            break;
        }
        const std::string name =
            ZipCentralName(stored, reinterpret_cast<const unsigned char*>(extraCopy.data()), extraCopy.size(),
                           0, zc.BitFlag, 0, 0);
        if (!name.empty() && CheckWildCard2(this, name, FileSpec(), RecurseDirs, ExcludeSpec())) {
            e.Info.DiskWithThisFile = 1;
            e.Info.OffsetOfLocalHeader = pos;
            e.Info.OffsetToData = dataAt;
            e.Info.FileAttr = ExternalAttr;
            e.Central.ZC = zc;
            e.Central.VersionMadeBy = 0;
            e.Central.ExternalAttr = ExternalAttr;
            e.NameOffset = fHeadList.Names.size();
            e.NameLen = static_cast<std::uint32_t>(name.size());
            fHeadList.Names += name;
            fMaxAge = std::max(fMaxAge, zc.FileDate);
            AddSizes(TotalPackedSize, e.PackedSize);
            AddSizes(TotalUnpackedSize, e.UnpackedSize);
            fHeadList.Entries.push_back(e);
        }
        pos = dataAt + e.PackedSize;
    }
    return fHeadList.Count();
}

void TUnZip::RecoveryProcessHeaders(TMStream32*& InStream, TMStream32* OutFile) {
    DoProcessHeaders(InStream, OutFile);
}

bool TUnZip::SelectEntryVolume(TMStream32*&, const TZipHeadEntry& Entry) {
    if (fVolumeSet || (fArcType != atZipMV && fArcType != atZipDS)) return true;
    const std::uint32_t last = EndRecords.Found() ? EndRecords.ThisDisk : EndZipHeader.ZE.NumberOfThisDisk;
    const std::uint32_t disk = Entry.Info.DiskWithThisFile - (fArcType == atZipDS ? 1u : 0u);
    if (disk == last) return true;
    RaiseErrorStr(ActualFileName, "volume", VolumeName, kErrUnsupportedMethod);
    return false;
}

void TUnZip::DoProcessHeaders(TMStream32*& InStream, TMStream32* OutFile) {
    ProgressPosUnpacked = TotalUnpackedSize;
    ProgressPosPacked = TotalPackedSize;
    const bool recovery = HeaderTypeState == THeaderTypeState{htLocal};
    TMStream32* sizedStream = nullptr;
    std::int64_t fileSize = 0;
    const TZipHeaderForms forms = HeaderForms();
    TZipLocalEntry local;
    // The local heads, their fields and the data of the entries come through one window that
    // moves through the archive in large sequential reads (a seek costs nothing there). The
    // volumes of a split archive are read as they come, each local head on its own.
    const bool windowed = !fVolumeSet && fArcType != atZipMV && fArcType != atZipDS;
    std::optional<TReadAheadStream> exact; // the stream in use, through the window
    // The central records' fields, read again where a local record's differ, through a window
    // of their own (the central directory lies elsewhere in the file).
    std::optional<TReadAheadStream> central;
    StartDecodeAhead(InStream);
    struct TStopAhead {
        std::unique_ptr<TAheadRunner<TDecodedEntry>>& ahead;
        ~TStopAhead() { ahead.reset(); }
    } stopAhead{fAhead};
    for (std::int32_t index = 0; index < fHeadList.Count() && !GetCancel(); ++index) {
        fAheadIndex = static_cast<std::size_t>(index);
        TZipHeadEntry& e = fHeadList.Entries[static_cast<std::size_t>(index)];
        UBFI = e.Info;
        pUBFI = &UBFI;
        ActualFileName.assign(fHeadList.Names, static_cast<std::size_t>(e.NameOffset), e.NameLen);
        if (!SelectEntryVolume(InStream, e)) continue;
        TMStream32& in = *InStream;
        if (&in != sizedStream) {
            sizedStream = &in;
            fileSize = in.GetSize();
            exact.emplace(in, windowed ? kLocalWindow : 0);
            if (windowed) central.emplace(in, kLocalWindow);
        }
        TMStream32& src = windowed ? static_cast<TMStream32&>(*exact) : in;
        CentralZipHeader = e.Central;
        const TZipLocalStep step =
            ZipReadLocal([&exact](std::int64_t at, std::int64_t count) { return exact->At(at, count); },
                         e.Info.OffsetOfLocalHeader, fileSize, forms, local);
        if (step == lsNone) {
            RaiseErrorStr(ActualFileName, "", VolumeName, kErrBadLocalOffset);
            continue;
        }
        const std::uint32_t localSig = local.Sig;
        LocalZipHeader = local.Header;
        const Tzc& zc = LocalZipHeader.ZC;
        const std::int64_t dataAt = local.DataAt;
        // The entry's name, fields and data must all be in the archive.
        if (step == lsTruncated || e.PackedSize < 0 || e.UnpackedSize < 0 ||
            (fArcType != atZipMV && fArcType != atZipDS && e.PackedSize > fileSize - dataAt)) {
            RaiseErrorStr(ActualFileName, "", VolumeName, kErrBadFileHeader);
            continue;
        }
        src.SetPosition(local.ExtraAt);
        if (!ReadExtraFieldHeader(src, zc.ExtraFieldLen, false, 0)) continue;
        if (!recovery && zc.ExtraFieldLen != e.Central.ZC.ExtraFieldLen) {
            // The central fields decide (an AES field may be there only).
            const std::int64_t centralExtraEnd = e.Info.OffsettoExtraHeader + e.Central.ZC.ExtraFieldLen;
            if (centralExtraEnd <= fileSize) {
                TMStream32& fields = windowed ? static_cast<TMStream32&>(*central) : in;
                fields.SetPosition(e.Info.OffsettoExtraHeader);
                ReadExtraFieldHeader(fields, e.Central.ZC.ExtraFieldLen, false, 1);
                CentralZipHeader = e.Central;
            }
        }
        src.SetPosition(dataAt);
        fFilePos = dataAt;
        UBFI.OffsetToData = dataAt;
        Encrypted = zc.BitFlag & kZipFlagEncrypted;
        SetEncryptionMethod(fGetEncryptionMethod(zc.BitFlag));
        InflateRec = TInflateRec{};
        InflateRec.BitFlag = zc.BitFlag;
        InflateRec.CompressType = zc.CompressType;
        // The central record's 64-bit sizes, never the local header's.
        InflateRec.PackedSize = e.PackedSize;
        InflateRec.UnpackedSize = e.UnpackedSize;
        InflateRec.TotalArchiveSize = fileSize;
        fZipCompatible = IsZipCompatible(localSig);
        EntryDosDate = zc.FileDate;
        CRC = e.Central.ZC.CRC32;
        PackedSize = e.PackedSize;
        UnpackedSize = e.UnpackedSize;
        Date = nbkConvertDate(zc.FileDate);
        ExternalAttr = e.Central.ExternalAttr;
        InternalAttr = e.Central.InternalAttr;
        wCompressionMethod = zc.CompressType;
        fVersionMadeBy = e.Central.VersionMadeBy;
        MinVersion = e.Central.MinVerNum;
        if (WriteToFile() || WriteMethod == faAppend) {
            SetFilename(ActualFileName);
            if (FileName().empty()) continue; // refused (25245 reported)
        } else {
            fFileName = ActualFileName;
        }
        std::uint32_t attr = e.Info.FileAttr;
        // Only a Unix host's high word is a mode.
        if ((e.Central.VersionMadeBy >> 8) != 3 && (e.Central.VersionMadeBy >> 8) != 19) attr &= 0xFFFF;
        if (windowed) {
            TMStream32* through = &src;
            fOpenAndExtractFile(through, OutFile, index, attr);
        } else {
            fOpenAndExtractFile(InStream, OutFile, index, attr);
        }
    }
}

// ---------------------------------------------------------------------------
// One entry

bool TUnZip::DoOpenAndExtractFile(TMStream32*& InStream, TMStream32* OutFile, std::int32_t Index,
                                  std::uint32_t FileAttr) {
    (void)OutFile;
    const TZipHeadEntry& e = fHeadList.Entries[static_cast<std::size_t>(Index)];
    const bool folder = !ActualFileName.empty() && ActualFileName.back() == '/';
    if (folder) FileAttr = 16;
    if (!doOnBegin(false)) {
        AdjustProgress(InflateRec);
        if (fOnSkipFile) fOnSkipFile(this, LocalZipHeader, InStream, e.Info, e.Central);
        return false;
    }
    fEncrypted = !folder && (InflateRec.BitFlag & kZipFlagEncrypted);
    Encrypted = fEncrypted;
    // A cipher failure belongs to its entry: nothing of the last entry's unit carries over.
    DropEntryCipher();
    bool failedPassword = false;
    // An AES entry too short for its salt, verifier and code is damaged, not locked: it fails
    // alone, and no password is tried on bytes that belong to the next entry.
    const bool tooShort = fEncrypted && AesHeader.ExtendedFieldHdr.HeadId == kZipExtraAes &&
                          InflateRec.PackedSize < AesSaltSize(AesHeader.Strength) + 2 + 10;
    // AES and strong entries are decrypted with the crypto library, opened the first time one
    // is met: without it such an entry fails alone, and no password is asked for.
    std::string noCrypto;
    const bool cipherLibrary =
        (InflateRec.BitFlag & kZipFlagStrong) || AesHeader.ExtendedFieldHdr.HeadId == kZipExtraAes;
    if (tooShort) {
        RaiseErrorStr(ActualFileName, "", VolumeName, kErrBadFileHeader);
        failedPassword = true;
    } else if (fEncrypted && cipherLibrary && !platform::LibCryptoAvailable(&noCrypto)) {
        RaiseErrorStr(ActualFileName, noCrypto, VolumeName, kErrUnsupportedEncryption);
        failedPassword = true;
    } else if (fEncrypted) {
        if (InflateRec.BitFlag & kZipFlagStrong) {
            if (!IsStrong(fEncryptionMethod)) SetEncryptionMethod(emPkAes2_128);
            PasswordAttemptFailed = false;
        } else if (fEncryptionMethod == emNone) {
            SetEncryptionMethod(emZip_V2);
        }
        if (!PasswordAttemptFailed && !RequestPassword(InStream)) {
            PasswordAttemptFailed = true;
            bool abort = false;
            if (OnPasswordFailed) OnPasswordFailed(this, ActualFileName, abort);
            if (abort) SetCancel(true);
        }
        failedPassword = PasswordAttemptFailed;
    }
    if (OnGetStream) OnGetStream(this, InStream);
    if (fArcType == atJar || fArcType == atJarExe) FileAttr = folder ? 16 : 32;
    TMStream32* out = nullptr;
    if (folder) {
        if (WriteToFile() && CreateStoredDirs && !fFileName.empty()) {
            const std::string& root = ExtractDir();
            if (fFileName.rfind(root, 0) != 0 || !ForceEntryFolder(root, fFileName.substr(root.size()))) {
                doOnEnd(32, e.Central.ZC.CRC32 ^ kFailedCheck);
                return false;
            }
        }
        Crc32Val = LocalZipHeader.ZC.CRC32;
    } else if (GetCancel()) {
        Crc32Val = e.Central.ZC.CRC32 ^ kFailedCheck;
    } else if (const std::uint32_t before = fErrorsReported; !Open_OutFile(out, FileName(), ActualFileName)) {
        // A refused path has said so under its own number: no CRC failure follows.
        FailEntry(before);
        DropCount();
        AdjustProgress(InflateRec);
        Crc32Val = e.Central.ZC.CRC32 ^ kFailedCheck;
    } else {
        if (fEncrypted && failedPassword) {
            AdjustProgress(InflateRec);
            Crc32Val = e.Central.ZC.CRC32 ^ kFailedCheck;
        } else {
            const std::int64_t dataStart = InStream->Position();
            bool decoded = ExtractFile(out, InStream);
            // A traditional entry that fails its CRC with one password form is read again with
            // another form that also passed the header's one-byte check.
            while (decoded && fEncrypted && fEncryptionMethod == emZip_V2 && !fOtherCipherForms.empty() &&
                   (Crc32Val ^ CRC_MASK) != e.Central.ZC.CRC32 && RewindOutput(out)) {
                fCipherPassword = fOtherCipherForms.front();
                fOtherCipherForms.erase(fOtherCipherForms.begin());
                SeedCipherForm(fCipherPassword);
                if (InStream->Seek(dataStart, soFromBeginning) != dataStart) break;
                decoded = ExtractFile(out, InStream);
            }
            fOtherCipherForms.clear();
            const TEncryptionMethod m = fEncryptionMethod;
            if (!decoded || fAesError || EncryptionSlot().Failed()) {
                Crc32Val = e.Central.ZC.CRC32 ^ kFailedCheck;
                fAesError = true;
            } else if (fEncrypted && m >= emAes2_128 && m <= emAes2_256) {
                // AE-2 stores no CRC; its authentication code checked the data.
                Crc32Val = e.Central.ZC.CRC32;
            } else {
                Crc32Val ^= CRC_MASK;
            }
        }
        if (fEncrypted && failedPassword)
            fFileName = ActualFileName;
        else
            CloseAndSetDate(out, FileName(), FileAttr, EntryDosDate);
    }
    return doOnEnd(32, e.Central.ZC.CRC32);
}

void TUnZip::DropEntryCipher() {
    // The reader hands its pipeline the ZIP slot (MakeZipEncryptionSlot), so this is that slot.
    if (auto* slot = dynamic_cast<TZipEncryptionSlot*>(&EncryptionSlot())) {
        slot->MyEncUnit.reset();
        slot->MyEncEntry.reset();
        slot->TmpBuffer.clear();
        slot->aeserror = false;
        slot->totalaessize = 0;
    }
    EntryCipherUnit = nullptr;
    fAesError = false;
}

bool TUnZip::RewindOutput(TMStream32* Out) {
    if (!Out) return false;
    try {
        if (Out->Seek(0, soFromBeginning) != 0) return false;
        Out->SetSize(0);
        return Out->Position() == 0;
    } catch (...) {
        return false;
    }
}

std::int64_t TUnZip::ReadEntryData(TMStream32* InStream, std::uint8_t* Buf, std::int64_t Count) {
    if (Count <= 0 || !InStream) return 0;
    const bool encrypted = fEncrypted && IsEncrypted(fEncryptionMethod);
    if (!encrypted || !IsStrong(fEncryptionMethod)) {
        // Plain bytes until the entry's packed bytes are used up; a block that held only the
        // AES authentication code gives none, so the next one is read.
        while (fRawLeft > 0) {
            const auto want = static_cast<std::int32_t>(std::min({Count, fRawLeft, 2 * kDataBlock}));
            // Only AES answers fewer plain bytes than it read (its code at the end).
            const bool aes = encrypted && fEncryptionMethod != emZip_V2;
            const std::int64_t before = aes ? InStream->Position() : 0;
            const std::int32_t got = ReadBlock(InStream, nullptr, Buf, encrypted, 0, want, dtData);
            const std::int64_t consumed = aes ? InStream->Position() - before : got;
            if (consumed <= 0) {
                fRawLeft = 0;
                break;
            }
            fRawLeft -= consumed;
            if (got > 0) return got;
            if (got < 0 || fAesError) break;
        }
        return 0;
    }
    // Strong encryption: the unit holds blocks back, so its output is queued here.
    IEntryCipherSlot& slot = EncryptionSlot();
    while (fStrongQueue.size() - fStrongQueuePos < static_cast<std::size_t>(Count) && !fStrongDone) {
        std::uint8_t raw[kDataBlock];
        const std::int64_t want = std::min<std::int64_t>(kDataBlock, fRawLeft);
        const std::int64_t got = want > 0 ? std::max<std::int64_t>(InStream->Read(raw, want), 0) : 0;
        fRawLeft -= got;
        if (got > 0 && !slot.ProcessBlock(raw, static_cast<std::int32_t>(got), fStrongQueue)) {
            fAesError = true;
            fStrongDone = true;
        }
        if (got <= 0 || fRawLeft <= 0) {
            if (!slot.FinishInto(fStrongQueue)) fAesError = true;
            fStrongDone = true;
        }
    }
    const std::size_t n =
        std::min<std::size_t>(static_cast<std::size_t>(Count), fStrongQueue.size() - fStrongQueuePos);
    if (n > 0) std::memcpy(Buf, fStrongQueue.data() + fStrongQueuePos, n);
    fStrongQueuePos += n;
    return static_cast<std::int64_t>(n);
}

bool TUnZip::ExtractFile(TMStream32*& OutStream, TMStream32*& InStream) {
    Crc32Val = CRC_MASK;
    EntryBytesOut = 0;
    mYLASTCOMPLEED = 0;
    // The encryption header the password check took: the traditional cipher's 12 bytes, or
    // what the unit read.
    std::int64_t header = EncryptionSlot().HeaderSize();
    if (fEncryptionMethod == emZip_V2 && fEncrypted) header = 12;
    if (!fEncrypted) header = 0;
    const std::int64_t packed = std::max<std::int64_t>(InflateRec.PackedSize - header, 0);
    Bytes_To_Go = packed;
    fStrongQueue.clear();
    fStrongQueuePos = 0;
    fRawLeft = packed;
    fStrongDone = false;
    std::uint16_t method = static_cast<std::uint16_t>(InflateRec.CompressType);
    if (method == kZipMethodAes && AesHeader.ExtendedFieldHdr.HeadId == kZipExtraAes)
        method = AesHeader.CompressType;
    bool ok = true;
    TMStream32* in = InStream;
    TUnZipIO io;
    io.PackedSize = packed;
    io.UnpackedSize = InflateRec.UnpackedSize;
    io.Read = [this, in](std::uint8_t* buf, std::int64_t n) { return ReadEntryData(in, buf, n); };
    io.Write = [this, &OutStream](const std::uint8_t* buf, std::int64_t n) -> std::int64_t {
        std::int64_t done = 0;
        while (done < n) {
            const auto part = static_cast<std::int32_t>(std::min<std::int64_t>(n - done, kDataBlock));
            const std::int32_t w =
                ExtractWriteBlock(OutStream, const_cast<std::uint8_t*>(buf + done), false, 32, part, dtData);
            if (w != part) return done + std::max(w, 0);
            done += part;
        }
        return done;
    };
    try {
        if (packed > 0 || InflateRec.UnpackedSize > 0) {
            switch (method) {
            case 0: ok = Unstore(in, OutStream, InflateRec, 0, 32) == 0; break;
            case 1: UnShrink(*this, io); break;
            case 2:
            case 3:
            case 4:
            case 5: ok = UnReduce(*this, io, method); break;
            case 6: ok = Explode(*this, io, InflateRec.BitFlag); break;
            case 8:
            case 9:
            case 14:
            case 97:
            case 98: ok = ExtractInflate(InStream, OutStream, method); break;
            case 12: {
                io.Write = [this, &OutStream](const std::uint8_t* buf, std::int64_t n) -> std::int64_t {
                    const auto part = static_cast<std::int32_t>(n);
                    return ExtractWriteBlock(OutStream, const_cast<std::uint8_t*>(buf), false, 0, part,
                                             dtData);
                };
                const std::uint32_t crc = BzDecompressFile(*this, io);
                ok = crc != 0xFFFFFFFFu || CentralZipHeader.ZC.CRC32 == 0xFFFFFFFFu;
                Crc32Val = ~crc;
                break;
            }
            case 95: ok = ExtractXz(io); break;
            case 96: ok = UnJpg(in, OutStream, InflateRec) == 0; break;
            default:
                RaiseErrorStr(FileName(), "", VolumeName, kErrUnsupportedMethod);
                ok = false;
                break;
            }
        }
    } catch (const E_RAISE&) {
        // Reported through OnError when raised; the entry ends here and fails its check.
        ok = false;
    }
    // A decoder that stopped at the entry's size leaves the authentication code (or the
    // padded last block of a strong cipher) unread: the unit needs it to finish.
    if (ok && method != 0 && fEncrypted &&
        (AesHeader.ExtendedFieldHdr.HeadId == kZipExtraAes || IsStrong(fEncryptionMethod))) {
        std::uint8_t rest[1024];
        while (ReadEntryData(in, rest, sizeof rest) > 0) {
        }
    }
    if (EncryptionSlot().Active()) {
        std::vector<std::uint8_t> last;
        if (!EncryptionSlot().FinishInto(last)) ok = false;
        if (!last.empty()) {
            const auto n = static_cast<std::int32_t>(last.size());
            if (WriteDataProc(OutStream, last.data(), dtData, n, 32) != n) ok = false;
        }
    }
    EntryCipherUnit = nullptr;
    // Every decoder's output has the entry's size: one that broke off early, or stored data
    // running past it, fails the entry even when its CRC field happens to match (CRC 0 and
    // no output).
    if (EntryBytesOut != InflateRec.UnpackedSize) ok = false;
    return ok;
}

namespace {
using TEntryRead = std::function<std::int64_t(std::uint8_t*, std::int64_t)>;

// An LZMA entry begins with the coder's version (2 bytes), the size of its properties (2 bytes,
// 5), the lc/lp/pb byte and the dictionary size (4 bytes), which the decoder allocates: up to
// 1.5 GB, whatever the entry's size. No match reaches further back than the entry's own
// output, so a dictionary of the entry's unpacked size (at least 4 KB) decodes the same data:
// the properties are passed on with that bound.
constexpr std::size_t kLzmaHeadSize = 9;
constexpr std::size_t kLzmaDictAt = 5;
constexpr std::int64_t kLzmaMinDictionary = 4096;

TEntryRead BoundLzmaDictionary(TEntryRead read, std::int64_t UnpackedSize) {
    struct THead {
        std::uint8_t bytes[kLzmaHeadSize] = {};
        std::size_t size = 0;
        std::size_t given = 0;
        bool read = false;
    };
    auto head = std::make_shared<THead>();
    return
        [read = std::move(read), UnpackedSize, head](std::uint8_t* Buf, std::int64_t Count) -> std::int64_t {
            if (!head->read) {
                head->read = true;
                while (head->size < kLzmaHeadSize) {
                    const std::int64_t got =
                        read(head->bytes + head->size, static_cast<std::int64_t>(kLzmaHeadSize - head->size));
                    if (got <= 0) break;
                    head->size += static_cast<std::size_t>(got);
                }
                const std::int64_t bound = std::max(UnpackedSize, kLzmaMinDictionary);
                if (head->size == kLzmaHeadSize && GetLE16(head->bytes + 2) >= 5 &&
                    GetLE32(head->bytes + kLzmaDictAt) > bound)
                    PutLE32(head->bytes + kLzmaDictAt, static_cast<std::uint32_t>(bound));
            }
            if (head->given < head->size) {
                const auto n = static_cast<std::size_t>(
                    std::min<std::int64_t>(Count, static_cast<std::int64_t>(head->size - head->given)));
                std::memcpy(Buf, head->bytes + head->given, n);
                head->given += n;
                return static_cast<std::int64_t>(n);
            }
            return read(Buf, Count);
        };
}

// The entry's packed data, decrypted, as the input stream of a codec stream.
class TEntryInput : public TMStream32 {
public:
    TEntryInput(TEntryRead read) : fRead(std::move(read)) {}
    std::int64_t Read(void* Buffer, std::int64_t Count) override {
        const std::int64_t got = fRead(static_cast<std::uint8_t*>(Buffer), Count);
        fPos += std::max<std::int64_t>(got, 0);
        return got;
    }
    std::int64_t Write(const void*, std::int64_t) override { return -1; }
    // Read bytes are gone: every position asked for is where the stream stands.
    std::int64_t Seek(std::int64_t, int) override { return fPos; }

private:
    TEntryRead fRead;
    std::int64_t fPos = 0;
};
} // namespace

bool TUnZip::ExtractXz(const TUnZipIO& io) {
    if (!XzReader) {
        RaiseErrorStr(FileName(), "", VolumeName, kErrUnsupportedMethod);
        return false;
    }
    const TUnZipIO bound = BindComponent(*this, io);
    std::int64_t written = 0;
    auto sink = [&](const std::uint8_t* data, std::size_t count) {
        const auto n = static_cast<std::int64_t>(count);
        if (io.UnpackedSize >= 0 && n > io.UnpackedSize - written) return false;
        if (bound.Write(data, n) != n) return false;
        written += n;
        if (bound.OnBlock) bound.OnBlock(n);
        return true;
    };
    auto progress = [&](std::uint64_t done) {
        mYLASTCOMPLEED = static_cast<std::int64_t>(done);
        return !(bound.Cancel && *bound.Cancel);
    };
    return DecodeXzEntry(*XzReader, bound.Read, bound.PackedSize, sink, progress, bound.Cancel,
                         io.UnpackedSize) &&
           (io.UnpackedSize < 0 || written == io.UnpackedSize);
}

// ---------------------------------------------------------------------------
// Decoding ahead
//
// While the calling thread writes one entry, the pool decodes the next plain deflate entries
// (whole, from their packed bytes read at their own offsets) and folds their CRC registers.
// The calling thread then writes each entry's output in the blocks the decoder would have
// given, with the same progress, and takes the CRC register from the pool. Only an entry
// that decoded cleanly to exactly its size is taken; any other goes through the decoder
// here, so that a damaged entry fails exactly as it always did.

namespace {
// Entries of at most this many packed and unpacked bytes are decoded ahead.
constexpr std::int64_t kAheadEntryMax = 16 << 20;
// Bytes of decoded entries held at once (packed and unpacked).
constexpr std::int64_t kAheadHeld = 64 << 20;
// Entries of at most this many packed and unpacked bytes together are small: when the pool
// has a single thread (no core is free), the calling thread decodes them itself from the bytes
// it reads anyway, since handing them to one other thread (which reads their heads and data
// again) costs more than decoding them.
constexpr std::int64_t kSmallEntry = 2048;
// What holding one result counts for besides its bytes: 8 KB, so that the pool runs at most
// 8,192 entries ahead of the calling thread; results of tiny files held further ahead gained
// nothing and cost fresh memory (the first touch of each page).
constexpr std::int64_t kAheadSlotCost = 8 << 10;

bool ReadAt(int fd, std::uint8_t* Buf, std::int64_t Count, std::int64_t At) {
    while (Count > 0) {
        const ssize_t got = pread(fd, Buf, static_cast<std::size_t>(Count), At);
        if (got <= 0) return false;
        Buf += got;
        Count -= got;
        At += got;
    }
    return true;
}

// What one pool thread read of the archive last: small entries that lie one after another
// (a batch) are served from one read of up to kWindow bytes instead of one read each. Run
// tells the archive it holds (a number per decoding run).
struct TReadWindow {
    static constexpr std::int64_t kWindow = 256 * 1024;
    std::uint64_t Run = 0;
    std::int64_t Base = 0;
    std::vector<std::uint8_t> Data;

    // Bytes [From, To) of the archive in one read, when they fit the window: a batch's local
    // heads and data (a batch of tiny entries needs far less than a whole window).
    void Fill(std::uint64_t run, int fd, std::int64_t from, std::int64_t to) {
        if (to <= from || to - from > kWindow) return;
        if (Run == run && from >= Base && to <= Base + static_cast<std::int64_t>(Data.size())) return;
        Data.resize(static_cast<std::size_t>(to - from));
        Run = 0;
        if (!ReadAt(fd, Data.data(), to - from, from)) return;
        Run = run;
        Base = from;
    }

    bool Read(std::uint64_t run, int fd, std::int64_t fileSize, std::uint8_t* dest, std::int64_t n,
              std::int64_t at) {
        if (n > kWindow / 4) return ReadAt(fd, dest, n, at);
        if (Run != run || at < Base || at + n > Base + static_cast<std::int64_t>(Data.size())) {
            const std::int64_t want = std::min(kWindow, fileSize - at);
            if (want < n) return false;
            Data.resize(static_cast<std::size_t>(want));
            Run = 0;
            if (!ReadAt(fd, Data.data(), want, at)) return false;
            Run = run;
            Base = at;
        }
        std::memcpy(dest, Data.data() + (at - Base), static_cast<std::size_t>(n));
        return true;
    }
};
std::atomic<std::uint64_t> gDecodeRuns{0};

// The bytes from an entry's local head to the end of its data, as far as the central record
// tells: the head sized by the central name and fields, with room for local fields somewhat
// longer (a second read fetches the rest when they are longer still).
std::int64_t EntryBytesGuess(const TZipHeadEntry& e) {
    constexpr std::int64_t kFieldSlack = 64;
    return static_cast<std::int64_t>(TLocal::kSize) + e.Central.ZC.FileNameLen + e.Central.ZC.ExtraFieldLen +
           kFieldSlack + e.PackedSize;
}
thread_local TReadWindow tReadWindow;
thread_local std::vector<std::uint8_t> tSpan;
} // namespace

void TUnZip::StartDecodeAhead(TMStream32* InStream) {
    fAhead.reset();
    fSmallHere = true;
    auto* file = dynamic_cast<THandleStream32*>(InStream);
    if (!file || file->Handle() < 0 || fVolumeSet || fArcType == atZipMV || fArcType == atZipDS) return;
    if (LoadQxcLib() != kZOk) return;
    const int fd = file->Handle();
    // The list does not move while the pool runs.
    const TZipHeadEntry* list = fHeadList.Entries.data();
    const unsigned workers = AheadWorkers();
    const bool smallHere = workers <= 1;
    fSmallHere = smallHere;
    auto eligible = [list, smallHere](std::size_t i) {
        const TZipHeadEntry& e = list[i];
        const std::uint16_t method = e.Central.ZC.CompressType;
        return (method == 8 || method == 9) && !(e.Central.ZC.BitFlag & kZipFlagEncrypted) &&
               (!smallHere || e.PackedSize + e.UnpackedSize > kSmallEntry) && e.UnpackedSize > 0 &&
               e.UnpackedSize <= kAheadEntryMax && e.PackedSize > 0 && e.PackedSize <= kAheadEntryMax &&
               e.Info.OffsetOfLocalHeader >= 0;
    };
    auto cost = [list](std::size_t i) {
        const TZipHeadEntry& e = list[i];
        return e.PackedSize + e.UnpackedSize + kAheadSlotCost;
    };
    const std::int64_t fileSize = file->GetSize();
    const std::uint64_t run = ++gDecodeRuns;
    auto work = [list, fd, fileSize, run](std::size_t i, TDecodedEntry& r) {
        auto readAt = [&](std::uint8_t* buf, std::int64_t n, std::int64_t from) {
            return tReadWindow.Read(run, fd, fileSize, buf, n, from);
        };
        const TZipHeadEntry& e = list[i];
        const std::int64_t at = e.Info.OffsetOfLocalHeader;
        const std::int64_t first = std::min(EntryBytesGuess(e), fileSize - at);
        if (first < static_cast<std::int64_t>(TLocal::kSize)) return;
        // The thread's own buffer for the packed bytes, kept from entry to entry.
        std::vector<std::uint8_t>& span = tSpan;
        auto room = [&span](std::int64_t n) {
            if (span.size() < static_cast<std::size_t>(n)) span.resize(static_cast<std::size_t>(n));
        };
        room(first);
        if (!readAt(span.data(), first, at) || !ZipLocalSigAt(span.data())) return;
        TLocal local;
        local.Read(span.data());
        const std::int64_t skip =
            static_cast<std::int64_t>(TLocal::kSize) + local.ZC.FileNameLen + local.ZC.ExtraFieldLen;
        r.DataAt = at + skip;
        r.Packed = e.PackedSize;
        r.Method = e.Central.ZC.CompressType;
        if (skip + e.PackedSize > fileSize - at) return;
        const std::int64_t have = first - skip;
        if (have < e.PackedSize) {
            room(skip + e.PackedSize);
            const std::int64_t from = std::max<std::int64_t>(have, 0);
            if (!readAt(span.data() + skip + from, e.PackedSize - from, r.DataAt + from)) return;
        }
        const std::uint8_t* packed = span.data() + skip;
        const auto size = static_cast<std::size_t>(e.UnpackedSize);
        std::uint8_t* out = r.Resize(size);
        std::uint32_t produced = 0;
        const std::int32_t code = DecodeWholeEntry(r.Method, packed, static_cast<std::int32_t>(e.PackedSize),
                                                   out, static_cast<std::uint32_t>(size), produced);
        if (code != kZStreamEnd || produced != size) {
            r.Heap = {};
            r.Size = 0;
            return;
        }
        r.Crc = CRC_MASK;
        Crc32_buf(out, size, r.Crc);
        r.Ok = true;
    };
    // A batch's entries lie one after another: their heads and data in one read.
    auto batch = [list, fd, fileSize, run](std::size_t first, std::size_t last) {
        const std::int64_t from = list[first].Info.OffsetOfLocalHeader;
        const std::int64_t to = list[last].Info.OffsetOfLocalHeader + EntryBytesGuess(list[last]);
        if (from >= 0 && to > from) tReadWindow.Fill(run, fd, from, std::min(to, fileSize));
    };
    fAhead = std::make_unique<TAheadRunner<TDecodedEntry>>(fHeadList.Entries.size(), eligible, cost, work,
                                                           workers, kAheadHeld, batch);
}

bool TUnZip::WriteDecodedAhead(TMStream32* InStream, TMStream32* OutFile, std::uint16_t CompType,
                               bool& Result) {
    if (!fAhead || fEncrypted) return false;
    std::optional<TDecodedEntry> r = fAhead->Take(fAheadIndex);
    if (!r || !r->Ok || r->Method != CompType || r->Packed != Bytes_To_Go ||
        r->DataAt != InStream->Position() || static_cast<std::int64_t>(r->Size) != InflateRec.UnpackedSize)
        return false;
    // The packed bytes count as read.
    InStream->Seek(r->DataAt + r->Packed, soFromBeginning);
    Result = WriteDecoded(OutFile, r->Data(), r->Crc);
    return true;
}

bool TUnZip::DecodeSmallHere(TMStream32* InStream, TMStream32* OutFile, std::uint16_t CompType,
                             bool& Result) {
    const std::int64_t packed = Bytes_To_Go;
    const std::int64_t size = InflateRec.UnpackedSize;
    if (!fSmallHere || fEncrypted || (CompType != 8 && CompType != 9) || packed <= 0 || size <= 0 ||
        packed + size > kSmallEntry)
        return false;
    const std::int64_t at = InStream->Position();
    fSmallIn.resize(static_cast<std::size_t>(packed));
    fSmallOut.resize(static_cast<std::size_t>(size));
    std::uint32_t produced = 0;
    // Short data or a decoder's complaint: back to where the data starts, and the entry goes
    // through the decoder, which fails it as it always did.
    if (InStream->Read(fSmallIn.data(), packed) != packed ||
        DecodeWholeEntry(CompType, fSmallIn.data(), static_cast<std::int32_t>(packed), fSmallOut.data(),
                         static_cast<std::uint32_t>(size), produced) != kZStreamEnd ||
        produced != static_cast<std::uint32_t>(size)) {
        InStream->Seek(at, soFromBeginning);
        return false;
    }
    std::uint32_t crc = CRC_MASK;
    Crc32_buf(fSmallOut.data(), static_cast<std::size_t>(size), crc);
    Result = WriteDecoded(OutFile, fSmallOut.data(), crc);
    return true;
}

bool TUnZip::WriteDecoded(TMStream32* OutFile, std::uint8_t* Data, std::uint32_t Crc) {
    fRawLeft = 0;
    constexpr std::int64_t kOutBlock = 8 * kDataBlock;
    const std::int64_t total = InflateRec.UnpackedSize;
    const std::int64_t block = std::clamp<std::int64_t>(total, 1, kOutBlock);
    const auto fileTotal = static_cast<std::uint64_t>(total);
    std::int64_t left = total;
    std::uint8_t* at = Data;
    while (left > 0 && !GetCancel()) {
        Application_ProcessMessages();
        const auto n = static_cast<std::int32_t>(std::min(left, block));
        // CRC width 0: the register comes with the output.
        if (ExtractWriteBlock(OutFile, at, false, 0, n, dtData) != n)
            RaiseError(FileName(), "", VolumeName, kErrWrite);
        at += n;
        left -= n;
        ProgressPosUnpacked -= n;
        doBranchProgress(static_cast<std::uint64_t>(std::max<std::int64_t>(TotalUnpackedSize, 0)), fileTotal,
                         fileTotal - static_cast<std::uint64_t>(left));
    }
    if (left == 0) Crc32Val = Crc;
    return left == 0;
}

bool TUnZip::ExtractInflate(TMStream32*& InStream, TMStream32* OutFile, std::uint16_t CompType) {
    if (bool decoded = false; DecodeSmallHere(InStream, OutFile, CompType, decoded)) return decoded;
    if (bool decoded = false; WriteDecodedAhead(InStream, OutFile, CompType, decoded)) return decoded;
    TMStream32* in = InStream;
    TEntryRead read = [this, in](std::uint8_t* buf, std::int64_t n) { return ReadEntryData(in, buf, n); };
    if (CompType == kZipMethodLzma) read = BoundLzmaDictionary(std::move(read), InflateRec.UnpackedSize);
    TEntryInput input(std::move(read));
    // Through the stream over a volume set the data runs on across volumes: the codec stream
    // needs none of its own volume handling then.
    TDecompressStream codec(&input, fVolumeSet ? atZip : fArcType, CompType, maxbits(), emNone);
    codec.FZRec.cb.pCancel = pCancel;
    codec.UnpackedSize = InflateRec.UnpackedSize;
    // Output in blocks of up to 256 KB: each block is one hand-over between this thread and
    // the codec's worker.
    constexpr std::int64_t kOutBlock = 8 * kDataBlock;
    std::vector<std::uint8_t> buf(
        static_cast<std::size_t>(std::clamp<std::int64_t>(InflateRec.UnpackedSize, 1, kOutBlock)));
    std::int64_t compressed = std::max<std::int64_t>(Bytes_To_Go, 0);
    std::int64_t left = InflateRec.UnpackedSize;
    const auto fileTotal = static_cast<std::uint64_t>(std::max<std::int64_t>(InflateRec.UnpackedSize, 0));
    while (left > 0 && !GetCancel()) {
        Application_ProcessMessages();
        const std::int64_t want = std::min(left, static_cast<std::int64_t>(buf.size()));
        const std::int64_t got = codec.Read(buf.data(), compressed, want, TCustomStream::kBlockSize);
        if (got <= 0) {
            // The data ended early, was bad, or the codec is missing: the CRC check fails.
            if (got < 0 && got != kZDataError)
                RaiseErrorStr(FileName(), got == kZUnsupported ? kCodecLibraryName : "", VolumeName,
                              kErrUnsupportedMethod);
            return false;
        }
        const auto n = static_cast<std::int32_t>(got);
        if (ExtractWriteBlock(OutFile, buf.data(), false, 32, n, dtData) != n)
            RaiseError(FileName(), "", VolumeName, kErrWrite);
        left -= got;
        ProgressPosUnpacked -= got;
        doBranchProgress(static_cast<std::uint64_t>(std::max<std::int64_t>(TotalUnpackedSize, 0)), fileTotal,
                         fileTotal - static_cast<std::uint64_t>(left));
        if (codec.FZRec.cb.IsEof) break;
    }
    return left == 0;
}

// ---------------------------------------------------------------------------
// The lister's walker
//
// Central mode steps over 46-byte central records (name, extra field and comment after each);
// local mode over 30-byte local headers, each followed by its name, extra field, data and,
// with flag bit 3, a data descriptor:
//
//   +-----------+-------+--------+-----------+----------+
//   | PK 07 08  | crc32 | packed | unpacked  |          |   the signature is optional;
//   | (4, opt.) | 4     | 4 (8)  | 4 (8)     |          |   8-byte sizes with a Zip64 field
//   +-----------+-------+--------+-----------+----------+

namespace {

class TZipNorbeckWalker : public INorbeckWalker {
public:
    void Setup(TNorbeck& L) override;
    void doProcRecord(TNorbeck& L) override;
    std::int64_t FillEntry(TNorbeck& L) override;

private:
    void CentralStep(TNorbeck& L);
    void LocalStep(TNorbeck& L);
    // Where the data of a bit-3 entry ends, found by its descriptor: fills the entry's CRC and
    // sizes and answers the position after the descriptor; -1 when none is found.
    std::int64_t FindDescriptor(TNorbeck& L, std::int64_t DataStart, bool Zip64);
    std::string Name(TNorbeck& L, const std::string& Stored, const std::string& Extra, std::uint16_t MadeBy,
                     std::uint16_t BitFlag);

    bool fCentralMode = false;
    std::int64_t fDirEnd = 0; // where the central records end
    TCentral fCentral;
    TLocal fLocal;
    std::uint32_t fCrc = 0;
    std::int64_t fPacked = 0;
    std::int64_t fUnpacked = 0;
    std::int64_t fOffset = 0;
    // The central walk's buffers, kept from one entry to the next.
    std::string fBytes, fExtra;
    TZipCentralEntry fEntry;
};

// An entry's WinZip AES field, kept in the lister's AesHeader: the method text of an AES
// entry is the name of the real method the field holds.
void TakeAesField(TNorbeck& L, const std::string& Extra) {
    L.AesHeader = TAesHeader{};
    TZipExtraField aes;
    if (ZipFindExtraField(reinterpret_cast<const unsigned char*>(Extra.data()), Extra.size(), kZipExtraAes,
                          aes) &&
        aes.Size >= TAesHeader::kSize - 4)
        L.AesHeader.Read(aes.Data - 4);
}

std::string TZipNorbeckWalker::Name(TNorbeck& L, const std::string& Stored, const std::string& Extra,
                                    std::uint16_t MadeBy, std::uint16_t BitFlag) {
    const std::string unicode = ZipUnicodePath(Extra, Stored);
    L.UTF8Name = unicode.empty() ? Stored : unicode;
    return ZipListName(Stored, unicode, MadeBy, BitFlag);
}

// The walk's bytes for the record unit, read into Bytes.
TZipByteSource WalkSource(TNorbeck& L, std::string& Bytes) {
    return [&L, &Bytes](std::int64_t at, std::int64_t count) -> const unsigned char* {
        return L.ReadAt(at, count, Bytes) == count ? reinterpret_cast<const unsigned char*>(Bytes.data())
                                                   : nullptr;
    };
}

void TZipNorbeckWalker::Setup(TNorbeck& L) {
    std::int64_t start = L.fOffsetStart;
    if (L.ArcType() == atZipDS) {
        auto raise = [&L](const std::string& f, const std::string& x, const std::string& v, std::int32_t c) {
            L.RaiseError(f, x, v, c);
        };
        auto report = [&L](const std::string& f, const std::string& x, const std::string& v, std::int32_t c) {
            L.RaiseErrorStr(f, x, v, c);
        };
        L.DiskSpannObj->Init(&L, L.pCancel, L.OnDiskInDrvErr, L.OnDiskWriteProtectErr, raise, report);
        if (!L.DiskSpannObj->GetDisk(L.inStream, 0) || !L.inStream) return;
        L.FLOF = L.inStream->GetSize();
        start = L.EndRecords.Found() ? L.EndRecords.DirOffset64() : L.EndZipHeader.CentralDirOffset;
    } else if (L.HeaderTypeState.Contains(htEnding) && !L.HeaderTypeState.Contains(htCentral) &&
               L.EndZipHeader.ZE.TotalEntries == 0 && L.EndZipHeader.ZE.SizeOfCentralDir == 0) {
        // An archive whose entries were all deleted: its end record alone, nothing to walk.
        L.fOffsetStart = L.fOffsetEnd = L.FLOF;
        return;
    } else if (L.ArcType() != atZipMV &&
               (!L.HeaderTypeState.Contains(htCentral) || !L.HeaderTypeState.Contains(htEnding))) {
        if (L.OnCorruptZipHeader) {
            bool cancel = true;
            L.OnCorruptZipHeader(&L, L.HeaderTypeState, cancel);
            if (cancel) return;
        } else {
            L.RaiseErrorStr(L.ArchiveFile(), "OnCorruptZipHeader", "", kErrEventNotAssigned);
        }
    }
    L.fOffsetEnd = L.FLOF;
    if (!L.HeaderTypeState.Contains(htCentral)) L.HeaderTypeState = THeaderTypeState{htLocal};
    if (L.HeaderTypeState == THeaderTypeState{htLocal}) {
        std::string head;
        if (start < 0 || L.ReadAt(start, TLocal::kSize, head) < static_cast<std::int64_t>(TLocal::kSize)) {
            start = L.fOffsetEnd;
        } else {
            const std::uint32_t sig = GetLE32(reinterpret_cast<const unsigned char*>(head.data()));
            bool enc = false;
            if (sig == kDataDescriptorSig)
                start += 4;
            else if (TZipCommon::VerSig(sig, htLocal, enc) != htLocal)
                return;
        }
        fCentralMode = false;
        L.fRecordSize = TLocal::kSize;
    } else if (L.HeaderTypeState.Contains(htCentral)) {
        // The directory unit places the directory of a single file (behind a stub whose
        // offsets were not adjusted it lies shifted as well); on a volume recognition has.
        fDirEnd = L.FLOF;
        if (L.ArcType() != atZipDS && L.ArcType() != atZipMV && L.EndRecords.Found()) {
            std::string bytes;
            const TZipDirectory place =
                ZipLocateDirectory(L.EndRecords, WalkSource(L, bytes), L.FLOF, L.HeaderForms());
            if (!place.Found()) {
                L.BadHeader();
                return;
            }
            start = place.Start;
            fDirEnd = place.End;
        }
        fCentralMode = true;
        L.fRecordSize = TCentral::kSize;
    } else {
        L.BadHeader();
        return;
    }
    L.fOffsetStart = start;
}

void TZipNorbeckWalker::doProcRecord(TNorbeck& L) {
    if (fCentralMode)
        CentralStep(L);
    else
        LocalStep(L);
}

void TZipNorbeckWalker::CentralStep(TNorbeck& L) {
    // The walk has read the head; the record unit reads it again with its name and fields,
    // into buffers the walk keeps from one entry to the next.
    const TZipByteSource source = WalkSource(L, fBytes);
    TZipDirectoryReader reader(source, ZipDirectoryAt(L.fOffsetStart, fDirEnd, 0), L.HeaderForms());
    TZipCentralEntry& e = fEntry;
    const TZipCentralCursor::TStep step = reader.Next(e);
    if (step == TZipCentralCursor::csEnd) {
        if (L.FileIndex == 1) L.BadHeader();
        L.Stop();
        return;
    }
    L.EncryptedHeader = e.Encrypted;
    fCentral = e.Header;
    L.CentralZipHeader = fCentral;
    const Tzc& zc = fCentral.ZC;
    const std::int64_t nameAt = L.fFilePos;
    const std::int64_t next = nameAt + zc.FileNameLen + zc.ExtraFieldLen + fCentral.CommentLen;
    if (step == TZipCentralCursor::csTruncated) {
        // The name and fields run past the end of the archive.
        L.BadHeader();
        L.Stop();
        return;
    }
    const std::string& stored = e.Name;
    fExtra.assign(reinterpret_cast<const char*>(e.Extra), e.ExtraLen);
    const std::string& extra = fExtra;
    TakeAesField(L, extra);
    const TZipWideValues& values = e.Values;
    L.SetFilename(Name(L, stored, extra, fCentral.VersionMadeBy, zc.BitFlag));
    L.doReadFile();
    L.fFilePos = next;
    if (!values.Complete) {
        // A Zip64 field without the value its record marks: this entry cannot be listed.
        L.BadHeader();
        return;
    }
    if (!L.HeaderTypeState.Contains(htLocal) && L.ArcType() != atZipDS && L.ArcType() != atZipMV &&
        L.ArcType() != atZipExe)
        L.BadHeader();
    if (fCentral.CommentLen != 0) {
        L.inStream->SetPosition(nameAt + zc.FileNameLen + zc.ExtraFieldLen);
        L.GetComment(fCentral.CommentLen);
        L.fFilePos = next;
    }
    fCrc = zc.CRC32;
    fPacked = values.PackedSize;
    fUnpacked = values.UnpackedSize;
    fOffset = values.Offset;
    const std::string& name = L.FileName();
    static const TStringList kEveryName{"*"};
    if (!CheckWildCard2(&L, name, L.FileSpec().empty() ? kEveryName : L.FileSpec(), L.RecurseDirs,
                        L.ExcludeSpec()))
        return;
    const bool folder = name.empty() || name.back() == '/' || (fCentral.ExternalAttr & kAttrDirectory);
    if (!folder) {
        L.Report(fUnpacked, fPacked);
    } else if (L.ShowEmptyDirs) {
        ++L.Count;
        L.doReadProc();
    }
}

std::int64_t TZipNorbeckWalker::FindDescriptor(TNorbeck& L, std::int64_t DataStart, bool Zip64) {
    const std::int64_t descSize = Zip64 ? 24 : 16;
    std::string block;
    constexpr std::int64_t kBlock = 65536;
    for (std::int64_t at = DataStart; at + descSize <= L.FLOF; at += kBlock) {
        if (L.ReadAt(at, kBlock + descSize, block) < descSize) break;
        TZipDescriptor d;
        const std::int64_t i =
            ZipScanDescriptor(reinterpret_cast<const unsigned char*>(block.data()), kBlock,
                              static_cast<std::int64_t>(block.size()), at - DataStart, Zip64, d);
        if (i >= 0) {
            fCrc = d.Crc;
            fPacked = d.PackedSize;
            fUnpacked = d.UnpackedSize;
            return at + i + d.Size;
        }
        if (L.Cancel()) break;
    }
    return -1;
}

void TZipNorbeckWalker::LocalStep(TNorbeck& L) {
    if (!(L.HeaderTypeState == THeaderTypeState{htLocal})) {
        L.Stop();
        return;
    }
    // The walk has read the head; the record unit reads it again with its name and fields.
    std::string bytes;
    const TZipByteSource source = WalkSource(L, bytes);
    TZipLocalEntry l;
    const TZipLocalStep step = ZipReadLocal(source, L.fOffsetStart, L.FLOF, L.HeaderForms(), l);
    if (step == lsNone) {
        if (L.FileIndex == 1) L.BadHeader();
        L.Stop();
        return;
    }
    L.EncryptedHeader = l.Encrypted;
    fLocal = l.Header;
    L.LocalZipHeader = fLocal;
    const Tzc& zc = fLocal.ZC;
    if (step == lsTruncated) {
        L.BadHeader();
        L.Stop();
        return;
    }
    const std::int64_t dataAt = l.DataAt;
    const std::string stored = l.Name;
    const std::string extra(reinterpret_cast<const char*>(l.Extra), l.ExtraLen);
    TakeAesField(L, extra);
    const TZipLocalValues values =
        ZipLocalValues(zc, reinterpret_cast<const unsigned char*>(extra.data()), extra.size());
    const bool zip64 = values.Zip64Field;
    fCrc = zc.CRC32;
    fPacked = values.PackedSize;
    fUnpacked = values.UnpackedSize;
    fOffset = L.fOffsetStart;
    L.SetFilename(Name(L, stored, extra, fLocal.VersionNeededToExtract, zc.BitFlag));

    // The next header: after the data, and after the data descriptor of a bit-3 entry.
    std::int64_t next = -1;
    if ((zc.BitFlag & kZipFlagDescriptor) && fPacked == 0 && zc.CRC32 == 0) {
        next = FindDescriptor(L, dataAt, zip64);
    } else if (fPacked >= 0 && fPacked <= L.FLOF - dataAt) {
        next = dataAt + fPacked;
        if (zc.BitFlag & kZipFlagDescriptor) {
            std::string d;
            const std::int64_t got = L.ReadAt(next, 24, d);
            next += ZipDescriptorSize(reinterpret_cast<const unsigned char*>(d.data()), got, fCrc, fPacked,
                                      fUnpacked, zip64);
        }
    }
    if (next < 0) {
        // The entry's data cannot be stepped over: what follows is not reachable.
        L.BadHeader();
        L.Stop();
        return;
    }
    L.doReadFile();
    L.fFilePos = next;
    const std::string& name = L.FileName();
    if (!L.Selected(name.empty() || name.back() != '/' ? name : name.substr(0, name.size() - 1))) return;
    const std::string::size_type slash = name.rfind('/');
    const bool folder = name.empty() || slash == name.size() - 1;
    if (!folder) {
        L.Report(fUnpacked, fPacked);
    } else if (L.ShowEmptyDirs) {
        ++L.Count;
        L.doReadProc();
    }
}

std::int64_t TZipNorbeckWalker::FillEntry(TNorbeck& L) {
    if (fCentralMode) {
        const Tzc& zc = fCentral.ZC;
        L.Date = nbkConvertDate(zc.FileDate);
        L.fVersionMadeBy = fCentral.VersionMadeBy;
        L.MinVersion = fCentral.MinVerNum;
        L.CRC = fCrc;
        L.Encrypted = (zc.BitFlag & kZipFlagEncrypted) != 0;
        L.PackedSize = fPacked;
        if (L.Encrypted && zc.CompressType != kZipMethodAes && L.PackedSize >= 12) L.PackedSize -= 12;
        L.UnpackedSize = fUnpacked;
        L.wCompressionMethod = zc.CompressType;
        L.sCompressionMethod = (fCentral.ExternalAttr & (kAttrVolumeID | kAttrDirectory))
                                   ? std::string()
                                   : L.GetCompressMethodStr(zc.CompressType, zc.BitFlag);
        L.InternalAttr = fCentral.InternalAttr;
        L.ExternalAttr = fCentral.ExternalAttr & 0xFFFF;
        if (L.ArcType() == atZipDS) {
            char label[32];
            std::snprintf(label, sizeof label, "PKBACK# %.3d", fCentral.DiskNumberStart + 1);
            L.VolumeName = label;
        } else if (L.ArcType() == atZipMV) {
            std::int32_t vol = fCentral.DiskNumberStart;
            L.VolumeName = L.GetNextVolumeName(
                L.ArchiveFile(), vol, L.SpanMode, true,
                L.EndRecords.Found() ? L.EndRecords.ThisDisk + 1 : L.EndZipHeader.ZE.NumberOfThisDisk + 1u);
        }
        L.Ratio = static_cast<std::uint8_t>(
            CalcRatio(static_cast<std::uint64_t>(std::max<std::int64_t>(fUnpacked, 0)),
                      static_cast<std::uint64_t>(std::max<std::int64_t>(fPacked, 0))));
        L.RecSize = static_cast<std::uint16_t>(L.RecSize + zc.ExtraFieldLen + fCentral.CommentLen);
        // An offset out of a file's reach shows as it is stored, without the stub's shift.
        std::int64_t at = fOffset;
        if (__builtin_sub_overflow(fOffset, std::int64_t{L.ZipSFX_OffsetAdjustment}, &at)) at = fOffset;
        return at;
    }
    const Tzc& zc = fLocal.ZC;
    L.Date = nbkConvertDate(zc.FileDate);
    L.fVersionMadeBy = fLocal.VersionNeededToExtract;
    L.MinVersion = fLocal.VersionNeededToExtract;
    L.CRC = fCrc;
    L.Encrypted = (zc.BitFlag & kZipFlagEncrypted) != 0;
    L.PackedSize = fPacked;
    if (L.Encrypted && L.PackedSize >= 12) L.PackedSize -= 12;
    L.UnpackedSize = fUnpacked;
    L.wCompressionMethod = zc.CompressType;
    L.sCompressionMethod = L.GetCompressMethodStr(zc.CompressType, zc.BitFlag);
    L.InternalAttr = 0;
    L.ExternalAttr = 0;
    L.Ratio =
        static_cast<std::uint8_t>(CalcRatio(static_cast<std::uint64_t>(std::max<std::int64_t>(fUnpacked, 0)),
                                            static_cast<std::uint64_t>(std::max<std::int64_t>(fPacked, 0))));
    L.RecSize = static_cast<std::uint16_t>(L.RecSize + zc.ExtraFieldLen);
    return fOffset;
}

} // namespace

std::unique_ptr<INorbeckWalker> MakeZipNorbeckWalker() {
    return std::make_unique<TZipNorbeckWalker>();
}

} // namespace kv
