#include "app/windows/FormatBoxes.h"

#include <stdlib.h>

#include <QBoxLayout>
#include <QComboBox>
#include <QLabel>
#include <QStringList>
#include <vector>

#include "app/MainUnitAdd.h"
#include "app/QXStrings.h"
#include "app/Utils.h"
#include "engine/myfiles.h"
#include "engine/nbkGbls.h"

namespace kv {

namespace {

struct TFormatItems {
    std::vector<const char*> methods;
    bool zipx; // methods 1-4 carry " (.zipx)"
    std::vector<const char*> levels;
    int level; // chosen on a format change
};

const TFormatItems& ItemsOf(int format) {
    static const std::vector<const char*> kFive = {"Ultra (memory req.)", "Maximum", "Normal", "Fast",
                                                   "Super fast"};
    static const TFormatItems kItems[] = {
        {{"Deflate (.zip, compatible)", "LZMA", "BZ2", "PPMd", "Wavpack", "Store"}, true, kFive, 1},
        {{"Optimized", "LZMA", "LZMA2", "PPMd", "Store"}, false, kFive, 1},
        {{"LZX", "MsZIP type", "Store"}, false, {"Maximum", "Normal", "Fast", "Super fast"}, 0},
        {{"Maximum - Frozen6", "Normal - Frozen5", "Store"}, false, {"Default"}, 0},
        {{"GZIPTar", "BZIPTar", "XZTar", "Store"}, false, {"Default"}, 0}};
    return kItems[format >= tfZip && format <= tfTar ? format : tfZip];
}

} // namespace

TFormatBoxRow AddFormatBoxRow(QWidget* page, QBoxLayout* layout) {
    auto* boxes = new QHBoxLayout;
    const auto box = [&](const char* label, const char* name, QLabel*& l) {
        l = new QLabel(page);
        l->setObjectName(label);
        auto* b = new QComboBox(page);
        b->setObjectName(name);
        l->setBuddy(b);
        boxes->addWidget(l);
        boxes->addWidget(b, 1);
        return b;
    };
    TFormatBoxRow row;
    row.Format = box("cxLabel2", "FormatBox", row.FormatLabel);
    row.Method = box("cxLabel3", "MethodBox", row.MethodLabel);
    row.Level = box("cxLabel4", "CompressionBox", row.LevelLabel);
    layout->addLayout(boxes);
    return row;
}

void FillFormatBoxes(int format, QComboBox* method, QComboBox* level) {
    const TFormatItems& items = ItemsOf(format);
    method->clear();
    for (std::size_t i = 0; i < items.methods.size(); ++i) {
        QString text = LoadResString(items.methods[i]);
        if (items.zipx && i >= 1 && i <= 4) text += " (.zipx)";
        method->addItem(text);
    }
    level->clear();
    for (const char* l : items.levels)
        level->addItem(LoadResString(l));
    method->setCurrentIndex(0);
    level->setCurrentIndex(items.level);
}

bool LevelBoxEnabled(int format, int method) {
    if (format == tfLha || format == tfTar) return false;
    const TFormatItems& items = ItemsOf(format);
    return method < 0 || static_cast<std::size_t>(method) >= items.methods.size() ||
           std::string(items.methods[static_cast<std::size_t>(method)]) != "Store";
}

int AddFilesMethod(int format, int method) {
    if (format != tfZip) return method;
    static const int kZip[] = {0, kAddZipLZMA, kAddZipBz2, kAddZipPPMd, kAddZipWavPack, 1};
    return method >= 0 && method <= 5 ? kZip[method] : 0;
}

std::string TarCompressorExt(int method) {
    switch (method) {
    case 0: return ".gz";
    case 1: return ".bz2";
    case 2: return ".xz";
    default: return {};
    }
}

std::string MakeWorkFolder(const std::string& prefix) {
    const std::string& temp = App().tempw.empty() ? _GetTempPathStr() : App().tempw;
    if (temp.empty()) return {};
    std::string pattern = _AppendDirTail(temp) + prefix + "XXXXXX";
    if (!::mkdtemp(pattern.data())) return {};
    return pattern + "/";
}

} // namespace kv
