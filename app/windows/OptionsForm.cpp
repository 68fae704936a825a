/*
 * Shows the program's settings on a tabbed page and writes most changes straight into the shared
 * App() state as the controls change, with no separate apply step. The constructor builds the
 * widgets and wires their signals; FormCreate must then fill them with texts and values, while
 * canchange and signal blockers keep the filling from being taken for user input. The context menu
 * rows live in App().qxshellext: MoveRows changes their flags and updateqxshellext rebuilds both
 * trees from them. File associations are carried out by a separately started program.
 */
#include "app/windows/OptionsForm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <sstream>
#include <vector>

#include "app/AppSeams.h"
#include "app/AssociateUnit.h"
#include "app/ExceptionGuard.h"
#include "app/MainFormBase.h"
#include "app/QXLanguages.h"
#include "app/QXStrings.h"
#include "app/SkinUnit.h"
#include "app/TileControl.h"
#include "app/Utils.h"
#include "app/windows/PageHost.h"
#include "engine/nbkLoadLib.h"

namespace kv {

namespace {

QString Res(const char* english) {
    return LoadResString(english);
}

// The rows of the file manager's menu: caption and mode.
struct TShellRow {
    const char* name;
    std::uint8_t mode;
};
// The position ties a row to app.qxshellext: FormCreate writes name and mode by index, while the
// active and submenu flags stay with the index. Reordering the rows would attach existing flags to
// other commands.
constexpr TShellRow kShellRows[kDefaultShellExtRows] = {
    {"Compress to ZIP...", 0},
    {"Compress to 7-ZIP...", 0},
    {"Compress to TAR.GZ", 0},
    {"Compress to TAR.BZ2", 0},
    {"Compress with Options", 0},
    {"Extract here", 1},
    {"Extract archive to subfolder", 1},
    {"Extract archive to...", 1},
    {"Open With...", 1},
    {"Batch Archive", 1},
    {"Convert...", 1},
    {"Compress & E-mail...", 0},
    {"Compress to Zip & Email", 0},
    {"Encrypt...", 0},
    {"Send to Cloud", 0},
    {"Add to Backup", 0},
};

// The RAR switch slots the page shows: crarparam1, 3, 4, 5, 6.
constexpr int kRarSlots[5] = {0, 2, 3, 4, 5};
// Runs parallel to kRarSlots: "Super fast" at index 1 edits crarparam[2]. The English text serves
// both as the label's object name and as the key for its translation.
constexpr const char* kRarCaptions[5] = {"None", "Super fast", "Fast", "Normal", "Maximum"};

QLabel* Label(QWidget* parent, const char* name) {
    auto* l = new QLabel(parent);
    l->setObjectName(name);
    return l;
}

// Returns the widget with its own type, so that creating, naming and assigning fit in one
// expression.
template <class T>
T* Named(T* w, const char* name) {
    w->setObjectName(name);
    return w;
}

} // namespace

namespace {

// The extensions of each association group, in the association table's order.
const std::vector<std::string>& GroupExtensions() {
    // Built on the first call and not changed afterwards, which keeps the c_str pointers handed
    // out by AssociationGroupExtensions valid.
    static const std::vector<std::string> groups = [] {
        std::vector<std::string> out;
        for (const taarchive& row : aarchive()) {
            // Group numbers start at 1, so parent must be at least 1 and group n lies at index n -
            // 1. A higher number than seen so far extends the list: parents 1, 1, 2 give two
            // strings, the first with two extensions.
            if (row.parent > static_cast<int>(out.size())) out.resize(static_cast<std::size_t>(row.parent));
            std::string& g = out[static_cast<std::size_t>(row.parent - 1)];
            // Extensions are joined by one space, the separator at which FormCreate splits them
            // again.
            g += (g.empty() ? "" : " ") + row.ext;
        }
        return out;
    }();
    return groups;
}

} // namespace

int AssociationGroupCount() {
    return static_cast<int>(GroupExtensions().size());
}

const char* AssociationGroupExtensions(int group) {
    // With three groups, group 3 reads index 2, while 0 and 4 give an empty string.
    return group >= 1 && group <= AssociationGroupCount()
               ? GroupExtensions()[static_cast<std::size_t>(group - 1)].c_str()
               : "";
}

bool IsRarPacker(const std::string& path) {
    struct stat st {};
    // The empty test guards path[0]. The path must be absolute, so its meaning does not depend on
    // the current directory, and the regular-file test is needed because directories can pass X_OK
    // too.
    return !path.empty() && path[0] == '/' && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

bool IsRarSwitch(const std::string& text) {
    std::istringstream words(text);
    std::string w;
    // Text without words passes, so a slot may be emptied. "-m5 -s" passes as well, while "m5" and
    // a lone "-" fail. Extraction with >> yields no empty words, which makes w[0] valid.
    while (words >> w)
        if (w[0] != '-' || w.size() < 2) return false;
    return true;
}

TOptionsForm::TOptionsForm(TMainFormBase& main, QWidget* parent) : QWidget(parent), fMain(main) {
    setObjectName("OptionsForm");
    // The page has the desktop's colours, not the start screen's.
    UseDesktopPalette(this);
    dxSkinController1SkinForm(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);

    auto* header = new QHBoxLayout;
    cxButton6 = Named(new QPushButton(this), "cxButton6");
    cxButton6->setFlat(true);
    // A stand-by arrow: FormCreate replaces it when the skin's own picture can be loaded.
    cxButton6->setIcon(style()->standardIcon(QStyle::SP_ArrowBack));
    cxLabel4 = Label(this, "cxLabel4");
    header->addWidget(cxButton6);
    header->addWidget(cxLabel4, 1);
    layout->addLayout(header);

    cxPageControl1 = Named(new QTabWidget(this), "cxPageControl1");
    layout->addWidget(cxPageControl1, 1);

    // Interface.
    auto* tab1 = Named(new QWidget, "cxTabSheet1");
    auto* g1 = new QGridLayout(tab1);
    cxLabel1 = Label(tab1, "cxLabel1");
    cxComboBox1 = Named(new QComboBox(tab1), "cxComboBox1");
    cxLabel2 = Label(tab1, "cxLabel2");
    cxComboBox2 = Named(new QComboBox(tab1), "cxComboBox2");
    cxCheckBox1 = Named(new QCheckBox(tab1), "cxCheckBox1");
    g1->addWidget(cxLabel1, 0, 0);
    g1->addWidget(cxComboBox1, 0, 1);
    g1->addWidget(cxLabel2, 1, 0);
    g1->addWidget(cxComboBox2, 1, 1);
    g1->addWidget(cxCheckBox1, 2, 0, 1, 2);
    g1->setColumnStretch(2, 1);
    g1->setRowStretch(3, 1);
    // Tabs are added without captions. FormCreate sets them by index, so the order of the addTab
    // calls must match its list of names.
    cxPageControl1->addTab(tab1, {});

    // File formats.
    auto* tab2 = Named(new QWidget, "cxTabSheet2");
    auto* g2 = new QGridLayout(tab2);
    cxLabel3 = Label(tab2, "cxLabel3");
    cxCheckListBox1 = Named(new QListWidget(tab2), "cxCheckListBox1");
    cxButton1 = Named(new QPushButton(tab2), "cxButton1");
    cxButton2 = Named(new QPushButton(tab2), "cxButton2");
    cxButton3 = Named(new QPushButton(tab2), "cxButton3");
    cxCheckBox2 = Named(new QCheckBox(tab2), "cxCheckBox2");
    g2->addWidget(cxLabel3, 0, 0, 1, 2);
    g2->addWidget(cxCheckListBox1, 1, 0, 4, 1);
    g2->addWidget(cxButton1, 1, 1);
    g2->addWidget(cxButton2, 2, 1);
    g2->addWidget(cxButton3, 3, 1);
    g2->addWidget(cxCheckBox2, 5, 0, 1, 2);
    g2->setColumnStretch(0, 1);
    cxPageControl1->addTab(tab2, {});

    // General.
    auto* tab3 = Named(new QWidget, "cxTabSheet3");
    auto* g3 = new QGridLayout(tab3);
    label40 = Label(tab3, "label40");
    ComboBox15 = Named(new QComboBox(tab3), "ComboBox15");
    label41 = Label(tab3, "label41");
    SpinEdit3 = Named(new QSpinBox(tab3), "SpinEdit3");
    label43 = Label(tab3, "label43");
    SpinEdit4 = Named(new QSpinBox(tab3), "SpinEdit4");
    checkbox67 = Named(new QCheckBox(tab3), "checkbox67");
    label42 = Label(tab3, "label42");
    SpinEdit2 = Named(new QSpinBox(tab3), "SpinEdit2");
    label28 = Label(tab3, "label28");
    CheckBox84 = Named(new QCheckBox(tab3), "CheckBox84");
    label44 = Label(tab3, "label44");
    ComboBox22 = Named(new QComboBox(tab3), "ComboBox22");
    CheckBox85 = Named(new QCheckBox(tab3), "CheckBox85");
    Edit14 = Named(new QLineEdit(tab3), "Edit14");
    label45 = Label(tab3, "label45");
    label46 = Label(tab3, "label46");
    // A spin box ends at 99 by default, so larger stored sizes would be cut off without this
    // range.
    for (QSpinBox* s : {SpinEdit2, SpinEdit3, SpinEdit4})
        s->setRange(0, 1000000);
    // As a buddy, the label passes the shortcut marked with '&' in its caption on to the input
    // field.
    label40->setBuddy(ComboBox15);
    label41->setBuddy(SpinEdit3);
    label43->setBuddy(SpinEdit4);
    label42->setBuddy(SpinEdit2);
    g3->addWidget(label40, 0, 0);
    g3->addWidget(ComboBox15, 0, 1);
    g3->addWidget(label41, 1, 0);
    g3->addWidget(SpinEdit3, 1, 1);
    g3->addWidget(label45, 1, 2);
    g3->addWidget(label43, 2, 0);
    g3->addWidget(SpinEdit4, 2, 1);
    g3->addWidget(label46, 2, 2);
    g3->addWidget(checkbox67, 3, 0, 1, 3);
    g3->addWidget(label42, 4, 0);
    g3->addWidget(SpinEdit2, 4, 1);
    g3->addWidget(label28, 4, 2);
    g3->addWidget(CheckBox84, 5, 0, 1, 3);
    g3->addWidget(label44, 6, 0);
    g3->addWidget(ComboBox22, 6, 1);
    g3->addWidget(CheckBox85, 7, 0);
    g3->addWidget(Edit14, 7, 1, 1, 2);
    g3->setColumnStretch(3, 1);
    g3->setRowStretch(8, 1);
    cxPageControl1->addTab(tab3, {});

    // Shell extensions.
    auto* tab4 = Named(new QWidget, "cxTabSheet4");
    auto* g4 = new QGridLayout(tab4);
    ShellExtensions = Named(new QCheckBox(tab4), "ShellExtensions");
    TreeView3 = Named(new QTreeWidget(tab4), "TreeView3");
    TreeView4 = Named(new QTreeWidget(tab4), "TreeView4");
    for (QTreeWidget* t : {TreeView3, TreeView4}) {
        t->setHeaderHidden(true);
        // Several rows can be picked at once; MoveRows handles the whole selection.
        t->setSelectionMode(QAbstractItemView::ExtendedSelection);
        t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    }
    Button17 = Named(new QPushButton(tab4), "Button17");
    Button20 = Named(new QPushButton(tab4), "Button20");
    Button21 = Named(new QPushButton(tab4), "Button21");
    auto* middle = new QVBoxLayout;
    middle->addStretch(1);
    for (QPushButton* b : {Button17, Button20, Button21})
        middle->addWidget(b);
    middle->addStretch(1);
    g4->addWidget(ShellExtensions, 0, 0, 1, 3);
    g4->addWidget(TreeView3, 1, 0);
    g4->addLayout(middle, 1, 1);
    g4->addWidget(TreeView4, 1, 2);
    cxPageControl1->addTab(tab4, {});

    // RAR archiver.
    auto* tab5 = Named(new QWidget, "cxTabSheet5");
    auto* g5 = new QGridLayout(tab5);
    label47 = Label(tab5, "label47");
    TntEdit1 = Named(new QLineEdit(tab5), "TntEdit1");
    SpeedButton5 = Named(new QPushButton("...", tab5), "SpeedButton5");
    SpeedButton5->setFixedWidth(40);
    g5->addWidget(label47, 0, 0, 1, 3);
    g5->addWidget(TntEdit1, 1, 0, 1, 2);
    g5->addWidget(SpeedButton5, 1, 2);
    static constexpr const char* kEditNames[5] = {"Edit28", "Edit30", "Edit31", "Edit32", "Edit33"};
    // Slot i takes grid row 2 + i, so the five slots fill rows 2 to 6 and row 7 is left to take up
    // the spare height.
    for (int i = 0; i < 5; ++i) {
        RarLabels[i] = Label(tab5, kRarCaptions[i]);
        RarEdits[i] = Named(new QLineEdit(tab5), kEditNames[i]);
        g5->addWidget(RarLabels[i], 2 + i, 0);
        g5->addWidget(RarEdits[i], 2 + i, 1);
    }
    g5->setColumnStretch(1, 1);
    g5->setRowStretch(7, 1);
    cxPageControl1->addTab(tab5, {});

    auto* footer = new QHBoxLayout;
    cxButton4 = Named(new QPushButton(this), "cxButton4");
    footer->addWidget(cxButton4);
    footer->addStretch(1);
    layout->addLayout(footer);

    // The inner lambda drops whatever arguments a signal carries, so bodies without parameters fit
    // them all. Passing this as the context object ends the connections when the page is
    // destroyed.
    const auto on = [this](auto* sender, auto signal, auto body) {
        connect(sender, signal, this, [body](auto&&...) { Guarded(body); });
    };
    // This signal also fires when code changes the index, as FormCreate does; the handler
    // therefore checks canchange.
    on(cxComboBox1, &QComboBox::currentIndexChanged, [this] { cxComboBox1Change(); });
    on(cxComboBox2, &QComboBox::currentIndexChanged, [this] { cxComboBox2Change(); });
    // setChecked does not emit clicked, so filling the page does not write this setting back.
    on(cxCheckBox1, &QCheckBox::clicked, [this] { App().touchmode = cxCheckBox1->isChecked() ? 1 : 0; });
    on(cxCheckBox2, &QCheckBox::clicked, [this] { App().askassociate = cxCheckBox2->isChecked() ? 1 : 0; });
    // One changed tick copies the whole list: item i stands for character i, so three groups with
    // the first and last ticked give "101". The size test keeps the write inside a string shorter
    // than the list.
    on(cxCheckListBox1, &QListWidget::itemChanged, [this] {
        std::string& flags = App().aarchives;
        for (int i = 0; i < cxCheckListBox1->count(); ++i)
            if (static_cast<std::size_t>(i) < flags.size())
                flags[static_cast<std::size_t>(i)] =
                    cxCheckListBox1->item(i)->checkState() == Qt::Checked ? '1' : '0';
    });
    on(cxButton1, &QPushButton::clicked, [this] { cxButton1Click(); });
    on(cxButton2, &QPushButton::clicked, [this] { cxButton2Click(); });
    on(cxButton3, &QPushButton::clicked, [this] { cxButton3Click(); });
    // Unlike clicked, toggled also fires when FormCreate changes the box from code, so the
    // dependent fields follow there too.
    on(checkbox67, &QCheckBox::toggled, [this] {
        const bool on = checkbox67->isChecked();
        for (QWidget* w : {static_cast<QWidget*>(SpinEdit2), static_cast<QWidget*>(label42),
                           static_cast<QWidget*>(label28)})
            w->setVisible(on);
        App().addsolid = on;
    });
    // valueChanged reacts to setValue as well, which is why FormCreate blocks the three spin boxes
    // while filling them.
    on(SpinEdit2, &QSpinBox::valueChanged, [this] { App().maxsolidsize = SpinEdit2->value(); });
    on(SpinEdit3, &QSpinBox::valueChanged, [this] { App().maxviewersize = SpinEdit3->value(); });
    on(SpinEdit4, &QSpinBox::valueChanged, [this] { App().maxviewersize2 = SpinEdit4->value(); });
    // activated comes from a choice by the user and not from setCurrentIndex, so this handler
    // needs no canchange test.
    on(ComboBox15, &QComboBox::activated, [this] { ComboBox15Change(); });
    on(CheckBox84, &QCheckBox::clicked, [this] { App().uacenabled = CheckBox84->isChecked(); });
    on(ComboBox22, &QComboBox::activated, [this] { ComboBox22Change(); });
    on(CheckBox85, &QCheckBox::clicked, [this] {
        Edit14->setEnabled(CheckBox85->isChecked());
        StoreShadowCopy();
    });
    // setText does not emit textEdited, so the stored extensions are not written back during
    // filling.
    on(Edit14, &QLineEdit::textEdited, [this] { App().mvssext = Edit14->text().toStdString(); });
    on(ShellExtensions, &QCheckBox::clicked,
       [this] { App().useshellext = ShellExtensions->isChecked() ? 1 : 0; });
    on(Button17, &QPushButton::clicked, [this] { Button17Click(); });
    on(Button20, &QPushButton::clicked, [this] { Button20Click(); });
    on(Button21, &QPushButton::clicked, [this] { Button21Click(); });
    on(SpeedButton5, &QPushButton::clicked, [this] { SpeedButton5Click(); });
    on(TntEdit1, &QLineEdit::textEdited, [this] { TntEdit1Change(); });
    // The slot number is captured by value, since the handler runs long after the loop has ended.
    for (int i = 0; i < 5; ++i)
        on(RarEdits[i], &QLineEdit::textEdited, [this, i] { RarSwitchChange(i); });
    // The help file is set again first, because another page may have changed it in the meantime.
    on(cxButton4, &QPushButton::clicked, [] {
        App().myhelpfile = "configuration.html";
        show_help(App().myhelpfile);
    });
    on(cxButton6, &QPushButton::clicked, [this] { cxButton6Click(); });
}

void TOptionsForm::FormCreate() {
    TAppState& app = App();
    // Clearing and refilling the two combo boxes changes their index; with canchange off this does
    // not choose a skin or a language.
    canchange = false;
    // 1. Header and footer.
    cxButton6->setText({});
    const QPixmap back = mygetbitmap(SkinImageFile("icon_sub_back.png"));
    // A picture that fails to load leaves the button's present icon in place.
    if (!back.isNull()) cxButton6->setIcon(QIcon(back));
    QFont title = cxLabel4->font();
    title.setPointSize(18);
    title.setBold(false);
    cxLabel4->setFont(title);
    cxLabel4->setText(Res("Configuration"));
    cxButton4->setText(Res("&Help"));
    // 2.
    cxCheckBox2->setText(Res("Sho&w Associate window if archives not associated with %APPNAME%"));
    cxCheckBox2->setChecked(app.askassociate == 1);
    cxCheckBox1->setText(Res("&Touch Mode"));
    // 3. The menu rows' names and modes.
    for (int n = 0; n < kDefaultShellExtRows; ++n) {
        // The name is written afresh in the current language. The trees show this same string, and
        // MoveRows finds a row by comparing it with the tree's text.
        tqxshellext& row = app.qxshellext[static_cast<std::size_t>(n)];
        row.name = Res(kShellRows[n].name).toStdString();
        row.mode = kShellRows[n].mode;
    }
    // 4. The association groups.
    {
        // Without the blocker, changing a new item's flags would run the itemChanged handler while
        // the item is still unticked. That would store '0' for the group before its saved flag is
        // read.
        const QSignalBlocker block(cxCheckListBox1);
        cxCheckListBox1->clear();
        // Missing flags count as ticked: "01" extended to four groups becomes "0111". The reads at
        // g - 1 below rely on the string covering every group.
        if (static_cast<int>(app.aarchives.size()) < nraarchives) app.aarchives.resize(nraarchives, '1');
        for (int g = 1; g <= AssociationGroupCount(); ++g) {
            std::istringstream exts(AssociationGroupExtensions(g));
            QString text;
            std::string ext;
            // A group ".zip .zipx" is shown as "*.zip; *.zipx; " followed by the translated
            // suffix.
            while (exts >> ext)
                text += "*" + QString::fromStdString(ext) + "; ";
            text += Res(" files");
            auto* item = new QListWidgetItem(text, cxCheckListBox1);
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(app.aarchives[static_cast<std::size_t>(g - 1)] == '1' ? Qt::Checked
                                                                                      : Qt::Unchecked);
        }
    }
    // 5. The skins.
    const std::string current = SkinNameOf(app.currentskin);
    cxComboBox1->clear();
    // The name is what the user sees; the file goes along as item data, which cxComboBox1Change
    // passes on.
    for (const TSkinEntry& s : ListSkins())
        cxComboBox1->addItem(QString::fromStdString(s.name), QString::fromStdString(s.file));
    // A current skin missing from the list gives index -1, which leaves the box without a
    // selection.
    cxComboBox1->setCurrentIndex(cxComboBox1->findText(QString::fromStdString(current)));
    // 6. The languages.
    cxComboBox2->clear();
    // Autodetect takes row 0 with the code "-", so the language at index i stands in row i + 1.
    cxComboBox2->addItem(Res("Autodetect"), QString("-"));
    const TLanguageList& langs = Languages();
    int chosen = 0;
    for (int i = 0; i < langs.nrlanguages; ++i) {
        const tqxlanguage& l = langs.planguage[static_cast<std::size_t>(i)];
        cxComboBox2->addItem(l.name, l.code);
        // A stored code that matches no language leaves chosen at 0, and the page shows
        // Autodetect.
        if (app.QXLAnguage2 != "-" && l.code.toStdString() == app.QXLAnguage2) chosen = i + 1;
    }
    cxComboBox2->setCurrentIndex(chosen);
    // From here on, index changes in the skin and language boxes count as the user's choice.
    canchange = true;
    // 7.
    ShellExtensions->setChecked(app.useshellext == 1);
    updateqxshellext();
    // 8. and 9.
    {
        // Otherwise setValue would run the handlers, and a stored value outside the range would be
        // replaced in App() by the limited one.
        const QSignalBlocker b2(SpinEdit2), b3(SpinEdit3), b4(SpinEdit4);
        SpinEdit2->setValue(app.maxsolidsize);
        SpinEdit3->setValue(app.maxviewersize);
        SpinEdit4->setValue(app.maxviewersize2);
    }
    label40->setText(Res("Internal &Viewer Options"));
    label41->setText(Res("Preview files &smaller than:"));
    label43->setText(Res("Previe&w CAB, 7-ZIP archives smaller than:"));
    for (QLabel* l : {label45, label46, label28})
        l->setText(Res("MB"));
    checkbox67->setText(Res("Enable transparent updating for 7-&ZIP"));
    label42->setText(Res("for files smaller th&an"));
    checkbox67->setChecked(app.addsolid);
    // toggled does not fire when the box already had this state, so the visibility is set here
    // explicitly.
    for (QWidget* w :
         {static_cast<QWidget*>(SpinEdit2), static_cast<QWidget*>(label42), static_cast<QWidget*>(label28)})
        w->setVisible(app.addsolid);
    ComboBox15->clear();
    ComboBox15->addItems({Res("Disabled"), Res("Smart"), Res("Always")});
    // The rows are in another order than the stored values: 2 selects Disabled, 1 selects Smart,
    // and other values select Always. ComboBox15Change maps them back.
    ComboBox15->setCurrentIndex(app.smartviewer == 2 ? 0 : app.smartviewer == 1 ? 1 : 2);
    // The size limits can be edited in the Smart row alone.
    SpinEdit3->setEnabled(ComboBox15->currentIndex() == 1);
    SpinEdit4->setEnabled(ComboBox15->currentIndex() == 1);
    // 10.
    cxLabel1->setText(Res("Select Skin"));
    cxLabel2->setText(Res("Change Language"));
    cxButton1->setText(Res("&Deselect All"));
    cxButton2->setText(Res("&Select All"));
    cxButton3->setText(Res("&Associate Now"));
    // Same order as the addTab calls in the constructor.
    const char* tabs[] = {"Interface", "File Formats", "General", "Shell Extensions", "RAR Archiver"};
    for (int i = 0; i < 5; ++i)
        cxPageControl1->setTabText(i, Res(tabs[i]));
    cxLabel3->setText(Res("Associate %APPNAME% with..."));
    ShellExtensions->setText(Res("Use the &file manager's context menu"));
    Button17->setText(Res("Add >"));
    Button20->setText(Res("Add to Submenu >"));
    Button21->setText(Res("Remove"));
    for (int i = 0; i < 5; ++i) {
        RarLabels[i]->setText(Res(kRarCaptions[i]));
        RarEdits[i]->setText(QString::fromStdString(app.crarparam[static_cast<std::size_t>(kRarSlots[i])]));
        // The stored, accepted switches have just replaced the text, so a red mark from a rejected
        // entry must go as well.
        RarEdits[i]->setStyleSheet({});
    }
    label47->setText(
        Res("For RAR creation support, please specify the full path of the console program rar"));
    TntEdit1->setText(QString::fromStdString(app.rarpath));
    // 11.
    cxCheckBox1->setChecked(app.touchmode == 1);
    // 12. Elevation and shadow copies.
    CheckBox84->setText(Res("Ask for administrator rights where needed"));
    CheckBox84->setChecked(app.uacenabled);
    CheckBox85->setText(Res("Always use with extensions:"));
    label44->setText(Res("Volume Shadow Copy Support") + ":");
    ComboBox22->clear();
    ComboBox22->addItems({Res("Smart"), Res("Disabled")});
    // Smart stands for both 0 and 1, and the tick tells them apart. Mode 2 selects the second row,
    // where the box is unticked and locked.
    if (app.mvssmode == 0) {
        ComboBox22->setCurrentIndex(0);
        CheckBox85->setEnabled(true);
        CheckBox85->setChecked(true);
    } else {
        ComboBox22->setCurrentIndex(app.mvssmode == 2 ? 1 : 0);
        CheckBox85->setChecked(false);
        CheckBox85->setEnabled(ComboBox22->currentIndex() == 0);
    }
    Edit14->setText(QString::fromStdString(app.mvssext));
    // Read after the box has its final state, since the extensions can be edited only while it is
    // ticked.
    Edit14->setEnabled(CheckBox85->isChecked());
    App().myhelpfile = "configuration.html";
}

// Fills the trees in separate passes: inactive rows on the left, then active top-level rows on the
// right, then the submenu rows under the brand node. The brand node thus follows the top-level
// entries, whatever the order of the table.
void TOptionsForm::updateqxshellext() {
    const TAppState& app = App();
    // Painting is held back until both trees are complete, so the half-built state does not show.
    TreeView3->setUpdatesEnabled(false);
    TreeView4->setUpdatesEnabled(false);
    TreeView3->clear();
    TreeView4->clear();
    const QIcon icon = style()->standardIcon(QStyle::SP_FileIcon);
    // Both limits are needed: nrqxshellext is a stored count, and kShellExtRows caps the index
    // whatever that count holds.
    for (int n = 0; n < app.nrqxshellext && n < kShellExtRows; ++n) {
        const tqxshellext& row = app.qxshellext[static_cast<std::size_t>(n)];
        if (!row.active) new QTreeWidgetItem(TreeView3, {QString::fromStdString(row.name)});
    }
    for (int n = 0; n < app.nrqxshellext && n < kShellExtRows; ++n) {
        const tqxshellext& row = app.qxshellext[static_cast<std::size_t>(n)];
        if (row.active && !row.submenu) new QTreeWidgetItem(TreeView4, {QString::fromStdString(row.name)});
    }
    // This node is created for display and has no row of its own in qxshellext.
    auto* brand = new QTreeWidgetItem(TreeView4, {QString::fromUtf8(BrandNameLong)});
    for (int n = 0; n < app.nrqxshellext && n < kShellExtRows; ++n) {
        const tqxshellext& row = app.qxshellext[static_cast<std::size_t>(n)];
        if (row.active && row.submenu) new QTreeWidgetItem(brand, {QString::fromStdString(row.name)});
    }
    for (QTreeWidget* t : {TreeView3, TreeView4})
        for (QTreeWidgetItemIterator it(t); *it; ++it)
            (*it)->setIcon(0, icon);
    // The nodes are new after each rebuild and start collapsed, which would hide the submenu rows.
    TreeView4->expandAll();
    TreeView3->setUpdatesEnabled(true);
    TreeView4->setUpdatesEnabled(true);
}

void TOptionsForm::cxComboBox1Change() {
    // The index is negative when the box has no selection, and then there is no item data to pass
    // on.
    if (!canchange || cxComboBox1->currentIndex() < 0) return;
    ChooseSkin(fMain, cxComboBox1->currentData().toString().toStdString(), {});
}

void TOptionsForm::cxComboBox2Change() {
    if (!canchange || cxComboBox2->currentIndex() < 0) return;
    // Row 0 passes "-", the code for Autodetect.
    setqxlanguage(fMain, cxComboBox2->currentData().toString().toStdString(), {});
}

// Nothing is stored here directly: each changed item emits itemChanged, and that handler updates
// App().aarchives.
void TOptionsForm::cxButton1Click() {
    for (int i = 0; i < cxCheckListBox1->count(); ++i)
        cxCheckListBox1->item(i)->setCheckState(Qt::Unchecked);
}

void TOptionsForm::cxButton2Click() {
    for (int i = 0; i < cxCheckListBox1->count(); ++i)
        cxCheckListBox1->item(i)->setCheckState(Qt::Checked);
}

void TOptionsForm::cxButton3Click() {
    std::string& flags = App().aarchives;
    // Brings the string up to the full number of groups, so that the writes by item index below
    // have a place.
    if (static_cast<int>(flags.size()) < nraarchives) flags.resize(nraarchives, '1');
    for (int i = 0; i < cxCheckListBox1->count(); ++i)
        flags[static_cast<std::size_t>(i)] =
            cxCheckListBox1->item(i)->checkState() == Qt::Checked ? '1' : '0';
    try {
        // The flags travel as an argument, one '1' or '0' for each group, because a separately
        // started program does the associating and does not share this process's App().
        RunAsAdmin(this, ProgramDir() + "/kvzip", {"-associate", flags});
    } catch (const std::exception&) {
        // a start that fails changes nothing
    }
}

void TOptionsForm::ComboBox15Change() {
    const int i = ComboBox15->currentIndex();
    SpinEdit3->setEnabled(i == 1);
    SpinEdit4->setEnabled(i == 1);
    // The reverse of the mapping in FormCreate: row 0 stores 2, row 1 stores 1 and row 2 stores 0.
    App().smartviewer = i == 0 ? 2 : i == 1 ? 1 : 0;
}

void TOptionsForm::ComboBox22Change() {
    const bool smart = ComboBox22->currentIndex() == 0;
    CheckBox85->setEnabled(smart);
    // Unticked first, because the two steps below read the box. setChecked does not emit clicked,
    // so the mode has to be stored by the call at the end.
    if (!smart) CheckBox85->setChecked(false);
    Edit14->setEnabled(CheckBox85->isChecked());
    StoreShadowCopy();
}

// The combo box decides before the tick does: in the second row the mode is 2 however the box
// stands.
void TOptionsForm::StoreShadowCopy() {
    // The page shows 0 as Smart with the extensions ticked, 1 as Smart, 2 as Disabled.
    App().mvssmode = ComboBox22->currentIndex() == 1 ? 2 : CheckBox85->isChecked() ? 0 : 1;
}

void TOptionsForm::MoveRows(bool active, bool submenu) {
    // active names the side the rows go to, so the selection is read from the opposite tree. An
    // entry already in the menu has to be removed before it can move between the top level and the
    // submenu.
    QTreeWidget* from = active ? TreeView3 : TreeView4;
    const QList<QTreeWidgetItem*> picked = from->selectedItems();
    if (picked.isEmpty()) return;
    TAppState& app = App();
    for (QTreeWidgetItem* node : picked) {
        const std::string text = node->text(0).toStdString();
        for (int n = 0; n < app.nrqxshellext && n < kShellExtRows; ++n) {
            tqxshellext& row = app.qxshellext[static_cast<std::size_t>(n)];
            // Rows are matched by their caption, so a selected brand node changes nothing as long
            // as no row bears the same name.
            if (row.name != text) continue;
            row.active = active;
            // An inactive row does not keep a submenu mark from its earlier place.
            row.submenu = active && submenu;
        }
    }
    // Comes after the loop, because the rebuild deletes the tree items that picked points to.
    updateqxshellext();
}

void TOptionsForm::Button17Click() {
    MoveRows(true, false);
}

void TOptionsForm::Button20Click() {
    MoveRows(true, true);
}

void TOptionsForm::Button21Click() {
    MoveRows(false, false);
}

void TOptionsForm::SpeedButton5Click() {
    int filter = 1;
    const QString file = AppSeams().OpenFileName(this, Res("Locate rar.exe"), "/", "rar (rar)", filter);
    if (file.isEmpty()) return;
    TntEdit1->setText(file);
    // setText does not emit textEdited, so the check and the storing are started by hand.
    TntEdit1Change();
}

void TOptionsForm::TntEdit1Change() {
    const std::string path = TntEdit1->text().toStdString();
    // Only a program that can run is taken; it serves at once, without a restart.
    if (!IsRarPacker(path)) return;
    App().rarpath = path;
    App().canrar = true;
}

void TOptionsForm::RarSwitchChange(int slot) {
    const std::string text = RarEdits[slot]->text().toStdString();
    const bool ok = IsRarSwitch(text);
    // Red marks text that is shown but not stored; crarparam keeps the last accepted switches.
    // Slot 2 writes to crarparam[3] through kRarSlots.
    RarEdits[slot]->setStyleSheet(ok ? QString() : "QLineEdit { color: #c00000; }");
    if (ok) App().crarparam[static_cast<std::size_t>(kRarSlots[slot])] = text;
}

void TOptionsForm::cxButton6Click() {
    App().myhelpfile = "introduction.html";
    // When this page is the active tile's detail, the tile control has to close it so that its own
    // state follows. In other cases hiding the widget is enough.
    if (fMain.dxTile && fMain.dxTile->ActiveDetail() && fMain.dxTile->ActiveDetail()->DetailControl == this)
        fMain.dxTile->DeactivateDetail();
    else
        hide();
}

} // namespace kv
