// Without the codec library beside the program, ZIP entries of a library method can be neither
// written nor read: each such entry fails with 25326 and the run says so. The writer never
// stores such an entry instead, and stored entries still go in and come out.
//
// The codec bridge binds the library once per process, so each case runs in a child process
// whose program folder has no library.
#include "formats/zip/nbkUnZIP.h"
#include "formats/zip/nbkZip.h"

#include "tests/formats/zip/ZipTestKit.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace kv::test {
namespace {

namespace fs = std::filesystem;

template <typename T>
void Watch(T& c, std::vector<std::string>& seen) {
    c.OnEnd = [&](TObject*, const std::string& name, bool pass) {
        seen.push_back("end " + fs::path(name).filename().string() + " " + std::to_string(pass));
    };
    c.OnError = [&](TObject*, const std::string& name, const std::string& extra, const std::string&,
                    std::int32_t code) {
        seen.push_back("error " + fs::path(name).filename().string() + " " + std::to_string(code) +
                       (extra.empty() ? "" : " " + extra));
    };
}

struct TChildChecks {
    std::string fails;
    template <typename A, typename B>
    void Same(const A& got, const B& want, const std::string& what) {
        if (!(got == want)) fails += what + ": not as expected\n";
    }
    void Lines(const std::vector<std::string>& got, const std::vector<std::string>& want,
               const std::string& what) {
        if (got == want) return;
        fails += what + ":\n";
        for (const std::string& g : got)
            fails += "  got  " + g + "\n";
        for (const std::string& w : want)
            fails += "  want " + w + "\n";
    }
    [[noreturn]] void Exit() {
        std::fputs(fails.c_str(), stderr);
        std::exit(fails.empty() ? 0 : 1);
    }
};

void HideCodecLibrary(const TTempFolder& tmp) {
    const fs::path empty = tmp.Path() / "program";
    fs::create_directories(empty);
    setenv("KVZIP_PROGRAM_DIR", empty.c_str(), 1);
}

void WriterChild() {
    TTempFolder tmp;
    const fs::path src = tmp.Path() / "src";
    fs::create_directories(src);
    const ByteArray text = TextBytes(4000);
    WriteBytes(src / "a.txt", text);
    WriteBytes(src / "empty.txt", {});
    HideCodecLibrary(tmp);
    TChildChecks check;
    struct TCase {
        const char* name;
        TCompressMethod method;
        TDeflateType level;
        TEncryptionMethod enc;
    };
    const TCase cases[] = {{"deflate", cmDeflate, dtDeflateN, emNone},
                           {"deflate, traditional cipher", cmDeflate, dtDeflateN, emZip_V2},
                           {"optimized (PPMd for text)", cmOptimized, dtDeflateN, emNone},
                           {"LZMA", cmLZMA, dtDeflateX, emAes2_256}};
    for (const TCase& c : cases) {
        const fs::path arc = tmp.Path() / "ours.zip";
        fs::remove(arc);
        std::vector<std::string> seen;
        TZip z;
        Watch(z, seen);
        z.Switch = swAdd;
        z.StoredDirNames = sdRelative;
        z.SetCompressMethod(c.method);
        z.DeflateType = c.level;
        if (c.enc != emNone) {
            z.SetPassword("secret");
            z.SetEncryptionMethod(c.enc);
        }
        z.SetArchiveFile(arc.string());
        z.SetFileSpec({(src / "*").string()});
        const std::int32_t added = z.Compress();
        // The text is left out, never stored in place of its method; the empty file is stored.
        // (The writer's OnEnd says whether a CRC was taken, not whether the entry went in.)
        check.Same(added, 1, std::string(c.name) + ": entries added");
        std::erase_if(seen, [](const std::string& s) { return s.rfind("end ", 0) == 0; });
        check.Lines(seen, {"error a.txt 25326 libkvcodec.so", "error a.txt 25136"}, c.name);
        std::vector<std::string> names;
        if (fs::exists(arc))
            for (const TZipItem& i : ParseZip(ReadBytes(arc)))
                names.push_back(i.name + " " + std::to_string(i.method));
        check.Lines(names, {"empty.txt 0"}, std::string(c.name) + ": archive");
    }
    // Storing needs no library.
    const fs::path arc = tmp.Path() / "stored.zip";
    TZip z;
    std::vector<std::string> seen;
    Watch(z, seen);
    z.Switch = swAdd;
    z.StoredDirNames = sdRelative;
    z.SetCompressMethod(cmDeflate);
    z.DeflateType = dtDeflateS;
    z.SetArchiveFile(arc.string());
    z.SetFileSpec({(src / "*").string()});
    check.Same(z.Compress(), 2, "stored: entries added");
    check.Lines(seen, {"end a.txt 1", "end empty.txt 1"}, "stored");
    const std::vector<TZipItem> items = ParseZip(ReadBytes(arc));
    check.Same(items.size(), std::size_t{2}, "stored: entries");
    for (const TZipItem& i : items)
        check.Same(i.data, i.name == "a.txt" ? text : ByteArray{}, "stored: " + i.name);
    check.Exit();
}

TEST(ZipWithoutCodecLibrary, EntriesOfALibraryMethodFailAndAreNeverStoredInstead) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(WriterChild(), ::testing::ExitedWithCode(0), "");
}

void ReaderChild(const fs::path& arc, const ByteArray& stored) {
    TTempFolder tmp;
    HideCodecLibrary(tmp);
    TChildChecks check;
    for (const bool verify : {false, true}) {
        const std::string what = verify ? "test" : "extract";
        const fs::path out = tmp.Path() / "out";
        fs::remove_all(out);
        fs::create_directories(out);
        std::vector<std::string> seen;
        TUnZip u;
        Watch(u, seen);
        u.SetArchiveFile(arc.string());
        u.SetExtractDir(out.string());
        u.SetFileSpec({"*"});
        const std::int32_t done = verify ? u.ExtractToVerify() : u.Extract();
        check.Same(done, 1, what + ": entries done");
        // The deflated entry fails under the method's number (its check then fails too);
        // the stored one is whole.
        check.Lines(seen,
                    {"error deflated.txt 25326 libkvcodec.so", "end deflated.txt 0",
                     "error deflated.txt 25151", "end stored.bin 1"},
                    what);
        std::vector<std::string> files;
        for (const auto& e : fs::directory_iterator(out))
            files.push_back(e.path().filename().string());
        check.Lines(files, verify ? std::vector<std::string>{} : std::vector<std::string>{"stored.bin"},
                    what + ": files");
        if (!verify && fs::exists(out / "stored.bin"))
            check.Same(ReadBytes(out / "stored.bin"), stored, "extract: stored.bin");
    }
    check.Exit();
}

TEST(ZipWithoutCodecLibrary, DeflatedEntriesFailToExtractAndTestStoredOnesStillWork) {
    TTempFolder tmp;
    const fs::path arc = tmp.Path() / "mixed.zip";
    const ByteArray stored = RandomBytes(3000, 5);
    WriteBytes(tmp.Path() / "stored.bin", stored);
    std::string log;
    ASSERT_EQ(RunTool({"python3", "-c",
                       "import sys, zipfile\n"
                       "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
                       "z.writestr('deflated.txt', 'some text ' * 5000, zipfile.ZIP_DEFLATED)\n"
                       "z.write(sys.argv[2], 'stored.bin', zipfile.ZIP_STORED)\n"
                       "z.close()\n",
                       arc.string(), (tmp.Path() / "stored.bin").string()},
                      &log),
              0)
        << log;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ReaderChild(arc, stored), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace kv::test
