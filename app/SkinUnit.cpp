#include "app/SkinUnit.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <cstdlib>

#include "app/AppSeams.h"
#include "app/ExceptionGuard.h"
#include "app/MainFormBase.h"
#include "app/QXLanguages.h"
#include "app/QXStrings.h"
#include "app/TileControl.h"
#include "app/Utils.h"
#include "engine/nbkLoadLib.h"
#include "platform/IniFile.h"
#include "platform/Registry.h"

namespace kv {

namespace {

constexpr const char* kSkinExt = ".skinres";
constexpr std::size_t kSkinExtLen = 8;

// The [Filelist] keys and the lvcolor entry each fills.
struct TColourKey {
    const char* key;
    int index;
};
constexpr TColourKey kFilelistKeys[] = {
    {"Color", 0},
    {"SelectionBlendColorSelRect", 1},
    {"SelectionColor", 2},
    {"SelectionBorderColor", 3},
    {"SelectionBorderColorSelRect", 4},
    {"SelectionGradientColorTop", 12},
    {"SelectionGradientColorBottom", 13},
    {"PaintInfoItemBorderColor", 5},
    {"PaintInfoItemGridLineColor", 6},
    {"PaintInfoColumnBorderColor", 7},
    {"PaintInfoColumnColor", 8},
    {"HeaderColor", 9},
    {"PaintInfoColumnHiLightFocused", 10},
    {"FontColor", 11},
    {"HeaderBorderColor", 14},
    {"PreviewColor", 15},
};

// Pictures that replace fixed slots of the 16-pixel list.
struct TSlot {
    const char* file;
    int index;
};
constexpr TSlot kList2Preview[] = {
    {"icon_sub_preview_thumb.png", 122},       {"icon_sub_preview_tile.png", 123},
    {"icon_sub_preview_icons_large.png", 117}, {"icon_sub_preview_icons_small.png", 120},
    {"icon_sub_preview_list.png", 116},        {"icon_sub_preview_details.png", 114},
};
constexpr TSlot kList2Small[] = {
    {"16x16/icon_menu_help.png", 12},
    {"16x16/icon_sub_settings.png", 20},
    {"16_icon_options_cloud.png", 128},
    {"16x16/icon_start_archive_batch.png", 8},
    {"16x16/icon_start_archive_convert.png", 13},
    {"16x16/icon_start_archive_repair.png", 15},
    {"16_icon_cloud_upload.png", 99},
    {"16x16/icon_start_extract_multi.png", 16},
    {"16x16/icon_start_files_decrypt.png", 101},
    {"16x16/icon_start_files_encrypt.png", 104},
    {"16x16/icon_start_multi_volume.png", 27},
    {"16x16/icon_start_ressource.png", 94},
    {"16x16/icon_start_sfx.png", 26},
    {"16x16/icon_start_virtual_iso.png", 89},
    {"16x16/icon_sub_add.png", 35},
    {"16x16/icon_sub_archive_close.png", 124},
    {"16x16/icon_sub_archive_extract.png", 36},
    {"16x16/icon_sub_archive_new.png", 29},
    {"16x16/icon_sub_archive_open.png", 30},
    {"16x16/icon_sub_back.png", 6},
    {"16x16/icon_sub_column.png", 113},
    {"16x16/icon_sub_delete.png", 37},
    {"16x16/icon_sub_deselect.png", 119},
    {"16x16/icon_sub_fontsize_minus.png", 68},
    {"16x16/icon_sub_fontsize_plus.png", 69},
    {"16x16/icon_sub_image_size.png", 66},
    {"16x16/icon_sub_language.png", 108},
    {"16x16/icon_sub_mail.png", 2},
    {"16x16/icon_sub_open.png", 42},
    {"16x16/icon_sub_rename.png", 54},
    {"16x16/icon_sub_selection_invert.png", 115},
    {"16x16/icon_sub_select_all.png", 118},
    {"16x16/icon_sub_skin.png", 23},
    {"16x16/icon_sub_sort.png", 121},
    {"16x16/icon_sub_touchmode.png", 125},
    {"16x16/icon_sub_word_wrap.png", 77},
    {"16x16/icon_sub_zoom_in.png", 78},
    {"16x16/icon_sub_zoom_out.png", 79},
    {"16x16/16_icon_context_copy.png", 126},
    {"16x16/16_icon_context_paste.png", 127},
};
constexpr int kList2Slots = 129;

// The 48-pixel list, appended in this order from the pictures that exist.
constexpr const char* kList3[] = {
    "icon_menu_about.png",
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
    "icon_menu_help.png",
    "icon_menu_help.png",
    "48_icon_context_copy.png",
    "48_icon_context_paste.png",
    "48_icon_cloud_upload.png",
    "48_icon_options_cloud.png",
};

// The start screen's tiles and the picture each takes.
struct TTileGlyph {
    const char* file;
    const char* tile;
};
constexpr TTileGlyph kTileGlyphs[] = {
    {"icon_start_archive_batch.png", "BatchZip"},
    {"icon_start_zip_scripts.png", "dxTileItem5"},
    {"icon_start_extract_multi.png", "MultiExtract"},
    {"icon_start_archive_convert.png", "Convert"},
    {"icon_start_archive_repair.png", "RepairArchive"},
    {"icon_start_sfx.png", "SFXArchive"},
    {"icon_start_multi_volume.png", "SplitArchive"},
    {"icon_start_archive_new.png", "NewArchive"},
    {"icon_start_archive_open.png", "OpenArchive"},
    {"icon_start_archive_cloud.png", "dxTileItem6"},
    {"icon_start_ressource.png", "LUsed1"},
    {"icon_start_ressource.png", "LUsed2"},
    {"icon_start_ressource.png", "LUsed3"},
    {"icon_start_ressource.png", "LUsed4"},
    {"icon_start_ressource.png", "LUsed5"},
    {"icon_start_ressource.png", "LUsed6"},
    {"icon_start_ressource.png", "LUsed7"},
    {"icon_start_ressource.png", "LUsed8"},
    {"icon_start_files_encrypt.png", "EncryptButt"},
    {"icon_start_files_decrypt.png", "DecryptButt"},
    {"icon_start_virtual_iso.png", "VirtualIsoButt"},
    {"icon_start_office_pdf.png", "dxTileItem4"},
};

bool IsFile(const std::string& path) {
    return !path.empty() && QFileInfo(QString::fromStdString(path)).isFile();
}

std::string Trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The folder of a path ("a/b/c" -> "a/b").
std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A style sheet whose relative url() paths point into Folder.
QString AbsoluteUrls(const QString& sheet, const QString& folder) {
    static const QRegularExpression url(R"re(url\(\s*(["']?)([^)"']*)\1\s*\))re");
    QString out;
    qsizetype last = 0;
    auto it = url.globalMatch(sheet);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += sheet.mid(last, m.capturedStart() - last);
        const QString path = m.captured(2);
        const bool absolute = path.startsWith('/') || path.startsWith(':') || path.contains("://");
        out += "url(\"" + (absolute ? path : folder + "/" + path) + "\")";
        last = m.capturedEnd();
    }
    return out + sheet.mid(last);
}

} // namespace

int SkinColourValue(const std::string& text) {
    const std::string t = Trimmed(text);
    if (t.empty()) return -1;
    const bool hex = t[0] == '$';
    const std::string digits = hex ? t.substr(1) : t;
    if (digits.empty() || digits.size() > 10) return -1;
    long long value = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return -1;
        value = value * (hex ? 16 : 10) + d;
    }
    // Only plain colours: the system's named colours and "none" are no colour here.
    return value <= 0xFFFFFF ? static_cast<int>(value) : -1;
}

QColor SkinQColor(int bgr) {
    return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF);
}

std::string SkinNameOf(const std::string& skinFile) {
    const auto slash = skinFile.find_last_of('/');
    std::string name = slash == std::string::npos ? skinFile : skinFile.substr(slash + 1);
    if (name.size() >= kSkinExtLen && down(name.substr(name.size() - kSkinExtLen)) == kSkinExt)
        name.resize(name.size() - kSkinExtLen);
    return name;
}

void ReadSkinSettings(const std::string& iniFile, const std::string& name) {
    TAppState& app = App();
    app.lvcolor.fill(-1);
    if (!IsFile(iniFile)) return;
    const TIniFile ini(iniFile);
    for (const TColourKey& k : kFilelistKeys)
        app.lvcolor[static_cast<std::size_t>(k.index)] =
            SkinColourValue(ini.ReadString("Filelist", k.key, ""));
    app.lvcolor[16] = SkinColourValue(ini.ReadString("General", "StartButtBack", "$00B98711"));
    app.lvcolor[17] = SkinColourValue(ini.ReadString("General", "StartButtText", "$00FFFFFF"));
    app.disableaero2 = ini.ReadInteger("General", "DisableAero", app.disableaero2);
    const std::string formColour = ini.ReadString("General", "FormColor", "");
    if (!Trimmed(formColour).empty()) app.formcolor = SkinColourValue(formColour);
    app.curicons = name + "/" + ini.ReadString("General", "Icons", "");
}

QPixmap mygetbitmap(const std::string& file) {
    if (!IsFile(file)) return {};
    return QPixmap(QString::fromStdString(file));
}

std::string SkinImageFile(const std::string& name) {
    const TAppState& app = App();
    const std::string root = app.skinroot.empty() ? ProgramDir() + "/SKINS" : app.skinroot;
    return root + "/" + app.curicons + "/" + name;
}

void TResourceForm::Reset() {
    cxImageList1.clear();
    cxImageList2.assign(kList2Slots, QPixmap());
    cxImageList3.clear();
}

TResourceForm& ResourceForm() {
    static TResourceForm form;
    return form;
}

void LoadSkinImageLists(TResourceForm& res, const std::string& folder) {
    if (res.cxImageList2.size() < static_cast<std::size_t>(kList2Slots)) res.cxImageList2.resize(kList2Slots);
    const auto replace = [&](const TSlot& s) {
        const QPixmap pm = mygetbitmap(folder + s.file);
        if (!pm.isNull()) res.cxImageList2[static_cast<std::size_t>(s.index)] = pm;
    };
    for (const TSlot& s : kList2Preview)
        replace(s);
    res.cxImageList3.clear();
    for (const char* file : kList3) {
        const QPixmap pm = mygetbitmap(folder + file);
        if (!pm.isNull()) res.cxImageList3.push_back(pm);
    }
    for (const TSlot& s : kList2Small)
        replace(s);
}

void SelectSkin(TMainFormBase& main, const std::string& skinFile) {
    TAppState& app = App();
    app.currentskin = skinFile;
    const std::string name = SkinNameOf(skinFile);
    const bool hasPath = skinFile.find('/') != std::string::npos;
    const std::string folder = hasPath ? FolderOf(skinFile) : ProgramDir() + "/SKINS/" + name;
    app.skinroot = FolderOf(folder);

    if (!hasPath || QFileInfo(QString::fromStdString(skinFile)).suffix().isEmpty()) {
        // A name alone is one of the toolkit's own styles.
        QStyle* style = QStyleFactory::create(QString::fromStdString(SkinNameOf(skinFile)));
        QApplication::setStyle(style ? style : QStyleFactory::create("Fusion"));
    } else {
        QFile sheet(QString::fromStdString(skinFile));
        // A skin file that cannot be read leaves the look as it is.
        if (sheet.open(QIODevice::ReadOnly)) {
            qApp->setStyleSheet(
                AbsoluteUrls(QString::fromUtf8(sheet.readAll()), QString::fromStdString(folder)));
        }
    }

    ReadSkinSettings(folder + "/settings.ini", name);
    if (app.formcolor >= 0 && main.centralWidget()) {
        QPalette pal = main.centralWidget()->palette();
        pal.setColor(QPalette::Window, SkinQColor(app.formcolor));
        main.centralWidget()->setPalette(pal);
    }

    TResourceForm& res = ResourceForm();
    res.Reset();
    if (!app.curicons.empty()) {
        const std::string images = app.skinroot + "/" + app.curicons + "/";
        const auto icon = [&](QPushButton* button, const char* file) {
            const QPixmap pm = mygetbitmap(images + file);
            if (button && !pm.isNull()) button->setIcon(QIcon(pm));
        };
        icon(main.cxButton4, "icon_menu_internet.png");
        icon(main.cxButton3, "icon_menu_settings.png");
        icon(main.cxButton2, "icon_menu_help.png");
        const QPixmap logo = mygetbitmap(images + "logof_bottom_left.png");
        if (main.cxImage1 && !logo.isNull()) main.cxImage1->setPixmap(logo);
        if (main.dxTile) {
            for (const TTileGlyph& g : kTileGlyphs) {
                const QPixmap pm = mygetbitmap(images + g.file);
                TTileItem* tile = main.dxTile->ItemByName(g.tile);
                if (tile && !pm.isNull()) {
                    tile->Glyph = QIcon(pm);
                    tile->update();
                }
            }
        }
        LoadSkinImageLists(res, images);
        const QPixmap small = mygetbitmap(images + "logo_free_bottom_left_small.png");
        if (main.cxImage2 && !small.isNull()) main.cxImage2->setPixmap(small);
    }
}

bool dxSkinController1SkinForm(QWidget* form) {
    const TAppState& app = App();
    const bool useSkin = app.disableaero2 == 1;
    if (!useSkin && app.formcolor >= 0 && form) {
        QPalette pal = form->palette();
        pal.setColor(QPalette::Window, SkinQColor(app.formcolor));
        form->setPalette(pal);
        form->setAutoFillBackground(true);
    }
    return useSkin;
}

// ---- the button painter ------------------------------------------------------------------

TMyCustomPainter::TMyCustomPainter() {
    setObjectName(LookAndFeelName());
}

void TMyCustomPainter::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                                   const QWidget* widget) const {
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    if (element != CE_PushButtonBevel || !button) {
        QProxyStyle::drawControl(element, option, painter, widget);
        return;
    }
    painter->save();
    painter->fillRect(option->rect, option->palette.button());
    painter->restore();
    DrawButtonBorder(painter, option->rect, (button->features & QStyleOptionButton::DefaultButton) != 0);
}

void TMyCustomPainter::DrawButtonBorder(QPainter* painter, QRect rect, bool isDefault) const {
    const int colour = App().lvcolor[16];
    if (colour < 0) return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setPen(QPen(SkinQColor(colour), 1));
    painter->setBrush(Qt::NoBrush);
    painter->drawRect(rect.adjusted(0, 0, -1, -1));
    if (isDefault) painter->drawRect(rect.adjusted(1, 1, -2, -2));
    painter->restore();
}

void UseMyPainter(QPushButton* button) {
    if (!qobject_cast<TMyCustomPainter*>(button->style())) {
        auto* painter = new TMyCustomPainter;
        painter->setParent(button);
        button->setStyle(painter);
    }
    const TAppState& app = App();
    QPalette pal = button->palette();
    if (app.lvcolor[16] >= 0) pal.setColor(QPalette::Button, SkinQColor(app.lvcolor[16]));
    if (app.lvcolor[17] >= 0) pal.setColor(QPalette::ButtonText, SkinQColor(app.lvcolor[17]));
    button->setPalette(pal);
}

// ---- skin lists, restart, languages ------------------------------------------------------

std::string UserSkinsDir() {
    const char* data = std::getenv("XDG_DATA_HOME");
    std::string base;
    if (data && *data == '/') {
        base = data;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home && *home ? home : "/tmp") + "/.local/share";
    }
    return base + "/kvzip/SKINS";
}

std::vector<TSkinEntry> ListSkins() {
    std::vector<TSkinEntry> out;
    for (const std::string& root : {UserSkinsDir(), ProgramDir() + "/SKINS"}) {
        const QDir dir(QString::fromStdString(root));
        for (const QString& f :
             dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase)) {
            const std::string name = f.toStdString();
            const std::string file = root + "/" + name + "/" + name + kSkinExt;
            if (!IsFile(file)) continue;
            const std::string lower = down(name);
            bool known = false;
            for (const TSkinEntry& e : out)
                known = known || down(e.name) == lower;
            if (!known) out.push_back({name, file});
        }
    }
    return out;
}

std::vector<std::string> RestartArgs() {
    const TAppState& app = App();
    if (app.ZipFileW.empty()) return {};
    return {app.RealArchive.empty() ? app.ZipFileW : app.RealArchive};
}

void RestartProgram(TMainFormBase& main, const std::vector<std::string>& args) {
    main.SaveState();
    // Whether the new instance started is not checked: this one ends in any case, its
    // state already saved.
    AppSeams().StartProgram(ProgramDir() + "/kvzip", args, {}, false, nullptr);
    main.CloseWithoutSaving();
}

void ChooseSkin(TMainFormBase& main, const std::string& skinFile, const std::vector<std::string>& args) {
    if (skinFile.empty() || down(skinFile) == down(App().currentskin)) return;
    App().currentskin = skinFile;
    RestartProgram(main, args);
}

void setqxlanguage(TMainFormBase& main, const std::string& code, const std::vector<std::string>& args) {
    try {
        TRegistry reg;
        if (!reg.OpenKey(std::string(kProductKey) + "\\General", true)) return;
        reg.WriteString("Language", code);
    } catch (const std::exception&) {
        return; // the language stays as it was, and so does the program
    }
    App().Language = code;
    App().QXLAnguage2 = code;
    RestartProgram(main, args);
}

void FillSkinMenu(QMenu* menu, TMainFormBase& main) {
    menu->clear();
    auto* group = new QActionGroup(menu);
    int tag = 200;
    for (const TSkinEntry& s : ListSkins()) {
        QAction* a = menu->addAction(QString::fromStdString(s.name));
        a->setObjectName("myskin" + QString::number(++tag - 200));
        a->setCheckable(true);
        a->setActionGroup(group);
        a->setChecked(down(App().currentskin) == down(s.file));
        QObject::connect(a, &QAction::triggered, menu,
                         [&main, file = s.file] { Guarded([&] { ChooseSkin(main, file, RestartArgs()); }); });
    }
}

void FillLanguageMenu(QMenu* menu, TMainFormBase& main) {
    menu->clear();
    auto* group = new QActionGroup(menu);
    const auto add = [&](const QString& caption, const std::string& code, int tag) {
        QAction* a = menu->addAction(caption);
        a->setObjectName("mylanguage" + QString::number(tag - 99));
        a->setCheckable(true);
        a->setActionGroup(group);
        a->setChecked(App().QXLAnguage2 == code);
        QObject::connect(a, &QAction::triggered, menu,
                         [&main, code] { Guarded([&] { setqxlanguage(main, code, RestartArgs()); }); });
    };
    add(LoadResString("Autodetect"), "-", 100);
    const TLanguageList& langs = Languages();
    for (int i = 1; i <= langs.nrlanguages; ++i) {
        const tqxlanguage& l = langs.planguage[static_cast<std::size_t>(i - 1)];
        add(l.name, l.code.toStdString(), 100 + i);
    }
}

} // namespace kv
