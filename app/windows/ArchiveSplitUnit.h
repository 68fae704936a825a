// The split page: cuts an existing ZIP or ZIPX archive into a set of volumes of a chosen size
// through the engine's splitter. The page chooses source, target, size and naming mode and
// checks them; the volumes and their names are the splitter's.
//
// It is the Split tile's detail page on the start screen, or is shown over the main window by
// the archive window's Span tool tile with the open archive preset (SetFileName).
#pragma once

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/nbkFormatUnits.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kv {

class TMainFormBase;

// Bytes of a volume for the size list's item Index (0..6); -1 for any other index.
std::int64_t SplitPresetSize(int index);

// Bytes of a typed size in kB: digits only, at least one, and small enough that the bytes fit
// in 64 bits. -1 for any other text.
std::int64_t SplitTypedSize(const QString& text);

// The splitter's naming mode for the page's mode item: both compatible items name the volumes
// of NAME.zip NAME.z01, NAME.z02, ..., NAME.zip, the names other archivers look for; the third
// numbers them NAME001.zip, NAME002.zip, ...
std::uint8_t SplitSpanMode(int item);

// The set's name as typed on the page: a name without extension gets ".zip".
std::string SplitTargetName(const std::string& typed);

class TSplitArchiveForm : public QWidget {
    Q_OBJECT
public:
    explicit TSplitArchiveForm(TMainFormBase& main, QWidget* parent = nullptr);
    ~TSplitArchiveForm() override;

    // Prepares the page; its openers call it before every show.
    void FormCreate();
    // "..." beside the source and beside the target.
    void Button1Click();
    void Button2Click();
    // Start: the checks in order, then the split.
    void OKButtClick();
    // Close and Help.
    void cxButton1Click();
    void cxButton2Click();
    void ArchiveSplitter1Progress(std::uint8_t byFile, std::uint8_t byArchive);

    // The archive preset by the archive window; empty on the start screen.
    std::string SetFileName;

    QLabel *Label1 = nullptr, *Label2 = nullptr, *Label4 = nullptr;
    QLineEdit *FromArc = nullptr, *ToArc = nullptr;
    QPushButton *Button1 = nullptr, *Button2 = nullptr;
    QGroupBox *GroupBox1 = nullptr, *ElGroupBox1 = nullptr;
    QComboBox* SpanningMode = nullptr; // volume size: an item or typed kB
    QComboBox* ComboBox4 = nullptr;    // naming mode item 0..2 (SplitSpanMode)
    QPushButton* OKButt = nullptr;
    QPushButton *cxButton1 = nullptr, *cxButton2 = nullptr;
    TArchiveSplitter ArchiveSplitter1;

private:
    // The error box every refusal of the page shows.
    void Refuse(const QString& text);
    void BindProgress();
    // The completion message naming the volumes written.
    void ShowVolumes(const std::vector<std::string>& volumes);

    TMainFormBase& fMain;
};

// The page, made on first use with the main window as owner and kept.
inline QPointer<TSplitArchiveForm> SplitArchiveForm;

} // namespace kv
