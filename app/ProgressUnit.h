// The progress window: a borderless panel over the main window's client area while an
// archive operation runs: the current file, a percentage bar, elapsed and remaining time,
// the throughput, Cancel and Pause. TMainForm::ShowProgress and HideProgress show and hide
// it; the operations' event handlers fill it on the window's thread (through the operation
// runner's posts) by the global ProgressForm.
//
// Cancel and Pause act on the operation runner in progress: Pause holds the worker at its
// next event until Resume; Cancel clears arc_working, sets canceled and tells the runner,
// whose handlers stop the engine component at its next event. Times come from the seams'
// monotonic clock; pausing changes no process priority.
#pragma once

#include <QPointer>
#include <QWidget>
#include <cstdint>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace kv {

class TMainFormBase;

// The taskbar's progress display: the launcher-entry signal on the session bus, which docks
// and KDE's task manager show. Without a session bus nothing is sent.
enum class TTaskbarProgressState { None, Normal, Paused };
void SetTaskbarProgress(TTaskbarProgressState state, int percent);

class TProgressForm : public QWidget {
    Q_OBJECT
public:
    explicit TProgressForm(TMainFormBase& main);

    double speed = 0;    // kilobytes per second
    double oldspeed = 0; // the throughput last shown
    std::int64_t totalprocsize = 0;
    bool toggle = false; // paused

    // Sets the bar to Percent with "<Percent>%" as its text (and the taskbar's display).
    void SetPercent(int percent);
    int Percent() const;

    void cxButton1Click(); // Cancel
    void cxButton3Click(); // Pause / Resume
    void Timer1Timer();
    // "0" + the number for 0 to 9, else the number.
    static QString lz(std::int64_t value);

    QLabel* cxLabel1 = nullptr; // "Current File: " with the per-file percentage
    QLabel* cxLabel2 = nullptr; // the current file
    QProgressBar* ProgressBar = nullptr;
    QLabel* cxLabel3 = nullptr;       // throughput
    QLabel* cxLabel4 = nullptr;       // elapsed and remaining time
    QPushButton* cxButton1 = nullptr; // Cancel
    QPushButton* cxButton3 = nullptr; // Pause / Resume
    QLabel* cxImage2 = nullptr;       // skin logo
    QTimer* Timer1 = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend void ShowProgressOver(TMainFormBase& main);
    void FitHost();
    TMainFormBase& fMain;
};

// The progress window, empty until the first ShowProgress.
inline QPointer<TProgressForm> ProgressForm;

// The main window's ShowProgress and HideProgress: the progress window (made on first use)
// fitted over Main's client area with the clock started, and hidden again.
void ShowProgressOver(TMainFormBase& main);
void HideProgressForm();

} // namespace kv
