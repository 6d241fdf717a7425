/*
 * Shows a session's pending questions as cards with one button per option. The session holds the
 * state: its change signal makes the strip rebuild all its cards, and a click only sends the
 * chosen ids back through respond(). The strip hides itself when no question is pending.
 */
#include "views/sheets/SideQuestionStrip.h"

#include "state/ChatSession.h"
#include "theme/Fonts.h"
#include "theme/Metrics.h"
#include "theme/Symbols.h"
#include "views/transcript/RoleLabel.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace quelvar {

namespace {

constexpr int stripPadding = 12;
constexpr int stripSpacing = 8;
constexpr int optionSpacing = 6;

} // namespace

SideQuestionStrip::SideQuestionStrip(ChatSession *session, QWidget *parent) : QWidget(parent), m_session(session)
{
    setObjectName(QStringLiteral("side.question-strip"));
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(stripPadding, stripPadding, stripPadding, stripPadding);
    m_column->setSpacing(stripSpacing);
    connect(session, &ChatSession::pendingQuestionsChanged, this, &SideQuestionStrip::rebuild);
    // Picks up questions that were already pending before the signal was connected.
    rebuild();
}

void SideQuestionStrip::rebuild()
{
    // takeAt() hands over the layout item but not its widget, so each is freed separately. The
    // widget goes through deleteLater() because a rebuild may be reached from a click on one of
    // its own buttons, which must outlive its signal. Buttons and prompt go with their card, their
    // parent.
    while (QLayoutItem *item = m_column->takeAt(0)) {
        if (QWidget *w = item->widget())
            w->deleteLater();
        delete item;
    }
    // Without a session the list is empty, so the strip ends up cleared and hidden.
    const QList<AgentQuestion> questions = m_session ? m_session->pendingQuestions() : QList<AgentQuestion>();
    for (const AgentQuestion &question : questions) {
        auto *card = new QWidget(this);
        auto *box = new QVBoxLayout(card);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(optionSpacing);
        auto *prompt = new RoleLabel(question.prompt, Fonts::style(TextStyle::body, QFont::Medium),
                                     ColorRole::textPrimary, card);
        prompt->setWordWrap(true);
        prompt->setObjectName(QStringLiteral("question.prompt"));
        box->addWidget(prompt);
        auto *options = new QHBoxLayout;
        options->setSpacing(optionSpacing);
        for (const AgentQuestion::Option &option : question.options) {
            auto *button = new QPushButton(option.label, card);
            button->setObjectName(QStringLiteral("question.option"));
            button->setAutoDefault(false);
            if (option.description)
                button->setToolTip(option.description->toHtmlEscaped());
            // The ids are copied for the lambda, since the question list is local and gone by the
            // time of a click.
            const QString questionID = question.id;
            const QString optionID = option.id;
            connect(button, &QPushButton::clicked, this, [this, questionID, optionID] {
                if (m_session)
                    m_session->respond(questionID, optionID);
            });
            options->addWidget(button);
        }
        // Takes up the spare width, so the buttons stay together at the leading edge.
        options->addStretch(1);
        box->addLayout(options);
        m_column->addWidget(card);
    }
    setVisible(!questions.isEmpty());
}

void SideQuestionStrip::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), Theme::color(ColorRole::accent, 0.08));
    p.fillRect(QRect(0, 0, width(), int(Metrics::hairline)), Theme::color(ColorRole::border));
}

} // namespace quelvar
