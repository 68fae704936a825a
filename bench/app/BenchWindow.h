// The main window as every program benchmark starts it: offscreen, a fixed size, shown, and
// with the start-up question about file associations not asked (a fresh user has none, and
// nobody would answer the dialog); and the clocks the program benchmarks read.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "app/MainUnit.h"
#include "app/Utils.h"

namespace kv::bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// The median of the rounds' times.
inline double Median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The window runs offscreen, with the program's settings in Work's folder "registry".
inline void UseBenchSettings(const std::filesystem::path& work) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("KVZIP_REGISTRY_DIR", (work / "registry").c_str(), 1);
}

// How long the window's thread waited: a 10 ms timer runs on it from construction to Stop, and
// Longest grows to the longest gap between its ticks.
class TWindowWaitWatch {
public:
    explicit TWindowWaitWatch(qint64& longest) {
        fTimer.setInterval(10);
        QObject::connect(&fTimer, &QTimer::timeout,
                         [this, &longest] { longest = std::max(longest, fGap.restart()); });
        fGap.start();
        fTimer.start();
    }
    void Stop() { fTimer.stop(); }

private:
    QElapsedTimer fGap;
    QTimer fTimer;
};

inline void ShowBenchWindow(TMainForm& form) {
    App().askassociate = 0;
    App().assoc = 0;
    form.setWindowState(Qt::WindowNoState);
    form.resize(1200, 800);
    form.show();
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

} // namespace kv::bench
