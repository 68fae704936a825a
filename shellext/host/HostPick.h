// The "pick" mode of kvzshellhost: the extension's menu as a popup menu at the pointer, for file
// managers that can only start a program (a Dolphin service menu).
#pragma once

#include <string>
#include <vector>

namespace kv {

struct THostMenuEntry {
    int depth;
    bool popup, separator;
    long offset;         // items only; -1 for popups, separators and notes (shown, not chosen)
    std::string caption; // as the extension wrote it, '&' marking the access key
    std::string display; // as a menu shows it
};

// The environment variable that names the entry to choose (its display text) instead of asking
// the user: for scripts and tests, which run on the offscreen platform.
inline constexpr const char* kPickChoiceVariable = "KVZSHELLHOST_PICK";

enum class TPickResult { prChosen, prDismissed, prFailed };

// Shows Entries as a popup menu at the pointer and waits for the user's choice; the chosen
// item's offset goes to Offset. With kPickChoiceVariable set, the menu is built the same way and
// the entry of that display text is chosen (none there: prDismissed). Without a display and
// without a scripted choice nothing is shown: prFailed, with the reason in Error.
TPickResult PickMenuEntry(const std::vector<THostMenuEntry>& entries, long& offset, std::string& error);

} // namespace kv
