#include "app/windows/ExtractResult.h"

#include "app/QXStrings.h"
#include "engine/nbkConsts.h"

namespace kv {

void TExtractTally::Reset() {
    const std::lock_guard<std::mutex> guard(fLock);
    fBegun = 0;
    fFailures.clear();
}

void TExtractTally::Began(const std::string& name) {
    if (!name.empty() && name.back() == '/') return;
    const std::lock_guard<std::mutex> guard(fLock);
    ++fBegun;
}

void TExtractTally::Failed(const std::string& name, std::int32_t code, const std::string& extra) {
    std::string reason(EngineMessage(code));
    if (!extra.empty()) reason += reason.empty() ? extra : ": " + extra;
    reason += " (" + std::to_string(code) + ")";
    const std::lock_guard<std::mutex> guard(fLock);
    fFailures.push_back({name, reason});
}

int TExtractTally::Written() const {
    const std::lock_guard<std::mutex> guard(fLock);
    const int failed = static_cast<int>(fFailures.size());
    return fBegun > failed ? fBegun - failed : 0;
}

std::vector<TExtractTally::TFailure> TExtractTally::Failures() const {
    const std::lock_guard<std::mutex> guard(fLock);
    return fFailures;
}

TExtractTally& ExtractTally() {
    static TExtractTally tally;
    return tally;
}

QString ExtractResultLine(const TExtractTally& tally, const std::string& folder, bool failed,
                          bool cancelled) {
    const int written = tally.Written();
    const std::size_t failures = tally.Failures().size();
    QString line = (written == 1 ? LoadResString("1 entry extracted to %1.")
                                 : LoadResString("%1 entries extracted to %2.").arg(written))
                       .arg(QString::fromStdString(folder));
    if (failures > 0)
        line += " " + LoadResString("%1 failed.").arg(failures);
    else if (cancelled)
        line += " " + LoadResString("Cancelled.");
    else if (failed)
        line += " " + LoadResString("The extraction failed.");
    return line;
}

QString ExtractFailureList(const TExtractTally& tally, std::size_t max) {
    const std::vector<TExtractTally::TFailure> failures = tally.Failures();
    QString text;
    for (std::size_t i = 0; i < failures.size() && i < max; ++i)
        text += QString::fromStdString(failures[i].name) + ": " + QString::fromStdString(failures[i].reason) +
                "\n";
    if (failures.size() > max) text += LoadResString("... and %1 more").arg(failures.size() - max) + "\n";
    return text.trimmed();
}

} // namespace kv
