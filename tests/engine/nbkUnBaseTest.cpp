// The reader pipeline, driven through a tiny test-only format reader: selection, the begin
// decision with overwrite, rename and skip, the password loop, every output target, dates
// and modes, the CRC check, cancel, and failures inside the format's walk.
#include "engine/nbkUnBase.h"

#include "engine/myfiles.h"
#include "engine/nbkCrypt.h"
#include "engine/nbkGbls.h"
#include "formats/zip/MySBArcZip.h"
#include "formats/zip/SBZipStrongEncryption.h"
#include "tests/engine/TestFormatReader.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::TTestEntry;
using test::TTestReader;

// A reader over a test archive in a temporary folder, extracting into <tmp>/out.
struct TFixture {
    // Declared first and therefore destroyed last: the reader and whatever it holds open are gone
    // before the folder is removed.
    test::TTempFolder tmp;
    TTestReader r;
    // Error codes in the order they were reported. Nothing clears this or the list of ended
    // entries, so a test that runs the reader twice sees the results of both runs.
    std::vector<int> codes;
    std::vector<std::string> ended; // name and '+' or '-'
    std::string out;

    // Builds the archive and sets up a reader that picks every name. The handlers capture this, so
    // a fixture must not be copied or moved. The folder out is not created here; a test that needs
    // it before the run makes it, or writes a file into it.
    explicit TFixture(const std::vector<TTestEntry>& entries) {
        const fs::path arc = tmp.WriteFile("a.kvt", test::BuildTestArchive(entries));
        out = tmp.Str() + "/out/";
        r.SetArchiveFile(arc.string());
        r.SetExtractDir(out);
        r.SetFileSpec({"*"});
        r.OnError = [this](TObject*, const std::string&, const std::string&, const std::string&,
                           std::int32_t c) { codes.push_back(c); };
        // Keeps only the part after the last slash: ".../out/d/b.txt" with ok gives "b.txt+". For
        // a name without a slash, npos + 1 wraps to 0 and the whole name is kept.
        r.OnEnd = [this](TObject*, const std::string& name, bool ok) {
            ended.push_back(name.substr(name.find_last_of('/') + 1) + (ok ? "+" : "-"));
        };
    }
    std::string Read(const std::string& rel) const { return test::ReadWholeFile(out + rel); }
    // symlink_status does not follow the last link, so a planted or dangling link counts as
    // present.
    bool Has(const std::string& rel) const { return fs::exists(fs::symlink_status(out + rel)); }
    // Every name below the target, the temporary ones included.
    std::vector<std::string> Listing() const {
        // Iterating over a missing folder throws, so a test that expects an empty list also needs
        // the run to have created out. Folders are listed too, and the result is sorted because
        // the iteration order is unspecified.
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(out))
            names.push_back(fs::relative(e.path(), out).string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TTestEntry Entry(const std::string& name, const std::string& data) {
    TTestEntry e;
    e.name = name;
    e.data = data;
    return e;
}

// An entry encrypted with the password "right".
TTestEntry Secret(const std::string& name, const std::string& data) {
    // The password belongs to the entry, not to the archive, so one archive can mix encrypted and
    // plain entries.
    TTestEntry e = Entry(name, data);
    e.encrypted = true;
    e.password = "right";
    return e;
}

// The names are C strings and end at the first NUL; an entry with a NUL inside its name has to be
// built with Entry and an explicit length.
std::vector<TTestEntry> Plain(std::initializer_list<std::pair<const char*, const char*>> items) {
    std::vector<TTestEntry> v;
    for (const auto& [n, d] : items)
        v.push_back(Entry(n, d));
    return v;
}

// Each row gets a new fixture, so files extracted for one row cannot satisfy the next. The
// returned count, the files on disk and the exclusion event are checked against the same row.
TEST(ReaderSelection, MasksPickEntries) {
    struct Row {
        TStringList spec;
        bool recurse;
        TStringList exclude;
        std::vector<std::string> expect;
    };
    const Row rows[] = {
        {{"*"}, true, {}, {"README", "a.txt", "b.bin", "d/c.txt", "d/e/f.txt"}},
        {{"*.txt"}, true, {}, {"a.txt", "d/c.txt", "d/e/f.txt"}},
        {{"*.txt"}, false, {}, {"a.txt"}},
        {{"d/*.txt"}, true, {}, {"d/c.txt", "d/e/f.txt"}}, // the full name against the whole mask
        {{"d/*.txt"}, false, {}, {"d/c.txt"}},
        {{"d/c.txt"}, false, {}, {"d/c.txt"}},
        {{"*.txt"}, true, {"c.*"}, {"a.txt", "d/e/f.txt"}},
        {{"README."}, true, {}, {"README"}}, // a name without '.' also matches with one
        {{"*.bin", "a.*"}, true, {}, {"a.txt", "b.bin"}},
        {{}, true, {}, {}},
        // The masks of every name: every folder only with recursion, exclusions still apply.
        {{"*.*"}, true, {}, {"README", "a.txt", "b.bin", "d/c.txt", "d/e/f.txt"}},
        {{"*.*"}, false, {}, {"README", "a.txt", "b.bin"}},
        {{"*"}, false, {}, {"README", "a.txt", "b.bin"}},
        {{"*.*"}, true, {"*.bin", "f.*"}, {"README", "a.txt", "d/c.txt"}},
        {{"*.txt", "*"}, true, {"a.*"}, {"README", "b.bin", "d/c.txt", "d/e/f.txt"}},
    };
    for (const Row& row : rows) {
        TFixture f(
            Plain({{"a.txt", "1"}, {"b.bin", "2"}, {"d/c.txt", "3"}, {"d/e/f.txt", "4"}, {"README", "5"}}));
        f.r.SetFileSpec(row.spec);
        f.r.SetExcludeSpec(row.exclude);
        f.r.RecurseDirs = row.recurse;
        std::vector<std::string> excluded;
        f.r.OnExcludeFile = [&](TObject*, const std::string& n) { excluded.push_back(n); };
        EXPECT_EQ(f.r.Extract(), static_cast<std::int32_t>(row.expect.size()));
        std::vector<std::string> got;
        // Listing also returns folders such as d and d/e, which the rows do not name, so they are
        // dropped here.
        for (const std::string& n : f.Listing())
            if (!fs::is_directory(f.out + n)) got.push_back(n);
        EXPECT_EQ(got, row.expect) << (row.spec.empty() ? "" : row.spec[0]);
        // In every row with an exclusion list at least one entry matches it, so the event must
        // fire exactly in those rows.
        EXPECT_EQ(excluded.empty(), row.exclude.empty());
    }
    // Name-only matching of the lister.
    TZipCommon c;
    // The last two arguments are the masks and the exclusions. As in the rows above, "*.*" also
    // takes a name without a dot; an empty name matches nothing, not even "*".
    EXPECT_TRUE(CheckWildCard1(&c, "README", {"*.*"}, {}));
    EXPECT_FALSE(CheckWildCard1(&c, "a.txt", {"*.bin"}, {}));
    EXPECT_FALSE(CheckWildCard1(&c, "a.txt", {"*"}, {"*.txt"}));
    EXPECT_FALSE(CheckWildCard1(&c, "", {"*"}, {}));
}

// Runs the same reader twice over the same folder. The first run leaves old.txt alone and counts
// only fresh.txt; the second finds both files present, replaces them and counts 2.
TEST(ReaderOverwrite, SkipKeepsExistingFilesOnly) {
    TFixture f(Plain({{"old.txt", "new"}, {"fresh.txt", "made"}}));
    f.tmp.WriteFile("out/old.txt", "old");
    f.r.OverwriteMode = omSkip;
    EXPECT_EQ(f.r.Extract(), 1);
    EXPECT_EQ(f.Read("old.txt"), "old");
    EXPECT_EQ(f.Read("fresh.txt"), "made");

    f.r.OverwriteMode = omOverwrite;
    // Without write permission the old file could not be opened for writing by an ordinary user,
    // yet overwriting still has to succeed.
    chmod((f.out + "old.txt").c_str(), 0444);
    EXPECT_EQ(f.r.Extract(), 2);
    EXPECT_EQ(f.Read("old.txt"), "new");
}

// The handler can answer with a mode, a new name or both. A free new name wins over the mode: the
// last row answers omSkip, yet the entry is written as d/y.txt. A bare name is placed in the
// folder of the entry, not at the top of out.
TEST(ReaderOverwrite, ConfirmedOverwriteRenameAndSkip) {
    struct Row {
        const char* what;
        std::string answer; // the new name the handler gives
        TOverwriteMode mode;
        std::map<std::string, std::string> expect;
        int count;
    };
    const Row rows[] = {
        {"overwrite", "", omOverwrite, {{"d/x.txt", "new"}}, 1},
        {"skip", "", omSkip, {{"d/x.txt", "old"}}, 0},
        {"bare new name", "y.txt", omOverwrite, {{"d/x.txt", "old"}, {"d/y.txt", "new"}}, 1},
        {"new name with skip", "y.txt", omSkip, {{"d/x.txt", "old"}, {"d/y.txt", "new"}}, 1},
    };
    for (const Row& row : rows) {
        TFixture f(Plain({{"d/x.txt", "new"}}));
        f.tmp.WriteFile("out/d/x.txt", "old");
        f.r.ConfirmOverwrites = true;
        std::vector<std::string> asked;
        f.r.OnFileExists = [&](TObject*, const std::string& name, std::string& newName,
                               TOverwriteMode& mode) {
            asked.push_back(name);
            newName = row.answer;
            mode = row.mode;
        };
        EXPECT_EQ(f.r.Extract(), row.count) << row.what;
        // The handler gets the full target path, and is asked once when its answer settles the
        // matter.
        EXPECT_EQ(asked, std::vector<std::string>{f.out + "d/x.txt"}) << row.what;
        for (const auto& [name, content] : row.expect)
            EXPECT_EQ(f.Read(name), content) << row.what;
    }
    {
        // A new name that exists too is asked about again.
        TFixture f(Plain({{"x.txt", "new"}}));
        f.tmp.WriteFile("out/x.txt", "old");
        f.tmp.WriteFile("out/y.txt", "old-y");
        f.r.ConfirmOverwrites = true;
        // The first answer is y.txt, which exists, so the conflict check must run again on the new
        // name. The second answer, z.txt, is free; y.txt keeping its old content shows that the
        // first answer was not simply accepted.
        int calls = 0;
        f.r.OnFileExists = [&](TObject*, const std::string&, std::string& newName, TOverwriteMode& mode) {
            newName = ++calls == 1 ? "y.txt" : "z.txt";
            mode = omOverwrite;
        };
        EXPECT_EQ(f.r.Extract(), 1);
        EXPECT_EQ(calls, 2);
        EXPECT_EQ(f.Read("z.txt"), "new");
        EXPECT_EQ(f.Read("y.txt"), "old-y");
    }
    {
        // Without a handler: 25277 and the entry is skipped.
        TFixture f(Plain({{"x.txt", "new"}}));
        f.tmp.WriteFile("out/x.txt", "old");
        f.r.ConfirmOverwrites = true;
        EXPECT_EQ(f.r.Extract(), 0);
        EXPECT_EQ(f.codes, std::vector<int>{kErrEventNotAssigned});
        EXPECT_EQ(f.Read("x.txt"), "old");
    }
}

// Fixes the order of two events: the rename comes first, so OnBegin already sees "a.txt.renamed".
// The handler there can refuse an entry by clearing extract; b.txt is refused, yet it still
// arrives with number 2.
TEST(ReaderOverwrite, BeginEventAndRename) {
    TFixture f(Plain({{"a.txt", "A"}, {"b.txt", "B"}}));
    std::vector<std::pair<std::string, int>> begun;
    f.r.OnBegin = [&](TObject*, const std::string& name, std::int32_t n, bool& extract) {
        begun.emplace_back(name, n);
        extract = name.find("b.txt") == std::string::npos;
    };
    f.r.OnRenameFile = [&](TObject*, const std::string& name, std::string& newName) {
        newName = name.substr(name.find_last_of('/') + 1) + ".renamed"; // a bare name stays in the folder
    };
    EXPECT_EQ(f.r.Extract(), 1);
    ASSERT_EQ(begun.size(), 2u);
    EXPECT_EQ(begun[0], std::make_pair(f.out + "a.txt.renamed", 1));
    EXPECT_EQ(begun[1].second, 2);
    EXPECT_EQ(f.Listing(), std::vector<std::string>{"a.txt.renamed"});
}

// Entry names that climb out of the target, are absolute, or lead through links must not touch
// anything outside out. The good entries of the same archive are still extracted, so a refused
// name does not end the run.
TEST(ReaderSafety, HostileNamesAndPlantedLinks) {
    test::TTempFolder outside;
    outside.WriteFile("victim.txt", "keep");
    std::vector<TTestEntry> entries = Plain({{"../x", "1"},
                                             {"a/../../x", "2"},
                                             {"/etc/x", "3"},
                                             {"a\\..\\..\\x", "4"},
                                             {"link.txt", "through?"},
                                             {"dirlink/evil.txt", "through?"},
                                             {"ok.txt", "fine"}});
    // The length 12 is given because a constructor taking only the pointer would stop at the NUL
    // and leave the harmless name "nul".
    entries.push_back(Entry(std::string("nul\0/../../x", 12), "5"));
    // A single name of 300 characters is longer than the 255 bytes common Linux file systems allow
    // for one path component.
    entries.push_back(Entry(std::string(300, 'n'), "6"));
    TFixture f(entries);
    // The links have to be in place before the run, so the target folder is made by hand.
    fs::create_directories(f.out);
    // Writing through the first link would change victim.txt, and writing through the second would
    // create evil.txt in the outside folder. The checks below look for both effects.
    fs::create_symlink(outside.Path() / "victim.txt", f.out + "link.txt");
    fs::create_symlink(outside.Path(), f.out + "dirlink");
    EXPECT_EQ(f.r.Extract(), 3);
    EXPECT_EQ(f.Read("ok.txt"), "fine");
    // The planted file link was replaced by the entry, not written through.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(f.out + "link.txt")));
    EXPECT_EQ(f.Read("link.txt"), "through?");
    EXPECT_EQ(test::ReadWholeFile(outside.Path() / "victim.txt"), "keep");
    // The folder link was never followed.
    EXPECT_FALSE(fs::exists(outside.Path() / "evil.txt"));
    EXPECT_EQ(std::count(f.codes.begin(), f.codes.end(), kErrInvalidFileName), 7);
    // Names such as "../x" would land beside out, in the temporary folder itself, so its number of
    // items shows whether one got there.
    EXPECT_EQ(std::distance(fs::directory_iterator(f.tmp.Path()), {}), 2); // a.kvt and out
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.Path()), {}), 1);
}

// The handler would go on for ever, so the limit of three has to come from the reader. After it is
// reached, s2.txt is refused without a question: the handler count stays 3, with three codes and
// one failure event. The unencrypted entry between them is still extracted.
TEST(ReaderPasswords, ThreeAttemptsThenLaterEntriesAreSkipped) {
    std::vector<TTestEntry> entries(3);
    entries[0] = Secret("s1.txt", "secret one");
    entries[1] = Entry("plain.txt", "open");
    entries[2] = Secret("s2.txt", "secret two");
    TFixture f(entries);
    int asked = 0;
    int failedEvents = 0;
    f.r.OnGetPassword = [&](TObject*, const std::string&, std::string& pw, TSeedKeyRecord&, TSeedKeyRecord&,
                            bool& tryAgain) {
        ++asked;
        // Each answer is different, so it cannot be a repeated password that ends the asking.
        pw = "wrong" + std::to_string(asked);
        tryAgain = true;
    };
    f.r.OnPasswordFailed = [&](TObject*, const std::string&, bool&) { ++failedEvents; };
    EXPECT_EQ(f.r.Extract(), 1);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(failedEvents, 1);
    EXPECT_EQ(std::count(f.codes.begin(), f.codes.end(), kErrInvalidPassword), 3);
    EXPECT_EQ(f.Listing(), std::vector<std::string>{"plain.txt"});
    EXPECT_EQ(f.ended, (std::vector<std::string>{"s1.txt-", "plain.txt+", "s2.txt-"}));
}

// Covers where a password can come from: the list, the handler, or the one that opened the entry
// before. Both entries share a password, so the second one must open without another search.
TEST(ReaderPasswords, ListedTypedAndCancelled) {
    std::vector<TTestEntry> entries(2);
    entries[0] = Secret("s1.txt", "secret one");
    entries[1] = Secret("s2.txt", "secret two");
    {
        // The right password second in Passwords: found without asking.
        TFixture f(entries);
        f.r.SetPasswords({"nope", "right", "other"});
        int newPassword = 0;
        // The flag arrives already true and the handler leaves it that way; the listed passwords
        // are tried all the same, as both entries are extracted.
        f.r.OnGetNewPassword = [&](TObject*, bool& cancel) {
            ++newPassword;
            EXPECT_TRUE(cancel);
        };
        f.r.OnGetPassword = [](TObject*, const std::string&, std::string&, TSeedKeyRecord&, TSeedKeyRecord&,
                               bool&) { ADD_FAILURE() << "asked"; };
        EXPECT_EQ(f.r.Extract(), 2);
        EXPECT_EQ(f.Read("s1.txt"), "secret one");
        EXPECT_EQ(f.Read("s2.txt"), "secret two");
        EXPECT_EQ(newPassword, 1); // the second entry opens with the current password
        EXPECT_EQ(f.r.Passwords(), (TStringList{"nope", "right", "other"}));
        // A listed password that does not fit is passed over silently. Only a wrong answer from
        // the handler is reported, as the next case shows with its single code for "bad".
        EXPECT_TRUE(f.codes.empty());
    }
    {
        // A typed password moves to the front of Passwords.
        TFixture f(entries);
        f.r.SetPasswords({"nope"});
        int asked = 0;
        // The last argument is left as it came, so a wrong answer by itself leads to a second
        // question. The second entry adds none: the count stays at 2.
        f.r.OnGetPassword = [&](TObject*, const std::string&, std::string& pw, TSeedKeyRecord&,
                                TSeedKeyRecord&, bool&) { pw = ++asked == 1 ? "bad" : "right"; };
        EXPECT_EQ(f.r.Extract(), 2);
        EXPECT_EQ(asked, 2);
        EXPECT_EQ(f.r.Passwords(), (TStringList{"right", "nope"}));
        EXPECT_EQ(f.codes, std::vector<int>{kErrInvalidPassword});
    }
    {
        // TryAgain false ends the asking; without a handler 25277.
        TFixture f(entries);
        f.r.OnGetPassword = [](TObject*, const std::string&, std::string&, TSeedKeyRecord&, TSeedKeyRecord&,
                               bool& tryAgain) { tryAgain = false; };
        EXPECT_EQ(f.r.Extract(), 0);
        EXPECT_EQ(f.codes.front(), kErrInvalidPassword);
        // This fixture has no password handler, which gives a different code from a handler that
        // gives up.
        TFixture g(entries);
        EXPECT_EQ(g.r.Extract(), 0);
        EXPECT_EQ(g.codes.front(), kErrEventNotAssigned);
        EXPECT_TRUE(g.Listing().empty());
    }
}

// Encrypts a text into memory and uses the result as the packed data of an entry, with the header
// fields filled in by hand. The order matters: RequestPassword takes the header and prepares the
// slot, ReadBlock decrypts from there, and FinishInto comes after the last read.
TEST(ReaderPasswords, ZipAesEntryThroughTheUnit) {
    const std::string text = "AES protected entry data, long enough for two blocks.";
    TZipEncryptionSlot w;
    ASSERT_TRUE(w.StartAesEncryption(emAes2_256, "good", 0, nullptr));
    ASSERT_TRUE(w.Process(reinterpret_cast<const std::uint8_t*>(text.data()),
                          static_cast<std::int32_t>(text.size())));
    ASSERT_TRUE(w.Finish());
    TMemoryStream32 in;
    in.Write(w.TmpBuffer.data(), static_cast<std::int64_t>(w.TmpBuffer.size()));
    in.SetPosition(0);

    // The data comes from a stream with no archive file behind it, so the type is fixed here
    // instead of being found from a name.
    struct TAesReader : TDecompressClass {
        TArcType GetArcType(const std::string&) override { return atZip; }
    } r;
    r.SetCipherSlotMaker(MakeZipEncryptionSlot);
    r.SetArcType(atZip);
    r.Encrypted = true;
    r.SetEncryptionMethod(emAes2_256);
    r.PackedSize = in.Size();
    r.LocalZipHeader.ZC.CompressType = 99;
    r.AesHeader.ExtendedFieldHdr.HeadId = 0x9901;
    r.AesHeader.VendorID = 0x4541;
    r.SetPasswords({"bad", "good"});
    r.Count = 1;
    ASSERT_TRUE(r.RequestPassword(&in));
    EXPECT_EQ(r.Password(), "good");
    // AES-256 in the ZIP format has a 16-byte salt and a 2-byte verifier, 18 in all. The position
    // is the same although "bad" was tried first: the header is taken once, not once for each
    // password.
    EXPECT_EQ(in.Position(), 18); // salt and verifier taken
    // The ten spare bytes leave room for the authentication code that follows the data in this
    // format. If it were handed out as data, got would be longer than text and the comparison
    // would fail.
    std::string got(text.size() + 10, '\0');
    std::int32_t n = 0;
    // Reads pieces of up to 16 bytes and places each at offset n. The 53 bytes of text do not
    // divide evenly, so the end falls inside a block.
    for (std::int32_t m; (m = r.ReadBlock(&in, nullptr, reinterpret_cast<std::uint8_t*>(got.data()) + n, true,
                                          0, 16, dtData)) > 0;)
        n += m;
    got.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(got, text);
    std::vector<std::uint8_t> code;
    EXPECT_TRUE(r.EncryptionSlot().FinishInto(code));

    // Another vendor's field is never tried; the entry is taken off the count.
    r.AesHeader.VendorID = 0x1234;
    // Rewound so that the refusal comes from the vendor field and not from where the stream
    // stands.
    in.SetPosition(0);
    EXPECT_FALSE(r.RequestPassword(&in));
    EXPECT_EQ(r.Count, 0);
}

// The same round trip for the other AES scheme of the ZIP format. Here the size and CRC of the
// plain data are set before the password is requested, and the method is derived from the header
// fields.
TEST(ReaderPasswords, StrongEncryptionEntryThroughTheUnit) {
    const std::string text = "strong encryption entry data that spans several cipher blocks";
    TZipEncryptionSlot w;
    ASSERT_TRUE(StartStrongEncryption(w, kZipAlgAes256, 256, "good", nullptr));
    ASSERT_TRUE(w.Process(reinterpret_cast<const std::uint8_t*>(text.data()),
                          static_cast<std::int32_t>(text.size())));
    ASSERT_TRUE(w.Finish());
    TMemoryStream32 in;
    in.Write(w.TmpBuffer.data(), static_cast<std::int64_t>(w.TmpBuffer.size()));
    in.SetPosition(0);

    TDecompressClass r;
    r.SetCipherSlotMaker(MakeZipEncryptionSlot);
    r.SetArcType(atZip);
    r.Encrypted = true;
    r.PackedSize = in.Size();
    r.UnpackedSize = static_cast<std::int64_t>(text.size());
    r.LocalZipHeader.ZC.CRC32 = test::TestCrc32(text);
    r.AesHeader.ExtendedFieldHdr.HeadId = 0x0017;
    r.PkAesHeader.Format = 2;
    r.PkAesHeader.AlgId = kZipAlgAes256;
    EXPECT_EQ(r.GetEncryptionMethod(), emPkAes2_256);
    r.SetEncryptionMethod(emPkAes2_256);
    r.SetPasswords({"bad", "good"});
    ASSERT_TRUE(r.RequestPassword(&in));
    EXPECT_EQ(r.Password(), "good");
    // The header has no fixed length in this scheme, so the expected position is taken from the
    // slot.
    EXPECT_EQ(in.Position(), r.EncryptionSlot().HeaderSize());
    // AES data is decrypted on reading; the unit gives the last block when it finishes.
    std::string got(static_cast<std::size_t>(in.Size()), '\0');
    std::int32_t n = 0;
    for (std::int32_t m; (m = r.ReadBlock(&in, nullptr, reinterpret_cast<std::uint8_t*>(got.data()) + n, true,
                                          0, 16, dtData)) > 0;)
        n += m;
    got.resize(static_cast<std::size_t>(n));
    std::vector<std::uint8_t> last;
    // The text has 61 bytes, three full blocks of 16 and 13 more. The final part comes only from
    // FinishInto, already without its padding; otherwise got would be longer than text.
    ASSERT_TRUE(r.EncryptionSlot().FinishInto(last));
    got.append(last.begin(), last.end());
    EXPECT_EQ(got, text);

    // A certificate entry is never answered by asking for a password.
    in.SetPosition(0);
    r.PkAesHeader.flags = 0x0002;
    // The list and the current password both still hold "good" from the part above. They are
    // cleared so that only the handler could supply a password.
    r.SetPasswords({});
    r.SetPassword("");
    bool asked = false;
    r.OnGetPassword = [&](TObject*, const std::string&, std::string&, TSeedKeyRecord&, TSeedKeyRecord&,
                          bool&) { asked = true; };
    std::vector<int> codes;
    r.OnError = [&](TObject*, const std::string&, const std::string&, const std::string&, std::int32_t c) {
        codes.push_back(c);
    };
    EXPECT_FALSE(r.RequestPassword(&in));
    EXPECT_FALSE(asked);
    // The code is the one for a missing handler, although OnGetPassword is assigned here.
    EXPECT_EQ(codes, std::vector<int>{kErrEventNotAssigned});
}

// Checks the traditional cipher against an archive made by the zip program, so the reader is not
// merely tested against its own writer. The program has to be installed. With -0 the entry is
// stored, so the decrypted bytes can be compared with the text directly.
TEST(ReaderPasswords, TraditionalCheckOnARealEntryHeader) {
    test::TTempFolder tmp;
    const std::string text = "stored and encrypted by the zip tool\n";
    tmp.WriteFile("t.txt", text);
    ASSERT_EQ(test::RunTool({"zip", "-q", "-0", "-P", "secret", "p.zip", "t.txt"}, nullptr, tmp.Path()), 0);
    const std::string zip = test::ReadWholeFile(tmp.Path() / "p.zip");

    // A reader whose check is the traditional one of the ZIP format.
    struct TZipLikeReader : TDecompressClass {
        bool VerifyPassword(std::uint8_t* Buffer) override {
            // Password() is read here, so RequestPassword must make each candidate current before
            // it calls this. The ZIP check byte comes from the CRC or, when a data descriptor
            // follows, from the file time, which is why flags, CRC and date are all passed.
            return decrypt_pw(Buffer, LocalZipHeader.ZC.BitFlag, LocalZipHeader.ZC.CRC32, Password(),
                              LocalZipHeader.ZC.FileDate);
        }
    } r;
    r.SetArcType(atZip);
    // The first local header stands at the very start of the archive, so it is read from offset 0.
    // Bit 0 of its flags marks an encrypted entry.
    r.LocalZipHeader.Read(reinterpret_cast<const unsigned char*>(zip.data()));
    ASSERT_TRUE(r.LocalZipHeader.ZC.BitFlag & 1);
    r.Encrypted = true;
    r.SetPasswords({"wrong", "secret"});
    r.Count = 1;
    TMemoryStream32 in;
    in.Write(zip.data(), static_cast<std::int64_t>(zip.size()));
    // The data starts after the fixed header, the name (5 bytes for t.txt) and the extra field,
    // whose length is up to the zip program.
    const std::int64_t dataAt =
        TLocal::kSize + r.LocalZipHeader.ZC.FileNameLen + r.LocalZipHeader.ZC.ExtraFieldLen;
    in.SetPosition(dataAt);
    ASSERT_TRUE(r.RequestPassword(&in));
    EXPECT_EQ(r.Password(), "secret");
    // The 12-byte encryption header is passed exactly once, even though two passwords were tried
    // on it.
    EXPECT_EQ(in.Position(), dataAt + 12);

    // The data that follows the header decrypts with the state the check left.
    std::string got(text.size(), '\0');
    // A running CRC-32 starts from the mask and is XORed with it at the end, as the last check
    // does. ReadBlock updates it with the decrypted bytes, so it has to be set before the read.
    r.Crc32Val = CRC_MASK;
    EXPECT_EQ(r.ReadBlock(&in, nullptr, reinterpret_cast<std::uint8_t*>(got.data()), true, 32,
                          static_cast<std::int32_t>(got.size()), dtData),
              static_cast<std::int32_t>(got.size()));
    EXPECT_EQ(got, text);
    EXPECT_EQ(r.Crc32Val ^ CRC_MASK, r.LocalZipHeader.ZC.CRC32);

    // Only wrong passwords: the entry is refused.
    r.SetPasswords({"wrong", "Secret"});
    r.SetPassword("");
    in.SetPosition(dataAt);
    EXPECT_FALSE(r.RequestPassword(&in));
    EXPECT_EQ(r.Count, 0);
}

// Each block has its own fixture and tries one kind of target with the same two entries. Where
// several entries go into one stream they are joined without a gap, so the second starts at offset
// 5, the length of "alpha".
TEST(ReaderTargets, EveryTarget) {
    const auto entries = Plain({{"a.txt", "alpha"}, {"d/b.txt", "bravo!"}});
    {
        TFixture f(entries);
        TDecompMemoryStream mem;
        EXPECT_EQ(f.r.ExtractToMemoryStream(&mem), 2);
        ASSERT_EQ(mem.FileCount(), 2);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(mem.Memory()), 11), "alphabravo!");
        EXPECT_EQ(mem.GetFileName(1), "d/b.txt");
        EXPECT_EQ(mem.GetFileOffset(1), 5);
        EXPECT_EQ(mem.GetFileSize(1), 6);
        EXPECT_EQ(mem.GetFileDate(0), 0x5A215C2Eu);
        EXPECT_TRUE(f.Listing().empty());
        // A null stream gives a count of 0 and one code. As that code is alone in the list, the
        // run before it reported nothing.
        EXPECT_EQ(f.r.ExtractToMemoryStream(nullptr), 0);
        EXPECT_EQ(f.codes, std::vector<int>{kErrNoMemoryStream});
    }
    {
        TFixture f(entries);
        std::string tempName;
        {
            // The inner scope ends the stream's life before the last check, since its file is to
            // disappear with it.
            TDecompTempStream temp;
            tempName = temp.TF();
            struct stat st {};
            ASSERT_EQ(stat(tempName.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            // rfind with position 0 tests only for a prefix: the file must lie below the private
            // temporary folder.
            EXPECT_EQ(tempName.rfind(PrivateTempDir(), 0), 0u);
            EXPECT_EQ(f.r.ExtractToTempStream(&temp), 2);
            EXPECT_EQ(temp.GetFileOffset(1), 5);
            // Read while the stream is still open, so the data must have reached the file by the
            // time the run returns.
            EXPECT_EQ(test::ReadWholeFile(tempName), "alphabravo!");
        }
        EXPECT_FALSE(fs::exists(tempName));
    }
    {
        TFixture f(entries);
        TMemoryStream32 user;
        EXPECT_EQ(f.r.ExtractToFileStream("d/b.txt", &user), 1);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(user.Memory()), 6), "bravo!");
        // Extracting one named entry must not leave its name behind as the reader's mask.
        EXPECT_EQ(f.r.FileSpec(), TStringList{"*"});
        char block[8];
        // The dots mark bytes that were not written. With a limit of 4 only "brav" arrives and the
        // count is 0; then "alpha" covers five bytes and the last three are still dots, so no
        // terminator is added either.
        std::memset(block, '.', sizeof block);
        EXPECT_EQ(f.r.ExtractToPointer("d/b.txt", block, 4), 0); // too small: a short write
        EXPECT_EQ(std::string(block, 8), "brav....");
        EXPECT_EQ(f.r.ExtractToPointer("a.txt", block, 8), 1);
        EXPECT_EQ(std::string(block, 8), "alpha...");
        EXPECT_EQ(f.r.ExtractToFileStream("a.txt", nullptr), 0);
        TMemoryStream32 second;
        EXPECT_EQ(f.r.ExtractStreamToStream("a.txt", &second), 1);
        EXPECT_EQ(second.Size(), 5);
    }
    {
        TFixture f(entries);
        // None of these three targets writes a file, yet each reports the end of both entries as
        // successful. The list collects all three runs, hence six names.
        EXPECT_EQ(f.r.ExtractToVerify(), 2);
        EXPECT_EQ(f.r.ExtractToNul(), 2);
        EXPECT_EQ(f.r.ExtractToSearch(), 2);
        EXPECT_TRUE(f.Listing().empty());
        EXPECT_EQ(f.ended,
                  (std::vector<std::string>{"a.txt+", "b.txt+", "a.txt+", "b.txt+", "a.txt+", "b.txt+"}));
    }
    {
        std::string run;
        {
            TFixture f(entries);
            f.r.SetFileSpec({"d/b.txt"});
            EXPECT_EQ(f.r.ExtractToRun(), 1);
            ASSERT_EQ(f.r.RunFiles().size(), 1u);
            // The path is copied out because the file is checked again after the reader is
            // destroyed. The folder d of the entry is not part of its name.
            run = f.r.RunFiles()[0];
            EXPECT_EQ(run.rfind(PrivateTempDir(), 0), 0u);
            EXPECT_EQ(_ExtractFileName(run), "b.txt");
            EXPECT_EQ(test::ReadWholeFile(run), "bravo!");
            struct stat st {};
            ASSERT_EQ(stat(run.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0077, 0u);
        }
        EXPECT_FALSE(fs::exists(run)); // gone with its reader
    }
    {
        TFixture f(entries);
        f.tmp.WriteFile("out/a.txt", "start-");
        f.r.SetFileSpec({"a.txt"});
        f.r.WriteMethod = faAppend;
        TMStream32* in = nullptr;
        // The run is put together by hand: InitializeArcFile supplies the archive stream,
        // UnBase_Execute works on it, and DestroyArcFile takes it back afterwards.
        ASSERT_TRUE(f.r.InitializeArcFile(in));
        EXPECT_EQ(f.r.UnBase_Execute(in, nullptr), 1);
        f.r.DestroyArcFile(in);
        EXPECT_EQ(f.Read("a.txt"), "start-alpha");
    }
    {
        // The archive given as a stream.
        TFixture f(entries);
        TMemoryStream32 source;
        const std::string bytes = test::BuildTestArchive(entries);
        // The stream is left standing at its end after this write, so the run has to find the
        // start of the archive itself.
        source.Write(bytes.data(), static_cast<std::int64_t>(bytes.size()));
        EXPECT_EQ(f.r.ExtractStreamToDisk(&source), 2);
        EXPECT_EQ(f.Read("d/b.txt"), "bravo!");
    }
}

TEST(ReaderFiles, DatesAndModes) {
    std::vector<TTestEntry> entries = Plain({{"plain", "p"}, {"ro", "r"}, {"suid", "s"}, {"unix", "u"}});
    entries[1].attr = 0x21;             // read-only
    // The upper 16 bits hold a Unix mode: 0100000 for a regular file, 04000 for setuid and 0755
    // for the permissions. Only 0755 may reach the disk.
    entries[2].attr = (0104755u << 16); // a Unix mode with setuid
    entries[3].attr = (0100640u << 16);
    // A DOS date counts years from 1980, so 45 means 2025, and keeps seconds in steps of two, so
    // 10 means 20.
    entries[0].dosDate =
        (45u << 25) | (6u << 21) | (15u << 16) | (13u << 11) | (30u << 5) | 10u; // 2025-06-15 13:30:20
    TFixture f(entries);
    // Fixes the mask so that the default mode is predictable: 0666 without 022 gives 0644 for the
    // entry without attributes. It is put back before the first ASSERT, which would leave the
    // function on failure.
    const mode_t old = umask(022);
    EXPECT_EQ(f.r.Extract(), 4);
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat((f.out + "plain").c_str(), &st), 0);
    std::tm tm{};
    // DOS times carry no zone and are taken as local time, so the file time is compared after
    // conversion back to local time.
    localtime_r(&st.st_mtime, &tm);
    EXPECT_EQ(tm.tm_year + 1900, 2025);
    EXPECT_EQ(tm.tm_mon + 1, 6);
    EXPECT_EQ(tm.tm_mday, 15);
    EXPECT_EQ(tm.tm_hour, 13);
    EXPECT_EQ(tm.tm_min, 30);
    EXPECT_EQ(tm.tm_sec, 20);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat((f.out + "ro").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    ASSERT_EQ(stat((f.out + "suid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat((f.out + "unix").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The CRC is known only after all data has been unpacked, so the existing file must stay untouched
// until then. Listing would also show a temporary file left behind, and the next entry is still
// extracted.
TEST(ReaderFailures, CrcMismatchLeavesNoFile) {
    std::vector<TTestEntry> entries = Plain({{"bad.txt", "damaged"}, {"good.txt", "fine"}});
    entries[0].badCrc = true;
    TFixture f(entries);
    f.tmp.WriteFile("out/bad.txt", "previous");
    EXPECT_EQ(f.r.Extract(), 1); // only what was written counts
    EXPECT_EQ(f.codes, std::vector<int>{kErrCrc});
    EXPECT_EQ(f.ended, (std::vector<std::string>{"bad.txt-", "good.txt+"}));
    EXPECT_EQ(f.Read("bad.txt"), "previous"); // the old file stays, nothing partial replaces it
    EXPECT_EQ(f.Listing(), (std::vector<std::string>{"bad.txt", "good.txt"}));
}

TEST(ReaderFailures, WriteErrorLeavesNoFile) {
    TFixture f(Plain({{"a.txt", "some longer data"}, {"b.txt", "next"}}));
    // The switch is made after a block is written and is felt only by the one after it, so the
    // entry must be longer than one block.
    f.r.AfterBlock = [&](const std::string& name) {
        if (name == "a.txt")
            f.r.WriteMethod = faPointer; // the next block has nowhere to go
        else
            f.r.WriteMethod = faFile;
    };
    f.r.Extract();
    EXPECT_NE(std::find(f.codes.begin(), f.codes.end(), kErrWrite), f.codes.end());
    EXPECT_FALSE(f.Has("a.txt"));
}

TEST(ReaderFailures, CancelInTheMiddle) {
    TFixture f(Plain({{"a.txt", "alpha"}, {"b.txt", "a longer entry in blocks"}, {"c.txt", "never"}}));
    f.r.AfterBlock = [&](const std::string& name) {
        if (name == "b.txt") f.r.SetCancel(true);
    };
    // Starts at -1, so a run that throws cannot be mistaken for one that returned a count.
    std::int32_t count = -1;
    EXPECT_NO_THROW(count = f.r.Extract());
    EXPECT_EQ(count, 1);                                       // the cancelled entry was not written
    EXPECT_EQ(f.Listing(), std::vector<std::string>{"a.txt"}); // no partial b.txt, no temporary
    EXPECT_EQ(f.codes.front(), kErrUserCanceled);
}

// The walk fails at the entry named boom. The exception must stay inside Extract: a.txt remains
// written and counted, c.txt is not reached, the deactivate event still comes, and the reader
// keeps its archive name.
TEST(ReaderFailures, ExceptionInsideTheWalkEndsTheRun) {
    TFixture f(Plain({{"a.txt", "alpha"}, {"boom", "x"}, {"c.txt", "never"}}));
    bool deactivated = false;
    f.r.OnDeactivate = [&](TObject*) { deactivated = true; };
    std::int32_t count = -1;
    EXPECT_NO_THROW(count = f.r.Extract());
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(deactivated);
    EXPECT_EQ(f.Listing(), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(f.r.ArchiveFile(), f.tmp.Str() + "/a.kvt");
}

TEST(ReaderTargets, EmptyExtractDirIsTheCurrentFolder) {
    test::TTempFolder tmp;
    const fs::path arc = tmp.WriteFile("a.kvt", test::BuildTestArchive(Plain({{"here.txt", "h"}})));
    tmp.WriteFile("cwd/.keep", "");
    const fs::path old = fs::current_path();
    // The current folder belongs to the whole process, so it is put back right after the run,
    // before the checks and before the temporary folder is removed. No extract folder is set on
    // this reader.
    fs::current_path(tmp.Path() / "cwd");
    TTestReader r;
    r.SetArchiveFile(arc.string());
    r.SetFileSpec({"*"});
    const std::int32_t n = r.Extract();
    fs::current_path(old);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(test::ReadWholeFile(tmp.Path() / "cwd/here.txt"), "h");
}

// No archive name is set at all. The run ends with a count of 0 and one error code instead of an
// exception.
TEST(ReaderFailures, MissingArchive) {
    TTestReader r;
    std::vector<int> codes;
    r.OnError = [&](TObject*, const std::string&, const std::string&, const std::string&, std::int32_t c) {
        codes.push_back(c);
    };
    EXPECT_EQ(r.Extract(), 0);
    EXPECT_EQ(codes, std::vector<int>{kErrFileNotFound});
}

} // namespace
} // namespace kv
