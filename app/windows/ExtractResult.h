// What an extraction did, for the line the window shows when it ends: the entries begun, the
// entries that failed with their reasons. The readers' events fill the tally (on the worker
// thread too); the window resets it before an extraction and reads it afterwards.
#pragma once

#include <QString>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kv {

class TExtractTally {
public:
    struct TFailure {
        std::string name;
        std::string reason;
    };
    void Reset();
    // An entry the reader goes on to write (folder entries, ending in '/', are not counted).
    void Began(const std::string& name);
    // An entry that failed, with the engine's message number and its extra text.
    void Failed(const std::string& name, std::int32_t code, const std::string& extra);
    int Written() const;
    std::vector<TFailure> Failures() const;

private:
    mutable std::mutex fLock;
    int fBegun = 0;
    std::vector<TFailure> fFailures;
};

TExtractTally& ExtractTally();

// The result line: "12 files extracted to /x." and, when entries failed, how many; Failed
// tells whether the operation as a whole failed.
QString ExtractResultLine(const TExtractTally& tally, const std::string& folder, bool failed, bool cancelled);
// The failed entries with their reasons, one a line (at most Max, then how many more).
QString ExtractFailureList(const TExtractTally& tally, std::size_t max = 20);

} // namespace kv
