/*
 * Compares the stored association flags with what is registered and, on a mismatch, may ask the
 * user and start the program again to repair it. The window hands its answer back through
 * App().assoc and App().askassociate rather than through the dialog result. CheckAssociations
 * reads assoc after the window has closed, so the button handlers must set it before they call
 * done().
 */
#include "app/AssociateForm.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/AppSeams.h"
#include "app/QXStrings.h"
#include "app/Utils.h"
#include "engine/nbkLoadLib.h"

namespace kv {

void CheckAssociations(QWidget* owner) {
    TAppState& app = App();
    const std::string flags = SanitizeAssociateFlags(app.aarchives);
    // Only flagged groups are looked at; the text as stored may be shorter than the table.
    std::string asStored = app.aarchives;
    // Missing positions become '0' here but '1' in flags. With "11" stored, groups 1 and 2 alone
    // are checked, yet a repair passes on '1' for the groups after them too.
    asStored.resize(static_cast<std::size_t>(nraarchives), '0');
    if (!AssociationMismatch(SanitizeAssociateFlags(asStored))) return;
    if (app.askassociate == 1) {
        TAssociateForm form(owner);
        // The result is not needed: the buttons have already written the answer to app.assoc.
        AppSeams().ExecDialog(form);
    }
    // With askassociate at 0 no window was shown, and the answer kept from earlier decides.
    if (app.assoc == 1) {
        try {
            RunAsAdmin(owner, ProgramDir() + "/kvzip", {"-associate", flags});
        } catch (const std::exception&) {
            // A program that cannot start leaves the associations as they are.
        }
    }
}

// ---- the association window --------------------------------------------------------------

TAssociateForm::TAssociateForm(QWidget* parent) : QDialog(parent) {
    setObjectName("AssociateForm");
    setWindowTitle(QString::fromUtf8(BrandNameLong));
    QFont f = QApplication::font();
    // Caps a large application font at 10 points; a font sized in pixels reports -1 and is left
    // alone.
    if (f.pointSizeF() > 10) f.setPointSizeF(10);
    setFont(f);
    resize(384, 199);

    AssociateInfo =
        new QLabel(LoadResString("To open archives with %APPNAME% from your file manager, %APPNAME% must be "
                                 "associated with supported archives.") +
                       "\n\n" + LoadResString("Associate %APPNAME% with supported archives now?"),
                   this);
    AssociateInfo->setObjectName("AssociateInfo");
    AssociateInfo->setWordWrap(true);
    CNeverDisplay = new QCheckBox(LoadResString("N&ever show this message again"), this);
    CNeverDisplay->setObjectName("CNeverDisplay");
    CheckBox1 = new QCheckBox(LoadResString("Associate for All Users"), this);
    CheckBox1->setObjectName("CheckBox1");
    CheckBox1->hide();
    YesButt = new QPushButton(LoadResString("&Yes"), this);
    YesButt->setObjectName("YesButt");
    YesButt->setDefault(true);
    NoButt = new QPushButton(LoadResString("&No"), this);
    NoButt->setObjectName("NoButt");
    HelpButt = new QPushButton(LoadResString("&Help"), this);
    HelpButt->setObjectName("HelpButt");

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(YesButt);
    buttons->addWidget(NoButt);
    buttons->addWidget(HelpButt);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(AssociateInfo, 1);
    layout->addWidget(CNeverDisplay);
    layout->addWidget(CheckBox1);
    layout->addLayout(buttons);

    connect(YesButt, &QPushButton::clicked, this, [this] { YesButtClick(); });
    connect(NoButt, &QPushButton::clicked, this, [this] { NoButtClick(); });
    connect(HelpButt, &QPushButton::clicked, this, [this] { HelpButtClick(); });
}

void TAssociateForm::YesButtClick() {
    App().assoc = 1;
    // A ticked box stores 0, which makes later checks skip the question and follow assoc.
    App().askassociate = CNeverDisplay->isChecked() ? 0 : 1;
    done(Accepted);
}

void TAssociateForm::NoButtClick() {
    App().assoc = 0;
    App().askassociate = CNeverDisplay->isChecked() ? 0 : 1;
    done(Rejected);
}

void TAssociateForm::HelpButtClick() {
    show_help("details-assoc.html");
}

void TAssociateForm::reject() {
    // QDialog calls reject() for Esc and for closing the window. NoButtClick ends in done(), which
    // does not call reject() again, so there is no recursion.
    NoButtClick();
}

} // namespace kv
