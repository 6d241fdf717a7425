#include "views/companion/CompanionPairView.h"

#include "companion/CompanionHost.h"
#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "views/companion/QrCodeView.h"
#include "views/companion/SeenTime.h"
#include "views/components/PopupPlacement.h"
#include "views/components/StatusDot.h"
#include "views/shell/ElidedLabel.h"
#include "views/shell/ThemedLabel.h"
#include "views/components/SymbolIcon.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace quelvar {

using protocol::DeviceCapability;
using protocol::PairedDevice;

namespace {

constexpr int panePadding = 18;
constexpr int itemSpacing = 14;
constexpr int headingSpacing = 3;
constexpr int rowSpacing = 8;
constexpr int devicesSpacing = 6;
constexpr int revokeAllTopPadding = 2;
constexpr int revokeSymbolSize = 14;
constexpr int copySymbolSize = 12;
// Device rows the list shows at least before the pane grows no further.
constexpr int minimumListRows = 3;
// Kept free between a popover and the edges of the area it lies in.
constexpr int popoverEdgeRoom = 16;

const QString enabledNote = QStringLiteral(
    "End-to-end encrypted with AES-256-GCM. Same Wi-Fi connects directly; Tailscale adds private routing from "
    "anywhere.");
const QString disabledNote =
    QStringLiteral("Off by default. Enabling opens an end-to-end encrypted companion listener on this computer.");

ThemedLabel *label(const QString &text, ColorRole role, const QFont &font, QWidget *parent)
{
    return new ThemedLabel(text, role, font, parent);
}

ThemedLabel *wrapped(const QString &text, ColorRole role, const QFont &font, Qt::Alignment alignment,
                     QWidget *parent)
{
    ThemedLabel *made = label(text, role, font, parent);
    made->setWordWrap(true);
    made->setAlignment(alignment);
    return made;
}

} // namespace

CompanionPairView::CompanionPairView(CompanionHost &host, QWidget *parent) : QWidget(parent), m_host(&host)
{
    setObjectName(QStringLiteral("pair-device.detail"));
    setAccessibleName(QStringLiteral("Pair a device"));
    setFixedWidth(paneWidth);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(panePadding, panePadding, panePadding, panePadding);
    layout->setSpacing(itemSpacing);

    // Heading.
    auto *heading = new QVBoxLayout;
    heading->setSpacing(headingSpacing);
    heading->addWidget(label(QStringLiteral("Pair a device"), ColorRole::textPrimary,
                             Fonts::style(TextStyle::body, QFont::DemiBold), this),
                       0, Qt::AlignHCenter);
    heading->addWidget(wrapped(QStringLiteral("Scan from the Quelvar companion app — sessions sync live."),
                               ColorRole::textSecondary, Fonts::style(TextStyle::caption), Qt::AlignHCenter, this));
    layout->addLayout(heading);

    m_enable = new QCheckBox(QStringLiteral("Enable companion access"), this);
    m_enable->setObjectName(QStringLiteral("pair-device.enable"));
    connect(m_enable, &QCheckBox::clicked, this, [this](bool on) {
        if (m_host)
            m_host->setEnabled(on);
    });
    layout->addWidget(m_enable, 0, Qt::AlignHCenter);

    m_qr = new QrCodeView(this);
    m_qr->setObjectName(QStringLiteral("pair-device.qr"));
    layout->addWidget(m_qr, 0, Qt::AlignHCenter);

    // In the code's place while the registry is full: why there is none,
    // and the way to pair another device.
    m_limit = wrapped(QString(), ColorRole::textSecondary, Fonts::style(TextStyle::caption), Qt::AlignHCenter, this);
    m_limit->setObjectName(QStringLiteral("pair-device.limit"));
    layout->addWidget(m_limit);

    m_statusRow = new QWidget(this);
    m_statusRow->setObjectName(QStringLiteral("pair-device.status"));
    auto *status = new QHBoxLayout(m_statusRow);
    status->setContentsMargins(0, 0, 0, 0);
    status->setSpacing(rowSpacing);
    m_statusDot = new StatusDot(ColorRole::warning, false, m_statusRow);
    m_statusDot->setObjectName(QStringLiteral("pair-device.status-dot"));
    m_statusText = wrapped(QString(), ColorRole::textSecondary, Fonts::style(TextStyle::caption), Qt::AlignLeft,
                           m_statusRow);
    m_statusText->setObjectName(QStringLiteral("pair-device.status-text"));
    status->addStretch();
    status->addWidget(m_statusDot, 0, Qt::AlignVCenter);
    status->addWidget(m_statusText, 0, Qt::AlignVCenter);
    status->addStretch();
    layout->addWidget(m_statusRow);

    // Keep-awake: the switch with its two-line label.
    auto *awake = new QVBoxLayout;
    awake->setSpacing(1);
    m_keepAwake = new QCheckBox(QStringLiteral("Stay available while locked"), this);
    m_keepAwake->setObjectName(QStringLiteral("pair-device.keep-awake"));
    m_keepAwake->setFont(Fonts::style(TextStyle::caption));
    const QString awakeDetail =
        QStringLiteral("Prevents sleep so companions keep working with the screen locked or off.");
    m_keepAwake->setAccessibleDescription(awakeDetail);
    connect(m_keepAwake, &QCheckBox::clicked, this, [this](bool on) {
        if (m_host)
            m_host->setKeepAwake(on);
    });
    awake->addWidget(m_keepAwake);
    ThemedLabel *detail =
        wrapped(awakeDetail, ColorRole::textTertiary, Fonts::style(TextStyle::caption2), Qt::AlignLeft, this);
    // Under the switch's text, past its box.
    detail->setIndent(m_keepAwake->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, m_keepAwake)
                      + m_keepAwake->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, m_keepAwake));
    awake->addWidget(detail);
    layout->addLayout(awake);

    // Buttons.
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(rowSpacing);
    m_copy = new QPushButton(this);
    m_copy->setObjectName(QStringLiteral("pair-device.copy"));
    m_copy->setAutoDefault(false);
    m_copy->setIconSize(QSize(copySymbolSize, copySymbolSize));
    m_copy->setToolTip(QStringLiteral("Paste into the companion's “enter code” field (e.g. in a browser)"));
    connect(m_copy, &QPushButton::clicked, this, &CompanionPairView::copyCode);
    m_newCode = new QPushButton(QStringLiteral("New code"), this);
    m_newCode->setObjectName(QStringLiteral("pair-device.new-code"));
    m_newCode->setAutoDefault(false);
    m_newCode->setToolTip(QStringLiteral("Rotates the pairing code. Already-paired devices keep working — revoke them "
                                         "below. Revoking a device or setting it to View makes a new code too."));
    connect(m_newCode, &QPushButton::clicked, this, [this] {
        if (!m_host)
            return;
        m_host->rotatePairingSecret();
        rebuildCode();
    });
    buttons->addStretch();
    buttons->addWidget(m_copy);
    buttons->addWidget(m_newCode);
    buttons->addStretch();
    layout->addLayout(buttons);

    buildDevicesSection(layout);

    m_note = wrapped(QString(), ColorRole::textTertiary, Fonts::style(TextStyle::caption2), Qt::AlignHCenter, this);
    m_note->setObjectName(QStringLiteral("pair-device.note"));
    layout->addWidget(m_note);

    connect(&host, &CompanionHost::isEnabledChanged, this, [this] {
        if (m_host && m_host->isEnabled())
            rebuildCode();
        refresh();
    });
    // A secret adopted or renewed while the pane is open would leave a link
    // that pairs nothing.
    connect(&host, &CompanionHost::tokenChanged, this, &CompanionPairView::rebuildCode);
    for (auto signal : {&CompanionHost::isListeningChanged, &CompanionHost::clientCountChanged,
                        &CompanionHost::listenErrorChanged, &CompanionHost::keepAwakeChanged})
        connect(&host, signal, this, &CompanionPairView::refresh);
    connect(&host, &CompanionHost::devicesChanged, this, &CompanionPairView::rebuildDevices);
    connect(&host, &CompanionHost::devicesChanged, this, &CompanionPairView::refresh);

    setCopied(false);
    rebuildCode();
    rebuildDevices();
}

void CompanionPairView::buildDevicesSection(QVBoxLayout *layout)
{
    m_devices = new QWidget(this);
    m_devices->setObjectName(QStringLiteral("pair-device.devices"));
    auto *section = new QVBoxLayout(m_devices);
    section->setContentsMargins(0, 0, 0, 0);
    section->setSpacing(devicesSpacing);
    auto *divider = new QFrame(m_devices);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    section->addWidget(divider);
    section->addWidget(label(QStringLiteral("Paired devices"), ColorRole::textSecondary,
                             Fonts::style(TextStyle::caption, QFont::DemiBold), m_devices));
    // The rows scroll inside the pane when they would make it taller than
    // the room it has; the controls around them stay in view.
    m_list = new QScrollArea(m_devices);
    m_list->setObjectName(QStringLiteral("pair-device.device-list"));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setWidgetResizable(true);
    m_list->setFocusPolicy(Qt::NoFocus);
    m_rowsHolder = new QWidget;
    m_rowsHolder->setObjectName(QStringLiteral("pair-device.device-rows"));
    m_deviceRows = new QVBoxLayout(m_rowsHolder);
    m_deviceRows->setContentsMargins(0, 0, 0, 0);
    m_deviceRows->setSpacing(devicesSpacing);
    m_deviceRows->addStretch();
    m_list->setWidget(m_rowsHolder);
    m_list->viewport()->setAutoFillBackground(false);
    m_rowsHolder->setAutoFillBackground(false);
    // Fitted to the rows once there are any.
    m_list->setFixedHeight(0);
    section->addWidget(m_list);
    section->addSpacing(revokeAllTopPadding);
    m_revokeAll = new QPushButton(QStringLiteral("Revoke all devices"), m_devices);
    m_revokeAll->setObjectName(QStringLiteral("pair-device.revoke-all"));
    m_revokeAll->setAutoDefault(false);
    m_revokeAll->setFont(Fonts::style(TextStyle::caption));
    QPalette danger = m_revokeAll->palette();
    danger.setColor(QPalette::ButtonText, Theme::color(ColorRole::danger)); // a brand colour: one value
    m_revokeAll->setPalette(danger);
    connect(m_revokeAll, &QPushButton::clicked, this, [this] {
        if (m_host)
            m_host->revokeAllDevices();
    });
    section->addWidget(m_revokeAll, 0, Qt::AlignLeft);
    layout->addWidget(m_devices);
}

// One device's row; its controls are filled from the device by update().
class CompanionPairView::DeviceRow : public QWidget {
public:
    DeviceRow(CompanionPairView &pane, const QString &id, QWidget *parent) : QWidget(parent), m_id(id)
    {
        setObjectName(QStringLiteral("pair-device.device"));
        setProperty("deviceId", id);
        auto *line = new QHBoxLayout(this);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(rowSpacing);

        auto *text = new QVBoxLayout;
        text->setSpacing(1);
        m_name = new ElidedLabel(QString(), ColorRole::textPrimary, Fonts::style(TextStyle::caption), this);
        m_name->setObjectName(QStringLiteral("pair-device.device-name"));
        m_name->setElideMode(Qt::ElideRight);
        m_name->setMinimumWidth(1);
        m_name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        text->addWidget(m_name);
        m_seen = label(QString(), ColorRole::textTertiary, Fonts::style(TextStyle::caption2), this);
        m_seen->setObjectName(QStringLiteral("pair-device.device-seen"));
        text->addWidget(m_seen);
        line->addLayout(text, 1);

        // The capability as a two-segment picker.
        auto *group = new QButtonGroup(this);
        group->setExclusive(true);
        auto *segments = new QHBoxLayout;
        segments->setSpacing(0);
        const struct {
            DeviceCapability capability;
            const char *name;
        } options[] = {{DeviceCapability::full, "pair-device.capability-full"},
                       {DeviceCapability::viewOnly, "pair-device.capability-view"}};
        for (const auto &option : options) {
            auto *segment = new QToolButton(this);
            segment->setObjectName(QLatin1StringView(option.name));
            segment->setText(segmentTitle(option.capability));
            segment->setFont(Fonts::style(TextStyle::caption2));
            segment->setCheckable(true);
            segment->setFocusPolicy(Qt::StrongFocus);
            group->addButton(segment);
            segments->addWidget(segment);
            m_segments.append({option.capability, segment});
            const DeviceCapability capability = option.capability;
            QPointer<CompanionHost> host = pane.m_host;
            connect(segment, &QToolButton::clicked, this, [host, id, capability] {
                if (host)
                    host->setCapability(id, capability);
            });
        }
        line->addLayout(segments);

        m_revoke = new SymbolButton(QStringLiteral("xmark.circle.fill"), revokeSymbolSize, ColorRole::textTertiary,
                                    QStringLiteral("Revoke this device"), this);
        m_revoke->setObjectName(QStringLiteral("pair-device.revoke"));
        QPointer<CompanionHost> host = pane.m_host;
        connect(m_revoke, &QToolButton::clicked, this, [host, id] {
            if (host)
                host->revokeDevice(id);
        });
        line->addWidget(m_revoke);
    }

    const QString &id() const { return m_id; }

    // A row whose device is as it was shown stays as it is, its "seen"
    // time included.
    void fill(const PairedDevice &device)
    {
        if (m_shown == device)
            return;
        m_shown = device;
        m_name->setFullText(device.name);
        const QDateTime seen = QDateTime::fromMSecsSinceEpoch(qint64(device.lastSeen.seconds * 1000.0), Qt::UTC);
        const QString seenText = QStringLiteral("seen ") + seenTime(seen, Clock::current()->now());
        if (m_seen->text() != seenText)
            m_seen->setText(seenText);
        for (const auto &[capability, segment] : std::as_const(m_segments)) {
            const QString accessible = QStringLiteral("%1 access for %2").arg(segmentTitle(capability), device.name);
            if (segment->accessibleName() != accessible)
                segment->setAccessibleName(accessible);
            if (segment->isChecked() != (device.capability == capability))
                segment->setChecked(device.capability == capability);
        }
        const QString revokeName = QStringLiteral("Revoke %1").arg(device.name);
        if (m_revoke->accessibleName() != revokeName)
            m_revoke->setAccessibleName(revokeName);
    }

private:
    static QString segmentTitle(DeviceCapability capability)
    {
        return capability == DeviceCapability::full ? QStringLiteral("Full") : QStringLiteral("View");
    }

    const QString m_id;
    std::optional<PairedDevice> m_shown;
    ElidedLabel *m_name;
    ThemedLabel *m_seen;
    QList<std::pair<DeviceCapability, QToolButton *>> m_segments;
    QToolButton *m_revoke;
};

void CompanionPairView::rebuildCode()
{
    if (!m_host)
        return;
    m_code = m_host->pairCode();
    refresh();
}

void CompanionPairView::rebuildDevices()
{
    if (!m_host)
        return;
    // Rows are kept by device: a device's row is made once, changed in
    // place, moved when the registry's order changes and removed with the
    // device, so keyboard focus stays where it was.
    const QList<PairedDevice> &devices = m_host->devices();
    for (qsizetype i = 0; i < devices.size(); ++i) {
        const PairedDevice &device = devices.at(i);
        qsizetype found = i;
        while (found < m_rows.size() && m_rows.at(found)->id() != device.id)
            ++found;
        DeviceRow *row = nullptr;
        if (found < m_rows.size()) {
            row = m_rows.at(found);
            if (found != i) {
                m_rows.move(found, i);
                m_deviceRows->removeWidget(row);
                m_deviceRows->insertWidget(int(i), row);
            }
        } else {
            row = new DeviceRow(*this, device.id, m_rowsHolder);
            m_rows.insert(i, row);
            m_deviceRows->insertWidget(int(i), row);
            row->show();
        }
        row->fill(device);
    }
    // The row whose button asked for this may still be on the stack.
    while (m_rows.size() > devices.size()) {
        DeviceRow *gone = m_rows.takeLast();
        m_deviceRows->removeWidget(gone);
        gone->hide();
        gone->deleteLater();
    }
    refresh();
}

void CompanionPairView::refresh()
{
    if (!m_host)
        return;
    const CompanionHost &host = *m_host;
    const bool enabled = host.isEnabled();
    {
        const QSignalBlocker blocker(m_enable);
        m_enable->setChecked(enabled);
    }
    // A listener that could not open its port takes no device, and a full
    // registry pairs none: the link is neither shown nor offered for
    // copying until it would pair one.
    const bool failed = host.listenError().has_value();
    const qsizetype devices = host.devices().size();
    const bool full = devices >= CompanionHost::maxPairedDevices;
    const bool offersCode = enabled && !failed && !full;
    m_qr->setText(offersCode ? m_code : QString());
    m_qr->setVisible(offersCode && !m_qr->currentImage().isNull());
    m_limit->setText(QStringLiteral("%1 devices are paired, the most this computer keeps, so there is no code to "
                                    "scan. Revoke a device below to pair another.")
                         .arg(devices));
    m_limit->setVisible(enabled && full);

    m_statusRow->setVisible(enabled);
    // Green says a device can connect and pair; a full registry with no
    // device connected offers nothing to pair with: the dot is grey.
    const bool idleAndFull = host.isListening() && full && host.clientCount() == 0;
    m_statusDot->setColor(failed               ? ColorRole::danger
                          : idleAndFull        ? ColorRole::textTertiary
                          : host.isListening() ? ColorRole::success
                                               : ColorRole::warning);
    QString status;
    if (host.listenError())
        status = QStringLiteral("Could not open port %1: %2").arg(host.listenPort()).arg(*host.listenError());
    else if (!host.isListening())
        status = QStringLiteral("Starting up…");
    else if (host.clientCount() == 0)
        status = full ? QStringLiteral("No device connected") : QStringLiteral("Waiting for a device");
    else
        status = QStringLiteral("%1 device%2 connected")
                     .arg(host.clientCount())
                     .arg(host.clientCount() == 1 ? QString() : QStringLiteral("s"));
    m_statusText->setText(status);
    // A wrapping label asks for about twenty characters' width whatever its
    // text: a status that fits on one line asks for that line, a longer one
    // wraps in the room the row has beside the dot.
    const int room = paneWidth - 2 * panePadding - m_statusDot->sizeHint().width() - rowSpacing;
    m_statusText->setMinimumWidth(std::min(m_statusText->fontMetrics().horizontalAdvance(status) + 1, room));

    {
        const QSignalBlocker blocker(m_keepAwake);
        m_keepAwake->setChecked(host.keepAwake());
    }
    m_keepAwake->setEnabled(enabled);
    m_copy->setEnabled(enabled && !failed);
    m_newCode->setEnabled(enabled);
    m_copy->setVisible(!full);
    m_newCode->setVisible(!full);

    m_devices->setVisible(devices > 0);
    m_revokeAll->setVisible(devices >= 2);
    m_note->setText(enabled ? enabledNote : disabledNote);
    fitDeviceList();
}

int CompanionPairView::roomForPane() const
{
    // As tall as the pane may be, and in a popover no taller than the area
    // the popover lies in.
    int room = maximumHeight();
    if (QWidget *holder = popover()) {
        const int frame = holder->height() - height();
        room = std::min(room, popoverArea().height() - std::max(frame, 0) - 2 * popoverEdgeRoom);
    }
    return room;
}

void CompanionPairView::fitDeviceList()
{
    fitRows();
    // Wrapped text reports a least height below the one it takes at the
    // pane's width: held to that, the pane squeezed the rows' section and
    // the controls below the rows came to lie over them.
    setMinimumHeight(std::min(layout()->totalHeightForWidth(paneWidth), roomForPane()));
}

void CompanionPairView::fitRows()
{
    if (m_rows.isEmpty() || m_devices->isHidden())
        return;
    // The rows' full height; beyond the room the pane has, they scroll.
    const int content = m_rowsHolder->sizeHint().height();
    const int listNow = m_list->maximumHeight();
    const int paneNow = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(paneWidth) : sizeHint().height();
    const int besideList = paneNow - listNow;
    const int rowStep = m_rows.first()->sizeHint().height() + devicesSpacing;
    const int least = std::min(content, minimumListRows * rowStep);
    const int height = std::clamp(roomForPane() - besideList, least, content);
    if (height == listNow)
        return;
    m_list->setFixedHeight(height);
    m_list->setVerticalScrollBarPolicy(height < content ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    m_devices->updateGeometry();
}

QWidget *CompanionPairView::popover() const
{
    QWidget *holder = window();
    return holder != this && holder->windowType() == Qt::Popup ? holder : nullptr;
}

void CompanionPairView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    fitDeviceList();
    // The popover opens above its button: when the pane grows or shrinks,
    // its bottom edge stays where it was.
    if (QWidget *holder = popover(); holder && !m_followsPopover) {
        m_followsPopover = true;
        holder->installEventFilter(this);
    }
}

bool CompanionPairView::eventFilter(QObject *watched, QEvent *event)
{
    // The popover follows the pane's height. A change deep in the pane (a
    // row gone, a status line rewrapped) reaches the popover's layout only
    // through the layout requests of each widget between, one posted event
    // after another; the popover's own request comes last, when every layout
    // below has taken the change in. A window's layout only ever grows it, so
    // the popover is fitted here.
    if (event->type() == QEvent::LayoutRequest && watched == popover())
        popover()->adjustSize();
    if (event->type() == QEvent::Resize && watched == popover()) {
        const auto *resize = static_cast<QResizeEvent *>(event);
        if (resize->oldSize().isValid() && resize->oldSize().height() != resize->size().height())
            keepPopoverBottom(resize->oldSize().height());
    }
    return QWidget::eventFilter(watched, event);
}

void CompanionPairView::keepPopoverBottom(int oldHeight)
{
    // The popover opens above its button: after a change of its height its
    // bottom edge is where it was, and it stays where it may lie. A resize
    // keeps the top edge, so the popover is placed anew.
    QWidget *holder = popover();
    const QRect now = holder->geometry();
    const QRect wanted(QPoint(now.left(), now.top() + oldHeight - now.height()), now.size());
    PopupPlacement::setGeometry(holder, PopupPlacement::keptInside(wanted, popoverArea()));
}

QRect CompanionPairView::popoverArea() const
{
    // Asked of the popover itself, a compositor's area would be the
    // popover's own size.
    QWidget *holder = popover();
    return PopupPlacement::usableArea(holder->parentWidget() ? holder->parentWidget() : holder);
}

void CompanionPairView::copyCode()
{
    QGuiApplication::clipboard()->setText(m_code);
    setCopied(true);
    // Each press has its own reset; an earlier one is not put off.
    Clock::current()->schedule(copiedDuration, this, [this] { setCopied(false); });
}

void CompanionPairView::setCopied(bool copied)
{
    m_copied = copied;
    m_copy->setText(copied ? QStringLiteral("Copied") : QStringLiteral("Copy code"));
    const QString symbol = copied ? QStringLiteral("checkmark") : QStringLiteral("doc.on.doc");
    m_copy->setIcon(Symbols::tintedIcon(symbol, copySymbolSize, ColorRole::textPrimary));
    m_copy->setProperty("symbol", symbol);
}

} // namespace quelvar
