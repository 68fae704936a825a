// The add page (TAddForm): what to add and the format, method, level, stored paths,
// encryption and volume size of the archive. It only collects choices; the caller hands them
// to TMainForm::AddFiles.
//
// Modes: 0 browse (a folder view in which files and folders are selected), 1 list mode for a
// new archive (target name and format shown), 2 list mode for the open archive, 4 the compact
// layout of the self-extractor wizard (then browse mode). Touch mode always uses the list.
#pragma once

#include <QPointer>
#include <string>
#include <vector>

#include "app/windows/ListPages.h"
#include "app/windows/OperationPage.h"
#include "formats/nbkFormatView.h"

class QAbstractItemView;
class QCheckBox;
class QComboBox;
class QFileSystemModel;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListView;
class QMenu;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QTreeView;
class QTreeWidget;

namespace kv {

// The folder view of browse mode: one file-system model shown as icons with thumbnails, large
// icons, small icons, a list or details.
class TShellListView : public QWidget {
    Q_OBJECT
public:
    explicit TShellListView(QWidget* parent);
    std::string Path() const;
    void SetPath(const std::string& folder);
    void GoUp();
    // 0 thumbnails, 1 large icons, 2 small icons, 3 list, 4 details; other values change nothing.
    void SetViewStyle(int style);
    int ViewStyle() const { return fStyle; }
    // The selected files and folders, in the view's order.
    std::vector<std::string> SelectedPaths() const;
    // Selects the entry named Name of the current folder (tests, keyboard).
    void Select(const std::string& name);
    QAbstractItemView* CurrentView() const;

signals:
    void folderChanged(const QString& folder);

private:
    QFileSystemModel* fModel = nullptr;
    QStackedWidget* fStack = nullptr;
    QListView* fIcons = nullptr;
    QTreeView* fDetails = nullptr;
    int fStyle = 4;
};

// A format the add page makes: its row and its name in the format box, in the box's order
// (the last, RAR, only where the rar program is installed).
struct TAddPageFormat {
    const TFormatView* Row;
    const char* Label;
};
const std::vector<TAddPageFormat>& AddPageFormats();

class TAddForm : public TOperationPage {
    Q_OBJECT
public:
    explicit TAddForm(QWidget* host);

    std::string FileName;
    std::vector<std::string> FileSpec;
    int Mode = 0;
    TShellListView* cxShellListView1 = nullptr;
    std::string bestdir;
    // The page's own list (ef[1..nref]).
    TEFList List;
    int& nref = List.nref;

    void FormCreate();
    void FormatBoxPropertiesChange();
    void MethodBoxPropertiesChange();
    void SpanningBoxPropertiesChange();
    void cxButton3Click();
    void cxTextEdit1Exit();
    void cxButton4Click();
    void cxButton1Click();
    void cxButton2Click();
    std::string getbestdir() const;
    // The index of the target's format: 0 ZIP, 1 7-ZIP, 2 CAB, 3 LHA, 4 TAR, 5 RAR.
    int FormatIndex() const;
    // Whether the page shows its own list (list modes and touch mode).
    bool ListMode() const;

    QLabel* cxLabel1 = nullptr;
    QLineEdit* cxTextEdit1 = nullptr;
    QPushButton* cxButton3 = nullptr;
    QLabel* cxLabel6 = nullptr;
    QPushButton* cxButton4 = nullptr;
    QToolButton* cxButton5 = nullptr;
    QPushButton* cxButton2 = nullptr;
    QPushButton* cxbutton6 = nullptr;
    QPushButton *cxButton7 = nullptr, *cxButton8 = nullptr, *cxButton9 = nullptr;
    QTreeWidget* cxlistbox1 = nullptr;
    QLabel *FormatLabel = nullptr, *cxLabel2 = nullptr, *cxLabel3 = nullptr, *cxLabel4 = nullptr,
           *cxLabel5 = nullptr, *cxLabel7 = nullptr, *cxLabel8 = nullptr;
    QComboBox *FormatBox = nullptr, *MethodBox = nullptr, *CompressionBox = nullptr, *FInfoBox = nullptr,
              *EncryptionBox = nullptr, *SpanningBox = nullptr;
    QCheckBox *cxCheckBox1 = nullptr, *cxCheckBox2 = nullptr;
    QLineEdit* cxTextEdit2 = nullptr;
    QPushButton* cxButton1 = nullptr;
    QGroupBox* TopGroup = nullptr;
    QGroupBox* ListGroup = nullptr;
    QMenu* ViewMenu = nullptr;

private:
    void FillBoxes();
    // The page's re-runs of the preparation keep the items listed on the page.
    void Reprepare();
    bool fHasShell = false;
};

// The normalised extension the boxes were last filled for ("" until the first fill) and the
// flag that keeps the format box's handler out of the preparation's own changes.
inline std::string myext;
inline bool informcreate = false;

// The page, empty until first use.
inline QPointer<TAddForm> AddForm;

} // namespace kv
