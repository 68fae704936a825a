// Scrolling through the archive window's rows with the preview pane on, beside the same
// scrolling with the pane off, in one process.
//
//   kvpreviewbench ARCHIVE WORKDIR [STEP_MS] [PAUSE_EVERY]
//
// The focus moves down one row every STEP_MS milliseconds (default 20) through every row of
// ARCHIVE's root; every PAUSE_EVERY rows (default 50) it rests 700 ms, so the preview timer
// fires and the focused entry is extracted and shown. A 10 ms timer on the window's thread
// records the longest gap between its ticks: the longest time the window did not answer.
// The run is made once with the preview off and once with it on (smart mode, no size limit).
// bench/app/preview-bench.sh makes the archive of 1,000 entries and runs it.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QItemSelectionModel>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/AppSeams.h"
#include "app/DesktopSeams.h"
#include "app/MainUnit.h"
#include "app/Utils.h"
#include "app/windows/ArchiveForm.h"
#include "app/windows/ViewerUnit.h"
#include "bench/app/BenchWindow.h"

namespace {

namespace fs = std::filesystem;

// The archive the open dialog answers with.
class TBenchSeams : public kv::TDesktopSeams {
public:
    std::string archive;
    QString OpenFileName(QWidget*, const QString&, const QString&, const QString&, int&) override {
        return QString::fromStdString(archive);
    }
};

void Wait(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct TRun {
    qint64 longest = 0;
    int previews = 0;
    double seconds = 0;
};

TRun Scroll(kv::TArchiveForm& w, int stepMs, int pauseEvery) {
    TRun run;
    QElapsedTimer gap, total;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] { run.longest = std::max(run.longest, gap.restart()); });
    QString last;
    total.start();
    gap.start();
    tick.start();
    const int rows = w.fModel->rowCount();
    for (int r = 0; r < rows; ++r) {
        w.fSelection->setCurrentIndex(w.fModel->index(r, 0),
                                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        Wait(stepMs);
        if (pauseEvery > 0 && r % pauseEvery == pauseEvery - 1) Wait(700);
        if (w.ATViewer && w.ATViewer->FileName() != last && !w.ATViewer->FileName().isEmpty()) {
            last = w.ATViewer->FileName();
            ++run.previews;
        }
    }
    tick.stop();
    run.seconds = total.elapsed() / 1000.0;
    return run;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: kvpreviewbench ARCHIVE WORKDIR [STEP_MS] [PAUSE_EVERY]\n");
        return 2;
    }
    const fs::path work = fs::absolute(argv[2]);
    const int stepMs = argc > 3 ? std::atoi(argv[3]) : 20;
    const int pauseEvery = argc > 4 ? std::atoi(argv[4]) : 50;
    kv::bench::UseBenchSettings(work);
    QApplication app(argc, argv);
    TBenchSeams seams;
    seams.archive = fs::absolute(argv[1]).string();
    kv::SetAppSeams(&seams);
    kv::TMainForm form(QStringList{});
    kv::bench::ShowBenchWindow(form);
    kv::App().Once = false;
    form.OpenArchiveActivateDetail();
    QCoreApplication::processEvents();
    if (!form.ArchiveForm) {
        std::fprintf(stderr, "the archive was not opened\n");
        return 1;
    }
    kv::TArchiveForm& w = *form.ArchiveForm;
    kv::TAppState& state = kv::App();
    state.maxviewersize = 0;

    state.smartviewer = 2; // off
    const TRun off = Scroll(w, stepMs, pauseEvery);
    state.smartviewer = 1;
    const TRun on = Scroll(w, stepMs, pauseEvery);
    std::printf("%d rows, a row every %d ms, a rest every %d rows\n", w.fModel->rowCount(), stepMs,
                pauseEvery);
    std::printf("preview off: longest_ui_wait=%lldms previews=%d time=%.1fs\n",
                static_cast<long long>(off.longest), off.previews, off.seconds);
    std::printf("preview on:  longest_ui_wait=%lldms previews=%d time=%.1fs\n",
                static_cast<long long>(on.longest), on.previews, on.seconds);
    form.close();
    kv::SetAppSeams(nullptr);
    return 0;
}
