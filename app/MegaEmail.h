// Sending files as attachments of a new message: the desktop's mail program is started with
// "xdg-email", which opens its compose window with the files attached and the first file's
// name as the subject; the user completes and sends the message there.
//
// xdg-email returns before the mail program has read the files, so an archive made only to
// be sent lives in the mail outbox ($XDG_CACHE_HOME/kvzip/outbox, mode 0700) and is removed
// by a start of the program a day later (CleanMailOutbox).
#pragma once

#include <QDateTime>
#include <string>
#include <vector>

namespace kv {

class TMegaMail {
public:
    // Full paths of the attachments.
    const std::vector<std::string>& AttachedFiles() const { return fAttachedFiles; }
    void SetAttachedFiles(const std::vector<std::string>& files) { fAttachedFiles = files; }
    // Stored only; sending does not read them.
    bool Attachment = false;
    bool AddDate = false;
    std::string Destination;
    std::string about;
    // Text before and after the message's body; there is a body only when fpreNote is set.
    std::string fpreNote, fpostNote;

    // The arguments of xdg-email for the current attachments: "--subject" and the first
    // file's name, the body when there is one, and "--attach" with each path.
    std::vector<std::string> MailArguments() const;
    // Starts the mail program and waits for xdg-email to return. A failure (xdg-email
    // missing or reporting an error) is logged; the user sees no message. Without
    // attachments nothing is started.
    void Execute();

private:
    std::vector<std::string> fAttachedFiles;
};

// The mail outbox, made when missing: a folder of this user with mode 0700. Empty when it
// cannot be made or is not such a folder (a link, someone else's).
std::string MailOutbox();

// Removes what an earlier run left in the outbox and is at least a day older than Now:
// files and links are removed (never followed), folders with what they hold.
void CleanMailOutbox(const QDateTime& now);

} // namespace kv
