// XZ entry data of the ZIP writer and reader through the 7-Zip binding. Writing: a TSevenZip
// component writes one source file as a single-stream XZ file (the library's own defaults
// for XZ; no method setting is passed). Reading: a component extracts the one item of an XZ
// file into a sink. The implementations behind IXzFileWriter and IXzFileReader are picked
// per file: the 7-Zip one when the library loads and the component can run, liblzma
// otherwise.
#pragma once

#include "engine/nbkXzReader.h"
#include "engine/nbkXzWriter.h"

#include <memory>
#include <string>

namespace kv {

// How a 7-Zip XZ run ended.
enum class TXzRunResult {
    Done,       // written: Dest holds the complete XZ file; read: all of it went to the sink
    Failed,     // failed or cancelled; a written Dest is left as it was
    NotStarted, // the library did not load, or another 7-Zip operation was running
};

// The 7-Zip side alone. Dest exists (empty); the new file is made beside it, exclusively
// and private, and moved onto Dest only once complete. LibraryDir is the component's
// library folder (empty: the program folder and the package's folder).
TXzRunResult WriteXzFileWithSevenZip(const std::string& Source, const std::string& Dest,
                                     const std::string& LibraryDir,
                                     const std::function<bool(std::uint64_t Done)>& Progress);

// The 7-Zip writer with liblzma as the fallback for files it could not start on.
std::unique_ptr<IXzFileWriter> CreateSevenZipXzFileWriter(const std::string& LibraryDir);

// The 7-Zip side of reading: the XZ file Source decoded into Sink; Progress as in
// IXzFileReader. The library checks the stream's integrity.
TXzRunResult ReadXzFileWithSevenZip(const std::string& Source, const std::string& LibraryDir,
                                    const TXzSink& Sink,
                                    const std::function<bool(std::uint64_t Done)>& Progress);

// The 7-Zip reader with liblzma as the fallback for files it could not start on.
std::unique_ptr<IXzFileReader> CreateSevenZipXzFileReader(const std::string& LibraryDir);

} // namespace kv
