// The archive window's commands on entries, on archives made by zip, 7z and python3: walking
// folders, copies opened with their programs and put back, nested archives, rename, drag and
// drop and the clipboard.
#include "app/windows/ArchiveFormEntries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFileSystemWatcher>
#include <QItemSelectionModel>
#include <QMimeData>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>
#include <QUrl>
#include <filesystem>
#include <fstream>

#include "app/MainUnit.h"
#include "app/Utils.h"
#include "app/windows/AddUnit.h"
#include "app/windows/ArchiveForm.h"
#include "tests/app/AppTestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Drives the archive window through its own commands and model, then checks the outcome with the
// app state, the files on disk and outside tools such as unzip. SetUp builds t.zip and shows a
// main form, Open queues a file name in the sandbox and opens it, and the selection helpers feed
// rows to the command under test. Questions and opened files go through fBox.seams, so answers
// must be queued before the command that asks. Commands that show the add page need WhenShown
// called first, because the page is answered from a timer while the command is still running.
// App(), myext, AddForm and the clipboard outlive a single form, so tests rely on TearDown to
// reset what it can reach.
class ArchiveEntriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sandbox has a program folder of its own, so the built codec library is linked into
        // it before any archive is opened.
        fs::create_symlink(fs::path(KV_BUILD_PROGRAM_DIR) / "libkvcodec.so",
                           fs::path(fBox.ProgramDir()) / "libkvcodec.so");
        myext.clear();
        fDir = fBox.Temp().Str();
        fBox.Temp().WriteFile("src/a.txt", "alpha");
        fBox.Temp().WriteFile("src/b.txt", "beta");
        fBox.Temp().WriteFile("src/docs/sub/x.txt", "x");
        fBox.Temp().WriteFile("src/docs/y.txt", "yy");
        // An executable in the archive must not come out executable.
        fs::permissions(fDir + "/src/a.txt", fs::perms::owner_all | fs::perms::group_exec);
        // zip runs inside src, so entries are stored relative to it: a.txt, b.txt, docs/y.txt and
        // docs/sub/x.txt. Files a test adds to src later are not in t.zip.
        ASSERT_EQ(test::RunTool({"zip", "-q", "-r", fDir + "/t.zip", "."}, nullptr, fDir + "/src"), 0);
        fMain = std::make_unique<TMainForm>(QStringList{});
        fMain->setWindowState(Qt::WindowNoState);
        fMain->resize(1100, 700);
        fMain->show();
        QApplication::processEvents();
    }
    void TearDown() override {
        // The form goes first, while the sandbox folders it works in still exist.
        fMain.reset();
        myext.clear();
        // AddForm is a global pointer that WhenShown tests for null before using it, so it must
        // not keep a value from the previous test.
        AddForm = nullptr;
        // The clipboard belongs to the application, so its contents would otherwise carry over
        // into the next test.
        QApplication::clipboard()->clear();
    }
    // The path is queued as the answer to the file choice, then the open command takes it from
    // there. A second call within a test goes through the same main form.
    TArchiveForm& Open(const std::string& file) {
        fBox.seams.files.push_back(QString::fromStdString(file));
        fMain->OpenArchiveActivateDetail();
        EXPECT_TRUE(fMain->ArchiveForm);
        QApplication::processEvents();
        return *fMain->ArchiveForm;
    }
    // The captions are sorted, so comparisons do not depend on the order of the list. The up row
    // counts as a row and sorts first, as in "..", "x.txt".
    static std::vector<std::string> Names(TArchiveForm& w) {
        std::vector<std::string> out;
        for (int r = 0; r < w.fModel->rowCount(); ++r)
            out.push_back(w.ListViewItemGetCaption(r, 0).toStdString());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Rows are looked up by caption at each use, since a rename or a change of folder can renumber
    // them. Folders are found by their plain name, without a slash, and -1 means there is no such
    // row.
    static int RowOf(TArchiveForm& w, const std::string& name) {
        for (int r = 0; r < w.fModel->rowCount(); ++r)
            if (w.ListViewItemGetCaption(r, 0).toStdString() == name) return r;
        return -1;
    }
    // Selects Names; the first becomes the focused row.
    static void Select(TArchiveForm& w, const std::vector<std::string>& names) {
        w.fSelection->clearSelection();
        for (const std::string& n : names) {
            // A failed ASSERT leaves only this helper, not the calling test, which goes on with
            // whatever was selected so far.
            ASSERT_GE(RowOf(w, n), 0) << n;
            w.fSelection->select(w.fModel->index(RowOf(w, n), 0),
                                 QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
        // NoUpdate moves the focus without touching the selection built above; an empty list of
        // names leaves the focus where it was.
        if (!names.empty())
            w.fSelection->setCurrentIndex(w.fModel->index(RowOf(w, names[0]), 0),
                                          QItemSelectionModel::NoUpdate);
    }
    // Goes through the same OpenClick for a folder, the up row, a plain file or a nested archive;
    // the kind of row decides what happens.
    static void Enter(TArchiveForm& w, const std::string& name) {
        Select(w, {name});
        w.OpenClick();
    }
    // The copies handed to the desktop, as local paths.
    std::vector<std::string> OpenedCopies() const {
        std::vector<std::string> out;
        for (const std::string& u : fBox.seams.opened) {
            const QUrl url(QString::fromStdString(u));
            EXPECT_TRUE(url.isLocalFile()) << u;
            out.push_back(url.toLocalFile().toStdString());
        }
        return out;
    }
    // A save of Copy: new contents and a later time.
    static void Save(const std::string& copy, const std::string& text) {
        struct stat before {};
        // The copy must already exist; otherwise the stream below would create a new file instead
        // of saving over the old one.
        ASSERT_EQ(::stat(copy.c_str(), &before), 0);
        std::ofstream(copy, std::ios::trunc) << text;
        const auto t = fs::last_write_time(copy);
        // The time is moved two seconds on, so it differs from the earlier one even when the write
        // falls within the same clock tick.
        fs::last_write_time(copy, t + std::chrono::seconds(2));
    }
    // Read by unzip rather than by the app, one stored name per line, each ended by a newline.
    // Tests can therefore compare the whole text or search for "\nname\n".
    static std::string Listing(const std::string& arc) {
        std::string out;
        test::RunTool({"unzip", "-Z1", arc}, &out);
        return out;
    }
    // unzip takes the name as a pattern, so a name with wildcard characters could print more than
    // one entry.
    static std::string Member(const std::string& arc, const std::string& name) {
        std::string out;
        test::RunTool({"unzip", "-p", arc, name}, &out);
        return out;
    }
    // Runs Fn once the add page shows and waits.
    static void WhenShown(std::function<void()> fn) {
        // Looks every 10 ms and sets itself up again until the page is visible with Result still
        // -1. It returns at once and fires only while events are processed. Fn has to close the
        // page, or the command that opened it does not return, and whatever it captures by
        // reference must live until then.
        QTimer::singleShot(10, [fn] {
            if (AddForm && AddForm->isVisible() && AddForm->Result == -1)
                fn();
            else
                WhenShown(fn);
        });
    }
    static std::vector<std::string> AddPageItems() {
        std::vector<std::string> out;
        // The page's items are read from 1 to nref; slot 0 is not an item. With nref 0 the result
        // is empty.
        for (int i = 1; i <= AddForm->nref; ++i)
            out.push_back(AddForm->List.ef[static_cast<std::size_t>(i)]);
        return out;
    }
    static void Until(const std::function<bool()>& done) {
        QElapsedTimer t;
        t.start();
        // Gives up after five seconds without reporting it, so callers have to check the condition
        // again afterwards.
        while (!done() && t.elapsed() < 5000)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
    }

    // Declared before fMain, so even without TearDown the form would be destroyed before the
    // sandbox.
    test::TAppSandbox fBox;
    std::unique_ptr<TMainForm> fMain;
    std::string fDir;
};

// The current folder is kept with a trailing slash, and the top is "/" rather than an empty
// string. The path runs from "/" to "docs/" to "docs/sub/" and back by the same steps.
TEST_F(ArchiveEntriesTest, FolderRowsAndTheUpRowWalkTheFolders) {
    TArchiveForm& w = Open(fDir + "/t.zip");
    Enter(w, "docs");
    EXPECT_EQ(App().curdir, "docs/");
    Enter(w, "sub");
    EXPECT_EQ(App().curdir, "docs/sub/");
    EXPECT_EQ(Names(w), (std::vector<std::string>{"..", "x.txt"}));
    Enter(w, "..");
    EXPECT_EQ(App().curdir, "docs/");
    Enter(w, "..");
    EXPECT_EQ(App().curdir, "/");
    // Walking folders must not hand anything to the desktop.
    EXPECT_TRUE(fBox.seams.opened.empty());
}

// Follows one copy through three saves. The entry goes from "alpha" to "alpha edited" on Yes,
// stays so on No, and becomes "third" on the last Yes while o.zip is the open archive.
TEST_F(ArchiveEntriesTest, AnOpenedCopyIsPrivateAndEverySaveIsOfferedToItsOwnArchive) {
    fBox.Temp().WriteFile("other/o.txt", "o");
    ASSERT_EQ(test::RunTool({"zip", "-q", fDir + "/o.zip", "o.txt"}, nullptr, fDir + "/other"), 0);
    TArchiveForm& w = Open(fDir + "/t.zip");
    // The caption of column 7 is kept to show later that the list was refreshed after the update,
    // not only the archive on disk.
    const QString crcBefore = w.ListViewItemGetCaption(RowOf(w, "a.txt"), 7);
    Enter(w, "a.txt");
    ASSERT_EQ(OpenedCopies().size(), 1u);
    EXPECT_TRUE(fBox.seams.opened[0].starts_with("file:///"));
    const std::string copy = OpenedCopies()[0];
    EXPECT_EQ(fs::path(copy).filename(), "a.txt");
    EXPECT_EQ(test::ReadWholeFile(copy), "alpha");
    // SetUp gave a.txt mode 0710 before zipping; the copy must come out as 0600, with no execute
    // bit and nothing for the group or others.
    EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(fs::path(copy).parent_path().string().starts_with(App().tempw));

    // The watcher notices the save; Yes puts it back.
    fBox.seams.messages.clear();
    // The answer is queued before the save, because the watcher may ask as soon as events are
    // processed.
    fBox.seams.answers = {mrYes};
    Save(copy, "alpha edited");
    Until([&] { return !fBox.seams.messages.empty(); });
    ASSERT_EQ(fBox.seams.messages.size(), 1u);
    EXPECT_TRUE(fBox.seams.messages[0].text.startsWith("File \"a.txt\" was modified."));
    EXPECT_EQ(fBox.seams.messages[0].buttons, mbYesNo);
    // The question can be recorded before the archive has been rewritten, so the new contents are
    // awaited separately.
    Until([&] { return Member(fDir + "/t.zip", "a.txt") == "alpha edited"; });
    EXPECT_EQ(Member(fDir + "/t.zip", "a.txt"), "alpha edited");
    EXPECT_EQ(Listing(fDir + "/t.zip").find("tmp"), std::string::npos); // stored under its own name
    EXPECT_NE(w.ListViewItemGetCaption(RowOf(w, "a.txt"), 7), crcBefore);

    // A second save asks again; No leaves the archive.
    QApplication::processEvents();
    fBox.seams.messages.clear();
    fBox.seams.answers = {mrNo};
    Save(copy, "second");
    // DMChange is called directly here, so the check runs at once and does not depend on when the
    // watcher reports.
    w.DMChange();
    EXPECT_EQ(fBox.seams.messages.size(), 1u);
    EXPECT_EQ(Member(fDir + "/t.zip", "a.txt"), "alpha edited");
    // Nothing changed since: no question.
    w.DMChange();
    // The messages were not cleared in between, so a count still at 1 means the second call asked
    // nothing: a No settles that save just as a Yes does.
    EXPECT_EQ(fBox.seams.messages.size(), 1u);

    // With another archive open, the save still goes to the archive the copy came from.
    Open(fDir + "/o.zip");
    ASSERT_EQ(App().ZipFileW, fDir + "/o.zip");
    fBox.seams.answers = {mrYes};
    Save(copy, "third");
    w.DMChange();
    EXPECT_EQ(Member(fDir + "/t.zip", "a.txt"), "third");
    // An exact match: o.zip must have gained no entry from the copy that belongs to t.zip.
    EXPECT_EQ(Listing(fDir + "/o.zip"), "o.txt\n");
}

// Two copies opened together lie in one folder and share one DM object, yet each keeps its own
// state: a No for a.txt must not stop or redirect the Yes for b.txt.
TEST_F(ArchiveEntriesTest, CopiesOfOneFolderShareAWatcherAndEachYesPutsBackItsOwn) {
    TArchiveForm& w = Open(fDir + "/t.zip");
    Select(w, {"a.txt", "b.txt"});
    w.OpenClick();
    const std::vector<std::string> copies = OpenedCopies();
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(fs::path(copies[0]).parent_path(), fs::path(copies[1]).parent_path());
    const auto* opened = w.findChild<TOpenedCopies*>();
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->opfile.size(), 2u);
    EXPECT_TRUE(opened->opfile[0].DM);
    EXPECT_EQ(opened->opfile[0].DM, opened->opfile[1].DM);

    // Both saved before the first question is answered: one question each, and each Yes or
    // No acts on its own copy only.
    const std::string a = copies[0].ends_with("a.txt") ? copies[0] : copies[1];
    const std::string b = copies[0].ends_with("b.txt") ? copies[0] : copies[1];
    Save(a, "A2");
    Save(b, "B2");
    fBox.seams.messages.clear();
    // Answers are used in the order of the questions: No goes to a.txt, which stays "alpha", and
    // Yes to b.txt, which becomes "B2".
    fBox.seams.answers = {mrNo, mrYes};
    w.DMChange();
    ASSERT_EQ(fBox.seams.messages.size(), 2u);
    EXPECT_TRUE(fBox.seams.messages[0].text.contains("\"a.txt\""));
    EXPECT_TRUE(fBox.seams.messages[1].text.contains("\"b.txt\""));
    EXPECT_EQ(Member(fDir + "/t.zip", "a.txt"), "alpha");
    EXPECT_EQ(Member(fDir + "/t.zip", "b.txt"), "B2");
}

// Opening an archive inside an archive raises level from 0 to 1 and makes ZipFileW the extracted
// copy. Closing must undo both, and a failed attempt must leave both as they were.
TEST_F(ArchiveEntriesTest, NestedArchiveOpensOneLevelDownAndCloseReturns) {
    fBox.Temp().WriteFile("inner/deep.txt", "deep");
    ASSERT_EQ(test::RunTool({"zip", "-q", fDir + "/src/in.zip", "deep.txt"}, nullptr, fDir + "/inner"), 0);
    // Named like archives, but none: refused when opened (by type), or when listed.
    fBox.Temp().WriteFile("src/bad.qwk", "this is no archive");
    fBox.Temp().WriteFile("src/bad.7z", "this is no archive either");
    // This outer archive is built separately, since t.zip was made before in.zip and the two bad
    // files were written.
    ASSERT_EQ(test::RunTool({"zip", "-q", fDir + "/outer.zip", "in.zip", "bad.qwk", "bad.7z", "a.txt"},
                            nullptr, fDir + "/src"),
              0);
    TArchiveForm& w = Open(fDir + "/outer.zip");
    const std::vector<std::string> outer{"a.txt", "bad.7z", "bad.qwk", "in.zip"};

    // Whichever stage refuses the file, the window must be back on the outer archive, with no
    // level added, nothing left in lastarchivew and the same rows.
    for (const char* bad : {"bad.qwk", "bad.7z"}) {
        Enter(w, bad);
        EXPECT_EQ(App().level, 0) << bad;
        EXPECT_TRUE(App().lastarchivew.empty()) << bad;
        EXPECT_EQ(App().ZipFileW, fDir + "/outer.zip") << bad;
        EXPECT_EQ(Names(w), outer) << bad;
    }

    fBox.seams.messages.clear();
    Enter(w, "in.zip");
    EXPECT_EQ(App().level, 1);
    const std::string copy = App().ZipFileW;
    // The nested archive is worked on as a copy in the temp folder, which is why the close below
    // has to delete it.
    EXPECT_TRUE(copy.starts_with(App().tempw)) << copy;
    EXPECT_EQ(Names(w), (std::vector<std::string>{"deep.txt"}));
    // Nothing was cleared since the start, so this covers the two refused files as well: none of
    // them was passed to the desktop instead.
    EXPECT_TRUE(fBox.seams.opened.empty());

    // At level 1 this command goes back one level instead of closing the window, which must still
    // be visible at the end.
    w.Items["dxBarLargeButton5"]->trigger();
    EXPECT_EQ(App().level, 0);
    EXPECT_EQ(App().ZipFileW, fDir + "/outer.zip");
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(Names(w), outer);
    EXPECT_TRUE(w.isVisible());
}

// A uuencoded text of two files (two "begin" blocks, as uuencode makes them one after the
// other) lists both, and either comes out by itself.
TEST_F(ArchiveEntriesTest, EveryBlockOfAUuencodedTextIsListed) {
    ASSERT_EQ(
        test::RunTool({"sh", "-c", "uuencode a.txt a.txt > ../two.uue && uuencode b.txt b.txt >> ../two.uue"},
                      nullptr, fDir + "/src"),
        0);
    TArchiveForm& w = Open(fDir + "/two.uue");
    EXPECT_EQ(Names(w), (std::vector<std::string>{"a.txt", "b.txt"}));
    // Only b.txt is asked for, so the first block has to be passed over without leaving a.txt in
    // the target folder.
    fMain->ExtractFiles(fDir + "/two.uue", fDir + "/picked", {"b.txt"}, true, true, false, "/");
    EXPECT_EQ(App().error, 0);
    EXPECT_EQ(test::ReadWholeFile(fDir + "/picked/b.txt"), "beta");
    EXPECT_FALSE(fs::exists(fDir + "/picked/a.txt"));
}

TEST_F(ArchiveEntriesTest, RenameChangesExactlyThatEntryAndRefusesBadNames) {
    // The question mark is part of this file's name. Read as a pattern, "a?.txt" would also match
    // ab.txt, so the rename must treat it literally.
    fBox.Temp().WriteFile("ren/a?.txt", "q");
    fBox.Temp().WriteFile("ren/ab.txt", "ab");
    fBox.Temp().WriteFile("ren/dir/in.txt", "in");
    const std::string zip = fDir + "/r.zip";
    ASSERT_EQ(test::RunTool({"zip", "-q", "-r", zip, "."}, nullptr, fDir + "/ren"), 0);
    TArchiveForm& w = Open(zip);
    // A folder row cannot be edited; the model's flags below must agree with this, since they
    // decide whether the editor opens.
    EXPECT_FALSE(w.ListViewItemEditBegin(RowOf(w, "dir")));
    ASSERT_TRUE(w.ListViewItemEditBegin(RowOf(w, "a?.txt")));
    EXPECT_TRUE(w.fModel->flags(w.fModel->index(RowOf(w, "a?.txt"), 0)) & Qt::ItemIsEditable);
    EXPECT_FALSE(w.fModel->flags(w.fModel->index(RowOf(w, "dir"), 0)) & Qt::ItemIsEditable);

    const std::string before = test::ReadWholeFile(zip);
    // Empty and dot names, names with either kind of slash and a name with a control character
    // each give exactly one message and leave the archive the same byte for byte.
    for (const char* bad : {"", ".", "..", "a/b", "../x", "a\\b", "tab\there"}) {
        fBox.seams.messages.clear();
        w.ListViewItemEdited(RowOf(w, "a?.txt"), QString::fromUtf8(bad));
        ASSERT_EQ(fBox.seams.messages.size(), 1u) << bad;
        EXPECT_TRUE(fBox.seams.messages[0].text.contains("25245")) << bad;
        EXPECT_TRUE(test::ReadWholeFile(zip) == before) << bad;
    }
    // The same name: nothing at all.
    fBox.seams.messages.clear();
    w.ListViewItemEdited(RowOf(w, "a?.txt"), "a?.txt");
    EXPECT_TRUE(fBox.seams.messages.empty());
    EXPECT_TRUE(test::ReadWholeFile(zip) == before);

    // Through the model, as the in-place editor hands it over.
    ASSERT_TRUE(w.fModel->setData(w.fModel->index(RowOf(w, "a?.txt"), 0), "c.txt", Qt::EditRole));
    // ab.txt is untouched, and the renamed entry now stands last in the archive.
    EXPECT_EQ(Listing(zip), "ab.txt\ndir/\ndir/in.txt\nc.txt\n");
    EXPECT_EQ(Names(w), (std::vector<std::string>{"ab.txt", "c.txt", "dir"}));
    EXPECT_EQ(test::RunTool({"unzip", "-tqq", zip}), 0);

    // In a subfolder the entry keeps its folder.
    Enter(w, "dir");
    // Only the bare name is passed in; the folder comes from the entry, so in.txt in dir must be
    // stored as dir/out.txt.
    w.ListViewItemEdited(RowOf(w, "in.txt"), "out.txt");
    EXPECT_NE(Listing(zip).find("dir/out.txt\n"), std::string::npos);

    // Types whose row renames nothing are not renamed.
    ASSERT_EQ(test::RunTool({"gcab", "-c", fDir + "/r.cab", "ab.txt"}, nullptr, fDir + "/ren"), 0);
    TArchiveForm& wc = Open(fDir + "/r.cab");
    EXPECT_FALSE(wc.ListViewItemEditBegin(RowOf(wc, "ab.txt")));
}

TEST_F(ArchiveEntriesTest, DragMakesPlaceholdersAndExtractsOnceWhenAsked) {
    for (const std::string& arc : {fDir + "/t.zip", fDir + "/t.7z"}) {
        SCOPED_TRACE(arc);
        if (arc.ends_with(".7z")) {
            ASSERT_EQ(test::RunTool({"7z", "a", "-bd", "-bb0", arc, "."}, nullptr, fDir + "/src"), 0);
        }
        TArchiveForm& w = Open(arc);
        Select(w, {"docs", "a.txt"});
        // The index list is empty on purpose: the dragged rows come from the selection made above.
        std::unique_ptr<QMimeData> data(w.fModel->mimeData({}));
        ASSERT_TRUE(data);
        EXPECT_TRUE(w.alreadydragging);
        const fs::path folder = App().tempfilew.back();
        EXPECT_TRUE(folder.string().starts_with(App().tempw));
        // Placeholders first: an empty file and an empty folder.
        EXPECT_EQ(fs::file_size(folder / "a.txt"), 0u);
        EXPECT_TRUE(fs::is_directory(folder / "docs"));
        EXPECT_TRUE(fs::is_empty(folder / "docs"));
        // While its own drag is under way the window refuses the data as a drop, so an archive is
        // not offered its own entries.
        EXPECT_FALSE(w.fModel->canDropMimeData(data.get(), Qt::CopyAction, -1, -1, {}));

        // Asking for the paths is what triggers the extraction; the checks after this line find
        // real contents where the empty file and folder were.
        const QList<QUrl> urls = data->urls();
        ASSERT_EQ(urls.size(), 2);
        EXPECT_EQ(urls[0].toLocalFile().toStdString(), (folder / "docs").string());
        EXPECT_EQ(urls[1].toLocalFile().toStdString(), (folder / "a.txt").string());
        EXPECT_EQ(test::ReadWholeFile(folder / "a.txt"), "alpha");
        EXPECT_EQ(test::ReadWholeFile(folder / "docs/sub/x.txt"), "x");
        EXPECT_EQ(test::ReadWholeFile(folder / "docs/y.txt"), "yy");
        EXPECT_FALSE(fs::exists(folder / "b.txt"));
        // Asked again: not extracted again.
        std::ofstream(folder / "a.txt", std::ios::trunc) << "changed";
        // Asking in the raw format must not extract again either. If it did, "changed" would be
        // overwritten with "alpha".
        EXPECT_TRUE(data->data("text/uri-list").startsWith("file:///"));
        EXPECT_EQ(test::ReadWholeFile(folder / "a.txt"), "changed");
        EXPECT_FALSE(w.alreadydragging);

        // The next drag has a folder of its own with only its own rows.
        Select(w, {"b.txt"});
        std::unique_ptr<QMimeData> next(w.fModel->mimeData({}));
        ASSERT_TRUE(next);
        const fs::path folder2 = App().tempfilew.back();
        EXPECT_NE(folder2, folder);
        ASSERT_EQ(next->urls().size(), 1);
        // One file in the new folder means nothing from the first drag was carried over.
        EXPECT_EQ(test::FilesIn(folder2), 1u);
        EXPECT_EQ(test::ReadWholeFile(folder2 / "b.txt"), "beta");
    }
}

TEST_F(ArchiveEntriesTest, HostileNamesMakeNothingOutsideTheFolders) {
    const std::string zip = fDir + "/evil.zip";
    // Python's zipfile stores the names as given, with their ".." parts. For "d/../../kvz-evil-y",
    // d/.. is the folder itself and the next step would lead to its parent.
    ASSERT_EQ(test::RunTool({"python3", "-c",
                             "import zipfile,sys\n"
                             "z=zipfile.ZipFile(sys.argv[1],'w')\n"
                             "z.writestr('../kvz-evil-x','bad')\nz.writestr('d/../../kvz-evil-y','bad')\n"
                             "z.writestr('d/ok.txt','ok')\nz.close()",
                             zip}),
              0);
    TArchiveForm& w = Open(zip);
    const auto nothingOutside = [&](const fs::path& folder) {
        // The two folders above the extraction folder and the sandbox's temp folder are where such
        // names would end up if followed.
        for (const fs::path& p : {folder.parent_path(), folder.parent_path().parent_path(), fs::path(fDir)})
            for (const char* n : {"kvz-evil-x", "kvz-evil-y"})
                EXPECT_FALSE(fs::exists(p / n)) << (p / n);
    };
    w.SelectAll();
    std::unique_ptr<QMimeData> data(w.fModel->mimeData({}));
    ASSERT_TRUE(data);
    // For a path that ends in a slash, parent_path only drops that slash. The prefix checks below
    // need it gone, as they add one of their own.
    const fs::path folder = fs::path(App().tempfilew.back()).parent_path();
    // Calling urls() also runs the extraction, so this loop has to come before the checks on disk.
    for (const QUrl& u : data->urls())
        EXPECT_TRUE(u.toLocalFile().toStdString().starts_with(folder.string() + "/"))
            << u.toString().toStdString();
    nothingOutside(folder);
    EXPECT_EQ(test::ReadWholeFile(folder / "d/ok.txt"), "ok");

    // Copy All likewise.
    w.dxBarLargeButton12Click(true);
    const fs::path copyFolder = fs::path(App().tempfilew.back()).parent_path();
    EXPECT_NE(copyFolder, folder);
    nothingOutside(copyFolder);
    EXPECT_EQ(test::ReadWholeFile(copyFolder / "d/ok.txt"), "ok");
    for (const QUrl& u : QApplication::clipboard()->mimeData()->urls())
        EXPECT_TRUE(u.toLocalFile().toStdString().starts_with(copyFolder.string() + "/"));
}

TEST_F(ArchiveEntriesTest, DropAcceptsOutsideFilesAndOpensTheAddPage) {
    fBox.Temp().WriteFile("in/A/f1.txt", "1");
    fBox.Temp().WriteFile("in/A/f2.txt", "2");
    fBox.Temp().WriteFile("in/B/D/d.txt", "d");
    TArchiveForm& w = Open(fDir + "/t.zip");
    QMimeData drop;
    drop.setUrls({QUrl::fromLocalFile(QString::fromStdString(fDir + "/in/A/f1.txt")),
                  QUrl::fromLocalFile(QString::fromStdString(fDir + "/in/A/f2.txt")),
                  QUrl::fromLocalFile(QString::fromStdString(fDir + "/in/B/D"))});
    QMimeData text;
    text.setText("hello");
    EXPECT_TRUE(w.fModel->canDropMimeData(&drop, Qt::CopyAction, -1, -1, {}));
    EXPECT_FALSE(w.fModel->canDropMimeData(&text, Qt::CopyAction, -1, -1, {}));
    // Whether a drop is accepted follows the enabled state of this button, so the same data is
    // refused while it is off.
    w.Items["cxbutton2"]->setEnabled(false);
    EXPECT_FALSE(w.fModel->canDropMimeData(&drop, Qt::CopyAction, -1, -1, {}));
    w.Items["cxbutton2"]->setEnabled(true);

    std::vector<std::string> items;
    int mode = -1;
    bool done = false;
    // Set up before the drop is sent, as the page opens later, from the event loop that Until
    // runs.
    WhenShown([&] {
        items = AddPageItems();
        mode = AddForm->Mode;
        AddForm->cxButton1Click();
        done = true;
    });
    // Through the list as a drop arrives: offered, accepted, handled after the drop.
    QWidget* viewport = static_cast<QAbstractItemView*>(w.CurrentView())->viewport();
    const QPointF at(viewport->width() / 2.0, viewport->height() - 5.0);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &drop, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDragMoveEvent over(at.toPoint(), Qt::CopyAction, &drop, Qt::LeftButton, Qt::NoModifier);
    over.ignore(); // as the platform hands it over
    QApplication::sendEvent(viewport, &over);
    EXPECT_TRUE(over.isAccepted());
    QDropEvent dropped(at, Qt::CopyAction, &drop, Qt::LeftButton, Qt::NoModifier);
    // Cleared first, so that being accepted afterwards can only come from the view.
    dropped.ignore();
    QApplication::sendEvent(viewport, &dropped);
    EXPECT_TRUE(dropped.isAccepted());
    Until([&] {
        // All three are needed: the page was answered, no work is running, and the new entry can
        // be read from the archive.
        return done && !App().arc_working && Listing(fDir + "/t.zip").find("f1.txt") != std::string::npos;
    });
    EXPECT_EQ(mode, 2);
    EXPECT_EQ(items,
              (std::vector<std::string>{fDir + "/in/A/f1.txt", fDir + "/in/A/f2.txt", fDir + "/in/B/D/"}));
    // The root is the first file's folder: the two files are stored by their names.
    const std::string listing = Listing(fDir + "/t.zip");
    // The newlines on both sides demand a whole line, so an entry stored as "in/A/f1.txt" would
    // not match. For d.txt only its presence is checked, not its folder.
    EXPECT_NE(listing.find("\nf1.txt\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("\nf2.txt\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("d.txt"), std::string::npos) << listing;
}

TEST_F(ArchiveEntriesTest, CopyPutsExtractedPathsOnTheClipboardAndPasteAddsThem) {
    TArchiveForm& w = Open(fDir + "/t.zip");
    Select(w, {"a.txt", "docs"});
    w.Items["dxBarButton21"]->trigger();
    const QMimeData* clip = QApplication::clipboard()->mimeData();
    ASSERT_TRUE(clip);
    const QList<QUrl> urls = clip->urls();
    ASSERT_EQ(urls.size(), 2);
    const fs::path folder = App().tempfilew.back();
    // docs comes first although a.txt was selected first, so the order of selection does not
    // decide the order of the paths.
    EXPECT_EQ(urls[0].toLocalFile().toStdString(), (folder / "docs").string());
    EXPECT_EQ(urls[1].toLocalFile().toStdString(), (folder / "a.txt").string());
    EXPECT_EQ(test::ReadWholeFile(folder / "a.txt"), "alpha");
    EXPECT_EQ(test::ReadWholeFile(folder / "docs/sub/x.txt"), "x");
    EXPECT_FALSE(fs::exists(folder / "b.txt"));
    // The file manager's format is the word copy followed by one address per line, with no newline
    // after the last.
    EXPECT_EQ(clip->data("x-special/gnome-copied-files").toStdString(),
              "copy\n" + urls[0].toString().toStdString() + "\n" + urls[1].toString().toStdString());

    // Copy All Files from a subfolder: its rows (not the up row), and every entry extracted.
    Enter(w, "docs");
    w.Items["dxBarButton22"]->trigger();
    const fs::path all = App().tempfilew.back();
    EXPECT_NE(all, folder);
    EXPECT_EQ(QApplication::clipboard()->mimeData()->urls().size(), 2); // sub, y.txt
    // b.txt lies outside docs, the current folder, which shows that the whole archive was
    // extracted even though only the rows of docs are on the clipboard.
    EXPECT_EQ(test::ReadWholeFile(all / "b.txt"), "beta");
    EXPECT_EQ(test::ReadWholeFile(all / "docs/sub/x.txt"), "x");

    // Paste of two files adds them; a long name is taken whole.
    const std::string longName(300, 'n');
    // The folder name has 200 characters and the second file name 124. Each part fits the usual
    // limit of 255, while the whole path is longer than 324.
    fBox.Temp().WriteFile("p/" + longName.substr(0, 200) + "/one.txt", "1");
    fBox.Temp().WriteFile("p/" + longName.substr(0, 200) + "/" + std::string(120, 'w') + ".txt", "2");
    const std::string base = fDir + "/p/" + longName.substr(0, 200) + "/";
    auto* paste = new QMimeData;
    paste->setUrls({QUrl::fromLocalFile(QString::fromStdString(base + "one.txt")),
                    QUrl::fromLocalFile(QString::fromStdString(base + std::string(120, 'w') + ".txt"))});
    // The clipboard takes ownership of the data, so it must not be deleted here.
    QApplication::clipboard()->setMimeData(paste);
    // Back at the top first, so the pasted files are stored there and "\none.txt\n" can match.
    Enter(w, "..");
    std::vector<std::string> items;
    WhenShown([&] {
        items = AddPageItems();
        AddForm->cxButton1Click();
    });
    w.Items["dxBarLargeButton13"]->trigger();
    // The command returns only after the page has closed, so the items can be compared without
    // waiting.
    EXPECT_EQ(items, (std::vector<std::string>{base + "one.txt", base + std::string(120, 'w') + ".txt"}));
    const std::string listing = Listing(fDir + "/t.zip");
    EXPECT_NE(listing.find("\none.txt\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find(std::string(120, 'w') + ".txt"), std::string::npos) << listing;

    // Paste of text: an empty add page.
    QApplication::clipboard()->setText("just text");
    // Starting from -1 keeps a page that was not shown apart from a page that was shown with 0
    // items.
    int count = -1;
    WhenShown([&] {
        count = AddForm->nref;
        AddForm->cxButton2Click();
    });
    w.Items["dxBarLargeButton13"]->trigger();
    EXPECT_EQ(count, 0);
}

} // namespace
} // namespace kv
