#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>

#include <optional>

namespace quelvar {

// The desktop's light or dark preference, from the XDG desktop portal's
// settings (`org.freedesktop.appearance` `color-scheme`): 1 is dark, 0 (no
// preference) and 2 are light. The value is read once, asynchronously, and
// then followed through the portal's SettingChanged signal. Without a portal
// the preference stays unknown.
class DesktopAppearance : public QObject {
    Q_OBJECT
public:
    static constexpr const char *serviceName = "org.freedesktop.portal.Desktop";
    static constexpr const char *objectPath = "/org/freedesktop/portal/desktop";
    static constexpr const char *interfaceName = "org.freedesktop.portal.Settings";
    static constexpr const char *appearanceNamespace = "org.freedesktop.appearance";
    static constexpr const char *colorSchemeKey = "color-scheme";

    explicit DesktopAppearance(QDBusConnection bus = QDBusConnection::sessionBus(), QObject *parent = nullptr);

    // Whether the desktop prefers dark; none until the portal has answered,
    // and for good when there is no portal.
    std::optional<bool> prefersDark() const { return m_prefersDark; }
    // Whether the first read has finished (answered or failed).
    bool settled() const { return m_settled; }

    // The preference a `color-scheme` value stands for; none for a value
    // that is not a number.
    static std::optional<bool> darkFromValue(const QVariant &value);

signals:
    // The preference changed (also when it first becomes known).
    void changed();
    // The first read finished.
    void settledChanged();

private slots:
    void onSettingChanged(const QString &nameSpace, const QString &key, const QDBusVariant &value);

private:
    void read(bool legacy);
    void apply(std::optional<bool> dark);
    void settle();

    QDBusConnection m_bus;
    std::optional<bool> m_prefersDark;
    bool m_settled = false;
};

} // namespace quelvar
