// Cloud accounts of the archive window against a WebDAV server on 127.0.0.1 (lighttpd, started
// and stopped by the test) and a stand-in cloud tool: a script that moves the exchange file's
// files with curl. The menus for no tool, no account and named accounts; uploading the whole
// archive (the outer file of an unpacked TAR) and picked entries with their folders;
// downloading an archive (opened) and a text file (the question about its folder); the tool's
// argument vector; the main window disabled while the tool runs.
#include "app/windows/ArchiveCloud.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QItemSelectionModel>
#include <QMenu>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/MainUnit.h"
#include "app/QXLanguages.h"
#include "app/QXStrings.h"
#include "app/Utils.h"
#include "app/kav_lang2.h"
#include "app/windows/ArchiveForm.h"
#include "platform/KavLang2Library.h"
#include "platform/Registry.h"
#include "tests/app/AppTestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Lets the archive window start a bash script in place of the cloud tool, then checks both the
// arguments it was given and the bytes that reached a local WebDAV server. The script takes its
// port, log path and file to fetch from environment variables, which the sandbox sets and later
// restores. A transfer test starts the server, passes on its port, installs the tool and sets the
// number of accounts before Open builds the window. TToolSeams records the start, notes whether
// the main window was enabled, and then runs the process for real.
const fs::path kSourceDir = fs::path(KV_FIXTURE_DIR).parent_path().parent_path();

// The stand-in tool. Each run appends its arguments (one a line, then "--") to $KV_CLOUD_LOG;
// files go to and come from http://127.0.0.1:$KV_CLOUD_PORT/account<n>/. An upload keeps the
// path below the exchange folder (_QX<n>/) of each file, else its name; a download fetches
// $KV_CLOUD_FETCH into the folder it is given and names it in the exchange file.
constexpr const char* kTool = R"TOOL(#!/bin/bash
printf '%s\n' "$@" -- >> "$KV_CLOUD_LOG"
base="http://127.0.0.1:$KV_CLOUD_PORT"
value() { sed -n "s/^$2=//p" "$1" | head -n 1; }
case "$1" in
-upload)
  dir="$base/account${2#-account:}"
  curl -sf -X MKCOL "$dir/" > /dev/null
  nr=$(value "$3" NrFiles)
  for ((i = 1; i <= nr; i++)); do
    f=$(value "$3" "Name$i")
    if [[ "$f" =~ /_QX[0-9]+/(.*)$ ]]; then rel="${BASH_REMATCH[1]}"; else rel=$(basename "$f"); fi
    sub=""
    IFS=/ read -ra parts <<< "$(dirname "$rel")"
    for p in "${parts[@]}"; do
      [[ "$p" == "." ]] && continue
      sub="$sub$p/"
      curl -sf -X MKCOL "$dir/$sub" > /dev/null
    done
    curl -sf -T "$f" "$dir/$rel" > /dev/null || exit 1
  done ;;
-download)
  curl -sf -o "$5$KV_CLOUD_FETCH" "$base/account${3#-account:}/$KV_CLOUD_FETCH" || exit 1
  printf '[General]\nNrFiles=1\n[Files]\nName1=%s\n' "$5$KV_CLOUD_FETCH" > "$4" ;;
esac
exit 0
)TOOL";

// Binds to port 0 so that the kernel picks an unused port, reads the choice back, and closes the
// socket again so that the server can take the port.
int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Overwrites the zero port in the address with the one the kernel assigned; it is in network
    // byte order until ntohs.
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// A WebDAV server over a private folder, stopped when the object ends.
class TDavServer {
public:
    // Writes a configuration, starts lighttpd as a child process and waits until it accepts
    // connections. Failing to start is not reported here, so the tests assert Up() next.
    explicit TDavServer(const fs::path& work) : fRoot(work / "dav") {
        fs::create_directories(fRoot);
        Port = FreePort();
        const fs::path conf = work / "lighttpd.conf";
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the child reads it.
        std::ofstream(conf) << "server.document-root = \"" << fRoot.string() << "\"\n"
                            << "server.bind = \"127.0.0.1\"\nserver.port = " << Port << "\n"
                            << "server.modules = (\"mod_webdav\")\nwebdav.activate = \"enable\"\n"
                            << "webdav.is-readonly = \"disable\"\n"
                            << "server.errorlog = \"" << (work / "dav.log").string() << "\"\n";
        fPid = fork();
        if (fPid == 0) {
            // With -D lighttpd stays in the foreground, so fPid is the server itself and the
            // signal in the destructor reaches it.
            execlp("lighttpd", "lighttpd", "-D", "-f", conf.c_str(), static_cast<char*>(nullptr));
            // Reached when lighttpd cannot be run. The child is a copy of the test process, so it
            // must leave at once, without running the parent's exit handlers or going on with the
            // tests.
            _exit(127);
        }
        // Up to 100 tries 20 ms apart, about two seconds; the loop ends at the first successful
        // connection.
        for (int i = 0; i < 100 && !Up(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~TDavServer() {
        // The check matters: fPid is -1 when fork fails, and kill with -1 would signal every
        // process the user may signal.
        if (fPid > 0) {
            kill(fPid, SIGTERM);
            // Waits for the end of the server, so that no zombie remains and nothing writes to the
            // folder while the sandbox removes it.
            waitpid(fPid, nullptr, 0);
        }
    }
    // A copy would stop the same process a second time.
    TDavServer(const TDavServer&) = delete;
    TDavServer& operator=(const TDavServer&) = delete;

    // Tries a plain TCP connection and closes it again; it shows that something listens on the
    // port without sending a request.
    bool Up() const {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(Port));
        const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        return ok;
    }
    const fs::path& Root() const { return fRoot; }
    int Port = 0;

private:
    fs::path fRoot;
    pid_t fPid = -1;
};

// Seams that really start the tool and note whether the main window was enabled meanwhile.
class TToolSeams : public test::TFakeSeams {
public:
    bool StartProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::string& dir, bool wait, int* exitCode) override {
        // The base class records the call for the tests. Its exit code and return value are
        // superseded by those of the real start below.
        test::TFakeSeams::StartProgram(program, args, dir, wait, exitCode);
        // Noted before the process starts, so the caller must have disabled the window by the time
        // it asks for the start. An unset main counts as not enabled.
        mainEnabled.push_back(main && main->isEnabled());
        return SpawnProgram(program, args, dir, wait, exitCode);
    }
    // Set by Open once the main window exists; not owned.
    QWidget* main = nullptr;
    std::vector<bool> mainEnabled;
};

class ArchiveCloudTest : public ::testing::Test {
protected:
    void SetUp() override {
        KAV_LANG2_reset();
        // Copied before the translation layer starts, since the sandbox's program folder is
        // created empty.
        fs::copy(kSourceDir / "data/lang", fs::path(fBox.ProgramDir()) / "lang");
        // The tests compare captions and messages in English, so the locale of the machine must
        // not matter.
        fBox.Keep("LC_ALL", "C");
        fBox.Keep("XDG_DATA_HOME", fBox.Temp().Str() + "/data");
        // The variable is inherited by the script that SpawnProgram starts; ToolRuns reads the
        // same file.
        fBox.Keep("KV_CLOUD_LOG", fBox.Temp().Str() + "/tool.log");
        InitTranslationLayer();
        // Takes the place of the seams the sandbox installed, so messages and file answers in
        // these tests go through fSeams and not through fBox.seams.
        SetAppSeams(&fSeams);
        fBox.Temp().WriteFile("src/docs/a.txt", "top a\n");
        fBox.Temp().WriteFile("src/docs/sub/a.txt", "inner a\n");
        fBox.Temp().WriteFile("src/readme.txt", "read me\n");
        fArchive = fBox.Temp().Str() + "/t.zip";
        ASSERT_EQ(test::RunTool({"zip", "-qr", fArchive, "."}, nullptr, fBox.Temp().Path() / "src"), 0);
    }
    void TearDown() override {
        // The window is destroyed first, while the seams it may call are still installed. The
        // sandbox's own seams are put back next, because fSeams is destroyed before fBox.
        fMain.reset();
        SetAppSeams(&fBox.seams);
        KAV_LANG2_reset();
    }
    // The tool where Where names it (the registry value when Registered).
    std::string InstallTool(const fs::path& where, bool registered) {
        fs::create_directories(where.parent_path());
        // The stream has to be closed before the script is started, as Linux refuses to execute a
        // file that is open for writing; the temporary does that at the end of the statement.
        std::ofstream(where) << kTool;
        fs::permissions(where, fs::perms::owner_all);
        // Unregistered, the tool can be found only if it lies where the program looks by itself.
        if (registered) SetValue("General", "QXCloudDirectory", where.string());
        return where.string();
    }
    static void SetValue(const std::string& key, const std::string& name, const std::string& value) {
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey("\\Software\\Kavelin\\Kavelin ZIP Pro\\" + key, true));
        reg.WriteString(name, value);
    }
    // Writes below the Clouds key, while SetValue takes the key as its first argument.
    static void SetNumber(const std::string& name, int value) {
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey("\\Software\\Kavelin\\Kavelin ZIP Pro\\Clouds", true));
        reg.WriteInteger(name, value);
    }
    // The first call builds the main window and later calls reuse it, so settings meant to be seen
    // from the start have to be written before the first Open.
    TArchiveForm& Open(const std::string& file) {
        if (!fMain) {
            // Set before the main window is built, so that its captions use the chosen language.
            App().QXLAnguage2 = GetQXLanguage();
            fMain = std::make_unique<TMainForm>(QStringList{});
            fMain->resize(1000, 640);
            fMain->show();
            fSeams.main = fMain.get();
            QCoreApplication::processEvents();
        }
        fSeams.files.push_back(QString::fromStdString(file));
        fMain->OpenArchiveActivateDetail();
        QCoreApplication::processEvents();
        EXPECT_TRUE(fMain->ArchiveForm && fMain->ArchiveForm->isVisible());
        return *fMain->ArchiveForm;
    }
    static std::vector<std::string> Captions(QMenu* menu) {
        std::vector<std::string> out;
        for (QAction* a : menu->actions())
            if (!a->isSeparator()) out.push_back(a->text().toStdString() + (a->isEnabled() ? "" : " [off]"));
        // A disabled item is marked with " [off]", so one comparison covers the text and the
        // state; separators are left out.
        return out;
    }
    static std::vector<std::string> DropDown(TArchiveForm& w) {
        // Sends the signal that showing the menu would send, which fills in its items without
        // opening a popup.
        emit w.dxBarPopupMenu3->aboutToShow();
        return Captions(w.dxBarPopupMenu3);
    }
    std::vector<std::vector<std::string>> ToolRuns() const {
        // Starts with one empty run, and each "--" line opens the next. The log lines "-configure"
        // and "--" therefore give {"-configure"} and an empty run. The last run is empty after
        // complete logs and is dropped, and a missing log gives no runs at all. The log is not
        // cleared within a test, so runs add up.
        std::vector<std::vector<std::string>> runs(1);
        std::ifstream in(fBox.Temp().Str() + "/tool.log");
        for (std::string line; std::getline(in, line);) {
            if (line == "--")
                runs.emplace_back();
            else
                runs.back().push_back(line);
        }
        runs.pop_back();
        return runs;
    }

    test::TAppSandbox fBox;
    TToolSeams fSeams;
    std::unique_ptr<TMainForm> fMain;
    std::string fArchive;
};

TEST(ArchiveCloudHelpers, TypeLabelsAndExchangeNames) {
    EXPECT_EQ(CloudTypeLabel(0), "Azure");
    EXPECT_EQ(CloudTypeLabel(2), "DropBox");
    EXPECT_EQ(CloudTypeLabel(5), "Box");
    EXPECT_EQ(CloudTypeLabel(6), "Unknown");
    EXPECT_EQ(CloudTypeLabel(-1), "Unknown");
    test::TTempFolder t;
    const std::string dir = t.Str() + "/";
    // Leaves _QX417.dat as the one free name of the thousand, so the draw must find it however it
    // picks its candidates, and must give an empty string once that is taken as well.
    for (int i = 0; i < 1000; ++i)
        if (i != 417) std::ofstream(dir + "_QX" + std::to_string(i) + ".dat") << "";
    EXPECT_EQ(DrawExchangeName(dir, ".dat"), dir + "_QX417.dat");
    std::ofstream(dir + "_QX417.dat") << "";
    EXPECT_EQ(DrawExchangeName(dir, ".dat"), "") << "every name is taken";
    // A test that follows links would report the name as free, since the link's target does not
    // exist.
    fs::create_symlink(dir + "nowhere", dir + "_QX5");
    EXPECT_NE(DrawExchangeName(dir, ""), dir + "_QX5") << "a dangling link is taken too";
}

TEST_F(ArchiveCloudTest, MenusForNoToolNoAccountAndAccounts) {
    // No tool: no account items, and the commands say so.
    SetNumber("NrClouds", 2);
    TArchiveForm& w = Open(fArchive);
    EXPECT_FALSE(App().qxclouds);
    // Two accounts are configured, yet without a tool neither the toolbar menu nor the drop-down
    // lists them.
    EXPECT_EQ(Captions(w.dxBarSubItem10), std::vector<std::string>{"Configure Clouds..."});
    EXPECT_EQ(DropDown(w).back(), "Configure Clouds...");
    w.Items["dxBarLargeButton11"]->trigger();
    ASSERT_EQ(fSeams.messages.size(), 1u);
    EXPECT_EQ(fSeams.messages[0].text, "Kavelin Zip Clouds not available.");
    EXPECT_TRUE(fSeams.started.empty());

    // A registry value naming a missing file: the tool beside the program is taken.
    SetValue("General", "QXCloudDirectory", fBox.Temp().Str() + "/gone/kvzcloud");
    // Not registered, so finding it shows that the program's own folder is searched when the
    // registered path does not exist.
    const std::string tool = InstallTool(fs::path(fBox.ProgramDir()) / "kvzcloud", false);
    SetNumber("NrClouds", 0);
    w.updateclouds();
    EXPECT_TRUE(App().qxclouds);
    EXPECT_EQ(App().qxclouddirectory, tool);
    EXPECT_EQ(Captions(w.dxBarSubItem10),
              (std::vector<std::string>{"Configure Clouds...", "No clouds configured. [off]"}));

    // Two accounts, the second with defaults only; credentials in the registry are not read.
    SetNumber("NrClouds", 3);
    SetValue("Clouds", "CloudName1", "Work");
    // Type 4 is shown as OneDrive. Account 2 gets no values and falls back to "My Cloud 2" and
    // DropBox, while account 3 has a type outside the known range and becomes Unknown.
    SetNumber("CloudType1", 4);
    SetValue("Clouds", "CloudAccount1", "me@example.org");
    SetValue("Clouds", "CloudKey1", "secret");
    SetNumber("CloudType3", 77);
    w.updateclouds();
    EXPECT_EQ(Captions(w.dxBarSubItem10),
              (std::vector<std::string>{"Configure Clouds...", "Work (OneDrive)", "My Cloud 2 (DropBox)",
                                        "My Cloud 3 (Unknown)"}));
    // The drop-down holds other items first, so the last four are compared.
    const std::vector<std::string> drop = DropDown(w);
    EXPECT_EQ(std::vector<std::string>(drop.end() - 4, drop.end()),
              (std::vector<std::string>{"Configure Clouds...", "Work (OneDrive)", "My Cloud 2 (DropBox)",
                                        "My Cloud 3 (Unknown)"}));
    ASSERT_EQ(App().clouds.size(), 3u);
    // The account and key written above must not turn up in memory: the tool handles them, and the
    // window needs the names and types alone.
    EXPECT_EQ(App().clouds[0].account, "");
    EXPECT_EQ(App().clouds[0].key, "");

    // Configure runs the tool with the main window disabled, then reads the accounts again:
    // items of accounts that went are gone; more than 100 accounts are cut to 100.
    SetNumber("NrClouds", 1);
    w.dxBarButton20->trigger();
    EXPECT_EQ(ToolRuns(), (std::vector<std::vector<std::string>>{{"-configure"}}));
    EXPECT_EQ(fSeams.mainEnabled, std::vector<bool>{false});
    EXPECT_TRUE(fMain->isEnabled());
    // The count went from 3 to 1, so two items had to be removed from the menu without a call to
    // updateclouds here.
    EXPECT_EQ(Captions(w.dxBarSubItem10),
              (std::vector<std::string>{"Configure Clouds...", "Work (OneDrive)"}));
    SetNumber("NrClouds", 100000);
    w.updateclouds();
    // Both item lists, one for uploads and one for downloads, stop at 100, whatever number the
    // registry holds.
    EXPECT_EQ(w.sclouds2.size(), 100u);
    EXPECT_EQ(w.dclouds2.size(), 100u);
}

TEST_F(ArchiveCloudTest, UploadsTheArchiveOrTheOuterFileOfATar) {
    TDavServer dav(fBox.Temp().Path());
    ASSERT_TRUE(dav.Up());
    fBox.Keep("KV_CLOUD_PORT", std::to_string(dav.Port));
    InstallTool(fBox.Temp().Path() / "tools/cloud", true);
    SetNumber("NrClouds", 2);
    ASSERT_EQ(test::RunTool({"tar", "-czf", "docs.tar.gz", "-C", "src", "docs"}, nullptr, fBox.Temp().Path()),
              0);

    TArchiveForm& w = Open(fArchive);
    ASSERT_EQ(w.sclouds2.size(), 2u);
    // Items count from 0 and accounts from 1, so item 1 makes the tool run with -account:2 and the
    // file lands in account2.
    w.sclouds2[1]->trigger();
    const std::vector<std::vector<std::string>> runs = ToolRuns();
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].size(), 3u);
    EXPECT_EQ(runs[0][0], "-upload");
    EXPECT_EQ(runs[0][1], "-account:2");
    // The number in the exchange file's name is drawn anew, so the folder, prefix and ending are
    // checked instead of the full name.
    EXPECT_TRUE(runs[0][2].starts_with(App().tempw + "_QX") && runs[0][2].ends_with(".dat")) << runs[0][2];
    EXPECT_EQ(fSeams.mainEnabled, std::vector<bool>{false});
    EXPECT_TRUE(fMain->isEnabled());
    EXPECT_EQ(test::ReadWholeFile(dav.Root() / "account2/t.zip"), test::ReadWholeFile(fArchive));

    // Opened in the same window, so w stays in use. The list shows the inner TAR, which is why Ext
    // is ".tar", but the upload has to send the outer docs.tar.gz as it lies on disk.
    Open(fBox.Temp().Str() + "/docs.tar.gz");
    EXPECT_EQ(App().Ext, ".tar");
    w.sclouds2[0]->trigger();
    EXPECT_EQ(test::ReadWholeFile(dav.Root() / "account1/docs.tar.gz"),
              test::ReadWholeFile(fBox.Temp().Path() / "docs.tar.gz"));
}

TEST_F(ArchiveCloudTest, DownloadsOpenArchivesAndAskAboutOtherFiles) {
    TDavServer dav(fBox.Temp().Path());
    ASSERT_TRUE(dav.Up());
    fBox.Keep("KV_CLOUD_PORT", std::to_string(dav.Port));
    InstallTool(fBox.Temp().Path() / "tools/cloud", true);
    SetNumber("NrClouds", 1);
    // Created by hand because the script makes an account's folder during uploads, not downloads.
    fs::create_directories(dav.Root() / "account1");
    fs::copy_file(fArchive, dav.Root() / "account1/fetched.zip");
    // Relative to the temporary folder, so this is the same account1 folder below the server's
    // root.
    fBox.Temp().WriteFile("dav/account1/notes.txt", "just text");

    // Opened from the start screen's archive window of another archive.
    TArchiveForm& w = Open(fArchive);
    // Tells the script which file to deliver, in place of a choice made in a tool's window.
    fBox.Keep("KV_CLOUD_FETCH", "fetched.zip");
    const std::vector<std::string> drop = DropDown(w);
    EXPECT_EQ(drop.back(), "My Cloud 1 (DropBox)");
    w.dclouds2[0]->trigger();
    std::vector<std::vector<std::string>> runs = ToolRuns();
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].size(), 5u);
    EXPECT_EQ(std::vector<std::string>(runs[0].begin(), runs[0].begin() + 3),
              (std::vector<std::string>{"-download", "-oneaction", "-account:1"}));
    EXPECT_FALSE(fs::exists(runs[0][3])) << "the exchange file is deleted once read";
    // The folder is passed with its trailing slash, and the script relies on it when it appends
    // the file name directly.
    EXPECT_EQ(runs[0][4], App().tempw);
    EXPECT_TRUE(App().tempw.ends_with("/"));
    EXPECT_EQ(fSeams.mainEnabled, std::vector<bool>{false});
    EXPECT_TRUE(fMain->isEnabled());
    EXPECT_EQ(App().ZipFileW, App().tempw + "fetched.zip");
    EXPECT_TRUE(w.isVisible());

    fBox.Keep("KV_CLOUD_FETCH", "notes.txt");
    fSeams.messages.clear();
    fSeams.answers = {mrYes};
    w.dclouds2[0]->trigger();
    ASSERT_EQ(fSeams.messages.size(), 1u);
    EXPECT_EQ(fSeams.messages[0].text,
              "File \"notes.txt\" is not an archive. Would you like to open the folder of downloaded file?");
    // The folder is opened without its trailing slash, hence the cut by one character.
    EXPECT_EQ(fSeams.opened, std::vector<std::string>{App().tempw.substr(0, App().tempw.size() - 1)});
    // The text file must not replace the archive that was opened by the first download.
    EXPECT_EQ(App().ZipFileW, App().tempw + "fetched.zip");

    // A tool that leaves no exchange file: nothing more happens.
    fBox.Keep("KV_CLOUD_FETCH", "missing.bin");
    fSeams.messages.clear();
    // curl fails on the missing file and the script exits with 1 before it writes the exchange
    // file. The command must end quietly, and the main window must be enabled again on this path
    // too.
    w.dclouds2[0]->trigger();
    EXPECT_TRUE(fSeams.messages.empty());
    EXPECT_TRUE(fMain->isEnabled());
}

TEST_F(ArchiveCloudTest, PickedEntriesKeepTheirFolders) {
    TDavServer dav(fBox.Temp().Path());
    ASSERT_TRUE(dav.Up());
    fBox.Keep("KV_CLOUD_PORT", std::to_string(dav.Port));
    InstallTool(fBox.Temp().Path() / "tools/cloud", true);
    SetNumber("NrClouds", 1);
    TArchiveForm& w = Open(fArchive);
    // The folder docs holds two files named a.txt; both arrive, each in its folder.
    int docs = -1;
    for (int r = 0; r < w.fModel->rowCount(); ++r)
        if (w.ListViewItemGetCaption(r, 0) == "docs") docs = r;
    ASSERT_GE(docs, 0);
    // Replaces any selection left from opening the archive, so that docs is the one picked row.
    w.fSelection->select(w.fModel->index(docs, 0),
                         QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    fSeams.messages.clear();
    // No to the question about the whole archive means that just the picked entries are sent.
    fSeams.answers = {mrNo};
    w.sclouds2[0]->trigger();
    ASSERT_FALSE(fSeams.messages.empty());
    EXPECT_EQ(fSeams.messages[0].type, mtConfirmation);
    // The script keeps the path below the _QX folder, so the two files arrive as docs/a.txt and
    // docs/sub/a.txt. Sent by bare name, the second would overwrite the first.
    EXPECT_EQ(test::ReadWholeFile(dav.Root() / "account1/docs/a.txt"), "top a\n");
    EXPECT_EQ(test::ReadWholeFile(dav.Root() / "account1/docs/sub/a.txt"), "inner a\n");
    // Lies outside the picked folder, so its absence shows that the rest of the archive was not
    // sent.
    EXPECT_FALSE(fs::exists(dav.Root() / "account1/readme.txt"));
    EXPECT_EQ(fSeams.mainEnabled.back(), false);

    // Yes sends the whole archive.
    fSeams.answers = {mrYes};
    w.sclouds2[0]->trigger();
    EXPECT_EQ(test::ReadWholeFile(dav.Root() / "account1/t.zip"), test::ReadWholeFile(fArchive));
}

} // namespace
} // namespace kv
