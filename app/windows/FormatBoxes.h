// The format, method and level boxes the batch and convert pages share: what each target
// format offers, which level is chosen when the format changes, when the level box is of use,
// and how the page's method index reaches AddFiles.
#pragma once

#include <functional>
#include <string>

#include "formats/nbkFormatView.h"

class QBoxLayout;
class QComboBox;
class QLabel;
class QWidget;

namespace kv {

// Target formats, the index of the format box.
enum TTargetFormat { tfZip = 0, tfSevenZip = 1, tfCab = 2, tfLha = 3, tfTar = 4 };
// The format row a target format writes (an index out of range gives ZIP's).
const TFormatView& TargetFormatRow(int format);

// The row of the format, method and level boxes with their labels (cxLabel2 to cxLabel4),
// added to Layout.
struct TFormatBoxRow {
    QLabel *FormatLabel = nullptr, *MethodLabel = nullptr, *LevelLabel = nullptr;
    QComboBox *Format = nullptr, *Method = nullptr, *Level = nullptr;
};
TFormatBoxRow AddFormatBoxRow(QWidget* page, QBoxLayout* layout);
// Refills Method and Level for Format: method index 0, the format's own level index.
void FillFormatBoxes(int format, QComboBox* method, QComboBox* level);
// The level box is of use for ZIP, 7-ZIP and CAB unless the method is "Store".
bool LevelBoxEnabled(int format, int method);
// The method index AddFiles takes for the page's Method of Format. ZIP: "Deflate" 0, the
// ZIPX methods LZMA, BZ2, PPMd and Wavpack their own indexes, "Store" 1; others as they are.
int AddFilesMethod(int format, int method);
// Whether a TAR method compresses the TAR afterwards (GZIPTar, BZIPTar, XZTar), and the
// extension of that second file (".gz", ".bz2", ".xz"; empty for "Store").
std::string TarCompressorExt(int method);

// A fresh private folder (mode 0700) under the program's temporary folder, named Prefix and
// six random characters, with a trailing '/'; empty when it cannot be made. Its owner deletes
// it with DeleteDir, which follows no link.
std::string MakeWorkFolder(const std::string& prefix);

// Where a page's new archive goes when something of its name exists already: the user is
// asked to replace it, to keep both (the new archive under the first free name "x(1).zip",
// "x(2).zip", ...) or to cancel. Answers the path to make (Wanted itself when nothing is in
// the way), empty when cancelled; Replace tells that the path is an existing archive.
std::string ChooseArchiveOutput(const std::string& wanted, bool& replace);
// Makes the archive at Output through Make. An existing archive is replaced only once the new
// one is whole: Make then writes into a work folder, and the finished file takes the old one's
// place; on failure the old archive stays as it was.
bool WriteArchiveOutput(const std::string& output, bool replace,
                        const std::function<bool(const std::string&)>& make);

} // namespace kv
