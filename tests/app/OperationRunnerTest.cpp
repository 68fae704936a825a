// The operation runner: work off the window's thread, coalesced progress posts, questions
// answered on the window's thread, one operation at a time, pause and cancel.
#include "app/OperationRunner.h"

#include <gtest/gtest.h>

#include <QThread>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "app/windows/OperationPage.h"
#include "tests/app/AppTestSupport.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

TEST(OperationRunnerTest, WorkRunsOffTheWindowThreadWhileTheWindowThreadKeepsServing) {
    test::EnsureQApp();
    TOperationRunner r;
    QThread* ui = QThread::currentThread();
    QThread* workThread = nullptr;
    int ticks = 0;
    QTimer tick;
    tick.setInterval(5);
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start();
    bool busyInside = false;
    ASSERT_TRUE(r.Run([&] {
        workThread = QThread::currentThread();
        busyInside = TOperationRunner::Busy() && TOperationRunner::Current() == &r;
        std::this_thread::sleep_for(120ms);
    }));
    EXPECT_NE(workThread, ui);
    EXPECT_TRUE(busyInside);
    EXPECT_GE(ticks, 3); // the window's timers ran while the work did
    EXPECT_FALSE(TOperationRunner::Busy());
}

TEST(OperationRunnerTest, PostsAreCoalescedKeepTheNewestAndComeBeforeALaterQuestion) {
    test::EnsureQApp();
    TOperationRunner r;
    std::vector<int> seen;
    int lastOther = -1;
    bool progressRanBeforeQuestion = false;
    QThread* questionThread = nullptr;
    int answer = 0;
    constexpr int kPosts = 20000;
    ASSERT_TRUE(r.Run([&] {
        for (int i = 0; i < kPosts; ++i) {
            r.Post(TOperationRunner::kPostProgress, [&seen, i] { seen.push_back(i); });
            r.Post(TOperationRunner::kPostOther, [&lastOther, i] { lastOther = i; });
        }
        r.OnUiThread([&] {
            questionThread = QThread::currentThread();
            progressRanBeforeQuestion = !seen.empty() && seen.back() == kPosts - 1;
            answer = 42;
        });
        EXPECT_EQ(answer, 42); // the worker waited for the answer
    }));
    ASSERT_FALSE(seen.empty());
    EXPECT_LT(seen.size(), static_cast<std::size_t>(kPosts));
    EXPECT_EQ(seen.back(), kPosts - 1);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(lastOther, kPosts - 1);
    EXPECT_TRUE(progressRanBeforeQuestion);
    EXPECT_EQ(questionThread, QThread::currentThread());
}

TEST(OperationRunnerTest, PostsReachTheWindowAtAPaceAndTheLastStateExactlyAtTheEnd) {
    test::EnsureQApp();
    TOperationRunner r;
    std::vector<int> progress;
    int lastOther = -1;
    constexpr int kPosts = 300;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(r.Run([&] {
        for (int i = 0; i < kPosts; ++i) {
            r.Post(TOperationRunner::kPostOther, [&, i] { lastOther = i; });
            r.Post(TOperationRunner::kPostProgress, [&, i] { progress.push_back(i); });
            std::this_thread::sleep_for(1ms);
        }
    }));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    // Delivered by the timer, not once per post: a few per 40 ms at most.
    ASSERT_FALSE(progress.empty());
    EXPECT_LE(progress.size(), static_cast<std::size_t>(ms / 40 + 3));
    // The end state is the last post, with no question to force it out.
    EXPECT_EQ(progress.back(), kPosts - 1);
    EXPECT_EQ(lastOther, kPosts - 1);
}

TEST(OperationRunnerTest, ExceptionsCrossBackAndASecondOperationIsRefused) {
    test::EnsureQApp();
    TOperationRunner r, other;
    bool secondRan = false, secondStarted = true;
    bool questionFailed = false;
    EXPECT_THROW(r.Run([&] {
        r.OnUiThread([&] { secondStarted = other.Run([&] { secondRan = true; }); });
        try {
            r.OnUiThread([] { throw std::runtime_error("asked"); });
        } catch (const std::runtime_error&) {
            questionFailed = true;
        }
        throw std::runtime_error("work failed");
    }),
                 std::runtime_error);
    EXPECT_FALSE(secondStarted);
    EXPECT_FALSE(secondRan);
    EXPECT_TRUE(questionFailed);
    // Free again afterwards.
    EXPECT_TRUE(other.Run([] {}));
}

TEST(OperationRunnerTest, PauseHoldsTheWorkerAtItsNextEventAndCancelReleasesIt) {
    test::EnsureQApp();
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancel" : "resume");
        TOperationRunner r;
        std::atomic<int> events{0};
        int heldAt = -1, afterHold = -1;
        // Paused once the worker is under way (however loaded the machine is).
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (events < 1 || r.Paused()) return;
            poll.stop();
            r.Pause();
            QTimer::singleShot(30, [&] {
                heldAt = events;
                QTimer::singleShot(150, [&] {
                    afterHold = events;
                    cancel ? r.Cancel() : r.Resume();
                });
            });
        });
        poll.start(2);
        bool sawCancel = false;
        ASSERT_TRUE(r.Run([&] {
            for (int i = 0; i < 400 && !r.Cancelled(); ++i) {
                r.Post(TOperationRunner::kPostProgress, [] {});
                ++events;
                std::this_thread::sleep_for(1ms);
            }
            sawCancel = r.Cancelled();
        }));
        EXPECT_GE(heldAt, 1);
        EXPECT_LE(afterHold - heldAt, 1); // at most the event already past its checkpoint
        EXPECT_EQ(sawCancel, cancel);
        if (!cancel) {
            EXPECT_EQ(events, 400);
        }
    }
}

// The window closes while the work waits for the answer to a question on a page: the page's
// wait ends, the work is cancelled, the questions it still asks are answered at once, and the
// process ends instead of waiting for itself. Run in a process of its own: quitting ends every
// event loop of the application for good.
TEST(OperationRunnerDeathTest, ClosingTheWindowWhileAQuestionIsUpLetsTheProcessEnd) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto scenario = [] {
        QApplication& app = test::EnsureQApp();
        QWidget window;
        window.resize(400, 300);
        window.show();
        TOperationRunner r;
        int asked = 0, answered = 0;
        QTimer::singleShot(0, [&] {
            r.Run([&] {
                // A question left open, and the next one the work asks when it gets no answer.
                for (int i = 0; i < 3 && !r.Cancelled(); ++i)
                    r.OnUiThread([&] {
                        ++asked;
                        TOperationPage page(&window);
                        page.ShowPage();
                        if (page.WaitResult() != -1) ++answered;
                    });
            });
        });
        QTimer::singleShot(300, [&] {
            window.close();
            QCoreApplication::quit();
        });
        app.exec();
        std::exit(asked >= 1 && answered == 0 && r.Cancelled() && !TOperationRunner::Busy() ? 0 : 3);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace kv
