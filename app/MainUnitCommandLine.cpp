// The first activation: the command line turned into work.
//
// Add and extract switches work without the start screen and end the run through the host
// (the window's close steps, or the console), with an exit code (TExitCode). The other
// switches and an archive argument leave the window open. Without a display everything that
// needs a window says so and ends the run with ecUnusable.
#include "app/MainUnitCommandLine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFileInfo>
#include <QtGlobal>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/AppSeams.h"
#include "app/AskPassword.h"
#include "app/ExceptionGuard.h"
#include "app/MainRoad.h"
#include "app/MainUnitAdd.h"
#include "app/MainUnitSets.h"
#include "app/MegaEmail.h"
#include "app/OperationMessage.h"
#include "app/OptionsUnit.h"
#include "app/QXStrings.h"
#include "app/Utils.h"
#include "engine/myfiles.h"
#include "engine/nbkConsts.h"
#include "engine/nbkGbls.h"
#include "engine/nbkUnBase.h"
#include "formats/nbkFormatTable.h"
#include "formats/nbkFormatUnits.h"
#include "platform/CodePages.h"
#include "platform/Drives.h"
#include "platform/UserFolders.h"

namespace kv {

// ---- the switch table ------------------------------------------------------------------

TCommandSwitch CommandSwitchOf(const QString& first) {
    // A lookup compares the whole first argument, case-sensitively, so "-az" and "-aze" cannot be
    // confused and "-AZ" matches nothing. The order of the rows therefore does not matter.
    static const std::pair<const char*, TCommandSwitch> kTable[] = {
        {"-convert", TCommandSwitch::csConvert},
        {"-batchzip", TCommandSwitch::csBatchZip},
        {"-a", TCommandSwitch::csAdd},
        {"-az", TCommandSwitch::csAddZip},
        {"-asz", TCommandSwitch::csAdd7z},
        {"-atg", TCommandSwitch::csAddTarGz},
        {"-atb", TCommandSwitch::csAddTarBz2},
        {"-at", TCommandSwitch::csAddTar},
        {"-ae", TCommandSwitch::csAddEmail},
        {"-aze", TCommandSwitch::csAddZipEmail},
        {"-es", TCommandSwitch::csExtractSub},
        {"-eh", TCommandSwitch::csExtractHere},
        {"-et", TCommandSwitch::csExtractTo},
        {"NewArchive", TCommandSwitch::csNewArchive},
        {"OpenArchive", TCommandSwitch::csOpenArchive}};
    for (const auto& [name, s] : kTable)
        if (first == QLatin1String(name)) return s;
    // DispatchCommandLine takes csNone to mean a path to open, so a mistyped switch ends up
    // reported as a file that was not found, unless a file of that name exists.
    return TCommandSwitch::csNone;
}

// DispatchCommandLine asks this before its own switch statement. An add switch entered in the
// table but left out here would fall through to the default branch and be treated as a file name.
bool IsAddSwitch(TCommandSwitch s) {
    using enum TCommandSwitch;
    return s == csAdd || s == csAddZip || s == csAdd7z || s == csAddTarGz || s == csAddTarBz2 ||
           s == csAddTar || s == csAddEmail || s == csAddZipEmail;
}

bool IsExtractSwitch(TCommandSwitch s) {
    using enum TCommandSwitch;
    return s == csExtractSub || s == csExtractHere || s == csExtractTo;
}

// ---- the selection list ----------------------------------------------------------------

namespace {

// A path the list may carry: absolute, valid UTF-8, no NUL.
bool UsablePath(const std::string& path) {
    return !path.empty() && path[0] == '/' && path.find('\0') == std::string::npos && IsValidUtf8(path);
}

// The count line: digits, blanks around them allowed.
bool ParseCount(const std::string& line, long& count) {
    // Accepts " 12 " as 12 and refuses "", "12a" and "-1". The scan has three stages (blanks,
    // digits, blanks) and must end exactly at the end of the line.
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    const std::size_t first = i;
    count = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
        // Tested before the multiplication, so count cannot exceed ten times the cap plus nine
        // however many digits the line holds. The exact limit is checked once more at the end,
        // because the last digit may have passed it.
        if (count > kMaxSelectionItems) return false;
        count = count * 10 + (line[i] - '0');
        ++i;
    }
    // No digit was consumed: an empty or blank line is refused rather than read as a count of 0.
    if (i == first) return false;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    return i == line.size() && count <= kMaxSelectionItems;
}

} // namespace

// An empty result means there is no per-user folder; TakeSelectionList then refuses the run
// without trying to open anything.
std::string SelectionListPath() {
    const std::string dir = SharedUserDir();
    return dir.empty() ? std::string() : dir + "/" + kSelectionListName;
}

// Reads the list in three stages: open and examine the file, take its bytes and remove it, then
// parse them. Expected are a count line, that many paths and an optional target line. A refusal
// leaves the reason in why and no items in list; lrMissing leaves why empty.
TListRead ReadSelectionList(const std::string& path, TSelectionList& list, std::string& why) {
    list = {};
    why.clear();
    // O_NONBLOCK: a FIFO planted under the name must not hold the program.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is kept apart from a refused one because TakeSelectionList reports it as
        // "No file(s) selected." and not as a broken list.
        if (errno == ENOENT) return TListRead::lrMissing;
        // O_NOFOLLOW makes open fail with ELOOP when the last part of the path is a link, hence
        // the separate wording.
        why =
            errno == ELOOP ? "it is a symbolic link" : std::string("it cannot be opened: ") + strerror(errno);
        return TListRead::lrRefused;
    }
    struct stat st {};
    std::string content;
    bool ours = false;
    // The checks use the open descriptor, not the name, so they describe the very file that is
    // read below even if the name is given to another file meanwhile.
    if (fstat(fd, &st) != 0) {
        why = "it cannot be examined";
    } else if (!S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
    } else if (st.st_uid != geteuid()) {
        why = "it belongs to another user";
    } else if (st.st_mode & 022) {
        why = "other users can change it";
    } else if (st.st_size > static_cast<off_t>(kMaxSelectionListSize)) {
        why = "it is larger than 16 MiB";
        // An oversized list has passed the type, owner and mode checks, so it is removed below
        // like one that was read, although its content is refused.
        ours = true;
    } else {
        ours = true;
        // Sized to the file (one byte more to see it grow), growing only up to the cap.
        content.resize(static_cast<std::size_t>(st.st_size) + 1);
        std::size_t done = 0;
        // The loop can store one byte beyond the cap, which is how a file that grew past it after
        // fstat is noticed. For a steady file of 100 bytes the buffer holds 101: one read
        // typically returns 100, the next returns 0 and ends the loop.
        while (done <= kMaxSelectionListSize) {
            // The buffer is full, so the file is longer than fstat said. Doubling (101 to 202
            // bytes, for example) stops at the cap plus one; without room left, read would be
            // asked for 0 bytes and its 0 would pass for the end of the file.
            if (done == content.size())
                content.resize(std::min(content.size() * 2, kMaxSelectionListSize + 1));
            const ssize_t n = read(fd, content.data() + done, content.size() - done);
            // A signal interrupted the call before any data came; nothing was lost, so the read is
            // simply repeated.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                why = "it cannot be read";
                break;
            }
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        // Cuts off the unused tail of the buffer, whose zero bytes would otherwise be parsed as
        // part of the last line.
        content.resize(done);
        if (why.empty() && done > kMaxSelectionListSize) why = "it is larger than 16 MiB";
    }
    close(fd);
    // The list is taken: removed once read, unless it is no file of ours (and only when the
    // name still means the file read).
    if (ours) {
        struct stat now {};
        // Device and inode together identify the file. If another file has taken the name since
        // the open, it stays where it is.
        if (lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
            unlink(path.c_str());
    }
    // Placed after the removal, so a list of ours that was refused for its size or a read error
    // does not turn up again in the next run. The parsing errors below also come after the
    // removal.
    if (!why.empty()) return TListRead::lrRefused;

    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        // The last line need not end in a newline. When it does, no extra empty line arises,
        // because start then equals the content's size and the loop stops.
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(start, end - start);
        // Lists with CR LF line ends are accepted too. One CR is dropped per line; a path that
        // really ends in CR loses it here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    long count = 0;
    if (lines.empty() || !ParseCount(lines[0], count)) {
        why = "its first line is no count from 0 to 100001";
        return TListRead::lrRefused;
    }
    // The plus one is the count line itself: a count of 2 needs at least 3 lines.
    if (lines.size() < static_cast<std::size_t>(count) + 1) {
        why = "it holds fewer items than its count";
        return TListRead::lrRefused;
    }
    // Items are numbered from 1, which is both their index in lines, after the count line at index
    // 0, and the number shown in the message.
    for (long i = 1; i <= count; ++i) {
        std::string& item = lines[static_cast<std::size_t>(i)];
        if (!UsablePath(item)) {
            why = "item " + std::to_string(i) + " is no absolute path in UTF-8";
            list.Items.clear();
            return TListRead::lrRefused;
        }
        list.Items.push_back(std::move(item));
    }
    // With "2", "/a", "/b", "/out" the count is 2 and lines[3] is the target. An empty target line
    // counts as no target, and lines after it are ignored.
    if (lines.size() > static_cast<std::size_t>(count) + 1) {
        std::string& target = lines[static_cast<std::size_t>(count) + 1];
        if (!target.empty() && !UsablePath(target)) {
            why = "its target is no absolute path in UTF-8";
            list.Items.clear();
            return TListRead::lrRefused;
        }
        list.Target = std::move(target);
    }
    return TListRead::lrRead;
}

// ---- names -----------------------------------------------------------------------------

std::string FreeExtractTarget(const std::string& target) {
    const auto isFile = [](const std::string& name) {
        struct stat st {};
        return stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
    };
    // The trailing slash has to go before the test: stat on "/d/data/" fails when "/d/data" is a
    // plain file, and the clash would be missed.
    const std::string base = _RemoveDirTail(target);
    if (!isFile(base)) return target;
    // If "/d/data" is a file, "/d/data(1)" is tried, then "/d/data(2)" and so on. A candidate that
    // is already a folder is accepted, since only a non-folder stands in the way of extraction.
    for (int n = 1;; ++n) {
        const std::string candidate = base + "(" + std::to_string(n) + ")";
        if (!isFile(candidate)) return candidate;
    }
}

// ---- the dispatcher --------------------------------------------------------------------

namespace {

// True for regular files alone, after following links. The lambda in FreeExtractTarget is wider
// and also counts pipes, sockets and devices as being in the way.
bool IsFile(const std::string& name) {
    struct stat st {};
    return stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A new folder of this process under the private temporary folder, recorded for deletion at
// close; empty when it cannot be made.
std::string NewWorkFolder(const std::string& prefix) {
    std::string pattern = _GetTempPathStr();
    if (pattern.empty()) return {};
    pattern += prefix + "XXXXXX";
    // mkdtemp writes the chosen name over the six X's in pattern, so from here on pattern is the
    // real path.
    if (!mkdtemp(pattern.data())) return {};
    // The trailing slash is what tells DeleteRecordedTempFiles that the entry is a folder; without
    // it the folder would be left behind.
    AddTempFile(pattern + "/");
    return pattern + "/";
}

} // namespace

TMainRoad::TMainRoad(IMainRoadHost& host, const QStringList& args) : fHost(host), fArgs(args) {
    SevenZip1 = std::make_unique<TSevenZip>();
}

TMainRoad::~TMainRoad() = default;

bool TMainRoad::Headless() const {
    return AppSeams().Console();
}

void TMainRoad::Tell(const QString& text, bool error) {
    AppSeams().MessageBox(fHost.Window(), text, ProductCaption(), error ? mtError : mtInformation, mbOK);
}

void TMainRoad::EndRun(int exitCode) {
    fHost.EndRun(exitCode);
}

// Ends the run as well as reporting, so callers return straight after it.
void TMainRoad::NeedsDisplay() {
    Tell(LoadResString("This needs a display: neither DISPLAY nor WAYLAND_DISPLAY is set."), true);
    EndRun(ecUnusable);
}

// Returning false means that the user has been told and EndRun has been called; the caller must
// just return. An empty list still returns true, so callers that need items check for that
// themselves.
bool TMainRoad::TakeSelectionList(TSelectionList& list) {
    const std::string path = SelectionListPath();
    // This text is used when SelectionListPath gives nothing. Otherwise ReadSelectionList clears
    // it and sets its own reason.
    std::string why = "the per-user folder cannot be used";
    const TListRead read = path.empty() ? TListRead::lrRefused : ReadSelectionList(path, list, why);
    if (read == TListRead::lrRead) {
        // A FIFO, a device or a socket is never opened: the run is refused before it starts.
        bool special = false;
        // The loop does not stop at the first special file: each one is named before the run is
        // given up.
        for (const std::string& item : list.Items)
            if (IsSpecialFile(item)) {
                Tell(QString::fromStdString(SpecialFileMessage(item)), true);
                special = true;
            }
        if (!special) return true;
        EndRun(ecFailed);
        return false;
    }
    if (read == TListRead::lrMissing) {
        Tell(LoadResString("No file(s) selected."), true);
    } else {
        Tell(LoadResString("The list of selected files cannot be used:") + "\n" +
                 QString::fromStdString(path) + "\n" + QString::fromStdString(why),
             true);
    }
    EndRun(ecUnusable);
    return false;
}

// Decides in a fixed order: no arguments, skin package, add and extract switches, page switches,
// then a path to open. Branches that return leave AfterDispatch out; the New and Open switches and
// a path argument that did not end the run reach it.
void TMainRoad::DispatchCommandLine() {
    TAppState& app = App();
    if (fArgs.isEmpty()) {
        if (Headless()) return NeedsDisplay();
        return fHost.StartScreen();
    }
    // A skin package: installed, and the program restarts; declined, it is opened as any
    // other argument.
    if (!Headless() && fHost.InstallSkin(QFileInfo(fArgs.first()).absoluteFilePath().toStdString())) return;
    const TCommandSwitch s = CommandSwitchOf(fArgs.first());
    if (IsAddSwitch(s)) return RunAddSwitch(s);
    if (IsExtractSwitch(s)) return RunExtractSwitch(s);
    switch (s) {
    case TCommandSwitch::csConvert:
    case TCommandSwitch::csBatchZip: {
        // Asked before the list is taken, because reading the list removes it. A run that cannot
        // show the page leaves the list in place.
        if (Headless()) return NeedsDisplay();
        TSelectionList list;
        if (!TakeSelectionList(list)) return;
        if (s == TCommandSwitch::csConvert)
            fHost.ShowConvertPage(list.Items);
        else
            fHost.ShowBatchZipPage(list.Items);
        return;
    }
    case TCommandSwitch::csNewArchive:
    case TCommandSwitch::csOpenArchive:
        if (Headless()) return NeedsDisplay();
        if (s == TCommandSwitch::csNewArchive)
            fHost.NewArchive();
        else
            fHost.OpenArchive();
        break;
    default: {
        const QString argument = QFileInfo(fArgs.first()).absoluteFilePath();
        // A pipe, a socket or a device (also behind a link) is named as what it is: reading one
        // may never end. A link that points at nothing is named as a link.
        struct stat st {};
        const std::string path = argument.toStdString();
        // lstat sees the name itself and stat what it leads to. If the first succeeds and the
        // second fails, the name is a link that cannot be followed. After both, st describes the
        // final target, so the type tests below see through links.
        const bool there = ::lstat(path.c_str(), &st) == 0;
        const bool resolved = there && ::stat(path.c_str(), &st) == 0;
        // The order matters: st holds usable data for the type tests only once both calls have
        // succeeded. Regular files and folders give nullptr and go on to be opened.
        const char* kind = !there                                       ? "File not found"
                           : !resolved                                  ? "Not a file but a symbolic link"
                           : S_ISFIFO(st.st_mode)                       ? "Not a file but a named pipe (FIFO)"
                           : S_ISSOCK(st.st_mode)                       ? "Not a file but a socket"
                           : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "Not a file but a device"
                                                                        : nullptr;
        if (kind) {
            Tell(LoadResString(kind) + "\n" + fArgs.first(), true);
            // With a window the message is enough and the window stays open through AfterDispatch;
            // on the console there is nothing left to do, so the run ends.
            if (Headless()) return EndRun(ecUnusable);
            break;
        }
        if (Headless()) return NeedsDisplay();
        app.ZipFileW = argument.toStdString();
        app.RealArchive.clear();
        fHost.OpenArgument(app.ZipFileW);
        break;
    }
    }
    fHost.AfterDispatch();
}

// ---- add switches ----------------------------------------------------------------------

void TMainRoad::RunAddSwitch(TCommandSwitch s) {
    using enum TCommandSwitch;
    // Runs in stages: take the list, choose format and name, optionally show the page, settle what
    // happens to an existing archive, add, and mail if asked. Each exit goes through EndRun or a
    // helper that has called it, so the host gets an exit code.
    TAppState& app = App();
    const bool withPage = s == csAdd || s == csAddEmail;
    const bool email = s == csAddEmail || s == csAddZipEmail;
    if (withPage && Headless()) return NeedsDisplay();
    TSelectionList list;
    if (!TakeSelectionList(list)) return;
    if (list.Items.empty()) {
        Tell(LoadResString("No file(s) selected."), true);
        return EndRun(ecUnusable);
    }

    TCommandAdd add;
    std::string suffix;
    // Format 4 covers the three tar variants, and the suffix alone tells them apart in the
    // archive's name. It also picks the entries of cmethod and ccompression in CommandLineAdd.
    switch (s) {
    case csAdd7z: add.Format = 1, suffix = ".7z"; break;
    case csAddTarGz: add.Format = 4, suffix = ".tar.gz"; break;
    case csAddTarBz2: add.Format = 4, suffix = ".tar.bz2"; break;
    case csAddTar: add.Format = 4, suffix = ".tar"; break;
    default: add.Format = 0, suffix = ".zip"; break;
    }
    app.Ext = add.Format == 1 ? ".7z" : add.Format == 4 ? ".tar" : ".zip";
    // A target from the list is taken as it stands, with no suffix added. Without one, the name is
    // derived from the selected items.
    if (!list.Target.empty()) {
        add.Archive = list.Target;
    } else {
        getfilename(list.Items, add.Archive);
        add.Archive += suffix;
    }
    std::string outbox;
    if (email) {
        outbox = MailOutbox();
        if (outbox.empty()) {
            Tell(LoadResString("The mail outbox cannot be made."), true);
            return EndRun(ecFailed);
        }
        // Only the file name survives: a list target of "/home/u/a.zip" becomes "a.zip" inside the
        // outbox.
        add.Archive = outbox + "/" + _ExtractFileName(add.Archive);
    }
    add.RootFolder = _AppendDirTail(_GetCurrentDir());
    if (withPage) {
        // A second argument replaces the name worked out so far, including the outbox path of an
        // e-mail run. It is set before the page runs, so the page starts from it.
        if (fArgs.size() == 2) {
            app.Ext = down(_ExtractFileExt(fArgs[1].toStdString()));
            add.Archive = fArgs[1].toStdString();
        }
        if (!fHost.RunAddPage(list.Items, add)) return EndRun(ecFailed);
    }

    // An archive in the outbox was made by an earlier e-mail run: it is replaced unasked.
    const bool ownOutboxFile = email && _ExtractFilePath(add.Archive) == outbox + "/";
    bool replace = false;
    if (IsFile(add.Archive) && ownOutboxFile) {
        replace = true;
    } else if (IsFile(add.Archive)) {
        const QString archive = QString::fromStdString(add.Archive);
        if (_GetFileAttributes(add.Archive) & kAttrReadOnly) {
            platform::TDriveInfo drive;
            // A drive that cannot be inspected counts as fixed, so the user is still asked. On
            // removable and CD-ROM drives the run ends without trying to change the attribute.
            const bool fixed =
                !platform::Drives().Inspect(add.Archive, drive) ||
                (drive.Kind != platform::TDriveKind::Removable && drive.Kind != platform::TDriveKind::CDROM);
            const QString failed = LoadResString("There was an error while removing read-only attribute. The "
                                                 "attribute is not removed.");
            if (!fixed) {
                Tell(failed, true);
                return EndRun(ecFailed);
            }
            if (AppSeams().MessageBox(fHost.Window(),
                                      LoadResString("File ") + QFileInfo(archive).fileName() +
                                          LoadResString(" is read-only. To be able to update file, read-only "
                                                        "attribute should be removed. Remove read-only "
                                                        "attribute?"),
                                      ProductCaption(), mtConfirmation, mbYesNo) != mrYes)
                return EndRun(ecFailed);
            // The attributes are read back as well, so a call that reports success without
            // clearing the flag is still treated as a failure.
            if (!_SetFileAttributes(add.Archive, _GetFileAttributes(add.Archive) & ~kAttrReadOnly) ||
                (_GetFileAttributes(add.Archive) & kAttrReadOnly)) {
                Tell(failed, true);
                return EndRun(ecFailed);
            }
        }
        // For a CAB the update question is skipped and only overwriting is offered. For other
        // formats, No to updating leads to the overwrite question, and No to that ends the run.
        const bool cab = NameIsFormat(add.Archive, "CAB");
        if (cab || AppSeams().MessageBox(fHost.Window(),
                                         archive + LoadResString(" already exists. Update existing file?"),
                                         ProductCaption(), mtWarning, mbYesNo) != mrYes) {
            if (AppSeams().MessageBox(fHost.Window(), LoadResString("Overwrite ") + "\"" + archive + "\"?",
                                      ProductCaption(), mtWarning, mbYesNo) != mrYes)
                return EndRun(ecFailed);
            // Yes to updating leaves replace false, and CommandLineAdd then works on the existing
            // archive directly.
            replace = true;
        }
    }

    // Overwriting: the new archive is made apart and takes the old one's place only when
    // it is complete.
    bool ok = false;
    if (replace) {
        const std::string work = NewWorkFolder("_QXnew");
        if (!work.empty()) {
            TCommandAdd fresh = add;
            fresh.Archive = work + _ExtractFileName(add.Archive);
            // The new archive keeps its final file name inside the work folder. If adding fails or
            // is canceled, MyReplaceFile is not reached and the old archive stays as it was.
            ok = CommandLineAdd(list.Items, fresh);
            int error = 0;
            if (ok && !MyReplaceFile(fresh.Archive, add.Archive, &error)) {
                Tell(QString::fromStdString(add.Archive) + "\n" + QString::fromLocal8Bit(strerror(error)),
                     true);
                ok = false;
            }
            // Done on success and failure alike. The folder is also on the list of recorded
            // temporary files, which covers a run that leaves before this point.
            DeleteDir(work);
        }
    } else {
        ok = CommandLineAdd(list.Items, add);
    }
    if (ok && email) {
        // The archive stays: in the outbox until a start a day later, elsewhere for good.
        TMegaMail mail;
        mail.SetAttachedFiles({add.Archive});
        mail.Attachment = true;
        mail.Execute();
    }
    EndRun(ok ? ecDone : ecFailed);
}

// Shared by the direct and the overwriting path. Exceptions end here, so HideProgress is always
// paired with ShowProgress and the caller only sees true or false.
bool TMainRoad::CommandLineAdd(const std::vector<std::string>& items, const TCommandAdd& add) {
    TAppState& app = App();
    // A cancel left over from earlier work would make the result below false.
    app.canceled = false;
    bool ok = false;
    fHost.ShowProgress();
    try {
        ok = AddFiles(add.Archive, items, app.cmethod[static_cast<std::size_t>(add.Format)],
                      app.ccompression[static_cast<std::size_t>(add.Format)], add.FolderInfo, add.Encryption,
                      add.RootFolder, true, app.mvssmode == 0 && app.uacenabled,
                      static_cast<std::uint8_t>(app.mvssmode - 1), app.mvssext, add.MultiCore, add.Solid,
                      add.SpanningMode, add.SpanningSize);
    } catch (...) {
        HandleCurrentException();
        ok = false;
    }
    fHost.HideProgress();
    // A true result from AddFiles is not enough: the run must not have been canceled and the
    // archive must exist as a regular file.
    return ok && !app.canceled && IsFile(add.Archive);
}

// ---- extract switches ------------------------------------------------------------------

void TMainRoad::RunExtractSwitch(TCommandSwitch s) {
    using enum TCommandSwitch;
    // Works through the items one by one. A failed item marks the run as failed but the rest are
    // still extracted; only a cancel stops the loop.
    TAppState& app = App();
    // Only exactly two arguments name the target; any other count asks for it on the page.
    const bool twoArgs = fArgs.size() == 2;
    const bool page = s == csExtractTo && !twoArgs;
    if (page && Headless()) return NeedsDisplay();
    TSelectionList list;
    if (!TakeSelectionList(list)) return;
    if (list.Items.empty()) {
        Tell(LoadResString("No file(s) selected."), true);
        return EndRun(ecUnusable);
    }
    app.extractall = 0;
    TCommandExtract ex;
    // The page is given an archive name only when a single one is selected; with several, the
    // folder chosen there serves them all.
    if (list.Items.size() == 1) ex.Archive = list.Items[0];
    if (page && !fHost.RunExtractPage(ex)) return EndRun(ecFailed);

    bool failed = false;
    for (const std::string& item : list.Items) {
        std::string target;
        // A second argument wins over the switch, so "-eh" with a folder extracts there and not
        // beside the archive.
        if (twoArgs)
            target = fArgs[1].toStdString();
        else if (s == csExtractHere)
            target = _ExtractFilePath(item);
        else if (s == csExtractSub)
            target = _ExtractFilePath(item) + getsubdir(_ExtractFileName(item));
        else
            target = ex.Folder;
        // The subfolder's name is derived from the archive's file name, so the result is checked
        // before anything is written to it.
        if (s == csExtractSub && !SubfolderLiesInside(target)) {
            Tell(QString::fromStdString(SubfolderOutsideMessage(target)), true);
            failed = true;
            continue;
        }
        app.Ext = down(_ExtractFileExt(item));
        target = FreeExtractTarget(target);
        std::string archive = item;
        const TArchiveRoute route = RouteArchive(item);
        // A volume of a RAR set is read from the set's first volume on.
        if (route.Row && route.Row->ArcTypes.Contains(atRar)) archive = getfirstrar(item);
        // A compressed tar takes two steps: the outer layer is unpacked into a work folder, then
        // the tar found there is extracted to the target, which was already worked out from the
        // original item.
        if (route.TarInside) {
            archive = UnpackCompressedTar(item);
            if (archive.empty()) {
                // The outer layer is damaged: said with what the library found inside.
                const QString name = QString::fromStdString(_ExtractFileName(item));
                if (LastSummary.Failed.empty()) Tell(name + ": " + LoadResString("Corrupt input"), true);
                for (const TFailedEntry& f : LastSummary.Failed)
                    Tell(name + ": " + QString::fromStdString(f.Reason), true);
                failed = true;
                continue;
            }
            app.Ext = ".tar";
        }
        app.canceled = false;
        if (!CommandLineExtract(archive, target, ex)) failed = true;
        // Checked after the extraction so that canceling one archive does not start the next.
        if (app.canceled) {
            failed = true;
            break;
        }
    }
    EndRun(failed ? ecFailed : ecDone);
}

// Returns the path of the unpacked tar, or an empty string on failure. The file lies in a recorded
// work folder and has to outlive this call, because the caller extracts from it next.
std::string TMainRoad::UnpackCompressedTar(const std::string& item) {
    TAppState& app = App();
    const std::string dir = NewWorkFolder("_QXtar");
    if (dir.empty()) return {};
    TSevenZip& sz = *SevenZip1;
    sz.SetFileName(item);
    sz.ExtractBaseDir = dir;
    sz.UseFolderNames = false;
    sz.FileSpec.clear();
    // Cleared because the name is read after Extract to find the tar; a name left from the
    // previous item would be mistaken for this one's result.
    sz.LastFileName.clear();
    // Unpacking overwrites in the private folder; the choice for the archive's own
    // extraction comes back afterwards.
    const int extractall = app.extractall;
    app.extractall = 1;
    app.arc_working = true;
    LastSummary.Clear();
    fExtractTarget = dir;
    BindSevenZipHandlers();
    try {
        sz.Extract();
    } catch (...) {
        // The same two resets follow the try block for the normal path. Both are needed, or the
        // overwrite choice of 1 would carry over to the user's own extraction.
        app.arc_working = false;
        app.extractall = extractall;
        HandleCurrentException();
        return {};
    }
    app.arc_working = false;
    app.extractall = extractall;
    std::string tar = sz.LastFileName;
    // Extract returning without an exception does not prove success: a file must have been written
    // and both error fields must be clear, so a partly unpacked tar is not passed on.
    if (tar.empty() || !IsFile(tar) || sz.error > 0 || sz.ErrorCode != 0) return {};
    // The inner file may carry a name that does not say tar. It gets the format's usual extension,
    // so that the name fits the ".tar" the caller puts in app.Ext.
    if (!NameIsFormat(tar, "TAR")) {
        const std::string renamed = tar + std::string(FormatViewNamed("TAR")->UsualExtension());
        if (std::rename(tar.c_str(), renamed.c_str()) != 0) return {};
        tar = renamed;
    }
    return tar;
}

bool TMainRoad::CommandLineExtract(const std::string& archive, const std::string& target,
                                   const TCommandExtract& ex) {
    TAppState& app = App();
    // Cleared for each archive, because the result below is read from app.error and one failure
    // would otherwise spoil the archives after it.
    app.error = 0;
    fHost.ShowProgress();
    try {
        ExtractFiles(archive, target, {}, app.extractall == 1, ex.UseFolders, ex.OpenFolder, "/");
    } catch (...) {
        HandleCurrentException();
        app.error = 1;
    }
    fHost.HideProgress();
    return app.error == 0 && !app.canceled;
}

// ---- the console's run ------------------------------------------------------------------

bool IsInsideFolder(const std::string& path, const std::string& folder) {
    // A relative path is refused outright, and an empty folder contains nothing, so with no
    // temporary folder set nothing counts as inside.
    if (folder.empty() || path.empty() || path[0] != '/') return false;
    // The comparison is on text alone and does not resolve links. "/t/w/../x" becomes "/t/x",
    // which relative to "/t/w" is "../x" and is refused; "/t/w/a" gives "a" and passes.
    const std::filesystem::path p = std::filesystem::path(path).lexically_normal();
    const std::filesystem::path f = std::filesystem::path(folder).lexically_normal();
    const auto rel = p.lexically_relative(f);
    // A first part of "." means that path is the folder itself, which does not count as inside, so
    // the temporary folder as a whole is not deleted.
    return !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".";
}

void DeleteRecordedTempFiles() {
    TAppState& app = App();
    for (const std::string& name : app.tempfilew) {
        if (name.empty()) continue;
        // Only what lies inside the private temporary folder is ever deleted.
        if (!IsInsideFolder(name, app.tempw)) {
            qWarning("kvzip: not deleting %s: outside the temporary folder", name.c_str());
            continue;
        }
        struct stat st {};
        // The entry's form and the object on disk must agree: a trailing slash calls for a folder,
        // no slash for something else. Otherwise the entry is skipped.
        if (name.back() == '/') {
            if (lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) DeleteDir(name);
        } else if (lstat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            unlink(name.c_str()); // a link is removed, never followed
        }
    }
    app.tempfilew.clear();
}

// The order is setup, run, close. tempw has to be set first, since DeleteRecordedTempFiles
// compares every entry with it.
int RunCommandLineOnConsole(const QStringList& args) {
    TAppState& app = App();
    app.tempw = _GetTempPathStr();
    app.tempfilew.clear();
    load_options();
    app.canrar = !app.rarpath.empty() && QFileInfo(QString::fromStdString(app.rarpath)).isFile();
    TConsoleRoadHost host;
    {
        // The inner braces destroy the road, and the TSevenZip it owns, before the temporary files
        // are deleted.
        TMainRoad road(host, args);
        try {
            road.DispatchCommandLine();
        } catch (...) {
            HandleCurrentException();
            // An exception that got past the road may have left no exit code, so failure is set
            // here and the close steps below still run.
            host.ExitCode = ecFailed;
        }
    }
    // The close steps of a run: the options kept, the private files gone, no password left.
    save_options();
    DeleteRecordedTempFiles();
    WipeRememberedPassword();
    return host.ExitCode;
}

} // namespace kv
