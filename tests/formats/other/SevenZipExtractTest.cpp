// Opening, listing, testing and extracting through the 7-Zip library, checked byte for
// byte against the 7z tool's own extraction of archives the usual tools make here.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "formats/other/SevenZip.h"
#include "platform/SafePath.h"
#include "tests/formats/other/SevenZipKit.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::RunIn;

struct TCase {
    const char* name;                           // archive file name
    std::vector<std::vector<std::string>> make; // commands run in the source folder ("@A" = archive path)
    bool singleFile;                            // the archive holds one stream named after it
    std::string toolType = {}; // forces the tool's format (it otherwise opens a package's payload)
};

std::vector<std::string> Subst(std::vector<std::string> argv, const std::string& archive) {
    for (std::string& a : argv) {
        if (a == "@A") a = archive;
        if (a.rfind("@F", 0) == 0) a = test::FixturePath("sevenzip/" + a.substr(2)).string();
    }
    return argv;
}

std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class SevenZipExtract : public ::testing::TestWithParam<TCase> {};

TEST_P(SevenZipExtract, MatchesTheToolByteForByte) {
    const TCase& c = GetParam();
    test::TTempFolder tmp;
    const fs::path src = tmp.Path() / "src";
    test::WriteTree(src, test::SampleTree());
    const std::string archive = (tmp.Path() / c.name).string();
    for (const auto& cmd : c.make)
        ASSERT_EQ(RunIn(Subst(cmd, archive), src), 0) << cmd[0];

    std::vector<std::string> tool = {"7z", "x", "-y", "-o" + (tmp.Path() / "tool").string(), archive};
    if (!c.toolType.empty()) tool.push_back("-t" + c.toolType);
    ASSERT_EQ(RunIn(tool), 0);

    TSevenZip z;
    z.SetFileName(archive);
    z.ExtractBaseDir = (tmp.Path() / "ours").string();
    z.UseFolderNames = true;
    fs::create_directories(z.ExtractBaseDir);
    EXPECT_EQ(z.Extract(), 0) << z.ErrorMessage;
    EXPECT_EQ(z.error, 0);
    const auto ours = test::ReadTree(tmp.Path() / "ours");
    const auto toolTree = test::ReadTree(tmp.Path() / "tool");
    EXPECT_FALSE(ours.empty());
    EXPECT_EQ(ours.size(), toolTree.size());
    if (c.singleFile && ours.size() == 1 && toolTree.size() == 1) {
        // One stream: the component names it after the archive; the bytes must agree.
        EXPECT_TRUE(ours.begin()->second == toolTree.begin()->second);
        return;
    }
    for (const auto& [name, content] : toolTree) {
        ASSERT_TRUE(ours.count(name)) << name;
        EXPECT_TRUE(ours.at(name) == content) << name;
    }

    // Testing the same archive counts no failure.
    TSevenZip t;
    t.SetFileName(archive);
    t.Test();
    EXPECT_EQ(t.ErrorCode, 0);
    EXPECT_EQ(t.error, 0);
}

const std::vector<std::string> kTarFiles = {"readme.txt", "docs", "src"};

INSTANTIATE_TEST_SUITE_P(
    Formats, SevenZipExtract,
    ::testing::Values(
        TCase{"plain.7z", {Cat({"7z", "a", "-ms=off", "@A"}, kTarFiles)}, false},
        TCase{"solid.7z", {Cat({"7z", "a", "-ms=on", "-m0=LZMA2", "@A"}, kTarFiles)}, false},
        TCase{"ppmd.7z", {Cat({"7z", "a", "-m0=PPMd", "@A"}, kTarFiles)}, false},
        TCase{"sfx.exe", {Cat({"7z", "a", "-sfx/usr/lib/p7zip/7zCon.sfx", "@A"}, kTarFiles)}, false},
        TCase{"a.tar", {Cat({"tar", "cf", "@A"}, kTarFiles)}, false},
        TCase{"a.tar.gz", {Cat({"tar", "czf", "@A"}, kTarFiles)}, true},
        TCase{"a.tar.bz2", {Cat({"tar", "cjf", "@A"}, kTarFiles)}, true},
        TCase{"a.tar.xz", {Cat({"tar", "cJf", "@A"}, kTarFiles)}, true},
        TCase{"a.tar.Z", {Cat({"bsdtar", "-cZf", "@A"}, kTarFiles)}, true},
        TCase{"one.xz", {{"sh", "-c", "xz -c docs/sub/b.bin > \"$0\"", "@A"}}, true},
        TCase{"one.lzma", {{"sh", "-c", "lzma -c docs/sub/b.bin > \"$0\"", "@A"}}, true},
        TCase{"a.cpio", {Cat({"bsdtar", "--format=newc", "-cf", "@A"}, kTarFiles)}, false},
        TCase{"a.iso", {Cat({"bsdtar", "--format=iso9660", "-cf", "@A"}, kTarFiles)}, false},
        TCase{"a.wim", {Cat({"7z", "a", "-twim", "@A"}, kTarFiles)}, false},
        TCase{"a.deb",
              {{"sh", "-c",
                "mkdir -p pkg/DEBIAN pkg/usr/share && cp -r docs pkg/usr/share/ && printf "
                "'Package: kvtest\\nVersion: 1.0\\nArchitecture: all\\nMaintainer: t <t@t>\\nDescription: "
                "t\\n' "
                "> pkg/DEBIAN/control && dpkg-deb -Zgzip --build pkg \"$0\" >/dev/null",
                "@A"}},
              false,
              "ar"},
        TCase{"a.img", {{"python3", "@Fmake_fat12.py", "@A"}}, false},
        TCase{"a.rpm",
              {{"sh", "-c", "printf 'readme.txt\\ndocs/a.txt\\n' | bsdtar --format=newc -cf p.cpio -T -"},
               {"python3", "@Fmake_rpm.py", "@A", "p.cpio"}},
              true,
              "rpm"}),
    [](const ::testing::TestParamInfo<TCase>& info) {
        std::string n = info.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// The archive window lists through `archive`: names with '/', sizes, folders, times.
TEST(SevenZipList, ItemsCarryTheirProperties) {
    test::TTempFolder tmp;
    const fs::path src = tmp.Path() / "src";
    test::WriteTree(src, test::SampleTree());
    const std::string archive = (tmp.Path() / "l.7z").string();
    ASSERT_EQ(RunIn({"7z", "a", archive, "docs", "readme.txt"}, src), 0);
    TSevenZip z;
    z.SetFileName(archive);
    ASSERT_TRUE(z.OpenArchive(false));
    EXPECT_TRUE(z.IsOpen());
    EXPECT_TRUE(z.OldSolid());
    std::map<std::string, TSevenZipItem> items;
    for (std::uint32_t i = 0; i < z.ItemCount(); ++i) {
        TSevenZipItem it;
        ASSERT_TRUE(z.GetItem(i, it));
        items[it.Path] = it;
    }
    ASSERT_TRUE(items.count("docs/sub/b.bin"));
    EXPECT_EQ(items["docs/sub/b.bin"].Size, 300000u);
    EXPECT_TRUE(items["docs/sub/b.bin"].HasCRC);
    EXPECT_GT(items["docs/sub/b.bin"].ModTime, 1600000000);
    EXPECT_TRUE(items["docs/sub"].IsFolder);
    EXPECT_FALSE(items["readme.txt"].IsFolder);
    z.Close();
    EXPECT_FALSE(z.IsOpen());
}

TEST(SevenZipList, MissingFileIsReadyForANewArchive) {
    test::TTempFolder tmp;
    TSevenZip z;
    z.SetFileName((tmp.Path() / "new.7z").string());
    EXPECT_TRUE(z.OpenArchive(false));
    EXPECT_FALSE(z.IsOpen());
}

TEST(SevenZipList, GarbageDoesNotOpen) {
    test::TTempFolder tmp;
    for (const char* name : {"junk.7z", "junk.bin", "junk.exe", "junk.tar.gz", "empty.xz"}) {
        tmp.WriteFile(name, std::string(name)[0] == 'e' ? std::string() : std::string(10000, 'x'));
        TSevenZip z;
        z.SetFileName((tmp.Path() / name).string());
        EXPECT_FALSE(z.OpenArchive(false)) << name;
        EXPECT_FALSE(z.IsOpen());
        EXPECT_EQ(z.Extract(), 1) << name;
        EXPECT_EQ(z.ErrorCode, 1);
        EXPECT_FALSE(z.IsSFXArchive((tmp.Path() / name).string())) << name;
    }
}

// A self-extracting 7z opens with the 7z handler; the last progress event says 100/100.
TEST(SevenZipList, SelfExtractingArchive) {
    test::TTempFolder tmp;
    test::WriteTree(tmp.Path() / "src", test::SampleTree());
    const std::string archive = (tmp.Path() / "s.exe").string();
    ASSERT_EQ(RunIn({"7z", "a", "-sfx/usr/lib/p7zip/7zCon.sfx", archive, "docs"}, tmp.Path() / "src"), 0);
    TSevenZip z;
    EXPECT_TRUE(z.IsSFXArchive(archive));
    EXPECT_EQ(z.ArcType(), sz7z);
    z.SetFileName(archive);
    z.ExtractBaseDir = (tmp.Path() / "o").string();
    int last = -1;
    z.OnProgress = [&](TSevenZip*, std::uint8_t file, std::uint8_t total, bool&) {
        last = file * 1000 + total;
    };
    EXPECT_EQ(z.Extract(), 0);
    EXPECT_EQ(last, 100100);
    EXPECT_EQ(z.LastFileName.empty(), false);
}

// Damaged archives: truncated or with a changed byte, extraction reports failure and
// neither crashes nor hangs.
TEST(SevenZipExtractDamaged, DamageIsReported) {
    test::TTempFolder tmp;
    const fs::path src = tmp.Path() / "src";
    test::WriteTree(src, test::SampleTree());
    const std::map<std::string, std::vector<std::string>> makers = {{"d.7z", {"7z", "a"}},
                                                                    {"d.tar.xz", {"tar", "cJf"}},
                                                                    {"d.tar.gz", {"tar", "czf"}},
                                                                    {"d.wim", {"7z", "a", "-twim"}}};
    for (const auto& [n, maker] : makers) {
        const std::string archive = (tmp.Path() / n).string();
        ASSERT_EQ(RunIn(Cat(Cat(maker, {archive}), {"docs", "readme.txt"}), src), 0) << n;
        const std::string whole = test::ReadWholeFile(archive);
        for (int damage = 0; damage < 3; ++damage) {
            std::string bytes = whole;
            if (damage == 0) bytes.resize(bytes.size() / 2);
            if (damage == 1) bytes[bytes.size() / 2] ^= 0x55;
            if (damage == 2) bytes.resize(40);
            const std::string damaged = (tmp.Path() / ("x" + std::to_string(damage) + "-" + n)).string();
            {
                FILE* f = std::fopen(damaged.c_str(), "wb");
                std::fwrite(bytes.data(), 1, bytes.size(), f);
                std::fclose(f);
            }
            TSevenZip z;
            z.SetFileName(damaged);
            z.UseFolderNames = true;
            z.ExtractBaseDir = (tmp.Path() / ("o" + std::to_string(damage) + n)).string();
            const std::int32_t r = z.Extract();
            EXPECT_TRUE(r != 0 || z.error > 0 || z.ErrorCode != 0) << damaged;
            TSevenZip t;
            t.SetFileName(damaged);
            t.Test();
            EXPECT_TRUE(t.error > 0 || t.ErrorCode != 0) << damaged;
        }
    }
}

// Header-encrypted 7z: the open callback asks for the password; a wrong one fails cleanly.
TEST(SevenZipExtractPassword, EncryptedHeadersAskThroughTheCallback) {
    test::TTempFolder tmp;
    const fs::path src = tmp.Path() / "src";
    test::WriteTree(src, test::SampleTree());
    const std::string archive = (tmp.Path() / "enc.7z").string();
    ASSERT_EQ(RunIn({"7z", "a", "-psecret", "-mhe=on", archive, "docs", "readme.txt"}, src), 0);

    for (const std::string pw : {"secret", "wrong"}) {
        TSevenZip z;
        int asked = 0;
        z.OnPassword = [&](TSevenZip*, const std::string&, std::string& p) {
            ++asked;
            p = pw;
        };
        z.SetFileName(archive);
        z.UseFolderNames = true;
        z.ExtractBaseDir = (tmp.Path() / ("out-" + pw)).string();
        fs::create_directories(z.ExtractBaseDir);
        z.Extract();
        EXPECT_GE(asked, 1);
        const auto got = test::ReadTree(z.ExtractBaseDir);
        if (pw == "secret") {
            EXPECT_EQ(z.error, 0);
            EXPECT_EQ(got.at("docs/sub/b.bin"), test::SampleTree().at("docs/sub/b.bin"));
        } else {
            EXPECT_NE(z.ErrorCode == 0 && z.error == 0, true);
            EXPECT_TRUE(got.empty());
        }
    }
}

// Numbered volumes read as one stream; a missing middle volume cancels cleanly.
TEST(SevenZipExtractVolumes, NumberedVolumesExtract) {
    test::TTempFolder tmp;
    const fs::path src = tmp.Path() / "src";
    test::WriteTree(src, test::SampleTree());
    const std::string archive = (tmp.Path() / "vol.7z").string();
    ASSERT_EQ(RunIn({"7z", "a", "-mx0", "-v50k", archive, "docs", "readme.txt"}, src), 0);
    ASSERT_TRUE(fs::exists(archive + ".003"));

    TSevenZip z;
    std::vector<std::string> opened;
    z.OnBegin = [&](TSevenZip*, std::uint8_t mode, const std::string& name, const std::string&, bool&) {
        if (mode == 10) opened.push_back(name);
    };
    z.SetFileName(archive + ".001");
    EXPECT_EQ(z.ArcType(), sz7z);
    z.UseFolderNames = true;
    z.ExtractBaseDir = (tmp.Path() / "out").string();
    fs::create_directories(z.ExtractBaseDir);
    EXPECT_EQ(z.Extract(), 0) << z.ErrorMessage;
    EXPECT_EQ(z.error, 0);
    EXPECT_EQ(test::ReadTree(z.ExtractBaseDir).at("docs/sub/b.bin"), test::SampleTree().at("docs/sub/b.bin"));
    EXPECT_FALSE(opened.empty());

    fs::remove(archive + ".002");
    TSevenZip broken;
    broken.SetFileName(archive + ".001");
    broken.UseFolderNames = true;
    broken.ExtractBaseDir = (tmp.Path() / "out2").string();
    fs::create_directories(broken.ExtractBaseDir);
    broken.Extract();
    EXPECT_TRUE(broken.ErrorCode != 0 || broken.error != 0);
}

// A name that climbs out of the target is refused; the other entries are extracted and
// nothing lands outside the target.
TEST(SevenZipExtractSafety, TraversalEntryIsRefused) {
    test::TTempFolder tmp;
    const fs::path work = tmp.Path() / "w";
    fs::create_directories(work / "in");
    test::WriteTree(work, {{"evil.txt", "evil"}, {"in/good.txt", "good"}});
    const std::string archive = (tmp.Path() / "t.tar").string();
    ASSERT_EQ(RunIn({"bsdtar", "-cf", archive, "-s", ",^evil.txt,../../evil.txt,", "evil.txt", "in/good.txt"},
                    work),
              0);
    const fs::path target = tmp.Path() / "deep" / "target";
    fs::create_directories(target);
    TSevenZip z;
    z.SetFileName(archive);
    z.UseFolderNames = true;
    z.ExtractBaseDir = target.string();
    z.Extract();
    EXPECT_EQ(test::ReadWholeFile(target / "in/good.txt"), "good");
    EXPECT_FALSE(fs::exists(tmp.Path() / "evil.txt"));
    EXPECT_FALSE(fs::exists(tmp.Path() / "deep" / "evil.txt"));
    const auto all = test::ReadTree(tmp.Path() / "deep");
    for (const auto& [name, content] : all)
        EXPECT_NE(content, "evil") << name;
}

// A link entry followed by a file "through" it: the link becomes no way out of the target.
TEST(SevenZipExtractSafety, LinkEntryLeadsNowhere) {
    test::TTempFolder tmp;
    const fs::path work = tmp.Path() / "w";
    const fs::path outside = tmp.Path() / "outside";
    fs::create_directories(work / "d");
    fs::create_directories(outside);
    test::WriteTree(work, {{"d/f.txt", "through"}});
    fs::create_directory_symlink(outside, work / "lnk");
    const std::string archive = (tmp.Path() / "l.tar").string();
    ASSERT_EQ(RunIn({"bsdtar", "-cf", archive, "-s", ",^d/,lnk/,", "lnk", "d/f.txt"}, work), 0);
    const fs::path target = tmp.Path() / "t";
    fs::create_directories(target);
    TSevenZip z;
    z.SetFileName(archive);
    z.UseFolderNames = true;
    z.ExtractBaseDir = target.string();
    z.Extract();
    EXPECT_FALSE(fs::exists(outside / "f.txt"));
    EXPECT_TRUE(fs::is_empty(outside));
}

// An existing file (or a link) at the target is not written through.
TEST(SevenZipExtractSafety, ExistingTargetIsKept) {
    test::TTempFolder tmp;
    const fs::path src = tmp.Path() / "src";
    test::WriteTree(src, {{"a.txt", "new"}, {"b.txt", "new"}});
    const std::string archive = (tmp.Path() / "k.7z").string();
    ASSERT_EQ(RunIn({"7z", "a", archive, "a.txt", "b.txt"}, src), 0);
    const fs::path target = tmp.Path() / "t";
    test::WriteTree(target, {{"a.txt", "old"}});
    test::WriteTree(tmp.Path(), {{"outside.txt", "outside"}});
    fs::create_symlink(tmp.Path() / "outside.txt", target / "b.txt");
    TSevenZip z;
    z.SetFileName(archive);
    z.ExtractBaseDir = target.string();
    z.Extract();
    EXPECT_EQ(test::ReadWholeFile(target / "a.txt"), "old");
    EXPECT_EQ(test::ReadWholeFile(tmp.Path() / "outside.txt"), "outside");

    // A handler that agrees to replace removes the old file in OnBegin; the link too is
    // removed, never written through.
    TSevenZip replace;
    replace.SetFileName(archive);
    replace.ExtractBaseDir = target.string();
    replace.OnBegin = [](TSevenZip*, std::uint8_t mode, const std::string&, const std::string& dest, bool&) {
        if (mode == 0) fs::remove(dest);
    };
    EXPECT_EQ(replace.Extract(), 0);
    EXPECT_EQ(test::ReadWholeFile(target / "a.txt"), "new");
    EXPECT_EQ(test::ReadWholeFile(target / "b.txt"), "new");
    EXPECT_FALSE(fs::is_symlink(target / "b.txt"));
    EXPECT_EQ(test::ReadWholeFile(tmp.Path() / "outside.txt"), "outside");
}

// Cancelling through the progress event stops the extraction.
TEST(SevenZipExtractCancel, ProgressCancelStops) {
    test::TTempFolder tmp;
    test::WriteTree(tmp.Path() / "src", test::SampleTree());
    const std::string archive = (tmp.Path() / "c.7z").string();
    ASSERT_EQ(RunIn({"7z", "a", "-ms=off", archive, "docs", "readme.txt", "src"}, tmp.Path() / "src"), 0);
    TSevenZip z;
    z.SetFileName(archive);
    z.UseFolderNames = true;
    z.ExtractBaseDir = (tmp.Path() / "o").string();
    int calls = 0;
    z.OnProgress = [&](TSevenZip*, std::uint8_t, std::uint8_t, bool& cancel) {
        ++calls;
        cancel = true;
    };
    EXPECT_NE(z.Extract(), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_LT(test::ReadTree(z.ExtractBaseDir).size(), test::SampleTree().size());
}

// Masks pick entries; without folder names files land flat in the target.
TEST(SevenZipExtractMasks, MasksSelectEntries) {
    test::TTempFolder tmp;
    const fs::path src = tmp.Path() / "src";
    test::WriteTree(src, test::SampleTree());
    const std::string archive = (tmp.Path() / "m.7z").string();
    ASSERT_EQ(RunIn({"7z", "a", archive, "docs", "readme.txt", "src"}, src), 0);
    struct {
        std::vector<std::string> masks;
        bool folders;
        std::vector<std::string> expect;
    } cases[] = {
        {{"*.txt"}, true, {"docs/Grüße €.txt", "docs/a.txt", "readme.txt"}},
        {{"docs/"}, true, {"docs/Grüße €.txt", "docs/a.txt", "docs/empty.dat", "docs/sub/b.bin"}},
        {{"docs/sub/b.bin"}, false, {"b.bin"}},
        {{"nothing*"}, true, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        TSevenZip z;
        z.SetFileName(archive);
        z.FileSpec = c.masks;
        z.UseFolderNames = c.folders;
        z.ExtractBaseDir = (tmp.Path() / ("o" + std::to_string(n++))).string();
        fs::create_directories(z.ExtractBaseDir);
        EXPECT_EQ(z.Extract(), 0);
        std::vector<std::string> got;
        for (const auto& [name, content] : test::ReadTree(z.ExtractBaseDir))
            got.push_back(name);
        EXPECT_EQ(got, c.expect) << c.masks[0];
    }
}

// The folder the window shows is cut from the names; testing reports every file through
// OnBegin mode 1 and writes nothing.
TEST(SevenZipExtractMasks, StartFolderAndTestEvents) {
    test::TTempFolder tmp;
    test::WriteTree(tmp.Path() / "src", test::SampleTree());
    const std::string archive = (tmp.Path() / "s.7z").string();
    ASSERT_EQ(RunIn({"7z", "a", archive, "docs", "readme.txt"}, tmp.Path() / "src"), 0);
    TSevenZip z;
    z.SetFileName(archive);
    z.FileSpec = {"docs/sub/"};
    z.FStartDir = "docs/";
    z.UseFolderNames = true;
    z.ExtractBaseDir = (tmp.Path() / "o").string();
    EXPECT_EQ(z.Extract(), 0);
    EXPECT_EQ(test::ReadTree(z.ExtractBaseDir).count("sub/b.bin"), 1u);
    EXPECT_EQ(test::ReadTree(z.ExtractBaseDir).size(), 1u);

    TSevenZip t;
    t.SetFileName(archive);
    std::vector<std::string> tested;
    t.OnBegin = [&](TSevenZip*, std::uint8_t mode, const std::string& info, const std::string& name, bool&) {
        if (mode == 1) tested.push_back(name);
        if (name == "docs/sub/b.bin") {
            EXPECT_EQ(info.rfind("300,000 bytes, ", 0), 0u) << info;
        }
    };
    t.Test();
    EXPECT_EQ(t.error, 0);
    EXPECT_EQ(tested.size(), 5u);
}

TEST(SevenZipMasks, MatchRules) {
    struct {
        const char* name;
        const char* mask;
        bool match;
    } cases[] = {
        {"docs/a.txt", "*.txt", true},
        {"a.txt", "*.txt", true},
        {"docs/a.txt", "docs/", true},
        {"docs", "docs/", true},
        {"docsx.txt", "docs/", false},
        {"docs/s/a.txt", "docs/*.txt", true},
        {"x/docs/a.txt", "docs/*.txt", false},
        {"README", "*.*", true},
        {"a.txt", "a.txt", true},
        {"b/a.txt", "a.txt", false},
        {"ab.c", "a?.c", true},
        {"a", "a?", true},
        {"abc", "a?", false},
        {"A.TXT", "*.txt", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FilenameMatchesMask(c.name, c.mask), c.match) << c.name << " ~ " << c.mask;
}

TEST(SevenZipFormat, NameChoosesTheFormat) {
    struct {
        const char* name;
        std::int32_t type;
    } cases[] = {{"a.TAR.GZ", szGZip}, {"a.r01", szRar},     {"a.z01", szZip}, {"a.zx01", szZip},
                 {"a.7z.001", sz7z},   {"a.zip.001", szZip}, {"a.exe", sz7z},  {"a.iso", szIso},
                 {"a.tbz2", szBZip2},  {"a.lha", szLzh},     {"a.Z", szZ},     {"a.swm", szWim}};
    for (const auto& c : cases) {
        TSevenZip z;
        z.SetFileName(c.name);
        EXPECT_EQ(z.ArcType(), c.type) << c.name;
    }
    TSevenZip z;
    z.Offset = 100;
    z.SetFileName("x.zip");
    EXPECT_EQ(z.ArcType(), szXz);
    EXPECT_TRUE(issevenzipext(".ISO"));
    EXPECT_FALSE(issevenzipext(".zip"));
}

} // namespace
} // namespace kv

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::RunIn;

// Files left under a temporary name in a folder (the safe output file's ".kvz" names).
std::size_t LeftoverTemporaries(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().filename().string().rfind(".kvz", 0) == 0) ++n;
    return n;
}

// Extracts Archive into Target with folder names; answers the component's result.
std::int32_t ExtractAll(TSevenZip& z, const std::string& archive, const fs::path& target) {
    z.SetFileName(archive);
    z.UseFolderNames = true;
    z.ExtractBaseDir = target.string();
    fs::create_directories(target);
    return z.Extract();
}

// An item is written under a temporary name and put in place only when the library reports
// it whole: a cut TAR leaves the complete files and nothing under the cut file's name.
TEST(SevenZipExtractOutput, CutTarLeavesNoTruncatedFile) {
    test::TTempFolder tmp;
    const std::string big = test::SampleTree().at("docs/sub/b.bin");
    test::WriteTree(tmp.Path() / "src", {{"a.txt", "first"}, {"big.bin", big}});
    const std::string archive = (tmp.Path() / "c.tar").string();
    ASSERT_EQ(RunIn({"tar", "cf", archive, "a.txt", "big.bin"}, tmp.Path() / "src"), 0);
    const std::string whole = test::ReadWholeFile(archive);
    tmp.WriteFile("cut.tar", whole.substr(0, 512 + 512 + 512 + big.size() / 2));
    TSevenZip z;
    std::map<std::string, int> results;
    z.OnEnd = [&](TSevenZip*, const std::string& name, std::uint8_t result) {
        results[fs::path(name).filename().string()] = result;
    };
    ExtractAll(z, (tmp.Path() / "cut.tar").string(), tmp.Path() / "out");
    EXPECT_GT(z.error, 0);
    EXPECT_EQ(test::ReadWholeFile(tmp.Path() / "out/a.txt"), "first");
    EXPECT_FALSE(fs::exists(tmp.Path() / "out/big.bin"));
    EXPECT_EQ(LeftoverTemporaries(tmp.Path() / "out"), 0u);
    EXPECT_EQ(results["a.txt"], 0);
    EXPECT_NE(results["big.bin"], 0);
}

// While an item is written it has no name in the target at all, so a run killed half-way
// (kill -9) leaves nothing there to sweep.
TEST(SevenZipExtractOutput, AnItemBeingWrittenHasNoNameInTheTarget) {
    test::TTempFolder tmp;
    std::string big(4 << 20, '\0');
    std::uint32_t x = 12345;
    for (char& c : big)
        c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    test::WriteTree(tmp.Path() / "src", {{"big.bin", big}});
    const std::string archive = (tmp.Path() / "b.tar").string();
    ASSERT_EQ(RunIn({"tar", "cf", archive, "big.bin"}, tmp.Path() / "src"), 0);
    TSevenZip z;
    int looks = 0;
    std::size_t seen = 0;
    z.OnProgress = [&](TSevenZip*, std::uint8_t, std::uint8_t, bool&) {
        ++looks;
        if (fs::exists(tmp.Path() / "out")) seen += LeftoverTemporaries(tmp.Path() / "out");
    };
    EXPECT_EQ(ExtractAll(z, archive, tmp.Path() / "out"), 0);
    EXPECT_GT(looks, 0);
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(test::ReadWholeFile(tmp.Path() / "out/big.bin"), big);
}

// TAR links keep their data: a symbolic link becomes a file holding its target's text, a
// hard link a copy of its file; a hard link whose file is not extracted fails, never empty.
TEST(SevenZipExtractOutput, TarLinksKeepTheirData) {
    test::TTempFolder tmp;
    const fs::path src = tmp.Path() / "src";
    test::WriteTree(src, {{"d/f.txt", "the data"}});
    fs::create_symlink("f.txt", src / "d/sym");
    fs::create_hard_link(src / "d/f.txt", src / "d/hard");
    const std::string archive = (tmp.Path() / "l.tar").string();
    ASSERT_EQ(RunIn({"tar", "cf", archive, "d/f.txt", "d/sym", "d/hard"}, src), 0);

    TSevenZip z;
    EXPECT_EQ(ExtractAll(z, archive, tmp.Path() / "all"), 0);
    EXPECT_EQ(z.error, 0);
    EXPECT_EQ(test::ReadWholeFile(tmp.Path() / "all/d/f.txt"), "the data");
    EXPECT_FALSE(fs::is_symlink(tmp.Path() / "all/d/sym"));
    EXPECT_EQ(test::ReadWholeFile(tmp.Path() / "all/d/sym"), "f.txt");
    EXPECT_EQ(test::ReadWholeFile(tmp.Path() / "all/d/hard"), "the data");

    TSevenZip only;
    only.FileSpec = {"d/hard"};
    ExtractAll(only, archive, tmp.Path() / "one");
    EXPECT_GT(only.error, 0);
    EXPECT_FALSE(fs::exists(tmp.Path() / "one/d/hard"));
}

// A TAR made from a folder's contents starts with "./": the target itself, no failure.
TEST(SevenZipExtractOutput, DotEntryIsTheTarget) {
    test::TTempFolder tmp;
    test::WriteTree(tmp.Path() / "src", {{"a.txt", "a"}, {"sub/b.txt", "b"}});
    const std::string archive = (tmp.Path() / "dot.tar").string();
    ASSERT_EQ(RunIn({"tar", "-C", (tmp.Path() / "src").string(), "-cf", archive, "."}), 0);
    TSevenZip z;
    EXPECT_EQ(ExtractAll(z, archive, tmp.Path() / "out"), 0);
    EXPECT_EQ(z.error, 0);
    EXPECT_EQ(test::ReadTree(tmp.Path() / "out"),
              (std::map<std::string, std::string>{{"a.txt", "a"}, {"sub/b.txt", "b"}}));
}

// TAR modes (the read-only bit among them) and a gzip member's stored time reach the
// extracted files.
TEST(SevenZipExtractOutput, ModesAndGzipTime) {
    test::TTempFolder tmp;
    const fs::path src = tmp.Path() / "src";
    test::WriteTree(src, {{"ro.txt", "read only"}, {"x.sh", "run me"}});
    fs::permissions(src / "ro.txt", fs::perms(0444));
    fs::permissions(src / "x.sh", fs::perms(0750));
    const std::string tar = (tmp.Path() / "m.tar").string();
    ASSERT_EQ(RunIn({"tar", "cf", tar, "ro.txt", "x.sh"}, src), 0);
    TSevenZip z;
    EXPECT_EQ(ExtractAll(z, tar, tmp.Path() / "out"), 0);
    struct stat st {};
    ASSERT_EQ(::stat((tmp.Path() / "out/ro.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    ASSERT_EQ(::stat((tmp.Path() / "out/x.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, static_cast<unsigned>(SafeMode(0750)));

    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(24 * 1000);
    fs::last_write_time(src / "x.sh", past);
    ASSERT_EQ(RunIn({"gzip", "-k", "x.sh"}, src), 0);
    TSevenZip g;
    EXPECT_EQ(ExtractAll(g, (src / "x.sh.gz").string(), tmp.Path() / "gz"), 0);
    const auto got = fs::last_write_time(tmp.Path() / "gz/x.sh");
    EXPECT_LT(std::chrono::abs(got - past), std::chrono::seconds(2));
}

} // namespace
} // namespace kv

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::RunIn;

// A file opens by what it holds when its name's handler cannot open it; zstd, ar and Base64
// files open by their names too.
TEST(SevenZipRecognition, ContentDecidesWhenTheNameMisleads) {
    test::TTempFolder tmp;
    const fs::path src = tmp.Path() / "src";
    test::WriteTree(src, {{"f.txt", "the file\n"}, {"g.txt", "another\n"}});
    ASSERT_EQ(RunIn({"tar", "cf", "../t.tar", "f.txt", "g.txt"}, src), 0);
    const std::string tar = test::ReadWholeFile(tmp.Path() / "t.tar");
    ASSERT_EQ(RunIn({"sh", "-c",
                     "gzip -c t.tar > tgz-as.7z && zstd -q -c t.tar > t.tar.zst && "
                     "cp t.tar.zst zst-as.dat && cp t.tar tar-as.iso && "
                     "(cd src && ar rc ../lib.a f.txt g.txt) && base64 src/f.txt > f.b64 && "
                     "cp src/f.txt plain.7z"},
                    tmp.Path()),
              0);
    struct {
        const char* archive;
        std::map<std::string, std::string> expect; // empty: one file holding the TAR
        bool opens;
    } cases[] = {
        {"tgz-as.7z", {}, true},
        {"t.tar.zst", {}, true},
        {"zst-as.dat", {}, true},
        {"tar-as.iso", {{"f.txt", "the file\n"}, {"g.txt", "another\n"}}, true},
        {"lib.a", {{"f.txt", "the file\n"}, {"g.txt", "another\n"}}, true},
        {"f.b64", {{"f", "the file\n"}}, true},
        {"plain.7z", {}, false},
    };
    for (const auto& c : cases) {
        TSevenZip z;
        const fs::path out = tmp.Path() / (std::string("out-") + c.archive);
        z.SetFileName((tmp.Path() / c.archive).string());
        z.UseFolderNames = true;
        z.ExtractBaseDir = out.string();
        fs::create_directories(out);
        const std::int32_t r = z.Extract();
        if (!c.opens) {
            EXPECT_NE(r, 0) << c.archive;
            continue;
        }
        EXPECT_EQ(r, 0) << c.archive << ": " << z.ErrorMessage;
        EXPECT_EQ(z.error, 0) << c.archive;
        const auto got = test::ReadTree(out);
        if (c.expect.empty()) {
            ASSERT_EQ(got.size(), 1u) << c.archive;
            EXPECT_TRUE(got.begin()->second == tar) << c.archive;
        } else {
            EXPECT_EQ(got, c.expect) << c.archive;
        }
    }
    EXPECT_TRUE(issevenzipext(".zst") && issevenzipext(".tzst") && issevenzipext(".a") &&
                issevenzipext(".b64"));
}

} // namespace
} // namespace kv

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::RunIn;

// Replaces every existing target, as the program's handler does when the user says so.
void ReplaceExisting(TSevenZip& z) {
    z.OnBegin = [](TSevenZip*, std::uint8_t mode, const std::string&, const std::string& dest, bool&) {
        if (mode == 0 && fs::is_regular_file(fs::symlink_status(dest))) fs::remove(dest);
    };
}

// A name stored twice in a TAR: the later copy is the one kept when the user replaces.
TEST(SevenZipExtractTargets, LaterTarCopyReplacesTheEarlier) {
    test::TTempFolder tmp;
    test::WriteTree(tmp.Path() / "src", {{"f.txt", "old"}});
    const std::string archive = (tmp.Path() / "dup.tar").string();
    ASSERT_EQ(RunIn({"tar", "cf", archive, "f.txt"}, tmp.Path() / "src"), 0);
    test::WriteTree(tmp.Path() / "src", {{"f.txt", "new version"}});
    ASSERT_EQ(RunIn({"tar", "rf", archive, "f.txt"}, tmp.Path() / "src"), 0);
    TSevenZip z;
    ReplaceExisting(z);
    z.SetFileName(archive);
    z.UseFolderNames = true;
    z.ExtractBaseDir = (tmp.Path() / "out").string();
    EXPECT_EQ(z.Extract(), 0);
    EXPECT_EQ(test::ReadWholeFile(tmp.Path() / "out/f.txt"), "new version");
}

// A folder of the target that is a link to elsewhere is never followed, not even when the
// user replaces files; the target folder itself may be a link.
TEST(SevenZipExtractTargets, LinkedFolderInTheTargetIsNotFollowed) {
    test::TTempFolder tmp;
    test::WriteTree(tmp.Path() / "src", {{"lnk/f.txt", "from the archive"}, {"ok.txt", "ok"}});
    const std::string archive = (tmp.Path() / "l.7z").string();
    ASSERT_EQ(RunIn({"7z", "a", archive, "lnk/f.txt", "ok.txt"}, tmp.Path() / "src"), 0);
    test::WriteTree(tmp.Path() / "outside", {{"f.txt", "outside"}});
    fs::create_directories(tmp.Path() / "real");
    fs::create_directory_symlink(tmp.Path() / "outside", tmp.Path() / "real/lnk");
    fs::create_directory_symlink(tmp.Path() / "real", tmp.Path() / "chosen");
    for (bool folders : {true, false}) {
        TSevenZip z;
        ReplaceExisting(z);
        z.SetFileName(archive);
        z.UseFolderNames = folders;
        z.ExtractBaseDir = (tmp.Path() / "chosen").string();
        z.Extract();
        EXPECT_EQ(test::ReadWholeFile(tmp.Path() / "outside/f.txt"), "outside");
        EXPECT_EQ(test::ReadWholeFile(tmp.Path() / "real/ok.txt"), "ok");
        if (folders) {
            EXPECT_GT(z.error, 0);
        }
    }
}

// OnEnd reports the items that could not be written; an item OnBegin declines is not
// created; folders keep their stored times.
TEST(SevenZipExtractTargets, ResultsDeclinesAndFolderTimes) {
    test::TTempFolder tmp;
    test::WriteTree(tmp.Path() / "src", {{"d/sub/a.txt", "a"}, {"d/b.txt", "b"}});
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(24 * 500);
    fs::last_write_time(tmp.Path() / "src/d/sub", past);
    fs::last_write_time(tmp.Path() / "src/d", past);
    const std::string archive = (tmp.Path() / "t.tar").string();
    ASSERT_EQ(RunIn({"tar", "cf", archive, "d"}, tmp.Path() / "src"), 0);

    // A target that cannot be written (its parent is a regular file): every file reported
    // as failed.
    tmp.WriteFile("file", "x");
    const std::string seven = (tmp.Path() / "t.7z").string();
    ASSERT_EQ(RunIn({"7z", "a", seven, "d"}, tmp.Path() / "src"), 0);
    for (const std::string& a : {archive, seven}) {
        TSevenZip bad;
        std::vector<int> results;
        bad.OnEnd = [&](TSevenZip*, const std::string& name, std::uint8_t r) {
            if (name.find(".txt") != std::string::npos) results.push_back(r);
        };
        bad.SetFileName(a);
        bad.ExtractBaseDir = (tmp.Path() / "file/out").string();
        bad.Extract();
        EXPECT_EQ(bad.error, 2) << a;
        EXPECT_EQ(results, (std::vector<int>{kResultNotWritten, kResultNotWritten})) << a;
    }

    TSevenZip z;
    z.OnBegin = [](TSevenZip*, std::uint8_t mode, const std::string&, const std::string& dest,
                   bool& proceed) {
        if (mode == 0 && dest.find("b.txt") != std::string::npos) proceed = false;
    };
    z.SetFileName(archive);
    z.UseFolderNames = true;
    z.ExtractBaseDir = (tmp.Path() / "out").string();
    EXPECT_EQ(z.Extract(), 0);
    EXPECT_FALSE(fs::exists(tmp.Path() / "out/d/b.txt"));
    EXPECT_EQ(test::ReadWholeFile(tmp.Path() / "out/d/sub/a.txt"), "a");
    for (const char* folder : {"out/d", "out/d/sub"})
        EXPECT_LT(std::chrono::abs(fs::last_write_time(tmp.Path() / folder) - past), std::chrono::seconds(2))
            << folder;
}

} // namespace
} // namespace kv
