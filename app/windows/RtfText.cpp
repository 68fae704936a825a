// The RTF reader of the preview.
//
// An RTF document is a tree of groups { ... } holding control words (\word, \wordN), control
// symbols (\' \{ \} \\ \~ ...) and text. The reader walks it once, with a stack of group
// states: whether the group is a destination whose text is not shown, the \uc skip count,
// and nothing else. Text bytes collect in a run that is decoded in the document's code page
// when a \u character, a break or the end comes.
#include "app/windows/RtfText.h"

#include <cstdint>
#include <string>
#include <vector>

#include "platform/CodePages.h"

namespace kv {
namespace {

// Destinations whose contents are not part of the visible text.
bool IsHiddenDestination(const std::string& word) {
    // Matching is exact, letter case included, so "mmathPr" has to keep its capital. Word() asks
    // only about the first control word of a group; the same word later in a group hides nothing.
    static const char* const kHidden[] = {"fonttbl",
                                          "colortbl",
                                          "stylesheet",
                                          "info",
                                          "pict",
                                          "object",
                                          "header",
                                          "headerl",
                                          "headerr",
                                          "headerf",
                                          "footer",
                                          "footerl",
                                          "footerr",
                                          "footerf",
                                          "listtable",
                                          "listoverridetable",
                                          "rsidtbl",
                                          "generator",
                                          "xmlnstbl",
                                          "themedata",
                                          "colorschememapping",
                                          "datastore",
                                          "latentstyles",
                                          "fldinst",
                                          "filetbl",
                                          "revtbl",
                                          "pgdsctbl",
                                          "nonshppict",
                                          "bkmkstart",
                                          "bkmkend",
                                          "mmathPr",
                                          "wgrffmtfilter"};
    for (const char* h : kHidden)
        if (word == h) return true;
    return false;
}

// What a brace saves and restores. An opening brace copies the enclosing state, so a group inside
// a hidden one is hidden too, and the closing brace drops whatever the group changed. The code
// page is not kept here: a change of it outlives the group.
struct TGroup {
    bool hidden = false;
    int uc = 1; // fallback characters after \u
};

// Good for one Read(), which walks the input once from fPos. The input is held by reference, so
// the byte array must outlive the reader, as it does in RtfToText.
class TRtfReader {
public:
    TRtfReader(const QByteArray& rtf, int codePage) : fIn(rtf), fCodePage(codePage) {}

    QString Read() {
        // This bottom entry stands for text outside all groups and is never popped, so
        // fStack.back() stays valid however many surplus closing braces come.
        fStack.push_back({});
        while (fPos < fIn.size()) {
            const char c = fIn[fPos++];
            if (c == '{') {
                fStack.push_back(fStack.back());
                fFirstInGroup = true;
                continue;
            }
            if (c == '}') {
                if (fStack.size() > 1) fStack.pop_back();
                fFirstInGroup = false;
                continue;
            }
            if (c == '\\') {
                Control();
                continue;
            }
            fFirstInGroup = false;
            // Raw line breaks are only layout of the source: they neither show nor use up a
            // fallback character. This also swallows the \n left over when a backslash stands
            // before \r\n, which Control() has already turned into one line break.
            if (c == '\r' || c == '\n') continue;
            if (fSkip > 0) {
                --fSkip;
                continue;
            }
            Byte(static_cast<unsigned char>(c));
        }
        // Bytes still in the run are not decoded yet; without this the tail of the text would be
        // lost.
        Flush();
        return fOut;
    }

private:
    bool Hidden() const { return fStack.back().hidden; }

    void Byte(unsigned char b) {
        if (!Hidden()) fRun.push_back(static_cast<char>(b));
    }
    void Unit(char16_t u) {
        if (Hidden()) return;
        Flush();
        fOut.append(QChar(u));
    }
    void Text(const char* s) {
        if (Hidden()) return;
        Flush();
        fOut.append(QString::fromUtf8(s));
    }
    // Decodes the gathered bytes together and not one by one, so a double-byte character written
    // as two \'hh escapes stays whole. A brace does not end the run, so its two bytes may even sit
    // in different groups.
    void Flush() {
        if (fRun.empty()) return;
        fOut.append(QString::fromStdString(CodePageToUtf8(fRun, fCodePage).text));
        fRun.clear();
    }

    // One fallback character of a \u is skipped: a byte, a \'hh or a control symbol.
    bool SkipOne() {
        if (fSkip <= 0) return false;
        --fSkip;
        return true;
    }

    // Entered with fPos just after a backslash; a backslash that ends the input is dropped.
    // Letters make a control word, which goes to Word(); anything else is a one-character symbol
    // handled here.
    void Control() {
        if (fPos >= fIn.size()) return;
        const char c = fIn[fPos];
        const bool first = fFirstInGroup;
        fFirstInGroup = false;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            std::string word;
            while (fPos < fIn.size() && word.size() < 32 &&
                   ((fIn[fPos] >= 'a' && fIn[fPos] <= 'z') || (fIn[fPos] >= 'A' && fIn[fPos] <= 'Z')))
                word.push_back(fIn[fPos++]);
            bool hasParam = false, negative = false;
            std::int64_t param = 0;
            if (fPos < fIn.size() && fIn[fPos] == '-') {
                negative = true;
                ++fPos;
            }
            int digits = 0;
            while (fPos < fIn.size() && fIn[fPos] >= '0' && fIn[fPos] <= '9') {
                // Digits past the tenth are consumed but not added, so param stays at or below
                // 9999999999 and cannot overflow 64 bits however long the number is.
                if (digits++ < 10) param = param * 10 + (fIn[fPos] - '0');
                hasParam = true;
                ++fPos;
            }
            if (negative) param = -param;
            // One space ends a control word and belongs to it; a second one is text, so "\b  x"
            // shows " x".
            if (fPos < fIn.size() && fIn[fPos] == ' ') ++fPos;
            Word(word, hasParam, param, first);
            return;
        }
        ++fPos;
        if (c == '\'') {
            int value = 0, n = 0;
            // \'e9 gives 14 * 16 + 9 = 233. The loop leaves a character that is not a hex digit
            // unread, so it is taken as ordinary input next; an escape with fewer than two digits
            // shows nothing and does not count as a fallback character.
            while (n < 2 && fPos < fIn.size()) {
                const char h = fIn[fPos];
                int d = -1;
                if (h >= '0' && h <= '9')
                    d = h - '0';
                else if (h >= 'a' && h <= 'f')
                    d = h - 'a' + 10;
                else if (h >= 'A' && h <= 'F')
                    d = h - 'A' + 10;
                if (d < 0) break;
                value = value * 16 + d;
                ++fPos;
                ++n;
            }
            if (n < 2 || SkipOne()) return;
            Byte(static_cast<unsigned char>(value));
            return;
        }
        if (SkipOne()) return;
        switch (c) {
        case '\\':
        case '{':
        case '}': Byte(static_cast<unsigned char>(c)); break;
        case '~': Unit(u'\u00A0'); break;
        case '_': Unit(u'\u2011'); break;
        // The star marks a destination that readers may ignore; here the group is hidden whatever
        // word follows.
        case '*': fStack.back().hidden = true; break;
        case '\r':
        case '\n': Text("\n"); break;
        default: break; // \- (optional hyphen), \: and unknown symbols show nothing
        }
    }

    void Word(const std::string& w, bool hasParam, std::int64_t param, bool first) {
        if (w == "bin") {
            // Binary data of the given length follows; it is never text.
            const std::int64_t left = fIn.size() - fPos;
            // Without this jump, braces and backslashes in the data would be read as RTF and upset
            // the group stack, even inside a hidden group. The minimum keeps fPos within the input
            // when the stated length is more than what is left.
            fPos += static_cast<qsizetype>(hasParam && param > 0 ? std::min(param, left) : 0);
            return;
        }
        if (first && IsHiddenDestination(w)) {
            fStack.back().hidden = true;
            return;
        }
        if (w == "u" && hasParam) {
            // Numbers above 32767 are written as negative 16-bit values: -4051 becomes 65536 -
            // 4051 = 61485, which is F02D.
            const auto unit = static_cast<char16_t>(param < 0 ? param + 65536 : param);
            Unit(unit);
            fSkip = fStack.back().uc;
            return;
        }
        if (SkipOne()) return;
        if (w == "uc" && hasParam)
            fStack.back().uc = static_cast<int>(std::max<std::int64_t>(0, param));
        else if (w == "ansicpg" && hasParam && param > 0 && param < 100000) {
            // Bytes gathered so far belong to the old code page and must be decoded before it
            // changes.
            Flush();
            fCodePage = static_cast<int>(param);
        } else if (w == "par" || w == "line" || w == "sect" || w == "page" || w == "row")
            Text("\n");
        else if (w == "tab" || w == "cell")
            Text("\t");
        else if (w == "emdash")
            Unit(u'\u2014');
        else if (w == "endash")
            Unit(u'\u2013');
        else if (w == "bullet")
            Unit(u'\u2022');
        else if (w == "lquote")
            Unit(u'\u2018');
        else if (w == "rquote")
            Unit(u'\u2019');
        else if (w == "ldblquote")
            Unit(u'\u201C');
        else if (w == "rdblquote")
            Unit(u'\u201D');
    }

    const QByteArray& fIn;
    qsizetype fPos = 0;
    int fCodePage;
    std::vector<TGroup> fStack;
    std::string fRun;
    QString fOut;
    int fSkip = 0;
    bool fFirstInGroup = false;
};

} // namespace

QString RtfToText(const QByteArray& rtf, int codePage) {
    return TRtfReader(rtf, codePage).Read();
}

} // namespace kv
