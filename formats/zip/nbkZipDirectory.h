// The central directory of a ZIP archive: where it lies and its records one by one.
//
// Every part that reads a ZIP directory comes through here: the reader (extraction and the
// listing), the writer when it updates an archive, the splitter, the header editor and the
// self-extractor's offset rewrite. The record layouts and the cursor that reads one record
// are the record unit's (engine/nbkZipRecord.h); this unit decides where the directory stands
// and whether the end records can be believed, once for all of them.
//
//   [stub] [local records + data ...] [central records] [Zip64 end] [locator] [end] [comment]
//          ^ offsets count from here  ^ Start            ^ End (the first end record)
//
// A directory is refused (zdDamaged) when
// - its Zip64 locator leads to no Zip64 end record while the end record marks a field as held
//   there (a locator pointing outside the file, for one): no value can be trusted;
// - no central record stands where the end records put it, neither at the recorded offset nor
//   right in front of the end records (an offset past the end of the file, for one);
// - it announces more entries than the bytes between its start and the end records can hold
//   (46 bytes each at the least).
// Values are 64-bit throughout; every sum is checked before it is used.
#pragma once

#include "engine/nbkZipRecord.h"

#include <cstdint>

namespace kv {

struct TZipDirectory {
    enum TState : std::uint8_t {
        zdNone,    // no end record
        zdFound,   // Start, End and Shift hold
        zdDamaged, // the end records lead to no directory that can be read (Fault says why;
                   // refused for its count, Start, End and Shift still say where it stands)
    };
    TState State = zdNone;
    TZipEndInfo Ends;
    std::int64_t Start = -1; // the first central record
    std::int64_t End = -1;   // where the records must end: at the end records
    // Bytes in front of the archive that its stored offsets do not count (a program put in
    // front without the offsets moved): Start less the recorded offset, 0 when none.
    std::int64_t Shift = 0;
    std::uint64_t Count = 0; // the entries the end records announce
    const char* Fault = "";  // what refused it: "Zip64", "offset" or "count"
    bool Found() const { return State == zdFound; }
};

// The directory of the Size bytes of data Source reads, from end records already read.
TZipDirectory ZipLocateDirectory(const TZipEndInfo& Ends, const TZipByteSource& Source, std::int64_t Size,
                                 const TZipHeaderForms& Forms);
// The same, with the end records searched for in the last Window bytes.
TZipDirectory ZipLocateDirectory(const TZipByteSource& Source, std::int64_t Size,
                                 const TZipHeaderForms& Forms, std::int64_t Window = kZipEndWindow);
// A directory whose place is known already (a volume set's, whose end records lie on another
// volume than its records): records from Start up to End, Count announced, nothing checked.
TZipDirectory ZipDirectoryAt(std::int64_t Start, std::int64_t End, std::uint64_t Count);

// Walks the records of a found directory. A record whose name, fields or comment would run
// past End is cut (csTruncated, or CommentCut on the entry); the walk ends at the first place
// that holds no central record (csEnd). A directory that was not found yields nothing.
class TZipDirectoryReader {
public:
    TZipDirectoryReader(TZipByteSource Source, const TZipDirectory& Directory, TZipHeaderForms Forms = {});
    TZipCentralCursor::TStep Next(TZipCentralEntry& Entry);
    // Where the next record would begin.
    std::int64_t Position() const { return fCursor.Position(); }
    // The records read so far.
    std::uint64_t Records() const { return fRecords; }
    // Whether the walk so far ended exactly at the end records after every record announced.
    bool Whole() const { return fEnded && fCursor.Position() == fEnd && fRecords >= fCount; }

private:
    TZipCentralCursor fCursor;
    std::int64_t fEnd;
    std::uint64_t fCount;
    std::uint64_t fRecords = 0;
    bool fEnded = false;
};

} // namespace kv
