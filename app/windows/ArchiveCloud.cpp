// The archive window's cloud commands (TArchiveForm::updateclouds, dxBarButton20Click,
// uploadtocloud, downloadfromcloud).
#include "app/windows/ArchiveCloud.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QFileInfo>
#include <QMenu>
#include <algorithm>
#include <filesystem>
#include <random>

#include "app/AppSeams.h"
#include "app/ExceptionGuard.h"
#include "app/MainFormBase.h"
#include "app/QXStrings.h"
#include "app/SiblingPrograms.h"
#include "app/Utils.h"
#include "app/windows/ArchiveForm.h"
#include "engine/nbkLoadLib.h"
#include "platform/IniFile.h"
#include "platform/Registry.h"

namespace kv {

namespace {

constexpr const char* kGeneralKey = "\\Software\\Kavelin\\Kavelin Zip Pro\\General";
constexpr const char* kCloudsKey = "\\Software\\Kavelin\\Kavelin Zip Pro\\Clouds";

// Uses stat, so a symbolic link to a regular file passes, while a directory, a missing path and an
// empty string fail. The tool lookup in updateclouds and the result check in downloadfromcloud
// both rely on this.
bool IsFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Leaves "/tmp/a/" as it is and turns "/tmp/a" into "/tmp/a/"; an empty string becomes "/".
std::string WithSlash(const std::string& dir) {
    return !dir.empty() && dir.back() == '/' ? dir : dir + "/";
}

// Disables the main window while the cloud tool runs.
class TMainDisabled {
public:
    // The destructor enables the window again on return or exception alike, so the object's scope
    // decides how long the window is locked. The widget isn't owned and must outlive the object.
    explicit TMainDisabled(QWidget* w) : fWidget(w) { fWidget->setEnabled(false); }
    ~TMainDisabled() { fWidget->setEnabled(true); }
    // A copy would enable the window as soon as it was destroyed, while the first object was still
    // meant to hold the lock.
    TMainDisabled(const TMainDisabled&) = delete;
    TMainDisabled& operator=(const TMainDisabled&) = delete;

private:
    QWidget* fWidget;
};

// Walks depth first and appends regular files to out. With a file "b.txt" and a folder "a" holding
// "z.txt", the result is a/z.txt, then b.txt.
void ScanFolder(const std::filesystem::path& dir, std::vector<std::string>& out) {
    std::error_code ec;
    std::vector<std::filesystem::directory_entry> entries;
    // With the error code, a folder that can't be opened gives an empty range and adds nothing.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        entries.push_back(e);
    // Directory iteration has no defined order; sorting by file name makes the numbering in the
    // exchange file repeatable.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& e : entries) {
        // The link itself is examined, not its target. Links are therefore neither entered nor
        // listed, which also keeps a link to a parent folder from causing endless recursion.
        const auto status = e.symlink_status(ec);
        if (ec) continue;
        if (std::filesystem::is_directory(status))
            ScanFolder(e.path(), out);
        else if (std::filesystem::is_regular_file(status))
            out.push_back(e.path().string());
    }
}

} // namespace

QString CloudTypeLabel(int type) {
    static const char* const labels[] = {"Azure", "S3", "DropBox", "GoogleDrive", "OneDrive", "Box"};
    // The type comes from the registry and may be any integer, so it is checked before it indexes
    // the table.
    if (type < 0 || type > 5) return LoadResString("Unknown");
    return labels[type];
}

// Returns a free path such as folder + "_QX417.dat", or an empty string when all 1000 numbers are
// taken. The folder must already end in a slash, and nothing is created here.
std::string DrawExchangeName(const std::string& folder, const std::string& ext) {
    std::vector<int> numbers(1000);
    for (int i = 0; i < 1000; ++i)
        numbers[static_cast<std::size_t>(i)] = i;
    // Shuffling the full list gives a random order and still tries each number at most once.
    std::shuffle(numbers.begin(), numbers.end(), std::mt19937(std::random_device{}()));
    for (int n : numbers) {
        const std::string name = folder + "_QX" + std::to_string(n) + ext;
        struct stat st {};
        // Just ENOENT counts as free: a failure such as denied access says nothing about the name.
        // lstat also treats a dangling link as taken.
        if (lstat(name.c_str(), &st) != 0 && errno == ENOENT) return name;
    }
    return {};
}

std::vector<std::string> FilesBelow(const std::string& dir) {
    std::vector<std::string> out;
    ScanFolder(dir, out);
    return out;
}

// ---------------------------------------------------------------------------

void TArchiveForm::updateclouds() {
    TAppState& app = App();
    try {
        TRegistry reg(KEY_READ);
        reg.SetRootKey(HKEY_CURRENT_USER);
        if (reg.OpenKeyReadOnly(kGeneralKey)) {
            // Without a stored value this becomes the program folder, which fails the IsFile test
            // below and so leads to the search for the tool beside the program.
            app.qxclouddirectory =
                reg.ValueExists("QXCloudDirectory") ? reg.ReadString("QXCloudDirectory") : ProgramDir();
            reg.CloseKey();
        }
        // Cleared even if the clouds key can't be opened, so accounts from an earlier call don't
        // linger.
        app.clouds.clear();
        if (reg.OpenKeyReadOnly(kCloudsKey)) {
            // The table holds at most 100 accounts. Account names and credentials are the
            // tool's alone: they are never read here.
            const int nr = reg.ValueExists("NrClouds") ? reg.ReadInteger("NrClouds") : 0;
            // Value names count from 1. The clamp makes a negative count read nothing and holds a
            // large one to kMaxClouds.
            for (int i = 1; i <= std::clamp(nr, 0, kMaxClouds); ++i) {
                tcloud c;
                const std::string n = std::to_string(i);
                c.cloudname = reg.ValueExists("CloudName" + n)
                                  ? reg.ReadString("CloudName" + n)
                                  : (LoadResString("My Cloud ") + QString::fromStdString(n)).toStdString();
                // A missing type falls back to 2, which CloudTypeLabel shows as DropBox.
                c.cloudtype = reg.ValueExists("CloudType" + n) ? reg.ReadInteger("CloudType" + n) : 2;
                app.clouds.push_back(c);
            }
        }
    } catch (const ERegistryException&) {
        // What was read stays.
    }

    // A stored path that names a file wins over the tool in the program folder.
    if (IsFile(app.qxclouddirectory)) {
        app.qxclouds = true;
    } else if (IsFile(ProgramDir() + "/" + kCloudTool)) {
        app.qxclouddirectory = ProgramDir() + "/" + kCloudTool;
        app.qxclouds = true;
    } else {
        app.qxclouds = false;
    }

    // The items are made again: items of accounts that are gone go with the old ones.
    for (QAction* a : sclouds2)
        delete a;
    for (QAction* a : dclouds2)
        delete a;
    // Deleting a QAction also takes it out of its menus, but these lists would still hold the dead
    // pointers.
    sclouds2.clear();
    dclouds2.clear();
    if (!app.qxclouds) return;
    if (app.clouds.empty()) {
        // A disabled entry stands in for the upload list; dclouds2 stays empty in this case.
        QAction* none = new QAction(LoadResString("No clouds configured."), this);
        none->setObjectName("sclouds2_1");
        none->setEnabled(false);
        dxBarSubItem10->addAction(none);
        sclouds2.push_back(none);
        return;
    }
    for (std::size_t i = 0; i < app.clouds.size(); ++i) {
        const tcloud& c = app.clouds[i];
        // The number is the account's 1-based position, matching CloudName1, CloudName2 and so on.
        // The handlers capture it by value and pass it to the tool as -account.
        const int n = static_cast<int>(i) + 1;
        const QString caption =
            QString::fromStdString(c.cloudname) + " (" + CloudTypeLabel(c.cloudtype) + ")";
        QAction* up = new QAction(caption, this);
        up->setObjectName(QString("sclouds2_%1").arg(n));
        connect(up, &QAction::triggered, this, [this, n] { Guarded([&] { uploadtocloud(n); }); });
        dxBarSubItem10->addAction(up);
        sclouds2.push_back(up);
        QAction* down = new QAction(caption, this);
        down->setObjectName(QString("dclouds2_%1").arg(n));
        connect(down, &QAction::triggered, this, [this, n] { Guarded([&] { downloadfromcloud(n); }); });
        dclouds2.push_back(down);
    }
}

// Shows the message itself, so callers simply return on true. It relies on the qxclouds flag last
// set by updateclouds.
bool TArchiveForm::CloudToolMissing() {
    if (App().qxclouds) return false;
    AppSeams().MessageBox(this, SiblingMissingText(TSiblingTool::stCloud), ProductCaption(), mtInformation,
                          mbOK);
    return true;
}

void TArchiveForm::dxBarButton20Click() {
    if (CloudToolMissing()) return;
    const TAppState& app = App();
    {
        const TMainDisabled wait(&fMain);
        RunProcess(app.qxclouddirectory, {"-configure"},
                   QFileInfo(QString::fromStdString(app.qxclouddirectory)).absolutePath().toStdString(),
                   "open", true);
    }
    // The accounts may have changed in the tool, so the registry is read and the menu items are
    // built again, after the window is enabled.
    updateclouds();
}

bool TArchiveForm::ExtractForCloud(const std::string& folder, const std::vector<std::string>& entries) {
    // Folders are kept, so two entries of one name in different folders both arrive.
    fMain.ShowProgress();
    fMain.ExtractFiles(App().ZipFileW, folder, entries, true, true, false, "/");
    fMain.HideProgress();
    return true;
}

// Writes an exchange file listing what to send, then starts the tool with it. The list is either
// the archive itself or the picked entries, extracted to a temporary folder first.
void TArchiveForm::uploadtocloud(int n) {
    if (CloudToolMissing()) return;
    TAppState& app = App();
    app.tempw = WithSlash(app.tempw);
    const std::string exchange = DrawExchangeName(app.tempw, ".dat");
    if (exchange.empty()) return;
    TIniFile ini(exchange);
    const std::vector<int> picked = PickedRows();
    // With nothing picked the whole archive is sent without asking.
    bool whole = picked.empty();
    if (!whole)
        whole = AppSeams().MessageBox(
                    this,
                    LoadResString("Please select action: \"Yes\" to send complete archive to "
                                  "the cloud, or \"No\" to send only selected files to the cloud."),
                    ProductCaption(), mtConfirmation, mbYesNo) == mrYes;
    if (whole) {
        ini.WriteInteger("General", "NrFiles", 1);
        ini.WriteString("Files", "Name1", app.RealArchive.empty() ? app.ZipFileW : app.RealArchive);
    } else {
        std::string folder = DrawExchangeName(app.tempw, "");
        if (folder.empty() || mkdir(folder.c_str(), 0700) != 0) return;
        folder = WithSlash(folder);
        AddTempFile(folder);
        std::vector<std::string> entries;
        const TEntryTable& table = *app.table;
        for (int r : picked) {
            const TFile& f = table.files(r);
            // The parent-folder row is not an entry of the archive.
            if (f.name == "../") continue;
            const std::string name = table.PathOf(f) + std::string(f.name);
            entries.push_back(name.back() == '/' ? name + "*" : name);
        }
        // The entries keep their folders, so that two of the same name both arrive.
        if (!ExtractForCloud(folder, entries)) return;
        // The files are counted on disk, not from entries, because one folder pattern can yield
        // many files. The first is written as Name1.
        const std::vector<std::string> files = FilesBelow(folder);
        ini.WriteInteger("General", "NrFiles", static_cast<int>(files.size()));
        for (std::size_t i = 0; i < files.size(); ++i)
            ini.WriteString("Files", "Name" + std::to_string(i + 1), files[i]);
    }
    if (!ini.UpdateFile(true)) return;
    // The exchange file (and the folder of the entries) stay for the tool until the end.
    AddTempFile(exchange);
    const TMainDisabled wait(&fMain);
    RunProcess(app.qxclouddirectory, {"-upload", "-account:" + std::to_string(n), exchange},
               QFileInfo(QString::fromStdString(app.qxclouddirectory)).absolutePath().toStdString(), "open",
               true);
}

// The tool gets the exchange file's name and the target folder; the path it reports there is then
// opened as an archive, or its folder is offered.
void TArchiveForm::downloadfromcloud(int n) {
    if (CloudToolMissing()) return;
    TAppState& app = App();
    std::string path;
    {
        // This block ends before the result is handled, so the window is enabled again when the
        // archive opens or the question appears.
        const TMainDisabled wait(&fMain);
        app.tempw = WithSlash(app.tempw);
        const std::string exchange = DrawExchangeName(app.tempw, ".dat");
        if (exchange.empty()) return;
        RunProcess(app.qxclouddirectory,
                   {"-download", "-oneaction", "-account:" + std::to_string(n), exchange, app.tempw},
                   QFileInfo(QString::fromStdString(app.qxclouddirectory)).absolutePath().toStdString(),
                   "open", true);
        if (IsFile(exchange)) {
            const TIniFile ini(exchange);
            // One file is handled per download, so Name1 is enough. Without a reported file the
            // path stays empty, and the IsFile test below ends the command silently.
            if (ini.ReadInteger("General", "NrFiles", 0) >= 1) path = ini.ReadString("Files", "Name1", "");
            unlink(exchange.c_str());
        }
    }
    if (!IsFile(path)) return;
    if (isarc(path)) {
        fMain.OpenLused(0, QString::fromStdString(path));
        return;
    }
    const QString name = QFileInfo(QString::fromStdString(path)).fileName();
    if (AppSeams().MessageBox(this,
                              LoadResString("File \"") + name +
                                  LoadResString("\" is not an archive. Would you like to open the folder of "
                                                "downloaded file?"),
                              ProductCaption(), mtConfirmation, mbYesNo) == mrYes)
        AppSeams().OpenDocument(QFileInfo(QString::fromStdString(path)).absolutePath().toStdString());
}

} // namespace kv
