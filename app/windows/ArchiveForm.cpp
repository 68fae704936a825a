/*
 * Builds and runs the window that shows an open archive: a ribbon of commands, a report view and
 * an icon view over one model, a tools group and a status line. The model keeps no rows of its
 * own; it asks the form for each cell, and the form reads the entry table in App(), making icons
 * and type texts when they are first needed. A new listing or sort goes through CreateFileList,
 * which freezes the model, has the table refilled and thaws the model again. The picked rows come
 * from the ticks in touch mode and otherwise from one selection model, and are copied into the
 * entries' selected flags. Model rows count from 0, table rows from 1.
 */
#include "app/windows/ArchiveForm.h"

#include <QApplication>
#include <QFileIconProvider>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMimeDatabase>
#include <QPainter>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QRubberBand>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyleOption>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <climits>
#include <cmath>
#include <optional>

#include "app/AppSeams.h"
#include "app/ExceptionGuard.h"
#include "app/MainFormBase.h"
#include "app/QXStrings.h"
#include "app/SkinUnit.h"
#include "app/Utils.h"
#include "app/windows/ArchiveSplitUnit.h"
#include "app/windows/ArchiveUnit.h"
#include "app/windows/ConvertUnit.h"
#include "app/windows/PageHost.h"
#include "app/windows/RepairUnit.h"
#include "app/windows/SfxWizardUnit.h"
#include "engine/nbkGbls.h"
#include "engine/nbkregister.h"
#include "formats/nbkFormatView.h"

namespace kv {

namespace {

QString Res(const char* english) {
    return LoadResString(english);
}

// The sort items: name, column, first and second code.
struct TSortItemRow {
    // The action's object name and its key in Items, under which UpdateSortImages finds it again.
    const char* name;
    // The text of the menu item. For a row with a column it has to equal that column's header
    // caption, because ListViewColumnClick finds the row by comparing the two texts.
    const char* caption;
    // The logical column in the report view, or -1 for an order that belongs to no column and so
    // has no header to click.
    int column;
    // The two sort codes SortItem switches between; the original order has the same code twice, so
    // choosing it again changes nothing.
    int first, second;
};
// A large folder's rows come to the views this many at a time, one slice per turn of the
// event loop.
constexpr int kRowSlice = 100000;

// Past this many rows in the folder, the command states and the selection summary follow a
// listing in the next turn of the event loop.
constexpr int kSettleLaterRows = 50000;

// The first code is the direction a column starts with, and that is not ascending for each of
// them: Name starts with 1, marked ascending, but Size starts with 4, marked descending. Each code
// of a row with a column must lead to that same column in SortMarkOf, or the mark appears over the
// wrong header.
constexpr TSortItemRow kSortItems[] = {{"byName", "Name", 0, 1, 10},
                                       {"bySize", "Size", 3, 4, 13},
                                       {"byRatio", "Ratio", 4, 6, 15},
                                       {"byPackedSize", "Packed", 5, 5, 14},
                                       {"byDate", "Modified", 2, 7, 16},
                                       {"byType", "Type", 1, 3, 12},
                                       {"byFolder", "Path", 8, 2, 11},
                                       {"byMethod", "Method", 9, 23, 22},
                                       {"byCRC", "CRC", 7, 17, 18},
                                       {"byAttribute", "Attributes", 6, 19, 21},
                                       {"dxBarButton18", "Encryption", 10, 24, 25},
                                       {"byOrginalOrder", "&Original Order", -1, 8, 8}};

// The column and direction of the sort mark of each code (Qt::AscendingOrder = ascending).
struct TSortMark {
    // Logical column that carries the mark; below 0 there is no mark.
    int column;
    bool ascending;
};
// Turns the order in force into the arrow on the header. The codes follow no rule that could be
// computed, so a new pair in kSortItems needs its two cases here: Size, for example, is 4
// descending and 13 ascending.
TSortMark SortMarkOf(int code) {
    switch (code) {
    case 1: return {0, true};
    case 2: return {8, true};
    case 3: return {1, true};
    case 4: return {3, false};
    case 5: return {5, false};
    case 6: return {4, false};
    case 7: return {2, false};
    case 10: return {0, false};
    case 11: return {8, false};
    case 12: return {1, false};
    case 13: return {3, true};
    case 14: return {5, true};
    case 15: return {4, true};
    case 16: return {2, true};
    case 17: return {7, true};
    case 18: return {7, false};
    case 19: return {6, true};
    case 21: return {6, false};
    case 22: return {9, false};
    case 23: return {9, true};
    case 24: return {10, true};
    case 25: return {10, false};
    // Code 8, the original order, ends here together with unlisted codes; column -1 makes
    // UpdateSortImages take the mark off the header.
    default: return {-1, true};
    }
}

// The Columns menu in the order it is shown, which is not the logical order of the columns. The
// name is the action's key in Items, and the column is the logical index given to ToggleColumn.
constexpr struct {
    const char* name;
    const char* caption;
    int column;
} kColumnItems[] = {{"CName", "Name", 0},
                    {"CSize", "Size", 3},
                    {"CRatio", "Ratio", 4},
                    {"CPackedSize", "Packed", 5},
                    {"CDate", "Modified", 2},
                    {"CType", "Type", 1},
                    {"CAttribute", "Attributes", 6},
                    {"CMethod", "Method", 9},
                    {"CCRC", "CRC", 7},
                    {"CEnc", "Encryption", 10},
                    {"CFolder", "Path", 8}};

// Rounds half to even, as the window's summary and resize do.
std::int64_t RoundHalfEven(double v) {
    // So 2.5 becomes 2 and 3.5 becomes 4, where std::round would give 3 and 4.
    return static_cast<std::int64_t>(std::nearbyint(v)); // the default rounding mode is to even
}

// True for one or more ASCII digits and nothing else; an empty text, a sign or "?" is no number.
bool IsDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

} // namespace

// Puts a visible left arrow in place of the direction embeddings, overrides and isolates (U+202A
// to U+202E and U+2066 to U+2069). Left in, an override could make part of a name read backwards,
// so that the ending on the screen is not the one the entry has. One character replaces one, so
// the length stays. This is for shown text; the rename editor gets the stored name.
QString DefuseBidi(const QString& name) {
    QString out = name;
    for (QChar& c : out) {
        const char16_t u = c.unicode();
        if (u == 0x202A || u == 0x202B || u == 0x202C || u == 0x202D || u == 0x202E ||
            (u >= 0x2066 && u <= 0x2069))
            c = QChar(0x2190);
    }
    return out;
}

// The selection rectangle of both views in the skin's colours: filled with the blend colour
// (seen through), framed in the border colour; either may be unset.
class TSelectionRectStyle : public QProxyStyle {
public:
    // Set again by each call of ApplyColours. While both are unset, the base style draws the band.
    std::optional<QColor> fill, border;

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        // The rubber band alone is taken over, and just when the skin gives at least one of the
        // two colours; other controls keep the look of the base style.
        if (element != CE_RubberBand || (!fill && !border)) {
            QProxyStyle::drawControl(element, option, painter, widget);
            return;
        }
        painter->save();
        // If the skin sets one of the two colours, the other comes from the palette's highlight.
        QColor f = fill.value_or(option->palette.color(QPalette::Highlight));
        // 80 of 255 is about 31 percent, so the rows under the band stay readable.
        f.setAlpha(80);
        painter->setPen(border.value_or(option->palette.color(QPalette::Highlight)));
        painter->setBrush(f);
        // With a one-pixel pen drawRect reaches one pixel past the width and height; the rectangle
        // is made smaller by 1 to keep the right and bottom lines of the frame inside it.
        painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
        painter->restore();
    }
};

// ---------------------------------------------------------------------------
// The report view.

TReportView::TReportView(TArchiveForm& form, QWidget* parent) : QTableView(parent), fForm(form) {
    // Rows of one fixed height and no row header: the view keeps nothing per row but the
    // header's sizes, so a folder of a million rows shows at once.
    verticalHeader()->hide();
    // SelectBand relies on this too: it divides by the height of row 0, so with rows of differing
    // heights the band would pick the wrong ones.
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(36);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    horizontalHeader()->setStretchLastSection(true);
    horizontalHeader()->setHighlightSections(false);
    setHorizontalScrollMode(ScrollPerPixel);
    setShowGrid(false);
    setWordWrap(false);
    setCornerButtonEnabled(false);
    // Tab then moves the focus to the next widget instead of walking through the cells.
    setTabKeyNavigation(false);
}

void TReportView::keyboardSearch(const QString& search) {
    // Typed letters find a row by its name, whichever cell is current.
    const QModelIndex current = currentIndex();
    // The base class searches the column of the current cell, so the current index goes to column
    // 0 first. NoUpdate leaves the selection as it is.
    if (current.isValid() && current.column() != 0)
        selectionModel()->setCurrentIndex(current.siblingAtColumn(0), QItemSelectionModel::NoUpdate);
    // The search covers the rows the model has announced. Rows still waiting for a later slice
    // would not be found, so they are announced now.
    fForm.fModel->ShowAllRows();
    QTableView::keyboardSearch(search);
}

// Starts a rubber band when the left button goes down where there is no cell. A press on a cell or
// with another button stays with QTableView, and so do the moves and the release that follow,
// since fBanding is not set.
void TReportView::mousePressEvent(QMouseEvent* event) {
    const QPoint at = event->position().toPoint();
    if (event->button() != Qt::LeftButton || indexAt(at).isValid() || !selectionModel()) {
        QTableView::mousePressEvent(event);
        return;
    }
    fBanding = true;
    // Both corners are kept in content coordinates, the viewport position plus the scroll offset,
    // so the corner where the band began stays at its row while the view scrolls.
    fBandFrom = fBandTo = at + Offset();
    // With Ctrl or Shift an empty selection is sent without the Current flag. This makes the
    // present selection final, so that SelectBand, which replaces just the current part, adds to
    // it. Without these keys the band starts from nothing.
    if (event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier))
        selectionModel()->select(QModelIndex(), QItemSelectionModel::Select); // keeps it
    else
        selectionModel()->clearSelection();
    setState(DragSelectingState); // so that scrolling at the edges moves the band on
}

void TReportView::mouseMoveEvent(QMouseEvent* event) {
    if (!fBanding) {
        QTableView::mouseMoveEvent(event);
        return;
    }
    // Taken before fBandTo moves, so that the old and the new rectangle are both repainted; the 2
    // pixels added around them cover the frame.
    const QRect before = BandRect();
    const QPoint at = event->position().toPoint();
    fBandTo = at + Offset();
    SelectBand();
    viewport()->update(before.united(BandRect()).adjusted(-2, -2, 2, 2));
    // Scrolling starts when the pointer is in the strip of this width along an edge, or outside
    // the viewport.
    const int m = autoScrollMargin();
    if (hasAutoScroll() && !viewport()->rect().adjusted(m, m, -m, -m).contains(at)) startAutoScroll();
}

void TReportView::mouseReleaseEvent(QMouseEvent* event) {
    if (!fBanding) {
        QTableView::mouseReleaseEvent(event);
        return;
    }
    // The rows were selected during the moves, so the end of the band has nothing left to select:
    // it stops the scrolling, gives up the drag state and repaints to wipe the rectangle away.
    fBanding = false;
    stopAutoScroll();
    setState(NoState);
    viewport()->update();
}

void TReportView::paintEvent(QPaintEvent* event) {
    QTableView::paintEvent(event);
    if (!fBanding) return;
    QPainter p(viewport());
    QStyleOptionRubberBand opt;
    opt.initFrom(this);
    opt.shape = QRubberBand::Rectangle;
    opt.opaque = false;
    // After much scrolling the band can be far larger than the viewport. It is cut 16 pixels
    // outside the visible part, so that the cut edges are not seen as a frame.
    opt.rect = BandRect().intersected(viewport()->rect().adjusted(-16, -16, 16, 16));
    // Until ApplyColours has made the skin's style, the view's own style draws the band.
    const QStyle* painter = fForm.fRectStyle ? static_cast<QStyle*>(fForm.fRectStyle) : style();
    painter->drawControl(QStyle::CE_RubberBand, &opt, &p);
}

// What has to be added to a viewport position to get a content position. In a right-to-left layout
// the horizontal scroll offset counts the other way, hence the minus.
QPoint TReportView::Offset() const {
    return {isRightToLeft() ? -horizontalOffset() : horizontalOffset(), verticalOffset()};
}

// The band in viewport coordinates at the present scroll position. It is normalized because the
// pointer may be above or to the left of the corner where the band began.
QRect TReportView::BandRect() const {
    return QRect(fBandFrom - Offset(), fBandTo - Offset()).normalized();
}

void TReportView::SelectBand() {
    // The rows the band touches, when it reaches the columns at all; rows are of one height.
    QItemSelection rows;
    const int n = model() ? model()->rowCount() : 0;
    const QRect band = BandRect();
    const int height = n > 0 ? rowHeight(0) : 0;
    // An empty range to begin with: if no column is visible, left stays INT_MAX and the test below
    // lets no band through.
    int left = INT_MAX, right = INT_MIN;
    for (int c = 0; c < header()->count(); ++c) {
        if (header()->isSectionHidden(c) || header()->sectionSize(c) <= 0) continue;
        left = std::min(left, header()->sectionViewportPosition(c));
        right = std::max(right, header()->sectionViewportPosition(c) + header()->sectionSize(c) - 1);
    }
    if (height > 0 && band.right() >= left && band.left() <= right) {
        const int top = std::min(fBandFrom.y(), fBandTo.y()), bottom = std::max(fBandFrom.y(), fBandTo.y());
        // With rows 36 pixels high, a band from y 50 to y 120 gives 50 / 36 = 1 and 120 / 36 = 3,
        // so rows 1 to 3. A band that runs past the end is held to the last row, n - 1.
        const int first = std::max(0, top) / height, last = std::min(n - 1, bottom / height);
        // Integer division rounds toward zero, so a band wholly above the rows would come out as
        // row 0 (-10 / 36 = 0); the test on bottom keeps it out. A band wholly below the rows has
        // first greater than last.
        if (bottom >= 0 && first <= last)
            rows.select(model()->index(first, 0), model()->index(last, model()->columnCount() - 1));
    }
    // An empty set is sent as well: it takes back the rows the band had picked before it was drawn
    // away from them. Rows made final at the press are not touched.
    selectionModel()->select(rows, QItemSelectionModel::SelectCurrent | QItemSelectionModel::Rows);
}

// ---------------------------------------------------------------------------
// The model.

TFileListModel::TFileListModel(TArchiveForm& form) : QAbstractTableModel(&form), fForm(form) {}

// The rows announced so far, held to what the table has, so that a view is not told of a row that
// cannot be read. There are none while the model is frozen, and none below a row.
int TFileListModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid() || fFrozen) return 0;
    return std::min(fShown, App().table->NrFiles());
}

int TFileListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumns;
}

QVariant TFileListModel::data(const QModelIndex& index, int role) const {
    // While frozen, the table is being refilled and no cell may be read from it.
    if (!index.isValid() || fFrozen) return {};
    try {
        const int r = index.row(), c = index.column();
        switch (role) {
        case Qt::DisplayRole:
            // A tile has a second line, taken from column 1, the type.
            if (TileMode && c == 0)
                return fForm.ListViewItemGetCaption(r, 0) + "\n" + fForm.ListViewItemGetCaption(r, 1);
            return fForm.ListViewItemGetCaption(r, c);
        case Qt::DecorationRole: return fForm.ListViewItemGetImage(r, c);
        case Qt::EditRole:
            // The name as it is stored, for the rename editor.
            if (c != 0 || r >= App().table->NrFiles()) return {};
            // Unlike the shown caption this text is not passed through DefuseBidi; otherwise a
            // rename would write the arrow into the name in place of the mark.
            return QString::fromUtf8(App().table->files(r + 1).name.data(),
                                     static_cast<qsizetype>(App().table->files(r + 1).name.size()));
        case Qt::CheckStateRole:
            // With no value here the views draw no check box, which is how the boxes vanish
            // outside touch mode. A row that fTicked does not reach counts as unticked.
            if (c != 0 || !fForm.fTouchMode) return {};
            return static_cast<std::size_t>(r) < fForm.fTicked.size() &&
                           fForm.fTicked[static_cast<std::size_t>(r)]
                       ? Qt::Checked
                       : Qt::Unchecked;
        case Qt::BackgroundRole:
            // The skin's colour of the focused (sorted) column.
            if (fForm.fFocusedColumnColour && c == fForm.ListView->header()->sortIndicatorSection())
                return *fForm.fFocusedColumnColour;
            return {};
        case Qt::TextAlignmentRole:
            // Size, ratio and packed size, whose figures line up at the right.
            if (c == 3 || c == 4 || c == 5) return QVariant(Qt::AlignRight | Qt::AlignVCenter);
            return {};
        default: return {};
        }
    } catch (...) {
        return {}; // a cell whose text cannot be made stays empty
    }
}

QVariant TFileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= kColumns)
        return {};
    return Res(kColumnCaptions[static_cast<std::size_t>(section)]);
}

Qt::ItemFlags TFileListModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    if (index.isValid() && index.column() == 0 && fForm.fTouchMode) f |= Qt::ItemIsUserCheckable;
    // Rows are dragged out; files are dropped onto the list as a whole.
    f |= index.isValid() ? Qt::ItemIsDragEnabled : Qt::ItemIsDropEnabled;
    // The form decides row by row whether a name may be changed. Both views have no edit triggers,
    // so this flag alone opens no editor on a click.
    if (index.isValid() && index.column() == 0 && fForm.ListViewItemEditBegin(index.row()))
        f |= Qt::ItemIsEditable;
    return f;
}

// Takes two kinds of change: a new name, which goes on to the form, and a tick, which is stored
// here and accepted in touch mode only.
bool TFileListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (index.isValid() && role == Qt::EditRole) {
        Guarded([&] { fForm.ListViewItemEdited(index.row(), value.toString()); });
        return true;
    }
    if (!index.isValid() || role != Qt::CheckStateRole || !fForm.fTouchMode) return false;
    const auto r = static_cast<std::size_t>(index.row());
    if (r >= fForm.fTicked.size()) return false;
    fForm.fTicked[r] = value.toInt() == Qt::Checked;
    // FormCreate connects this signal and looks for this role to work out the picked rows again.
    // Without it a tick would change neither the status text nor the selected flags.
    emit dataChanged(index, index, {Qt::CheckStateRole});
    return true;
}

// Makes the views forget what they hold about the rows and ask for them again; the reset also
// empties the shared selection. While frozen it does nothing, as Thaw resets the model anyway.
void TFileListModel::Refresh() {
    if (fFrozen) return;
    beginResetModel();
    endResetModel();
}

// Takes the rows away from the views before the table is refilled, so that a paint during the
// listing finds an empty model. Thaw has to follow: until then the list stays empty and Refresh
// has no effect.
void TFileListModel::Freeze() {
    beginResetModel();
    fFrozen = true;
    fShown = 0;
    endResetModel();
}

void TFileListModel::Thaw() {
    beginResetModel();
    fFrozen = false;
    // With 250000 entries the reset shows the first 100000; two later turns of the event loop then
    // add rows 100000 to 199999 and 200000 to 249999.
    fShown = std::min(App().table->NrFiles(), kRowSlice);
    endResetModel();
    // The model is the timer's context object, so the call is dropped if the model is destroyed
    // first.
    if (fShown < App().table->NrFiles())
        QTimer::singleShot(1, this, [this] { Guarded([this] { ShowMoreRows(); }); });
}

void TFileListModel::ShowMoreRows() {
    const int n = App().table->NrFiles();
    // A call still pending may arrive after a new Freeze, or after ShowAllRows has announced the
    // rest; the chain ends here in both cases.
    if (fFrozen || fShown >= n) return;
    // Counted from fShown and not from a number carried along, so a call left over from an earlier
    // listing just brings the next slice sooner.
    const int next = std::min(n, fShown + kRowSlice);
    // Both row numbers are inclusive: from 100000 shown to 200000, the new rows are 100000 to
    // 199999. fShown changes between the begin and end calls, because Qt expects the row count to
    // grow exactly there.
    beginInsertRows({}, fShown, next - 1);
    fShown = next;
    endInsertRows();
    if (fShown < n) QTimer::singleShot(1, this, [this] { Guarded([this] { ShowMoreRows(); }); });
}

// Announces in one step the rows the slices have not reached, for work that has to cover the whole
// folder: the search by typing, Select All and Invert Selection. A slice still pending then finds
// nothing to do.
void TFileListModel::ShowAllRows() {
    const int n = App().table->NrFiles();
    if (fFrozen || fShown >= n) return;
    beginInsertRows({}, fShown, n - 1);
    fShown = n;
    endInsertRows();
}

// ---------------------------------------------------------------------------
// The form.

TArchiveForm::TArchiveForm(TMainFormBase& main, QWidget* parent) : QWidget(parent), fMain(main) {
    setObjectName("ArchiveForm");
    FormCreate();
}

// Nothing to delete by hand: the widgets, menus, actions and model made in BuildRibbon and
// FormCreate are Qt children of the form or of its parts.
TArchiveForm::~TArchiveForm() = default;

// Makes an action, puts it on the bar if one is given, and enters it in Items. The rest of the
// form finds its actions by these names, so a name changed in BuildRibbon has to be changed at
// each look-up too, with the same spelling: "cxbutton2" but "cxButton3".
QAction* TArchiveForm::Item(QToolBar* bar, const char* name, const QString& caption, const char* keyTip) {
    auto* a = new QAction(caption, this);
    a->setObjectName(name);
    if (keyTip) a->setProperty("KeyTip", QString(keyTip));
    if (bar) {
        bar->addAction(a);
        // The button the bar made for the action gets a name of its own, such as
        // "cxButton3Button", so that action and button can be told apart.
        if (QWidget* w = bar->widgetForAction(a)) w->setObjectName(QString(name) + "Button");
    }
    Items[name] = a;
    return a;
}

void TArchiveForm::dxbarbutton1Click() {
    MegaMail1.SetAttachedFiles({App().ZipFileW});
    MegaMail1.Attachment = true;
    MegaMail1.Execute();
}

void TArchiveForm::NotAvailable(const QString& what) {
    AppSeams().MessageBox(this,
                          Res("This operation is not available yet.") + "\n\n" +
                              QString::fromStdString(removeand(what.toStdString())),
                          ProductCaption(), mtInformation, mbOK);
}

// Makes the three tabs and enters their actions in Items. It runs before the model and the views
// exist, so a handler may use ListView inside its lambda but not while the ribbon is being built.
// The context menu in FormCreate takes its actions from Items and needs this done first.
void TArchiveForm::BuildRibbon() {
    dxRibbon1 = new QTabWidget(this);
    dxRibbon1->setObjectName("dxRibbon1");
    dxRibbon1->setMaximumHeight(110);
    const auto tab = [&](const char* name, const char* caption, const char* keyTip) {
        auto* bar = new QToolBar(dxRibbon1);
        bar->setObjectName(name);
        bar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        bar->setProperty("KeyTip", QString(keyTip));
        dxRibbon1->addTab(bar, Res(caption));
        return bar;
    };
    // The text is looked up with its & still in place and stripped afterwards, because the marked
    // text is what LoadResString is given.
    const auto plain = [](const char* caption) {
        return QString::fromStdString(removeand(LoadResString(caption).toStdString()));
    };
    // Connects an action to the notice that the operation is not available yet. Add and Delete get
    // it as well at first and receive their own handlers below.
    const auto later = [this](QAction* a) {
        connect(a, &QAction::triggered, this, [this, a] { Guarded([&] { NotAvailable(a->text()); }); });
    };

    QToolBar* home = tab("dxRibbon1Tab1", "Home", "H");
    QStyle* st = style();
    QAction* back = Item(home, "dxBarLargeButton10", plain("&Back"), nullptr);
    back->setIcon(st->standardIcon(QStyle::SP_ArrowBack));
    connect(back, &QAction::triggered, this, [this] { Guarded([this] { dxBarLargeButton10Click(); }); });
    QAction* newArc = Item(home, "dxBarLargeButton1", Res("New Archive"), "N");
    newArc->setIcon(st->standardIcon(QStyle::SP_FileIcon));
    connect(newArc, &QAction::triggered, this,
            [this] { Guarded([this] { fMain.NewArchiveActivateDetail(); }); });
    QAction* open = Item(home, "dxBarLargeButton3", Res("Open Archive"), "O");
    open->setIcon(st->standardIcon(QStyle::SP_DialogOpenButton));
    dxBarPopupMenu3 = new QMenu(this);
    dxBarPopupMenu3->setObjectName("dxBarPopupMenu3");
    open->setMenu(dxBarPopupMenu3);
    // Filled at each opening, so the list is that of the moment and not of the start.
    connect(dxBarPopupMenu3, &QMenu::aboutToShow, this, [this] { Guarded([this] { FillRecentMenu(); }); });
    connect(open, &QAction::triggered, this,
            [this] { Guarded([this] { fMain.OpenArchiveActivateDetail(); }); });
    // The button itself asks for an archive; just the arrow beside it opens the recent files.
    if (auto* b = qobject_cast<QToolButton*>(home->widgetForAction(open)))
        b->setPopupMode(QToolButton::MenuButtonPopup);
    QAction* close = Item(home, "dxBarLargeButton5", plain("&Close Archive"), "C");
    close->setIcon(st->standardIcon(QStyle::SP_DialogCloseButton));
    connect(close, &QAction::triggered, this, [this] { Guarded([this] { dxBarLargeButton5Click(); }); });
    home->addSeparator();
    for (auto [name, caption, keyTip] :
         {std::tuple{"cxbutton2", "Add", "A"}, std::tuple{"cxButton1", "Extract", "E"},
          std::tuple{"cxButton3", "Delete", "D"}, std::tuple{"dxBarLargeButton7", "Rename", "R"}})
        later(Item(home, name, Res(caption), keyTip));
    for (auto [name, command] : {std::pair{"cxbutton2", &TArchiveForm::cxButton2Click},
                                 std::pair{"cxButton3", &TArchiveForm::cxButton3Click}}) {
        // Cuts the action's connections to this form, here the notice from later. Without this,
        // Add would do its work and then show the notice as well.
        Items[name]->disconnect(this);
        connect(Items[name], &QAction::triggered, this,
                [this, command] { Guarded([&] { (this->*command)(); }); });
    }
    WireExtract();
    home->addSeparator();
    later(Item(home, "dxBarLargeButton12", plain("&Copy Files"), nullptr));
    later(Item(home, "dxBarLargeButton13", plain("&Paste Files"), nullptr));
    home->addSeparator();
    QAction* openEntry = Item(home, "dxBarLargeButton6", Res("Open"), "L");
    connect(openEntry, &QAction::triggered, this, [this] { Guarded([this] { OpenClick(); }); });
    QAction* mail = Item(home, "dxbarbutton1", Res("E-mail"), nullptr);
    connect(mail, &QAction::triggered, this, [this] { Guarded([this] { dxbarbutton1Click(); }); });
    QAction* cloud = Item(home, "dxBarSubItem10", plain("Send to &Cloud"), nullptr);
    dxBarSubItem10 = new QMenu(this);
    dxBarSubItem10->setObjectName("dxBarSubItem10Menu");
    cloud->setMenu(dxBarSubItem10);
    // This button has no command of its own, so a press anywhere on it opens the menu.
    if (auto* b = qobject_cast<QToolButton*>(home->widgetForAction(cloud)))
        b->setPopupMode(QToolButton::InstantPopup);
    // One action for two menus: FillRecentMenu adds it to the recent files too. The form is its
    // parent, so clearing that menu takes it out without deleting it.
    dxBarButton20 = new QAction(plain("&Configure Clouds..."), this);
    dxBarButton20->setObjectName("dxBarButton20");
    connect(dxBarButton20, &QAction::triggered, this, [this] { Guarded([this] { dxBarButton20Click(); }); });
    dxBarSubItem10->addAction(dxBarButton20);
    home->addSeparator();
    QAction* all = Item(home, "dxBarButton6", plain("Select &All"), nullptr);
    connect(all, &QAction::triggered, this, [this] { Guarded([this] { SelectAll(); }); });
    QAction* none = Item(home, "dxBarButton7", plain("&Deselect All"), nullptr);
    connect(none, &QAction::triggered, this, [this] { Guarded([this] { DeselectAll(); }); });
    QAction* invert = Item(home, "dxBarButton8", plain("&Invert Selection"), nullptr);
    connect(invert, &QAction::triggered, this, [this] { Guarded([this] { InvertSelection(); }); });
    home->addSeparator();
    QAction* help = Item(home, "dxBarLargeButton9", Res("Help"), nullptr);
    help->setIcon(st->standardIcon(QStyle::SP_DialogHelpButton));
    connect(help, &QAction::triggered, this, [this] {
        Guarded([] {
            App().myhelpfile = "main.html";
            show_help(App().myhelpfile);
        });
    });

    QToolBar* options = tab("dxRibbon1Tab2", "Options", "O");
    QAction* gallery = Item(options, "dxRibbonGalleryItem1", Res("View style"), "V");
    auto* galleryMenu = new QMenu(this);
    galleryMenu->setObjectName("dxRibbonGalleryItem1Menu");
    gallery->setMenu(galleryMenu);
    // The number is what App().viewstyle stores and SetViewStyle takes. The object name is "View"
    // plus the English caption, blank included ("ViewSmall Icons"), and SetViewStyle compares it
    // with its own table to set the check mark.
    for (auto [caption, code] :
         {std::pair{"Thumbnails", 4}, std::pair{"Tile", 5}, std::pair{"Icons", 0},
          std::pair{"Small Icons", 2}, std::pair{"List", 1}, std::pair{"Details", 3}}) {
        QAction* v = galleryMenu->addAction(Res(caption));
        v->setObjectName(QString("View") + caption);
        v->setCheckable(true);
        const int c = code;
        connect(v, &QAction::triggered, this, [this, c] { Guarded([this, c] { SetViewStyle(c); }); });
    }
    if (auto* b = qobject_cast<QToolButton*>(options->widgetForAction(gallery)))
        b->setPopupMode(QToolButton::InstantPopup);
    QAction* sort = Item(options, "dxBarSubItem6", Res("Sort"), "R");
    dxBarSubItem6 = new QMenu(this);
    dxBarSubItem6->setObjectName("dxBarSubItem6Menu");
    sort->setMenu(dxBarSubItem6);
    for (const TSortItemRow& s : kSortItems) {
        // The original order is the one row without a column, and its caption has an & to take
        // out.
        QAction* a = dxBarSubItem6->addAction(s.column >= 0 ? Res(s.caption) : plain(s.caption));
        a->setObjectName(s.name);
        a->setCheckable(true);
        const int first = s.first, second = s.second;
        connect(a, &QAction::triggered, this,
                [this, first, second] { Guarded([&] { SortItem(first, second); }); });
        Items[s.name] = a;
    }
    if (auto* b = qobject_cast<QToolButton*>(options->widgetForAction(sort)))
        b->setPopupMode(QToolButton::InstantPopup);
    QAction* columns = Item(options, "dxBarSubItem4", Res(" Columns "), "C");
    dxBarSubItem4 = new QMenu(this);
    dxBarSubItem4->setObjectName("dxBarSubItem4Menu");
    columns->setMenu(dxBarSubItem4);
    for (const auto& c : kColumnItems) {
        QAction* a = dxBarSubItem4->addAction(Res(c.caption));
        a->setObjectName(c.name);
        a->setCheckable(true);
        const int column = c.column;
        connect(a, &QAction::triggered, this, [this, column] { Guarded([&] { ToggleColumn(column); }); });
        Items[c.name] = a;
    }
    // Worked out when the menu opens, since widths also change by dragging in the header. A column
    // dragged down to 1 pixel or less counts as not shown.
    connect(dxBarSubItem4, &QMenu::aboutToShow, this, [this] {
        for (const auto& c : kColumnItems)
            Items[c.name]->setChecked(ListView->header()->sectionSize(c.column) > 1 &&
                                      !ListView->isColumnHidden(c.column));
    });
    if (auto* b = qobject_cast<QToolButton*>(options->widgetForAction(columns)))
        b->setPopupMode(QToolButton::InstantPopup);
    QAction* touch = Item(options, "dxBarLargeButton8", plain("&Touch Mode"), "T");
    touch->setCheckable(true);
    // The triggered signal comes from the user's click and not from setChecked, so SetTouchMode
    // may set the check mark without being called again.
    connect(touch, &QAction::triggered, this, [this](bool on) { Guarded([&] { SetTouchMode(on); }); });
    options->addSeparator();
    // The skin and language menus are rebuilt each time they open (SkinUnit).
    const auto rebuilt = [&](const char* name, const char* caption, const char* keyTip,
                             void (*fill)(QMenu*, TMainFormBase&)) {
        QAction* item = Item(options, name, Res(caption), keyTip);
        auto* menu = new QMenu(this);
        menu->setObjectName(QString(name) + "Menu");
        item->setMenu(menu);
        connect(menu, &QMenu::aboutToShow, this, [this, menu, fill] { Guarded([&] { fill(menu, fMain); }); });
        if (auto* b = qobject_cast<QToolButton*>(options->widgetForAction(item)))
            b->setPopupMode(QToolButton::InstantPopup);
    };
    rebuilt("dxBarSubItem3", "Select Skin", "S", &FillSkinMenu);
    rebuilt("dxBarSubItem9", "Change Language", nullptr, &FillLanguageMenu);
    QAction* config = Item(options, "OptionsButton", Res("Configuration"), nullptr);
    connect(config, &QAction::triggered, this, [this] { Guarded([this] { fMain.ShowOptionsPage(); }); });
    QAction* clouds = Item(options, "dxBarLargeButton11", Res("Configure Clouds"), nullptr);
    clouds->setToolTip(Res("Configure Clouds"));
    connect(clouds, &QAction::triggered, this, [this] { Guarded([this] { dxBarButton20Click(); }); });

    QToolBar* preview = tab("dxRibbon1Tab3", "Preview", "P");
    QAction* pw = Item(preview, "dxBarLargeButton22", plain("&Preview Window"), "P");
    pw->setCheckable(true);
    later(pw);
    later(Item(preview, "dxbarsubitem34", Res("Select Preview Type"), "V"));
    later(Item(preview, "dxbarsubitem35", Res("Preview Mode"), "M"));
    later(Item(preview, "dxBarButton98", Res("Larger Font"), "+"));
    later(Item(preview, "dxBarButton99", Res("Smaller Font"), "-"));
    later(Item(preview, "dxBarButton100", Res("Word Wrap"), "W"));
    later(Item(preview, "dxBarButton101", Res("Fit image"), "S"));
    later(Item(preview, "dxBarButton107", Res("Zoom In"), "+"));
    later(Item(preview, "dxBarButton106", Res("Zoom Out"), "-"));
    dxRibbon1->setCurrentIndex(0);
}

// Builds the window in the order its parts need: the actions before the context menu that reuses
// them, the model before the views, and both views before the stored style, columns, touch mode
// and colours are applied to them.
void TArchiveForm::FormCreate() {
    TAppState& app = App();
    // Until updateform sets it, FormResize ignores resizes, so the first layouts do not scale the
    // preview group.
    loadedform = false;
    // The window has the desktop's colours, not the start screen's.
    UseDesktopPalette(this);
    // Incremental search starts again after 1.5 s.
    QApplication::setKeyboardInputInterval(1500);
    // Type icons come from the desktop's theme; without one (offscreen, bare window
    // managers), Adwaita and then hicolor, looked for in the XDG data folders.
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == "hicolor") {
        QStringList paths = QIcon::themeSearchPaths();
        QString dirs = qEnvironmentVariable("XDG_DATA_DIRS");
        // The folders the XDG base directory specification names for an unset or empty variable.
        if (dirs.isEmpty()) dirs = "/usr/local/share:/usr/share";
        for (const QString& d : dirs.split(':', Qt::SkipEmptyParts))
            if (!paths.contains(d + "/icons")) paths << d + "/icons";
        QIcon::setThemeSearchPaths(paths);
        QIcon::setThemeName("Adwaita");
        QIcon::setFallbackThemeName("hicolor");
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    BuildRibbon();
    updateclouds();
    layout->addWidget(dxRibbon1);

    cxSplitter1 = new QSplitter(Qt::Horizontal, this);
    cxSplitter1->setObjectName("cxSplitter1");
    cxSplitter1->setChildrenCollapsible(false); // the group is never snapped shut
    fModel = new TFileListModel(*this);
    fViews = new QStackedWidget(cxSplitter1);
    ListView = new TReportView(*this, fViews);
    ListView->setObjectName("ListView");
    ListView->setModel(fModel);
    ListView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    ListView->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListView->header()->setSectionsMovable(true);
    ListView->header()->setSectionsClickable(true);
    ListView->header()->setSortIndicatorShown(true);
    ListView->setIconSize(QSize(32, 32));
    // One selection model serves both views, so code that reads or changes the selection need not
    // ask which view is shown.
    fSelection = ListView->selectionModel();
    IconView = new QListView(fViews);
    IconView->setObjectName("IconView");
    IconView->setModel(fModel);
    // Has to come after setModel, which gives the view a selection model of its own; the shared
    // one takes its place.
    IconView->setSelectionModel(fSelection);
    IconView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    IconView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    IconView->setUniformItemSizes(true);
    // A million rows are laid out a slice at a time, so the window keeps answering meanwhile.
    IconView->setLayoutMode(QListView::Batched);
    IconView->setBatchSize(20000);
    IconView->setResizeMode(QListView::Adjust);
    fViews->addWidget(ListView);
    fViews->addWidget(IconView);
    for (QAbstractItemView* v :
         {static_cast<QAbstractItemView*>(ListView), static_cast<QAbstractItemView*>(IconView)}) {
        v->installEventFilter(this);
        v->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(v, &QAbstractItemView::doubleClicked, this,
                [this](const QModelIndex&) { Guarded([this] { ListViewItemDblClick(); }); });
        v->setDragEnabled(true);
        v->setAcceptDrops(true);
        v->setDragDropMode(QAbstractItemView::DragDrop);
        v->setDefaultDropAction(Qt::CopyAction);
        // The menu is made further down. That is all right because the lambda reads the member
        // when a menu is asked for, not now.
        connect(v, &QWidget::customContextMenuRequested, this, [this, v](const QPoint& at) {
            Guarded([&] { dxRibbonPopupMenu1->popup(v->viewport()->mapToGlobal(at)); });
        });
    }
    // The background picture, faint, at the bottom right of whichever view shows the rows.
    fPicture = QPixmap(240, 40);
    // A new pixmap has no defined content, so it is cleared before anything is drawn on it.
    fPicture.fill(Qt::transparent);
    {
        // The block ends the painter before the pixmap is put to use; a pixmap should not be drawn
        // elsewhere while a painter is still open on it.
        QPainter p(&fPicture);
        p.setRenderHint(QPainter::Antialiasing);
        QFont f = font();
        f.setPointSizeF(18);
        f.setBold(true);
        p.setFont(f);
        QColor ink = palette().color(QPalette::Text);
        ink.setAlpha(40);
        p.setPen(ink);
        p.drawText(fPicture.rect(), Qt::AlignRight | Qt::AlignVCenter, QString::fromUtf8(BrandNameLong));
    }
    // Resize and paint events go to the viewport, key presses to the view itself, so eventFilter
    // is installed on both.
    ListView->viewport()->installEventFilter(this);
    IconView->viewport()->installEventFilter(this);
    connect(fSelection, &QItemSelectionModel::selectionChanged, this,
            [this] { Guarded([this] { ListViewItemSelectionsChanged(); }); });
    connect(ListView->header(), &QHeaderView::sectionClicked, this,
            [this](int column) { Guarded([&] { ListViewColumnClick(column); }); });
    connect(fModel, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex&, const QModelIndex&, const QList<int>& roles) {
                if (roles.contains(Qt::CheckStateRole)) Guarded([this] { ListViewItemSelectionsChanged(); });
            });

    dxRibbonPopupMenu1 = new QMenu(this);
    dxRibbonPopupMenu1->setObjectName("dxRibbonPopupMenu1");
    // The very actions of the ribbon, so enabling or connecting one there holds for the context
    // menu as well. They must be in Items by now.
    for (const char* name : {"dxBarLargeButton6", "cxButton1", "cxbutton2", "cxButton3", "dxBarLargeButton7",
                             "dxBarButton6", "dxBarButton7", "dxBarButton8"})
        dxRibbonPopupMenu1->addAction(Items[name]);

    ViewerGroup = new QGroupBox(cxSplitter1);
    ViewerGroup->setObjectName("ViewerGroup");
    auto* vg = new QVBoxLayout(ViewerGroup);
    cxGroupBox1 = new QGroupBox(Res("Preview"), ViewerGroup);
    cxGroupBox1->setObjectName("cxGroupBox1");
    vg->addWidget(cxGroupBox1, 1);
    cxGroupBox3 = new QGroupBox(Res("Tools"), ViewerGroup);
    cxGroupBox3->setObjectName("cxGroupBox3");
    auto* tools = new QVBoxLayout(cxGroupBox3);
    const auto tile = [&](QPushButton*& b, const char* name, const char* caption) {
        b = new QPushButton(Res(caption), cxGroupBox3);
        b->setObjectName(name);
        b->setFlat(true);
        b->setMinimumHeight(43);
        tools->addWidget(b);
        connect(b, &QPushButton::clicked, this, [this, b] { Guarded([&] { NotAvailable(b->text()); }); });
    };
    tile(cxButton5, "cxButton5", "Repair ZIP");
    tile(cxButton6, "cxButton6", "Convert Archive");
    tile(cxButton7, "cxButton7", "Span ZIP archive");
    tile(cxButton4, "cxButton4", "SFX Wizard");
    // The notice that tile connected is cut for these four, and their own pages are connected
    // instead. Without this a click would open the page and show the notice too.
    for (QPushButton* b : {cxButton5, cxButton6, cxButton7, cxButton4})
        disconnect(b, &QPushButton::clicked, this, nullptr);
    connect(cxButton4, &QPushButton::clicked, this, [this] { Guarded([this] { cxButton4Click(); }); });
    connect(cxButton6, &QPushButton::clicked, this, [this] { Guarded([this] { cxButton6Click(); }); });
    connect(cxButton5, &QPushButton::clicked, this, [this] { Guarded([this] { cxButton5Click(); }); });
    connect(cxButton7, &QPushButton::clicked, this, [this] { Guarded([this] { cxButton7Click(); }); });
    QFont f = cxButton5->font();
    f.setPointSize(10);
    f.setBold(true);
    for (QPushButton* b : {cxButton5, cxButton6, cxButton7, cxButton4})
        b->setFont(f);
    vg->addWidget(cxGroupBox3);
    cxSplitter1->addWidget(fViews);
    cxSplitter1->addWidget(ViewerGroup);
    cxSplitter1->setStretchFactor(0, 1);
    layout->addWidget(cxSplitter1, 1);

    auto* status = new QWidget(this);
    status->setObjectName("StatusBar");
    auto* sl = new QHBoxLayout(status);
    sl->setContentsMargins(4, 2, 4, 2);
    // Panel 0 shows the count of files, panel 1 the summary of the selection.
    for (std::size_t i = 0; i < 2; ++i) {
        StatusBar[i] = new QLabel(status);
        StatusBar[i]->setObjectName(QString("StatusPanel%1").arg(i));
        StatusBar[i]->setAlignment(Qt::AlignCenter);
        StatusBar[i]->setMinimumWidth(i == 0 ? 75 : 200);
        sl->addWidget(StatusBar[i]);
    }
    cxProgressBar1 = new QProgressBar(status);
    cxProgressBar1->setTextVisible(false);
    cxProgressBar1->hide();
    sl->addWidget(cxProgressBar1, 1);
    // Stops the reading of an archive (shown while every entry is read).
    CancelListing = new QPushButton(Res("&Cancel"), status);
    CancelListing->setObjectName("CancelListing");
    CancelListing->hide();
    // Sets a flag and no more. The progress callback in CreateFileList reads it at its next report
    // and tells the lister to stop.
    connect(CancelListing, &QPushButton::clicked, this, [this] { fCancelListing = true; });
    sl->addWidget(CancelListing);
    sl->addStretch(1);
    layout->addWidget(status);

    // The view style, the columns, the preview group, touch mode, colours.
    SetViewStyle(app.viewstyle);
    ApplyColumns();
    ViewerGroup->setVisible(app.viewviewer == 1);
    Items["dxBarLargeButton22"]->setChecked(app.viewviewer == 1);
    lformheight = 0;
    // A width of 0 means that none is known yet; FormResize then takes the factor 1.
    lformwidth = 0;
    // The list gets what the stored group width leaves, but at least 100 pixels. The form may not
    // have its final size here; QSplitter then shares its real width out in the proportion of the
    // two numbers.
    if (app.viewwidth > 0) cxSplitter1->setSizes({std::max(100, width() - app.viewwidth), app.viewwidth});
    SetTouchMode(app.touchmode == 1);
    ApplyColours();
    Items["dxBarLargeButton6"]->setEnabled(false);
    Items["dxBarButton7"]->setEnabled(false);
    WireEntries();
    WirePreview();
}

// The width from the table, made larger for two columns whose text may need more: 10 is measured
// by its header, 2 by a sample date. Both ask ListView for fonts or style, so the view has to
// exist before this is called.
int TArchiveForm::DefaultWidth(int column) const {
    const int width = kDefaultWidths[static_cast<std::size_t>(column)];
    if (column == 10) {
        // Encryption: its entries are short, but the column shows its whole header (and the
        // sort mark beside it).
        QHeaderView* h = ListView->header();
        const QString caption =
            h->model() ? h->model()->headerData(column, Qt::Horizontal).toString() : QString();
        const int margins = 2 * h->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, h) +
                            h->style()->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, h);
        return std::max(width, h->fontMetrics().horizontalAdvance(caption) + margins);
    }
    if (column != 2) return width;
    // Modified: wide enough for a date and time in the list's font (the format's widest
    // day and hour), so the time is not cut.
    const QString sample =
        QString::fromStdString(fdatetime(EncodeDate(2000, 12, 28) + EncodeTime(22, 58, 58)));
    return std::max(width, ListView->fontMetrics().horizontalAdvance(sample) + 24);
}

void TArchiveForm::ApplyColumns() {
    TAppState& app = App();
    QHeaderView* h = ListView->header();
    for (int i = 0; i < kColumns; ++i) {
        int w = app.cwidth[static_cast<std::size_t>(i)];
        // Modified still at the options' default width (130) grows to fit a date and time.
        if (i == 2 && w == 130) w = DefaultWidth(2);
        // Encryption still at the options' default width (48) grows to show its header.
        if (i == 10 && w == 48) w = DefaultWidth(10);
        // A stored width of 0 hides the column. If the whole array is 0 it counts as no stored
        // layout: nothing is hidden and the default widths apply.
        ListView->setColumnHidden(i, w <= 0 && app.cwidth != std::array<int, 12>{});
        // A hidden column gets its default width as well; Qt keeps it for the time the column is
        // shown again.
        h->resizeSection(i, w > 0 ? w : DefaultWidth(i));
    }
    // Type still at the options' default width (120) grows to its types as rows are shown;
    // a width the user gives it stays.
    fTypeFits = app.cwidth[1] == 120;
    // The handler is connected once, however often the columns are applied. On a later run the
    // resizes in the loop above reach it and switch fTypeFits off, which is why fTypeFits is set
    // after that loop and not before it.
    if (!fTypeWatched) {
        fTypeWatched = true;
        connect(h, &QHeaderView::sectionResized, this, [this](int column, int, int) {
            if (column == 1 && !fFittingType) fTypeFits = false;
        });
    }
    for (int i = 0; i < kColumns; ++i) {
        const int to = app.cindex[static_cast<std::size_t>(i)];
        // An all-zero array counts as no stored order, and a place out of range is passed over.
        // moveSection works with visual places, so the column's present place is asked for at each
        // step: earlier moves may have shifted it.
        if (to >= 0 && to < kColumns && app.cindex != std::array<int, 12>{})
            h->moveSection(h->visualIndex(i), to);
    }
}

// Widens the Type column to the longest type text among the rows in view, up to three times its
// default width; it does not make the column narrower. A resize by the user clears fTypeFits and
// ends this until the columns are applied again.
void TArchiveForm::FitTypeColumn() {
    if (!fTypeFits || ListView->isColumnHidden(1)) return;
    const int n = App().table->NrFiles();
    if (n == 0) return;
    // The rows in view (the first screenful while the view has no height yet).
    const int rowHeight = std::max(1, ListView->verticalHeader()->defaultSectionSize());
    // rowAt gives -1 when there is no row at the top edge; that is held to row 0.
    const int first = std::max(0, ListView->rowAt(0));
    // At least 40 rows are measured: a viewport 720 pixels high with rows of 36 would give 720 /
    // 36 + 1 = 21, so 40 counts, while one of 1800 gives 51. The end is exclusive and held to the
    // number of rows.
    const int last = std::min(n, first + std::max(ListView->viewport()->height() / rowHeight + 1, 40));
    // The type texts are made on demand, so they must be there before they are measured.
    // updateicons counts from 1 and includes its last row, so view rows first to last - 1 become
    // first + 1 to last.
    updateicons(first + 1, last);
    const QFontMetrics fm = ListView->fontMetrics();
    int widest = 0;
    for (int r = first; r < last; ++r)
        widest = std::max(widest, fm.horizontalAdvance(ListViewItemGetCaption(r, 1)));
    // The cell's margins on both sides, as the view draws them.
    const int margin =
        2 * (ListView->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, ListView) + 1);
    const int need = std::min(widest + margin + 4, 3 * kDefaultWidths[1]);
    QHeaderView* h = ListView->header();
    if (need <= h->sectionSize(1)) return;
    // Tells the sectionResized handler that this change is not the user's. Without the flag the
    // first fit would also be the last.
    fFittingType = true;
    h->resizeSection(1, need);
    fFittingType = false;
}

namespace {

// A skin colour (stored as 0x00BBGGRR).
QColor SkinColour(int bgr) {
    // Red is the lowest byte: 0x0000FF is pure red and 0xFF0000 pure blue, the reverse of the
    // #rrggbb order.
    return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF);
}

} // namespace

// Carries the skin's list colours to three places: a palette for both views, a style sheet for the
// report view, and the members that the model and the selection rectangle read. An entry of -1 is
// not set, and its rule is left out of the sheet.
void TArchiveForm::ApplyColours() {
    const auto& c = App().lvcolor;
    const auto set = [&](std::size_t i) { return c[i] != -1; };
    const auto css = [&](std::size_t i) { return SkinColour(c[i]).name(); };
    QPalette pal = ListView->palette();
    if (set(0)) pal.setColor(QPalette::Base, SkinColour(c[0]));
    if (set(11)) pal.setColor(QPalette::Text, SkinColour(c[11]));
    if (set(2)) pal.setColor(QPalette::Highlight, SkinColour(c[2]));
    // The palette is finished before the sheet is put together, because the sheet falls back on
    // its highlight, highlighted text and middle colours.
    ListView->setPalette(pal);
    IconView->setPalette(pal);

    // Rows: their border [5], the grid line under each [6]; selected rows: their border [3],
    // and with [13] a gradient from [12] (else the selection colour) down to [13].
    QString item;
    if (set(5)) item += " border: 1px solid " + css(5) + ";";
    if (set(6)) item += " border-bottom: 1px solid " + css(6) + ";";
    QString sheet = "QTableView::item { " + item + " }";
    // The style sheet decides the list's own colours too: [0] background, [11] text, [2]
    // selection.
    QString view;
    if (set(0)) view += " background-color: " + css(0) + ";";
    if (set(11)) view += " color: " + css(11) + ";";
    if (set(2)) view += " selection-background-color: " + css(2) + ";";
    if (!view.isEmpty()) sheet += " QTableView {" + view + " }";
    if (set(3) || set(13)) {
        QString selected = " color: " + pal.color(QPalette::HighlightedText).name() + ";";
        if (set(3)) selected += " border: 1px solid " + css(3) + ";";
        if (set(13))
            selected += " background: qlineargradient(x1: 0, y1: 0, x2: 0, y2: 1, stop: 0 " +
                        (set(12) ? css(12) : pal.color(QPalette::Highlight).name()) + ", stop: 1 " + css(13) +
                        ");";
        else
            selected += " background-color: " + pal.color(QPalette::Highlight).name() + ";";
        sheet += " QTableView::item:selected {" + selected + " }";
    }
    // The header: its colour [9] (else the columns' colour [8]), a frame around each column
    // header [14] (else the columns' border colour [7] between them).
    if (set(9) || set(8) || set(14) || set(7)) {
        QString section;
        if (set(9) || set(8)) section += " background-color: " + css(set(9) ? 9 : 8) + ";";
        if (set(14))
            section += " border: 1px solid " + css(14) + ";";
        else if (set(7))
            section += " border: none; border-right: 1px solid " + css(7) + "; border-bottom: 1px solid " +
                       css(7) + ";";
        else // a solid fill needs a border of the sheet's own, or the style shades it
            section += " border: none; border-right: 1px solid " + pal.color(QPalette::Mid).name() + ";";
        sheet += " QHeaderView::section {" + section + " }";
        if (set(9)) sheet += " QHeaderView { background-color: " + css(9) + "; }";
    }
    ListView->setStyleSheet(sheet);
    // The focused column's cells in [10] (the model asks), only when the skin sets it.
    fFocusedColumnColour = set(10) ? std::optional<QColor>(SkinColour(c[10])) : std::nullopt;
    // The icon views' selection rectangle: [1] and [4].
    if (!fRectStyle) {
        // Made once, with the form as parent because setStyle does not take ownership. Later calls
        // change just its two colours, and TReportView::paintEvent draws its band with the same
        // object.
        fRectStyle = new TSelectionRectStyle;
        fRectStyle->setParent(this);
        IconView->setStyle(fRectStyle);
    }
    fRectStyle->fill = set(1) ? std::optional<QColor>(SkinColour(c[1])) : std::nullopt;
    fRectStyle->border = set(4) ? std::optional<QColor>(SkinColour(c[4])) : std::nullopt;
}

// Codes 0 and 4 are grids of icons, 1 and 2 lists with small icons, and 5 tiles, all in IconView.
// Code 3 and any unknown code show the report view.
void TArchiveForm::SetViewStyle(int code) {
    App().viewstyle = code;
    const char* names[] = {"ViewIcons",   "ViewList",       "ViewSmall Icons",
                           "ViewDetails", "ViewThumbnails", "ViewTile"};
    // The range test stands before names[code], so a stored code outside 0 to 5 checks no item and
    // reads nothing beyond the six names.
    for (QAction* a : findChildren<QAction*>())
        if (a->objectName().startsWith("View"))
            a->setChecked(code >= 0 && code <= 5 && a->objectName() == names[code]);
    fModel->TileMode = code == 5;
    switch (code) {
    case 0:
    case 4:
        IconView->setViewMode(QListView::IconMode);
        IconView->setIconSize(code == 4 ? QSize(96, 96) : QSize(48, 48));
        IconView->setGridSize(code == 4 ? QSize(140, 140) : QSize(96, 80));
        IconView->setWrapping(true);
        fViews->setCurrentWidget(IconView);
        break;
    case 1:
    case 2:
        IconView->setViewMode(QListView::ListMode);
        IconView->setIconSize(QSize(16, 16));
        IconView->setGridSize(QSize(code == 1 ? 220 : 180, 36));
        // The list fills columns from top to bottom, the small icons fill rows from left to right.
        IconView->setFlow(code == 1 ? QListView::TopToBottom : QListView::LeftToRight);
        IconView->setWrapping(true);
        fViews->setCurrentWidget(IconView);
        break;
    case 5:
        IconView->setViewMode(QListView::ListMode);
        IconView->setIconSize(QSize(48, 48));
        IconView->setGridSize(QSize(260, 64));
        IconView->setFlow(QListView::LeftToRight);
        IconView->setWrapping(true);
        fViews->setCurrentWidget(IconView);
        break;
    default: fViews->setCurrentWidget(ListView); break;
    }
    // The view now shown may have another size than the one before, so the place of the background
    // picture is worked out again.
    ListViewResize();
    // The icon view follows the model only while it is shown: hidden, it would still lay out
    // every row whenever the current row changes. (The report view keeps the model, which
    // holds its columns' widths and order.)
    if (fViews->currentWidget() == IconView) {
        if (IconView->model() != fModel) {
            IconView->setModel(fModel);
            // setModel has just made a new selection model, so the shared one must be put back
            // after it; otherwise picks in this view would not reach the form.
            IconView->setSelectionModel(fSelection);
        }
    } else if (IconView->model() == fModel) {
        IconView->setModel(nullptr);
    }
    // The tile mode changes the text of column 0, so the views have to ask for their cells again.
    fModel->Refresh();
}

QWidget* TArchiveForm::CurrentView() const {
    return fViews->currentWidget();
}

void TArchiveForm::SetProgress(int percent, bool shown, bool marquee) {
    // A range from 0 to 0 makes QProgressBar show a moving bar without a percentage.
    cxProgressBar1->setRange(0, marquee ? 0 : 100);
    cxProgressBar1->setValue(percent);
    cxProgressBar1->setVisible(shown);
}

// Reads the archive again, or just sorts what is there, and brings the whole window up to date.
// The order is fixed: clear the flags while the old rows exist, freeze, refill the table, size the
// ticks, thaw, then work out commands and summary. A failure of the listing is kept until all this
// is done and then thrown on to the caller.
void TArchiveForm::CreateFileList(bool Full, bool GoJustSort) {
    TAppState& app = App();
    // While arc_working is set the call has no effect, so a sort or F5 at that time is dropped and
    // not queued.
    if (app.arc_working) return;
    if (!ATViewer) CreateViewer();
    // The engine's lister and the RAR layer cannot say how far they are: a marquee.
    SetProgress(0, true,
                Full && !GoJustSort && (ReadsByEngineLister(app.Ext) || ExtIsFormat(app.Ext, "RAR")));
    // The rows may move or go: their flags are cleared while the rows are still there.
    ClearSelectedFlags();
    fModel->Freeze();
    fTicked.clear();
    // While every entry is read: their count as it grows, and Cancel.
    const bool reading = Full && !GoJustSort;
    // Cleared for each listing, because Escape sets it even when none is running; a leftover
    // request would stop this listing at its first report.
    fCancelListing = false;
    if (reading) {
        StatusBar[0]->setText("0" + Res(" files"));
        CancelListing->show();
    }
    std::exception_ptr failure;
    try {
        ListArchiveTable(fMain.SevenZip(), NorbeckListing(), Full, GoJustSort, this,
                         [this, reading](const TListProgress& p) {
                             // A marquee while the engine's lister or the RAR layer reads.
                             cxProgressBar1->setRange(0, p.running ? 0 : 100);
                             cxProgressBar1->setValue(p.percent);
                             if (reading)
                                 StatusBar[0]->setText(
                                     QString::fromStdString(frmt(std::to_string(p.entries))) + Res(" files"));
                             // The return value carries Cancel or Escape to the lister: true to go
                             // on, false to stop.
                             return !fCancelListing;
                         });
    } catch (...) {
        // Held back so that the lines below still hide Cancel and thaw the model. Leaving here
        // would keep the list empty for good.
        failure = std::current_exception();
    }
    CancelListing->hide();
    const int n = app.table->NrFiles();
    // Sized after the refill, when the new number of rows is known, and before Thaw, since the
    // model reads the ticks as soon as it shows rows. A listing or a sort thus starts with nothing
    // ticked.
    fTicked.assign(static_cast<std::size_t>(n), false);
    StatusBar[0]->setText(n == 1 ? "1" + Res(" file")
                                 : QString::fromStdString(frmt(std::to_string(n))) + Res(" files"));
    UpdateSortImages();
    fModel->Thaw();
    // Comes after Thaw because it asks the view for its top row, and a frozen model has none.
    FitTypeColumn();
    SetProgress(100, false);
    ViewerAfterListing();
    // A large folder's command states and selection summary wait for the next turn of the
    // event loop, so that the rows' first reset, these and the rows' first paint do not hold
    // the window in one wait. (A listing started meanwhile ends with its own.)
    if (n > kSettleLaterRows) {
        QTimer::singleShot(1, this, [this] {
            Guarded([this] {
                if (App().arc_working) return;
                EnableTypeCommands();
                ListViewItemSelectionsChanged();
            });
        });
    } else {
        EnableTypeCommands();
        ListViewItemSelectionsChanged();
    }
    if (failure) std::rethrow_exception(failure);
}

void TArchiveForm::EnableTypeCommands() {
    // Rename, Delete and Add as the shown archive's format row says.
    const TFormatView* row = FormatViewOfExt(App().Ext);
    // An ending without a format row can do none of the three, so its commands are switched off
    // instead of a null row being read.
    const auto can = [row](TFormatAbility a) { return row && row->Can(a); };
    Items["dxBarLargeButton7"]->setEnabled(can(faRename));
    Items["cxButton3"]->setEnabled(can(faDelete));
    Items["cxbutton2"]->setEnabled(can(faAdd));
    // The encryption mark takes one place in fIcons and is made once; KeepIconsOf carries it over
    // when another table is shown.
    if (encicon < 0) {
        fIcons.push_back(
            QIcon::fromTheme("channel-secure-symbolic", style()->standardIcon(QStyle::SP_MessageBoxWarning)));
        encicon = static_cast<int>(fIcons.size()) - 1;
    }
}

void TArchiveForm::updateform() {
    // Every cell is painted anew; the views ask the model again for what they show (a change
    // signal over every row would make them walk a million rows).
    ListView->viewport()->update();
    IconView->viewport()->update();
    // From here on FormResize works, starting from the width stored below.
    loadedform = true;
    lformwidth = width();
    lformheight = height();
}

// Keeps the preview group's share of the window's width. It compares the new width with the one
// stored at the last call, so the stored width has to be renewed even when the group is hidden.
void TArchiveForm::FormResize() {
    if (!loadedform) return;
    const double factor = lformwidth == 0 ? 1.0 : static_cast<double>(width()) / lformwidth;
    lformwidth = width();
    lformheight = height();
    QList<int> sizes = cxSplitter1->sizes();
    if (ViewerGroup->isVisible() && sizes.size() == 2) {
        // From 1000 to 1200 pixels the factor is 1.2: a group of 250 becomes 300 and the list gets
        // the rest.
        const int group = static_cast<int>(RoundHalfEven(sizes[1] * factor));
        const int list = std::max(0, cxSplitter1->width() - group);
        cxSplitter1->setSizes({list, group});
    }
}

void TArchiveForm::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    Guarded([this] { FormResize(); });
}

void TArchiveForm::FormClose() {
    hide();
}

void TArchiveForm::StoreLayout() {
    TAppState& app = App();
    QHeaderView* h = ListView->header();
    for (int i = 0; i < kColumns; ++i) {
        // 0 stands for a hidden column, just as ApplyColumns reads it.
        app.cwidth[static_cast<std::size_t>(i)] = ListView->isColumnHidden(i) ? 0 : h->sectionSize(i);
        app.cindex[static_cast<std::size_t>(i)] = h->visualIndex(i);
    }
    // While the group is hidden, the width stored earlier stays, so the group can come back at its
    // old size.
    if (ViewerGroup->isVisible()) app.viewwidth = ViewerGroup->width();
}

// The text of one cell, with r counted from 0 and c as the logical column. Without an open
// archive, for a row outside the table and for an unknown column it is empty.
QString TArchiveForm::ListViewItemGetCaption(int r, int c) {
    TAppState& app = App();
    const TEntryTable& t = *app.table;
    if (app.ZipFileW.empty() || r < 0 || r >= t.NrFiles()) return {};
    const TFile& f = t.files(r + 1);
    const QString name = DefuseBidi(QString::fromUtf8(f.name.data(), static_cast<qsizetype>(f.name.size())));
    // A folder is recognised by the slash at the end of its name; column 0 shows the name without
    // it.
    const bool folder = name.endsWith('/');
    const QString crc = QString::fromStdString(CRCText(f));
    // Texts made from the name (type, path) get their marks defused as well.
    const auto text = [&](TTextId id) {
        return DefuseBidi(QString::fromUtf8(t.Text(id).data(), static_cast<qsizetype>(t.Text(id).size())));
    };
    switch (c) {
    case 0: return folder ? name.chopped(1) : name;
    case 1: return folder ? Res("Directory") : text(f.FType);
    case 2: return folder ? QString() : QString::fromStdString(fdatetime(f.Date));
    case 3: return folder ? Res(SizeText(f.size).c_str()) : QString::fromStdString(frmt(SizeText(f.size)));
    case 4: return QString::fromStdString(RatioText(f.ratio));
    case 5:
        return folder ? Res(SizeText(f.p_size).c_str()) : QString::fromStdString(frmt(SizeText(f.p_size)));
    case 6: return QString::fromStdString(AttrText(f.Attr));
    case 7: return crc == "00000000" ? QString() : crc;
    case 8: return QString::fromUtf8(t.Text(f.path).data(), static_cast<qsizetype>(t.Text(f.path).size()));
    case 9: {
        // The engine's method names are the formats' own; "Stored" and "Unknown" are words.
        const std::string method(t.Text(f.Method));
        return method == "Stored" || method == "Unknown" ? Res(method.c_str())
                                                         : QString::fromStdString(method);
    }
    default: return {};
    }
}

QIcon TArchiveForm::ListViewItemGetImage(int r, int c) {
    const TEntryTable& t = *App().table;
    if (App().ZipFileW.empty() || r < 0 || r >= t.NrFiles()) return {};
    if (c == 0) {
        // Icons are made as cells are asked for, one row at a time, so a large folder costs just
        // the rows shown. This has to come before imageindex is read, since it may start fIcons
        // anew for another table.
        updateicons(r + 1, r + 1);
        const int i = t.files(r + 1).imageindex;
        return i >= 0 && static_cast<std::size_t>(i) < fIcons.size() ? fIcons[static_cast<std::size_t>(i)]
                                                                     : QIcon();
    }
    if (c == 10 && t.files(r + 1).enc && encicon >= 0 && static_cast<std::size_t>(encicon) < fIcons.size())
        return fIcons[static_cast<std::size_t>(encicon)];
    return {};
}

// The icon numbers in the entries are places in fIcons and mean something for one table only, so
// the icons and the type caches start anew when another table is shown.
void TArchiveForm::KeepIconsOf(const std::shared_ptr<TEntryTable>& table) {
    // The old table is held weakly and compared through lock: if it has been freed, lock gives
    // null, and a new table that happens to have the same address is not taken for it.
    if (fIconTable.lock() == table) return;
    // A new table: its rows have no icons yet. The encryption mark stays.
    const QIcon enc = encicon >= 0 && static_cast<std::size_t>(encicon) < fIcons.size()
                          ? fIcons[static_cast<std::size_t>(encicon)]
                          : QIcon();
    fIcons.clear();
    fTypeCache.clear();
    fFolderType = {-1, {}};
    fPlainIcon = -1;
    // The mark was copied before the list was cleared and now moves to place 0, so encicon has to
    // follow it.
    if (encicon >= 0) {
        fIcons.push_back(enc);
        encicon = 0;
    }
    fIconTable = table;
}

int TArchiveForm::AddIcon(const QIcon& icon) {
    // A row keeps its icon's number in 16 bits: past that many types the rest share the plain
    // file icon.
    if (fIcons.size() + 1 >= static_cast<std::size_t>(INT16_MAX)) {
        // INT16_MAX is 32767. At 32766 icons the plain one is added as number 32766, which still
        // fits, and later types get that same number.
        if (fPlainIcon < 0) {
            fIcons.push_back(QFileIconProvider().icon(QFileIconProvider::File));
            fPlainIcon = static_cast<int>(fIcons.size()) - 1;
        }
        return fPlainIcon;
    }
    fIcons.push_back(icon);
    return static_cast<int>(fIcons.size()) - 1;
}

// Gives the table rows d to y, counted from 1 and both included, their icon number and type text.
// has_picture marks a finished row, so a second call for it costs next to nothing.
void TArchiveForm::updateicons(int d, int y) {
    KeepIconsOf(App().table);
    TEntryTable& t = *App().table;
    // Held to the end of the table; if nothing is left of the range, the call returns.
    y = std::min(y, t.NrFiles());
    if (y < d) return;
    static QMimeDatabase mimes;
    for (int k = d; k <= y; ++k) {
        TFile& f = t.files(k);
        if (f.has_picture) continue;
        const bool folder = !f.name.empty() && f.name.back() == '/';
        std::pair<int, QString> found;
        if (folder) {
            // The folder icon and type text are made for the first folder and shared by the
            // others; -1 means not made yet.
            if (fFolderType.first < 0) {
                fFolderType = {AddIcon(QFileIconProvider().icon(QFileIconProvider::Folder)),
                               mimes.mimeTypeForName("inode/directory").comment()};
            }
            found = fFolderType;
        } else {
            // One look-up per extension, by name only: .TXT and .txt share it.
            const std::string name(f.name);
            const std::size_t dot = name.rfind('.');
            // The key is the last ending in lower case with its dot: "notes.TXT" gives ".txt",
            // "a.tar.gz" gives ".gz", and "README" gives an empty key.
            const std::string ext = dot == std::string::npos ? std::string() : down(name.substr(dot));
            auto it = fTypeCache.find(ext);
            if (it == fTypeCache.end()) {
                // Asked with a made-up name, an "x" before the ending, and by extension alone: the
                // entry is still inside the archive, and no file needs to be opened.
                const QMimeType mime =
                    mimes.mimeTypeForFile(QString::fromStdString("x" + ext), QMimeDatabase::MatchExtension);
                QString type = mime.comment();
                // For an unknown type the text is the ending as the first such entry writes it.
                // "a.QXZ" gives "QXZ File", and a later "b.qxz" shares that text through the
                // cache.
                if (mime.isDefault() || type.isEmpty())
                    type = QString::fromStdString(ext.empty() ? std::string() : name.substr(dot + 1)) +
                           Res(" File");
                // First the theme's icon for the type, then the one for its general kind; if the
                // theme has neither, the plain file icon is used below.
                QIcon icon = QIcon::fromTheme(mime.iconName(), QIcon::fromTheme(mime.genericIconName()));
                if (icon.isNull()) icon = QFileIconProvider().icon(QFileIconProvider::File);
                it = fTypeCache.emplace(ext, std::pair{AddIcon(icon), type}).first;
            }
            found = it->second;
        }
        f.imageindex = static_cast<std::int16_t>(found.first);
        // Cut to 100 before the conversion, so the limit counts characters of the text and not
        // UTF-8 bytes, of which there may be more.
        const QByteArray type = found.second.left(100).toUtf8();
        // The table keeps the text and the entry just its id; ListViewItemGetCaption reads it back
        // through Text.
        f.FType = t.Intern(std::string_view(type.constData(), static_cast<std::size_t>(type.size())));
        f.has_picture = true;
    }
}

void TArchiveForm::UpdateSortImages() {
    const TSortMark mark = SortMarkOf(App().sortorder);
    QHeaderView* h = ListView->header();
    if (mark.column < 0) {
        h->setSortIndicator(-1, Qt::AscendingOrder);
    } else {
        h->setSortIndicator(mark.column, mark.ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
    }
    // The Sort menu's item of the order is shown down.
    const int code = App().sortorder;
    // Either code of a pair checks the item, so the menu tells what the list is sorted by, while
    // the direction is seen on the header.
    for (const TSortItemRow& s : kSortItems)
        Items[s.name]->setChecked(code == s.first || code == s.second);
}

void TArchiveForm::SortItem(int first, int second) {
    TAppState& app = App();
    // For Name, with codes 1 and 10: order 4 becomes 1, the next click makes it 10, and the one
    // after that 1 again.
    app.sortorder = app.sortorder == first ? second : first;
    // Sorts what is already there, without reading the archive again. The sort mark is renewed in
    // the same call.
    CreateFileList(false, true);
}

void TArchiveForm::ListViewColumnClick(int column) {
    QString caption = fModel->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
    if (caption.endsWith('+') || caption.endsWith('-')) caption.chop(1);
    // The original order has no column and is passed over. A column whose caption matches no row
    // does nothing when clicked.
    for (const TSortItemRow& s : kSortItems)
        if (s.column >= 0 && caption == Res(s.caption)) {
            SortItem(s.first, s.second);
            return;
        }
}

// Changes the header and the stored widths together, with 0 for hidden. A column that is visible
// but 0 wide counts as hidden, so choosing it shows it at its default width.
void TArchiveForm::ToggleColumn(int column) {
    QHeaderView* h = ListView->header();
    auto& widths = App().cwidth;
    if (!ListView->isColumnHidden(column) && h->sectionSize(column) > 0) {
        ListView->setColumnHidden(column, true);
        widths[static_cast<std::size_t>(column)] = 0;
    } else {
        ListView->setColumnHidden(column, false);
        h->resizeSection(column, DefaultWidth(column));
        widths[static_cast<std::size_t>(column)] = DefaultWidth(column);
    }
}

void TArchiveForm::SetTouchMode(bool on) {
    fTouchMode = on;
    App().touchmode = on ? 1 : 0;
    Items["dxBarLargeButton8"]->setChecked(on);
    fModel->Refresh();
    // The reset in Refresh empties the selection without a selectionChanged signal, so the flags
    // and the summary are worked out by hand here.
    ListViewItemSelectionsChanged();
}

// The rows the commands work on, as table numbers counted from 1 in ascending order: the ticked
// ones in touch mode, otherwise the selected ones. The two sets are not mixed.
std::vector<int> TArchiveForm::PickedRows() const {
    std::vector<int> rows;
    if (fTouchMode) {
        for (std::size_t r = 0; r < fTicked.size(); ++r)
            if (fTicked[r]) rows.push_back(static_cast<int>(r) + 1);
    } else {
        for (const QModelIndex& i : fSelection->selectedRows())
            rows.push_back(i.row() + 1);
        // selectedRows gives no promise about order, while ListViewItemSelectionsChanged stops at
        // the first number beyond the table and needs ascending ones.
        std::sort(rows.begin(), rows.end());
    }
    return rows;
}

// Carries the picked rows over to all that depends on them: the entries' selected flags, the Open
// and Deselect commands and the summary in the status line. It has to run after each change of
// ticks or selection, and after each listing.
void TArchiveForm::ListViewItemSelectionsChanged() {
    TEntryTable& t = *App().table;
    const std::vector<int> rows = PickedRows();
    const int n = static_cast<int>(rows.size());
    // Comes before the early return below, so an empty selection leaves no entry flagged.
    ClearSelectedFlags();
    Items["dxBarLargeButton6"]->setEnabled(n > 0);
    Items["dxBarButton7"]->setEnabled(n > 0);
    if (n == 0) {
        StatusBar[1]->clear();
        return;
    }
    for (int r : rows) {
        if (r > t.NrFiles()) break;
        TFile& f = t.files(r);
        f.selected = true;
        // Keeps the table's own reference to the row and not its place in the shown list, as a
        // sort can give that place to another entry.
        fFlagged.push_back(t.FileRows()[static_cast<std::size_t>(r - 1)]);
    }
    QString text = Res("Selected ") + QString::fromStdString(frmt(std::to_string(n))) +
                   (n == 1 ? Res(" file") : Res(" files"));
    const std::string& ext = App().Ext;
    // A bzip2 stream, an encoded file and the encryption tool's file give no sizes to sum.
    if (!ExtIsFormat(ext, "bzip2") && !ExtIsFormat(ext, "UUE") &&
        EncryptedFileOf(ext) != TEncryptedFile::ToolText) {
        std::int64_t sum = 0;
        for (int r : rows) {
            if (r > t.NrFiles()) break;
            const TFile& f = t.files(r);
            // Sizes that are no number ("?") count nothing.
            if ((f.name.empty() || f.name.back() != '/') && IsDigits(SizeText(f.size))) sum += f.size;
        }
        // Rounded half to even: 1536 bytes are 1.5 and show as 2 kB, 512 bytes are 0.5 and show as
        // 0 kB. Folders add nothing to the sum.
        text +=
            ", " +
            QString::fromStdString(frmt(std::to_string(RoundHalfEven(static_cast<double>(sum) / 1024.0)))) +
            " kB";
    }
    StatusBar[1]->setText(text);
}

void TArchiveForm::ClearSelectedFlags() {
    // Only rows flagged here carry the flag, so clearing them clears every row's: a change of
    // selection costs the rows picked, not the rows of the folder.
    const std::shared_ptr<TEntryTable> flagged = fFlaggedTable.lock();
    // The table is held weakly and may be gone, and then there is nothing to clear. Rows may also
    // have left it since they were flagged, so each one is checked first.
    if (flagged)
        for (std::uint32_t ref : fFlagged)
            if (flagged->HasRow(ref)) flagged->Row(ref).selected = false;
    fFlagged.clear();
    // The flags set next will belong to the table shown now.
    fFlaggedTable = App().table;
}

QString TArchiveForm::StatusText(int panel) const {
    return StatusBar[static_cast<std::size_t>(panel)]->text();
}

void TArchiveForm::SelectAll() {
    if (fTouchMode) {
        std::fill(fTicked.begin(), fTicked.end(), true);
        // The ticks were changed in bulk without dataChanged, so the views are made to ask again
        // and the summary is called for directly.
        fModel->Refresh();
        ListViewItemSelectionsChanged();
    } else {
        // selectAll reaches just the rows the model has announced, so the remaining slices are
        // brought in first.
        fModel->ShowAllRows();
        static_cast<QAbstractItemView*>(CurrentView())->selectAll();
    }
}

void TArchiveForm::DeselectAll() {
    if (fTouchMode) {
        std::fill(fTicked.begin(), fTicked.end(), false);
        fModel->Refresh();
        ListViewItemSelectionsChanged();
    } else {
        // This sends selectionChanged if anything was selected, and the summary follows from that
        // signal; the touch branch has to call for it itself.
        fSelection->clearSelection();
    }
}

void TArchiveForm::InvertSelection() {
    fModel->ShowAllRows();
    // In touch mode the ticks count and not the selection, so nothing is done. With no rows there
    // is no last row from which to build the range.
    if (fTouchMode || fModel->rowCount() == 0) return;
    const QItemSelection all(fModel->index(0, 0), fModel->index(fModel->rowCount() - 1, kColumns - 1));
    fSelection->select(all, QItemSelectionModel::Toggle | QItemSelectionModel::Rows);
}

void TArchiveForm::dxBarLargeButton10Click() {
    hide();
    fMain.ShowStartScreenAgain();
}

void TArchiveForm::cxButton5Click() {
    const TAppState& app = App();
    // The page is made at first use and then kept, as with the three other tool commands. The file
    // name is handed over before FormCreate, which runs at each opening to set the page up.
    if (!RepairForm) RepairForm = new TRepairForm(fMain, &fMain);
    // Only a ZIP is passed on; with another archive the page opens without a file.
    RepairForm->SetFileName = ExtIsFormat(app.Ext, "ZIP") ? app.ZipFileW : std::string();
    RepairForm->FormCreate();
    ShowClientAligned(RepairForm, fMain.centralWidget());
}

void TArchiveForm::cxButton4Click() {
    if (!SFXWizardForm) SFXWizardForm = new TSFXWizardForm(fMain, &fMain);
    SFXWizardForm->setfilename = App().ZipFileW;
    SFXWizardForm->FormCreate();
    ShowClientAligned(SFXWizardForm, fMain.centralWidget());
}

void TArchiveForm::cxButton6Click() {
    const TAppState& app = App();
    if (!ConvertForm) ConvertForm = new TConvertForm(fMain, &fMain);
    // An unpacked compressed TAR is converted from its outer file.
    ConvertForm->Setfilename = app.RealArchive.empty() ? app.ZipFileW : app.RealArchive;
    ConvertForm->FormCreate();
    ShowClientAligned(ConvertForm, fMain.centralWidget());
}

void TArchiveForm::cxButton7Click() {
    if (!SplitArchiveForm) SplitArchiveForm = new TSplitArchiveForm(fMain, &fMain);
    SplitArchiveForm->SetFileName = App().ZipFileW;
    SplitArchiveForm->FormCreate();
    ShowClientAligned(SplitArchiveForm, fMain.centralWidget());
}

void TArchiveForm::dxBarLargeButton5Click() {
    // An archive opened from inside another one returns to it; at depth 0 the window closes.
    if (App().level > 0) return CloseNested();
    dxBarLargeButton10Click();
}

void TArchiveForm::FillRecentMenu() {
    // Deletes the entries this menu made for itself; dxBarButton20 belongs to the form and
    // survives to be added again below.
    dxBarPopupMenu3->clear();
    bool any = false;
    for (int i = 0; i < 5; ++i) {
        const std::string& file = App().AFile[static_cast<std::size_t>(i)];
        if (file.empty()) continue;
        any = true;
        QAction* a = dxBarPopupMenu3->addAction(QString::fromStdString(file));
        // The name and OpenLused count from 1, AFile from 0. The number is that of the slot and
        // not of the menu line: if the second slot is empty, the third file is still number 3.
        a->setObjectName(QString("Recent%1").arg(i + 1));
        const int index = i + 1;
        connect(a, &QAction::triggered, this, [this, index] { Guarded([&] { fMain.OpenLused(index); }); });
    }
    if (!any) dxBarPopupMenu3->addAction(Res("No recent files."))->setEnabled(false);
    dxBarPopupMenu3->addSeparator();
    dxBarPopupMenu3->addAction(dxBarButton20);
    for (QAction* a : dclouds2)
        dxBarPopupMenu3->addAction(a);
}

// Keys that reach the form itself go through the same handling as those of the views, so the
// shortcuts also work when neither view has the focus.
void TArchiveForm::keyPressEvent(QKeyEvent* event) {
    if (!eventFilter(this, event)) QWidget::keyPressEvent(event);
}

void TArchiveForm::ListViewResize() {
    const QWidget* v = static_cast<QAbstractItemView*>(CurrentView())->viewport();
    // 20 pixels from the right and bottom edges: in a viewport of 1000 by 600 the picture of 240
    // by 40 stands at 740, 540.
    fPictureAt = QPoint(v->width() - fPicture.width() - 20, v->height() - fPicture.height() - 20);
}

void TArchiveForm::PaintBackgroundPicture(QWidget* viewport) {
    // Drawn first: the rows are painted over it.
    QPainter p(viewport);
    p.drawPixmap(fPictureAt, fPicture);
}

// Receives resizes and paints of the two viewports, key presses of the two views, and the form's
// own keys through keyPressEvent. Other events go on unchanged.
bool TArchiveForm::eventFilter(QObject* watched, QEvent* event) {
    const bool viewport = watched == ListView->viewport() || watched == IconView->viewport();
    if (viewport && event->type() == QEvent::Resize) {
        Guarded([this] { ListViewResize(); });
        return false;
    }
    if (viewport && event->type() == QEvent::Paint) {
        Guarded([&] { PaintBackgroundPicture(static_cast<QWidget*>(watched)); });
        // False lets the viewport go on with its own paint, which puts the rows over the picture.
        return false;
    }
    if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
    const int key = static_cast<QKeyEvent*>(event)->key();
    bool handled = true;
    Guarded([&] {
        switch (key) {
        case Qt::Key_Return:
        // Put off until this key press is done with, so that opening an entry does not run inside
        // the view's event handling.
        case Qt::Key_Enter: QTimer::singleShot(0, this, [this] { Guarded([this] { OpenClick(); }); }); break;
        // trigger does nothing while the action is disabled, so the key obeys the archive's format
        // just as the button does.
        case Qt::Key_Delete: Items["cxButton3"]->trigger(); break;
        case Qt::Key_F5: CreateFileList(true, false); break;
        case Qt::Key_Escape:
            // Escape is used up here only while Cancel is on show; otherwise it goes on to the
            // view or the parent. The flag set in that case is cleared when the next listing
            // starts.
            if (!CancelListing->isVisible()) handled = false;
            fCancelListing = true;
            break;
        case Qt::Key_Backspace:
            // Inside a folder the "../" row is made the current one, with the selection left
            // alone, and OpenClick follows. At the top, or in an empty list, the key acts as Close
            // Archive.
            if (App().curdir != "/" && fModel->rowCount() > 0) {
                // The up row leads out of the folder.
                for (int r = 0; r < fModel->rowCount(); ++r)
                    if (App().table->files(r + 1).name == "../") {
                        fSelection->setCurrentIndex(fModel->index(r, 0), QItemSelectionModel::NoUpdate);
                        break;
                    }
                QTimer::singleShot(0, this, [this] { Guarded([this] { OpenClick(); }); });
            } else {
                dxBarLargeButton5Click();
            }
            break;
        default: handled = false;
        }
    });
    return handled || QWidget::eventFilter(watched, event);
}

} // namespace kv
