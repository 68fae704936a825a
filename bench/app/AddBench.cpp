// Adding through the program's AddFiles (worker thread, handlers, progress window shown
// offscreen) beside the writer alone without handlers, in one process.
//
//   kvaddbench FOLDER WORKDIR [ROUNDS] [zip|7z]
//
// Each round adds FOLDER (recursively, paths relative to FOLDER's parent) to a new ZIP and to a
// new 7z under WORKDIR twice: once with TZip or TSevenZip alone, set up as AddFiles sets them
// up, and once through TMainForm::AddFiles with the progress window shown. The file walk is
// timed on both sides. It prints both times, their ratio, the archive sizes and the longest gap
// between ticks of a 10 ms timer on the window's thread during AddFiles.
// bench/app/add-bench.sh runs it on the corpus.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/MainUnit.h"
#include "app/MainUnitAdd.h"
#include "app/Utils.h"
#include "bench/app/BenchWindow.h"
#include "formats/other/SevenZip.h"
#include "formats/zip/nbkZip.h"

namespace {

namespace fs = std::filesystem;
using kv::bench::Clock;
using kv::bench::Seconds;

// The writer alone: TZip at the normal level, or TSevenZip (optimized, level 5, solid).
double Bare(const std::string& folder, const std::string& archive) {
    const auto start = Clock::now();
    std::vector<std::string> files;
    kv::SelectDir(files, folder + "/", true, true);
    const std::string root = fs::path(folder).parent_path().string() + "/";
    if (archive.ends_with(".zip")) {
        kv::TZip w;
        w.SetArchiveFile(archive);
        w.Switch = kv::swAdd;
        w.ForceUnicode = true;
        w.SetCompressMethod(kv::cmDeflate);
        w.DeflateType = kv::dtDeflateN;
        for (kv::TnbkFileAttribute a : {kv::fsZeroAttr, kv::fsReadOnly, kv::fsHidden, kv::fsSysFile,
                                        kv::fsArchive, kv::fsCompressed, kv::fsEncrypted})
            w.SetAttribute(a, true);
        w.WriteDirectly = true;
        w.ScanDiskForFiles = false;
        w.RecurseDirs = false;
        w.StoreEmptySubDirs = true;
        w.StoredDirNames = kv::sdExplorer_UserDefineDefaultDir;
        w.DefaultDir = root;
        kv::TStringList list(files.begin(), files.end());
        w.SetFileSpec(list);
        w.Compress();
    } else {
        kv::TSevenZip sz;
        sz.SetFileName(archive);
        sz.FileSpec = files;
        sz.RelativeBaseDir = root;
        sz.SetSolid(true);
        sz.Optimized = true;
        sz.LZMA2 = sz.PPMD = false;
        sz.CompressionLevel = 5;
        sz.Compress();
        sz.Close();
    }
    return Seconds(start);
}

double SizeMb(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? -1.0 : static_cast<double>(n) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: kvaddbench FOLDER WORKDIR [ROUNDS] [zip|7z]\n");
        return 2;
    }
    const std::string folder = fs::absolute(argv[1]).lexically_normal().string();
    const fs::path work = fs::absolute(argv[2]);
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    // One format only when named (both by default).
    const std::string only = argc > 4 ? std::string(".") + argv[4] : std::string();
    kv::bench::UseBenchSettings(work);
    QApplication app(argc, argv);
    kv::TMainForm form(QStringList{});
    kv::bench::ShowBenchWindow(form);
    const std::string root = fs::path(folder).parent_path().string() + "/";

    for (const char* ext : {".zip", ".7z"}) {
        if (!only.empty() && only != ext) continue;
        std::vector<double> bare, ours;
        double bareMb = 0, oursMb = 0;
        qint64 longest = 0;
        for (int round = 0; round < rounds; ++round) {
            const fs::path a = work / (std::string("bare") + ext), b = work / (std::string("ours") + ext);
            fs::remove(a);
            fs::remove(b);
            bare.push_back(Bare(folder, a.string()));
            bareMb = SizeMb(a);
            fs::remove(a);

            kv::bench::TWindowWaitWatch watch(longest);
            const auto start = Clock::now();
            kv::App().canceled = false;
            form.ShowProgress();
            const bool ok =
                form.AddFiles(b.string(), {folder}, 0, 2, 0, 0, root, true, false, 1, {}, true, true, -1, {});
            form.HideProgress();
            ours.push_back(Seconds(start));
            watch.Stop();
            oursMb = SizeMb(b);
            fs::remove(b);
            if (!ok) std::fprintf(stderr, "round %d %s: AddFiles failed\n", round, ext);
        }
        const double mb = kv::bench::Median(bare), mo = kv::bench::Median(ours);
        std::printf("%s %s bare=%.3fs (%.2f MB) addfiles=%.3fs (%.2f MB) ratio=%.3f longest_ui_wait=%lldms "
                    "(median of %d)\n",
                    folder.c_str(), ext, mb, bareMb, mo, oursMb, mo / mb, static_cast<long long>(longest),
                    rounds);
    }
    form.close();
    return 0;
}
