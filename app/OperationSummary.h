// What one extraction did, for the window's result line, the progress page and the command
// line: how many entries it wrote and each entry it did not write, with the reason.
//
// Every reader reports a failed or skipped entry (data, CRC, truncated, unsupported method,
// unsafe name, write error, missing volume, cancel) by its number and name; the 7-Zip road
// reports the library's result for the item. Both end up here, one row per entry.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <string>
#include <vector>

namespace kv {

// The worded text of an engine error number: its message and the number in brackets, the
// extra text after a colon ("File fails CRC check (25151)"). Never the bare number.
std::string WordedEngineError(std::int32_t code, const std::string& extra = {});

struct TFailedEntry {
    std::string Name;      // the entry's name (the archive's own name when the whole archive failed)
    std::int32_t Code = 0; // the engine's number; 0 where the 7-Zip library gave the reason
    std::string Reason;    // worded, with the number where there is one
};

struct TOperationSummary {
    std::int32_t Written = 0;
    std::vector<TFailedEntry> Failed;
    bool Cancelled = false;

    bool Ok() const { return Failed.empty() && !Cancelled; }
    void Clear() { *this = TOperationSummary{}; }
    // Records an entry's failure; a name already recorded keeps its first reason.
    void Fail(const std::string& name, std::int32_t code, const std::string& reason);
    // An engine number for Name, worded.
    void FailCode(const std::string& name, std::int32_t code, const std::string& extra = {});
    // "3 files extracted, 2 failed." / "... Cancelled." (translated).
    QString ResultLine() const;
    // One line per failed entry: "name: reason".
    QStringList FailureLines() const;
};

} // namespace kv
