#pragma once

#include <QSettings>
#include <QString>

#include <memory>

namespace quelvar {

// The user-defaults store. With QUELVAR_HOME set it is the file
// $QUELVAR_HOME/settings.ini (or QUELVAR_SETTINGS when that is set too), so
// tests and scratch runs never touch the user's real settings; otherwise it
// is the platform's native per-user store for organisation/application
// "Quelvar".
std::unique_ptr<QSettings> openUserDefaults();

// Where openUserDefaults() keeps its data, for diagnostics and tests.
QString userDefaultsLocation();

} // namespace quelvar
