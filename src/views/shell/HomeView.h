#pragma once

#include "core/Repository.h"
#include "views/shell/MainViewParts.h"

#include <QList>
#include <QWidget>

class QPushButton;
class QVBoxLayout;

namespace quelvar {

class RepoCard;
class ShortcutHint;
class ThemedLabel;

// The detail pane while no session is selected: a greeting, "Open
// Repository…", up to five recent repositories as cards that each start a
// session, the two shortcuts for new sessions and repositories, and a
// warning while the agent executable is missing.
class HomeView : public QWidget {
    Q_OBJECT
public:
    static constexpr int maxRecentRepositories = 5;

    explicit HomeView(const ShellContext &context, QWidget *parent = nullptr);

    QPushButton *openRepositoryButton() const { return m_openRepository; }
    // The "Recent repositories" section; hidden without repositories.
    QWidget *recentSection() const { return m_recentSection; }
    const QList<RepoCard *> &cards() const { return m_cards; }
    const QList<ShortcutHint *> &hints() const { return m_hints; }
    QWidget *runtimeWarning() const { return m_runtimeWarning; }

    // "Open Repository…": the folder dialog, then a session in the folder.
    void openRepository();
    // A card: a session in its repository.
    void startSession(const Repository &repository);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void rebuildCards();
    void updateRuntimeWarning();

    ShellContext m_context;
    QPushButton *m_openRepository;
    QWidget *m_recentSection;
    QVBoxLayout *m_cardsLayout;
    QList<RepoCard *> m_cards;
    QList<ShortcutHint *> m_hints;
    QWidget *m_runtimeWarning;
};

} // namespace quelvar
