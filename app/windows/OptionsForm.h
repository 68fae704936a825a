// The options page: skin, language and touch mode; the file associations; preview and
// transparent-update limits, elevation and shadow copies; the file manager's menu; the outside
// RAR packer. It edits the shared state; the skin and the language restart the program, and
// everything else reaches the registry when the options are next saved.
#pragma once

#include <QWidget>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTreeWidget;

namespace kv {

class TMainFormBase;

// The association groups the page offers, in order: each group's extensions with their dots.
int AssociationGroupCount();
const char* AssociationGroupExtensions(int group); // group counts from 1; space separated

// Whether Path can be the RAR packer: an executable regular file.
bool IsRarPacker(const std::string& path);
// Whether Text can be a RAR switch: one argument starting with "-", no blanks.
bool IsRarSwitch(const std::string& text);

class TOptionsForm : public QWidget {
    Q_OBJECT
public:
    TOptionsForm(TMainFormBase& main, QWidget* parent = nullptr);

    // Fills every control from the shared state.
    void FormCreate();
    // Rebuilds the two trees of the file manager's menu from qxshellext.
    void updateqxshellext();

    // Handlers.
    void cxComboBox1Change();
    void cxComboBox2Change();
    void cxButton1Click(); // Deselect All
    void cxButton2Click(); // Select All
    void cxButton3Click(); // Associate Now
    void ComboBox15Change();
    void ComboBox22Change();
    void Button17Click(); // Add >
    void Button20Click(); // Add to Submenu >
    void Button21Click(); // < Remove
    void SpeedButton5Click();
    void TntEdit1Change();
    void RarSwitchChange(int slot);
    void cxButton6Click(); // back

    QPushButton *cxButton6 = nullptr, *cxButton4 = nullptr;
    QLabel* cxLabel4 = nullptr;
    QTabWidget* cxPageControl1 = nullptr;
    // Interface
    QLabel *cxLabel1 = nullptr, *cxLabel2 = nullptr;
    QComboBox *cxComboBox1 = nullptr, *cxComboBox2 = nullptr;
    QCheckBox* cxCheckBox1 = nullptr;
    // File formats
    QLabel* cxLabel3 = nullptr;
    QListWidget* cxCheckListBox1 = nullptr;
    QPushButton *cxButton1 = nullptr, *cxButton2 = nullptr, *cxButton3 = nullptr;
    QCheckBox* cxCheckBox2 = nullptr;
    // General
    QLabel *label40 = nullptr, *label41 = nullptr, *label43 = nullptr, *label42 = nullptr, *label28 = nullptr,
           *label44 = nullptr, *label45 = nullptr, *label46 = nullptr;
    QCheckBox* checkbox67 = nullptr;
    QSpinBox *SpinEdit2 = nullptr, *SpinEdit3 = nullptr, *SpinEdit4 = nullptr;
    QComboBox *ComboBox15 = nullptr, *ComboBox22 = nullptr;
    QCheckBox *CheckBox84 = nullptr, *CheckBox85 = nullptr;
    QLineEdit* Edit14 = nullptr;
    // Shell extensions
    QCheckBox* ShellExtensions = nullptr;
    QTreeWidget *TreeView3 = nullptr, *TreeView4 = nullptr;
    QPushButton *Button17 = nullptr, *Button20 = nullptr, *Button21 = nullptr;
    // RAR archiver
    QLabel* label47 = nullptr;
    QLineEdit* TntEdit1 = nullptr;
    QPushButton* SpeedButton5 = nullptr;
    QLabel* RarLabels[5] = {};
    QLineEdit* RarEdits[5] = {}; // Edit28, Edit30 .. Edit33

private:
    void MoveRows(bool active, bool submenu);
    // The shadow-copy controls back into mvssmode.
    void StoreShadowCopy();
    TMainFormBase& fMain;
    bool canchange = false;
};

} // namespace kv
