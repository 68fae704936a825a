// The association window of the first activation, and the check that shows it.
#pragma once

#include <QDialog>

#include "app/AssociateUnit.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace kv {

// Runs the check and, on a mismatch, asks (when askassociate is 1) and starts the program with
// "-associate" and the flags (when assoc is 1).
void CheckAssociations(QWidget* owner);

// The association window; created at start and kept hidden until the association check
// needs it.
class TAssociateForm : public QDialog {
    Q_OBJECT
public:
    explicit TAssociateForm(QWidget* parent = nullptr);

    QLabel* AssociateInfo;
    QCheckBox* CNeverDisplay;
    QPushButton* YesButt;
    QPushButton* NoButt;
    QPushButton* HelpButt;
    QCheckBox* CheckBox1;

    void YesButtClick();
    void NoButtClick();
    void HelpButtClick();
    // Esc answers as No.
    void reject() override;
};

} // namespace kv
