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
//                                  archive: when its progress bar first paints, when the sorted
//                                  rows have painted, the longest wait of the window's thread, the
//                                  peak RSS growth, and a click on the Size header; then `7z l`.
//
// One process per measurement: the peak RSS of a process only grows. bench/app/list-bench.sh
// makes the inputs and runs the rounds.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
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

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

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
    // The window's thread keeps a 10 ms timer; the longest gap between its ticks is the
    // longest the window waited.
    QElapsedTimer gap;
    qint64 longest = 0;
    QTimer timer;
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] { longest = std::max(longest, gap.restart()); });
    gap.start();
    timer.start();
    const auto start = Clock::now();
    List(sz, archive, ext);
    const double ours = Seconds(start);
    timer.stop();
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
        const std::vector<std::uint32_t> order = rows;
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

// Notes the first paint of a progress bar.
class TPaintWatch : public QObject {
public:
    Clock::time_point firstProgressPaint{};
    bool seen = false;
    bool eventFilter(QObject* o, QEvent* e) override {
        if (!seen && e->type() == QEvent::Paint && qobject_cast<QProgressBar*>(o) &&
            static_cast<QWidget*>(o)->isVisible() && o->parent() &&
            o->parent()->objectName() == "StatusBar") {
            seen = true;
            firstProgressPaint = Clock::now();
        }
        return false;
    }
};

int RunWindow(const std::string& archive) {
    kv::TMainForm form(QStringList{});
    kv::bench::ShowBenchWindow(form);
    kv::App().AFile[0] = archive;
    TPaintWatch watch;
    qApp->installEventFilter(&watch);
    QElapsedTimer gap;
    qint64 longest = 0;
    QTimer timer;
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] { longest = std::max(longest, gap.restart()); });
    const long rss0 = CurrentRssKb();
    gap.start();
    timer.start();
    const auto start = Clock::now();
    form.OpenLused(1);
    form.ArchiveForm->ListView->viewport()->repaint();
    QCoreApplication::processEvents();
    const double rows = Seconds(start);
    timer.stop();
    const double progress =
        watch.seen ? std::chrono::duration<double>(watch.firstProgressPaint - start).count() : -1;
    const long growth = PeakRssKb() - rss0;
    const int n = kv::App().table->NrFFiles();
    auto click = Clock::now();
    form.ArchiveForm->ListViewColumnClick(3);
    form.ArchiveForm->ListView->viewport()->repaint();
    const double sortClick = Seconds(click);
    const auto [theirs, theirRss] = SevenZipList(archive);
    std::printf("window %s entries=%d progress_paint=%.3fs rows_painted=%.3fs 7z_l=%.3fs ratio=%.3f "
                "longest_ui_wait=%lldms size_click=%.3fs rss_growth=%ldMB 7z_rss=%ldMB\n",
                archive.c_str(), n, progress, rows, theirs, rows / theirs, static_cast<long long>(longest),
                sortClick, growth / 1024, theirRss / 1024);
    qApp->removeEventFilter(&watch);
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
    QApplication app(argc, argv);
    const std::string mode = argv[1];
    if (mode == "window") return RunWindow(argv[2]);
    if (argc < 4) return 2;
    return mode == "sort" ? RunSort(argv[2], argv[3]) : RunList(argv[2], argv[3]);
}
