#include "app/windows/ExtractUnit.h"

#include <QCheckBox>
#include <QFileSystemModel>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTreeView>
#include <QVBoxLayout>

#include "app/ExceptionGuard.h"
#include "app/QXStrings.h"
#include "app/Utils.h"

namespace kv {

TExtractForm::TExtractForm(QWidget* host) : TOperationPage(host) {
    setObjectName("ExtractForm");
    cxLabel1 = new QLabel(this);
    cxButton2 = new QPushButton(this);
    cxButton2->setObjectName("cxButton2");
    cxButton3 = new QPushButton(this);
    cxButton3->setObjectName("cxButton3");
    fFolders = new QFileSystemModel(this);
    // Folders only: archives are files here, never shown as folders.
    fFolders->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
    fFolders->setRootPath("/");
    cxShellTreeView1 = new QTreeView(this);
    cxShellTreeView1->setObjectName("cxShellTreeView1");
    cxShellTreeView1->setModel(fFolders);
    cxShellTreeView1->setIndentation(19);
    cxShellTreeView1->setHeaderHidden(true);
    for (int c = 1; c < fFolders->columnCount(); ++c)
        cxShellTreeView1->hideColumn(c);
    cxCheckBox1 = new QCheckBox(this);
    cxCheckBox1->setObjectName("cxCheckBox1");
    cxCheckBox3 = new QCheckBox(this);
    cxCheckBox3->setObjectName("cxCheckBox3");
    cxCheckBox2 = new QCheckBox(this);
    cxCheckBox2->setObjectName("cxCheckBox2");
    cxButton1 = new QPushButton(this);
    cxButton1->setObjectName("cxButton1");
    cxButton1->setMinimumHeight(40);

    auto* top = new QHBoxLayout;
    top->addWidget(cxButton2);
    top->addWidget(cxLabel1, 1);
    top->addWidget(cxButton3);
    auto* options = new QGroupBox(this);
    auto* ol = new QVBoxLayout(options);
    ol->addWidget(cxCheckBox1);
    ol->addWidget(cxCheckBox3);
    ol->addWidget(cxCheckBox2);
    ol->addStretch();
    ol->addWidget(cxButton1);
    auto* middle = new QHBoxLayout;
    middle->addWidget(cxShellTreeView1, 1);
    middle->addWidget(options);
    auto* outer = new QVBoxLayout(this);
    outer->addLayout(top);
    outer->addLayout(middle, 1);

    connect(cxButton1, &QPushButton::clicked, this, [this] { Guarded([this] { cxButton1Click(); }); });
    connect(cxButton2, &QPushButton::clicked, this, [this] { Guarded([this] { cxButton2Click(); }); });
    connect(cxButton3, &QPushButton::clicked, this, [this] { Guarded([this] { cxButton3Click(); }); });
    // A right click selects the folder under the pointer.
    cxShellTreeView1->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(cxShellTreeView1, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const QModelIndex i = cxShellTreeView1->indexAt(at);
        if (i.isValid()) cxShellTreeView1->setCurrentIndex(i);
    });
}

void TExtractForm::FOrmCreate() {
    cxCheckBox1->setText(LoadResString("&Overwrite existing files"));
    cxCheckBox3->setText(LoadResString("Do not extract &pathnames"));
    cxCheckBox2->setText(LoadResString("Open fol&der after extracting"));
    cxButton1->setText(LoadResString("&Extract"));
    // Glyphs without text: the skin's, else the style's own.
    cxButton2->setText({});
    cxButton3->setText({});
    if (!LoadGlyph(cxButton2, "icon_sub_back.png"))
        cxButton2->setIcon(style()->standardIcon(QStyle::SP_ArrowBack));
    if (!LoadGlyph(cxButton3, "icon_menu_help.png"))
        cxButton3->setIcon(style()->standardIcon(QStyle::SP_DialogHelpButton));
    StyleMainButton(cxButton1);
    StyleHeading(cxLabel1);
    TAppState& app = App();
    if (app.EDir[0].empty()) app.EDir[0] = getprogramfilesdirw();
    app.myhelpfile = "menu-extractfiles.html";
    SetFolder(app.EDir[0]);
}

void TExtractForm::SetFolder(const std::string& folder) {
    const QModelIndex i = fFolders->index(QString::fromStdString(folder));
    if (!i.isValid()) return;
    cxShellTreeView1->setCurrentIndex(i);
    cxShellTreeView1->scrollTo(i);
}

void TExtractForm::SetOptions(int oOverwrite, int oUseFolders, int oOpenFolders) {
    cxCheckBox1->setChecked(oOverwrite == 1);
    cxCheckBox3->setChecked(oUseFolders == 0);
    cxCheckBox2->setChecked(oOpenFolders == 1);
}

void TExtractForm::cxButton1Click() {
    const QModelIndex i = cxShellTreeView1->currentIndex();
    Directory = i.isValid() ? fFolders->filePath(i).toStdString() : std::string();
    Confirm();
}

void TExtractForm::cxButton2Click() {
    Back();
}

void TExtractForm::cxButton3Click() {
    HelpClick();
}

} // namespace kv
