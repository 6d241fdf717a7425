/*
 * Keeps a toolbar button in step with the number of running activities. The changed signal of
 * BackgroundActivity leads to refresh(), which switches between the idle symbol and the spinner
 * with its count, and m_shown remembers what is on display. The spinner and the label are child
 * widgets in a layout, so sizeHint() has to bring their size in.
 */
#include "views/activity/BackgroundActivityButton.h"

#include "state/BackgroundActivity.h"
#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "views/transcript/Spinner.h"

#include <QHBoxLayout>
#include <QLabel>

namespace quelvar {

namespace {
constexpr int symbolSize = 16;
constexpr int spinnerSize = 12;
constexpr int labelSpacing = 5;
constexpr int labelPaddingH = 6;
} // namespace

BackgroundActivityButton::BackgroundActivityButton(AppModel &app, std::function<void()> onPresent,
                                                   QWidget *parent)
    : QToolButton(parent),
      m_activity(new BackgroundActivity(app, this)),
      m_onPresent(std::move(onPresent)),
      m_spinner(new Spinner(spinnerSize, this)),
      m_count(new QLabel(this))
{
    setObjectName(QStringLiteral("toolbar.background-activity"));
    setAutoRaise(true);
    setFocusPolicy(Qt::TabFocus);
    setIconSize(QSize(symbolSize, symbolSize));
    m_spinner->setObjectName(QStringLiteral("background-activity.spinner"));
    m_count->setObjectName(QStringLiteral("background-activity.count"));
    m_count->setFont(Fonts::monospacedDigits(Fonts::style(TextStyle::callout, QFont::DemiBold)));
    m_count->setTextFormat(Qt::PlainText);
    // The children lie over the button; without this they would take the mouse presses meant for
    // it.
    for (QWidget *child : {static_cast<QWidget *>(m_spinner), static_cast<QWidget *>(m_count)})
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(labelPaddingH, 0, labelPaddingH, 0);
    row->setSpacing(labelSpacing);
    row->addWidget(m_spinner, 0, Qt::AlignVCenter);
    row->addWidget(m_count, 0, Qt::AlignVCenter);
    connect(this, &QToolButton::clicked, this, [this] {
        if (m_onPresent)
            m_onPresent();
    });
    connect(m_activity, &BackgroundActivity::changed, this, &BackgroundActivityButton::refresh);
    refresh();
}

QSize BackgroundActivityButton::sizeHint() const
{
    QSize hint = QToolButton::sizeHint();
    // QToolButton measures its icon and text, not the layout, so the larger size is taken per
    // dimension: 24x24 and 40x16 give 40x24.
    if (m_shown > 0)
        hint = hint.expandedTo(layout()->sizeHint());
    return hint;
}

void BackgroundActivityButton::refresh()
{
    const int count = m_activity->count();
    const QString summary = BackgroundActivity::summary(count);
    setToolTip(summary);
    setAccessibleName(summary);
    const int shown = count < 1 ? 0 : count;
    // m_shown starts at -1, so the first call gets past this test even with a count of 0. Later
    // calls with an unchanged count leave the spinner and the layout alone.
    if (shown == m_shown)
        return;
    m_shown = shown;
    if (shown == 0) {
        setIcon(Symbols::tintedIcon(QStringLiteral("circle.dotted"), symbolSize, ColorRole::textSecondary));
        m_spinner->hide();
        m_count->hide();
        m_count->clear();
    } else {
        setIcon(QIcon());
        m_count->setText(QString::number(shown));
        m_spinner->show();
        m_count->show();
    }
    updateGeometry();
}

} // namespace quelvar
