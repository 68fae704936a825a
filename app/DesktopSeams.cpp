/*
 * Shows the program's questions and file dialogs with Qt's widgets and translates between the two
 * sets of conventions. MessageBox maps button sets and message types to Qt's and the clicked
 * button back to an mr value. Both file dialogs go through RunFileDialog, which uses QtFilter to
 * convert the filter text and carries the chosen filter in and out as a 1-based index.
 */
#include "app/DesktopSeams.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QScreen>

namespace kv {

namespace {

// Qt's file dialog filter uses ";;" between entries and blanks between patterns, where the
// program's filters use "|" and ";".
QString QtFilter(const QString& filter, QStringList* entries) {
    // Captions and patterns alternate: "ZIP|*.zip;*.zipx|All|*" gives "ZIP (*.zip *.zipx);;All
    // (*)". The loop takes whole pairs, so a last caption without a pattern is dropped.
    const QStringList parts = filter.split('|');
    QStringList out;
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QString patterns = parts[i + 1];
        patterns.replace(';', ' ');
        out << parts[i] + " (" + patterns.trimmed() + ")";
    }
    *entries = out;
    return out.join(";;");
}

QString RunFileDialog(bool save, QWidget* parent, const QString& title, const QString& dir,
                      const QString& filter, int& filterIndex) {
    QStringList entries;
    const QString qtFilter = QtFilter(filter, &entries);
    // An index outside 1 to the number of entries leaves the text empty, so no filter is
    // preselected.
    QString selected =
        filterIndex >= 1 && filterIndex <= entries.size() ? entries[filterIndex - 1] : QString();
    const QString name = save ? QFileDialog::getSaveFileName(parent, title, dir, qtFilter, &selected)
                              : QFileDialog::getOpenFileName(parent, title, dir, qtFilter, &selected);
    // Qt reports the chosen filter as text, so its position is looked up in the same entries that
    // built the filter. Of two identical entries the first is found; with no match filterIndex
    // keeps the caller's value.
    const int index = static_cast<int>(entries.indexOf(selected));
    if (index >= 0) filterIndex = index + 1;
    return name;
}
} // namespace

int TDesktopSeams::MessageBox(QWidget* parent, const QString& text, const QString& caption, TMsgDlgType type,
                              TMsgDlgButtons buttons) {
    QMessageBox box(parent);
    box.setWindowTitle(caption);
    box.setText(text);
    switch (type) {
    case mtWarning: box.setIcon(QMessageBox::Warning); break;
    case mtError: box.setIcon(QMessageBox::Critical); break;
    case mtInformation: box.setIcon(QMessageBox::Information); break;
    case mtConfirmation: box.setIcon(QMessageBox::Question); break;
    }
    switch (buttons) {
    case mbOK: box.setStandardButtons(QMessageBox::Ok); break;
    case mbOKCancel: box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
    case mbYesNo: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
    case mbYesNoCancel:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        break;
    case mbYesNoCancelAll:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel |
                               QMessageBox::NoToAll | QMessageBox::YesToAll);
        break;
    }
    // Results without a case of their own, Cancel among them, come back as mrCancel.
    switch (box.exec()) {
    case QMessageBox::Ok: return mrOk;
    case QMessageBox::Yes: return mrYes;
    case QMessageBox::No: return mrNo;
    case QMessageBox::NoToAll: return mrNoToAll;
    case QMessageBox::YesToAll: return mrYesToAll;
    default: return mrCancel;
    }
}

QString TDesktopSeams::OpenFileName(QWidget* parent, const QString& title, const QString& dir,
                                    const QString& filter, int& filterIndex) {
    return RunFileDialog(false, parent, title, dir, filter, filterIndex);
}

QString TDesktopSeams::SaveFileName(QWidget* parent, const QString& title, const QString& dir,
                                    const QString& filter, int& filterIndex) {
    return RunFileDialog(true, parent, title, dir, filter, filterIndex);
}

QSize TDesktopSeams::ScreenSize() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen a fixed size stands in, so callers still get a usable one.
    return screen ? screen->size() : QSize(1920, 1080);
}

} // namespace kv
