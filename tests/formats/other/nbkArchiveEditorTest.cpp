// The header editor on archives of zip, jar and GNU tar: renames, dates and attributes that
// commit to archives the tools accept, rename patterns, and commits that must not happen.
#include "formats/other/nbkArchiveEditor.h"

#include "engine/nbkregister.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace kv {
namespace {

namespace fs = std::filesystem;

struct TEditRun {
    test::TTempFolder tmp;
    fs::path src = tmp.Path() / "src";
    std::vector<int> codes;
    TArchiveEditor e;

    TEditRun() {
        fs::create_directories(src);
        fs::create_directories(tmp.Path() / "work");
        e.SetTempDir((tmp.Path() / "work").string());
        e.OnError = [this](TObject*, const std::string&, const std::string&, const std::string&,
                           std::int32_t c) { codes.push_back(c); };
        tmp.WriteFile("src/alpha.txt", std::string(3000, 'a'));
        tmp.WriteFile("src/beta.bak", "beta data");
        tmp.WriteFile("src/sub/gamma.txt", "gamma");
    }
    bool Has(int code) const { return std::find(codes.begin(), codes.end(), code) != codes.end(); }
    std::int32_t Find(const std::string& name) {
        for (std::int32_t i = 0; i < e.GetFileCount(); ++i)
            if (e.FileName(i) == name) return i;
        return -1;
    }
    std::string Out(const std::vector<std::string>& argv) const {
        std::string out;
        EXPECT_EQ(test::RunTool(argv, &out), 0) << argv[0] << " " << argv[1] << "\n" << out;
        return out;
    }
};

// ZIP and JAR: a longer name moves every later entry; dates and attributes land in the
// central directory; unzip tests the result and the data is unchanged.
TEST(TArchiveEditor, ZipRenamesDatesAndAttributesCommit) {
    struct TCase {
        const char* label;
        std::vector<std::string> make; // run in src
    };
    const std::vector<TCase> cases = {
        {"zip", {"zip", "-q", "-X", "-r", "../a.zip", "alpha.txt", "beta.bak", "sub"}},
        {"zip -P", {"zip", "-q", "-X", "-P", "secret", "-r", "../a.zip", "alpha.txt", "beta.bak", "sub"}},
        {"jar", {"jar", "cf", "../a.zip", "alpha.txt", "beta.bak", "sub"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.label);
        TEditRun r;
        ASSERT_EQ(test::RunTool(c.make, nullptr, r.src), 0);
        const std::string arc = (r.tmp.Path() / "a.zip").string();
        r.e.SetArchiveFile(arc);
        ASSERT_TRUE(r.e.ArcType() == atZip || r.e.ArcType() == atJar);
        r.e.StartEdit();
        ASSERT_TRUE(r.e.InEditMode());
        const std::int32_t a = r.Find("alpha.txt"), b = r.Find("beta.bak");
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        r.e.SetFileNames(a, "a-much-longer-name-for-alpha.txt");
        const std::uint32_t date = DateTimeToDosDate(EncodeDate(2001, 2, 3) + EncodeTime(4, 5, 6));
        r.e.SetFileDate(b, date);
        r.e.SetFileAttr(b, 0x21);
        EXPECT_TRUE(r.e.GetRecordChanged(a));
        EXPECT_TRUE(r.e.CommitUpdates());
        EXPECT_FALSE(r.e.InEditMode());
        const std::vector<std::string> pw = std::string(c.label) == "zip -P"
                                                ? std::vector<std::string>{"-P", "secret"}
                                                : std::vector<std::string>{};
        std::vector<std::string> test = {"unzip", "-t"};
        test.insert(test.end(), pw.begin(), pw.end());
        test.push_back(arc);
        r.Out(test);
        const std::string list = r.Out({"unzip", "-l", arc});
        EXPECT_NE(list.find("a-much-longer-name-for-alpha.txt"), std::string::npos) << list;
        EXPECT_NE(list.find("2001-02-03 04:05"), std::string::npos) << list;
        std::vector<std::string> get = {"unzip", "-p"};
        get.insert(get.end(), pw.begin(), pw.end());
        for (const auto& [name, data] : std::vector<std::pair<std::string, std::string>>{
                 {"a-much-longer-name-for-alpha.txt", std::string(3000, 'a')}, {"sub/gamma.txt", "gamma"}}) {
            std::vector<std::string> argv = get;
            argv.push_back(arc);
            argv.push_back(name);
            EXPECT_EQ(r.Out(argv), data) << name;
        }
        // The editor reads its own result back.
        r.e.SetArchiveFile(arc);
        r.e.StartEdit();
        const std::int32_t nb = r.Find("beta.bak");
        ASSERT_GE(nb, 0);
        EXPECT_EQ(r.e.GetFileDate(nb), date);
        EXPECT_EQ(r.e.GetFileAttr(nb) & 0xFF, 0x21u);
        r.e.RollBack();
    }
}

// TAR: long names in and out; no long-name entry is left stale.
TEST(TArchiveEditor, TarRenamesReplaceLongNameEntries) {
    TEditRun r;
    const std::string longOld = std::string(120, 'L') + ".txt";
    r.tmp.WriteFile("src/" + longOld, "long one");
    const std::string arc = (r.tmp.Path() / "a.tar").string();
    ASSERT_EQ(test::RunTool({"tar", "--format=gnu", "-cf", arc, "alpha.txt", longOld, "sub"}, nullptr, r.src),
              0);
    r.e.SetArchiveFile(arc);
    ASSERT_EQ(r.e.ArcType(), atTar);
    r.e.StartEdit();
    const std::int32_t l = r.Find(longOld), a = r.Find("alpha.txt");
    ASSERT_GE(l, 0);
    ASSERT_GE(a, 0);
    const std::string longNew = std::string(150, 'n') + ".txt";
    r.e.SetFileNames(l, "short.txt");
    r.e.SetFileNames(a, longNew);
    r.e.SetFileAttr(a, 0x01); // ignored for TAR
    const std::uint32_t date = DateTimeToDosDate(EncodeDate(2010, 6, 7) + EncodeTime(8, 9, 10));
    r.e.SetFileDate(a, date);
    ASSERT_TRUE(r.e.CommitUpdates());
    std::string names = r.Out({"tar", "tf", arc});
    EXPECT_EQ(names, longNew + "\nshort.txt\nsub/\nsub/gamma.txt\n");
    r.Out({"bsdtar", "tvf", arc});
    const fs::path x = r.tmp.Path() / "x";
    fs::create_directories(x);
    r.Out({"tar", "xf", arc, "-C", x.string()});
    EXPECT_EQ(test::ReadWholeFile(x / longNew), std::string(3000, 'a'));
    EXPECT_EQ(test::ReadWholeFile(x / "short.txt"), "long one");
    EXPECT_EQ(fs::file_size(arc) % 10240, 0u);
    r.e.SetArchiveFile(arc);
    r.e.StartEdit();
    EXPECT_EQ(r.e.GetFileDate(r.Find(longNew)), date);
    EXPECT_EQ(r.e.GetFileAttr(r.Find(longNew)), 32u);
}

TEST(TArchiveEditor, RenamePatterns) {
    struct TCase {
        std::string name, pattern, want;
    };
    const std::vector<TCase> cases = {
        {"report.txt", "*.bak", "report.bak"},
        {"abc.txt", "?x*", "axc"},
        {"readme", "*", "readme"},
        {"a.txt", "b.txt", "b.txt"},
        {"data.tar.gz", "*.tgz", "data.tar.tgz"},
        {"", "*.x", ""},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(ChangeFileNameProc(c.name, "*.*", c.pattern), c.want) << c.name << " " << c.pattern;
    EXPECT_EQ(ChangeFileNameProc("same", "*.x", "*.x"), "same");
}

TEST(TArchiveEditor, BatchRenameSelectsByPathAndAsksBeforeEachChange) {
    TEditRun r;
    r.tmp.WriteFile("src/sub/delta.bak", "delta");
    r.tmp.WriteFile("src/keep.bak", "keep");
    const std::string arc = (r.tmp.Path() / "a.zip").string();
    ASSERT_EQ(test::RunTool({"zip", "-q", "-r", arc, "."}, nullptr, r.src), 0);
    r.e.SetArchiveFile(arc);
    r.e.StartEdit();
    std::vector<std::string> asked;
    r.e.OnBatchSkipFile = [&](TObject*, const std::string& oldName, const std::string&, std::int32_t,
                              bool& skip) {
        asked.push_back(oldName);
        skip = oldName == "keep.bak";
    };
    // Only entries in the folder given (RecurseDirs is off).
    r.e.BatchRenameFiles("*.bak", "*.old", "");
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"beta.bak", "keep.bak"}));
    EXPECT_GE(r.Find("beta.old"), 0);
    EXPECT_GE(r.Find("keep.bak"), 0);
    EXPECT_GE(r.Find("sub/delta.bak"), 0);
    asked.clear();
    r.e.BatchRenameFiles("*.bak", "*.old", "sub");
    EXPECT_EQ(asked, (std::vector<std::string>{"sub/delta.bak"}));
    EXPECT_GE(r.Find("sub/delta.old"), 0);
}

TEST(TArchiveEditor, IgnoredChangesAndRestore) {
    TEditRun r;
    const std::string arc = (r.tmp.Path() / "a.zip").string();
    ASSERT_EQ(test::RunTool({"zip", "-q", "-r", arc, "."}, nullptr, r.src), 0);
    r.e.SetArchiveFile(arc);
    r.e.StartEdit();
    const std::int32_t a = r.Find("alpha.txt"), d = r.Find("sub/");
    ASSERT_GE(a, 0);
    ASSERT_GE(d, 0);
    const std::uint32_t attr = r.e.GetFileAttr(a), date = r.e.GetFileDate(a);
    r.e.SetFileAttr(a, attr | 0x10); // the folder bit
    r.e.SetFileAttr(a, 0x08);        // the volume bit
    r.e.SetFileAttr(d, 0x01);        // a folder
    EXPECT_EQ(r.e.GetFileAttr(a), attr);
    EXPECT_EQ(r.e.GetFileAttr(d) & 0x01, 0u);
    for (const char* text : {"not a date", "99/99/99 99:99:99", "01/02/03"}) {
        r.e.SetFileDateStr(a, text);
        EXPECT_EQ(r.e.GetFileDate(a), date) << text;
    }
    // A date text in the locale's form is taken.
    const std::string shown = r.e.GetFileDateStr(a);
    r.e.SetFileDate(a, DateTimeToDosDate(EncodeDate(2003, 3, 3)));
    r.e.SetFileDateStr(a, shown);
    EXPECT_EQ(r.e.GetFileDate(a), date);
    EXPECT_FALSE(r.e.GetRecordChanged(a));
    // A rename that only changes case counts as a change, and restoring undoes it.
    r.e.SetFileNames(a, "ALPHA.txt");
    EXPECT_TRUE(r.e.GetRecordChanged(a));
    EXPECT_TRUE(r.e.RestoreRecord(a));
    EXPECT_EQ(r.e.FileName(a), "alpha.txt");
    EXPECT_FALSE(r.e.GetRecordChanged(a));
    EXPECT_FALSE(r.e.RestoreRecord(a));
}

// A cancelled commit leaves the archive byte for byte, and types without an editor say so.
TEST(TArchiveEditor, NoCommitLeavesTheArchive) {
    TEditRun r;
    const std::string arc = (r.tmp.Path() / "a.zip").string();
    ASSERT_EQ(test::RunTool({"zip", "-q", "-r", arc, "."}, nullptr, r.src), 0);
    const std::string before = test::ReadWholeFile(arc);
    r.e.SetArchiveFile(arc);
    r.e.StartEdit();
    r.e.SetFileNames(0, "renamed-first-entry");
    r.e.OnCommitFileName = [&](TObject*, const std::string&, std::int32_t i) {
        if (i == 1) r.e.SetCancel(true);
    };
    EXPECT_FALSE(r.e.CommitUpdates());
    EXPECT_EQ(test::ReadWholeFile(arc), before);
    EXPECT_EQ(test::FilesIn(r.tmp.Path() / "work"), 0u);

    const fs::path cab = r.tmp.Path() / "a.cab";
    ASSERT_EQ(test::RunTool({"gcab", "-c", cab.string(), (r.src / "alpha.txt").string()}), 0);
    TArchiveEditor other;
    std::vector<int> codes;
    other.OnError = [&](TObject*, const std::string&, const std::string&, const std::string&,
                        std::int32_t c) { codes.push_back(c); };
    other.SetArchiveFile(cab.string());
    other.StartEdit();
    EXPECT_FALSE(other.InEditMode());
    EXPECT_NE(std::find(codes.begin(), codes.end(), 25244), codes.end());
}

} // namespace
} // namespace kv
