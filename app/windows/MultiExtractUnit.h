// The multi-extract page: many archives extracted in one run. The user lists archives and
// folders (a folder stands for every archive below it), chooses where each archive goes (a
// subfolder named after it, its own folder, or one typed folder for all) and three options,
// and presses Start; each archive goes through TMainForm::ExtractFiles under one progress
// window, whose Cancel skips the archives not started yet.
//
// It is the Multi-Extract tile's detail page; files dropped on the main window join its list.
#pragma once

#include <QPointer>
#include <string>

#include "app/windows/ListPageBase.h"

class QCheckBox;
class QPushButton;

namespace kv {

// Whether a file of this name is taken from a listed folder: the archive extensions the page
// knows, and those of the 7-Zip library.
bool IsMultiExtractArchive(const std::string& name);

class TMultiExtractForm : public TListPage {
    Q_OBJECT
public:
    explicit TMultiExtractForm(TMainFormBase& main, QWidget* parent = nullptr);
    ~TMultiExtractForm() override;

    // Prepares the page on every activation of the tile: an empty list, the remembered
    // options, the destination "Extract to a subfolder named after the archive".
    void FormCreate();
    // Start: expands the folders, then extracts every archive.
    void cxButton1Click();

    QCheckBox *cxCheckBox1 = nullptr, *cxCheckBox2 = nullptr, *cxCheckBox3 = nullptr;
    QPushButton* cxButton1 = nullptr;

private:
    bool Refuse(const char* message);
};

// The page, made on first use with the main window as owner and kept.
inline QPointer<TMultiExtractForm> MultiExtractForm;

} // namespace kv
