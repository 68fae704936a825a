// The progress window: its texts through the clock seam, Pause and Cancel acting on the
// running operation, the taskbar signal on a session bus.
#include "app/ProgressUnit.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/OperationRunner.h"
#include "tests/app/MainWindowFixture.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// Drives the progress window through the main window's ShowProgress and HideProgress and checks
// what it displays, controls and sends. The text test replaces both clocks with fake ones and
// calls the timer handler directly, so its figures don't depend on how fast the machine runs. The
// pause test lets a real operation run while nested timers press the buttons, and the taskbar test
// reads the signal back through a separate monitor process.
class ProgressUnitTest : public test::MainWindowTest {};

TEST_F(ProgressUnitTest, SpeedElapsedAndRemainingTimeComeFromTheMonotonicClock) {
    // Milliseconds, set before the window is shown so that the elapsed time counts from here; only
    // differences from this value matter.
    fBox.seams.monotonic = 1'000'000;
    // The time of day plays no part (an operation across midnight included).
    fBox.seams.now = QDateTime(QDate(2015, 6, 1), QTime(23, 59, 59));
    fMain->ShowProgress();
    ASSERT_TRUE(ProgressForm);
    TProgressForm& f = *ProgressForm;
    EXPECT_TRUE(f.isVisible());
    EXPECT_EQ(f.ProgressBar->text(), "0%");
    EXPECT_EQ(f.cxButton1->text(), "&Cancel");
    EXPECT_EQ(f.cxButton3->text(), "&Pause");

    // Bytes already processed, not the whole job: 5,242,880 bytes in 2 s give 2.50 MB/s, with no
    // scaling by the percentage. The remaining time does use it: 25% took 2 s, so the other 75%
    // needs 6 s.
    f.totalprocsize = 5'242'880;
    f.SetPercent(25);
    fBox.seams.monotonic += 2000;
    fBox.seams.now = QDateTime(QDate(2015, 6, 2), QTime(0, 0, 1));
    f.Timer1Timer();
    EXPECT_EQ(f.cxLabel3->text(), "Speed 2.50 MB/s");
    EXPECT_EQ(f.cxLabel4->text(), "Elapsed Time: 00:00:02    Remaining Time: 00:00:06");
    f.cxLabel1->setText("Current File:  (40%)");
    f.cxLabel2->setText("/home/user/Documents/report-2015.pdf");
    Screenshot(*fMain, "progress");

    fBox.seams.monotonic += 100 * 3600 * 1000; // hours above 99 keep all their digits
    f.SetPercent(100);
    f.Timer1Timer();
    EXPECT_EQ(f.cxLabel4->text(), "Elapsed Time: 100:00:02");
    EXPECT_EQ(TProgressForm::lz(7), "07");
    EXPECT_EQ(TProgressForm::lz(12), "12");

    // Hiding keeps the form alive, so f stays valid for the checks below.
    fMain->HideProgress();
    EXPECT_FALSE(f.isVisible());
    EXPECT_EQ(f.ProgressBar->text(), "0%");
    EXPECT_FALSE(f.Timer1->isActive());
}

TEST_F(ProgressUnitTest, PauseHoldsTheOperationAndCancelWhilePausedResumesThenCancels) {
    fMain->ShowProgress();
    TProgressForm& f = *ProgressForm;
    App().arc_working = true;
    TOperationRunner r;
    std::atomic<int> events{0};
    int whilePaused = -1, laterWhilePaused = -1;
    QString pausedCaption;
    bool timerStopped = false;
    // These timers fire while Run below waits, so the clicks reach an operation in progress. The
    // 40 ms after Pause let the worker come to rest before the first count; the next 120 ms would
    // show it still running.
    QTimer::singleShot(30, [&] {
        f.cxButton3->click(); // Pause
        pausedCaption = f.cxButton3->text();
        timerStopped = !f.Timer1->isActive();
        QTimer::singleShot(40, [&] {
            whilePaused = events;
            QTimer::singleShot(120, [&] {
                laterWhilePaused = events;
                f.cxButton1->click(); // Cancel
            });
        });
    });
    bool stopped = false;
    ASSERT_TRUE(r.Run([&] {
        while (!r.Cancelled()) {
            r.Post(TOperationRunner::kPostProgress, [] {});
            ++events;
            std::this_thread::sleep_for(1ms);
        }
        stopped = true;
    }));
    EXPECT_TRUE(stopped);
    EXPECT_EQ(pausedCaption, "&Resume");
    EXPECT_TRUE(timerStopped);
    // One more event is allowed, because the worker may already have left Post but not yet counted
    // it.
    EXPECT_LE(laterWhilePaused - whilePaused, 1);
    EXPECT_FALSE(f.toggle);
    EXPECT_EQ(f.cxButton3->text(), "&Pause");
    EXPECT_TRUE(App().canceled);
    EXPECT_FALSE(App().arc_working);
}

// The launcher-entry signal reaches a listener on the session bus. Without a bus the test
// runs itself again under a private one.
TEST_F(ProgressUnitTest, TaskbarProgressIsSentOnTheSessionBus) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        // The variable marks the inner run, which fails here instead of starting itself again
        // without end.
        if (std::getenv("KV_UNDER_DBUS")) FAIL() << "no session bus under dbus-run-session";
        if (std::system("command -v dbus-run-session >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "no dbus-run-session";
        // Resolved in this process, since inside the shell command /proc/self would mean another
        // program.
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        const std::string cmd = "KV_UNDER_DBUS=1 dbus-run-session -- '" + self +
                                "' --gtest_filter=ProgressUnitTest.TaskbarProgressIsSentOnTheSessionBus "
                                ">/dev/null 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return;
    }
    // A monitor of the bus reports what the window sends.
    QProcess monitor;
    monitor.start("dbus-monitor", {"--session", "interface='com.canonical.Unity.LauncherEntry'"});
    ASSERT_TRUE(monitor.waitForStarted(5000));
    // waitForStarted only tells that the process runs; a signal sent before it subscribes would be
    // lost.
    std::this_thread::sleep_for(300ms); // until it listens
    fMain->ShowProgress();
    ProgressForm->SetPercent(40);
    fMain->HideProgress();
    QByteArray out;
    // Output arrives in pieces, so it is gathered until the 40% shows up as 0.4, for about 5 s at
    // most (100 waits of 50 ms).
    for (int i = 0; i < 100 && !out.contains("double 0.4"); ++i) {
        monitor.waitForReadyRead(50);
        out += monitor.readAllStandardOutput();
    }
    monitor.kill();
    monitor.waitForFinished(2000);
    EXPECT_TRUE(out.contains("member=Update")) << out.toStdString();
    EXPECT_TRUE(out.contains("application://kvzip.desktop"));
    EXPECT_TRUE(out.contains("double 0.4"));
}

} // namespace
} // namespace kv
