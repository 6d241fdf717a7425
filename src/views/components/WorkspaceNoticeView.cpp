/*
 * Lays out one notice as a centred column and swaps its content in place. The constructor builds
 * the widgets once, with empty texts; setNotice then keeps a copy of the notice and pushes its
 * fields into them, so the stored notice and the labels change together.
 */
#include "views/components/WorkspaceNoticeView.h"

#include "theme/Fonts.h"
#include "views/components/SymbolIcon.h"
#include "views/shell/Controls.h"
#include "views/shell/ThemedLabel.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace quelvar {

namespace {

constexpr int padding = 16;
constexpr int spacing = 8;
constexpr int indicatorSide = 20;
// Weighed against a stretch of 1 on either side: 400 pixels inside the margins give the column
// about 399. With 840 it stops at its maximum of 440 and each side gets 200.
constexpr int columnStretch = 1000;

} // namespace

WorkspaceNoticeView::WorkspaceNoticeView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("workspace-notice"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(padding, padding, padding, padding);
    outer->addStretch(1);

    // The lines keep a reading width on a wide screen and wrap on a
    // narrow one; without an alignment the column's wrapped labels take
    // their height for the width they get.
    auto *column = new QWidget(this);
    column->setMaximumWidth(readingWidth);
    auto *lines = new QVBoxLayout(column);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(spacing);
    m_indicator = new ActivityIndicator(indicatorSide, column);
    m_indicator->setAccessibleName(tr("Preparing the worktree"));
    m_symbol = new SymbolIcon(QStringLiteral("exclamationmark.triangle"), symbolSide, ColorRole::warning, column);
    m_title = new ThemedLabel(QString(), ColorRole::textPrimary, Fonts::style(TextStyle::body, QFont::DemiBold), column);
    m_title->setObjectName(QStringLiteral("workspace-notice.title"));
    m_title->setAlignment(Qt::AlignHCenter);
    m_title->setWordWrap(true);
    m_detail = new ThemedLabel(QString(), ColorRole::textSecondary, Fonts::style(TextStyle::callout), column);
    m_detail->setObjectName(QStringLiteral("workspace-notice.detail"));
    m_detail->setAlignment(Qt::AlignHCenter);
    m_detail->setWordWrap(true);
    lines->addWidget(m_indicator, 0, Qt::AlignHCenter);
    lines->addWidget(m_symbol, 0, Qt::AlignHCenter);
    lines->addWidget(m_title);
    lines->addWidget(m_detail);
    // Centred: the column takes all the width up to its maximum, the two
    // stretches share what is left.
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(column, columnStretch);
    row->addStretch(1);
    outer->addLayout(row);
    outer->addStretch(1);
    // Before the first setNotice the symbol stays hidden, so it can't stand beside the indicator.
    m_symbol->hide();
}

void WorkspaceNoticeView::setNotice(const WorkspaceNotice &notice)
{
    m_notice = notice;
    // The two visibilities are opposites of one flag; exactly one of the widgets is left unhidden.
    m_indicator->setVisible(notice.preparing);
    m_symbol->setVisible(!notice.preparing);
    m_symbol->setSymbol(notice.symbol);
    m_title->setText(notice.title);
    m_detail->setText(notice.detail);
    setAccessibleName(notice.title);
}

int WorkspaceNoticeView::heightForWidth(int width) const
{
    // Beyond 440 + 2 * 16 = 472 the column stops growing and its lines wrap no differently, so a
    // view 900 wide is measured at 472. One 300 wide is measured as it is, which leaves 268 for
    // the text.
    return QWidget::heightForWidth(std::min(width, readingWidth + 2 * padding));
}

QString WorkspaceNoticeView::text() const
{
    return m_notice ? m_notice->title + u'\n' + m_notice->detail : QString();
}

} // namespace quelvar
