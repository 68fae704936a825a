// ZIP AES archives end to end: archives of 7z through our reader, archives of our writer
// through 7z and our reader, damaged entries, wrong and non-Latin passwords.
#include "formats/zip/MySBArcZip.h"
#include "formats/zip/nbkArchiveSplitter.h"
#include "tests/formats/zip/EncryptedArchiveKit.h"
#include "tests/formats/zip/LegacyTestKit.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::TZipItem;

class AesArchives : public ::testing::Test {
protected:
    void SetUp() override {
        src = tmp.Path() / "src";
        files = test::SampleFiles();
        test::WriteFiles(src, files);
        digests = test::Digests(files);
    }
    // 7z a -tzip over the source folder.
    fs::path Make7z(const std::string& name, const std::vector<std::string>& switches) {
        const fs::path zip = tmp.Path() / name;
        std::vector<std::string> argv = {"7z", "a", "-bd", "-tzip"};
        argv.insert(argv.end(), switches.begin(), switches.end());
        argv.push_back(zip.string());
        argv.push_back(".");
        std::string log;
        EXPECT_EQ(test::RunTool(argv, &log, src), 0) << log;
        return zip;
    }
    test::TTempFolder tmp;
    fs::path src;
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> digests;
};

TEST_F(AesArchives, SevenZipArchivesExtractExactlyAtEveryKeySizeAndMethod) {
    const std::pair<const char*, std::uint16_t> methods[] = {{"Copy", 0},   {"Deflate", 8}, {"Deflate64", 9},
                                                             {"BZip2", 12}, {"LZMA", 14},   {"PPMd", 98}};
    const std::pair<const char*, std::uint8_t> sizes[] = {{"AES128", 1}, {"AES192", 2}, {"AES256", 3}};
    for (const auto& [aes, strength] : sizes) {
        for (const auto& [method, id] : methods) {
            const std::string label = std::string(aes) + "-" + method;
            const fs::path zip = Make7z(
                label + ".zip", {"-mem=" + std::string(aes), "-mm=" + std::string(method), "-pSecret pass"});
            for (const TZipItem& it : test::ParseZip(test::ReadBytes(zip))) {
                if (it.name != "docs/text.txt") continue;
                EXPECT_EQ(it.method, 99) << label;
                ASSERT_GE(it.extra.size(), 11u) << label;
                const ByteArray field(it.extra.end() - 11, it.extra.end());
                EXPECT_EQ(field[8], strength) << label;
                EXPECT_EQ(GetLE16(&field[9]), id) << label;
            }
            const test::TExtractRun r = test::ExtractWithReader(zip, tmp.Path() / label, "Secret pass");
            EXPECT_TRUE(r.errors.empty()) << label << " first error " << r.First();
            EXPECT_EQ(test::FilesBelow(tmp.Path() / label), digests) << label;
        }
    }
}

TEST_F(AesArchives, WrongPasswordsAreAskedForThenRefusedWithTheirNumber) {
    const fs::path zip = Make7z("a.zip", {"-mem=AES256", "-pSecret pass"});
    struct Row {
        const char* label;
        std::vector<std::string> answers; // what the handler types, in order
        bool opens;
    };
    const Row rows[] = {
        {"three wrong", {"secret pass", "Secret pas", "Secret pass "}, false},
        {"right at the third", {"x", "y", "Secret pass"}, true},
    };
    for (const Row& row : rows) {
        const fs::path out = tmp.Path() / row.label;
        std::size_t asked = 0;
        const test::TExtractRun r = test::ExtractWithReader(zip, out, "wrong", [&](TUnZip& u) {
            u.PasswordAttempts = 3;
            u.OnGetPassword = [&](TObject*, const std::string&, std::string& pw, TSeedKeyRecord&,
                                  TSeedKeyRecord&, bool&) {
                pw = asked < row.answers.size() ? row.answers[asked] : "";
                ++asked;
            };
        });
        EXPECT_EQ(asked, 3u) << row.label << ": the set password, then three attempts, then no more asking";
        if (row.opens) {
            EXPECT_EQ(test::FilesBelow(out), digests) << row.label;
            EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), kErrInvalidPassword), 2) << row.label;
        } else {
            EXPECT_TRUE(r.Has(kErrInvalidPassword)) << row.label;
            EXPECT_TRUE(test::FilesBelow(out).empty()) << row.label;
        }
    }
}

// A changed byte of the data or of the code, and an entry cut short, fail that entry only and
// leave no file of it behind; the other entries extract as they were.
TEST_F(AesArchives, DamagedEntriesFailAndLeaveNoFile) {
    const fs::path zip = Make7z("a.zip", {"-mem=AES256", "-mm=Deflate", "-pSecret pass"});
    const ByteArray whole = test::ReadBytes(zip);
    struct Row {
        const char* label;
        std::function<void(ByteArray&)> damage; // of the entry's data
    };
    const Row rows[] = {
        {"flipped ciphertext byte", [](ByteArray& d) { d[d.size() / 2] ^= 0x01; }},
        {"flipped first code byte", [](ByteArray& d) { d[d.size() - 10] ^= 0x80; }},
        {"flipped last code byte", [](ByteArray& d) { d.back() ^= 0x01; }},
        {"code cut short", [](ByteArray& d) { d.resize(d.size() - 4); }},
        {"data cut in half", [](ByteArray& d) { d.resize(d.size() / 2); }},
        {"only the salt left", [](ByteArray& d) { d.resize(16); }},
    };
    for (const char* victim : {"docs/text.txt", "random.bin"}) {
        for (const Row& row : rows) {
            const std::string label = std::string(victim) + ": " + row.label;
            std::vector<TZipItem> items = test::ParseZip(whole);
            for (TZipItem& it : items)
                if (it.name == victim) row.damage(it.data);
            const fs::path bad = tmp.Path() / "bad.zip";
            test::WriteBytes(bad, test::BuildZip(items));
            const fs::path out = tmp.Path() / "out" / std::to_string(&row - rows) / victim;
            const test::TExtractRun r = test::ExtractWithReader(bad, out, "Secret pass");
            EXPECT_FALSE(r.errors.empty()) << label;
            std::map<std::string, std::string> want = digests;
            want.erase(victim);
            EXPECT_EQ(test::FilesBelow(out), want) << label;
        }
    }
}

// AE-1 keeps the real CRC-32 beside the code: a wrong one fails the entry even though the
// code is right. 7z writes AE-2; the entries are turned into AE-1 here (the code covers the
// ciphertext only, so it stays valid).
TEST_F(AesArchives, Ae1EntriesAreCheckedAgainstTheirCrc) {
    const fs::path zip = Make7z("a.zip", {"-mem=AES128", "-pSecret pass"});
    for (const bool rightCrc : {true, false}) {
        std::vector<TZipItem> items = test::ParseZip(test::ReadBytes(zip));
        for (TZipItem& it : items) {
            if (it.method != 99) continue;
            ASSERT_GE(it.extra.size(), 11u);
            it.extra[it.extra.size() - 7] = 1; // vendor version
            const std::string& plain = files.at(it.name);
            it.crc = test::Crc32Of(ByteArray(plain.begin(), plain.end())) ^ (rightCrc ? 0u : 1u);
        }
        const fs::path ae1 = tmp.Path() / "ae1.zip";
        test::WriteBytes(ae1, test::BuildZip(items));
        const fs::path out = tmp.Path() / (rightCrc ? "right" : "wrong");
        const test::TExtractRun r = test::ExtractWithReader(ae1, out, "Secret pass");
        if (rightCrc) {
            EXPECT_TRUE(r.errors.empty()) << r.First();
            EXPECT_EQ(test::FilesBelow(out), digests);
        } else {
            EXPECT_TRUE(r.Has(kErrCrc)) << r.First();
            EXPECT_TRUE(test::FilesBelow(out).empty());
        }
    }
}

TEST_F(AesArchives, OurAe2ArchivesPassSevenZipAndExtractWithItAndWithOurReader) {
    const std::pair<TCompressMethod, std::uint16_t> methods[] = {{cmStore, 0}, {cmDeflate, 8}, {cmBz2, 12},
                                                                 {cmLZMA, 14}, {cmPPMd, 98},   {cmXZ, 95}};
    for (const auto& [method, id] : methods) {
        const std::string label = "method " + std::to_string(id);
        const fs::path zip = tmp.Path() / (std::to_string(id) + ".zip");
        const test::TWriterRun w =
            test::MakeWithWriter(src, zip, "pa55 word", emAes2_256, method, tmp.Path() / "work");
        EXPECT_EQ(w.added, 4) << label;
        EXPECT_TRUE(w.errors.empty()) << label;
        for (const TZipItem& it : test::ParseZip(test::ReadBytes(zip))) {
            if (it.name == "empty") continue; // an empty file is stored plain
            EXPECT_EQ(it.method, 99) << label << " " << it.name;
            EXPECT_EQ(it.crc, 0u) << label << " " << it.name;
            EXPECT_EQ(it.flags & 1, 1) << label << " " << it.name;
            if (it.name == "docs/text.txt") {
                EXPECT_EQ(it.extra, test::AesExtra(2, 3, id)) << label;
            }
        }
        std::string log;
        EXPECT_EQ(test::RunTool({"7z", "t", "-bd", "-ppa55 word", zip.string()}, &log), 0) << label << log;
        EXPECT_NE(test::RunTool({"7z", "t", "-bd", "-ppa55 wort", zip.string()}, &log), 0) << label;
        const fs::path by7z = tmp.Path() / ("7z-" + std::to_string(id));
        EXPECT_EQ(
            test::RunTool({"7z", "x", "-bd", "-y", "-ppa55 word", "-o" + by7z.string(), zip.string()}, &log),
            0)
            << label << log;
        EXPECT_EQ(test::FilesBelow(by7z), digests) << label;
        const fs::path ours = tmp.Path() / ("ours-" + std::to_string(id));
        const test::TExtractRun r = test::ExtractWithReader(zip, ours, "pa55 word");
        EXPECT_TRUE(r.errors.empty()) << label << " first error " << r.First();
        EXPECT_EQ(test::FilesBelow(ours), digests) << label;
    }
}

// The codec library, except that deflate fails after writing part of its output.
class TDeflateFailsHalfway : public IEntryCodec {
public:
    bool CompressEntry(TCompressMethod Method, std::uint8_t Level, TMStream32& In, std::int64_t InSize,
                       const std::function<bool(const std::uint8_t*, std::int32_t)>& Sink,
                       const std::function<void(std::int64_t)>& Progress, const bool* Cancel) override {
        if (Method != cmDeflate)
            return fReal->CompressEntry(Method, Level, In, InSize, Sink, Progress, Cancel);
        const ByteArray junk = test::RandomBytes(300, 5);
        Sink(junk.data(), static_cast<std::int32_t>(junk.size()));
        return false;
    }

private:
    std::unique_ptr<IEntryCodec> fReal = CreateCodecLibraryEntryCodec();
};

// A failed compression attempt is cut back and written again another way; its AES unit is
// finished and a fresh one (with a new salt) encrypts the new attempt.
TEST_F(AesArchives, EntriesWrittenAgainAfterAFailedAttemptStayReadable) {
    const fs::path zip = tmp.Path() / "retry.zip";
    const test::TWriterRun w =
        test::MakeWithWriter(src, zip, "pa55 word", emAes2_256, cmDeflate, tmp.Path() / "work",
                             [](TZip& z) { z.EntryCodec = std::make_unique<TDeflateFailsHalfway>(); });
    EXPECT_EQ(w.added, 4);
    for (const TZipItem& it : test::ParseZip(test::ReadBytes(zip)))
        if (it.name == "docs/text.txt") {
            EXPECT_NE(GetLE16(&it.extra[9]), 8) << "written by another method";
        }
    std::string log;
    EXPECT_EQ(test::RunTool({"7z", "t", "-bd", "-ppa55 word", zip.string()}, &log), 0) << log;
    const test::TExtractRun r = test::ExtractWithReader(zip, tmp.Path() / "out", "pa55 word");
    EXPECT_TRUE(r.errors.empty()) << r.First();
    EXPECT_EQ(test::FilesBelow(tmp.Path() / "out"), digests);
}

// Testing an archive and reading an entry into memory check the code as extracting does.
TEST_F(AesArchives, VerifyAndMemoryTargetsCheckTheCode) {
    const fs::path good = Make7z("good.zip", {"-mem=AES256", "-mm=Deflate", "-pSecret pass"});
    std::vector<TZipItem> items = test::ParseZip(test::ReadBytes(good));
    for (TZipItem& it : items)
        if (it.name == "docs/text.txt") it.data[it.data.size() - 3] ^= 0x40;
    const fs::path bad = tmp.Path() / "bad.zip";
    test::WriteBytes(bad, test::BuildZip(items));
    const std::string& text = files.at("docs/text.txt");
    for (const bool damaged : {false, true}) {
        const fs::path zip = damaged ? bad : good;
        const char* label = damaged ? "damaged" : "good";
        const test::TExtractRun verify = test::ExtractWithReader(
            zip, tmp.Path() / "v", "Secret pass", {}, [](TUnZip& u) { return u.ExtractToVerify(); });
        EXPECT_EQ(verify.Has(kErrCrc), damaged) << label << " first error " << verify.First();
        std::string buffer(text.size(), '\0');
        const test::TExtractRun memory =
            test::ExtractWithReader(zip, tmp.Path() / "m", "Secret pass", {}, [&](TUnZip& u) {
                return u.ExtractToPointer("docs/text.txt", buffer.data(),
                                          static_cast<std::int64_t>(buffer.size()));
            });
        EXPECT_EQ(memory.Has(kErrCrc), damaged) << label << " first error " << memory.First();
        if (!damaged) {
            EXPECT_EQ(test::Digest(buffer), test::Digest(text));
        }
    }
    EXPECT_TRUE(test::FilesBelow(tmp.Path() / "v").empty());
    EXPECT_TRUE(test::FilesBelow(tmp.Path() / "m").empty());
}

// The oldest methods inside AES (no tool here writes them): the reader decrypts them through
// the entry's live unit, checks the code, and for AE-1 the CRC.
TEST_F(AesArchives, LegacyMethodsInsideAesEntries) {
    const ByteArray text = test::TextBytes(2000);
    struct Row {
        const char* name;
        std::uint16_t method;
        std::uint16_t flags;
        ByteArray packed;
    };
    const Row rows[] = {
        {"shrunk.txt", 1, 0, test::ShrinkEncode(text)},
        {"reduced.txt", 4, 0, test::ReduceEncode(text, 3)},
        {"imploded.txt", 6, 0x0006, test::ImplodeEncode(text, 0x0006)},
    };
    for (const std::uint16_t version : {std::uint16_t{1}, std::uint16_t{2}}) {
        std::vector<TZipItem> items;
        for (const Row& row : rows) {
            TZipItem it;
            it.name = row.name;
            it.method = 99;
            it.version = 51;
            it.flags = static_cast<std::uint16_t>(1 | row.flags);
            it.crc = version == 1 ? test::Crc32Of(text) : 0;
            it.usize = text.size();
            it.extra = test::AesExtra(version, 3, row.method);
            it.data = test::AesEncrypt(row.packed, 256, "old methods", 4096);
            items.push_back(it);
        }
        const std::string label = "AE-" + std::to_string(version);
        const fs::path zip = tmp.Path() / (label + ".zip");
        test::WriteBytes(zip, test::BuildZip(items));
        const fs::path out = tmp.Path() / label;
        const test::TExtractRun r = test::ExtractWithReader(zip, out, "old methods");
        EXPECT_TRUE(r.errors.empty()) << label << " first error " << r.First();
        const std::string digest = test::Digest(std::string(text.begin(), text.end()));
        EXPECT_EQ(test::FilesBelow(out),
                  (std::map<std::string, std::string>{
                      {"shrunk.txt", digest}, {"reduced.txt", digest}, {"imploded.txt", digest}}))
            << label;
        // A flipped ciphertext byte fails its entry, whatever the decoder makes of it.
        for (TZipItem& it : items)
            it.data[it.data.size() / 2] ^= 0x04;
        test::WriteBytes(zip, test::BuildZip(items));
        const fs::path bad = tmp.Path() / (label + "-flipped");
        const test::TExtractRun f = test::ExtractWithReader(zip, bad, "old methods");
        EXPECT_EQ(std::count(f.errors.begin(), f.errors.end(), kErrCrc), 3) << label;
        EXPECT_TRUE(test::FilesBelow(bad).empty()) << label;
    }
}

// We key with the password's UTF-8 bytes; an archive keyed with one byte per UTF-16 unit (the
// low 8 bits) opens with the same typed password.
TEST_F(AesArchives, NonLatinPasswordsRoundTripAndTheLowByteFormStillOpens) {
    const std::string password = "Пароль 密码 ü";
    const fs::path zip = tmp.Path() / "ours.zip";
    const test::TWriterRun w =
        test::MakeWithWriter(src, zip, password, emAes2_256, cmDeflate, tmp.Path() / "work");
    EXPECT_EQ(w.added, 4);
    const test::TExtractRun r = test::ExtractWithReader(zip, tmp.Path() / "ours", password);
    EXPECT_TRUE(r.errors.empty()) << r.First();
    EXPECT_EQ(test::FilesBelow(tmp.Path() / "ours"), digests);
    const test::TExtractRun wrong = test::ExtractWithReader(zip, tmp.Path() / "wrong", "Пароль");
    EXPECT_TRUE(wrong.Has(kErrInvalidPassword) || wrong.Has(kErrEventNotAssigned)) << wrong.First();
    // The empty file is stored unencrypted (there is nothing to encrypt): it alone extracts.
    const auto written = test::FilesBelow(tmp.Path() / "wrong");
    EXPECT_EQ(written.size(), 1u);
    EXPECT_EQ(written.count("empty"), 1u);
    // 7z keys with the same UTF-8 bytes.
    std::string log;
    EXPECT_EQ(test::RunTool({"7z", "t", "-bd", "-p" + password, zip.string()}, &log), 0) << log;

    // "пароль" one byte per UTF-16 unit is "?0@>;L".
    const fs::path lowByte = Make7z("lowbyte.zip", {"-mem=AES256", "-p?0@>;L"});
    const test::TExtractRun old = test::ExtractWithReader(lowByte, tmp.Path() / "old", "пароль");
    EXPECT_TRUE(old.errors.empty()) << old.First();
    EXPECT_EQ(test::FilesBelow(tmp.Path() / "old"), digests);
}

// An archive of 7z updated by our writer: the kept AES entries are copied with their fields,
// a new one is added, one is deleted; both tools still open everything.
TEST_F(AesArchives, UpdatedArchivesKeepTheirAesEntries) {
    const fs::path zip = Make7z("u.zip", {"-mem=AES256", "-mm=Deflate", "-pSecret pass"});
    const std::map<std::string, std::string> want =
        test::UpdateWithWriter(zip, digests, {{"new.txt", "a new entry, encrypted like the others"}},
                               "random.bin", "Secret pass", tmp.Path() / "update");
    std::string log;
    EXPECT_EQ(test::RunTool({"7z", "t", "-bd", "-pSecret pass", zip.string()}, &log), 0) << log;
    const fs::path by7z = tmp.Path() / "7z";
    EXPECT_EQ(
        test::RunTool({"7z", "x", "-bd", "-y", "-pSecret pass", "-o" + by7z.string(), zip.string()}, &log), 0)
        << log;
    EXPECT_EQ(test::FilesBelow(by7z), want);
    const test::TExtractRun r = test::ExtractWithReader(zip, tmp.Path() / "ours", "Secret pass");
    EXPECT_TRUE(r.errors.empty()) << r.First();
    EXPECT_EQ(test::FilesBelow(tmp.Path() / "ours"), want);
}

// Our AES archive cut into 64 KB volumes: entries run across volume boundaries, and the set
// still passes 7z and extracts with our reader.
TEST_F(AesArchives, SplitSetsOfAesEntries) {
    const fs::path out = tmp.Path() / "set";
    fs::create_directories(out);
    TZipSplitter w;
    std::vector<int> codes;
    w.OnError = [&](TObject*, const std::string&, const std::string&, const std::string&, std::int32_t code) {
        codes.push_back(code);
    };
    w.SetTempDir((tmp.Path() / "work").string());
    fs::create_directories(tmp.Path() / "work");
    w.StoredDirNames = sdRelative;
    w.SetPartType(ptOtherSize);
    w.SetPartSize(65536);
    w.SetCompressMethod(cmStore);
    w.SetPassword("pa55 word");
    w.SetEncryptionMethod(emAes2_256);
    w.Switch = swAdd;
    w.SetArchiveFile((out / "a.zip").string());
    w.SetFileSpec({(src / "*").string()});
    EXPECT_EQ(w.Compress(), 4);
    EXPECT_TRUE(codes.empty());
    ASSERT_GE(w.CreatedVolumes().size(), 3u);
    std::string log;
    EXPECT_EQ(test::RunTool({"7z", "t", "-bd", "-ppa55 word", "a.zip"}, &log, out), 0) << log;
    const test::TExtractRun r = test::ExtractWithReader(out / "a.zip", tmp.Path() / "ours", "pa55 word");
    EXPECT_TRUE(r.errors.empty()) << r.First();
    EXPECT_EQ(test::FilesBelow(tmp.Path() / "ours"), digests);
}

// This writer stores AES entries as AE-2 only: an AE-1 method would give entries without their
// AES field, so the files are refused and nothing unreadable reaches the archive.
TEST_F(AesArchives, WriterRefusesAe1Methods) {
    for (const TEncryptionMethod method : {emAes1_128, emAes1_256}) {
        const fs::path zip = tmp.Path() / (std::to_string(method) + ".zip");
        const test::TWriterRun w =
            test::MakeWithWriter(src, zip, "pw", method, cmDeflate, tmp.Path() / "work");
        EXPECT_EQ(std::count(w.errors.begin(), w.errors.end(), kErrUnsupportedEncryption), 3) << method;
        EXPECT_EQ(w.added, 1) << method << ": the empty file, which is never encrypted";
        for (const TZipItem& it : test::ParseZip(test::ReadBytes(zip)))
            EXPECT_EQ(it.name, "empty") << method;
    }
}

// An empty password encrypts nothing: every file that needs it fails with a numbered error and
// nothing of it reaches the archive, which stays valid.
TEST_F(AesArchives, WriterRefusesAnEmptyPassword) {
    const fs::path zip = tmp.Path() / "e.zip";
    const test::TWriterRun w = test::MakeWithWriter(src, zip, "", emAes2_256, cmDeflate, tmp.Path() / "work");
    EXPECT_EQ(w.errors.size(), 3u);
    EXPECT_EQ(w.added, 1) << "the empty file, which is never encrypted";
    for (const TZipItem& it : test::ParseZip(test::ReadBytes(zip)))
        EXPECT_EQ(it.name, "empty");
    std::string log;
    EXPECT_EQ(test::RunTool({"7z", "t", "-bd", zip.string()}, &log), 0) << log;
}

} // namespace
} // namespace kv
