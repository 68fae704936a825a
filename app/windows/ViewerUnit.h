// The preview viewer (TATViewer): one widget that shows a file as text, raw bytes, a hex
// dump, UTF-16 text, rich text, an image, audio or video, or a web document, and nothing
// for other files.
//
// The mode follows the extension lists of ATViewerOptions() when a file is opened, and can
// be set by hand afterwards. What is read is bounded whatever the file's size: the text
// modes read at most kViewerTextCap bytes, images keep QImageReader's allocation limit,
// audio and video stream. A web document loads resources only from files below its
// resource folder and follows no link. PDF documents, audio and video are shown by the panes
// of the preview module (PreviewPane.h), loaded the first time one is needed.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QTextBrowser>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <string>

#include "app/windows/PreviewPane.h"

class QLabel;
class QPlainTextEdit;
class QScrollArea;
class QStackedWidget;

namespace kv {

// The viewer's modes.
enum TATViewerMode {
    vmodeNone = 0,
    vmodeText = 1,
    vmodeBinary = 2,
    vmodeHex = 3,
    vmodeUnicode = 4,
    vmodeRTF = 5,
    vmodeMedia = 6, // images, audio and video
    vmodeWeb = 7,
    vmodePlugin = 8
};

// The extension lists the viewer picks a file's mode by: comma-separated, without '.'.
struct TATViewerOptions {
    std::string ExtText, ExtRTF, ExtImages, ExtMedia, ExtWeb;
};
TATViewerOptions& ATViewerOptions();

// Whether the extension of FileName (after its last '.', compared without case) is one of
// List's. A name without extension matches nothing.
bool SExtMatch(const std::string& fileName, const std::string& list);

// The most a text, raw, hex or Unicode view reads of a file.
inline constexpr qint64 kViewerTextCap = 4 * 1024 * 1024;

// The text of Bytes: UTF-8 (with or without its mark), UTF-16 by its byte-order mark, else
// the 8-bit code page CodePage. A multi-byte character cut at the end of Bytes is dropped.
QString DecodeViewerText(const QByteArray& bytes, int codePage);
// Lines of a hex dump of Bytes from Offset: "00000000  41 42 ... 50  AB..P", 16 bytes a line.
QString HexLine(const QByteArray& bytes, qint64 offset);

class TByteView;
class TWebView;
class TImagePane;

class TATViewer : public QWidget {
    Q_OBJECT
public:
    explicit TATViewer(QWidget* parent = nullptr);
    ~TATViewer() override;

    // Shows FileName in the mode its extension picks (empty: clears the viewer). False when
    // the file cannot be read or is of a kind nothing here shows; the viewer is clear then.
    // OnFileLoad is raised after a file was opened or the viewer cleared.
    bool Open(const QString& fileName);
    QString FileName() const { return fFileName; }
    TATViewerMode Mode() const { return fMode; }
    // Shows the open file again in Mode.
    void SetMode(TATViewerMode mode);
    // Reads the open file again (after a font change).
    void Reload();

    bool TextWrap() const { return fWrap; }
    void SetTextWrap(bool wrap);
    QFont TextFont() const { return fFont; }
    void SetTextFont(const QFont& font);
    QColor ImageColor() const { return fImageColor; }
    void SetImageColor(const QColor& colour);
    bool MediaFit() const { return fFit; }
    void SetMediaFit(bool fit);
    // Whether the media shown is a still image.
    bool IsImage() const;
    // The image's scale one step up or down (fitting ends); 1.0 is the image's own size.
    void ImageScaleInc();
    void ImageScaleDec();
    double ImageScale() const;
    // Resources of a web document load only from files below this folder (by default the
    // document's own folder).
    void SetResourceRoot(const QString& folder) { fResourceRoot = folder; }

    std::function<void(TATViewer* sender)> OnFileLoad;

    // What is shown, for the archive window and its tests.
    QPlainTextEdit* TextView() const { return fText; }
    TByteView* ByteView() const { return fBytes; }
    TImagePane* ImageView() const { return fImage; }
    TWebView* WebView() const { return fWeb; }
    // The panes of the preview module; null until one was first needed.
    TPreviewPane* MediaView() const { return fMedia; }
    TPreviewPane* PdfView() const { return fPdf; }
    // Bytes read for the text modes.
    qint64 BytesRead() const { return fBytesRead; }

private:
    void Clear();
    bool Show(TATViewerMode mode);
    bool ShowText(TATViewerMode mode);
    bool ShowBytes(TATViewerMode mode);
    bool ShowMedia();
    bool ShowWeb();
    // The module's pane of Kind in Pane, made (and the module loaded) on first use; false when
    // the module cannot be loaded.
    bool EnsurePane(TPreviewPane*& pane, TPreviewKind kind, const char* name);
    QByteArray ReadCapped();
    void DoFileLoad();

    QStackedWidget* fPages = nullptr;
    QWidget* fEmpty = nullptr;
    QPlainTextEdit* fText = nullptr;
    TByteView* fBytes = nullptr;
    TImagePane* fImage = nullptr;
    TPreviewPane* fMedia = nullptr;
    TWebView* fWeb = nullptr;
    TPreviewPane* fPdf = nullptr;
    QString fFileName;
    QString fResourceRoot;
    TATViewerMode fMode = vmodeNone;
    bool fWrap = false;
    bool fFit = true;
    QFont fFont;
    QColor fImageColor = Qt::white;
    qint64 fBytesRead = 0;
};

// Raw bytes (80 a line, control bytes as '.') or a hex dump, painted line by line from the
// bytes, so a large dump costs only the lines in sight.
class TByteView : public QWidget {
    Q_OBJECT
public:
    explicit TByteView(QWidget* parent = nullptr);
    void SetBytes(const QByteArray& bytes, bool hex, int codePage);
    void SetViewFont(const QFont& font);
    qint64 LineCount() const;
    QString Line(qint64 index) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    void UpdateScroll();
    class QScrollBar* fBar = nullptr;
    QByteArray fData;
    bool fHex = true;
    QString fChars[256];
};

// A still image on the viewer's background colour, fitted or scaled.
class TImagePane : public QWidget {
    Q_OBJECT
public:
    explicit TImagePane(QWidget* parent = nullptr);
    bool Load(const QString& file);
    void Clear();
    bool HasImage() const { return !fImage.isNull(); }
    QSize ImageSize() const { return fImage.size(); }
    void SetFit(bool fit);
    void SetBackground(const QColor& colour);
    void ZoomStep(int direction);
    double Scale() const;
    // The scale fitting applies now (1.0 when the image fits as it is).
    double FitScale() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void Relayout();
    QScrollArea* fArea = nullptr;
    QLabel* fLabel = nullptr;
    QImage fImage;
    bool fFit = true;
    double fScale = 1.0;
};

// A web document: HTML shown as rich text, other web types as plain text. Resources load
// only from files that really lie below the root (links resolved); nothing else is fetched,
// and a clicked link goes nowhere.
class TWebView : public QTextBrowser {
    Q_OBJECT
public:
    explicit TWebView(QWidget* parent = nullptr);
    void SetRoot(const QString& folder) { fRoot = folder; }
    QVariant loadResource(int type, const QUrl& name) override;
    // Resources loaded and refused since the last document, as asked for.
    QStringList Loaded, Refused;

private:
    QString fRoot;
};

} // namespace kv
