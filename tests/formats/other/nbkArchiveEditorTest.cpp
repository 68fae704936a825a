// The header editor on archives of zip, jar, jlha (header levels 0, 1 and 2), our BH writer
// and GNU tar: renames, dates and attributes that commit to archives the tools accept, rename
// patterns, and commits that must not happen.
#include "formats/nbkArchiveEditor.h"

#include "engine/nbkBaseUtils.h"
#include "engine/nbkBytes.h"
#include "engine/nbkregister.h"
#include "formats/other/nbkBlakHole.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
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
        std::uint32_t date = DateTimeToDosDate(EncodeDate(2001, 2, 3) + EncodeTime(4, 5, 6));
        // Enciphered entries written with a descriptor keep the hour and the high minute bits
        // their password check is made of.
        const bool checkByte = std::string(c.label) == "zip -P";
        if (checkByte) date = (date & ~0xFF00u) | (r.e.GetFileDate(b) & 0xFF00u);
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
        EXPECT_NE(list.find(checkByte ? "2001-02-03" : "2001-02-03 04:05"), std::string::npos) << list;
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

// Every form zip writes (descriptors, Zip64 fields and end records, the cipher, comments)
// keeps its records whole through a rename into and out of a folder, to a longer and a shorter
// name, and a date change: unzip and 7z test the result and list the new names, the new date
// reaches both tools and the extracted file (the extended timestamp field follows it), the
// comments stay, and the directory is read back for a restore.
TEST(TArchiveEditor, ZipFormsKeepTheirRecordsThroughRenamesAndDates) {
    struct TCase {
        const char* label;
        std::vector<std::string> options;
        bool encrypted;
        bool comments;
    };
    const std::vector<TCase> cases = {
        {"plain", {}, false, false},
        {"descriptors", {"-fd"}, false, false},
        {"zip64", {"-fz"}, false, false},
        {"zip64 descriptors", {"-fd", "-fz"}, false, false},
        {"encrypted", {"-P", "secret"}, true, false},
        {"comments", {}, false, true},
    };
    const std::string longer = "sub/alpha-with-a-much-longer-name.txt";
    const std::uint32_t date = DateTimeToDosDate(EncodeDate(2001, 2, 3) + EncodeTime(4, 5, 6));
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.label);
        TEditRun r;
        const std::string arc = (r.tmp.Path() / "a.zip").string();
        std::vector<std::string> make = {"zip", "-q", "-r"};
        make.insert(make.end(), c.options.begin(), c.options.end());
        make.insert(make.end(), {arc, "alpha.txt", "beta.bak", "sub"});
        ASSERT_EQ(test::RunTool(make, nullptr, r.src), 0);
        if (c.comments) {
            r.tmp.WriteFile("entry-note", "entry words\n");
            r.tmp.WriteFile("arc-note", "archive words\n");
            ASSERT_EQ(
                test::RunTool({"sh", "-c",
                               "zip -q -c \"$0\" beta.bak < ../entry-note && zip -q -z \"$0\" < ../arc-note",
                               arc},
                              nullptr, r.src),
                0);
        }
        r.e.SetArchiveFile(arc);
        r.e.StartEdit();
        ASSERT_TRUE(r.e.InEditMode());
        const std::int32_t a = r.Find("alpha.txt"), b = r.Find("beta.bak"), g = r.Find("sub/gamma.txt");
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        ASSERT_GE(g, 0);
        // A restore reads the record back from the directory.
        const std::uint32_t oldDate = r.e.GetFileDate(b);
        r.e.SetFileNames(b, "dropped.bak");
        r.e.SetFileDate(b, date);
        ASSERT_TRUE(r.e.RestoreRecord(b));
        EXPECT_EQ(r.e.FileName(b), "beta.bak");
        EXPECT_EQ(r.e.GetFileDate(b), oldDate);
        EXPECT_FALSE(r.e.GetRecordChanged(b));

        r.e.SetFileNames(a, longer);
        r.e.SetFileNames(g, "g.txt");
        r.e.SetFileDate(b, date);
        // The classic cipher with a descriptor checks the password against the time's bits
        // 8-15: those stay, the rest follows.
        const std::uint32_t stored = r.e.GetFileDate(b);
        EXPECT_EQ(stored, c.encrypted ? (date & ~0xFF00u) | (oldDate & 0xFF00u) : date);
        int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0;
        DecodeDate(nbkConvertDate(stored), y, mo, d);
        DecodeTime(nbkConvertDate(stored), h, mi, sec, ms);
        char shown[32];
        std::snprintf(shown, sizeof shown, "%04d-%02d-%02d %02d:%02d", y, mo, d, h, mi);
        ASSERT_TRUE(r.e.CommitUpdates());

        const std::vector<std::string> unzipPw =
            c.encrypted ? std::vector<std::string>{"-P", "secret"} : std::vector<std::string>{};
        const std::string sevenPw = c.encrypted ? "-psecret" : "-p";
        std::vector<std::string> check = {"unzip", "-t"};
        check.insert(check.end(), unzipPw.begin(), unzipPw.end());
        check.push_back(arc);
        r.Out(check);
        r.Out({"7z", "t", sevenPw, arc});
        EXPECT_EQ(r.Out({"unzip", "-Z1", arc}), longer + "\nbeta.bak\nsub/\ng.txt\n");
        const std::string list = r.Out({"unzip", "-l", arc});
        EXPECT_NE(list.find(std::string(shown) + "   beta.bak"), std::string::npos) << list;
        const std::string seven = r.Out({"7z", "l", sevenPw, arc});
        EXPECT_NE(seven.find(shown), std::string::npos) << seven;
        if (c.comments) {
            EXPECT_NE(list.find("archive words"), std::string::npos) << list;
            EXPECT_NE(list.find("entry words"), std::string::npos) << list;
        }
        const fs::path x = r.tmp.Path() / "x";
        std::vector<std::string> get = {"unzip", "-q"};
        get.insert(get.end(), unzipPw.begin(), unzipPw.end());
        get.insert(get.end(), {arc, "-d", x.string()});
        r.Out(get);
        EXPECT_EQ(test::ReadWholeFile(x / longer), std::string(3000, 'a'));
        EXPECT_EQ(test::ReadWholeFile(x / "g.txt"), "gamma");
        EXPECT_EQ(test::ReadWholeFile(x / "beta.bak"), "beta data");
        struct stat st {};
        ASSERT_EQ(stat((x / "beta.bak").c_str(), &st), 0);
        EXPECT_EQ(static_cast<std::uint32_t>(st.st_mtime), DosDateToUnix(nbkConvertDate(stored)));

        // The editor reads its own result back.
        r.e.SetArchiveFile(arc);
        r.e.StartEdit();
        ASSERT_EQ(r.e.GetFileCount(), 4);
        EXPECT_GE(r.Find(longer), 0);
        EXPECT_GE(r.Find("g.txt"), 0);
        EXPECT_EQ(r.e.GetFileDate(r.Find("beta.bak")), stored);
        r.e.RollBack();
    }
}

// A ZIP whose directory reads but whose records do not hold together is refused at commit
// with 25114 and left byte for byte: a local header missing where the directory points, a
// local name running past the end, data running past the end.
TEST(TArchiveEditor, DamagedZipRecordsRefuseTheCommit) {
    struct TCase {
        const char* label;
        const char* sig; // the record patched: the second of its kind
        std::size_t at;  // the offset in it
        std::string bytes;
    };
    const std::vector<TCase> cases = {
        {"local signature gone", "PK\x03\x04", 0, "XXXX"},
        {"local name past the end", "PK\x03\x04", 26, "\xFF\xFF"},
        {"data past the end", "PK\x01\x02", 20, std::string("\xFF\xFF\xFF\x7F", 4)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.label);
        TEditRun r;
        const std::string arc = (r.tmp.Path() / "a.zip").string();
        ASSERT_EQ(test::RunTool({"zip", "-q", "-X", arc, "alpha.txt", "beta.bak"}, nullptr, r.src), 0);
        std::string bytes = test::ReadWholeFile(arc);
        const std::size_t second = bytes.find(c.sig, bytes.find(c.sig) + 1);
        ASSERT_NE(second, std::string::npos);
        bytes.replace(second + c.at, c.bytes.size(), c.bytes);
        r.tmp.WriteFile("a.zip", bytes);
        r.e.SetArchiveFile(arc);
        r.e.StartEdit();
        ASSERT_TRUE(r.e.InEditMode());
        r.e.SetFileNames(r.Find("alpha.txt"), "a-longer-name.txt");
        EXPECT_ANY_THROW(r.e.CommitUpdates());
        EXPECT_TRUE(r.Has(25114));
        EXPECT_EQ(test::ReadWholeFile(arc), bytes);
        EXPECT_EQ(test::FilesIn(r.tmp.Path() / "work"), 0u);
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

// LHA at every header level jlha writes: a rename into and out of folders, a date and an
// attribute commit to archives lhasa and lha test whole (both skip an entry whose header CRC
// fails, so every name must be there); the data is unchanged; a level-2 time is a Unix time.
TEST(TArchiveEditor, LhaRenamesDatesAndAttributesCommitAtEveryLevel) {
    const std::uint32_t date = DateTimeToDosDate(EncodeDate(2001, 2, 3) + EncodeTime(4, 5, 6));
    for (const char* level : {"0", "1", "2"}) {
        SCOPED_TRACE(std::string("level ") + level);
        TEditRun r;
        const std::string arc = (r.tmp.Path() / "a.lzh").string();
        ASSERT_EQ(
            test::RunTool({"jlha", std::string("a") + level, arc, "alpha.txt", "beta.bak", "sub/gamma.txt"},
                          nullptr, r.src),
            0);
        r.e.SetArchiveFile(arc);
        ASSERT_TRUE(r.e.ArcType() == atLha || r.e.ArcType() == atLzh);
        r.e.StartEdit();
        ASSERT_TRUE(r.e.InEditMode());
        const std::int32_t a = r.Find("alpha.txt"), g = r.Find("sub/gamma.txt");
        ASSERT_GE(a, 0);
        ASSERT_GE(g, 0);
        r.e.SetFileNames(a, "new/dir/alpha-renamed.txt");
        r.e.SetFileNames(g, "gamma.txt");
        r.e.SetFileDate(g, date);
        r.e.SetFileAttr(a, 0x21);
        const std::int32_t b = r.Find("beta.bak");
        r.e.SetFileNames(b, "dropped.bak");
        EXPECT_TRUE(r.e.RestoreRecord(b));
        EXPECT_EQ(r.e.FileName(b), "beta.bak");
        ASSERT_TRUE(r.e.CommitUpdates());
        for (const char* tool : {"lhasa", "lha"}) {
            const std::string out = r.Out({tool, "t", arc});
            for (const char* name : {"new/dir/alpha-renamed.txt", "beta.bak", "gamma.txt"})
                EXPECT_NE(out.find(name), std::string::npos) << tool << ": " << name << "\n" << out;
        }
        const fs::path x = r.tmp.Path() / "x";
        fs::create_directories(x);
        ASSERT_EQ(test::RunTool({"lhasa", "xq", arc}, nullptr, x), 0);
        EXPECT_EQ(test::ReadWholeFile(x / "new/dir/alpha-renamed.txt"), std::string(3000, 'a'));
        EXPECT_EQ(test::ReadWholeFile(x / "beta.bak"), "beta data");
        EXPECT_EQ(test::ReadWholeFile(x / "gamma.txt"), "gamma");
        struct stat st {};
        ASSERT_EQ(stat((x / "gamma.txt").c_str(), &st), 0);
        EXPECT_EQ(static_cast<std::uint32_t>(st.st_mtime), DosDateToUnix(nbkConvertDate(date)));
        // The editor reads its own result back.
        r.e.SetArchiveFile(arc);
        r.e.StartEdit();
        ASSERT_EQ(r.e.GetFileCount(), 3);
        EXPECT_EQ(r.e.GetFileDate(r.Find("gamma.txt")), date);
        EXPECT_EQ(r.e.GetFileAttr(r.Find("new/dir/alpha-renamed.txt")) & 0xFF, 0x21u);
    }
}

// Names at the limits of each level: a level-2 header of 256 bytes gets a padding byte (its
// low size byte would end the archive), a level-1 file name too long for the base header goes
// to an extended header, and a name no level-0 header holds is refused with the archive left.
TEST(TArchiveEditor, LhaNamesAtTheLimitsOfEachLevel) {
    struct TCase {
        const char* level;
        std::size_t nameLen;
        bool fits;
    };
    // Level 2: 26 base bytes, the CRC header (5) and the name header (3 + n) make 256 at n = 222.
    const TCase cases[] = {{"2", 222, true}, {"1", 240, true}, {"0", 233, true}, {"0", 234, false}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string("level ") + c.level + ", " + std::to_string(c.nameLen));
        TEditRun r;
        const std::string arc = (r.tmp.Path() / "a.lzh").string();
        ASSERT_EQ(
            test::RunTool({"jlha", std::string("a") + c.level, arc, "alpha.txt", "beta.bak"}, nullptr, r.src),
            0);
        const std::string before = test::ReadWholeFile(arc);
        r.e.SetArchiveFile(arc);
        r.e.StartEdit();
        const std::string name = std::string(c.nameLen - 4, 'n') + ".txt";
        r.e.SetFileNames(r.Find("alpha.txt"), name);
        if (!c.fits) {
            EXPECT_ANY_THROW(r.e.CommitUpdates());
            EXPECT_TRUE(r.Has(25245));
            EXPECT_EQ(test::ReadWholeFile(arc), before);
            EXPECT_EQ(test::FilesIn(r.tmp.Path() / "work"), 0u);
            continue;
        }
        ASSERT_TRUE(r.e.CommitUpdates());
        const std::string out = r.Out({"lhasa", "t", arc});
        EXPECT_NE(out.find(name), std::string::npos) << out;
        EXPECT_NE(out.find("beta.bak"), std::string::npos) << out;
        if (std::string(c.level) == "2") {
            const std::string a = test::ReadWholeFile(arc);
            EXPECT_EQ(GetLE16(reinterpret_cast<const unsigned char*>(a.data())), 257);
        }
        r.e.SetArchiveFile(arc);
        r.e.StartEdit();
        EXPECT_EQ(r.e.GetFileCount(), 2);
        EXPECT_GE(r.Find(name), 0);
    }
}

// BH from our writer, with a password: a longer name in a folder, a date and an attribute
// commit, and our reader extracts every entry with the password. A hand-built entry with a
// comment keeps it, and its header size follows the new name.
TEST(TArchiveEditor, BhRenamesDatesAndAttributesCommit) {
    TEditRun r;
    const std::string arc = (r.tmp.Path() / "a.bh").string();
    {
        TBlakHole w;
        w.StoredDirNames = sdRelative;
        w.SetArchiveFile(arc);
        w.SetFileSpec({(r.src / "*").string()});
        w.SetCompressMethod(cmDeflate);
        w.SetPassword("secret");
        ASSERT_EQ(w.Compress(), 3);
    }
    const std::uint32_t date = DateTimeToDosDate(EncodeDate(2001, 2, 3) + EncodeTime(4, 5, 6));
    r.e.SetArchiveFile(arc);
    ASSERT_EQ(r.e.ArcType(), atBh);
    r.e.StartEdit();
    ASSERT_TRUE(r.e.InEditMode());
    const std::int32_t a = r.Find("alpha.txt"), b = r.Find("beta.bak");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    r.e.SetFileNames(a, "folder/a-much-longer-name-for-alpha.txt");
    r.e.SetFileDate(b, date);
    r.e.SetFileAttr(b, 0x21);
    ASSERT_TRUE(r.e.CommitUpdates());

    TUnBh x;
    x.SetArchiveFile(arc);
    x.SetExtractDir((r.tmp.Path() / "x").string());
    x.SetFileSpec({"*"});
    x.SetPassword("secret");
    EXPECT_EQ(x.Extract(), 3);
    EXPECT_EQ(test::ReadWholeFile(r.tmp.Path() / "x/folder/a-much-longer-name-for-alpha.txt"),
              std::string(3000, 'a'));
    EXPECT_EQ(test::ReadWholeFile(r.tmp.Path() / "x/sub/gamma.txt"), "gamma");
    r.e.SetArchiveFile(arc);
    r.e.StartEdit();
    EXPECT_EQ(r.e.GetFileDate(r.Find("beta.bak")), date);
    EXPECT_EQ(r.e.GetFileAttr(r.Find("beta.bak")), 0x21u);
    r.e.RollBack();

    // One stored entry with a comment, built by hand (our writer writes none).
    TBh h;
    h.CompressType = 0;
    h.FileDate = date;
    h.PackedSize = h.UnpackedSize = 5;
    std::uint32_t crc = CRC_MASK;
    Crc32_buf("hello", 5, crc);
    h.CRC32 = crc ^ CRC_MASK;
    h.ExternalAttr = 0x20;
    h.FileNameLen = 5;
    h.CommentLen = 4;
    h.HdrSize = TBh::kSize + 5 + 4;
    std::string one(TBh::kSize, '\0');
    h.Write(reinterpret_cast<unsigned char*>(one.data()));
    const std::string arc2 = r.tmp.WriteFile("c.bh", one + "a.txt" + "note" + "hello").string();
    r.e.SetArchiveFile(arc2);
    r.e.StartEdit();
    r.e.SetFileNames(0, "longer.txt");
    ASSERT_TRUE(r.e.CommitUpdates());
    const std::string got = test::ReadWholeFile(arc2);
    ASSERT_EQ(got.size(), TBh::kSize + 10 + 4 + 5);
    h.Read(reinterpret_cast<const unsigned char*>(got.data()));
    EXPECT_EQ(h.FileNameLen, 10);
    EXPECT_EQ(h.HdrSize, TBh::kSize + 10 + 4);
    EXPECT_EQ(got.substr(TBh::kSize), "longer.txtnotehello");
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
