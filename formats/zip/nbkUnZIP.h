// Decoders of the two oldest ZIP methods: shrinking (method 1, dynamic LZW with partial
// clearing) and reducing (methods 2 to 5, follower sets and a run-length step with a 4 KB
// dictionary). The formats are those of the ZIP application note.
//
// Every decoder of this unit and of nbkInflate64 / nbkUnBZip reads its packed bytes and
// writes its output through a TUnZipIO: the caller binds Read to the entry's packed data
// (decrypted) and Write to the entry's output (keeping the running CRC). All decoder state
// lives in one object per call, so a failed entry leaves nothing behind for the next one.
//
// Two layers:
//   UnShrinkData / UnReduceData   the decoder alone; answers a TUnZipStatus.
//   UnShrink / UnReduce           the same for a component: cancel flag and progress come
//                                 from it, and failures are raised through its RaiseError.
//
// The same unit holds TUnZip, the reader of ZIP, ZIPX and JAR archives (see below).
#pragma once

#include "engine/nbkAhead.h"
#include "engine/nbkUnBase.h"
#include "engine/nbkXzReader.h"
#include "formats/nbkDecodeIO.h"
#include "formats/zip/ZipVolumeSet.h"
#include "formats/zip/nbkUnZipIO.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kv {

class TZipCommon;
class TMStream32;
struct TFormatEntry;
class INorbeckWalker;

// Shrunk data. usBadData: missing first code, a first code that is no byte, a control code
// other than 1 (wider codes) or 2 (partial clear), codes wider than 13 bits, or a string
// that runs through an unused code. A truncated stream simply ends (usOK); the entry then
// fails its CRC check.
TUnZipStatus UnShrinkData(const TUnZipIO& io);

// Reduced data with compression factor Factor (1 to 4, method - 1). usBadData: a follower
// set larger than 32 or a follower index beyond its set; nothing more is written then.
TUnZipStatus UnReduceData(const TUnZipIO& io, int Factor);

// The component's side: io's Cancel defaults to UnBase's flag and every block written
// advances UnBase's progress (ProgressPosUnpacked, doBranchProgress). UnShrink raises
// 25116 "Bad block" for bad data, 25305 "Stack overflow" and 25136 "Error writing to file";
// UnReduce raises 25136 for a failed write and answers false for bad data (and a
// cancelled run): the entry then fails.
void UnShrink(TZipCommon& UnBase, const TUnZipIO& io);
bool UnReduce(TZipCommon& UnBase, const TUnZipIO& io, int Method);

// The entry data path of a reader as a TUnZipIO: packed bytes through UnBase.ReadBlock from
// InStream (decrypted when Encrypted, no running check), output through
// UnBase.ExtractWriteBlock into OutStream with the running CRC-32 (Crc32Val). The output is
// passed on unencrypted: it was decrypted on reading, and the decoders' window must stay as
// it is. InStream and OutStream are borrowed and must outlive the decoder call.
TUnZipIO EntryIO(TZipCommon& UnBase, TMStream32* InStream, TMStream32*& OutStream, bool Encrypted,
                 std::int64_t PackedSize, std::int64_t UnpackedSize);

// ===========================================================================
// TUnZip: the ZIP reader.
//
// The entries come from the central directory (BuildHeadArray), or, when recognition found
// local headers only, from a walk over the local headers (RecoveryBuildHeadArray, which an
// OnCorruptZipHeader handler must allow). Each listed entry keeps its 64-bit sizes and
// local-header offset as its central record gives them (Zip64 values and high words
// resolved), and extraction uses those, never a local header's sizes, so entries written
// with a data descriptor extract.
//
// Every length read from the archive is checked against the bytes there before use: a
// central record whose name, extra fields or comment run past the directory ends the walk
// (25114), a local header or entry data outside the file makes that entry corrupt (25114 or
// 25115). Names go through the pipeline's safe-path rule; an entry's Unix mode never makes a
// link, device or FIFO: such an entry is written as a regular file (a link holds its target
// text), with its permission bits only.
//
// Names: with flag bit 11 the name is UTF-8; without it a name that is valid multi-byte
// UTF-8 is read as UTF-8, one from a DOS or Windows host (made-by host 0, 6, 10, 11 or 14)
// in the OEM code page, any other in the ANSI code page. The Unicode path field 0x7075
// replaces the header name when its bytes are valid UTF-8.

// One entry of the reader's list. Names are kept in one shared buffer, so an entry costs
// little more than this record.
struct TZipHeadEntry {
    TUnBaseFileInfo Info;
    TCentral Central;            // the central record as read (Zip64 offset's low word)
    std::int64_t PackedSize = 0; // 64-bit sizes of the entry from its central record
    std::int64_t UnpackedSize = 0;
    std::uint64_t NameOffset = 0; // the converted (UTF-8) name in TZipHeadList::Names
    std::uint32_t NameLen = 0;
};

class TZipHeadList {
public:
    std::vector<TZipHeadEntry> Entries;
    std::string Names;
    std::int32_t Count() const { return static_cast<std::int32_t>(Entries.size()); }
    std::string Name(std::int32_t Index) const {
        const TZipHeadEntry& e = Entries[static_cast<std::size_t>(Index)];
        return Names.substr(static_cast<std::size_t>(e.NameOffset), e.NameLen);
    }
    void Clear() {
        Entries.clear();
        Entries.shrink_to_fit();
        Names.clear();
        Names.shrink_to_fit();
    }
};

using TOnSkipFile = std::function<void(TObject* Sender, const TLocal& LocalHeader, TMStream32* InStream,
                                       const TUnBaseFileInfo& FileInfo, const TCentral& CentralHeader)>;

class TUnZip : public TUnBase {
public:
    TUnZip();
    ~TUnZip() override;

    // --- the pipeline's hooks ------------------------------------------------------
    void _Extract(TMStream32*& InStream, TMStream32* OutFile) override;
    // The 12-byte traditional header at bytes 12-23 of Buffer against the current password:
    // its ANSI form first, then its UTF-8 bytes (when they differ). The form that matched
    // stays seeded for the entry's data.
    bool VerifyPassword(std::uint8_t* Buffer) override;
    void TraditionalDecode(std::uint8_t* Buf, std::int32_t Count) override;

    // --- the reader's own slots ------------------------------------------------------
    virtual void DoProcessHeaders(TMStream32*& InStream, TMStream32* OutFile);
    virtual bool DoOpenAndExtractFile(TMStream32*& InStream, TMStream32* OutFile, std::int32_t Index,
                                      std::uint32_t FileAttr);
    virtual TEncryptionMethod DoGetEncryptionMethod(std::uint16_t BitFlag);

    std::function<void(TMStream32*&, TMStream32*)> fProcessHeaders;
    std::function<bool(TMStream32*&, TMStream32*, std::int32_t, std::uint32_t)> fOpenAndExtractFile;
    std::function<TEncryptionMethod(std::uint16_t)> fGetEncryptionMethod;
    TOnSkipFile fOnSkipFile;

    // --- walks -----------------------------------------------------------------------
    // The central-directory walk into HeadList(); answers the entries listed. The archive's
    // type must be known (ArcType) and InStream open on it.
    std::int32_t BuildHeadArray(TMStream32*& InStream);
    std::int32_t RecoveryBuildHeadArray(TMStream32*& InStream);
    void RecoveryProcessHeaders(TMStream32*& InStream, TMStream32* OutFile);
    // Method dispatch of the current entry; answers whether the data was decoded.
    bool ExtractFile(TMStream32*& OutStream, TMStream32*& InStream);
    // Methods of the codec library (8, 9, 14, 97, 98).
    bool ExtractInflate(TMStream32*& InStream, TMStream32* OutFile, std::uint16_t CompType);
    // XZ (95): the packed data goes to a private temporary file that XzReader decodes; the
    // output is checked against the entry's CRC-32 like any other, and output beyond the
    // entry's unpacked size fails the entry.
    bool ExtractXz(const TUnZipIO& io);

    // The decoder of XZ entries: the 7-Zip library when it loads, else liblzma (unless
    // replaced).
    std::unique_ptr<IXzFileReader> XzReader;

    // The entries of the last walk (kept until the next run).
    const TZipHeadList& HeadList() const { return fHeadList; }
    // Where the first local header of the archive file is (0: none in the first 160 KB).
    std::int64_t FindFirstLocalHeader(TMStream32& InStream);

    // Split and spanned sets: puts the volume that holds the current entry in place. A set
    // read through its directory is one stream over all its volumes (ZipVolumeSet.h), whose
    // positions name the volume, so every entry is in place already; an entry on another
    // volume than the open one of a set that could not be opened so is refused (25326).
    virtual bool SelectEntryVolume(TMStream32*& InStream, const TZipHeadEntry& Entry);

    // The entries of a ZIP archive's directory for the format table's listing; false when the
    // file is no ZIP archive with a directory.
    static bool ListEntries(const std::string& Archive, std::vector<TFormatEntry>& Entries);

protected:
    // The current entry's packed data through the entry data path, decrypted.
    std::int64_t ReadEntryData(TMStream32* InStream, std::uint8_t* Buf, std::int64_t Count);
    // The name of a stored name (header bytes, made-by word, flags, Unicode path field).
    std::string ConvertName(const std::string& Stored, std::uint16_t VersionMadeBy, std::uint16_t BitFlag);

    TZipHeadList fHeadList;
    TInflateRec InflateRec;
    std::int64_t fFilePos = 0;
    bool fEncrypted = false;
    // The traditional password form that matched (ANSI or UTF-8 bytes).
    std::string fCipherPassword;
    // Further password forms that passed the current entry's header check, and the header.
    std::vector<std::string> fOtherCipherForms;
    unsigned char fCipherHead[12] = {};
    void SeedCipherForm(const std::string& Form);
    // Frees the cipher unit of the last entry and clears its failure.
    void DropEntryCipher();
    // Empties an output stream for a second reading of the entry (false: it cannot).
    static bool RewindOutput(TMStream32* Out);
    std::int64_t mYLASTCOMPLEED = 0;
    // The volumes of a split or spanned set while it is read (null otherwise).
    std::unique_ptr<TZipVolumeStream> fVolumeSet;

private:
    // An entry decoded ahead on the pool: where its data was, its output and CRC register. A
    // small output stays in the record itself, so that a tree of tiny files costs no
    // allocation per file (made on a pool thread, freed on the calling one).
    struct TDecodedEntry {
        static constexpr std::size_t kInline = 192;
        bool Ok = false;
        std::int64_t DataAt = -1;
        std::int64_t Packed = 0;
        std::uint16_t Method = 0;
        std::uint32_t Crc = 0;
        std::size_t Size = 0;
        std::uint8_t Inline[kInline];
        std::vector<std::uint8_t> Heap;
        std::uint8_t* Resize(std::size_t n) {
            Size = n;
            if (n <= kInline) return Inline;
            Heap.resize(n);
            return Heap.data();
        }
        std::uint8_t* Data() { return Size <= kInline ? Inline : Heap.data(); }
    };
    // Starts the pool over the walk's entries (plain deflate entries of a single archive
    // file); nothing when the archive is read otherwise.
    void StartDecodeAhead(TMStream32* InStream);
    // The current entry's output from the pool, written as the decoder would have written it;
    // false when the pool has none for it (the entry is then decoded here).
    bool WriteDecodedAhead(TMStream32* InStream, TMStream32* OutFile, std::uint16_t CompType, bool& Result);
    // A small plain entry decoded here, whole, from its packed bytes, when small entries are
    // not the pool's (false: not so, or it did not decode cleanly to its size; the stream is
    // then back where it was).
    bool DecodeSmallHere(TMStream32* InStream, TMStream32* OutFile, std::uint16_t CompType, bool& Result);
    // The current entry's decoded output written as the decoder writes it, with CRC register
    // Crc; false when a write failed or the run was cancelled.
    bool WriteDecoded(TMStream32* OutFile, std::uint8_t* Data, std::uint32_t Crc);
    std::unique_ptr<TAheadRunner<TDecodedEntry>> fAhead;
    std::size_t fAheadIndex = 0;
    // Whether small entries are decoded here (the pool has one thread, or there is none);
    // their packed bytes and output, kept from entry to entry.
    bool fSmallHere = true;
    std::vector<std::uint8_t> fSmallIn;
    std::vector<std::uint8_t> fSmallOut;

    // Output of a strong-encryption unit waiting for the decoder.
    std::vector<std::uint8_t> fStrongQueue;
    std::size_t fStrongQueuePos = 0;
    // Packed bytes of the entry not read yet.
    std::int64_t fRawLeft = 0;
    bool fStrongDone = false;
};

// The lister's walker of the ZIP family: the central directory when the archive has one,
// else the local headers (stepping over data descriptors).
std::unique_ptr<INorbeckWalker> MakeZipNorbeckWalker();

} // namespace kv
