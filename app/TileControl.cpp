#include "app/TileControl.h"

#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/ExceptionGuard.h"
#include "platform/Registry.h"

namespace kv {

namespace {
constexpr int kUnitWidth = 168, kUnitHeight = 136, kSpacing = 8, kGroupSpacing = 48;
// The texts of a tile: their left (and right) margin, the top of the title below the glyph,
// the margin below the last line.
constexpr int kTextLeft = 12, kTextTop = 50, kTextFoot = 4;
const char* const kTileMime = "application/x-kvzip-tile";
} // namespace

// ---- tiles -----------------------------------------------------------------------------

TTileItem::TTileItem(const QString& name, bool large, QWidget* parent) : QFrame(parent), Large(large) {
    setObjectName(name);
    setFixedSize(large ? 2 * kUnitWidth + kSpacing : kUnitWidth, kUnitHeight);
    setCursor(Qt::PointingHandCursor);
    TitleFont = font();
}

void TTileItem::SetVisible(bool visible) {
    fVisible = visible;
    if (fGroup) fGroup->Relayout();
}

void TTileItem::Click() {
    if (fControl) fControl->ItemClicked(this);
}

QFont TTileItem::SecondFont() const {
    QFont second = font();
    second.setPointSizeF(std::max(6.0, second.pointSizeF() - 1));
    return second;
}

QString TTileItem::Rest() const {
    return Text3.isEmpty() ? Text2 : Text2 + "\n" + Text3;
}

QFont TTileItem::ShownTitleFont() const {
    // What the title font leaves open (a copy of a default font leaves everything open) the
    // tile's own font gives, as it does to the painter.
    return TitleFont.resolve(font());
}

TTileItem::TTextPlaces TTileItem::TextPlaces() const {
    const int textWidth = width() - 2 * kTextLeft;
    const QFontMetrics titleMetrics(ShownTitleFont());
    const QFontMetrics secondMetrics(SecondFont());
    TTextPlaces p{};
    // The title takes the lines it needs (a long file name three), the tile grows to them.
    p.titleHeight = titleMetrics
                        .boundingRect(QRect(kTextLeft, kTextTop, textWidth, 10000),
                                      Qt::AlignLeft | Qt::TextWordWrap, Text1)
                        .height();
    p.title = QRect(kTextLeft, kTextTop, textWidth, p.titleHeight);
    const int restTop = kTextTop + p.titleHeight + 2;
    const QString rest = Rest();
    p.restHeight = rest.isEmpty() ? 0
                                  : secondMetrics
                                        .boundingRect(QRect(kTextLeft, restTop, textWidth, 10000),
                                                      Qt::AlignLeft | Qt::TextWordWrap, rest)
                                        .height();
    p.rest = QRect(kTextLeft, restTop, textWidth, std::max(0, height() - restTop - kTextFoot));
    return p;
}

int TTileItem::TextsHeight() const {
    const TTextPlaces p = TextPlaces();
    return p.rest.top() + p.restHeight + kTextFoot;
}

bool TTileItem::TextsFit() const {
    const int textWidth = width() - 2 * kTextLeft;
    const QFontMetrics titleMetrics(ShownTitleFont());
    const QFontMetrics secondMetrics(SecondFont());
    // No word may be wider than the tile, and the texts end above its foot.
    for (const QString& word : (Text1 + " " + Text2 + " " + Text3).split(QRegularExpression("\\s+")))
        if (titleMetrics.horizontalAdvance(word) > textWidth &&
            secondMetrics.horizontalAdvance(word) > textWidth)
            return false;
    const TTextPlaces p = TextPlaces();
    return p.rest.top() + p.restHeight + kTextFoot <= height();
}

void TTileItem::paintEvent(QPaintEvent*) {
    try {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillRect(rect(), fPressed ? Color.darker(120) : Color);
        if (!Glyph.isNull()) Glyph.paint(&p, QRect(12, 12, 32, 32));
        p.setPen(Qt::white);
        // The title, the second text below it.
        const TTextPlaces places = TextPlaces();
        p.setFont(ShownTitleFont());
        p.drawText(places.title, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, Text1);
        p.setFont(SecondFont());
        p.drawText(places.rest, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, Rest());
    } catch (...) {
        HandleCurrentException();
    }
}

void TTileItem::changeEvent(QEvent* event) {
    QFrame::changeEvent(event);
    // A skin's font changes what the texts need.
    if (event->type() == QEvent::FontChange && fControl) Guarded([this] { fControl->FitTilesToTexts(); });
}

void TTileItem::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    fPressPos = event->position().toPoint();
    fPressed = true;
    update();
}

void TTileItem::mouseMoveEvent(QMouseEvent* event) {
    if (!fPressed ||
        (event->position().toPoint() - fPressPos).manhattanLength() < QApplication::startDragDistance())
        return;
    fPressed = false;
    update();
    auto* drag = new QDrag(this);
    auto* mime = new QMimeData;
    mime->setData(kTileMime, objectName().toUtf8());
    drag->setMimeData(mime);
    drag->setPixmap(grab().scaled(width() / 2, height() / 2));
    drag->exec(Qt::MoveAction);
}

void TTileItem::mouseReleaseEvent(QMouseEvent* event) {
    const bool click = fPressed && rect().contains(event->position().toPoint());
    fPressed = false;
    update();
    if (click) Click();
}

// ---- groups ----------------------------------------------------------------------------

TTileGroup::TTileGroup(TTileControl* control, const QString& name) : QWidget(control), fControl(control) {
    setObjectName(name);
    setAcceptDrops(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    fCaption = new QLabel(this);
    QFont f = fCaption->font();
    f.setPointSizeF(f.pointSizeF() + 5);
    fCaption->setFont(f);
    fCaption->setStyleSheet("color: white;");
    layout->addWidget(fCaption);
    fGrid = new QWidget(this);
    fGridLayout = new QGridLayout(fGrid);
    fGridLayout->setContentsMargins(0, 0, 0, 0);
    fGridLayout->setSpacing(kSpacing);
    fGridLayout->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(fGrid);
    layout->addStretch(1);
}

void TTileGroup::SetCaption(const QString& caption) {
    fCaption->setText(caption);
}

QString TTileGroup::Caption() const {
    return fCaption->text();
}

void TTileGroup::Relayout() {
    while (QLayoutItem* old = fGridLayout->takeAt(0))
        delete old;
    for (int c = 0; c < RowUnits; ++c)
        fGridLayout->setColumnMinimumWidth(c, kUnitWidth);
    int row = 0, col = 0;
    for (TTileItem* item : fItems) {
        if (item->parentWidget() != fGrid) item->setParent(fGrid);
        if (!item->Visible()) {
            item->hide();
            continue;
        }
        item->show();
        const int span = item->Large ? 2 : 1;
        if (col + span > RowUnits) {
            ++row;
            col = 0;
        }
        fGridLayout->addWidget(item, row, col, 1, span);
        col += span;
    }
    // The group's width changed with its tiles: the number of groups that fit beside each
    // other is counted again.
    if (fControl) fControl->RebuildGroups();
}

void TTileGroup::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasFormat(kTileMime)) event->acceptProposedAction();
}

bool TTileGroup::DropTile(const QString& name, const QPoint& point) {
    TTileItem* item = fControl->ItemByName(name);
    if (!item) return false;
    // The place of the first tile whose middle lies after the drop point.
    const QPoint at = fGrid->mapFrom(this, point);
    int index = static_cast<int>(fItems.size());
    for (std::size_t i = 0; i < fItems.size(); ++i) {
        const QRect r = fItems[i]->geometry();
        if (fItems[i]->isVisible() && at.y() < r.bottom() && at.x() < r.center().x()) {
            index = static_cast<int>(i);
            break;
        }
    }
    fControl->MoveItem(item, this, index);
    if (fControl->OnLayoutChanged) fControl->OnLayoutChanged();
    return true;
}

void TTileGroup::dropEvent(QDropEvent* event) {
    Guarded([&] {
        if (DropTile(QString::fromUtf8(event->mimeData()->data(kTileMime)), event->position().toPoint()))
            event->acceptProposedAction();
    });
}

// ---- control ---------------------------------------------------------------------------

TTileControl::TTileControl(QWidget* parent) : QWidget(parent) {
    setObjectName("dxTile");
    fStack = new QStackedLayout(this);

    fTilesScroll = new QScrollArea(this);
    fTilesScroll->setObjectName("TilesScroll");
    fTilesScroll->setFrameShape(QFrame::NoFrame);
    fTilesScroll->setWidgetResizable(true);
    fTilesScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    fTilesScroll->viewport()->setAutoFillBackground(false);
    // The tiles lie on the window's own colour, whatever a skin's style sheet paints under
    // other scroll areas.
    fTilesScroll->setStyleSheet("QScrollArea#TilesScroll, QWidget#qt_scrollarea_viewport, QWidget#TilesPage "
                                "{ background: transparent; }");
    fTilesPage = new QWidget(fTilesScroll);
    fTilesPage->setObjectName("TilesPage");
    fTilesPage->setAutoFillBackground(false);
    auto* outer = new QVBoxLayout(fTilesPage);
    auto* row = new QWidget(fTilesPage);
    fGroupsLayout = new QGridLayout(row);
    fGroupsLayout->setHorizontalSpacing(kGroupSpacing);
    fGroupsLayout->setVerticalSpacing(24);
    fGroupsLayout->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(row, 0, Qt::AlignHCenter | Qt::AlignTop);
    outer->addStretch(1);
    fTilesScroll->setWidget(fTilesPage);
    fStack->addWidget(fTilesScroll);

    fDetailPage = new QWidget(this);
    auto* detail = new QVBoxLayout(fDetailPage);
    auto* head = new QHBoxLayout;
    fBack = new QToolButton(fDetailPage);
    fBack->setObjectName("TileBack");
    fBack->setArrowType(Qt::LeftArrow);
    fBack->setAutoRaise(true);
    fTitle = new QLabel(fDetailPage);
    fTitle->setObjectName("TileTitle");
    QFont f = fTitle->font();
    f.setPointSizeF(f.pointSizeF() + 8);
    fTitle->setFont(f);
    fTitle->setStyleSheet("color: white;");
    head->addWidget(fBack);
    head->addWidget(fTitle, 1);
    detail->addLayout(head);
    fDetailHost = new QWidget(fDetailPage);
    auto* hostLayout = new QVBoxLayout(fDetailHost);
    hostLayout->setContentsMargins(0, 0, 0, 0);
    detail->addWidget(fDetailHost, 1);
    fStack->addWidget(fDetailPage);
    connect(fBack, &QToolButton::clicked, this, [this] { Guarded([this] { DeactivateDetail(); }); });
    SetIndents(fHorizontal, fVertical);
}

TTileGroup* TTileControl::AddGroup(const QString& name, const QString& caption) {
    auto* group = new TTileGroup(this, name);
    group->SetCaption(caption);
    fGroups.push_back(group);
    RebuildGroups();
    return group;
}

TTileItem* TTileControl::AddItem(TTileGroup* group, const QString& name, bool large) {
    auto* item = new TTileItem(name, large, group->fGrid);
    item->fGroup = group;
    item->fControl = this;
    group->fItems.push_back(item);
    group->Relayout();
    return item;
}

TTileItem* TTileControl::ItemByName(const QString& name) const {
    for (const auto* list : {&fGroups, &fHidden})
        for (TTileGroup* g : *list)
            for (TTileItem* i : g->fItems)
                if (i->objectName() == name) return i;
    return nullptr;
}

TTileGroup* TTileControl::GroupByName(const QString& name) const {
    for (const auto* list : {&fGroups, &fHidden})
        for (TTileGroup* g : *list)
            if (g->objectName() == name) return g;
    return nullptr;
}

void TTileControl::SetGroupShown(TTileGroup* group, bool shown) {
    auto take = [&](std::vector<TTileGroup*>& from) {
        const auto it = std::find(from.begin(), from.end(), group);
        if (it != from.end()) from.erase(it);
    };
    take(fGroups);
    take(fHidden);
    (shown ? fGroups : fHidden).push_back(group);
    group->setVisible(shown);
    RebuildGroups();
}

int TTileControl::GroupColumns() const {
    const int room = width() - 2 * fHorizontal - 24; // a scroll bar may take its place
    int columns = 0, used = 0;
    for (TTileGroup* g : fGroups) {
        const int w = g->sizeHint().width();
        if (columns > 0 && used + kGroupSpacing + w > room) break;
        used += (columns > 0 ? kGroupSpacing : 0) + w;
        ++columns;
    }
    return std::max(1, columns);
}

void TTileControl::RebuildGroups() {
    while (QLayoutItem* old = fGroupsLayout->takeAt(0))
        delete old;
    fGroupColumns = GroupColumns();
    int at = 0;
    for (TTileGroup* g : fGroups) {
        fGroupsLayout->addWidget(g, at / fGroupColumns, at % fGroupColumns, Qt::AlignTop | Qt::AlignLeft);
        ++at;
    }
}

void TTileControl::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    try {
        if (GroupColumns() != fGroupColumns) RebuildGroups();
    } catch (...) {
        HandleCurrentException();
    }
}

void TTileControl::FitTilesToTexts() {
    int height = kUnitHeight;
    for (TTileGroup* g : fGroups)
        for (TTileItem* i : g->fItems)
            if (i->Visible()) height = std::max(height, i->TextsHeight());
    for (const auto* list : {&fGroups, &fHidden})
        for (TTileGroup* g : *list)
            for (TTileItem* i : g->fItems)
                i->setFixedHeight(height);
}

void TTileControl::MoveGroup(TTileGroup* group, int index) {
    const auto it = std::find(fGroups.begin(), fGroups.end(), group);
    if (it == fGroups.end()) return;
    fGroups.erase(it);
    index = std::clamp(index, 0, static_cast<int>(fGroups.size()));
    fGroups.insert(fGroups.begin() + index, group);
    RebuildGroups();
}

void TTileControl::MoveItem(TTileItem* item, TTileGroup* group, int index) {
    TTileGroup* from = item->fGroup;
    auto& old = from->fItems;
    const auto it = std::find(old.begin(), old.end(), item);
    if (it == old.end()) return;
    const int oldIndex = static_cast<int>(it - old.begin());
    old.erase(it);
    if (from == group && oldIndex < index) --index;
    index = std::clamp(index, 0, static_cast<int>(group->fItems.size()));
    group->fItems.insert(group->fItems.begin() + index, item);
    item->fGroup = group;
    from->Relayout();
    if (group != from) group->Relayout();
}

void TTileControl::StoreToRegistry(const std::string& key) const {
    TRegistry reg;
    if (!reg.OpenKey(key, true)) throw ERegistryException("Cannot open " + key);
    std::vector<std::string> groups;
    for (const auto* list : {&fGroups, &fHidden}) {
        for (TTileGroup* g : *list) {
            groups.push_back(g->objectName().toStdString());
            std::vector<std::string> items;
            for (TTileItem* i : g->fItems)
                items.push_back(i->objectName().toStdString());
            reg.WriteMultiString("Group." + g->objectName().toStdString(), items);
        }
    }
    reg.WriteMultiString("Groups", groups);
}

void TTileControl::RestoreFromRegistry(const std::string& key) {
    TRegistry reg;
    if (!reg.OpenKeyReadOnly(key)) return;
    int place = 0;
    for (const std::string& name : reg.ReadMultiString("Groups")) {
        TTileGroup* g = GroupByName(QString::fromStdString(name));
        if (g && std::find(fGroups.begin(), fGroups.end(), g) != fGroups.end()) MoveGroup(g, place++);
    }
    for (const auto* list : {&fGroups, &fHidden}) {
        for (TTileGroup* g : std::vector<TTileGroup*>(*list)) {
            int index = 0;
            for (const std::string& name : reg.ReadMultiString("Group." + g->objectName().toStdString())) {
                TTileItem* item = ItemByName(QString::fromStdString(name));
                if (item) MoveItem(item, g, index++);
            }
        }
    }
}

void TTileControl::ItemClicked(TTileItem* item) {
    Guarded([&] {
        if (item->OnClick)
            item->OnClick(item);
        else if (item->OnActivateDetail)
            ActivateDetail(item);
    });
}

void TTileControl::ActivateDetail(TTileItem* item) {
    if (fActive) DeactivateDetail();
    fActive = item;
    if (item->OnActivateDetail) item->OnActivateDetail(item);
    // A tile whose handler made no page stays on the tiles.
    if (fActive != item || !item->DetailControl) {
        if (fActive == item) fActive = nullptr;
        return;
    }
    item->DetailControl->setParent(fDetailHost);
    fDetailHost->layout()->addWidget(item->DetailControl);
    item->DetailControl->show();
    fStack->setCurrentWidget(fDetailPage);
}

void TTileControl::DeactivateDetail() {
    TTileItem* item = fActive;
    if (!item) return;
    fActive = nullptr;
    if (item->DetailControl) {
        fDetailHost->layout()->removeWidget(item->DetailControl);
        item->DetailControl->hide();
    }
    fStack->setCurrentWidget(fTilesScroll);
    if (item->OnDeactivateDetail) item->OnDeactivateDetail(item);
}

void TTileControl::SetTitle(const QString& title) {
    fTitle->setText(title);
}

QString TTileControl::Title() const {
    return fTitle->text();
}

void TTileControl::SetIndents(int horizontal, int vertical) {
    fHorizontal = horizontal;
    fVertical = vertical;
    fTilesPage->layout()->setContentsMargins(horizontal, vertical, horizontal, 20);
    fDetailPage->layout()->setContentsMargins(horizontal, vertical, horizontal, 20);
}

} // namespace kv
