// The preview viewer on its own: extension lists, text decoding, the RTF reader, the hex
// dump, the read limit of the text modes, images and their zoom, web documents that must not
// reach outside their folder, and the media and PDF panes loaded only when first shown.
#include "app/windows/ViewerUnit.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QPlainTextEdit>
#include <filesystem>
#include <fstream>

#include "app/windows/RtfText.h"
#include "tests/app/AppTestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

TEST(ViewerUnitTest, ExtensionListMatch) {
    const struct {
        const char* name;
        const char* list;
        bool match;
    } cases[] = {
        {"a.txt", "c,txt,nfo", true},     {"dir/A.TXT", "c,txt", true},
        {"a.txt.gz", "txt", false},       {"a.c", "cpp,c", true},
        {"a.cp", "cpp,c", false},         {"txt", "txt", false},
        {"dir.txt/readme", "txt", false}, {"a.", "txt", false},
        {"a.dvr-ms", "flv,dvr-ms", true}, {"a.txt", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SExtMatch(c.name, c.list), c.match) << c.name << " in " << c.list;
}

TEST(ViewerUnitTest, TextDecoding) {
    const struct {
        QByteArray bytes;
        QString text;
    } cases[] = {
        {"plain", "plain"},
        {"\xEF\xBB\xBFmit \xC3\xA4", QString::fromUtf8("mit \xC3\xA4")},
        {"\xC3\xA4rger", QString::fromUtf8("\xC3\xA4rger")},
        {QByteArray("\xFF\xFEh\0i\0", 6), "hi"},
        {QByteArray("\xFE\xFF\0h\0i", 6), "hi"},
        {QByteArray("\xFF\xFEh\0i\0!", 7), "hi"},      // an odd last byte is dropped
        {"caf\xE9", QString::fromUtf8("caf\xC3\xA9")}, // not UTF-8: code page 1252
        {"\xC3\xA4"
         "b\xE2\x82",
         QString::fromUtf8("\xC3\xA4"
                           "b")}, // a character cut by the read limit
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodeViewerText(c.bytes, 1252), c.text) << c.bytes.toHex().toStdString();
}

TEST(ViewerUnitTest, RtfReader) {
    const struct {
        const char* rtf;
        const char* text;
    } cases[] = {
        {R"({\rtf1\ansi\deff0{\fonttbl{\f0 Arial;}}{\colortbl;\red0\green0\blue0;}\f0 Hello\par World})",
         "Hello\nWorld"},
        {R"({\rtf1\ansi\ansicpg1252 caf\'e9 \u8364? \u-4064?x})", "caf\xC3\xA9 \xE2\x82\xAC \xEF\x80\xA0x"},
        {R"({\rtf1{\*\generator Riched20;}{\info{\title secret}}a\tab b\line c})", "a\tb\nc"},
        {R"({\rtf1 \{braces\} and \\ back{\b bold}})", "{braces} and \\ backbold"},
        {R"({\rtf1\uc2 \u26085\'93\'fa!})", "\xE6\x97\xA5!"},
        {R"({\rtf1 {\field{\*\fldinst HYPERLINK "x"}{\fldrslt shown}}})", "shown"},
        {R"({\rtf1 a\bin4 {}}b c)", "a c"},
        {R"({\rtf1 unbalanced}}}} \'4)", "unbalanced "},
        {R"({{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{deep)", "deep"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RtfToText(QByteArray(c.rtf), 1252).toStdString(), std::string(c.text)) << c.rtf;
}

TEST(ViewerUnitTest, HexDumpLine) {
    const QByteArray bytes("ABCDEFGHIJKLMNOP\x01\xFFq", 19);
    EXPECT_EQ(HexLine(bytes, 0).toStdString(),
              "00000000  41 42 43 44 45 46 47 48  49 4A 4B 4C 4D 4E 4F 50  ABCDEFGHIJKLMNOP");
    EXPECT_EQ(HexLine(bytes, 16).toStdString(),
              "00000010  01 FF 71                                          ..q");
}

class ViewerFileTest : public ::testing::Test {
protected:
    std::string Write(const std::string& rel, const std::string& bytes) {
        fBox.Temp().WriteFile(rel, bytes);
        return fBox.Temp().Str() + "/" + rel;
    }
    void SetUp() override {
        TATViewerOptions& o = ATViewerOptions();
        o.ExtText = "txt,log";
        o.ExtRTF = "rtf";
        o.ExtImages = "png,jpg";
        o.ExtMedia = "wav,mp3";
        o.ExtWeb = "htm,html,xml,pdf,odt,swf";
        fViewer.resize(400, 300);
        fViewer.OnFileLoad = [this](TATViewer*) { ++fLoads; };
    }
    void TearDown() override { ATViewerOptions() = {}; }
    test::TAppSandbox fBox;
    TATViewer fViewer;
    int fLoads = 0;
};

TEST_F(ViewerFileTest, ModesByExtensionAndByHand) {
    const std::string txt = Write("a.txt", "line one\nline two");
    ASSERT_TRUE(fViewer.Open(QString::fromStdString(txt)));
    EXPECT_EQ(fViewer.Mode(), vmodeText);
    EXPECT_EQ(fViewer.TextView()->toPlainText(), "line one\nline two");
    EXPECT_EQ(fLoads, 1);
    fViewer.SetMode(vmodeHex);
    EXPECT_EQ(fViewer.Mode(), vmodeHex);
    EXPECT_EQ(fViewer.ByteView()->Line(0).left(20), "00000000  6C 69 6E 6");
    fViewer.SetMode(vmodeBinary);
    EXPECT_EQ(fViewer.ByteView()->Line(0), "line one.line two");
    fViewer.SetMode(vmodeUnicode);
    EXPECT_EQ(fViewer.TextView()->toPlainText().size(), 8); // 17 bytes: 8 UTF-16 units
    const std::string rtf = Write("r.rtf", R"({\rtf1 Rich\par text})");
    ASSERT_TRUE(fViewer.Open(QString::fromStdString(rtf)));
    EXPECT_EQ(fViewer.Mode(), vmodeRTF);
    EXPECT_EQ(fViewer.TextView()->toPlainText(), "Rich\ntext");
    // Unknown extensions: text when the bytes look like text, raw bytes otherwise.
    ASSERT_TRUE(fViewer.Open(QString::fromStdString(Write("x.dat", "words"))));
    EXPECT_EQ(fViewer.Mode(), vmodeText);
    ASSERT_TRUE(fViewer.Open(QString::fromStdString(Write("y.dat", std::string("\0\1\2", 3)))));
    EXPECT_EQ(fViewer.Mode(), vmodeBinary);
    // Gone, empty name, and web types nothing here renders: the viewer is clear.
    EXPECT_FALSE(fViewer.Open(QString::fromStdString(fBox.Temp().Str() + "/missing.txt")));
    EXPECT_TRUE(fViewer.FileName().isEmpty());
    for (const char* unrendered : {"doc.odt", "movie.swf"}) {
        EXPECT_FALSE(fViewer.Open(QString::fromStdString(Write(unrendered, "PK\3\4"))));
        EXPECT_EQ(fViewer.Mode(), vmodeNone);
        EXPECT_TRUE(fViewer.FileName().isEmpty());
    }
    EXPECT_TRUE(fViewer.Open({}));
    EXPECT_EQ(fViewer.Mode(), vmodeNone);
}

TEST_F(ViewerFileTest, TextModesReadOnlyTheCap) {
    // A sparse 50 MB file: every text mode reads the first 4 MiB and no more.
    const std::string big = fBox.Temp().Str() + "/big.txt";
    { std::ofstream(big) << "start"; }
    fs::resize_file(big, 50u * 1024 * 1024);
    ASSERT_TRUE(fViewer.Open(QString::fromStdString(big)));
    EXPECT_EQ(fViewer.BytesRead(), kViewerTextCap);
    for (TATViewerMode m : {vmodeBinary, vmodeHex, vmodeUnicode}) {
        fViewer.SetMode(m);
        EXPECT_EQ(fViewer.BytesRead(), kViewerTextCap) << m;
    }
    EXPECT_EQ(fViewer.ByteView()->LineCount(), kViewerTextCap / 16);
}

TEST_F(ViewerFileTest, ImagesFitAndZoom) {
    QImage image(800, 400, QImage::Format_RGB32);
    image.fill(Qt::red);
    const std::string png = fBox.Temp().Str() + "/wide.png";
    ASSERT_TRUE(image.save(QString::fromStdString(png)));
    fViewer.show();
    QCoreApplication::processEvents();
    ASSERT_TRUE(fViewer.Open(QString::fromStdString(png)));
    EXPECT_EQ(fViewer.Mode(), vmodeMedia);
    EXPECT_TRUE(fViewer.IsImage());
    EXPECT_TRUE(fViewer.MediaFit());
    EXPECT_LT(fViewer.ImageScale(), 0.6); // 800 pixels into 400
    fViewer.ImageScaleInc();
    EXPECT_FALSE(fViewer.MediaFit());
    EXPECT_DOUBLE_EQ(fViewer.ImageScale(), 0.75);
    fViewer.ImageScaleInc();
    fViewer.ImageScaleInc();
    EXPECT_DOUBLE_EQ(fViewer.ImageScale(), 1.5);
    fViewer.ImageScaleDec();
    EXPECT_DOUBLE_EQ(fViewer.ImageScale(), 1.0);
    fViewer.SetMediaFit(true);
    EXPECT_LT(fViewer.ImageScale(), 0.6);
    // Not an image after all: cleared, no crash.
    EXPECT_FALSE(fViewer.Open(QString::fromStdString(Write("fake.jpg", "not a picture"))));
    EXPECT_FALSE(fViewer.IsImage());
    // Text modes never count as images.
    ASSERT_TRUE(fViewer.Open(QString::fromStdString(png)));
    fViewer.SetMode(vmodeHex);
    EXPECT_FALSE(fViewer.IsImage());
}

TEST_F(ViewerFileTest, WebDocumentStaysInItsFolder) {
    QImage dot(4, 4, QImage::Format_RGB32);
    dot.fill(Qt::blue);
    const std::string root = fBox.Temp().Str() + "/preview";
    fs::create_directories(root + "/site");
    ASSERT_TRUE(dot.save(QString::fromStdString(root + "/site/in.png")));
    ASSERT_TRUE(dot.save(QString::fromStdString(fBox.Temp().Str() + "/outside.png")));
    fs::create_symlink(fBox.Temp().Str() + "/outside.png", root + "/site/link.png");
    const std::string page = Write("preview/site/page.html",
                                   "<html><body><a href='../../outside.html'>away</a>"
                                   "<img src='in.png'><img src='../../outside.png'><img src='link.png'>"
                                   "<img src='file:///etc/hostname'><img src='http://example.invalid/x.png'>"
                                   "</body></html>");
    fViewer.SetResourceRoot(QString::fromStdString(root));
    fViewer.show();
    ASSERT_TRUE(fViewer.Open(QString::fromStdString(page)));
    QCoreApplication::processEvents();
    EXPECT_EQ(fViewer.Mode(), vmodeWeb);
    TWebView* web = fViewer.WebView();
    EXPECT_TRUE(web->toPlainText().contains("away"));
    for (const QString& loaded : web->Loaded)
        EXPECT_TRUE(loaded.endsWith("page.html") || loaded.endsWith("in.png")) << loaded.toStdString();
    EXPECT_TRUE(web->Loaded.filter("in.png").size() == 1);
    for (const char* refused : {"outside.png", "link.png", "hostname", "example.invalid"})
        EXPECT_FALSE(web->Refused.filter(refused).isEmpty()) << refused;
    // A link goes nowhere: the document stays.
    const QUrl before = web->source();
    emit web->anchorClicked(QUrl("../../outside.html"));
    QCoreApplication::processEvents();
    EXPECT_EQ(web->source(), before);
    // XML shows as its text.
    ASSERT_TRUE(fViewer.Open(QString::fromStdString(Write("preview/d.xml", "<a><b>x</b></a>"))));
    EXPECT_EQ(web->toPlainText(), "<a><b>x</b></a>");
}

} // namespace
} // namespace kv

namespace kv {
namespace {

// Whether the library of that name is mapped into this process (looked up, never loaded).
bool Mapped(const char* soname) {
    void* handle = dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

// The media and PDF libraries are mapped only once a sound, a video or a PDF is shown: text,
// images and web pages never map them. The suite needs a process of its own (CTest gives it
// one), since nothing unmaps them again.
class PreviewModuleTest : public ViewerFileTest {};

TEST_F(PreviewModuleTest, MediaAndPdfLibrariesOnlyWhenShown) {
    const char* const kLibraries[] = {"libQt6Multimedia.so.6", "libQt6Pdf.so.6"};
    for (const char* lib : kLibraries)
        ASSERT_FALSE(Mapped(lib)) << lib << " mapped at start";
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(QString::fromStdString(fBox.Temp().Str() + "/a.png")));
    for (const std::string& file : {Write("a.txt", "text"), fBox.Temp().Str() + "/a.png",
                                    Write("a.html", "<p>page</p>"), Write("a.xml", "<a/>")})
        ASSERT_TRUE(fViewer.Open(QString::fromStdString(file))) << file;
    for (const char* lib : kLibraries)
        EXPECT_FALSE(Mapped(lib)) << lib;

    // A PDF made here (the writer is the toolkit's own, not the PDF library).
    const std::string pdf = fBox.Temp().Str() + "/book.pdf";
    {
        QPdfWriter writer(QString::fromStdString(pdf));
        QPainter painter(&writer);
        painter.drawText(100, 100, "page one");
    }
    const std::string wav = Write("tone.wav", "RIFF....WAVEfmt ");
    // Without the module in the program folder neither is shown, and the viewer stays clear.
    for (const std::string& file : {wav, pdf}) {
        EXPECT_FALSE(fViewer.Open(QString::fromStdString(file))) << file;
        EXPECT_EQ(fViewer.Mode(), vmodeNone) << file;
        EXPECT_TRUE(fViewer.FileName().isEmpty()) << file;
    }
    EXPECT_FALSE(fViewer.MediaView());
    EXPECT_FALSE(fViewer.PdfView());

    fs::create_symlink(fs::path(KV_BUILD_PROGRAM_DIR) / kPreviewModule,
                       fs::path(fBox.ProgramDir()) / kPreviewModule);
    ASSERT_TRUE(fViewer.Open(QString::fromStdString(wav)));
    EXPECT_EQ(fViewer.Mode(), vmodeMedia);
    ASSERT_TRUE(fViewer.MediaView());
    EXPECT_STREQ(fViewer.MediaView()->Engine()->metaObject()->className(), "QMediaPlayer");
    EXPECT_TRUE(Mapped("libQt6Multimedia.so.6"));
    ASSERT_TRUE(fViewer.Open(QString::fromStdString(pdf)));
    EXPECT_EQ(fViewer.Mode(), vmodeWeb);
    ASSERT_TRUE(fViewer.PdfView());
    EXPECT_EQ(fViewer.PdfView()->Engine()->property("pageCount").toInt(), 1);
    EXPECT_TRUE(Mapped("libQt6Pdf.so.6"));
    // The same panes serve the next files; a file the PDF library cannot read is not shown.
    TPreviewPane* const pane = fViewer.PdfView();
    EXPECT_FALSE(fViewer.Open(QString::fromStdString(Write("broken.pdf", "%PDF-1.4 no pages"))));
    EXPECT_EQ(fViewer.PdfView(), pane);
    EXPECT_EQ(fViewer.Mode(), vmodeNone);
}

} // namespace
} // namespace kv
