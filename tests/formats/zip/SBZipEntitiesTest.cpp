// Header objects load and save the headers of real archives byte for byte; extra fields
// are parsed, refused and rewritten as their layouts say.
#include "formats/zip/SBZipEntities.h"

#include "tests/formats/zip/ZipTestKit.h"

#include <gtest/gtest.h>

#include <functional>

namespace kv {
namespace {

// Loads a header from the archive bytes at `offset` (its signature there), pulling `slice`
// bytes at most per call.
void LoadFrom(TElZipEntity& h, const ByteArray& zip, std::size_t offset, std::size_t slice) {
    // The position is set before Load because the callback is handed absolute positions in the
    // archive and does no rebasing of its own.
    h.SetPosition(static_cast<std::int64_t>(offset));
    // The callback stays on h after this function returns and refers to the caller's bytes, so
    // they must outlive any later read through h.
    h.OnRead = [&zip, slice](TElZipEntity*, void*, bool& Last, std::int32_t& Read, std::int32_t Count,
                             std::int64_t Position, std::uint8_t* Buffer) {
        const std::size_t pos = static_cast<std::size_t>(Position);
        // The inner min keeps the subtraction from wrapping when the position lies past the end;
        // such a read delivers 0 bytes.
        const std::size_t n =
            std::min({static_cast<std::size_t>(Count), slice, zip.size() - std::min(pos, zip.size())});
        std::copy(zip.begin() + static_cast<std::ptrdiff_t>(pos),
                  zip.begin() + static_cast<std::ptrdiff_t>(pos + n), Buffer);
        Read = static_cast<std::int32_t>(n);
        // Last turns true with the very read that reaches the end, not one call later.
        Last = pos + n >= zip.size();
    };
    h.Load(nullptr);
    // These assertions leave only this helper. A calling test goes on after a failure here, which
    // is also why the header is filled by reference and the function returns nothing.
    ASSERT_TRUE(h.DataAvailable());
    ASSERT_TRUE(h.Loaded());
}

// No bounds are checked: from + n must not exceed the size of b.
ByteArray Slice(const ByteArray& b, std::size_t from, std::size_t n) {
    return ByteArray(b.begin() + static_cast<std::ptrdiff_t>(from),
                     b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// Gives the code of the thrown EElZipError, or 0 if f ran through; any other exception is let past
// to fail the test.
int ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const EElZipError& e) {
        return e.ErrorCode();
    }
    return 0;
}

TEST(SBZipEntities, HeadersOfRealArchivesReloadAndSaveByteForByte) {
    test::TTempFolder tmp;
    tmp.WriteFile("a.txt", "alpha\n");
    tmp.WriteFile("dir/b.bin", std::string(5000, 'b'));
    // force_zip64 makes Python write a Zip64 field into the local header although 1000 bytes would
    // not need one, which gives a small archive with a genuine field.
    const std::string py = "import zipfile\n"
                           "with zipfile.ZipFile('py64.zip','w',zipfile.ZIP_DEFLATED) as z:\n"
                           "  with z.open('big.txt','w',force_zip64=True) as f: f.write(b'x'*1000)\n"
                           "  z.writestr('c.txt','c'*100)\n";
    tmp.WriteFile("mk.py", py);
    ASSERT_EQ(test::RunTool({"zip", "-q", "-r", "infozip.zip", "a.txt", "dir"}, nullptr, tmp.Path()), 0);
    ASSERT_EQ(test::RunTool({"7z", "a", "-tzip", "seven.zip", "a.txt", "dir"}, nullptr, tmp.Path()), 0);
    // -mem=AES256 is what the key strength check further down relies on; -pp is the password
    // switch -p with the password "p".
    ASSERT_EQ(
        test::RunTool({"7z", "a", "-tzip", "-mem=AES256", "-pp", "aes.zip", "a.txt"}, nullptr, tmp.Path()),
        0);
    ASSERT_EQ(test::RunTool({"python3", "mk.py"}, nullptr, tmp.Path()), 0);
    for (const char* name : {"infozip.zip", "seven.zip", "aes.zip", "py64.zip"}) {
        const ByteArray zip = test::ReadBytes(tmp.Path() / name);
        const auto items = test::ParseZip(zip);
        ASSERT_FALSE(items.empty()) << name;
        for (const auto& it : items) {
            // With a slice of 1, each value wider than a byte is spread over several callbacks;
            // with 1 << 20, a request is cut only by its own count or the end of the data. Both
            // must give the same header.
            for (std::size_t slice : {std::size_t{1}, std::size_t{1 << 20}}) {
                TElZipLocalFileHeader local;
                LoadFrom(local, zip, it.localOffset, slice);
                // Comparing whole headers also catches extra fields that were dropped, reordered
                // or changed on the way through, not just wrong values.
                EXPECT_EQ(local.SaveToBuffer(), Slice(zip, it.localOffset, it.localSize))
                    << name << " " << it.name;
                EXPECT_EQ(local.GetBodySize(), static_cast<std::int64_t>(it.localSize));
                TElZipCentralFileHeader central;
                LoadFrom(central, zip, it.centralOffset, slice);
                EXPECT_EQ(central.SaveToBuffer(), Slice(zip, it.centralOffset, it.centralSize))
                    << name << " " << it.name;
            }
        }
        if (std::string(name) == "infozip.zip") {
            TElZipLocalFileHeader local;
            LoadFrom(local, zip, items[0].localOffset, 100);
            // Info-ZIP adds these two fields to its local headers by default, so no special switch
            // was needed when packing.
            EXPECT_NE(local.Extensions().GetExtendedTimestamp(), nullptr);
            EXPECT_NE(local.Extensions().GetUIDAndGID(), nullptr);
        }
        if (std::string(name) == "aes.zip") {
            TElZipCentralFileHeader central;
            LoadFrom(central, zip, items[0].centralOffset, 100);
            ASSERT_NE(central.Extensions().GetWinZipAesInfo(), nullptr);
            // Strength code 3 stands for the 256 bits requested from 7z.
            EXPECT_EQ(central.Extensions().GetWinZipAesInfo()->KeyStrength, 3);
        }
        if (std::string(name) == "py64.zip") {
            TElZipLocalFileHeader local;
            LoadFrom(local, zip, items[0].localOffset, 100);
            ASSERT_NE(local.Extensions().GetZip64Info(), nullptr);
            // The 1000 bytes written by the script must come out of the Zip64 field itself, not
            // out of the 32-bit header field.
            EXPECT_EQ(local.Extensions().GetZip64Info()->OriginalSize, 1000u);
        }
    }
}

TEST(SBZipEntities, DamagedHeadersLoadOrRaiseNeverCrash) {
    test::TTempFolder tmp;
    tmp.WriteFile("a.txt", "alpha\n");
    ASSERT_EQ(test::RunTool({"zip", "-q", "-X", "one.zip", "a.txt"}, nullptr, tmp.Path()), 0);
    // The second run, without -X, replaces the entry and lets the extra fields in, so the damage
    // below can hit them too. The archive still holds one item.
    ASSERT_EQ(test::RunTool({"zip", "-q", "one.zip", "a.txt"}, nullptr, tmp.Path()), 0);
    const ByteArray zip = test::ReadBytes(tmp.Path() / "one.zip");
    const auto items = test::ParseZip(zip);
    ASSERT_EQ(items.size(), 1u);
    const ByteArray local = Slice(zip, items[0].localOffset, items[0].localSize);
    const ByteArray central = Slice(zip, items[0].centralOffset, items[0].centralSize);
    // A fixed seed makes each run damage the same bytes, so a failing round can be repeated. The
    // multiplication further down wraps on purpose, which is well defined for unsigned values.
    std::uint32_t x = 12345;
    for (int round = 0; round < 3000; ++round) {
        // Each round starts from a fresh copy, so damage never adds up. Odd rounds use the local
        // header and even ones the central, matching the type chosen below.
        ByteArray bytes = round % 2 ? local : central;
        for (int k = 0; k < 3; ++k) {
            x = x * 1103515245u + 12345u;
            // Positions start at 4 so that the signature survives and the damage reaches the
            // fields behind it. The shift skips the low bits, which repeat quickly in a generator
            // of this kind.
            const std::size_t at = 4 + (x >> 8) % (bytes.size() - 4);
            bytes[at] = static_cast<std::uint8_t>(x >> 24);
        }
        // Every seventh round also cuts the record to between 4 bytes and one less than its full
        // size. As 7 is odd, both header kinds get their share.
        if (round % 7 == 0) bytes.resize(4 + (x >> 4) % (bytes.size() - 4));
        std::unique_ptr<TElZipEntity> h;
        if (round % 2)
            h = std::make_unique<TElZipLocalFileHeader>();
        else
            h = std::make_unique<TElZipCentralFileHeader>();
        // An EElZipError is an accepted outcome; anything else that is thrown fails the test.
        // Saving sits inside the try as well, because values that survived loading may still be
        // nonsense.
        try {
            LoadFrom(*h, bytes, 0, 1 + round % 13);
            h->SaveToBuffer();
        } catch (const EElZipError&) {
        }
    }
}

TEST(SBZipEntities, TruncatedHeaderAndUnlikeAssignAreRefused) {
    TElZipLocalFileHeader a;
    a.FileName = {'n', 'a', 'm', 'e'};
    const ByteArray full = a.SaveToBuffer();
    // The length field still says 4 while only "na" is left, so the end of data falls inside the
    // name.
    const ByteArray cut(full.begin(), full.end() - 2); // name promised, not all there
    TElZipLocalFileHeader b;
    EXPECT_EQ(ErrorOf([&] { LoadFrom(b, cut, 0, 7); }), SUnexpectedEndOfData);
    TElZipCentralFileHeader c;
    // Source and target are both header entities but of different kinds, and that alone is enough
    // for Assign to refuse.
    EXPECT_EQ(ErrorOf([&] { c.Assign(&a); }), SInvalidTypeCast);
    TElZipLocalFileHeader d;
    d.Assign(&a);
    EXPECT_EQ(d.SaveToBuffer(), full);
}

TEST(SBZipEntities, Zip64FieldFollowsTheMarkedHeaderFields) {
    struct Row {
        bool offset, disk;
        std::uint32_t size;
    };
    // One marked size is enough to count both, 8 + 8 = 16. The offset adds 8 to make 24, and the
    // disk number adds 4 to make 28.
    for (const Row& r : {Row{false, false, 16}, Row{true, false, 24}, Row{true, true, 28}}) {
        TElZipCentralFileHeader h;
        h.CompressedSize = 0xFFFFFFFF;
        if (r.offset) h.LocalHeaderOffset = 0xFFFFFFFF;
        if (r.disk) h.DiskNumberStart = 0xFFFF;
        // AddExtension() returns an index, which GetExtensions() turns into the object. The
        // static_cast is unchecked and rests on id 0x0001 producing the Zip64 class.
        auto* z = static_cast<TElZipEntityZip64InfoExtension*>(
            h.Extensions().GetExtensions(h.Extensions().AddExtension(0x0001)));
        z->CompressedSize = 0x123456789ull;
        // Offset and disk number are set in all three rows, marked or not, so that the reload
        // below can show which of them were really written.
        z->RelativeHeaderOffset = 0x987654321ull;
        z->DiskStart = 70000;
        EXPECT_EQ(z->GetBodySize(), r.size);
        const ByteArray rec = h.SaveToBuffer();
        TElZipCentralFileHeader back;
        LoadFrom(back, rec, 0, 1000);
        auto* bz = back.Extensions().GetZip64Info();
        ASSERT_NE(bz, nullptr);
        EXPECT_EQ(bz->CompressedSize, 0x123456789ull);
        // Without the marker the value was not saved, so the freshly loaded field has 0 here
        // rather than the number set above.
        EXPECT_EQ(bz->RelativeHeaderOffset, r.offset ? 0x987654321ull : 0);
        EXPECT_EQ(bz->DiskStart, r.disk ? 70000u : 0);
    }
}

TEST(SBZipEntities, ExtraFieldsAreParsedOrRefused) {
    // Builds a little-endian head of id and size, two bytes each, followed by the body. The size
    // holds 16 bits only, so bodies must stay below 65536 bytes.
    auto field = [](std::uint16_t id, const ByteArray& body) {
        ByteArray f{static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
                    static_cast<std::uint8_t>(body.size()), static_cast<std::uint8_t>(body.size() >> 8)};
        f.insert(f.end(), body.begin(), body.end());
        return f;
    };
    auto join = [](std::initializer_list<ByteArray> parts) {
        ByteArray out;
        for (const auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // The AES bodies read as version, vendor "AE", strength and real method. These two differ in
    // all but the vendor, so the test below can tell which one was loaded.
    const ByteArray aes1 = field(0x9901, {1, 0, 'A', 'E', 1, 8, 0});
    const ByteArray aes2 = field(0x9901, {2, 0, 'A', 'E', 3, 12, 0});
    struct Row {
        const char* what;
        ByteArray extra;
        int error;
    };
    // An error of 0 means that the list loads without a throw. The timestamp with flags 3 shows
    // the exact fit: one flag byte and two 4-byte times make 9, so a body of 10 leaves one over.
    // The last row promises 50 bytes and has 2, which ends the parsing quietly, unlike a value cut
    // short inside a complete body.
    const Row rows[] = {
        {"AES vendor AB", field(0x9901, {2, 0, 'A', 'B', 1, 0, 0}), SExtensionsParsingError},
        {"AES strength 4", field(0x9901, {2, 0, 'A', 'E', 4, 0, 0}), SExtensionsParsingError},
        {"AES version 3", field(0x9901, {3, 0, 'A', 'E', 1, 0, 0}), SExtensionsParsingError},
        {"AES strength 0", field(0x9901, {2, 0, 'A', 'E', 0, 0, 0}), 0},
        {"AES body of 6", field(0x9901, {2, 0, 'A', 'E', 1, 0}), SExtensionsParsingError},
        {"strong encryption format 1", field(0x0017, {1, 0, 0x0E, 0x66, 128, 0, 1, 0, 0, 0, 0, 0}),
         SExtensionsParsingError},
        {"strong encryption zero hash size",
         field(0x0017, {2, 0, 0x0E, 0x66, 128, 0, 1, 0, 255, 255, 255, 255, 4, 0x80, 0, 0}),
         SExtensionsParsingError},
        {"timestamp with a stray byte", field(0x5455, {3, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
         SExtensionsParsingError},
        {"unix type 1 of 9 bytes", field(0x5855, ByteArray(9)), SExtensionsParsingError},
        {"uid size 5", field(0x7875, {1, 5, 1, 2, 3, 4, 5, 4, 0, 0, 0, 0}), SExtensionsParsingError},
        {"uid bytes missing", field(0x7875, {1, 4, 1, 2}), SExtensionsParsingError},
        // Bodies that end inside a value whose absence the later checks would not notice.
        {"timestamp empty", field(0x5455, {}), SExtensionsParsingError},
        {"timestamp modification time cut", field(0x5455, {1, 1, 2}), SExtensionsParsingError},
        {"gid size missing", field(0x7875, {1, 1, 7}), SExtensionsParsingError},
        {"signature ends before the serial length",
         field(0x0015, {1, 0, 4, 0x80, 12, 0, 8, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0}), SExtensionsParsingError},
        {"signature ends before its size",
         field(0x0015, {1, 0, 4, 0x80, 16, 0, 12, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
         SExtensionsParsingError},
        {"field longer than the rest: parsing stops", ByteArray{0x99, 0x99, 50, 0, 1, 2}, 0},
    };
    for (const Row& r : rows) {
        // A new list for each row keeps the result of one case out of the next.
        TElZipEntityExtensions list;
        EXPECT_EQ(ErrorOf([&] { list.LoadFromBuffer(r.extra, 0, r.extra.size()); }), r.error) << r.what;
    }

    // Two AES fields: one object, loaded from the second.
    TElZipEntityExtensions list;
    const ByteArray two = join({aes1, aes2});
    list.LoadFromBuffer(two, 0, two.size());
    ASSERT_EQ(list.GetExtensionCount(), 1);
    EXPECT_EQ(list.GetWinZipAesInfo()->Version, 2);
    EXPECT_EQ(list.GetWinZipAesInfo()->KeyStrength, 3);
    EXPECT_EQ(list.GetWinZipAesInfo()->ActualCompressionMethod, 12);

    // Removing every AES object leaves the others, in order.
    const ByteArray three = join({field(0x1234, {9}), aes1, field(0x5455, {1, 4, 3, 2, 1})});
    // The list already holds an AES object here; the count of 3 shows that loading replaces the
    // old contents instead of adding to them.
    list.LoadFromBuffer(three, 0, three.size());
    ASSERT_EQ(list.GetExtensionCount(), 3);
    list.RemoveExtensionByType(0x9901, -1);
    ASSERT_EQ(list.GetExtensionCount(), 2);
    EXPECT_EQ(list.GetExtensions(0)->GetExtensionType(), 0x1234);
    EXPECT_EQ(list.GetExtensions(1)->GetExtensionType(), 0x5455);

    // A 5-byte timestamp with flags 7 is the central form: modification time alone.
    auto* ts = list.GetExtendedTimestamp();
    EXPECT_TRUE(ts->CentralHeader);
    // The bytes 4, 3, 2, 1 are stored lowest first, hence 0x01020304.
    EXPECT_EQ(ts->ModifyTime, 0x01020304u);
    EXPECT_EQ(list.Save(), join({field(0x1234, {9}), field(0x5455, {1, 4, 3, 2, 1})}));
    const ByteArray ts7 = field(0x5455, {7, 4, 3, 2, 1});
    list.LoadFromBuffer(ts7, 0, ts7.size());
    // Flags 7 announce three times, which would take 1 + 12 = 13 bytes. The central form has only
    // the first, so the size stays 5, and the flags must still be saved as 7.
    EXPECT_EQ(list.GetExtendedTimestamp()->GetBodySize(), 5u);
    EXPECT_EQ(list.Save(), ts7);

    // Copies are deep and keep the types.
    TElZipEntityExtensions copy;
    copy.Assign(&list);
    EXPECT_EQ(copy.Save(), ts7);
    // A null source is refused with the same code as a source of the wrong type.
    EXPECT_EQ(ErrorOf([&] { copy.Assign(nullptr); }), SInvalidTypeCast);
}

TEST(SBZipEntities, SignatureFieldRoundTripsAndRefusesBadLengths) {
    TElZipEntityExtensions list;
    auto* sig = static_cast<TElZipEntitySignatureExtension*>(list.GetExtensions(list.AddExtension(0x0015)));
    sig->IssuerName = {'C', 'N', '=', 'x'};
    sig->SerialNumber = {1, 2, 3};
    sig->Signature = ByteArray(40, 0xAB);
    // The 24 are the fixed numbers of the field: four of two bytes and four of four. The issuer,
    // serial number and signature bytes come on top, 71 in all.
    EXPECT_EQ(sig->GetBodySize(), 24u + 4 + 3 + 40);
    const ByteArray saved = list.Save();
    TElZipEntityExtensions back;
    back.LoadFromBuffer(saved, 0, saved.size());
    ASSERT_EQ(back.GetSignatureCount(), 1);
    EXPECT_EQ(back.GetSignatures(0)->IssuerName, sig->IssuerName);
    EXPECT_EQ(back.GetSignatures(0)->SerialNumber, sig->SerialNumber);
    EXPECT_EQ(back.GetSignatures(0)->Signature, sig->Signature);
    EXPECT_EQ(back.Save(), saved);
    // Positions count from the start of the saved field, so the 4-byte head comes first and 10 is
    // byte 6 of the body.
    for (std::size_t at : {std::size_t{10}, std::size_t{14}, std::size_t{18}}) { // id lengths, issuer length
        ByteArray bad = saved;
        // Flipping this bit shifts a length by 64. The issuer length, for instance, goes from 4 to
        // 68, more than the body has left after it.
        bad[at] ^= 0x40;
        EXPECT_EQ(ErrorOf([&] { back.LoadFromBuffer(bad, 0, bad.size()); }), SExtensionsParsingError) << at;
    }
}

TEST(SBZipEntities, ThirtyTwoBitFieldListStopsAtTheBytesPresent) {
    // 6-byte heads: a 2-byte id and a 4-byte size; an offset into the buffer is honoured.
    auto field = [](std::uint16_t id, const ByteArray& body) {
        ByteArray f{static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8)};
        // Writes the size lowest byte first over four bytes, which lets a body be longer than
        // 65535.
        for (int i = 0; i < 4; ++i)
            f.push_back(static_cast<std::uint8_t>(body.size() >> (8 * i)));
        f.insert(f.end(), body.begin(), body.end());
        return f;
    };
    const ByteArray custom = field(0x4242, {7, 8, 9});
    const ByteArray unix2 = field(kZipExtraUnix2, {1, 0, 2, 0});
    struct Row {
        const char* what;
        ByteArray tail;
        std::int32_t count;
    };
    // The tails follow two good fields, which must survive in each row. In the third, the size is
    // 65536 with one byte present; read as 16 bits it would be 0 and pass for an empty field. In
    // the last, 70000 cut to 16 bits would be 4464.
    const Row rows[] = {
        {"two whole fields", {}, 2},
        {"a head cut short", {0x01, 0x00, 0x08, 0x00, 0x00}, 2},
        {"a size past the end", {0x43, 0x43, 0x00, 0x00, 0x01, 0x00, 1}, 2},
        {"a body beyond 16 bits", field(0x4444, ByteArray(70000, 5)), 3},
    };
    for (const Row& r : rows) {
        // Two filler bytes stand before the first field. Parsing that ignored the offset would
        // take them for an id.
        ByteArray buf{0xEE, 0xEE};
        buf.insert(buf.end(), custom.begin(), custom.end());
        buf.insert(buf.end(), unix2.begin(), unix2.end());
        buf.insert(buf.end(), r.tail.begin(), r.tail.end());
        TElZipEntityExtensions list;
        // The width of the size must be set before loading, since it decides how each head is
        // read. The third argument after it is a length, not an end position, hence the minus 2.
        list.SetSize32Bit(true);
        list.LoadFromBuffer(buf, 2, buf.size() - 2);
        ASSERT_EQ(list.GetExtensionCount(), r.count) << r.what;
        auto* c = dynamic_cast<TElZipEntityCustomExtension*>(list.ExtensionByType(0x4242));
        ASSERT_NE(c, nullptr) << r.what;
        EXPECT_EQ(c->ExtensionData, (ByteArray{7, 8, 9})) << r.what;
        ASSERT_NE(list.GetUnix2(), nullptr) << r.what;
        // The body 1, 0, 2, 0 holds two 16-bit values, lowest byte first: user 1 and group 2.
        EXPECT_EQ(list.GetUnix2()->UID, 1) << r.what;
        EXPECT_EQ(list.GetUnix2()->GID, 2) << r.what;
    }
}

TEST(SBZipEntities, DataDescriptorWithAndWithoutSignature) {
    struct Row {
        bool zip64, signature;
        std::size_t size;
    };
    // A checksum of 4 and two sizes of 4 make 12, or 20 with 8-byte sizes; the optional signature
    // adds 4 to either.
    for (const Row& r :
         {Row{false, false, 12}, Row{false, true, 16}, Row{true, false, 20}, Row{true, true, 24}}) {
        TElZipDataDescriptor d;
        d.SetZip64(r.zip64);
        d.WriteSignature = r.signature;
        d.CRC32 = 0xCAFEBABE;
        // 0x100000000 is the first value that no longer fits in 32 bits, so a Zip64 record that
        // lost its upper half would come back as 0.
        d.CompressedSize = r.zip64 ? 0x100000000ull : 77;
        d.OriginalSize = 99;
        const ByteArray rec = d.SaveToBuffer();
        ASSERT_EQ(rec.size(), r.size);
        TElZipDataDescriptor back;
        // The reader must be told the width of the sizes beforehand. Whether a signature is
        // present is not passed on: it has to be found from the bytes, as the check of
        // WriteSignature shows.
        back.SetZip64(r.zip64);
        // A slice of 3 cuts through each 4-byte value, including the first one, by which a
        // signature is recognised.
        LoadFrom(back, rec, 0, 3);
        EXPECT_EQ(back.WriteSignature, r.signature);
        EXPECT_EQ(back.CRC32, 0xCAFEBABEu);
        EXPECT_EQ(back.CompressedSize, d.CompressedSize);
        EXPECT_EQ(back.OriginalSize, 99u);
        EXPECT_EQ(back.SaveToBuffer(), rec);
    }
}

TEST(SBZipUtils, LittleEndianAccessAndIvSizes) {
    ByteArray b(10);
    // Eight bytes from index 2 fill the 10-byte buffer exactly to its end, so a write that just
    // fits must be accepted.
    UINT64ToBuffer(b, 2, 0x0102030405060708ull);
    EXPECT_EQ(b[2], 0x08);
    EXPECT_EQ(BufferToUINT16(b, 2), 0x0708);
    EXPECT_EQ(BufferToUINT32(b, 2), 0x05060708u);
    EXPECT_EQ(BufferToUINT64(b, 2), 0x0102030405060708ull);
    // Reading four bytes at 8 would need 8 to 11, and the buffer ends at 9. A read past the end
    // reports missing data, while the write on the next line, needing 9 and 10, reports an
    // internal error.
    EXPECT_EQ(ErrorOf([&] { BufferToUINT32(b, 8); }), SUnexpectedEndOfData);
    EXPECT_EQ(ErrorOf([&] { UINT16ToBuffer(b, 9, 1); }), SInternalError);
    EXPECT_EQ(ZipCipherIVSize(0x6609), 8);
    EXPECT_EQ(ZipCipherIVSize(0x6610), 16);
    // A size of 0 is a regular answer here and raises nothing, so callers have to cope with an
    // empty IV.
    EXPECT_EQ(ZipCipherIVSize(0x6801), 0);
    // The exception is built from the code alone, and what() supplies the matching text.
    EXPECT_EQ(std::string(EElZipError(SAuthenticationCodeCheckFailed).what()),
              "Authentication code check failed");
}

} // namespace
} // namespace kv
