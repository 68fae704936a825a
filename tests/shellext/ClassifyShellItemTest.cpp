#include "shellext/ClassifyShellItem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/shellext/ShellextTestSupport.h"

namespace kv::shellext {
namespace {

namespace fs = std::filesystem;

// A sparse file of Size bytes holding Bytes at Offset (and zeros elsewhere).
void WriteSparse(const std::string& path, std::uint64_t size, std::uint64_t offset,
                 const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    if (!bytes.empty()) {
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(bytes.size()));
    }
    close(fd);
}

// Restores the system's remote test when a test ends.
struct TRemoteGuard {
    ~TRemoteGuard() { SetRemoteTest(nullptr); }
};

TEST(ClassifyShellItemTest, NamesAndKindsOfItems) {
    test::TTempFolder temp;
    for (const char* name :
         {"Archive.ZIP", "a.zipx", "b.7z", "c.TAR", "backup.r05", "set.z12", "set.zx03", "set.011", "data.42",
          "data.100", "notes.txt", "x.tgz", "x.Rar", "noext", "set.01", "disk.001"})
        temp.WriteFile(name, "data");
    fs::create_directory(temp.Path() / "photos.7z");
    fs::create_directory(temp.Path() / "folder");
    fs::create_directory_symlink(temp.Path() / "folder", temp.Path() / "y.zip");
    fs::create_symlink(temp.Path() / "Archive.ZIP", temp.Path() / "link.zip");
    fs::create_symlink(temp.Path() / "missing", temp.Path() / "dangling.zip");
    fs::create_directory(temp.Path() / "dir.with.dots");
    temp.WriteFile("dir.with.dots/plain", "x");

    const std::pair<const char*, int> cases[] = {
        {"Archive.ZIP", sicWritable},    {"a.zipx", sicWritable},   {"b.7z", sicWritable},
        {"c.TAR", sicWritable},          {"link.zip", sicWritable}, {"backup.r05", sicReadOnly},
        {"set.z12", sicReadOnly},        {"set.zx03", sicReadOnly}, {"set.011", sicReadOnly},
        {"data.42", sicReadOnly},        {"set.01", sicReadOnly},   {"disk.001", sicReadOnly},
        {"x.tgz", sicReadOnly},          {"x.Rar", sicReadOnly},    {"data.100", sicNone},
        {"notes.txt", sicNone},          {"noext", sicNone},        {"photos.7z", sicNone},
        {"missing.zip", sicNone},        {"y.zip", sicNone},        {"dangling.zip", sicNone},
        {"dir.with.dots/plain", sicNone}};
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(ClassifyShellItem(temp.Str() + "/" + name), expected) << name;
    EXPECT_EQ(ClassifyShellItem("/"), sicNone);
    EXPECT_EQ(ClassifyShellItem(""), sicNone);
}

TEST(ClassifyShellItemTest, ProgramsMadeByRealTools) {
    test::TTempFolder temp;
    temp.WriteFile("a.txt", "some text for the archives\n");
    const fs::path self = "/bin/true";
    ASSERT_TRUE(fs::exists(self));
    // A 7z self-extractor.
    ASSERT_EQ(test::RunTool({"7z", "a", "-sfx", "-bd", (temp.Path() / "sfx7z.exe").string(), "a.txt"},
                            nullptr, temp.Path()),
              0);
    // A program with a ZIP appended and its offsets adjusted.
    ASSERT_EQ(test::RunTool({"zip", "-q", (temp.Path() / "z.zip").string(), "a.txt"}, nullptr, temp.Path()),
              0);
    {
        std::ofstream out(temp.Path() / "zipsfx.exe", std::ios::binary);
        out << test::ReadWholeFile(self) << test::ReadWholeFile(temp.Path() / "z.zip");
    }
    ASSERT_EQ(test::RunTool({"zip", "-q", "-A", (temp.Path() / "zipsfx.exe").string()}), 0);
    // A program ending in a cabinet.
    ASSERT_EQ(test::RunTool({"gcab", "-c", (temp.Path() / "c.cab").string(), "a.txt"}, nullptr, temp.Path()),
              0);
    {
        std::ofstream out(temp.Path() / "cabsfx.exe", std::ios::binary);
        out << test::ReadWholeFile(self) << test::ReadWholeFile(temp.Path() / "c.cab");
    }
    fs::copy_file(self, temp.Path() / "plain.exe");

    const std::pair<const char*, int> cases[] = {{"sfx7z.exe", sicZipOr7zSfx},
                                                 {"zipsfx.exe", sicZipOr7zSfx},
                                                 {"cabsfx.exe", sicOtherSfx},
                                                 {"plain.exe", sicNone}};
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(ClassifyShellItem(temp.Str() + "/" + name), expected) << name;
}

// Signatures placed in sparse files: where each one counts and where it no longer does.
TEST(ClassifyShellItemTest, SignaturesAtTheirLimits) {
    test::TTempFolder temp;
    const std::string zip = std::string("PK\x03\x04\x14\x00", 6);
    const std::string ace = std::string("\x00\x09\x01**ACE**\x02\x02\x01", 13);
    struct TCase {
        const char* name;
        std::uint64_t size;
        std::uint64_t offset;
        std::string bytes;
        int expected;
    };
    const TCase cases[] = {
        {"marker Z", 4000, 28, "QX80SFXZ", sicZipOr7zSfx},
        {"marker other", 4000, 28, "QX80SFXA", sicOtherSfx},
        {"marker at 27", 4000, 27, "QX80SFXZ", sicNone},
        {"marker in a 40-byte file", 40, 28, "QX80SFXZ", sicNone},
        {"zip header", 500000, 800000 - 500000, zip, sicZipOr7zSfx},
        {"zip header at 900,000", 2000000, 900000, zip, sicZipOr7zSfx},
        {"zip header past pass 1", 2000000, 960000, zip, sicNone},
        {"zip version 50", 500000, 1000, std::string("PK\x03\x04\x50\x00", 6), sicNone},
        {"zip across a block edge", 200000, 63997, zip, sicZipOr7zSfx},
        {"zip across the second edge", 200000, 127981, zip, sicZipOr7zSfx},
        {"7z at 1,500,000", 2000000, 1500000, "7z\xBC\xAF", sicZipOr7zSfx},
        {"7z at 1,700,000", 2000000, 1700000, "7z\xBC\xAF", sicNone},
        {"cabinet near the end", 2000000, 2000000 - 50000, "MSCF", sicOtherSfx},
        {"cabinet at 500,000", 2000000, 500000, "MSCF", sicNone},
        {"cabinet at 100,000", 2000000, 100000, "MSCF", sicOtherSfx},
        {"cabinet in a small file", 3000, 10, "MSCF", sicOtherSfx},
        {"arj at 1,004", 5000, 1004, "aRJs", sicOtherSfx},
        {"arj at 1,005", 5000, 1005, "aRJs", sicNone},
        {"nsis", 5000, 3000, "NSIS.e", sicOtherSfx},
        {"ace whole", 600, 587, ace, sicOtherSfx},
        {"ace cut by the end", 600, 590, ace.substr(0, 10), sicNone},
        {"rar", 5000, 100, "Rar!\x1A", sicOtherSfx},
        {"empty", 0, 0, "", sicNone},
    };
    for (const TCase& c : cases) {
        const std::string path = temp.Str() + "/probe.exe";
        WriteSparse(path, std::max<std::uint64_t>(c.size, c.offset + c.bytes.size()), c.offset, c.bytes);
        EXPECT_EQ(ClassifyShellItem(path), c.expected) << c.name;
    }
}

TEST(ClassifyShellItemTest, AFifoNamedLikeAProgramAnswersAtOnce) {
    test::TTempFolder temp;
    const std::string fifo = temp.Str() + "/x.exe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ClassifyShellItem(fifo), sicNone);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    fs::create_symlink("/dev/zero", temp.Path() / "zero.exe");
    EXPECT_EQ(ClassifyShellItem(temp.Str() + "/zero.exe"), sicNone);
}

TEST(ClassifyShellItemTest, RemoteItemsAreJudgedByNameAlone) {
    test::TTempFolder temp;
    TRemoteGuard guard;
    const std::string share = temp.Str() + "/share";
    SetRemoteTest([&](const std::string& path) { return path.starts_with(share + "/"); });
    fs::create_directories(share + "/Archive.Zip");
    WriteSparse(share + "/setup.exe", 1000, 10, std::string("PK\x03\x04\x14\x00", 6));
    WriteSparse(temp.Str() + "/setup.exe", 1000, 10, std::string("PK\x03\x04\x14\x00", 6));
    // Not there at all: a remote item is never asked.
    EXPECT_EQ(ClassifyShellItem(share + "/Archive.Zip"), sicWritable);
    EXPECT_EQ(ClassifyShellItem(share + "/gone/backup.rar"), sicReadOnly);
    EXPECT_EQ(ClassifyShellItem(share + "/setup.exe"), sicNone);
    EXPECT_EQ(ClassifyShellItem(temp.Str() + "/setup.exe"), sicZipOr7zSfx);
}

TEST(ClassifyShellItemTest, TheSystemRemoteTestReadsTheMountTable) {
    // The test machine's own files lie on local file systems.
    EXPECT_FALSE(IsRemotePath("/"));
    EXPECT_FALSE(IsRemotePath("/proc/self"));
    test::TTempFolder temp;
    EXPECT_FALSE(IsRemotePath(temp.Str()));
}

TEST(ClassifyShellItemTest, NumberedVolumeNames) {
    const std::pair<const char*, bool> cases[] = {
        {"set.zip.001", true},    {"set.7z.002", true},  {"SET.ZIP.123", true},  {"set.zip.0012", true},
        {"set.rar.001", false},   {"set.zip.01", false}, {"set.zip.0a1", false}, {"set.zip", false},
        {"archive7z.001", false}, {"a.7z.999x", true},   {"noext", false}};
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(IsNumberedVolumeName(name), expected) << name;
}

} // namespace
} // namespace kv::shellext
