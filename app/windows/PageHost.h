// What the operation pages share while the page base is small: showing a page over a host
// window's whole client area, and the look of a page's main button.
#pragma once

class QBoxLayout;
class QPushButton;
class QWidget;

namespace kv {

// Parents Page into Host, makes it fill Host's client area (also when Host is resized later),
// shows it and brings it to the front.
void ShowClientAligned(QWidget* page, QWidget* host);

// Gives Widget the desktop's colours, set role by role so that nothing is inherited from the
// start screen, with its background filled.
void UseDesktopPalette(QWidget* widget);

// A page's main button: 11-point bold, in the skin's start-button colours when it has them.
void StyleMainButton(QPushButton* button);

// The bottom row of a tool page, added to Layout: Help at the left, then Close and the main
// button at the right, with the object names given.
struct TPageButtons {
    QPushButton* Help;
    QPushButton* Close;
    QPushButton* Main;
};
TPageButtons AddPageButtons(QWidget* page, QBoxLayout* layout, const char* helpName, const char* closeName,
                            const char* mainName);

} // namespace kv
