// The base of the operation pages (add, extract, password, ...): a page is a frame made once,
// kept for reuse and shown over the client area of a host window instead of being a dialog
// window of its own.
//
// Modal use, the caller's side:
//     if (!ExtractForm) ExtractForm = new TExtractForm(main);   // hosted on first use
//     ExtractForm->FOrmCreate();                               // the page's preparation
//     ExtractForm->ShowPage();                                 // Result := -1, shown, raised
//     if (ExtractForm->WaitResult() == 1) { ... }              // act only on 1
// The page's side: the confirming button validates, stores its outputs and calls Confirm();
// the back button calls Back(). Both hide the page, set myhelpfile to "main.html" and emit
// finished(Result), which ends the caller's wait.
#pragma once

#include <QFrame>
#include <QPointer>

class QAbstractButton;
class QLabel;
class QPushButton;

namespace kv {

class TOperationPage : public QFrame {
    Q_OBJECT
public:
    // Host: the window whose client area the page covers (for a main window, its central
    // widget); the page follows the host's size.
    explicit TOperationPage(QWidget* host);
    ~TOperationPage() override;

    // -1 while the caller waits, 1 when the user confirmed, 0 when the user went back or
    // cancelled.
    int Result = -1;

    // Result := -1; the page covers its host, shows and comes to the front.
    void ShowPage();
    // Waits in a local event loop (windows keep painting and answering) until the page
    // finishes or is destroyed; answers Result (0 when the page went away).
    int WaitResult();

    // The page's side of the convention.
    void Confirm();
    void Back();
    // The help button: show_help with myhelpfile.
    void HelpClick();

    // The heading label's style: 15-point.
    static void StyleHeading(QLabel* label);
    // The main button's style: 11-point bold, the skin's start-button colours lvcolor[16]
    // (background) and lvcolor[17] (text) where the skin sets them.
    static void StyleMainButton(QPushButton* button);
    // The glyph "SKINS/<curicons>/<IconName>" beside the program, when the file exists;
    // answers whether it was loaded. With ClearText the button's text goes when it was.
    static bool LoadGlyph(QAbstractButton* button, const char* iconName, bool clearText = false);

signals:
    void finished(int result);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Finish(int result);
    void FitHost();
    QPointer<QWidget> fHost;
};

} // namespace kv
