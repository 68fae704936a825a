/*
 * Adds the length of a prepended program to the offsets in a ZIP's central records and end record,
 * in place. A reading callback hides the program, so the directory code works in archive
 * positions, and the program's size is added back wherever the file itself is touched. Changed
 * records collect in memory during the walk, and writing starts only once the whole directory has
 * passed its checks.
 */
#include "formats/zip/nbkZipSfx.h"

#include "formats/zip/nbkZipDirectory.h"

#include <vector>

namespace kv {

namespace {

constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;

// A record to write back: where it stands in the file and its bytes.
struct TMovedRecord {
    // Counted from the start of the file, program included.
    std::int64_t At = 0;
    std::vector<unsigned char> Bytes;
};

} // namespace

bool ZipSlideOffsets(TMStream32& File, std::int64_t StubSize, const TZipHeaderForms& Forms,
                     const TZipHeadEncoder& Encode) {
    const std::int64_t size = File.GetSize();
    if (StubSize < 0 || size <= StubSize) return false;
    // The archive as its own offsets count it: the bytes behind the program.
    const std::int64_t archiveSize = size - StubSize;
    std::vector<unsigned char> chunk;
    // Every call refills the one shared buffer, so a returned pointer holds only until the next
    // read.
    const TZipByteSource archive = [&](std::int64_t pos, std::int64_t count) -> const unsigned char* {
        if (pos < 0 || count < 0 || pos > archiveSize - count) return nullptr;
        chunk.resize(static_cast<std::size_t>(count));
        File.SetPosition(pos + StubSize);
        return File.Read(chunk.data(), count) == count ? chunk.data() : nullptr;
    };
    const TZipDirectory place = ZipLocateDirectory(archive, archiveSize, Forms);
    // Demanding equality stops offsets being moved twice: a directory found at 500 but recorded at
    // 1500 is refused.
    if (!place.Found() || place.Ends.Wide64() || place.Start != place.Ends.DirOffset64()) return false;

    auto encoded = [&Encode](unsigned char* p, std::size_t n, bool encrypted, THeaderType kind) {
        if (encrypted && Encode) Encode(p, n, kind);
    };
    std::vector<TMovedRecord> moved;
    TZipDirectoryReader reader(archive, place, Forms);
    TZipCentralEntry entry;
    TZipCentralCursor::TStep step;
    while ((step = reader.Next(entry)) == TZipCentralCursor::csEntry) {
        if (entry.CommentCut) return false;
        TCentral head = entry.Header;
        // Summed in 64 bits so that an overflow shows: 0xFFFFFF00 + 0x200 gives 0x100000100, which
        // is refused instead of wrapping to 0x100.
        const std::uint64_t local = std::uint64_t{head.RelativeOffsetOfLocalHeader} + StubSize;
        if (local > kMax32) return false;
        head.RelativeOffsetOfLocalHeader = static_cast<std::uint32_t>(local);
        // Only the fixed-size part is replaced; the name and other variable fields behind it stay
        // untouched.
        TMovedRecord r{entry.At + StubSize, std::vector<unsigned char>(TCentral::kSize)};
        head.Write(r.Bytes.data());
        // Enciphering must follow Write, since it works on the serialized bytes.
        encoded(r.Bytes.data(), r.Bytes.size(), entry.Encrypted, htCentral);
        moved.push_back(std::move(r));
    }
    // The directory ends at the end record, with every entry it announces.
    if (step != TZipCentralCursor::csEnd || !reader.Whole()) return false;

    TEnd end = place.Ends.End;
    const std::uint64_t dirStart = std::uint64_t{end.CentralDirOffset} + StubSize;
    if (dirStart > kMax32) return false;
    end.CentralDirOffset = static_cast<std::uint32_t>(dirStart);
    TMovedRecord e{place.Ends.EndAt + StubSize, std::vector<unsigned char>(TEnd::kSize)};
    end.Write(e.Bytes.data());
    encoded(e.Bytes.data(), e.Bytes.size(), place.Ends.Encrypted, htEnding);
    moved.push_back(std::move(e));

    for (const TMovedRecord& r : moved) {
        const auto len = static_cast<std::int64_t>(r.Bytes.size());
        File.SetPosition(r.At);
        if (File.Write(r.Bytes.data(), len) != len) return false;
    }
    return true;
}

} // namespace kv
