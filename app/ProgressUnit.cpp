#include "app/ProgressUnit.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantMap>

#include "app/AppSeams.h"
#include "app/ExceptionGuard.h"
#include "app/MainFormBase.h"
#include "app/MainRoad.h"
#include "app/OperationRunner.h"
#include "app/QXStrings.h"
#include "app/SkinUnit.h"
#include "app/Utils.h"
#include "engine/nbkLoadLib.h"

namespace kv {

// ---------------------------------------------------------------------------
// Taskbar progress

void SetTaskbarProgress(TTaskbarProgressState state, int percent) {
    // Without a display there is no taskbar to tell, and no session bus worth connecting to.
    if (AppSeams().Console()) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusMessage signal =
        QDBusMessage::createSignal("/org/kavelin/kvzip", "com.canonical.Unity.LauncherEntry", "Update");
    QVariantMap props;
    props.insert("progress-visible", state != TTaskbarProgressState::None);
    props.insert("progress", std::clamp(percent, 0, 100) / 100.0);
    // Docks that show it draw an attention mark while the operation is paused.
    props.insert("urgent", state == TTaskbarProgressState::Paused);
    signal << QString("application://kvzip.desktop") << props;
    bus.send(signal);
}

// ---------------------------------------------------------------------------
// The form

TProgressForm::TProgressForm(TMainFormBase& main)
    : QWidget(main.centralWidget() ? main.centralWidget() : &main), fMain(main) {
    setObjectName("ProgressForm");
    setAutoFillBackground(true);
    cxLabel1 = new QLabel(this);
    cxLabel2 = new QLabel(this);
    cxLabel2->setTextFormat(Qt::PlainText);
    cxLabel2->setMinimumWidth(1);
    ProgressBar = new QProgressBar(this);
    ProgressBar->setRange(0, 100);
    ProgressBar->setTextVisible(true);
    cxLabel3 = new QLabel(this);
    cxLabel3->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    cxLabel4 = new QLabel(this);
    cxButton1 = new QPushButton(this);
    cxButton1->setObjectName("cxButton1");
    cxButton3 = new QPushButton(this);
    cxButton3->setObjectName("cxButton3");
    cxImage2 = new QLabel(this);
    Timer1 = new QTimer(this);
    Timer1->setInterval(1000);

    auto* times = new QHBoxLayout;
    times->addWidget(cxLabel4);
    times->addStretch();
    times->addWidget(cxLabel3);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(cxImage2);
    buttons->addStretch();
    buttons->addWidget(cxButton3);
    buttons->addWidget(cxButton1);
    auto* box = new QWidget(this);
    box->setFixedWidth(617);
    auto* inner = new QVBoxLayout(box);
    inner->addWidget(cxLabel1);
    inner->addWidget(cxLabel2);
    inner->addSpacing(8);
    inner->addWidget(ProgressBar);
    inner->addLayout(times);
    inner->addSpacing(16);
    inner->addLayout(buttons);
    auto* outer = new QVBoxLayout(this);
    outer->addStretch();
    outer->addWidget(box, 0, Qt::AlignHCenter);
    outer->addStretch();

    connect(cxButton1, &QPushButton::clicked, this, [this] { Guarded([this] { cxButton1Click(); }); });
    connect(cxButton3, &QPushButton::clicked, this, [this] { Guarded([this] { cxButton3Click(); }); });
    connect(Timer1, &QTimer::timeout, this, [this] { Guarded([this] { Timer1Timer(); }); });
    if (parentWidget()) parentWidget()->installEventFilter(this);
    FitHost();
    hide();
}

void TProgressForm::FitHost() {
    if (parentWidget()) setGeometry(parentWidget()->rect());
}

bool TProgressForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) FitHost();
    return QWidget::eventFilter(watched, event);
}

void TProgressForm::SetPercent(int percent) {
    ProgressBar->setValue(percent);
    ProgressBar->setFormat(QString::number(percent) + "%");
    if (isVisible())
        SetTaskbarProgress(toggle ? TTaskbarProgressState::Paused : TTaskbarProgressState::Normal, percent);
}

int TProgressForm::Percent() const {
    return ProgressBar->value();
}

QString TProgressForm::lz(std::int64_t value) {
    return value >= 0 && value <= 9 ? "0" + QString::number(value) : QString::number(value);
}

void TProgressForm::cxButton1Click() {
    if (toggle) cxButton3Click();
    TAppState& app = App();
    app.arc_working = false;
    app.canceled = true;
    // The running operation's handlers stop their component at its next event; a component
    // working on this thread is told at once.
    if (TOperationRunner* r = TOperationRunner::Current()) r->Cancel();
    fMain.CancelComponents();
    // Started for one operation of the command line: the program ends after it, through
    // the window's close steps.
    if (!fMain.Args().isEmpty() && fMain.Args().first().startsWith('-')) fMain.CloseAfterOperation();
}

void TProgressForm::cxButton3Click() {
    toggle = !toggle;
    TOperationRunner* r = TOperationRunner::Current();
    if (toggle) {
        Timer1->stop();
        SetTaskbarProgress(TTaskbarProgressState::Paused, Percent());
        cxButton3->setText(LoadResString("&Resume"));
        if (r) r->Pause();
        return;
    }
    if (r) r->Resume();
    SetTaskbarProgress(TTaskbarProgressState::Normal, Percent());
    Timer1->start();
    cxButton3->setText(LoadResString("&Pause"));
}

void TProgressForm::Timer1Timer() {
    const std::int64_t t = (AppSeams().MonotonicMs() - fMain.Road().StartTime) / 1000;
    if (t > 0) {
        speed = static_cast<double>(totalprocsize / t) / 1024.0;
        if (speed != oldspeed) {
            cxLabel3->setText(LoadResString("Speed") + " " + QString::asprintf("%.2f", speed / 1024.0) +
                              " MB/s");
            oldspeed = speed;
        }
    }
    const auto hms = [](std::int64_t s) { return lz(s / 3600) + ":" + lz(s / 60 % 60) + ":" + lz(s % 60); };
    QString text = LoadResString("Elapsed Time:") + " " + hms(t < 0 ? 0 : t);
    // The time still to go, from the share done so far.
    const int p = Percent();
    if (t > 0 && p > 0 && p < 100)
        text += "    " + LoadResString("Remaining Time:") + " " + hms(t * (100 - p) / p);
    cxLabel4->setText(text);
}

// ---------------------------------------------------------------------------
// The main window's side

void ShowProgressOver(TMainFormBase& main) {
    if (!ProgressForm) ProgressForm = new TProgressForm(main);
    TProgressForm& f = *ProgressForm;
    f.FitHost();
    f.raise();
    f.SetPercent(0);
    f.speed = f.oldspeed = 0;
    f.totalprocsize = 0;
    main.Road().StartTime = AppSeams().MonotonicMs();
    f.cxLabel4->clear();
    f.cxLabel1->clear();
    f.cxLabel2->clear();
    f.Timer1->start();
    f.cxLabel3->clear();
    f.cxButton1->setText(LoadResString("&Cancel"));
    f.cxButton3->setText(LoadResString("&Pause"));
    f.toggle = false;
    // The skin's logo is only seen: a run without a display does not read the picture.
    const QString logo = QString::fromStdString(SkinImageFile("logo_free_bottom_left_small.png"));
    if (!AppSeams().Console() && QFileInfo(logo).isFile()) f.cxImage2->setPixmap(QPixmap(logo));
    f.show();
    SetTaskbarProgress(TTaskbarProgressState::Normal, 0);
    f.cxButton1->setFocus();
}

void HideProgressForm() {
    if (!ProgressForm) return;
    TProgressForm& f = *ProgressForm;
    f.hide();
    f.SetPercent(0);
    f.Timer1->stop();
    f.toggle = false;
    SetTaskbarProgress(TTaskbarProgressState::None, 0);
}

} // namespace kv
