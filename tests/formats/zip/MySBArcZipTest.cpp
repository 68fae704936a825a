// The processing-unit chain and the ZIP directory entry.
#include "formats/zip/MySBArcZip.h"

#include "engine/nbkZipRecordIds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace kv {
namespace {

// A unit that hands every block on unchanged.
class TPassUnit : public TElZipProcessingUnit {
public:
    // Index travels on untouched next to the original pointer, so a receiver must read from Buffer
    // + Index for Size bytes, as the event lambda below does.
    void ProcessBlock(const std::uint8_t* Buffer, std::int32_t Index, std::int32_t Size) override {
        DoOutputData(Buffer, Index, Size);
    }
};

// Turns a throw into a comparable number. 0 means that f returned normally, and an exception that
// is not an EElZipError passes through and fails the calling test.
int ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const EElZipError& e) {
        return e.ErrorCode();
    }
    return 0;
}

TEST(ProcessingUnits, OutputRoutesByPrecedence) {
    const std::uint8_t data[] = {1, 2, 3, 4, 5};
    // No route: output dropped, still counted.
    TPassUnit lone;
    lone.InitializeProcessing();
    // Index 1 with size 3 covers the bytes 2, 3, 4. The expected count is therefore 3, the size,
    // and not 4, the end position.
    lone.ProcessBlock(data, 1, 3);
    EXPECT_EQ(lone.WrittenData(), 3u);
    lone.FinalizeProcessing();
    EXPECT_FALSE(lone.ProcessingInProgress());
    EXPECT_EQ(lone.CRC32(), 0u);

    // Next unit and stream both set: the next unit only.
    ByteArray viaEvent;
    TPassUnit last;
    // The lambda keeps a reference to viaEvent, which is declared before the unit and so outlives
    // it.
    last.SetOutputEvent([&viaEvent](TObject*, const std::uint8_t* b, std::int32_t i, std::int32_t n) {
        viaEvent.insert(viaEvent.end(), b + i, b + i + n);
    });
    TElMemoryStream stream;
    TPassUnit first;
    first.SetOutputProcessingUnit(&last);
    first.SetOutputStream(&stream);
    // Both units of the chain are started by hand, the receiving one first, so that it is ready
    // when the first block arrives.
    last.InitializeProcessing();
    first.InitializeProcessing();
    first.ProcessBlock(data, 0, 5);
    EXPECT_EQ(viaEvent, ByteArray(data, data + 5));
    // The empty stream proves the precedence: had the output gone to both targets, the five bytes
    // would be here as well.
    EXPECT_TRUE(stream.Data().empty());

    // Stream before event.
    TPassUnit toStream;
    toStream.SetOutputStream(&stream);
    // The event is a tripwire: a single call to it records a failure.
    toStream.SetOutputEvent([](TObject*, const std::uint8_t*, std::int32_t, std::int32_t) { ADD_FAILURE(); });
    toStream.InitializeProcessing();
    toStream.ProcessBlock(data, 2, 2);
    // Index 2 with size 2 picks out 3 and 4. The exact comparison also relies on the shared stream
    // still being empty after the chain above.
    EXPECT_EQ(stream.Data(), ByteArray({3, 4}));
}

TEST(ZipDirectoryEntry, WinZipEncryptionAndKeySize) {
    TElZipArchiveDirectoryEntry e;
    EXPECT_EQ(e.VersionToExtract(), 10);
    EXPECT_EQ(e.VersionMadeBy(), 20);
    e.SetCompressionMethod(8);
    EXPECT_EQ(e.WinZipAesKeySize(), 0);
    e.SetWinZipAesKeySize(256); // ignored while off
    EXPECT_EQ(e.WinZipAesKeySize(), 0);
    e.SetWinZipEncryption(true);
    // While encryption is on, both headers carry the marker method 99, and the real method 8 moves
    // out of them but is still what CompressionMethod() returns.
    EXPECT_EQ(e.LocalFileHeader().CompressionMethod, 99);
    EXPECT_EQ(e.CentralFileHeader().CompressionMethod, 99);
    EXPECT_EQ(e.CompressionMethod(), 8);
    // Switching encryption on starts at 128. The 256 asked for earlier was dropped, not
    // remembered.
    EXPECT_EQ(e.WinZipAesKeySize(), 128);
    e.SetWinZipAesKeySize(192);
    EXPECT_EQ(e.WinZipAesKeySize(), 192);
    // The field stores a strength code, not a bit count: 2 stands for 192 bits.
    EXPECT_EQ(e.LocalFileHeader().Extensions().GetWinZipAesInfo()->KeyStrength, 2);
    // Only the central copy is changed here while the local one still holds 2, so the 0 that
    // follows shows that the getter reads the central header. A strength of 0 gives size 0 rather
    // than an error.
    e.CentralFileHeader().Extensions().GetWinZipAesInfo()->KeyStrength = 0;
    EXPECT_EQ(e.WinZipAesKeySize(), 0);
    try {
        e.SetWinZipAesKeySize(512);
        ADD_FAILURE();
    } catch (const EElZipFatalError& x) {
        EXPECT_EQ(x.ErrorCode(), SInvalidPropertyValue);
    }
    EXPECT_EQ(ErrorOf([&] { e.SetWinZipEncryptionVersion(3); }), SInvalidPropertyValue);
    // Switching off has to undo both halves: the real method returns to the header, and the AES
    // field leaves the local and the central list.
    e.SetWinZipEncryption(false);
    EXPECT_EQ(e.LocalFileHeader().CompressionMethod, 8);
    EXPECT_EQ(e.LocalFileHeader().Extensions().GetWinZipAesInfo(), nullptr);
    EXPECT_EQ(e.CentralFileHeader().Extensions().GetWinZipAesInfo(), nullptr);
}

TEST(ZipDirectoryEntry, SizesBeyond32BitsGoToZip64) {
    TElZipArchiveDirectoryEntry e;
    // 0xFFFFFFFE is the largest size that the 32-bit field can hold itself, because 0xFFFFFFFF is
    // reserved as the marker for "look in the Zip64 field". That is why the next value up already
    // needs the field although it fits in 32 bits.
    e.SetCompressedSize(0xFFFFFFFE);
    EXPECT_EQ(e.LocalFileHeader().Extensions().GetZip64Info(), nullptr);
    EXPECT_EQ(e.CompressedSize(), 0xFFFFFFFEu);
    e.SetCompressedSize(0xFFFFFFFF);
    EXPECT_EQ(e.LocalFileHeader().CompressedSize, 0xFFFFFFFFu);
    EXPECT_EQ(e.CentralFileHeader().CompressedSize, 0xFFFFFFFFu);
    ASSERT_NE(e.LocalFileHeader().Extensions().GetZip64Info(), nullptr);
    ASSERT_NE(e.CentralFileHeader().Extensions().GetZip64Info(), nullptr);
    e.SetCompressedSize(0x200000000ull);
    EXPECT_EQ(e.CompressedSize(), 0x200000000ull);
    // 12 would fit the plain header field, yet the local Zip64 body is expected to count both
    // sizes, 8 + 8 = 16 bytes, since one of them is marked.
    e.SetFileSize(12);
    EXPECT_EQ(e.FileSize(), 12u);
    // The local form sees both sizes in its Zip64 field.
    EXPECT_EQ(e.LocalFileHeader().Extensions().GetZip64Info()->GetBodySize(), 16u);
    // The version is raised by this explicit call; 45 is the ZIP version number that goes with
    // Zip64.
    e.AdjustVersionToExtract();
    EXPECT_EQ(e.VersionToExtract(), 45);
}

TEST(ZipDirectoryEntry, OffsetAndDiskBeyondTheirFieldsGoToZip64) {
    TElZipArchiveDirectoryEntry e;
    // Both values lie one below their markers, 0xFFFFFFFF for the 32-bit offset and 0xFFFF for the
    // 16-bit disk number, so no Zip64 field may appear yet.
    e.SetLocalHeaderOffset(0xFFFFFFFE);
    e.SetDiskNumberStart(0xFFFE);
    EXPECT_EQ(e.CentralFileHeader().Extensions().GetZip64Info(), nullptr);
    EXPECT_EQ(e.LocalHeaderOffset(), 0xFFFFFFFEu);
    EXPECT_EQ(e.DiskNumberStart(), 0xFFFEu);

    e.SetLocalHeaderOffset(0x300000007ull);
    e.SetDiskNumberStart(0x10001);
    EXPECT_EQ(e.CentralFileHeader().LocalHeaderOffset, kZipMarker32);
    EXPECT_EQ(e.CentralFileHeader().DiskNumberStart, kZipMarker16);
    ASSERT_NE(e.CentralFileHeader().Extensions().GetZip64Info(), nullptr);
    // 12 bytes are 8 for the offset and 4 for the disk number. The two sizes take no room because
    // their header fields are not marked.
    EXPECT_EQ(e.CentralFileHeader().Extensions().GetZip64Info()->GetBodySize(), 12u);
    EXPECT_EQ(e.LocalHeaderOffset(), 0x300000007ull);
    EXPECT_EQ(e.DiskNumberStart(), 0x10001u);
    // The sizes are not marked, so they are read from the header, not the field.
    EXPECT_EQ(e.CompressedSize(), 0u);

    // Small values again: the header holds them, the field follows along.
    e.SetLocalHeaderOffset(40);
    e.SetDiskNumberStart(2);
    EXPECT_EQ(e.LocalHeaderOffset(), 40u);
    EXPECT_EQ(e.DiskNumberStart(), 2u);
    // The field made for the large values is not removed when they shrink; it is kept in step
    // instead.
    EXPECT_EQ(e.CentralFileHeader().Extensions().GetZip64Info()->RelativeHeaderOffset, 40u);

    // A marked value without a Zip64 field stays as stored.
    TElZipArchiveDirectoryEntry bare;
    bare.CentralFileHeader().LocalHeaderOffset = kZipMarker32;
    bare.CentralFileHeader().DiskNumberStart = kZipMarker16;
    EXPECT_EQ(bare.LocalHeaderOffset(), kZipMarker32);
    EXPECT_EQ(bare.DiskNumberStart(), kZipMarker16);
}

TEST(ZipDirectoryEntry, DosTimesAreClampedBothWays) {
    TElZipDosFileAttributes a;
    // Year 2000, month 0, day 0, 25:61:62 -> January 1st, 23:59:59.
    a.RawLastMod = (20u << 25) | (0u << 21) | (0u << 16) | (25u << 11) | (61u << 5) | 31u;
    const double t = a.ModTime();
    const double jan1 = 36526; // 2000-01-01 as a day count from 1899-12-30
    // The tolerance is in days: 1e-9 is under a tenth of a millisecond, so a result that is off by
    // one second (about 1.2e-5) fails.
    EXPECT_NEAR(t, jan1 + (23 * 3600 + 59 * 60 + 59) / 86400.0, 1e-9);

    // Seven bits reach from 1980 to 2107. An earlier year must end up as 0 and a later one as 127
    // instead of wrapping round.
    a.SetModTime(27395.5); // 1975-01-01 12:00
    EXPECT_EQ(a.RawLastMod >> 25, 0u);
    a.SetModTime(109575.25); // 2200-01-01 06:00
    EXPECT_EQ(a.RawLastMod >> 25, 127u);
    a.SetModTime(jan1 + (13 * 3600 + 14 * 60 + 16) / 86400.0);
    EXPECT_EQ(a.RawLastModDate(), (20u << 9) | (1u << 5) | 1u);
    // Seconds are stored in steps of two, so 16 becomes 8. The date is the upper half of
    // RawLastMod and the time the lower half.
    EXPECT_EQ(a.RawLastModTime(), (13u << 11) | (14u << 5) | 8u);
}

TEST(ZipDirectoryEntry, NamesAndHeaderData) {
    TElZipArchiveDirectoryEntry root;
    root.SetIsDirectory(true);
    root.SetFileName("top\\");
    EXPECT_EQ(root.FullPath(), "top/");
    auto child = std::make_unique<TElZipArchiveDirectoryEntry>();
    // Ownership moves into root on the next line, so this raw pointer is the handle for the rest
    // of the test and is valid only while root keeps the entry.
    TElZipArchiveDirectoryEntry* c = child.get();
    root.AddEntry(std::move(child));
    c->SetFileName("\xD0\xB4\xD0\xB0.txt");
    EXPECT_EQ(c->FullPath(), "top/\xD0\xB4\xD0\xB0.txt");
    // The two path forms differ in the separator: FullPath() joins with a slash, as ZIP names
    // need, and Path() with a backslash.
    EXPECT_EQ(c->Path(), "top\\\xD0\xB4\xD0\xB0.txt");
    EXPECT_EQ(root.EntryWithName("\xD0\xB4\xD0\xB0.txt"), c);
    EXPECT_EQ(root.EntryWithName("DA.txt"), nullptr);
    c->Attributes().RawLastMod = 0x5A2B6C3D;
    // Attributes and name reach the headers through this call: 0x5A2B6C3D is split into date
    // 0x5A2B and time 0x6C3D, and the full path, not the bare name, becomes FileName.
    c->UpdateInternalFileData();
    EXPECT_EQ(c->LocalFileHeader().LastModFileDate, 0x5A2B);
    EXPECT_EQ(c->CentralFileHeader().LastModFileTime, 0x6C3D);
    EXPECT_EQ(std::string(c->CentralFileHeader().FileName.begin(), c->CentralFileHeader().FileName.end()),
              c->FullPath());
    EXPECT_TRUE(c->CentralFileHeader().GeneralBitFlag & ZIP_GENERAL_FLAG_UTF8_FILENAMES);
    c->SetCompressionMethod(8);
    c->SetCompressionLevel(9);
    EXPECT_EQ(c->CompressionLevel(), 9);
    c->SetCompressionLevel(1);
    EXPECT_EQ(c->CompressionLevel(), 1);
    // A fresh entry reports 10; this one reports 20 without a call to AdjustVersionToExtract().
    EXPECT_EQ(c->VersionToExtract(), 20);
}

TEST(ZipDirectoryEntry, TreeByPath) {
    TElZipArchiveDirectoryEntry root;
    root.SetIsDirectory(true);
    // Both separators split the path, and the missing directories a and a/b are created on the way
    // to the file.
    auto* file = root.AddEntry("a/b\\c.txt");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->FullPath(), "a/b/c.txt");
    EXPECT_EQ(root.EntryWithPath("a/b")->FullPath(), "a/b/");
    EXPECT_EQ(root.AddEntry("a/b/c.txt"), file);
    // AddEntry() returns an entry that is already there, while AddNewEntry() adds another under
    // the same name, hence the count of 2 below.
    EXPECT_NE(root.AddNewEntry("a/b/c.txt"), file);
    EXPECT_EQ(root.EntryWithPath("a/b")->EntriesCount(), 2);
    EXPECT_EQ(root.AddEntry("a/b/c.txt/d"), nullptr); // a file holds no entries
    // The trailing slash is what makes the new entry a directory.
    EXPECT_TRUE(root.AddEntry("a/e/")->GetIsDirectory());
    // Removing a directory takes its contents along, so the pointer in file must not be used from
    // here on.
    EXPECT_TRUE(root.RemoveEntry("a/b"));
    EXPECT_EQ(root.EntryWithPath("a/b/c.txt"), nullptr);
    EXPECT_FALSE(root.RemoveEntry("a/b"));
    root.Clear();
    EXPECT_EQ(root.EntriesCount(), 0);
}

} // namespace
} // namespace kv
