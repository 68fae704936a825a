// The preview module: the PDF pane and the media pane, made through kvMakePreviewPane. Built
// as a library of its own so that only a preview of these kinds maps Qt's media and PDF
// libraries (and the sound, codec and network libraries behind them).
#include <QAudioOutput>
#include <QGraphicsScene>
#include <QGraphicsVideoItem>
#include <QGraphicsView>
#include <QHBoxLayout>
#include <QLabel>
#include <QMediaPlayer>
#include <QPainter>
#include <QPdfDocument>
#include <QScrollBar>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <map>

#include "app/windows/PreviewPane.h"

namespace kv {
namespace {

// The pages of a PDF document one under the other, as wide as the pane; only the pages in
// sight are drawn.
class TPdfPane : public QWidget, public TPreviewPane {
public:
    explicit TPdfPane(QWidget* parent) : QWidget(parent) {
        fDoc = new QPdfDocument(this);
        fBar = new QScrollBar(Qt::Vertical, this);
        connect(fBar, &QScrollBar::valueChanged, this, [this] { update(); });
        setAutoFillBackground(true);
        setBackgroundRole(QPalette::Dark);
    }
    QWidget* Widget() override { return this; }
    QObject* Engine() const override { return fDoc; }

    bool Load(const QString& file) override {
        fCache.clear();
        fBar->setValue(0);
        const bool ok = fDoc->load(file) == QPdfDocument::Error::None && fDoc->pageCount() > 0;
        if (!ok) fDoc->close();
        UpdateScroll();
        update();
        return ok;
    }

    void Clear() override {
        fDoc->close();
        fCache.clear();
        UpdateScroll();
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        fCache.clear();
        UpdateScroll();
    }

    void wheelEvent(QWheelEvent* event) override {
        fBar->setValue(fBar->value() - event->angleDelta().y());
        event->accept();
    }

    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        int y = -fBar->value();
        for (int page = 0; page < fDoc->pageCount() && y < height(); ++page) {
            const int h = PageHeight(page);
            if (y + h >= 0) {
                auto it = fCache.find(page);
                if (it == fCache.end()) {
                    // Pages far from sight are let go, so the cache holds a screenful or two.
                    for (auto c = fCache.begin(); c != fCache.end();)
                        c = std::abs(c->first - page) > 4 ? fCache.erase(c) : std::next(c);
                    it = fCache.emplace(page, fDoc->render(page, QSize(PageWidth(), h))).first;
                }
                p.fillRect(4, y, PageWidth(), h, Qt::white);
                p.drawImage(4, y, it->second);
            }
            y += h + 4;
        }
    }

private:
    int PageWidth() const { return std::max(1, width() - fBar->sizeHint().width() - 8); }

    int PageHeight(int page) const {
        const QSizeF size = fDoc->pagePointSize(page);
        if (size.width() <= 0) return 1;
        return std::max(1, static_cast<int>(PageWidth() * size.height() / size.width()));
    }

    void UpdateScroll() {
        int total = 0;
        for (int p = 0; p < fDoc->pageCount(); ++p)
            total += PageHeight(p) + 4;
        fBar->setRange(0, std::max(0, total - height()));
        fBar->setPageStep(std::max(1, height()));
        fBar->setSingleStep(20);
        fBar->setGeometry(width() - fBar->sizeHint().width(), 0, fBar->sizeHint().width(), height());
    }

    QPdfDocument* fDoc = nullptr;
    QScrollBar* fBar = nullptr;
    std::map<int, QImage> fCache; // drawn pages at the current width
};

// Sound and video with a play/pause button and the position.
class TMediaPane : public QWidget, public TPreviewPane {
public:
    explicit TMediaPane(QWidget* parent) : QWidget(parent) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        // The picture is painted by the view (no window of its own), scaled to fit it.
        auto* scene = new QGraphicsScene(this);
        auto* view = new QGraphicsView(scene, this);
        view->setFrameShape(QFrame::NoFrame);
        view->setBackgroundBrush(Qt::black);
        auto* video = new QGraphicsVideoItem;
        scene->addItem(video);
        connect(video, &QGraphicsVideoItem::nativeSizeChanged, view, [view, video](const QSizeF& size) {
            video->setSize(size);
            view->fitInView(video, Qt::KeepAspectRatio);
        });
        layout->addWidget(view, 1);
        auto* bar = new QHBoxLayout;
        fPlay = new QToolButton(this);
        fPlay->setObjectName("MediaPlay");
        fPlay->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
        fPosition = new QLabel(this);
        bar->addWidget(fPlay);
        bar->addWidget(fPosition, 1);
        layout->addLayout(bar);
        fPlayer = new QMediaPlayer(this);
        fPlayer->setAudioOutput(new QAudioOutput(fPlayer));
        fPlayer->setVideoOutput(video);
        // The click arrives through the application object, which catches what it throws.
        connect(fPlay, &QToolButton::clicked, this, [this] {
            if (fPlayer->playbackState() == QMediaPlayer::PlayingState)
                fPlayer->pause();
            else
                fPlayer->play();
        });
        connect(fPlayer, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState s) {
            fPlay->setIcon(style()->standardIcon(s == QMediaPlayer::PlayingState ? QStyle::SP_MediaPause
                                                                                 : QStyle::SP_MediaPlay));
        });
        connect(fPlayer, &QMediaPlayer::positionChanged, this, [this] { UpdateLabel(); });
        connect(fPlayer, &QMediaPlayer::durationChanged, this, [this] { UpdateLabel(); });
    }
    ~TMediaPane() override { fPlayer->stop(); }
    QWidget* Widget() override { return this; }
    QObject* Engine() const override { return fPlayer; }

    bool Load(const QString& file) override {
        fPlayer->stop();
        fPlayer->setSource(file.isEmpty() ? QUrl() : QUrl::fromLocalFile(file));
        UpdateLabel();
        return true;
    }

    void Clear() override { Load({}); }

private:
    void UpdateLabel() {
        const auto text = [](qint64 ms) {
            const qint64 s = ms / 1000;
            return QString("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QChar('0'));
        };
        fPosition->setText(text(fPlayer->position()) + " / " + text(fPlayer->duration()));
    }

    QMediaPlayer* fPlayer = nullptr;
    QToolButton* fPlay = nullptr;
    QLabel* fPosition = nullptr;
};

} // namespace
} // namespace kv

extern "C" __attribute__((visibility("default"))) kv::TPreviewPane* kvMakePreviewPane(int kind,
                                                                                      QWidget* parent) {
    switch (static_cast<kv::TPreviewKind>(kind)) {
    case kv::TPreviewKind::pkPdf: return new kv::TPdfPane(parent);
    case kv::TPreviewKind::pkMedia: return new kv::TMediaPane(parent);
    }
    return nullptr;
}
