/*
 * Places a page over a host widget and styles the parts that pages share. ShowClientAligned
 * reparents the page, attaches a follower that repeats the host's later resizes, then sizes, shows
 * and raises it; the other functions only set colours, fonts and buttons. The follower belongs to
 * the page, so it goes when the page does.
 */
#include "app/windows/PageHost.h"

#include <QApplication>
#include <QBoxLayout>
#include <QColor>
#include <QEvent>
#include <QHBoxLayout>
#include <QObject>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QVariant>
#include <QWidget>

#include "app/SkinUnit.h"
#include "app/Utils.h"

namespace kv {

namespace {

// Keeps a page the size of its host's client area.
class TClientAlign : public QObject {
public:
    TClientAlign(QWidget* page, QWidget* host) : QObject(page), fPage(page) {
        setObjectName("ClientAlign");
        // ShowClientAligned compares this property with the host to find an existing follower, so
        // it is stored as a plain QObject pointer.
        setProperty("host", QVariant::fromValue(static_cast<QObject*>(host)));
        host->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The parent test silences the follower of a former host: after a move from A to B,
        // resizes of A no longer touch the page.
        if (event->type() == QEvent::Resize && fPage && fPage->parent() == watched)
            fPage->setGeometry(static_cast<QWidget*>(watched)->rect());
        return false;
    }

private:
    QPointer<QWidget> fPage;
};

} // namespace

void ShowClientAligned(QWidget* page, QWidget* host) {
    // setParent hides the page, which is why show comes later.
    if (page->parentWidget() != host) page->setParent(host);
    // One follower per host: a page that moved between hosts keeps the first one's.
    bool follows = false;
    for (QObject* o : page->children())
        if (o->objectName() == "ClientAlign" &&
            static_cast<QObject*>(host) == o->property("host").value<QObject*>())
            follows = true;
    if (!follows) new TClientAlign(page, host);
    // The follower reacts only to later resizes, so the current size is applied here.
    page->setGeometry(host->rect());
    page->show();
    page->raise();
}

void UseDesktopPalette(QWidget* widget) {
    QPalette pal = QApplication::palette();
    for (int g = 0; g < QPalette::NColorGroups; ++g)
        for (int r = 0; r < QPalette::NColorRoles; ++r) {
            const auto group = static_cast<QPalette::ColorGroup>(g);
            const auto role = static_cast<QPalette::ColorRole>(r);
            pal.setColor(group, role, pal.color(group, role)); // set, so nothing is inherited
        }
    widget->setPalette(pal);
    widget->setAutoFillBackground(true);
}

void StyleMainButton(QPushButton* button) {
    QFont f = button->font();
    f.setPointSize(11);
    f.setBold(true);
    button->setFont(f);
    // The skin's start-button colours, framed by the button painter.
    UseMyPainter(button);
}

TPageButtons AddPageButtons(QWidget* page, QBoxLayout* layout, const char* helpName, const char* closeName,
                            const char* mainName) {
    auto make = [page](const char* name) {
        auto* b = new QPushButton(page);
        b->setObjectName(name);
        return b;
    };
    auto* row = new QHBoxLayout;
    // Braces evaluate in written order, so the buttons are created, and by default tabbed, as
    // Help, Close, Main.
    TPageButtons buttons{make(helpName), make(closeName), make(mainName)};
    row->addWidget(buttons.Help);
    row->addStretch(1);
    row->addWidget(buttons.Close);
    buttons.Main->setMinimumSize(140, 40);
    row->addWidget(buttons.Main);
    layout->addLayout(row);
    return buttons;
}

} // namespace kv
