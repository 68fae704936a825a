#include "app/OperationRunner.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <thread>

namespace kv {

namespace {
std::atomic<TOperationRunner*> gCurrent{nullptr};
// Progress reaches the window at this pace however fast the worker posts: a repaint per file
// would cost the worker's time on a busy machine and show nothing a person could read.
constexpr int kFlushIntervalMs = 40;
} // namespace

TOperationRunner::TOperationRunner() : fContext(std::make_unique<QObject>()) {}

TOperationRunner::~TOperationRunner() = default;

TOperationRunner* TOperationRunner::Current() {
    return gCurrent.load();
}

bool TOperationRunner::OnWindowThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

bool TOperationRunner::Run(const std::function<void()>& Work) {
    TOperationRunner* expected = nullptr;
    if (!gCurrent.compare_exchange_strong(expected, this)) return false;
    struct TClear {
        ~TClear() { gCurrent = nullptr; }
    } clear;
    fDone = false;
    fCancelled = false;
    fPaused = false;
    if (!QCoreApplication::instance() || !OnWindowThread()) {
        Work();
        return true;
    }
    std::exception_ptr failure;
    QEventLoop loop;
    fQuit = [&loop] { loop.quit(); };
    QTimer pace;
    pace.setInterval(kFlushIntervalMs);
    QObject::connect(&pace, &QTimer::timeout, fContext.get(), [this] { FlushAll(); });
    pace.start();
    std::thread worker([&] {
        try {
            Work();
        } catch (...) {
            failure = std::current_exception();
        }
        // Delivered after every post the work made.
        QMetaObject::invokeMethod(
            fContext.get(), [this] { Finish(); }, Qt::QueuedConnection);
    });
    loop.exec();
    if (!fDone) {
        // The loop ended before the work did: the application is quitting (every event loop
        // of the thread ends, and a new one ends at once). The work is cancelled, and its
        // questions still run here, each answered as its wait ends at once, until it has
        // returned: the worker is joined only when nothing of it waits for this thread.
        Cancel();
        while (!fDone)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    pace.stop();
    worker.join();
    fQuit = nullptr;
    // Posts that arrived after the last one ran (none can: the finish post is the last).
    QCoreApplication::removePostedEvents(fContext.get());
    {
        std::lock_guard<std::mutex> hold(fLock);
        fPending.clear();
    }
    if (failure) std::rethrow_exception(failure);
    return true;
}

void TOperationRunner::Finish() {
    // The end state the work left is shown exactly.
    FlushAll();
    fDone = true;
    if (fQuit) fQuit();
}

void TOperationRunner::Post(int Key, std::function<void()> Fn) {
    if (OnWindowThread()) {
        if (Fn) Fn();
        return;
    }
    Checkpoint();
    // Nothing wakes the window's thread here: its timer collects what is pending.
    std::lock_guard<std::mutex> hold(fLock);
    for (auto& [key, fn] : fPending)
        if (key == Key) {
            fn = std::move(Fn);
            return;
        }
    fPending.emplace_back(Key, std::move(Fn));
}

void TOperationRunner::FlushAll() {
    std::vector<std::pair<int, std::function<void()>>> due;
    {
        std::lock_guard<std::mutex> hold(fLock);
        due.swap(fPending);
    }
    for (auto& [key, fn] : due)
        if (fn) fn();
}

void TOperationRunner::OnUiThread(const std::function<void()>& Fn) {
    if (OnWindowThread()) {
        Fn();
        return;
    }
    Checkpoint();
    struct TCall {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        std::exception_ptr failure;
    };
    auto call = std::make_shared<TCall>();
    QMetaObject::invokeMethod(
        fContext.get(),
        [this, call, &Fn] {
            try {
                // What the worker posted before asking is shown first.
                FlushAll();
                Fn();
            } catch (...) {
                call->failure = std::current_exception();
            }
            std::lock_guard<std::mutex> hold(call->lock);
            call->finished = true;
            call->done.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock<std::mutex> hold(call->lock);
    call->done.wait(hold, [&] { return call->finished; });
    if (call->failure) std::rethrow_exception(call->failure);
}

void TOperationRunner::Pause() {
    fPaused = true;
}

void TOperationRunner::Resume() {
    {
        std::lock_guard<std::mutex> hold(fLock);
        fPaused = false;
    }
    fWake.notify_all();
}

void TOperationRunner::Cancel() {
    {
        std::lock_guard<std::mutex> hold(fLock);
        fCancelled = true;
        fPaused = false;
    }
    fWake.notify_all();
}

void TOperationRunner::Checkpoint() {
    if (!fPaused || OnWindowThread()) return;
    std::unique_lock<std::mutex> hold(fLock);
    fWake.wait(hold, [this] { return !fPaused || fCancelled; });
}

void OnUiThread(const std::function<void()>& Fn) {
    TOperationRunner* r = TOperationRunner::Current();
    if (r && !TOperationRunner::OnWindowThread())
        r->OnUiThread(Fn);
    else
        Fn();
}

} // namespace kv
