#pragma once

#include "views/shell/MainViewParts.h"

#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <optional>

namespace quelvar {

class HomeView;

// The detail column: the page of the selected session, made afresh for each
// selection, or the home view while no listed session is selected.
class ChatDetailView : public QWidget {
    Q_OBJECT
public:
    using PageFactory = decltype(MainViewParts::makeSessionPage);

    ChatDetailView(const ShellContext &context, PageFactory makePage, QWidget *parent = nullptr);

    // What the column shows now: the session page or the home view.
    QWidget *content() const { return m_content; }
    // The home view while it shows, else null.
    HomeView *homeView() const;
    // The session whose page shows; none for the home view.
    const std::optional<QUuid> &shownSessionID() const { return m_shownSessionID; }

private:
    void update();

    ShellContext m_context;
    PageFactory m_makePage;
    QPointer<QWidget> m_content;
    std::optional<QUuid> m_shownSessionID;
};

} // namespace quelvar
