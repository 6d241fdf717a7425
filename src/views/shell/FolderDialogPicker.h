#pragma once

#include "state/AppModelPorts.h"

#include <QPointer>
#include <QWidget>

namespace quelvar {

// The application model's folder picker: a modal folder dialog over the
// given window (or on its own when there is none).
class FolderDialogPicker final : public FolderPicker {
public:
    void setParentWindow(QWidget *window) { m_window = window; }
    std::optional<QString> chooseFolder(const QString &prompt, const QString &message) override;

private:
    QPointer<QWidget> m_window;
};

} // namespace quelvar
