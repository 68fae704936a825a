// The repair page: rebuilds a damaged ZIP or ZIPX archive into <name>_KVZFixed.zip (or .zipx)
// beside it through TZipFix, naming each entry it examines on its status line and ending with
// how many were sound.
//
// It is the Repair tile's detail page on the start screen, or is shown over the main window by
// the archive window's Repair tool tile with the open archive preset (SetFileName).
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>
#include <string>

#include "formats/nbkFormatUnits.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace kv {

class TMainFormBase;

// The name of the repaired archive: the extension replaced by "_KVZFixed.zipx" for a ".zipx"
// input (in any letter case), else by "_KVZFixed.zip".
std::string RepairedArchiveName(const std::string& input);
// A stored entry name as the status line shows it: UTF-8 when the bytes are UTF-8 that read
// differently in the ANSI code page, else the OEM code page's reading; "??filename??" for an
// empty name.
QString RepairStatusName(const std::string& stored);

class TRepairForm : public QWidget {
    Q_OBJECT
public:
    explicit TRepairForm(TMainFormBase& main, QWidget* parent = nullptr);
    ~TRepairForm() override;

    // Prepares the page; its openers call it before every show.
    void FormCreate();
    void BrowseButtClick();
    void StartButtClick();
    // Close and Help.
    void cxButton1Click();
    void cxButton2Click();
    void OnZipFileFound(const std::string& filename, bool fileInfoIsOK);

    // The archive preset by the archive window; empty on the start screen.
    std::string SetFileName;
    int OKCnt = 0, TotalCnt = 0;
    // The repair of the last Start.
    std::unique_ptr<TZipFix> zipfix;

    QLabel* LFileName = nullptr;
    QLineEdit* FileName = nullptr;
    QPushButton* BrowseButt = nullptr;
    QLabel* cxLabel1 = nullptr; // the status line
    QPushButton* StartButt = nullptr;
    QPushButton *cxButton1 = nullptr, *cxButton2 = nullptr;

private:
    // Back to where the page came from: hidden over the archive window, or the tiles again.
    void ClosePage();

    TMainFormBase& fMain;
};

// The page, made on first use with the main window as owner and kept.
inline QPointer<TRepairForm> RepairForm;

} // namespace kv
