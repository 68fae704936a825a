// The RAR reader TUnRar and the RAR listing, on archives of the test-side writer; unar
// extracts the same archives for comparison.
#include "formats/other/nbkUnRar.h"
#include "tests/support/RarTestWriter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>

namespace kv::test {
namespace {

namespace fs = std::filesystem;

// The tests address these entries by position and rely on their number: one folder, then five
// files. Index 4 is big.bin, the entry that gets split over volumes, and index 5 follows it, so a
// reader that stops after the split would lose it. Inserting or reordering entries breaks those
// indexes and the expected counts.
std::vector<TRarTestEntry> Entries() {
    std::vector<TRarTestEntry> e;
    e.push_back({"dir", "", true});
    e.push_back({"dir/a.txt", "hello world\n"});
    // 70000 + 3 = 70003 bytes, the size the memory test expects. The last false makes this the
    // Windows entry, which the listing test recognises by attribute 0x20.
    e.push_back({"Grüße/файл.txt", std::string(70000, 'x') + "end", false, false});
    e.push_back({"notes.md", "# notes\n"});
    e.push_back({"big.bin", std::string(3000, 'q') + std::string(500, 'r')});
    e.push_back({"last.txt", "zzz"});
    return e;
}

// Collects what a reader reports through OnError. A code and its name are pushed together, so the
// same index in both vectors belongs to one error.
struct TErrors {
    std::vector<std::int32_t> codes;
    std::vector<std::string> names;
    // The handler keeps a pointer to this object, so the object must stay in place for as long as
    // the reader can report errors.
    void Attach(TZipCommon& c) {
        c.OnError = [this](TObject*, const std::string& name, const std::string&, const std::string&,
                           std::int32_t code) {
            codes.push_back(code);
            names.push_back(name);
        };
    }
    bool Has(std::int32_t code) const { return std::find(codes.begin(), codes.end(), code) != codes.end(); }
};

// Every regular file below Dir: relative name -> content.
std::map<std::string, std::string> Tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    // recursive_directory_iterator throws on a missing folder, and an extraction that wrote
    // nothing may not have made the target, so that case yields an empty map.
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = ReadWholeFile(e.path());
    return out;
}

// Returns the reader's own count of extracted entries. CreateStoredDirs stays at its default here,
// and the tests then expect the stored folder not to be counted: Entries() gives 5, not 6.
std::int32_t ExtractTo(const std::string& archive, const std::string& target, TErrors* errors = nullptr,
                       const TStringList& masks = {"*"}) {
    TUnRar r;
    if (errors) errors->Attach(r);
    r.SetArchiveFile(archive);
    r.SetExtractDir(target);
    r.SetFileSpec(masks);
    return r.Extract();
}

struct TSetCase {
    const char* label;
    TRarTestFormat format;
    int volumes;
    bool sfx;
};

class RarReaderSets : public ::testing::TestWithParam<TSetCase> {};

// The same bytes as unar, files and memory.
TEST_P(RarReaderSets, ExtractsWhatUnarExtracts) {
    const TSetCase& c = GetParam();
    TTempFolder tmp;
    TRarTestOptions opt;
    opt.volumes = c.volumes;
    // Only a set of several volumes splits an entry, and big.bin is the one; -1 stands for no
    // split.
    opt.splitEntry = c.volumes > 1 ? 4 : -1;
    // 2 + 65534 = 65536 bytes of stub, so a self-extracting case puts 64 KiB of other data in the
    // file besides the archive.
    if (c.sfx) opt.sfxStub = "MZ" + std::string(65534, '\x90');
    fs::create_directories(tmp.Path() / "arc");
    const auto names = WriteRarSet((tmp.Path() / "arc").string(), "set", c.format, Entries(), opt);

    TErrors errors;
    EXPECT_EQ(ExtractTo(names[0], tmp.Str() + "/ours", &errors), 5);
    EXPECT_TRUE(errors.codes.empty()) << testing::PrintToString(errors.codes);
    const auto ours = Tree(tmp.Path() / "ours");
    EXPECT_EQ(ours.size(), 5u);
    EXPECT_EQ(ours.at("big.bin"), Entries()[4].data);
    // Tree() lists files only, so the folder needs its own check.
    EXPECT_TRUE(fs::is_directory(tmp.Path() / "ours" / "dir"));

    // Only the self-extracting RAR5 case goes without the unar comparison; the count, big.bin and
    // memory checks still cover it.
    if (!(c.sfx && c.format == TRarTestFormat::Rar5)) {
        // -D keeps unar from adding an enclosing folder, without which the relative names would
        // not line up with ours; -f overwrites without asking.
        ASSERT_EQ(RunTool({"unar", "-q", "-f", "-D", "-o", tmp.Str() + "/unar", names[0]}), 0);
        EXPECT_EQ(ours, Tree(tmp.Path() / "unar"));
    }

    // Into memory: the selected entries one after another.
    TUnRar r;
    r.SetArchiveFile(names[0]);
    // The mask has no folder part and still selects files inside folders: dir/a.txt,
    // Grüße/файл.txt and last.txt, in archive order.
    r.SetFileSpec({"*.txt"});
    TDecompMemoryStream mem;
    EXPECT_EQ(r.ExtractToMemoryStream(&mem), 3);
    ASSERT_EQ(mem.FileCount(), 3);
    // The three files add up to 12 + 70003 + 3 = 70018 bytes, with nothing between them; the
    // stream's own file table tells where one ends.
    std::string all(static_cast<std::size_t>(mem.GetSize()), '\0');
    mem.SetPosition(0);
    mem.Read(all.data(), mem.GetSize());
    EXPECT_EQ(all, Entries()[1].data + Entries()[2].data + Entries()[5].data);
    EXPECT_EQ(mem.GetFileName(1), "Grüße/файл.txt");
    EXPECT_EQ(mem.GetFileSize(1), 70003);
}

// The labels become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Sets, RarReaderSets,
                         ::testing::Values(TSetCase{"rar4", TRarTestFormat::Rar4, 1, false},
                                           TSetCase{"rar5", TRarTestFormat::Rar5, 1, false},
                                           TSetCase{"rar4_volumes", TRarTestFormat::Rar4, 3, false},
                                           TSetCase{"rar5_volumes", TRarTestFormat::Rar5, 3, false},
                                           TSetCase{"rar4_sfx", TRarTestFormat::Rar4, 1, true},
                                           TSetCase{"rar5_sfx", TRarTestFormat::Rar5, 1, true}),
                         [](const auto& info) { return std::string(info.param.label); });

struct TListed {
    std::string name;
    std::uint32_t attr;
    std::int64_t packed, unpacked;
    bool encrypted;
};

// Runs the listing and copies each reported entry. The handler writes into locals by reference,
// which works because the listing finishes inside RarGetList. The count is stored after a failed
// listing too.
std::vector<TListed> List(const std::string& archive, TErrors* errors = nullptr,
                          std::int32_t* count = nullptr) {
    TUnBase lister;
    lister.SetArchiveFile(archive);
    lister.SetFileSpec({"*"});
    lister.ShowEmptyDirs = true;
    if (errors) errors->Attach(lister);
    std::vector<TListed> out;
    lister.OnRead = [&](TObject* sender, std::int64_t, std::int32_t) {
        // The handler is set on a TUnBase, but the sender it receives is the TUnRar that holds the
        // entry's fields. A failed assertion leaves only this lambda, so the entry would then be
        // absent from the result.
        auto* r = dynamic_cast<TUnRar*>(sender);
        ASSERT_NE(r, nullptr);
        out.push_back({r->FileName(), r->ExternalAttr, r->PackedSize, r->UnpackedSize, r->Encrypted});
    };
    RarGetList(lister);
    if (count) *count = lister.Count;
    return out;
}

// A split entry is listed once with its parts' sizes summed; Unix folders show 0x10, Unix
// files 0x80, Windows entries their own attributes.
TEST(RarReader, ListingOfASplitSet) {
    for (TRarTestFormat format : {TRarTestFormat::Rar4, TRarTestFormat::Rar5}) {
        TTempFolder tmp;
        TRarTestOptions opt;
        opt.volumes = 3;
        opt.splitEntry = 4;
        const auto names = WriteRarSet(tmp.Str(), "set", format, Entries(), opt);
        std::int32_t count = 0;
        const auto listed = List(names[0], nullptr, &count);
        // Five files and the folder: the parts of big.bin in three volumes do not add rows.
        EXPECT_EQ(count, 6);
        ASSERT_EQ(listed.size(), 6u);
        // The entry is stored as "dir"; the listing marks a folder with a trailing slash.
        EXPECT_EQ(listed[0].name, "dir/");
        EXPECT_EQ(listed[0].attr, 0x10u);
        EXPECT_EQ(listed[1].attr, 0x80u);
        EXPECT_EQ(listed[2].attr, 0x20u); // Windows
        EXPECT_EQ(listed[4].name, "big.bin");
        // 3000 + 500 bytes, stored without compression, so the packed sizes of the parts must sum
        // to the unpacked size.
        EXPECT_EQ(listed[4].packed, 3500);
        EXPECT_EQ(listed[4].unpacked, 3500);
    }
}

// Names that climb out or are absolute are refused (25245); the rest is extracted.
TEST(RarReader, HostileNamesAreRefused) {
    for (TRarTestFormat format : {TRarTestFormat::Rar4, TRarTestFormat::Rar5}) {
        TTempFolder tmp;
        std::vector<TRarTestEntry> e = {
            {"../x", "up"}, {"/x", "root"}, {"a/../../y", "up2"}, {"ok.txt", "fine"}};
        const auto names = WriteRarSet(tmp.Str(), "h", format, e);
        // The target lies one level below t, so both "../x" and "a/../../y" would land in t
        // itself. That is why the tree is taken from t and not from t/in.
        fs::create_directories(tmp.Path() / "t" / "in");
        TErrors errors;
        EXPECT_EQ(ExtractTo(names[0], tmp.Str() + "/t/in", &errors), 1);
        EXPECT_EQ(std::count(errors.codes.begin(), errors.codes.end(), kErrInvalidFileName), 3);
        EXPECT_EQ(Tree(tmp.Path() / "t"), (std::map<std::string, std::string>{{"in/ok.txt", "fine"}}));
        // A file /x may already exist on the machine, so only one holding this entry's text counts
        // as a failure. The existence test comes first so that a missing file is not read.
        EXPECT_FALSE(fs::exists("/x") && ReadWholeFile("/x") == "root");
    }
}

// An entry whose data fails its check leaves no file; the others are extracted.
TEST(RarReader, FailedEntryLeavesNoFile) {
    for (TRarTestFormat format : {TRarTestFormat::Rar4, TRarTestFormat::Rar5}) {
        TTempFolder tmp;
        std::string bytes = BuildRarVolumes(format, Entries())[0];
        const auto at = bytes.find("# notes");
        ASSERT_NE(at, std::string::npos);
        // Turns "# notes" into "# Notes". The entry is stored uncompressed, so its text can be
        // found in the archive, and the same length leaves the headers and the following entries
        // intact; only the data check fails.
        bytes[at + 2] = 'N';
        tmp.WriteFile("bad.rar", bytes);
        TErrors errors;
        EXPECT_EQ(ExtractTo(tmp.Str() + "/bad.rar", tmp.Str() + "/out", &errors), 4);
        EXPECT_TRUE(errors.Has(kErrBadBlock));
        const auto tree = Tree(tmp.Path() / "out");
        EXPECT_EQ(tree.count("notes.md"), 0u);
        // last.txt comes after the damaged entry, so its presence shows that a data error does not
        // end the run.
        EXPECT_EQ(tree.count("last.txt"), 1u);
        EXPECT_EQ(FilesIn(tmp.Path() / "out"), 4u); // no temporary file left either
    }
}

// Overwrite rules: a skipped existing file keeps its bytes, an overwritten one takes the
// entry's; a link at the target is replaced, never written through.
TEST(RarReader, OverwriteRules) {
    TTempFolder tmp;
    const auto names = WriteRarSet(tmp.Str(), "o", TRarTestFormat::Rar5, Entries());
    tmp.WriteFile("out/last.txt", "old");
    tmp.WriteFile("victim", "keep");
    // If the reader opened the existing name for writing, the bytes would go through the link into
    // victim, whose content is checked at the end.
    fs::create_symlink(tmp.Path() / "victim", tmp.Path() / "out" / "notes.md");
    {
        TUnRar r;
        r.SetArchiveFile(names[0]);
        r.SetExtractDir(tmp.Str() + "/out");
        r.SetFileSpec({"last.txt"});
        r.OverwriteMode = omSkip;
        // A skipped entry is not counted as extracted.
        EXPECT_EQ(r.Extract(), 0);
        EXPECT_EQ(ReadWholeFile(tmp.Path() / "out" / "last.txt"), "old");
    }
    TUnRar r;
    r.SetArchiveFile(names[0]);
    r.SetExtractDir(tmp.Str() + "/out");
    r.SetFileSpec({"last.txt", "notes.md"});
    r.OverwriteMode = omOverwrite;
    // last.txt still holds "old" from the skip run, so both selected names already exist, one as a
    // file and one as a link.
    EXPECT_EQ(r.Extract(), 2);
    EXPECT_EQ(ReadWholeFile(tmp.Path() / "out" / "last.txt"), "zzz");
    EXPECT_FALSE(fs::is_symlink(tmp.Path() / "out" / "notes.md"));
    EXPECT_EQ(ReadWholeFile(tmp.Path() / "victim"), "keep");
}

// Encrypted data cannot be opened: the password flow runs (or is answered from Password),
// 25327 (encryption this program cannot decrypt) is reported rather than a wrong password,
// since no password would open it; nothing is written, and the entries after it are still
// extracted.
TEST(RarReader, EncryptedEntries) {
    for (TRarTestFormat format : {TRarTestFormat::Rar4, TRarTestFormat::Rar5}) {
        TTempFolder tmp;
        std::vector<TRarTestEntry> e = {{"secret.txt", "not really secret"}, {"plain.txt", "plain"}};
        e[0].encrypted = true;
        const auto names = WriteRarSet(tmp.Str(), "e", format, e);
        const auto listed = List(names[0]);
        ASSERT_EQ(listed.size(), 2u);
        EXPECT_TRUE(listed[0].encrypted);
        EXPECT_FALSE(listed[1].encrypted);

        struct TCase {
            const char* label;
            bool handler;
            std::string password;
            int asked;
        };
        // The handler is asked once when it has to supply the password, and not at all when one
        // was set beforehand. The outcome is the same in all three cases: one file extracted and
        // the unsupported encryption error.
        for (const TCase& c : {TCase{"no handler", false, "", 0}, TCase{"asked", true, "", 1},
                               TCase{"password set", true, "pw", 0}}) {
            SCOPED_TRACE(c.label);
            TUnRar r;
            TErrors errors;
            errors.Attach(r);
            int asked = 0;
            if (c.handler)
                r.OnGetPassword = [&](TObject*, const std::string& name, std::string& pw, TSeedKeyRecord&,
                                      TSeedKeyRecord&, bool&) {
                    ++asked;
                    EXPECT_EQ(name, "secret.txt");
                    pw = "typed";
                };
            r.SetPassword(c.password);
            r.SetArchiveFile(names[0]);
            r.SetExtractDir(tmp.Str() + "/out");
            r.SetFileSpec({"*"});
            EXPECT_EQ(r.Extract(), 1);
            EXPECT_EQ(asked, c.asked);
            EXPECT_TRUE(errors.Has(kErrUnsupportedEncryption));
            EXPECT_EQ(Tree(tmp.Path() / "out"), (std::map<std::string, std::string>{{"plain.txt", "plain"}}));
            // Each case must start without a target, or the plain.txt of the case before would
            // satisfy the tree check.
            fs::remove_all(tmp.Path() / "out");
        }
    }
}

// Without the library: extraction and listing report 25260 and list nothing; direct calls get
// the placeholders' answers.
TEST(RarReader, MissingLibrary) {
    TTempFolder tmp;
    const auto names = WriteRarSet(tmp.Str(), "m", TRarTestFormat::Rar4, Entries());
    SetUnRarLibraryMissing(true);
    // The switch outlives this test, so a destructor puts it back on every way out; otherwise the
    // tests that run later would find no library.
    struct TRestore {
        ~TRestore() { SetUnRarLibraryMissing(false); }
    } restore;
    TErrors errors;
    EXPECT_EQ(ExtractTo(names[0], tmp.Str() + "/out", &errors), 0);
    // Compares the whole list: the load error is reported exactly once, with no follow-up errors.
    EXPECT_EQ(errors.codes, std::vector<std::int32_t>{kErrUnrarLoad});
    TErrors listErrors;
    // Starts at a value no listing gives, so the 0 checked below must have come from the lister.
    std::int32_t count = -1;
    EXPECT_TRUE(List(names[0], &listErrors, &count).empty());
    EXPECT_EQ(count, 0);
    EXPECT_EQ(listErrors.codes, std::vector<std::int32_t>{kErrUnrarLoad});
    EXPECT_EQ(TUnRar().RARGetDllVersion(), -1);

    unrar::RAROpenArchiveDataEx od;
    const std::wstring w = unrar::Utf8ToWide(names[0]);
    // The structure only borrows this pointer, so the wide string has to live until the open call
    // is done.
    od.ArcNameW = w.c_str();
    EXPECT_EQ(RAROpenArchiveEx(&od), nullptr);
    // Opening reports failure twice, as a null handle and as code 15 in the structure; 15 is the
    // code that OutProcessFileError turns into kErrOpen.
    EXPECT_EQ(od.OpenResult, 15u);
    unrar::RARHeaderDataEx h{};
    EXPECT_EQ(RARReadHeaderEx(nullptr, &h), 12);
    EXPECT_EQ(RARProcessFileW(nullptr, 1, nullptr, nullptr), 13);
    EXPECT_EQ(RARCloseArchive(nullptr), 0);
}

// A damaged header ends the listing and the extraction with 25114 after the entries before it.
TEST(RarReader, DamagedHeader) {
    TTempFolder tmp;
    std::string bytes = BuildRarVolumes(TRarTestFormat::Rar4, Entries())[0];
    // The first match is the name in the entry's header, since the data reads "# notes" without
    // the extension. Changing one letter there makes the header fail its check.
    bytes[bytes.find("notes.md")] = 'N';
    tmp.WriteFile("d.rar", bytes);
    TErrors errors;
    // The folder, dir/a.txt and Grüße/файл.txt come before the damaged header.
    EXPECT_EQ(List(tmp.Str() + "/d.rar", &errors).size(), 3u);
    EXPECT_TRUE(errors.Has(kErrBadFileHeader));
    TErrors extractErrors;
    // The same point in the archive as for the listing, but the folder is not counted. Unlike bad
    // data, a bad header ends the run, so the intact big.bin and last.txt are not reached.
    EXPECT_EQ(ExtractTo(tmp.Str() + "/d.rar", tmp.Str() + "/out", &extractErrors), 2);
    EXPECT_TRUE(extractErrors.Has(kErrBadFileHeader));
}

TEST(RarReader, ErrorCodeMapping) {
    // Left the library's result code, right the program's error. Several codes may share one
    // error, as 13 and 14 or 16 and 19 do, and 0 means that there is nothing to report, which also
    // holds for 20 and 23.
    const std::vector<std::pair<int, std::int32_t>> table = {
        {10, kErrEofNotFound},
        {11, kErrOutOfMemory},
        {12, kErrBadBlock},
        {13, kErrArcTypeForOperation},
        {14, kErrArcTypeForOperation},
        {15, kErrOpen},
        {16, kErrWrite},
        {17, kErrClose},
        {18, kErrRead},
        {19, kErrWrite},
        {21, kErrBrokenChain},
        {22, kErrInvalidPassword},
        {0, 0},
        {20, 0},
        {23, 0},
    };
    for (const auto& [code, error] : table)
        EXPECT_EQ(TUnRar::OutProcessFileError(code), error) << code;
}

// A volume that is missing is asked for through OnNextVolume; the name it gives is used.
TEST(RarReader, NextVolumeFromTheHandler) {
    TTempFolder tmp;
    TRarTestOptions opt;
    opt.volumes = 3;
    opt.splitEntry = 4;
    const auto names = WriteRarSet(tmp.Str(), "v", TRarTestFormat::Rar4, Entries(), opt);
    fs::create_directories(tmp.Path() / "elsewhere");
    const std::string moved = tmp.Str() + "/elsewhere/third.rar";
    // The third volume gets a new folder and a new name, so it cannot be found by counting on from
    // the first.
    fs::rename(names[2], moved);
    TUnRar r;
    TErrors errors;
    errors.Attach(r);
    int asked = 0;
    // The handler may also be called for a volume that is there, so it changes the name only when
    // exists is false, and the test sets only a lower limit on the calls.
    r.OnNextVolume = [&](TObject*, std::string& name, std::int32_t, bool exists, bool& cancel) {
        ++asked;
        if (!exists) name = moved;
        cancel = false;
    };
    r.SetArchiveFile(names[0]);
    r.SetExtractDir(tmp.Str() + "/out");
    r.SetFileSpec({"*"});
    EXPECT_EQ(r.Extract(), 5);
    EXPECT_GE(asked, 1);
    // big.bin is spread over all three volumes, so its full content shows that the moved one was
    // read.
    EXPECT_EQ(ReadWholeFile(tmp.Path() / "out" / "big.bin"), Entries()[4].data);
}

} // namespace
} // namespace kv::test
