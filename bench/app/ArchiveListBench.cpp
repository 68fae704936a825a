// Listing an archive into the archive window's entry table, side by side with `7z l`.
//
//   kvlistbench list ARCHIVE EXT   lists ARCHIVE (as the window does: worker thread, root rows
//                                  built and sorted by name) and prints the time, the peak RSS
//                                  growth, and the longest wait of a 10 ms timer on the
//                                  window's thread meanwhile; then runs `7z l ARCHIVE` and
//                                  prints its time and peak RSS.
//   kvlistbench sort ARCHIVE EXT   lists ARCHIVE, then sorts its root folder by codes 1, 4 and 7
//                                  from a shuffled order, each beside std::sort of the same
//                                  precomputed keys on the same order.
//   kvlistbench window ARCHIVE     opens ARCHIVE in the program's window (offscreen) as a recent
//                                  archive, from the event loop as a click would, once the start
//                                  screen has settled: when its progress bar first paints, when
//                                  the sorted rows first paint, the longest wait of the window's
//                                  thread and the step that held it, the peak RSS growth (and
//                                  per entry), and a click on the Size header; then `7z l`.
//
// One process per measurement: the peak RSS of a process only grows. bench/app/list-bench.sh
// makes the inputs and runs the rounds.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMetaEnum>
#include <QString>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <QHeaderView>
#include <QProgressBar>
#include <QTreeView>

#include "app/MainUnit.h"
#include "app/Utils.h"
#include "app/windows/ArchiveForm.h"
#include "app/windows/ArchiveUnit.h"
#include "bench/app/BenchWindow.h"
#include "formats/other/SevenZip.h"

namespace {

using kv::bench::Clock;
using kv::bench::Seconds;

long CurrentRssKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

long PeakRssKb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Runs `7z l Archive` with its output thrown away: seconds and peak RSS in kB.
std::pair<double, long> SevenZipList(const std::string& archive) {
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execlp("7z", "7z", "l", archive.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage u{};
    wait4(pid, &status, 0, &u);
    return {Seconds(start), u.ru_maxrss};
}

void List(kv::TSevenZip& sz, const std::string& archive, const std::string& ext) {
    kv::TAppState& app = kv::App();
    app.ZipFileW = archive;
    app.Ext = ext;
    app.curdir = "/";
    app.sortorder = 1;
    kv::ListArchiveTable(sz, kv::NorbeckListing(), true, false, nullptr);
}

int RunList(const std::string& archive, const std::string& ext) {
    kv::TSevenZip sz;
    const long rss0 = CurrentRssKb();
    qint64 longest = 0;
    kv::bench::TWindowWaitWatch watch(longest);
    const auto start = Clock::now();
    List(sz, archive, ext);
    const double ours = Seconds(start);
    watch.Stop();
    const long growth = PeakRssKb() - rss0;
    const int entries = kv::App().table->NrFFiles();
    const auto [theirs, theirRss] = SevenZipList(archive);
    std::printf("%s entries=%d rows=%d ours=%.3fs 7z_l=%.3fs ratio=%.3f ours_rss_growth=%ldMB 7z_rss=%ldMB "
                "rss_ratio=%.3f longest_ui_wait=%lldms\n",
                archive.c_str(), entries, kv::App().table->NrFiles(), ours, theirs, ours / theirs,
                growth / 1024, theirRss / 1024, static_cast<double>(growth) / static_cast<double>(theirRss),
                static_cast<long long>(longest));
    return 0;
}

int RunSort(const std::string& archive, const std::string& ext) {
    kv::TSevenZip sz;
    List(sz, archive, ext);
    kv::TEntryTable& t = *kv::App().table;
    auto& rows = t.FileRows();
    std::mt19937 rng(7);
    for (int code : {1, 4, 7}) {
        std::shuffle(rows.begin(), rows.end(), rng);
        const std::vector<std::uint32_t> order(rows.begin(), rows.end());
        int swaps = 0;
        auto start = Clock::now();
        kv::sortfiles(t, code, swaps);
        const double ours = Seconds(start);

        // The same order sorted by std::sort over keys computed beforehand.
        double theirs = 0;
        if (code == 1) {
            std::vector<std::pair<std::u16string, std::uint32_t>> keys;
            keys.reserve(order.size());
            for (std::uint32_t r : order)
                keys.push_back(
                    {QString::fromUtf8(t.Row(r).name.data(), static_cast<qsizetype>(t.Row(r).name.size()))
                         .toLower()
                         .toStdU16String(),
                     r});
            start = Clock::now();
            std::sort(keys.begin(), keys.end());
            theirs = Seconds(start);
        } else {
            std::vector<std::pair<double, std::uint32_t>> keys;
            keys.reserve(order.size());
            for (std::uint32_t r : order)
                keys.push_back({code == 4 ? -static_cast<double>(t.Row(r).size) : -t.Row(r).Date, r});
            start = Clock::now();
            std::sort(keys.begin(), keys.end());
            theirs = Seconds(start);
        }
        std::printf("sort code=%d rows=%zu ours=%.3fs std_sort_keys=%.3fs ratio=%.2f\n", code, order.size(),
                    ours, theirs, ours / theirs);
    }
    return 0;
}

// The program's application object, watching every event the window's thread handles: the
// first paint of the progress bar, the first paint of the rows once the open has returned, and
// for each wait of the window's thread the longest single event handled within it (an event
// inside which the 10 ms timer ticked is a wait of its own and is not counted as one step).
class TWatchedApplication : public QApplication {
public:
    using QApplication::QApplication;

    Clock::time_point firstProgressPaint{};
    bool progressSeen = false;
    QWidget* rowsViewport = nullptr; // set once the open has returned
    Clock::time_point rowsPainted{};
    std::function<void()> onRowsPainted;

    // The 10 ms timer's ticks: the longest gap between two and the step that held it.
    QElapsedTimer gap;
    int ticks = 0;
    qint64 longest = 0;
    std::string longestStep;
    qint64 longestStepMs = 0;
    qint64 stepMs = 0;
    std::string step;

    void StartGaps() {
        gap.start();
        step.clear();
        stepMs = 0;
    }

    void Tick() {
        const qint64 g = gap.restart();
        ++ticks;
        if (g > longest) {
            longest = g;
            longestStep = step;
            longestStepMs = stepMs;
        }
        stepMs = 0;
        step.clear();
    }

    bool notify(QObject* receiver, QEvent* e) override {
        const bool progressPaint = !progressSeen && e->type() == QEvent::Paint &&
                                   qobject_cast<QProgressBar*>(receiver) &&
                                   static_cast<QWidget*>(receiver)->isVisible() && receiver->parent() &&
                                   receiver->parent()->objectName() == "StatusBar";
        const bool rowsPaint = rowsViewport && receiver == rowsViewport && e->type() == QEvent::Paint;
        // The receiver may be gone once the event is handled (a single-shot timer's).
        const QEvent::Type type = e->type();
        const char* className = receiver->metaObject()->className();
        const QString objectName = receiver->objectName();
        const int ticksBefore = ticks;
        QElapsedTimer took;
        took.start();
        const bool result = QApplication::notify(receiver, e);
        const qint64 ms = took.elapsed();
        if (ticks == ticksBefore && ms > stepMs) {
            stepMs = ms;
            const char* name = QMetaEnum::fromType<QEvent::Type>().valueToKey(type);
            step = std::string(className) + " " + objectName.toStdString() + " " +
                   (name ? name : std::to_string(type));
        }
        if (progressPaint) {
            progressSeen = true;
            firstProgressPaint = Clock::now();
        }
        if (rowsPaint) {
            rowsViewport = nullptr;
            rowsPainted = Clock::now();
            if (onRowsPainted) onRowsPainted();
        }
        return result;
    }

    // What held the longest wait: the longest event within it, or, when no event holds half of
    // it, the open's own code (the click that opened, outside the events it handled in
    // between) or a machine too busy to run the thread.
    std::string LongestStep() const {
        if (longestStepMs * 2 < longest)
            return "no one event: the open's own code, or the thread waiting for a processor (" +
                   std::to_string(longestStepMs) + " ms in the longest event)";
        return longestStep + " (" + std::to_string(longestStepMs) + " ms)";
    }
};

TWatchedApplication* Watched() {
    return static_cast<TWatchedApplication*>(qApp);
}

// Runs the event loop until Done() or the deadline, as the window would.
void RunEventsUntil(const std::function<bool()>& Done, int deadlineMs) {
    QElapsedTimer t;
    t.start();
    while (!Done() && t.elapsed() < deadlineMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

int RunWindow(const std::string& archive) {
    TWatchedApplication& app = *Watched();
    kv::TMainForm form(QStringList{});
    kv::bench::ShowBenchWindow(form);
    // Shown sorted by name, whatever order an earlier round's Size click stored.
    kv::App().sortorder = 1;
    // The start screen settles (its first paint, its posted start-up work) before the click,
    // as it would for a user.
    QElapsedTimer settle;
    settle.start();
    RunEventsUntil([&] { return settle.elapsed() >= 300; }, 300);
    kv::App().AFile[0] = archive;
    QTimer timer;
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] { app.Tick(); });
    const long rss0 = CurrentRssKb();
    app.StartGaps();
    timer.start();
    // The open runs as a click would: from the event loop, which it then returns to; the rows
    // count as shown when the report view's first paint after the open has ended.
    Clock::time_point start{};
    bool painted = false;
    app.onRowsPainted = [&] { painted = true; };
    QTimer::singleShot(0, &form, [&] {
        start = Clock::now();
        form.OpenLused(1);
        app.rowsViewport = form.ArchiveForm->ListView->viewport();
        app.rowsViewport->update();
    });
    RunEventsUntil([&] { return painted; }, 600000);
    const double rows = std::chrono::duration<double>(app.rowsPainted - start).count();
    // Whatever the open left for the next turns.
    RunEventsUntil([] { return false; }, 100);
    timer.stop();
    app.Tick();
    const double progress =
        app.progressSeen ? std::chrono::duration<double>(app.firstProgressPaint - start).count() : -1;
    const long growth = PeakRssKb() - rss0;
    const int n = kv::App().table->NrFFiles();
    auto click = Clock::now();
    form.ArchiveForm->ListViewColumnClick(3);
    form.ArchiveForm->ListView->viewport()->repaint();
    const double sortClick = Seconds(click);
    const auto [theirs, theirRss] = SevenZipList(archive);
    std::printf(
        "window %s entries=%d progress_paint=%.3fs rows_painted=%.3fs 7z_l=%.3fs ratio=%.3f "
        "longest_ui_wait=%lldms size_click=%.3fs rss_growth=%ldMB (%.0f bytes per entry) 7z_rss=%ldMB\n"
        "  longest wait held by: %s\n",
        archive.c_str(), n, progress, rows, theirs, rows / theirs, static_cast<long long>(app.longest),
        sortClick, growth / 1024, n > 0 ? static_cast<double>(growth) * 1024.0 / n : 0.0, theirRss / 1024,
        app.LongestStep().c_str());
    form.close();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: kvlistbench list|sort ARCHIVE EXT | window ARCHIVE\n");
        return 2;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    TWatchedApplication app(argc, argv);
    const std::string mode = argv[1];
    if (mode == "window") return RunWindow(argv[2]);
    if (argc < 4) return 2;
    return mode == "sort" ? RunSort(argv[2], argv[3]) : RunList(argv[2], argv[3]);
}
