// The convert page: archives of any readable format turned into archives of one chosen format
// (ZIP, 7-ZIP, CAB, LHA or TAR, the TAR optionally compressed). Each archive is extracted whole
// into a fresh private folder through TMainForm::ExtractFiles and that folder's content packed
// through TMainForm::AddFiles into an archive named after the source with the new extension,
// beside it or in one chosen folder. A compressed TAR is unpacked to its TAR first. The new
// archive never takes the place of its source: converting a.zip to ZIP writes a(1).zip.
//
// It is the Convert tile's detail page, the page "-convert" shows with the items of the
// selection list, and the archive window's Convert tile shows it over the main window with the
// open archive listed (Setfilename).
#pragma once

#include <QPointer>
#include <string>

#include "app/windows/ListPageBase.h"

class QPushButton;

namespace kv {

// Whether a file of this name is taken from a listed folder.
bool IsConvertArchive(const std::string& name);
// Output: Name with its extension changed to Ext, or, when that names Source itself, the
// first of "<stem>(1)<ext>", "<stem>(2)<ext>", ... that does not exist.
std::string ConvertedName(const std::string& folder, const std::string& name, const std::string& ext,
                          const std::string& source);

class TConvertForm : public TFormatListPage {
    Q_OBJECT
public:
    explicit TConvertForm(TMainFormBase& main, QWidget* parent = nullptr);
    ~TConvertForm() override;

    // Prepares the page before every show: an empty list (Setfilename listed when set), the
    // remembered format, method and level.
    void FormCreate();
    // Run: converts every listed archive.
    void cxButton1Click();
    // Close and Help (shown when the page came from the archive window).
    void cxButton6Click();
    void cxButton7Click();

    // The archive listed when the page is prepared; empty from the tile.
    std::string Setfilename;
    QPushButton *cxButton1 = nullptr, *cxButton6 = nullptr, *cxButton7 = nullptr;

private:
    // Converts one archive into Outdir.
    void ConvertOne(const std::string& archive, const std::string& outdir, int format, int method, int level);
    void ClosePage();
};

// The page, made on first use with the main window as owner and kept.
inline QPointer<TConvertForm> ConvertForm;

} // namespace kv
