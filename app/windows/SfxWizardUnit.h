// The self-extractor wizard: three pages (the executable's name, the items and compression
// options on the add page in its compact mode 4, the options the self-extractor obeys), and
// Finish, which packs the items into a 7z archive in a fresh private folder, writes the options
// record beside it and lets TMakeSFX join stub, record and archive into the executable.
//
// It is the SFX tile's detail page on the start screen, or is shown over the main window by the
// archive window's SFX Wizard tile (setfilename set, Close then hides it).
#pragma once

#include <QPointer>
#include <QWizard>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWizardPage;

namespace kv {

class TAddForm;
class TMainFormBase;
struct TSfxOptions;

// The executable's name as the name page completes it: ".exe" appended unless the name ends
// in exactly ".exe".
std::string SfxExecutableName(const std::string& typed);

class TSFXWizardForm : public QWizard {
    Q_OBJECT
public:
    enum { kNamePage = 0, kFilesPage = 1, kOptionsPage = 2 };

    explicit TSFXWizardForm(TMainFormBase& main, QWidget* parent = nullptr);

    // Prepares the wizard; its openers call it before every show.
    void FormCreate();
    // "...": the save dialog for the executable's name.
    void cxButton1Click();
    // The checks before a page is entered; false keeps the current page.
    bool PageChanging(int newPage);
    // Finish: builds the executable. False when the user declined a question (the wizard
    // stays); true when it ran, whether or not the build succeeded.
    bool FinishClick();
    // Close: hidden over the archive window, or the tile's page closed.
    void CloseClick();
    void HelpClick();
    // The record the options page describes (caption filled in as Finish does).
    TSfxOptions Options() const;

    TAddForm* AddForm = nullptr;
    std::string setfilename;

    QWizardPage *SfxNamePage = nullptr, *SfxFilesPage = nullptr, *SfxOptionsPage = nullptr;
    QLabel* cxLabel1 = nullptr;
    QLineEdit* ArchiveName = nullptr;
    QPushButton* cxButton1 = nullptr;
    QLabel* cxLabel6 = nullptr;
    QComboBox* cxComboBox3 = nullptr;
    QCheckBox* ElCheckBox1 = nullptr;
    QLabel* TargetNote = nullptr;
    QLabel *UnZIPToL = nullptr, *Label18 = nullptr, *CaptionL = nullptr, *CommandLineL = nullptr;
    QComboBox *unzipto = nullptr, *combobox1 = nullptr;
    QLineEdit *scaption = nullptr, *scommandline = nullptr;
    QCheckBox *CheckBox5 = nullptr, *AutoRun = nullptr, *CheckBox8 = nullptr, *HideOverwrite = nullptr,
              *CheckBox2 = nullptr;

protected:
    bool validateCurrentPage() override;
    void accept() override;
    void reject() override;

private:
    bool Build(const std::string& exe);
    TMainFormBase& fMain;
};

// The wizard, made on first use with the main window as owner and kept.
inline QPointer<TSFXWizardForm> SFXWizardForm;

} // namespace kv
