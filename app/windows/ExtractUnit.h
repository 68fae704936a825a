// The extract page: the folder to extract into (a folder tree of the file system) and three
// options. Used modally by the archive window's Extract command and by the command line's
// extract-to-folder switch, always hosted in the main window. The extraction itself is the
// caller's (TMainForm::ExtractFiles with the page's values).
#pragma once

#include <QPointer>
#include <string>

#include "app/windows/OperationPage.h"

class QCheckBox;
class QFileSystemModel;
class QLabel;
class QPushButton;
class QTreeView;

namespace kv {

class TExtractForm : public TOperationPage {
    Q_OBJECT
public:
    explicit TExtractForm(QWidget* host);

    // The chosen target folder (set by Extract; empty when the selection has no path).
    std::string Directory;

    // The preparation, run by the caller before every show: captions, glyphs, the main
    // button's style, the documents folder as the first recent folder on first use,
    // myhelpfile, and the tree at the most recent folder.
    void FOrmCreate();
    void cxButton1Click(); // Extract
    void cxButton2Click(); // back
    void cxButton3Click(); // help
    // Opens the tree at Folder and selects it.
    void SetFolder(const std::string& folder);
    // The caller's setting of the check boxes from the remembered options.
    void SetOptions(int oOverwrite, int oUseFolders, int oOpenFolders);

    QLabel* cxLabel1 = nullptr;
    QPushButton* cxButton2 = nullptr;
    QPushButton* cxButton3 = nullptr;
    QTreeView* cxShellTreeView1 = nullptr;
    QFileSystemModel* fFolders = nullptr;
    QCheckBox* cxCheckBox1 = nullptr; // overwrite
    QCheckBox* cxCheckBox3 = nullptr; // do not extract pathnames
    QCheckBox* cxCheckBox2 = nullptr; // open the folder afterwards
    QPushButton* cxButton1 = nullptr;
};

// The page, empty until first use.
inline QPointer<TExtractForm> ExtractForm;

} // namespace kv
