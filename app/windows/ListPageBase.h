// What the batch, multi-extract and convert pages have in common: the page with its list of
// files and folders, the output folder row below it and its place among the main window's
// drop pages; and, for the two pages that write archives, the row of format, method and level
// boxes.
#pragma once

#include <QWidget>
#include <functional>
#include <string>

#include "app/MainFormBase.h"
#include "app/windows/ListPages.h"

class QComboBox;
class QLabel;
class QPushButton;
class QTreeWidget;
class QVBoxLayout;

namespace kv {

// The archives the Files dialog of the convert and multi-extract pages shows.
inline constexpr const char* kArchiveOpenMasks =
    "*.zipx;*.zip;*.lha;*.lzh;*.rar;*.jar;*.cab;*.arj;*.ace;*.arc;*.zoo;*.lzh;*.lha;*.jar;*.zip;*.rar;*.tar;"
    "*.tar.gz;*.gz;*.z;*.tgz;*.pk3;*.bh;*.bz;*.bz2;*.tbz;*.tbz2;*.7z";

class TListPage : public QWidget, public IDropListPage {
    Q_OBJECT
public:
    ~TListPage() override;

    QWidget* DropList() override;
    TEFList& DropItems() override { return List; }
    void CreateEF() override { kv::CreateEF(List, ListView1); }

    TEFList List;
    QPushButton *cxButton5 = nullptr, *cxButton4 = nullptr, *cxButton3 = nullptr;
    QTreeWidget* ListView1 = nullptr;
    QLabel* cxLabel1 = nullptr;
    QComboBox* cxComboBox1 = nullptr;
    QPushButton* cxButton2 = nullptr;

protected:
    // The page named Name with the list controls and the folder row at the top of its layout
    // (Masks: the file masks of the Files dialog); registered with Main as a drop page.
    TListPage(TMainFormBase& main, QWidget* parent, const char* name, const char* masks);

    // An empty list, the list captions and the folder row's label.
    void ClearList();
    // The output folder: the selected item of the folder box, or -1 with Typed set to the
    // box's text (remembered as operdir) when a folder was typed or chosen.
    int OutputFolder(std::string& typed) const;
    // Whether a typed output folder names one; "Folder not specified." when its text is empty
    // or only spaces.
    static bool FolderSpecified(const std::string& typed);
    // The list becomes the archives to work on: the folder FolderOf gives for an item that is
    // not an existing file (none when empty) is searched for the files Wanted accepts; then
    // the items that are existing files stay, in order, followed by the files found.
    void ListArchives(const std::function<std::string(const std::string& item)>& folderOf,
                      const std::function<bool(const std::string& name)>& wanted);

    TMainFormBase& fMain;
    QVBoxLayout* fLayout = nullptr;
    TListControls fList;
};

// A list page that writes archives: the format, method and level row under the folder row.
class TFormatListPage : public TListPage {
    Q_OBJECT
public:
    ~TFormatListPage() override;

    // The format box changed: its methods and levels.
    void FormatBoxPropertiesChange();
    void MethodBoxPropertiesChange();

    QLabel *cxLabel2 = nullptr, *cxLabel3 = nullptr, *cxLabel4 = nullptr;
    QComboBox *FormatBox = nullptr, *MethodBox = nullptr, *CompressionBox = nullptr;

protected:
    TFormatListPage(TMainFormBase& main, QWidget* parent, const char* name, const char* masks);

    // The row's captions and the remembered format, method and level.
    void PrepareFormatBoxes();
    // The chosen format, method and level indexes, remembered for the next time.
    struct TFormatChoice {
        int Format, Method, Level;
    };
    TFormatChoice RememberFormatChoice();
};

} // namespace kv
