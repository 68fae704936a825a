// One archive operation at a time, off the window's thread.
//
// TOperationRunner::Run hands the engine work to a worker thread and lets the calling
// (window) thread wait in a local event loop, so the caller keeps its order of steps while
// windows keep painting and buttons keep answering. While the work runs it talks to the
// window's thread in two ways only:
//
//   Post(key, fn)    progress: fn runs later on the window's thread, which collects pending
//                    posts on a timer (a few dozen times a second) and when the work ends.
//                    Posts under one key are coalesced (only the newest pending one runs) and
//                    the worker never waits.
//   OnUiThread(fn)   a question or anything that reads or writes the shared state: fn runs on
//                    the window's thread while the worker waits for it; its exception is
//                    thrown again on the worker.
//
// Both keep the worker's order: a post made before a question has run when the question runs.
// The shared state (App()) is touched on the window's thread only, so event handlers that
// need it run their body through OnUiThread.
//
// Pause and cancel: Pause() holds the worker at its next Checkpoint() (every progress post
// and question passes one) until Resume() or Cancel(); Cancel() sets a flag the worker reads
// at its next event (Cancelled()), where the handler tells the engine component to stop.
// Both are called on the window's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class QObject;

namespace kv {

class TOperationRunner {
public:
    TOperationRunner();
    ~TOperationRunner();
    TOperationRunner(const TOperationRunner&) = delete;
    TOperationRunner& operator=(const TOperationRunner&) = delete;

    // The runner of the operation in progress, or null. Set from the start of Run until it
    // returns.
    static TOperationRunner* Current();
    // Whether an operation runs (one at a time, process-wide).
    static bool Busy() { return Current() != nullptr; }

    // Runs Work on a worker thread; the calling thread (the window's) waits in a local event
    // loop until Work has returned and every post it made has run. An exception of Work is
    // thrown again here. Answers false, without running Work, when another operation runs.
    // Without an application object (or off the window's thread) Work runs directly.
    bool Run(const std::function<void()>& Work);

    // From the worker: Fn runs on the window's thread at the next tick of the runner's timer,
    // before a later question, and before Run returns; a newer post under the same Key
    // replaces one that has not run yet (pending keys run in the order they were first posted). Never waits
    // (beyond a Checkpoint while paused). Called on the window's thread Fn runs at once.
    void Post(int Key, std::function<void()> Fn);
    // From the worker: runs Fn on the window's thread and waits for it. Called on the
    // window's thread Fn runs at once.
    void OnUiThread(const std::function<void()>& Fn);

    // Window's thread.
    void Pause();
    void Resume();
    void Cancel();
    bool Paused() const { return fPaused; }
    // Read anywhere: the user cancelled.
    bool Cancelled() const { return fCancelled; }
    // The worker holds here while paused (not when cancelled).
    void Checkpoint();

    // Whether the calling thread is the window's (the application object's) thread.
    static bool OnWindowThread();

    // Keys of Post used by the program.
    enum : int { kPostProgress = 1, kPostBegin = 2, kPostOther = 3 };

private:
    void FlushAll();
    void Finish();

    std::unique_ptr<QObject> fContext; // lives on the window's thread; posts are delivered to it
    std::mutex fLock;
    std::condition_variable fWake;
    std::vector<std::pair<int, std::function<void()>>> fPending;
    std::atomic<bool> fPaused{false};
    std::atomic<bool> fCancelled{false};
    std::atomic<bool> fDone{false};
    std::function<void()> fQuit;
};

// Runs Fn on the window's thread and waits when an operation's worker calls it; otherwise
// runs it directly.
void OnUiThread(const std::function<void()>& Fn);

} // namespace kv
