#pragma once

#include "core/Clock.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

class QAbstractButton;
class QCheckBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace quelvar {

class CompanionHost;
class QrCodeView;
class StatusDot;
class ThemedLabel;

// The pairing pane: the companion-access switch, the pairing link as a QR
// code with "Copy code" and "New code", the listener's status, the
// keep-awake switch, the paired devices with their capability and revoke
// controls, and a note. Everything shown is the host's and follows its
// change signals; the pane keeps only the link it shows and the copied
// state. Made afresh each time it opens.
class CompanionPairView : public QWidget {
    Q_OBJECT
public:
    static constexpr int paneWidth = 280;
    // How long "Copied" shows after a press.
    static constexpr Clock::Duration copiedDuration{1600};

    explicit CompanionPairView(CompanionHost &host, QWidget *parent = nullptr);

    // The pairing link shown and copied.
    const QString &code() const { return m_code; }
    bool isCopied() const { return m_copied; }

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    class DeviceRow;

    void buildDevicesSection(QVBoxLayout *layout);
    void rebuildCode();
    void refresh();
    void rebuildDevices();
    // The device list as tall as its rows, or as the room the pane has
    // leaves it, then scrolling.
    void fitDeviceList();
    void fitRows();
    // How tall the pane may be: its maximum height, and in a popover the
    // height of the area the popover lies in.
    int roomForPane() const;
    void copyCode();
    void setCopied(bool copied);
    // The popup window holding the pane, if it is in one.
    QWidget *popover() const;
    // Where the popover may lie: the area of the window that opened it
    // (where a compositor places pop-ups) or of its screen.
    QRect popoverArea() const;
    void keepPopoverBottom(int oldHeight);

    QPointer<CompanionHost> m_host;
    QString m_code;
    bool m_copied = false;
    bool m_followsPopover = false;

    QCheckBox *m_enable;
    QrCodeView *m_qr;
    ThemedLabel *m_limit;
    QWidget *m_statusRow;
    StatusDot *m_statusDot;
    ThemedLabel *m_statusText;
    QCheckBox *m_keepAwake;
    QPushButton *m_copy;
    QPushButton *m_newCode;
    QWidget *m_devices;
    QScrollArea *m_list;
    QWidget *m_rowsHolder;
    QVBoxLayout *m_deviceRows;
    QList<DeviceRow *> m_rows;
    QPushButton *m_revokeAll;
    ThemedLabel *m_note;
};

} // namespace quelvar
