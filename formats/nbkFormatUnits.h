// The program's door to the format units it drives by name: the format table and its view,
// and the units whose objects the program holds (the 7-Zip binding, the lister, the RAR
// layer, the header editor, the ZIP splitter and reader, the CAB writer). The program and the
// shell extension include formats only through the headers directly in formats/; a format
// unit the program needs is added here, not included on its own.
#pragma once

#include "formats/nbkFormatTable.h"
#include "formats/nbkFormatView.h"
#include "formats/other/SevenZip.h"
#include "formats/other/nbkArchiveEditor.h"
#include "formats/other/nbkMakeCab.h"
#include "formats/other/nbkNorbeck.h"
#include "formats/other/nbkUnRar.h"
#include "formats/zip/nbkArchiveSplitter.h"
#include "formats/zip/nbkUnZIP.h"
