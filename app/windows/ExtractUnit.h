// The extract page: the folder to extract into (typed, with completion, or picked in a folder
// tree of the file system; a new folder can be made there, and the archive's folder or a
// folder named after the archive are one click away) and three options. Used modally by the archive window's
// Extract command and by the command line's extract-to-folder switch, always hosted in the main window. The
// extraction itself is the caller's (TMainForm::ExtractFiles with the page's values).
#pragma once

#include <QPointer>
#include <string>

#include "app/windows/OperationPage.h"

class QCheckBox;
class QFileSystemModel;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeView;

namespace kv {

class TExtractForm : public TOperationPage {
    Q_OBJECT
public:
    explicit TExtractForm(QWidget* host);

    // The chosen target folder (set by Extract: the typed folder, else the tree's; empty when
    // neither names one).
    std::string Directory;
    // The archive being extracted, for the quick targets; empty hides them (several archives).
    std::string ArchiveFile;

    // The preparation, run by the caller before every show: captions, glyphs, the main
    // button's style, the documents folder as the first recent folder on first use,
    // myhelpfile, and the tree at the most recent folder.
    void FOrmCreate();
    void cxButton1Click(); // Extract
    void cxButton2Click(); // back
    void cxButton3Click(); // help
    // Opens the tree at Folder, selects it and shows it in the folder field.
    void SetFolder(const std::string& folder);
    // New Folder: asks for a name and makes the folder inside the one the field names (else
    // the tree's), then selects it.
    void NewFolderClick();
    // The quick targets: the archive's own folder, a folder there named after the archive.
    void HereClick();
    void SubfolderClick();
    // The folder the field names: "~/" is the home folder, a relative name is taken inside the
    // tree's folder; empty when neither the field nor the tree names one.
    std::string TypedFolder() const;
    // The caller's setting of the check boxes from the remembered options.
    void SetOptions(int oOverwrite, int oUseFolders, int oOpenFolders);

    QLabel* cxLabel1 = nullptr;
    QPushButton* cxButton2 = nullptr;
    QPushButton* cxButton3 = nullptr;
    QLabel* FolderLabel = nullptr;
    QLineEdit* FolderEdit = nullptr;
    QPushButton* NewFolderButton = nullptr;
    QPushButton* HereButton = nullptr;
    QPushButton* SubfolderButton = nullptr;
    QTreeView* cxShellTreeView1 = nullptr;
    QFileSystemModel* fFolders = nullptr;
    QCheckBox* cxCheckBox1 = nullptr; // overwrite
    QCheckBox* cxCheckBox3 = nullptr; // do not extract pathnames
    QCheckBox* cxCheckBox2 = nullptr; // open the folder afterwards
    QPushButton* cxButton1 = nullptr;

private:
    std::string TreeFolder() const;
    std::string ArchiveFolder() const;
    std::string SubfolderName() const;
    bool fTyping = false; // the tree follows the field: the field keeps what was typed
};

// The page, empty until first use.
inline QPointer<TExtractForm> ExtractForm;

} // namespace kv
