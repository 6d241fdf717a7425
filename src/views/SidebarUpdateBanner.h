#pragma once

#include <QAbstractButton>
#include <QPointer>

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

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void sync();

    QPointer<AppUpdater> m_updater;
};

} // namespace quelvar
