// The line the window shows when an extraction has ended, and the list of its failed entries,
// both from the extraction's summary (the road's LastSummary), which the command line and the
// progress page tell too.
#pragma once

#include <QString>
#include <cstddef>
#include <string>

namespace kv {

struct TOperationSummary;

// "12 entries extracted to /x." and, when entries failed, how many; Failed tells whether the
// operation as a whole failed (a failure that named no entry).
QString ExtractResultLine(const TOperationSummary& summary, const std::string& folder, bool failed);
// The failed entries with their reasons, one a line (at most Max, then how many more).
QString ExtractFailureList(const TOperationSummary& summary, std::size_t max = 20);

} // namespace kv
