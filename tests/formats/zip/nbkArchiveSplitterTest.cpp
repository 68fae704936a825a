// Splitting finished archives into volume sets: sets made from our archives, from zip and
// jar archives (entries with data descriptors), from Zip64 archives and self-extractors pass
// the 7z test and unzip after zip joined them, in every naming mode; refused settings report
// their numbers and leave everything as it was; a failed split keeps the old target; stale
// volumes of an older set are removed only when they are pieces of a ZIP set.
#include "formats/zip/nbkArchiveSplitter.h"

#include "engine/nbkDiskManager.h"
#include "tests/formats/zip/ZipTestKit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace kv {
namespace {

namespace fs = std::filesystem;

class TSplit : public ::testing::Test {
protected:
    void SetUp() override {
        s.OnError = [this](TObject*, const std::string& f, const std::string& e, const std::string&,
                           std::int32_t code) {
            errors.push_back(code);
            lastText = f + " " + e;
        };
    }
    // Splits Archive into Target with 64 KB volumes; answers the volumes made.
    std::vector<std::string> Split(const fs::path& archive, const fs::path& target, std::uint8_t mode,
                                   std::int64_t size = 65536) {
        fs::create_directories(target.parent_path());
        s.SetArchiveFile(archive.string());
        s.SplitArchiveFile = target.string();
        s.SpanMode = mode;
        s.SetPartType(ptOtherSize);
        s.SetPartSize(size);
        EXPECT_TRUE(s.Activate()) << "errors: " << errors.size() << (errors.empty() ? 0 : errors[0])
                                  << lastText;
        return s.CreatedVolumes();
    }
    TArchiveSplitter s;
    std::vector<std::int32_t> errors;
    int progress = 0;
    std::string lastText;
};

// Copies a set under the names the outside tools look for (name.z01 ... name.zip), whatever
// the naming mode, and checks it with 7z and with unzip after zip joined it.
void CheckWithTools(const std::vector<std::string>& volumes, const fs::path& work) {
    fs::create_directories(work);
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        const fs::path to = i + 1 == volumes.size()
                                ? work / "set.zip"
                                : fs::path(GetNextZipVolumeName(static_cast<std::int32_t>(i + 1),
                                                                (work / "set.zip").string(), 1));
        fs::copy_file(volumes[i], to, fs::copy_options::overwrite_existing);
    }
    std::string log;
    EXPECT_EQ(test::RunTool({"7z", "t", "set.zip"}, &log, work), 0) << log;
    EXPECT_EQ(test::RunTool({"zip", "-s", "0", "--out", "joined.zip", "set.zip"}, &log, work), 0) << log;
    EXPECT_EQ(test::RunTool({"unzip", "-t", "joined.zip"}, &log, work), 0) << log;
}

// Sources of the table below. Each entry stays under 64 KB packed: zip 3.0's join loses data
// of an entry that is spread over more than two volumes (its own sets included).
struct TSource {
    const char* name;
    std::vector<std::string> tool; // empty: our own archive
};

void WriteInputs(const test::TTempFolder& tmp) {
    test::WriteBytes(tmp.Path() / "a.bin", test::RandomBytes(60000, 1));
    test::WriteBytes(tmp.Path() / "b.txt", test::TextBytes(9000));
    test::WriteBytes(tmp.Path() / "c.bin", test::RandomBytes(50000, 2));
    test::WriteBytes(tmp.Path() / "d.bin", test::RandomBytes(55000, 3));
    fs::create_directories(tmp.Path() / "META-INF");
}

fs::path MakeSource(const test::TTempFolder& tmp, const TSource& src) {
    const fs::path out = tmp.Path() / src.name;
    if (src.tool.empty()) {
        std::vector<test::TZipItem> items;
        for (std::uint32_t i = 0; i < 5; ++i) {
            test::TZipItem it;
            it.name = "file" + std::to_string(i) + ".bin";
            it.data = test::RandomBytes(40000 + i * 3000, 10 + i);
            it.usize = it.data.size();
            it.crc = test::Crc32Of(it.data);
            items.push_back(it);
        }
        test::WriteBytes(out, test::BuildZip(items));
        return out;
    }
    std::vector<std::string> cmd = src.tool;
    cmd.push_back(src.name);
    for (const char* f : {"a.bin", "b.txt", "c.bin", "d.bin"})
        cmd.push_back(f);
    std::string log;
    EXPECT_EQ(test::RunTool(cmd, &log, tmp.Path()), 0) << log;
    return out;
}

TEST_F(TSplit, SetsPassOutsideToolsInEveryNamingMode) {
    test::TTempFolder tmp;
    WriteInputs(tmp);
    const std::vector<TSource> sources = {
        {"ours.zip", {}},
        {"infozip.zip", {"zip", "-q"}},
        {"descriptors.zip", {"zip", "-q", "-fd"}},
        {"zip64.zip", {"zip", "-q", "-fz"}},
        {"made.jar", {"jar", "cf"}},
    };
    for (const TSource& src : sources) {
        const fs::path archive = MakeSource(tmp, src);
        for (std::uint8_t mode : {0, 1, 2}) {
            SCOPED_TRACE(std::string(src.name) + " mode " + std::to_string(mode));
            const fs::path dir = tmp.Path() / ("out-" + std::string(src.name) + std::to_string(mode));
            fs::create_directories(dir);
            const fs::path target =
                dir / (std::string(src.name).find(".jar") != std::string::npos ? "x.jar" : "x.zip");
            errors.clear();
            const std::vector<std::string> volumes = Split(archive, target, mode);
            ASSERT_GE(volumes.size(), 3u);
            EXPECT_TRUE(errors.empty());
            // The first volume begins with the split marker and then the first local header.
            const ByteArray first = test::ReadBytes(volumes.front());
            EXPECT_EQ(GetLE32(first.data()), kDataDescriptorSig);
            EXPECT_EQ(GetLE32(first.data() + 4), kLocalSig);
            for (std::size_t i = 0; i < volumes.size(); ++i) {
                EXPECT_LE(fs::file_size(volumes[i]), 65536u);
                const bool last = i + 1 == volumes.size();
                const std::string expected =
                    last && mode != 2
                        ? target.string()
                        : GetNextZipVolumeName(static_cast<std::int32_t>(i + 1), target.string(), mode);
                EXPECT_EQ(volumes[i], expected);
            }
            // Nothing but the set is left in the folder (no temporary volumes).
            EXPECT_EQ(static_cast<std::size_t>(
                          std::distance(fs::directory_iterator(dir), fs::directory_iterator())),
                      volumes.size());
            CheckWithTools(volumes, dir / "check");
        }
    }
}

// Entries with a data descriptor carry size 0 in their local header: the data and the
// descriptor are copied all the same, and so is every byte of the entries' headers.
TEST_F(TSplit, DescriptorEntriesKeepTheirData) {
    test::TTempFolder tmp;
    WriteInputs(tmp);
    const fs::path archive = MakeSource(tmp, {"made.jar", {"jar", "cf"}});
    const std::vector<std::string> volumes = Split(archive, tmp.Path() / "x.jar", 1);
    ByteArray joined;
    for (const std::string& v : volumes) {
        const ByteArray b = test::ReadBytes(v);
        joined.insert(joined.end(), b.begin(), b.end());
    }
    // The entries and their descriptors follow the marker exactly as in the source.
    const ByteArray source = test::ReadBytes(archive);
    const auto items = test::ParseZip(source);
    ASSERT_FALSE(items.empty());
    const std::size_t dataEnd = GetLE32(&source[source.size() - 6]); // where the directory begins
    ASSERT_GT(dataEnd, 0u);
    ASSERT_GE(joined.size(), dataEnd + 4);
    EXPECT_TRUE(std::equal(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(dataEnd),
                           joined.begin() + 4));
}

// A central record with a Zip64 field and a neighbour field: the Zip64 field is rebuilt, the
// neighbour survives byte for byte and the extra length matches what is there.
TEST_F(TSplit, Zip64FieldIsRebuiltBesideItsNeighbours) {
    test::TTempFolder tmp;
    const ByteArray data = test::RandomBytes(100000, 5);
    const ByteArray ut{0x55, 0x54, 5, 0, 1, 0x10, 0x20, 0x30, 0x40};
    ByteArray z, cd;
    auto put = [](ByteArray& b, std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i)
            b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    const std::string name = "big.bin";
    auto zip64Field = [&] {
        ByteArray f;
        put(f, 1, 2);
        put(f, 16, 2);
        put(f, data.size(), 8);
        put(f, data.size(), 8);
        return f;
    };
    for (ByteArray* b : {&z, &cd}) {
        const bool central = b == &cd;
        put(*b, central ? kCentralSig : kLocalSig, 4);
        if (central) put(*b, 45, 2);
        put(*b, 45, 2);
        put(*b, 0, 2);
        put(*b, 0, 2);
        put(*b, 0x00210000, 4);
        put(*b, test::Crc32Of(data), 4);
        put(*b, 0xFFFFFFFF, 4);
        put(*b, 0xFFFFFFFF, 4);
        put(*b, name.size(), 2);
        ByteArray extra = zip64Field();
        extra.insert(central ? extra.begin() : extra.end(), ut.begin(), ut.end());
        put(*b, extra.size(), 2);
        if (central) {
            put(*b, 0, 2);
            put(*b, 0, 2);
            put(*b, 0, 2);
            put(*b, 0x20, 4);
            put(*b, 0, 4);
        }
        b->insert(b->end(), name.begin(), name.end());
        b->insert(b->end(), extra.begin(), extra.end());
        if (!central) b->insert(b->end(), data.begin(), data.end());
    }
    const std::size_t cdOffset = z.size();
    z.insert(z.end(), cd.begin(), cd.end());
    put(z, kEndSig, 4);
    put(z, 0, 4);
    put(z, 1, 2);
    put(z, 1, 2);
    put(z, cd.size(), 4);
    put(z, cdOffset, 4);
    put(z, 0, 2);
    test::WriteBytes(tmp.Path() / "z64.zip", z);

    const std::vector<std::string> volumes = Split(tmp.Path() / "z64.zip", tmp.Path() / "out" / "x.zip", 1);
    ASSERT_EQ(volumes.size(), 2u);
    // The directory lies in the last volume right before the end record.
    const ByteArray last = test::ReadBytes(volumes.back());
    const std::size_t end = last.size() - 22;
    ASSERT_EQ(GetLE32(&last[end]), kEndSig);
    const std::size_t dir = GetLE32(&last[end + 16]);
    ASSERT_EQ(GetLE32(&last[dir]), kCentralSig);
    const std::size_t extraLen = GetLE16(&last[dir + 30]);
    ASSERT_EQ(extraLen, 4 + 16 + ut.size());
    const unsigned char* extra = &last[dir + 46 + name.size()];
    EXPECT_EQ(GetLE16(extra), 1);
    EXPECT_EQ(GetLE16(extra + 2), 16);
    EXPECT_EQ(GetLE64(extra + 4), data.size());
    EXPECT_EQ(GetLE64(extra + 12), data.size());
    EXPECT_TRUE(std::equal(ut.begin(), ut.end(), extra + 20));
    EXPECT_EQ(GetLE16(&last[end + 20]), 0); // no comment
    CheckWithTools(volumes, tmp.Path() / "check");
}

// More entries than the end record counts: the set ends with the Zip64 end record and its
// locator, and the tools read all entries.
TEST_F(TSplit, ManyEntriesGetZip64EndRecords) {
    test::TTempFolder tmp;
    tmp.WriteFile("mk.py", "import zipfile\n"
                           "with zipfile.ZipFile('many.zip', 'w') as z:\n"
                           "    for i in range(70000):\n"
                           "        z.writestr('e%05d' % i, str(i))\n");
    ASSERT_EQ(test::RunTool({"python3", "mk.py"}, nullptr, tmp.Path()), 0);
    const std::vector<std::string> volumes =
        Split(tmp.Path() / "many.zip", tmp.Path() / "out" / "x.zip", 1, 1024000);
    ASSERT_GE(volumes.size(), 5u);
    const ByteArray last = test::ReadBytes(volumes.back());
    const std::size_t end = last.size() - 22;
    ASSERT_EQ(GetLE32(&last[end]), kEndSig);
    EXPECT_EQ(GetLE16(&last[end + 10]), 0xFFFF);
    ASSERT_EQ(GetLE32(&last[end - 20]), kLocator64Sig);
    EXPECT_EQ(GetLE32(&last[end - 20 + 16]), volumes.size()); // disks in the set
    const std::size_t e64 = GetLE64(&last[end - 20 + 8]);
    ASSERT_EQ(GetLE32(&last[e64]), kEnd64Sig);
    EXPECT_EQ(GetLE64(&last[e64 + 32]), 70000u);
    test::TTempFolder check;
    CheckWithTools(volumes, check.Path());
}

// A self-extractor keeps no stub: the first volume starts with the marker and the first
// local header, and the set is whole.
TEST_F(TSplit, SelfExtractorLosesItsStub) {
    test::TTempFolder tmp;
    WriteInputs(tmp);
    const fs::path zip = MakeSource(tmp, {"infozip.zip", {"zip", "-q"}});
    ByteArray sfx(5000, 0x90);
    sfx[0] = 'M';
    sfx[1] = 'Z';
    const ByteArray body = test::ReadBytes(zip);
    sfx.insert(sfx.end(), body.begin(), body.end());
    test::WriteBytes(tmp.Path() / "sfx.exe", sfx);
    const std::vector<std::string> volumes = Split(tmp.Path() / "sfx.exe", tmp.Path() / "out" / "x.zip", 1);
    ASSERT_GE(volumes.size(), 2u);
    const ByteArray first = test::ReadBytes(volumes.front());
    EXPECT_EQ(GetLE32(first.data()), kDataDescriptorSig);
    EXPECT_EQ(GetLE32(first.data() + 4), kLocalSig);
    CheckWithTools(volumes, tmp.Path() / "check");
}

// Headers encrypted with the engine's header keys: central records are decoded, given their
// new disk and offset, and encoded again with their names; local headers travel as they are.
TEST_F(TSplit, EncryptedHeadersStayEncrypted) {
    test::TTempFolder tmp;
    std::vector<test::TZipItem> items;
    for (std::uint32_t i = 0; i < 4; ++i) {
        test::TZipItem it;
        it.name = "secret-" + std::to_string(i) + ".bin";
        it.data = test::RandomBytes(40000, 40 + i);
        it.usize = it.data.size();
        it.crc = test::Crc32Of(it.data);
        items.push_back(it);
    }
    ByteArray z = test::BuildZip(items);
    TRegisterNorbeck keys;
    auto seal = [&](std::size_t at, std::uint32_t sig, std::size_t size, THeaderType type) {
        const std::size_t nameLen = GetLE16(&z[at + (type == htLocal ? 26 : 28)]);
        PutLE32(&z[at], sig);
        ASSERT_TRUE(keys.EncodeHeader(&z[at], size, type));
        keys.EncodeFilename(&z[at + size], nameLen);
    };
    for (const test::TZipItem& it : test::ParseZip(z)) {
        seal(it.centralOffset, 0x02014C50, 46, htCentral);
        seal(it.localOffset, 0x04034C50, 30, htLocal);
    }
    test::WriteBytes(tmp.Path() / "sealed.zip", z);
    const std::vector<std::string> volumes =
        Split(tmp.Path() / "sealed.zip", tmp.Path() / "out" / "x.zip", 1);
    ASSERT_GE(volumes.size(), 2u);
    const ByteArray last = test::ReadBytes(volumes.back());
    const std::size_t end = last.size() - 22;
    std::size_t pos = GetLE32(&last[end + 16]);
    for (const test::TZipItem& it : items) {
        SCOPED_TRACE(it.name);
        ASSERT_EQ(GetLE32(&last[pos]), 0x02014C50u);
        unsigned char c[46];
        std::memcpy(c, &last[pos], 46);
        keys.DecodeHeader(c, 46, htCentral);
        const std::size_t n = GetLE16(c + 28);
        std::string name(reinterpret_cast<const char*>(&last[pos + 46]), n);
        keys.DecodeFilename(name.data(), n);
        EXPECT_EQ(name, it.name);
        const ByteArray vol = test::ReadBytes(volumes[GetLE16(c + 34)]);
        const std::size_t local = GetLE32(c + 42);
        ASSERT_EQ(GetLE32(&vol[local]), 0x04034C50u);
        unsigned char l[30];
        std::memcpy(l, &vol[local], 30);
        keys.DecodeHeader(l, 30, htLocal);
        std::string localName(reinterpret_cast<const char*>(&vol[local + 30]), GetLE16(l + 26));
        keys.DecodeFilename(localName.data(), localName.size());
        EXPECT_EQ(localName, it.name);
        pos += 46 + n + GetLE16(c + 30) + GetLE16(c + 32);
    }
}

// Settings that cannot split report their numbers, write nothing and keep the target.
TEST_F(TSplit, RefusedSettingsReportAndWriteNothing) {
    test::TTempFolder tmp;
    WriteInputs(tmp);
    const fs::path archive = MakeSource(tmp, {"ours.zip", {}});
    test::WriteBytes(tmp.Path() / "small.zip", test::BuildZip({}));
    tmp.WriteFile("text.txt", std::string(100000, 'x'));
    const fs::path out = tmp.Path() / "out";
    fs::create_directories(out);
    tmp.WriteFile("out/exists.zip", "old");

    struct TCase {
        const char* what;
        fs::path archive;
        std::string target;
        std::int64_t size;
        int handler; // 0 none, 1 refuses, 2 accepts
        std::int32_t code;
    };
    const std::vector<TCase> cases = {
        {"not a zip", tmp.Path() / "text.txt", (out / "a.zip").string(), 65536, 0, kErrArcTypeForOperation},
        {"no target", archive, "", 65536, 0, kErrNothingSelected},
        {"same names", archive, archive.string(), 65536, 0, kErrSameNames},
        {"size 65535 is no size", archive, (out / "a.zip").string(), 65535, 0, kErrNothingSelected},
        {"small archive", tmp.Path() / "small.zip", (out / "a.zip").string(), 65536, 0, kErrSizeTooSmall},
        {"exists, no handler", archive, (out / "exists.zip").string(), 65536, 0, kErrEventNotAssigned},
        {"exists, refused", archive, (out / "exists.zip").string(), 65536, 1, kErrUserCanceled},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        TArchiveSplitter sp;
        std::vector<std::int32_t> codes;
        sp.OnError = [&](TObject*, const std::string&, const std::string&, const std::string&,
                         std::int32_t code) { codes.push_back(code); };
        if (c.handler) sp.OnFileExists = [&](TObject*, const std::string&, bool& ow) { ow = c.handler == 2; };
        sp.SetArchiveFile(c.archive.string());
        sp.SplitArchiveFile = c.target;
        sp.SetPartSize(c.size);
        EXPECT_FALSE(sp.Activate());
        ASSERT_EQ(codes.size(), 1u);
        EXPECT_EQ(codes[0], c.code);
        EXPECT_TRUE(sp.CreatedVolumes().empty());
        EXPECT_EQ(test::ReadWholeFile(out / "exists.zip"), "old");
        EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
    }
}

// Damaged archives: sizes and lengths that run past the archive are reported (25114) and
// leave nothing behind; a record without its local header is left out of the set.
TEST_F(TSplit, DamagedArchivesReportAndLeaveNothing) {
    test::TTempFolder tmp;
    WriteInputs(tmp);
    const ByteArray good = test::ReadBytes(MakeSource(tmp, {"ours.zip", {}}));
    const auto items = test::ParseZip(good);
    ASSERT_EQ(items.size(), 5u);
    struct TCase {
        const char* what;
        std::size_t at; // offset in the archive
        std::uint32_t value;
        int width;
        bool fails;
    };
    const std::vector<TCase> cases = {
        {"packed size past the end", items[1].centralOffset + 20, 0x7FFFFFF0, 4, true},
        {"name runs past the directory", items[4].centralOffset + 28, 0xFFFF, 2, true},
        {"local header moved away", items[2].centralOffset + 42, 7, 4, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        ByteArray bad = good;
        if (c.width == 4)
            PutLE32(&bad[c.at], c.value);
        else
            PutLE16(&bad[c.at], static_cast<std::uint16_t>(c.value));
        test::WriteBytes(tmp.Path() / "bad.zip", bad);
        const fs::path out = tmp.Path() / ("bad-" + std::to_string(&c - cases.data()));
        fs::create_directories(out);
        TArchiveSplitter sp;
        std::vector<std::int32_t> codes;
        sp.OnError = [&](TObject*, const std::string&, const std::string&, const std::string&,
                         std::int32_t code) { codes.push_back(code); };
        sp.SetArchiveFile((tmp.Path() / "bad.zip").string());
        sp.SplitArchiveFile = (out / "x.zip").string();
        sp.SpanMode = 1;
        if (c.fails) {
            EXPECT_FALSE(sp.Activate());
            ASSERT_FALSE(codes.empty());
            EXPECT_EQ(codes.back(), kErrBadFileHeader);
            EXPECT_TRUE(fs::is_empty(out));
        } else {
            ASSERT_TRUE(sp.Activate());
            test::TTempFolder check;
            CheckWithTools(sp.CreatedVolumes(), check.Path()); // four entries left
        }
    }
}

// Cancelled while the second volume is written: the old target and an old volume of the
// same name stay as they were and no piece of the new set is left.
TEST_F(TSplit, CancelledSplitKeepsTheOldSet) {
    test::TTempFolder tmp;
    WriteInputs(tmp);
    const fs::path archive = MakeSource(tmp, {"ours.zip", {}});
    const fs::path out = tmp.Path() / "out";
    fs::create_directories(out);
    tmp.WriteFile("out/x.zip", "old last volume");
    tmp.WriteFile("out/x.z01", "PK\x03\x04 old first volume");
    s.OnFileExists = [](TObject*, const std::string&, bool& ow) { ow = true; };
    s.OnProgress = [this](TObject*, std::uint8_t, std::uint8_t) {
        if (++progress == 2) s.SetCancel(true);
    };
    s.SetArchiveFile(archive.string());
    s.SplitArchiveFile = (out / "x.zip").string();
    s.SpanMode = 1;
    s.SetPartSize(65536);
    std::uint32_t ended = 99;
    s.OnEnd = [&](TObject*, std::uint32_t n) { ended = n; };
    EXPECT_FALSE(s.Activate());
    EXPECT_EQ(ended, 0u);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), kErrUserCanceled);
    EXPECT_EQ(test::ReadWholeFile(out / "x.zip"), "old last volume");
    EXPECT_EQ(test::ReadWholeFile(out / "x.z01"), "PK\x03\x04 old first volume");
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 2);
}

// Volumes of an older, longer set beyond the new one: pieces that begin with a ZIP signature
// go (the handler chooses final deletion here), other files of the pattern stay.
TEST_F(TSplit, StaleVolumesGoOnlyWhenTheyArePiecesOfASet) {
    test::TTempFolder tmp;
    WriteInputs(tmp);
    const fs::path archive = MakeSource(tmp, {"ours.zip", {}});
    const fs::path out = tmp.Path() / "out";
    for (int i = 1; i <= 8; ++i) {
        const std::string body = i == 6 ? "notes of mine" : std::string("PK\x07\x08", 4) + "old piece";
        tmp.WriteFile("out/x.z0" + std::to_string(i), body);
    }
    std::vector<std::string> asked;
    s.OnSplitDeleteVolume = [&](TObject*, const std::string& name, bool& toBin) {
        asked.push_back(name);
        toBin = false;
    };
    const std::vector<std::string> volumes = Split(archive, out / "x.zip", 1);
    ASSERT_EQ(volumes.size(), 4u); // x.z01 .. x.z03 and x.zip
    EXPECT_EQ(asked, (std::vector<std::string>{(out / "x.z04").string(), (out / "x.z05").string(),
                                               (out / "x.z07").string(), (out / "x.z08").string()}));
    EXPECT_FALSE(fs::exists(out / "x.z04"));
    EXPECT_EQ(test::ReadWholeFile(out / "x.z06"), "notes of mine");
    EXPECT_FALSE(fs::exists(out / "x.z08"));
}

// A writer's finished temporary archive: moved over the target when the size does not split
// it (stale numbered pieces from the second on go), else written as a set over the old one.
TEST_F(TSplit, TemporaryArchiveOfAWriter) {
    test::TTempFolder tmp;
    WriteInputs(tmp);
    const fs::path archive = MakeSource(tmp, {"ours.zip", {}});
    const fs::path out = tmp.Path() / "out";
    fs::create_directories(out);
    for (const char* name : {"x.zip", "x.z01", "x.z02", "x.z03"})
        tmp.WriteFile(std::string("out/") + name, std::string("PK\x07\x08", 4) + "old");
    fs::copy_file(archive, tmp.Path() / "temp1");
    s.SpanMode = 1;
    s.SetPartType(ptNoSplit);
    // Without OnSplitDeleteVolume stale pieces go to the Trash (a private one here).
    const char* saved = std::getenv("XDG_DATA_HOME");
    const std::string savedValue = saved ? saved : "";
    setenv("XDG_DATA_HOME", (tmp.Path() / "data").c_str(), 1);
    const bool moved = s.WriteFromTemporary((tmp.Path() / "temp1").string(), (out / "x.zip").string());
    if (saved)
        setenv("XDG_DATA_HOME", savedValue.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(moved);
    EXPECT_TRUE(fs::exists(tmp.Path() / "data" / "Trash" / "files" / "x.z02"));
    EXPECT_FALSE(fs::exists(tmp.Path() / "temp1"));
    EXPECT_EQ(test::ReadBytes(out / "x.zip"), test::ReadBytes(archive));
    EXPECT_TRUE(fs::exists(out / "x.z01"));
    EXPECT_FALSE(fs::exists(out / "x.z02"));
    EXPECT_FALSE(fs::exists(out / "x.z03"));

    fs::copy_file(archive, tmp.Path() / "temp2");
    s.SetPartType(ptOtherSize);
    s.SetPartSize(65536);
    ASSERT_TRUE(s.WriteFromTemporary((tmp.Path() / "temp2").string(), (out / "x.zip").string()));
    EXPECT_TRUE(errors.empty());
    ASSERT_EQ(s.CreatedVolumes().size(), 4u);
    CheckWithTools(s.CreatedVolumes(), tmp.Path() / "check");
}

// The writer that cuts its new archive into volumes: the set passes the tools, its volumes
// are announced; without a size that splits, one ordinary archive is written; a cancelled
// split keeps the old target.
TEST(TZipSplitterRun, NewArchiveCutIntoVolumes) {
    test::TTempFolder tmp;
    WriteInputs(tmp);
    const fs::path out = tmp.Path() / "out";
    fs::create_directories(out);
    fs::create_directories(tmp.Path() / "work");
    auto run = [&](TZipSplitter& w, const fs::path& target) {
        w.SetTempDir((tmp.Path() / "work").string());
        w.SetArchiveFile(target.string());
        w.SetFileSpec({(tmp.Path() / "*.bin").string(), (tmp.Path() / "b.txt").string()});
        w.OnReplaceFile = [](TObject*, const std::string&, const std::string&, TDateTime, TDateTime,
                             std::int64_t, std::int64_t, std::uint32_t, std::uint32_t,
                             bool& replace) { replace = true; };
        return w.Compress();
    };
    {
        TZipSplitter w;
        std::vector<std::int32_t> codes;
        w.OnError = [&](TObject*, const std::string&, const std::string&, const std::string&,
                        std::int32_t c) { codes.push_back(c); };
        std::vector<std::string> announced;
        w.OnSplitNewVolume = [&](TObject*, std::int32_t, const std::string& name) {
            announced.push_back(name);
        };
        w.SetPartType(ptOtherSize);
        w.SetPartSize(65536);
        EXPECT_EQ(w.ArcType(), atZipMV);
        EXPECT_EQ(run(w, out / "new.zip"), 4);
        EXPECT_TRUE(codes.empty());
        ASSERT_GE(w.CreatedVolumes().size(), 3u);
        EXPECT_EQ(announced, w.CreatedVolumes());
        EXPECT_EQ(w.CreatedVolumes().front(), (out / "new.z01").string());
        EXPECT_EQ(w.CreatedVolumes().back(), (out / "new.zip").string());
        CheckWithTools(w.CreatedVolumes(), tmp.Path() / "check");
    }
    {
        TZipSplitter w; // no split: one archive
        EXPECT_EQ(run(w, out / "one.zip"), 4);
        EXPECT_EQ(w.CreatedVolumes(), std::vector<std::string>{(out / "one.zip").string()});
        std::string log;
        EXPECT_EQ(test::RunTool({"unzip", "-t", (out / "one.zip").string()}, &log), 0) << log;
    }
    {
        tmp.WriteFile("out/old.zip", "old archive");
        TZipSplitter w;
        w.SetPartType(ptOtherSize);
        w.SetPartSize(65536);
        int volumes = 0;
        w.OnSplitProgress = [&](TObject*, std::uint8_t, std::uint8_t) {
            if (++volumes == 2) w.SetCancel(true);
        };
        run(w, out / "old.zip");
        EXPECT_EQ(test::ReadWholeFile(out / "old.zip"), "old archive");
        EXPECT_FALSE(fs::exists(out / "old.z01"));
    }
}

TEST(TSplitSizes, VolumeSizesAndCounts) {
    test::TTempFolder tmp;
    std::vector<test::TZipItem> items(1);
    items[0].name = "f";
    items[0].data = test::RandomBytes(3000000, 4);
    items[0].usize = items[0].data.size();
    test::WriteBytes(tmp.Path() / "a.zip", test::BuildZip(items));
    TArchiveSplitter s;
    s.SetArchiveFile((tmp.Path() / "a.zip").string());
    ASSERT_EQ(s.ArcType(), atZip);
    const std::int64_t length = s.GetSizeOfArchive();
    s.SetPartType(pt1mb);
    EXPECT_EQ(s.GetVolumeSizeInBytes(pt1mb), 1024000);
    EXPECT_EQ(s.GetNumberOfVolumes(), 2u);
    EXPECT_TRUE(s.TestVolumeSize(pt1mb));
    EXPECT_EQ(s.GetVolumeSizeInBytes(ptFloppy_144mb), 1457664);
    EXPECT_EQ(s.GetVolumeSizeInBytes(ptCDRom_700mb), length); // not smaller than the archive
    EXPECT_FALSE(s.TestVolumeSize(ptNoSplit));
    s.SetPartType(ptOtherSize);
    s.SetCustomSizeType(stMB);
    s.SetPartSize(5000);
    EXPECT_EQ(s.GetPartSize(), 5000);
    s.SetCustomSizeType(stBytes);
    s.SetPartSize(65535);
    EXPECT_EQ(s.GetVolumeSizeInBytes(ptOtherSize), length);
    s.SetCustomSizeType(stKB);
    s.SetPartSize(100);
    EXPECT_EQ(s.GetVolumeSizeInBytes(ptOtherSize), 102400);
    EXPECT_EQ(s.GetVolumeSizeInBytesStr(), "102,400");
    EXPECT_EQ(MBytesToBytes(5000), 5120000000);
}

} // namespace
} // namespace kv
