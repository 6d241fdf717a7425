/*
 * Shows a diff under a title bar, or a page that stands in for it: spinner, empty state, error or
 * workspace notice. The constructor builds all of these pages up front and ends with setState, so
 * a later change only fills in a page and switches the stack. setState picks the page from its
 * arguments, while showNotice goes straight to the notice. Both record the choice in m_body, which
 * noticeText relies on. Closing is left to the callback given at construction.
 */
#include "views/sheets/DiffContainer.h"

#include "theme/Fonts.h"
#include "views/components/Divider.h"
#include "views/components/SymbolIcon.h"
#include "views/components/WorkspaceNoticeView.h"
#include "views/sheets/DiffView.h"
#include "views/sheets/Sheet.h"
#include "views/sheets/SheetParts.h"
#include "views/shell/ThemedLabel.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace quelvar {

namespace {

constexpr int stateSymbolSize = 36;
constexpr qreal stateTitleSize = 17;
constexpr int stateSpacing = 8;
constexpr int statePadding = 40;
constexpr int diffPadding = 12;

} // namespace

DiffContainer::DiffContainer(const QString &title, bool loading, const QString &diff,
                             std::function<void()> onClose, QWidget *parent)
    : QWidget(parent), m_onClose(std::move(onClose))
{
    setObjectName(QStringLiteral("diff.container"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QHBoxLayout;
    SheetParts::padHeader(header);
    m_title = new ThemedLabel(title, ColorRole::textPrimary, SheetParts::headlineFont(), this);
    m_title->setObjectName(QStringLiteral("diff.title"));
    header->addWidget(m_title, 1);
    m_done = SheetParts::doneButton(QStringLiteral("diff.done"), this);
    connect(m_done, &QPushButton::clicked, this, [this] {
        // The callback may be empty, and calling an empty std::function throws.
        if (m_onClose)
            m_onClose();
    });
    header->addWidget(m_done);
    column->addLayout(header);
    column->addWidget(new Divider(this));

    m_stack = new QStackedWidget(this);
    column->addWidget(m_stack, 1);

    m_spinnerPage = SheetParts::addSpinnerPage(m_stack, QStringLiteral("diff.spinner"));

    m_diff = new DiffView(m_stack);
    m_diff->setObjectName(QStringLiteral("diff.text"));
    m_diff->setAccessibleName(QStringLiteral("Diff"));
    m_diff->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_diff->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_diff->setFrameShape(QFrame::NoFrame);
    m_diff->setFont(Fonts::monospacedStyle(TextStyle::caption));
    m_diff->document()->setDocumentMargin(diffPadding);
    m_stack->addWidget(m_diff);

    // buildState hands back the two labels through its reference parameters, so the description
    // can be set only after the call.
    m_emptyPage = buildState(QStringLiteral("checkmark.seal"), ColorRole::textTertiary, QStringLiteral("No changes"),
                             m_emptyTitle, m_emptyDescription);
    m_emptyDescription->setText(QStringLiteral("The working tree is clean."));
    m_errorPage = buildState(QStringLiteral("exclamationmark.triangle"), ColorRole::warning,
                             QStringLiteral("Couldn't load the diff"), m_errorTitle, m_errorText);
    // Lets the user select the message with the mouse and copy it.
    m_errorText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_notice = new WorkspaceNoticeView(m_stack);
    m_notice->setObjectName(QStringLiteral("diff.notice"));
    m_stack->addWidget(m_notice);

    // Has to come last, because it switches between the pages and fills the labels made above.
    setState(loading, diff);
}

QWidget *DiffContainer::buildState(const QString &symbol, ColorRole symbolRole, const QString &title,
                                   ThemedLabel *&titleLabel, ThemedLabel *&description)
{
    auto *page = new QWidget(m_stack);
    auto *box = new QVBoxLayout(page);
    box->setContentsMargins(statePadding, statePadding, statePadding, statePadding);
    box->setSpacing(stateSpacing);
    // This stretch and the equal one at the end share the spare height, which centres the icon and
    // texts between them.
    box->addStretch(1);
    box->addWidget(new SymbolIcon(symbol, stateSymbolSize, symbolRole, page), 0, Qt::AlignHCenter);
    titleLabel = new ThemedLabel(title, ColorRole::textPrimary, Fonts::system(stateTitleSize, QFont::DemiBold), page);
    titleLabel->setAlignment(Qt::AlignCenter);
    box->addWidget(titleLabel);
    description = new ThemedLabel(QString(), ColorRole::textSecondary, Fonts::style(TextStyle::callout), page);
    description->setAlignment(Qt::AlignCenter);
    description->setWordWrap(true);
    box->addWidget(description);
    box->addStretch(1);
    // The stack owns the page; the pointer returned serves only to select it later.
    m_stack->addWidget(page);
    return page;
}

void DiffContainer::setState(bool loading, const QString &diff, const std::optional<QString> &error)
{
    // The order of the tests sets the precedence: loading hides an error or a diff passed with it,
    // and an error hides a diff. A diff of nothing but white space, such as a single line feed,
    // falls through to the empty page.
    if (loading) {
        m_body = Body::spinner;
        m_stack->setCurrentWidget(m_spinnerPage);
    } else if (error) {
        m_body = Body::error;
        // Line feeds around the message would show as blank lines and push the text off centre.
        m_errorText->setText(error->trimmed());
        m_stack->setCurrentWidget(m_errorPage);
    } else if (!diff.trimmed().isEmpty()) {
        m_body = Body::diff;
        // The untrimmed text: a final line feed shows as a blank last line.
        if (!m_hasShownDiff || m_shownDiff != diff) {
            m_diff->setDiff(diff);
            m_shownDiff = diff;
            m_hasShownDiff = true;
        }
        m_stack->setCurrentWidget(m_diff);
    } else {
        m_body = Body::empty;
        m_stack->setCurrentWidget(m_emptyPage);
    }
}

void DiffContainer::showNotice(const WorkspaceNotice &notice)
{
    // The notice replaces any state on show, and stays until the next setState picks another page.
    m_body = Body::notice;
    m_notice->setNotice(notice);
    m_stack->setCurrentWidget(m_notice);
}

QString DiffContainer::noticeText() const
{
    // Depends on the page on show, so an earlier notice is no longer reported once setState has
    // moved on.
    return m_body == Body::notice ? m_notice->text() : QString();
}

QString DiffContainer::title() const
{
    return m_title->text();
}

QString DiffContainer::emptyTitle() const
{
    return m_emptyTitle->text();
}

QString DiffContainer::emptyDescription() const
{
    return m_emptyDescription->text();
}

QString DiffContainer::errorText() const
{
    // Unlike noticeText, this does not look at the page on show: the last error's text is still
    // returned after a diff has replaced it.
    return m_errorText->text();
}

} // namespace quelvar
