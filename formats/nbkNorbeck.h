// TNorbeck: the universal lister. It reads the directory of an archive of one of the engine's
// own types and reports every entry through OnRead (with OnReadBegin and OnReadEnd around it),
// without extracting anything; the per-entry values (FileName, Date, CRC, sizes, attributes,
// method) hold the entry being reported. FilesInArchive, GetFileInfo and the GetFile.. queries
// run the same walk with silent handlers.
//
// The walk: Setup prepares the start position (fFilePos) and the size of the format's fixed
// record (fRecordSize); then each step reads fRecordSize bytes at fFilePos into ABuffer and
// hands them to doProcRecord, which validates the record, reads the entry name, reports the
// entry (through doReadProc, i.e. doRead) and sets fFilePos to the next record, or to
// fOffsetEnd, which ends the walk. A record size of 0 ends it too.
//
// How a format adds its walker:
//   1. In the format's own unit, derive a class from INorbeckWalker and implement Setup (the
//      start position and record size), doProcRecord (one step) and FillEntry (the per-entry
//      values doRead reports). Read every field through the little-endian helpers from
//      L.ABuffer (never past fRecordSize bytes) and check each count, length and size against
//      the bytes there: a violation is L.BadHeader() (25114), then stop (L.Stop()) or skip.
//   2. Declare a maker in the unit's header (std::unique_ptr<INorbeckWalker> MakeXxxNorbeckWalker(),
//      INorbeckWalker forward-declared) and set it as MakeWalker of the format's row in
//      formats/nbkFormatTable.cpp (a row of its own when the format has none yet: ListerRow there
//      makes one that only the lister uses).
//   Walker helpers on TNorbeck: ReadAt / ReadNullTerminated (bounded reads), DecodeName,
//   Selected, doReadFile (OnReadFile), Report (count, totals, doRead), BadHeader, Stop,
//   EnterVolume (a next volume; refuses one already read). The walk itself refuses a step that
//   does not move forward, so a walker need not guard against loops within one file.
// Nothing else changes: TNorbeck finds the walker through the row of the recognised type.
#pragma once

#include "engine/nbkBase.h"
#include "formats/nbkFormatEntry.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace kv {

class TNorbeck;
class TDiskSpannObj;

using TOnTotals = std::function<void(TObject* Sender, std::int64_t UnpackSize, std::int64_t PackSize,
                                     std::int32_t Ratio, std::int32_t NumFiles)>;
using TOnReadFile = std::function<void(TObject* Sender, const std::string& FileName)>;

// One format's part of the lister's walk.
class INorbeckWalker {
public:
    virtual ~INorbeckWalker() = default;
    // The start of the walk: fFilePos, fRecordSize and fOffsetEnd (already the archive's length);
    // a single-entry format may report its entry here and leave fRecordSize at 0.
    virtual void Setup(TNorbeck& L) = 0;
    // One step over the fRecordSize bytes just read into ABuffer at fOffsetStart.
    virtual void doProcRecord(TNorbeck& L) = 0;
    // Fills the lister's per-entry values for the entry being reported and answers the Offset
    // OnRead gets (normally the position of the entry's header).
    virtual std::int64_t FillEntry(TNorbeck& L) = 0;
};

class TCustomNorbeck : public TZipCommon {
public:
    TCustomNorbeck() { TranslateOemChar = true; }
    TOnTotals OnTotals;
};

class TNorbeck : public TCustomNorbeck {
public:
    static constexpr std::size_t kBufferSize = 65540;
    static constexpr std::size_t kCommentSize = 32768;

    TNorbeck();
    ~TNorbeck() override;

    // --- properties ---------------------------------------------------------------------
    // FileName is a plain assignment here: the lister reports stored names, it writes nothing.
    void SetFilename(const std::string& name) override { fFileName = name; }
    const std::vector<std::string>& ArchiveExts() const { return fArchiveExts; }
    void SetArchiveExts(const std::vector<std::string>&) {}
    TOnReadFile OnReadFile;

    // --- operations ---------------------------------------------------------------------
    // Lists ArchiveFile; false when a walk already runs, on a missing file (25192), without
    // OnRead (25277) or when an exception ended the walk.
    bool Activate();
    // Lists the archive in an open stream (its type is recognised anew). A RAR archive is
    // copied to a private temporary file first, which is deleted after the walk.
    bool Activate(TMStream32& Instream);
    // Lists a copy of a library stream, read from its start.
    bool Activate(std::istream& Source);
    // Fills Ts with the names of the selected entries; cleared when the listing fails.
    void FilesInArchive(std::vector<std::string>* Ts);
    // Lists with FileSpec replaced by FileName; true when a matching entry was found (the
    // per-entry values then hold the last one).
    bool GetFileInfo(const std::string& FileName);
    // GetFileInfo, then that value; on failure 0xFFFFFFFF, -1 and the default date.
    std::uint32_t GetFileCrc(const std::string& FileName);
    std::int64_t GetFilePackedSize(const std::string& FileName);
    std::int64_t GetFileUnpackedSize(const std::string& FileName);
    TDateTime GetFileDate(const std::string& FileName);
    // Activate with do-nothing handlers for the six listing events.
    bool doQueryInfo();

    void IncTotals(std::int64_t Unpacked, std::int64_t Packed);
    void DecTotals(std::int64_t Unpacked, std::int64_t Packed);

    // --- the walkers' side ----------------------------------------------------------------
    // Reports the current entry: per-entry values by the format, then doEvents.
    void doRead();
    void doEvents(std::int32_t Filenum, std::int64_t Offset);
    // Count += 1, totals += the sizes, then doReadProc (the entry is "reported").
    void Report(std::int64_t Unpacked, std::int64_t Packed);
    // Whether FileName is selected by FileSpec and ExcludeSpec (name-only rule).
    bool Selected(const std::string& Name);
    // OnReadFile, when assigned.
    void doReadFile();
    // An entry was reported by a path of its own (not doEvents).
    void NoteReported() { fQueryHit = true; }
    // 25114 "Bad file header" through OnError (no exception).
    void BadHeader();
    // fFilePos := fOffsetEnd.
    void Stop() { fFilePos = fOffsetEnd; }
    // Reads Count bytes at Pos into Out (resized to what was read); answers the bytes read.
    std::int64_t ReadAt(std::int64_t Pos, std::int64_t Count, std::string& Out);
    // The text up to the first NUL of at most Max bytes at Pos; Pos moves past the NUL (or by
    // the bytes read when there was none). False when nothing could be read.
    bool ReadNullTerminated(std::int64_t& Pos, std::int64_t Max, std::string& Out);
    // The entry comment at the stream's position (Len bytes, 2500 when 0), kept in FileComment.
    void GetComment(std::int64_t Len);
    // An 8-bit name to FileName (name decoding), kept in UTF8Name as read.
    void DecodeName(const std::string& Stored, TUnicodeFilenames uf);
    void DecodeName(const std::string& Stored) { DecodeName(Stored, fUnicodeFilenames); }
    // The archive file's date as a date-time value, and its attributes (normal 0x80 as 0).
    TDateTime ArchiveFileDate() const;
    std::uint32_t ArchiveFileAttr() const;
    // Counts a volume change (a next cabinet or volume opened): the walk then accepts a
    // position that does not move forward. False, with 25114 reported, when Name was read
    // before in this walk (a set that returns to itself).
    bool EnterVolume(const std::string& Name);

    // --- walk state (read and written by the walkers) ----------------------------------
    std::vector<std::uint8_t> ABuffer = std::vector<std::uint8_t>(kBufferSize);
    std::uint32_t fRecordSize = 0;
    std::uint16_t RecSize = 0;
    std::int64_t fFilePos = 0;
    std::int64_t fOffsetEnd = 0;
    std::int32_t FileIndex = 0;
    std::string ArcDir;
    bool IsArjMultiVolume = false;
    std::int64_t VolPackedSize = 0;
    std::int64_t VolUnpackedSize = 0;
    bool EncryptedHeader = false;
    bool Waiting = false;
    std::unique_ptr<TMStream32> inStream;
    std::function<void()> doReadProc;
    // The current entry's comment while Activate runs (at most kCommentSize - 1 bytes).
    std::string FileComment;
    TStringList* zFilesList = nullptr;
    std::unique_ptr<TDiskSpannObj> DiskSpannObj;
    std::unique_ptr<TMainCommentStream> ArchiveComment;
    // The walker of the archive being listed (null: the type has none, nothing is reported).
    std::unique_ptr<INorbeckWalker> Walker;
    // The volumes read in this walk (the archive first).
    std::vector<std::string> VisitedVolumes;
    std::int32_t VolumeChanges = 0;

protected:
    // Steps 4 to 7 of a walk over the open inStream (ArcType and the start as recognised):
    // events, Setup, the record loop, the end events; false when an exception ended it.
    bool RunWalk();

private:
    void Setup();
    void EndWalk();

    std::vector<std::string> fArchiveExts;
    // Set by a walk: whether an entry was reported (GetFileInfo's answer).
    bool fQueryHit = false;
};

// Holds the do-nothing handlers doQueryInfo installs.
class TNorbeck_Event_Handlers {
public:
    void ArcOnRead(TObject*, std::int64_t, std::int32_t) {}
    void ArcOnTotals(TObject*, std::int64_t, std::int64_t, std::int32_t, std::int32_t) {}
    void ArcOnReadBegin(TObject*) {}
    void ArcOnReadEnd(TObject*) {}
    void ArcOnActivate(TObject*) {}
    void ArcOnDeactivate(TObject*) {}
};

// The entries the lister's walk of Archive reports, as the format table's List column gives
// them; false when the walk fails.
bool ListWithNorbeck(const std::string& Archive, std::vector<TFormatEntry>& Entries);

} // namespace kv
