// The ZIP record unit: extra-field iterator, 64-bit value resolution and the central cursor.
#include "engine/nbkZipRecord.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/nbkBytes.h"

namespace kv {
namespace {

using Bytes = std::vector<unsigned char>;

void Add16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
}
void Add32(Bytes& b, std::uint32_t v) {
    Add16(b, static_cast<std::uint16_t>(v));
    Add16(b, static_cast<std::uint16_t>(v >> 16));
}
void Add64(Bytes& b, std::uint64_t v) {
    Add32(b, static_cast<std::uint32_t>(v));
    Add32(b, static_cast<std::uint32_t>(v >> 32));
}
Bytes Field(std::uint16_t id, const Bytes& body) {
    Bytes b;
    Add16(b, id);
    Add16(b, static_cast<std::uint16_t>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(ZipExtraFieldIterator, StopsAtTheBytesPresent) {
    struct Row {
        const char* what;
        Bytes area;
        std::vector<std::uint16_t> ids;
        std::size_t rest;
    };
    const Bytes two = Cat({Field(kZipExtraAes, Bytes(7, 1)), Field(kZipExtraZip64, Bytes(8, 2))});
    Bytes cutBody = Field(kZipExtraStrong, Bytes(8, 3));
    cutBody.resize(cutBody.size() - 1);
    const Row rows[] = {
        {"empty", {}, {}, 0},
        {"two whole fields", two, {kZipExtraAes, kZipExtraZip64}, two.size()},
        {"a head cut short", Cat({two, Bytes{0x01, 0x00, 0x08}}), {kZipExtraAes, kZipExtraZip64}, two.size()},
        {"a body cut short", Cat({Field(kZipExtraAes, {}), cutBody}), {kZipExtraAes}, 4},
        {"a size far past the end", Cat({Bytes{0x01, 0x00, 0xFF, 0xFF}, Bytes(16, 0)}), {}, 0},
    };
    for (const Row& r : rows) {
        TZipExtraFieldIterator it(r.area.data(), r.area.size());
        TZipExtraField f;
        std::vector<std::uint16_t> ids;
        while (it.Next(f)) {
            ASSERT_LE(f.At + 4 + f.Size, r.area.size()) << r.what;
            EXPECT_EQ(f.Data, r.area.data() + f.At + 4) << r.what;
            ids.push_back(f.Id);
        }
        EXPECT_EQ(ids, r.ids) << r.what;
        EXPECT_EQ(it.Rest(), r.rest) << r.what;
        EXPECT_EQ(it.Cut(), r.rest < r.area.size()) << r.what;
    }
}

TEST(ZipCentralValues, ZipSixtyFourAndHighWords) {
    struct Row {
        const char* what;
        std::uint32_t unpacked, packed, offset;
        std::uint16_t disk;
        Bytes extra;
        std::int64_t wantUnpacked, wantPacked, wantOffset;
        std::uint32_t wantDisk;
        bool complete;
    };
    Bytes all;
    Add64(all, 0x100000001ull);
    Add64(all, 0x200000002ull);
    Add64(all, 0x300000003ull);
    Add32(all, 7);
    Bytes offsetOnly;
    Add64(offsetOnly, 0x500000000ull);
    Bytes high;
    Add16(high, 1);
    Add16(high, 2);
    Add16(high, 3);
    Add16(high, 0);
    const std::uint32_t M = kZipMarker32;
    const Row rows[] = {
        {"plain values", 10, 5, 100, 0, {}, 10, 5, 100, 0, true},
        {"every value marked", M, M, M, kZipMarker16, Field(kZipExtraZip64, all), 0x100000001ll,
         0x200000002ll, 0x300000003ll, 7, true},
        {"only the offset marked: its value comes first", 10, 5, M, 0, Field(kZipExtraZip64, offsetOnly), 10,
         5, 0x500000000ll, 0, true},
        {"a marked value missing", M, M, 0, 0, Field(kZipExtraZip64, offsetOnly), 0x500000000ll, 0, 0, 0,
         false},
        {"marked without a Zip64 field stays as stored", M, 5, 0, 0, {}, M, 5, 0, 0, true},
        {"high words extend unmarked values", 10, 5, 100, 0, Field(kZipExtraHighWords, high),
         10 + (std::int64_t{2} << 32), 5 + (std::int64_t{1} << 32), 100 + (std::int64_t{3} << 32), 0, true},
        {"a short high-word field is ignored", 10, 5, 100, 0, Field(kZipExtraHighWords, Bytes(4, 9)), 10, 5,
         100, 0, true},
        {"a cut field is not read", M, 5, 0, 0, Bytes{0x01, 0x00, 0x08, 0x00, 1, 2}, M, 5, 0, 0, true},
    };
    for (const Row& r : rows) {
        TCentral c;
        c.ZC.UnpackedSize = r.unpacked;
        c.ZC.PackedSize = r.packed;
        c.RelativeOffsetOfLocalHeader = r.offset;
        c.DiskNumberStart = r.disk;
        const TZipWideValues v = ZipCentralValues(c, r.extra.data(), r.extra.size());
        EXPECT_EQ(v.UnpackedSize, r.wantUnpacked) << r.what;
        EXPECT_EQ(v.PackedSize, r.wantPacked) << r.what;
        EXPECT_EQ(v.Offset, r.wantOffset) << r.what;
        EXPECT_EQ(v.Disk, r.wantDisk) << r.what;
        EXPECT_EQ(v.Complete, r.complete) << r.what;
    }
}

// A central record with its name, extra area and comment.
Bytes Central(const std::string& name, const Bytes& extra, const std::string& comment, std::uint32_t offset,
              std::uint32_t sig = kCentralSig) {
    TCentral c;
    c.SignAtr = sig;
    c.ZC.FileNameLen = static_cast<std::uint16_t>(name.size());
    c.ZC.ExtraFieldLen = static_cast<std::uint16_t>(extra.size());
    c.CommentLen = static_cast<std::uint16_t>(comment.size());
    c.ZC.PackedSize = 3;
    c.ZC.UnpackedSize = 4;
    c.RelativeOffsetOfLocalHeader = offset;
    Bytes b(TCentral::kSize);
    c.Write(b.data());
    b.insert(b.end(), name.begin(), name.end());
    b.insert(b.end(), extra.begin(), extra.end());
    b.insert(b.end(), comment.begin(), comment.end());
    return b;
}

std::uint32_t M() {
    return kZipMarker32;
}

TZipByteSource Over(const Bytes& data) {
    return [&data](std::int64_t at, std::int64_t count) -> const unsigned char* {
        if (at < 0 || count < 0 || at + count > static_cast<std::int64_t>(data.size())) return nullptr;
        return data.data() + at;
    };
}

TEST(ZipCentralCursor, WalksRecordsAndStopsAtTheirEnd) {
    Bytes offset64;
    Add64(offset64, 0x123456789ll);
    Bytes end(TEnd::kSize);
    TEnd e;
    e.Write(end.data());
    const Bytes dir = Cat(
        {Central("a.txt", {}, "note", 0), Central("dir/b", Field(kZipExtraZip64, offset64), "", M()), end});
    TZipCentralCursor cursor(Over(dir), 0, static_cast<std::int64_t>(dir.size()));
    TZipCentralEntry entry;
    ASSERT_EQ(cursor.Next(entry), TZipCentralCursor::csEntry);
    EXPECT_EQ(entry.Name, "a.txt");
    EXPECT_EQ(entry.At, 0);
    EXPECT_EQ(entry.Next, static_cast<std::int64_t>(TCentral::kSize + 5 + 4));
    EXPECT_FALSE(entry.CommentCut);
    ASSERT_EQ(cursor.Next(entry), TZipCentralCursor::csEntry);
    EXPECT_EQ(entry.Name, "dir/b");
    EXPECT_EQ(entry.ExtraLen, 12u);
    EXPECT_EQ(entry.ExtraAt, entry.At + static_cast<std::int64_t>(TCentral::kSize) + 5);
    EXPECT_EQ(entry.Values.Offset, 0x123456789ll);
    EXPECT_EQ(cursor.Next(entry), TZipCentralCursor::csEnd); // the end record's signature
}

TEST(ZipCentralCursor, CutRecords) {
    struct Row {
        const char* what;
        Bytes data;
        std::int64_t limit; // the data's size as the cursor is told
        TZipCentralCursor::TStep first;
        bool commentCut;
    };
    const Bytes rec = Central("name", Field(kZipExtraAes, Bytes(7, 0)), "comment", 0);
    const auto size = static_cast<std::int64_t>(rec.size());
    const Row rows[] = {
        {"whole", rec, size, TZipCentralCursor::csEntry, false},
        {"comment cut", rec, size - 3, TZipCentralCursor::csEntry, true},
        {"extra cut", rec, size - 7 - 2, TZipCentralCursor::csTruncated, false},
        {"head cut", rec, 40, TZipCentralCursor::csEnd, false},
        {"another signature", Central("n", {}, "", 0, kLocalSig), size, TZipCentralCursor::csEnd, false},
    };
    for (const Row& r : rows) {
        TZipCentralCursor cursor(Over(r.data), 0, r.limit);
        TZipCentralEntry entry;
        EXPECT_EQ(cursor.Next(entry), r.first) << r.what;
        if (r.first == TZipCentralCursor::csEntry) {
            EXPECT_EQ(entry.CommentCut, r.commentCut) << r.what;
            EXPECT_LE(cursor.Position(), r.limit) << r.what;
        }
    }
}

TEST(ZipCentralCursor, EncryptedFormsGoThroughTheHooks) {
    // A stand-in form: signature with 'L' in byte 1, name bytes XOR 0x20.
    Bytes rec = Central("ABC", {}, "", 0);
    rec[1] = 'L';
    for (std::size_t i = TCentral::kSize; i < rec.size(); ++i)
        rec[i] ^= 0x20;
    TZipHeaderForms forms;
    int heads = 0;
    forms.Verify = [](std::uint32_t sig, THeaderType kind, bool& encrypted) {
        encrypted = ((sig >> 8) & 0xFF) == 'L';
        return kind == htCentral && (sig == kCentralSig || encrypted);
    };
    forms.DecodeHead = [&heads](unsigned char* head, std::size_t len, THeaderType) {
        ++heads;
        EXPECT_EQ(len, TCentral::kSize);
        head[1] = 'K';
    };
    forms.DecodeName = [](char* name, std::size_t len) {
        for (std::size_t i = 0; i < len; ++i)
            name[i] ^= 0x20;
    };
    TZipCentralCursor cursor(Over(rec), 0, static_cast<std::int64_t>(rec.size()), forms);
    TZipCentralEntry entry;
    ASSERT_EQ(cursor.Next(entry), TZipCentralCursor::csEntry);
    EXPECT_TRUE(entry.Encrypted);
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(entry.Header.SignAtr, kCentralSig);
    EXPECT_EQ(entry.Name, "ABC");
}

} // namespace
} // namespace kv
