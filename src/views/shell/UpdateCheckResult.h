#pragma once

#include "platform/Updater.h"

#include <QString>

#include <optional>

class QWidget;

namespace quelvar {

// Tells the user how a check they asked for ended: an update (with a button
// to its release notes when the feed gives a web page), none, or why the
// check failed. Non-modal; returns at once.
void showUpdateCheckResult(QWidget *parent, const QString &currentVersion,
                           const std::optional<UpdateInfo> &update, const QString &error);

} // namespace quelvar
