// The order of the rows of the folder shown.
//
// Twenty-five codes name the orders; less() is the comparison of each. Texts compare without
// case by the UTF-16 code units of their lower-case form, a folder separator below every other
// character (so "apt/" comes before "apt-doc/", as "apt" before "apt-doc"); sizes and ratios
// as numbers (100% above 99%, 10% above 9%); dates as day counts. The sort is the classic
// middle-pivot quicksort over the row numbers; rows that arrive in order are left as they are,
// and a large folder's keys are made and its halves sorted by up to four threads at once.
//
// Rows equal under the code keep one place whatever order they came in: the name decides
// between them (ascending as the rows are shown, also where the code is shown reversed), then
// the archive's own order. So a sort gives the same rows every time.
//
// For speed each row gets a 64-bit key first, chosen so that a smaller key always means an
// earlier row under less(); only rows with equal keys are compared in full. A text's key holds
// up to eight characters after the beginning all the rows share (TTextKeys), so a sort by name
// mostly compares one number per pair; sizes, dates, ratios, CRCs and attributes are their
// keys whole, so equal keys end the comparison there.
//
// A row whose size is no number ("?", the folder texts) takes one fixed place under the size
// codes: below every number, so it comes last when the largest come first.

#include <QChar>
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <thread>

#include "app/windows/ArchiveUnit.h"

namespace kv {

namespace {

// Reads the UTF-16 code units of the lower-case form of a UTF-8 text, one at a time; the
// folder separator reads as kSeparator.
class TLowerUnits {
public:
    static constexpr std::uint16_t kSeparator = 1;
    explicit TLowerUnits(std::string_view s) : fText(s) {}
    // The next unit; false at the end.
    bool Next(std::uint16_t& unit) {
        if (fLow) {
            unit = fLow;
            fLow = 0;
            return true;
        }
        if (fAt >= fText.size()) return false;
        const auto c = static_cast<unsigned char>(fText[fAt]);
        if (c < 0x80) {
            ++fAt;
            unit = (c >= 'A' && c <= 'Z') ? static_cast<std::uint16_t>(c + 32) : c == '/' ? kSeparator : c;
            return true;
        }
        char32_t cp = Decode();
        cp = QChar::toLower(cp);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit = static_cast<std::uint16_t>(0xD800 + (cp >> 10));
            fLow = static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            unit = static_cast<std::uint16_t>(cp);
        }
        return true;
    }

private:
    char32_t Decode() {
        const auto c = static_cast<unsigned char>(fText[fAt]);
        const int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (len == 1 || fAt + static_cast<std::size_t>(len) > fText.size()) {
            ++fAt;
            return 0xFFFD;
        }
        char32_t cp = c & (0x7F >> len);
        for (int k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(fText[fAt + static_cast<std::size_t>(k)]) & 0x3F);
        fAt += static_cast<std::size_t>(len);
        return cp;
    }

    std::string_view fText;
    std::size_t fAt = 0;
    std::uint16_t fLow = 0;
};

// <0, 0, >0 as A is below, equal to or above B, without case.
int CompareNoCase(std::string_view a, std::string_view b) {
    TLowerUnits ua(a), ub(b);
    for (;;) {
        std::uint16_t x = 0, y = 0;
        const bool hx = ua.Next(x), hy = ub.Next(y);
        if (!hx || !hy) return hx ? 1 : hy ? -1 : 0;
        if (x != y) return x < y ? -1 : 1;
    }
}

// The first four units, packed so that numeric order is text order.
std::uint64_t NoCasePrefix(std::string_view s) {
    TLowerUnits u(s);
    std::uint64_t key = 0;
    for (int k = 0; k < 4; ++k) {
        std::uint16_t unit = 0;
        u.Next(unit);
        key = (key << 16) | unit;
    }
    return key;
}

// 8-bit texts compared byte by byte; a prefix is the smaller.
int CompareBytes(const std::string& a, const std::string& b) {
    return a.compare(b);
}

std::uint64_t BytePrefix(const std::string& s) {
    std::uint64_t key = 0;
    for (std::size_t k = 0; k < 8; ++k)
        key = (key << 8) | (k < s.size() ? static_cast<unsigned char>(s[k]) : 0);
    return key;
}

std::string_view Extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// A ratio under the ratio codes, as a number: "?" above every percentage (it comes first when
// the largest come first), the empty text of folder rows below them all.
std::uint64_t RatioKey(std::int8_t ratio) {
    if (ratio == kRatioUnknown) return 102;
    if (ratio == kRatioNone) return 0;
    return static_cast<std::uint64_t>(std::clamp<int>(ratio, 0, 100)) + 1;
}

// A size under the size codes: texts that are no number all take the place of -1.
std::int64_t SizeKey(std::int64_t size) {
    return size < 0 ? -1 : size;
}

std::uint64_t DateKey(double d) {
    const auto bits = std::bit_cast<std::uint64_t>(d);
    return (bits >> 63) ? ~bits : bits | (1ull << 63);
}

// Codes whose key decides alone: rows with equal keys are equal under less().
bool KeyIsExact(int code) {
    return code == 4 || code == 5 || code == 6 || code == 7 || code == 17 || code == 19;
}

// The key of row F under Code (see the file's opening comment); text codes get theirs from
// TTextKeys.
std::uint64_t SortKey(int code, const TFile& f) {
    switch (code) {
    // Largest first; -1 (no number) wraps to the largest key, so it comes last.
    case 4: return static_cast<std::uint64_t>(INT64_MAX) - static_cast<std::uint64_t>(SizeKey(f.size));
    case 5: return static_cast<std::uint64_t>(INT64_MAX) - static_cast<std::uint64_t>(SizeKey(f.p_size));
    case 6: return ~RatioKey(f.ratio);
    case 7: return ~DateKey(f.Date);
    case 17: return ~BytePrefix(CRCText(f));
    case 19: return ~BytePrefix(AttrText(f.Attr));
    case 24: return (f.enc ? 0 : 1ull << 63) | (NoCasePrefix(Extension(f.name)) >> 1);
    default: return 0;
    }
}

// The text a text code orders by first, and the one that decides where the first ties
// (codes 9 and 20).
bool IsTextCode(int code) {
    return code == 1 || code == 2 || code == 3 || code == 9 || code == 20 || code == 22;
}

std::string_view FirstText(const TEntryTable& t, int code, const TFile& f) {
    switch (code) {
    case 1: return f.name;
    case 3: return t.Text(f.FType);
    case 20: return Extension(f.name);
    case 22: return t.Text(f.Method);
    default: return t.Text(f.path);
    }
}

std::string_view SecondText(int code, const TFile& f) {
    return code == 9 || code == 20 ? f.name : std::string_view();
}

// Keys of texts compared without case.
//
// The rows of one folder often share a long beginning ("IMG_2024...", "entry_00..."), which
// would make every key the same. So the common beginning is found first (as far as it is
// plain ASCII, where one byte is one unit) and each key is taken from what follows it.
//
// A key is the first 8 bytes of an encoding of the lower-case UTF-16 units whose byte order
// is their order: each unit (a surrogate pair as one value) becomes a number that keeps the
// UTF-16 order -- units below the surrogates as they are, pairs above them, units from
// U+E000 above the pairs -- written like UTF-8, which keeps the order of numbers. ASCII
// names so get 8 characters into a key. A lone surrogate has no such number; when a key
// would meet one, every key is made of 4 plain units instead (always exact, less reach).
class TTextKeys {
public:
    // Length of the lower-case ASCII beginning that S shares with Base, at most Limit.
    static std::size_t Common(std::string_view base, std::string_view s, std::size_t limit) {
        limit = std::min({limit, s.size(), base.size()});
        std::size_t k = 0;
        while (k < limit && static_cast<unsigned char>(s[k]) < 0x80 && Lower(s[k]) == Lower(base[k]))
            ++k;
        return k;
    }

    // The packed key of S from byte Start; false when it meets a lone surrogate.
    static bool Packed(std::string_view s, std::size_t start, std::uint64_t& key) {
        TLowerUnits u(s.substr(std::min(start, s.size())));
        unsigned char bytes[12] = {};
        std::size_t n = 0;
        std::uint16_t unit = 0;
        bool have = u.Next(unit);
        while (have && n < 8) {
            std::uint32_t value = unit;
            std::uint16_t next = 0;
            have = u.Next(next);
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (!have || next < 0xDC00 || next > 0xDFFF) return false;
                value = 0xD800 + ((static_cast<std::uint32_t>(unit - 0xD800) << 10) | (next - 0xDC00u));
                have = u.Next(next);
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                return false;
            } else if (unit >= 0xE000) {
                value = unit - 0xE000u + 0x10D800u;
            }
            n += Put(value, bytes + n);
            unit = next;
        }
        key = 0;
        for (std::size_t k = 0; k < 8; ++k)
            key = (key << 8) | bytes[k];
        return true;
    }

    static std::uint64_t Plain(std::string_view s, std::size_t start) {
        return NoCasePrefix(s.substr(std::min(start, s.size())));
    }

private:
    static char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

    // Value written like UTF-8 (values up to 21 bits); the count of bytes.
    static std::size_t Put(std::uint32_t v, unsigned char* out) {
        if (v < 0x80) {
            out[0] = static_cast<unsigned char>(v);
            return 1;
        }
        if (v < 0x800) {
            out[0] = static_cast<unsigned char>(0xC0 | (v >> 6));
            out[1] = static_cast<unsigned char>(0x80 | (v & 0x3F));
            return 2;
        }
        if (v < 0x10000) {
            out[0] = static_cast<unsigned char>(0xE0 | (v >> 12));
            out[1] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
            out[2] = static_cast<unsigned char>(0x80 | (v & 0x3F));
            return 3;
        }
        out[0] = static_cast<unsigned char>(0xF0 | (v >> 18));
        out[1] = static_cast<unsigned char>(0x80 | ((v >> 12) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
        out[3] = static_cast<unsigned char>(0x80 | (v & 0x3F));
        return 4;
    }
};

// 12 bytes: a million of them are made for each sort of a large folder.
struct [[gnu::packed, gnu::aligned(4)]] TSortItem {
    std::uint64_t key;
    std::uint32_t ref;
};
static_assert(sizeof(TSortItem) == 12);
using TSortItems = std::vector<TSortItem, TLargeAllocator<TSortItem>>;

// With the key of the row's name beside, for the codes whose equal rows go by name.
struct [[gnu::packed, gnu::aligned(4)]] TNamedSortItem {
    std::uint64_t key;
    std::uint64_t nameKey;
    std::uint32_t ref;
};
using TNamedSortItems = std::vector<TNamedSortItem, TLargeAllocator<TNamedSortItem>>;

// Codes whose own comparison holds the name, or that a second pass by name follows.
bool NamesDecideTies(int code) {
    return code == 1 || code == 2 || code == 3 || code == 9 || code == 20;
}

// Large folders are sorted and keyed by up to four threads: a range splits in two down to
// this depth while it holds at least kSplitFrom rows.
constexpr int kSplitDepth = 2;
constexpr std::size_t kSplitFrom = 100000;

// Runs Work(Begin, End, Slice) over [0, N): in kSlices slices at once, one on this thread and
// the others on threads of their own, when N is large; else in one.
constexpr std::size_t kSlices = 4;
template <typename Work>
void InSlices(std::size_t n, const Work& work) {
    if (n < kSplitFrom) {
        work(std::size_t{0}, n, std::size_t{0});
        return;
    }
    std::vector<std::thread> threads;
    for (std::size_t s = 1; s < kSlices; ++s)
        threads.emplace_back([&work, n, s] { work(n * s / kSlices, n * (s + 1) / kSlices, s); });
    work(std::size_t{0}, n / kSlices, std::size_t{0});
    for (std::thread& thread : threads)
        thread.join();
}

template <typename Item>
struct TSorter {
    const TEntryTable& t;
    int code;
    int& swaps;

    bool exact;
    bool reversed; // the rows are reversed afterwards: ties go the other way here

    // Whether A belongs before B.
    bool Before(const Item& a, const Item& b) const {
        if (a.key != b.key) return a.key < b.key;
        // The pivot meets itself once per pass: no row is before itself.
        if (a.ref == b.ref) return false;
        const TFile &fa = t.Row(a.ref), &fb = t.Row(b.ref);
        if (code == 1) {
            const int c = CompareNoCase(fa.name, fb.name);
            if (c != 0) return c < 0;
        } else if (!exact) {
            if (less(t, code, fb, fa)) return true;
            if (less(t, code, fa, fb)) return false;
        }
        // Equal under the code: by name, then in the archive's order.
        if constexpr (requires { a.nameKey; }) {
            int byName = a.nameKey < b.nameKey ? -1 : a.nameKey > b.nameKey ? 1 : 0;
            if (byName == 0) byName = CompareNoCase(fa.name, fb.name);
            if (byName != 0) return reversed ? byName > 0 : byName < 0;
        }
        return reversed ? a.ref > b.ref : a.ref < b.ref;
    }

    // Sorts V: rows that come in their order already (an archive written in name order) are
    // found so by one look at each neighbouring pair; a large folder is split among threads.
    template <typename Items>
    void Sort(Items& v) {
        const auto n = static_cast<std::ptrdiff_t>(v.size());
        std::ptrdiff_t k = 1;
        while (k < n && !Before(v[static_cast<std::size_t>(k)], v[static_cast<std::size_t>(k - 1)]))
            ++k;
        if (k >= n) return;
        QSortSplit(v, 0, n - 1, kSplitDepth);
    }

    // One pass of the middle-pivot partition of [Links, Rechts]: [Links, J] and [I, Rechts]
    // are left to sort.
    template <typename Items>
    void Partition(Items& v, std::ptrdiff_t Links, std::ptrdiff_t Rechts, std::ptrdiff_t& i,
                   std::ptrdiff_t& j) {
        const auto x = v[static_cast<std::size_t>((Links + Rechts) / 2)];
        i = Links;
        j = Rechts;
        while (i <= j) {
            while (Before(v[static_cast<std::size_t>(i)], x) && i < Rechts)
                ++i;
            while (Before(x, v[static_cast<std::size_t>(j)]) && Links < j)
                --j;
            if (i <= j) {
                std::swap(v[static_cast<std::size_t>(i)], v[static_cast<std::size_t>(j)]);
                ++swaps;
                ++i;
                --j;
            }
        }
    }

    template <typename Items>
    void QSort(Items& v, std::ptrdiff_t Links, std::ptrdiff_t Rechts) {
        while (Links < Rechts) {
            std::ptrdiff_t i = 0, j = 0;
            Partition(v, Links, Rechts, i, j);
            // The smaller side first by recursion, the larger by the loop: the depth stays
            // logarithmic whatever the input.
            if (j - Links < Rechts - i) {
                if (Links < j) QSort(v, Links, j);
                Links = i;
            } else {
                if (i < Rechts) QSort(v, i, Rechts);
                Rechts = j;
            }
        }
    }

    // As QSort, the two sides of each of the first Depth partitions of a large range sorted
    // at once, one on a thread of its own (any sort of one strict order gives one result).
    template <typename Items>
    void QSortSplit(Items& v, std::ptrdiff_t Links, std::ptrdiff_t Rechts, int depth) {
        if (depth == 0 || Rechts - Links < static_cast<std::ptrdiff_t>(kSplitFrom)) {
            QSort(v, Links, Rechts);
            return;
        }
        std::ptrdiff_t i = 0, j = 0;
        Partition(v, Links, Rechts, i, j);
        int otherSwaps = 0;
        TSorter other{t, code, otherSwaps, exact, reversed};
        std::thread left([&] {
            if (Links < j) other.QSortSplit(v, Links, j, depth - 1);
        });
        if (i < Rechts) QSortSplit(v, i, Rechts, depth - 1);
        left.join();
        swaps += otherSwaps;
    }
};

} // namespace

bool less(const TEntryTable& t, int code, const TFile& t1, const TFile& t2) {
    switch (code) {
    case 1: return CompareNoCase(t1.name, t2.name) > 0;
    case 2: return CompareNoCase(t.Text(t1.path), t.Text(t2.path)) > 0;
    case 3: return CompareNoCase(t.Text(t1.FType), t.Text(t2.FType)) > 0;
    case 4: return SizeKey(t1.size) < SizeKey(t2.size);
    case 5: return SizeKey(t1.p_size) < SizeKey(t2.p_size);
    case 6: return RatioKey(t1.ratio) < RatioKey(t2.ratio);
    case 7: return t1.Date < t2.Date;
    case 9: {
        const int p = CompareNoCase(t.Text(t1.path), t.Text(t2.path));
        return p > 0 || (p == 0 && CompareNoCase(t1.name, t2.name) > 0);
    }
    case 17: return CompareBytes(CRCText(t1), CRCText(t2)) < 0;
    case 19: return CompareBytes(AttrText(t1.Attr), AttrText(t2.Attr)) < 0;
    case 20: {
        const int e = CompareNoCase(Extension(t1.name), Extension(t2.name));
        return e > 0 || (e == 0 && CompareNoCase(t1.name, t2.name) > 0);
    }
    case 22: return CompareNoCase(t.Text(t1.Method), t.Text(t2.Method)) < 0;
    case 24:
        if (t1.enc != t2.enc) return !t1.enc && t2.enc;
        return CompareNoCase(Extension(t1.name), Extension(t2.name)) > 0;
    default: return false;
    }
}

namespace {

// Items are in any order, so their rows and texts lie anywhere in memory: while item K is read,
// the row of a later item and the text of a nearer one are fetched ahead.
constexpr std::size_t kRowsAhead = 16, kTextsAhead = 8;

template <typename Text>
void Ahead(const TEntryTable& t, const TSortItems& items, std::size_t k, const Text& text) {
    if (k + kRowsAhead < items.size()) __builtin_prefetch(&t.Row(items[k + kRowsAhead].ref));
    if (k + kTextsAhead < items.size()) __builtin_prefetch(text(k + kTextsAhead).data());
}

// Keys of the text code Code for Items (their refs set).
void TextKeys(const TEntryTable& t, int code, TSortItems& items) {
    const std::size_t n = items.size();
    if (n == 0) return;
    bool second = false;
    const auto text = [&](std::size_t k) {
        const TFile& f = t.Row(items[k].ref);
        return second ? SecondText(code, f) : FirstText(t, code, f);
    };
    std::size_t longest = 0;
    bool packed = true;
    // Keys of every text from byte From; answers the beginning all texts share (never past
    // From) and notes the longest text.
    const auto keys = [&](std::size_t from) {
        const std::string_view base = text(0);
        struct TSlice {
            std::size_t common = 0, longest = 0;
            bool packed = true;
        };
        std::array<TSlice, kSlices> slices;
        InSlices(n, [&](std::size_t begin, std::size_t end, std::size_t slice) {
            TSlice r{from, 0, true};
            for (std::size_t k = begin; k < end; ++k) {
                Ahead(t, items, k, text);
                const std::string_view s = text(k);
                r.common = TTextKeys::Common(base, s, r.common);
                r.longest = std::max(r.longest, s.size());
                if (r.packed) {
                    std::uint64_t key = 0;
                    r.packed = TTextKeys::Packed(s, from, key);
                    items[k].key = key;
                }
            }
            slices[slice] = r;
        });
        std::size_t common = from;
        longest = 0;
        packed = true;
        for (std::size_t k = 0; k < (n < kSplitFrom ? 1 : kSlices); ++k) {
            common = std::min(common, slices[k].common);
            longest = std::max(longest, slices[k].longest);
            packed = packed && slices[k].packed;
        }
        return common;
    };
    // The shared beginning is guessed from the first rows and checked by the pass that makes
    // the keys; only a guess that was too long (a later row differs sooner) costs a second pass.
    const auto pass = [&] {
        const std::string_view base = text(0);
        std::size_t guess = base.size();
        for (std::size_t k = 1; k < std::min<std::size_t>(n, 64); ++k)
            guess = TTextKeys::Common(base, text(k), guess);
        guess = TTextKeys::Common(base, base, guess); // ASCII only
        std::size_t common = keys(guess);
        if (common < guess) keys(common);
        if (!packed)
            for (std::size_t k = 0; k < n; ++k) {
                Ahead(t, items, k, text);
                items[k].key = TTextKeys::Plain(text(k), common);
            }
        return common;
    };
    const std::size_t common = pass();
    // Every first text the same: the second decides, so it gives the keys.
    if ((code == 9 || code == 20) && longest == common) {
        second = true;
        pass();
    }
    if (code == 22)
        for (TSortItem& item : items)
            item.key = ~item.key;
}

// Whether the N rows from FIRST already come in name order, ties in the archive's order (the
// other way when REVERSED): an archive written in name order is then shown without a key made.
bool InNameOrder(TEntryTable& t, std::size_t first, std::size_t n, bool reversed) {
    const auto& rows = t.FileRows();
    for (std::size_t k = first + 1; k < first + n; ++k) {
        const std::uint32_t a = rows[k - 1], b = rows[k];
        const int c = CompareNoCase(t.Row(a).name, t.Row(b).name);
        if (c > 0 || (c == 0 && (reversed ? a < b : a > b))) return false;
    }
    return true;
}

} // namespace

void quicksort(TEntryTable& table, int code, int l, int r, int& sortchanges, bool reversed) {
    sortchanges = 0;
    if (l >= r) return;
    auto& rows = table.FileRows();
    const auto first = static_cast<std::size_t>(l - 1);
    if (code == 1 && InNameOrder(table, first, static_cast<std::size_t>(r - l + 1), reversed)) return;
    TSortItems items(static_cast<std::size_t>(r - l + 1));
    for (std::size_t k = 0; k < items.size(); ++k)
        items[k].ref = rows[first + k];
    if (IsTextCode(code)) {
        TextKeys(table, code, items);
    } else {
        for (std::size_t k = 0; k < items.size(); ++k) {
            if (k + kRowsAhead < items.size()) __builtin_prefetch(&table.Row(items[k + kRowsAhead].ref));
            items[k].key = SortKey(code, table.Row(items[k].ref));
        }
    }
    if (NamesDecideTies(code)) {
        TSorter<TSortItem> sorter{table, code, sortchanges, KeyIsExact(code), reversed};
        sorter.Sort(items);
        for (std::size_t k = 0; k < items.size(); ++k)
            rows[first + k] = items[k].ref;
        return;
    }
    // Many rows may share a key (sizes, dates, methods): their names' keys, made once, order
    // them without reading the names.
    TNamedSortItems named(items.size());
    for (std::size_t k = 0; k < items.size(); ++k)
        named[k] = {items[k].key, 0, items[k].ref};
    TextKeys(table, 1, items);
    for (std::size_t k = 0; k < items.size(); ++k)
        named[k].nameKey = items[k].key;
    TSortItems().swap(items);
    TSorter<TNamedSortItem> sorter{table, code, sortchanges, KeyIsExact(code), reversed};
    sorter.Sort(named);
    for (std::size_t k = 0; k < named.size(); ++k)
        rows[first + k] = named[k].ref;
}

void sortfiles(TEntryTable& table, int sortorder, int& sortchanges) {
    const int n = table.NrFiles();
    if (n == 0 || sortorder == 8) return;
    int code = sortorder;
    int R = 0;
    if (code == 18 || code == 21 || code == 25 || code == 23) {
        R = code;
        code = code == 18 ? 17 : code == 21 ? 19 : code == 25 ? 24 : 22;
    } else if (code >= 10 && code != 17 && code != 19 && code != 22 && code != 24) {
        R = code;
        code -= 9;
    }
    const auto isFolder = [&](int r) {
        const std::string_view name = table.files(r).name;
        return !name.empty() && name.back() == '/';
    };
    int F = 1;
    while (F <= n && isFolder(F))
        ++F;
    const bool reversed = R > 0;
    if (F < n) quicksort(table, code, F, n, sortchanges, reversed);
    if (F > 2) quicksort(table, 1, 1, F - 1, sortchanges);
    if (F < n && code == 2) quicksort(table, 9, F, n, sortchanges, reversed);
    if (F < n && code == 3) quicksort(table, 20, F, n, sortchanges, reversed);
    if (R > 0) {
        auto& rows = table.FileRows();
        std::reverse(rows.begin() + (F - 1), rows.end());
    }
}

} // namespace kv
