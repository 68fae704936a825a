// The desktop's list of recently used documents: the XBEL file that file managers and file
// dialogs read ($XDG_DATA_HOME/recently-used.xbel, else ~/.local/share/recently-used.xbel).
//
// Adding a document puts one bookmark for it, with this program as one of its applications,
// and keeps every other bookmark as it stands. The file is rewritten atomically (a new file
// beside it, flushed, renamed over the old one) under an exclusive lock.
#pragma once

#include <cstdint>
#include <string>

namespace kv {

// The list's file.
std::string RecentDocsFile();

// Records Path (absolute) as used now by the application AppName, started as AppExec,
// with the MIME type MimeType. Answers false when the list cannot be written; an unreadable
// or damaged list is started anew.
bool AddToRecentDocs(const std::string& path, const std::string& mimeType, const std::string& appName,
                     const std::string& appExec);

// The file: URI of an absolute path (bytes outside the unreserved set percent-encoded).
std::string FileUri(const std::string& path);

} // namespace kv
