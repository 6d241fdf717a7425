#pragma once

#include "theme/Theme.h"
#include "views/sheets/DiffView.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace quelvar {


class RoleLabel;

// The diff frame of the diff sheets and the arena pane, 720 × 600: a header
// with the title and "Done", a divider, then the first that holds: a spinner
// while loading; an error ("Couldn't load the diff" over Git's words) when
// one is given; the coloured diff when its trimmed text is not empty; else
// "No changes". The diff is a DiffView in the monospaced caption font.
class DiffContainer : public QWidget {
    Q_OBJECT
public:
    enum class Body { spinner, diff, error, empty };

    static constexpr int width = 720;
    static constexpr int height = 600;

    DiffContainer(const QString &title, bool loading, const QString &diff,
                  std::function<void()> onClose, QWidget *parent = nullptr);

    // Shows a new state; `error` wins over the diff when not loading.
    void setState(bool loading, const QString &diff, const std::optional<QString> &error = std::nullopt);

    Body body() const { return m_body; }
    QString title() const;
    DiffView *diffView() const { return m_diff; }
    QPushButton *doneButton() const { return m_done; }
    // The texts of the empty and error states, as shown.
    QString emptyTitle() const;
    QString emptyDescription() const;
    QString errorText() const;

private:
    QWidget *buildState(const QString &symbol, ColorRole symbolRole, const QString &title, RoleLabel *&titleLabel,
                        RoleLabel *&description);

    std::function<void()> m_onClose;
    Body m_body = Body::spinner;
    RoleLabel *m_title = nullptr;
    QPushButton *m_done = nullptr;
    QStackedWidget *m_stack = nullptr;
    QWidget *m_spinnerPage = nullptr;
    DiffView *m_diff = nullptr;
    QWidget *m_emptyPage = nullptr;
    RoleLabel *m_emptyTitle = nullptr;
    RoleLabel *m_emptyDescription = nullptr;
    QWidget *m_errorPage = nullptr;
    RoleLabel *m_errorTitle = nullptr;
    RoleLabel *m_errorText = nullptr;
    QString m_shownDiff;
    bool m_hasShownDiff = false;
};

} // namespace quelvar
