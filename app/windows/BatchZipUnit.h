// The batch archive page: one archive per listed item. Each file becomes an archive of its
// own; a folder gives one archive per file below it, one for the whole folder, or one per
// folder and subfolder, by the two check boxes. The archives are named after their items and
// written beside them or into one chosen folder, each through TMainForm::AddFiles under one
// progress window.
//
// It is the Batch Archive tile's detail page, and the page "-batchzip" shows with the items of
// the selection list; files dropped on the main window join its list.
#pragma once

#include <QPointer>
#include <string>
#include <vector>

#include "app/windows/ListPageBase.h"

class QCheckBox;
class QPushButton;

namespace kv {

// The archive base name of a file: its last "." becomes "_" (a.txt -> a_txt, a.b.c ->
// a.b_c); a name without a dot stays as it is.
std::string changeoldext(const std::string& name);

// The items a folder (ending in '/') stands for: with Group (one archive per folder) the
// folder itself, and with Separate too each subfolder; without Group every file at any depth.
std::vector<std::string> ExpandBatchFolder(const std::string& folder, bool group, bool separate);

class TBatchZipForm : public TFormatListPage {
    Q_OBJECT
public:
    explicit TBatchZipForm(TMainFormBase& main, QWidget* parent = nullptr);
    ~TBatchZipForm() override;

    // Prepares the page: an empty list, the remembered format, method and level.
    void FormCreate();
    // Start: checks and expands the items, then writes one archive per item.
    void cxButton1Click();
    // Group ticked or cleared: Separate is of use only with Group.
    void CheckBox1PropertiesChange();

    QCheckBox *CheckBox1 = nullptr, *CheckBox2 = nullptr;
    QPushButton* cxButton1 = nullptr;

private:
    // Writes the archive of one item; false when it failed (already shown).
    bool MakeArchive(const std::string& item, const std::string& outdir, int format, int method, int level);
};

// The page, made on first use with the main window as owner and kept.
inline QPointer<TBatchZipForm> BatchZipForm;

} // namespace kv
