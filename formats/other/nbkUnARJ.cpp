// The ARJ reader.
//
// Every header (the archive's main header first, then one per entry, then an end header
// whose size is 0):
//
//   +--------+--------+------------------------------------+-------+----------+-----------+
//   | EA60   | size   | basic header (size bytes)          | CRC32 | ext size | ext block |..
//   | 2      | 2      | fixed part (HeadSize), name, note  | 4     | 2        | + CRC32   |
//   +--------+--------+------------------------------------+-------+----------+-----------+
//
// Extended headers repeat (16-bit size, the data, its CRC) until a size of 0; the entry's
// packed data follows. The fixed part of the basic header:
//
//   0 HeadSize   1 version   2 version needed   3 host   4 flags   5 method   6 file type
//   7 garble modifier   8 date   12 packed   16 unpacked   20 CRC32   24 name position
//   26 mode   28 host data   (more fields to HeadSize)
//
// Flags: 0x01 garbled, 0x04 continues in the next volume, 0x08 continues an entry of the
// previous volume. File types: 0 binary, 1 text, 2 the main header, 3 folder, 4 volume label.
// A Unix host (2) stores a Unix time; others a DOS date-time. Garbling XORs each packed byte
// with a password byte plus the modifier, cycling through the password.
//
// Volumes are x.arj, x.a01, x.a02 ...: the next name comes from the file just read, never
// from the name the main header holds.
#include "formats/other/nbkUnARJ.h"

#include "engine/myfiles.h"
#include "engine/mytools.h"
#include "engine/nbkBytes.h"
#include "engine/nbkCrypt.h"
#include "engine/nbkGbls.h"
#include "engine/nbkregister.h"
#include "formats/nbkNorbeck.h"
#include "platform/SafePath.h"
#include "platform/Utf8Text.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kv {

namespace {

// A basic header is never larger than this.
constexpr std::int64_t kMaxBasicHeader = 2600;
// The fixed fields the reader uses.
constexpr std::int32_t kMinHeadSize = TARJHEADER::kSize - 4;
constexpr std::int32_t kWindow = 32768;

constexpr std::uint8_t kFolder = 3;
constexpr std::uint8_t kLabel = 4;

static_assert(2 + 2 + 8 * 1 + 4 * 4 + 3 * 2 == TARJHEADER::kSize);

// The garbling key of a password's bytes.
std::vector<std::uint8_t> Garble(const std::string& bytes, std::uint8_t modifier) {
    std::vector<std::uint8_t> key;
    for (std::size_t i = 0; i < bytes.size() && i < 255; ++i)
        key.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(bytes[i]) + modifier));
    return key;
}

} // namespace

// ---------------------------------------------------------------------------
// DecodeFast

TLzhStatus DecodeFast(const TLzhIO& io) {
    std::vector<std::uint8_t> inbuf(kWindow);
    std::vector<std::uint8_t> window(kWindow, 0);
    std::size_t inPos = 0, inLen = 0;
    std::int64_t packedLeft = std::max<std::int64_t>(io.PackedSize, 0);
    const std::int64_t total = std::max<std::int64_t>(io.UnpackedSize, 0);
    std::uint32_t getbuf = 0;
    int getlen = 0;
    // Past the data, a few zero bytes are given (the last code may end there); then the
    // entry is corrupt.
    int zeroFeeds = 0;
    bool exhausted = false;
    auto getbits = [&](int n) -> std::uint32_t {
        while (getlen < n) {
            if (inPos == inLen) {
                std::int64_t got = 0;
                if (packedLeft > 0 && io.Read) {
                    const std::int64_t want = std::min<std::int64_t>(packedLeft, kWindow);
                    got = std::min(io.Read(inbuf.data(), want), want);
                }
                if (got <= 0) {
                    if (++zeroFeeds > 4) exhausted = true;
                    inbuf[0] = 0;
                    got = 1;
                } else {
                    packedLeft -= got;
                }
                inLen = static_cast<std::size_t>(got);
                inPos = 0;
            }
            getbuf = (getbuf << 8) | inbuf[inPos++];
            getlen += 8;
        }
        getlen -= n;
        return (getbuf >> getlen) & ((1u << n) - 1);
    };
    std::int64_t count = 0;
    std::int32_t r = 0;
    bool writeFailed = false;
    auto flush = [&]() {
        if (r > 0 && (!io.Write || io.Write(window.data(), r) != r)) writeFailed = true;
        r = 0;
        return !writeFailed;
    };
    auto put = [&](std::uint8_t c) {
        window[static_cast<std::size_t>(r++)] = c;
        ++count;
        return r < kWindow || flush();
    };
    TLzhStatus status = lzOK;
    while (count < total) {
        if (io.Cancel && *io.Cancel) {
            status = lzCancelled;
            break;
        }
        // Length: k one bits (at most 7), then k bits.
        int k = 0;
        while (k < 7 && getbits(1))
            ++k;
        const std::uint32_t c = (1u << k) - 1 + (k > 0 ? getbits(k) : 0);
        if (exhausted) {
            status = lzCorrupt;
            break;
        }
        if (c == 0) {
            const auto literal = static_cast<std::uint8_t>(getbits(8));
            if (exhausted) {
                status = lzCorrupt;
                break;
            }
            if (!put(literal)) break;
            continue;
        }
        // Distance: w one bits from width 9 up to 13, then w bits.
        int w = 9;
        while (w < 13 && getbits(1))
            ++w;
        const std::uint32_t distance = (1u << w) - 512 + getbits(w);
        if (exhausted) {
            status = lzCorrupt;
            break;
        }
        std::int32_t from = r - static_cast<std::int32_t>(distance) - 1;
        if (from < 0) from += kWindow;
        const std::int64_t length = std::min<std::int64_t>(c + 2, total - count);
        bool ok = true;
        for (std::int64_t i = 0; i < length && ok; ++i) {
            ok = put(window[static_cast<std::size_t>(from)]);
            if (++from == kWindow) from = 0;
        }
        if (!ok) break;
    }
    if (!flush() || writeFailed) return lzWriteFailed;
    return status;
}

// ---------------------------------------------------------------------------
// Headers

void TARJHEADER::Read(const unsigned char* p) {
    HeadId = GetLE16(p);
    HdrSize = GetLE16(p + 2);
    HeadSize = p[4];
    VerNum = p[5];
    MinVerNum = p[6];
    HostOS = p[7];
    ArjFlag = p[8];
    CompressType = p[9];
    FileType = p[10];
    xor_value = p[11];
    FileDate = GetLE32(p + 12);
    PackedSize = GetLE32(p + 16);
    UnpackedSize = GetLE32(p + 20);
    CRC32 = GetLE32(p + 24);
    FilePosF = GetLE16(p + 28);
    ExternalAttr = GetLE16(p + 30);
    HostData = GetLE16(p + 32);
}

std::uint32_t TARJHEADER::FileAttr() const {
    // A Unix host stores the file's mode; any other its DOS attribute byte.
    if (HostOS == kHostUnix)
        return (ExternalAttr & 0777) != 0 ? (std::uint32_t{ExternalAttr} & 0777) << 16 : 0x20;
    return ExternalAttr & 0xFF;
}

std::uint32_t TARJHEADER::DosDate() const {
    return HostOS == kHostUnix ? FileTimeToInt(static_cast<std::time_t>(FileDate)) : FileDate;
}

bool isValidArjHdr(std::uint16_t HdrSize, std::uint8_t HeadSize) {
    return HdrSize <= kMaxBasicHeader && HeadSize >= kMinHeadSize && HeadSize < HdrSize;
}

TArjHeaderRead ReadArjHeader(TMStream32& In, std::int64_t Pos, TArjHeaderBlock& Block) {
    const std::int64_t size = In.GetSize();
    unsigned char head[4];
    In.SetPosition(Pos);
    if (In.Read(head, 4) != 4) return ahEnd;
    const std::uint16_t id = GetLE16(head);
    const std::uint16_t hdrSize = GetLE16(head + 2);
    if (id != TARJHEADER::kHeadId) return ahBad;
    if (hdrSize == 0) return ahEnd;
    if (hdrSize <= kMinHeadSize || hdrSize > kMaxBasicHeader) return ahBad;
    std::vector<unsigned char> basic(hdrSize);
    if (In.Read(basic.data(), hdrSize) != hdrSize) return ahBad;
    const std::size_t headSize = basic[0];
    if (!isValidArjHdr(hdrSize, basic[0])) return ahBad;
    unsigned char record[TARJHEADER::kSize];
    std::memcpy(record, head, 4);
    std::memcpy(record + 4, basic.data(), kMinHeadSize);
    Block.Header.Read(record);
    const auto* name = reinterpret_cast<const char*>(basic.data() + headSize);
    const std::size_t room = hdrSize - headSize;
    const std::size_t nameLen = strnlen(name, room);
    if (nameLen == room) return ahBad;
    Block.Name.assign(name, nameLen);
    std::replace(Block.Name.begin(), Block.Name.end(), '\\', '/');
    // After the header CRC: the extended headers.
    std::int64_t p = Pos + 4 + hdrSize + 4;
    for (;;) {
        unsigned char ext[2];
        In.SetPosition(p);
        if (In.Read(ext, 2) != 2) return ahBad;
        const std::uint16_t extSize = GetLE16(ext);
        p += 2;
        if (extSize == 0) break;
        p += extSize + 4;
        if (p > size) return ahBad;
    }
    Block.DataPos = p;
    return ahOK;
}

// ---------------------------------------------------------------------------
// TUnARJ

TUnARJ::TUnARJ() {
    fArcType = atArj;
}

std::string TUnARJ::DecodeName(const std::string& stored) const {
    std::string name;
    mYDecodeUTF8Str(fArcType, true, false, name, stored, fForceOemEncoding, fUnicodeFilenames, nrBase);
    return name;
}

void TUnARJ::_Extract(TMStream32*& InStream, TMStream32* OutStream) {
    try {
        PasswordAttempts = std::min(PasswordAttempts, 10);
        CurrentPos = std::max<std::int64_t>(fOffsetStart, 0);
        std::string volume = fArchiveFile;
        // The volume counter follows the name read: x.arj goes on with x.a01, x.a05 with x.a06.
        InitializeVolumeSet(volume, fArcType, fVolNum, fVolBegChar);
        for (;;) {
            fItems.clear();
            if (BuildHeadArray(InStream) > 0) ProcessHeaders(InStream, OutStream);
            if (!fContinues || GetCancel()) break;
            if (!OnNextVolume) {
                RaiseErrorStr(fArchiveFile, "OnNextVolume", VolumeName, kErrEventNotAssigned);
                break;
            }
            std::string next = GetNextVolumeName(volume, fVolNum);
            if (!GetNextVolume(next, fVolNum)) break;
            auto stream = std::make_unique<TFileStream32>(next, fmOpenRead | fmShareDenyWrite, vsmNone,
                                                          std::string(), CanUac);
            if (stream->Handle() < 0) {
                RaiseErrorStr(next, "", next, kErrOpen);
                break;
            }
            Global_inStream = std::move(stream);
            InStream = Global_inStream.get();
            FLOF = InStream->GetSize();
            volume = next;
            VolumeName = next;
            CurrentPos = 0;
            TotalUnpackedSize = 0;
        }
    } catch (...) {
        // Failures reach the application through OnError only.
    }
    DropCutEntry();
    fItems.clear();
}

void TUnARJ::DropCutEntry() {
    const std::string cut = DropHeldOutput();
    if (!cut.empty()) RaiseErrorStr(cut, "", VolumeName, kErrBrokenChain);
}

std::int32_t TUnARJ::BuildHeadArray(TMStream32* Infile) {
    if (!Infile) return 0;
    const std::int64_t size = Infile->GetSize();
    TotalUnpackedSize = TotalPackedSize = 0;
    IsFirstHeader = true;
    fContinues = false;
    std::int64_t pos = CurrentPos;
    while (!GetCancel()) {
        TArjHeaderBlock block;
        const TArjHeaderRead read = ReadArjHeader(*Infile, pos, block);
        if (read == ahEnd) break;
        if (read == ahBad) {
            RaiseErrorStr(fArchiveFile, "", VolumeName, kErrBadFileHeader);
            break;
        }
        if (IsFirstHeader) {
            // The main header: it has no data.
            IsFirstHeader = false;
            pos = block.DataPos;
            continue;
        }
        const TARJHEADER& h = block.Header;
        const std::string name = DecodeName(block.Name);
        if (block.DataPos + h.PackedSize > size) {
            RaiseErrorStr(name, "", VolumeName, kErrBadFileHeader);
            break;
        }
        fContinues = (h.ArjFlag & TARJHEADER::kVolume) != 0;
        if (CheckWildCard2(this, name, FileSpec(), RecurseDirs, ExcludeSpec())) {
            if (h.MinVerNum > 3) {
                RaiseErrorStr(name, "", VolumeName, kErrVersion);
            } else if (h.CompressType > 4 || (h.CompressType == 4 && h.VerNum == 1)) {
                RaiseErrorStr(name, "", VolumeName, kErrUnsupportedMethod);
            } else {
                fItems.push_back({pos, name});
                TotalPackedSize += h.PackedSize;
                TotalUnpackedSize += h.UnpackedSize;
                if (h.DosDate() > fArchiveDate) fArchiveDate = h.DosDate();
            }
        }
        pos = block.DataPos + h.PackedSize;
    }
    return static_cast<std::int32_t>(fItems.size());
}

void TUnARJ::ProcessHeaders(TMStream32* Infile, TMStream32* Outfile) {
    ProgressPosUnpacked = TotalUnpackedSize;
    for (const TItem& item : fItems) {
        if (GetCancel()) break;
        TArjHeaderBlock block;
        if (ReadArjHeader(*Infile, item.Position, block) != ahOK) {
            RaiseErrorStr(fArchiveFile, "", VolumeName, kErrBadFileHeader);
            break;
        }
        ArjHeader = block.Header;
        fDataPos = block.DataPos;
        ActualFileName = item.Name;
        InflateRec = TInflateRec{};
        InflateRec.BitFlag = ArjHeader.ArjFlag;
        InflateRec.CompressType = ArjHeader.CompressType;
        InflateRec.PackedSize = ArjHeader.PackedSize;
        InflateRec.UnpackedSize = ArjHeader.UnpackedSize;
        EntryDosDate = ArjHeader.DosDate();
        UnpackedSize = ArjHeader.UnpackedSize;
        PackedSize = ArjHeader.PackedSize;
        ArjFileType = ArjHeader.FileType;
        OpenAndExtractFile(Infile, Outfile, ArjHeader.FileAttr());
    }
}

bool TUnARJ::RequestPassword() {
    TTimerPause pause(ZipTimer, static_cast<bool>(OnElapsedTime));
    if (fPassword.empty()) {
        if (!OnGetPassword) {
            RaiseErrorStr(fFileName, "OnGetPassword", VolumeName, kErrEventNotAssigned);
            return false;
        }
        std::string typed;
        bool tryAgain = true;
        OnGetPassword(this, fFileName, typed, StartingHeadKeys(), StartingDataKeys(), tryAgain);
        if (!tryAgain || typed.empty()) return false;
        fPassword = typed;
    }
    fPassptr = 1;
    SavePassword = fPassword;
    return true;
}

bool TUnARJ::DecodeEntry(TMStream32* Infile, TMStream32*& out, const std::vector<std::uint8_t>& key) {
    const bool garbled = !key.empty();
    if (garbled) {
        // The reader's garbling takes the low byte of each character of the password.
        fPassword.clear();
        for (std::uint8_t b : key)
            AppendUtf8(fPassword, static_cast<char32_t>(b));
        fPassptr = 1;
    }
    Infile->SetPosition(fDataPos);
    Crc32Val = CRC_MASK;
    Bytes_To_Go = ArjHeader.PackedSize;
    try {
        switch (ArjHeader.CompressType) {
        case 0: Unstore(Infile, out, InflateRec, 0, 32); break;
        case 1:
        case 2:
        case 3: {
            TLzhDecoder decoder;
            decoder.lzh_initialize(32, 16, 5, garbled ? 2 : 0);
            decoder.lzh_decode(this, Infile, out, InflateRec);
            break;
        }
        case 4: {
            const TLzhIO io = ReaderEntryIO(this, Infile, out, garbled, 32, ArjHeader.UnpackedSize);
            if (DecodeFast(io) == lzWriteFailed) RaiseError(ActualFileName, "", VolumeName, kErrWrite);
            break;
        }
        default: RaiseErrorStr(ActualFileName, "", VolumeName, kErrUnknownFileType); break;
        }
    } catch (const E_RAISE&) {
        // The entry ends here; its check fails.
    }
    return Crc32Val == ArjHeader.CRC32 || (Crc32Val ^ CRC_MASK) == ArjHeader.CRC32;
}

bool TUnARJ::OpenAndExtractFile(TMStream32* Infile, TMStream32* Outfile, std::uint32_t FileAttr) {
    const bool garbled = ArjHeader.ArjFlag & TARJHEADER::kGarbled;
    const bool continued = ArjHeader.ArjFlag & TARJHEADER::kExtFile;
    // An entry whose next part never came (another entry follows) is incomplete.
    if (!continued) DropCutEntry();
    Encrypted = garbled;
    SetFilename(ActualFileName);
    if (ArjHeader.FileType == kFolder) {
        if (WriteToFile() && CreateStoredDirs && UseStoredDirs && !FileName().empty())
            ForceSafeDirectories(ExtractDir(), ActualFileName);
        return true;
    }
    if (ArjHeader.FileType == kLabel) return false;
    if (ArjHeader.FileType > 1) {
        RaiseErrorStr(ActualFileName, "", VolumeName, kErrUnknownFileType);
        AdjustProgress(InflateRec);
        return false;
    }
    // A continued part adds to the file its first part made: it is not a new entry.
    if (FileName().empty() || !(continued ? doOnBegin(true) : doOnBegin(false))) {
        AdjustProgress(InflateRec);
        return false;
    }
    auto giveUp = [&]() {
        AdjustProgress(InflateRec);
        if (!continued) DropCount();
        return false;
    };
    if (garbled && PasswordAttemptFailed) return giveUp();
    const TFileAccessMethod method = WriteMethod;
    // A continued part adds to the file its earlier parts left pending, and to nothing else;
    // the file is named only when its last part is in.
    const bool append = continued && WriteMethod == faFile;
    if (append && !OutputHeld()) return giveUp();
    HoldOutput(WriteMethod == faFile && (ArjHeader.ArjFlag & TARJHEADER::kVolume));
    const int attempts = garbled ? std::clamp(PasswordAttempts, 1, 10) : 1;
    const std::string entered = fPassword;
    bool result = false;
    for (int attempt = 0; attempt < attempts && !GetCancel(); ++attempt) {
        // The key forms to try: the password in the ANSI code page, then as typed (UTF-8).
        std::vector<std::vector<std::uint8_t>> keys{{}};
        if (garbled) {
            if (attempt > 0) fPassword.clear();
            if (!RequestPassword()) break;
            keys.clear();
            bool lossless = false;
            const std::string ansi = UnicodeToAnsi(SavePassword, &lossless);
            if (lossless && !ansi.empty()) keys.push_back(Garble(ansi, ArjHeader.xor_value));
            if (!lossless || ansi != SavePassword) keys.push_back(Garble(SavePassword, ArjHeader.xor_value));
        }
        bool matched = false;
        TMStream32* out = Outfile;
        bool opened = false;
        for (std::size_t k = 0; k < keys.size() && !matched && !GetCancel(); ++k) {
            if (append) WriteMethod = faAppend;
            out = Outfile;
            opened = Open_OutFile(out, FileName(), ActualFileName);
            WriteMethod = method;
            if (!opened) break;
            matched = DecodeEntry(Infile, out, keys[k]);
            // A continued part cannot be written twice: its first key is its only one.
            if (append) break;
        }
        if (garbled) fPassword = SavePassword;
        if (!opened) {
            RaiseErrorStr(ActualFileName, "", fArchiveFile, kErrOpen);
            fPassword = entered;
            return giveUp();
        }
        CloseAndSetDate(out, FileName(), FileAttr, ArjHeader.DosDate());
        result = doOnEnd(32, ArjHeader.CRC32);
        MultipleCrcs = result;
        if (result || !garbled) break;
    }
    if (garbled) {
        // The password last entered serves the next entries.
        fPassword = SavePassword.empty() ? entered : SavePassword;
        if (!result && !GetCancel()) {
            PasswordAttemptFailed = true;
            bool cancel = false;
            if (OnPasswordFailed) OnPasswordFailed(this, ActualFileName, cancel);
            if (cancel) SetCancel(true);
        }
    }
    if (!result && garbled && !continued) DropCount();
    return result;
}

// ---------------------------------------------------------------------------
// The lister's walk: a step reads the 4-byte id and size, then the whole header. An entry
// that continues in the next volume is followed there; its sizes are summed over the volumes
// and it is reported once, under the name of its last part.

namespace {

class TArjNorbeckWalker : public INorbeckWalker {
public:
    void Setup(TNorbeck& L) override {
        fVolume = L.ArchiveFile();
        TArjHeaderBlock main;
        const std::int64_t start = std::max<std::int64_t>(L.fOffsetStart, 0);
        if (!L.inStream || ReadArjHeader(*L.inStream, start, main) != ahOK) {
            L.BadHeader();
            L.Stop();
            L.fRecordSize = 0;
            return;
        }
        L.IsArjMultiVolume = (main.Header.ArjFlag & TARJHEADER::kVolume) != 0;
        L.fOffsetStart = main.DataPos;
        L.fRecordSize = 4;
    }

    void doProcRecord(TNorbeck& L) override {
        const unsigned char* b = L.ABuffer.data();
        if (GetLE16(b) != TARJHEADER::kHeadId || GetLE16(b + 2) == 0) {
            L.Stop();
            return;
        }
        TArjHeaderBlock block;
        if (ReadArjHeader(*L.inStream, L.fOffsetStart, block) != ahOK ||
            block.DataPos + block.Header.PackedSize > L.FLOF) {
            L.Stop();
            L.BadHeader();
            return;
        }
        fHeader = block.Header;
        L.DecodeName(block.Name);
        L.doReadFile();
        std::int64_t next = block.DataPos + fHeader.PackedSize;
        L.VolPackedSize = fHeader.PackedSize;
        L.VolUnpackedSize = fHeader.UnpackedSize;
        if (fHeader.ArjFlag & TARJHEADER::kVolume) {
            while (fHeader.ArjFlag & TARJHEADER::kVolume) {
                fHeader.ArjFlag &= static_cast<std::uint8_t>(~TARJHEADER::kVolume);
                // The next volume is named after the file just read.
                std::string name = fVolume;
                if (!L.doGetNextVolume(L.inStream, name) || !L.EnterVolume(name)) {
                    *L.pCancel = true;
                    L.Stop();
                    return;
                }
                fVolume = name;
                L.VolumeName = name;
                L.fOffsetEnd = L.FLOF;
                TArjHeaderBlock main;
                TArjHeaderBlock part;
                if (ReadArjHeader(*L.inStream, 0, main) != ahOK ||
                    ReadArjHeader(*L.inStream, main.DataPos, part) != ahOK ||
                    part.DataPos + part.Header.PackedSize > L.FLOF) {
                    L.Stop();
                    L.BadHeader();
                    return;
                }
                L.IsArjMultiVolume = (main.Header.ArjFlag & TARJHEADER::kVolume) != 0;
                L.VolPackedSize += part.Header.PackedSize;
                L.VolUnpackedSize += part.Header.UnpackedSize;
                fHeader = part.Header;
                L.DecodeName(part.Name);
                next = part.DataPos + part.Header.PackedSize;
            }
        } else if (L.IsArjMultiVolume && (fHeader.ArjFlag & TARJHEADER::kExtFile)) {
            // The rest of an entry whose start lies in an earlier volume.
            L.fFilePos = next;
            return;
        }
        L.fFilePos = next;
        if (!L.Selected(L.FileName())) return;
        if (fHeader.FileType == 3) {
            if (L.ShowEmptyDirs) L.doReadProc();
        } else {
            L.Report(L.VolUnpackedSize, L.VolPackedSize);
        }
    }

    std::int64_t FillEntry(TNorbeck& L) override {
        const bool unix = fHeader.HostOS == TARJHEADER::kHostUnix;
        L.Date = unix ? UnixDateToDos(fHeader.FileDate) : nbkConvertDate(fHeader.FileDate);
        L.fVersionMadeBy = fHeader.VerNum;
        L.MinVersion = fHeader.MinVerNum;
        L.PackedSize = L.VolPackedSize;
        L.UnpackedSize = L.VolUnpackedSize;
        L.CRC = fHeader.CRC32;
        L.Encrypted = (fHeader.ArjFlag & TARJHEADER::kGarbled) != 0;
        L.ArjFileType = fHeader.FileType;
        L.wCompressionMethod = fHeader.CompressType;
        L.sCompressionMethod = L.GetCompressMethodStr(fHeader.CompressType, fHeader.ArjFlag);
        const bool folder = fHeader.FileType == 3;
        if (unix) {
            // A Unix mode: its permission bits in the high word, as for other Unix hosts.
            const std::uint32_t mode = (folder ? 0040000u : 0100000u) | (fHeader.ExternalAttr & 07777u);
            L.ExternalAttr = (folder ? 0x10u : 0x20u) | (mode << 16);
        } else {
            L.ExternalAttr = fHeader.ExternalAttr;
        }
        L.Ratio = static_cast<std::uint8_t>(CalcRatio(static_cast<std::uint64_t>(L.VolUnpackedSize),
                                                      static_cast<std::uint64_t>(L.VolPackedSize)));
        return L.fOffsetStart;
    }

private:
    TARJHEADER fHeader;
    std::string fVolume;
};

} // namespace

std::unique_ptr<INorbeckWalker> MakeArjNorbeckWalker() {
    return std::make_unique<TArjNorbeckWalker>();
}

// ---------------------------------------------------------------------------
// What the engine asks of ARJ

namespace {

TArcType ArjSignatureBid(TSignatureProbe& Probe) {
    if (GetLE16(Probe.Word) != TARJHEADER::kHeadId) return atNA;
    return Probe.Stub ? atArjExe : atArj;
}

// A header id with a second one where the first header's size says the next begins.
TSearchAnswer ArjSearchBid(const TSearchProbe& Probe, TArcType& Type, std::int64_t& Start) {
    const unsigned char* block = Probe.Block;
    const std::int64_t at = Probe.At;
    if (at + 4 > Probe.Len || GetLE16(block + at) != TARJHEADER::kHeadId) return saPass;
    const std::int64_t next = at + GetLE16(block + at + 2) + 10;
    if (next + 2 > Probe.Len || GetLE16(block + next) != TARJHEADER::kHeadId) return saPass;
    Type = Probe.Offset == 0 ? atArj : atArjExe;
    Start = Probe.Offset;
    return saFound;
}

std::string ArjMethodName(std::uint16_t Method, std::uint16_t, const TZipCommon& Entry) {
    static const char* const kNames[] = {"Stored", "Most", "2nd Most", "2nd Fast"};
    if (Method <= 3) return kNames[Method];
    return Entry.ArjFileType == 3 ? "<Dir>" : "";
}

// Garbling: each byte XORed with the next byte of the password (its UTF-16 low bytes), the
// cursor wrapping to the first.
void ArjDecipher(const std::string& Password, std::int32_t& Cursor, std::uint8_t* Buf, std::int32_t Count) {
    const std::vector<std::uint8_t> pw = Utf16LowBytes(Password);
    if (pw.empty()) return;
    for (std::int32_t i = 0; i < Count; ++i) {
        if (Cursor < 1 || static_cast<std::size_t>(Cursor) > pw.size()) Cursor = 1;
        Buf[i] ^= pw[static_cast<std::size_t>(Cursor - 1)];
        ++Cursor;
    }
}

} // namespace

const TEngineFormat& ArjEngineFormat() {
    static const TEngineFormat format = [] {
        TEngineFormat f;
        f.Types = TArcTypeSet{atArj, atArjExe};
        f.SignatureBid = ArjSignatureBid;
        f.SearchLead = 0x60;
        f.SearchBid = ArjSearchBid;
        f.MethodName = ArjMethodName;
        f.Decipher = ArjDecipher;
        f.VolumeLetter = 'a';
        f.FirstVolumeNumber = 1;
        return f;
    }();
    return format;
}

} // namespace kv
