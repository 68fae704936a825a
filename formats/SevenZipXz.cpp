/*
 * Compresses and decompresses single XZ files with a 7-Zip component and falls back to liblzma
 * when that component could not start. The two classes try the 7-Zip function first and read its
 * three-way result: done and failed are final, and only a run that never started goes to the
 * liblzma object they own. Each 7-Zip function loads the library, sets up a fresh TSevenZip for
 * the file, takes an operation guard and then runs it. The guard has to come before the run,
 * because a busy result must be known while nothing has been written or delivered.
 */
#include "formats/SevenZipXz.h"

#include "formats/other/SevenZip.h"
#include "formats/other/SevenZipCallbacks.h"

namespace kv {

namespace {

// The folder part of a path, never empty: "a.xz" gives ".", "/a.xz" gives "/" and "/tmp/a.xz"
// gives "/tmp". A rename works only within one file system, which is why the temporary file has to
// go there.
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

class TSevenZipXzFileWriter : public IXzFileWriter {
public:
    explicit TSevenZipXzFileWriter(std::string libraryDir)
        : fLibraryDir(std::move(libraryDir)), fFallback(CreateLzmaXzFileWriter()) {}

    bool WriteXzFile(const std::string& Source, const std::string& Dest, std::uint32_t Preset,
                     const std::function<bool(std::uint64_t)>& Progress) override {
        // A cancelled run also comes back as Failed, so falling through on it would start the work
        // again after the user stopped it. Preset reaches only the liblzma writer.
        switch (WriteXzFileWithSevenZip(Source, Dest, fLibraryDir, Progress)) {
        case TXzRunResult::Done: return true;
        case TXzRunResult::Failed: return false;
        case TXzRunResult::NotStarted: break;
        }
        return fFallback->WriteXzFile(Source, Dest, Preset, Progress);
    }

private:
    std::string fLibraryDir;
    std::unique_ptr<IXzFileWriter> fFallback;
};

class TSevenZipXzFileReader : public IXzFileReader {
public:
    explicit TSevenZipXzFileReader(std::string libraryDir)
        : fLibraryDir(std::move(libraryDir)), fFallback(CreateLzmaXzFileReader()) {}

    bool ReadXzFile(const std::string& Source, const TXzSink& Sink,
                    const std::function<bool(std::uint64_t)>& Progress) override {
        // Failed must not fall through: Sink may already hold part of the data, and a second
        // decoder would deliver it again from the first byte.
        switch (ReadXzFileWithSevenZip(Source, fLibraryDir, Sink, Progress)) {
        case TXzRunResult::Done: return true;
        case TXzRunResult::Failed: return false;
        case TXzRunResult::NotStarted: break;
        }
        return fFallback->ReadXzFile(Source, Sink, Progress);
    }

private:
    std::string fLibraryDir;
    std::unique_ptr<IXzFileReader> fFallback;
};

// A component set up for the one XZ file Name.
void SetUpXz(TSevenZip& z, const std::string& Name, const std::string& LibraryDir) {
    z.DLLDir = LibraryDir;
    z.SetFileName(Name);
    z.SetArcType(szXz);
    z.FArcGuid = sz::MakeHandlerCLSID(kHandlerXz);
}

} // namespace

TXzRunResult WriteXzFileWithSevenZip(const std::string& Source, const std::string& Dest,
                                     const std::string& LibraryDir,
                                     const std::function<bool(std::uint64_t)>& Progress) {
    if (sz::T7zLibrary::Load(LibraryDir) != sz::TLoadResult::Loaded) return TXzRunResult::NotStarted;
    TSevenZip z;
    SetUpXz(z, Dest, LibraryDir);
    z.FileSpec = {Source};
    // The new file is made in Dest's own folder (the caller's private one) and replaces
    // Dest by rename.
    z.TempDir = FolderOf(Dest);
    z.OnProgress = [&](TSevenZip* Sender, std::uint8_t, std::uint8_t, bool& Cancel) {
        if (Progress && !Progress(static_cast<std::uint64_t>(Sender->FLastCompleted))) Cancel = true;
    };
    // Held over the run, so that no other component's operation can start in between.
    TOperationGuard running(&z);
    if (running.Busy()) return TXzRunResult::NotStarted;
    const bool ok = z.Compress();
    // A run can end without an error code and still have been cancelled, so all three signs must
    // agree before Dest counts as written.
    return ok && z.error == 0 && !z.FCancel ? TXzRunResult::Done : TXzRunResult::Failed;
}

std::unique_ptr<IXzFileWriter> CreateSevenZipXzFileWriter(const std::string& LibraryDir) {
    return std::make_unique<TSevenZipXzFileWriter>(LibraryDir);
}

TXzRunResult ReadXzFileWithSevenZip(const std::string& Source, const std::string& LibraryDir,
                                    const TXzSink& Sink, const std::function<bool(std::uint64_t)>& Progress) {
    if (sz::T7zLibrary::Load(LibraryDir) != sz::TLoadResult::Loaded) return TXzRunResult::NotStarted;
    TSevenZip z;
    SetUpXz(z, Source, LibraryDir);
    std::uint64_t done = 0;
    z.OutputSink = [&](const std::uint8_t* data, std::size_t count) {
        if (!Sink(data, count)) return false;
        // Only bytes the sink accepted are counted, so blocks of 4096 and 1000 bytes report 4096
        // and then 5096. A refusal by Progress also sets FCancel, which makes the final check
        // return Failed whatever Extract returns.
        done += count;
        if (Progress && !Progress(done)) {
            z.FCancel = true;
            return false;
        }
        return true;
    };
    // Declared after z, so it is destroyed first and releases the operation while the component
    // still exists.
    TOperationGuard running(&z);
    if (running.Busy()) return TXzRunResult::NotStarted;
    const std::int32_t r = z.Extract();
    return r == 0 && z.error == 0 && !z.FCancel ? TXzRunResult::Done : TXzRunResult::Failed;
}

std::unique_ptr<IXzFileReader> CreateSevenZipXzFileReader(const std::string& LibraryDir) {
    return std::make_unique<TSevenZipXzFileReader>(LibraryDir);
}

} // namespace kv
