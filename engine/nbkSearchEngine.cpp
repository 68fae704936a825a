#include "engine/nbkSearchEngine.h"

#include "engine/mytools.h"
#include "engine/nbkGbls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kv {

namespace {

std::function<std::string(const std::string&)>& OemConverter() {
    static std::function<std::string(const std::string&)> converter;
    return converter;
}

std::string ToOem(const std::string& text) {
    return OemConverter() ? OemConverter()(text) : text;
}

// The low byte of the lower-case form of the character with code b (Latin-1 letters fold).
unsigned char FoldByte(unsigned char b) {
    if (b >= 'A' && b <= 'Z') return static_cast<unsigned char>(b + 32);
    if (b >= 0xC0 && b <= 0xDE && b != 0xD7) return static_cast<unsigned char>(b + 32);
    return b;
}

} // namespace

std::uint8_t GET_PERCENT(std::int64_t Total, std::int64_t Current) {
    if (Total == 0) Total = 1;
    if (Current == 0) Current = 1;
    const double p = static_cast<double>(Current) / static_cast<double>(Total) * 100.0;
    return static_cast<std::uint8_t>(std::clamp(p, 0.0, 100.0));
}

// ---------------------------------------------------------------------------

void TListSaveObj::CLEAR_LIST() {
    ResList.clear();
    TotPositionsCNT = 0;
}

bool TListSaveObj::AddItem(const TListSaveRecTyp& rec) {
    try {
        ResList.push_back(rec);
    } catch (const std::bad_alloc&) {
        return false;
    }
    ++TotPositionsCNT;
    return true;
}

void TSPatternData::INIT_SEARCHTABLE(const std::string& text, int UseASCII, bool CheckCase) {
    SearchText = text.substr(0, kMaxSearchTextLen);
    Pattern = UseASCII == 1 ? ToOem(SearchText) : SearchText;
    if (Pattern.size() > kMaxSearchTextLen) Pattern.resize(kMaxSearchTextLen);
    PatLen = Pattern.size();
    PatLenPlus = PatLen;
    HalfLen = PatLen / 2;
    ChkCase = CheckCase;
    for (int b = 0; b < 256; ++b) {
        Compare[b] = CheckCase ? static_cast<unsigned char>(b) : FoldByte(static_cast<unsigned char>(b));
        Shift[b] = PatLen;
    }
    for (std::size_t i = 0; i < PatLen; ++i)
        Shift[Compare[static_cast<unsigned char>(Pattern[i])]] = PatLen - i;
}

// ---------------------------------------------------------------------------

TSearchObj::TSearchObj() = default;

TSearchObj::~TSearchObj() {
    CLOSE_LOCFILE();
}

void TSearchObj::CHANGE_CHARSET(int UseASCII, bool CheckCase) {
    UseASCIICharSet = UseASCII;
    for (int i = 0; i <= PattsUsed; ++i)
        Patterns[i].INIT_SEARCHTABLE(Patterns[i].SearchText, UseASCII, CheckCase);
}

void TSearchObj::CHANGE_SEARCHFOR(const std::string& NewSearchFor, int UseASCII, bool CheckCase) {
    UseASCIICharSet = UseASCII;
    Patterns[0].INIT_SEARCHTABLE(NewSearchFor, UseASCII, CheckCase);
    if (PattsUsed < 0) PattsUsed = 0;
}

bool TSearchObj::OPEN_LOCFILE(const std::string& name) {
    CLOSE_LOCFILE();
    fFd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fFd < 0) return false;
    struct stat st {};
    if (fstat(fFd, &st) != 0 || !S_ISREG(st.st_mode)) {
        CLOSE_LOCFILE();
        return false;
    }
    FileName = name;
    FileSize = st.st_size;
    FileOpen = true;
    FileEnd = false;
    AbsPosInFile = 0;
    LastReadResult = 0;
    LoopIndex = 0;
    return true;
}

void TSearchObj::CLOSE_LOCFILE() {
    if (fFd >= 0) close(fFd);
    fFd = -1;
    FileOpen = false;
}

bool TSearchObj::READ_FILEBLOCK(std::size_t overlap) {
    if (!FileOpen || FileEnd) return false;
    std::int64_t start = LoopIndex == 0 ? 0 : AbsPosInFile + static_cast<std::int64_t>(BufferSize);
    if (LoopIndex > 0) start -= static_cast<std::int64_t>(std::min<std::size_t>(overlap, BufferSize));
    if (start >= FileSize) {
        FileEnd = true;
        return false;
    }
    std::size_t got = 0;
    while (got < Buffer.size()) {
        const ssize_t n =
            pread(fFd, Buffer.data() + got, Buffer.size() - got, start + static_cast<off_t>(got));
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    LastReadResult = static_cast<std::int64_t>(got);
    if (got == 0) {
        FileEnd = true;
        return false;
    }
    AbsPosInFile = start;
    BufferSize = got;
    if (start + static_cast<std::int64_t>(got) >= FileSize) FileEnd = true;
    ++LoopIndex;
    return true;
}

std::int64_t TSearchObj::DoSearch(int Index, std::int64_t AbsFilePos, const unsigned char* buf,
                                  std::size_t size, std::size_t StartPos) {
    TSPatternData& p = Patterns[Index];
    const std::size_t m = p.PatLen;
    if (m == 0 || size < m) return -1;
    const unsigned char* cmp = p.Compare;
    const unsigned char* pat = reinterpret_cast<const unsigned char*>(p.Pattern.data());
    const unsigned char last = cmp[pat[m - 1]];
    std::int64_t result = -1;
    std::size_t pos = std::max(StartPos, m - 1);
    while (pos < size) {
        std::size_t advance;
        if (cmp[buf[pos]] != last) {
            if (pos + 1 >= size) break;
            advance = p.Shift[cmp[buf[pos + 1]]];
        } else {
            const std::size_t start = pos - (m - 1);
            std::size_t j = m - 1;
            while (j > 0 && cmp[buf[start + j - 1]] == cmp[pat[j - 1]])
                --j;
            if (j == 0) {
                fFoundSomething = true;
                result = AbsFilePos + static_cast<std::int64_t>(start);
                if (p.OnMatch && !p.OnMatch(result, Index)) break;
                advance = 1;
            } else if (j - 1 < p.HalfLen) {
                advance = 1;
            } else {
                if (pos + 1 >= size) break;
                advance = p.Shift[cmp[buf[pos + 1]]];
            }
        }
        pos += advance;
    }
    return result;
}

// ---------------------------------------------------------------------------

void TSingleFindSearchObj::INIT_BUFFER_SEARCH(const std::string& SearchFor, int UseASCII, bool CheckCase) {
    CHANGE_SEARCHFOR(SearchFor, UseASCII, CheckCase);
    PattsUsed = 0;
    Patterns[0].OnMatch = [](std::int64_t, int) { return false; }; // the first match ends the scan
}

void TSingleFindSearchObj::INIT_FILE_SEARCH(const std::string& SearchFor, int UseASCII, bool CheckCase) {
    INIT_BUFFER_SEARCH(SearchFor, UseASCII, CheckCase);
    Buffer.assign(kSingleSearchBuffer, 0);
}

std::int64_t TSingleFindSearchObj::SEARCH_FILE_FIRSTMATCH(const std::string& name) {
    const std::size_t m = Patterns[0].PatLen;
    if (m == 0 || Buffer.empty() || !OPEN_LOCFILE(name)) return -1;
    if (FileSize < static_cast<std::int64_t>(m)) {
        CLOSE_LOCFILE();
        return -1;
    }
    std::int64_t found = -1;
    while (found < 0 && READ_FILEBLOCK(m)) {
        found = DoSearch(0, AbsPosInFile, Buffer.data(), BufferSize, m - 1);
        Application_ProcessMessages();
    }
    CLOSE_LOCFILE();
    if (found >= 0) {
        LastSearchFName = name;
        LastFoundAbsPos = found;
    }
    return found;
}

std::int64_t TSingleFindSearchObj::SEARCH_BUFFER_FIRSTMATCH(const unsigned char* buf, std::size_t size) {
    const std::size_t m = Patterns[0].PatLen;
    if (m == 0) return -1;
    return DoSearch(0, 0, buf, size, m - 1);
}

void TSingleFindSearchObj::DUMP_FILEFIRSTMATCH(std::int64_t StartposCorrection, std::size_t YBytesLen,
                                               unsigned char* OutBuffer) {
    std::memset(OutBuffer, 0, YBytesLen);
    if (LastFoundAbsPos < 0 || LastSearchFName.empty()) return;
    const int fd = open(LastSearchFName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const std::int64_t from = std::max<std::int64_t>(0, LastFoundAbsPos + StartposCorrection);
    const ssize_t n = pread(fd, OutBuffer, YBytesLen, from);
    close(fd);
    if (n <= 0) std::memset(OutBuffer, 0, YBytesLen);
}

void TSingleFindSearchObj::DONE() {
    CLOSE_LOCFILE();
    Buffer.clear();
    Buffer.shrink_to_fit();
}

// ---------------------------------------------------------------------------

void TMultiTurboSearchObj::INIT_MULTIBUFFER_SEARCH(TSSortTyp SortOutputfor, int UseASCII) {
    OutputSearch = SortOutputfor;
    UseASCIICharSet = UseASCII;
    CLEAR_ALL_SEARCHSTRINGS();
}

void TMultiTurboSearchObj::INIT_MULTIFILE_SEARCH(TSSortTyp SortOutputfor, int UseASCII) {
    INIT_MULTIBUFFER_SEARCH(SortOutputfor, UseASCII);
    Buffer.assign(kMultiSearchBuffer, 0);
}

void TMultiTurboSearchObj::CLEAR_ALL_SEARCHSTRINGS() {
    PattsUsed = -1;
    Results.CLEAR_LIST();
    UserBackPosition = 0;
}

bool TMultiTurboSearchObj::ADD_SEARCHSTRING(const std::string& SearchFor, TSearchCombinationType CombiTyp,
                                            bool CheckCase) {
    if (PattsUsed + 1 >= kMaxSearchPatterns) return false;
    ++PattsUsed;
    Patterns[PattsUsed].INIT_SEARCHTABLE(SearchFor, UseASCIICharSet, CheckCase);
    Combination[PattsUsed] = CombiTyp;
    return true;
}

std::string TMultiTurboSearchObj::GETSEARCHSTRING_BY_NUMBER(int Number) const {
    return Number >= 0 && Number <= PattsUsed ? Patterns[Number].SearchText : std::string();
}

void TMultiTurboSearchObj::PrepareRun() {
    CLOSE_LOCFILE();
    Results.CLEAR_LIST();
    UserBackPosition = 0;
    LongestPatternLen = 0;
    for (int i = 0; i <= PattsUsed; ++i) {
        LongestPatternLen = std::max(LongestPatternLen, Patterns[i].PatLen);
        Patterns[i].OnMatch = [this](std::int64_t pos, int index) {
            fFound[index] = true;
            fLastPos[index] = pos;
            Results.AddItem({pos, static_cast<std::uint8_t>(index)});
            return true;
        };
    }
    std::fill(std::begin(fFound), std::end(fFound), false);
    std::fill(std::begin(fLastPos), std::end(fLastPos), -1);
    TerminateSearch = false;
}

bool TMultiTurboSearchObj::Outcome() const {
    bool anyMust = false, allMust = true, anyCan = false, oneCan = false;
    for (int i = 0; i <= PattsUsed; ++i) {
        switch (Combination[i]) {
        case TSCombi_NOT:
            if (fFound[i]) return false;
            break;
        case TSCombi_MUST:
            anyMust = true;
            allMust = allMust && fFound[i];
            break;
        case TSCombi_CAN:
            anyCan = true;
            oneCan = oneCan || fFound[i];
            break;
        }
    }
    if (anyMust) return allMust;
    if (anyCan) return oneCan;
    return false;
}

bool TMultiTurboSearchObj::SEARCH_FILE_FIRSTMATCH(const std::string& name, std::int64_t& OutAbsPosition,
                                                  int& OutSearchStringNumber) {
    OutAbsPosition = -1;
    OutSearchStringNumber = 0;
    if (PattsUsed < 0 || Buffer.empty()) return false;
    PrepareRun();
    if (!OPEN_LOCFILE(name)) return false;
    if (FileSize < static_cast<std::int64_t>(Patterns[0].PatLen)) {
        CLOSE_LOCFILE();
        return false;
    }
    bool terminate = false;
    if (Callback) Callback(terminate, false, 0, 0);
    while (!terminate && READ_FILEBLOCK(LongestPatternLen)) {
        const bool first = LoopIndex == 1;
        for (int i = 0; i <= PattsUsed && !terminate; ++i) {
            if (Callback)
                Callback(terminate, false, static_cast<std::int32_t>(Results.TotPositionsCNT),
                         GET_PERCENT(FileSize, AbsPosInFile));
            Application_ProcessMessages();
            if (terminate) break;
            const std::size_t start = first ? Patterns[i].PatLen - 1 : LongestPatternLen;
            if (Patterns[i].PatLen > 0) DoSearch(i, AbsPosInFile, Buffer.data(), BufferSize, start);
        }
    }
    TerminateSearch = terminate;
    CLOSE_LOCFILE();
    const bool ok = Outcome();
    bool dummy = false;
    if (Callback) Callback(dummy, false, static_cast<std::int32_t>(Results.TotPositionsCNT), 100);
    if (!ok) return false;
    UserBackPosition = 0;
    SORT_RESULTS();
    return SEARCH_NEXTMATCH(OutAbsPosition, OutSearchStringNumber);
}

bool TMultiTurboSearchObj::SEARCH_BUFFER_FIRST(const unsigned char* buf, std::size_t size,
                                               int& OutSearchStringNumber, std::int64_t& OutAbsPosition) {
    OutAbsPosition = -1;
    OutSearchStringNumber = 0;
    if (PattsUsed < 0) return false;
    PrepareRun();
    if (size < LongestPatternLen) return false;
    for (int i = 0; i <= PattsUsed; ++i)
        if (Patterns[i].PatLen > 0) DoSearch(i, 0, buf, size, Patterns[i].PatLen - 1);
    if (!Outcome()) return false;
    UserBackPosition = 0;
    SORT_RESULTS();
    return SEARCH_NEXTMATCH(OutAbsPosition, OutSearchStringNumber);
}

bool TMultiTurboSearchObj::SEARCH_NEXTMATCH(std::int64_t& OutAbsPosition, int& OutSearchStringNumber) {
    if (UserBackPosition >= Results.ResList.size()) {
        OutAbsPosition = -1;
        OutSearchStringNumber = 0;
        return false;
    }
    const TListSaveRecTyp& r = Results.ResList[UserBackPosition++];
    OutAbsPosition = r.FoundPos;
    OutSearchStringNumber = r.PatternNumber;
    return true;
}

void TMultiTurboSearchObj::SORT_RESULTS() {
    // Results keep the order they were found in; sorting is only reported.
    if (Results.ResList.empty() || OutputSearch == TSSort_None || !Callback) return;
    bool terminate = false;
    Callback(terminate, true, static_cast<std::int32_t>(Results.TotPositionsCNT), 100);
    Callback(terminate, false, static_cast<std::int32_t>(Results.TotPositionsCNT), 100);
}

void TMultiTurboSearchObj::DONE() {
    CLOSE_LOCFILE();
    Results.DONE();
    Buffer.clear();
    Buffer.shrink_to_fit();
}

// ---------------------------------------------------------------------------

std::int64_t SearchFileFirst(const std::string& FileName, const std::string& SearchString) {
    TSingleFindSearchObj search;
    search.INIT_FILE_SEARCH(SearchString.substr(0, 255), 1, false);
    const std::int64_t pos = search.SEARCH_FILE_FIRSTMATCH(FileName);
    search.DONE();
    return pos;
}

bool SearchFileAll(const std::string& FileName, const std::vector<std::string>& Strings) {
    TMultiTurboSearchObj search;
    search.INIT_MULTIFILE_SEARCH(TSSort_None, 1);
    for (const std::string& s : Strings)
        if (!search.ADD_SEARCHSTRING(s, TSCombi_MUST, false)) break;
    std::int64_t pos = -1;
    int number = 0;
    const bool found = search.SEARCH_FILE_FIRSTMATCH(FileName, pos, number);
    search.DONE();
    return found;
}

} // namespace kv
