// The tour's own fixture: the ready-made sessions every screen can use, one
// row each, so a broken fixture shows before the screens that rely on it.
#include "Tour.h"

#include "state/ChatSession.h"
#include "theme/Fonts.h"
#include "views/components/Pill.h"
#include "views/components/StatusDot.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

using namespace quelvar;
using namespace quelvar::tour;

namespace {

struct StateLook {
    QString label;
    ColorRole role;
};

// Picks the label and colour for a row. Failure is a status and not an inbox state, so it is
// tested first and wins over whatever the inbox state says: a failed session reads "Failed" in the
// danger colour.
StateLook lookOf(const ChatSession &s)
{
    if (s.status() == SessionStatus::failed)
        return {QStringLiteral("Failed"), ColorRole::danger};
    switch (s.inboxState()) {
    case SessionInboxState::working:
        return {QStringLiteral("Working"), ColorRole::accent};
    case SessionInboxState::needsYou:
        return {QStringLiteral("Needs you"), ColorRole::warning};
    case SessionInboxState::readyToReview:
        return {QStringLiteral("Ready to review"), ColorRole::success};
    case SessionInboxState::inbox:
        return {QStringLiteral("Inbox"), ColorRole::textSecondary};
    case SessionInboxState::done:
        return {QStringLiteral("Done"), ColorRole::textSecondary};
    case SessionInboxState::archived:
        return {QStringLiteral("Archived"), ColorRole::textTertiary};
    }
    // Reached only for a value none of the cases names. The switch has no default, so a compiler
    // can warn when a new state is added without a look.
    return {QString(), ColorRole::textSecondary};
}

QWidget *sessions(TourContext &c)
{
    auto *list = new QWidget;
    auto *v = new QVBoxLayout(list);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(12);
    for (const auto kind : {TourContext::SessionKind::replied, TourContext::SessionKind::working,
                            TourContext::SessionKind::needsApproval, TourContext::SessionKind::failed}) {
        const std::shared_ptr<ChatSession> s = c.session(kind);
        // One missing session gives up the whole screen, so a returned sheet has all four rows.
        if (!s)
            return nullptr;
        const StateLook look = lookOf(*s);
        auto *row = new QWidget;
        auto *h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        // The second argument is true only while the session is running, independently of the
        // colour chosen above.
        h->addWidget(new StatusDot(look.role, s->status() == SessionStatus::running));
        auto *title = new QLabel(s->title());
        // A title is free text; as plain text, angle brackets in it are shown and not read as
        // markup.
        title->setTextFormat(Qt::PlainText);
        title->setFont(Fonts::style(TextStyle::body, QFont::Medium));
        h->addWidget(title);
        h->addWidget(new Pill(look.label, QString(), look.role));
        auto *entries = new QLabel(QStringLiteral("%1 entries").arg(s->entries().size()));
        entries->setFont(Fonts::style(TextStyle::caption));
        h->addWidget(entries);
        // The stretch takes the spare width and keeps the row's parts together on the left.
        h->addStretch(1);
        v->addWidget(row);
    }
    return page(list);
}

} // namespace

QUELVAR_TOUR_SCREEN("fixture", "sessions", 640, 220, sessions);
