#pragma once

#include <QObject>
#include <QPointer>

#include <functional>

namespace quelvar {

// Catches Escape for a view that must see it before whichever widget has
// the keyboard focus, in any window of the application: while installed, an
// Escape key press (and that key's shortcut override, so no shortcut takes
// it) is swallowed and calls `onEscape` while `target` lives. Every other
// event passes on unchanged. Installed on construction; `remove()` (or the
// destructor) takes it off at once.
class EscapeCatcher : public QObject {
public:
    EscapeCatcher(QObject *target, std::function<void()> onEscape, QObject *parent = nullptr);
    ~EscapeCatcher() override;

    void remove();
    bool isInstalled() const { return m_installed; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QObject> m_target;
    std::function<void()> m_onEscape;
    bool m_installed = false;
};

} // namespace quelvar
