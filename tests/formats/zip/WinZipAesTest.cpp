// AES units against archives of 7-Zip (7z a -tzip -mem=AES128|AES192|AES256 -mm=...)
// and 7-Zip against ours.
#include "formats/zip/MySBArcZip.h"

#include "tests/formats/zip/EncryptedArchiveKit.h"

#include <gtest/gtest.h>

#include <map>

namespace kv {
namespace {

using test::TZipItem;

struct TDecryptResult {
    ByteArray plain;
    int error = 0; // message number raised, 0 when none
};

std::int32_t BitsOfStrength(std::uint8_t s) {
    return s == 1 ? 128 : s == 2 ? 192 : 256;
}

// Runs one entry's data through a decrypting unit: CheckPassword over the data, then the
// rest in slices of `slice` bytes, then FinalizeProcessing. A password given as `asked`
// (and no CheckPassword) takes the ProcessBlock path instead.
TDecryptResult Decrypt(const ByteArray& data, std::int32_t bits, const std::string& password,
                       std::size_t slice, bool viaCheckPassword = true) {
    TDecryptResult r;
    TElZipArchiveDirectoryEntry entry;
    entry.SetWinZipEncryption(true);
    entry.SetCompressedSize(data.size());
    entry.SetWinZipAesKeySize(bits);
    TElZipWinZipAesDecryptingUnit unit;
    unit.SetProcessingEntry(&entry);
    unit.SetOutputEvent([&r](TObject*, const std::uint8_t* b, std::int32_t i, std::int32_t n) {
        r.plain.insert(r.plain.end(), b + i, b + i + n);
    });
    try {
        unit.InitializeProcessing();
        TElMemoryStream stream(data);
        std::size_t pos = 0;
        if (viaCheckPassword) {
            if (!unit.CheckPassword(stream, password, 0, false)) {
                r.error = SInvalidPassword;
                EXPECT_EQ(stream.Position(), 0) << "a refused password leaves the stream where it was";
                return r;
            }
            pos = static_cast<std::size_t>(stream.Position());
            EXPECT_EQ(unit.TotalAesSize(), static_cast<std::int64_t>(pos));
        } else {
            unit.SetPassword(password);
        }
        while (pos < data.size()) {
            const std::size_t n = std::min(slice, data.size() - pos);
            unit.ProcessBlock(data.data(), static_cast<std::int32_t>(pos), static_cast<std::int32_t>(n));
            pos += n;
        }
        unit.FinalizeProcessing();
    } catch (const EElZipError& e) {
        r.error = e.ErrorCode();
    }
    return r;
}

// Encrypts with our unit; answers the entry data (salt, verifier, ciphertext, code).
ByteArray Encrypt(const ByteArray& plain, std::int32_t bits, const std::string& password, std::size_t slice) {
    return test::AesEncrypt(plain, bits, password, slice);
}

class WinZipAes : public ::testing::Test {
protected:
    test::TTempFolder tmp;
    std::map<std::string, ByteArray> files;

    void SetUp() override {
        files["random.bin"] = test::RandomBytes(100000, 7);
        files["text.txt"] = test::TextBytes(3000);
        files["empty.txt"] = {};
        for (const auto& [name, data] : files)
            test::WriteBytes(tmp.Path() / name, data);
    }

    std::vector<TZipItem> Make7z(const std::string& archive, const std::string& aes,
                                 const std::string& method, const std::string& password) {
        std::vector<std::string> argv = {
            "7z",    "a",          "-tzip",    "-mem=" + aes, "-mm=" + method, "-p" + password,
            archive, "random.bin", "text.txt", "empty.txt"};
        EXPECT_EQ(test::RunTool(argv, nullptr, tmp.Path()), 0);
        return test::ParseZip(test::ReadBytes(tmp.Path() / archive));
    }

    // Rewraps decrypted entry data as a plain archive and lets 7-Zip extract and check it.
    void CheckWith7z(const std::vector<TZipItem>& plainItems, const std::string& archive) {
        const auto zip = tmp.Path() / archive;
        test::WriteBytes(zip, test::BuildZip(plainItems));
        const auto out = tmp.Path() / (archive + ".out");
        std::string log;
        ASSERT_EQ(test::RunTool({"7z", "x", "-y", "-o" + out.string(), zip.string()}, &log), 0) << log;
        for (const TZipItem& it : plainItems)
            EXPECT_EQ(test::ReadBytes(out / it.name), files[it.name]) << archive << " " << it.name;
    }
};

TEST_F(WinZipAes, DecryptsEntriesOf7ZipAtEveryKeySizeAndMethod) {
    const std::pair<const char*, std::uint16_t> methods[] = {
        {"Copy", 0}, {"Deflate", 8}, {"BZip2", 12}, {"LZMA", 14}};
    for (const char* aes : {"AES128", "AES192", "AES256"}) {
        for (const auto& [method, id] : methods) {
            const std::string archive = std::string(aes) + method + ".zip";
            auto items = Make7z(archive, aes, method, "Secret pass");
            ASSERT_EQ(items.size(), 3u);
            std::vector<TZipItem> plain;
            for (const TZipItem& it : items) {
                ASSERT_EQ(it.method, 99);
                ASSERT_EQ(it.extra.size(), 11u);
                const std::uint8_t strength = it.extra[8];
                const std::uint16_t real = static_cast<std::uint16_t>(it.extra[9] | (it.extra[10] << 8));
                EXPECT_EQ(BitsOfStrength(strength), std::stoi(std::string(aes).substr(3)));
                // Odd slices cross every counter-block and code boundary.
                for (std::size_t slice : {std::size_t{65536}, std::size_t{7}}) {
                    auto r = Decrypt(it.data, BitsOfStrength(strength), "Secret pass", slice);
                    ASSERT_EQ(r.error, 0) << archive << " " << it.name;
                    if (real == 0) {
                        EXPECT_EQ(r.plain, files[it.name]) << archive << " " << it.name;
                    }
                    if (slice == 7) {
                        TZipItem p;
                        p.name = it.name;
                        p.method = real;
                        p.flags = static_cast<std::uint16_t>(it.flags & ~1); // LZMA keeps its end-marker bit
                        p.crc = test::Crc32Of(files[it.name]);
                        p.usize = files[it.name].size();
                        p.data = r.plain;
                        plain.push_back(p);
                    }
                }
                if (it.name != "empty.txt") {
                    EXPECT_TRUE(real == id || real == 0) << archive << " " << it.name << " " << real;
                }
            }
            CheckWith7z(plain, "plain-" + archive);
        }
    }
}

TEST_F(WinZipAes, WrongPasswordIsRefusedWithItsNumber) {
    auto items = Make7z("wrong.zip", "AES256", "Deflate", "right");
    const ByteArray& data = items[1].data;
    // Through CheckPassword: false, nothing consumed.
    EXPECT_EQ(Decrypt(data, 256, "wrong", 4096).error, SInvalidPassword);
    // Through ProcessBlock: the unit asks, the answer fails, "Invalid password" is raised
    // before any byte comes out.
    auto r = Decrypt(data, 256, "wrong", 4096, false);
    EXPECT_EQ(r.error, SInvalidPassword);
    EXPECT_TRUE(r.plain.empty());
    EXPECT_EQ(Decrypt(data, 256, "right", 4096, false).error, 0);
}

TEST_F(WinZipAes, AskingHandlerIsAskedUntilItGivesUp) {
    auto items = Make7z("ask.zip", "AES128", "Copy", "third");
    const ByteArray& data = items[0].data;
    TElZipArchiveDirectoryEntry entry;
    entry.SetWinZipEncryption(true);
    entry.SetCompressedSize(data.size());
    entry.SetWinZipAesKeySize(128);
    for (bool answers : {true, false}) {
        std::vector<std::string> offered = answers
                                               ? std::vector<std::string>{"first", "second", "third"}
                                               : std::vector<std::string>{"first", "first", "first", "first"};
        std::size_t asked = 0;
        ByteArray plain;
        TElZipWinZipAesDecryptingUnit unit;
        unit.SetProcessingEntry(&entry);
        unit.OnPasswordNeeded = [&](TObject*, void* Param, std::string& Password, bool& Cancel) {
            EXPECT_EQ(Param, &entry);
            Password = asked < offered.size() ? offered[asked] : "";
            ++asked;
            Cancel = false;
        };
        unit.SetOutputEvent([&plain](TObject*, const std::uint8_t* b, std::int32_t i, std::int32_t n) {
            plain.insert(plain.end(), b + i, b + i + n);
        });
        unit.InitializeProcessing();
        if (answers) {
            unit.ProcessBlock(data.data(), 0, static_cast<std::int32_t>(data.size()));
            unit.FinalizeProcessing();
            EXPECT_EQ(asked, 3u);
            EXPECT_EQ(plain, files[items[0].name]);
        } else {
            // The same wrong answer again ends the asking instead of looping for ever.
            try {
                unit.ProcessBlock(data.data(), 0, static_cast<std::int32_t>(data.size()));
                ADD_FAILURE() << "no error";
            } catch (const EElZipError& e) {
                EXPECT_EQ(e.ErrorCode(), SInvalidPassword);
            }
            EXPECT_EQ(asked, 2u);
        }
    }
}

TEST_F(WinZipAes, DamagedOrTruncatedEntriesFail) {
    auto items = Make7z("damage.zip", "AES192", "Deflate", "pw");
    const ByteArray& good = items[1].data; // random.bin
    ASSERT_GT(good.size(), 1000u);
    struct Case {
        const char* what;
        ByteArray data;
        std::uint64_t declared; // entry size told to the unit
        int error;
    };
    ByteArray flippedData = good;
    flippedData[500] ^= 0x01;
    ByteArray flippedCode = good;
    flippedCode.back() ^= 0x80;
    ByteArray truncated(good.begin(), good.end() - 4);
    ByteArray truncatedData(good.begin(), good.begin() + 600);
    ByteArray longer = good;
    longer.push_back(0);
    const Case cases[] = {
        {"flipped ciphertext byte", flippedData, good.size(), SAuthenticationCodeCheckFailed},
        {"flipped code byte", flippedCode, good.size(), SAuthenticationCodeCheckFailed},
        {"code cut short", truncated, good.size(), SInvalidEncryptedData},
        {"data cut short", truncatedData, good.size(), SInvalidEncryptedData},
        {"byte after the code", longer, good.size(), SInvalidEncryptedData},
        {"too small for salt, verifier and code", ByteArray(good.begin(), good.begin() + 20), 20,
         SInvalidEncryptedData},
    };
    for (const Case& c : cases) {
        TElZipArchiveDirectoryEntry entry;
        entry.SetWinZipEncryption(true);
        entry.SetCompressedSize(c.declared);
        entry.SetWinZipAesKeySize(192);
        TElZipWinZipAesDecryptingUnit unit;
        unit.SetProcessingEntry(&entry);
        unit.SetPassword("pw");
        int error = 0;
        try {
            unit.InitializeProcessing();
            for (std::size_t pos = 0; pos < c.data.size(); pos += 333)
                unit.ProcessBlock(c.data.data(), static_cast<std::int32_t>(pos),
                                  static_cast<std::int32_t>(std::min<std::size_t>(333, c.data.size() - pos)));
            unit.FinalizeProcessing();
        } catch (const EElZipError& e) {
            error = e.ErrorCode();
        }
        EXPECT_EQ(error, c.error) << c.what;
    }
}

TEST_F(WinZipAes, OurEntriesPass7ZipTestAndExtract) {
    for (std::int32_t bits : {128, 192, 256}) {
        for (std::uint16_t version : {std::uint16_t{2}, std::uint16_t{1}}) {
            std::vector<TZipItem> items;
            for (const auto& [name, data] : files) {
                TZipItem it;
                it.name = name;
                it.version = 51;
                it.flags = 1;
                it.method = 99;
                // AE-2 stores no CRC; AE-1 stores the real one, which 7-Zip then checks.
                it.crc = version == 1 ? test::Crc32Of(data) : 0;
                it.usize = data.size();
                it.extra = test::AesExtra(version, static_cast<std::uint8_t>(bits / 64 - 1), 0);
                it.data = Encrypt(data, bits, "Our password", 4099);
                EXPECT_EQ(it.data.size(), data.size() + bits / 16 + 12);
                items.push_back(it);
            }
            const std::string name = "ours" + std::to_string(bits) + "v" + std::to_string(version) + ".zip";
            const auto zip = tmp.Path() / name;
            test::WriteBytes(zip, test::BuildZip(items));
            std::string log;
            EXPECT_EQ(test::RunTool({"7z", "t", "-pOur password", zip.string()}, &log), 0) << log;
            EXPECT_NE(test::RunTool({"7z", "t", "-pnot it", zip.string()}), 0);
            const auto out = tmp.Path() / (name + ".out");
            ASSERT_EQ(test::RunTool({"7z", "x", "-y", "-pOur password", "-o" + out.string(), zip.string()}),
                      0);
            for (const auto& [fname, data] : files)
                EXPECT_EQ(test::ReadBytes(out / fname), data) << name << " " << fname;
            // Our reader takes our entries back too.
            for (const TZipItem& it : items) {
                auto r = Decrypt(it.data, bits, "Our password", 1000);
                EXPECT_EQ(r.error, 0);
                EXPECT_EQ(r.plain, files[it.name]);
            }
        }
    }
}

TEST(WinZipAesUnit, RandomEntryDataFailsCleanly) {
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        const ByteArray data = test::RandomBytes(seed * 7, seed);
        for (bool check : {true, false}) {
            auto r = Decrypt(data, 128, "pw", 1 + seed % 5, check);
            EXPECT_NE(r.error, 0) << seed;
        }
    }
}

TEST_F(WinZipAes, EverySaltIsNew) {
    const ByteArray plain = test::TextBytes(10);
    const ByteArray a = Encrypt(plain, 256, "pw", 100);
    const ByteArray b = Encrypt(plain, 256, "pw", 100);
    EXPECT_FALSE(std::equal(a.begin(), a.begin() + 16, b.begin()));
    EXPECT_NE(a, b);
}

TEST(WinZipAesPassword, BytesOfBothForms) {
    struct Row {
        std::string text;
        ByteArray utf8;
        ByteArray lowByte;
    };
    const Row rows[] = {
        {"abc", {'a', 'b', 'c'}, {'a', 'b', 'c'}},
        {"\xC3\xA9", {0xC3, 0xA9}, {0xE9}},                           // é
        {"\xD0\xBF\xD0\xB0", {0xD0, 0xBF, 0xD0, 0xB0}, {0x3F, 0x30}}, // па
        {"\xF0\x9F\x94\x91", {0xF0, 0x9F, 0x94, 0x91}, {0x3D, 0x11}}, // U+1F511, two units
        {"\xFF", {0xFF}, {0xFF}},                                     // not UTF-8
        {"\xC0\xAF", {0xC0, 0xAF}, {0xC0, 0xAF}},                     // overlong: each byte itself
        {"\xED\xA0\x80", {0xED, 0xA0, 0x80}, {0xED, 0xA0, 0x80}},     // an encoded surrogate, likewise
    };
    for (const Row& r : rows) {
        EXPECT_EQ(WinZipAesPasswordBytes(r.text), r.utf8) << r.text;
        EXPECT_EQ(WinZipAesLowBytePassword(r.text), r.lowByte) << r.text;
    }
}

TEST_F(WinZipAes, NonLatinPasswordsRoundTripAndTheLowByteFormStillOpens) {
    const std::string russian = "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C"; // пароль
    const std::string greek = "\xCE\xBA\xCE\xBB\xCE\xB5\xCE\xB9\xCE\xB4\xCE\xAF";   // κλειδί
    const ByteArray plain = test::TextBytes(50);
    // Ours: UTF-8 bytes, so two passwords that share their low bytes give two keys.
    const ByteArray ours = Encrypt(plain, 256, russian, 512);
    EXPECT_EQ(Decrypt(ours, 256, russian, 512).plain, plain);
    EXPECT_EQ(Decrypt(ours, 256, greek, 512).error, SInvalidPassword);
    // An archive whose key came from the low-byte form ("?0@>;L" for пароль) opens with
    // the real password.
    const ByteArray lowForm = WinZipAesLowBytePassword(russian);
    const ByteArray old = Encrypt(plain, 256, std::string(lowForm.begin(), lowForm.end()), 512);
    auto r = Decrypt(old, 256, russian, 512);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.plain, plain);
    // 7-Zip (which makes no archive with such a password) reads ours with the same key.
    TZipItem it;
    it.name = "t.txt";
    it.version = 51;
    it.flags = 1;
    it.method = 99;
    it.usize = plain.size();
    it.extra = test::AesExtra(2, 3, 0);
    it.data = ours;
    const auto zip = tmp.Path() / "ru.zip";
    test::WriteBytes(zip, test::BuildZip({it}));
    std::string log;
    EXPECT_EQ(test::RunTool({"7z", "t", "-p" + russian, zip.string()}, &log), 0) << log;
}

TEST(WinZipAesUnit, KeySizeAndEmptyPasswordAreRefused) {
    TElZipArchiveDirectoryEntry plainEntry; // AES encryption off: key size 0
    TElZipWinZipAesEncryptingUnit enc;
    enc.SetProcessingEntry(&plainEntry);
    try {
        enc.InitializeProcessing();
        ADD_FAILURE();
    } catch (const EElZipError& e) {
        EXPECT_EQ(e.ErrorCode(), SInvalidKeySize);
    }
    TElZipArchiveDirectoryEntry entry;
    entry.SetWinZipEncryption(true);
    entry.SetWinZipAesKeySize(128);
    ByteArray out;
    TElZipWinZipAesEncryptingUnit unit;
    unit.SetProcessingEntry(&entry);
    unit.SetOutputEvent([&out](TObject*, const std::uint8_t* b, std::int32_t i, std::int32_t n) {
        out.insert(out.end(), b + i, b + i + n);
    });
    unit.InitializeProcessing();
    const std::uint8_t byte = 1;
    try {
        unit.ProcessBlock(&byte, 0, 1);
        ADD_FAILURE();
    } catch (const EElZipError& e) {
        EXPECT_EQ(e.ErrorCode(), SInvalidPassword);
    }
    EXPECT_TRUE(out.empty());
}

TEST(ZipEncryptionSlot, ReadAndWriteHooks) {
    const ByteArray plain = test::TextBytes(400);
    TZipEncryptionSlot w;
    ASSERT_TRUE(w.StartAesEncryption(emAes2_256, "hook", 0, nullptr));
    ByteArray archived;
    // A first attempt that is thrown away: the retry starts over with a new salt.
    ASSERT_TRUE(w.Process(plain.data(), 100));
    const ByteArray firstSalt(w.TmpBuffer.begin(), w.TmpBuffer.begin() + 16);
    ASSERT_TRUE(w.RestartEncryption());
    EXPECT_TRUE(w.TmpBuffer.empty());
    for (std::size_t pos = 0; pos < plain.size(); pos += 65536) {
        const auto n = static_cast<std::int32_t>(std::min<std::size_t>(65536, plain.size() - pos));
        ASSERT_TRUE(w.Process(plain.data() + pos, n));
        archived.insert(archived.end(), w.TmpBuffer.begin(), w.TmpBuffer.end());
        w.TmpBuffer.clear();
    }
    ASSERT_TRUE(w.Finish());
    archived.insert(archived.end(), w.TmpBuffer.begin(), w.TmpBuffer.end());
    EXPECT_FALSE(std::equal(firstSalt.begin(), firstSalt.end(), archived.begin()));
    ASSERT_EQ(archived.size(), plain.size() + 28);

    // Reading: the password check consumes salt and verifier, then the rest goes in place
    // through the live unit; the last block ends in the code and gives fewer bytes.
    TZipEncryptionSlot r;
    ASSERT_TRUE(r.StartAesDecryption(emAes1_256, "", static_cast<std::int64_t>(archived.size()), nullptr));
    TElMemoryStream stream(archived);
    EXPECT_FALSE(r.CheckPassword(stream, "nope"));
    ASSERT_TRUE(r.CheckPassword(stream, "hook"));
    EXPECT_EQ(r.totalaessize, 18);
    ByteArray rest(archived.begin() + 18, archived.end());
    ByteArray got;
    for (std::size_t pos = 0; pos < rest.size(); pos += 5000) {
        const auto n = static_cast<std::int32_t>(std::min<std::size_t>(5000, rest.size() - pos));
        const std::int32_t m = r.DecryptBuf(rest.data() + pos, n);
        ASSERT_GE(m, 0);
        got.insert(got.end(), rest.begin() + static_cast<std::ptrdiff_t>(pos),
                   rest.begin() + static_cast<std::ptrdiff_t>(pos) + m);
    }
    EXPECT_TRUE(r.Finish());
    EXPECT_FALSE(r.aeserror);
    EXPECT_EQ(got, plain);

    // A damaged entry sets the flag and never throws.
    ByteArray bad = archived;
    bad[40] ^= 4;
    TZipEncryptionSlot d;
    ASSERT_TRUE(d.StartAesDecryption(emAes2_256, "hook", static_cast<std::int64_t>(bad.size()), nullptr));
    d.Process(bad.data(), static_cast<std::int32_t>(bad.size()));
    EXPECT_FALSE(d.Finish());
    EXPECT_TRUE(d.aeserror);

    // An empty password does not encrypt.
    TZipEncryptionSlot e;
    ASSERT_TRUE(e.StartAesEncryption(emAes2_128, "", 0, nullptr));
    EXPECT_FALSE(e.Process(plain.data(), 10));
    EXPECT_TRUE(e.aeserror);
    EXPECT_FALSE(e.Finish());

    // The engine's password callback: the first listed password, else the component's
    // event; a component that keeps offering one wrong password ends the asking.
    TZipCommon owner;
    int asked = 0;
    owner.OnGetPassword = [&asked](TObject*, const std::string&, std::string& Password, TSeedKeyRecord&,
                                   TSeedKeyRecord&, bool&) {
        ++asked;
        Password = "hook";
    };
    TZipEncryptionSlot p;
    ASSERT_TRUE(p.StartAesDecryption(emAes2_256, "", static_cast<std::int64_t>(archived.size()),
                                     p.ProcessingUnitPasswordNeeded(owner)));
    ASSERT_TRUE(p.Process(archived.data(), static_cast<std::int32_t>(archived.size())));
    EXPECT_TRUE(p.Finish());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(p.TmpBuffer, plain);
    owner.SetPasswords({"wrong"});
    ASSERT_TRUE(p.StartAesDecryption(emAes2_256, "", static_cast<std::int64_t>(archived.size()),
                                     p.ProcessingUnitPasswordNeeded(owner)));
    EXPECT_FALSE(p.Process(archived.data(), static_cast<std::int32_t>(archived.size())));
    EXPECT_TRUE(p.aeserror);
    EXPECT_EQ(owner.Password(), "wrong");
    EXPECT_TRUE(p.TmpBuffer.empty());

    EXPECT_FALSE(TZipEncryptionSlot().StartAesDecryption(emZip_V2, "x", 100, nullptr));
    EXPECT_TRUE(WinZipAesEntryHasCrc(emAes1_192));
    EXPECT_FALSE(WinZipAesEntryHasCrc(emAes2_192));
}

} // namespace
} // namespace kv
