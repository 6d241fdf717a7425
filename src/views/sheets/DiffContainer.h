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

class ThemedLabel;
class WorkspaceNoticeView;
struct WorkspaceNotice;

// The diff frame of the diff sheets and the arena pane, 720 × 600: a header
// with the title and "Done", a divider, then the first that holds: a spinner
// while loading; an error ("Couldn't load the diff" over Git's words) when
// one is given; the coloured diff when its trimmed text is not empty; else
// "No changes". The diff is a DiffView in the monospaced caption font. A
// notice (showNotice) says why there is no folder to diff.
class DiffContainer : public QWidget {
    Q_OBJECT
public:
    enum class Body { spinner, diff, error, empty, notice };

    static constexpr int width = 720;
    static constexpr int height = 600;

    DiffContainer(const QString &title, bool loading, const QString &diff,
                  std::function<void()> onClose, QWidget *parent = nullptr);

    // Shows a new state; `error` wins over the diff when not loading.
    void setState(bool loading, const QString &diff, const std::optional<QString> &error = std::nullopt);
    // Says why there is no folder to diff, in place of any diff.
    void showNotice(const WorkspaceNotice &notice);

    Body body() const { return m_body; }
    QString title() const;
    DiffView *diffView() const { return m_diff; }
    QPushButton *doneButton() const { return m_done; }
    // The texts of the empty and error states, as shown.
    QString emptyTitle() const;
    QString emptyDescription() const;
    QString errorText() const;
    // The notice's title and detail on two lines; empty unless it shows.
    QString noticeText() const;
    WorkspaceNoticeView *noticeView() const { return m_notice; }

private:
    QWidget *buildState(const QString &symbol, ColorRole symbolRole, const QString &title, ThemedLabel *&titleLabel,
                        ThemedLabel *&description);

    std::function<void()> m_onClose;
    Body m_body = Body::spinner;
    ThemedLabel *m_title = nullptr;
    QPushButton *m_done = nullptr;
    QStackedWidget *m_stack = nullptr;
    QWidget *m_spinnerPage = nullptr;
    DiffView *m_diff = nullptr;
    QWidget *m_emptyPage = nullptr;
    ThemedLabel *m_emptyTitle = nullptr;
    ThemedLabel *m_emptyDescription = nullptr;
    QWidget *m_errorPage = nullptr;
    ThemedLabel *m_errorTitle = nullptr;
    ThemedLabel *m_errorText = nullptr;
    WorkspaceNoticeView *m_notice = nullptr;
    QString m_shownDiff;
    bool m_hasShownDiff = false;
};

} // namespace quelvar
