/*
 * Turns the outcome of an update check into one message box. An error text wins over an update,
 * and with neither the running version counts as the newest.
 */
#include "views/shell/UpdateCheckResult.h"

#include "views/components/ExternalLinks.h"

#include <QMessageBox>
#include <QPushButton>

namespace quelvar {

QMessageBox *showUpdateCheckResult(QWidget *parent, const QString &currentVersion,
                                   const std::optional<UpdateInfo> &update, const QString &error)
{
    auto *box = new QMessageBox(parent);
    box->setObjectName(QStringLiteral("updateCheckResult"));
    // Closing the box deletes it, so a caller that keeps the returned pointer must expect it to
    // dangle unless it is held in a QPointer.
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
        const QString current = QStringLiteral("You have version %1. ").arg(currentVersion);
        // The address comes with the update's data, so the button is offered only when isAllowed()
        // accepts it. Otherwise the text leaves the browser out and no default button is set here.
        if (ExternalLinks::isAllowed(update->download)) {
            box->setInformativeText(current + QStringLiteral("“Download” opens the new version’s download in your web "
                                                             "browser; install it the way you installed this one."));
            QPushButton *download = box->addButton(QStringLiteral("Download"), QMessageBox::AcceptRole);
            box->setDefaultButton(download);
            // Copied for the handler, because the caller's `update` may be gone by the time the
            // button is clicked.
            const QUrl address = update->download;
            QObject::connect(download, &QPushButton::clicked, box, [address] { ExternalLinks::open(address); });
        } else {
            box->setInformativeText(current +
                                    QStringLiteral("Install the new version the way you installed this one."));
        }
        if (ExternalLinks::isAllowed(update->releaseNotes)) {
            QPushButton *open = box->addButton(QStringLiteral("Release Notes"), QMessageBox::AcceptRole);
            const QUrl notes = update->releaseNotes;
            QObject::connect(open, &QPushButton::clicked, box, [notes] { ExternalLinks::open(notes); });
        }
        box->addButton(QMessageBox::Close);
    } else {
        box->setIcon(QMessageBox::Information);
        box->setText(QStringLiteral("You’re up to date."));
        box->setInformativeText(QStringLiteral("Quelvar %1 is the newest version.").arg(currentVersion));
        box->addButton(QMessageBox::Ok);
    }
    // open() shows the box and returns without running an event loop of its own, unlike exec(), so
    // the caller gets the pointer while the box is still up.
    box->open();
    return box;
}

} // namespace quelvar
