#include "views/shell/UpdateCheckResult.h"

#include "platform/DesktopHandOver.h"

#include <QMessageBox>
#include <QPushButton>

namespace quelvar {

void showUpdateCheckResult(QWidget *parent, const QString &currentVersion, const std::optional<UpdateInfo> &update,
                           const QString &error)
{
    auto *box = new QMessageBox(parent);
    box->setObjectName(QStringLiteral("updateCheckResult"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QStringLiteral("Software Update"));
    if (!error.isEmpty()) {
        box->setIcon(QMessageBox::Warning);
        box->setText(QStringLiteral("Quelvar could not check for updates."));
        box->setInformativeText(error);
        box->addButton(QMessageBox::Ok);
    } else if (update) {
        box->setIcon(QMessageBox::Information);
        box->setText(QStringLiteral("Quelvar %1 is available.").arg(update->displayVersion));
        box->setInformativeText(QStringLiteral("You have version %1.").arg(currentVersion));
        const QUrl notes = update->releaseNotes;
        if (notes.scheme() == QLatin1String("https") || notes.scheme() == QLatin1String("http")) {
            QPushButton *open = box->addButton(QStringLiteral("Release Notes"), QMessageBox::AcceptRole);
            QObject::connect(open, &QPushButton::clicked, box, [notes] { DesktopHandOver::openUrl(notes); });
        }
        box->addButton(QMessageBox::Close);
    } else {
        box->setIcon(QMessageBox::Information);
        box->setText(QStringLiteral("You’re up to date."));
        box->setInformativeText(QStringLiteral("Quelvar %1 is the newest version.").arg(currentVersion));
        box->addButton(QMessageBox::Ok);
    }
    box->open();
}

} // namespace quelvar
