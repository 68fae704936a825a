#include "engine/nbkFileScan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "engine/nbkGbls.h"
#include "engine/nbkregister.h"

namespace kv {

namespace {

char32_t UpCaseAscii(char32_t c) {
    return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
}

} // namespace

TInternalMask::TInternalMask(const std::string& mask) {
    InitMaskStates(mask);
}

void TInternalMask::InitMaskStates(const std::string& mask) {
    const std::u32string text = Utf8ToCodePoints(mask);
    CheckExts = !text.empty() && text.back() == U'.';
    bool skipTo = false;
    int wildCards = 0;
    const auto add = [&](TMaskStateKind kind, char32_t literal, std::size_t position) {
        if (skipTo && ++wildCards > kMaxWildCards) {
            char message[64];
            std::snprintf(message, sizeof message, "%zu", position);
            throw EMaskException("'" + mask + "' is an invalid mask at (" + message + ")");
        }
        fMaskStates.push_back({skipTo, kind, literal});
        skipTo = false;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        if (c == U'*') {
            skipTo = true;
        } else if (c == U'?') {
            if (!skipTo) add(msAny, 0, i + 1);
        } else {
            add(msLiteral, UpCaseAscii(c), i + 1);
        }
    }
    // The end of the name, carrying a pending '*'.
    add(msLiteral, 0, text.size() + 1);
}

bool TInternalMask::MatchesMaskStates(const std::u32string& name) const {
    // Characters compared by their upper-cased form; position == size is the end of name.
    const auto at = [&](std::size_t pos) -> char32_t {
        return pos < name.size() ? UpCaseAscii(name[pos]) : 0;
    };

    // Only the latest '*' needs a resume point: '*' and '?' match fixed-width pieces, so an
    // earlier '*' that stretched further could never help a later failure. This keeps the
    // match linear in the states times the name, whatever the mask.
    bool haveResume = false;
    std::size_t resumeState = 0;
    std::size_t resumePos = 0;

    std::size_t state = 0;
    std::size_t pos = 0;
    for (;;) {
        bool failed = false;
        while (state < fMaskStates.size()) {
            const TMaskState& s = fMaskStates[state];
            if (s.SkipTo) {
                if (s.Kind == msLiteral) {
                    while (pos < name.size() && at(pos) != s.Literal)
                        ++pos;
                }
                if (pos < name.size()) {
                    haveResume = true;
                    resumeState = state;
                    resumePos = pos + 1;
                }
            }
            bool ok;
            if (s.Kind == msAny)
                ok = pos < name.size();
            else if (s.Literal == 0)
                ok = pos == name.size();
            else
                ok = pos < name.size() && at(pos) == s.Literal;
            if (!ok) {
                failed = true;
                break;
            }
            ++pos;
            ++state;
        }
        if (!failed) return true;
        if (!haveResume) return false;
        haveResume = false;
        state = resumeState;
        pos = resumePos;
    }
}

bool TInternalMask::Matches(const std::string& fileName) const {
    std::u32string name = Utf8ToCodePoints(fileName);
    if (CheckExts && name.find(U'.') == std::u32string::npos) name += U'.';
    return MatchesMaskStates(name);
}

bool MatchesMask(const std::string& fileName, const std::string& mask) {
    // A lone star takes every name: no pattern is built for it (a run over a whole archive
    // asks once per entry).
    if (mask.empty() || mask == "*") return true;
    if (mask.find_first_of("*?") == std::string::npos) return _CompareText(mask, fileName) == 0;
    if (mask.size() > fileName.size() && (mask == fileName + "*.*" || mask == fileName + "*")) return true;
    try {
        return TInternalMask(mask).Matches(fileName);
    } catch (const std::exception&) {
        return false;
    }
}

std::string GetFileAttrStr(std::uint32_t attr) {
    struct TBit {
        std::uint32_t bit;
        char letter;
    };
    static const TBit bits[] = {{0x20, 'A'}, {0x10, 'D'}, {0x02, 'H'}, {0x01, 'R'}, {0x04, 'S'}};
    std::string text;
    for (const TBit& b : bits)
        text += (attr & b.bit) != 0 ? b.letter : '-';
    return text;
}

std::vector<std::string> SplitMaskText(const std::string& text) {
    std::vector<std::string> masks;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::size_t end = comma == std::string::npos ? text.size() : comma;
        std::size_t first = start;
        std::size_t last = end;
        while (first < last && text[first] == ' ')
            ++first;
        while (last > first && text[last - 1] == ' ')
            --last;
        const bool afterFinalComma = comma == std::string::npos && start > 0 && first == last;
        if (!afterFinalComma) masks.push_back(text.substr(first, last - first));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return masks;
}

// ---------------------------------------------------------------------------
// TFilesList

namespace {

int Sign(int value) {
    return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

int CompareAsciiText(const std::string& a, const std::string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto lower = [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u;
        };
        const int d = static_cast<int>(lower(a[i])) - static_cast<int>(lower(b[i]));
        if (d != 0) return Sign(d);
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

template <typename T>
int CompareValues(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

} // namespace

int TFilesList::Compare(const TFileObject& item1, const TFileObject& item2) const {
    const auto text = [this](const std::string& a, const std::string& b) {
        return fSortCaseSensitive ? Sign(a.compare(b)) : CompareAsciiText(a, b);
    };
    switch (fSorted) {
    case soByName: return text(item1.FileName, item2.FileName);
    case soByType: return text(_ExtractFileExt(item1.FileName), _ExtractFileExt(item2.FileName));
    case soByPath: return text(item1.FullPath, item2.FullPath);
    case soBySize: return CompareValues(item1.FileSize(), item2.FileSize());
    case soByTime:
        return CompareValues(static_cast<std::int32_t>(item1.FileTime),
                             static_cast<std::int32_t>(item2.FileTime));
    case soUnsort: break;
    }
    return 0;
}

bool TFilesList::Find(const TFileObject& item, int& index) const {
    std::size_t low = 0;
    std::size_t high = fItems.size();
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (Compare(*fItems[mid], item) < 0)
            low = mid + 1;
        else
            high = mid;
    }
    index = static_cast<int>(low);
    return low < fItems.size() && Compare(*fItems[low], item) == 0;
}

int TFilesList::Add(std::unique_ptr<TFileObject> item) {
    if (!item) return -1;
    if (fSorted == soUnsort) {
        fItems.push_back(std::move(item));
        return Count() - 1;
    }
    int index = 0;
    Find(*item, index);
    fItems.insert(fItems.begin() + index, std::move(item));
    return index;
}

void TFilesList::DeleteItem(int index) {
    if (index < 0 || index >= Count()) return;
    fItems.erase(fItems.begin() + index);
}

void TFilesList::ClearList() {
    fItems.clear();
}

void TFilesList::Sort() {
    if (fSorted == soUnsort) return;
    std::sort(fItems.begin(), fItems.end(),
              [this](const std::unique_ptr<TFileObject>& a, const std::unique_ptr<TFileObject>& b) {
                  return Compare(*a, *b) < 0;
              });
}

void TFilesList::SetSortCaseSensitive(bool value) {
    if (value == fSortCaseSensitive) return;
    fSortCaseSensitive = value;
    Sort();
}

void TFilesList::SetSorted(TnbkSortOptions value) {
    if (value == fSorted) return;
    fSorted = value;
    Sort();
}

// ---------------------------------------------------------------------------
// TnbkFileScan

namespace {

// A descriptor closed with its owner.
class TDirFd {
public:
    explicit TDirFd(int fd) : fFd(fd) {}
    ~TDirFd() {
        if (fFd >= 0) close(fFd);
    }
    TDirFd(const TDirFd&) = delete;
    TDirFd& operator=(const TDirFd&) = delete;
    int Get() const { return fFd; }

private:
    int fFd;
};

// The names in Fd's folder, "." and ".." left out, in byte order. Fd stays open.
std::vector<std::string> ListFolder(int fd) {
    std::vector<std::string> names;
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return names;
    DIR* dir = fdopendir(copy);
    if (dir == nullptr) {
        close(copy);
        return names;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// What a folder entry is; false when it vanished meanwhile.
bool DescribeItem(int dirFd, const std::string& name, TFindData& item, bool& isRealFolder) {
    struct stat st {};
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    item = TFindData{};
    item.Name = name;
    isRealFolder = S_ISDIR(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
        item.Attr |= kAttrReparsePoint;
        struct stat target {};
        if (fstatat(dirFd, name.c_str(), &target, 0) == 0) st = target;
    }
    if (S_ISDIR(st.st_mode)) {
        item.Attr |= kAttrDirectory;
    } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
        item.Attr |= kAttrArchive;
        item.Size = static_cast<std::uint64_t>(st.st_size);
    } else {
        item.Attr |= kAttrSystem;
    }
    if ((st.st_mode & 0222) == 0) item.Attr |= kAttrReadOnly;
    if (name[0] == '.') item.Attr |= kAttrHidden;
    item.LastWrite = st.st_mtime;
    return true;
}

} // namespace

TnbkFileScan::TnbkFileScan() {
    ScanMaskCollection = [this](const std::string& dir, std::uint32_t attr, const TMaskCollection& masks) {
        DoScanMaskCollection(dir, attr, masks);
    };
    UpdateFilesList = [this](TObject* sender, const std::string& dir, void* headerObj,
                             const TFindData& findData) {
        return DoUpdateFilesList(sender, dir, headerObj, findData);
    };
}

TnbkFileScan::~TnbkFileScan() = default;

void TnbkFileScan::SetRootDir(const std::string& dir) {
    fRootDir = _AppendDirTail(dir);
}

void TnbkFileScan::Stop() {
    if (pCancel != nullptr) *pCancel = true;
}

void TnbkFileScan::SetSorted(TnbkSortOptions value) {
    fFilesList.SetSorted(value);
    if (fFilesList.Count() > 0 && OnFinished) OnFinished(this, fFilesCount, fFilesSize);
}

void TnbkFileScan::SetFileSpec(const std::vector<std::string>& lines) {
    fFileSpec = lines;
    fFileMask.clear();
}

void TnbkFileScan::SetFileMask(const std::string& mask) {
    fFileMask = mask;
    fFileSpec.clear();
}

void TnbkFileScan::SetAttribute(TnbkFileAttribute attr, bool value) {
    if (value)
        fAttributes.Include(attr);
    else
        fAttributes.Exclude(attr);
}

void TnbkFileScan::SetAttributeEx(TnbkFileAttribute attr, bool value) {
    if (value)
        fAttributesEx.Include(attr);
    else
        fAttributesEx.Exclude(attr);
}

bool TnbkFileScan::AttributesAdmit(std::uint32_t attr) const {
    struct TRule {
        TnbkFileAttribute member;
        std::uint32_t bit;
    };
    static const TRule rules[] = {
        {fsReadOnly, kAttrReadOnly},   {fsHidden, kAttrHidden},
        {fsSysFile, kAttrSystem},      {fsDirectory, kAttrDirectory},
        {fsArchive, kAttrArchive},     {fsCompressed, kAttrCompressed},
        {fsEncrypted, kAttrEncrypted}, {fsReparsePoints, kAttrReparsePoint},
    };
    const auto holds = [&](const TnbkFileAttributes& set) {
        if (set.Contains(fsZeroAttr) && (attr == 0 || attr == kAttrNormal)) return true;
        for (const TRule& r : rules)
            if (set.Contains(r.member) && (attr & r.bit) != 0) return true;
        return false;
    };
    const bool admitted = holds(fAttributes) || (attr & kAttrNotContentIndexed) != 0;
    return admitted && !holds(fAttributesEx);
}

void TnbkFileScan::Scan() {
    fFilesList.ClearList();
    fFilesCount = 0;
    fFilesSize = 0;
    if (pCancel != nullptr) *pCancel = false;
    try {
        if (!fFileMask.empty()) {
            if (!fRootDir.empty() && _DirectoryExists(fRootDir)) {
                TMaskCollection masks;
                for (const std::string& mask : SplitMaskText(fFileMask))
                    masks.emplace_back(mask);
                if (ScanMaskCollection) ScanMaskCollection(fRootDir, AttributesToInt(fAttributes), masks);
            }
        } else {
            ScanFileSpec();
        }
    } catch (...) {
        if (OnFinished) OnFinished(this, fFilesCount, fFilesSize);
        throw;
    }
    if (OnFinished) OnFinished(this, fFilesCount, fFilesSize);
}

void TnbkFileScan::ScanFileSpec() {
    std::vector<std::string> lines;
    for (const std::string& line : fFileSpec)
        if (line.find_first_not_of(" \t") != std::string::npos) lines.push_back(line);

    // An entry without a folder part belongs to RootDir, or to the current folder.
    const auto folderOf = [this](const std::string& line) {
        std::string folder = _ExtractFilePath(line);
        if (folder.empty()) folder = fRootDir;
        if (folder.empty()) folder = _AppendDirTail(_GetCurrentDir());
        return folder;
    };

    while (!lines.empty() && !Cancelled()) {
        const std::string folder = folderOf(lines.front());
        std::vector<std::string> maskList{_ExtractFileName(lines.front())};
        for (std::size_t i = 1; i < lines.size();) {
            if (folderOf(lines[i]) != folder) {
                ++i;
                continue;
            }
            const std::string name = _ExtractFileName(lines[i]);
            bool related = false;
            for (std::string& mask : maskList) {
                if (MatchesMask(name, mask)) {
                    related = true;
                } else if (MatchesMask(mask, name)) {
                    mask = name;
                    related = true;
                }
                if (related) break;
            }
            if (!related) maskList.push_back(name);
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
        }
        TMaskCollection masks;
        for (std::string& mask : maskList) {
            if (mask.empty() || mask == "*.*") mask = "*";
            masks.emplace_back(mask);
        }
        SetRootDir(folder);
        if (OnRootDirChange) OnRootDirChange(this, folder);
        lines.erase(lines.begin());
        if (ScanMaskCollection) ScanMaskCollection(folder, AttributesToInt(fAttributes), masks);
    }
}

void TnbkFileScan::DoScanMaskCollection(const std::string& dir, std::uint32_t /*attr*/,
                                        const TMaskCollection& masks) {
    const std::string top = ScanOptions == soScanDrvs ? std::string("/") : _AppendDirTail(dir);
    if (top.empty()) return;
    // The top folder is the caller's choice and may be reached through a link; nothing below it is.
    TDirFd fd(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (fd.Get() < 0 || fstat(fd.Get(), &st) != 0) return;
    std::set<TFolderId> visited;
    visited.insert({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    ScanDir(fd.Get(), top, masks, visited);
}

void TnbkFileScan::ScanDir(int dirFd, const std::string& dir, const TMaskCollection& masks,
                           std::set<TFolderId>& visited) {
    if (RecurseDirs && OnRecurseDir) OnRecurseDir(this, dir);
    for (const std::string& name : ListFolder(dirFd)) {
        if (Cancelled()) break;
        TFindData item;
        bool isRealFolder = false;
        if (DescribeItem(dirFd, name, item, isRealFolder)) {
            const bool isFolder = (item.Attr & kAttrDirectory) != 0;
            if (!isFolder)
                ProcessItem(dir, item, masks);
            else if (StoreEmptySubDirs)
                ProcessItem(dir + name + "/", item, masks);
            const bool hidden = (item.Attr & kAttrHidden) != 0;
            if (RecurseDirs && isRealFolder && (!hidden || IncludeHiddenDirs) && !Cancelled()) {
                TDirFd child(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                struct stat st {};
                if (child.Get() >= 0 && fstat(child.Get(), &st) == 0 &&
                    visited
                        .insert(
                            {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)})
                        .second)
                    ScanDir(child.Get(), dir + name + "/", masks, visited);
            }
        }
        Application_ProcessMessages();
    }
}

void TnbkFileScan::ProcessItem(const std::string& dir, const TFindData& item, const TMaskCollection& masks) {
    if (!AttributesAdmit(item.Attr)) return;
    const bool matches = std::any_of(masks.begin(), masks.end(),
                                     [&](const TMultiMask& m) { return m.Mask.Matches(item.Name); });
    if (!matches) return;
    const bool callback = UpdateList && UpdateFilesList;
    if ((item.Attr & kAttrDirectory) != 0) {
        if (callback) UpdateFilesList(this, dir, pHeaderObj, item);
        return;
    }
    if (callback && !UpdateFilesList(this, dir, pHeaderObj, item)) return;
    ++fFilesCount;
    fFilesSize += static_cast<std::int64_t>(item.Size);
    if (callback && OnScanFile) OnScanFile(this, item.Name, fFilesCount, fFilesSize);
}

bool TnbkFileScan::DoUpdateFilesList(TObject* /*sender*/, const std::string& dir, void* /*headerObj*/,
                                     const TFindData& findData) {
    auto object = std::make_unique<TFileObject>();
    if ((findData.Attr & kAttrDirectory) == 0) object->FileName = findData.Name;
    object->FullPath = dir;
    object->FileSizeLow = static_cast<std::uint32_t>(findData.Size);
    object->FileSizeHigh = static_cast<std::uint32_t>(findData.Size >> 32);
    object->FileAttr = findData.Attr;
    object->FileTime = FileTimeToInt(findData.LastWrite);
    fFilesList.Add(std::move(object));
    return true;
}

} // namespace kv
