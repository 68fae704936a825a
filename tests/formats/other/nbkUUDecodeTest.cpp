// The text decoder against files of uuencode and uuencode -m (sharutils), uuenview (uudeview)
// and mpack, against files split into numbered parts, and against hand-made edge cases.
#include "formats/other/nbkUUDecode.h"

#include "engine/nbkStreams.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace kv {
namespace {

namespace fs = std::filesystem;

// What one decoder run left behind. Decode fills it through the decoder's callbacks, so codes and
// events stand in the order they were raised, repeats included.
struct TRun {
    std::int32_t count = 0;
    std::vector<int> errors;
    std::vector<std::string> events; // "begin x" / "end x"
    bool Has(int code) const { return std::find(errors.begin(), errors.end(), code) != errors.end(); }
};

// Runs one file through a fresh decoder and gathers the outcome. The handlers hold references to
// the local result, which works because the decoder lives and dies inside this call.
TRun Decode(const fs::path& input, const fs::path& outDir,
            const std::function<void(TUUDecode&)>& setup = {}) {
    TRun r;
    TUUDecode d;
    d.OnError = [&](TObject*, const std::string&, const std::string&, const std::string&, std::int32_t code) {
        r.errors.push_back(code);
    };
    // The reported name is cut to its last component, so a test can compare events without knowing
    // the temporary output folder.
    d.OnBegin = [&](TObject*, const std::string& name, std::int32_t, bool&) {
        r.events.push_back("begin " + fs::path(name).filename().string());
    };
    d.OnEnd = [&](TObject*, const std::string& name, bool) {
        r.events.push_back("end " + fs::path(name).filename().string());
    };
    d.SetArchiveFile(input.string());
    d.SetArcType(atUUE);
    // The folder is made up front because tests that expect no output still count the files in it.
    fs::create_directories(outDir);
    d.SetExtractDir(outDir.string());
    // The hook runs after the defaults are in place, so it can replace a handler or a setting. The
    // default argument is an empty std::function, and calling that would throw, hence the test.
    if (setup) setup(d);
    r.count = d.Extract();
    return r;
}

// A fixed seed gives the same bytes on each run, since the mt19937 sequence is set by the
// standard. A failure can therefore be repeated exactly.
std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng() & 0xFF);
    return s;
}

// Runs an encoder with dir as its working folder, so the arguments can be bare file names, and
// returns what it printed. A failing tool is recorded with EXPECT rather than ASSERT, as ASSERT
// cannot be used in a function that returns a value.
std::string Tool(const std::vector<std::string>& argv, const fs::path& dir) {
    std::string out;
    EXPECT_EQ(test::RunTool(argv, &out, dir), 0) << argv[0];
    return out;
}

// Files the encoders of the system produce decode to exactly their input.
TEST(TUUDecode, PeerEncodersDecodeByteExact) {
    test::TTempFolder tmp;
    const std::string data = RandomBytes(5000, 1);
    tmp.WriteFile("data.bin", data);
    tmp.WriteFile("text", "a message\n");
    struct TCase {
        const char* label;
        std::vector<std::string> argv;
    };
    // The encoders take the input as an argument and print the result. The last case goes through
    // sh because the message text has to be redirected to standard input.
    const std::vector<TCase> cases = {
        {"uuencode", {"uuencode", "data.bin", "data.bin"}},
        {"uuencode -m", {"uuencode", "-m", "data.bin", "data.bin"}},
        {"uuenview -x", {"uuenview", "-x", "data.bin"}},
        {"uuenview -u", {"uuenview", "-u", "data.bin"}},
        {"uuenview -b -a", {"sh", "-c", "uuenview -b -a data.bin < text"}},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path in = tmp.WriteFile("in" + std::to_string(n) + ".txt", Tool(c.argv, tmp.Path()));
        // The number goes up here, after the input name has used it, so inN.txt belongs to outN. A
        // new folder per case is what makes the count of one file below meaningful.
        const fs::path out = tmp.Path() / ("out" + std::to_string(n++));
        const TRun r = Decode(in, out);
        EXPECT_TRUE(r.errors.empty());
        EXPECT_EQ(r.count, 1);
        EXPECT_EQ(test::ReadWholeFile(out / "data.bin"), data);
        EXPECT_EQ(test::FilesIn(out), 1u);
    }
}

// Files shorter than one full line have no line starting with the full-line count: the
// alphabet is told by the first line's count and length.
TEST(TUUDecode, FilesShorterThanAFullLineDecode) {
    test::TTempFolder tmp;
    const std::vector<std::vector<std::string>> encoders = {
        {"uuencode", "d", "d"}, {"uuenview", "-u", "d"}, {"uuenview", "-x", "d"}};
    int n = 0;
    // A full line carries 45 bytes, so 44, 45 and 46 sit around that edge: 46 gives one full line
    // and then a line of a single byte. The size doubles as the seed.
    for (const std::size_t size : {1u, 2u, 16u, 33u, 44u, 45u, 46u}) {
        const std::string data = RandomBytes(size, static_cast<unsigned>(size));
        tmp.WriteFile("d", data);
        for (const auto& argv : encoders) {
            SCOPED_TRACE(argv[1] + " " + std::to_string(size));
            const fs::path in = tmp.WriteFile("s" + std::to_string(n) + ".uue", Tool(argv, tmp.Path()));
            const fs::path out = tmp.Path() / ("so" + std::to_string(n++));
            const TRun r = Decode(in, out);
            // The message shows the first code, or 0 when there is none, because indexing an empty
            // vector would be undefined.
            EXPECT_TRUE(r.errors.empty()) << (r.errors.empty() ? 0 : r.errors[0]);
            EXPECT_EQ(test::ReadWholeFile(out / "d"), data);
        }
    }
}

// Two Base64 attachments: one file each, and the second one's events inside the first one's.
TEST(TUUDecode, TwoAttachmentsNestTheirEvents) {
    test::TTempFolder tmp;
    // The second file is kept at 40 bytes, so its Base64 data is a single short line, while the
    // first one runs over many lines.
    const std::string a = RandomBytes(3000, 2), b = RandomBytes(40, 3);
    tmp.WriteFile("a", a);
    tmp.WriteFile("b", b);
    tmp.WriteFile("text", "hello\n");
    std::string msg;
    ASSERT_EQ(test::RunTool({"sh", "-c", "uuenview -b -a a b < text"}, &msg, tmp.Path()), 0);
    // Makes sure the encoder marked the second file as an attachment by name. Without that header
    // the event order checked below would say nothing about nesting.
    ASSERT_NE(msg.find("Content-Disposition: attachment; filename=\"b\""), std::string::npos);
    const fs::path in = tmp.WriteFile("msg.txt", msg);
    const TRun r = Decode(in, tmp.Path() / "out");
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(test::ReadWholeFile(tmp.Path() / "out" / "a"), a);
    EXPECT_EQ(test::ReadWholeFile(tmp.Path() / "out" / "b"), b);
    EXPECT_EQ(test::FilesIn(tmp.Path() / "out"), 2u);
    const std::vector<std::string> want = {"begin a", "begin b", "end b", "end a"};
    EXPECT_EQ(r.events, want);
}

// An "inline" attachment (mpack) is not taken for one.
TEST(TUUDecode, InlineDispositionIsNotAnAttachment) {
    test::TTempFolder tmp;
    tmp.WriteFile("a", RandomBytes(500, 4));
    // mpack writes the message to msg.txt itself through -o, so the text returned by Tool is not
    // needed.
    Tool({"mpack", "-s", "x", "-o", "msg.txt", "a"}, tmp.Path());
    const TRun r = Decode(tmp.Path() / "msg.txt", tmp.Path() / "out");
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(test::FilesIn(tmp.Path() / "out"), 0u);
}

// A uuencoded file split into data.uue, data.uu2, data.uu3.
struct TSplit {
    // The folder comes first and the data has its initializer, so both are ready when the
    // constructor body writes data.bin.
    test::TTempFolder tmp;
    std::string data = RandomBytes(20000, 5);
    std::vector<std::string> parts;

    // Lines per part; Rewrite may change the parts before they are written.
    explicit TSplit(int linesPerPart, const std::function<void(std::vector<std::string>&)>& rewrite = {}) {
        tmp.WriteFile("data.bin", data);
        const std::string enc = Tool({"uuencode", "data.bin", "data.bin"}, tmp.Path());
        std::string cur;
        int lines = 0;
        // Cuts the text after each newline and keeps the newline, so the parts joined in order
        // give back the encoder's output. A last line without a newline is taken up to the end of
        // the text.
        for (std::size_t at = 0; at < enc.size();) {
            const std::size_t nl = enc.find('\n', at);
            const std::size_t end = nl == std::string::npos ? enc.size() : nl + 1;
            cur += enc.substr(at, end - at);
            at = end;
            if (++lines == linesPerPart) {
                parts.push_back(cur);
                cur.clear();
                lines = 0;
            }
        }
        // The last part is usually shorter than the rest. Nothing is added when the line count
        // divides evenly, which avoids an empty part file.
        if (!cur.empty()) parts.push_back(cur);
        if (rewrite) rewrite(parts);
        const char* names[] = {"data.uue", "data.uu2", "data.uu3", "data.uu4", "data.uu5", "data.uu6"};
        // The size is read after the rewrite, so parts it dropped are not written. The name table
        // has six entries, and parts beyond the sixth get no file.
        for (std::size_t i = 0; i < parts.size() && i < 6; ++i)
            tmp.WriteFile(names[i], parts[i]);
    }
};

TEST(TUUDecode, NumberedPartsDecodeWhole) {
    // The further parts repeat a begin line, as split-and-post tools do.
    TSplit s(170, [](std::vector<std::string>& p) {
        // Starts at 1 because the first part already opens with the begin line of the encoder.
        for (std::size_t i = 1; i < p.size(); ++i)
            p[i] = "begin 644 data.bin\n" + p[i];
    });
    // 20000 bytes make 445 data lines; with the begin line, the zero-length line and the end line
    // that is 448. Cut at 170 lines, this gives parts of 170, 170 and 108.
    ASSERT_EQ(s.parts.size(), 3u);
    const TRun r = Decode(s.tmp.Path() / "data.uue", s.tmp.Path() / "out");
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(test::ReadWholeFile(s.tmp.Path() / "out" / "data.bin"), s.data);
}

// Without repeated begin lines the second part starts straight with data. The code is a report and
// not a stop: the output must still match in full.
TEST(TUUDecode, PartOpeningWithAFullLineIsReportedAndDecoded) {
    TSplit s(170);
    const TRun r = Decode(s.tmp.Path() / "data.uue", s.tmp.Path() / "out");
    // The plain split parts open with full lines ('M').
    EXPECT_TRUE(r.Has(25241));
    EXPECT_EQ(test::ReadWholeFile(s.tmp.Path() / "out" / "data.bin"), s.data);
}

TEST(TUUDecode, MissingPartEndsWithoutEndLine) {
    TSplit s(170, [](std::vector<std::string>& p) { p.resize(2); });
    const TRun r = Decode(s.tmp.Path() / "data.uue", s.tmp.Path() / "out");
    // No third part: the data written so far stays, no report of a missing end line.
    EXPECT_FALSE(r.Has(25178));
    // The first part spends one of its 170 lines on the begin line, so 169 + 170 = 339 full lines
    // remain, or 15255 bytes.
    EXPECT_EQ(test::ReadWholeFile(s.tmp.Path() / "out" / "data.bin").size(), 45u * (170 + 169));
}

// Mode "999": every part with its own begin line becomes its own file.
TEST(TUUDecode, PerPartModeWritesAFilePerPart) {
    test::TTempFolder tmp;
    // 90 bytes are exactly two full lines, so the first part still holds all its data once its
    // closing lines are cut off. The 100 bytes of the second end in a short line.
    const std::string a = RandomBytes(90, 6), b = RandomBytes(100, 7);
    tmp.WriteFile("a", a);
    tmp.WriteFile("b", b);
    std::string pa = Tool({"uuencode", "a", "one"}, tmp.Path());
    std::string pb = Tool({"uuencode", "b", "two"}, tmp.Path());
    // The search must succeed: replace throws std::out_of_range when given npos. Only the first
    // part gets the special mode, the second keeps its own.
    pa.replace(pa.find("begin 644"), 9, "begin 999");
    pa.erase(pa.find("`\nend\n")); // the first part runs out
    tmp.WriteFile("set.uue", pa);
    tmp.WriteFile("set.uu2", pb);
    const TRun r = Decode(tmp.Path() / "set.uue", tmp.Path() / "out");
    EXPECT_EQ(test::ReadWholeFile(tmp.Path() / "out" / "one"), a);
    EXPECT_EQ(test::ReadWholeFile(tmp.Path() / "out" / "two"), b);
}

// In that mode a part without its own begin line would be named after the part file: when
// that is the part being read, it is refused and the part stays.
TEST(TUUDecode, PerPartOutputNeverReplacesAnInputPart) {
    test::TTempFolder tmp;
    const std::string a = RandomBytes(90, 8);
    tmp.WriteFile("a", a);
    std::string pa = Tool({"uuencode", "a", "one"}, tmp.Path());
    pa.replace(pa.find("begin 644"), 9, "begin 999");
    // The closing lines are saved before they are erased, because they become the body of the
    // second part.
    const std::string tail = pa.substr(pa.find("`\nend\n"));
    pa.erase(pa.find("`\nend\n"));
    tmp.WriteFile("set.uue", pa);
    // The leading blank line makes the part open with neither a begin line nor data.
    const std::string part2 = "\n" + tail;
    tmp.WriteFile("set.uu2", part2);
    // The output goes to the folder that holds the parts, since only there can an output name meet
    // an input file.
    const TRun r = Decode(tmp.Path() / "set.uue", tmp.Path());
    EXPECT_TRUE(r.Has(25235));
    EXPECT_EQ(test::ReadWholeFile(tmp.Path() / "set.uu2"), part2);
    EXPECT_EQ(test::ReadWholeFile(tmp.Path() / "one"), a);
}

// Hand-made files: header forms, names, end lines and stray lines.
TEST(TUUDecode, HeaderAndLineEdgeCases) {
    // "hello" in UU is "%:&5L;&\\" with count '%'; most cases carry one 'M' line of 45 zero
    // bytes first.
    const std::string zeros = "M" + std::string(60, '`') + "\n";
    struct TCase {
        const char* label;
        std::string text;
        std::string name; // empty: nothing written
        std::string data;
        // Code the run must report. With 0 the loop does not look at the codes.
        int report = 0;
    };
    // What the zero line decodes to: 'M' is 77 - 32 = 45 bytes, and 60 characters are 15 groups of
    // 3 bytes, each '`' standing for six zero bits.
    const std::string z45(45, '\0');
    // Worked counts: '%' is 37 - 32 = 5 bytes, which need 40 bits and so 7 characters; the case
    // with 14 characters after it therefore fits no length. In the xx alphabet 'h' is 45 and '+'
    // is 0. The custom table is two rows of 32 characters, where 'D' is 3 and \"AAAA\" gives three
    // zero bytes. In Base64 \"endA\" is the valid group 7A 77 40, so it must be taken as data and
    // not as an end line.
    const std::vector<TCase> cases = {
        {"plain", "begin 644 x.bin\n" + zeros + "`\nend\n", "x.bin", z45},
        {"climbing name", "begin 644 ../x\n" + zeros + "`\nend\n", "x", z45},
        {"absolute name", "begin 644 /etc/x\n" + zeros + "`\nend\n", "x", z45},
        {"two words, no extension", "begin 644 my file\n" + zeros + "end\n", "my", z45},
        {"two words with extension", "begin 644 my file.txt\n" + zeros + "end\n", "my file.txt", z45},
        {"END in capitals", "begin 644 x\n" + zeros + "END\n", "x", z45},
        {"space is zero", "begin 644 x\nM" + std::string(60, ' ') + "\nend\n", "x", z45},
        {"blank and stray lines skipped", "begin 644 x\n" + zeros + "\n~~~~\n" + zeros + "end\n", "x",
         z45 + z45},
        {"CR LF lines", "begin 644 x\r\n" + zeros.substr(0, 61) + "\r\n`\r\nend\r\n", "x", z45},
        {"header after other lines", "From: someone\nSubject: x\n\nbegin 644 x\n" + zeros + "end\n", "x",
         z45},
        {"a short first line chooses by its length", "begin 644 x\n%:&5L;&\\\n`\nend\n", "x", "hello"},
        {"first data character chooses no alphabet", "begin 644 x\n~:&5L;&\\\nend\n", "", "", 25326},
        {"a count that fits no line length", "begin 644 x\n%:&5L;&\\:&5L;&\\\nend\n", "", "", 25326},
        {"no header", "just text\n" + zeros + "end\n", "", ""},
        {"xx alphabet", "begin 644 x\nh" + std::string(60, '+') + "\nend\n", "x", z45},
        {"custom table",
         "table\n" + std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef") + "\n" +
             std::string("ghijklmnopqrstuvwxyz0123456789+/") + "\nbegin 644 x\nDAAAA\nend\n",
         "x", std::string(3, '\0')},
        {"begin-base64", "begin-base64 644 x\nAAECAw==\n====\n", "x", std::string("\0\1\2\3", 4)},
        {"begin-base64 data begins like an end word", "begin-base64 644 x\nendA\n====\n", "x",
         std::string("\x7a\x77\x40", 3)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.label);
        test::TTempFolder tmp;
        const fs::path in = tmp.WriteFile("in.uue", c.text);
        const TRun r = Decode(in, tmp.Path() / "out");
        if (c.report) {
            EXPECT_TRUE(r.Has(c.report));
        }
        if (c.name.empty()) {
            EXPECT_EQ(test::FilesIn(tmp.Path() / "out"), 0u);
        } else {
            EXPECT_EQ(test::ReadWholeFile(tmp.Path() / "out" / c.name), c.data);
            EXPECT_EQ(test::FilesIn(tmp.Path() / "out"), 1u);
        }
        // The whole folder may hold just the input and what landed in out. This catches a name
        // such as ../x that was written beside the output folder instead of into it.
        EXPECT_EQ(test::FilesIn(tmp.Path()), 1 + test::FilesIn(tmp.Path() / "out"));
    }
}

// Calls the group decoder directly. Four characters give three bytes, less one for each '=', and
// the returned length says how much of the buffer counts.
TEST(TUUDecode, Base64Groups) {
    struct TCase {
        std::string in;
        std::string out;
    };
    const std::vector<TCase> cases = {
        {"QQ==", "A"},          {"QUI=", "AB"}, {"QUJD", "ABC"},
        {"QUJDRA==\r", "ABCD"}, {"QUJ", ""}, // a partial group is ignored
    };
    for (const TCase& c : cases) {
        std::uint8_t out[16] = {};
        const std::int32_t n = TUUDecode::DecodeBase64(reinterpret_cast<const std::uint8_t*>(c.in.data()),
                                                       out, static_cast<std::int32_t>(c.in.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n)), c.out) << c.in;
    }
    // A line of 76 characters and a CR holds 19 groups.
    const std::string line = std::string(76, 'A') + "\r";
    std::uint8_t out[64] = {};
    // 77 / 4 leaves 19 whole groups, so 19 * 3 = 57 bytes; the CR is a leftover that must not add
    // any.
    EXPECT_EQ(TUUDecode::DecodeBase64(reinterpret_cast<const std::uint8_t*>(line.data()), out, 77), 57);
}

// A Base64 attachment whose data is one long line decodes whole.
TEST(TUUDecode, LongBase64LineDecodesWhole) {
    test::TTempFolder tmp;
    const std::string data = RandomBytes(1000, 9);
    tmp.WriteFile("d", data);
    std::string enc = Tool({"uuencode", "-m", "d", "d"}, tmp.Path());
    std::string joined;
    const std::size_t first = enc.find('\n') + 1;
    // Searching from the back finds the closing line. The data itself ends in \"==\" here, but a
    // newline parts it from the four signs of the trailer.
    const std::size_t last = enc.rfind("====");
    for (std::size_t i = first; i < last; ++i)
        if (enc[i] != '\n') joined += enc[i];
    // Header and trailer stay as they were, while the 1000 bytes become one line of 334 groups,
    // 1336 characters.
    const fs::path in = tmp.WriteFile("in.uue", enc.substr(0, first) + joined + "\n====\n");
    Decode(in, tmp.Path() / "out");
    EXPECT_EQ(test::ReadWholeFile(tmp.Path() / "out" / "d"), data);
}

// Here the caller names the method, and the decoder works on two open streams instead of files and
// folders.
TEST(TUUDecode, StreamToStream) {
    test::TTempFolder tmp;
    const std::string data = RandomBytes(2000, 10);
    tmp.WriteFile("d", data);
    struct TCase {
        std::vector<std::string> argv;
        TDecodeMethod method;
    };
    const std::vector<TCase> cases = {
        {{"uuencode", "d", "d"}, uudecode},
        {{"uuenview", "-x", "d"}, xxdecode},
        {{"uuenview", "-b", "d"}, B64Decode},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.argv[0] + " " + c.argv[1]);
        const fs::path in = tmp.WriteFile("in.txt", Tool(c.argv, tmp.Path()));
        TFileStream32 src(in.string(), fmOpenRead);
        TFileStream32 dst((tmp.Path() / "out").string(), fmCreate);
        TUUDecode d;
        d.DecodeStreamToStream(&src, &dst, c.method);
        // After a successful decode the output stands at its start again, ready to be read.
        EXPECT_EQ(dst.Position(), 0);
        // The file is read while dst is still open, so the decoded bytes must have reached it by
        // then.
        EXPECT_EQ(test::ReadWholeFile(tmp.Path() / "out"), data);
    }
    // No full line in the first 148 lines: nothing is written, the output stays where it was.
    std::string lines;
    // 200 short lines put the one full line at position 201, well past the part that is searched
    // for a start.
    for (int i = 0; i < 200; ++i)
        lines += "short line\n";
    const fs::path in = tmp.WriteFile("none.txt", lines + "M" + std::string(60, '`') + "\n");
    TFileStream32 src(in.string(), fmOpenRead);
    TFileStream32 dst((tmp.Path() / "none.out").string(), fmCreate);
    // Two bytes written beforehand move the position off 0, so the checks below can tell an
    // untouched stream from one that was rewound or cleared.
    dst.WriteBuffer("xy", 2);
    TUUDecode d;
    d.DecodeStreamToStream(&src, &dst, uudecode);
    EXPECT_EQ(dst.Position(), 2);
    EXPECT_EQ(dst.GetSize(), 2);
}

// A start number above 10 is lowered to 10, as 25 is here, while 4 is kept as given.
TEST(TUUDecode, VolumeStartNumIsCapped) {
    TUUDecode d;
    d.SetVolumeStartNum(25);
    EXPECT_EQ(d.VolumeStartNum(), 10);
    d.SetVolumeStartNum(4);
    EXPECT_EQ(d.VolumeStartNum(), 4);
}

} // namespace
} // namespace kv
