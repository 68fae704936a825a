// The preview viewer. Each mode has a page of its own in a stack; Open picks the mode from
// the extension lists and Show fills the page, reading what it needs from the file.
#include "app/windows/ViewerUnit.h"

#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStringDecoder>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "app/windows/RtfText.h"
#include "engine/nbkLoadLib.h"
#include "platform/CodePages.h"

namespace kv {

namespace {

// Rich text may carry pictures before its text, so it reads further than plain text does.
constexpr qint64 kViewerRichCap = 16 * kViewerTextCap;
// The image scales the zoom buttons step through.
constexpr double kZoomSteps[] = {0.05, 0.1, 0.25, 0.5, 0.75, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0, 8.0, 12.0, 16.0};

// Web types shown as HTML, and those shown as their text; the rest of the web list (office
// documents, Flash, XPS, saved web archives) nothing here renders.
const char* const kHtmlTypes = "htm,html,htx,shtml,xhtml,shtm,stm,htt";
const char* const kPlainWebTypes = "xml,xsl,php,php2,php3,asp,pl,vrml,plg,csv";

QString Lower(const QString& s) {
    return s.toLower();
}

// Decides from the first bytes whether a file opens as text. A zero byte or a control byte other
// than tab, line feed, carriage return, form feed or 0x1A makes it binary. Bytes from 0x80 up
// pass, so UTF-8 and 8-bit text both count as text, and so does an empty file.
bool LooksLikeText(const QByteArray& head) {
    for (const char c : head) {
        const auto b = static_cast<unsigned char>(c);
        if (b == 0 || (b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != 0x1A))
            return false;
    }
    return true;
}

// Takes only the point size from the chosen font; the family is the system's fixed-pitch one,
// because the columns of a dump line up only when every character has the same width. A font sized
// in pixels reports a point size of -1, and the system size then stays.
QFont FixedFont(const QFont& textFont) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (textFont.pointSize() > 0) f.setPointSize(textFont.pointSize());
    return f;
}

// The preview module's factory, the module loaded from the program folder on the first call
// that finds it. The module stays for the rest of the process: the panes it made run its code
// as long as their windows live, and Qt's media libraries are not made to be unloaded.
TPreviewFactory PreviewFactory() {
    // Only success is remembered. While the module or its factory cannot be found the pointer
    // stays null, so each later call tries again.
    static TPreviewFactory factory = nullptr;
    if (!factory) {
        if (void* module = MyLoadProgramLibrary(kPreviewModule)) {
            factory = reinterpret_cast<TPreviewFactory>(MyGetProcAddress(module, kPreviewFactory));
            // A module without the expected export is released here, since no pane was made from
            // it and nothing runs its code.
            if (!factory) MyFreeLibrary(module);
        }
    }
    return factory;
}

} // namespace

TATViewerOptions& ATViewerOptions() {
    static TATViewerOptions options;
    return options;
}

bool SExtMatch(const std::string& fileName, const std::string& list) {
    const std::size_t slash = fileName.find_last_of('/');
    const std::size_t dot = fileName.find_last_of('.');
    // A dot before the last slash belongs to a folder: "/a.b/file" has no extension. "name." ends
    // in an empty extension and matches nothing either, while "/x/.profile" counts as having the
    // extension "profile".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    const QString ext = Lower(QString::fromStdString(fileName.substr(dot + 1)));
    if (ext.isEmpty()) return false;
    for (const QString& item : QString::fromStdString(list).split(',', Qt::SkipEmptyParts))
        if (Lower(item.trimmed()) == ext) return true;
    return false;
}

// Tries the encodings from the surest sign to the weakest: a UTF-16 mark, a UTF-8 mark, bytes that
// are valid UTF-8 as a whole, UTF-8 with a cut last character, and finally the code page. The code
// page must come last, as an 8-bit decoding would accept UTF-8 bytes too and show them as wrong
// characters.
QString DecodeViewerText(const QByteArray& bytes, int codePage) {
    const auto at = [&](qsizetype i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() >= 2 && ((at(0) == 0xFF && at(1) == 0xFE) || (at(0) == 0xFE && at(1) == 0xFF))) {
        QStringDecoder d(at(0) == 0xFF ? QStringConverter::Utf16LE : QStringConverter::Utf16BE);
        // Clearing the lowest bit keeps whole 16-bit units: of 7 bytes, 2 are the mark and 5
        // remain, of which 4 are decoded.
        return d.decode(bytes.mid(2, (bytes.size() - 2) & ~qsizetype(1)));
    }
    qsizetype start = 0;
    if (bytes.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) start = 3;
    const std::string body(bytes.constData() + start, static_cast<std::size_t>(bytes.size() - start));
    if (start == 3 || IsValidUtf8(body))
        return QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size()));
    // A multi-byte character cut by the read limit is not held against the text.
    for (std::size_t back = 1; back <= 3 && back <= body.size(); ++back) {
        // Walks back over continuation bytes (10xxxxxx) to the lead byte of the last character,
        // which is at most three bytes before the end of a cut character.
        const auto b = static_cast<unsigned char>(body[body.size() - back]);
        if ((b & 0xC0) == 0x80) continue;
        const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        bool multiByte = false;
        // With a tail of E2 82, the lead byte is found at back = 2 and needs 3 bytes, so the
        // character is cut and the text before it is tested. That text must also report a
        // multi-byte character: "abc" followed by E9 is plain ASCII up to its last byte, which is
        // no evidence of UTF-8, so it goes to the code page.
        if (need > back && IsValidUtf8(body.substr(0, body.size() - back), &multiByte) && multiByte)
            return QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size() - back));
        // The last character is complete, or the text before it did not qualify, so looking
        // further back cannot help.
        break;
    }
    return QString::fromStdString(
        CodePageToUtf8(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())), codePage)
            .text);
}

// Builds one row of fixed width: 8 offset digits and a space, 16 cells of 3 characters, a gap
// after the eighth cell, 2 spaces and up to 16 characters, 76 in a full row. The offset must not
// be negative; one past the end gives a row with empty cells.
QString HexLine(const QByteArray& bytes, qint64 offset) {
    QString line = QString("%1 ").arg(static_cast<qulonglong>(offset), 8, 16, QChar('0')).toUpper();
    QString chars;
    for (qint64 i = 0; i < 16; ++i) {
        if (i == 8) line += ' ';
        if (offset + i < bytes.size()) {
            const auto b = static_cast<unsigned char>(bytes[offset + i]);
            line += QString(" %1").arg(b, 2, 16, QChar('0')).toUpper();
            chars += b >= 0x20 && b < 0x7F ? QChar(b) : QChar('.');
        } else {
            // Blank cells keep the character column of a short last row under that of the rows
            // above.
            line += "   ";
        }
    }
    return line + "  " + chars;
}

// ---------------------------------------------------------------------------
// TByteView

TByteView::TByteView(QWidget* parent) : QWidget(parent) {
    fBar = new QScrollBar(Qt::Vertical, this);
    connect(fBar, &QScrollBar::valueChanged, this, [this] { update(); });
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    SetViewFont(font());
}

// Decodes all 256 byte values once, so that Line only looks characters up while painting. The
// table depends on the code page and is therefore rebuilt on each call.
void TByteView::SetBytes(const QByteArray& bytes, bool hex, int codePage) {
    fData = bytes;
    fHex = hex;
    for (int b = 0; b < 256; ++b) {
        if (b < 0x20 || b == 0x7F) {
            fChars[b] = ".";
            continue;
        }
        const QString c =
            QString::fromStdString(CodePageToUtf8(std::string(1, static_cast<char>(b)), codePage).text);
        // A byte that does not decode to exactly one UTF-16 unit becomes a dot, so each byte takes
        // one place and a raw line keeps its 80 columns.
        fChars[b] = c.size() == 1 && c[0] != QChar(0xFFFD) ? c : QString(".");
    }
    fBar->setValue(0);
    UpdateScroll();
    update();
}

void TByteView::SetViewFont(const QFont& f) {
    setFont(FixedFont(f));
    UpdateScroll();
    update();
}

// Rounds up, so a partly filled last line counts: 17 bytes in hex give (17 + 15) / 16 = 2 lines,
// and no bytes give 0.
qint64 TByteView::LineCount() const {
    const qint64 width = fHex ? 16 : 80;
    return (fData.size() + width - 1) / width;
}

QString TByteView::Line(qint64 index) const {
    if (index < 0 || index >= LineCount()) return {};
    if (fHex) return HexLine(fData, index * 16);
    QString line;
    const qint64 end = std::min<qint64>(fData.size(), (index + 1) * 80);
    for (qint64 i = index * 80; i < end; ++i)
        line += fChars[static_cast<unsigned char>(fData[i])];
    return line;
}

// The scroll bar counts lines, not pixels: its value is the index of the top line. With 100 lines
// and room for 30 it runs from 0 to 70. The result depends on the data, the font and the height,
// so whatever changes one of these must call this again.
void TByteView::UpdateScroll() {
    const int lineHeight = std::max(1, fontMetrics().lineSpacing());
    const int visible = std::max(1, height() / lineHeight);
    const qint64 lines = LineCount();
    fBar->setRange(0, static_cast<int>(std::max<qint64>(0, lines - visible)));
    fBar->setPageStep(visible);
    fBar->setGeometry(width() - fBar->sizeHint().width(), 0, fBar->sizeHint().width(), height());
}

void TByteView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    UpdateScroll();
}

void TByteView::wheelEvent(QWheelEvent* event) {
    // A usual wheel notch reports 120, which moves 3 lines. Turning the wheel away gives a
    // positive delta and must lower the line index, hence the subtraction.
    fBar->setValue(fBar->value() - event->angleDelta().y() / 40);
    event->accept();
}

void TByteView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(palette().color(QPalette::Text));
    const QFontMetrics m = fontMetrics();
    const int lineHeight = std::max(1, m.lineSpacing());
    const qint64 first = fBar->value();
    // Runs to the bottom edge, so a line only partly in sight is painted too. Only these lines are
    // formatted, whatever the size of the data.
    for (int y = 0; y < height(); y += lineHeight) {
        const qint64 line = first + y / lineHeight;
        if (line >= LineCount()) break;
        // drawText places the baseline at the given y, so the ascent is added to bring the line's
        // top to y.
        p.drawText(4, y + m.ascent(), Line(line));
    }
}

// ---------------------------------------------------------------------------
// TImagePane

TImagePane::TImagePane(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    fArea = new QScrollArea(this);
    fArea->setAlignment(Qt::AlignCenter);
    fArea->setFrameShape(QFrame::NoFrame);
    fLabel = new QLabel;
    fLabel->setAlignment(Qt::AlignCenter);
    // The area is not told to resize its widget, so the label keeps the size Relayout gives it and
    // the area shows scroll bars when that exceeds the viewport.
    fArea->setWidget(fLabel);
    layout->addWidget(fArea);
}

// Replaces the image only after a successful read; on failure the pane is emptied, so the previous
// image never stands for the new file. The scale returns to 1.0, but the fit setting stays and
// still decides what Scale returns.
bool TImagePane::Load(const QString& file) {
    // The reader's allocation limit stays in force: an image that claims a huge size is
    // refused before its pixels are allocated.
    QImageReader reader(file);
    // Applies the orientation stored in the file, so width and height below are those of the image
    // as it is seen.
    reader.setAutoTransform(true);
    QImage image = reader.read();
    if (image.isNull()) {
        Clear();
        return false;
    }
    fImage = std::move(image);
    fScale = 1.0;
    Relayout();
    return true;
}

void TImagePane::Clear() {
    fImage = QImage();
    fLabel->clear();
    fLabel->resize(0, 0);
}

void TImagePane::SetFit(bool fit) {
    fFit = fit;
    Relayout();
}

void TImagePane::SetBackground(const QColor& colour) {
    QPalette pal = fArea->palette();
    pal.setColor(QPalette::Window, colour);
    fArea->setPalette(pal);
    fArea->setBackgroundRole(QPalette::Window);
    fArea->setAutoFillBackground(true);
    fArea->viewport()->setPalette(pal);
    fArea->viewport()->setAutoFillBackground(true);
    fLabel->setPalette(pal);
}

// The smaller of the two ratios lets both sides fit: a 2000 x 1000 image in an 800 x 600 viewport
// gives min(1.0, 0.4, 0.6) = 0.4. Without an image or room it returns 1.0, which also avoids
// dividing by zero.
double TImagePane::FitScale() const {
    if (fImage.isNull()) return 1.0;
    const QSize room = fArea->viewport()->size();
    if (room.width() <= 0 || room.height() <= 0) return 1.0;
    const double sx = static_cast<double>(room.width()) / fImage.width();
    const double sy = static_cast<double>(room.height()) / fImage.height();
    // Large images shrink to fit; small ones keep their size.
    return std::min({1.0, sx, sy});
}

double TImagePane::Scale() const {
    return fFit ? FitScale() : fScale;
}

void TImagePane::ZoomStep(int direction) {
    const double now = Scale();
    double next = now;
    if (direction > 0) {
        for (const double s : kZoomSteps)
            if (s > now + 1e-9) {
                next = s;
                break;
            }
    } else {
        for (auto it = std::rbegin(kZoomSteps); it != std::rend(kZoomSteps); ++it)
            if (*it < now - 1e-9) {
                next = *it;
                break;
            }
    }
    // Scale ignores fScale while fitting is on, so fitting has to end for the step to show.
    fFit = false;
    fScale = next;
    Relayout();
}

void TImagePane::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A fixed scale does not depend on the pane's size; only a fitted image has to be scaled anew.
    if (fFit) Relayout();
}

// Turns the current image and scale into the label's pixmap and size. It must follow each change
// of the image, the fit setting or the scale. Each side is at least 1 pixel, so a very thin image
// does not vanish when scaled down.
void TImagePane::Relayout() {
    if (fImage.isNull()) return;
    const double scale = Scale();
    const QSize size(std::max(1, static_cast<int>(std::lround(fImage.width() * scale))),
                     std::max(1, static_cast<int>(std::lround(fImage.height() * scale))));
    // Scales from the original image each time, so repeated zooming does not add up losses.
    const QImage shown =
        size == fImage.size() ? fImage : fImage.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    fLabel->setPixmap(QPixmap::fromImage(shown));
    fLabel->resize(size);
}

// ---------------------------------------------------------------------------
// TWebView

TWebView::TWebView(QWidget* parent) : QTextBrowser(parent) {
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setSearchPaths({});
}

// QTextBrowser asks here for the document itself as well as for its pictures and style sheets, so
// the document too must lie below the root. A refusal returns an empty value and is noted in
// Refused under the address asked for.
QVariant TWebView::loadResource(int type, const QUrl& name) {
    (void)type;
    const QString shown = name.toString();
    if (!name.isLocalFile() || fRoot.isEmpty()) {
        Refused << shown;
        return {};
    }
    // The file as it really is, links resolved, must lie below the root as it really is.
    const QString root = QFileInfo(fRoot).canonicalFilePath();
    const QString file = QFileInfo(name.toLocalFile()).canonicalFilePath();
    // The slash after the root matters: without it, a root of /a/doc would also admit
    // /a/doc2/x.png. canonicalFilePath is empty for a path that does not exist, so missing files
    // are refused here as well.
    if (root.isEmpty() || file.isEmpty() || !file.startsWith(root + "/") || !QFileInfo(file).isFile()) {
        Refused << shown;
        return {};
    }
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) {
        Refused << shown;
        return {};
    }
    Loaded << shown;
    return f.readAll();
}

// ---------------------------------------------------------------------------
// TATViewer

TATViewer::TATViewer(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    fPages = new QStackedWidget(this);
    layout->addWidget(fPages);
    fEmpty = new QWidget(fPages);
    fPages->addWidget(fEmpty);
    fText = new QPlainTextEdit(fPages);
    fText->setObjectName("ViewerText");
    fText->setReadOnly(true);
    fText->setFrameShape(QFrame::NoFrame);
    fPages->addWidget(fText);
    fBytes = new TByteView(fPages);
    fBytes->setObjectName("ViewerBytes");
    fPages->addWidget(fBytes);
    fImage = new TImagePane(fPages);
    fImage->setObjectName("ViewerImage");
    fPages->addWidget(fImage);
    fWeb = new TWebView(fPages);
    fWeb->setObjectName("ViewerWeb");
    fPages->addWidget(fWeb);
    fFont = fText->font();
    // These two calls bring the widgets in line with the viewer's own settings; a QPlainTextEdit
    // wraps by default. The pages for PDF and for audio and video are not made here but by
    // EnsurePane.
    SetTextWrap(false);
    SetImageColor(Qt::white);
}

TATViewer::~TATViewer() = default;

void TATViewer::DoFileLoad() {
    if (OnFileLoad) OnFileLoad(this);
}

// Drops the file and what every page shows, but keeps the settings: font, wrapping, fit, colour
// and resource root. It does not raise OnFileLoad; Open does that once the final state is reached.
void TATViewer::Clear() {
    fFileName.clear();
    fMode = vmodeNone;
    fBytesRead = 0;
    fText->clear();
    fBytes->SetBytes({}, true, AnsiCodePage());
    fImage->Clear();
    if (fMedia) fMedia->Clear();
    if (fPdf) fPdf->Clear();
    fWeb->clear();
    fWeb->Loaded.clear();
    fWeb->Refused.clear();
    fPages->setCurrentWidget(fEmpty);
}

// The lists are tried in a fixed order, so an extension named in several goes to the first: rich
// text, text, media or images, web. Every path raises OnFileLoad exactly once, failures included.
bool TATViewer::Open(const QString& fileName) {
    Clear();
    if (fileName.isEmpty()) {
        DoFileLoad();
        return true;
    }
    if (!QFileInfo(fileName).isFile()) {
        DoFileLoad();
        return false;
    }
    const std::string name = fileName.toStdString();
    const TATViewerOptions& o = ATViewerOptions();
    TATViewerMode mode;
    if (SExtMatch(name, o.ExtRTF))
        mode = vmodeRTF;
    else if (SExtMatch(name, o.ExtText))
        mode = vmodeText;
    else if (SExtMatch(name, o.ExtMedia) || SExtMatch(name, o.ExtImages))
        mode = vmodeMedia;
    else if (SExtMatch(name, o.ExtWeb))
        mode = vmodeWeb;
    else {
        QFile f(fileName);
        // An unlisted file is judged by its first 4096 bytes. One that cannot be opened becomes
        // binary here, and ShowBytes then reports the failure.
        mode = f.open(QIODevice::ReadOnly) && LooksLikeText(f.read(4096)) ? vmodeText : vmodeBinary;
    }
    // Show and the functions below it read fFileName, so it is set first.
    fFileName = fileName;
    const bool shown = Show(mode);
    // Clears before the event, so a handler sees no name and vmodeNone for a file that could not
    // be shown.
    if (!shown) Clear();
    DoFileLoad();
    return shown;
}

void TATViewer::SetMode(TATViewerMode mode) {
    // Without a file the mode is only stored, with no event; the next Open resets it and picks its
    // own.
    if (fFileName.isEmpty()) {
        fMode = mode;
        return;
    }
    if (!Show(mode)) {
        // What cannot be shown in that mode is left blank, still named, so another mode
        // can be picked.
        fMode = mode;
        fPages->setCurrentWidget(fEmpty);
    }
    DoFileLoad();
}

void TATViewer::Reload() {
    if (!fFileName.isEmpty()) Show(fMode);
}

// Reads from the start of the file up to the cap for fMode: 64 MiB for rich text, 4 MiB otherwise.
// Show must therefore have set fMode before. An unreadable file and an empty one both return no
// bytes, which is why callers that must tell them apart probe the file first.
QByteArray TATViewer::ReadCapped() {
    QFile f(fFileName);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const qint64 cap = fMode == vmodeRTF ? kViewerRichCap : kViewerTextCap;
    QByteArray bytes = f.read(cap);
    fBytesRead = bytes.size();
    return bytes;
}

// The one place that switches pages. It stores the mode even when showing fails; Open and SetMode
// each deal with a false result in their own way. vmodeNone and vmodePlugin show the blank page
// and count as success.
bool TATViewer::Show(TATViewerMode mode) {
    fMode = mode;
    if (fMedia) fMedia->Clear();
    switch (mode) {
    case vmodeText:
    case vmodeUnicode:
    case vmodeRTF: return ShowText(mode);
    case vmodeBinary:
    case vmodeHex: return ShowBytes(mode);
    case vmodeMedia: return ShowMedia();
    case vmodeWeb: return ShowWeb();
    default: fPages->setCurrentWidget(fEmpty); return true;
    }
}

bool TATViewer::ShowText(TATViewerMode mode) {
    QFile probe(fFileName);
    if (!probe.open(QIODevice::ReadOnly)) return false;
    probe.close();
    const QByteArray bytes = ReadCapped();
    QString text;
    if (mode == vmodeRTF) {
        text = RtfToText(bytes, AnsiCodePage());
    } else if (mode == vmodeUnicode) {
        // Only the little-endian mark FF FE is skipped, as this mode always decodes little-endian,
        // with or without a mark. An odd last byte is left out.
        qsizetype start = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                                  static_cast<unsigned char>(bytes[1]) == 0xFE
                              ? 2
                              : 0;
        QStringDecoder d(QStringConverter::Utf16LE);
        text = d.decode(bytes.mid(start, (bytes.size() - start) & ~qsizetype(1)));
    } else {
        text = DecodeViewerText(bytes, AnsiCodePage());
    }
    fText->setFont(fFont);
    fText->setPlainText(text);
    fPages->setCurrentWidget(fText);
    return true;
}

bool TATViewer::ShowBytes(TATViewerMode mode) {
    QFile probe(fFileName);
    if (!probe.open(QIODevice::ReadOnly)) return false;
    probe.close();
    fBytes->SetBytes(ReadCapped(), mode == vmodeHex, AnsiCodePage());
    fBytes->SetViewFont(fFont);
    fPages->setCurrentWidget(fBytes);
    return true;
}

bool TATViewer::ShowMedia() {
    // Extensions of the image list, and any file the image reader knows, show as images;
    // the rest goes to the player.
    const std::string name = fFileName.toStdString();
    const bool byList = SExtMatch(name, ATViewerOptions().ExtImages);
    const bool player = SExtMatch(name, ATViewerOptions().ExtMedia);
    // The image list wins over the media list. A file in neither, as when this mode is picked by
    // hand, is an image if the reader recognises its format; otherwise the player gets it.
    if (byList || (!player && !QImageReader::imageFormat(fFileName).isEmpty())) {
        if (!fImage->Load(fFileName)) return false;
        fImage->SetFit(fFit);
        fPages->setCurrentWidget(fImage);
        return true;
    }
    if (!EnsurePane(fMedia, TPreviewKind::pkMedia, "ViewerMedia") || !fMedia->Load(fFileName)) return false;
    fPages->setCurrentWidget(fMedia->Widget());
    return true;
}

// Pane is a reference to the viewer's own pointer, so a pane is made once and used again. After a
// failure it stays null and the next call tries anew. When this returns true, Pane is not null,
// which the callers' || conditions rely on.
bool TATViewer::EnsurePane(TPreviewPane*& pane, TPreviewKind kind, const char* name) {
    if (pane) return true;
    const TPreviewFactory make = PreviewFactory();
    pane = make ? make(static_cast<int>(kind), fPages) : nullptr;
    if (!pane) return false;
    pane->Widget()->setObjectName(name);
    fPages->addWidget(pane->Widget());
    return true;
}

bool TATViewer::ShowWeb() {
    const std::string name = fFileName.toStdString();
    fWeb->Loaded.clear();
    fWeb->Refused.clear();
    // Must precede setSource, which fetches the document through loadResource and would be refused
    // without a root.
    fWeb->SetRoot(fResourceRoot.isEmpty() ? QFileInfo(fFileName).absolutePath() : fResourceRoot);
    if (SExtMatch(name, "pdf")) {
        if (!EnsurePane(fPdf, TPreviewKind::pkPdf, "ViewerPdf") || !fPdf->Load(fFileName)) return false;
        fPages->setCurrentWidget(fPdf->Widget());
        return true;
    }
    if (SExtMatch(name, kHtmlTypes)) {
        fWeb->setSource(QUrl::fromLocalFile(QFileInfo(fFileName).absoluteFilePath()),
                        QTextDocument::HtmlResource);
        fPages->setCurrentWidget(fWeb);
        return true;
    }
    if (SExtMatch(name, kPlainWebTypes)) {
        const QByteArray bytes = ReadCapped();
        fWeb->setPlainText(DecodeViewerText(bytes, AnsiCodePage()));
        fPages->setCurrentWidget(fWeb);
        return true;
    }
    // A web type with no renderer here, or another file put in this mode by hand. Open then clears
    // the viewer, while SetMode shows a blank page and keeps the name.
    return false;
}

void TATViewer::SetTextWrap(bool wrap) {
    fWrap = wrap;
    fText->setLineWrapMode(wrap ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
}

void TATViewer::SetTextFont(const QFont& font) {
    fFont = font;
    fText->setFont(font);
    // The byte view takes over only the size of this font and keeps its fixed-pitch family.
    fBytes->SetViewFont(font);
}

void TATViewer::SetImageColor(const QColor& colour) {
    fImageColor = colour;
    fImage->SetBackground(colour);
}

void TATViewer::SetMediaFit(bool fit) {
    fFit = fit;
    fImage->SetFit(fit);
}

bool TATViewer::IsImage() const {
    // The image pane keeps its image when another mode is shown, so holding one is not enough: the
    // mode and the visible page must agree as well.
    return fMode == vmodeMedia && fImage->HasImage() && fPages->currentWidget() == fImage;
}

void TATViewer::ImageScaleInc() {
    if (!IsImage()) return;
    fImage->ZoomStep(1);
    // ZoomStep ended fitting in the pane; the viewer's own flag must follow, or the next ShowMedia
    // would pass the old value and fit the image again.
    fFit = false;
}

void TATViewer::ImageScaleDec() {
    if (!IsImage()) return;
    fImage->ZoomStep(-1);
    fFit = false;
}

double TATViewer::ImageScale() const {
    return fImage->Scale();
}

} // namespace kv
