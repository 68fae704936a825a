// The order of the rows of the folder shown.
//
// Twenty-five codes name the orders; less() is the comparison of each. Texts compare without
// case by the UTF-16 code units of their lower-case form; sizes as numbers; dates as day
// counts. The sort is the classic middle-pivot quicksort over the row numbers.
//
// For speed each row gets a 64-bit key first, chosen so that a smaller key always means an
// earlier row under less(); only rows with equal keys are compared in full. So a sort by name
// mostly compares the first four characters as one number.
//
// A row whose size is no number ("?", the folder texts) takes one fixed place under the size
// codes: below every number, so it comes last when the largest come first.

#include <QChar>
#include <algorithm>
#include <bit>
#include <cstring>

#include "app/windows/ArchiveUnit.h"

namespace kv {

namespace {

// Reads the UTF-16 code units of the lower-case form of a UTF-8 text, one at a time.
class TLowerUnits {
public:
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
            unit = (c >= 'A' && c <= 'Z') ? static_cast<std::uint16_t>(c + 32) : c;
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

// A size under the size codes: texts that are no number all take the place of -1.
std::int64_t SizeKey(std::int64_t size) {
    return size < 0 ? -1 : size;
}

std::uint64_t DateKey(double d) {
    const auto bits = std::bit_cast<std::uint64_t>(d);
    return (bits >> 63) ? ~bits : bits | (1ull << 63);
}

// The key of row F under Code (see the file's opening comment).
std::uint64_t SortKey(const TEntryTable& t, int code, const TFile& f) {
    switch (code) {
    case 1: return NoCasePrefix(f.name);
    case 2:
    case 9: return NoCasePrefix(t.Text(f.path));
    case 3: return NoCasePrefix(t.Text(f.FType));
    // Largest first; -1 (no number) wraps to the largest key, so it comes last.
    case 4: return static_cast<std::uint64_t>(INT64_MAX) - static_cast<std::uint64_t>(SizeKey(f.size));
    case 5: return static_cast<std::uint64_t>(INT64_MAX) - static_cast<std::uint64_t>(SizeKey(f.p_size));
    case 6: return ~BytePrefix(RatioText(f.ratio));
    case 7: return ~DateKey(f.Date);
    case 17: return ~BytePrefix(CRCText(f));
    case 19: return ~BytePrefix(AttrText(f.Attr));
    case 20: return NoCasePrefix(Extension(f.name));
    case 22: return ~NoCasePrefix(t.Text(f.Method));
    case 24: return (f.enc ? 0 : 1ull << 63) | (NoCasePrefix(Extension(f.name)) >> 1);
    default: return 0;
    }
}

struct TSortItem {
    std::uint64_t key;
    std::uint32_t ref;
};

struct TSorter {
    const TEntryTable& t;
    int code;
    int& swaps;

    // Whether A belongs before B.
    bool Before(const TSortItem& a, const TSortItem& b) const {
        if (a.key != b.key) return a.key < b.key;
        return less(t, code, t.Row(b.ref), t.Row(a.ref));
    }

    void QSort(std::vector<TSortItem>& v, std::ptrdiff_t Links, std::ptrdiff_t Rechts) {
        while (Links < Rechts) {
            const TSortItem x = v[static_cast<std::size_t>((Links + Rechts) / 2)];
            std::ptrdiff_t i = Links, j = Rechts;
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
};

} // namespace

bool less(const TEntryTable& t, int code, const TFile& t1, const TFile& t2) {
    switch (code) {
    case 1: return CompareNoCase(t1.name, t2.name) > 0;
    case 2: return CompareNoCase(t.Text(t1.path), t.Text(t2.path)) > 0;
    case 3: return CompareNoCase(t.Text(t1.FType), t.Text(t2.FType)) > 0;
    case 4: return SizeKey(t1.size) < SizeKey(t2.size);
    case 5: return SizeKey(t1.p_size) < SizeKey(t2.p_size);
    case 6: return CompareBytes(RatioText(t1.ratio), RatioText(t2.ratio)) < 0;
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

void quicksort(TEntryTable& table, int code, int l, int r, int& sortchanges) {
    sortchanges = 0;
    if (l >= r) return;
    auto& rows = table.FileRows();
    std::vector<TSortItem> items;
    items.reserve(static_cast<std::size_t>(r - l + 1));
    for (int k = l; k <= r; ++k) {
        const std::uint32_t ref = rows[static_cast<std::size_t>(k - 1)];
        items.push_back({SortKey(table, code, table.Row(ref)), ref});
    }
    TSorter sorter{table, code, sortchanges};
    sorter.QSort(items, 0, static_cast<std::ptrdiff_t>(items.size()) - 1);
    for (std::size_t k = 0; k < items.size(); ++k)
        rows[static_cast<std::size_t>(l - 1) + k] = items[k].ref;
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
    if (F < n) quicksort(table, code, F, n, sortchanges);
    if (F > 2) quicksort(table, 1, 1, F - 1, sortchanges);
    if (F < n && code == 2) quicksort(table, 9, F, n, sortchanges);
    if (F < n && code == 3) quicksort(table, 20, F, n, sortchanges);
    if (R > 0) {
        auto& rows = table.FileRows();
        std::reverse(rows.begin() + (F - 1), rows.end());
    }
}

} // namespace kv
