/*
 * Builds self-extracting programs with the real builder and stub, runs them and compares what they
 * unpack with the sources. TSfxKit carries this path: Archive packs the sources, Build joins stub,
 * options record and archive, Run starts the result and ExpectSources compares the files. Tests
 * that patch or cut a built file depend on that layout, in which the record starts where the stub
 * ends. Other tests call the ELF reader, the extraction, the command splitter and the dialog
 * directly, without starting the program.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/sfx/SfxDialog.h"
#include "app/sfx/SfxExtractor.h"
#include "app/windows/MakeSfx.h"
#include "app/windows/SfxOptionsRecord.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::ReadWholeFile;
using test::RunTool;
using test::TTempFolder;

// Besides going into each build, its size tells the tests where the options record starts.
const fs::path kStub = fs::path(KV_BUILD_PROGRAM_DIR) / "SFXS" / "QXSZIPSFX.DAT";
const fs::path kScreenshots = fs::path(KV_BUILD_PROGRAM_DIR).parent_path() / "screenshots";

// Sources, an archive of them and self-extractors built from it by the real builder with the
// real stub.
struct TSfxKit {
    test::TAppSandbox sandbox;
    TTempFolder t;
    // Both paths are made from t, so t has to be declared before them.
    fs::path src = t.Path() / "src", temp = t.Path() / "tmp";

    // The sources cover a nested folder, a text without a final newline and a file of 70004 bytes,
    // over 64 KiB, whose distinct last four bytes would show a lost end.
    TSfxKit() {
        t.WriteFile("src/a.txt", "alpha\n");
        t.WriteFile("src/sub/b.bin", std::string(70000, 'b') + "tail");
        t.WriteFile("src/sub/deeper/c.txt", "gamma");
        fs::create_directories(temp);
    }
    // Packs src with the given tool: "7z" or "zip".
    fs::path Archive(const std::string& kind) {
        // Packing "." from inside src keeps the src folder out of the entry names. A second call
        // with the same kind updates the existing archive.
        const fs::path out = t.Path() / (kind == "zip" ? "in.zip" : "in.7z");
        if (kind == "zip")
            EXPECT_EQ(RunTool({"zip", "-qr", out.string(), "."}, nullptr, src), 0);
        else
            EXPECT_EQ(RunTool({"7z", "a", "-bd", out.string(), "."}, nullptr, src), 0);
        return out;
    }
    fs::path Build(const fs::path& archive, const TSfxOptions& o, const std::string& name = "setup") {
        // The builder is given the options through this file in its temp folder, so it must be
        // written before CreateSfx. The temporary stream closes at the end of the statement, which
        // puts the whole record on disk.
        const TSfxRecord r = EncodeSfxOptions(o);
        std::ofstream(temp / "QXSFXTMP.DAT", std::ios::binary)
            .write(reinterpret_cast<const char*>(r.data()), static_cast<std::streamsize>(r.size()));
        TMakeSFX b;
        const fs::path exe = t.Path() / name;
        b.SetArchiveFile(archive.string());
        b.SetTargetFile(exe.string());
        // Takes the folder of the stub, not the stub itself.
        b.SetSfxStubDir(kStub.parent_path().string());
        b.TempDir = temp.string();
        b.LanguageCode = "-";
        EXPECT_TRUE(b.CreateSfx());
        return exe;
    }
    // Runs the self-extractor on the console with no input; its output and errors in *Out.
    int Run(const fs::path& exe, std::string* out = nullptr, const fs::path& dir = {}) {
        // Exec replaces the shell, so the exit code is that of the extractor. The path is passed
        // as $0 and needs no quoting of its own. Without a folder given, the run starts in the
        // kit's temp folder.
        return RunTool({"/bin/sh", "-c", "exec \"$0\" --console 2>&1", exe.string()}, out,
                       dir.empty() ? t.Path() : dir);
    }
    // ExceptA leaves out a.txt, for runs that must keep a file already there.
    void ExpectSources(const fs::path& dest, bool exceptA = false) {
        for (const char* f : {"a.txt", "sub/b.bin", "sub/deeper/c.txt"}) {
            if (exceptA && std::string(f) == "a.txt") continue;
            EXPECT_EQ(RunTool({"cmp", (src / f).string(), (dest / f).string()}), 0) << f;
        }
    }
};

// Options for a run that asks nothing, as a console run without input needs. Tests change single
// fields afterwards.
TSfxOptions Typed(const std::string& folder, std::uint8_t conflict, const std::string& command = {}) {
    TSfxOptions o;
    o.ArchiveName = "setup.7z";
    o.UnzipTo = sfxTypedDir;
    o.UnzipToText = folder;
    o.FileConflict = conflict;
    o.CommandLine = command;
    o.NoPrompt = true;
    return o;
}

// ElfImageEnd gets a reading function and a total size, so damaged stubs can be tried from memory.
// It must return the length of the ELF image, or -1 for a header it cannot use.
TEST(SfxStubTest, ElfEndOfTheStubAndDamagedHeaders) {
    const std::string stub = ReadWholeFile(kStub);
    ASSERT_GT(stub.size(), 4096u);
    auto endOf = [](const std::string& bytes) {
        return ElfImageEnd(
            [&](std::int64_t at, void* buf, std::size_t n) {
                // The sign is tested first, because a negative offset would turn into a huge
                // number in the cast.
                if (at < 0 || static_cast<std::size_t>(at) + n > bytes.size()) return false;
                std::memcpy(buf, bytes.data() + at, n);
                return true;
            },
            static_cast<std::int64_t>(bytes.size()));
    };
    // The built stub is its image and nothing more; bytes behind it do not count.
    EXPECT_EQ(endOf(stub), static_cast<std::int64_t>(stub.size()));
    EXPECT_EQ(endOf(stub + std::string(5000, 'x')), static_cast<std::int64_t>(stub.size()));

    struct TCase {
        const char* what;
        std::size_t at;
        std::string bytes;
    };
    // Offsets into the 64-bit ELF header: 4 is the class, 5 the byte order, 32 and 40 the
    // positions of the program and section tables, 58 the size of a section entry, here 16 instead
    // of 64. Strings with zero bytes need an explicit length, or they would end at the first one.
    const TCase cases[] = {
        {"no ELF magic", 0, "MZ"},
        {"32-bit class", 4, "\x01"},
        {"big-endian", 5, "\x02"},
        {"section table far past the end", 40, std::string("\x00\x00\x00\x00\x00\x00\x00\x40", 8)},
        {"program headers past the end", 32, std::string("\xff\xff\xff\xff\xff\xff\xff\x0f", 8)},
        {"short section entries", 58, std::string("\x10\x00", 2)},
    };
    for (const TCase& c : cases) {
        std::string bad = stub;
        // Replaces as many bytes as it puts in, so the file keeps its length and only the field
        // changes.
        bad.replace(c.at, c.bytes.size(), c.bytes);
        EXPECT_EQ(endOf(bad), -1) << c.what;
    }
    // Shorter than the 64 bytes of the header.
    EXPECT_EQ(endOf(stub.substr(0, 40)), -1);
    EXPECT_EQ(endOf(stub.substr(0, stub.size() - 1)), -1) << "the section table cut short";
}

TEST(SfxStubTest, ExtractsSkipsRunsTheCommandAndOverwrites) {
    TSfxKit k;
    const fs::path dest = k.t.Path() / "out";
    // Already there before the run, so that skipping can be told from writing.
    k.t.WriteFile("out/a.txt", "mine");
    const fs::path exe = k.Build(k.Archive("7z"), Typed(dest.string(), sfxSkip, "touch \"done\""));
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    // Owner, group and others may all run the result.
    EXPECT_EQ(st.st_mode & 0111, 0111u);
    // The archive behind stub and record is whole. (The peer tool looks for a 7z signature in
    // the first few megabytes only, which the sanitizer build's stub outgrows.)
    const std::string whole = ReadWholeFile(exe);
    const fs::path tail = k.t.Path() / "tail.7z";
    // Stub and record are cut off by their sizes; what remains must be the archive from its first
    // byte.
    std::ofstream(tail, std::ios::binary) << whole.substr(ReadWholeFile(kStub).size() + kSfxRecordSize);
    std::string out;
    EXPECT_EQ(RunTool({"7z", "t", tail.string()}, &out), 0) << out;

    ASSERT_EQ(k.Run(exe, &out), 0) << out;
    // The file a.txt is left out here, because the skip option had to keep the old one.
    k.ExpectSources(dest, true);
    EXPECT_EQ(ReadWholeFile(dest / "a.txt"), "mine");
    // The command names no folder, so finding the file here shows that it ran in the destination.
    // The quotes are not part of the name.
    EXPECT_TRUE(fs::exists(dest / "done"));

    // Overwrite replaces the file, also one that is a link now, without writing through it.
    k.t.WriteFile("elsewhere.txt", "keep");
    fs::remove(dest / "a.txt");
    // Writing through this link would change elsewhere.txt, which the last check of this test
    // rules out.
    fs::create_symlink(k.t.Path() / "elsewhere.txt", dest / "a.txt");
    const fs::path again = k.Build(k.Archive("7z"), Typed(dest.string(), sfxOverwrite), "again");
    ASSERT_EQ(k.Run(again, &out), 0) << out;
    k.ExpectSources(dest);
    EXPECT_FALSE(fs::is_symlink(dest / "a.txt"));
    EXPECT_EQ(ReadWholeFile(k.t.Path() / "elsewhere.txt"), "keep");
}

TEST(SfxStubTest, AZipBehindTheStubAndTheTempChoice) {
    TSfxKit k;
    // A ZIP whose offsets the builder moved past the stub.
    const fs::path dest = k.t.Path() / "zip-out";
    // The destination is new, so nothing conflicts and the ask option has no question to put.
    const fs::path exe = k.Build(k.Archive("zip"), Typed(dest.string(), sfxAsk));
    std::string out;
    ASSERT_EQ(k.Run(exe, &out), 0) << out;
    k.ExpectSources(dest);

    // The temp choice: a fresh private folder under TMPDIR, each run its own.
    const fs::path tmp = k.t.Path() / "tmpdir";
    fs::create_directories(tmp);
    TSfxOptions o = Typed("", sfxAsk);
    o.UnzipTo = sfxTempDir;
    const fs::path temp = k.Build(k.Archive("7z"), o, "temp");
    const char* old = std::getenv("TMPDIR");
    // Copied because setenv may invalidate the pointer from getenv. The pointer itself is later
    // tested only for null, which tells an unset variable from an empty one.
    const std::string saved = old ? old : "";
    setenv("TMPDIR", tmp.c_str(), 1);
    const int first = k.Run(temp, &out), second = k.Run(temp);
    // Restored before the asserts, since a failing one leaves the test and would keep the changed
    // TMPDIR for those that follow.
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    ASSERT_EQ(first, 0) << out;
    ASSERT_EQ(second, 0);
    std::vector<fs::path> made;
    for (const auto& e : fs::directory_iterator(tmp))
        made.push_back(e.path());
    // Exactly two entries: one folder for each run and nothing else left behind.
    ASSERT_EQ(made.size(), 2u);
    for (const fs::path& d : made) {
        struct stat st {};
        ASSERT_EQ(::stat(d.c_str(), &st), 0);
        // Open to the owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        k.ExpectSources(d);
    }
}

TEST(SfxStubTest, RefusalsWriteNothing) {
    TSfxKit k;
    const fs::path dest = k.t.Path() / "out";
    const fs::path exe = k.Build(k.Archive("7z"), Typed(dest.string(), sfxOverwrite));
    const std::string good = ReadWholeFile(exe);
    const std::size_t record = ReadWholeFile(kStub).size();
    // The record starts with a length byte of 3 and the tag QSZ. Checking it here makes sure that
    // the offsets in the table below hit the record.
    ASSERT_EQ(good.compare(record, 4, "\x03QSZ"), 0);

    struct TCase {
        const char* what;
        std::size_t at;
        std::string bytes;
        const char* message;
    };
    // The first row changes the tag behind its length byte, the second sets a length byte to 255,
    // more than its field holds, and the third overwrites the start of the archive.
    const TCase cases[] = {
        {"bad tag", record + 1, "QSX", "SFX error 2:"},
        {"length past its field", record + 518, "\xff", "SFX error 2:"},
        {"no archive behind", record + 832, "garbage", "SFX error 3:"},
    };
    for (const TCase& c : cases) {
        std::string bad = good;
        bad.replace(c.at, c.bytes.size(), c.bytes);
        const fs::path f = k.t.Path() / "bad";
        std::ofstream(f, std::ios::binary | std::ios::trunc) << bad;
        // A file written through a stream is not executable, so the right has to be added before
        // the run.
        fs::permissions(f, fs::perms::owner_all);
        std::string out;
        EXPECT_EQ(k.Run(f, &out), 2) << c.what;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
        // The destination may not even be created, so the checks must come before any writing.
        EXPECT_FALSE(fs::exists(dest)) << c.what;
    }
    // Cut before the record's end: no record.
    std::ofstream(k.t.Path() / "cut", std::ios::binary) << good.substr(0, record + 100);
    fs::permissions(k.t.Path() / "cut", fs::perms::owner_all);
    // A broken package ends with 2, a cancelled run, as below, with 1.
    EXPECT_EQ(k.Run(k.t.Path() / "cut"), 2);

    // With a question before extracting and nobody to answer it: cancelled, nothing written.
    TSfxOptions ask = Typed(dest.string(), sfxOverwrite);
    ask.NoPrompt = false;
    const fs::path asking = k.Build(k.Archive("7z"), ask, "asking");
    std::string out;
    EXPECT_EQ(k.Run(asking, &out), 1) << out;
    // Counts files, so unlike the rows above it does not ask that the folder itself is missing.
    EXPECT_EQ(test::FilesIn(dest), 0u);
}

TEST(SfxStubTest, HostileEntriesAreRefusedByTheCore) {
    TSfxKit k;
    const fs::path zip = k.t.Path() / "hostile.zip";
    // Python's zipfile stores these names as given. The upper 16 bits of external_attr hold the
    // Unix mode: 0120777 makes l a symbolic link, here to "..", and 0104755 sets the setuid bit.
    // The entry l/z would then land one folder up if the link were followed.
    const std::string script =
        "import zipfile,sys\n"
        "z=zipfile.ZipFile(sys.argv[1],'w')\n"
        "z.writestr('../x','up')\n"
        "z.writestr('/abs-sfx-test','abs')\n"
        "z.writestr('ok/../../y','up2')\n"
        "i=zipfile.ZipInfo('l'); i.external_attr=(0o120777<<16); z.writestr(i,'..')\n"
        "z.writestr('l/z','through')\n"
        "i=zipfile.ZipInfo('suid'); i.external_attr=(0o104755<<16); z.writestr(i,'s')\n"
        "z.writestr('fine.txt','fine')\n"
        "z.close()\n";
    ASSERT_EQ(RunTool({"python3", "-c", script, zip.string()}), 0);
    // The destination lies one level deeper, so that a name leading upwards would end in base,
    // where it can be looked for.
    const fs::path base = k.t.Path() / "base", dest = base / "dest";
    fs::create_directories(dest);
    const fs::path exe = k.Build(zip, Typed(dest.string(), sfxOverwrite));

    TSfxPayload payload;
    int error = 0;
    std::string detail;
    ASSERT_TRUE(ReadSfxPayload(exe.string(), payload, error, detail)) << detail;
    EXPECT_TRUE(payload.IsZip);
    TSfxRun run;
    run.Destination = dest.string();
    run.FileConflict = sfxOverwrite;
    // Reports an error because entries were refused, yet the harmless ones are still unpacked, as
    // fine.txt shows.
    EXPECT_EQ(ExtractSfxArchive(exe.string(), payload, run), sfxErrExtract);
    EXPECT_EQ(ReadWholeFile(dest / "fine.txt"), "fine");
    EXPECT_FALSE(fs::exists(base / "x"));
    EXPECT_FALSE(fs::exists(k.t.Path() / "y"));
    EXPECT_FALSE(fs::exists(base / "z"));
    EXPECT_FALSE(fs::exists("/abs-sfx-test"));
    struct stat st {};
    ASSERT_EQ(::stat((dest / "suid").c_str(), &st), 0);
    // The mask covers setuid, setgid and sticky; the file itself is extracted, only without these
    // bits.
    EXPECT_EQ(st.st_mode & 07000, 0u);
}

// Quotes group blanks but do not end a word, so a"b c"d is the single argument "ab cd". An empty
// pair gives an empty argument, several blanks count as one, and an empty line gives no arguments.
TEST(SfxStubTest, CommandLinesSplitAtBlanksWithQuotes) {
    struct TCase {
        const char* line;
        std::vector<std::string> args;
    };
    const TCase cases[] = {
        {"touch done", {"touch", "done"}},
        {"  setup   --quiet ", {"setup", "--quiet"}},
        {"\"my tool\" \"a b\" c", {"my tool", "a b", "c"}},
        {"run \"\" x", {"run", "", "x"}},
        {"a\"b c\"d", {"ab cd"}},
        {"", {}},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(SplitSfxCommandLine(c.line), c.args) << c.line;

    TTempFolder t;
    std::string detail;
    // The arguments go in already split, so a blank in a name needs no quotes. The relative name
    // lands in the folder passed as the second parameter.
    EXPECT_TRUE(RunSfxCommand({"touch", "made here"}, t.Str(), detail));
    EXPECT_TRUE(fs::exists(t.Path() / "made here"));
    // A program that cannot be found gives false, with its name in the detail text.
    EXPECT_FALSE(RunSfxCommand({"no-such-program-for-sfx"}, t.Str(), detail));
    EXPECT_NE(detail.find("no-such-program-for-sfx"), std::string::npos);
}

TEST(SfxStubTest, DialogExtractsWithItsChoices) {
    // Qt needs an application object before the first widget is made.
    test::EnsureQApp();
    TSfxKit k;
    TSfxOptions o = Typed("", sfxSkip);
    o.Caption = "Tool Setup";
    o.NoPrompt = false;
    const fs::path exe = k.Build(k.Archive("7z"), o);
    TSfxPayload payload;
    int error = 0;
    std::string detail;
    ASSERT_TRUE(ReadSfxPayload(exe.string(), payload, error, detail)) << detail;
    std::vector<std::string> names;
    ASSERT_TRUE(ListSfxArchive(exe.string(), payload, names, detail)) << detail;
    // Three files and the two folders sub and sub/deeper.
    EXPECT_EQ(names.size(), 5u);

    const fs::path dest = k.t.Path() / "chosen";
    // The third argument is the folder first offered; the edit below replaces it.
    TSfxDialog dialog(exe.string(), payload, (k.t.Path() / "first").string(), names);
    EXPECT_EQ(dialog.windowTitle(), "Tool Setup");
    EXPECT_EQ(dialog.FileList()->count(), 5);
    dialog.show();
    fs::create_directories(kScreenshots);
    dialog.grab().save(QString::fromStdString((kScreenshots / "SfxStubDialog.png").string()));
    // Must come before RunExtraction, which has to use the edited folder.
    dialog.DestinationEdit()->setText(QString::fromStdString(dest.string()));
    EXPECT_EQ(dialog.RunExtraction(), 0);
    k.ExpectSources(dest);
    // The folder offered at first was given up, so it must not have been created.
    EXPECT_FALSE(fs::exists(k.t.Path() / "first"));
}

} // namespace
} // namespace kv
