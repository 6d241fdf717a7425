#pragma once

#include <QSettings>
#include <QString>

#include <functional>
#include <memory>

namespace quelvar {

// Carries a user over from the application's earlier layout, once per user
// account: moves the earlier support folder ("Brenvaldium") to the current
// one, renames the agent's home folder inside it ("codex-home" to
// "agent-home"), and copies nine settings from the earlier settings suite.
//
// It must run before anything else touches the support folder (the
// reliability monitor included), or the current folder exists already and
// the earlier one is never moved.
namespace Migration {

using DefaultsFactory = std::function<std::unique_ptr<QSettings>()>;

struct Locations {
    // The folder that holds both support folders.
    QString applicationSupport;
    // The current support folder (normally applicationSupport + "/Quelvar").
    QString current;
    DefaultsFactory defaults;
    // The earlier version's settings suite; may return nullptr.
    DefaultsFactory earlierSuite;
};

inline constexpr const char *markerKey = "migrated.quelvar.v1";
inline constexpr const char *earlierFolderName = "Brenvaldium";
inline constexpr const char *earlierSuiteName = "app.quelvar.desktop";

// The real locations: the parent of the support folder, the support folder,
// the standard user defaults and the earlier suite.
Locations standardLocations();

// Runs the migration unless its marker is set. The marker is set only when
// every move that was needed succeeded, so a failed move is tried again at
// the next launch. Returns whether the marker is set afterwards.
bool runIfNeeded();
bool runIfNeeded(const Locations &locations);

// The folder moves; false when a needed move failed.
bool migrateAppSupport(const Locations &locations);
// The settings copy: each of the nine keys the standard defaults lack is
// copied unchanged from the earlier suite, which is only read.
void migrateSettings(const Locations &locations);

} // namespace Migration

} // namespace quelvar
