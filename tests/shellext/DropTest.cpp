/*
 * Plays a drag onto an archive: Load names the archive, DragEnter takes the items and checks them
 * against it, DragOver repeats the verdict, and Drop writes the list file and starts the main
 * program with the switch for the archive's type. The verdict of the entry shows in its result and
 * in the effect, copy or none. The items kept at the entry tie the calls together, so the tests
 * check that a refusal, a leave, another Load and a finished drop each clear them. The sandbox
 * records the starts instead of running them.
 */
#include "shellext/Drop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "tests/shellext/DragTestSupport.h"

namespace kv::shellext {
namespace {

namespace fs = std::filesystem;
using test::TDraggedFiles;
using test::TDragSandbox;

using THandler = test::TOwnedHandler<TDropTarget>;

// Copy, move and link are 1, 2 and 4. The sum equals neither copy alone nor none, so an effect the
// handler failed to write stays 7 and is noticed.
constexpr DWORD kOffered = 7; // copy, move and link
const POINTL kPoint{10, 20};

// The effects the drag shows: after entering, after moving over, after the drop.
struct TDrag {
    HRESULT enter = E_FAIL;
    DWORD entered = kOffered;
    DWORD over = kOffered;
    HRESULT drop = E_FAIL;
    DWORD dropped = kOffered;
};

// Goes on to DragOver and Drop even when the entry was refused, so each refusal also shows that a
// later drop fails. Load has to succeed for any path, even a missing or relative one: the archive
// is judged at the entry.
TDrag DragAndDrop(TDropTarget& handler, const std::string& archive, const std::vector<std::string>& items) {
    TDrag d;
    EXPECT_EQ(handler.Load(Utf8ToUtf16(archive).c_str(), 0), S_OK);
    TDraggedFiles data(items);
    d.enter = handler.DragEnter(&data, 0, kPoint, &d.entered);
    handler.DragOver(0, kPoint, &d.over);
    // The drop brings the data object again, but the names may be asked for only once in the whole
    // drag, so Drop has to use the items kept from the entry. A refusal may come before they are
    // asked for at all, hence an upper bound below.
    d.drop = handler.Drop(&data, 0, kPoint, &d.dropped);
    // The items are taken once, at the entry.
    EXPECT_LE(data.Requests, 1);
    return d;
}

TEST(DropTest, DropsOntoWritableArchivesStartTheirAddSwitch) {
    TDragSandbox box;
    const std::string one = box.Temp().WriteFile("files/one.txt", "1").string();
    const std::string two = box.Temp().WriteFile("files/sub/two words.txt", "2").string();
    // The type follows from the extension in any letter case, and .ZIPX shares the switch of .zip.
    const struct {
        const char* archive;
        const char* switchText;
    } rows[] = {{"a.zip", "-az"}, {"a.ZIPX", "-az"}, {"b.7z", "-asz"}, {"c.tar", "-at"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.archive);
        box.Starts.clear();
        const std::string archive = box.MakeArchive(std::string("target/") + row.archive);
        THandler handler;
        const TDrag d = DragAndDrop(*handler.object, archive, {one, two});
        EXPECT_EQ(d.enter, S_OK);
        EXPECT_EQ(d.entered, DROPEFFECT_COPY);
        EXPECT_EQ(d.over, DROPEFFECT_COPY);
        EXPECT_EQ(d.drop, S_OK);
        // A successful drop also answers with no effect; only its S_OK sets it apart from a
        // refused one.
        EXPECT_EQ(d.dropped, DROPEFFECT_NONE);
        ASSERT_EQ(box.Starts.size(), 1u);
        // The archive is not an argument. The program finds it in the list file.
        EXPECT_EQ(box.Starts[0].Args, (std::vector<std::string>{box.MainProgram(), row.switchText}));
        EXPECT_EQ(box.Starts[0].WorkDir, box.Path("files/"));
        // The count covers the items only: two items give 2, and the archive follows as one more
        // line outside the count.
        EXPECT_EQ(box.ListText(), "2\r\n" + one + "\r\n" + two + "\r\n" + archive + "\r\n");
        // The drop used the items up.
        EXPECT_TRUE(handler->Items().empty());
        DWORD again = kOffered;
        // With the items used up a second drop has nothing to add, whatever data it brings.
        EXPECT_EQ(handler->Drop(nullptr, 0, kPoint, &again), E_FAIL);
    }
}

// The rows share one sandbox and its records are not cleared between them, so the two checks after
// the loop cover every row.
TEST(DropTest, RefusedDropsShowNoEffectAndStartNothing) {
    TDragSandbox box;
    const std::string zip = box.MakeArchive("a.zip");
    // A second file whose name differs from the first only in its letters. Dragging one onto the
    // other must still be refused, so names are compared without regard to case.
    const std::string upper = box.MakeArchive("A.ZIP");
    const std::string other = box.Temp().WriteFile("other.txt", "other").string();
    box.Temp().WriteFile("d.rar", "Rar!\x1a\x07\x00 not really");
    // These give the archive further names. Following links leads from link.zip back to a.zip, but
    // a hard link has nothing to follow: only the identity of the file shows that hard.bin is the
    // archive. Missing that would mean adding an archive to itself.
    fs::create_symlink(zip, box.Path("link.zip"));
    fs::create_hard_link(zip, box.Path("hard.bin"));
    fs::create_symlink(zip, box.Path("alias"));
    fs::create_directory(box.Path("dir.zip"));
    std::vector<std::string> many(TDropTarget::kMaxFiles + 1, other);
    const struct {
        const char* name;
        std::string archive;
        std::vector<std::string> items;
    } rows[] = {
        {"a read-only type", box.Path("d.rar"), {other}},
        {"not an archive", other, {zip}},
        {"a missing archive", box.Path("gone.zip"), {other}},
        {"a folder named like one", box.Path("dir.zip"), {other}},
        {"a relative name", "a.zip", {other}},
        {"the archive among the items", zip, {other, zip}},
        {"the archive in other letters", upper, {other, zip}},
        {"a link to the archive among the items", zip, {other, box.Path("link.zip")}},
        {"a hard link to the archive among the items", zip, {box.Path("hard.bin")}},
        {"the archive reached through a link", box.Path("link.zip"), {zip}},
        {"no names", zip, {}},
        {"one name too many", zip, many},
        {"a name a list cannot hold", zip, {box.Path("a\r\nb")}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        THandler handler;
        const TDrag d = DragAndDrop(*handler.object, row.archive, row.items);
        // Any failure code will do here; the effect, the items and the records carry the exact
        // checks.
        EXPECT_TRUE(FAILED(d.enter));
        EXPECT_EQ(d.entered, DROPEFFECT_NONE);
        EXPECT_EQ(d.over, DROPEFFECT_NONE);
        EXPECT_TRUE(FAILED(d.drop));
        EXPECT_EQ(d.dropped, DROPEFFECT_NONE);
        EXPECT_TRUE(handler->Items().empty());
    }
    EXPECT_TRUE(box.Starts.empty());
    EXPECT_EQ(box.ListText(), "(none)");

    // The largest drop is taken.
    many.pop_back();
    // Exactly kMaxFiles names, so the limit itself is allowed. The single start expected below is
    // the first one in this sandbox.
    THandler full;
    const TDrag d = DragAndDrop(*full.object, zip, many);
    EXPECT_EQ(d.enter, S_OK);
    EXPECT_EQ(d.drop, S_OK);
    EXPECT_EQ(box.Starts.size(), 1u);
}

// One handler goes through all the steps. Each begins with an accepted entry, so that there are
// items to lose, and ends with a drop that must fail.
TEST(DropTest, ARefusalOrALeaveForgetsTheEarlierItems) {
    TDragSandbox box;
    const std::string zip = box.MakeArchive("a.zip");
    const std::string one = box.Temp().WriteFile("one.txt", "1").string();
    THandler handler;
    ASSERT_EQ(handler->Load(Utf8ToUtf16(zip).c_str(), 0), S_OK);
    TDraggedFiles good({one});
    TDraggedFiles self({one, zip});
    TDraggedFiles none({});
    DWORD effect = kOffered;

    // Accepted, then entered again with the archive itself: the first items are gone.
    ASSERT_EQ(handler->DragEnter(&good, 0, kPoint, &effect), S_OK);
    // Set back to 7, since the accepted entry has just changed it; the none checked next must come
    // from this call.
    effect = kOffered;
    EXPECT_EQ(handler->DragEnter(&self, 0, kPoint, &effect), E_FAIL);
    EXPECT_EQ(effect, DROPEFFECT_NONE);
    effect = kOffered;
    // DragOver answers S_OK even when there is nothing to drop. The refusal shows only in the
    // effect.
    EXPECT_EQ(handler->DragOver(0, kPoint, &effect), S_OK);
    EXPECT_EQ(effect, DROPEFFECT_NONE);
    // This data would have been accepted at an entry, but Drop does not take new items from it.
    EXPECT_EQ(handler->Drop(&good, 0, kPoint, &effect), E_FAIL);

    // Accepted, then no names at all.
    effect = kOffered;
    ASSERT_EQ(handler->DragEnter(&good, 0, kPoint, &effect), S_OK);
    EXPECT_EQ(handler->DragEnter(&none, 0, kPoint, &effect), E_FAIL);
    EXPECT_EQ(handler->Drop(&good, 0, kPoint, &effect), E_FAIL);

    // Accepted, then left.
    ASSERT_EQ(handler->DragEnter(&good, 0, kPoint, &effect), S_OK);
    EXPECT_EQ(handler->DragLeave(), S_OK);
    EXPECT_EQ(handler->DragOver(0, kPoint, &effect), S_OK);
    EXPECT_EQ(effect, DROPEFFECT_NONE);
    EXPECT_EQ(handler->Drop(&good, 0, kPoint, &effect), E_FAIL);

    // Loading another archive forgets the drag on the first.
    ASSERT_EQ(handler->DragEnter(&good, 0, kPoint, &effect), S_OK);
    // The items were checked against the first archive only, so keeping them would let them reach
    // one they were never checked against.
    ASSERT_EQ(handler->Load(Utf8ToUtf16(box.MakeArchive("b.7z")).c_str(), 0), S_OK);
    EXPECT_EQ(handler->Drop(&good, 0, kPoint, &effect), E_FAIL);
    EXPECT_TRUE(box.Starts.empty());
}

// In both cases the entry succeeds, because the list and the start are tried only at the drop.
TEST(DropTest, FailuresAfterTheDropAreReported) {
    TDragSandbox box;
    const std::string zip = box.MakeArchive("a.zip");
    const std::string one = box.Temp().WriteFile("one.txt", "1").string();

    // A program that does not start: failure, and its list is not left behind.
    box.StartResult = ENOENT;
    {
        THandler handler;
        const TDrag d = DragAndDrop(*handler.object, zip, {one});
        EXPECT_EQ(d.enter, S_OK);
        EXPECT_EQ(d.drop, E_FAIL);
        EXPECT_EQ(d.dropped, DROPEFFECT_NONE);
        // The attempt is recorded although it failed, and the list file written for it is gone
        // again.
        EXPECT_EQ(box.Starts.size(), 1u);
        EXPECT_EQ(box.ListText(), "(none)");
    }
    box.StartResult = 0;
    box.Starts.clear();

    // A list file that cannot be written: no effect, failure, nothing started.
    box.Temp().WriteFile("plain", "a file");
    // Both places for the list lie below a regular file, where no folder can be made.
    test::TEnvVar runtime("XDG_RUNTIME_DIR", box.Path("plain/run"));
    test::TEnvVar temp("TMPDIR", box.Path("plain/tmp"));
    THandler handler;
    const TDrag d = DragAndDrop(*handler.object, zip, {one});
    EXPECT_EQ(d.enter, S_OK);
    EXPECT_EQ(d.drop, E_FAIL);
    EXPECT_EQ(d.dropped, DROPEFFECT_NONE);
    EXPECT_TRUE(box.Starts.empty());
}

TEST(DropTest, PersistFile) {
    THandler handler;
    CLSID id{};
    EXPECT_EQ(handler->GetClassID(&id), S_OK);
    EXPECT_EQ(id, CLSID_DropTarget);
    EXPECT_EQ(handler->IsDirty(), S_OK);
    EXPECT_EQ(handler->Save(u"/x.zip", 1), S_OK);
    EXPECT_EQ(handler->SaveCompleted(u"/x.zip"), S_OK);
    // Gives the pointer a value other than null, so the null found afterwards must have been
    // written by GetCurFile.
    char16_t sentinel = u'x';
    char16_t* name = &sentinel;
    EXPECT_EQ(handler->GetCurFile(&name), S_OK);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(handler->Load(u"/data/a.zip", 0), S_OK);
    EXPECT_EQ(handler->Archive(), "/data/a.zip");
    // A failed Load also drops the earlier path, so the handler cannot go on aiming at the old
    // archive.
    EXPECT_EQ(handler->Load(nullptr, 0), E_POINTER);
    EXPECT_EQ(handler->Archive(), "");
}

} // namespace
} // namespace kv::shellext
