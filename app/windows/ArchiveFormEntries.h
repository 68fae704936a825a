// Entries of the archive window opened with their programs: each copy's record (opfile) and
// the watchers that notice when a copy is saved, so that it can be put back into the archive
// it came from.
#pragma once

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QFileSystemWatcher;

namespace kv {

// One copy opened from the archive window.
struct TOpenStruc {
    std::string tempfilename;        // the copy
    std::string tempfolderw;         // the folder it was extracted into (the root of its stored folders)
    std::string archive;             // the archive it came from
    std::int64_t olddate = 0;        // its modification time (ns) when last offered or extracted
    std::uint8_t mode = 0;           // 1: the archive's type can take the copy back
    bool running = false;            // its question is being asked
    QPointer<QFileSystemWatcher> DM; // the watcher of its folder (shared within a folder)
};

class TOpenedCopies : public QObject {
    Q_OBJECT
public:
    explicit TOpenedCopies(QObject* owner) : QObject(owner) {}

    std::vector<TOpenStruc> opfile;

    // The watcher of Folder, made on first use; every change it sees runs OnChanged.
    QFileSystemWatcher* WatcherOf(const std::string& folder);
    // Watches the copy of record K (again: an editor that saves by rename replaces the file).
    void Arm(std::size_t k);
    std::function<void()> OnChanged;

private:
    std::vector<std::pair<std::string, QPointer<QFileSystemWatcher>>> fWatchers;
};

// A file's modification time in nanoseconds; -1 when it cannot be read.
std::int64_t FileTimeNs(const std::string& path);
// A new folder of the private temp folder (tempw + "_QX" and a unique tail, mode 0700),
// without trailing '/'; empty when it cannot be made.
std::string NewTempFolder();
// Shows the numbered error of an entry name the safe-path routine refused.
void RefusedName(const std::string& name);

} // namespace kv
