// The ZIP record unit: extra-field iterator, 64-bit value resolution, the central cursor, local
// records, data descriptors and the end-record locator.
#include "engine/nbkZipRecord.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/nbkBytes.h"
#include "formats/nbkArchiveEditor.h"
#include "formats/zip/nbkArchiveSplitter.h"
#include "formats/zip/nbkUnZIP.h"
#include "formats/zip/nbkZip.h"
#include "tests/support/TestSupport.h"

#include <filesystem>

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

TEST(ZipExtraFieldIterator, ThirtyTwoBitSizes) {
    auto wide = [](std::uint16_t id, const Bytes& body) {
        Bytes b;
        Add16(b, id);
        Add32(b, static_cast<std::uint32_t>(body.size()));
        b.insert(b.end(), body.begin(), body.end());
        return b;
    };
    const Bytes two = Cat({wide(kZipExtraAes, Bytes(7, 1)), wide(kZipExtraUnix2, Bytes(70000, 2))});
    struct Row {
        const char* what;
        Bytes area;
        std::vector<std::uint32_t> sizes;
    };
    const Row rows[] = {
        {"two whole fields", two, {7, 70000}},
        {"a head cut short", Cat({two, Bytes{0x01, 0x00, 0x08, 0x00, 0x00}}), {7, 70000}},
        {"a size past the end", Cat({wide(kZipExtraAes, {}), Bytes{1, 0, 0, 0, 1, 0, 9}}), {0}},
        {"a 16-bit head read as a wide one", Field(kZipExtraAes, Bytes(7, 1)), {}},
    };
    for (const Row& r : rows) {
        TZipExtraFieldIterator it(r.area.data(), r.area.size(), true);
        TZipExtraField f;
        std::vector<std::uint32_t> sizes;
        while (it.Next(f)) {
            EXPECT_EQ(f.Head, r.area.data() + f.At) << r.what;
            EXPECT_EQ(f.Data, f.Head + 6) << r.what;
            sizes.push_back(f.Size);
        }
        EXPECT_EQ(sizes, r.sizes) << r.what;
    }
}

// A new modification time lands in the timestamp field only when the field holds one, and
// in the old Unix field behind its access time; other fields and a field cut short stay.
TEST(ZipExtraFields, ModificationTimesAndFieldsLeftOut) {
    auto stamp = [](std::uint8_t flags, std::initializer_list<std::uint32_t> times) {
        Bytes b{flags};
        for (std::uint32_t t : times)
            Add32(b, t);
        return Field(kZipExtraTimestamp, b);
    };
    Bytes unix1;
    Add32(unix1, 11);
    Add32(unix1, 22);
    struct Row {
        const char* what;
        Bytes area, want;
    };
    const Row rows[] = {
        {"timestamp with mtime and atime", stamp(3, {1, 2}), stamp(3, {777, 2})},
        {"timestamp without mtime", stamp(2, {2}), stamp(2, {2})},
        {"old Unix field", Field(kZipExtraUnix1, unix1),
         [&] {
             Bytes w;
             Add32(w, 11);
             Add32(w, 777);
             return Field(kZipExtraUnix1, w);
         }()},
        {"other fields stay", Cat({Field(kZipExtraUnix2, Bytes(4, 9)), stamp(1, {1})}),
         Cat({Field(kZipExtraUnix2, Bytes(4, 9)), stamp(1, {777})})},
        {"a cut field stays", Cat({stamp(1, {1}), Bytes{0x55, 0x54, 9, 0, 1, 5}}),
         Cat({stamp(1, {777}), Bytes{0x55, 0x54, 9, 0, 1, 5}})},
    };
    for (const Row& r : rows) {
        Bytes area = r.area;
        ZipSetExtraMTime(area.data(), area.size(), 777);
        EXPECT_EQ(area, r.want) << r.what;
    }
    const Bytes three = Cat({Field(kZipExtraUnicodePath, Bytes(5, 1)), stamp(1, {1}),
                             Field(kZipExtraUnicodePath, Bytes(2, 2)), Bytes{1, 2, 3}});
    const std::string kept = ZipExtraWithout(three.data(), three.size(), {kZipExtraUnicodePath});
    const Bytes want = stamp(1, {1});
    EXPECT_EQ(Bytes(kept.begin(), kept.end()), want);
}

TEST(ZipFieldCursor, ReadsInOrderAndCutsForGoodAtTheEnd) {
    const Bytes body{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B};
    TZipFieldCursor c(body.data(), body.size());
    EXPECT_EQ(c.U8(), 0x01);
    EXPECT_EQ(c.U16(), 0x0302);
    EXPECT_EQ(c.UN(3), 0x060504u);
    EXPECT_EQ(c.Bytes(2), (Bytes{0x07, 0x08}));
    EXPECT_FALSE(c.Cut());
    EXPECT_EQ(c.Left(), 3u);
    // Four bytes asked of three: nothing is taken, and no later read succeeds.
    EXPECT_EQ(c.U32(), 0u);
    EXPECT_TRUE(c.Cut());
    EXPECT_EQ(c.Left(), 3u);
    EXPECT_EQ(c.U8(), 0u);
    EXPECT_TRUE(c.Bytes(1).empty());

    // Every kind of read with just its bytes and with one byte fewer (need 0: never whole).
    struct Row {
        const char* what;
        std::size_t need;
        std::function<void(TZipFieldCursor&)> read;
    };
    const Row rows[] = {
        {"U8", 1, [](TZipFieldCursor& r) { r.U8(); }},
        {"U16", 2, [](TZipFieldCursor& r) { r.U16(); }},
        {"U32", 4, [](TZipFieldCursor& r) { r.U32(); }},
        {"U64", 8, [](TZipFieldCursor& r) { r.U64(); }},
        {"UN", 5, [](TZipFieldCursor& r) { r.UN(5); }},
        {"UN wider than 8", 0, [](TZipFieldCursor& r) { r.UN(9); }},
        {"Bytes", 6, [](TZipFieldCursor& r) { r.Bytes(6); }},
        {"Sub", 3, [](TZipFieldCursor& r) { r.Sub(3); }},
    };
    for (const Row& r : rows) {
        if (r.need) {
            TZipFieldCursor whole(body.data(), r.need);
            r.read(whole);
            EXPECT_FALSE(whole.Cut()) << r.what;
            EXPECT_EQ(whole.Left(), 0u) << r.what;
        }
        const std::size_t len = r.need ? r.need - 1 : body.size();
        TZipFieldCursor cut(body.data(), len);
        r.read(cut);
        EXPECT_TRUE(cut.Cut()) << r.what;
        EXPECT_EQ(cut.Left(), len) << r.what;
    }

    // A part of the body read on its own; its cut does not reach the outer cursor.
    TZipFieldCursor outer(body.data(), body.size());
    outer.U8();
    TZipFieldCursor part = outer.Sub(4);
    EXPECT_EQ(outer.U8(), 0x06);
    EXPECT_EQ(part.U32(), 0x05040302u);
    EXPECT_EQ(part.U8(), 0u);
    EXPECT_TRUE(part.Cut());
    EXPECT_FALSE(outer.Cut());
    TZipFieldCursor tooLong = outer.Sub(100);
    EXPECT_TRUE(tooLong.Cut());
    EXPECT_TRUE(outer.Cut());

    // An empty body (a vector's data may be null) reads nothing and is not cut by reading nothing.
    TZipFieldCursor empty(nullptr, 0);
    EXPECT_TRUE(empty.Bytes(0).empty());
    EXPECT_FALSE(empty.Sub(0).Cut());
    EXPECT_FALSE(empty.Cut());
}

TEST(ZipRecords, TheBodyBehindTheSignatureReadsAsTheWholeRecord) {
    // Every field a different value, so that a field read from the wrong place shows.
    Bytes rec(TCentral::kSize);
    for (std::size_t i = 0; i < rec.size(); ++i)
        rec[i] = static_cast<unsigned char>(i * 7 + 1);
    TCentral whole, body;
    whole.Read(rec.data());
    body.ReadBody(rec.data() + 4);
    Bytes a(TCentral::kSize), b(TCentral::kSize);
    body.SignAtr = whole.SignAtr;
    whole.Write(a.data());
    body.Write(b.data());
    EXPECT_EQ(a, rec);
    EXPECT_EQ(b, rec);
    EXPECT_EQ(body.TailLen(), std::size_t{GetLE16(&rec[28])} + GetLE16(&rec[30]) + GetLE16(&rec[32]));

    TLocal local, localBody;
    local.Read(rec.data());
    localBody.ReadBody(rec.data() + 4);
    localBody.SignAtr = local.SignAtr;
    Bytes c(TLocal::kSize), d(TLocal::kSize);
    local.Write(c.data());
    localBody.Write(d.data());
    EXPECT_EQ(c, Bytes(rec.begin(), rec.begin() + TLocal::kSize));
    EXPECT_EQ(d, c);
    EXPECT_EQ(localBody.TailLen(), std::size_t{GetLE16(&rec[26])} + GetLE16(&rec[28]));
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
    Bytes disk;
    Add32(disk, 0x10009);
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
        {"the offset marked but the field too short", 10, 5, M, 0, Field(kZipExtraZip64, Bytes(4, 9)), 10, 5,
         0, 0, false},
        {"only the disk marked: the disk comes first", 10, 5, 100, kZipMarker16, Field(kZipExtraZip64, disk),
         10, 5, 100, 0x10009, true},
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

TEST(ZipZip64Layout, BothSizesWhenEitherIsMarked) {
    const std::uint32_t M = kZipMarker32;
    struct Row {
        std::uint32_t unpacked, packed, offset;
        std::uint16_t disk;
        bool sizes, hasOffset, hasDisk;
        std::uint32_t body;
    } rows[] = {
        {10, 5, 100, 0, false, false, false, 0},           {M, 5, 100, 0, true, false, false, 16},
        {10, M, 100, 0, true, false, false, 16},           {10, 5, M, 0, false, true, false, 8},
        {10, 5, 100, kZipMarker16, false, false, true, 4}, {M, M, M, kZipMarker16, true, true, true, 28},
    };
    for (const Row& r : rows) {
        const TZip64Layout l = ZipZip64Layout(r.unpacked, r.packed, r.offset, r.disk);
        EXPECT_EQ(l.Sizes, r.sizes) << r.body;
        EXPECT_EQ(l.Offset, r.hasOffset) << r.body;
        EXPECT_EQ(l.Disk, r.hasDisk) << r.body;
        EXPECT_EQ(l.BodySize(), r.body);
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

// A local record with its name and extra area, followed by Data.
Bytes Local(const std::string& name, const Bytes& extra, const Bytes& data = {},
            std::uint32_t sig = kLocalSig) {
    TLocal l;
    l.SignAtr = sig;
    l.ZC.FileNameLen = static_cast<std::uint16_t>(name.size());
    l.ZC.ExtraFieldLen = static_cast<std::uint16_t>(extra.size());
    l.ZC.PackedSize = static_cast<std::uint32_t>(data.size());
    Bytes b(TLocal::kSize);
    l.Write(b.data());
    b.insert(b.end(), name.begin(), name.end());
    b.insert(b.end(), extra.begin(), extra.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

TEST(ZipReadLocal, ReadsTheRecordWithinItsData) {
    const Bytes front(7, 0x55);
    const Bytes rec = Local("dir/a.txt", Field(kZipExtraAes, Bytes(7, 1)), Bytes(5, 'x'));
    const Bytes data = Cat({front, rec});
    const auto at = static_cast<std::int64_t>(front.size());
    const auto size = static_cast<std::int64_t>(data.size());
    const std::int64_t dataAt = at + 30 + 9 + 11;
    struct Row {
        const char* what;
        std::int64_t at, end;
        bool headOnly;
        TZipLocalStep step;
    };
    const Row rows[] = {
        {"whole", at, size, false, lsEntry},
        {"head only", at, size, true, lsEntry},
        {"ending where the data begins", at, dataAt, false, lsEntry},
        {"fields cut", at, dataAt - 1, false, lsTruncated},
        {"fields cut, head only", at, dataAt - 1, true, lsTruncated},
        {"head cut", at, at + 29, false, lsNone},
        {"no signature there", at + 1, size, false, lsNone},
        {"before the data", -1, size, false, lsNone},
        {"past the data", size, size, false, lsNone},
    };
    for (const Row& r : rows) {
        TZipLocalEntry l;
        EXPECT_EQ(ZipReadLocal(Over(data), r.at, r.end, {}, l, r.headOnly), r.step) << r.what;
        if (r.step == lsNone) continue;
        EXPECT_EQ(l.At, at) << r.what;
        EXPECT_EQ(l.Sig, kLocalSig) << r.what;
        EXPECT_EQ(l.ExtraAt, at + 30 + 9) << r.what;
        EXPECT_EQ(l.DataAt, dataAt) << r.what;
        EXPECT_EQ(l.HeadLen(), 50) << r.what;
        const bool body = r.step == lsEntry && !r.headOnly;
        EXPECT_EQ(l.Name, body ? "dir/a.txt" : "") << r.what;
        EXPECT_EQ(l.ExtraLen, body ? 11u : 0u) << r.what;
        if (body) {
            EXPECT_EQ(l.Extra, data.data() + l.ExtraAt) << r.what;
            EXPECT_EQ(GetLE16(l.Extra), kZipExtraAes) << r.what;
        }
    }
}

TEST(ZipReadLocal, EncryptedFormsGoThroughTheHooks) {
    Bytes rec = Local("ABC", {});
    rec[1] = 'L';
    for (std::size_t i = TLocal::kSize; i < rec.size(); ++i)
        rec[i] ^= 0x20;
    TZipHeaderForms forms;
    int heads = 0;
    forms.Verify = [](std::uint32_t sig, THeaderType kind, bool& encrypted) {
        encrypted = ((sig >> 8) & 0xFF) == 'L';
        return kind == htLocal && (sig == kLocalSig || encrypted);
    };
    forms.DecodeHead = [&heads](unsigned char* head, std::size_t len, THeaderType kind) {
        ++heads;
        EXPECT_EQ(len, TLocal::kSize);
        EXPECT_EQ(kind, htLocal);
        head[1] = 'K';
    };
    forms.DecodeName = [](char* name, std::size_t len) {
        for (std::size_t i = 0; i < len; ++i)
            name[i] ^= 0x20;
    };
    TZipLocalEntry l;
    ASSERT_EQ(ZipReadLocal(Over(rec), 0, static_cast<std::int64_t>(rec.size()), forms, l), lsEntry);
    EXPECT_TRUE(l.Encrypted);
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(l.Sig, GetLE32(rec.data())); // as stored
    EXPECT_EQ(l.Header.SignAtr, kLocalSig);
    EXPECT_EQ(l.Name, "ABC");
    // Without hooks only the plain signature counts.
    EXPECT_EQ(ZipReadLocal(Over(rec), 0, static_cast<std::int64_t>(rec.size()), {}, l), lsNone);
    // The signature search knows the forms too.
    const Bytes block = Cat({Bytes{'P', 'K', 1}, rec});
    EXPECT_EQ(ZipFindLocalSig(block.data(), static_cast<std::int64_t>(block.size()), forms), 3);
    EXPECT_EQ(ZipFindLocalSig(block.data(), static_cast<std::int64_t>(block.size()), {}), -1);
    EXPECT_EQ(ZipFindLocalSig(block.data(), 6, forms), -1); // the signature's last byte is not there
}

TEST(ZipLocalValues, ZipSixtyFourAndHighWords) {
    struct Row {
        const char* what;
        std::uint32_t unpacked, packed;
        Bytes extra;
        std::int64_t wantUnpacked, wantPacked;
        bool zip64;
    };
    Bytes both;
    Add64(both, 0x100000001ull);
    Bytes packedOnly = both;
    Add64(both, 0x200000002ull);
    Bytes high;
    Add16(high, 1); // packed
    Add16(high, 2); // unpacked
    const std::uint32_t M = kZipMarker32;
    const Row rows[] = {
        {"plain", 10, 5, {}, 10, 5, false},
        {"both marked: unpacked first", M, M, Field(kZipExtraZip64, both), 0x100000001ll, 0x200000002ll,
         true},
        {"only packed marked: its value comes first", 10, M, Field(kZipExtraZip64, packedOnly), 10,
         0x100000001ll, true},
        {"a marked value missing reads 0", M, M, Field(kZipExtraZip64, packedOnly), 0x100000001ll, 0, true},
        {"a Zip64 field with unmarked values", 10, 5, Field(kZipExtraZip64, both), 10, 5, true},
        {"high words extend", 10, 5, Field(kZipExtraHighWords, high), 10 + (std::int64_t{2} << 32),
         5 + (std::int64_t{1} << 32), false},
    };
    for (const Row& r : rows) {
        Tzc zc;
        zc.UnpackedSize = r.unpacked;
        zc.PackedSize = r.packed;
        const TZipLocalValues v = ZipLocalValues(zc, r.extra.data(), r.extra.size());
        EXPECT_EQ(v.UnpackedSize, r.wantUnpacked) << r.what;
        EXPECT_EQ(v.PackedSize, r.wantPacked) << r.what;
        EXPECT_EQ(v.Zip64Field, r.zip64) << r.what;
    }
}

// The field reader's rule for a local record's Zip64 field: sizes of 0 (a data descriptor
// follows) may or may not have a value there, marked ones must.
TEST(ZipLocalZip64Field, ZeroSizesMayAndMarkedSizesMustHaveTheirValue) {
    struct Row {
        const char* what;
        std::uint32_t unpacked, packed;
        Bytes data;
        bool ok, hasUnpacked;
        std::uint64_t wantUnpacked;
        bool hasPacked;
        std::uint64_t wantPacked;
    };
    Bytes one, two;
    Add64(one, 0x100000001ull);
    two = one;
    Add64(two, 0x200000002ull);
    Bytes zeroThenValue;
    Add64(zeroThenValue, 0);
    Add64(zeroThenValue, 0x300000003ull);
    const std::uint32_t M = kZipMarker32;
    const Row rows[] = {
        {"both marked", M, M, two, true, true, 0x100000001ull, true, 0x200000002ull},
        {"marked unpacked, field empty", M, M, {}, false, false, 0, false, 0},
        {"marked packed missing", M, M, one, false, true, 0x100000001ull, false, 0},
        {"descriptor sizes, no value", 0, 0, {}, true, false, 0, false, 0},
        {"descriptor sizes with values", 0, 16, two, true, true, 0x100000001ull, true, 0x200000002ull},
        {"a value of 0 keeps the header's", 0, 16, zeroThenValue, true, false, 0, true, 0x300000003ull},
        {"unmarked sizes read nothing", 10, 5, two, true, false, 0, false, 0},
    };
    for (const Row& r : rows) {
        Tzc zc;
        zc.UnpackedSize = r.unpacked;
        zc.PackedSize = r.packed;
        const TZipLocalZip64 z = ZipLocalZip64Field(zc, r.data.data(), r.data.size());
        EXPECT_EQ(z.Ok, r.ok) << r.what;
        EXPECT_EQ(z.HasUnpacked, r.hasUnpacked) << r.what;
        if (r.hasUnpacked) {
            EXPECT_EQ(z.Unpacked, r.wantUnpacked) << r.what;
        }
        EXPECT_EQ(z.HasPacked, r.hasPacked) << r.what;
        if (r.hasPacked) {
            EXPECT_EQ(z.Packed, r.wantPacked) << r.what;
        }
    }
}

TEST(ZipDescriptorSize, TheFormThatAgreesWithTheEntry) {
    // A descriptor for CRC 0xC0DE, 300 packed, 700 unpacked, in each form, followed by the
    // next record.
    auto descriptor = [](bool sig, bool wide) {
        Bytes d;
        if (sig) Add32(d, kDataDescriptorSig);
        Add32(d, 0xC0DE);
        if (wide) {
            Add64(d, 300);
            Add64(d, 700);
        } else {
            Add32(d, 300);
            Add32(d, 700);
        }
        Add32(d, kLocalSig);
        Add32(d, 0x14);
        d.resize(std::min<std::size_t>(d.size(), 24));
        return d;
    };
    struct Row {
        const char* what;
        Bytes d;
        bool zip64;
        std::int64_t got; // bytes present (-1: all)
        std::int64_t want;
    };
    const Row rows[] = {
        {"signed, 32-bit", descriptor(true, false), false, -1, 16},
        {"unsigned, 32-bit", descriptor(false, false), false, -1, 12},
        {"signed, 64-bit", descriptor(true, true), true, -1, 24},
        {"unsigned, 64-bit", descriptor(false, true), true, -1, 20},
        {"64-bit where the header has no Zip64 field", descriptor(true, true), false, -1, 24},
        {"32-bit where the header has a Zip64 field", descriptor(true, false), true, -1, 16},
        {"nothing agrees: the usual form", Bytes(24, 0), false, -1, 12},
        {"nothing agrees, Zip64: the usual form", Bytes(24, 0), true, -1, 20},
        {"the file ends inside it", descriptor(true, false), false, 10, 10},
        {"the file ends at the data", Bytes{}, false, 0, 0},
    };
    for (const Row& r : rows) {
        const std::int64_t got = r.got >= 0 ? r.got : static_cast<std::int64_t>(r.d.size());
        EXPECT_EQ(ZipDescriptorSize(r.d.data(), got, 0xC0DE, 300, 700, r.zip64), r.want) << r.what;
    }
}

TEST(ZipReadDescriptor, EveryForm) {
    struct Row {
        bool signed_, zip64;
        std::int64_t size;
    };
    for (const Row& r :
         {Row{false, false, 12}, Row{true, false, 16}, Row{false, true, 20}, Row{true, true, 24}}) {
        Bytes d;
        if (r.signed_) Add32(d, kDataDescriptorSig);
        Add32(d, 0xCAFEBABE);
        if (r.zip64) {
            Add64(d, 0x123456789ull);
            Add64(d, 0x2000000001ull);
        } else {
            Add32(d, 0x89ABCDEF);
            Add32(d, 0x01020304);
        }
        ASSERT_EQ(static_cast<std::int64_t>(d.size()), ZipDescriptorLen(r.signed_, r.zip64));
        const TZipDescriptor got = ZipReadDescriptor(d.data(), r.signed_, r.zip64);
        EXPECT_EQ(got.Crc, 0xCAFEBABEu);
        EXPECT_EQ(got.PackedSize, r.zip64 ? 0x123456789 : 0x89ABCDEF);
        EXPECT_EQ(got.UnpackedSize, r.zip64 ? 0x2000000001 : 0x01020304);
        EXPECT_EQ(got.Size, r.size);
    }
    // The bytes a search looks for stand as the record begins.
    Bytes sig;
    Add32(sig, kDataDescriptorSig);
    const auto bytes = ZipSigBytes(kDataDescriptorSig);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), sig.begin()));
    EXPECT_EQ(ZipSigBytes(kLocalSig), (std::array<std::uint8_t, 4>{'P', 'K', 3, 4}));
}

TEST(ZipScanDescriptor, TheDescriptorWhosePackedSizeIsItsDistance) {
    // Data of an entry begins 100 bytes before the block; a descriptor at 8 claims 108 bytes,
    // a signature at 2 claims a size that does not fit.
    auto block = [](bool wide) {
        Bytes b(2, 'x');
        Add32(b, kDataDescriptorSig);
        Add16(b, 0);
        Add32(b, kDataDescriptorSig);
        Add32(b, 0xC0DE);
        wide ? Add64(b, 108) : Add32(b, 108);
        wide ? Add64(b, 999) : Add32(b, 999);
        return b;
    };
    for (const bool wide : {false, true}) {
        const Bytes b = block(wide);
        const auto len = static_cast<std::int64_t>(b.size());
        TZipDescriptor d;
        ASSERT_EQ(ZipScanDescriptor(b.data(), len, len, 100, wide, d), 8) << wide;
        EXPECT_EQ(d.Crc, 0xC0DEu);
        EXPECT_EQ(d.PackedSize, 108);
        EXPECT_EQ(d.UnpackedSize, 999);
        EXPECT_EQ(d.Size, wide ? 24 : 16);
        EXPECT_EQ(ZipScanDescriptor(b.data(), 8, len, 100, wide, d), -1) << "not scanned that far";
        EXPECT_EQ(ZipScanDescriptor(b.data(), len, len - 1, 100, wide, d), -1) << "not whole";
        EXPECT_EQ(ZipScanDescriptor(b.data(), len, len, 99, wide, d), -1) << "another distance";
    }
}

// An end record with its comment.
Bytes End(std::uint32_t sig, const std::string& comment) {
    TEnd e;
    e.ZE.SignAtr = sig;
    e.ZE.TotalEntries = 1;
    e.CommentLen = static_cast<std::uint16_t>(comment.size());
    Bytes b(TEnd::kSize);
    e.Write(b.data());
    b.insert(b.end(), comment.begin(), comment.end());
    return b;
}

std::string Text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// The tail of an archive: Stub bytes, 10 bytes of entry data, a 30-byte directory holding 3
// entries, the Zip64 records when asked for, the end record and its comment. Offsets count
// from the archive's own start unless Shifted (a stub that the offsets count).
struct TTailShape {
    std::size_t Stub = 0;
    bool Shifted = false;
    bool Zip64 = false;  // a Zip64 end record and its locator
    bool Marked = false; // the end record's entries, size and offset hold the mark
    std::uint32_t Zip64Sig = kEnd64Sig;
    std::int64_t LocatorTo = -1; // where the locator points (-1: at the Zip64 record)
    std::string Comment{};
};

constexpr std::int64_t kDataLen = 10, kDirLen = 30;

Bytes Tail(const TTailShape& t) {
    const std::uint64_t base = t.Shifted ? t.Stub : 0;
    Bytes b(t.Stub + kDataLen + kDirLen, 'x');
    if (t.Zip64) {
        TWZip_END64 z;
        z.SignAtr = t.Zip64Sig;
        z.EntriesInCentralDirThisDisk = z.EntriesInCentralDirTotal = 3;
        z.SizeOfCentralDir = kDirLen;
        z.RelativeOffsetOfCentralHeader = base + kDataLen;
        TWZipLocator l;
        l.RelativeOffsetOfCentralHeader =
            t.LocatorTo >= 0 ? static_cast<std::uint64_t>(t.LocatorTo) : base + kDataLen + kDirLen;
        Bytes rec(TWZip_END64::kSize + TWZipLocator::kSize);
        z.Write(rec.data());
        l.Write(rec.data() + TWZip_END64::kSize);
        b.insert(b.end(), rec.begin(), rec.end());
    }
    TEnd e;
    e.ZE.EntriesOnDisk = e.ZE.TotalEntries = t.Marked ? kZipMarker16 : 3;
    e.ZE.SizeOfCentralDir = t.Marked ? kZipMarker32 : kDirLen;
    e.CentralDirOffset = t.Marked ? kZipMarker32 : static_cast<std::uint32_t>(base + kDataLen);
    e.CommentLen = static_cast<std::uint16_t>(t.Comment.size());
    Bytes rec(TEnd::kSize);
    e.Write(rec.data());
    b.insert(b.end(), rec.begin(), rec.end());
    b.insert(b.end(), t.Comment.begin(), t.Comment.end());
    return b;
}

TEST(ZipFindEndRecords, EndShapesAndTheValuesTheyResolveTo) {
    using S = TZipEndInfo::TState;
    const std::string fakeEnd = Text(End(kEndSig, ""));
    struct Row {
        const char* what;
        TTailShape shape;
        std::int64_t cut; // bytes cut off the end
        S state;
        std::int64_t endAt, locatorAt, zip64At;
        std::uint64_t entries, dirSize, dirOffset;
        std::int64_t dirEnd;
    };
    constexpr std::uint64_t kM32 = kZipMarker32;
    const Row rows[] = {
        {"no Zip64", {}, 0, S::zeFound, 40, -1, -1, 3, 30, 10, 40},
        {"Zip64 with marked fields",
         {.Zip64 = true, .Marked = true},
         0,
         S::zeFound,
         116,
         96,
         40,
         3,
         30,
         10,
         40},
        {"a locator with unmarked fields", {.Zip64 = true}, 0, S::zeFound, 116, 96, 40, 3, 30, 10, 40},
        // Exactly 65,535 entries hold the mark without being Zip64.
        {"marked fields without a locator",
         {.Marked = true},
         0,
         S::zeFound,
         40,
         -1,
         -1,
         0xFFFF,
         kM32,
         kM32,
         40},
        {"a locator pointing outside the file",
         {.Zip64 = true, .Marked = true, .LocatorTo = 1LL << 40},
         0,
         S::zeDamaged64,
         116,
         96,
         -1,
         0xFFFF,
         kM32,
         kM32,
         116},
        {"a locator pointing into the Zip64 record",
         {.Zip64 = true, .Marked = true, .LocatorTo = 41},
         0,
         S::zeDamaged64,
         116,
         96,
         -1,
         0xFFFF,
         kM32,
         kM32,
         116},
        {"a Zip64 record with a wrong signature",
         {.Zip64 = true, .Marked = true, .Zip64Sig = kEndSig},
         0,
         S::zeDamaged64,
         116,
         96,
         -1,
         0xFFFF,
         kM32,
         kM32,
         116},
        {"a bad Zip64 record and unmarked fields",
         {.Zip64 = true, .Zip64Sig = kEndSig},
         0,
         S::zeFound,
         116,
         96,
         -1,
         3,
         30,
         10,
         116},
        {"a stub the offsets do not count",
         {.Stub = 100, .Zip64 = true, .Marked = true},
         0,
         S::zeFound,
         216,
         196,
         140,
         3,
         30,
         10,
         140},
        {"a stub the offsets count",
         {.Stub = 100, .Shifted = true, .Zip64 = true, .Marked = true},
         0,
         S::zeFound,
         216,
         196,
         140,
         3,
         30,
         110,
         140},
        {"a stub, no Zip64", {.Stub = 100}, 0, S::zeFound, 140, -1, -1, 3, 30, 10, 140},
        {"a comment holding an end record", {.Comment = fakeEnd}, 0, S::zeFound, 40, -1, -1, 3, 30, 10, 40},
        {"a comment holding an end record, Zip64",
         {.Zip64 = true, .Marked = true, .Comment = "note " + fakeEnd},
         0,
         S::zeFound,
         116,
         96,
         40,
         3,
         30,
         10,
         40},
        {"cut inside the comment", {.Comment = "a longer note"}, 4, S::zeFound, 40, -1, -1, 3, 30, 10, 40},
        {"cut inside the end record", {}, 1, S::zeNone, -1, -1, -1, 0, 0, 0, -1},
    };
    for (const Row& r : rows) {
        Bytes b = Tail(r.shape);
        b.resize(b.size() - static_cast<std::size_t>(r.cut));
        const TZipEndInfo e = ZipFindEndRecords(Over(b), static_cast<std::int64_t>(b.size()), {});
        EXPECT_EQ(e.State, r.state) << r.what;
        EXPECT_EQ(e.EndAt, r.endAt) << r.what;
        EXPECT_EQ(e.LocatorAt, r.locatorAt) << r.what;
        EXPECT_EQ(e.Zip64At, r.zip64At) << r.what;
        if (e.EndAt < 0) continue;
        EXPECT_EQ(e.TotalEntries, r.entries) << r.what;
        EXPECT_EQ(e.EntriesOnDisk, r.entries) << r.what;
        EXPECT_EQ(e.DirSize, r.dirSize) << r.what;
        EXPECT_EQ(e.DirOffset, r.dirOffset) << r.what;
        EXPECT_EQ(e.DirEnd, r.dirEnd) << r.what;
        EXPECT_EQ(e.CommentLen, r.shape.Comment.size()) << r.what;
        EXPECT_EQ(e.CommentCut, r.cut > 0) << r.what;
    }
}

TEST(ZipFindEndRecords, TheEnginesFormsAndTheWindow) {
    constexpr std::uint32_t kWide = 0x06055B50, kSecret = 0x07054B50;
    TZipHeaderForms forms;
    forms.Verify = [](std::uint32_t sig, THeaderType kind, bool& enc) {
        enc = sig == kSecret;
        return kind == htEnding && (sig == kEndSig || sig == kWide || sig == kSecret);
    };
    forms.WideEnd = [](std::uint32_t sig) { return sig == kWide; };
    // The encrypted form here: every byte behind the signature plus one.
    forms.DecodeHead = [](unsigned char* p, std::size_t len, THeaderType) {
        for (std::size_t i = 4; i < len; ++i)
            --p[i];
    };
    // The engine's own 64-bit form carries its values; a locator in front of it is not read.
    TNorbeck_End64 w;
    w.ZE64.SignAtr = kWide;
    w.ZE64.EntriesOnDisk = w.ZE64.TotalEntries = 5;
    w.ZE64.SizeOfCentralDir = 0x123456789;
    w.CentralDirOffset = 0x987654321;
    w.ZE64.NumberOfThisDisk = w.ZE64.DiskWithStartOfCentral = 2;
    Bytes wide(TNorbeck_End64::kSize);
    w.Write(wide.data());
    Bytes locator(TWZipLocator::kSize);
    TWZipLocator{}.Write(locator.data());
    const Bytes a = Cat({Bytes(30, 'x'), locator, wide});
    TZipEndInfo e = ZipFindEndRecords(Over(a), static_cast<std::int64_t>(a.size()), forms);
    EXPECT_TRUE(e.Found());
    EXPECT_TRUE(e.Wide && e.Wide64());
    EXPECT_EQ(e.EndAt, 50);
    EXPECT_EQ(e.LocatorAt, -1);
    EXPECT_EQ(e.TotalEntries, 5u);
    EXPECT_EQ(e.DirSize, 0x123456789u);
    EXPECT_EQ(e.DirOffset, 0x987654321u);
    EXPECT_EQ(e.ThisDisk, 2u);
    // An encrypted end record is decoded before its values and its comment length are read.
    Bytes secret = End(kEndSig, "hi");
    PutLE32(secret.data(), kSecret);
    for (std::size_t i = 4; i < TEnd::kSize; ++i)
        ++secret[i];
    const Bytes b = Cat({Bytes(10, 'x'), secret});
    e = ZipFindEndRecords(Over(b), static_cast<std::int64_t>(b.size()), forms);
    EXPECT_TRUE(e.Found() && e.Encrypted);
    EXPECT_EQ(e.TotalEntries, 1u);
    EXPECT_EQ(e.CommentLen, 2u);
    EXPECT_FALSE(e.CommentCut);
    // Only the last Window bytes are searched.
    const Bytes c = Cat({Bytes(10, 'x'), End(kEndSig, std::string(100, 'c'))});
    EXPECT_EQ(ZipFindEndRecords(Over(c), static_cast<std::int64_t>(c.size()), {}, 100).EndAt, -1);
    EXPECT_EQ(ZipFindEndRecords(Over(c), static_cast<std::int64_t>(c.size()), {}, 122).EndAt, 10);
}

// The same archives through every reader of the end records: recognition, the listing, a test,
// the splitter, an update and the editor each find the three entries (made by zip -fz: its end
// record marks the directory offset, the Zip64 records hold it); the damaged one, whose
// locator points outside the file, recognition leaves to the local headers and the splitter
// refuses.
TEST(ZipFindEndRecords, EveryReaderOfTheEndRecordsAgrees) {
    namespace fs = std::filesystem;
    test::TTempFolder tmp;
    const fs::path src = tmp.Path() / "src";
    // Big enough to split into 64 KB volumes, whatever the compression.
    std::string noise(150000, ' ');
    std::uint32_t seed = 7;
    for (char& c : noise) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    tmp.WriteFile("src/alpha.txt", noise);
    tmp.WriteFile("src/beta.txt", "beta data");
    tmp.WriteFile("src/gamma.txt", "gamma");
    tmp.WriteFile("src/delta.txt", "delta, added by the update");
    ASSERT_EQ(
        test::RunTool({"zip", "-q", "-fz", "z64.zip", "alpha.txt", "beta.txt", "gamma.txt"}, nullptr, src),
        0);
    const std::string z64 = test::ReadWholeFile(src / "z64.zip");
    ASSERT_EQ(GetLE32(reinterpret_cast<const unsigned char*>(z64.data()) + z64.size() - 42), kLocator64Sig);
    // A comment that holds a whole end record of its own, which points at nothing.
    std::string fake(TEnd::kSize, '\0');
    TEnd{}.Write(reinterpret_cast<unsigned char*>(fake.data()));
    std::string commented = z64;
    PutLE16(reinterpret_cast<unsigned char*>(commented.data()) + commented.size() - 2,
            static_cast<std::uint16_t>(fake.size() + 5));
    commented += "note " + fake;
    std::string damaged = z64;
    PutLE64(reinterpret_cast<unsigned char*>(damaged.data()) + damaged.size() - 42 + 8, 1ULL << 40);
    const struct {
        const char* name;
        std::string bytes;
        bool readable;
        bool editable; // the editor takes no self-extractor
    } shapes[] = {
        {"zip64.zip", z64, true, true},
        {"stub.zip", "MZ" + std::string(5000, '\x90') + z64, true, false}, // offsets not adjusted
        {"comment.zip", commented, true, true},
        {"damaged.zip", damaged, false, false},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const fs::path arc = tmp.WriteFile(shape.name, shape.bytes);
        // The names the reader lists.
        const auto names = [](const fs::path& zip) {
            TUnZip lister;
            lister.SetArchiveFile(zip.string());
            lister.SetFileSpec({"*"});
            std::unique_ptr<TMStream32> in;
            EXPECT_TRUE(lister.OpenArchive(in, zip.string()));
            TMStream32* stream = in.get();
            lister.BuildHeadArray(stream);
            std::string out;
            for (std::int32_t i = 0; i < lister.HeadList().Count(); ++i)
                out += lister.HeadList().Name(i) + " ";
            return out;
        };
        std::vector<int> codes;
        const auto collect = [&codes](TObject*, const std::string&, const std::string&, const std::string&,
                                      std::int32_t code) { codes.push_back(code); };

        TZipCommon recognised;
        recognised.SetArchiveFile(arc.string());
        EXPECT_EQ(recognised.HeaderTypeState.Contains(htCentral), shape.readable);
        // Without a directory to trust, the entries are looked for from their local headers.
        EXPECT_EQ(recognised.HeaderTypeState == THeaderTypeState{htLocal}, !shape.readable);

        if (shape.readable) {
            EXPECT_EQ(names(arc), "alpha.txt beta.txt gamma.txt ");
        }

        TUnZip tester;
        tester.OnError = collect;
        tester.SetArchiveFile(arc.string());
        tester.SetFileSpec({"*"});
        if (shape.readable) {
            EXPECT_EQ(tester.ExtractToVerify(), 3);
            EXPECT_TRUE(codes.empty());
        }

        TArchiveSplitter splitter;
        splitter.OnError = collect;
        codes.clear();
        splitter.SetArchiveFile(arc.string());
        splitter.SplitArchiveFile = (tmp.Path() / "split" / shape.name).string();
        fs::create_directories(tmp.Path() / "split");
        splitter.SetPartType(ptOtherSize);
        splitter.SetPartSize(65536);
        EXPECT_EQ(splitter.Activate(), shape.readable);
        EXPECT_EQ(codes.empty(), shape.readable);

        TArchiveEditor editor;
        editor.SetTempDir(tmp.Path().string());
        editor.OnError = collect;
        editor.SetArchiveFile(arc.string());
        codes.clear();
        try {
            editor.StartEdit();
        } catch (const std::exception&) {
            EXPECT_FALSE(codes.empty()); // reported before it was raised
        }
        if (shape.readable) {
            EXPECT_EQ(editor.InEditMode(), shape.editable);
            if (shape.editable) {
                EXPECT_EQ(editor.GetFileCount(), 3);
            }
        }
        editor.RollBack();

        // The update last: it rewrites the archive.
        if (!shape.readable) continue;
        TZip writer;
        writer.OnError = collect;
        codes.clear();
        writer.SetTempDir(tmp.Path().string());
        writer.StoredDirNames = sdNone;
        writer.Switch = swAdd;
        writer.SetArchiveFile(arc.string());
        writer.SetFileSpec({(src / "delta.txt").string()});
        EXPECT_EQ(writer.Compress(), 1);
        EXPECT_TRUE(codes.empty());
        EXPECT_EQ(names(arc), "alpha.txt beta.txt gamma.txt delta.txt ");
        std::string log;
        EXPECT_EQ(test::RunTool({"7z", "t", arc.string()}, &log), 0) << log;
    }
}

TEST(ZipVolumeStartSig, MarkerLocalOrCentral) {
    EXPECT_TRUE(ZipVolumeStartSig(kDataDescriptorSig));
    EXPECT_TRUE(ZipVolumeStartSig(kLocalSig));
    EXPECT_TRUE(ZipVolumeStartSig(kCentralSig));
    EXPECT_FALSE(ZipVolumeStartSig(kEndSig));
    EXPECT_FALSE(ZipVolumeStartSig(0));
}

} // namespace
} // namespace kv
