// The header editor's part for ZIP and JAR (formats/nbkHeaderEdit.h).
#pragma once

#include "formats/nbkHeaderEdit.h"

namespace kv {

const THeaderEditPart& ZipHeaderEdit();

} // namespace kv
