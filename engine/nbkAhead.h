// Work done ahead of the calling thread on a pool of threads.
//
// A run walks its entries in order on the calling thread, which raises every event and does
// every write. The costly part of an entry (decoding it, compressing it) does not depend on
// the entries before it, so the pool does that part for the entries coming next while the
// calling thread finishes the current one:
//
//   calling thread   ... Take(5) -> write 5, events ... Take(6) -> write 6 ...
//   pool             [ 6 ][ 7 ][ 8 ] ...  (in order, at most Cap bytes of results held)
//
// Which entries the pool takes is decided from the entries alone (Eligible), never from
// timing, and the calling thread waits for an eligible entry's result rather than doing it
// itself: a run gives the same results, in the same order, whatever the number of threads.
//
// Memory: the results held at once (started, not yet taken, and the rest of the batch the
// calling thread takes from) cost at most Cap bytes, except that the entry the calling thread
// waits for always starts (one entry may exceed the cap; entries are bounded by their
// callers). Results of entries passed over are dropped.
//
// Small entries go to a thread in batches of consecutive ones (up to 256 entries or 1 MB of
// cost), and the calling thread takes a finished batch whole: a tree of tiny files costs one
// hand-over and one lock per batch, not per file.
//
// Stopping: the destructor (or Stop) lets no further entry start and waits for the ones
// running; each is bounded, so it returns promptly.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace kv {

// Threads of the pool: the cores, one when the multicore switch is off, or what
// SetAheadWorkers set (tests and benchmarks compare counts).
unsigned AheadWorkers();
// 0 goes back to the cores.
void SetAheadWorkers(unsigned count);

template <typename TResult>
class TAheadRunner {
public:
    // Count entries 0..Count-1. Eligible(i): whether the pool does entry i; Cost(i): the bytes
    // its result holds at most; Work(i, Result): does it (on a pool thread; it must not touch
    // the calling thread's state). Batch(First, Last), when given, is called on the pool thread
    // before the entries First..Last of a batch are done (to read what they need at once).
    TAheadRunner(std::size_t count, std::function<bool(std::size_t)> eligible,
                 std::function<std::int64_t(std::size_t)> cost,
                 std::function<void(std::size_t, TResult&)> work, unsigned workers, std::int64_t cap,
                 std::function<void(std::size_t, std::size_t)> batch = {})
        : fCount(count), fEligible(std::move(eligible)), fCost(std::move(cost)), fWork(std::move(work)),
          fBatch(std::move(batch)), fCap(cap) {
        for (unsigned i = 0; i < std::max(workers, 1u); ++i)
            fThreads.emplace_back([this] { Run(); });
    }
    ~TAheadRunner() { Stop(); }
    TAheadRunner(const TAheadRunner&) = delete;
    TAheadRunner& operator=(const TAheadRunner&) = delete;

    // The result of entry I, waited for; none when the pool does not do I. Entries are taken
    // in increasing order; results of entries before I that were not taken are dropped.
    std::optional<TResult> Take(std::size_t i) {
        // Within the batch in hand: no lock, no hand-over.
        if (fHand && i >= fHand->First && i <= fHand->Last) {
            if (!fEligible(i)) return std::nullopt;
            if (InHand(i)) return std::optional<TResult>(std::move(fHand->Items[fHandPos++].second));
        }
        // The batch in hand is used up (or passed): its cost is free again. It is freed after
        // the lock is let go.
        std::optional<TBatch> used = std::move(fHand);
        fHand.reset();
        std::unique_lock lock(fLock);
        if (used) fHeld -= used->Cost;
        Pass(i);
        if (i >= fCount || !fEligible(i)) {
            const bool wake = RoomToWake();
            lock.unlock();
            if (wake) fWake.notify_one();
            return std::nullopt;
        }
        auto found = Done(i);
        if (found == fResults.end()) {
            if (OneToWake()) fWake.notify_one();
            fTakerWaiting = true;
            fWaitFor = i;
            fDone.wait(lock, [&] { return fStop || (found = Done(i)) != fResults.end(); });
            fTakerWaiting = false;
            if (found == fResults.end()) return std::nullopt;
        }
        // The whole batch comes along; its cost stays held until the calling thread is past it.
        fHand = std::move(found->second);
        fResults.erase(found);
        fHandPos = 0;
        fNextTake = fHand->Last + 1;
        const bool wake = RoomToWake();
        lock.unlock();
        // Woken threads find the lock free: none is notified while it is held.
        if (wake) fWake.notify_one();
        if (!InHand(i)) return std::nullopt;
        return std::optional<TResult>(std::move(fHand->Items[fHandPos++].second));
    }

    void Stop() {
        {
            std::lock_guard lock(fLock);
            fStop = true;
        }
        fWake.notify_all();
        fDone.notify_all();
        for (auto& t : fThreads)
            if (t.joinable()) t.join();
    }

private:
    // Consecutive entries done by one thread in one go (entries the pool does not do are
    // skipped over): First..Last, and the results of those done.
    struct TBatch {
        std::size_t First = 0;
        std::size_t Last = 0;
        std::int64_t Cost = 0;
        std::vector<std::pair<std::size_t, TResult>> Items;
    };

    // Whether the batch in hand holds entry I's result (at fHandPos then).
    bool InHand(std::size_t i) {
        const auto& items = fHand->Items;
        while (fHandPos < items.size() && items[fHandPos].first < i)
            ++fHandPos;
        return fHandPos < items.size() && items[fHandPos].first == i;
    }

    // The finished batch that holds entry I.
    typename std::map<std::size_t, TBatch>::iterator Done(std::size_t i) {
        auto it = fResults.upper_bound(i);
        if (it == fResults.begin()) return fResults.end();
        --it;
        return i <= it->second.Last ? it : fResults.end();
    }

    // The calling thread is at entry I: what lies before it is of no use any more.
    void Pass(std::size_t i) {
        if (i < fNextTake) return;
        fNextTake = i;
        while (!fResults.empty() && fResults.begin()->second.Last < i) {
            fHeld -= fResults.begin()->second.Cost;
            fResults.erase(fResults.begin());
        }
        if (fNextStart < i) fNextStart = i;
    }

    void Run() {
        std::unique_lock lock(fLock);
        for (;;) {
            SkipNotEligible();
            if (fStop) return;
            if (fNextStart >= fCount || !MayStart(fNextStart)) {
                ++fSleeping;
                fWake.wait(lock);
                --fSleeping;
                continue;
            }
            // Consecutive entries in one go while they are small: one hand-over for many. Only
            // the claim is made under the lock; the batch's room is made after.
            TBatch batch;
            batch.First = fNextStart;
            std::size_t items = 0;
            while (fNextStart < fCount && items < kBatchEntries && batch.Cost < kBatchCost) {
                if (!fEligible(fNextStart)) {
                    ++fNextStart;
                    continue;
                }
                const std::int64_t cost = std::max<std::int64_t>(fCost(fNextStart), 0);
                if (items > 0 && !Fits(fNextStart, cost)) break;
                fHeld += cost;
                batch.Cost += cost;
                batch.Last = fNextStart++;
                ++items;
            }
            // Another thread takes the entries after this batch, if they may start.
            const bool wake = OneToWake();
            lock.unlock();
            if (wake) fWake.notify_one();
            batch.Items.reserve(items);
            for (std::size_t i = batch.First; i <= batch.Last; ++i)
                if (fEligible(i)) batch.Items.emplace_back(i, TResult{});
            if (fBatch && !batch.Items.empty()) fBatch(batch.Items.front().first, batch.Last);
            for (auto& [i, result] : batch.Items)
                fWork(i, result);
            lock.lock();
            const bool awaited = fTakerWaiting && fWaitFor >= batch.First && fWaitFor <= batch.Last;
            if (batch.Last < fNextTake) {
                fHeld -= batch.Cost;
            } else {
                const std::size_t first = batch.First;
                fResults.emplace(first, std::move(batch));
            }
            if (awaited) {
                lock.unlock();
                fDone.notify_one();
                lock.lock();
            }
        }
    }

    void SkipNotEligible() {
        while (fNextStart < fCount && !fEligible(fNextStart))
            ++fNextStart;
    }

    // A sleeping thread is woken only when there is an entry it may start: waking every
    // thread for every entry taken made the calling thread pay, per entry, for a crowd of
    // threads that found nothing to do. (Asked under the lock; the caller notifies after
    // letting it go.)
    bool OneToWake() {
        if (fSleeping == 0) return false;
        SkipNotEligible();
        return fNextStart < fCount && MayStart(fNextStart);
    }

    // After a result was taken: threads that stopped at the cap resume once the held results
    // have fallen to half of it (or the calling thread needs the next entry), so that they
    // come back for whole batches rather than one entry per result taken.
    bool RoomToWake() {
        if (fSleeping == 0) return false;
        SkipNotEligible();
        return fNextStart < fCount && (fNextStart == fNextTake || fHeld <= fCap / 2) && MayStart(fNextStart);
    }

    // The entry the calling thread needs next always starts, and so does one when nothing is
    // held; others while they fit.
    bool MayStart(std::size_t i) { return Fits(i, std::max<std::int64_t>(fCost(i), 0)); }
    bool Fits(std::size_t i, std::int64_t cost) const {
        return i == fNextTake || fHeld <= 0 || fHeld + cost <= fCap;
    }

    static constexpr std::size_t kBatchEntries = 256;
    static constexpr std::int64_t kBatchCost = 1 << 20;

    const std::size_t fCount;
    std::function<bool(std::size_t)> fEligible;
    std::function<std::int64_t(std::size_t)> fCost;
    std::function<void(std::size_t, TResult&)> fWork;
    std::function<void(std::size_t, std::size_t)> fBatch;
    const std::int64_t fCap;

    std::mutex fLock;
    std::condition_variable fWake;
    std::condition_variable fDone;
    std::map<std::size_t, TBatch> fResults; // finished batches by their first entry
    // The calling thread's own: the batch it takes from, and where it is in it.
    std::optional<TBatch> fHand;
    std::size_t fHandPos = 0;
    std::size_t fNextStart = 0;
    std::size_t fNextTake = 0;
    std::int64_t fHeld = 0;
    unsigned fSleeping = 0;
    bool fTakerWaiting = false;
    std::size_t fWaitFor = 0;
    bool fStop = false;
    std::vector<std::thread> fThreads;
};

} // namespace kv
