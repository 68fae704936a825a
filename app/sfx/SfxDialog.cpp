#include "app/sfx/SfxDialog.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace kv {

TSfxDialog::TSfxDialog(const std::string& file, const TSfxPayload& payload, const std::string& destination,
                       const std::vector<std::string>& names, QWidget* parent)
    : QDialog(parent), fFile(file), fPayload(payload) {
    const TSfxOptions& o = payload.Options;
    setWindowTitle(QString::fromStdString(o.Caption.empty() ? std::string("Kavelin ZIP") : o.Caption));
    auto* layout = new QVBoxLayout(this);

    layout->addWidget(new QLabel(tr("Extract the files to:"), this));
    auto* row = new QHBoxLayout;
    fDestination = new QLineEdit(QString::fromStdString(destination), this);
    auto* browse = new QPushButton(QStringLiteral("..."), this);
    browse->setMaximumWidth(40);
    row->addWidget(fDestination, 1);
    row->addWidget(browse);
    layout->addLayout(row);
    connect(browse, &QPushButton::clicked, this, [this] {
        const QString dir = QFileDialog::getExistingDirectory(this, tr("Extract To"), fDestination->text());
        if (!dir.isEmpty()) fDestination->setText(dir);
    });

    fConflict = new QComboBox(this);
    fConflict->addItems({tr("Overwrite files"), tr("Do not overwrite files"), tr("Ask before overwriting")});
    fConflict->setCurrentIndex(o.FileConflict <= sfxAsk ? int(o.FileConflict) : int(sfxAsk));
    if (!o.HideOverwrite) {
        auto* conflictRow = new QHBoxLayout;
        conflictRow->addWidget(new QLabel(tr("Existing files:"), this));
        conflictRow->addWidget(fConflict, 1);
        layout->addLayout(conflictRow);
    } else {
        fConflict->hide();
    }

    fList = new QListWidget(this);
    for (const std::string& n : names)
        fList->addItem(QString::fromStdString(n));
    if (o.HideFileList)
        fList->hide();
    else
        layout->addWidget(fList, 1);

    fStatus = new QLabel(this);
    layout->addWidget(fStatus);

    auto* buttons = new QDialogButtonBox(this);
    fExtract = buttons->addButton(tr("&Extract"), QDialogButtonBox::AcceptRole);
    QPushButton* cancel = buttons->addButton(QDialogButtonBox::Cancel);
    layout->addWidget(buttons);
    connect(fExtract, &QPushButton::clicked, this, [this] {
        try {
            fResult = RunExtraction();
            if (fResult == 0) accept();
        } catch (...) {
            fResult = sfxErrExtract;
        }
    });
    connect(cancel, &QPushButton::clicked, this, [this] {
        fCancel = true;
        reject();
    });
    resize(480, o.HideFileList ? 160 : 360);
}

std::string TSfxDialog::Destination() const {
    return fDestination->text().toStdString();
}

int TSfxDialog::RunExtraction() {
    TSfxRun run;
    run.Destination = Destination();
    run.FileConflict = static_cast<std::uint8_t>(fConflict->currentIndex());
    if (!MakeSfxFolder(run.Destination)) {
        QMessageBox::critical(this, windowTitle(),
                              QString::fromStdString(SfxErrorText(sfxErrDestination, run.Destination)));
        return sfxErrDestination;
    }
    fExtract->setEnabled(false);
    fCancel = false;
    run.AskOverwrite = [this](const std::string& path) {
        return QMessageBox::question(this, windowTitle(),
                                     tr("Replace the existing file %1?").arg(QString::fromStdString(path))) ==
               QMessageBox::Yes;
    };
    run.OnFile = [this](const std::string& path) {
        fStatus->setText(QString::fromStdString(path));
        QApplication::processEvents();
    };
    run.Cancelled = [this] { return fCancel; };
    run.AskPassword = [this] {
        QDialog ask(this);
        ask.setWindowTitle(windowTitle());
        auto* l = new QVBoxLayout(&ask);
        l->addWidget(new QLabel(tr("Password:"), &ask));
        auto* edit = new QLineEdit(&ask);
        edit->setEchoMode(QLineEdit::Password);
        l->addWidget(edit);
        auto* b = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &ask);
        l->addWidget(b);
        connect(b, &QDialogButtonBox::accepted, &ask, &QDialog::accept);
        connect(b, &QDialogButtonBox::rejected, &ask, &QDialog::reject);
        return ask.exec() == QDialog::Accepted ? edit->text().toStdString() : std::string();
    };
    const int r = ExtractSfxArchive(fFile, fPayload, run);
    fExtract->setEnabled(true);
    if (r > 1)
        QMessageBox::critical(this, windowTitle(), QString::fromStdString(SfxErrorText(r, run.Detail)));
    return r;
}

} // namespace kv
