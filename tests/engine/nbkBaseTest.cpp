// The component base: error model, cancel mapping, progress, permissions, renaming,
// method names and property rules.
#include "engine/nbkBase.h"
#include "engine/nbkGbls.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kv {
namespace {

struct TErrorLog {
    struct Row {
        std::string file, ext, vol;
        int code;
    };
    std::vector<Row> rows;
    void Bind(TZipCommon& c) {
        c.OnError = [this](TObject*, const std::string& f, const std::string& e, const std::string& v,
                           int code) {
            rows.push_back({f, e, v, code});
        };
    }
};

TEST(ErrorModel, ReportsThenThrowsWithNumberAndText) {
    const struct {
        int code;
        const char* text;
    } rows[] = {
        {25136, "Error writing to file"},
        {25235, "Error opening file"},
        {25151, "File fails CRC check"},
        {26517, "Invalid password"},
        {25277, ""},
        {25443, "User canceled"},
        {25298, "Size to small"},
        {26859, "Nothing to do"},
    };
    for (const auto& row : rows) {
        TZipCommon c;
        TErrorLog log;
        std::vector<std::string> order;
        c.OnError = [&](TObject* sender, const std::string&, const std::string&, const std::string&,
                        int code) {
            EXPECT_EQ(sender, &c);
            order.push_back("event " + std::to_string(code));
        };
        try {
            c.RaiseError("a.txt", "ext", "0", row.code);
            ADD_FAILURE() << "no exception for " << row.code;
        } catch (const E_RAISE& e) {
            order.push_back("exception");
            EXPECT_EQ(e.ECode(), row.code);
            EXPECT_STREQ(e.what(), row.text);
        }
        EXPECT_EQ(order, (std::vector<std::string>{"event " + std::to_string(row.code), "exception"}));
        EXPECT_EQ(EngineMessage(row.code), row.text);
    }
}

TEST(ErrorModel, CancelMapsEveryNumberAndRaisesNothing) {
    TZipCommon c;
    TErrorLog log;
    log.Bind(c);
    c.SetCancel(true);
    ASSERT_EQ(log.rows.size(), 1u); // setting Cancel reports 25443 at once
    EXPECT_EQ(log.rows[0].code, 25443);

    EXPECT_NO_THROW(c.RaiseError("f", "", "0", 25136));
    EXPECT_EQ(log.rows.back().code, 25443);
    c.RaiseErrorStr("f", "", "0", 25235);
    EXPECT_EQ(log.rows.back().code, 25443);
    // The required-property number keeps itself when only reported.
    c.RaiseErrorStr("f", "", "0", 25274);
    EXPECT_EQ(log.rows.back().code, 25274);
    EXPECT_NO_THROW(c.RaiseError("f", "", "0", 25274));
    EXPECT_EQ(log.rows.back().code, 25443);
}

TEST(ErrorModel, HandlerThatCancelsSuppressesTheException) {
    TZipCommon c;
    c.OnError = [&](TObject*, const std::string&, const std::string&, const std::string&, int) {
        *c.pCancel = true;
    };
    EXPECT_NO_THROW(c.RaiseError("f", "", "0", 25136));
    TZipCommon quiet; // no handler: still raised
    EXPECT_THROW(quiet.RaiseError("f", "", "0", 25136), E_RAISE);
}

TEST(ErrorModel, LongExtendedTextsAreCut) {
    TZipCommon c;
    TErrorLog log;
    log.Bind(c);
    c.RaiseErrorStr("f", std::string(400, 'x'), std::string(300, 'v'), 25136);
    EXPECT_EQ(log.rows[0].ext.size(), 255u);
    EXPECT_EQ(log.rows[0].vol.size(), 255u);
}

TEST(Properties, InitialValuesAndSetterRules) {
    TZipCommon c;
    EXPECT_EQ(c.ArcType(), atNA);
    EXPECT_TRUE(c.Attributes().Contains(fsArchive));
    EXPECT_FALSE(c.Attributes().Contains(fsHidden));
    EXPECT_TRUE(c.AttributesEx().Contains(fsReparsePoints));
    EXPECT_EQ(c.CompressMethod(), cmStore);
    EXPECT_EQ(c.EncryptionMethod(), emNone);
    EXPECT_EQ(c.OverwriteMode, omOverwrite);
    EXPECT_EQ(c.PasswordAttempts, 3);
    EXPECT_EQ(c.PartSize(), 65536);
    EXPECT_EQ(c.PartType(), ptNoSplit);
    EXPECT_EQ(c.StoredDirNames, sdRelative);
    EXPECT_EQ(c.maxbits(), -15);
    EXPECT_EQ(c.ArchiveDate(), 0x00210020u);
    EXPECT_EQ(c.fOffsetStart, -1);

    const struct {
        int set, get;
    } cmnt[] = {{100, 2000}, {40000, 32767}, {5000, 5000}, {2000, 2000}, {32767, 32767}};
    for (auto r : cmnt) {
        c.SetZipCmntBufSize(r.set);
        EXPECT_EQ(c.ZipCmntBufSize(), r.get) << r.set;
    }

    c.SetCompressMethod(cmXZ); // not supported by a bare component
    EXPECT_EQ(c.CompressMethod(), cmStore);
    c.CompressMethodState = TCompressMethodState{cmStore, cmDeflate, cmXZ};
    c.SetCompressMethod(cmXZ);
    EXPECT_EQ(c.CompressMethod(), cmXZ);
    c.SetCompressMethod(cmLzx);
    EXPECT_EQ(c.CompressMethod(), cmXZ);

    c.SetForceOemEncoding(true);
    EXPECT_EQ(c.UnicodeFilenames(), ufOEM);
    c.SetUnicodeFilenames(ufUTF8);
    EXPECT_EQ(c.UnicodeFilenames(), ufOEM);

    TStringList many;
    for (int i = 0; i < 150; ++i)
        many.push_back("*." + std::to_string(i));
    c.SetFileSpec(many);
    EXPECT_EQ(c.FileSpec(), many); // every mask is kept
    c.SetExcludeSpec({"*.o"});
    EXPECT_EQ(c.ExcludeSpec(), TStringList{"*.o"});
}

TEST(ArchiveFile, FolderOrMissingNameClearsIt) {
    test::TTempFolder tmp;
    TZipCommon c;
    c.SetArchiveFile(tmp.Str());
    EXPECT_EQ(c.ArchiveFile(), "");
    EXPECT_EQ(c.ArcType(), atNA);
    c.SetArchiveFile(tmp.Str() + "/missing.zip");
    EXPECT_EQ(c.ArchiveFile(), "");
}

TEST(Progress, PercentagesReachOnProgress) {
    TZipCommon c;
    std::vector<std::pair<int, int>> seen;
    c.OnProgress = [&](TObject*, std::uint8_t f, std::uint8_t a) { seen.emplace_back(f, a); };
    const struct {
        std::uint64_t archiveTotal, fileTotal, fileCurrent;
        std::int64_t toGo;
        int file, archive;
    } rows[] = {
        {1000, 0, 0, 1000, 0, 0}, // an empty file reports 0 for the file
        {1000, 400, 100, 500, 25, 50},
        {1000, 400, 400, 0, 100, 100},
        {10'000'000'000ull, 10'000'000'000ull, 5'000'000'000ull, 5'000'000'000, 49, 49},
    };
    for (const auto& r : rows) {
        c.ProgressPosUnpacked = r.toGo;
        c.doBranchProgress(r.archiveTotal, r.fileTotal, r.fileCurrent);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), std::make_pair(r.file, r.archive));
    }
    // GZip archives show the file's percentage for the archive too.
    c.fArcType = atGZip;
    c.ProgressPosUnpacked = 1000;
    c.doBranchProgress(1000, 400, 200);
    EXPECT_EQ(seen.back(), std::make_pair(50, 50));

    // GlobalProgress reports the current stream position against the entry's size.
    c.fArcType = atZip;
    c.TotalUnpackedSize = 100;
    c.UnpackedSize = 10;
    c.ProgressPosUnpacked = 0;
    c.GlobalProgress(5);
    EXPECT_EQ(seen.back(), std::make_pair(50, 100));
    const std::size_t before = seen.size();
    c.fXzInProgress = true;
    c.GlobalProgress(6);
    EXPECT_EQ(seen.size(), before);
}

TEST(Permissions, UnwritableFolderAsksTheHandler) {
    test::TTempFolder tmp;
    tmp.WriteFile("plain", "x");
    // A folder below a regular file cannot be written, even as root.
    std::string bad = tmp.Str() + "/plain/sub/";

    {
        TZipCommon c;
        TErrorLog log;
        log.Bind(c);
        std::string dir = bad;
        EXPECT_FALSE(c.CheckPermissions(dir));
        ASSERT_EQ(log.rows.size(), 1u);
        EXPECT_EQ(log.rows[0].code, 25277);
        EXPECT_EQ(log.rows[0].ext, "OnLimitedUser/Permissions");
    }
    {
        // First a missing folder (reported as 25158, asked again), then a good one.
        TZipCommon c;
        TErrorLog log;
        log.Bind(c);
        int calls = 0;
        c.OnLimitedUser = [&](TObject*, const std::string& prot, std::string& user, bool&) {
            EXPECT_EQ(prot, bad);
            user = ++calls == 1 ? tmp.Str() + "/nowhere/deeper" : tmp.Str();
        };
        std::string dir = bad;
        EXPECT_TRUE(c.CheckPermissions(dir));
        EXPECT_EQ(calls, 2);
        EXPECT_EQ(dir, tmp.Str() + "/");
        ASSERT_EQ(log.rows.size(), 1u);
        EXPECT_EQ(log.rows[0].code, 25158);
    }
    {
        TZipCommon c;
        TErrorLog log;
        log.Bind(c);
        c.OnLimitedUser = [&](TObject*, const std::string&, std::string&, bool& cancel) { cancel = true; };
        std::string dir = bad;
        EXPECT_FALSE(c.CheckPermissions(dir));
        EXPECT_EQ(log.rows.back().code, 25274);
    }
    {
        TZipCommon c;
        std::string dir = bad;
        c.CanUac = true;
        EXPECT_TRUE(c.CheckPermissions(dir));
        c.CanUac = false;
        c.WriteMethod = faMemoryStream;
        EXPECT_TRUE(c.CheckPermissions(dir));
    }
}

TEST(Rename, HandlerAnswersDecideTheName) {
    struct Row {
        std::vector<std::string> answers;
        std::string expected;
        bool marked;
    };
    const Row rows[] = {
        {{"new.txt"}, "new.txt", true},      {{"A.TXT"}, "a.txt", false}, // same name in another case
        {{"dir/"}, "a.txt", false},                                       // no file-name part
        {{"b.txt", "c.txt"}, "c.txt", true}, // b.txt exists in the list: asked again
        {{"a.txt"}, "a.txt", false},
    };
    for (const Row& row : rows) {
        TZipCommon c;
        THeaderObj list;
        list.FileList = {"a.txt", "b.txt"};
        TCompressFileInfo info;
        c.pCBFI = &info;
        std::size_t call = 0;
        c.OnRenameFile = [&](TObject*, const std::string&, std::string& n) { n = row.answers.at(call++); };
        std::string name = "a.txt";
        c.doRenameFile(name, &list);
        EXPECT_EQ(name, row.expected);
        EXPECT_EQ(info.Status == hsRename, row.marked) << row.expected;
    }
}

TEST(Begin, OnBeginDecidesAndRenames) {
    TZipCommon c;
    THeaderObj list;
    std::string name = "x.bin";
    EXPECT_FALSE(c.doOnBegin(name, 1, nullptr));
    EXPECT_TRUE(c.doOnBegin(name, 1, &list));
    // Without a target folder the name lands in the current folder.
    EXPECT_EQ(c.FileName(), _AppendDirTail(_GetCurrentDir()) + "x.bin");
    c.OnBegin = [](TObject*, const std::string&, std::int32_t n, bool& extract) { extract = n != 2; };
    EXPECT_FALSE(c.doOnBegin(name, 2, &list));
    std::string empty;
    EXPECT_FALSE(c.doOnBegin(empty, 3, &list));
}

TEST(MethodNames, PerArchiveType) {
    struct Row {
        TArcType type;
        std::uint16_t method, flag;
        std::string name;
    };
    const Row rows[] = {
        {atZip, 0, 0, "Stored"},        {atZip, 6, 0, "Imploded"},
        {atZip, 8, 2, "DFLT-X"},        {atZip, 8, 8, "DFLT-N"},
        {atZip, 9, 4, "DFLT-F"},        {atZip, 12, 0, "BZip2"},
        {atZip, 14, 0, "LZMA"},         {atZip, 95, 0, "XZ"},
        {atZip, 98, 0, "PPMd"},         {atZip, 50, 0, "Unsupported"},
        {atJar, 0, 0, "Stored"},        {atZipMV, 12, 0, "BZip2"}, // the whole ZIP family
        {atAce, 3, 0, "Good"},          {atAce, 9, 0, "Unsupported"},
        {atArc, 1, 0, "Stored"},        {atArc, 8, 0, "Pack10"},
        {atArj, 2, 0, "2nd Most"},      {atBh, 2, 0, "Deflate"},
        {atBh, 8, 2, "BZip2-X"},        {atBz2, 1, 0, "BZ'd"},
        {atCab, 3, 0, "Lzx"},           {atCab, 7, 0, "Lzx7"},
        {atGZip, 8, 0, "Deflate"},      {atGZip, 144, 0, "LzwMAGIC"},
        {atTarGz, 8, 0, "Unsupported"}, // a compressed TAR names no method of the outer file
        {atTarBz, 1, 0, "Unsupported"}, {atHA, 15, 0, "Special"},
        {atLha, '5', 0, "Frozen-5"},    {atLzh, '0', 0, "Stored"},
        {atLha, 'd', 0, "<Dir>"},       {atPak, 10, 0, "Crushed"},
        {atRar, '3', 0, "Normal"},      {atTar, 0, 0, "Tarred"},
        {atZoo, 2, 0, "Greatest"},      {atUnknown, 0, 0, "Unsupported"},
    };
    for (const Row& r : rows) {
        TZipCommon c;
        c.fArcType = r.type;
        EXPECT_EQ(c.GetCompressMethodStr(r.method, r.flag), r.name) << int(r.type) << "/" << r.method;
    }
    TZipCommon c;
    c.fArcType = atZip;
    c.AesHeader.CompressType = 8;
    EXPECT_EQ(c.GetCompressMethodStr(99, 2), "DFLT-X");
    EXPECT_EQ(c.GetCompressMethodStr(99, 8), "DFLT-N");
    c.CentralZipHeader.ExternalAttr = 0x10;
    EXPECT_EQ(c.GetCompressMethodStr(50, 0), "<Dir>");
    c.fArcType = atGZip;
    c.GZipHeader.SignAtr = 0xA01F; // bytes 0x1F 0xA0
    EXPECT_EQ(c.GetCompressMethodStr(3, 0), "LzhMAGIC");
    c.fArcType = atTar;
    c.TarFileName = "folder/";
    EXPECT_EQ(c.GetCompressMethodStr(5, 0), "<Dir>");
    EXPECT_EQ(c.ArcTypeName(), "TAR       ");
}

TEST(Extensions, PositionInTheTable) {
    EXPECT_EQ(TZipCommon::IsArchiveExt(".zip"), 27);
    EXPECT_EQ(TZipCommon::IsArchiveExt(".ACE"), 1);
    EXPECT_EQ(TZipCommon::IsArchiveExt(".7z"), -1);
    EXPECT_EQ(TZipCommon::IsArchiveExt(""), -1);
}

TEST(Timer, StartStopSuspendResume) {
    TZipTimer t;
    t.Stop(); // not running: nothing happens
    EXPECT_EQ(t.ElapsedTime, 0);
    t.Start();
    EXPECT_NE(t.t1, 0u);
    t.Suspend();
    t.Resume();
    t.Stop();
    EXPECT_EQ(t.t1, 0u);
    EXPECT_GE(t.ElapsedTime, 0);
}

TEST(TempDir, MissingFolderFallsBackToSystemTemp) {
    TZipCommon c;
    c.SetTempDir("/no/such/folder");
    EXPECT_FALSE(c.TempDir().empty());
    EXPECT_EQ(c.TempDir().back(), '/');
    test::TTempFolder tmp;
    c.SetTempDir(tmp.Str());
    EXPECT_EQ(c.TempDir(), tmp.Str() + "/");
}

} // namespace
} // namespace kv
