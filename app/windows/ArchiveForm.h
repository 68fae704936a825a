// The archive window (TArchiveForm of unit ArchiveUnit): a page of the main window that shows
// one open archive folder by folder. A ribbon of tool bars, the list of the current folder's
// rows (a report view and an icon view over one model and one selection), the right-hand
// group with the Preview and Tools boxes, and the status bar.
//
// The model reads the shared entry table (App().table) row by row as the views paint; nothing
// is copied per row. While a listing or a sort runs on its worker thread the model shows no
// rows, so no view reads a table that is being made.
#pragma once

#include <QAbstractTableModel>
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QTableView>
#include <QWidget>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/MegaEmail.h"

class QAction;
class QComboBox;
class QTimer;
class QLabel;
class QListView;
class QMenu;
class QProgressBar;
class QPushButton;
class QSplitter;
class QStackedWidget;
class QTabWidget;
class QToolBar;
class QToolButton;
class QTreeView;
class QGroupBox;
class QItemSelectionModel;
class QMimeData;
class QUrl;

namespace kv {

class TMainFormBase;
class TArchiveForm;
class TSelectionRectStyle;
struct TFile;
class TEntryTable;
class TOpenedCopies;
class TAddForm;
class TATViewer;

inline constexpr int kColumns = 11;
// Default widths of the columns when they are shown again.
inline constexpr std::array<int, kColumns> kDefaultWidths = {200, 150, 150, 150, 55, 150,
                                                             150, 150, 150, 150, 48};
// The column captions (resource strings), by column index.
inline constexpr std::array<const char*, kColumns> kColumnCaptions = {"Name",  "Type",   "Modified",   "Size",
                                                                      "Ratio", "Packed", "Attributes", "CRC",
                                                                      "Path",  "Method", "Encryption"};

// Every bidirectional override and isolate mark of Name shown as U+2190, so that a name
// cannot show itself reversed.
QString DefuseBidi(const QString& name);

// The rows of the current folder as the views see them.
class TFileListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit TFileListModel(TArchiveForm& form);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    // Dragging rows out and dropping files in (ArchiveFormDrag.cpp).
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDragActions() const override;
    Qt::DropActions supportedDropActions() const override;
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                         const QModelIndex& parent) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;
    // The views ask again for every row (when not frozen).
    void Refresh();
    // No rows (while the table is being made), or the table's rows. A large folder's rows come
    // to the views a slice per turn of the event loop after the first: a view keeps its sizes
    // per row, and making them for a million rows at once held the window.
    void Freeze();
    void Thaw();
    // The rows of the folder still to come, at once (for what works on every row).
    void ShowAllRows();
    bool TileMode = false;

private:
    void ShowMoreRows();
    TArchiveForm& fForm;
    bool fFrozen = true;
    int fShown = 0; // rows the views have been told of
};

// The report view of the rows (a table: rows of one height, nothing kept per row). A drag
// that starts on empty space (below the rows, right of the columns) draws the selection
// rectangle in the skin's colours and selects the rows it touches, as the icon views do; a
// drag that starts on a row drags the picked entries out. Ctrl or Shift keeps what was
// selected before.
class TReportView : public QTableView {
public:
    TReportView(TArchiveForm& form, QWidget* parent);
    // The column header.
    QHeaderView* header() const { return horizontalHeader(); }
    void keyboardSearch(const QString& search) override;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // Where the rows' area starts in the viewport, so that the band keeps its anchor while
    // the view scrolls.
    QPoint Offset() const;
    QRect BandRect() const;
    void SelectBand();

    TArchiveForm& fForm;
    bool fBanding = false;
    QPoint fBandFrom, fBandTo; // the press and the pointer, in the rows' own coordinates
};

class TArchiveForm : public QWidget {
    Q_OBJECT
public:
    explicit TArchiveForm(TMainFormBase& main, QWidget* parent);
    ~TArchiveForm() override;

    // CreateFileList: reads (Full), builds the current folder's rows (unless GoJustSort),
    // sorts them and shows them; the window's steps around the table's.
    void CreateFileList(bool Full, bool GoJustSort);
    void updateform();
    void FormResize();
    void FormClose();
    // The columns' widths and positions and the preview group's width into the options.
    void StoreLayout();

    // Cell texts and images of row R (0-based) and column C.
    QString ListViewItemGetCaption(int r, int c);
    QIcon ListViewItemGetImage(int r, int c);
    // Icons and type names of rows D..Y (1-based) that have none yet.
    void updateicons(int d, int y);
    void UpdateSortImages();
    void ListViewItemSelectionsChanged();
    void ListViewColumnClick(int column);
    // A sort item: its first code, or its second when the order already is the first.
    void SortItem(int first, int second);
    // A column item: hides a shown column, shows a hidden one at its default width.
    void ToggleColumn(int column);
    // The width a column gets when shown again: its default, for Modified at least what a date
    // and time need in the list's font.
    int DefaultWidth(int column) const;
    void SetViewStyle(int code);
    void SetTouchMode(bool on);
    void SelectAll();
    void DeselectAll();
    void InvertSelection();
    // The focused row: a folder is entered, the up row leaves the folder, file rows are
    // opened with their programs (ArchiveFormEntries.cpp).
    void OpenClick();
    // Commands on entries (ArchiveFormEntries.cpp); they extract through PrepareSelectedForView
    // (ArchiveFormViewer.cpp).
    // Offers changed copies of opened entries to be put back into their archives.
    void DMChange();
    // Rename: whether row R (0-based) may be edited, and the edit's new name.
    bool ListViewItemEditBegin(int r) const;
    // Rename, Delete and Add enabled as the shown archive's format row says.
    void EnableTypeCommands();
    void ListViewItemEdited(int r, const QString& NewValue);
    void ListViewItemDblClick();
    // Close at a nesting depth above 0: the copy deleted, the enclosing archive shown again.
    void CloseNested();
    // Drag and drop and the clipboard (ArchiveFormDrag.cpp): the drag's data of the picked
    // rows, acceptance and adding of dropped or pasted files, Copy (all rows, or the picked
    // ones) and Paste.
    QMimeData* ListViewOLEDragStart();
    bool ListViewOLEDragOver(const QMimeData* data) const;
    bool ListViewOLEDragDrop(const QMimeData* data);
    void AddDroppedFiles(const std::vector<std::string>& paths);
    void dxBarLargeButton12Click(bool copyallfiles);
    void dxBarLargeButton13Click();
    bool alreadydragging = false;
    // E-mail: the open archive as the attachment of a new message.
    void dxbarbutton1Click();
    TMegaMail MegaMail1;
    // Close: back to the start screen.
    void dxBarLargeButton5Click();
    // Add and Delete (ArchiveFormAdd.cpp); the entry names of the picked rows, a folder row
    // with everything in it.
    void cxButton2Click();
    void cxButton3Click();
    // Shows the add page over the list (ribbon, status bar and preview hidden) until it is
    // answered; its result.
    int ShowAddPage(TAddForm* page);
    std::vector<std::string> SelectedEntries() const;
    void dxBarLargeButton10Click();
    // Cloud accounts (ArchiveCloud.cpp): the accounts and their menu items read again, the
    // cloud tool's Configure, sending the archive or the picked entries to account N, and
    // fetching a file from account N.
    void updateclouds();
    void dxBarButton20Click();
    void uploadtocloud(int n);
    void downloadfromcloud(int n);
    // The Repair and Span tool tiles: their pages over the main window, with the open archive.
    void cxButton5Click();
    void cxButton4Click();
    void cxButton6Click();
    void cxButton7Click();
    // The view that shows the rows now (report or icons).
    QWidget* CurrentView() const;
    // Row numbers (1-based) of the rows picked: ticked in touch mode, else selected.
    std::vector<int> PickedRows() const;
    QString StatusText(int panel) const;
    // Extract (ArchiveFormExtract.cpp): the extract page, then the main window's extraction
    // of the picked rows.
    void cxButton1Click();
    // The line the status bar shows when an extraction into Folder has ended (files written,
    // how many failed), and the failed entries with their reasons in a message.
    void ShowExtractResult(const std::string& folder);
    // The Extract drop-down: the recent extraction folders; item I (1..5) extracts the whole
    // archive into EDir[I].
    void dxBarPopupMenu1Popup();
    void REdirClick(int i);
    QMenu* dxBarPopupMenu1 = nullptr;
    // The entry list of the picked rows: "path/name" for files, "path/name/*" for folders.
    std::vector<std::string> PickedEntryList() const;

    // The preview pane (ArchiveFormViewer.cpp): the viewer, made at the first listing, its
    // timer, the extraction for viewing and the Preview tab.
    TATViewer* ATViewer = nullptr;
    unsigned FTimerIDViewer = 0;
    std::string viewertempw;    // the folder of the last extraction for viewing, with '/'
    std::string lastviewerfile; // the file shown, or the one an unsupported entry would be
    void ViewerTimerStart();
    void ViewerTimerKill();
    void WMTimer(unsigned id);
    // Extracts the picked rows into Folder, or into a new folder of the private temporary
    // folder when Folder is empty; true when there was nothing to extract or it failed.
    bool PrepareSelectedForView(bool usefolders, std::string folder);
    void OpenViewer(const std::string& Viewer);
    // After a listing: the preview is cleared when its entry is no longer listed or another
    // archive is open, so a deleted entry or an earlier archive's entry is never shown.
    void ViewerAfterListing();
    void ATViewerFileLoad();
    // Preview tab: the window toggle, a preview type item (by viewer mode), the marks of the
    // type menu, the preview mode (0 always, 1 smart, 2 disabled), the font size buttons.
    void dxBarLargeButton22Click();
    void PreviewTypeClick(int mode);
    void dxBarSubItem34Popup();
    void SetPreviewMode(int mode);
    void FontSizeStep(int delta);
    QComboBox* dxBarCombo1 = nullptr; // font name
    QComboBox* dxBarCombo2 = nullptr; // font size

    // Controls.
    QTabWidget* dxRibbon1 = nullptr;
    TReportView* ListView = nullptr;
    QListView* IconView = nullptr;
    QStackedWidget* fViews = nullptr;
    TFileListModel* fModel = nullptr;
    QItemSelectionModel* fSelection = nullptr;
    QSplitter* cxSplitter1 = nullptr;
    QGroupBox* ViewerGroup = nullptr;
    QGroupBox* cxGroupBox1 = nullptr;
    QGroupBox* cxGroupBox3 = nullptr;
    QPushButton *cxButton5 = nullptr, *cxButton6 = nullptr, *cxButton7 = nullptr, *cxButton4 = nullptr;
    std::array<QLabel*, 2> StatusBar{};
    QProgressBar* cxProgressBar1 = nullptr;
    QPushButton* CancelListing = nullptr;     // shown while every entry of the archive is read
    QMenu* dxBarSubItem6 = nullptr;           // Sort
    QMenu* dxBarSubItem4 = nullptr;           // Columns
    QMenu* dxBarPopupMenu3 = nullptr;         // recent archives
    QMenu* dxBarSubItem10 = nullptr;          // Send to Cloud
    QAction* dxBarButton20 = nullptr;         // Configure Clouds (Send to Cloud, Open Archive drop-down)
    std::vector<QAction*> sclouds2, dclouds2; // upload and download items of the accounts
    QMenu* dxRibbonPopupMenu1 = nullptr;      // the list's context menu
    std::map<std::string, QAction*> Items;    // every ribbon item by its name
    std::vector<QIcon> fIcons;                // image index -> icon
    int encicon = -1;
    bool loadedform = false;
    int lformwidth = 0, lformheight = 0;
    std::array<bool, kColumns> fTicks{};

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FormCreate();
    void BuildRibbon();
    QAction* Item(QToolBar* bar, const char* name, const QString& caption, const char* keyTip);
    void NotAvailable(const QString& what);
    void FillRecentMenu();
    void ApplyColumns();
    // The Type column, while at its default width, grows to the widest type of the rows in
    // view (never shrinks, so it does not jump from folder to folder).
    void FitTypeColumn();
    void ApplyColours();
    void SetProgress(int percent, bool shown, bool marquee = false);
    // Says that no cloud tool is there (true) or does nothing (false).
    bool CloudToolMissing();
    // Extracts Entries (a folder entry ends in "/*") of the open archive into Folder with
    // their folders; false when nothing could be extracted.
    bool ExtractForCloud(const std::string& folder, const std::vector<std::string>& entries);
    void ClearSelectedFlags();
    void WireExtract();
    void CreateViewer();
    void WirePreview();
    // The background picture keeps 20 pixels from the bottom-right corner of the list.
    void ListViewResize();
    void PaintBackgroundPicture(QWidget* viewport);

    TMainFormBase& fMain;
    bool fCancelListing = false; // Cancel (or Escape) while every entry is read
    bool fTypeFits = false;      // the Type column is at its default width and fits its types
    bool fFittingType = false;   // the window itself resizes the Type column
    bool fTypeWatched = false;   // the user's resizing of the Type column is watched
    // The icons of Table's rows: a row keeps its image index (into fIcons) and type name for
    // the table's life, whatever order or folder shows it; a new table starts them anew.
    void KeepIconsOf(const std::shared_ptr<TEntryTable>& table);
    int AddIcon(const QIcon& icon);
    int fPlainIcon = -1;
    std::weak_ptr<TEntryTable> fIconTable;
    std::map<std::string, std::pair<int, QString>> fTypeCache; // lower-case extension -> icon, type
    std::pair<int, QString> fFolderType{-1, {}};
    bool fTouchMode = false;
    std::vector<bool> fTicked; // touch mode: row ticked (0-based)
    // Rows (references of fFlaggedTable) whose selected flag the selection set.
    std::vector<std::uint32_t> fFlagged;
    std::weak_ptr<TEntryTable> fFlaggedTable;
    std::optional<QColor> fFocusedColumnColour; // lvcolor[10]
    TSelectionRectStyle* fRectStyle = nullptr;  // lvcolor[1] and [4]
    TOpenedCopies* fOpened = nullptr;           // opened copies and their watchers
    void WireEntries();
    QPixmap fPicture; // the background picture
    QPoint fPictureAt;
    QTimer* fViewerTimer = nullptr;
    std::string fViewerEntry;         // the entry (path and name) lastviewerfile stands for
    std::string fViewerArchive;       // the archive that entry belongs to
    QLabel* fExtractResult = nullptr; // the status bar's line of the last extraction
    friend class TFileListModel;
    friend class TReportView;
};

} // namespace kv
