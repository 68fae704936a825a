#include "formats/zip/nbkZipDirectory.h"

#include "engine/nbkBytes.h"

namespace kv {

namespace {

constexpr auto kCentralLen = static_cast<std::int64_t>(TCentral::kSize);

// Whether a central record's signature (in one of the forms) stands at At with the record's
// whole head in front of End.
bool CentralAt(const TZipByteSource& Source, std::int64_t At, std::int64_t End,
               const TZipHeaderForms& Forms) {
    if (At < 0 || At > End - kCentralLen) return false;
    const unsigned char* p = Source(At, 4);
    if (!p) return false;
    const std::uint32_t sig = GetLE32(p);
    bool encrypted = false;
    return Forms.Verify ? Forms.Verify(sig, htCentral, encrypted) : sig == kCentralSig;
}

} // namespace

TZipDirectory ZipLocateDirectory(const TZipEndInfo& Ends, const TZipByteSource& Source, std::int64_t Size,
                                 const TZipHeaderForms& Forms) {
    TZipDirectory d;
    d.Ends = Ends;
    if (Ends.EndAt < 0 || Ends.EndAt >= Size) return d;
    auto refuse = [&d](const char* why) {
        d.State = TZipDirectory::zdDamaged;
        d.Fault = why;
        d.Start = d.End = -1;
        d.Shift = 0;
        return d;
    };
    // A marked field whose Zip64 record cannot be found: no value of the end records holds.
    if (Ends.State == TZipEndInfo::zeDamaged64) return refuse("Zip64");
    // The directory begins on another volume: nothing of it is in this data.
    if (Ends.ThisDisk != Ends.DirDisk) return refuse("volume");
    d.Count = Ends.TotalEntries;
    d.End = Ends.DirEnd;

    // The first record: at the recorded offset, else where the directory's size puts it, right
    // in front of the end records (an archive behind a program whose offsets do not count
    // it). A recorded offset behind that place is no such shift: the records are taken where
    // the size puts them, the offsets as they are.
    const std::int64_t recorded = Ends.DirOffset64();
    const std::int64_t fromEnd = Ends.DirSize <= static_cast<std::uint64_t>(d.End)
                                     ? d.End - static_cast<std::int64_t>(Ends.DirSize)
                                     : -1;
    if (CentralAt(Source, recorded, d.End, Forms)) {
        d.Start = recorded;
    } else if (CentralAt(Source, fromEnd, d.End, Forms)) {
        d.Start = fromEnd;
        const std::int64_t shift = fromEnd - recorded;
        d.Shift = shift >= 0 && shift <= 0xFFFFFFFF ? shift : 0;
    } else if (d.Count == 0 && (recorded == d.End || fromEnd == d.End)) {
        d.Start = d.End; // an archive without entries
    } else {
        return refuse("offset");
    }
    // Each record takes 46 bytes at the least. Refused for its count, the directory still says
    // where it stands (Start, End and Shift are kept).
    if (d.Count > static_cast<std::uint64_t>(d.End - d.Start) / TCentral::kSize) {
        d.State = TZipDirectory::zdDamaged;
        d.Fault = "count";
        return d;
    }
    d.State = TZipDirectory::zdFound;
    return d;
}

TZipDirectory ZipLocateDirectory(const TZipByteSource& Source, std::int64_t Size,
                                 const TZipHeaderForms& Forms, std::int64_t Window) {
    return ZipLocateDirectory(ZipFindEndRecords(Source, Size, Forms, Window), Source, Size, Forms);
}

TZipDirectory ZipDirectoryAt(std::int64_t Start, std::int64_t End, std::uint64_t Count) {
    TZipDirectory d;
    d.State = TZipDirectory::zdFound;
    d.Start = Start;
    d.End = End;
    d.Count = Count;
    return d;
}

TZipDirectoryReader::TZipDirectoryReader(TZipByteSource Source, const TZipDirectory& Directory,
                                         TZipHeaderForms Forms)
    : fCursor(std::move(Source), Directory.Found() ? Directory.Start : 0,
              Directory.Found() ? Directory.End : -1, std::move(Forms)),
      fEnd(Directory.Found() ? Directory.End : -1), fCount(Directory.Found() ? Directory.Count : 0) {}

TZipCentralCursor::TStep TZipDirectoryReader::Next(TZipCentralEntry& Entry) {
    if (fEnded) return TZipCentralCursor::csEnd;
    const TZipCentralCursor::TStep step = fCursor.Next(Entry);
    if (step == TZipCentralCursor::csEntry) ++fRecords;
    if (step == TZipCentralCursor::csEnd) fEnded = true;
    return step;
}

} // namespace kv
