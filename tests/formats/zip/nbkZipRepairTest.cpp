/*
 * Damages ZIP archives on purpose and checks which entries TZipFix recovers, what it reports and
 * what it leaves on disk. The inputs are archives of the zip tool with their central directory cut
 * off, or local entries that LocalEntry puts together byte by byte. Repair runs the fixer on them
 * and gathers its callbacks and error code in a TRun. The tests compare that record with the
 * expected one and use unzip to judge the repaired archive.
 */
#include "formats/zip/nbkZipRepair.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/nbkConsts.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::ReadWholeFile;
using test::RunTool;
using test::TTempFolder;

void Put16(std::string& s, unsigned v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void Put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads from the highest byte down, shifting the earlier ones up. Without the cast, a byte of 0xFF
// would become all ones where char is signed and spoil the bytes above it.
std::uint32_t Get32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

// A stored local entry; Packed and Unpacked override the header's sizes when given.
std::string LocalEntry(const std::string& name, const std::string& data, unsigned flag = 0,
                       unsigned method = 0, std::optional<std::uint32_t> packed = {},
                       std::optional<std::uint32_t> unpacked = {}) {
    std::string s("PK\x03\x04", 4);
    Put16(s, 10);
    Put16(s, flag);
    Put16(s, method);
    Put32(s, 0x21210000);
    // The CRC stays zero even for entries with data, so good.txt being accepted also shows that a
    // wrong CRC alone does not reject an entry.
    Put32(s, 0);
    Put32(s, packed.value_or(static_cast<std::uint32_t>(data.size())));
    Put32(s, unpacked.value_or(static_cast<std::uint32_t>(data.size())));
    Put16(s, static_cast<unsigned>(name.size()));
    Put16(s, 0);
    return s + name + data;
}

struct TRun {
    std::vector<std::pair<std::string, bool>> found;
    int error = 0;
};

// Turns an EZipFix into a code, so a test can still look at the callbacks made before the failure.
// Other exceptions pass through.
TRun Repair(const fs::path& in, const fs::path& out) {
    TRun r;
    TZipFix fix;
    fix.OnFileFound = [&](const std::string& name, bool ok) { r.found.emplace_back(name, ok); };
    try {
        fix.Execute(in.string(), out.string());
    } catch (const EZipFix& e) {
        r.error = e.Code;
    }
    return r;
}

int Accepted(const TRun& r) {
    int n = 0;
    for (const auto& f : r.found)
        n += f.second;
    return n;
}

// A tree zip can pack: text that deflates, random bytes it stores, an empty file, a folder.
void MakeTree(const TTempFolder& t) {
    std::string text, noise;
    for (int i = 0; i < 4000; ++i)
        text += "line " + std::to_string(i) + " of the repair test\n";
    std::uint32_t x = 12345;
    for (int i = 0; i < 70000; ++i) {
        x = x * 1103515245 + 12345;
        // The lowest bits of such a generator repeat after a few steps; bits 16 to 23 vary enough
        // that the data does not deflate.
        noise.push_back(static_cast<char>(x >> 16));
    }
    t.WriteFile("src/a.txt", text);
    t.WriteFile("src/sub/noise.bin", noise);
    t.WriteFile("src/sub/empty", "");
}

// The archive cut just before its central directory.
std::string WithoutDirectory(const std::string& zip) {
    // Searching from the back finds the real end record even if the same four bytes occur in entry
    // data. Its field at offset 16 is the directory's start, which is also the length to keep.
    const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
    return zip.substr(0, Get32(zip, end + 16));
}

TEST(ZipFixTest, ArchivesWithoutTheirDirectoryComeBackWhole) {
    TTempFolder t;
    MakeTree(t);
    std::string streamed;
    ASSERT_EQ(RunTool({"zip", "-qr", "plain.zip", "src"}, nullptr, t.Path()), 0);
    // Written to a pipe, zip follows each entry's data with a data descriptor.
    ASSERT_EQ(RunTool({"zip", "-qr", "-", "src"}, &streamed, t.Path()), 0);
    ASSERT_NE(streamed.size(), 0u);
    // The name follows the 30 fixed bytes of a local header, and its first occurrence is the local
    // one because the directory comes last. Offset 6 from there holds the flags.
    const std::size_t header = streamed.find("src/a.txt") - 30;
    ASSERT_NE(streamed[header + 6] & 8, 0) << "no data descriptors in the streamed archive";

    const std::pair<const char*, std::string> archives[] = {{"plain", ReadWholeFile(t.Path() / "plain.zip")},
                                                            {"streamed", streamed}};
    for (const auto& [label, whole] : archives) {
        SCOPED_TRACE(label);
        const fs::path cut = t.Path() / "cut.zip", fixed = t.Path() / "cut_KVZFixed.zip";
        // The unnamed stream closes at the end of this statement, so the file is complete before
        // Repair opens it.
        std::ofstream(cut, std::ios::binary) << WithoutDirectory(whole);
        const TRun r = Repair(cut, fixed);
        ASSERT_EQ(r.error, 0);
        EXPECT_EQ(Accepted(r), 5) << testing::PrintToString(r.found); // src/, a.txt, sub/, noise.bin, empty
        EXPECT_EQ(r.found.size(), 5u);
        std::string listing;
        EXPECT_EQ(RunTool({"unzip", "-t", fixed.string()}, &listing), 0) << listing;
        EXPECT_NE(listing.find("src/sub/noise.bin"), std::string::npos);
        fs::remove(fixed);
    }
}

TEST(ZipFixTest, CutAndHostileEntriesAreCountedCorrupted) {
    TTempFolder t;
    std::string name100(100, 'n');
    // The entries lie back to back, so the scan must resume after each bad one. big.bin claims 100
    // packed bytes but has 3; skipping 100 would jump over zip64.bin, which the expected list
    // still contains.
    std::string data = LocalEntry("good.txt", "hello") +            // accepted
                       LocalEntry(name100, "x") +                   // name too long
                       LocalEntry(std::string("bad\x01", 4), "x") + // control byte
                       LocalEntry("big.bin", "abc", 0, 8, 100, 3) + // deflated, far larger than its data
                       LocalEntry("zip64.bin", "abc", 0, 0, 0xFFFFFFFF, 0xFFFFFFFF) +
                       LocalEntry("secret.txt", std::string(17, 's'), 1, 0, 17, 5) + // 12-byte cipher header
                       LocalEntry("cut.bin", "0123456789", 0, 0, 5000, 5000);
    const fs::path in = t.WriteFile("in.zip", data), out = t.Path() / "out.zip";
    const TRun r = Repair(in, out);
    ASSERT_EQ(r.error, 0);
    const std::vector<std::pair<std::string, bool>> want = {
        {"good.txt", true},   {"", false},          {"", false},       {"big.bin", false},
        {"zip64.bin", false}, {"secret.txt", true}, {"cut.bin", false}};
    EXPECT_EQ(r.found, want);
    std::string listing;
    RunTool({"unzip", "-Z1", out.string()}, &listing);
    EXPECT_EQ(listing, "good.txt\nsecret.txt\n");
}

TEST(ZipFixTest, SignaturesNearTheEndAndNothingUsable) {
    TTempFolder t;
    // A header signature with 30 bytes behind its start is not examined at all.
    std::string tail = std::string("junk") + LocalEntry("", "").substr(0, 30);
    // An entry without name and data is exactly 30 bytes, so the input is 4 + 30 = 34 bytes long.
    const fs::path in = t.WriteFile("in.zip", tail), out = t.Path() / "out.zip";
    TRun r = Repair(in, out);
    EXPECT_EQ(r.error, 0);
    EXPECT_TRUE(r.found.empty());
    EXPECT_EQ(fs::file_size(out), 0u);

    r = Repair(t.Path() / "missing.zip", out);
    EXPECT_EQ(r.error, kErrOpen);
}

TEST(ZipFixTest, AFailedRunLeavesTheOutputAsItWas) {
    TTempFolder t;
    std::string data;
    // One entry more than the 16-bit count of a plain end record can hold (65535).
    for (int i = 0; i < 65536; ++i)
        data += LocalEntry("f", "");
    const fs::path many = t.WriteFile("many.zip", data), out = t.WriteFile("out.zip", "old contents");
    TRun r = Repair(many, out);
    EXPECT_EQ(r.error, kErrWrite);

    const fs::path one = t.WriteFile("one.zip", LocalEntry("a", "1") + LocalEntry("b", "2"));
    TZipFix fix;
    // Repair keeps its TZipFix to itself, so this part calls Execute directly to set Cancel from
    // inside the first callback.
    fix.OnFileFound = [&](const std::string&, bool) { fix.Cancel = true; };
    EXPECT_THROW(fix.Execute(one.string(), out.string()), EZipFix);

    EXPECT_EQ(ReadWholeFile(out), "old contents");
    EXPECT_EQ(test::FilesIn(t.Path()), 3u) << "a temporary file was left behind";
}

} // namespace
} // namespace kv
