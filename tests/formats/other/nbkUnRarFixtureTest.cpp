// The RAR reader on libarchive's own RAR test archives (tests/fixtures/rar, decoded here):
// listing, testing and extracting compressed, solid, BLAKE2, link, volume-set, encrypted and
// damaged archives, against what bsdtar extracts from the same files.
#include "formats/other/nbkUnRar.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace kv::test {
namespace {

namespace fs = std::filesystem;

std::string Decode(const TTempFolder& tmp, const std::string& name) {
    const std::string out = tmp.Str() + "/" + name;
    const std::string uu = FixturePath("rar/test_read_format_" + name + ".uu").string();
    EXPECT_EQ(RunTool({"uudecode", "-o", out, uu}), 0) << name;
    return out;
}

// Regular files below Dir, with symbolic links read as the text of their target. Names are
// taken lexically: fs::relative would resolve a link to its target's name.
std::map<std::string, std::string> Files(const fs::path& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = e.path().lexically_relative(dir).string();
        if (e.is_symlink())
            out[rel] = fs::read_symlink(e.path()).string();
        else if (e.is_regular_file())
            out[rel] = ReadWholeFile(e.path());
    }
    return out;
}

// Real folders below Dir (links to folders are not followed).
std::int32_t Folders(const fs::path& dir) {
    std::int32_t n = 0;
    if (!fs::exists(dir)) return n;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (!e.is_symlink() && e.is_directory()) ++n;
    return n;
}

struct TRun {
    std::int32_t count = 0;
    std::vector<std::int32_t> codes;
    int asked = 0;
};

TRun RunReader(const std::string& archive, const std::string& target, bool verify) {
    TRun run;
    TUnRar r;
    r.OnError = [&run](TObject*, const std::string&, const std::string&, const std::string&, std::int32_t c) {
        run.codes.push_back(c);
    };
    r.OnGetPassword = [&run](TObject*, const std::string&, std::string& pw, TSeedKeyRecord&, TSeedKeyRecord&,
                             bool& again) {
        ++run.asked;
        pw = "secret";
        again = true;
    };
    r.SetArchiveFile(archive);
    r.SetFileSpec({"*"});
    if (verify) {
        run.count = r.ExtractToVerify();
    } else {
        // Stored folders are made, as the program asks when it extracts with folders.
        r.CreateStoredDirs = true;
        r.SetExtractDir(target);
        run.count = r.Extract();
    }
    return run;
}

TEST(RarFixtures, ReadableArchivesTestAndExtractAsBsdtarExtractsThem) {
    struct TCase {
        const char* name;
        std::int32_t files; // entries that are not folders
    };
    const TCase cases[] = {
        {"rar.rar", 3},           {"rar_compress_normal.rar", 4}, {"rar_unicode.rar", 4},
        {"rar_windows.rar", 3},   {"rar5_stored.rar", 1},         {"rar5_compressed.rar", 1},
        {"rar5_solid.rar", 7},    {"rar5_blake2.rar", 1},         {"rar5_symlink.rar", 3},
        {"rar5_hardlink.rar", 2}, {"rar5_fileattr.rar", 4}};
    TTempFolder tmp;
    for (const TCase& c : cases) {
        const std::string archive = Decode(tmp, c.name);
        const std::string ref = tmp.Str() + "/ref/" + c.name;
        fs::create_directories(ref);
        ASSERT_EQ(RunTool({"bsdtar", "-xf", archive, "-C", ref}), 0) << c.name;

        const TRun tested = RunReader(archive, "", true);
        EXPECT_TRUE(tested.codes.empty()) << c.name << ": " << testing::PrintToString(tested.codes);
        EXPECT_EQ(tested.count, c.files) << c.name;

        const std::string ours = tmp.Str() + "/ours/" + c.name;
        const TRun extracted = RunReader(archive, ours, false);
        EXPECT_TRUE(extracted.codes.empty()) << c.name << ": " << testing::PrintToString(extracted.codes);
        // Every folder the archive stores is made, and counts as an entry extracted.
        EXPECT_EQ(extracted.count, c.files + Folders(ref)) << c.name;
        EXPECT_EQ(Folders(ours), Folders(ref)) << c.name;
        EXPECT_EQ(Files(ours), Files(ref)) << c.name;
        EXPECT_EQ(extracted.asked, 0) << c.name;
    }
    // Empty folders come out as folders.
    EXPECT_TRUE(fs::is_directory(tmp.Path() / "ours/rar.rar/testemptydir"));
    EXPECT_TRUE(fs::is_directory(tmp.Path() / "ours/rar_windows.rar/testemptydir"));
}

TEST(RarFixtures, AVolumeSetIsReadAcrossItsVolumes) {
    TTempFolder tmp;
    std::string first;
    for (int i = 1; i <= 4; ++i) {
        const std::string v = Decode(tmp, "rar5_multiarchive_solid.part0" + std::to_string(i) + ".rar");
        if (i == 1) first = v;
    }
    fs::create_directories(tmp.Path() / "ref");
    ASSERT_EQ(RunTool({"bsdtar", "-xf", first, "-C", tmp.Str() + "/ref"}), 0);
    const TRun run = RunReader(first, tmp.Str() + "/ours", false);
    EXPECT_TRUE(run.codes.empty()) << testing::PrintToString(run.codes);
    // bsdtar reads the first volume only: the file split over all four comes from us alone
    // (its CRC passed) and must be the ARM executable it is.
    auto ours = Files(tmp.Path() / "ours");
    auto ref = Files(tmp.Path() / "ref");
    const std::string split = ours["elf-Linux-ARMv7-ls"];
    EXPECT_EQ(split.size(), 90808u);
    EXPECT_EQ(split.substr(0, 4), "\x7F"
                                  "ELF");
    ours.erase("elf-Linux-ARMv7-ls");
    ref.erase("elf-Linux-ARMv7-ls");
    EXPECT_EQ(ours, ref);
}

TEST(RarFixtures, EncryptedAndDamagedArchivesFailWithTheirReason) {
    struct TCase {
        const char* name;
        std::int32_t code; // the error every failing entry (or the archive) reports
        int asked;         // password questions
    };
    const TCase cases[] = {{"rar_encryption_data.rar", kErrUnsupportedEncryption, 1},
                           {"rar_encryption_header.rar", kErrUnsupportedEncryption, 1},
                           {"rar_invalid1.rar", 0, 0},
                           {"rar5_truncated_huff.rar", 0, 0},
                           {"rar5_distance_overflow.rar", 0, 0}};
    TTempFolder tmp;
    for (const TCase& c : cases) {
        const std::string archive = Decode(tmp, c.name);
        for (const bool verify : {true, false}) {
            const std::string ours = tmp.Str() + "/ours/" + c.name;
            const TRun run = RunReader(archive, ours, verify);
            EXPECT_EQ(run.count, 0) << c.name;
            ASSERT_FALSE(run.codes.empty()) << c.name;
            if (c.code != 0) {
                EXPECT_EQ(run.codes.front(), c.code) << c.name;
                EXPECT_EQ(std::count(run.codes.begin(), run.codes.end(), kErrInvalidPassword), 0) << c.name;
            }
            EXPECT_EQ(run.asked, c.asked) << c.name;
            EXPECT_TRUE(Files(ours).empty()) << c.name; // nothing half written under a final name
        }
    }
}

} // namespace
} // namespace kv::test
