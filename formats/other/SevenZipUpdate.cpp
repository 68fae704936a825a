// TSevenZip writing: Compress, DeleteFiles, RenameFile and the Update they share, the
// method settings handed to the library, the optimized 7z mode and the update callback.
//
// A new archive is written to its name directly; an existing one is rebuilt into a
// temporary archive (created exclusively) that replaces it by rename only after the
// library finished. A failed or cancelled pass removes only its own output, so the old
// archive is never touched before its replacement is complete.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "engine/myfiles.h"
#include "engine/mytools.h"
#include "engine/nbkGbls.h"
#include "formats/other/SevenZip.h"
#include "formats/other/SevenZipCallbacks.h"
#include "formats/other/SevenZipRar.h"
#include "platform/SafePath.h"

namespace kv {

using namespace sz;

namespace {

const char* const kPpmdExtensions = " txt asc lng css dtd dtdxml htm html shtml xml xsl xsd docbook fo "
                                    "vcproj sgml yaml asp cgi rd 1 man pod pl prl "
                                    "pm rex rb rbw py sed awk tcl lua mlua php m4 el elc vim sh ksh csh bash "
                                    "bat cmd btm bas vb vbs fpp for f ada "
                                    "adb ads lfm lpi lrs dfm pas src s asi inc asm xs y h hpp ipp hxx c cpp "
                                    "cxx c++ cc objc d cs java js hc gc hsc "
                                    "hs lhs mli ml hrl erl scm vi lst log ini cfg mak in dsp dsw rc idl bak "
                                    "sql pkt xbm xpm reg ps dvi tex txi texi "
                                    "texinfo info hlf eng rus cnt tbb tbi toc mbx csv rtf wrd wri ";
const char* const kStoredExtensions = " ithmb itc jpg jpeg gif png mp3 pmd pmm pms bz bz2 zoo arc hyp pak "
                                      "lzh chz arj lim ark hpk cab bsa bs2 bsn ain "
                                      "rar uc2 ha ufa bix 7z j uha ccm ccmx chm djvu lzma 7z ace arc arj bz "
                                      "bz2 deb lzo lzx gz pak rpm sit tgz tbz "
                                      "tbz2 tgz cab ha lha lzh rar zoo zip jar ear war msi 3gp avi mov mpeg "
                                      "mpg mpe vob wmv aac ape fla flac la mp3 "
                                      "m4a mp4 ofr ogg pac ra rm rka shn swa tta wav wv wma docx docm dotx "
                                      "dotm xlsx xlsm xltx xltm xlam pptx pptm "
                                      "potx potm ppam ppsx ppsm odt ott odm oth ods ots odg otg odp otp odf "
                                      "odb oxt sxw stw sxg sxc stc sxi sti sxd "
                                      "std sxm itz xmz s3z mdz pak pk3 pk4 eaz age3scn scx xmb a2c acm ahm "
                                      "frame jaz sequence wd rfd rfh gtr lod ezd "
                                      "cmo nmo sue cmo nmo trc clz sga gsv ";

bool InList(const char* list, const std::string& ext) {
    return !ext.empty() && std::string(list).find(" " + ext + " ") != std::string::npos;
}

bool IsFolderEntry(const std::string& path) {
    return !path.empty() && path.back() == '/';
}

std::string WithoutTail(const std::string& path) {
    return IsFolderEntry(path) && path.size() > 1 ? path.substr(0, path.size() - 1) : path;
}

std::int64_t SizeOf(const std::string& path) {
    struct stat st {};
    if (IsFolderEntry(path) || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return st.st_size;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Removes a finished or abandoned output: the file and, for a volume set, its volumes.
void RemoveOutput(const std::string& name, std::uint32_t volumes) {
    if (volumes == 0) {
        ::unlink(name.c_str());
        return;
    }
    for (std::uint32_t n = 1; n <= volumes; ++n)
        ::unlink((name + Get7ZExt(n)).c_str());
}

std::string TrimBlanks(const std::string& s) {
    const std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    const std::size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// One method setting for ISetProperties, owning its value.
struct TParam {
    std::wstring name;
    std::string text; // a BSTR value when isNumber is false
    std::uint32_t number = 0;
    bool isNumber = false;
};

} // namespace

void OptimizedPassOrder(const std::int64_t counts[3], const std::int64_t totals[3], std::int64_t weights[3],
                        int order[3]) {
    const std::int64_t div[3] = {3, 6, 1};
    for (int k = 0; k < 3; ++k)
        weights[k] = counts[k] == 0 ? 0 : 1000 * counts[k] + totals[k] / div[k];
    const std::int64_t L = weights[0], P = weights[1], S = weights[2];
    auto set = [&](int a, int b, int c) {
        order[0] = a;
        order[1] = b;
        order[2] = c;
    };
    if (L <= P && P <= S)
        set(0, 1, 2);
    else if (L <= S && S <= P)
        set(0, 2, 1);
    else if (P <= S && S <= L)
        set(1, 2, 0);
    else if (P <= L && L <= S)
        set(1, 0, 2);
    else if (S <= L && L <= P)
        set(2, 0, 1);
    else
        set(2, 1, 0);
}

std::string TSevenZip::StoredName(const std::string& entry) {
    const std::string path = WithoutTail(entry);
    std::string name;
    if (RelativeBaseDir == "%") {
        name = _ExtractFileName(path);
    } else if (RelativeBaseDir == "%%") {
        name = path;
    } else if (RelativeBaseDir.empty()) {
        name = WideExcludeFileDriveAndRootDir(path);
    } else {
        RelativeBaseDir = _AppendDirTail(RelativeBaseDir);
        name = path.size() <= RelativeBaseDir.size() ? std::string(".") : path.substr(RelativeBaseDir.size());
    }
    if (!FStartDir.empty()) name = FStartDir + name;
    // A stored name never starts at the root or climbs out: "/" and ".." parts are taken off,
    // as tar does, and the run says so once.
    std::string clean;
    bool stripped = !name.empty() && name.front() == '/';
    std::size_t from = 0;
    while (from <= name.size()) {
        std::size_t to = name.find('/', from);
        if (to == std::string::npos) to = name.size();
        const std::string part = name.substr(from, to - from);
        if (part == "..") {
            stripped = true;
        } else if (!part.empty() && part != ".") {
            if (!clean.empty()) clean += '/';
            clean += part;
        }
        from = to + 1;
    }
    if (stripped && !fStripNoted) {
        Notes.push_back("Removing leading '/' and '..' parts from stored names");
        fStripNoted = true;
    }
    return clean.empty() ? std::string(".") : clean;
}

namespace {

// Formats whose names the library keeps byte for byte, whatever their bytes (see NameToWide).
bool HoldsAnyName(std::int32_t type) {
    return type == sz7z || type == szTar;
}

} // namespace

bool TSevenZip::PrepareSources() {
    std::vector<std::string> present;
    std::map<std::string, std::string> storedBy; // stored name -> the path stored under it
    auto refuse = [&](const std::string& path, int code, const std::string& text) {
        bool proceed = true;
        if (OnBegin) OnBegin(this, 5, path, std::string(), proceed);
        Fail(code, text);
        ++error;
    };
    for (const std::string& f : FileSpec) {
        const std::string path = WithoutTail(f);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            refuse(path, 9, "Error opening for reading file " + path);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            // Links are added only when asked, as what they point to; a dangling one is
            // reported by name.
            if (!AddLinks) {
                Notes.push_back("Link not added: " + path);
                continue;
            }
            if (::stat(path.c_str(), &st) != 0) {
                refuse(path, 9, "Error opening for reading file " + path);
                continue;
            }
        }
        std::string entry;
        if (S_ISDIR(st.st_mode)) {
            entry = path + "/";
        } else if (S_ISREG(st.st_mode)) {
            // A file that cannot be read is left out: stored, it would be an empty entry
            // replacing a good one.
            TInFile probe;
            if (!probe.Open(path)) {
                refuse(path, 9, "Error opening for reading file " + path);
                continue;
            }
            entry = path;
        } else {
            Notes.push_back("Not a file or folder, not added: " + path);
            continue;
        }
        const std::string stored = StoredName(entry);
        if (!IsValidUtf8(stored) && !HoldsAnyName(FArcType)) {
            // This format would store the name's text changed: refused by name.
            refuse(path, 10, "Name is not valid UTF-8: " + path);
            continue;
        }
        const auto [it, fresh] = storedBy.emplace(stored, path);
        if (!fresh) {
            if (it->second == path) continue; // listed twice
            Fail(11, "Duplicate filename on disk: " + it->second + " " + path);
            return false;
        }
        present.push_back(entry);
    }
    FileSpec = std::move(present);
    return true;
}

void TSevenZip::Fail(int code, const std::string& text) {
    ErrorCode = code;
    ErrorMessage = text;
}

void TSevenZip::UpdateProgress() {
    if (!OnProgress || FCancel) return;
    OnProgress(this, BaseValue == 0 ? 0 : 100, Progress, FCancel);
}

bool TSevenZip::Compress() {
    TOperationGuard guard(this);
    if (guard.Busy()) {
        Fail(8, "Another 7-Zip operation is running");
        return false;
    }
    FCancel = false;
    OperationMode = TOperationMode::COMPRESS_MODE;
    // These hold one stream and are always written anew; an existing file of that name is
    // replaced only once the new one is complete.
    fWriteAnew = FArcType == szXz || FArcType == szGZip || FArcType == szBZip2;
    if (fWriteAnew) Close();
    if (FArcType == szRar) return RarCompress(*this);
    return Update();
}

bool TSevenZip::DeleteFiles() {
    TOperationGuard guard(this);
    if (guard.Busy()) {
        Fail(8, "Another 7-Zip operation is running");
        return false;
    }
    OperationMode = TOperationMode::DELETE_MODE;
    FCancel = false;
    if (FArcType == szRar) return RarDeleteFiles(*this);
    return Update();
}

bool TSevenZip::RenameFile(const std::string& oldName, const std::string& newName) {
    if (newName.empty()) return false;
    TOperationGuard guard(this);
    if (guard.Busy()) {
        Fail(8, "Another 7-Zip operation is running");
        return false;
    }
    fRenameOld = WithoutTail(oldName);
    fRenameNew = WithoutTail(newName);
    OperationMode = TOperationMode::RENAME_MODE;
    FCancel = false;
    return Update();
}

bool TSevenZip::Update() {
    ErrorMessage.clear();
    ErrorCode = 0;
    Notes.clear();
    fStripNoted = false;
    fOperationPassword = Password;
    bool result = true;
    const bool existed = Exists(fFilename);
    const bool savedSolid = FSolid;
    const std::uint8_t savedLevel = CompressionLevel;
    const bool savedPPMD = PPMD;
    const bool savedLZMA2 = LZMA2;

    auto finish = [&](bool ok) {
        if (FCancel && !existed && Exists(fFilename)) ::unlink(fFilename.c_str());
        if (!ok) {
            ++error;
        } else if (error == 0 && OnProgress && !FCancel) {
            OnProgress(this, 100, 100, FCancel);
        }
        FSolid = savedSolid;
        CompressionLevel = savedLevel;
        PPMD = savedPPMD;
        FStartDir.clear();
        fWriteAnew = false;
        fOperationPassword.clear();
        return ok;
    };

    if (T7zLibrary::Load(DLLDir) != TLoadResult::Loaded) {
        fLibraryError = T7zLibrary::LastError();
        Fail(E_FAIL, fLibraryError);
        return finish(false);
    }
    bool optimized = Optimized && SpanSize <= 0;
    // A read-only archive (or set) is not replaced, as the ZIP writer leaves one unchanged.
    for (const std::string& name : {fFilename, fFilename + Get7ZExt(1)}) {
        struct stat st {};
        if (::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0) {
            Fail(3, "Cannot open for writing " + fFilename);
            return finish(false);
        }
    }
    if (!fIsOpen && existed && !fWriteAnew) {
        if (!OpenArchive(false) || !fIsOpen) {
            Fail(6, "Cannot open old archive " + fFilename);
            return finish(false);
        }
    }
    FSolid = savedSolid;
    if (OperationMode != TOperationMode::RENAME_MODE && fIsOpen && FOldSolid && FArcType == sz7z) {
        Fail(7, "Cannot add to/delete from existing solid archive " + fFilename);
        Close();
        return finish(false);
    }
    if (!RelativeBaseDir.empty() && RelativeBaseDir != "%" && RelativeBaseDir != "%%") {
        const std::string base = _AppendDirTail(RelativeBaseDir);
        FileSpec.erase(std::remove_if(FileSpec.begin(), FileSpec.end(),
                                      [&](const std::string& f) {
                                          return f == RelativeBaseDir || f == base || f == WithoutTail(base);
                                      }),
                       FileSpec.end());
    }
    error = 0;
    if (OperationMode == TOperationMode::COMPRESS_MODE) {
        // A listed file that no longer exists or cannot be read is reported and left out:
        // the library would store it as an empty file.
        if (!PrepareSources()) {
            if (fIsOpen) Close();
            return finish(false);
        }
        // A single-stream format with nothing left to hold is not written: an existing
        // file of that name stays as it is.
        if (fWriteAnew && FileSpec.empty()) return finish(false);
    }
    Progress = 0;
    BaseValue = 0;
    AlreadyCompressed = 0;
    fCompressHeaders = true;
    fInOptimized = false;
    CopyAllItems = false;
    OldItemsList.clear();

    switch (OperationMode) {
    case TOperationMode::RENAME_MODE:
        OldItems = ItemCount();
        result = PerformCompression(OldItems);
        break;
    case TOperationMode::DELETE_MODE: {
        const std::uint32_t n = ItemCount();
        for (std::uint32_t i = 0; i < n; ++i) {
            TPropVariant v;
            std::string path;
            if (archive && archive->GetProperty(i, kpidPath, &v) == S_OK) path = v.GetString();
            if (!CheckWildCard(path)) OldItemsList.push_back(i);
        }
        OldItems = static_cast<std::uint32_t>(OldItemsList.size());
        result = PerformCompression(OldItems);
        break;
    }
    case TOperationMode::COMPRESS_MODE: {
        std::vector<std::string> stored;
        for (const std::string& f : FileSpec)
            stored.push_back(StoredName(f));
        std::sort(stored.begin(), stored.end());
        const std::uint32_t n = fIsOpen ? ItemCount() : 0;
        for (std::uint32_t i = 0; i < n; ++i) {
            TPropVariant v;
            std::string path;
            if (archive->GetProperty(i, kpidPath, &v) == S_OK) path = v.GetString();
            if (!std::binary_search(stored.begin(), stored.end(), path)) OldItemsList.push_back(i);
        }
        OldItems = static_cast<std::uint32_t>(OldItemsList.size());
        if (optimized && savedLevel >= 1 && FArcType == sz7z) {
            // The optimized passes: PPMd for text, store (or light LZMA2) for packed data,
            // LZMA2 for the rest, lightest pass first.
            std::vector<std::string> lists[3]; // 0 LZMA, 1 PPMd, 2 stored
            std::int64_t totals[3] = {0, 0, 0};
            for (const std::string& f : FileSpec) {
                std::string ext = _LowerCase(_ExtractFileExt(WithoutTail(f)));
                if (!ext.empty()) ext.erase(0, 1);
                const int k = IsFolderEntry(f)                 ? 0
                              : InList(kPpmdExtensions, ext)   ? 1
                              : InList(kStoredExtensions, ext) ? 2
                                                               : 0;
                lists[k].push_back(f);
                totals[k] += SizeOf(f);
            }
            FTotalSize = totals[0] + totals[1] + totals[2];
            std::int64_t counts[3], w[3];
            for (int k = 0; k < 3; ++k)
                counts[k] = static_cast<std::int64_t>(lists[k].size());
            int order[3];
            OptimizedPassOrder(counts, totals, w, order);
            int firstPass = 0;
            for (int k = 0; k < 3; ++k)
                if (lists[k].empty()) ++firstPass;
            const std::vector<std::string> allFiles = FileSpec;
            fInOptimized = true;
            for (int pos = firstPass; pos < 3 && result; ++pos) {
                const int k = order[pos];
                FileSpec = lists[k];
                StageTotalSize = totals[k];
                CopyAllItems = pos != firstPass;
                FSolid = savedSolid;
                fCompressHeaders = pos == 2;
                if (k == 0) {
                    CompressionLevel = savedLevel;
                    PPMD = false;
                    LZMA2 = true;
                } else if (k == 1) {
                    CompressionLevel = savedLevel >= 5 ? 9 : 7;
                    PPMD = true;
                    LZMA2 = false;
                } else {
                    CompressionLevel = (savedLevel >= 7 && savedSolid)   ? 5
                                       : (savedLevel >= 5 && savedSolid) ? 3
                                                                         : 0;
                    PPMD = false;
                    LZMA2 = true;
                }
                const auto count = static_cast<std::uint32_t>(FileSpec.size());
                result = PerformCompression(count + OldItems);
                LZMA2 = savedLZMA2;
                if (!result) break;
                OldItems += count;
                BaseValue += StageTotalSize;
                if (pos < 2) {
                    UpdateProgress();
                    if (FCancel) {
                        result = false;
                        break;
                    }
                    if (!OpenArchive(false) || !fIsOpen) {
                        Fail(5, "Error opening temporary archive " + fFilename);
                        result = false;
                        break;
                    }
                    UpdateProgress();
                }
            }
            fInOptimized = false;
            FileSpec = allFiles;
        } else {
            result = PerformCompression(static_cast<std::uint32_t>(FileSpec.size()) + OldItems);
        }
        break;
    }
    default:
        Fail(8, "Unsupported operation " + std::to_string(static_cast<int>(OperationMode)) + " on archive " +
                    fFilename);
        result = false;
    }
    return finish(result);
}

bool TSevenZip::SetParameters(IOutArchive* out) {
    std::vector<TParam> params;
    auto text = [&](const wchar_t* name, const std::string& value) {
        params.push_back(TParam{name, value, 0, false});
    };
    auto number = [&](const wchar_t* name, std::uint32_t value) {
        params.push_back(TParam{name, {}, value, true});
    };
    const int level = CompressionLevel;
    if (!CustomParams.empty()) {
        for (const std::string& line : CustomParams) {
            const std::size_t eq = line.find('=');
            const std::string name = TrimBlanks(line.substr(0, eq));
            if (name.empty()) continue;
            params.push_back(TParam{Utf8ToWide(name),
                                    eq == std::string::npos ? std::string() : TrimBlanks(line.substr(eq + 1)),
                                    0, false});
        }
    } else if (FArcType == sz7z) {
        if (PPMD && level > 0) {
            text(L"0", "PPMd");
            text(L"s", FSolid ? "on" : "off");
            text(L"mem", level <= 1 ? "4m" : level <= 5 ? "24m" : level <= 7 ? "64m" : "192m");
            number(L"o", level <= 1 ? 4 : level <= 5 ? 6 : level <= 7 ? 16 : 32);
        } else {
            text(L"0", level == 0 ? "Copy" : LZMA2 ? "LZMA2" : "LZMA");
            if (level > 0) {
                if (LZMA2)
                    text(L"d", level <= 1 ? "1m" : level <= 5 ? "16m" : level <= 7 ? "32m" : "64m");
                else
                    number(L"x", static_cast<std::uint32_t>(level));
                text(L"s", FSolid ? "on" : "off");
            }
        }
        bool encryptHeaders = EncryptFilenames;
        if (OperationMode == TOperationMode::DELETE_MODE && !fEncFileNames.empty()) {
            encryptHeaders = true;
            if (fOperationPassword.empty()) fOperationPassword = fEncFileNames;
        }
        if (encryptHeaders) text(L"he", "on");
        if (!fCompressHeaders) text(L"hc", "off");
    }
    if (FArcType == sz7z || FArcType == szXz || FArcType == szBZip2) text(L"mt", "off");
    if (params.empty()) return true;
    TComPtr<ISetProperties> setter = QueryAs<ISetProperties>(out, IID_ISetProperties);
    if (!setter) return false;
    std::vector<const wchar_t*> names;
    std::vector<PROPVARIANT> values(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        names.push_back(params[i].name.c_str());
        values[i] = PROPVARIANT{};
        if (params[i].isNumber) {
            values[i].vt = VT_UI4;
            values[i].ulVal = params[i].number;
        } else {
            values[i].vt = VT_BSTR;
            values[i].bstrVal = T7zLibrary::AllocString(params[i].text);
        }
    }
    const HRESULT r =
        setter->SetProperties(names.data(), values.data(), static_cast<std::uint32_t>(values.size()));
    for (PROPVARIANT& v : values)
        T7zLibrary::ClearVariant(v);
    return r == S_OK;
}

bool TSevenZip::PerformCompression(std::uint32_t numItems) {
    while (true) {
        std::string outName = fFilename;
        const bool updating = fIsOpen;
        // A rebuilt archive, or a single-stream one written anew over an existing file,
        // goes to a temporary archive that replaces the target once complete.
        // The target of a volume set is its base name (x.7z for x.7z.001).
        std::string target = fFilename;
        if (SpanSize > 0 && _LowerCase(_ExtractFileExt(target)) == ".001") target.resize(target.size() - 4);
        // An existing set under the new set's name is an old archive like any other: it stays
        // untouched until the new set is complete.
        const bool viaTemp =
            updating || (fWriteAnew && Exists(fFilename)) || (SpanSize > 0 && Exists(target + Get7ZExt(1)));
        if (!viaTemp) outName = target;
        if (viaTemp) {
            outName.clear();
            // The private temporary folder unless a folder is given: what a killed run leaves
            // there is swept with the folder by the next start.
            const std::string work = TempDir.empty() ? PrivateTempDir() : TempDir;
            const std::string folder = work.empty() ? std::string() : _AppendDirTail(work);
            for (int i = 0; i <= 9999 && outName.empty(); ++i) {
                const std::string candidate = !folder.empty() ? folder + std::to_string(i) + "$$$QX.tmp"
                                              : i == 0        ? target + ".tmp"
                                                              : target + "." + std::to_string(i) + ".tmp";
                if (!Exists(candidate) && !Exists(candidate + Get7ZExt(1))) outName = candidate;
            }
            if (outName.empty()) {
                Fail(2, "No temporary filename available for archive " + fFilename);
                return false;
            }
        }
        TComPtr<IOutArchive> writer;
        HRESULT r = S_OK;
        if (updating) {
            writer = QueryAs<IOutArchive>(archive.Get(), IID_IOutArchive);
            if (!writer) r = E_NOINTERFACE;
        } else {
            void* p = nullptr;
            r = T7zLibrary::CreateObject(FArcGuid, IID_IOutArchive, &p);
            if (r == S_OK && p)
                *writer.Out() = static_cast<IOutArchive*>(p);
            else if (r == S_OK)
                r = E_NOINTERFACE;
        }
        if (!writer) {
            Fail(r, "Error " + std::to_string(r) + " when creating archive " + outName);
            return false;
        }
        if (!SetParameters(writer.Get())) {
            Fail(1, "Unable to set compression params on archive " + fFilename);
            return false;
        }
        OFS = new TOutFileStream(this);
        OFS->VolumeSize = SpanSize;
        // A temporary archive is created exclusively and private (it takes the target's
        // permissions when it replaces it); a new archive replaces nothing.
        if (!OFS->Open(outName, fcanuac, viaTemp)) {
            Fail(3, "Cannot open for writing " + outName);
            return false;
        }
        FLastCompleted = 0;
        FCancel = false;
        TComPtr<TArchiveUpdateCallback> callback(new TArchiveUpdateCallback(this));
        r = writer->UpdateItems(static_cast<ISequentialOutStream*>(OFS.Get()), numItems, callback.Get());
        const std::uint32_t volumes = SpanSize > 0 ? OFS->VolumesMade() : 0;
        OFS->Close();
        writer.Reset();
        if (r != S_OK || FCancel) {
            RemoveOutput(outName, volumes);
            if (r == E_OUTOFMEMORY && CompressionLevel > 0 && FArcType == sz7z && !FCancel) {
                --CompressionLevel;
                continue;
            }
            if (r == S_OK) r = E_ABORT;
            if (ErrorCode == 0 || ErrorCode == 9) ErrorCode = r;
            ErrorMessage = "Error " + std::to_string(r) + " when creating archive " + outName;
            return false;
        }
        if (viaTemp) {
            if (updating) Close();
            // The old archive stays until the new one is in place.
            if (volumes == 0) {
                // A flushed copy beside the target renamed over it when the temporary
                // archive lies elsewhere; never a copy into the old archive itself, which a
                // full disk would leave cut. On failure the old archive stays as it was and
                // the temporary one is kept.
                if (!MyReplaceFile(outName, target)) {
                    Fail(4, "Error deleting temporary archive " + outName);
                    return false;
                }
            } else if (!ReplaceVolumeSet(outName, volumes, target)) {
                Fail(4, "Error deleting temporary archive " + outName + Get7ZExt(1));
                RemoveOutput(outName, volumes);
                return false;
            }
        }
        return true;
    }
}

bool TSevenZip::ReplaceVolumeSet(const std::string& outName, std::uint32_t volumes,
                                 const std::string& target) {
    const std::string folder = _ExtractFilePath(target).empty() ? std::string(".") : _ExtractFilePath(target);
    std::vector<std::string> beside, aside;
    auto removeAll = [](const std::vector<std::string>& names) {
        for (const std::string& n : names)
            ::unlink(n.c_str());
    };
    // 1. Every new volume complete and flushed beside the target under a private name
    //    (copied there when the temporary set lies on another file system).
    // The new set takes the old set's permissions, or those of a new file.
    struct stat old {};
    const mode_t mode =
        ::stat((target + Get7ZExt(1)).c_str(), &old) == 0 ? (old.st_mode & 0777) : SafeMode(0666);
    for (std::uint32_t n = 1; n <= volumes; ++n) {
        const std::string name = MakeTempFile(folder, ".kvz");
        if (name.empty() || !MyReplaceFile(outName + Get7ZExt(n), name) || ::chmod(name.c_str(), mode) != 0) {
            if (!name.empty()) ::unlink(name.c_str());
            removeAll(beside);
            return false;
        }
        beside.push_back(name);
    }
    // 2. The old volumes moved aside (all of them, a longer old set's extra ones too).
    auto putBack = [&]() {
        for (std::size_t i = 0; i < aside.size(); ++i)
            RenameFileIO(aside[i], target + Get7ZExt(static_cast<std::uint32_t>(i + 1)));
    };
    for (std::uint32_t n = 1; Exists(target + Get7ZExt(n)); ++n) {
        const std::string name = MakeTempFile(folder, ".kvz");
        if (name.empty() || !RenameFileIO(target + Get7ZExt(n), name)) {
            if (!name.empty()) ::unlink(name.c_str());
            putBack();
            removeAll(beside);
            return false;
        }
        aside.push_back(name);
    }
    // 3. The new volumes renamed in; a failure takes them out again and puts the old back.
    for (std::uint32_t n = 1; n <= volumes; ++n) {
        if (!RenameFileIO(beside[n - 1], target + Get7ZExt(n))) {
            for (std::uint32_t k = 1; k < n; ++k)
                ::unlink((target + Get7ZExt(k)).c_str());
            putBack();
            removeAll(beside);
            return false;
        }
    }
    // 4. Only now the old set goes.
    removeAll(aside);
    return true;
}

bool TSevenZip::RenamesItem(std::uint32_t index) const {
    if (!archive) return false;
    TPropVariant v;
    if (archive->GetProperty(index, kpidPath, &v) != S_OK) return false;
    const std::string path = v.GetString();
    return path == fRenameOld || path.rfind(fRenameOld + "/", 0) == 0;
}

// ---------------------------------------------------------------- update callback

HRESULT TArchiveUpdateCallback::QueryInterface(const GUID& iid, void** object) noexcept {
    if (!object) return E_INVALIDARG;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IProgress || iid == IID_IArchiveUpdateCallback)
        return Answer(static_cast<IArchiveUpdateCallback*>(this), object);
    if (iid == IID_ICryptoGetTextPassword2)
        return Answer(static_cast<ICryptoGetTextPassword2*>(this), object);
    return E_NOINTERFACE;
}

HRESULT TArchiveUpdateCallback::SetTotal(std::uint64_t total) noexcept {
    TSevenZip& c = *fOwner;
    if (c.fInOptimized)
        c.AlreadyCompressed = static_cast<std::int64_t>(total) - c.StageTotalSize;
    else
        c.FTotalSize = static_cast<std::int64_t>(total);
    return S_OK;
}

HRESULT TArchiveUpdateCallback::SetCompleted(const std::uint64_t* completeValue) noexcept {
    return Guard([&]() -> HRESULT {
        TSevenZip& c = *fOwner;
        if (c.FCancel) return E_ABORT;
        if (!completeValue) return S_OK;
        const auto done = static_cast<std::int64_t>(*completeValue);
        if (done < c.FLastCompleted + 20000) return S_OK;
        c.FCurFileSize += done - c.FLastCompleted;
        c.FLastCompleted = done;
        if (c.FTotalSize > 0) {
            const std::int64_t p = (c.BaseValue + std::max(done, c.AlreadyCompressed) - c.AlreadyCompressed) *
                                   100 / c.FTotalSize;
            c.Progress = static_cast<std::uint8_t>(std::clamp<std::int64_t>(p, 0, 100));
        }
        if (c.FTotalSize != 0 && c.FTotalFileSize != 0 && c.OnProgress && !c.FCancel) {
            const auto file = static_cast<std::uint8_t>(
                std::min<std::int64_t>(100, c.FCurFileSize * 100 / c.FTotalFileSize));
            c.OnProgress(&c, file, c.Progress, c.FCancel);
        }
        return c.FCancel ? E_ABORT : S_OK;
    });
}

HRESULT TArchiveUpdateCallback::GetUpdateItemInfo(std::uint32_t index, std::int32_t* newData,
                                                  std::int32_t* newProps,
                                                  std::uint32_t* indexInArchive) noexcept {
    return Guard([&]() -> HRESULT {
        TSevenZip& c = *fOwner;
        if (index % 512 == 0) c.UpdateProgress();
        if (c.FCancel) return E_ABORT;
        std::int32_t data = 1, props = 1;
        std::uint32_t inArchive = static_cast<std::uint32_t>(-1);
        if (c.OperationMode == TOperationMode::RENAME_MODE) {
            // Only the renamed items get new properties; the others keep their headers.
            data = 0;
            props = c.RenamesItem(index) ? 1 : 0;
            inArchive = index;
        } else if (index < c.OldItems) {
            data = 0;
            props = 0;
            if (c.Optimized && c.CopyAllItems && c.FArcType == sz7z)
                inArchive = index;
            else if (index < c.OldItemsList.size())
                inArchive = c.OldItemsList[index];
            else
                return E_INVALIDARG;
        }
        if (newData) *newData = data;
        if (newProps) *newProps = props;
        if (indexInArchive) *indexInArchive = inArchive;
        return S_OK;
    });
}

HRESULT TArchiveUpdateCallback::GetProperty(std::uint32_t index, PROPID propID, PROPVARIANT* value) noexcept {
    return Guard([&]() -> HRESULT {
        if (!value) return E_INVALIDARG;
        *value = PROPVARIANT{};
        TSevenZip& c = *fOwner;
        if (propID == kpidPath && index % 512 == 0) c.UpdateProgress();
        if (c.FCancel) return E_ABORT;
        if (c.OperationMode == TOperationMode::RENAME_MODE) {
            if (!c.archive) return E_FAIL;
            const HRESULT r = c.archive->GetProperty(index, propID, value);
            if (r != S_OK || propID != kpidPath || value->vt != VT_BSTR) return r;
            const std::string path = WideToName(value->bstrVal);
            std::string renamed = path;
            if (path == c.fRenameOld)
                renamed = c.fRenameNew;
            else if (path.rfind(c.fRenameOld + "/", 0) == 0)
                renamed = c.fRenameNew + path.substr(c.fRenameOld.size());
            if (renamed != path) {
                T7zLibrary::ClearVariant(*value);
                value->vt = VT_BSTR;
                value->bstrVal = T7zLibrary::AllocString(NameToWide(renamed));
            }
            return S_OK;
        }
        if (index < c.OldItems) return S_OK;
        const std::size_t i = index - c.OldItems;
        if (i >= c.FileSpec.size()) return E_INVALIDARG;
        const std::string& entry = c.FileSpec[i];
        const bool folder = IsFolderEntry(entry);
        const std::string path = WithoutTail(entry);
        struct stat st {};
        const bool found = ::stat(path.c_str(), &st) == 0;
        switch (propID) {
        case kpidPath:
            c.fCurFileName2 = c.StoredName(entry);
            value->vt = VT_BSTR;
            value->bstrVal = T7zLibrary::AllocString(NameToWide(c.fCurFileName2));
            break;
        case kpidIsDir:
            value->vt = VT_BOOL;
            value->boolVal = folder ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        case kpidSize:
            value->vt = VT_UI8;
            value->uhVal = 0;
            if (!folder) {
                if (found)
                    value->uhVal = static_cast<std::uint64_t>(st.st_size);
                else if (c.OnBegin) {
                    bool proceed = true;
                    c.OnBegin(&c, 5, path, std::string(), proceed);
                }
            }
            break;
        case kpidAttrib:
            if (found) {
                std::uint32_t attr = folder || S_ISDIR(st.st_mode) ? kAttrDirectory : kAttrArchive;
                if (!(st.st_mode & S_IWUSR)) attr |= kAttrReadOnly;
                attr |= kAttrUnixMode | (static_cast<std::uint32_t>(st.st_mode & (S_IFMT | 0777)) << 16);
                value->vt = VT_UI4;
                value->ulVal = attr;
            }
            break;
        case kpidPosixAttrib:
            // The mode bits TAR stores; only the permission bits, as anywhere else.
            if (found) {
                value->vt = VT_UI4;
                value->ulVal = static_cast<std::uint32_t>(st.st_mode & (S_IFMT | 0777));
            }
            break;
        case kpidATime:
        case kpidMTime: {
            // Folders carry their own times, as files do.
            const timespec& ts = propID == kpidATime ? st.st_atim : st.st_mtim;
            value->vt = VT_FILETIME;
            value->filetime =
                found ? UnixNsToFileTime(static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec)
                      : FILETIME{0, 0};
            break;
        }
        case kpidIsAnti:
            value->vt = VT_BOOL;
            value->boolVal = VARIANT_FALSE;
            break;
        default: break;
        }
        return S_OK;
    });
}

HRESULT TArchiveUpdateCallback::GetStream(std::uint32_t index, ISequentialInStream** inStream) noexcept {
    return Guard([&]() -> HRESULT {
        if (!inStream) return E_INVALIDARG;
        *inStream = nullptr;
        TSevenZip& c = *fOwner;
        if (c.FCancel) return E_ABORT;
        if (index < c.OldItems || index - c.OldItems >= c.FileSpec.size()) return S_OK;
        const std::string& entry = c.FileSpec[index - c.OldItems];
        c.FCurFileName = entry;
        if (IsFolderEntry(entry)) return S_OK;
        c.FCurFileSize = 0;
        c.FTotalFileSize = SizeOf(entry);
        fInput = new TInFileStream(&c);
        if (fInput->Open(entry, c.VssMode, c.VssExt)) {
            c.fCurFileName2 = c.StoredName(entry);
            bool proceed = true;
            if (c.OnBegin) c.OnBegin(&c, 1, c.FCurFileName, c.fCurFileName2, proceed);
            if (!proceed) {
                fInput.Reset();
                return S_OK;
            }
            *inStream = static_cast<IInStream*>(fInput.Get());
            fInput->AddRef();
        } else {
            fInput.Reset();
            bool proceed = true;
            if (c.OnBegin) c.OnBegin(&c, 5, c.FCurFileName, std::string(), proceed);
            c.ErrorCode = 9;
            c.ErrorMessage = "Error opening for reading file " + c.FCurFileName;
            ++c.error;
        }
        return S_OK;
    });
}

HRESULT TArchiveUpdateCallback::SetOperationResult(std::int32_t operationResult) noexcept {
    return Guard([&]() -> HRESULT {
        TSevenZip& c = *fOwner;
        if (c.OnEnd) c.OnEnd(&c, c.FCurFileName, static_cast<std::uint8_t>(operationResult));
        if (fInput) fInput->Close();
        fInput.Reset();
        return S_OK;
    });
}

HRESULT TArchiveUpdateCallback::CryptoGetTextPassword2(std::int32_t* passwordIsDefined,
                                                       BSTR* password) noexcept {
    return Guard([&]() -> HRESULT {
        if (passwordIsDefined) *passwordIsDefined = 0;
        if (password) *password = nullptr;
        const std::string& pw = fOwner->fOperationPassword;
        if (pw.empty()) return S_OK;
        if (passwordIsDefined) *passwordIsDefined = 1;
        if (password) *password = T7zLibrary::AllocString(pw);
        return S_OK;
    });
}

} // namespace kv
