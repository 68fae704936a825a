// The self-extractor's small window: the caption, the destination (with a folder chooser),
// the file list unless the record hides it, the conflict choice unless the record hides it,
// and Extract and Cancel. Extract runs the extraction in place and answers the run's result.
#pragma once

#include <QDialog>
#include <QString>

#include <string>
#include <vector>

#include "app/sfx/SfxExtractor.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace kv {

class TSfxDialog : public QDialog {
public:
    TSfxDialog(const std::string& file, const TSfxPayload& payload, const std::string& destination,
               const std::vector<std::string>& names, QWidget* parent = nullptr);

    // Extracts with the dialog's choices: 0 done, 1 cancelled, else a TSfxError (already shown).
    int RunExtraction();
    // The result of the last run (1 until one ran).
    int Result() const { return fResult; }
    // The folder the files went to.
    std::string Destination() const;

    QLineEdit* DestinationEdit() const { return fDestination; }
    QComboBox* ConflictBox() const { return fConflict; }
    QListWidget* FileList() const { return fList; }
    QPushButton* ExtractButton() const { return fExtract; }

private:
    std::string fFile;
    TSfxPayload fPayload;
    QLineEdit* fDestination = nullptr;
    QComboBox* fConflict = nullptr;
    QListWidget* fList = nullptr;
    QLabel* fStatus = nullptr;
    QPushButton* fExtract = nullptr;
    bool fCancel = false;
    int fResult = 1;
};

} // namespace kv
