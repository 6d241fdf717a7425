#pragma once

#include "platform/Updater.h"

#include <QString>

#include <optional>

class QMessageBox;
class QWidget;

namespace quelvar {

// Tells the user how a check they asked for ended: an update, with a
// "Download" button that opens its download address in the web browser and
// one to its release notes when the feed gives them, and how to install it;
// none; or why the check failed. The application never downloads or runs
// an update itself. Non-modal; returns the box, shown and deleted when
// closed, at once.
QMessageBox *showUpdateCheckResult(QWidget *parent, const QString &currentVersion,
                           const std::optional<UpdateInfo> &update, const QString &error);

} // namespace quelvar
