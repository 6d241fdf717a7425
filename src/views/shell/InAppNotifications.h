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
    static constexpr const char *openGuidedChangesName = "Quelvar.openGuidedChanges";
    static constexpr const char *openGuidedShipCenterName = "Quelvar.openGuidedShipCenter";

    static InAppNotifications &center();

    void postToggleCommandPalette() { emit toggleCommandPalette(); }
    void postRenameSession(const QUuid &sessionID) { emit renameSession(sessionID); }
    void postOpenGuidedChanges(const QUuid &sessionID) { emit openGuidedChanges(sessionID); }
    void postOpenGuidedShipCenter(const QUuid &sessionID) { emit openGuidedShipCenter(sessionID); }

signals:
    // Show or hide the command palette; the main window listens.
    void toggleCommandPalette();
    // Start renaming the session; its sidebar row listens.
    void renameSession(const QUuid &sessionID);
    // The first-run guide asks the chat screen of the session to show its
    // changes, or its ship center; the screen of that session listens.
    void openGuidedChanges(const QUuid &sessionID);
    void openGuidedShipCenter(const QUuid &sessionID);
};

} // namespace quelvar
