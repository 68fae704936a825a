// XZ entry data through the 7-Zip library: the XZ file it writes, ZIP entries made from it
// (checked with the 7z tool), the private temporary files in success, failure and cancel,
// decoding XZ files into a sink (the library and liblzma alike), the ZIP reader's XZ entries
// (the tool's and ours, sound and damaged), the fall back to liblzma when the library cannot
// be used, and the private temporary file of an XZ entry being read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "engine/myfiles.h"
#include "engine/nbkBytes.h"
#include "formats/SevenZipXz.h"
#include "formats/other/SevenZip.h"
#include "formats/other/SevenZipCallbacks.h"
#include "formats/zip/nbkUnZIP.h"
#include "formats/zip/nbkZip.h"
#include "platform/SevenZipLib.h"
#include "tests/engine/TestFormatReader.h"
#include "tests/engine/TestFormatWriter.h"
#include "tests/formats/other/SevenZipKit.h"
#include "tests/formats/zip/ZipTestKit.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::FilesIn;

// Compressible but not trivial: words and numbers from a small generator (2 MB).
std::string SampleData(std::size_t n = 2 << 20) {
    // The seed is fixed, so the text is the same in each call, and a shorter sample is the
    // beginning of a longer one: SampleData(1000) equals the first 1000 bytes of
    // SampleData(300000).
    static const char* const kWords[] = {"lorem ", "ipsum ",   "dolor ",  "sit ",
                                         "amet ",  "kavelin ", "archive "};
    std::string s;
    std::uint32_t x = 7;
    while (s.size() < n) {
        // Unsigned arithmetic wraps modulo 2^32, which the generator needs. The word and the
        // choice of a number come from higher bits, as the lowest bits of such a generator repeat
        // after a few steps.
        x = x * 1664525u + 1013904223u;
        s += kWords[(x >> 20) % 7];
        if ((x >> 8) % 13 == 0) s += std::to_string(x % 1000) + "\n";
    }
    // The loop may overshoot by part of its last word or number; the cut makes the length exactly
    // n, which the header sizes and CRCs in the tests are derived from.
    s.resize(n);
    return s;
}

// Decodes with liblzma in one call, so files written by the 7-Zip library are checked by a decoder
// independent of it. The buffer has one byte more than expected: a stream that is one byte too
// long comes back with that byte, a longer one ends in an error, and neither can match.
std::string XzDecode(const std::string& packed, std::size_t size) {
    std::string out(size + 1, '\0');
    std::uint64_t memlimit = UINT64_MAX;
    std::size_t inPos = 0, outPos = 0;
    const lzma_ret r = lzma_stream_buffer_decode(
        &memlimit, 0, nullptr, reinterpret_cast<const std::uint8_t*>(packed.data()), &inPos, packed.size(),
        reinterpret_cast<std::uint8_t*>(out.data()), &outPos, out.size());
    // The text differs from all data the tests compare with, so a bad stream shows up as a plain
    // mismatch in the caller's check.
    if (r != LZMA_OK) return "<not a valid xz stream>";
    out.resize(outPos);
    return out;
}

// The buffer starts at the worst-case size liblzma names for this input, so the encoder cannot run
// out of room, and is then cut to what was written. The CRC64 check chosen here must agree with
// the one set in BlockDictionary and XzAskingForAHugeDictionary.
std::string XzEncode(const std::string& data) {
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    std::size_t outPos = 0;
    EXPECT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr,
                                      reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                                      reinterpret_cast<std::uint8_t*>(out.data()), &outPos, out.size()),
              LZMA_OK);
    out.resize(outPos);
    return out;
}

// An XZ writer that runs only the 7-Zip side and records what it answered.
class TSevenZipOnly : public IXzFileWriter {
public:
    // The unnamed number is ignored. NotStarted and Failed both become false with no second
    // attempt by liblzma, so a passing test really went through the library.
    bool WriteXzFile(const std::string& Source, const std::string& Dest, std::uint32_t,
                     const std::function<bool(std::uint64_t)>& Progress) override {
        // Noted before the run, so the path is known even when the run fails, and a progress
        // handler called during the run can tell that the writer has begun.
        seen = Dest;
        // Taking the source away right before the library is to read it provokes a genuine
        // failure.
        if (RemoveSource) fs::remove(Source);
        result = WriteXzFileWithSevenZip(Source, Dest, "", Progress);
        return result == TXzRunResult::Done;
    }
    bool RemoveSource = false;
    std::string seen;
    // Overwritten by each call, so after several entries it holds the answer for the last one.
    TXzRunResult result = TXzRunResult::NotStarted;
};

// An XZ reader that runs only the 7-Zip side and records what it answered.
class TSevenZipOnlyReader : public IXzFileReader {
public:
    // Keeps a reference to the caller's list, which must outlive the reader.
    explicit TSevenZipOnlyReader(std::vector<TXzRunResult>& results) : fResults(results) {}
    bool ReadXzFile(const std::string& Source, const TXzSink& Sink,
                    const std::function<bool(std::uint64_t)>& Progress) override {
        // The answer is recorded before it is reduced to a bool, so a test can tell a library that
        // could not start from one that failed.
        fResults.push_back(ReadXzFileWithSevenZip(Source, "", Sink, Progress));
        return fResults.back() == TXzRunResult::Done;
    }

private:
    std::vector<TXzRunResult>& fResults;
};

struct TUnzipRun {
    std::int32_t extracted = 0;
    // The codes in the order OnError reported them; empty means that the extraction ran without a
    // complaint.
    std::vector<std::int32_t> errors;
    std::vector<TXzRunResult> results; // of the 7-Zip reader, one per XZ entry
};

// Extracts every entry of Zip into Dir with our reader; its XZ decoder is Reader, or the
// 7-Zip side alone when none is given.
TUnzipRun UnzipAll(const fs::path& zip, const fs::path& dir, const std::string& password,
                   std::unique_ptr<IXzFileReader> reader = nullptr, bool cancelOnProgress = false) {
    // Declared before the unzipper, so it is destroyed after it: the error handler and the default
    // reader both hold references into this object.
    TUnzipRun r;
    TUnZip z;
    // Sets the cancel flag from inside the extraction, at the first progress report, so the entry
    // is stopped by the reader's own cancel path.
    if (cancelOnProgress) z.OnProgress = [&](TObject*, std::uint8_t, std::uint8_t) { z.SetCancel(true); };
    z.OnError = [&](TObject*, const std::string&, const std::string&, const std::string&, std::int32_t code) {
        r.errors.push_back(code);
    };
    // Just the default reader writes to r.results; with a reader passed in, such as the liblzma
    // one, the list stays empty and tells nothing about the run.
    z.XzReader = reader ? std::move(reader) : std::make_unique<TSevenZipOnlyReader>(r.results);
    z.SetArchiveFile(zip.string());
    fs::create_directories(dir);
    z.SetExtractDir(dir.string());
    z.SetFileSpec({"*"});
    if (!password.empty()) z.SetPassword(password);
    r.extracted = z.Extract();
    return r;
}

class SevenZipXz : public ::testing::Test {
protected:
    // Runs before each test, so a test that unloads the library cannot affect the next. A fatal
    // failure here keeps the test body from running.
    void SetUp() override { ASSERT_EQ(sz::T7zLibrary::Load(""), sz::TLoadResult::Loaded); }

    test::TTempFolder tmp;
    // An empty private file, as the compressor hands it over.
    std::string NewDest() {
        // The subfolder keeps the destination apart from the sources under src, so counting its
        // files shows exactly what the writer left behind.
        fs::create_directories(tmp.Path() / "private");
        const std::string d = MakeTempFile((tmp.Path() / "private").string(), "QX");
        const std::string named = d + ".xz";
        // The file is renamed, not created anew: it keeps its permissions and remains the single
        // file in the folder.
        fs::rename(d, named);
        return named;
    }
};

TEST_F(SevenZipXz, WritesACompleteXzFileInPlaceOfTheEmptyOne) {
    const std::string data = SampleData();
    const fs::path src = tmp.WriteFile("src/data.txt", data);
    const std::string dest = NewDest();
    std::vector<std::uint64_t> seen;
    ASSERT_EQ(WriteXzFileWithSevenZip(src.string(), dest, "",
                                      [&](std::uint64_t done) {
                                          seen.push_back(done);
                                          return true;
                                      }),
              TXzRunResult::Done);
    const std::string packed = test::ReadWholeFile(dest);
    // Text made of seven repeated words and some numbers shrinks far below half, so a larger file
    // would mean that the data was hardly compressed.
    EXPECT_LT(packed.size(), data.size() / 2);
    EXPECT_EQ(XzDecode(packed, data.size()), data);
    EXPECT_EQ(test::RunIn({"7z", "t", dest}), 0);
    // Progress in source bytes, never past the end.
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // The values were just checked to be in ascending order, so the last one is the largest and
    // stands for all of them.
    EXPECT_LE(seen.back(), data.size());
    // Only the one private file is left in the folder.
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    // The permission bits alone are compared: the finished file must still be readable and
    // writable by its owner and nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(FilesIn(fs::path(dest).parent_path()), 1u);
}

TEST_F(SevenZipXz, FailureAndCancelLeaveTheEmptyFileAndNothingElse) {
    const fs::path src = tmp.WriteFile("src/data.txt", SampleData());
    struct TCase {
        const char* what;
        std::string source;
        bool cancel;
    };
    // The progress callback returns true for the missing source and false for the cancel, so each
    // case has one single reason to fail. Both must answer Failed; NotStarted is what the fall
    // back tests expect when the library cannot be used.
    for (const TCase& c : {TCase{"missing source", (tmp.Path() / "src/none.txt").string(), false},
                           TCase{"cancel", src.string(), true}}) {
        SCOPED_TRACE(c.what);
        const std::string dest = NewDest();
        const fs::path folder = fs::path(dest).parent_path();
        // Counts the destination itself, so the same number afterwards, together with its size of
        // 0, means that no second file stayed behind.
        const std::size_t before = FilesIn(folder);
        EXPECT_EQ(WriteXzFileWithSevenZip(c.source, dest, "", [&](std::uint64_t) { return !c.cancel; }),
                  TXzRunResult::Failed);
        EXPECT_TRUE(fs::exists(dest));
        EXPECT_EQ(fs::file_size(dest), 0u);
        EXPECT_EQ(FilesIn(folder), before);
        // Clears the folder for the next case, so that it again starts with one file.
        fs::remove(dest);
    }
}

// ZIP archives whose XZ entries went through the library, plain and with a password: the
// tool tests and extracts them, each entry carries the raw data's CRC, and our reader reads
// them back through the library as well.
TEST_F(SevenZipXz, ZipEntriesThroughTheLibraryCarryTheRawCrcAndPassTheTool) {
    const std::string data = SampleData();
    for (const std::string password : {"", "xz pass"}) {
        SCOPED_TRACE("password '" + password + "'");
        // Each password gets its own folder, so the second round cannot pass on an archive or
        // extracted files of the first.
        test::TTempFolder root;
        const fs::path src = root.WriteFile("src/data.txt", data);
        root.WriteFile("src/small.txt", "small");
        const fs::path arc = root.Path() / "a.zip";
        TZip w;
        // The entries are then named data.txt and small.txt without their folder, which the name
        // comparison and the paths of the extracted files below rely on.
        w.StoredDirNames = sdNone;
        w.SetTempDir(root.Str());
        w.SetCompressMethod(cmXZ);
        if (!password.empty()) w.SetPassword(password);
        auto xz = std::make_unique<TSevenZipOnly>();
        // The writer object moves into w, so this pointer is the way to ask it for its answer and
        // is valid as long as w keeps it.
        TSevenZipOnly* used = xz.get();
        w.XzWriter = std::move(xz);
        w.SetArchiveFile(arc.string());
        w.SetFileSpec({src.string(), (root.Path() / "src/small.txt").string()});
        ASSERT_EQ(w.Compress(), 2);
        EXPECT_EQ(used->result, TXzRunResult::Done);
        EXPECT_EQ(FilesIn(PrivateTempDir()), 0u);

        for (const test::TZipItem& it : test::ParseZip(test::ReadBytes(arc))) {
            // 95 is the XZ method of the ZIP format. The round with a password expects it too, so
            // the entry is not wrapped in the AES method 99.
            EXPECT_EQ(it.method, 95) << it.name;
            // The CRC in a ZIP header covers the uncompressed data, so it must match the source
            // text and not the XZ file the library produced.
            EXPECT_EQ(it.crc, test::TestCrc32(it.name == "data.txt" ? data : "small")) << it.name;
        }
        std::string listing;
        EXPECT_EQ(test::RunIn({"7z", "t", "-p" + password, arc.string()}, {}, &listing), 0) << listing;
        EXPECT_NE(listing.find("Everything is Ok"), std::string::npos);
        EXPECT_EQ(
            test::RunIn({"7z", "x", "-p" + password, "-o" + (root.Path() / "tool").string(), arc.string()}),
            0);
        EXPECT_EQ(test::ReadWholeFile(root.Path() / "tool/data.txt"), data);

        const TUnzipRun r = UnzipAll(arc, root.Path() / "ours", password);
        EXPECT_EQ(r.extracted, 2);
        EXPECT_TRUE(r.errors.empty());
        // One Done per entry shows that both went through the library and that neither was decoded
        // some other way.
        EXPECT_EQ(r.results, (std::vector<TXzRunResult>{TXzRunResult::Done, TXzRunResult::Done}));
        EXPECT_EQ(test::ReadWholeFile(root.Path() / "ours/data.txt"), data);
        EXPECT_EQ(test::ReadWholeFile(root.Path() / "ours/small.txt"), "small");
        EXPECT_EQ(FilesIn(PrivateTempDir()), 0u);
    }
}

// XZ entries the 7z tool wrote (plain and AES-encrypted) read through the library.
TEST_F(SevenZipXz, ReaderTakesTheToolsXzEntries) {
    const std::string data = SampleData();
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"-mem=AES256", "-pxz pass"}}) {
        // Must be the text behind -p in the tool's argument, as the tool encrypts with one and our
        // reader decrypts with the other.
        const std::string password = extra.empty() ? "" : "xz pass";
        SCOPED_TRACE("password '" + password + "'");
        test::TTempFolder root;
        root.WriteFile("src/data.txt", data);
        const std::string small(3000, 's');
        root.WriteFile("src/sub/small.txt", small);
        const fs::path arc = root.Path() / "tool.zip";
        std::vector<std::string> argv = {"7z", "a", "-tzip", "-mm=xz"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.insert(argv.end(), {arc.string(), "data.txt", "sub/small.txt"});
        // Run inside src, so the relative names are stored as given and sub/small.txt also makes
        // the reader create a folder.
        ASSERT_EQ(test::RunIn(argv, root.Path() / "src"), 0);
        for (const test::TZipItem& it : test::ParseZip(test::ReadBytes(arc))) {
            // An AES-encrypted ZIP entry carries 99 as its method and keeps the real one in an
            // extra field, so 95 is visible in the plain archive alone.
            EXPECT_EQ(it.method, password.empty() ? 95 : 99) << it.name;
        }

        const TUnzipRun r = UnzipAll(arc, root.Path() / "ours", password);
        EXPECT_EQ(r.extracted, 2);
        EXPECT_TRUE(r.errors.empty());
        EXPECT_EQ(r.results, (std::vector<TXzRunResult>{TXzRunResult::Done, TXzRunResult::Done}));
        EXPECT_EQ(test::ReadWholeFile(root.Path() / "ours/data.txt"), data);
        EXPECT_EQ(test::ReadWholeFile(root.Path() / "ours/sub/small.txt"), small);
        EXPECT_EQ(FilesIn(PrivateTempDir()), 0u);
    }
}

// Damaged XZ entries fail their check with either decoder, a cancelled one stops, and none
// leaves a temporary file.
TEST_F(SevenZipXz, ReaderRefusesDamagedXzEntries) {
    const std::string data = SampleData(200000);
    const std::string packed = XzEncode(data);
    std::string corrupt = packed;
    // XOR with a non-zero value is sure to change the byte, while the length stays the same. The
    // middle lies in the compressed data, well behind the stream and block headers.
    corrupt[packed.size() / 2] = static_cast<char>(corrupt[packed.size() / 2] ^ 0x55);
    const std::uint32_t crc = test::TestCrc32(data);
    struct TCase {
        const char* what;
        std::string xz;
        std::uint32_t crc;
        std::uint64_t usize;
    };
    // Each bad case changes one thing against the sound one. The truncated one loses 30 bytes,
    // more than the 12-byte stream footer, and the last declares 199000 bytes for a stream that
    // yields 200000.
    const TCase cases[] = {
        {"sound", packed, crc, data.size()},
        {"wrong CRC in the header", packed, crc ^ 1, data.size()},
        {"corrupt XZ data", corrupt, crc, data.size()},
        {"truncated XZ data", packed.substr(0, packed.size() - 30), crc, data.size()},
        {"more data than the header says", packed, crc, data.size() - 1000},
    };
    // The cancel rounds use sound data with the right CRC and size, so cancelling is the one
    // reason left for the entry to fail.
    for (const bool sevenZip : {true, false}) {
        SCOPED_TRACE(sevenZip ? "7-Zip: cancel" : "liblzma: cancel");
        test::TTempFolder root;
        test::TZipItem it;
        it.name = "data.txt";
        it.version = 63;
        it.method = 95;
        it.crc = crc;
        it.usize = data.size();
        it.data.assign(packed.begin(), packed.end());
        const fs::path arc = root.Path() / "c.zip";
        test::WriteBytes(arc, test::BuildZip({it}));
        const TUnzipRun r =
            UnzipAll(arc, root.Path() / "out", "", sevenZip ? nullptr : CreateLzmaXzFileReader(), true);
        EXPECT_FALSE(fs::exists(root.Path() / "out/data.txt")); // nothing partial is left
        EXPECT_NE(std::find(r.errors.begin(), r.errors.end(), kErrUserCanceled), r.errors.end());
        if (sevenZip) {
            // Checked for the 7-Zip side alone, since the liblzma reader is passed in and does not
            // record its answers.
            EXPECT_EQ(r.results, std::vector<TXzRunResult>{TXzRunResult::Failed});
        }
        EXPECT_EQ(FilesIn(PrivateTempDir()), 0u);
    }
    // Two decoders times five cases, each with its own archive and folder, so the file found in
    // out belongs to the current case.
    for (const bool sevenZip : {true, false})
        for (const TCase& c : cases) {
            SCOPED_TRACE(std::string(sevenZip ? "7-Zip: " : "liblzma: ") + c.what);
            test::TTempFolder root;
            test::TZipItem it;
            it.name = "data.txt";
            it.version = 63;
            it.method = 95;
            it.crc = c.crc;
            it.usize = c.usize;
            it.data.assign(c.xz.begin(), c.xz.end());
            const fs::path arc = root.Path() / "d.zip";
            test::WriteBytes(arc, test::BuildZip({it}));
            const TUnzipRun r =
                UnzipAll(arc, root.Path() / "out", "", sevenZip ? nullptr : CreateLzmaXzFileReader());
            const bool sound = std::string(c.what) == "sound";
            EXPECT_EQ(r.errors.empty(), sound);
            if (sound) {
                EXPECT_EQ(test::ReadWholeFile(root.Path() / "out/data.txt"), data);
            } else {
                // All four kinds of damage must surface as the same error code, whichever decoder
                // noticed them and however far it got.
                EXPECT_NE(std::find(r.errors.begin(), r.errors.end(), kErrCrc), r.errors.end());
                // Never more output than the entry declares.
                const fs::path out = root.Path() / "out/data.txt";
                // The test accepts both a removed file and a partial one, but a partial one must
                // respect the declared size: at most 199000 bytes when the header says 1000 less
                // than the stream holds.
                if (fs::exists(out)) {
                    EXPECT_LE(fs::file_size(out), c.usize);
                }
            }
            EXPECT_EQ(FilesIn(PrivateTempDir()), 0u);
        }
}

TEST_F(SevenZipXz, PipelineFailureAndCancelLeaveNoTemporaryFile) {
    const std::string data = SampleData();
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancel" : "failure");
        test::TTempFolder root;
        const fs::path src = root.WriteFile("src/data.txt", data);
        const fs::path arc = root.Path() / "a.kvw";
        // Goes through the test format's writer instead of TZip, so the clean-up is checked apart
        // from the ZIP format.
        test::TTestFormatWriter w;
        w.StoredDirNames = sdNone;
        w.SetTempDir(root.Str());
        w.SetCompressMethod(cmXZ);
        auto xz = std::make_unique<TSevenZipOnly>();
        TSevenZipOnly* used = xz.get();
        // The failure round removes the source under the library, while the cancel round leaves it
        // in place and relies on OnProgress below.
        used->RemoveSource = !cancel;
        w.XzWriter = std::move(xz);
        if (cancel)
            w.OnProgress = [&](TObject*, std::uint8_t, std::uint8_t) {
                // Waits until the XZ writer has been given its destination. A cancel at an earlier
                // report could end the run before any temporary file was there to clean up.
                if (!used->seen.empty()) w.SetCancel(true);
            };
        w.ScanDiskForFiles = false;
        w.SetArchiveFile(arc.string());
        w.SetFileSpec({src.string()});
        EXPECT_EQ(w.Compress(), 0);
        EXPECT_EQ(used->result, TXzRunResult::Failed);
        // Proves that the writer was reached; with an empty path the next check would pass without
        // saying anything.
        EXPECT_FALSE(used->seen.empty());
        EXPECT_FALSE(fs::exists(used->seen));
        EXPECT_EQ(FilesIn(PrivateTempDir()), 0u);
    }
}

TEST_F(SevenZipXz, FallsBackToLiblzmaWhenTheLibraryCannotRun) {
    const std::string data = SampleData(300000);
    const fs::path src = tmp.WriteFile("src/data.txt", data);
    // Asks the library side alone first, which must decline and leave the file empty, then hands
    // the same file to the writer with the fall back, which must fill it. The order matters, as
    // the second step relies on an untouched destination.
    auto check = [&](const std::string& libraryDir) {
        const std::string dest = NewDest();
        EXPECT_EQ(WriteXzFileWithSevenZip(src.string(), dest, libraryDir, {}), TXzRunResult::NotStarted);
        EXPECT_EQ(fs::file_size(dest), 0u);
        EXPECT_TRUE(CreateSevenZipXzFileWriter(libraryDir)->WriteXzFile(src.string(), dest, 6, {}));
        EXPECT_EQ(XzDecode(test::ReadWholeFile(dest), data.size()), data);
    };
    {
        SCOPED_TRACE("another 7-Zip operation is running");
        TSevenZip other;
        // The guard holds the library for another object until the end of this block. It is
        // declared after that object and so is released before it goes away.
        TOperationGuard running(&other);
        check("");
    }
    {
        SCOPED_TRACE("the library is refused");
        // SetUp loaded the real library; dropping it first makes the IsLoaded check below speak
        // about the refused one.
        sz::T7zLibrary::Unload();
        check(std::string(KV_FAKE7Z_DIR) + "/fake7z-old");
        EXPECT_FALSE(sz::T7zLibrary::IsLoaded());
    }
    // A refused library must not stand in the way of loading the usual one afterwards.
    EXPECT_EQ(sz::T7zLibrary::Load(""), sz::TLoadResult::Loaded);
}

// Both readers of XZ files, on good and bad files, with a sink that may refuse and a
// progress that may cancel.
TEST_F(SevenZipXz, ReadersDecodeGoodFilesAndRefuseBadOnes) {
    // Both samples start alike, since the generator restarts in each call, so two streams in a row
    // must give 601000 bytes with the first 1000 repeated at the end.
    const std::string data = SampleData(600000), other = SampleData(1000);
    const std::string packed = XzEncode(data);
    std::string corrupt = packed;
    corrupt[packed.size() / 2] = static_cast<char>(corrupt[packed.size() / 2] ^ 0x55);
    struct TCase {
        const char* what;
        std::string file;
        std::string expected; // empty: must fail
        // Counted from 0: the value 0 refuses the very first block, and -1 never matches, so the
        // sink takes everything.
        int refuseAt = -1;    // the sink refuses its n-th block
        bool cancel = false;
    };
    const TCase cases[] = {
        {"one stream", packed, data},
        {"two streams in a row", packed + XzEncode(other), data + other},
        {"empty data", XzEncode(""), ""},
        {"corrupt", corrupt, {}},
        {"truncated", packed.substr(0, packed.size() - 20), {}},
        {"no xz at all", data.substr(0, 5000), {}},
        {"sink refuses", packed, {}, 0},
        {"cancel", packed, {}, -1, true},
    };
    // Gives both readers one signature so the same cases run through each; for the 7-Zip side
    // NotStarted and Failed alike count as a refusal.
    struct TReader {
        const char* name;
        std::function<bool(const std::string&, const TXzSink&, const std::function<bool(std::uint64_t)>&)>
            read;
    };
    const TReader readers[] = {
        {"7-Zip",
         [](const std::string& f, const TXzSink& sink, const std::function<bool(std::uint64_t)>& progress) {
             return ReadXzFileWithSevenZip(f, "", sink, progress) == TXzRunResult::Done;
         }},
        {"liblzma",
         [](const std::string& f, const TXzSink& sink, const std::function<bool(std::uint64_t)>& progress) {
             return CreateLzmaXzFileReader()->ReadXzFile(f, sink, progress);
         }},
    };
    for (const TReader& r : readers)
        for (const TCase& c : cases) {
            SCOPED_TRACE(std::string(r.name) + ": " + c.what);
            const fs::path f = tmp.WriteFile("in.xz", c.file);
            std::string out;
            int blocks = 0;
            std::uint64_t lastDone = 0;
            const bool ok = r.read(
                f.string(),
                [&](const std::uint8_t* p, std::size_t n) {
                    // The counter is compared before it is raised, and a refused block is not
                    // added to out. With refuseAt 0 the first call already returns false and the
                    // read must stop as a failure.
                    if (blocks++ == c.refuseAt) return false;
                    out.append(reinterpret_cast<const char*>(p), n);
                    return true;
                },
                [&](std::uint64_t done) {
                    EXPECT_GE(done, lastDone);
                    // Ties the two callbacks together: progress counts decoded bytes, not bytes of
                    // the XZ file, and is reported after the sink has received them.
                    EXPECT_EQ(done, out.size());
                    lastDone = done;
                    return !c.cancel;
                });
            // An empty expectation normally marks a case that must fail. The stream of empty data
            // is valid and also yields nothing, so it is told apart by its name.
            const bool mustPass = !c.expected.empty() || std::string(c.what) == "empty data";
            EXPECT_EQ(ok, mustPass);
            if (mustPass) {
                // Compared on success alone, because a failing reader may already have passed
                // sound blocks to the sink before it met the damage.
                EXPECT_EQ(out, c.expected);
            }
        }
}

TEST_F(SevenZipXz, ReaderFallsBackToLiblzmaWhenTheLibraryCannotRun) {
    const std::string data = SampleData(300000);
    const fs::path f = tmp.WriteFile("in.xz", XzEncode(data));
    TSevenZip other;
    TOperationGuard running(&other);
    // The sink returned holds a reference to the string, so the string has to live until the read
    // is over.
    auto collect = [](std::string& out) {
        return [&out](const std::uint8_t* p, std::size_t n) {
            out.append(reinterpret_cast<const char*>(p), n);
            return true;
        };
    };
    std::string out;
    EXPECT_EQ(ReadXzFileWithSevenZip(f.string(), "", collect(out), {}), TXzRunResult::NotStarted);
    // Nothing may reach the sink when the library does not start: the fall back decodes from the
    // beginning, and earlier output would then appear twice.
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(CreateSevenZipXzFileReader("")->ReadXzFile(f.string(), collect(out), {}));
    EXPECT_EQ(out, data);
}

// The liblzma reader, noting how its file looked while it was read.
class TWatchingReader : public IXzFileReader {
public:
    bool ReadXzFile(const std::string& Source, const TXzSink& Sink,
                    const std::function<bool(std::uint64_t)>& Progress) override {
        // The file has to be examined during the read, as it is already deleted when DecodeXzEntry
        // returns. A failed stat leaves the mode at 0, which cannot pass for 0600.
        struct stat st {};
        seenMode = ::stat(Source.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
        seenFolder = fs::path(Source).parent_path().string();
        return CreateLzmaXzFileReader()->ReadXzFile(Source, Sink, Progress);
    }
    unsigned seenMode = 0;
    // Stays empty if the reader is never called, which is how the cancelled case is recognised.
    std::string seenFolder;
};

// One XZ entry through its private temporary file: the data decoded whatever the slices it
// is read in, the file private while it exists and gone afterwards, truncated data refused
// by the decoder and cancel before it.
TEST(XzEntry, DecodesThroughAPrivateFileThatIsAlwaysDeleted) {
    std::string data;
    for (int i = 0; i < 50000; ++i)
        data += "entry " + std::to_string(i % 977) + " ";
    const std::string packed = XzEncode(data);
    struct TCase {
        const char* what;
        std::int64_t slice;     // bytes Read gives at most per call
        // The truncated case has 100 bytes less here than the length told to DecodeXzEntry, so the
        // source runs dry early.
        std::int64_t available; // bytes Read has in all
        bool cancel;
        bool ok;
        bool decoded; // the decoder ran
    };
    const auto n = static_cast<std::int64_t>(packed.size());
    for (const TCase& c : {TCase{"whole blocks", 1 << 20, n, false, true, true},
                           TCase{"small slices", 7, n, false, true, true},
                           TCase{"truncated", 4096, n - 100, false, false, true},
                           TCase{"cancelled", 4096, n, true, false, false}}) {
        SCOPED_TRACE(c.what);
        std::int64_t pos = 0;
        // Gives the smallest of what is asked for, the slice and what is left, and 0 at the end.
        // With slices of 7, a stream of 100 bytes would arrive as fourteen reads of 7 bytes and
        // one of 2, so the caller must go on after short reads.
        auto read = [&](std::uint8_t* buf, std::int64_t count) -> std::int64_t {
            const std::int64_t k = std::min({count, c.slice, c.available - pos});
            if (k <= 0) return 0;
            std::memcpy(buf, packed.data() + pos, static_cast<std::size_t>(k));
            pos += k;
            return k;
        };
        std::string out;
        TWatchingReader reader;
        // DecodeXzEntry gets the address of this flag. It is already set before the start in the
        // cancelled case, so the decoder must not run at all.
        const bool cancel = c.cancel;
        const bool ok = DecodeXzEntry(
            reader, read, n,
            [&](const std::uint8_t* p, std::size_t k) {
                out.append(reinterpret_cast<const char*>(p), k);
                return true;
            },
            {}, &cancel);
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(out, data);
        }
        if (c.decoded) {
            EXPECT_EQ(reader.seenMode, 0600u);
            EXPECT_EQ(reader.seenFolder, PrivateTempDir());
        } else {
            EXPECT_TRUE(reader.seenFolder.empty());
        }
        EXPECT_EQ(FilesIn(PrivateTempDir()), 0u);
    }
}

// Closes the descriptor when the scope ends, also when an ASSERT leaves the test early; a negative
// value from a failed open is left alone. It must not be copied, as each copy would close the same
// descriptor.
struct TFdHolder {
    int fd;
    explicit TFdHolder(int f) : fd(f) {}
    ~TFdHolder() {
        if (fd >= 0) close(fd);
    }
};

// The dictionary of the block header at Offset of an XZ file (0 when it cannot be read).
std::uint32_t BlockDictionary(const std::string& xz, std::size_t offset) {
    if (offset >= xz.size()) return 0;
    // liblzma needs one place more than the largest number of filters, for the entry that ends the
    // list.
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    block.version = 1;
    // The block header does not store the kind of check, so it has to be set by hand to what
    // XzEncode uses.
    block.check = LZMA_CHECK_CRC64;
    block.filters = filters;
    // The first byte of the header encodes its full length as (byte + 1) * 4, so a value of 2
    // means 12 bytes.
    block.header_size = lzma_block_header_size_decode(static_cast<std::uint8_t>(xz[offset]));
    if (lzma_block_header_decode(&block, nullptr,
                                 reinterpret_cast<const std::uint8_t*>(xz.data()) + offset) != LZMA_OK)
        return 0;
    // XzEncode uses a preset whose single filter is LZMA2, so the first options are of this type.
    // The size is read before the next call frees them.
    const std::uint32_t dict = static_cast<lzma_options_lzma*>(filters[0].options)->dict_size;
    lzma_filters_free(filters, nullptr);
    return dict;
}

// One stream of our encoder whose block header (right behind the 12-byte stream header) asks
// for a dictionary of 1.5 GB; the data never reaches back that far.
std::string XzAskingForAHugeDictionary(const std::string& data) {
    std::string xz = XzEncode(data);
    // Points into the string itself, so the header is changed in place and the string must not
    // grow or shrink until that is done.
    auto* head = reinterpret_cast<std::uint8_t*>(xz.data()) + 12;
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    block.version = 1;
    block.check = LZMA_CHECK_CRC64;
    block.filters = filters;
    block.header_size = lzma_block_header_size_decode(head[0]);
    EXPECT_EQ(lzma_block_header_decode(&block, nullptr, head), LZMA_OK);
    // 3 * 2^29 is 1610612736 bytes. LZMA2 stores the dictionary size in one byte that can express
    // 2^n and 3 * 2^n, so this value is kept exactly and the header keeps its length.
    static_cast<lzma_options_lzma*>(filters[0].options)->dict_size = 3u << 29;
    // Encoding the header again also renews its CRC32; changing just the size byte would leave a
    // header that decoders reject.
    EXPECT_EQ(lzma_block_header_encode(&block, head), LZMA_OK);
    lzma_filters_free(filters, nullptr);
    EXPECT_EQ(BlockDictionary(xz, 12), 3u << 29);
    return xz;
}

// Every block of every stream (with padding between streams) gets a dictionary no larger than
// the data needs, the headers stay valid and the data decodes the same.
TEST(XzEntry, BlockDictionariesAreBoundedByTheDataSize) {
    const std::string one = SampleData(40000), two = SampleData(1000);
    const std::string first = XzAskingForAHugeDictionary(one);
    // Padding between XZ streams has to be zero bytes in a multiple of four, hence exactly 4 of
    // them.
    const std::string file = first + std::string(4, '\0') + XzAskingForAHugeDictionary(two);
    test::TTempFolder root;
    const fs::path path = root.Path() / "bound.xz";
    test::WriteBytes(path, ByteArray(file.begin(), file.end()));
    {
        TFdHolder fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_GE(fd.fd, 0);
        // The limit is the size of both streams together, 41000 bytes, which is why 64 KB is
        // enough as the upper bound for either dictionary below.
        EXPECT_TRUE(BoundXzDictionaries(fd.fd, one.size() + two.size()));
    }
    const std::string bounded = test::ReadWholeFile(path);
    // The headers are rewritten in place, so the length must not change; the offsets used below
    // depend on that.
    ASSERT_EQ(bounded.size(), file.size());
    EXPECT_LE(BlockDictionary(bounded, 12), 64u << 10);
    // The second block header lies behind the whole first stream, the 4 bytes of padding and the
    // 12-byte header of the second stream.
    EXPECT_LE(BlockDictionary(bounded, first.size() + 4 + 12), 64u << 10);
    std::string decoded;
    // Reading the file to its end also shows that the rewritten headers carry valid checksums and
    // that the padding was left intact.
    EXPECT_TRUE(CreateLzmaXzFileReader()->ReadXzFile(path.string(),
                                                     [&](const std::uint8_t* p, std::size_t n) {
                                                         decoded.append(reinterpret_cast<const char*>(p), n);
                                                         return true;
                                                     },
                                                     {}));
    EXPECT_TRUE(decoded == one + two);

    // Data that is no XZ file is left as it is.
    test::WriteBytes(path, ByteArray(one.begin(), one.begin() + 5000));
    {
        TFdHolder fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
        // Returns true although the file holds plain text, so the result does not say that the
        // file is valid XZ; that is left to the decoder.
        EXPECT_TRUE(BoundXzDictionaries(fd.fd, 100));
    }
    EXPECT_EQ(test::ReadWholeFile(path), one.substr(0, 5000));
}

// A ZIP entry whose XZ data asks for a 1.5 GB dictionary extracts through either decoder; the
// liblzma one, limited to 1 GB, refused it before the dictionary was bounded.
TEST_F(SevenZipXz, AnXzEntryAskingForAHugeDictionaryExtracts) {
    const std::string data = SampleData(40000);
    const std::string xz = XzAskingForAHugeDictionary(data);
    for (const bool sevenZip : {true, false}) {
        SCOPED_TRACE(sevenZip ? "7-Zip" : "liblzma");
        test::TTempFolder root;
        test::TZipItem it;
        it.name = "data.txt";
        it.version = 63;
        it.method = 95;
        // Taken from the plain data, which the changed dictionary size does not affect, so any
        // error would come from reading the stream.
        it.crc = test::Crc32Of(ByteArray(data.begin(), data.end()));
        it.usize = data.size();
        it.data.assign(xz.begin(), xz.end());
        const fs::path arc = root.Path() / "x.zip";
        test::WriteBytes(arc, test::BuildZip({it}));
        const TUnzipRun r =
            UnzipAll(arc, root.Path() / "out", "", sevenZip ? nullptr : CreateLzmaXzFileReader());
        EXPECT_TRUE(r.errors.empty()) << (r.errors.empty() ? 0 : r.errors[0]);
        EXPECT_EQ(test::ReadWholeFile(root.Path() / "out/data.txt"), data);
    }
}

} // namespace
} // namespace kv
