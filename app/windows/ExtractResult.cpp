/*
 * Words the outcome of an extraction for the user from its TOperationSummary: one result line, and
 * a capped list of the failures.
 */
#include "app/windows/ExtractResult.h"

#include "app/OperationSummary.h"
#include "app/QXStrings.h"

namespace kv {

QString ExtractResultLine(const TOperationSummary& summary, const std::string& folder, bool failed) {
    const int written = summary.Written;
    const std::size_t failures = summary.Failed.size();
    // The count fills %1 first, which leaves %2 for the folder; the singular text has the folder
    // as its %1.
    QString line = (written == 1 ? LoadResString("1 entry extracted to %1.")
                                 : LoadResString("%1 entries extracted to %2.").arg(written))
                       .arg(QString::fromStdString(folder));
    // Only one reason is added: counted failures hide a cancel, and a cancel hides the general
    // failure.
    if (failures > 0)
        line += " " + LoadResString("%1 failed.").arg(failures);
    else if (summary.Cancelled)
        line += " " + LoadResString("Cancelled.");
    else if (failed)
        line += " " + LoadResString("The extraction failed.");
    return line;
}

QString ExtractFailureList(const TOperationSummary& summary, std::size_t max) {
    const QStringList lines = summary.FailureLines();
    QString text;
    for (qsizetype i = 0; i < lines.size() && static_cast<std::size_t>(i) < max; ++i)
        text += lines[i] + "\n";
    // With 25 failures and max 20, twenty lines are followed by "... and 5 more".
    if (static_cast<std::size_t>(lines.size()) > max)
        text += LoadResString("... and %1 more").arg(static_cast<std::size_t>(lines.size()) - max) + "\n";
    return text.trimmed();
}

} // namespace kv
