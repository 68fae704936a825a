// The format table: every row that claims to read opens a small archive of its type, made
// here by the usual tools (or, where no tool makes one, by the row's own writer); every row
// with a writer writes, updates and deletes what it claims; the rows agree with each other
// and with recognition.
#include "formats/nbkFormatTable.h"
#include "formats/nbkHeaderEdit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "engine/nbkDiskManager.h"
#include "formats/other/SevenZip.h"
#include "formats/zip/nbkUnZIP.h"
#include "tests/formats/other/SevenZipKit.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

// How to make a small archive of a row's type in the sample tree's folder ("@A" = archive).
struct TRecipe {
    const char* file;
    std::vector<Argv> make;
};

const Argv kTree = {"readme.txt", "docs", "src"};

Argv Cat(Argv a, const Argv& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::map<std::string, TRecipe>& Recipes() {
    static const std::map<std::string, TRecipe> r = {
        {"ZIP", {"a.zip", {Cat({"zip", "-qr", "@A"}, kTree)}}},
        {"JAR", {"a.jar", {Cat({"zip", "-qr", "@A"}, kTree)}}},
        {"7z", {"a.7z", {Cat({"7z", "a", "-bd", "@A"}, kTree)}}},
        {"TAR", {"a.tar", {Cat({"tar", "cf", "@A"}, kTree)}}},
        {"GZip", {"a.tar.gz", {Cat({"tar", "czf", "@A"}, kTree)}}},
        {"bzip2", {"a.tar.bz2", {Cat({"tar", "cjf", "@A"}, kTree)}}},
        {"zstd", {"a.tar.zst", {Cat({"tar", "--zstd", "-cf", "@A"}, kTree)}}},
        {"XZ", {"one.xz", {{"sh", "-c", "xz -c readme.txt > \"$0\"", "@A"}}}},
        {"LZMA", {"one.lzma", {{"sh", "-c", "lzma -c readme.txt > \"$0\"", "@A"}}}},
        {"Z", {"a.tar.z", {Cat({"bsdtar", "-cZf", "@A"}, kTree)}}},
        {"WIM", {"a.wim", {Cat({"7z", "a", "-bd", "-twim", "@A"}, kTree)}}},
        {"CPIO", {"a.cpio", {Cat({"bsdtar", "--format=newc", "-cf", "@A"}, kTree)}}},
        {"RPM",
         {"a.rpm",
          {{"sh", "-c", "printf 'readme.txt\\n' | bsdtar --format=newc -cf p.cpio -T -"},
           {"python3", "@Fmake_rpm.py", "@A", "p.cpio"}}}},
        {"DEB", {"a.deb", {Cat({"ar", "rc", "@A"}, {"readme.txt"})}}},
        {"AR", {"lib.a", {Cat({"ar", "rc", "@A"}, {"readme.txt", "src/main.c"})}}},
        {"ISO", {"a.iso", {Cat({"bsdtar", "--format=iso9660", "-cf", "@A"}, kTree)}}},
        {"FAT", {"a.fat", {{"python3", "@Fmake_fat12.py", "@A"}}}},
        {"LHA", {"a.lzh", {Cat({"lha", "-aq", "@A"}, {"readme.txt", "src/main.c"})}}},
        {"XAR", {"a.xar", {Cat({"bsdtar", "--format=xar", "-cf", "@A"}, kTree)}}},
        // arj recurses from a mask of its own, not into named folders.
        {"ARJ", {"a.arj", {{"arj", "a", "-r", "-y", "@A", "*"}}}},
        {"ARC", {"a.arc", {{"arc", "a", "@A", "readme.txt", "src/main.c"}}}},
        {"CAB", {"a.cab", {Cat({"gcab", "-c", "@A"}, {"readme.txt", "src/main.c"})}}},
    };
    return r;
}

// Rows read through the 7-Zip library whose archives no tool on this machine makes.
const std::set<std::string> kNoToolHere = {"CHM", "DMG", "HFS", "NTFS", "VHD", "MBR", "MSI", "RAR"};

// A name for an archive of the row's type: its usual extension, or its name.
std::string ArchiveName(const std::string& stem, const TFormatRow& row) {
    std::string ext = row.Extensions.empty() ? "." + std::string(row.Name) : row.Extensions.front();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return stem + ext;
}

// Runs the row's writer over Spec (names stored relative to their folder); answers the
// writer's count and gathers the error numbers it reports.
std::int32_t WriteWith(const TFormatRow& row, const std::string& archive, TSwitch sw,
                       const std::vector<std::string>& spec, std::vector<int>& codes) {
    std::unique_ptr<TCompBase> w = row.MakeWriter();
    if (!w) return -1;
    w->OnError = [&codes](TObject*, const std::string&, const std::string&, const std::string&,
                          std::int32_t c) { codes.push_back(c); };
    w->StoredDirNames = sdRelative;
    w->SetArchiveFile(archive);
    w->Switch = sw;
    TStringList list;
    for (const std::string& s : spec)
        list.push_back(s);
    w->SetFileSpec(list);
    return w->Compress();
}

std::set<std::string> FilesListed(const TFormatRow& row, const std::string& archive) {
    std::vector<TFormatEntry> entries;
    EXPECT_TRUE(row.List(archive, entries)) << row.Name;
    std::set<std::string> files;
    for (const TFormatEntry& e : entries)
        if (!e.Folder) files.insert(e.Name);
    return files;
}

Argv Subst(Argv argv, const std::string& archive) {
    for (std::string& a : argv) {
        if (a == "@A") a = archive;
        if (a.rfind("@F", 0) == 0) a = test::FixturePath("sevenzip/" + a.substr(2)).string();
    }
    return argv;
}

TEST(FormatTable, EveryReadingRowOpensAnArchiveOfItsType) {
    test::TTempFolder tmp;
    const fs::path src = tmp.Path() / "src";
    test::WriteTree(src, test::SampleTree());
    for (const TFormatRow& row : FormatTable()) {
        if (!row.Can(fcRead)) continue;
        ASSERT_NE(row.List, nullptr) << row.Name;
        const auto recipe = Recipes().find(row.Name);
        std::string archive;
        if (recipe != Recipes().end()) {
            archive = (tmp.Path() / recipe->second.file).string();
            for (const Argv& cmd : recipe->second.make)
                ASSERT_EQ(test::RunIn(Subst(cmd, archive), src), 0) << row.Name << ": " << cmd[0];
        } else if (row.MakeWriter) {
            archive = (tmp.Path() / ArchiveName("own", row)).string();
            std::vector<int> codes;
            ASSERT_GT(WriteWith(row, archive, swAdd, {(src / "*").string()}, codes), 0) << row.Name;
            EXPECT_TRUE(codes.empty()) << row.Name;
        } else {
            EXPECT_TRUE(kNoToolHere.count(row.Name))
                << row.Name << " reads, but nothing makes an archive of it here";
            continue;
        }
        std::vector<TFormatEntry> entries;
        ASSERT_TRUE(row.List(archive, entries)) << row.Name;
        EXPECT_FALSE(entries.empty()) << row.Name;
        EXPECT_EQ(FormatForArchive(archive), &row) << row.Name;
        if (row.Binding == fbEngine) {
            // The engine's own formats list exactly the tree's files.
            std::set<std::string> files;
            for (const TFormatEntry& e : entries)
                if (!e.Folder) files.insert(e.Name);
            std::set<std::string> want;
            for (const auto& [name, content] : test::SampleTree())
                want.insert(name);
            // ARC keeps no folders: arc stores the two files by their own names.
            if (row.Name == std::string("ARC")) want = {"readme.txt", "main.c"};
            EXPECT_EQ(files, want) << row.Name;
            EXPECT_NE(row.MakeReader, nullptr) << row.Name;
            EXPECT_NE(row.MakeReader(), nullptr) << row.Name;
        }
    }
}

TEST(FormatTable, RowsAgree) {
    std::map<unsigned, std::string> typeOwner;
    std::map<std::string, std::string> extOwner;
    for (const TFormatRow& row : FormatTable()) {
        for (unsigned t = 0; t < kArcTypeCount; ++t) {
            if (!row.ArcTypes.Contains(t)) continue;
            EXPECT_FALSE(Invalid_ArcType.Contains(t)) << row.Name;
            EXPECT_TRUE(typeOwner.emplace(t, row.Name).second) << row.Name << " and " << typeOwner[t];
            EXPECT_EQ(FormatForType(static_cast<TArcType>(t)), &row) << row.Name;
        }
        for (const std::string& ext : row.Extensions) {
            EXPECT_TRUE(std::none_of(ext.begin(), ext.end(), [](unsigned char c) { return std::isupper(c); }))
                << row.Name;
            EXPECT_TRUE(extOwner.emplace(ext, row.Name).second)
                << ext << ": " << row.Name << ", " << extOwner[ext];
        }
        // A writer is there exactly where the engine writes the format itself, whoever reads it.
        EXPECT_EQ(row.MakeWriter != nullptr, row.Can(fcWrite) && row.WrittenBy == fbEngine) << row.Name;
        if (row.Binding == fbSevenZip || (row.Can(fcWrite) && row.WrittenBy == fbSevenZip)) {
            EXPECT_GE(row.SevenZipType, 0) << row.Name;
        }
        if (row.Binding == fbSevenZip) {
            EXPECT_EQ(row.MakeReader, nullptr) << row.Name;
        }
        // Changing an archive is writing it; volumes are written by a writer of the format's own.
        if (row.Can(fcUpdate) || row.Can(fcDelete) || row.Can(fcRename)) {
            EXPECT_TRUE(row.Can(fcWrite)) << row.Name;
        }
        if (row.MakeSplitWriter) {
            EXPECT_TRUE(row.Can(fcVolumes)) << row.Name;
            EXPECT_NE(row.MakeWriter, nullptr) << row.Name;
            EXPECT_NE(row.MakeSplitWriter(), nullptr) << row.Name;
        }
        if (row.Can(fcEncrypt) && row.Binding == fbEngine && row.WrittenBy == fbEngine) {
            EXPECT_NE(row.MakeCipherUnit, nullptr) << row.Name;
        }
    }
    for (TArcType t : {atZip, atZipExe, atZipMV, atZipDS, atJar}) {
        EXPECT_NE(MakeReaderFor(t), nullptr) << t;
    }
    // Every type the header editor and the program write with the engine's writers.
    for (TArcType t : {atZip, atZipExe, atZipMV, atZipDS, atJar, atBh, atLha, atLzh, atTar, atCab})
        EXPECT_NE(MakeWriterFor(t), nullptr) << t;
    for (const char* ext : {".zip", ".zipx", ".lzh", ".lha", ".cab", ".bh"}) {
        const TFormatRow* row = FormatForExt(ext);
        ASSERT_NE(row, nullptr) << ext;
        EXPECT_NE(row->MakeWriter, nullptr) << ext;
    }
    EXPECT_NE(FormatForType(atZip)->MakeSplitWriter, nullptr);
    EXPECT_EQ(MakeReaderFor(atUnknown), nullptr);
    EXPECT_EQ(MakeWriterFor(atUnknown), nullptr);
    EXPECT_EQ(FormatForExtension("x.ZIPX"), FormatForType(atZip));
    EXPECT_EQ(FormatForExt(".LZH"), FormatForType(atLzh));
    EXPECT_EQ(FormatForExtension("noext"), nullptr);
    EXPECT_EQ(FormatForExt(""), nullptr);
    EXPECT_EQ(FormatForExt(".exe"), nullptr);
}

// Every row with a writer writes a new archive its own listing reads back, adds to it where it
// claims to update, and deletes from it where it claims to delete.
TEST(FormatTable, EveryWriterWritesWhatItsRowClaims) {
    test::TTempFolder tmp;
    const fs::path src = tmp.Path() / "src";
    const fs::path more = tmp.Path() / "more";
    test::WriteTree(src,
                    {{"readme.txt", "hello\n"}, {"docs/a.txt", std::string(5000, 'A')}, {"docs/b.txt", "b"}});
    test::WriteTree(more, {{"later.txt", "added later\n"}});
    int written = 0;
    for (const TFormatRow& row : FormatTable()) {
        if (!row.MakeWriter) continue;
        SCOPED_TRACE(row.Name);
        ++written;
        ASSERT_TRUE(row.Can(fcRead));
        const std::string archive = (tmp.Path() / ArchiveName("w", row)).string();
        std::vector<int> codes;
        ASSERT_EQ(WriteWith(row, archive, swAdd, {(src / "*").string()}, codes), 3)
            << (codes.empty() ? 0 : codes.front());
        std::set<std::string> want = {"readme.txt", "docs/a.txt", "docs/b.txt"};
        EXPECT_EQ(FilesListed(row, archive), want);
        // Recognition finds the row's own type: the writer wrote the row's format, not another
        // one the listing would open as well.
        TUnZip recogniser;
        recogniser.SetArchiveFile(archive);
        EXPECT_TRUE(row.ArcTypes.Contains(recogniser.ArcType())) << recogniser.ArcType();
        if (row.Can(fcUpdate)) {
            ASSERT_EQ(WriteWith(row, archive, swAdd, {(more / "later.txt").string()}, codes), 1);
            want.insert("later.txt");
            EXPECT_EQ(FilesListed(row, archive), want);
        }
        if (row.Can(fcDelete)) {
            ASSERT_EQ(WriteWith(row, archive, swDelete, {"readme.txt"}, codes), 1);
            want.erase("readme.txt");
            EXPECT_EQ(FilesListed(row, archive), want);
        }
        EXPECT_TRUE(codes.empty()) << codes.front();
    }
    EXPECT_GE(written, 6); // ZIP, JAR, BH, TAR, LHA, CAB
}

TEST(FormatTable, NoArchiveNoListing) {
    test::TTempFolder tmp;
    const fs::path junk = tmp.Path() / "junk.zip";
    {
        std::FILE* f = std::fopen(junk.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("this is no archive at all, just some text", f);
        std::fclose(f);
    }
    for (const std::string& name : {junk.string(), (tmp.Path() / "missing.zip").string()}) {
        const TFormatRow* row = FormatForExtension(name);
        ASSERT_NE(row, nullptr);
        std::vector<TFormatEntry> entries;
        EXPECT_FALSE(row->List(name, entries)) << name;
        EXPECT_TRUE(entries.empty());
    }
}

// The program renames in place with the header editor where the engine writes the format:
// exactly those rows name an editor's part, each with the writer the editor reads its headers with.
TEST(FormatTable, RowsThatRenameInPlaceNameAHeaderEditor) {
    for (const TFormatRow& row : FormatTable()) {
        SCOPED_TRACE(row.Name);
        const bool inPlace = row.Can(fcRename) && row.WrittenBy == fbEngine;
        EXPECT_EQ(row.HeaderEdit != nullptr, inPlace);
        if (row.HeaderEdit == nullptr) continue;
        EXPECT_NE(row.MakeWriter, nullptr);
        EXPECT_NE(row.HeaderEdit->Commit, nullptr);
    }
}

// What the engine's own code asks of a format (recognition bids, method names, cipher, volume
// naming) is the row's, registered as the program starts: the engine finds it by type.
TEST(FormatTable, EngineKnowledgeIsTheRows) {
    std::size_t withKnowledge = 0;
    for (const TFormatRow& row : FormatTable()) {
        if (!row.Engine) continue;
        ++withKnowledge;
        EXPECT_EQ(row.Engine->Types, row.ArcTypes) << row.Name;
        for (unsigned t = 0; t < kArcTypeCount; ++t) {
            if (!row.ArcTypes.Contains(t)) continue;
            const TEngineFormat* known = EngineFormatFor(static_cast<TArcType>(t));
            ASSERT_NE(known, nullptr) << row.Name;
            EXPECT_EQ(known->SignatureBid, row.Engine->SignatureBid) << row.Name;
            EXPECT_EQ(known->SearchBid, row.Engine->SearchBid) << row.Name;
            EXPECT_EQ(known->MethodName, row.Engine->MethodName) << row.Name;
            EXPECT_EQ(known->Decipher, row.Engine->Decipher) << row.Name;
            EXPECT_EQ(known->VolumeLetter, row.Engine->VolumeLetter) << row.Name;
        }
    }
    EXPECT_GE(withKnowledge, 1u);
    // ARJ's, through the engine: its volume letter, first volume number, method names and bids.
    EXPECT_EQ(VolumeBeginChar(atArj, "set.arj"), U'a');
    EXPECT_EQ(VolumeBeginChar(atArjExe, "SET.ARJ"), U'A');
    TZipCommon c;
    std::int32_t volNum = 0;
    char32_t letter = 0;
    c.InitializeVolumeSet("set.arj", atArj, volNum, letter);
    EXPECT_EQ(volNum, 1);
    c.SetArcType(atArj);
    EXPECT_EQ(c.GetCompressMethodStr(1, 0), "Most");
    EXPECT_EQ(c.GetCompressMethodStr(9, 0), "Unsupported");
    const unsigned char arj[4] = {0x60, 0xEA, 0x20, 0x00};
    const TEngineFormat* f = EngineFormatFor(atArj);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(f->SignatureBid, nullptr);
    TMemoryStream32 none;
    TSignatureProbe plain{arj, false, c, none};
    TSignatureProbe stub{arj, true, c, none};
    EXPECT_EQ(f->SignatureBid(plain), atArj);
    EXPECT_EQ(f->SignatureBid(stub), atArjExe);
}

} // namespace
} // namespace kv
