// The ZIP writer end to end: archives it writes are checked by unzip, 7z, python3 zipfile and
// a Java ZipInputStream; archives made by those tools are updated, pruned, renamed in and
// commented, keeping what they hold.
#include "formats/zip/nbkZip.h"
#include "formats/zip/nbkUnZIP.h"

#include "engine/myfiles.h"
#include "engine/nbkBytes.h"
#include "tests/formats/zip/ZipTestKit.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace kv::test {
namespace {

namespace fs = std::filesystem;

// One writer over a source folder and an archive inside a test folder.
struct TZipRun {
    // Comes first because the paths below are built from it. Members are destroyed in reverse
    // order, so the writer is gone before the folder object is.
    TTempFolder root;
    fs::path src = root.Path() / "src";
    fs::path arc = root.Path() / "a.zip";
    fs::path tmp = root.Path() / "tmp";
    std::unique_ptr<TZipBase> w;
    // Codes passed to OnError since the start of the latest Run. They stay empty once a TErrorLog
    // has taken over the writer's handler.
    std::vector<int> codes;

    explicit TZipRun(bool jar = false) {
        // The archive name must be settled here, since Reset only makes the writer and Run hands
        // it the path.
        if (jar) arc = root.Path() / "a.jar";
        fs::create_directories(src);
        fs::create_directories(tmp);
        Reset(jar);
    }
    // Swaps in a fresh writer while the files on disk stay. Password, method and handlers of the
    // previous step are gone, so a test that needs them must set them again. Without an argument
    // the new writer is a TZip, also in a run that began as a jar.
    void Reset(bool jar = false) {
        w = jar ? std::unique_ptr<TZipBase>(std::make_unique<TJar>()) : std::make_unique<TZip>();
        // The handler keeps the address of this TZipRun, so the object must stay where it is as
        // long as its writer is used.
        w->OnError = [this](TObject*, const std::string&, const std::string&, const std::string&,
                            std::int32_t code) { codes.push_back(code); };
        // Agrees to every replacement, so adding a file whose name is already stored overwrites
        // the entry. Tests that want a rename instead install a handler that answers false.
        w->OnReplaceFile = [](TObject*, const std::string&, const std::string&, TDateTime, TDateTime,
                              std::int64_t, std::int64_t, std::uint32_t, std::uint32_t,
                              bool& replace) { replace = true; };
        // A temporary folder of its own lets tests check that a failed run leaves nothing behind
        // in it.
        w->SetTempDir(tmp.string());
        w->StoredDirNames = sdRelative;
    }
    // Creates or overwrites a source file and returns its full path. The modification time is
    // fixed, so a file written twice looks no newer; the refresh tests set a later time
    // themselves.
    fs::path Src(const std::string& rel, const std::string& content) {
        fs::path p = src / rel;
        fs::create_directories(p.parent_path());
        // The stream is a temporary and closes here, before utime. A later flush would set the
        // modification time to now again.
        std::ofstream(p, std::ios::binary) << content;
        utimbuf t{1700000000, 1700000000};
        utime(p.c_str(), &t);
        return p;
    }
    // Does one whole operation on the archive and returns what Compress answers, which the tests
    // compare with the number of entries added, refreshed or deleted. The error codes are cleared
    // first, so they belong to this run alone.
    std::int32_t Run(TSwitch sw, const std::vector<std::string>& spec) {
        codes.clear();
        w->Switch = sw;
        w->SetArchiveFile(arc.string());
        w->SetFileSpec(spec);
        return w->Compress();
    }
    // The wildcard goes to the writer as it is, with no shell to expand it. It also reaches files
    // in subfolders, which are stored with names relative to src, such as sub/small.txt.
    std::int32_t AddAll() { return Run(swAdd, {(src / "*").string()}); }
    ByteArray Bytes() const { return ReadBytes(arc); }
};

// Hands RunTool a string to fill even when the caller does not want the output.
int Tool(const std::vector<std::string>& argv, std::string* out = nullptr) {
    std::string sink;
    return RunTool(argv, out ? out : &sink);
}

// python3 zipfile: every entry read and checked; answers "name=size" lines, comments too.
std::string PythonList(const fs::path& arc, const std::string& password = {}) {
    // Reading an entry in full makes zipfile compare its CRC, so damaged data raises an exception
    // and ends the script with a failure status. The line that starts with # comes last and
    // carries the archive comment, which may be empty.
    const std::string script = "import sys, zipfile\n"
                               "z = zipfile.ZipFile(sys.argv[1])\n"
                               "if len(sys.argv) > 2: z.setpassword(sys.argv[2].encode())\n"
                               "for i in z.infolist():\n"
                               "    d = z.read(i)\n"
                               "    print('%s=%d:%s' % (i.filename, len(d), i.comment.decode('latin-1')))\n"
                               "print('#' + z.comment.decode('latin-1'))\n";
    std::vector<std::string> argv{"python3", "-c", script, arc.string()};
    if (!password.empty()) argv.push_back(password);
    std::string out;
    // A real listing contains at least the # line, so this word cannot be mistaken for one.
    if (RunTool(argv, &out) != 0) return "FAILED";
    return out;
}

// A Java ZipInputStream walk (it reads the local headers and data descriptors in order).
std::string JavaStreamList(const fs::path& arc) {
    // Both are static, so the walker class is written and compiled once per test process and later
    // calls only start java.
    static TTempFolder folder;
    static fs::path dir;
    if (dir.empty()) {
        dir = folder.Path();
        // The temporary stream closes at the end of the statement, so javac finds the complete
        // source.
        std::ofstream(dir / "Walk.java")
            << "import java.util.zip.*; import java.io.*;\n"
               "public class Walk { public static void main(String[] a) throws "
               "Exception {\n"
               "  ZipInputStream z = new ZipInputStream(new FileInputStream(a[0]));\n"
               "  ZipEntry e; byte[] b = new byte[65536];\n"
               "  while ((e = z.getNextEntry()) != null) { long n = 0; int k;\n"
               "    while ((k = z.read(b)) > 0) n += k;\n"
               "    System.out.println(e.getName() + \"=\" + n); }\n"
               "} }\n";
        if (Tool({"javac", "-d", dir.string(), (dir / "Walk.java").string()}) != 0) return "NOJAVAC";
    }
    std::string out;
    if (RunTool({"java", "-cp", dir.string(), "Walk", arc.string()}, &out) != 0) return "FAILED";
    return out;
}

// unzip here has no LZMA decoder; 7z and python check those archives.
void ExpectToolsAccept(const fs::path& arc, const std::string& password = {}, bool unzipToo = true,
                       bool pythonToo = true) {
    std::vector<std::string> unzip{"unzip", "-tqq"};
    std::vector<std::string> sz{"7z", "t", "-bd"};
    if (!password.empty()) {
        // Goes right behind the program name, giving unzip -P password -tqq archive. The archive
        // is appended last for both tools.
        unzip.insert(unzip.begin() + 1, {"-P", password});
        // 7z takes the password joined to its switch, without a space.
        sz.push_back("-p" + password);
    }
    unzip.push_back(arc.string());
    sz.push_back(arc.string());
    std::string out;
    if (unzipToo) {
        EXPECT_EQ(RunTool(unzip, &out), 0) << "unzip -t " << arc << "\n" << out;
    }
    // This check has no switch to turn it off, so each archive passed in is tested by at least one
    // foreign tool.
    EXPECT_EQ(RunTool(sz, &out), 0) << "7z t " << arc << "\n" << out;
    if (pythonToo) {
        EXPECT_NE(PythonList(arc, password), "FAILED") << arc;
    }
}

// The "name=size:comment" lines of the central directory itself, and "#" + the archive comment.
std::string DirectoryList(const ByteArray& b) {
    // The end record is at least 22 bytes long, so the search starts there and steps back over an
    // archive comment. With a comment of 15 bytes the signature is found at size - 37. The buffer
    // must hold at least 22 bytes.
    std::size_t end = b.size() - 22;
    while (end > 0 && GetLE32(&b[end]) != 0x06054B50)
        --end;
    std::string out;
    // Offset 16 of the end record is the start of the directory and offset 10 the number of
    // entries. Both are the plain fields, so this helper does not suit archives that keep these
    // values in Zip64 records.
    std::size_t at = GetLE32(&b[end + 16]);
    for (std::size_t i = 0; i < GetLE16(&b[end + 10]); ++i) {
        const unsigned char* c = &b[at];
        // Lengths of the name, the extra field and the comment, which follow the 46 fixed bytes in
        // that order. All three are needed to reach the comment and the next header.
        const std::size_t nl = GetLE16(c + 28), el = GetLE16(c + 30), cl = GetLE16(c + 32);
        out += std::string(reinterpret_cast<const char*>(c + 46), nl) + "=" +
               std::to_string(GetLE32(c + 24)) + ":" +
               std::string(reinterpret_cast<const char*>(c + 46 + nl + el), cl) + "\n";
        at += 46 + nl + el + cl;
    }
    return out + "#" + std::string(reinterpret_cast<const char*>(&b[end + 22]), GetLE16(&b[end + 20])) + "\n";
}

// ---------------------------------------------------------------------------

struct TMethodCase {
    const char* label;
    TCompressMethod method;
    TDeflateType level;
    // Method number expected in the ZIP headers.
    std::uint16_t wantMethod;
    // Expected value of flag bits 1 and 2, in which deflate records its level. The other methods
    // listed here leave them zero.
    std::uint16_t wantLevelBits;
};

// Writes the same three files with each method and checks the result twice: through foreign tools,
// which must decode the data, and through the raw headers, which must name the method and level
// asked for.
TEST(ZipWriter, EveryMethodAndLevelGivesArchivesTheToolsAccept) {
    const TMethodCase cases[] = {
        {"store", cmStore, dtDeflateN, 0, 0},
        {"deflate fast", cmDeflate, dtDeflateF, 8, 4},
        {"deflate normal", cmDeflate, dtDeflateN, 8, 0},
        {"deflate max", cmDeflate, dtDeflateX, 8, 2},
        {"deflate ultra", cmDeflate, dtDeflateU, 8, 2},
        {"bzip2", cmBz2, dtDeflateN, 12, 0},
        {"lzma", cmLZMA, dtDeflateN, 14, 0},
        {"ppmd", cmPPMd, dtDeflateN, 98, 0},
        {"xz", cmXZ, dtDeflateN, 95, 0},
    };
    // TextBytes is called once for the pointer and once for the size, so it must give the same
    // bytes each time. The string copies them before the temporaries die at the end of the
    // statement.
    const std::string text =
        std::string(reinterpret_cast<const char*>(TextBytes(3000).data()), TextBytes(3000).size());
    for (const TMethodCase& c : cases) {
        SCOPED_TRACE(c.label);
        TZipRun r;
        r.Src("text.txt", text);
        r.Src("sub/small.txt", "hello");
        r.Src("empty.dat", "");
        r.w->SetCompressMethod(c.method);
        r.w->DeflateType = c.level;
        ASSERT_EQ(r.AddAll(), 3);
        // unzip here reads none of LZMA, PPMd and XZ, python none of PPMd and XZ.
        const bool common = c.method != cmLZMA && c.method != cmPPMd && c.method != cmXZ;
        // The last two arguments switch unzip and python on or off. For lzma, for example, common
        // is false but python still runs; 7z checks all the methods.
        ExpectToolsAccept(r.arc, {}, common, common || c.method == cmLZMA);
        for (const TZipItem& it : ParseZip(r.Bytes())) {
            // An empty file is stored whichever method was chosen, since there is nothing to
            // compress, and the CRC of no bytes is 0.
            if (it.name == "empty.dat") {
                EXPECT_EQ(it.method, 0);
                EXPECT_EQ(it.crc, 0u);
                continue;
            }
            if (it.name != "text.txt") continue;
            EXPECT_EQ(it.method, c.wantMethod);
            // The mask 6 picks bits 1 and 2: fast gives 4, normal 0, and max and ultra both give
            // 2.
            EXPECT_EQ(it.flags & 6, c.wantLevelBits);
            EXPECT_EQ(it.flags & 0x800, 0x800); // names as UTF-8 by default
            EXPECT_EQ(it.crc, Crc32Of(TextBytes(3000)));
        }
        std::string listed;
        RunTool({"7z", "l", "-slt", "-bd", r.arc.string()}, &listed);
        EXPECT_NE(listed.find("Size = " + std::to_string(text.size())), std::string::npos) << listed;
        EXPECT_NE(listed.find("Path = sub/small.txt"), std::string::npos) << listed;
    }
}

// Entries of 128 KB and more are deflated on every core while the program's multicore switch
// is on; smaller ones, and every entry with the switch off, on one thread. The tools accept
// all of them.
TEST(ZipWriter, MulticoreSwitchKeepsArchivesTheToolsAccept) {
    const ByteArray big = TextBytes(150000);
    const ByteArray edge = TextBytes(5000);
    const std::string bigText(reinterpret_cast<const char*>(big.data()), big.size());
    // Takes exactly 128 * 1024 = 131072 bytes, the first size that counts as large, so
    // TextBytes(5000) has to supply at least that many.
    const std::string edgeText(reinterpret_cast<const char*>(edge.data()), 131072);
    // The switch is global to the program, so its value is put back at the end for the tests that
    // run later.
    const std::uint8_t saved = multicoreenabled.load();
    for (std::uint8_t multicore : {1, 0}) {
        SCOPED_TRACE(int(multicore));
        multicoreenabled.store(multicore);
        TZipRun r;
        r.Src("big.txt", bigText);
        r.Src("edge.txt", edgeText);
        // One byte below the limit, so with the switch on a single archive mixes entries from both
        // ways of deflating.
        r.Src("below.txt", edgeText.substr(0, 131071));
        r.w->SetCompressMethod(cmDeflate);
        ASSERT_EQ(r.AddAll(), 3);
        ExpectToolsAccept(r.arc);
        for (const TZipItem& it : ParseZip(r.Bytes()))
            EXPECT_EQ(it.method, 8) << it.name;
    }
    multicoreenabled.store(saved);
}

// What our reader takes out of an archive: relative path -> content.
std::map<std::string, std::string> ReadBack(const fs::path& arc, const fs::path& dir,
                                            const std::string& password, std::int32_t& extracted) {
    TUnZip z;
    z.SetArchiveFile(arc.string());
    fs::create_directories(dir);
    z.SetExtractDir(dir.string());
    z.SetFileSpec({"*"});
    if (!password.empty()) z.SetPassword(password);
    extracted = z.Extract();
    std::map<std::string, std::string> out;
    // Folders are passed over, and the keys are relative to dir so that they match the names under
    // src.
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = ReadWholeFile(e.path());
    return out;
}

// Round trip through the project's own writer and reader, without foreign tools. It covers ppmd
// and AES with bzip2 too, which unzip here cannot check.
TEST(ZipWriter, OurReaderTakesBackWhatTheWriterWrote) {
    struct TCase {
        const char* label;
        TCompressMethod method;
        TEncryptionMethod enc;
    } const cases[] = {
        {"store", cmStore, emNone},         {"deflate", cmDeflate, emNone},
        {"bzip2", cmBz2, emNone},           {"lzma", cmLZMA, emNone},
        {"ppmd", cmPPMd, emNone},           {"traditional", cmDeflate, emZip_V2},
        {"aes-256", cmDeflate, emAes2_256}, {"aes-128 bzip2", cmBz2, emAes2_128},
    };
    // The three files behave differently: random bytes do not shrink, the text does, and the empty
    // file has no data at all.
    const ByteArray rnd = RandomBytes(70000, 7);
    const std::string random(rnd.begin(), rnd.end());
    const ByteArray txt = TextBytes(2000);
    const std::string text(txt.begin(), txt.end());
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.label);
        TZipRun r;
        r.Src("t/text.txt", text);
        r.Src("random.bin", random);
        r.Src("empty", "");
        r.w->SetCompressMethod(c.method);
        if (c.enc != emNone) {
            r.w->SetPassword("secret");
            r.w->SetEncryptionMethod(c.enc);
        }
        ASSERT_EQ(r.AddAll(), 3);
        std::int32_t extracted = 0;
        const auto back = ReadBack(r.arc, r.root.Path() / "back", c.enc != emNone ? "secret" : "", extracted);
        EXPECT_EQ(extracted, 3);
        EXPECT_EQ(back, (std::map<std::string, std::string>{
                            {"t/text.txt", text}, {"random.bin", random}, {"empty", ""}}));
    }
}

// No encryption method is set, so this also shows that a password alone selects the traditional
// cipher, the one unzip can open.
TEST(ZipWriter, TraditionalEncryptionOpensWithThePasswordOnly) {
    TZipRun r;
    r.Src("secret.txt", "the data behind the password, long enough to deflate deflate deflate");
    r.Src("b.bin", "x");
    r.w->SetPassword("pa55word");
    ASSERT_EQ(r.AddAll(), 2);
    for (const TZipItem& it : ParseZip(r.Bytes())) {
        // Flag bit 0 marks an encrypted entry. Bit 3 would announce a data descriptor after the
        // data; it must be clear, so the sizes and the CRC are in the local header.
        EXPECT_EQ(it.flags & 1, 1) << it.name;
        EXPECT_EQ(it.flags & 8, 0) << it.name;
    }
    ExpectToolsAccept(r.arc, "pa55word");
    std::string out;
    EXPECT_EQ(RunTool({"unzip", "-p", "-P", "pa55word", r.arc.string(), "secret.txt"}, &out), 0);
    EXPECT_EQ(out, "the data behind the password, long enough to deflate deflate deflate");
    EXPECT_NE(RunTool({"unzip", "-tqq", "-P", "wrong", r.arc.string()}, &out), 0);
    // The ten leading bytes of the encryption headers are random, never the same twice.
    const fs::path first = r.root.Path() / "first.zip";
    // The first archive is kept aside and then removed, so the second run creates a new one
    // instead of updating it.
    fs::copy_file(r.arc, first);
    fs::remove(r.arc);
    r.Reset();
    r.w->SetPassword("pa55word");
    ASSERT_EQ(r.AddAll(), 2);
    // Files, times and password are the same in both runs, so only the random part of the
    // encryption header can make the data differ.
    EXPECT_NE(ParseZip(ReadBytes(first))[0].data, ParseZip(r.Bytes())[0].data);
}

// Checks how an AES entry looks in the headers, then that 7z opens it with the right password and
// refuses a wrong one.
TEST(ZipWriter, Ae2EntriesCarryTheirFieldAndSevenZipOpensThem) {
    TZipRun r;
    r.Src("secret.txt", std::string(4000, 's'));
    r.w->SetPassword("pa55word");
    r.w->SetEncryptionMethod(emAes2_256);
    ASSERT_EQ(r.AddAll(), 1);
    const auto items = ParseZip(r.Bytes());
    ASSERT_EQ(items.size(), 1u);
    // Method 99 only says that the entry is AES encrypted; the real method moves into the extra
    // field. AE-2 leaves the CRC at zero and relies on its authentication code instead.
    EXPECT_EQ(items[0].method, 99);
    EXPECT_EQ(items[0].crc, 0u);
    // Version 2 of the scheme, key strength 3 for 256 bits, and the real method 8, deflate.
    EXPECT_EQ(items[0].extra, AesExtra(2, 3, 8));
    std::string out;
    EXPECT_EQ(RunTool({"7z", "t", "-bd", "-ppa55word", r.arc.string()}, &out), 0) << out;
    EXPECT_NE(RunTool({"7z", "t", "-bd", "-pwrong", r.arc.string()}, &out), 0) << out;
}

// A TJar offers fewer methods than a TZip, because Java's readers know only store and deflate. The
// jar tool reads the result through its directory and ZipInputStream through the local headers.
TEST(ZipWriter, JarArchiveTakesStoreAndDeflateAndJarReadsIt) {
    TZipRun r(true);
    r.Src("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n\r\n");
    r.Src("pkg/A.class", std::string(5000, 'a'));
    EXPECT_EQ(r.w->DefaultExt(), ".jar");
    EXPECT_TRUE(r.w->CompressMethodState.Contains(cmDeflate));
    EXPECT_FALSE(r.w->CompressMethodState.Contains(cmBz2));
    EXPECT_EQ(r.w->ArcType(), atJar);
    ASSERT_EQ(r.AddAll(), 2);
    ExpectToolsAccept(r.arc);
    std::string out;
    ASSERT_EQ(RunTool({"jar", "tf", r.arc.string()}, &out), 0) << out;
    EXPECT_NE(out.find("pkg/A.class"), std::string::npos) << out;
    EXPECT_NE(JavaStreamList(r.arc).find("pkg/A.class=5000"), std::string::npos);
}

// Runs swRead over a finished archive and records the offsets it reports. Each is the end of an
// entry, not its start, so two entries give two offsets and the first one is where the second
// entry begins.
TEST(ZipWriter, ReadSwitchWalksTheLocalHeaders) {
    TZipRun r;
    r.Src("a.txt", "alpha");
    r.Src("b/c.txt", std::string(5000, 'c'));
    ASSERT_EQ(r.AddAll(), 2);
    std::vector<std::int64_t> offsets;
    r.w->OnRead = [&](TObject*, std::int64_t offset, std::int32_t) { offsets.push_back(offset); };
    r.Run(swRead, {});
    const auto items = ParseZip(r.Bytes());
    ASSERT_EQ(offsets.size(), 2u);
    EXPECT_EQ(static_cast<std::uint64_t>(offsets[0]), items[1].localOffset); // after the first entry
    // Header size plus data size leads to the end of the last entry. Nothing is added for a data
    // descriptor, so the check holds only as long as the writer makes none here.
    EXPECT_EQ(static_cast<std::uint64_t>(offsets[1]),
              items[1].localOffset + items[1].localSize + items[1].data.size());
}

// An archive without entries must still be a valid file: a signature of 4 bytes followed by 18
// zero bytes, which stand for no entries, no directory and no comment.
TEST(ZipWriter, DeletingEveryEntryLeavesTheBare22ByteEndRecord) {
    TZipRun r;
    r.Src("a.txt", "a");
    r.Src("b.txt", "b");
    ASSERT_EQ(r.AddAll(), 2);
    EXPECT_EQ(r.Run(swDelete, {"*"}), 2);
    const ByteArray b = r.Bytes();
    ASSERT_EQ(b.size(), 22u);
    EXPECT_EQ(GetLE32(b.data()), 0x06054B50u);
    EXPECT_TRUE(std::all_of(b.begin() + 4, b.end(), [](std::uint8_t x) { return x == 0; }));
    std::string out;
    // The assertion inside the script turns a wrong name list into a non-zero exit status.
    EXPECT_EQ(
        RunTool({"python3", "-c", "import zipfile,sys; assert zipfile.ZipFile(sys.argv[1]).namelist()==[]",
                 r.arc.string()},
                &out),
        0);
}

// 70 folders of 1000 files give more entries than the 16-bit count can hold (65535). The test
// checks the raw records, has three tools read the archive and then updates it.
TEST(ZipWriter, SeventyThousandEntriesGetTheZip64EndRecordAndLocator) {
    TZipRun r;
    for (int d = 0; d < 70; ++d)
        for (int f = 0; f < 1000; ++f)
            r.Src("d" + std::to_string(d) + "/" + std::to_string(f), std::to_string(f));
    r.w->SetCompressMethod(cmStore);
    ASSERT_EQ(r.AddAll(), 70000);
    const ByteArray b = r.Bytes();
    const std::size_t end = b.size() - 22;
    ASSERT_EQ(GetLE32(&b[end]), 0x06054B50u);
    // The plain end record holds only markers, which send a reader on to the Zip64 record. The
    // offset is marked as well, although an archive this small would fit in 32 bits.
    EXPECT_EQ(GetLE16(&b[end + 8]), 0xFFFF);
    EXPECT_EQ(GetLE32(&b[end + 16]), 0xFFFFFFFFu);
    ASSERT_EQ(GetLE32(&b[end - 20]), 0x07064B50u);
    // The three records end the file in this order: the Zip64 end record of 56 bytes, its locator
    // of 20 and the plain end record of 22. The first one therefore starts 76 bytes before the
    // last.
    const std::size_t e64 = end - 20 - 56;
    ASSERT_EQ(GetLE32(&b[e64]), 0x06064B50u);
    // Offset 32 of the Zip64 record is the total number of entries as a 64-bit value. Offset 8 of
    // the locator is where that record starts, counted from the beginning of the file.
    EXPECT_EQ(GetLE64(&b[e64 + 32]), 70000u);
    EXPECT_EQ(GetLE64(&b[end - 20 + 8]), e64);
    std::string out;
    EXPECT_EQ(RunTool({"unzip", "-tqq", r.arc.string()}, &out), 0) << out;
    EXPECT_EQ(RunTool({"7z", "t", "-bd", r.arc.string()}, &out), 0) << out;
    EXPECT_EQ(RunTool({"python3", "-c",
                       "import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                       "assert len(z.namelist())==70000 and z.testzip() is None",
                       r.arc.string()},
                      &out),
              0);
    // The archive is found again through its Zip64 records and updated.
    r.Reset();
    r.w->SetCompressMethod(cmStore);
    // Lies outside src, so the count of 1 concerns this file alone. It is stored under its bare
    // name, as the script below expects.
    const fs::path extra = r.root.Path() / "more" / "one-more.txt";
    fs::create_directories(extra.parent_path());
    std::ofstream(extra) << "one more";
    ASSERT_EQ(r.Run(swAdd, {extra.string()}), 1);
    EXPECT_EQ(RunTool({"python3", "-c",
                       "import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                       "assert len(z.namelist())==70001 and z.read('one-more.txt')==b'one more'",
                       r.arc.string()},
                      &out),
              0);
    EXPECT_EQ(RunTool({"unzip", "-tqq", r.arc.string()}, &out), 0) << out;
}

// The choice between plain and Zip64 fields has to allow for cipher overhead and for data that
// grows when compressed. 0xFFFFFFF8 plus the 12 bytes of the traditional header is 0x100000004,
// which no longer fits in 32 bits, although the file itself would.
TEST(ZipWriter, Zip64IsDecidedByTheWorstSizeTheEntryCanReach) {
    struct TCase {
        std::int64_t size;
        bool compressed;
        TEncryptionMethod enc;
        bool zip64;
    } const cases[] = {
        {0xFFFFFFFELL, false, emNone, false},    // stored, fits exactly
        {0xFFFFFFFFLL, false, emNone, true},     // the marker value itself
        {0xFFFFFFF8LL, false, emZip_V2, true},   // the 12-byte encryption header pushes it over
        {0xFFFFFFF0LL, false, emAes2_256, true}, // salt, verifier and code
        {0xF8000000LL, true, emNone, true},      // deflate may grow a file of random bytes
        {0x80000000LL, true, emNone, false},     {1000, true, emZip_V2, false},
    };
    // The comparison includes 0xFFFFFFFF itself, because that value in a 32-bit field means that
    // the real one is in the Zip64 field.
    for (const TCase& c : cases)
        EXPECT_EQ(TZipBase::WorstPackedSize(c.size, c.compressed, c.enc) >= 0xFFFFFFFFLL, c.zip64)
            << std::hex << c.size << " " << c.compressed << " " << c.enc;
}

// A codec that writes part of an entry and then fails while finishing it.
class TFailingCodec : public IEntryCodec {
public:
    // Hands seven bytes to the sink before it reports failure, so by then the writer has already
    // received data that it must throw away.
    bool CompressEntry(TCompressMethod, std::uint8_t, TMStream32&, std::int64_t,
                       const std::function<bool(const std::uint8_t*, std::int32_t)>& Sink,
                       const std::function<void(std::int64_t)>&, const bool*) override {
        const std::uint8_t junk[7] = {1, 2, 3, 4, 5, 6, 7};
        Sink(junk, sizeof junk);
        return false;
    }
};

// The codec fails for the entry, yet the run still has to end with one whole entry and no trace of
// the seven bytes.
TEST(ZipWriter, AFailureWhileFinishingTheCompressionNeverLeavesAPartialEntry) {
    TZipRun r;
    r.Src("a.txt", std::string(10000, 'z'));
    r.w->EntryCodec = std::make_unique<TFailingCodec>();
    ASSERT_EQ(r.AddAll(), 1);
    const auto items = ParseZip(r.Bytes());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].method, 0); // written again by the next method of the chain
    // Exactly the size of the file; bytes left over from the failed attempt would make it 10007.
    EXPECT_EQ(items[0].data.size(), 10000u);
    ExpectToolsAccept(r.arc);
}

// ---------------------------------------------------------------------------
// Archives of other tools, updated

struct TForeignCase {
    const char* label;
    std::vector<std::string> make; // run in src; "@" is the archive
    std::string password;
    // Whether the tool sets flag bit 3 and writes data descriptors. Together with aes it is
    // checked against the archive really made, so a tool that behaves differently fails the test
    // at once.
    bool descriptors;
    bool aes;
};

// Works on its own copy of the arguments, so the table of cases keeps its "@". Only an argument
// that is exactly "@" is replaced.
std::vector<std::string> WithArchive(std::vector<std::string> argv, const fs::path& arc) {
    for (auto& a : argv)
        if (a == "@") a = arc.string();
    return argv;
}

// Takes an archive of each tool through four operations, each with a new writer that knows the
// archive only from disk: add, delete, rename and comment. keep.txt is never touched, so its data,
// method, extra field and comment must come through unchanged.
TEST(ZipUpdate, ArchivesOfOtherToolsTakeAddDeleteRenameAndComments) {
    const TForeignCase cases[] = {
        {"zip", {"zip", "-q", "-r", "@", "."}, "", false, false},
        {"zip -P", {"zip", "-q", "-r", "-P", "pw", "@", "."}, "pw", true, false},
        {"7z", {"7z", "a", "-tzip", "-bd", "@", "."}, "", false, false},
        {"7z aes", {"7z", "a", "-tzip", "-bd", "-mem=AES256", "-ppw", "@", "."}, "pw", false, true},
        {"jar", {"jar", "cf", "@", "."}, "", true, false},
    };
    for (const TForeignCase& c : cases) {
        SCOPED_TRACE(c.label);
        TZipRun r;
        r.Src("keep.txt", std::string(3000, 'k') + "end");
        r.Src("gone.txt", "to be deleted");
        r.Src("old.txt", "first version of old");
        // The tool runs inside src, so its names are relative like those our writer stores.
        ASSERT_EQ(RunTool(WithArchive(c.make, r.arc), nullptr, r.src), 0);
        const auto made = ParseZip(r.Bytes());
        const bool hadAes =
            std::any_of(made.begin(), made.end(), [](const TZipItem& i) { return i.method == 99; });
        // These two checks concern the fixture: without the expected AES entries or descriptors
        // the rest would pass without testing them.
        EXPECT_EQ(hadAes, c.aes);
        const bool hadDescriptor =
            std::any_of(made.begin(), made.end(), [](const TZipItem& i) { return (i.flags & 8) != 0; });
        EXPECT_EQ(hadDescriptor, c.descriptors);
        // Entry comments through zipnote (which rewrites the archive without descriptors, so
        // those archives get their comment from us below); they must survive every step.
        std::string notes;
        ASSERT_EQ(RunTool({"zipnote", r.arc.string()}, &notes), 0);
        for (const std::string name : {"keep.txt"}) {
            const std::string at = "@ " + name + "\n";
            const auto p = notes.find(at);
            ASSERT_NE(p, std::string::npos) << notes;
            // In zipnote's listing a line "@ name" is followed by the comment of that entry, so a
            // line inserted right after it becomes the comment.
            notes.insert(p + at.size(), "comment of " + name + "\n");
        }
        if (!c.descriptors) {
            const fs::path n = r.root.Path() / "notes.txt";
            std::ofstream(n) << notes;
            // A shell is needed for the input redirection, from which zipnote -w takes the edited
            // listing.
            ASSERT_EQ(RunTool({"sh", "-c", "zipnote -w '" + r.arc.string() + "' < '" + n.string() + "'"}), 0);
        }
        std::string before;
        // Taken after zipnote has rewritten the archive, so the comparison at the end covers only
        // what our writer did.
        RunTool({"zipinfo", "-v", r.arc.string(), "keep.txt"}, &before);

        // Add a file (a new password-less entry keeps the test simple).
        r.Reset();
        fs::path added = r.root.Path() / "new" / "added.txt";
        fs::create_directories(added.parent_path());
        std::ofstream(added) << "added later";
        ASSERT_EQ(r.Run(swAdd, {added.string()}), 1);
        // Delete one.
        r.Reset();
        ASSERT_EQ(r.Run(swDelete, {"gone.txt"}), 1);
        // Rename: a changed old.txt is added and the kept one goes under a new name.
        r.Reset();
        // Refusing the replacement makes the writer ask for another name. That name goes to the
        // entry already in the archive, while the new file gets old.txt.
        r.w->OnReplaceFile = [](TObject*, const std::string&, const std::string&, TDateTime, TDateTime,
                                std::int64_t, std::int64_t, std::uint32_t, std::uint32_t,
                                bool& replace) { replace = false; };
        r.w->OnRenameDupeFile = [](TObject*, const std::string&, std::string& newName, bool& rename) {
            newName = "old-\xC3\xA9t\xC3\xA9.txt";
            rename = true;
        };
        r.Src("old.txt", "second version of old, longer");
        ASSERT_EQ(r.Run(swAdd, {(r.src / "old.txt").string()}), 1);
        // Archive comment and a second entry comment.
        r.Reset();
        // Comments are edited without Run, so the archive has to be named here.
        r.w->SetArchiveFile(r.arc.string());
        const std::int32_t count = r.w->CommentObjCount();
        // One entry was added, one was deleted, and the rename left two entries where there had
        // been one: the old number plus one.
        ASSERT_EQ(count, static_cast<std::int32_t>(made.size()) + 1);
        std::string name, comment;
        std::int32_t len = 0;
        for (std::int32_t i = 0; i < count; ++i) {
            r.w->GetFileComment(i, name, len, comment);
            // The length is passed separately and must match the text: "comment of keep.txt" has
            // 19 bytes, and the note below has 15.
            if (name == "keep.txt" && c.descriptors) r.w->SetFileComment(i, "comment of keep.txt", 19);
            if (name == "keep.txt" && !c.descriptors) {
                EXPECT_EQ(comment, "comment of keep.txt");
            }
            if (name == "added.txt") r.w->SetFileComment(i, "a note on added", 15);
        }
        const std::string archiveComment = "archive comment";
        r.w->ArchiveComment().WriteComment(archiveComment.data(),
                                           static_cast<std::uint16_t>(archiveComment.size()));
        EXPECT_TRUE(r.w->CommentsChanged());
        // Only this call, with true, writes the changed comments to the archive.
        r.w->CommentObjDone(true);

        // Only 7z reads AES entries here; names and comments then come from the directory.
        ExpectToolsAccept(r.arc, c.password, !c.aes, !c.aes);
        const std::string listed = c.aes ? DirectoryList(r.Bytes()) : PythonList(r.arc, c.password);
        // keep.txt is 3000 letters plus "end", so 3003 bytes. The sizes also tell the two versions
        // of old.txt apart: the new one has 29 bytes and the renamed one 20.
        EXPECT_NE(listed.find("keep.txt=3003:comment of keep.txt"), std::string::npos) << listed;
        EXPECT_NE(listed.find("added.txt=11:a note on added"), std::string::npos) << listed;
        EXPECT_NE(listed.find("old.txt=29:"), std::string::npos) << listed;
        EXPECT_NE(listed.find("old-\xC3\xA9t\xC3\xA9.txt=20:"), std::string::npos) << listed;
        EXPECT_EQ(listed.find("gone.txt"), std::string::npos) << listed;
        EXPECT_NE(listed.find("#archive comment"), std::string::npos) << listed;
        // ZipInputStream cannot decrypt, so the walk is limited to archives without a password.
        if (c.password.empty()) {
            const std::string walked = JavaStreamList(r.arc);
            EXPECT_NE(walked.find("keep.txt=3003"), std::string::npos) << walked;
            EXPECT_NE(walked.find("old-\xC3\xA9t\xC3\xA9.txt=20"), std::string::npos) << walked;
        }
        // The kept entry's extra fields and method are what they were.
        std::string after;
        RunTool({"zipinfo", "-v", r.arc.string(), "keep.txt"}, &after);
        // Keeps only the zipinfo lines on the method and the extra fields. Others, such as the
        // entry's offset, may change when the archive is rewritten.
        auto extraLines = [](const std::string& v) {
            std::string s;
            std::istringstream in(v);
            for (std::string line; std::getline(in, line);)
                if (line.find("subfield") != std::string::npos ||
                    line.find("compression method") != std::string::npos ||
                    line.find("extra field") != std::string::npos)
                    s += line + "\n";
            return s;
        };
        EXPECT_EQ(extraLines(after), extraLines(before));
        // None of the writers above was given the password, so the encrypted data of keep.txt must
        // have been carried over without being decrypted.
        if (hadAes) {
            for (const TZipItem& it : ParseZip(r.Bytes()))
                if (it.name == "keep.txt") {
                    EXPECT_EQ(it.method, 99);
                }
        }
    }
}

// Refreshing with a password encrypts only what is written anew. b.txt is not newer on disk, so it
// stays as it was and the archive holds both kinds of entry.
TEST(ZipUpdate, RefreshedEntryIsEncryptedLikeANewOne) {
    TZipRun r;
    const fs::path f = r.Src("a.txt", "first");
    r.Src("b.txt", "bee");
    ASSERT_EQ(r.AddAll(), 2);
    std::ofstream(f, std::ios::binary) << "second, newer";
    // Later than the time Src gives, so a.txt alone counts as newer than its entry.
    utimbuf t{1800000000, 1800000000};
    utime(f.c_str(), &t);
    r.Reset();
    r.w->SetPassword("pw");
    ASSERT_EQ(r.Run(swRefresh, {(r.src / "*").string()}), 1);
    for (const TZipItem& it : ParseZip(r.Bytes()))
        EXPECT_EQ(it.flags & 1, it.name == "a.txt" ? 1 : 0) << it.name;
    std::string out;
    EXPECT_EQ(RunTool({"unzip", "-p", "-P", "pw", r.arc.string(), "a.txt"}, &out), 0);
    EXPECT_EQ(out, "second, newer");
    EXPECT_EQ(RunTool({"unzip", "-tqq", "-P", "pw", r.arc.string()}, &out), 0) << out;
}

// One setting changes two header fields: the flag for UTF-8 names and the version the entry was
// made by.
TEST(ZipWriter, UnicodeFlagAndVersionFollowForceUnicode) {
    for (const bool force : {true, false}) {
        TZipRun r;
        r.Src("plain.txt", "p");
        r.w->ForceUnicode = force;
        ASSERT_EQ(r.AddAll(), 1);
        const ByteArray b = r.Bytes();
        const auto items = ParseZip(b);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].flags & 0x800, force ? 0x800 : 0);
        // The high byte 3 stands for Unix and the low byte is the version, so the expected values
        // are 0x32D with the setting on and 0x314 with it off.
        EXPECT_EQ(GetLE16(&b[items[0].centralOffset + 4]), 0x300 | (force ? 45 : 20)); // made on Unix
        ExpectToolsAccept(r.arc);
    }
}

// Two deflated entries written with data descriptors of the given form: 12 (no signature,
// 32-bit sizes), 16 (signature), 20 (no signature, 64-bit sizes, Zip64 local field), 24.
const char* const kDescriptorArchiveScript = R"PY(
import struct, zlib, sys
def build(path, form):
    entries = [(b'a.txt', b'alpha' * 10), (b'b.txt', b'bravo')]
    out = b''; cd = b''
    for name, data in entries:
        c = zlib.compressobj(6, zlib.DEFLATED, -15); packed = c.compress(data) + c.flush()
        off = len(out); crc = zlib.crc32(data); n = len(data); p = len(packed)
        z64 = form in (20, 24)
        extra = struct.pack('<HHQQ', 1, 16, 0, 0) if z64 else b''
        m = 0xFFFFFFFF if z64 else 0
        out += struct.pack('<IHHHIIIIHH', 0x04034b50, 45 if z64 else 20, 8, 8, 0x00210000, 0, m, m, len(name), len(extra)) + name + extra + packed
        out += struct.pack('<I', 0x08074b50) if form in (16, 24) else b''
        out += struct.pack('<IQQ', crc, p, n) if z64 else struct.pack('<III', crc, p, n)
        cd += struct.pack('<IHHHHIIIIHHHHHII', 0x02014b50, 20, 20, 8, 8, 0x00210000, crc, p, n, len(name), 0, 0, 0, 0, 0x20, off) + name
    end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(entries), len(entries), len(cd), len(out), 0)
    open(path, 'wb').write(out + cd + end)
build(sys.argv[1], int(sys.argv[2]))
)PY";

TEST(ZipUpdate, RefreshedEntriesBetweenKeptOnesKeepTheirPlaces) {
    // New data of a and c is written in place between the kept b and d: each entry's bytes
    // must land where its directory record says, whatever waits to be written.
    TZipRun r;
    std::vector<fs::path> files;
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"})
        files.push_back(r.Src(name, std::string("first ") + name));
    ASSERT_EQ(r.AddAll(), 4);
    for (int i : {0, 2}) {
        // The new text is longer than the old one, 15 bytes against 11, so the entries behind it
        // cannot keep their old offsets.
        std::ofstream(files[static_cast<std::size_t>(i)], std::ios::binary) << "second, newer " << i;
        utimbuf t{1800000000, 1800000000};
        utime(files[static_cast<std::size_t>(i)].c_str(), &t);
    }
    r.Reset();
    ASSERT_EQ(r.Run(swRefresh, {(r.src / "*").string()}), 2);
    std::string out;
    EXPECT_EQ(RunTool({"unzip", "-tqq", r.arc.string()}, &out), 0) << out;
    const std::map<std::string, std::string> expected{{"a.txt", "second, newer 0"},
                                                      {"b.txt", "first b.txt"},
                                                      {"c.txt", "second, newer 2"},
                                                      {"d.txt", "first d.txt"}};
    for (const auto& [name, data] : expected) {
        // Reads each entry by name, so data that landed at another entry's offset would show up
        // even if the archive as a whole tested clean.
        EXPECT_EQ(RunTool({"unzip", "-p", r.arc.string(), name}, &out), 0);
        EXPECT_EQ(out, data) << name;
    }
}

// A kept entry is copied together with the descriptor behind its data. That record comes in four
// lengths and need not have a signature, so the writer has to work out which form it is copying.
TEST(ZipUpdate, KeptEntriesKeepEveryFormOfDataDescriptor) {
    for (const int form : {12, 16, 20, 24}) {
        SCOPED_TRACE(form);
        TZipRun r;
        ASSERT_EQ(RunTool({"python3", "-c", kDescriptorArchiveScript, r.arc.string(), std::to_string(form)}),
                  0);
        std::string out;
        ASSERT_EQ(RunTool({"unzip", "-tqq", r.arc.string()}, &out), 0) << "fixture " << out;
        r.Src("c.txt", "charlie");
        ASSERT_EQ(r.AddAll(), 1);
        ExpectToolsAccept(r.arc);
        const auto items = ParseZip(r.Bytes());
        ASSERT_EQ(items.size(), 3u);
        // The distance between two local headers is header, data and descriptor. Adding form, the
        // descriptor's length, proves that it was neither dropped nor turned into another form.
        EXPECT_EQ(items[1].localOffset - items[0].localOffset,
                  items[0].localSize + items[0].data.size() + form);
        EXPECT_EQ(items[2].localOffset - items[1].localOffset,
                  items[1].localSize + items[1].data.size() + form);
        // Java's stream reader takes 64-bit descriptors only after sizes it can see as Zip64;
        // it does not read the fixtures of those forms either.
        const bool java = form == 12 || form == 16;
        if (java) {
            // 50 is "alpha" ten times. The stream reader finds c.txt only if it gets past both
            // descriptors correctly.
            EXPECT_EQ(JavaStreamList(r.arc), "a.txt=50\nb.txt=5\nc.txt=7\n");
        }
        // A rename copies the descriptor too.
        r.Reset();
        r.w->OnReplaceFile = [](TObject*, const std::string&, const std::string&, TDateTime, TDateTime,
                                std::int64_t, std::int64_t, std::uint32_t, std::uint32_t,
                                bool& replace) { replace = false; };
        // The old b.txt keeps its place and data under the new name, while the new b.txt is
        // written at the end. The order of the Java listing below shows both.
        r.w->OnRenameDupeFile = [](TObject*, const std::string&, std::string& newName, bool& rename) {
            newName = "renamed.txt";
            rename = true;
        };
        r.Src("b.txt", "new b");
        ASSERT_EQ(r.Run(swAdd, {(r.src / "b.txt").string()}), 1);
        ExpectToolsAccept(r.arc);
        if (java) {
            EXPECT_EQ(JavaStreamList(r.arc), "a.txt=50\nrenamed.txt=5\nc.txt=7\nb.txt=5\n");
        }
        EXPECT_NE(DirectoryList(r.Bytes()).find("renamed.txt=5:"), std::string::npos);
    }
}

// (A first central header pointing past the file is read as a directory that cannot be used:
// the archive is then walked by its local headers.)
TEST(ZipUpdate, DamagedKeptEntryStopsTheUpdateAndKeepsTheArchive) {
    struct TCase {
        const char* label;
        std::size_t at; // offset in the first central header
        std::uint32_t value;
    } const cases[] = {
        {"compressed size beyond the file", 20, 0x7FFFFFF0},
        {"local header offset on the wrong bytes", 42, 3},
        {"second central header unreadable (the walk would drop it)", 51, 0},
        {"entry on another volume of a set", 34, 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.label);
        TZipRun r;
        TZipItem a, b;
        a.name = "a.txt";
        a.data = ByteArray{'a', 'a'};
        a.usize = 2;
        a.crc = Crc32Of(a.data);
        b = a;
        b.name = "b.txt";
        ByteArray z = BuildZip({a, b});
        // The end record has no comment here, so its offset field is 6 bytes before the end of the
        // file (22 - 16). It points to the first central header.
        const std::size_t cd = GetLE32(&z[z.size() - 6]);
        // Offset 51 is already the next header: 46 fixed bytes plus the 5 of "a.txt", so writing 0
        // there wipes the second header's signature. At 34 the four bytes also cover the internal
        // attributes, which become zero.
        PutLE32(&z[cd + c.at], c.value);
        WriteBytes(r.arc, z);
        r.Src("c.txt", "cee");
        EXPECT_EQ(r.AddAll(), 0);
        EXPECT_EQ(r.Bytes(), z);
        EXPECT_FALSE(r.codes.empty());
        EXPECT_EQ(std::distance(fs::directory_iterator(r.tmp), fs::directory_iterator()), 0);
    }
}

// An archive may have a program in front of it, with offsets counted either from the archive's own
// start or from the start of the file. Both must be understood, and the updated file must keep the
// stub and have correct offsets.
TEST(ZipUpdate, SelfExtractorKeepsItsStubAndGetsTrueOffsets) {
    for (const bool adjusted : {false, true}) {
        SCOPED_TRACE(adjusted ? "offsets adjusted by zip -A" : "offsets from the archive's own start");
        TZipRun r;
        r.Src("a.txt", "alpha");
        const fs::path plain = r.root.Path() / "plain.zip";
        ASSERT_EQ(RunTool({"zip", "-q", "-r", plain.string(), "."}, nullptr, r.src), 0);
        // 3002 bytes, which is how far the offsets are off until zip -A adjusts them.
        const std::string stub = "MZ" + std::string(3000, '\x90');
        const ByteArray z = ReadBytes(plain);
        ByteArray sfx(stub.begin(), stub.end());
        sfx.insert(sfx.end(), z.begin(), z.end());
        r.arc = r.root.Path() / "a.exe";
        WriteBytes(r.arc, sfx);
        if (adjusted) {
            ASSERT_EQ(RunTool({"zip", "-q", "-A", r.arc.string()}), 0);
        }
        r.Src("b.txt", "bravo");
        ASSERT_EQ(r.Run(swAdd, {(r.src / "b.txt").string()}), 1);
        const ByteArray b = r.Bytes();
        ASSERT_GT(b.size(), stub.size());
        EXPECT_EQ(std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(stub.size())), stub);
        EXPECT_EQ(GetLE32(&b[stub.size()]), 0x04034B50u); // the entries follow the stub, once
        std::string out;
        EXPECT_EQ(RunTool({"unzip", "-tqq", r.arc.string()}, &out), 0) << out; // no offset warnings
        EXPECT_NE(PythonList(r.arc).find("a.txt=5"), std::string::npos);
        EXPECT_NE(PythonList(r.arc).find("b.txt=5"), std::string::npos);
        // Bounds the growth: the small new entry fits well within this limit, but a second copy of
        // the stub would not.
        EXPECT_LT(b.size(), stub.size() + 2 * z.size());
    }
}

TEST(ZipUpdate, LocalHeadersWithDescriptorsAloneAreNotRewritten) {
    // Without a directory, the size of data followed by a descriptor is not known: the
    // archive stays as it is rather than losing the entries after it.
    TZipRun r;
    ASSERT_EQ(RunTool({"python3", "-c", kDescriptorArchiveScript, r.arc.string(), "16"}), 0);
    ByteArray b = r.Bytes();
    // Cuts the file where the directory starts, using the end record's offset field, so just the
    // local entries and their descriptors remain.
    b.resize(GetLE32(&b[b.size() - 6]));
    WriteBytes(r.arc, b);
    r.Src("c.txt", "cee");
    EXPECT_EQ(r.AddAll(), 0);
    EXPECT_EQ(r.Bytes(), b);
    EXPECT_NE(std::find(r.codes.begin(), r.codes.end(), 25114), r.codes.end());
}

// The Zip64 field holds values only for those header fields that carry the marker, so its length
// varies. Whatever it held when read, a kept entry is expected to be written with both sizes and
// the offset.
TEST(ZipUpdate, KeptZip64EntryWithOneSlotIsWrittenWithAllThree) {
    TZipRun r;
    // An entry whose central field carries only the uncompressed size (the one marked field).
    TZipItem it;
    it.name = "z.txt";
    it.data = ByteArray{'h', 'e', 'l', 'l', 'o'};
    it.crc = Crc32Of(it.data);
    it.usize = 0xFFFFFFFF;
    it.version = 45;
    // Id 1, length 8 and one 64-bit value, the size 5. It matches the single marker set in usize
    // above.
    it.extra = ByteArray{0x01, 0x00, 8, 0, 5, 0, 0, 0, 0, 0, 0, 0};
    WriteBytes(r.arc, BuildZip({it}));
    std::string out;
    ASSERT_EQ(RunTool({"python3", "-c",
                       "import zipfile,sys; assert zipfile.ZipFile(sys.argv[1]).read('z.txt')==b'hello'",
                       r.arc.string()},
                      &out),
              0)
        << "fixture";
    r.Src("b.txt", "bee");
    ASSERT_EQ(r.AddAll(), 1);
    ExpectToolsAccept(r.arc);
    const ByteArray b = r.Bytes();
    std::size_t cd = b.size() - 22;
    cd = GetLE32(&b[cd + 16]);
    for (int n = 0; n < 2; ++n) {
        const unsigned char* c = &b[cd];
        // Moves on before the name is compared, so that continue does not leave the loop on the
        // same header; c still points to the current one.
        cd += 46 + GetLE16(c + 28) + GetLE16(c + 30) + GetLE16(c + 32);
        if (std::string(reinterpret_cast<const char*>(c + 46), GetLE16(c + 28)) != "z.txt") continue;
        EXPECT_EQ(GetLE32(c + 20), 0xFFFFFFFFu);
        EXPECT_EQ(GetLE32(c + 24), 0xFFFFFFFFu);
        EXPECT_EQ(GetLE32(c + 42), 0xFFFFFFFFu);
        // Four bytes of id and length plus three values of eight bytes.
        ASSERT_EQ(GetLE16(c + 30), 28);
        const unsigned char* f = c + 46 + GetLE16(c + 28);
        EXPECT_EQ(GetLE16(f), 1);
        EXPECT_EQ(GetLE16(f + 2), 24);
        // The order is fixed: uncompressed size, compressed size, local header offset. The offset
        // is 0 because the kept entry is still the first one in the file.
        EXPECT_EQ(GetLE64(f + 4), 5u);
        EXPECT_EQ(GetLE64(f + 12), 5u);
        EXPECT_EQ(GetLE64(f + 20), 0u);
    }
    EXPECT_NE(PythonList(r.arc).find("z.txt=5"), std::string::npos);
}

// With no descriptors in the way, the local headers alone tell where each entry ends, so the
// update can rebuild the directory from them.
TEST(ZipUpdate, ArchiveWithoutCentralDirectoryIsUpdatedFromItsLocalHeaders) {
    TZipRun r;
    // The literal is split because a hex escape takes in all hex digits that follow: the b and e
    // of "ber" would become part of \xBC.
    r.Src("\xC3\xBC"
          "ber.txt",
          "uber");
    r.Src("a.txt", "aaaa");
    ASSERT_EQ(RunTool({"zip", "-q", "-r", r.arc.string(), "."}, nullptr, r.src), 0);
    // Cut the directory off.
    ByteArray b = r.Bytes();
    const auto items = ParseZip(b);
    std::size_t cd = b.size();
    // The lowest header offset is where the directory starts, whatever the order of the items.
    for (const auto& it : items)
        cd = std::min<std::size_t>(cd, it.centralOffset);
    b.resize(cd);
    WriteBytes(r.arc, b);
    // Only c.txt may be found by the add below, so the two older entries can come from nowhere but
    // the archive.
    fs::remove_all(r.src);
    r.Src("c.txt", "cee");
    ASSERT_EQ(r.AddAll(), 1);
    ExpectToolsAccept(r.arc);
    // Kept names keep their stored bytes (zip wrote these without the UTF-8 flag).
    const std::string listed = DirectoryList(r.Bytes());
    EXPECT_NE(listed.find("a.txt=4"), std::string::npos) << listed;
    EXPECT_NE(listed.find("\xC3\xBC"
                          "ber.txt=4"),
              std::string::npos)
        << listed;
    EXPECT_NE(listed.find("c.txt=3"), std::string::npos) << listed;
}

// Each round of editing opens with CommentObjCount, which reads the archive, and closes with
// CommentObjDone. The rounds here save without a change, discard a change, save one and finally
// clear the comment.
TEST(ZipComments, EditingOnlyTheArchiveCommentKeepsEverythingElse) {
    TZipRun r;
    r.Src("a.txt", "alpha");
    ASSERT_EQ(RunTool({"zip", "-q", "-r", r.arc.string(), "."}, nullptr, r.src), 0);
    const ByteArray before = r.Bytes();
    r.w->SetArchiveFile(r.arc.string());
    ASSERT_EQ(r.w->CommentObjCount(), 1);
    EXPECT_FALSE(r.w->CommentsChanged());
    r.w->CommentObjDone(true); // nothing changed: nothing written
    EXPECT_EQ(r.Bytes(), before);
    ASSERT_EQ(r.w->CommentObjCount(), 1);
    r.w->ArchiveComment().WriteComment("hi", 2);
    r.w->CommentObjDone(false); // not saved
    EXPECT_EQ(r.Bytes(), before);
    ASSERT_EQ(r.w->CommentObjCount(), 1);
    r.w->ArchiveComment().WriteComment("hi", 2);
    r.w->CommentObjDone(true);
    ExpectToolsAccept(r.arc);
    EXPECT_NE(PythonList(r.arc).find("#hi"), std::string::npos);
    std::string v;
    RunTool({"zipinfo", "-v", r.arc.string()}, &v);
    EXPECT_NE(v.find("ID 0x5455"), std::string::npos) << v; // the UT field of zip is kept
    // A later update carries the archive comment on.
    r.Src("later.txt", "later");
    ASSERT_EQ(r.Run(swAdd, {(r.src / "later.txt").string()}), 1);
    EXPECT_NE(PythonList(r.arc).find("later.txt=5:\n#hi\n"), std::string::npos) << PythonList(r.arc);
    // Leaves a.txt as the only entry, so that the size can be compared with the first archive
    // further down.
    ASSERT_EQ(r.Run(swDelete, {"later.txt"}), 1);
    // Clearing the comment again gives a whole archive without one.
    ASSERT_EQ(r.w->CommentObjCount(), 1);
    std::string held;
    std::uint16_t heldLen = 0;
    r.w->ArchiveComment().ReadComment(held, heldLen);
    EXPECT_EQ(held, "hi");
    EXPECT_TRUE(r.w->ArchiveComment().WriteComment("", 0));
    r.w->CommentObjDone(true);
    ExpectToolsAccept(r.arc);
    EXPECT_NE(PythonList(r.arc).find("a.txt=5:\n#\n"), std::string::npos) << PythonList(r.arc);
    // The comment has gone without a trace, and a.txt kept its extra fields, since losing any of
    // them would make the file smaller.
    EXPECT_EQ(r.Bytes().size(), before.size());
    // A file that is not an archive gives no entries and stays as it was.
    const fs::path text = r.root.Path() / "plain.zip";
    std::ofstream(text) << "not an archive";
    r.w->SetArchiveFile(text.string());
    EXPECT_EQ(r.w->CommentObjCount(), 0);
    EXPECT_EQ(ReadWholeFile(text), "not an archive");
}

// ---------------------------------------------------------------------------
// Losses and wrong results found by driving the writer from outside

// Records every error of a run as "code name".
struct TErrorLog {
    std::vector<std::string> lines;
    // Takes the place of the writer's error handler and leaves its own address there. The log must
    // therefore outlive every run of that writer, or another log must replace it before the next
    // run.
    explicit TErrorLog(TZipBase& w) {
        w.OnError = [this](TObject*, const std::string& file, const std::string&, const std::string&,
                           std::int32_t code) { lines.push_back(std::to_string(code) + " " + file); };
    }
    // Compares whole lines, so a test has to give both the code and the exact name.
    bool Has(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::string All() const {
        std::string out;
        for (const std::string& l : lines)
            out += l + "\n";
        return out;
    }
};

// A backslash is an ordinary character in a Linux file name but is stored as a slash, so two
// different files can end up with the same entry name. One of them is stored and the other is
// reported.
TEST(ZipWriter, TwoFilesOfOneStoredNameNeverBecomeTwoEntries) {
    TZipRun r;
    const fs::path backslashed = r.Src("a\\b.txt", "the backslashed one");
    r.Src("a/b.txt", "the one in a folder");
    TErrorLog log(*r.w);
    EXPECT_EQ(r.AddAll(), 1);
    const auto items = ParseZip(r.Bytes());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].name, "a/b.txt");
    // Which of the two is refused depends on the order in which the files are found, so either is
    // accepted.
    EXPECT_TRUE(log.Has("25245 " + (r.src / "a/b.txt").string()) || log.Has("25245 " + backslashed.string()))
        << log.All();
    // The same file named twice is one entry and no error.
    TErrorLog again(*r.w);
    r.Src("c.txt", "cee");
    // Both specs match the same file. That is no conflict, so it counts once and no error is
    // raised.
    EXPECT_EQ(r.Run(swAdd, {(r.src / "c.txt").string(), (r.src / "c*").string()}), 1);
    EXPECT_EQ(ParseZip(r.Bytes()).size(), 2u);
    EXPECT_TRUE(again.lines.empty()) << again.All();
    ExpectToolsAccept(r.arc);
}

// Uses 150 file specs and 101 masks, so a limit of 100 on either list would show. Only the last
// mask matches a file, which leaves 149.
TEST(ZipWriter, EveryFileAndExcludeSpecCounts) {
    TZipRun r;
    std::vector<std::string> files, excludes;
    for (int i = 0; i < 150; ++i)
        files.push_back(r.Src("f" + std::to_string(i) + ".txt", std::to_string(i)).string());
    for (int i = 0; i < 100; ++i)
        excludes.push_back("nothing" + std::to_string(i));
    excludes.push_back("f149.txt"); // the 101st mask
    r.w->SetExcludeSpec(excludes);
    EXPECT_EQ(r.Run(swAdd, files), 149);
    const auto items = ParseZip(r.Bytes());
    EXPECT_EQ(items.size(), 149u);
    EXPECT_TRUE(
        std::none_of(items.begin(), items.end(), [](const TZipItem& it) { return it.name == "f149.txt"; }));
}

// A small file system for the temporary archive; skipped where mounting is not allowed.
struct TSmallFileSystem {
    fs::path at;
    bool mounted = false;
    // Mounting needs privileges, so a failure is only noted in mounted and the test decides what
    // to do.
    TSmallFileSystem(const fs::path& folder, const char* size) : at(folder) {
        fs::create_directories(at);
        mounted = mount("tmpfs", at.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    }
    ~TSmallFileSystem() {
        // A detached unmount succeeds even while something still has a file open there.
        if (mounted) umount2(at.c_str(), MNT_DETACH);
    }
};

// The temporary archive fills up in the middle of a run. The old archive must survive, and the
// error must name the archive rather than the entry being written at that moment.
TEST(ZipWriter, AFullTemporaryFileSystemEndsTheRunAndKeepsTheOldArchive) {
    struct TCase {
        const char* label;
        std::size_t size;
    } const cases[] = {
        {"an entry gathered in memory", 600 * 1024},
        {"an entry written straight to the archive", 3 * 1024 * 1024},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.label);
        TZipRun r;
        r.Src("old.txt", "old");
        ASSERT_EQ(r.AddAll(), 1);
        const ByteArray before = r.Bytes();
        // Covers the run's temporary folder with a file system smaller than the big file of either
        // case. It is declared after r, so it is unmounted before the test folder is cleaned up.
        TSmallFileSystem small(r.tmp, "256k");
        if (!small.mounted) GTEST_SKIP() << "tmpfs cannot be mounted here";
        r.Reset();
        for (int i = 0; i < 5; ++i)
            r.Src("a" + std::to_string(i) + ".txt", std::string(1000, static_cast<char>('a' + i)));
        // Random bytes do not compress, so the entry needs its full size on the small file system.
        const ByteArray big = RandomBytes(c.size, 3);
        r.Src("z.bin", std::string(big.begin(), big.end()));
        TErrorLog log(*r.w);
        EXPECT_EQ(r.AddAll(), 0);
        EXPECT_EQ(r.Bytes(), before);
        EXPECT_TRUE(log.Has("25160 " + r.arc.string())) << log.All();
        // The entry itself is in order, so blaming z.bin would mislead the user.
        for (const std::string& l : log.lines)
            EXPECT_EQ(l.find("z.bin"), std::string::npos) << l;
        EXPECT_EQ(std::distance(fs::directory_iterator(r.tmp), fs::directory_iterator()), 0);
    }
}

// A damaged end differs from a directory that is missing as a whole, which another test here
// accepts. An archive that stops inside the directory or inside an entry is refused and left as it
// is.
TEST(ZipUpdate, ACutArchiveIsRefusedNotRebuiltFromItsLocalHeaders) {
    TZipRun r;
    r.Src("a.txt", std::string(3000, 'a'));
    const ByteArray rnd = RandomBytes(5000, 9);
    r.Src("b.bin", std::string(rnd.begin(), rnd.end()));
    // Stored as a link through -y. The link type is recorded only in the directory, so a rebuild
    // from local headers would lose it.
    fs::create_symlink("a.txt", r.src / "link");
    const fs::path made = r.root.Path() / "made.zip";
    ASSERT_EQ(RunTool({"zip", "-q", "-r", "-y", made.string(), "."}, nullptr, r.src), 0);
    const ByteArray whole = ReadBytes(made);
    struct TCase {
        const char* label;
        std::size_t keep;
    } const cases[] = {
        {"end cut by 30 bytes", whole.size() - 30},
        {"cut in the middle", whole.size() / 2},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.label);
        const ByteArray cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(c.keep));
        WriteBytes(r.arc, cut);
        r.Reset();
        r.Src("c.txt", "cee");
        TErrorLog log(*r.w);
        EXPECT_EQ(r.Run(swAdd, {(r.src / "c.txt").string()}), 0);
        EXPECT_EQ(r.Bytes(), cut);
        EXPECT_TRUE(log.Has("25114 " + r.arc.string())) << log.All();
    }
}

// Removing all entries must not remove the comment, which belongs to the archive and not to any
// entry.
TEST(ZipWriter, DeletingEveryEntryKeepsTheArchiveComment) {
    TZipRun r;
    ASSERT_EQ(RunTool({"python3", "-c",
                       "import zipfile,sys\n"
                       "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                       "    z.writestr('a.txt', 'a'); z.comment = b'kept comment'\n",
                       r.arc.string()}),
              0);
    EXPECT_EQ(r.Run(swDelete, {"*"}), 1);
    const ByteArray b = r.Bytes();
    // The end record is the whole file: 22 fixed bytes and the 12 of "kept comment". It starts at
    // 0, so the comment's length is read at offset 20.
    ASSERT_EQ(b.size(), 22u + 12u);
    EXPECT_EQ(GetLE16(&b[20]), 12);
    EXPECT_EQ(PythonList(r.arc), "#kept comment\n");
}

// Checks the stored permissions in the raw headers first, then by letting unzip and our own reader
// restore them.
TEST(ZipWriter, EntriesMadeHereCarryTheUnixHostAndMode) {
    TZipRun r;
    const fs::path script = r.Src("run.sh", "#!/bin/sh\necho hi\n");
    const fs::path secret = r.Src("secret.txt", "only mine");
    const std::string umlaut = "\xC3\xBC"
                               "ber.txt";
    r.Src(umlaut, "uber");
    chmod(script.c_str(), 0755);
    chmod(secret.c_str(), 0600);
    // Needed for the entry dir/, the fourth one counted below besides the three files.
    r.w->StoreEmptySubDirs = true;
    fs::create_directories(r.src / "dir");
    ASSERT_EQ(r.AddAll(), 4);
    const ByteArray b = r.Bytes();
    std::map<std::string, std::uint32_t> modes;
    for (const TZipItem& it : ParseZip(b)) {
        const unsigned char* c = &b[it.centralOffset];
        EXPECT_EQ(GetLE16(c + 4) >> 8, 3) << it.name; // made on Unix
        // The external attributes keep the Unix mode in the upper 16 bits and the DOS attributes
        // in the low byte.
        modes[it.name] = GetLE32(c + 38);
    }
    // 0100000 is the type of a regular file and 0755 its permissions. The folder has type 040000
    // and also the DOS folder bit 0x10.
    EXPECT_EQ(modes["run.sh"] >> 16, 0100755u);
    EXPECT_EQ(modes["secret.txt"] >> 16, 0100600u);
    EXPECT_EQ(modes["dir/"] >> 16, 040755u);
    EXPECT_EQ(modes["dir/"] & 0xFF, 0x10u);
    ExpectToolsAccept(r.arc);
    std::string listed;
    ASSERT_EQ(RunTool({"unzip", "-l", r.arc.string()}, &listed), 0);
    EXPECT_NE(listed.find(umlaut), std::string::npos) << listed;
    // unzip and our reader give the modes back.
    const fs::path out = r.root.Path() / "unzipped";
    ASSERT_EQ(RunTool({"unzip", "-qo", r.arc.string(), "-d", out.string()}), 0);
    EXPECT_EQ(fs::status(out / "run.sh").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(out / "secret.txt").permissions(), fs::perms(0600));
    EXPECT_TRUE(fs::exists(out / umlaut));
    // Fixes the mask during the extraction, so the result does not depend on who runs the tests.
    // 022 takes nothing away from 0755 or 0600.
    const mode_t mask = umask(022);
    std::int32_t extracted = 0;
    ReadBack(r.arc, r.root.Path() / "ours", "", extracted);
    umask(mask);
    EXPECT_EQ(fs::status(r.root.Path() / "ours" / "run.sh").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(r.root.Path() / "ours" / "secret.txt").permissions(), fs::perms(0600));
}

// Starts with 65600 + 1001 entries, which need Zip64 records, and deletes down to 1001. The end
// record must follow the new count and not the form of the archive that was read.
TEST(ZipWriter, DeletingDownBelowTheZip64CountWritesThePlainEndRecord) {
    TZipRun r;
    ASSERT_EQ(RunTool({"python3", "-c",
                       "import zipfile,sys\n"
                       "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                       "    for i in range(65600): z.writestr('d/%05d' % i, '')\n"
                       "    for i in range(1001): z.writestr('k/%04d' % i, 'k')\n",
                       r.arc.string()}),
              0);
    EXPECT_EQ(r.Run(swDelete, {"d/*"}), 65600);
    const ByteArray b = r.Bytes();
    const std::size_t end = b.size() - 22;
    ASSERT_EQ(GetLE32(&b[end]), 0x06054B50u);
    ASSERT_EQ(GetLE16(&b[end + 10]), 1001);
    // The 20 bytes before the end record are where a locator would be.
    EXPECT_NE(GetLE32(&b[end - 20]), 0x07064B50u); // no Zip64 locator
    EXPECT_EQ(ParseZip(b).size(), 1001u);
    std::string out;
    EXPECT_EQ(RunTool({"unzip", "-tqq", r.arc.string()}, &out), 0) << out;
}

// Six letters cannot get smaller: deflate needs 3 bits of block header, 6 * 8 for the letters and
// 7 to end the block, 58 bits or 8 bytes in all. The writer is expected to fall back to method 0.
TEST(ZipWriter, AnEntryThatDoesNotShrinkIsStored) {
    struct TCase {
        const char* label;
        TCompressMethod method;
        TEncryptionMethod enc;
        std::size_t overhead;
    } const cases[] = {
        {"deflate", cmDeflate, emNone, 0},
        {"deflate, traditional cipher", cmDeflate, emZip_V2, 12},
        {"lzma", cmLZMA, emNone, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.label);
        TZipRun r;
        r.Src("six.txt", "abcdef");
        r.w->SetCompressMethod(c.method);
        if (c.enc != emNone) {
            r.w->SetPassword("pw");
            r.w->SetEncryptionMethod(c.enc);
        }
        ASSERT_EQ(r.AddAll(), 1);
        const auto items = ParseZip(r.Bytes());
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].method, 0);
        // Stored data is the plain 6 bytes; the traditional cipher puts its 12-byte header in
        // front, which makes 18.
        EXPECT_EQ(items[0].data.size(), 6u + c.overhead);
        ExpectToolsAccept(r.arc, c.enc != emNone ? "pw" : "");
    }
}

TEST(ZipWriter, WhatMatchedNothingIsNamed) {
    TZipRun r;
    r.Src("a.txt", "a");
    ASSERT_EQ(r.AddAll(), 1);
    const ByteArray before = r.Bytes();
    {
        // Each log lives only in its own block, so the next one must be installed before the
        // writer runs again.
        TErrorLog log(*r.w);
        EXPECT_EQ(r.Run(swDelete, {"nomatch*"}), 0);
        EXPECT_TRUE(log.Has("25272 nomatch*")) << log.All();
    }
    // An add or refresh reports the missing path under one code, and a delete reports the
    // unmatched mask under another.
    for (const TSwitch sw : {swAdd, swRefresh}) {
        TErrorLog log(*r.w);
        const std::string missing = (r.src / "missing.txt").string();
        EXPECT_EQ(r.Run(sw, {missing}), 0);
        EXPECT_TRUE(log.Has("25192 " + missing)) << log.All();
    }
    EXPECT_EQ(r.Bytes(), before);
}

// An update also clears away temporary copies that a killed process left next to the archive, but
// only those of this archive and only when their owner is gone.
TEST(ZipUpdate, CopiesLeftBesideTheArchiveByAGoneOwnerAreRemoved) {
    TZipRun r;
    r.Src("a.txt", "a");
    ASSERT_EQ(r.AddAll(), 1);
    // A copy whose owner was killed half-way, and one whose owner is still at work.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = -1;
        const std::string name = MakeBesideCopy(r.arc.string(), &fd);
        // Leaves without running destructors, which could otherwise clean up the parent's test
        // folder. The partial copy stays behind, as after a crash.
        _exit(!name.empty() && write(fd, "partial", 7) == 7 ? 0 : 1);
    }
    int status = 0;
    // Waiting reaps the child, so its process no longer exists when the update looks for abandoned
    // copies.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    int liveFd = -1;
    // Made by this process, which keeps running and holds the descriptor open until the end of the
    // test, so the copy has a living owner.
    const std::string live = MakeBesideCopy(r.arc.string(), &liveFd);
    ASSERT_FALSE(live.empty());
    std::vector<fs::path> beside;
    for (const auto& e : fs::directory_iterator(r.root.Path()))
        if (e.path().filename().string().rfind(".a.zip.kvz", 0) == 0) beside.push_back(e.path());
    ASSERT_EQ(beside.size(), 2u);
    // A copy beside another archive is not touched.
    const fs::path other = r.root.Path() / ".b.zip.kvz1-AAAAAA";
    std::ofstream(other) << "x";
    r.Src("b.txt", "b");
    // The clean-up is a side effect of this ordinary add.
    ASSERT_EQ(r.Run(swAdd, {(r.src / "b.txt").string()}), 1);
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(other));
    for (const fs::path& p : beside)
        EXPECT_EQ(fs::exists(p), p == fs::path(live)) << p;
    // The update rightly left this copy alone, so the test closes and deletes it itself.
    close(liveFd);
    unlink(live.c_str());
}

// A file of 4 GiB of zeros (sparse) becomes a Zip64 entry. Takes minutes: runs only with
// KV_SLOW_TESTS=1 in the environment.
TEST(ZipWriterSlow, FourGibibyteFileIsWrittenAsZip64) {
    if (!std::getenv("KV_SLOW_TESTS")) GTEST_SKIP() << "slow: set KV_SLOW_TESTS=1";
    TZipRun r;
    const fs::path big = r.src / "big.bin";
    { std::ofstream(big) << ""; }
    // Growing the file by its length leaves a hole instead of written zeros, so it takes hardly
    // any disk space. 4294967296 + 4096 = 4294971392, the size zipinfo has to show, is more than a
    // 32-bit field can hold.
    fs::resize_file(big, 0x100000000ULL + 4096);
    r.Src("small.txt", "small");
    r.w->DeflateType = dtDeflateF;
    ASSERT_EQ(r.AddAll(), 2);
    std::string out;
    EXPECT_EQ(RunTool({"unzip", "-tqq", r.arc.string()}, &out), 0) << out;
    EXPECT_EQ(RunTool({"7z", "t", "-bd", r.arc.string()}, &out), 0) << out;
    RunTool({"zipinfo", "-v", r.arc.string(), "big.bin"}, &out);
    EXPECT_NE(out.find("4294971392 bytes"), std::string::npos) << out;
}

} // namespace
} // namespace kv::test
