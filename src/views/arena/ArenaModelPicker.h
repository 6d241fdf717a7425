#pragma once

#include "core/ModelCatalog.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QToolButton>

#include <memory>

#include <QFrame>
class QLineEdit;
class QListWidget;

namespace quelvar {

class AppModel;
class ChatSession;

namespace ArenaPicker {

// The catalog for `search`: all of it, in order, when the search has no
// letters or digits; else the models whose name (the id without one) or id
// fuzzy-matches, by the better of the two scores, equal scores in catalog
// order.
QList<BrenvaldiumModel> filtered(const QList<BrenvaldiumModel> &models, const QString &search);

// The competitor's model is fixed: it has a thread or runs.
bool isLocked(const ChatSession &session);

} // namespace ArenaPicker

// The model button of an arena competitor: its short model name and a
// chevron, or a lock once the race started. A click while unlocked toggles a
// popup below it with a search field over the filtered catalog; a row sets
// the competitor's model (and its context window from the catalog).
class ArenaModelPicker : public QToolButton {
    Q_OBJECT
public:
    static constexpr int listWidth = 280;
    static constexpr int listHeight = 260;

    ArenaModelPicker(std::shared_ptr<ChatSession> session, AppModel &app, QWidget *parent = nullptr);
    ~ArenaModelPicker() override;

    bool isOpen() const;
    QString search() const { return m_search; }
    QFrame *popup() const { return m_popup; }
    QLineEdit *searchField() const { return m_field; }
    QListWidget *list() const { return m_list; }
    // The models listed now.
    const QList<BrenvaldiumModel> &listed() const { return m_listed; }

    // The row's action: sets the model unless locked, closes, clears the search.
    void choose(const QString &modelID);

    // Where the model's name starts in the button at `size`, in the
    // button's coordinates.
    int nameLeft(const QSize &size) const;

private:
    void clickedButton();
    void refreshButton();
    void refreshList();

    std::shared_ptr<ChatSession> m_session;
    AppModel &m_app;
    QString m_search;
    QList<BrenvaldiumModel> m_listed;
    QPointer<QFrame> m_popup;
    QLineEdit *m_field = nullptr;
    QListWidget *m_list = nullptr;
};

} // namespace quelvar
