#pragma once

#include "views/components/ShadowOverflow.h"

#include <QAbstractButton>
#include <QPointer>
#include <QString>

#include <optional>

namespace quelvar {

class AppUpdater;

// The sidebar's update banner: shown only while the update controller knows
// of an update; a click starts the user-initiated check, whose result offers
// the update.
class SidebarUpdateBanner : public QAbstractButton {
    Q_OBJECT
public:
    explicit SidebarUpdateBanner(AppUpdater &updater, QWidget *parent = nullptr);

    QSize sizeHint() const override;
    // Wide enough for the title and the button in full.
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void sync();
    // The card's shadow; its shape is the card, flush with the top.
    ShadowOverflow::Shadow shadow() const;
    // "Version <v>" while the update has a version.
    std::optional<QString> versionLine() const;

    QPointer<AppUpdater> m_updater;
    bool m_leaving = false;
    bool m_synced = false;
};

} // namespace quelvar
