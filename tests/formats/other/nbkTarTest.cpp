// The TAR writer through the writer pipeline, checked by GNU tar and bsdtar, and its header
// reader on archives GNU tar made.
#include "formats/other/nbkTar.h"

#include "engine/nbkBaseUtils.h"
#include "engine/nbkStreams.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace kv {
namespace {

namespace fs = std::filesystem;

struct TTarRun {
    test::TTempFolder root;
    fs::path src = root.Path() / "src";
    fs::path arc = root.Path() / "out" / "a.tar";
    TTar w;
    std::vector<int> codes;

    TTarRun() {
        fs::create_directories(src);
        fs::create_directories(arc.parent_path());
        fs::create_directories(root.Path() / "tmp");
        w.OnError = [this](TObject*, const std::string&, const std::string&, const std::string&,
                           std::int32_t c) { codes.push_back(c); };
        w.OnReplaceFile = [](TObject*, const std::string&, const std::string&, TDateTime, TDateTime,
                             std::int64_t, std::int64_t, std::uint32_t, std::uint32_t,
                             bool& replace) { replace = true; };
        w.SetTempDir((root.Path() / "tmp").string());
        w.StoredDirNames = sdRelative;
        w.StoreEmptySubDirs = true;
    }
    fs::path Src(const std::string& rel, const std::string& content) {
        fs::path p = src / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        const struct timeval tv[2] = {{1700000000, 0}, {1700000000, 0}};
        utimes(p.c_str(), tv);
        return p;
    }
    std::int32_t Run(TSwitch sw, const std::vector<std::string>& spec) {
        codes.clear();
        w.Switch = sw;
        w.SetArchiveFile(arc.string());
        w.SetFileSpec(spec);
        return w.Compress();
    }
    std::int32_t AddAll() { return Run(swAdd, {(src / "*").string()}); }
    // Name -> size from "tar tvf" of the given tool; also fails the test when it fails.
    std::string List(const std::string& tool) const {
        std::string out;
        EXPECT_EQ(test::RunTool({tool, "tvf", arc.string()}, &out), 0) << tool << "\n" << out;
        return out;
    }
    std::vector<std::string> Names() const {
        std::string out;
        EXPECT_EQ(test::RunTool({"tar", "tf", arc.string()}, &out), 0) << out;
        std::vector<std::string> names;
        for (std::size_t at = 0; at < out.size();) {
            const std::size_t nl = out.find('\n', at);
            names.push_back(out.substr(at, nl - at));
            at = nl == std::string::npos ? out.size() : nl + 1;
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Every regular file below Root with its content.
std::map<std::string, std::string> Tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        out[rel] = e.is_regular_file() ? test::ReadWholeFile(e.path()) : std::string("<dir>");
    }
    return out;
}

TEST(TTar, NamesFoldersAndEmptyFilesExtractIdentically) {
    TTarRun r;
    const std::string n100(100, 'a'), n101(101, 'b');
    const std::string d200(200, 'd'), e200(200, 'e');
    r.Src(n100, "exactly one hundred");
    r.Src(n101, "one more");
    r.Src(d200 + "/" + e200 + "/" + std::string(198, 'f'), "six hundred"); // 600 bytes in all
    r.Src("empty.dat", "");
    r.Src("big.bin", std::string(70000, 'x'));
    fs::create_directories(r.src / "emptydir");
    ASSERT_GT(r.AddAll(), 0);
    EXPECT_TRUE(r.codes.empty());
    r.List("tar");
    r.List("bsdtar");
    const fs::path out = r.root.Path() / "x";
    fs::create_directories(out);
    ASSERT_EQ(test::RunTool({"tar", "xf", r.arc.string(), "-C", out.string()}), 0);
    EXPECT_EQ(Tree(out), Tree(r.src));

    // The layout: 100 bytes fit the name field, 101 need a long-name entry.
    const std::string bytes = test::ReadWholeFile(r.arc);
    const auto longLinks = [&]() {
        std::size_t n = 0;
        for (std::size_t at = 0; at + 512 <= bytes.size(); at += 512)
            if (bytes.compare(at, 13, "././@LongLink") == 0) ++n;
        return n;
    }();
    // The 101-byte name, the 600-byte name and its two folders (201 and 402 bytes).
    EXPECT_EQ(longLinks, 4u);
    EXPECT_EQ(bytes.size() % 10240, 0u);
    EXPECT_EQ(bytes.find_last_not_of('\0') / 512 * 512 + 512 + 1024 <= bytes.size(), true);
}

TEST(TTar, FolderAndModeFields) {
    TTarRun r;
    const fs::path f = r.Src("open.sh", "#!/bin/sh\n");
    chmod(f.c_str(), 04777);
    fs::create_directories(r.src / "dir");
    chmod((r.src / "dir").c_str(), 0777);
    r.Src("dir/in.txt", "x");
    ASSERT_GT(r.AddAll(), 0);
    // The modes go in whole, the setuid bit too (readers decide what they restore).
    const std::string list = r.List("tar");
    EXPECT_NE(list.find("-rwsrwxrwx"), std::string::npos) << list;
    EXPECT_NE(list.find("drwxrwxrwx"), std::string::npos) << list;
    std::map<std::string, TTarHeader> heads;
    const std::string bytes = test::ReadWholeFile(r.arc);
    for (std::size_t at = 0; at + 512 <= bytes.size(); at += 512) {
        TTarHeader h{};
        std::memcpy(h.data(), bytes.data() + at, 512);
        if (h[0] && ValidateTarHeader(h.data())) heads[TarName(h)] = h;
    }
    ASSERT_TRUE(heads.count("dir/"));
    const TTarHeader& d = heads["dir/"];
    EXPECT_EQ(d[tar::kLinkFlag], '5');
    EXPECT_EQ(TarSize(d), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.data() + tar::kMode)), "0040777");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.data() + tar::kMagic), 8),
              std::string("ustar  \0", 8));
}

TEST(TTar, OwnerNamesAreCutTo32Bytes) {
    TTarRun r;
    r.Src("a", "a");
    r.w.UnixUName = std::string(40, 'u');
    r.w.UnixGName = "staff";
    ASSERT_EQ(r.AddAll(), 1);
    const std::string list = r.List("tar");
    EXPECT_NE(list.find(std::string(32, 'u') + "/staff"), std::string::npos) << list;
    EXPECT_EQ(list.find(std::string(33, 'u')), std::string::npos) << list;
}

// Data ending on a record boundary still gets its two end blocks.
TEST(TTar, EndBlocksAndRecordPadding) {
    struct TCase {
        std::size_t size;
        std::size_t archive;
    };
    const std::vector<TCase> cases = {
        {8704, 10240}, // header + data + two end blocks fill one record
        {9728, 20480}, // header + data fill a record: the end blocks start the next
        {1, 10240},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.size);
        TTarRun r;
        r.Src("f", std::string(c.size, 'z'));
        ASSERT_EQ(r.AddAll(), 1);
        const std::string bytes = test::ReadWholeFile(r.arc);
        EXPECT_EQ(bytes.size(), c.archive);
        EXPECT_EQ(bytes.substr(512 + (c.size + 511) / 512 * 512, 1024), std::string(1024, '\0'));
        r.List("tar");
        r.List("bsdtar");
    }
}

TEST(TTar, PipelineUpdateDeleteAndRename) {
    TTarRun r;
    r.Src("a.txt", "alpha");
    r.Src("b.txt", "bravo");
    ASSERT_EQ(r.AddAll(), 2);
    // Update: a new file joins the kept entries.
    r.Src("c.txt", "charlie");
    EXPECT_EQ(r.AddAll(), 1);
    EXPECT_EQ(r.Names(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
    // Delete.
    EXPECT_EQ(r.Run(swDelete, {"b.txt"}), 1);
    EXPECT_EQ(r.Names(), (std::vector<std::string>{"a.txt", "c.txt"}));
    fs::remove(r.src / "b.txt");
    // Rename: the old entry is kept under a new, long name when the new file does not replace it.
    r.Src("a.txt", "alpha two");
    const struct timeval tv[2] = {{1700000500, 0}, {1700000500, 0}};
    utimes((r.src / "a.txt").c_str(), tv);
    r.w.OnReplaceFile = nullptr;
    const std::string longName = std::string(150, 'o') + ".txt";
    r.w.OnRenameDupeFile = [&](TObject*, const std::string&, std::string& newName, bool&) {
        newName = longName;
    };
    EXPECT_EQ(r.AddAll(), 1);
    EXPECT_EQ(r.Names(), (std::vector<std::string>{"a.txt", "c.txt", longName}));
    const fs::path out = r.root.Path() / "x";
    fs::create_directories(out);
    ASSERT_EQ(test::RunTool({"tar", "xf", r.arc.string(), "-C", out.string()}), 0);
    EXPECT_EQ(test::ReadWholeFile(out / longName), "alpha");
    EXPECT_EQ(test::ReadWholeFile(out / "a.txt"), "alpha two");
    const std::string bytes = test::ReadWholeFile(r.arc);
    EXPECT_EQ(bytes.size() % 10240, 0u);
}

// The reader on a GNU tar archive with long names, and on damaged headers.
TEST(TTar, ReaderTakesLongNamesWholeAndStopsAtBadHeaders) {
    test::TTempFolder tmp;
    const std::string deep =
        std::string(200, 'p') + "/" + std::string(200, 'q') + "/" + std::string(250, 'r');
    tmp.WriteFile("t/" + deep, "deep");
    tmp.WriteFile("t/short", "s");
    const fs::path arc = tmp.Path() / "g.tar";
    ASSERT_EQ(test::RunTool({"tar", "--format=gnu", "-cf", arc.string(), "-C", (tmp.Path() / "t").string(),
                             std::string(200, 'p'), "short"}),
              0);
    auto names = [&](const fs::path& p) {
        TTar t;
        TFileStream32 in(p.string(), fmOpenRead);
        TCompressHeaderObj h;
        t.ArcToList(&in, &h);
        return h.FileList;
    };
    const auto all = names(arc);
    EXPECT_NE(std::find(all.begin(), all.end(), deep), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), "short"), all.end());

    // A checksum that does not match ends the list there.
    std::string bytes = test::ReadWholeFile(arc);
    std::size_t shortAt = 0;
    for (std::size_t at = 0; at + 512 <= bytes.size(); at += 512)
        if (bytes.compare(at, 5, "short") == 0 && bytes[at + 5] == '\0') shortAt = at;
    ASSERT_GT(shortAt, 0u);
    bytes[shortAt + 110] ^= 1;
    const fs::path bad = tmp.WriteFile("bad.tar", bytes);
    const auto some = names(bad);
    EXPECT_EQ(std::find(some.begin(), some.end(), "short"), some.end());
    EXPECT_FALSE(some.empty());

    // A long-name entry claiming more than the archive holds, or a truncated entry.
    const std::vector<std::size_t> cuts = {600, 1024 + 100};
    for (std::size_t cut : cuts) {
        const fs::path t = tmp.WriteFile("cut.tar", bytes.substr(0, cut));
        EXPECT_TRUE(names(t).empty()) << cut;
    }
}

} // namespace
} // namespace kv
