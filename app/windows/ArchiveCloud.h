// Cloud accounts of the archive window: the accounts the outside cloud tool keeps in the
// registry, the menu items made for them, and the exchange files through which the window and
// the tool pass lists of files. The transfers are the tool's; none ships with the program, and
// without it the cloud commands say so.
#pragma once

#include <QString>
#include <string>
#include <vector>

namespace kv {

// At most this many accounts are taken from the registry.
inline constexpr int kMaxClouds = 100;

// The menu label of a service type ("Azure", "S3", "DropBox", "GoogleDrive", "OneDrive", "Box");
// "Unknown" for any other type.
QString CloudTypeLabel(int type);

// A free name Folder + "_QX" + a number 0..999 + Ext that nothing has yet; empty when every
// number is taken. Folder ends in '/'.
std::string DrawExchangeName(const std::string& folder, const std::string& ext);

// The regular files below Dir (links and other special files are left out), each with its
// full path, folders before the files beneath them in name order.
std::vector<std::string> FilesBelow(const std::string& dir);

} // namespace kv
