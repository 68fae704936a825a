// RAR archives are created, added to and pruned by the outside RAR packer, run through the
// packer driver (platform/RarWrap.h). TSevenZip's Compress and DeleteFiles come here when
// its ArcType is 50.
//
// The packer is RarPath (the "RarPath" setting) or `rar` on PATH; without one the driver
// counts as missing and both operations answer false with nothing run.
//
// The packer gets an argument vector: switches, then "--", then the archive and the names,
// so no name or password can become a switch. The password goes to the packer through its
// RAR environment variable (-p, or -hp with encrypted names), never on the command line.
// The list of an add is a new file (mkstemp) in the private temporary folder, one path a
// line in UTF-8, which the packer is told with -scfl; the private folder is also the
// packer's work folder (-w).
#pragma once

#include <string>
#include <vector>

namespace kv {

class TSevenZip;

bool RarCompress(TSevenZip& Sender);
bool RarDeleteFiles(TSevenZip& Sender);

// The packer the driver would run: RarPath when it names an executable file, else `rar` on
// PATH; empty when there is none.
std::string RarPackerPath(const std::string& RarPath);

} // namespace kv
