#pragma once

#include "views/components/DropShadow.h"

#include <QWidget>

#include <vector>

namespace quelvar::test {

// Collects the drop shadows painted while it lives.
class ShadowWatch {
public:
    ShadowWatch()
    {
        DropShadow::setPaintWatcher([this](const DropShadow::Painted &shadow) { m_painted.push_back(shadow); });
    }
    ~ShadowWatch() { DropShadow::setPaintWatcher({}); }
    ShadowWatch(const ShadowWatch &) = delete;
    ShadowWatch &operator=(const ShadowWatch &) = delete;

    // The shadows a fresh paint of `widget` (and its children) draws on
    // `device`, `widget` itself unless given.
    std::vector<DropShadow::Painted> paintedBy(QWidget *widget, const QPaintDevice *device = nullptr)
    {
        m_painted.clear();
        widget->grab();
        std::vector<DropShadow::Painted> on;
        for (const DropShadow::Painted &shadow : m_painted)
            if (shadow.device == (device ? device : widget))
                on.push_back(shadow);
        return on;
    }

private:
    std::vector<DropShadow::Painted> m_painted;
};

} // namespace quelvar::test
