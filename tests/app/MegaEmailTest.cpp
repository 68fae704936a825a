/*
 * Checks how archives are handed to the mail program and how the outbox folder is kept. TMegaMail
 * turns its attachments and notes into arguments for xdg-email, and the tests read the started
 * command back from the sandbox's seams. The outbox tests set file times by hand and pass the
 * current time to CleanMailOutbox, so they need no waiting. The last test goes the whole way
 * through the main window, from opening an archive to its email command.
 */
#include "app/MegaEmail.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "app/windows/ArchiveForm.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/MainWindowFixture.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

TEST(MegaEmailTest, TheMailProgramGetsTheFirstNameAsSubjectAndEveryAttachment) {
    test::TAppSandbox box;
    TMegaMail mail;
    mail.Execute();
    EXPECT_TRUE(box.seams.started.empty()); // nothing to send

    // A blank in a folder name and a name starting with dashes: each path has to arrive whole, as
    // an argument of its own behind --attach. The subject is the bare name of the first file.
    mail.SetAttachedFiles({"/w/a b/notes.zip", "/w/--x.7z"});
    mail.Execute();
    ASSERT_EQ(box.seams.started.size(), 1u);
    EXPECT_EQ(box.seams.started[0].program, "xdg-email");
    EXPECT_EQ(box.seams.started[0].args,
              (std::vector<std::string>{"--subject", "notes.zip", "--attach", "/w/a b/notes.zip", "--attach",
                                        "/w/--x.7z"}));
    EXPECT_TRUE(box.seams.started[0].wait);

    mail.fpreNote = "Hello";
    mail.fpostNote = " there";
    // The body follows the subject pair, at 2 and 3. The two notes are joined as they are; the
    // blank between the words comes from the second one.
    EXPECT_EQ(mail.MailArguments()[2], "--body");
    EXPECT_EQ(mail.MailArguments()[3], "Hello there");

    // A mail program that cannot start is no message for the user.
    box.seams.startSucceeds = false;
    mail.Execute();
    EXPECT_TRUE(box.seams.messages.empty());
}

TEST(MegaEmailTest, TheOutboxIsPrivateAndLosesWhatIsADayOld) {
    test::TAppSandbox box;
    const fs::path cache = box.Temp().Path() / "cache";
    const std::string outbox = MailOutbox();
    ASSERT_EQ(outbox, (cache / "kvzip/outbox").string());
    // lstat looks at the entry itself, so a link in its place would not pass with the mode of its
    // target.
    struct stat st {};
    ASSERT_EQ(lstat(outbox.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Taken once and used both for the ages and for the cleaning, so the hours between them are
    // exact.
    const QDateTime now = QDateTime::currentDateTime();
    // Sets access and change time to some hours before now. Links are not followed: the link
    // itself must age, while keep.txt behind it stays new.
    const auto age = [&](const fs::path& p, int hours) {
        const time_t t = now.addSecs(-hours * 3600).toSecsSinceEpoch();
        struct timespec times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
    };
    const fs::path keep = box.Temp().WriteFile("keep.txt", "mine");
    const fs::path old = fs::path(outbox) / "old.zip", fresh = fs::path(outbox) / "fresh.zip",
                   link = fs::path(outbox) / "link.zip", folder = fs::path(outbox) / "set";
    box.Temp().WriteFile("cache/kvzip/outbox/old.zip", "x");
    box.Temp().WriteFile("cache/kvzip/outbox/fresh.zip", "x");
    box.Temp().WriteFile("cache/kvzip/outbox/set/part.zip", "x");
    fs::create_symlink(keep, link);
    // 25 and 23 hours lie on either side of the one-day limit.
    age(old, 25);
    age(fresh, 23);
    age(link, 48);
    // The folder is aged after part.zip was written into it, because adding a file renews the
    // folder's time. part.zip stays new, so the folder's own age decides.
    age(folder, 30);
    CleanMailOutbox(now);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(test::ReadWholeFile(keep), "mine"); // a link is removed, never followed

    // An outbox that is a link is not used.
    fs::remove_all(cache / "kvzip");
    fs::create_directories(cache / "kvzip");
    fs::create_directory_symlink(box.Temp().Path(), cache / "kvzip/outbox");
    // The empty string tells the caller that there is no usable outbox.
    EXPECT_EQ(MailOutbox(), "");
    // Ten days on, keep.txt would be old enough to go if the cleaning went through the link into
    // the folder behind it.
    CleanMailOutbox(now.addDays(10));
    EXPECT_TRUE(fs::exists(keep));
}

class MegaEmailWindowTest : public test::MainWindowTest {};

TEST_F(MegaEmailWindowTest, TheArchiveWindowsEmailCommandSendsTheOpenArchive) {
    fBox.Temp().WriteFile("src/a.txt", "some text");
    const std::string archive = fBox.Temp().Str() + "/mail me.zip";
    ASSERT_EQ(test::RunTool({"zip", "-q", archive, "a.txt"}, nullptr, fBox.Temp().Path() / "src"), 0);
    // Queues the path that the open command takes up in the next step.
    fBox.seams.files.push_back(QString::fromStdString(archive));
    fMain->OpenArchiveActivateDetail();
    ASSERT_TRUE(fMain->ArchiveForm);
    // Forgets whatever opening may have started, so the one entry checked below belongs to the
    // email command.
    fBox.seams.started.clear();
    fMain->ArchiveForm->Items["dxbarbutton1"]->trigger();
    ASSERT_EQ(fBox.seams.started.size(), 1u);
    EXPECT_EQ(fBox.seams.started[0].program, "xdg-email");
    // The archive is attached under its own path, not as a copy, and the blank in its name does
    // not split the argument.
    EXPECT_EQ(fBox.seams.started[0].args,
              (std::vector<std::string>{"--subject", "mail me.zip", "--attach", archive}));
    EXPECT_TRUE(fBox.seams.messages.empty());
}

} // namespace
} // namespace kv
