// The start screen's tile view: groups of tiles side by side, each tile a clickable square (or
// a double-width one) with a glyph, a title and a second line. A tile either runs an action
// on click or opens its detail page, which then fills the control with a title and a way
// back. Tiles can be dragged to another place, in their group or another; the order is kept
// in the registry by StoreToRegistry / RestoreFromRegistry.
#pragma once

#include <QFrame>
#include <QIcon>
#include <QPointer>
#include <functional>
#include <vector>

class QLabel;
class QScrollArea;
class QGridLayout;
class QHBoxLayout;
class QStackedLayout;
class QToolButton;

namespace kv {

class TTileControl;
class TTileGroup;

class TTileItem : public QFrame {
    Q_OBJECT
public:
    TTileItem(const QString& name, bool large, QWidget* parent = nullptr);

    QString Text1, Text2, Text3;
    QIcon Glyph;
    QColor Color{0x2b, 0x78, 0xc5};
    QFont TitleFont;
    bool Large;
    // The detail page's tab (a caption strip on the page) is shown.
    bool ShowTabHeader = false;
    // The page shown while the tile's detail is active (owned by whoever made it).
    QPointer<QWidget> DetailControl;

    std::function<void(TTileItem*)> OnClick;
    std::function<void(TTileItem*)> OnActivateDetail;
    std::function<void(TTileItem*)> OnDeactivateDetail;

    TTileGroup* Group() const { return fGroup; }
    // Whether the tile takes a place in its group (a hidden tile keeps its place in the order).
    bool Visible() const { return fVisible; }
    void SetVisible(bool visible);
    // Clicks the tile as the user would.
    void Click();
    // Whether the texts fit the tile as it paints them: the title, the second text below it,
    // no word wider than the tile.
    bool TextsFit() const;
    // The height the texts take at the tile's width, from the tile's top to the foot of its
    // last line and the margin below it.
    int TextsHeight() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    friend class TTileGroup;
    friend class TTileControl;
    // Where the texts go: the title's box and the second text below it.
    struct TTextPlaces {
        QRect title, rest;
        int restHeight;  // the height the second text takes wrapped
        int titleHeight; // the height the title takes wrapped
    };
    TTextPlaces TextPlaces() const;
    QFont ShownTitleFont() const;
    QFont SecondFont() const;
    QString Rest() const;
    TTileGroup* fGroup = nullptr;
    TTileControl* fControl = nullptr;
    QPoint fPressPos;
    bool fPressed = false;
    bool fVisible = true;
};

class TTileGroup : public QWidget {
    Q_OBJECT
public:
    TTileGroup(TTileControl* control, const QString& name);

    void SetCaption(const QString& caption);
    QString Caption() const;
    const std::vector<TTileItem*>& Items() const { return fItems; }
    void Relayout();
    // Moves the tile named Name to the place of the drop point At (in the group's
    // coordinates); answers whether the name was a tile.
    bool DropTile(const QString& name, const QPoint& at);
    // Tile units per row: a regular tile takes one, a large tile two.
    int RowUnits = 4;

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    friend class TTileControl;
    TTileControl* fControl;
    QLabel* fCaption;
    QWidget* fGrid;
    QGridLayout* fGridLayout;
    std::vector<TTileItem*> fItems;
};

class TTileControl : public QWidget {
    Q_OBJECT
public:
    explicit TTileControl(QWidget* parent = nullptr);

    TTileGroup* AddGroup(const QString& name, const QString& caption);
    TTileItem* AddItem(TTileGroup* group, const QString& name, bool large);
    const std::vector<TTileGroup*>& Groups() const { return fGroups; }
    TTileItem* ItemByName(const QString& name) const;
    TTileGroup* GroupByName(const QString& name) const;
    // Shown groups take part in the layout; a hidden group keeps tiles that are not on the
    // screen.
    void SetGroupShown(TTileGroup* group, bool shown);

    // Every tile takes the height the tallest texts of a tile on the screen need (at least
    // the regular height), so the tiles stay one grid and no text is cut. Called after the
    // texts or fonts of tiles change.
    void FitTilesToTexts();

    void MoveGroup(TTileGroup* group, int index);
    void MoveItem(TTileItem* item, TTileGroup* group, int index);

    // The layout as registry values under Key (a path in the user's hive): "Groups" lists the
    // group names in order, each group's value its tile names in order.
    void StoreToRegistry(const std::string& key) const;
    // Applies a stored layout; names it does not know are skipped, tiles it does not mention
    // keep their place after the ones it does.
    void RestoreFromRegistry(const std::string& key);

    // The detail page of Item fills the control; Deactivate goes back to the tiles.
    void ActivateDetail(TTileItem* item);
    void DeactivateDetail();
    TTileItem* ActiveDetail() const { return fActive; }

    void SetTitle(const QString& title);
    QString Title() const;
    void SetIndents(int horizontal, int vertical);
    int VerticalIndent() const { return fVertical; }

    // Called after a tile was moved by the user.
    std::function<void()> OnLayoutChanged;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    friend class TTileItem;
    friend class TTileGroup;
    void ItemClicked(TTileItem* item);
    void RebuildGroups();
    // Groups per line for the width the tiles have.
    int GroupColumns() const;

    std::vector<TTileGroup*> fGroups;
    std::vector<TTileGroup*> fHidden;
    QStackedLayout* fStack;
    QWidget* fTilesPage;
    QScrollArea* fTilesScroll;  // what does not fit the height scrolls
    QGridLayout* fGroupsLayout; // the groups side by side, wrapped to the width there is
    int fGroupColumns = 0;      // groups per line in the last layout
    QWidget* fDetailPage;
    QLabel* fTitle;
    QToolButton* fBack;
    QWidget* fDetailHost;
    TTileItem* fActive = nullptr;
    int fHorizontal = 40, fVertical = 81;
};

} // namespace kv
