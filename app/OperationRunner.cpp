#include "app/OperationRunner.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QThread>
#include <thread>

namespace kv {

namespace {
std::atomic<TOperationRunner*> gCurrent{nullptr};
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
    worker.join();
    fQuit = nullptr;
    // Posts that arrived after the last one ran (none can: the finish post is the last).
    QCoreApplication::removePostedEvents(fContext.get());
    if (failure) std::rethrow_exception(failure);
    return true;
}

void TOperationRunner::Finish() {
    fDone = true;
    if (fQuit) fQuit();
}

void TOperationRunner::Post(int Key, std::function<void()> Fn) {
    if (OnWindowThread()) {
        if (Fn) Fn();
        return;
    }
    Checkpoint();
    bool schedule = false;
    {
        std::lock_guard<std::mutex> hold(fLock);
        auto [it, inserted] = fPending.insert_or_assign(Key, std::move(Fn));
        (void)it;
        schedule = inserted;
    }
    if (schedule)
        QMetaObject::invokeMethod(
            fContext.get(), [this, Key] { Flush(Key); }, Qt::QueuedConnection);
}

void TOperationRunner::Flush(int Key) {
    std::function<void()> fn;
    {
        std::lock_guard<std::mutex> hold(fLock);
        auto it = fPending.find(Key);
        if (it == fPending.end()) return;
        fn = std::move(it->second);
        fPending.erase(it);
    }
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
        [call, &Fn] {
            try {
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
