// The program's door to the format units it drives by name: the format table and its view,
// and the units whose objects the program holds (the 7-Zip binding, the lister, the RAR
// layer, the header editor, the ZIP splitter, reader, repair and self-extractor rewrite, the
// CAB writer). The program and the shell extension include formats only through the table's
// headers (this one, nbkFormatTable.h and nbkFormatView.h); a format unit the program needs is
// added here, not included on its own.
#pragma once

#include "formats/nbkArchiveEditor.h"
#include "formats/nbkFormatTable.h"
#include "formats/nbkFormatView.h"
#include "formats/nbkNorbeck.h"
#include "formats/other/SevenZip.h"
#include "formats/other/cab/nbkMakeCab.h"
#include "formats/other/nbkUnRar.h"
#include "formats/zip/nbkArchiveSplitter.h"
#include "formats/zip/nbkUnZIP.h"
#include "formats/zip/nbkZipRepair.h"
#include "formats/zip/nbkZipSfx.h"
