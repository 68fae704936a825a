/*
 * Runs the program's main window: a start screen of tiles, the pages those tiles open, and the
 * page that shows an open archive. The constructor loads the options before it builds the tiles,
 * and the first activation runs the command line once. Tile and dialog handlers that open an
 * archive put its name into the shared state behind App() and call OpenFile, which settles the
 * real file and its format there and clears the name when no format accepts it; ShowArchive then
 * swaps the start screen for the archive page. Closing goes through FormClose, which stops work,
 * saves state and cleans up once.
 */
#include "app/MainUnit.h"
#include "app/KvApplication.h"
#include "app/MainUnitCommandLine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QMimeDatabase>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>

#include "app/AppSeams.h"
#include "app/ExceptionGuard.h"
#include "app/JumpList.h"
#include "app/MainUnitAdd.h"
#include "app/OperationRunner.h"
#include "app/OptionsUnit.h"
#include "app/QXStrings.h"
#include "app/SiblingPrograms.h"
#include "app/SkinUnit.h"
#include "app/Utils.h"
#include "app/kavinet2_dynamic.h"
#include "app/windows/ArchiveForm.h"
#include "app/windows/ArchiveSplitUnit.h"
#include "app/windows/ArchiveUnit.h"
#include "app/windows/BatchZipUnit.h"
#include "app/windows/ConvertUnit.h"
#include "app/windows/MultiExtractUnit.h"
#include "app/windows/OptionsForm.h"
#include "app/windows/PageHost.h"
#include "app/windows/RepairUnit.h"
#include "app/windows/SfxWizardUnit.h"
#include "engine/myfiles.h"
#include "engine/nbkBase.h"
#include "engine/nbkBaseUtils.h"
#include "engine/nbkGbls.h"
#include "engine/nbkLoadLib.h"
#include "engine/nbkregister.h"
#include "formats/nbkFormatTable.h"
#include "formats/nbkFormatUnits.h"
#include "platform/RecentDocs.h"
#include "platform/Registry.h"

namespace kv {

namespace {

const QColor kBackground(0x1e, 0x2b, 0x38);
const QColor kArchiveColor(0x2b, 0x78, 0xc5), kToolsColor(0x28, 0x7d, 0x4f), kAppsColor(0x7a, 0x4f, 0xb5);

// Draws the product name in bold white on a transparent ground, so the label shows the dark window
// colour behind it. The text is set in points but the picture in pixels: a larger pointSize needs
// a larger width and height, or the end of the name is cut off.
QPixmap Banner(int width, int height, qreal pointSize) {
    QPixmap pm(width, height);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QFont f;
    f.setPointSizeF(pointSize);
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRect(0, 0, width, height), Qt::AlignLeft | Qt::AlignVCenter,
               QString::fromUtf8(BrandNameLong) + " Pro");
    return pm;
}

// A padlock, closed or open, for the encryption tiles.
QIcon Padlock(bool open) {
    QPixmap pm(64, 64);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::white, 7));
    p.setBrush(Qt::NoBrush);
    // Qt counts arc angles in sixteenths of a degree, so 180 * 16 is the upper half circle. Its
    // ends lie at the middle of the 36 high rectangle: y = 8 + 18 = 26 when closed and 2 + 18 = 20
    // when open, which is where the legs start.
    p.drawArc(QRect(16, open ? 2 : 8, 32, 36), 0, 180 * 16);
    p.drawLine(16, open ? 20 : 26, 16, 30);
    // The open lock has no right leg, which leaves a gap between the end of the arc at y = 20 and
    // the body at y = 30. The body is painted after the shackle and covers the ends of its thick
    // pen strokes.
    if (!open) p.drawLine(48, 26, 48, 30);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xf2, 0xc1, 0x4e));
    p.drawRoundedRect(QRect(8, 30, 48, 30), 5, 5);
    p.setBrush(QColor(0x5a, 0x3d, 0x0c));
    p.drawEllipse(QRect(28, 38, 8, 8));
    p.drawRect(QRect(30, 44, 4, 9));
    return QIcon(pm);
}

// The lookup takes the English text as it is, with its "&" as in "&New Archive...", and removeand
// runs on the translation afterwards. Stripping the key first would look up a different text.
QString Tr(const char* english) {
    return QString::fromStdString(removeand(LoadResString(english).toStdString()));
}

} // namespace

TMainForm::TMainForm(const QStringList& args, QWidget* parent)
    : TMainFormBase(parent), fArgs(args), fRoad(std::make_unique<TMainRoad>(*this, args)) {
    setObjectName("MainForm");
    // Set before FormCreate so that code called from there can already reach the window through
    // the global pointer. The TMainRoad made in the initializer list gets its reference earlier
    // still, when none of the widgets that BuildTiles makes exist.
    MainForm = this;
    SetMessageParent(this);
    // A window made on another application object than the program's still asks through
    // the desktop's dialogs.
    if (!WindowHooks().Seams) InstallWindowHooks();
    FormCreate();
}

TMainForm::~TMainForm() {
    // The handler installed in FormCreate captures this window, so it has to go before the window
    // does. The message parent is reset only while this window is still the registered one; a
    // window made later keeps its own.
    SetApplicationExceptionHandler(nullptr);
    if (MainForm == this) SetMessageParent(nullptr);
}

// Sets up the window in a fixed order: options first, since the tiles, the recent list and the
// skin read them, then the tiles, the stored layout, texts, fonts and at last the recent files.
void TMainForm::FormCreate() {
    SetApplicationExceptionHandler([this](const std::string& message) { DoExceptionHandler(message); });
    TAppState& app = App();
    app.myhelpfile = "introduction.html";
    SetCaption({});
    // Arms FormActivate: the first activation finds this true, clears it and runs the command
    // line; later activations return at once.
    app.Once = true;
    avf1 = "c,cpp,h,hpp,pas,dpr,log,qbs,reg,ini,bat,cmd,url,txt,nfo";
    avf2 = "rtf";
    // The pieces are joined by the language without a separator, so a piece that is followed by
    // another has to end in a comma. Without it two extensions would melt into one, such as "rpf"
    // and "rla" into "rpfrla".
    avf3 = "bmp,ico,wmf,emf,jpg,jpeg,jpe,jfif,rle,dib,gif,win,vst,vda,tga,icb,tif,tiff,fax,eps,pcx,pcc,rpf,"
           "rla,sgi,"
           "rgba,rgb,bw,psd,pdd,ppm,pgm,pbm,cel,pic,pcd,cut,pal,psp,png";
    avf4 = "avi,mpg,mpeg,mpe,mpv,mp3,mp2,mp1,m1v,m2v,mpv2,mp2v,mpa,m1a,m2a,asf,lsf,lsx,ivf,wav,mid,midi,rmi,"
           "kar,aif,"
           "aifc,aiff,au,snd,mov,qt,3gp,3gp2,3g2,3gpp,ra,rm,ram,rmvb,rpm,rt,rp,smi,smil,roq,asx,m3u,pls,wvx,"
           "wax,wmx,"
           "wmv,wma,wmp,wm,cda,ac3,dts,vob,ifo,d2v,fli,flc,flic,mka,mkv,ts,tp,tpr,pva,aac,mp4,ogm,ogg,divx,"
           "vp6,m4a,"
           "m4b,vqf,ape,mpc,flac,flv,dvr-ms";
    avf5 =
        "htm,html,htx,shtml,xhtml,shtm,stm,xml,xsl,php,php2,php3,asp,pl,vrml,plg,mht,htt,wbk,wps,csv,odt,ods,"
        "odp,odg,odf,odb,odm,ott,oth,ots,otg,otp,sxw,sxc,sxg,sxi,sxd,sxm,stw,stc,std,sti,pdf,swf,xps";
    Norbeck1 = std::make_unique<TNorbeck>();
    Norbeck1->TranslateOemChar = false;
    // OpenFile makes its private folders under this path and keeps files inside it out of the
    // recent list, so it is set before an archive can be opened.
    app.tempw = _GetTempPathStr();
    app.tempfilew.clear();
    load_options();
    // Worked out after load_options, so that a path the options supply counts. It is true only if
    // the path names an existing file; otherwise NewArchiveActivateDetail asks for the program
    // when a RAR archive is to be made.
    app.canrar = !app.rarpath.empty() && QFileInfo(QString::fromStdString(app.rarpath)).isFile();

    setMinimumSize(600, 500);
    // The window starts maximized, so this is the size it takes when the user restores it.
    resize(982, 667);
    setWindowState(Qt::WindowMaximized);
    setAcceptDrops(true);
    SavedForm1 = new TSavedForm(this);
    SavedForm1->SetSavedName("MainForm");

    BuildTiles();
    // BuildTiles adds the applications group first; this puts the archives group in front as the
    // design order. It comes before the stored layout is read, so that an order the user saved has
    // the last word.
    dxTile->MoveGroup(ArchivesGroup, 0);
    try {
        dxTile->RestoreFromRegistry(kTileLayoutKey);
    } catch (const std::exception&) {
        // a stored layout that cannot be read leaves the design order
    }
    SetTexts();
    cxProgressBar1->hide();
    SetTileFonts();
    // OrganizeActive dereferences this pointer and fills the tiles LUsed1 to LUsed8, so both the
    // list and the tiles have to exist before it is called.
    JUMPLIST = std::make_unique<TJumpList>();
    JUMPLIST->SetApplicationId("Mirrowen.KVZip");
    OrganizeActive();
    // A skin is only seen: a run without a display leaves its style sheet and pictures unread.
    if (!Headless()) SelectSkin(*this, app.currentskin);
}

// Creates the header, the groups and the tiles without their texts. The names given to the tiles
// are keys: SetTexts, SetTileFonts, FillRecentTiles and cxButton3Click find the tiles by them, so
// a renamed tile has to be renamed there too. The tiles and buttons start hidden until
// ShowStartScreen shows them.
void TMainForm::BuildTiles() {
    auto* central = new QWidget(this);
    central->setObjectName("MainClient");
    // A child widget does not paint its own palette background by default; without this the dark
    // colour set below would not be seen and the white texts would stand on the parent's colour.
    central->setAutoFillBackground(true);
    QPalette pal = central->palette();
    pal.setColor(QPalette::Window, kBackground);
    pal.setColor(QPalette::WindowText, Qt::white);
    central->setPalette(pal);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* top = new QHBoxLayout;
    top->setContentsMargins(40, 16, 24, 0);
    // The drawn pictures are only seen: a run without a display leaves them blank.
    const bool seen = !Headless();
    cxImage1 = new QLabel(central);
    cxImage1->setObjectName("cxImage1");
    if (seen) cxImage1->setPixmap(Banner(420, 56, 26));
    cxImage2 = new QLabel(central);
    cxImage2->setObjectName("cxImage2");
    if (seen) cxImage2->setPixmap(Banner(260, 36, 15));
    // The small banner takes the place of the large one while a tile's page is open;
    // ShowTileDetail and TileDeactivateDetail swap the two.
    cxImage2->hide();
    top->addWidget(cxImage1);
    top->addWidget(cxImage2);
    top->addStretch(1);
    cxProgressBar1 = new QProgressBar(central);
    // A range from 0 to 0 makes Qt show a busy bar that moves without a percentage.
    cxProgressBar1->setRange(0, 0);
    cxProgressBar1->setMaximumWidth(200);
    top->addWidget(cxProgressBar1);
    cxButton4 = new QPushButton(central);
    cxButton4->setObjectName("cxButton4");
    PopupMenu1 = new QMenu(cxButton4);
    cxButton4->setMenu(PopupMenu1);
    cxButton3 = new QPushButton(central);
    cxButton3->setObjectName("cxButton3");
    cxButton2 = new QPushButton(central);
    cxButton2->setObjectName("cxButton2");
    // The order in this list is the order on the screen, left to right: Internet, Options, Help.
    for (QPushButton* b : {cxButton4, cxButton3, cxButton2}) {
        b->setFlat(true);
        b->setStyleSheet("QPushButton { color: white; padding: 4px 10px; }");
        b->hide();
        top->addWidget(b);
    }
    connect(cxButton2, &QPushButton::clicked, this, [this] { Guarded([this] { cxButton2Click(); }); });
    connect(cxButton3, &QPushButton::clicked, this, [this] { Guarded([this] { cxButton3Click(); }); });
    layout->addLayout(top);

    dxTile = new TTileControl(central);
    dxTile->hide();
    layout->addWidget(dxTile, 1);
    setCentralWidget(central);

    dxTileGroup1 = dxTile->AddGroup("dxTileGroup1", {});
    ArchivesGroup = dxTile->AddGroup("ArchivesGroup", {});
    ToolsGroup = dxTile->AddGroup("ToolsGroup", {});
    HiddenGroup = dxTile->AddGroup("HiddenGroup", {});
    dxTile->SetGroupShown(HiddenGroup, false);
    ToolsGroup->RowUnits = 2;
    ArchivesGroup->RowUnits = 2;
    dxTileGroup1->RowUnits = 2;

    QStyle* st = style();
    // Without a display no tile is seen: its picture (the style's icon files) is not loaded.
    auto tile = [&](TTileGroup* group, const char* name, bool large, QStyle::StandardPixmap icon,
                    QColor color) {
        TTileItem* t = dxTile->AddItem(group, name, large);
        if (seen) t->Glyph = st->standardIcon(icon);
        t->Color = color;
        return t;
    };
    tile(ArchivesGroup, "NewArchive", true, QStyle::SP_FileDialogNewFolder, kArchiveColor)->OnClick =
        [this](TTileItem*) { NewArchiveActivateDetail(); };
    tile(ArchivesGroup, "OpenArchive", true, QStyle::SP_DialogOpenButton, kArchiveColor)->OnClick =
        [this](TTileItem*) { OpenArchiveActivateDetail(); };
    // The handler captures the tile's number by value and OpenLused looks the file up at the
    // moment of the click. The tile therefore stands for a position in the recent list and not for
    // a fixed file, and needs no new handler when the list changes.
    for (int i = 1; i <= 8; ++i) {
        TTileItem* t = tile(ArchivesGroup, ("LUsed" + std::to_string(i)).c_str(), false, QStyle::SP_FileIcon,
                            kArchiveColor.darker(115));
        t->OnClick = [this, i](TTileItem*) { OpenLused(i); };
        t->SetVisible(false);
    }
    struct TDetail {
        const char* name;
        QStyle::StandardPixmap icon;
        void (TMainForm::*handler)(TTileItem*);
    };
    const TDetail details[] = {
        {"BatchZip", QStyle::SP_FileDialogListView, &TMainForm::BatchZipActivateDetail},
        {"MultiExtract", QStyle::SP_ArrowDown, &TMainForm::MultiExtractActivateDetail},
        {"Convert", QStyle::SP_BrowserReload, &TMainForm::ConvertActivateDetail},
        {"RepairArchive", QStyle::SP_DialogApplyButton, &TMainForm::RepairArchiveActivateDetail},
        {"SFXArchive", QStyle::SP_ComputerIcon, &TMainForm::SFXArchiveActivateDetail},
        {"SplitArchive", QStyle::SP_FileDialogDetailedView, &TMainForm::SplitArchiveActivateDetail}};
    for (const TDetail& d : details) {
        TTileItem* t = tile(ToolsGroup, d.name, false, d.icon, kToolsColor);
        // The member pointer is copied into the closure as h because the table and the loop
        // variable are gone when the tile is clicked.
        t->OnActivateDetail = [this, h = d.handler](TTileItem* item) { (this->*h)(item); };
        t->OnDeactivateDetail = [this](TTileItem* item) { TileDeactivateDetail(item); };
    }
    TTileItem* encrypt = tile(dxTileGroup1, "EncryptButt", false, QStyle::SP_FileIcon, kAppsColor);
    if (seen) encrypt->Glyph = Padlock(false);
    encrypt->OnClick = [this](TTileItem*) { EncryptButtClick(); };
    TTileItem* decrypt = tile(dxTileGroup1, "DecryptButt", false, QStyle::SP_FileIcon, kAppsColor);
    if (seen) decrypt->Glyph = Padlock(true);
    decrypt->OnClick = [this](TTileItem*) { DecryptButtClick(); };
    tile(dxTileGroup1, "VirtualIsoButt", false, QStyle::SP_DriveCDIcon, kAppsColor)->OnClick =
        [this](TTileItem*) { VirtualIsoButtClick(); };
    tile(dxTileGroup1, "dxTileItem4", false, QStyle::SP_FileDialogContentsView, kAppsColor)->OnClick =
        [this](TTileItem*) { dxTileItem4Click(); };
    tile(dxTileGroup1, "dxTileItem5", false, QStyle::SP_FileDialogInfoView, kAppsColor)->OnClick =
        [this](TTileItem*) { dxTileItem5Click(); };
    tile(dxTileGroup1, "dxTileItem6", false, QStyle::SP_DriveNetIcon, kAppsColor)->OnClick =
        [this](TTileItem*) { dxTileItem6Click(); };

    // Tiles of no group: kept, not on the screen.
    TTileItem* options = tile(HiddenGroup, "Options", false, QStyle::SP_FileDialogDetailedView, kAppsColor);
    options->OnActivateDetail = [this](TTileItem* item) { OptionsActivateDetail(item); };
    options->OnDeactivateDetail = [this](TTileItem* item) { TileDeactivateDetail(item); };
    tile(HiddenGroup, "Help", false, QStyle::SP_DialogHelpButton, kAppsColor)->OnClick = [this](TTileItem*) {
        HelpClick();
    };
    tile(HiddenGroup, "About", false, QStyle::SP_MessageBoxInformation, kAppsColor)->ShowTabHeader = true;
    for (const char* name : {"dxTileItem1", "dxTileItem2", "dxTileItem3"})
        tile(HiddenGroup, name, false, QStyle::SP_DriveCDIcon, kAppsColor);
}

// Writes captions and texts to tiles that already exist. The result of ItemByName is used
// unchecked, so a name in the table needs a tile made in BuildTiles. A null second text empties
// the tile's second line. The recent tiles are not in the table, as their texts come from the
// files.
void TMainForm::SetTexts() {
    ArchivesGroup->SetCaption(LoadResString("Archive"));
    ToolsGroup->SetCaption(LoadResString("Tools"));
    dxTileGroup1->SetCaption(LoadResString("Applications"));
    const std::pair<const char*, std::pair<const char*, const char*>> texts[] = {
        {"NewArchive", {"&New Archive...", "Create new archive in one of several formats."}},
        {"OpenArchive", {"&Open Archive...", nullptr}},
        {"BatchZip",
         {"Batch Archive Creation", "Automatically create multiple archives from individual files"}},
        {"MultiExtract", {"Multi-Extract", "Extract multiple archives simultaneously"}},
        {"Convert", {"Archive Converter", "Convert an archive from one type to another (e.g. ZIP to 7-ZIP)"}},
        {"RepairArchive", {"Repair Archive", "Fix a corrupt or damaged ZIP archive so it can be opened"}},
        {"SFXArchive", {"New &SFX archive...", "Create powerful SFX (.exe) archives"}},
        {"SplitArchive", {"Write Multi-Volume ZIP", "Span original ZIP file over multiple smaller archives"}},
        {"EncryptButt", {"Encrypt Files", "Encrypt files and folders to several secure formats."}},
        {"DecryptButt", {"Decrypt Files", "Decrypt multiple files from all supported formats."}},
        {"VirtualIsoButt", {"Virtual ISO Drive", "Mount .ISO images as Virtual Drives, Rip Discs to .ISO."}},
        {"dxTileItem4", {"Office/PDF Security", "Office Encrypt, Decrypt, Sign, Verify"}},
        {"dxTileItem5", {"ZIP Script", "Create new Zip Script files by using Wizard interface."}},
        {"dxTileItem6",
         {"Cloud Browser",
          "Connect to Dropbox, Google Drive, OneDrive, Amazon S3, Azure and Box online drives."}},
        {"Options", {"Options", nullptr}},
        {"Help", {"Help", nullptr}},
        {"About", {"About", nullptr}},
        {"dxTileItem1", {"Save CD/DVD to ISO", nullptr}},
        {"dxTileItem2", {"Create Virtual Drive", nullptr}},
        {"dxTileItem3", {"Remove Virtual Drive", nullptr}}};
    for (const auto& [name, text] : texts) {
        TTileItem* t = dxTile->ItemByName(name);
        t->Text1 = Tr(text.first);
        t->Text2 = text.second ? Tr(text.second) : QString();
        t->update();
    }
    if (!Headless()) dxTile->FitTilesToTexts();
    cxButton2->setText(LoadResString("Help"));
    cxButton3->setText(LoadResString("Options"));
    cxButton4->setText(LoadResString("Internet"));
}

// Derives the title fonts from the window's own font, so they follow its size. With a window font
// of 10 points, dxTileItem6 gets bold 12 and the other tiles named here bold 11. The tiles are
// fitted again at the end because wider titles may need more room than SetTexts allowed for.
void TMainForm::SetTileFonts() {
    QFont bold = font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() + 1);
    for (const char* name :
         {"BatchZip", "Convert", "MultiExtract", "SFXArchive", "RepairArchive", "SplitArchive",
          "VirtualIsoButt", "dxTileItem4", "EncryptButt", "DecryptButt", "OpenArchive", "NewArchive"})
        dxTile->ItemByName(name)->TitleFont = bold;
    dxTile->ItemByName("dxTileItem5")->TitleFont = bold;
    QFont bolder = bold;
    bolder.setPointSizeF(bold.pointSizeF() + 1);
    dxTile->ItemByName("dxTileItem6")->TitleFont = bolder;
    if (!Headless()) dxTile->FitTilesToTexts();
}

void TMainForm::FillRecentTiles() {
    for (int i = 1; i <= 8; ++i) {
        TTileItem* t = dxTile->ItemByName("LUsed" + QString::number(i));
        const std::string& file = App().AFile[static_cast<std::size_t>(i - 1)];
        struct stat st {};
        // A file that is gone only hides its tile; its entry in AFile stays, so the tile comes
        // back on a later refresh if the file does, for instance when a drive is mounted again.
        const bool exists = !file.empty() && ::stat(file.c_str(), &st) == 0;
        t->SetVisible(exists);
        if (!exists) continue;
        const QFileInfo info(QString::fromStdString(file));
        t->Text1 = info.fileName();
        const QDateTime modified = info.lastModified();
        // The time is turned into a day count in local time: the zone's offset is added to the
        // seconds before they are divided by the 86400 seconds of a day. For 2 January 1970, 12:00
        // UTC, in a zone two hours ahead, (129600 + 7200) / 86400 = 1.5833, which is one day and
        // 14 hours after the epoch day.
        if (modified.isValid())
            t->Text2 = QString::fromStdString(fdatetime(
                kUnixEpochDays +
                static_cast<double>(modified.toSecsSinceEpoch() + modified.offsetFromUtc()) / 86400.0));
        t->Text3 = QString::fromStdString(mygetfilesize(file));
        t->update();
    }
    if (!Headless()) dxTile->FitTilesToTexts();
}

// Rebuilds the desktop's jump list from nothing and then the recent tiles. It runs at creation, on
// the return to the start screen and after OpenFile has accepted or refused a file. An exception
// on the way skips Apply but not the tiles, which are filled outside the try block.
void TMainForm::OrganizeActive() {
    try {
        TJumpList& list = *JUMPLIST;
        list.Clear();
        list.ShowRecentCategory = true;
        const std::string program = ProgramDir() + "/kvzip";
        const std::string icons = ProgramDir() + "/SKINS/" + App().curicons + "/";
        auto title = [](const char* english) { return removeand(LoadResString(english).toStdString()); };
        auto task = [&](const std::string& category, const std::string& text, const std::string& path,
                        const std::string& arguments, const std::string& icon) {
            TJumpTask& t = list.AddJumpTask(category);
            t.Title = text;
            t.ApplicationPath = path;
            t.Arguments = arguments;
            t.IconResourcePath = icon;
            t.IconResourceIndex = 0;
        };
        task("Kavelin ZIP", title("Create New Archive..."), program, "NewArchive",
             icons + "16_newarchive.ico");
        task("Kavelin ZIP", title("&Open Archive..."), program, "OpenArchive", icons + "16_openarchive.ico");
        // Empty slots are skipped, but the files are not checked for existence here, unlike in
        // FillRecentTiles.
        for (const std::string& file : App().AFile)
            if (!file.empty()) list.AddToRecentCategory(file);
        // A sibling program gets its tasks only if its path is a regular file; a folder of the
        // same name does not count. A program that is not installed thus leaves no dead entries in
        // the list.
        auto present = [](const std::string& path) {
            struct stat st {};
            return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        };
        const std::string kves = SiblingProgramPath(TSiblingTool::stEncryption);
        if (present(kves)) {
            const std::string category = title("Encryption Suite");
            task(category, title("&Start") + " " + title("Encryption Suite"), kves, "", kves);
            task(category, title("&Encrypt files..."), kves, "-encrypt -classic", icons + "16_encrypt.ico");
            task(category, title("&Decrypt files..."), kves, "-decrypt -classic", icons + "16_decrypt.ico");
        }
        const std::string script = SiblingProgramPath(TSiblingTool::stScript);
        if (present(script))
            task(title("ZIP Script"), title("&Start") + " " + title("ZIP Script"), script, "", script);
        const std::string kvvd = SiblingProgramPath(TSiblingTool::stVirtualDrive);
        if (present(kvvd)) {
            const std::string category = title("%APPNAME% Virtual DVD");
            task(category, title("Create new Virtual DVD Device..."), kvvd, "/add", icons + "16_mount.ico");
            task(category, title("Unmount/Remove Device..."), kvvd, "/remove", icons + "16_unmount.ico");
        }
        list.Apply();
    } catch (const std::exception&) {
        // The tasks stay as they were; the tiles are refreshed in any case.
    }
    FillRecentTiles();
}

// Shows the file name without its folder: "/home/me/a.zip" gives "a.zip", a dash and the product
// name. An empty x gives the product name alone, which is the caption of the start screen.
void TMainForm::SetCaption(const QString& x) {
    const QString product = QString::fromUtf8(BrandNameLong) + " Pro";
    setWindowTitle(x.isEmpty() ? product : QFileInfo(x).fileName() + " - " + product);
}

// Writes to the log and opens no dialog, so SaveState can report an error through it while the
// window is closing without waiting for an answer.
void TMainForm::DoExceptionHandler(const std::string& message) {
    qWarning("kvzip: %s", message.c_str());
}

// The large banner stays hidden while a tile's page is open, because the small one stands in its
// place then.
void TMainForm::ShowStartScreen(bool show) {
    dxTile->setVisible(show);
    cxImage1->setVisible(show && !dxTile->ActiveDetail());
    for (QPushButton* b : {cxButton2, cxButton3})
        b->setVisible(show);
    // Without the update library there is nothing behind the Internet button.
    cxButton4->setVisible(show && kavinet2_Loaded());
}

// Fills the menu from the library's groups 0 and 1. Clearing first keeps a second call from
// doubling the entries. The library's functions may be null: without the count or the ID function
// the menu stays empty, and without the text function the entries get empty labels.
void TMainForm::FillInternetMenu() {
    PopupMenu1->clear();
    if (!kavinet2_Loaded()) {
        cxButton4->hide();
        return;
    }
    const TKavInet2& f = kavinet2();
    if (!f.kinet_GetMenuItemsCount || !f.kinet_GetMenuItemsID) return;
    for (int group = 0; group <= 1; ++group) {
        const int count = f.kinet_GetMenuItemsCount(group);
        for (int j = 0; j < count; ++j) {
            const int id = f.kinet_GetMenuItemsID(group, j);
            QAction* item = nullptr;
            // An ID of 0 marks a separator. Other IDs are kept as the action's data, from where
            // Activate1Click hands them back to the library, so the menu needs no table of its
            // own.
            if (id == 0) {
                item = PopupMenu1->addSeparator();
            } else {
                const char* text = f.kinet_GetMenuItemsText ? f.kinet_GetMenuItemsText(group, j) : nullptr;
                item = PopupMenu1->addAction(QString::fromUtf8(text ? text : ""));
                connect(item, &QAction::triggered, this,
                        [this, item] { Guarded([&] { Activate1Click(item); }); });
            }
            item->setData(id);
        }
    }
}

void TMainForm::Activate1Click(QAction* item) {
    const TKavInet2& f = kavinet2();
    if (!f.kinet_ProcessMenuItem) return;
    const int result = f.kinet_ProcessMenuItem(reinterpret_cast<void*>(winId()), item->data().toInt());
    if (result == 1 || result == 7) {
        // The library asks the program to end (to update it, say): the options are saved and
        // the temporary files deleted as at any close, but the library is not called again.
        fInetEnded = true;
        close();
        QCoreApplication::quit();
    }
}

// The zero timer puts FormActivate off until the event loop runs again, when the window has been
// shown. It also covers a desktop that does not activate the new window; if changeEvent comes
// first, the Once flag turns this call into a no-op.
void TMainForm::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    QTimer::singleShot(0, this, [this] { Guarded([this] { FormActivate(); }); });
}

void TMainForm::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) Guarded([this] { FormActivate(); });
}

void TMainForm::FormActivate() {
    if (!App().Once) return;
    // Cleared before the command line is run: if that opens a dialog with an event loop of its
    // own, a new activation of this window must not start the same command line again.
    App().Once = false;
    FillInternetMenu();
    if (!fArgs.isEmpty()) cxProgressBar1->hide();
    fRoad->DispatchCommandLine();
    // Without a display nothing is left to wait for once the command line is done.
    if (Headless() && !fClosed) EndRun(fExitCode);
}

void TMainForm::NotAvailable(const QString& operation) {
    AppSeams().MessageBox(this, LoadResString("This operation is not available yet.") + "\n\n" + operation,
                          ProductCaption(), mtInformation, mbOK);
}

// ---- tiles -----------------------------------------------------------------------------

std::string NewArchiveName(const std::string& name, int filterIndex) {
    // suffix() gives the part after the last dot, so "a.tar.gz" yields "gz". The lower case lets
    // "A.ZIP" and "a.zip" fare alike below.
    const std::string ext = down(QFileInfo(QString::fromStdString(name)).suffix().toStdString());
    const std::string dotExt = ext.empty() ? std::string() : "." + ext;
    // The save dialog's filters: 1 and 7 ZIP (and all archives), 2 7z, 3 LHA, 4 CAB, 5 RAR,
    // 6 TAR. A name without an extension of the filter's format gets its usual one; ZIP's and
    // TAR's filters take any name that has an extension.
    static const std::string_view kFilters[] = {{}, "ZIP", "7z", "LHA", "CAB", "RAR", "TAR", "ZIP"};
    // The check also guards the index into kFilters, whose entry 0 is an empty placeholder because
    // the dialog counts its filters from 1.
    if (filterIndex < 1 || filterIndex > 7) return name;
    // The row is dereferenced unchecked, so the names in kFilters have to exist in the format
    // table. Examples: "backup" under filter 2 gets the 7z extension; "backup.zip" under filter 2
    // gets it as well, after the ".zip"; "notes.txt" under filter 1 stays as it is, since ZIP
    // takes any extension.
    const TFormatView& row = *FormatViewNamed(kFilters[filterIndex]);
    const bool anyExtension = row.Name == "ZIP" || row.Name == "TAR";
    const bool fits = anyExtension ? !dotExt.empty() : row.HasExtension(dotExt);
    return fits ? name : name + std::string(row.UsualExtension());
}

namespace {
// Gives the dialogs their starting folder, that of the most recent archive. With no recent archive
// the result is empty and the choice is left to the dialog.
QString FolderOf(const std::string& file) {
    return file.empty() ? QString() : QFileInfo(QString::fromStdString(file)).path();
}
} // namespace

void TMainForm::NewArchiveActivateDetail() {
    TAppState& app = App();
    // Reset at the start so that an overwrite agreed to for an earlier archive does not carry over
    // to this one.
    fNewArchiveReplaces = false;
    // Format names are the same in every language.
    const QString filter =
        "ZIP,ZIPX file|*.zip;*.zipx|7-ZIP file|*.7z|LHA file|*.lzh;*.lha|CAB file|*.cab|RAR file|*.rar|"
        "TAR (GZIPed TAR, BZIPed TAR, XZIPed "
        "TAR)|*.tar;*.tar.bz2;*.tar.bz;*.tbz;*.tgz;*.tbz2;*.tar.gz;*.taz;*.tar.z;"
        "*.tar.xz;*.txz|All archives (ZIP,ZIPX - default, 7-ZIP, LHA, CAB, "
        "TAR)|*.zip;*.zipx;*.lzh;*.lha;*.cab;*.tar;"
        "*.tar.bz2;*.tar.bz;*.tbz;*.tgz;*.tbz2;*.tar.gz;*.taz;*.tar.z;*.7z;*.txz;*.tar.xz";
    // Filter 7 is the last one, all archives. NewArchiveName reads this number after the dialog,
    // so the order of the filters above and of its table kFilters have to be changed together.
    int filterIndex = 7;
    const QString chosen =
        AppSeams().SaveFileName(this, Tr("&New Archive..."), FolderOf(app.AFile[0]), filter, filterIndex);
    if (chosen.isEmpty()) return;
    const std::string name = NewArchiveName(chosen.toStdString(), filterIndex);
    const QString qname = QString::fromStdString(name);

    // Answering No or leaving the file dialog empty ends the whole action before an archive is
    // touched. A file that is picked is kept in rarpath and canrar is set, so the next RAR archive
    // does not ask again.
    if (NameIsFormat(name, "RAR") && !app.canrar) {
        const QString question =
            LoadResString("%APPNAME% has not been able to automatically locate rar.exe. ") + "\n" +
            LoadResString("%APPNAME% uses rar.exe in order to add /compress files to the RAR format. ") +
            "\n\n" + LoadResString("Do you want to manually locate rar.exe on your hard drive?") + "\n" +
            LoadResString("Additionally, we will open %APPNAME% Help page that will show you how to "
                          "configure RAR in %APPNAME%.");
        if (AppSeams().MessageBox(this, question, ProductCaption(), mtError, mbYesNo) != mrYes) return;
        int rarFilter = 1;
        const QString rar = AppSeams().OpenFileName(this, LoadResString("Locate rar.exe"), "/",
                                                    "rar|rar;*.exe|*|*", rarFilter);
        if (rar.isEmpty()) return;
        if (QFileInfo(rar).isFile()) {
            app.rarpath = rar.toStdString();
            app.canrar = true;
        }
    }

    // The test uses the name with the extension NewArchiveName may have added, which can be an
    // existing file even if the name typed was not. Yes to the first question updates the file; No
    // leads to the second, where Yes replaces it and No cancels.
    if (QFileInfo::exists(qname)) {
        if (AppSeams().MessageBox(this, qname + LoadResString(" already exists. Update existing file?"),
                                  ProductCaption(), mtWarning, mbYesNo) != mrYes) {
            if (AppSeams().MessageBox(this, LoadResString("Overwrite ") + "\"" + qname + "\"?",
                                      ProductCaption(), mtWarning, mbYesNo) != mrYes)
                return;
            // The existing file stays until the new archive is complete and takes its place.
            fNewArchiveReplaces = true;
        }
    }

    NewArchiveOpen(name, fNewArchiveReplaces);
}

void TMainForm::OpenArchiveActivateDetail() {
    TAppState& app = App();
    const QString filter = "ZIP/ZIPX/JAR (Java ARchiver) files, Quake3 "
                           "files|*.zipx;*.zip;*.jar;*.wsz;*.ear;*.war;*.qwk;*.pk4;*.pk3;*.rep;"
                           "*.xpi|7-ZIP files|*.7z|RAR files|*.rar|LHA files|*.lzh;*.lha|ARJ files|*.arj|ARC "
                           "files|*.arc|ZOO files|*.zoo|"
                           "ACE files|*.ace|CAB files, PPZ files|*.cab;*.ppz|BlakHole "
                           "files|*.bh|TAR/GZIP/BZIP2/XZ files|*.tar;*.gz;*.z;"
                           "*.xz;*.tgz;*.bz;*.bz2;*.tbz;*.taz;*.tbz2;*.txz|ISO files|*.iso;*.img|Encoded "
                           "files|*.enc;*.xxe;*.uue;*.uu;|"
                           "All "
                           "archives|*.zipx;*.zip;*.jar;*.pk3;*.pk4;*.rar;*.lha;*.lzh;*.arj;*.arc;*.zoo;*."
                           "ace;*.cab;*.bh;*.tar;*.gz;"
                           "*.tgz;*.bz;*.bz2;*.tbz;*.001;*.z;*.taz;*.war;*.ear;*.wsz;*.qwk;*.rep;*.qxe;*."
                           "qxe2;*.pgp;*.gpg;*.xpi;*.ppz;*.7z;"
                           "*.iso;*.img;|All archives, encoded "
                           "files|*.zipx;*.zip;*.jar;*.pk4;*.pk3;*.rar;*.lha;*.lzh;*.arj;*.arc;*.zoo;"
                           "*.ace;*.cab;*.bh;*.tar;*.gz;*.tgz;*.bz;*.bz2;*.tbz;*.enc;*.xxe;*.uue;*.z;*.uu;*."
                           "taz;*.ear;*.war;*.001;*.wsz;"
                           "*.qwk;*.rep;*.xpi;*.ppz;*.ntx;*.7z;*.iso;*.img;*.nrg;*.bin|All archives, encoded "
                           "and .exe files|*.zipx;*.zip;"
                           "*.jar;*.pk4;*.pk3;*.rar;*.lha;*.lzh;*.arj;*.arc;*.zoo;*.ace;*.cab;*.bh;*.tar;*."
                           "gz;*.tgz;*.bz;*.bz2;*.tbz;*.enc;"
                           "*.001;*.xxe;*.uue;*.exe;*.z;*.uu;*.taz;*.ear;*.war;*.rep;*.wsz;*.qwk;*.xpi;*.ppz;"
                           "*.ntx;*.7z;*.iso;*.img|"
                           "All files|*.*";
    // Filter 15 of the 17 above is "All archives, encoded files". A filter added before it moves
    // this number.
    int filterIndex = 15;
    const QString chosen =
        AppSeams().OpenFileName(this, Tr("&Open Archive..."), FolderOf(app.AFile[0]), filter, filterIndex);
    if (chosen.isEmpty()) return;
    app.ZipFileW = chosen.toStdString();
    // Cleared before OpenFile, which sets it again only if the file turns out to be a compressed
    // TAR; a value left from the last archive would show up as this one's caption.
    app.RealArchive.clear();
    OpenFile(app.ZipFileW);
    // OpenFile clears the name when no format accepts the file, so the start screen stays in that
    // case.
    if (!app.ZipFileW.empty()) ShowArchive();
}

// A name in myZipFile wins over the index. The index counts from 1, as the tiles do, and is read
// only if that name is empty; it then has to be from 1 to 8.
void TMainForm::OpenLused(int index, const QString& myZipFile) {
    TAppState& app = App();
    app.RealArchive.clear();
    app.ZipFileW =
        myZipFile.isEmpty() ? app.AFile[static_cast<std::size_t>(index - 1)] : myZipFile.toStdString();
    // A recent archive that is gone is named, and the start screen stays.
    struct stat st {};
    if (app.ZipFileW.empty() || stat(app.ZipFileW.c_str(), &st) != 0) {
        AppSeams().MessageBox(this,
                              LoadResString("File not found") + "\n" + QString::fromStdString(app.ZipFileW),
                              ProductCaption(), mtError, mbOK);
        // The name is cleared after the message has used it, so that a file that is gone is not
        // taken for the open archive.
        app.ZipFileW.clear();
        return;
    }
    OpenFile(app.ZipFileW);
    if (!app.ZipFileW.empty()) ShowArchive();
}

// Shows the archive page and fills it. A page that exists is shown at once. A new one is shown by
// a timer while CreateFileList reads, if events are handled meanwhile, or else right after the
// reading. The shared flag pending makes sure that just one of the two shows it, and it is shared
// because the timer may fire after this method has returned.
void TMainForm::ShowArchive() {
    const auto show = [this] {
        dxTile->hide();
        cxImage1->hide();
        for (QPushButton* b : {cxButton4, cxButton3, cxButton2})
            b->hide();
        ArchiveForm->show();
    };
    // Shown at the latest once the archive is read.
    const auto pending = std::make_shared<bool>(true);
    if (!ArchiveForm) {
        ArchiveForm = new TArchiveForm(*this, centralWidget());
        centralWidget()->layout()->addWidget(ArchiveForm);
        ArchiveForm->hide(); // the layout would show it in the next turn
        // The page's first paint (its first layout, fonts and icons) comes in a turn of the
        // event loop after the one that made it, while the archive is read.
        QTimer::singleShot(1, ArchiveForm, [show, pending] {
            if (*pending) Guarded(show);
            *pending = false;
        });
    } else {
        show();
        *pending = false;
    }
    std::exception_ptr failure;
    // An exception from the reading is held back until the page is on the screen, then thrown
    // again. Otherwise the new page could be left hidden by the exception and appear later from
    // the timer. The form update and the focus are skipped in that case.
    try {
        ArchiveForm->CreateFileList(true, false);
    } catch (...) {
        failure = std::current_exception();
    }
    // If the reading ended before the timer fired, the page is shown here and the flag is cleared,
    // so the timer finds nothing left to do.
    if (*pending) show();
    *pending = false;
    if (failure) std::rethrow_exception(failure);
    ArchiveForm->updateform();
    ArchiveForm->CurrentView()->setFocus();
}

// The archive page is closed before the tiles return, and the recent files are refreshed last so
// that the tiles show the list as the closed archive left it.
void TMainForm::ShowStartScreenAgain() {
    if (ArchiveForm) ArchiveForm->FormClose();
    ShowStartScreen(true);
    cxProgressBar1->hide();
    SetCaption({});
    OrganizeActive();
}

// The tool pages share this pattern: the page is made on first use and kept, while its FormCreate
// runs at each activation to set it up again. State that has to survive from one activation to the
// next therefore cannot be set there.
void TMainForm::BatchZipActivateDetail(TTileItem* tile) {
    if (!BatchZipForm) BatchZipForm = new TBatchZipForm(*this, this);
    BatchZipForm->FormCreate();
    ShowTileDetail(tile, BatchZipForm, LoadResString("Batch Archive"));
}

void TMainForm::MultiExtractActivateDetail(TTileItem* tile) {
    if (!MultiExtractForm) MultiExtractForm = new TMultiExtractForm(*this, this);
    MultiExtractForm->FormCreate();
    ShowTileDetail(tile, MultiExtractForm, LoadResString("Multi-Extract"));
}

void TMainForm::ConvertActivateDetail(TTileItem* tile) {
    if (!ConvertForm) ConvertForm = new TConvertForm(*this, this);
    // A file name left from an earlier use is cleared before FormCreate runs, so the page starts
    // without a preset file when it is opened from its tile. The repair, self-extractor and split
    // pages do the same.
    ConvertForm->Setfilename.clear();
    ConvertForm->FormCreate();
    ShowTileDetail(tile, ConvertForm, LoadResString("Archive Converter"));
}

namespace {

// Lists Items on a list page shown over the main window.
template <typename TPage>
void ShowListPage(TMainForm& main, TPage& page, const std::vector<std::string>& items) {
    // FormCreate comes first because it sets the page up anew, and CreateEF last so that it works
    // on the complete list. The page is laid over the central widget here and does not become a
    // tile's detail.
    page.FormCreate();
    for (const std::string& item : items)
        page.List.Append(item);
    page.CreateEF();
    ShowClientAligned(&page, main.centralWidget());
}

} // namespace

void TMainForm::ShowConvertPage(const std::vector<std::string>& items) {
    if (!ConvertForm) ConvertForm = new TConvertForm(*this, this);
    ConvertForm->Setfilename.clear();
    ShowListPage(*this, *ConvertForm, items);
}

void TMainForm::ShowBatchZipPage(const std::vector<std::string>& items) {
    if (!BatchZipForm) BatchZipForm = new TBatchZipForm(*this, this);
    ShowListPage(*this, *BatchZipForm, items);
}

void TMainForm::RepairArchiveActivateDetail(TTileItem* tile) {
    if (!RepairForm) RepairForm = new TRepairForm(*this, this);
    RepairForm->SetFileName.clear();
    RepairForm->FormCreate();
    ShowTileDetail(tile, RepairForm, LoadResString("Repair ZIP Archive"));
}

void TMainForm::SFXArchiveActivateDetail(TTileItem* tile) {
    if (!SFXWizardForm) SFXWizardForm = new TSFXWizardForm(*this, this);
    SFXWizardForm->setfilename.clear();
    SFXWizardForm->FormCreate();
    ShowTileDetail(tile, SFXWizardForm, LoadResString("%APPNAME% SFX Wizard"));
}

void TMainForm::SplitArchiveActivateDetail(TTileItem* tile) {
    if (!SplitArchiveForm) SplitArchiveForm = new TSplitArchiveForm(*this, this);
    SplitArchiveForm->SetFileName.clear();
    SplitArchiveForm->FormCreate();
    ShowTileDetail(tile, SplitArchiveForm, LoadResString("Write Multi-Volume ZIP"));
}

void TMainForm::OptionsActivateDetail(TTileItem* tile) {
    if (!OptionsForm) OptionsForm = new TOptionsForm(*this, this);
    OptionsForm->FormCreate();
    // The page has a title of its own.
    ShowTileDetail(tile, OptionsForm, {});
}

// Shows the same page object as the Options tile does, but over the central widget, without the
// tile control's title, indents and banner change.
void TMainForm::ShowOptionsPage() {
    if (!OptionsForm) OptionsForm = new TOptionsForm(*this, this);
    OptionsForm->FormCreate();
    ShowClientAligned(OptionsForm, centralWidget());
}

void TMainForm::ShowTileDetail(TTileItem* tile, QWidget* page, const QString& title) {
    cxImage1->hide();
    cxImage2->show();
    // Set once: the page lives as long as the window, so later activations find it in place. The
    // title and the indents are set each time because TileDeactivateDetail resets them.
    if (!tile->DetailControl) tile->DetailControl = page;
    dxTile->SetTitle(title);
    dxTile->SetIndents(40, 71);
}

// Undoes ShowTileDetail and what a page may have changed: the title and indents, the help page and
// the drop target. The target has to go, or files dropped on the start screen would land in the
// list of a page that is no longer seen.
void TMainForm::TileDeactivateDetail(TTileItem*) {
    dxTile->SetIndents(40, 81);
    App().myhelpfile = "introduction.html";
    DisableDropTarget();
    dxTile->SetTitle({});
    // The tiles may already be hidden because an archive is being shown; the large banner must not
    // appear above the archive page then.
    cxImage1->setVisible(dxTile->isVisible());
    cxImage2->hide();
}

void TMainForm::EncryptButtClick() {
    StartSiblingTool(this, TSiblingTool::stEncryption, {"-encrypt", "-classic"});
}

void TMainForm::DecryptButtClick() {
    StartSiblingTool(this, TSiblingTool::stEncryption, {"-decrypt", "-classic"});
}

void TMainForm::VirtualIsoButtClick() {
    StartSiblingTool(this, TSiblingTool::stVirtualDrive, {});
}

// Starts the same program as the encrypt and decrypt tiles, but without arguments.
void TMainForm::dxTileItem4Click() {
    StartSiblingTool(this, TSiblingTool::stEncryption, {});
}

void TMainForm::dxTileItem5Click() {
    StartSiblingTool(this, TSiblingTool::stScript, {});
}

void TMainForm::dxTileItem6Click() {
    StartSiblingTool(this, TSiblingTool::stCloud, {});
}

void TMainForm::HelpClick() {
    show_help(App().myhelpfile);
}

void TMainForm::cxButton2Click() {
    show_help(App().myhelpfile);
}

// Goes through the hidden tile and not through ShowOptionsPage, so the page opens as a tile's
// detail and TileDeactivateDetail restores the start screen when it is left.
void TMainForm::cxButton3Click() {
    dxTile->ActivateDetail(dxTile->ItemByName("Options"));
}

// ---- drops -----------------------------------------------------------------------------

void TMainForm::RegisterDropPage(IDropListPage* page) {
    // The pointer is kept and used at each drop, but not owned: a registered page has to live as
    // long as the window can take drops.
    fDropPages.push_back(page);
}

void TMainForm::EnableDropTarget(QWidget* list) {
    // One list at a time takes drops. A page that is shown later replaces the earlier target, and
    // a null target turns drops off.
    fDropTarget = list;
}

void TMainForm::DisableDropTarget() {
    fDropTarget = nullptr;
}

// Finds the page whose list is the current target and adds the dropped names to its items. Without
// a target the drop has no effect.
void TMainForm::DropFileTarget1Drop(const QStringList& names) {
    if (!fDropTarget) return;
    for (IDropListPage* page : fDropPages) {
        if (page->DropList() != fDropTarget) continue;
        TEFList& items = page->DropItems();
        for (const QString& q : names) {
            if (q.isEmpty()) continue;
            std::string name = q.toStdString();
            struct stat st {};
            // Folders are marked by a slash at the end: "/home/me/docs" becomes "/home/me/docs/".
            // stat follows links, so a link to a folder gets the slash too. Reading the last
            // character is allowed because empty names were skipped above.
            if (stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && name.back() != '/') name += '/';
            items.Append(name);
            // The page is brought up to date after each name and inside its own try block, so that
            // a name that fails does not keep the following ones from being added.
            try {
                page->CreateEF();
            } catch (const std::exception&) {
                // errors of a drop are ignored
            }
        }
    }
}

void TMainForm::dragEnterEvent(QDragEnterEvent* event) {
    if (fDropTarget && event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void TMainForm::dropEvent(QDropEvent* event) {
    Guarded([&] {
        QStringList names;
        // Dropped web addresses and other remote locations are left out, since the lists work on
        // local paths.
        for (const QUrl& url : event->mimeData()->urls())
            if (url.isLocalFile()) names << url.toLocalFile();
        DropFileTarget1Drop(names);
        event->acceptProposedAction();
    });
}

// ---- keys and closing --------------------------------------------------------------------

void TMainForm::keyPressEvent(QKeyEvent* event) {
    // Escape ends the program only if it was started with arguments, for a single task. In a
    // normal session the key goes on to the base class and the window stays.
    if (event->key() == Qt::Key_Escape && !fArgs.isEmpty()) {
        Guarded([this] { close(); });
        return;
    }
    QMainWindow::keyPressEvent(event);
}

void TMainForm::closeEvent(QCloseEvent* event) {
    Guarded([&] {
        FormCloseQuery();
        FormClose();
    });
    // Accepted after the guarded steps whatever they came to, so a failure while saving does not
    // hold the window open.
    event->accept();
}

void TMainForm::FormCloseQuery() {
    // The add and extract pages that wait for an answer come with the archive window.
}

// The order matters: the running operation is cancelled before the temporary files it may use are
// deleted, and the state is saved before the clean-up. fClosed is set first, so a second close
// event, or one that arrives during these steps, does nothing.
void TMainForm::FormClose() {
    if (fClosed) return;
    fClosed = true;
    // An operation still under way stops: a closed window answers none of its questions.
    if (TOperationRunner* runner = TOperationRunner::Current()) runner->Cancel();
    if (!fStateSaved) SaveState();
    DeleteTempFiles();
    WipeLastPass();
    // The window's handle is asked only for the library: asking makes a native window.
    if (!fInetEnded && kavinet2_Loaded()) Close_kavinet2(reinterpret_cast<void*>(winId()));
}

// Marking the state as saved makes FormClose skip SaveState; the rest of the close, such as
// deleting the temporary files and wiping the password, still takes place.
void TMainForm::CloseWithoutSaving() {
    fStateSaved = true;
    close();
}

// The flag is set at the start, so a save that fails is not tried again by FormClose. The layout
// and the window's place are saved in try blocks of their own: if one fails it is logged, and the
// steps after it still run.
void TMainForm::SaveState() {
    fStateSaved = true;
    // Every value below goes to the user's hive in one rewrite, not one per value.
    TRegistryBatch batch;
    try {
        dxTile->StoreToRegistry(kTileLayoutKey);
    } catch (const std::exception& e) {
        DoExceptionHandler(e.what());
    }
    try {
        // A run whose first argument is a switch keeps its window's place apart from a normal
        // session: "-encrypt" saves under "KVZIPShell", a plain file name or no argument under
        // "KVZIPMain". The test for an empty list has to come first, as first() may not be called
        // on one.
        SavedForm1->SetSavedName(!fArgs.isEmpty() && fArgs.first().startsWith('-') ? "KVZIPShell"
                                                                                   : "KVZIPMain");
        SavedForm1->SaveWithRequest();
    } catch (const std::exception& e) {
        DoExceptionHandler(e.what());
    }
    if (ArchiveForm) ArchiveForm->StoreLayout();
    save_options();
}

void TMainForm::DeleteTempFiles() {
    DeleteRecordedTempFiles();
}

// ---------------------------------------------------------------------------
// Opening an archive.

namespace {

// True only for a regular file, or a link to one. A folder counts as not existing, unlike with the
// plain stat calls in OpenLused and FillRecentTiles.
bool Exists(const std::string& name) {
    struct stat st {};
    return stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the 7-Zip library opens Name as a 7z archive or an installer of its own kind (its
// self-extractors); a file it opens only as another format it reads (a ZIP self-extractor)
// is none.
bool IsSevenZipSfx(TSevenZip& sz, const std::string& name) {
    // The reader keeps this file name after the call. OpenFile passes the shared SevenZip1, so
    // code that uses that object later has to set its own file name first.
    sz.SetFileName(name);
    return sz.IsSFXArchive(name) && (sz.ArcType() == sz7z || sz.ArcType() == szNsis);
}

} // namespace

// Formats the 7-Zip library or the RAR layer is asked to open by the name alone, whatever the
// engine's recognition said of the content.
bool OpenedByNameAlone(const std::string& ext) {
    return ExtIsFormat(ext, "7z") || ExtIsFormat(ext, "RAR") || ExtIsFormat(ext, "TAR");
}

// Works out which file is to be read and as what format, and leaves the answer in App(): ZipFileW,
// Ext and, for an unpacked TAR, RealArchive. The steps build on each other: pick the volume,
// unpack an outer layer, recognise the content, accept or refuse, then record the file as recent.
// An empty name changes nothing.
void TMainForm::OpenFile(const std::string& filename) {
    if (filename.empty()) return;
    TAppState& app = App();
    // A FIFO, a device or a socket is not opened: reading one may wait forever.
    if (IsSpecialFile(filename)) {
        SendMsg(QString::fromStdString(SpecialFileMessage(filename)), mtError, mbOK);
        return;
    }

    const std::string fileName = _ExtractFileName(filename);
    app.Ext = down(_ExtractFileExt(fileName));
    // A name without an extension is treated as a ZIP for now; the recognition by content below
    // can still change that.
    if (app.Ext.empty()) app.Ext = ".zip";
    app.ZipFileW = filename;
    // A reference and not a copy: each change to ext below is at once the program-wide App().Ext.
    std::string& ext = app.Ext;

    // Volume sets: the part the readers are given, as the set's row names its parts.
    const TFormatView* set = VolumeSetOfExt(ext);
    // Some volume sets are read from their last part, others from their first. The set's row in
    // the format table decides which, so a new kind of set needs an entry there and no code here.
    if (set && set->Volumes.ReadFromLast) app.ZipFileW = getlastzip(app.ZipFileW);
    if (isnumericext(ext)) {
        app.ZipFileW = getfirstnumeric(app.ZipFileW);
        ext = ".7z";
        // The numbered part has just been replaced and the set is now treated as 7z. Dropping the
        // row keeps the step below from choosing another part a second time.
        set = nullptr;
    }
    if (set && !set->Volumes.ReadFromLast) app.ZipFileW = getfirstrar(app.ZipFileW);

    app.curdir = "/";

    // A compressed file that holds a TAR (by its content): the outer layer is unpacked into a
    // private folder of its own, deleted at close, and the TAR is opened.
    if (RouteArchive(app.ZipFileW).TarInside) {
        std::string folder = app.tempw;
        if (!folder.empty() && folder.back() != '/') folder += '/';
        folder += "_QXtarXXXXXX";
        // mkdtemp writes the final name over the six X characters, so it needs a writable buffer
        // with a terminating zero. If it fails, the block is skipped and the compressed file
        // itself goes on to the steps below.
        std::vector<char> pattern(folder.begin(), folder.end());
        pattern.push_back(0);
        if (mkdtemp(pattern.data())) {
            const std::string dir = std::string(pattern.data()) + "/";
            // Recorded before the unpacking starts, so the folder is still known for the clean-up
            // if Extract throws.
            AddTempFile(dir);
            // From here on two names are in use: RealArchive is the file the user opened and
            // ZipFileW the TAR that is read. The caption and the recent documents use the first.
            app.RealArchive = app.ZipFileW;
            TSevenZip& sz = *fRoad->SevenZip1;
            sz.SetFileName(app.ZipFileW);
            sz.ExtractBaseDir = dir;
            sz.UseFolderNames = false;
            sz.FileSpec.clear();
            // Emptied so that a name found here after Extract comes from this unpacking and not
            // from an earlier one.
            sz.LastFileName.clear();
            app.extractall = 1;
            app.arc_working = true;
            app.confirmoe = false;
            sz.Extract();
            app.arc_working = false;
            std::string tar = sz.LastFileName;
            const bool isTar = !tar.empty() && HasTarHeader(tar);
            if (isTar) {
                // The unpacked file may have lost its extension: "data" becomes "data" with the
                // usual TAR extension. If the rename fails the old name is kept, which does no
                // harm to the choice of format because ext is set to ".tar" either way.
                if (!NameIsFormat(tar, "TAR")) {
                    const std::string renamed = tar + std::string(FormatViewNamed("TAR")->UsualExtension());
                    if (std::rename(tar.c_str(), renamed.c_str()) == 0) tar = renamed;
                }
                app.ZipFileW = tar;
                ext = ".tar";
            } else {
                // What came out is not a TAR: the folder is deleted at once and RealArchive
                // cleared, so the outer file is treated below like any other.
                DeleteDir(dir);
                app.RealArchive.clear();
            }
        }
    }

    // Recognition by content.
    bool notArchive = false;
    // For the formats recognised here the content overrules the name: a RAR archive named "a.zip"
    // gets ".rar". Extensions that belong to the 7-Zip library skip this step and keep what the
    // name says.
    if (!issevenzipext(ext)) {
        Norbeck1->SetArchiveFile(app.ZipFileW);
        const TArcType t = Norbeck1->ArcType();
        switch (t) {
        case atAce:
        case atAceExe: ext = ".ace"; break;
        case atArc:
        case atArcExe: ext = ".arc"; break;
        case atArj:
        case atArjExe: ext = ".arj"; break;
        case atBh:
        case atBhExe: ext = ".bh"; break;
        case atCab: ext = ".cab"; break;
        case atGZip: ext = ".gz"; break;
        case atJar:
        case atZip:
        case atZipDS:
        case atZipMV: ext = ".zip"; break;
        case atLha:
        case atLhaExe:
        case atLzh:
        case atLzhExe: ext = ".lzh"; break;
        case atRar:
        case atRarExe: ext = ".rar"; break;
        case atTar: ext = ".tar"; break;
        case atUUE: ext = ".enc"; break;
        case atZoo: ext = ".zoo"; break;
        case atJarExe:
        case atZipExe: {
            // The engine reports a ZIP self-extractor, but the file may still be another kind. The
            // RAR layer is asked first, then the 7-Zip library; if neither takes it, the
            // self-extractor key stands.
            ext = kSelfExtractingKey;
            const std::wstring wide = unrar::Utf8ToWide(app.ZipFileW);
            unrar::RAROpenArchiveDataEx data;
            // The structure only points into wide, so that string has to live until the open call
            // has returned.
            data.ArcNameW = wide.c_str();
            data.OpenMode = unrar::RAR_OM_LIST;
            // RAROpenArchiveEx is a function pointer that is null if the RAR library was not
            // loaded; the handle is then null too and the 7-Zip library is asked instead.
            unrar::RARHANDLE h = RAROpenArchiveEx ? RAROpenArchiveEx(&data) : nullptr;
            if (h && data.OpenResult == 0) {
                ext = ".rar";
            } else if (IsSevenZipSfx(*fRoad->SevenZip1, app.ZipFileW)) {
                ext = ".7z";
            }
            if (h) RARCloseArchive(h);
            break;
        }
        default:
            // Content no format takes is not an archive, whatever its name says: only the
            // names the 7-Zip library opens by itself are left to it.
            notArchive =
                t != atCabExe && Exists(app.ZipFileW) && !IsSevenZipSfx(*fRoad->SevenZip1, app.ZipFileW);
            // The content gave no answer, so the extension is brought to its format's usual one,
            // for example that of JAR to ZIP's. This does not undo notArchive: a text file named
            // "a.zip" passes here as a ZIP and is still refused by the acceptance test.
            if (isnumericext(ext)) {
                ext = ".7z";
            } else if (ExtIsFormat(ext, "JAR") || ExtIsFormat(ext, "ZIP")) {
                ext = FormatViewNamed("ZIP")->UsualExtension();
            } else if (ExtIsFormat(ext, "LHA")) {
                ext = FormatViewNamed("LHA")->UsualExtension();
            } else if (!OpenedByNameAlone(ext) && Exists(app.ZipFileW)) {
                if (IsSevenZipSfx(*fRoad->SevenZip1, app.ZipFileW)) {
                    ext = ".7z";
                } else {
                    app.error = 0;
                    if (t == atCabExe) ext = ".cab";
                }
            }
            break;
        }
    }

    // Acceptance.
    const bool accepted =
        issevenzipext(ext) || ReadsByEngineLister(ext) || ExtIsFormat(ext, "RAR") || IsEncryptedFileExt(ext);
    // A file no format takes is said so; it joins no recent list.
    if (!accepted || (notArchive && !OpenedByNameAlone(ext) && !IsEncryptedFileExt(ext))) {
        // A refusal shows a message only if the file exists. The shared names are then cleared,
        // which tells the callers not to show the archive page, and the caption and tiles return
        // to those of the start screen.
        if (Exists(filename))
            SendMsg(LoadResString(kMsgCannotOpen) + "\r\r" + QString::fromStdString(filename), mtError, mbOK);
        app.ZipFileW.clear();
        app.RealArchive.clear();
        ext.clear();
        SetCaption({});
        OrganizeActive();
        return;
    }

    // Recent archives (names compare with case: A.zip and a.zip are two files).
    if (!IsInsideFolder(filename, app.tempw)) {
        auto& list = app.AFile;
        int found = -1;
        for (int i = 0; i < 8; ++i)
            if (list[static_cast<std::size_t>(i)] == filename) {
                found = i;
                break;
            }
        // Moves the name to the front of the eight slots. Found at index 3, entries 0 to 2 move to
        // 1 to 3 and the rest stay; a new name shifts all and the entry at index 7 drops out. The
        // loop runs downwards so that an entry is copied before it is overwritten.
        const int last = found >= 0 ? found : 7;
        for (int i = last; i > 0; --i)
            list[static_cast<std::size_t>(i)] = list[static_cast<std::size_t>(i - 1)];
        list[0] = filename;
    }

    // For a TAR unpacked from a compressed file the user sees the name of the file that was
    // opened, not the one in the temporary folder.
    const std::string shown = app.RealArchive.empty() ? app.ZipFileW : app.RealArchive;
    SetCaption(QString::fromStdString(shown));

    // The desktop's recent documents.
    if (!shown.empty() && Exists(shown)) {
        const QMimeType mime = QMimeDatabase().mimeTypeForFile(QString::fromStdString(shown));
        AddToRecentDocs(shown, mime.name().toStdString(), "kvzip", "'kvzip' %f");
    }
    // Called after the recent list has changed, so that the jump list and the tiles show the new
    // order.
    OrganizeActive();
}

} // namespace kv
