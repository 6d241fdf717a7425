#pragma once

#include <QObject>
#include <QUuid>

namespace quelvar {

// The application's own broadcasts between windows and views: a menu command
// posts, the view that owns the feature listens. One process-wide instance.
class InAppNotifications : public QObject {
    Q_OBJECT
public:
    static constexpr const char *toggleCommandPaletteName = "quelvar.toggleCommandPalette";
    static constexpr const char *renameSessionName = "quelvar.renameSession";

    static InAppNotifications &center();

    void postToggleCommandPalette() { emit toggleCommandPalette(); }
    void postRenameSession(const QUuid &sessionID) { emit renameSession(sessionID); }

signals:
    // Show or hide the command palette; the main window listens.
    void toggleCommandPalette();
    // Start renaming the session; its sidebar row listens.
    void renameSession(const QUuid &sessionID);
};

} // namespace quelvar
