// The desktop's seams: Qt's message boxes and file dialogs, the screen the window is on; the
// rest as every process has it.
#pragma once

#include "app/AppSeams.h"

namespace kv {

class TDesktopSeams : public TProcessSeams {
public:
    int MessageBox(QWidget* parent, const QString& text, const QString& caption, TMsgDlgType type,
                   TMsgDlgButtons buttons) override;
    QString OpenFileName(QWidget* parent, const QString& title, const QString& dir, const QString& filter,
                         int& filterIndex) override;
    QString SaveFileName(QWidget* parent, const QString& title, const QString& dir, const QString& filter,
                         int& filterIndex) override;
    QSize ScreenSize() override;
};

} // namespace kv
