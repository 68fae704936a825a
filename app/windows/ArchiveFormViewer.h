// The preview pane's checks, used by the archive window (ArchiveFormViewer.cpp) and its
// tests.
#pragma once

#include <string>

#include "engine/nbkBase.h"

namespace kv {

// May an entry be previewed: never pagefile.sys or hiberfil.sys, never with the preview
// disabled; any name when no archive is open; in the smart mode not when its size (a
// number text; other texts skip the test) in whole megabytes exceeds the limit; else when
// its extension is in one of the viewer's lists.
bool viewersupported(const std::string& name, const std::string& size);

// Is the copy File no longer the entry's content of Date: true when it is empty or its
// modification time is more than 2 seconds from Date (archive times are rounded to 2
// seconds in some formats and exact in others); false when it does not exist.
bool ismodified(const std::string& file, TDateTime date);

// The file an entry of the archive becomes below Folder, as the extraction writes it;
// empty when the name is refused.
std::string ViewerFileOf(const std::string& folder, const std::string& entry);

} // namespace kv
