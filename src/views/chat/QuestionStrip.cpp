/*
 * Builds a row of widgets for each pending question and turns a click on an option into an answer
 * on the session. Rows are not updated in place: the constructor and each pendingQuestionsChanged
 * signal run the same rebuild, which discards the old rows and reads the session's list afresh.
 * The strip keeps no copy of the questions, only a plain pointer to the session, which must stay
 * alive as long as the buttons can be clicked.
 */
#include "views/chat/QuestionStrip.h"

#include "state/ChatSession.h"
#include "theme/Fonts.h"
#include "theme/Metrics.h"
#include "theme/Theme.h"
#include "views/chat/ChatView.h"
#include "views/chat/StripParts.h"
#include "views/components/SymbolIcon.h"
#include "views/components/RichText.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace quelvar {

namespace {

constexpr int paddingV = 8;
constexpr int rowSpacing = 8;
constexpr int itemSpacing = 8;
constexpr int optionSpacing = 6;
constexpr int symbolSize = 14;

} // namespace

QuestionStrip::QuestionStrip(ChatSession *session, QWidget *parent) : QWidget(parent), m_session(session)
{
    setObjectName(QStringLiteral("question-strip"));
    m_rows = new QVBoxLayout(this);
    m_rows->setContentsMargins(ChatView::stripInset, paddingV, ChatView::stripInset, paddingV);
    m_rows->setSpacing(rowSpacing);
    connect(m_session, &ChatSession::pendingQuestionsChanged, this, &QuestionStrip::rebuild);
    rebuild();
}

void QuestionStrip::rebuild()
{
    // A row's own button may be what asked for this.
    while (QLayoutItem *item = m_rows->takeAt(0)) {
        if (QWidget *row = item->widget()) {
            // deleteLater leaves the row alive until control is back in the event loop, so a
            // button whose click led here can finish its signal. Until then the row is still a
            // child of the strip, and hiding it keeps it from showing over the new rows.
            row->hide();
            row->deleteLater();
        }
        // takeAt gives up the layout item but leaves the widget alone, so the two are freed
        // separately.
        delete item;
    }
    const QList<AgentQuestion> &questions = m_session->pendingQuestions();
    setVisible(!questions.isEmpty());
    int index = 0;
    for (const AgentQuestion &question : questions) {
        auto *row = new QWidget(this);
        // Numbered by position from question.0, starting again at each rebuild; the name does not
        // follow the question's id.
        row->setObjectName(QStringLiteral("question.%1").arg(index++));
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(itemSpacing);
        line->addWidget(new SymbolIcon(QStringLiteral("questionmark.bubble"), symbolSize, ColorRole::accent, row),
                        0, Qt::AlignTop);
        auto *column = new QVBoxLayout;
        column->setSpacing(optionSpacing);
        auto *text = new ClampedText(question.prompt, Fonts::style(TextStyle::callout), ColorRole::textPrimary,
                                     maxQuestionLines, row);
        text->setObjectName(QStringLiteral("question.text"));
        column->addWidget(text);
        auto *options = new QHBoxLayout;
        options->setSpacing(optionSpacing);
        for (const AgentQuestion::Option &option : question.options) {
            auto *button = new QPushButton(option.label, row);
            button->setObjectName(QStringLiteral("question.option"));
            button->setFont(Fonts::style(TextStyle::callout));
            button->setAutoDefault(false);
            button->setAccessibleName(option.label);
            if (option.description)
                button->setToolTip(RichText::toolTipText(*option.description));
            // The ids are copied because `question` and `option` refer into the session's list,
            // which may have changed by the time of the click.
            connect(button, &QPushButton::clicked, this,
                    [session = m_session, questionID = question.id, optionID = option.id] {
                        session->respond(questionID, optionID);
                    });
            options->addWidget(button);
        }
        // Takes up the spare width, so the buttons stay together at the left.
        options->addStretch(1);
        column->addLayout(options);
        line->addLayout(column, 1);
        m_rows->addWidget(row);
    }
}

void QuestionStrip::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), Theme::color(ColorRole::surface));
    p.fillRect(QRectF(0, 0, width(), Metrics::hairline), Theme::color(ColorRole::border));
    p.fillRect(QRectF(0, height() - Metrics::hairline, width(), Metrics::hairline), Theme::color(ColorRole::border));
}

} // namespace quelvar
