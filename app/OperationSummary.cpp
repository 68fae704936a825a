#include "app/OperationSummary.h"

#include <algorithm>

#include "app/QXStrings.h"
#include "engine/nbkConsts.h"

namespace kv {

std::string WordedEngineError(std::int32_t code, const std::string& extra) {
    std::string text(EngineMessage(code));
    // The numbers the message table leaves without a text of their own.
    if (text.empty()) {
        switch (code) {
        case kErrEventNotAssigned: text = "Required event not assigned"; break;
        case kErrPropertyNotAssigned: text = "Required property not assigned"; break;
        default: text = "Error"; break;
        }
    }
    text += " (" + std::to_string(code) + ")";
    if (!extra.empty()) text += ": " + extra;
    return text;
}

void TOperationSummary::Fail(const std::string& name, std::int32_t code, const std::string& reason) {
    const auto same = [&](const TFailedEntry& e) { return e.Name == name; };
    if (std::find_if(Failed.begin(), Failed.end(), same) != Failed.end()) return;
    Failed.push_back({name, code, reason});
}

void TOperationSummary::FailCode(const std::string& name, std::int32_t code, const std::string& extra) {
    Fail(name, code, WordedEngineError(code, extra));
}

QString TOperationSummary::ResultLine() const {
    QString line = QString::number(Written) + " " + LoadResString("file(s) extracted");
    if (!Failed.empty()) line += ", " + QString::number(Failed.size()) + " " + LoadResString("failed");
    line += ".";
    if (Cancelled) line += " " + LoadResString("Cancelled.");
    return line;
}

QStringList TOperationSummary::FailureLines() const {
    QStringList lines;
    for (const TFailedEntry& e : Failed)
        lines << QString::fromStdString(e.Name) + ": " + QString::fromStdString(e.Reason);
    return lines;
}

} // namespace kv
