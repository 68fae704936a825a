// The ZIP writer: TZipBase adds to the writer pipeline what ZIP needs (local headers of new
// entries, Zip64 fields, the central directory, the end records), the walk over an existing
// archive that an update keeps entries from, the copy of a kept entry under a new name, and
// the editing of entry and archive comments. TZip writes ZIP and ZIPX archives, TJar JAR
// archives (store and deflate only).
//
// Layout written for a new entry:
//   local header (30) | name | 0x9901 (11, AE-2 only) | 0x0001 (20, Zip64 only) | data
// and in the central directory:
//   central header (46) | name | 0x9901 (11) | 0x0001 (28) | comment
//
// Entries made here say so: host 3 (Unix) in "version made by", the source's mode in the high
// 16 bits of the external attributes beside the DOS attributes in the low byte.
//
// An entry becomes Zip64 before its data is written, when its size plus the worst growth of
// any method the compressor may fall back to (and the cipher's overhead) could reach
// 0xFFFFFFFF, or when its local header starts at 4 GiB or beyond; both size fields of its
// headers then hold 0xFFFFFFFF and the field carries the values. An entry that was not
// judged Zip64 but still ends at 0xFFFFFFFF packed bytes or more fails (never a header that
// lies about its size).
//
// Kept entries are copied byte for byte with their data descriptor (flag bit 3), their sizes
// taken from the central directory. A kept Zip64 entry gets a central field with all three
// values, its header fields all 0xFFFFFFFF; its other extra fields and its comment are kept.
//
// An update never loses entries: when the walk lists fewer entries than the end record
// counts, when local headers alone cannot be walked past a descriptor or do not run to the
// end of the file (a directory without its end record, an archive cut short), when a kept entry's
// sizes leave the file, or when entries lie on other volumes of a set, the old archive stays
// as it is (25114, 25244). What stands before the first local header (a self-extractor's
// program) is kept as it is, and offsets are written from the start of the file.
//
// Comment editing never changes the archive in place: the entries are copied into a new
// temporary archive, followed by the new directory, and that replaces the archive only when
// it was written whole.
#pragma once

#include "engine/nbkCompBase.h"
#include "formats/zip/DiskSpanObj.h"
#include "formats/zip/nbkZipDirectory.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kv {

class TZipBase : public TCompBase {
public:
    TZipBase();
    ~TZipBase() override;

    // --- properties --------------------------------------------------------------
    // Bytes kept free on the first disk of a set spanned onto removable disks.
    std::int32_t LeaveSpaceOnFirstDisk = 0;
    TOnFileExists OnDiskSpanFileExists;
    // Asked when a disk of a spanned set is not empty (with OnInsertDisk, OnDiskSpanFileExists
    // and LeaveSpaceOnFirstDisk handed to the disk spanner, DiskSpanObj.h).
    TOnClearDisk OnClearDisk;
    // The archive comment (loaded with the old archive; what it holds at the end of a run is
    // written after the end record).
    TMainCommentStream& ArchiveComment() { return fMainComment; }
    void SetArcType(TArcType value) override;

    // --- state of a run ------------------------------------------------------------
    std::int32_t FilesSkipped = 0;
    // The disk spanner while a run is spanned onto floppy disks, else null.
    TDiskSpanObj* DiskSpanObj = nullptr;
    bool Is64BitArchive = false;
    std::int64_t LastPos = 0;
    std::int64_t PrevPos = 0;

    // --- the pipeline's hooks --------------------------------------------------------
    void doPCopy(TMStream32* ArcFile, TMStream32* TempFile, TCompressHeaderObj* pHeaderObj,
                 std::int32_t Index) override;
    void RefreshHeader(std::int32_t Index, std::uint32_t ExtAttr, TCompressHeaderObj* pHeaderObj) override;
    void InitializeHeader(TCompressFileInfo* pCBFI) override;
    void FillHeaderData(std::int64_t CompressedSize, std::int64_t UncompressedSize) override;
    void SetHeaderInfo(void* pHeader, const THeaderInfo& HeaderInfo) override;
    void WriteZeroByteZipHeader(TMStream32* TempStream) override;
    void doOnEnd() override;
    std::int32_t GetHeadSize() override { return static_cast<std::int32_t>(TCentral::kSize); }
    void PackFile(TMStream32* OutStream, std::int32_t Index, bool& Result,
                  TCompressHeaderObj* pHeaderObj) override;
    void Write64BitHdr(TMStream32* Stream, TCompressFileInfo* pCBFI, int HType) override;
    bool ReadHeader(TMStream32* Stream, std::string& FileName, int HeadType) override;
    void ArcToList(TMStream32* Stream, TCompressHeaderObj* pHeaderObj) override;
    void CommentObjDone(bool Save) override;
    bool CommentsChanged() override;
    std::int32_t GetLocalHeaderSize() override { return static_cast<std::int32_t>(TLocal::kSize); }
    void CommentObjInit() override;
    bool doCleanUp(TMStream32* ArcFile, TMStream32* TempFile, TCompressHeaderObj* pHeaderObj) override;
    std::uint8_t* GetHeadPtr() override { return fHeadBuf; }
    void GetHeaderInfo(const void* pHeader, TCompressFileInfo* pCBFI, THeaderInfo& HeaderInfo) override;
    std::int64_t GetTotalRecordSize(TMStream32* ArcFile, TMStream32* TempFile, const void* pHeader) override;
    void SetFileComment(std::int32_t Index, const std::string& Comment, std::int32_t CommentLen) override;

    // The first and next header of the old archive (HeadType 1: central, 0: local).
    bool GetFirst(std::string& FileName, TMStream32* Stream, TCompressHeaderObj* pHeaderObj, int& HeadType);
    bool GetNext(std::string& FileName, TMStream32* Stream, int HeadType);
    bool WriteCentralDirectory(TMStream32* Infile, TMStream32* Outfile, TCompressHeaderObj* pHeaderObj);
    // One record of the central directory as WriteCentralDirectory writes it (plain, before
    // any header encryption); false for an entry the directory leaves out. Infile is the old
    // archive a kept entry's extra fields are read from. The disk spanner and the splitter
    // take their records from here.
    struct TCentralRecord {
        TCentral Central;
        std::string Name;
        std::string Extra;
        std::string Comment;
    };
    bool MakeCentralRecord(TMStream32* Infile, TCompressHeaderObj* pHeaderObj, std::int32_t Index,
                           TCentralRecord& Out);
    // Raised by WriteCentralDirectory for each record it is about to write: the last change a
    // caller that rewrote entries makes to their records (the header editor's new times in the
    // extra fields). It changes bytes in place: the record's lengths stay.
    std::function<void(TObject* Sender, std::int32_t Index, TCentralRecord& Record)> OnCentralRecord;
    // The stored name bytes of a name in the engine's form, and whether they need the UTF-8 flag.
    std::string EncodeName(const std::string& Name, bool& Utf8Flag) const;

    // --- comment editing ------------------------------------------------------------
    // Lists the archive for comment editing; answers the number of entries (0 when the
    // archive is not a ZIP type or cannot be opened: 25235).
    std::int32_t CommentObjCount();
    // The name, the comment length and the comment of entry Index (empty outside the list).
    void GetFileComment(std::int32_t Index, std::string& FileName, std::int32_t& CommentLen,
                        std::string& Comment);
    void GetFileComment(std::int32_t, const std::string&) override {}

    // The worst count of bytes an entry of Size bytes may take in the archive, whatever
    // method and cipher write it.
    static std::int64_t WorstPackedSize(std::int64_t Size, bool Compressed, TEncryptionMethod Method);

protected:
    // Where a kept entry's bytes are: its local header and the size of its record in the old
    // archive (local header, name, extra fields, data and data descriptor).
    struct TKeptRecord {
        TLocal Local;
        unsigned char Raw[TLocal::kSize] = {};
        std::int64_t DataSize = 0;
        std::int32_t DescriptorSize = 0;
    };
    // ArcFile is at the local header; the sizes come from HeadInfo (the central directory's).
    // ArcFile is left after the 30 header bytes. False when no local header is there.
    bool ReadKeptRecord(TMStream32* ArcFile, std::uint32_t Crc, TKeptRecord& out);
    // The engine's form of a stored name: the Unicode path field's name when the last fields
    // read held one, else the bytes as UTF-8 (flag) or in the archive's code page; '/'
    // separators.
    std::string DecodedName(const std::string& Bytes, std::uint16_t BitFlag);
    // Puts the old archive's bytes before its first local header at the start of the
    // temporary archive.
    void KeepStub(TMStream32* Stream, TCompressHeaderObj* pHeaderObj);
    void StoreLocal();
    // The end of a run whose target lies on a floppy disk: the set is written onto disks
    // from the temporary archive; on failure no file counts as compressed.
    bool SpanOntoDisks(TMStream32* ArcFile, TMStream32* TempFile, TCompressHeaderObj* pHeaderObj);

    TMainCommentStream fMainComment;
    std::unique_ptr<TCompressHeaderObj> HeadObj;
    std::string fCurrentNameBytes;
    bool fEntryZip64 = false;
    bool fEntryTooLarge = false;
    bool fCurrentEncrypted = false;
    bool fWalkIncomplete = false;
    bool fOnOtherDisk = false;
    std::int64_t fCurrentExtraPos = 0;
    std::int64_t fCurrentExtraEnd = 0;
    bool fCommentsChanged = false;
    std::int64_t fCentralDirStart = 0;
    // The old archive's directory, as GetFirst placed it (its records are walked from there).
    TZipDirectory fDirectory;
    std::uint8_t fHeadBuf[TCentral::kSize] = {};
    std::vector<std::uint8_t> fEntryBytes;
    // While WriteCentralDirectory runs: the read-ahead over the old archive it reads from.
    TReadAheadStream* fOldDirectory = nullptr;
    TMStream32* fOldDirectoryOf = nullptr;
};

class TZip : public TZipBase {};

class TJar : public TZip {
public:
    TJar();
    void SetArcType(TArcType value) override;
};

} // namespace kv
