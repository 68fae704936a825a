// Extracting through the program's ExtractFiles (worker thread, handlers, progress window
// shown offscreen) beside the engine's component alone without handlers, in one process.
//
//   kvextractbench ARCHIVE WORKDIR [ROUNDS]
//
// Each round extracts ARCHIVE twice into fresh folders under WORKDIR: once with the reader the
// format table names (or the 7-Zip component for 7-Zip formats) and no handlers, once through
// TMainForm::ExtractFiles with the progress window shown. It prints both times, their ratio, and
// the longest gap between ticks of a 10 ms timer on the window's thread during ExtractFiles.
// bench/app/extract-bench.sh makes the corpus archives and runs it.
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
#include "app/Utils.h"
#include "bench/app/BenchWindow.h"
#include "engine/nbkUnBase.h"
#include "formats/nbkFormatTable.h"
#include "formats/other/SevenZip.h"

namespace {

namespace fs = std::filesystem;
using kv::bench::Clock;
using kv::bench::Seconds;

// The component alone.
double Bare(const std::string& archive, const std::string& out) {
    const auto start = Clock::now();
    const kv::TFormatRow* row = kv::FormatForArchive(archive);
    if (row && row->MakeReader) {
        auto r = row->MakeReader();
        r->SetArchiveFile(archive);
        r->SetExtractDir(out);
        r->SetFileSpec({"*.*"});
        r->Extract();
    } else {
        kv::TSevenZip sz;
        sz.SetFileName(archive);
        sz.ExtractBaseDir = out;
        sz.UseFolderNames = true;
        sz.OpenArchive(false);
        sz.Extract();
        sz.Close();
    }
    return Seconds(start);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: kvextractbench ARCHIVE WORKDIR [ROUNDS]\n");
        return 2;
    }
    const std::string archive = fs::absolute(argv[1]).string();
    const fs::path work = fs::absolute(argv[2]);
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    kv::bench::UseBenchSettings(work);
    QApplication app(argc, argv);
    kv::TMainForm form(QStringList{});
    kv::bench::ShowBenchWindow(form);

    std::vector<double> bare, ours;
    qint64 longest = 0;
    for (int round = 0; round < rounds; ++round) {
        const fs::path a = work / "bare", b = work / "ours";
        fs::remove_all(a);
        fs::remove_all(b);
        fs::create_directories(a);
        bare.push_back(Bare(archive, a.string()));
        fs::remove_all(a);

        kv::bench::TWindowWaitWatch watch(longest);
        const auto start = Clock::now();
        kv::App().error = 0;
        form.ShowProgress();
        form.ExtractFiles(archive, b.string(), {}, true, true, false, "/");
        form.HideProgress();
        ours.push_back(Seconds(start));
        watch.Stop();
        fs::remove_all(b);
        if (kv::App().error != 0) std::fprintf(stderr, "round %d: the extraction reported an error\n", round);
    }
    const double mb = kv::bench::Median(bare), mo = kv::bench::Median(ours);
    std::printf("%s bare=%.3fs extractfiles=%.3fs ratio=%.3f longest_ui_wait=%lldms (median of %d)\n",
                archive.c_str(), mb, mo, mo / mb, static_cast<long long>(longest), rounds);
    form.close();
    return 0;
}
