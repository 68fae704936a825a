#include "app/SkinUnit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "app/SkinPackage.h"
#include "app/Utils.h"
#include "engine/nbkLoadLib.h"
#include "platform/Registry.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/MainWindowFixture.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Writes a small picture of one colour.
void WritePicture(const fs::path& file, QColor colour, int size = 8) {
    fs::create_directories(file.parent_path());
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(colour);
    ASSERT_TRUE(image.save(QString::fromStdString(file.string()), "PNG"));
}

// A skin folder Root/Name with its skin file and, when given, settings.ini.
fs::path MakeSkin(const fs::path& root, const std::string& name, const std::string& settings = {}) {
    const fs::path dir = root / name;
    fs::create_directories(dir);
    std::ofstream(dir / (name + ".skinres")) << "QWidget { }\n";
    if (!settings.empty()) std::ofstream(dir / "settings.ini") << settings;
    return dir / (name + ".skinres");
}

TEST(SkinUnitTest, SettingsFileFillsTheColoursAndTheImageFolder) {
    test::TAppSandbox box;
    struct TCase {
        const char* ini;
        int index, colour; // lvcolor[index] after reading
    };
    const TCase cases[] = {
        {"[Filelist]\nColor=$000000FF\n", 0, 0x0000FF}, // red, as the system keeps it
        {"[Filelist]\nColor=blue\n", 0, -1},            // no number: unset
        {"[Filelist]\nColor=16711680\n", 0, 0xFF0000},  // decimal
        {"[Filelist]\nColor=\n", 0, -1},                // empty
        {"[Filelist]\nColor=$1FFFFFFF\n", 0, -1},       // no plain colour
        {"[Filelist]\nSelectionGradientColorTop=$00123456\n", 12, 0x123456},
        {"[Filelist]\nPaintInfoColumnHiLightFocused=$00ABCDEF\n", 10, 0xABCDEF},
        {"[Filelist]\nHeaderBorderColor=5\n", 14, 5},
        {"[Filelist]\nPreviewColor=7\n", 15, 7},
        {"[General]\n", 16, 0xB98711}, // missing: the defaults
        {"[General]\n", 17, 0xFFFFFF},
        {"[General]\nStartButtBack=$00000080\n", 16, 0x80},
        {"[General]\nStartButtText=x\n", 17, -1},
        {"[General]\n", 0, -1},
    };
    for (const TCase& c : cases) {
        box.Temp().WriteFile("s/settings.ini", c.ini);
        App().lvcolor.fill(1234);
        ReadSkinSettings(box.Temp().Str() + "/s/settings.ini", "Dark");
        EXPECT_EQ(App().lvcolor[static_cast<std::size_t>(c.index)], c.colour) << c.ini;
        EXPECT_EQ(App().lvcolor[99], -1);
    }
    EXPECT_EQ(SkinQColor(0x0000FF), QColor(Qt::red));

    // The frame choice, the form colour and the image folder; absent values keep the old ones.
    App().disableaero2 = 1;
    App().formcolor = -1;
    box.Temp().WriteFile("s/settings.ini", "[General]\nDisableAero=0\nFormColor=$00202020\nIcons=images\n");
    ReadSkinSettings(box.Temp().Str() + "/s/settings.ini", "Dark");
    EXPECT_EQ(App().disableaero2, 0);
    EXPECT_EQ(App().formcolor, 0x202020);
    EXPECT_EQ(App().curicons, "Dark/images");
    box.Temp().WriteFile("s/settings.ini", "[General]\nIcons=\n");
    ReadSkinSettings(box.Temp().Str() + "/s/settings.ini", "Dark");
    EXPECT_EQ(App().disableaero2, 0);
    EXPECT_EQ(App().formcolor, 0x202020);
    EXPECT_EQ(App().curicons, "Dark/"); // the skin folder itself

    // No settings file: every colour unset, the rest as it was.
    App().curicons = "kept";
    ReadSkinSettings(box.Temp().Str() + "/none/settings.ini", "None");
    EXPECT_EQ(App().lvcolor[16], -1);
    EXPECT_EQ(App().curicons, "kept");
}

TEST(SkinUnitTest, ImageListsTakeTheSkinPicturesInTheirFixedPlaces) {
    test::TAppSandbox box;
    const fs::path images = box.Temp().Path() / "images";
    const char* const list3[] = {"icon_menu_about.png",
                                 "icon_menu_help.png",
                                 "icon_menu_internet.png",
                                 "icon_menu_settings.png",
                                 "icon_start_archive_batch.png",
                                 "icon_start_archive_convert.png",
                                 "icon_start_archive_new.png",
                                 "icon_start_archive_open.png",
                                 "icon_start_archive_repair.png",
                                 "icon_start_extract_multi.png",
                                 "icon_start_files_decrypt.png",
                                 "icon_start_files_encrypt.png",
                                 "icon_start_multi_volume.png",
                                 "icon_start_office_pdf.png",
                                 "icon_start_ressource.png",
                                 "icon_start_sfx.png",
                                 "icon_start_virtual_iso.png",
                                 "icon_sub_add.png",
                                 "icon_sub_add_button.png",
                                 "icon_sub_archive_close.png",
                                 "icon_sub_archive_extract.png",
                                 "icon_sub_archive_new.png",
                                 "icon_sub_archive_open.png",
                                 "icon_sub_back.png",
                                 "icon_sub_column.png",
                                 "icon_sub_delete.png",
                                 "icon_sub_deselect.png",
                                 "icon_sub_info.png",
                                 "icon_sub_language.png",
                                 "icon_sub_mail.png",
                                 "icon_sub_open.png",
                                 "icon_sub_remove_button.png",
                                 "icon_sub_remove_red.png",
                                 "icon_sub_rename.png",
                                 "icon_sub_select_all.png",
                                 "icon_sub_settings.png",
                                 "icon_sub_skin.png",
                                 "icon_sub_sort.png",
                                 "icon_sub_touchmode.png",
                                 "icon_sub_preview_mode.png",
                                 "icon_sub_preview_type.png",
                                 "icon_sub_preview_window_48.png",
                                 "icon_sub_selection_invert.png",
                                 "icon_sub_large_preview_icons_small.png",
                                 "48_icon_context_copy.png",
                                 "48_icon_context_paste.png",
                                 "48_icon_cloud_upload.png",
                                 "48_icon_options_cloud.png"};
    // Each picture has a colour of its own, so a picture's place shows which file it came from.
    const auto colourOf = [](int i) { return QColor(i * 5, 255 - i * 5, 100); };
    for (int i = 0; i < static_cast<int>(std::size(list3)); ++i)
        WritePicture(images / list3[i], colourOf(i));
    WritePicture(images / "16x16/icon_sub_back.png", Qt::red);
    WritePicture(images / "icon_sub_preview_details.png", Qt::blue);
    const auto pixel = [](const QPixmap& p) { return p.toImage().pixelColor(0, 0); };

    TResourceForm res;
    res.Reset();
    LoadSkinImageLists(res, images.string() + "/");
    ASSERT_EQ(res.cxImageList3.size(), 50u);
    EXPECT_EQ(pixel(res.cxImageList3[27]), colourOf(27));      // icon_sub_info
    EXPECT_EQ(pixel(res.cxImageList3[44]), colourOf(1));       // help, again
    EXPECT_EQ(pixel(res.cxImageList3[49]), colourOf(47));      // the last
    EXPECT_EQ(pixel(res.cxImageList2[6]), QColor(Qt::red));    // 16x16/icon_sub_back.png
    EXPECT_EQ(pixel(res.cxImageList2[114]), QColor(Qt::blue)); // icon_sub_preview_details.png
    EXPECT_TRUE(res.cxImageList2[12].isNull());                // no 16x16 help: built-in kept
    EXPECT_EQ(res.cxImageList2.size(), 129u);

    fs::remove(images / "icon_sub_info.png");
    LoadSkinImageLists(res, images.string() + "/");
    ASSERT_EQ(res.cxImageList3.size(), 49u);
    EXPECT_EQ(pixel(res.cxImageList3[26]), colourOf(26));
    EXPECT_EQ(pixel(res.cxImageList3[27]), colourOf(28)); // every later picture one place earlier
    EXPECT_EQ(pixel(res.cxImageList3[48]), colourOf(47));
    EXPECT_TRUE(mygetbitmap((images / "icon_sub_info.png").string()).isNull());
}

TEST(SkinUnitTest, FormsTakeTheFormColourOnlyWithoutTheSkinFrame) {
    test::TAppSandbox box;
    struct TCase {
        int disableaero2, formcolor;
        bool useSkin, coloured;
    };
    const TCase cases[] = {{0, 0x202020, false, true}, {1, 0x202020, true, false}, {0, -1, false, false}};
    for (const TCase& c : cases) {
        App().disableaero2 = c.disableaero2;
        App().formcolor = c.formcolor;
        QWidget form;
        const QColor before = form.palette().color(QPalette::Window);
        EXPECT_EQ(dxSkinController1SkinForm(&form), c.useSkin);
        EXPECT_EQ(form.palette().color(QPalette::Window) == QColor(0x20, 0x20, 0x20), c.coloured);
        if (!c.coloured) {
            EXPECT_EQ(form.palette().color(QPalette::Window), before);
        }
    }
}

TEST(SkinUnitTest, MyPainterFramesButtonsInTheStartButtonColour) {
    test::TAppSandbox box;
    qApp->setStyleSheet({});
    App().lvcolor[16] = 0x0000FF; // red
    for (bool isDefault : {false, true}) {
        QPushButton button("Go");
        button.resize(100, 30);
        UseMyPainter(&button);
        ASSERT_EQ(button.style()->objectName(), "MyPainter");
        QPalette pal = button.palette();
        pal.setColor(QPalette::Button, Qt::white); // tells the frame from the face
        button.setPalette(pal);
        button.setDefault(isDefault);
        const QImage shot = button.grab().toImage();
        const int w = shot.width(), h = shot.height();
        for (QPoint p : {QPoint(0, 0), QPoint(w - 1, h - 1), QPoint(w / 2, 0), QPoint(0, h / 2)})
            EXPECT_EQ(shot.pixelColor(p), QColor(Qt::red)) << isDefault << " " << p.x() << "," << p.y();
        EXPECT_EQ(shot.pixelColor(1, h / 2), isDefault ? QColor(Qt::red) : QColor(Qt::white)) << isDefault;
        EXPECT_EQ(shot.pixelColor(w - 2, 1), isDefault ? QColor(Qt::red) : QColor(Qt::white)) << isDefault;
        EXPECT_EQ(shot.pixelColor(2, h / 2), QColor(Qt::white)) << isDefault;
    }
}

TEST(SkinUnitTest, SkinListsTakeTheUsersFolderFirstAndEachNameOnce) {
    test::TAppSandbox box;
    box.Keep("XDG_DATA_HOME", box.Temp().Str() + "/data");
    const fs::path user = UserSkinsDir(), program = box.ProgramDir() + "/SKINS";
    EXPECT_EQ(user, box.Temp().Path() / "data/kvzip/SKINS");
    MakeSkin(user, "dark");
    MakeSkin(program, "Dark");
    MakeSkin(program, "Light");
    fs::create_directories(program / "Empty"); // no Empty/Empty.skinres
    std::ofstream(program / "Empty/Other.skinres") << "";
    const std::vector<TSkinEntry> skins = ListSkins();
    ASSERT_EQ(skins.size(), 2u);
    EXPECT_EQ(skins[0].name, "dark");
    EXPECT_EQ(skins[0].file, (user / "dark/dark.skinres").string());
    EXPECT_EQ(skins[1].name, "Light");

    EXPECT_EQ(SkinNameOf("/p/SKINS/Modern Light/Modern Light.skinres"), "Modern Light");
    EXPECT_EQ(SkinNameOf("Fusion"), "Fusion");
}

TEST(SkinUnitTest, PackageNamesLoseTheirCopyMarksAndUnsafeNamesAreRefused) {
    const std::pair<const char*, const char*> cases[] = {
        {"Dark (2).psf2", "Dark"},
        {"/x/y/Dark (2).psf2", "Dark"},
        {"X [1] .psf2", "X [1]"},
        {"Blue [3].psf2", "Blue"},
        {"Blue (1)[3].psf2", "Blue (1)"},
        {"Abc.psf2", "Abc"},
        {"(1).psf2", "(1)"},
        {"Ab .psf2", "Ab "},
        {"Grey .PSF2", "Grey"},
        {"...psf2", ""},
        {".psf2", ""},
        {"..psf2", ""},
        {"A (1) .psf2", "A (1)"},
    };
    for (const auto& [file, name] : cases)
        EXPECT_EQ(SkinPackageName(file), name) << file;
    std::string nul("ab\0cd.psf2", 10);
    EXPECT_EQ(SkinPackageName(nul), "");
}

// Installs through the program: the dispatcher with a package argument.
class SkinPackageTest : public ::testing::Test {
protected:
    void SetUp() override {
        fBox.Keep("XDG_DATA_HOME", fBox.Temp().Str() + "/data");
        fSkins = UserSkinsDir();
        // The codec library the reader inflates with lives in the program folder.
        fs::create_symlink(fs::path(KV_BUILD_PROGRAM_DIR) / "libkvcodec.so",
                           fs::path(fBox.ProgramDir()) / "libkvcodec.so");
    }
    // A package of Files (name -> content) written by python3 zipfile, so any name can be stored.
    fs::path PythonPackage(const std::string& file,
                           const std::vector<std::pair<std::string, std::string>>& files) {
        std::string script =
            "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n";
        for (const auto& [name, content] : files)
            script += "z.writestr(" + Quote(name) + ", " + Quote(content) + ")\n";
        script += "z.close()\n";
        const fs::path out = fBox.Temp().Path() / file;
        EXPECT_EQ(test::RunTool({"python3", "-c", script, out.string()}), 0);
        return out;
    }
    static std::string Quote(const std::string& s) {
        std::string q = "'";
        for (char c : s)
            q += c == '\'' ? std::string("\\'") : std::string(1, c);
        return q + "'";
    }
    // What lies under the user's skin folder (relative names).
    std::set<std::string> Installed() const {
        std::set<std::string> out;
        if (!fs::exists(fSkins)) return out;
        for (const auto& e : fs::recursive_directory_iterator(fSkins))
            out.insert(fs::relative(e.path(), fSkins).string());
        return out;
    }

    test::TAppSandbox fBox;
    std::string fSkins;
};

TEST_F(SkinPackageTest, APackageMadeWithZipInstallsAndRestarts) {
    const fs::path src = fBox.Temp().Path() / "src";
    MakeSkin(src.parent_path(), "src", "[General]\nIcons=images\n");
    fs::rename(src / "src.skinres", src / "Dark.skinres");
    WritePicture(src / "images/16x16/icon_sub_back.png", Qt::red);
    const std::string package = fBox.Temp().Str() + "/Dark (2).psf2";
    ASSERT_EQ(test::RunTool({"zip", "-q", "-r", package, "."}, nullptr, src), 0);

    fBox.seams.answers = {mrYes, mrYes};
    auto form = std::make_unique<TMainForm>(QStringList{QString::fromStdString(package)});
    form->show();
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    ASSERT_EQ(fBox.seams.messages.size(), 2u);
    EXPECT_EQ(fBox.seams.messages[0].text, "Do you want to install Dark (2).psf2?");
    EXPECT_EQ(fBox.seams.messages[1].text, "Do you want to use skin Dark?");
    EXPECT_EQ(Installed(),
              (std::set<std::string>{"Dark", "Dark/Dark.skinres", "Dark/settings.ini", "Dark/images",
                                     "Dark/images/16x16", "Dark/images/16x16/icon_sub_back.png"}));
    const std::string skin = fSkins + "/Dark/Dark.skinres";
    EXPECT_EQ(App().currentskin, skin);
    ASSERT_EQ(fBox.seams.started.size(), 1u);
    EXPECT_EQ(fBox.seams.started[0].program, ProgramDir() + "/kvzip");
    EXPECT_TRUE(fBox.seams.started[0].args.empty());
    EXPECT_FALSE(form->isVisible());
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software\\Kavelin\\Kavelin ZIP Pro\\General"));
    EXPECT_EQ(reg.ReadString("CurrentSkinF"), skin);

    // The next start takes the skin from the user's folder, its pictures too.
    form.reset();
    App().currentskin.clear();
    auto next = std::make_unique<TMainForm>(QStringList{});
    EXPECT_EQ(App().currentskin, skin);
    EXPECT_EQ(SkinImageFile("x.png"), fSkins + "/Dark/images/x.png");
    EXPECT_EQ(ResourceForm().cxImageList2[6].toImage().pixelColor(0, 0), QColor(Qt::red));
    next.reset();
    qApp->setStyleSheet({});

    // The same name again replaces the skin as a whole.
    std::string detail;
    const fs::path again = PythonPackage("Dark.psf2", {{"Dark.skinres", "QWidget {}"}});
    EXPECT_EQ(InstallSkinPackageFiles(again.string(), "Dark", fSkins, detail), 0) << detail;
    EXPECT_EQ(Installed(), (std::set<std::string>{"Dark", "Dark/Dark.skinres"}));
}

TEST_F(SkinPackageTest, HostileOrOversizedPackagesInstallNothing) {
    struct TCase {
        const char* why;
        std::vector<std::pair<std::string, std::string>> files;
        int code;
    };
    const TCase cases[] = {
        {"climbs out", {{"Evil.skinres", "x"}, {"../evil.txt", "out"}}, 25245},
        {"absolute", {{"Evil.skinres", "x"}, {"/abs.txt", "out"}}, 25245},
        {"climbs inside", {{"Evil.skinres", "x"}, {"a/../../evil.txt", "out"}}, 25245},
    };
    for (const TCase& c : cases) {
        const fs::path package = PythonPackage("Evil.psf2", c.files);
        std::string detail;
        EXPECT_EQ(InstallSkinPackageFiles(package.string(), "Evil", fSkins, detail), c.code) << c.why;
        EXPECT_TRUE(Installed().empty()) << c.why;
        EXPECT_FALSE(fs::exists(fs::path(fSkins).parent_path() / "evil.txt")) << c.why;
        EXPECT_FALSE(fs::exists("/abs.txt")) << c.why;
    }

    // Too many entries, and too much data: refused before anything is written.
    const fs::path many = fBox.Temp().Path() / "Many.psf2";
    ASSERT_EQ(test::RunTool({"python3", "-c",
                             "import sys, zipfile\n"
                             "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
                             "for i in range(10001): z.writestr('f%d' % i, '')\n"
                             "z.close()\n",
                             many.string()}),
              0);
    std::string detail;
    EXPECT_EQ(InstallSkinPackageFiles(many.string(), "Many", fSkins, detail), 25244);
    EXPECT_EQ(detail, "more than 10000 entries");
    const fs::path big = fBox.Temp().Path() / "Big.psf2";
    ASSERT_EQ(test::RunTool({"python3", "-c",
                             "import sys, zipfile\n"
                             "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, compresslevel=1)\n"
                             "with z.open('big.bin', 'w', force_zip64=True) as f:\n"
                             "    block = bytes(1 << 20)\n"
                             "    for i in range(257): f.write(block)\n"
                             "z.close()\n",
                             big.string()}),
              0);
    EXPECT_EQ(InstallSkinPackageFiles(big.string(), "Big", fSkins, detail), 25244);
    EXPECT_EQ(detail, "more than 256 MiB unpacked");
    EXPECT_TRUE(Installed().empty());

    // A damaged entry after good ones: the staging folder goes, nothing is installed.
    const fs::path broken = PythonPackage("Broken.psf2", {{"Broken.skinres", "fine"}, {"b.txt", "abcdefgh"}});
    {
        std::fstream f(broken, std::ios::in | std::ios::out | std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(f)), {});
        const auto at = data.find("b.txt");
        ASSERT_NE(at, std::string::npos);
        f.seekp(static_cast<std::streamoff>(at + 5 + 2)); // into the packed data of b.txt
        f.put('\x55');
    }
    EXPECT_NE(InstallSkinPackageFiles(broken.string(), "Broken", fSkins, detail), 0);
    EXPECT_TRUE(Installed().empty());

    // Refused names install nothing either.
    const fs::path ok = PythonPackage("Ok.psf2", {{"Ok.skinres", "x"}});
    EXPECT_EQ(InstallSkinPackageFiles(ok.string(), "..", fSkins, detail), 25245);
    EXPECT_TRUE(Installed().empty());
}

// Whatever the package's top folder is called, the skin lands in SKINS/<name>/ with its skin
// file named after it; a package without a skin file is refused.
TEST_F(SkinPackageTest, TheSkinLandsUnderThePackagesNameWhateverItsTopFolder) {
    struct TCase {
        const char* package;
        std::vector<std::pair<std::string, std::string>> files;
        std::set<std::string> installed;
    };
    const TCase cases[] = {
        {"Dusk.psf2",
         {{"Dusk/Dusk.skinres", "QWidget {}"}, {"Dusk/settings.ini", "[General]"}},
         {"Dusk", "Dusk/Dusk.skinres", "Dusk/settings.ini"}},
        {"Night (2).psf2",
         {{"Other/Other.skinres", "QWidget {}"}, {"Other/images/a.png", "png"}},
         {"Night", "Night/Night.skinres", "Night/images", "Night/images/a.png"}},
        {"Deep.psf2", {{"a/b/Deep.skinres", "QWidget {}"}}, {"Deep", "Deep/Deep.skinres"}},
        {"Flat.psf2",
         {{"x.skinres", "QWidget {}"}, {"settings.ini", ""}},
         {"Flat", "Flat/Flat.skinres", "Flat/settings.ini"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.package);
        fs::remove_all(fSkins);
        const fs::path package = PythonPackage(c.package, c.files);
        const std::string name = SkinPackageName(package.string());
        std::string detail;
        EXPECT_EQ(InstallSkinPackageFiles(package.string(), name, fSkins, detail), 0) << detail;
        EXPECT_EQ(Installed(), c.installed);
    }

    // No skin file at all, or two of other names: refused through the program with a message.
    fs::remove_all(fSkins);
    for (const auto& files : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {{"Empty/settings.ini", "[General]"}, {"Empty/images/a.png", "png"}},
             {{"one.skinres", "x"}, {"two.skinres", "y"}}}) {
        const fs::path package = PythonPackage("Empty.psf2", files);
        fBox.seams.messages.clear();
        fBox.seams.answers = {mrYes, mrYes};
        auto form = std::make_unique<TMainForm>(QStringList{QString::fromStdString(package.string())});
        form->show();
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        ASSERT_GE(fBox.seams.messages.size(), 2u);
        EXPECT_EQ(fBox.seams.messages[1].type, mtError);
        EXPECT_EQ(fBox.seams.messages[1].text,
                  "This package holds no skin file (.skinres) and was not installed: Empty.psf2 (25244)");
        EXPECT_TRUE(Installed().empty());
        EXPECT_TRUE(fBox.seams.started.empty());
        form->close();
    }
}

TEST_F(SkinPackageTest, DecliningTheInstallOpensThePackageAsAnArchive) {
    const fs::path package = PythonPackage("Calm.psf2", {{"Calm.skinres", "x"}});
    fBox.seams.answers = {mrNo};
    auto form = std::make_unique<TMainForm>(QStringList{QString::fromStdString(package.string())});
    form->show();
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    ASSERT_GE(fBox.seams.messages.size(), 1u);
    EXPECT_EQ(fBox.seams.messages[0].text, "Do you want to install Calm.psf2?");
    EXPECT_TRUE(Installed().empty());
    EXPECT_TRUE(fBox.seams.started.empty());
    EXPECT_EQ(App().ZipFileW, package.string());
    form->close();
}

// The shipped skin and the toolkit's own style on the start screen and the archive window.
// The contrast of two colours as the web's accessibility rules count it (1 to 21).
double Contrast(QColor a, QColor b) {
    const auto luminance = [](QColor c) {
        const auto lin = [](double v) {
            return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Every text colour of every shipped skin reads on the background it is drawn on, at least
// 4.5:1: the list's text on the list, its selection and its header, the pages' action buttons,
// and every rule of the style sheet that sets a text colour and a background (a selection's
// text is white where the rule does not say).
TEST(SkinUnitTest, ShippedSkinTextsReadOnTheirBackgrounds) {
    const auto kept = std::tuple(App().lvcolor, App().curicons, App().disableaero2, App().formcolor);
    int skins = 0;
    for (const auto& dir : fs::directory_iterator(test::kSourceDir / "data/SKINS")) {
        const std::string name = dir.path().filename().string();
        SCOPED_TRACE(name);
        ++skins;
        ReadSkinSettings((dir.path() / "settings.ini").string(), name);
        const auto& c = App().lvcolor;
        const auto pair = [&](const char* what, std::size_t text, std::size_t back) {
            if (c[text] < 0 || c[back] < 0) return;
            EXPECT_GE(Contrast(SkinQColor(c[text]), SkinQColor(c[back])), 4.5)
                << what << ": " << SkinQColor(c[text]).name().toStdString() << " on "
                << SkinQColor(c[back]).name().toStdString();
        };
        pair("list text", 11, 0);
        pair("selected list text", 11, 2);
        pair("list header", 11, 9);
        pair("preview text", 11, 15);
        pair("action buttons", 17, 16);

        const QString sheet = QString::fromStdString(test::ReadWholeFile(dir.path() / (name + ".skinres")));
        const QRegularExpression rule(R"(([^{}]+)\{([^}]*)\})");
        const auto colour = [](const QString& body, const char* property) {
            const QRegularExpression re(QString(R"((?:^|[;\s]))") + property + R"(\s*:\s*(#[0-9a-fA-F]{6}))");
            const auto m = re.match(body);
            return m.hasMatch() ? QColor(m.captured(1)) : QColor();
        };
        int rules = 0;
        for (auto m = rule.globalMatch(sheet); m.hasNext();) {
            const auto r = m.next();
            const std::string selector = r.captured(1).trimmed().toStdString();
            const QString body = r.captured(2);
            QColor back = colour(body, "background-color");
            if (!back.isValid()) back = colour(body, "background");
            const QColor text = colour(body, "color");
            if (text.isValid() && back.isValid()) {
                ++rules;
                EXPECT_GE(Contrast(text, back), 4.5)
                    << selector << ": " << text.name().toStdString() << " on " << back.name().toStdString();
            }
            const QColor selectionBack = colour(body, "selection-background-color");
            QColor selectionText = colour(body, "selection-color");
            if (!selectionText.isValid()) selectionText = Qt::white;
            if (selectionBack.isValid()) {
                ++rules;
                EXPECT_GE(Contrast(selectionText, selectionBack), 4.5)
                    << selector << " selection: " << selectionText.name().toStdString() << " on "
                    << selectionBack.name().toStdString();
            }
        }
        EXPECT_GT(rules, 0);
    }
    EXPECT_GT(skins, 0);
    std::tie(App().lvcolor, App().curicons, App().disableaero2, App().formcolor) = kept;
}

class ShippedSkinTest : public test::MainWindowTest {
protected:
    void SetUp() override {
        fStyle = QApplication::style()->name();
        test::MainWindowTest::SetUp();
        fs::create_symlink(test::kSourceDir / "data/SKINS", fs::path(fBox.ProgramDir()) / "SKINS");
    }
    void TearDown() override {
        test::MainWindowTest::TearDown();
        qApp->setStyleSheet({});
        QApplication::setStyle(fStyle);
    }
    QString fStyle;
};

TEST_F(ShippedSkinTest, StartScreenAndArchiveWindowInTheShippedSkinAndInFusion) {
    const std::string shipped = fBox.ProgramDir() + "/SKINS/Modern Light/Modern Light.skinres";
    SelectSkin(*fMain, shipped);
    EXPECT_EQ(App().currentskin, shipped);
    EXPECT_EQ(App().lvcolor[16], 0x9A6F0E);
    EXPECT_EQ(App().curicons, "Modern Light/images");
    EXPECT_EQ(SkinImageFile("icon_sub_back.png"),
              fBox.ProgramDir() + "/SKINS/Modern Light/images/icon_sub_back.png");
    EXPECT_FALSE(qApp->styleSheet().isEmpty());
    EXPECT_FALSE(fMain->dxTile->ItemByName("NewArchive")->Glyph.isNull());
    EXPECT_FALSE(ResourceForm().cxImageList3.empty());
    Screenshot(*fMain, "MainForm-ModernLight");

    const std::string zip = fBox.Temp().Str() + "/a.zip";
    fBox.Temp().WriteFile("in/readme.txt", "hello");
    ASSERT_EQ(test::RunTool({"zip", "-q", "-r", zip, "."}, nullptr, fBox.Temp().Path() / "in"), 0);
    fMain->OpenFile(zip);
    ASSERT_FALSE(App().ZipFileW.empty());
    fMain->ShowArchive();
    Screenshot(*fMain, "ArchiveForm-ModernLight");

    qApp->setStyleSheet({});
    SelectSkin(*fMain, "Fusion");
    EXPECT_EQ(QApplication::style()->name().toLower(), "fusion");
    EXPECT_EQ(App().lvcolor[16], -1); // no settings for a style of the toolkit
    Screenshot(*fMain, "ArchiveForm-Fusion");
    fMain->ShowStartScreenAgain();
    Screenshot(*fMain, "MainForm-Fusion");
}

} // namespace
} // namespace kv
