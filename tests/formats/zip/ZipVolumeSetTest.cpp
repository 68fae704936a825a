// Reading split sets through their central directory: zip's own sets (a directory that
// begins on one volume and ends on the next; stored, deflated and bzip2 entries that go on
// into the next volume) and our splitter's sets in every naming mode are recognised from
// their last volume, walked from the volume where the directory starts, and every entry
// read from its own volume comes out byte-exact. Missing volumes are asked for.
#include "formats/zip/ZipVolumeSet.h"

#include "engine/nbkDiskManager.h"
#include "formats/zip/nbkArchiveSplitter.h"
#include "formats/zip/nbkUnZIP.h"
#include "tests/formats/zip/VolumeTestKit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace kv {
namespace {

namespace fs = std::filesystem;

class TSetRead : public ::testing::Test {
protected:
    void SetUp() override {
        c.OnError = [this](TObject*, const std::string&, const std::string&, const std::string&,
                           std::int32_t code) { errors.push_back(code); };
    }
    TZipCommon c;
    std::vector<std::int32_t> errors;
};

// zip's own 64 KB sets of Files (written below Tmp): mixed.zip with stored and deflated
// entries that go on into the next volume and a directory of 1500 records that begins on one
// volume and ends on the next; bz.zip with bzip2 entries that go on into the next volume.
void MakeToolSets(const test::TTempFolder& tmp, std::map<std::string, ByteArray>& files) {
    files["noise.bin"] = test::RandomBytes(150000, 1);
    files["text.txt"] = test::TextBytes(12000);
    ByteArray letters = test::RandomBytes(300000, 2);
    for (auto& b : letters)
        b = static_cast<std::uint8_t>('a' + b % 20);
    files["letters.txt"] = letters;
    for (int i = 0; i < 1500; ++i) {
        char name[96];
        std::snprintf(name, sizeof name, "a-folder-with-a-rather-long-name/entry-number-%04d.txt", i);
        files[name] = test::TextBytes(1 + i % 3);
    }
    for (const auto& [name, data] : files) {
        fs::create_directories((tmp.Path() / name).parent_path());
        test::WriteBytes(tmp.Path() / name, data);
    }
    std::string log;
    ASSERT_EQ(test::RunTool({"zip", "-q", "-r", "-s", "64k", "-n", ".bin", "mixed.zip", "noise.bin",
                             "text.txt", "letters.txt", "a-folder-with-a-rather-long-name"},
                            &log, tmp.Path()),
              0)
        << log;
    ASSERT_EQ(test::RunTool({"zip", "-q", "-s", "64k", "-Z", "bzip2", "bz.zip", "letters.txt", "text.txt"},
                            &log, tmp.Path()),
              0)
        << log;
}

TEST_F(TSetRead, ZipToolSetsReadByteExact) {
    test::TTempFolder tmp;
    std::map<std::string, ByteArray> files;
    MakeToolSets(tmp, files);
    for (const char* set : {"mixed.zip", "bz.zip"}) {
        SCOPED_TRACE(set);
        c.SetArchiveFile((tmp.Path() / set).string());
        ASSERT_EQ(c.ArcType(), atZipMV);
        EXPECT_TRUE(c.HeaderTypeState.Contains(htCentral));
        std::int64_t dirPos = -1;
        auto stream = OpenZipVolumeSet(c, dirPos);
        ASSERT_NE(stream, nullptr);
        std::map<int, int> methods;
        const auto read = test::ReadSet(*stream, dirPos, &methods);
        EXPECT_FALSE(stream->Failed());
        for (const auto& [name, data] : read) {
            if (name.back() == '/') continue;
            ASSERT_TRUE(files.count(name)) << name;
            EXPECT_TRUE(files[name] == data) << name;
        }
        if (std::string(set) == "mixed.zip") {
            // The directory starts on an earlier volume than the end record's.
            EXPECT_LT(c.EndZipHeader.ZE.DiskWithStartOfCentral, c.EndZipHeader.ZE.NumberOfThisDisk);
            EXPECT_EQ(read.size(), files.size() + 1); // and the folder
            EXPECT_GT(methods[0], 0);
            EXPECT_GT(methods[8], 0);
        } else {
            EXPECT_EQ(read.size(), 2u);
            EXPECT_EQ(methods[12], 2);
        }
    }
    EXPECT_TRUE(errors.empty());
}

TEST_F(TSetRead, OurSetsInEveryNamingModeAndMissingVolumes) {
    test::TTempFolder tmp;
    std::vector<test::TZipItem> items;
    std::map<std::string, ByteArray> files;
    for (std::uint32_t i = 0; i < 4; ++i) {
        test::TZipItem it;
        it.name = "f" + std::to_string(i);
        it.data = test::RandomBytes(70000 + i, 30 + i);
        it.usize = it.data.size();
        it.crc = test::Crc32Of(it.data);
        files[it.name] = it.data;
        items.push_back(it);
    }
    test::WriteBytes(tmp.Path() / "src.zip", test::BuildZip(items));
    for (std::uint8_t mode : {0, 1, 2}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const fs::path dir = tmp.Path() / ("m" + std::to_string(mode));
        fs::create_directories(dir);
        TArchiveSplitter s;
        s.SetArchiveFile((tmp.Path() / "src.zip").string());
        s.SplitArchiveFile = (dir / "set.zip").string();
        s.SpanMode = mode;
        ASSERT_TRUE(s.Activate());
        const std::vector<std::string> volumes = s.CreatedVolumes();
        ASSERT_GE(volumes.size(), 4u);

        TZipCommon r; // reads with its default span mode 0
        r.SetArchiveFile(volumes.back());
        ASSERT_EQ(r.ArcType(), atZipMV);
        std::int64_t dirPos;
        auto stream = OpenZipVolumeSet(r, dirPos);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(test::ReadSet(*stream, dirPos), files);
        std::vector<std::int32_t> codes;
        EXPECT_EQ(test::ExtractWithReader(volumes.back(), dir / "out", codes), files);
        EXPECT_TRUE(codes.empty());
    }

    // A volume moved away is asked for by its name, and found where the handler says.
    const fs::path dir = tmp.Path() / "m1";
    fs::rename(dir / "set.z02", dir / "moved");
    c.SetArchiveFile((dir / "set.zip").string());
    std::vector<std::pair<std::string, int>> asked;
    c.OnNextVolume = [&](TObject*, std::string& name, std::int32_t id, bool exists, bool&) {
        asked.emplace_back(name, id);
        EXPECT_FALSE(exists);
        name = (dir / "moved").string();
    };
    std::int64_t dirPos;
    auto stream = OpenZipVolumeSet(c, dirPos);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(test::ReadSet(*stream, dirPos), files);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], std::make_pair((dir / "set.z02").string(), 2));

    // Refused: the read stops short and the cancel is reported; without a handler 25277.
    c.OnNextVolume = [&](TObject*, std::string&, std::int32_t, bool, bool& cancel) { cancel = true; };
    stream = OpenZipVolumeSet(c, dirPos);
    ASSERT_NE(stream, nullptr);
    EXPECT_NE(test::ReadSet(*stream, dirPos, nullptr, false), files);
    EXPECT_TRUE(stream->Failed());
    EXPECT_TRUE(c.Cancel());
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), kErrUserCanceled);
    c.OnNextVolume = nullptr;
    *c.pCancel = false;
    errors.clear();
    stream = OpenZipVolumeSet(c, dirPos);
    EXPECT_NE(test::ReadSet(*stream, dirPos, nullptr, false), files);
    EXPECT_TRUE(stream->Failed());
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(), kErrEventNotAssigned);
}

// The reader extracts zip's sets from their last volume, every file byte-exact.
TEST(TSetExtract, ReaderExtractsZipToolSetsByteExact) {
    test::TTempFolder tmp;
    std::map<std::string, ByteArray> files;
    MakeToolSets(tmp, files);
    for (const char* set : {"mixed.zip", "bz.zip"}) {
        SCOPED_TRACE(set);
        const fs::path out = tmp.Path() / (std::string("out-") + set);
        TUnZip z;
        std::vector<std::int32_t> errors;
        z.OnError = [&](TObject*, const std::string& name, const std::string&, const std::string&,
                        std::int32_t code) {
            errors.push_back(code);
            ADD_FAILURE() << name << " " << code;
        };
        z.SetArchiveFile((tmp.Path() / set).string());
        ASSERT_EQ(z.ArcType(), atZipMV);
        fs::create_directories(out);
        z.SetExtractDir(out.string());
        z.SetFileSpec({"*"});
        const std::int32_t extracted = z.Extract();
        EXPECT_TRUE(errors.empty()) << errors.front();
        std::size_t compared = 0;
        for (const auto& e : fs::recursive_directory_iterator(out)) {
            if (!e.is_regular_file()) continue;
            const std::string name = fs::relative(e.path(), out).string();
            ASSERT_TRUE(files.count(name)) << name;
            EXPECT_TRUE(test::ReadBytes(e.path()) == files[name]) << name;
            ++compared;
        }
        EXPECT_EQ(compared, std::string(set) == "bz.zip" ? 2u : files.size());
        EXPECT_GE(extracted, static_cast<std::int32_t>(compared));
    }
}

TEST(TVolumeStream, PositionsRunOnAcrossVolumeEnds) {
    std::vector<std::string> parts = {"abc", "defg", "hi"};
    auto open = [&](std::uint32_t d) -> std::unique_ptr<TMStream32> {
        auto m = std::make_unique<TMemoryStream32>();
        m->Write(parts[d].data(), static_cast<std::int64_t>(parts[d].size()));
        return m;
    };
    TZipVolumeStream s(2, open(2), open);
    char buf[16] = {};
    s.SetPosition(TZipVolumeStream::PositionOf(0, 1));
    ASSERT_EQ(s.Read(buf, 7), 7);
    EXPECT_EQ(std::string(buf, 7), "bcdefgh");
    EXPECT_EQ(s.Position(), TZipVolumeStream::PositionOf(0, 8)); // 8 bytes from disk 0's start
    ASSERT_EQ(s.Read(buf, 1), 1);
    EXPECT_EQ(buf[0], 'i');
    // Offset 3 of disk 0 is the start of disk 1; 5 into disk 1 is 1 into disk 2.
    s.SetPosition(TZipVolumeStream::PositionOf(0, 3));
    ASSERT_EQ(s.Read(buf, 1), 1);
    EXPECT_EQ(buf[0], 'd');
    s.SetPosition(TZipVolumeStream::PositionOf(1, 5));
    ASSERT_EQ(s.Read(buf, 5), 1);
    EXPECT_EQ(buf[0], 'i');
    EXPECT_EQ(s.Seek(0, soFromEnd), TZipVolumeStream::PositionOf(2, 2));
}

} // namespace
} // namespace kv
