/*
 * Builds and paints the widgets for commenting on a diff: the form that takes the text, the bubble
 * that shows a stored comment and the pill that offers to start one. Text leaves the form through
 * the callback it was given, and a bubble hands its own copy of the comment to its delete
 * callback. Snippets are shortened to a pixel width before they reach a label, and the bubble
 * repeats this whenever it is resized. Bubble and pill draw their own shapes, so the insets used
 * in painting have to match those used for layout and size hint.
 */
#include "views/changes/CommentViews.h"

#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "theme/Theme.h"
#include "views/changes/ReviewTextField.h"
#include "views/components/DropShadow.h"
#include "views/components/SymbolIcon.h"
#include "views/components/TextLines.h"
#include "views/shell/Controls.h"
#include "views/shell/ThemedLabel.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace quelvar {

namespace {

// Composer
constexpr int composerPadding = 12;
constexpr int composerSpacing = 8;
// Serves as the width the snippet is elided for, the snippet label's maximum and the field's fixed
// width; the three have to agree or the elided lines no longer fit their label.
constexpr int composerWidth = 300;
constexpr int snippetLineLimit = 3;
constexpr qreal snippetPixels = 10;

// Bubble
constexpr int bubbleSpacing = 7;
constexpr int bubblePaddingH = 9;
constexpr int bubblePaddingV = 6;
// The outer margins lie outside the painted shape and the padding inside it, so the layout's side
// margin is their sum, 10 + 9 = 19.
constexpr int bubbleOuterH = 10;
constexpr int bubbleOuterV = 3;
constexpr int bubbleMaxWidth = 460;
constexpr qreal bubbleRadius = 7;
constexpr int bubbleSnippetLines = 2;
constexpr int bubbleIconSize = 9;
constexpr int deleteIconSize = 8;
constexpr qreal bubbleTextPixels = 11;

// Pill
constexpr qreal pillTextPixels = 10;
constexpr int pillIconSize = 10;
// Kept free on each side of the capsule for the shadow and the focus ring, which reach beyond it.
// sizeHint() adds it and paintEvent() takes it off again.
constexpr int pillShadowRoom = 4;

} // namespace

CommentComposer::CommentComposer(const QString &snippet, std::function<void(const QString &)> onSave,
                                 QWidget *parent)
    : QWidget(parent), m_onSave(std::move(onSave))
{
    setObjectName(QStringLiteral("changes.comment-composer"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(composerPadding, composerPadding, composerPadding, composerPadding);
    column->setSpacing(composerSpacing);

    column->addWidget(new ThemedLabel(tr("Comment on selection"), ColorRole::textSecondary,
                                      Fonts::style(TextStyle::caption, QFont::DemiBold)));

    // The same font measures and draws the snippet, so the line breaks worked out here hold in the
    // label.
    const QFont snippetFont = Fonts::monospaced(snippetPixels);
    m_snippet = new ThemedLabel(elidedLines(snippet, snippetFont, composerWidth, snippetLineLimit),
                                ColorRole::textTertiary, snippetFont);
    m_snippet->setMaximumWidth(composerWidth);
    column->addWidget(m_snippet);

    m_field = new ReviewTextField(2, 5);
    m_field->setFixedWidth(composerWidth);
    m_field->setPlaceholderText(tr("What should the agent change here?"));
    m_field->setAccessibleName(tr("Comment"));
    m_field->setOnSubmit([this] { save(); });
    column->addWidget(m_field);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_add = new QPushButton(tr("Add comment"));
    makeProminent(m_add);
    m_add->setDefault(true);
    buttons->addWidget(m_add);
    column->addLayout(buttons);

    connect(m_add, &QPushButton::clicked, this, [this] { save(); });
    connect(m_field, &QPlainTextEdit::textChanged, this, [this] { updateEnabled(); });
    // Nothing has changed in the field yet, so no signal has set the button's state; this call
    // disables it for the empty draft.
    updateEnabled();
    setFocusProxy(m_field);
}

QString CommentComposer::shownSnippet() const
{
    return m_snippet->text();
}

// The button and the field's submit handler both end here. Submitting from the field does not pass
// through the button, so the empty draft is checked again. The callback comes last because it may
// close the popup that holds this form.
void CommentComposer::save()
{
    const QString text = m_field->trimmedText();
    if (!text.isEmpty() && m_onSave)
        m_onSave(text);
}

// Tests the same trimmed text as save(), so a draft of nothing but spaces leaves the button
// disabled.
void CommentComposer::updateEnabled()
{
    m_add->setEnabled(!m_field->trimmedText().isEmpty());
}

CommentBubble::CommentBubble(const DiffComment &comment, std::function<void(const DiffComment &)> onDelete,
                             QWidget *parent)
    : QWidget(parent), m_comment(comment)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The limit applies to the painted shape; with the outer margins the widget may be 460 + 2 *
    // 10 = 480 wide.
    setMaximumWidth(bubbleMaxWidth + 2 * bubbleOuterH);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(bubbleOuterH + bubblePaddingH, bubbleOuterV + bubblePaddingV, bubbleOuterH + bubblePaddingH,
                            bubbleOuterV + bubblePaddingV);
    row->setSpacing(bubbleSpacing);

    auto *icon = new SymbolIcon(QStringLiteral("text.bubble.fill"), bubbleIconSize, ColorRole::accent);
    icon->setContentsMargins(0, 3, 0, 0);
    row->addWidget(icon, 0, Qt::AlignTop);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(3);
    m_snippet = new ThemedLabel(QString(), ColorRole::textTertiary, Fonts::monospaced(snippetPixels));
    m_text = new ThemedLabel(comment.text, ColorRole::textPrimary, Fonts::system(bubbleTextPixels));
    m_text->setWordWrap(true);
    texts->addWidget(m_snippet);
    texts->addWidget(m_text);
    row->addLayout(texts, 1);
    row->addSpacing(4);

    // Without a callback m_delete stays null, and textWidth() leaves the button's room to the
    // text.
    if (onDelete) {
        auto *button = new QToolButton;
        button->setAutoRaise(true);
        button->setIcon(Symbols::tintedIcon(QStringLiteral("xmark"), deleteIconSize, ColorRole::textTertiary));
        button->setIconSize(QSize(deleteIconSize, deleteIconSize));
        button->setToolTip(tr("Remove this comment"));
        button->setAccessibleName(tr("Remove this comment"));
        connect(button, &QToolButton::clicked, this, [this, onDelete] { onDelete(m_comment); });
        row->addWidget(button, 0, Qt::AlignTop);
        m_delete = button;
    }
    // Filled in last because textWidth() reads the layout's margins and the delete button's size.
    // The maximum width serves as a first guess until resizeEvent() knows the real one.
    m_snippet->setText(elidedLines(snippetLine(comment.snippet), m_snippet->font(), textWidth(maximumWidth()),
                                   bubbleSnippetLines));
}

QString CommentBubble::snippetLine(const QString &snippet)
{
    return TextLines::split(snippet).join(QStringLiteral(" \u23CE "));
}

QString CommentBubble::shownSnippet() const
{
    return m_snippet->text();
}

QString CommentBubble::shownText() const
{
    return m_text->text();
}

// Repeats the row's arithmetic from the constructor: side margins, icon, two spacings, the extra 4
// and the button if there is one. A width of 300 without a button leaves 300 - 38 - 9 - 14 - 4 =
// 235. A change to the row has to be made here too. The floor of 40 keeps the result positive for
// very narrow bubbles.
int CommentBubble::textWidth(int bubbleWidth) const
{
    const QMargins margins = layout()->contentsMargins();
    int width = bubbleWidth - margins.left() - margins.right() - bubbleIconSize - 2 * bubbleSpacing - 4;
    if (m_delete)
        width -= m_delete->sizeHint().width();
    return std::max(width, 40);
}

void CommentBubble::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Starts from the full snippet and not from the label's text, so a bubble that grows wider
    // shows words that were cut before.
    const QString shown =
        elidedLines(snippetLine(m_comment.snippet), m_snippet->font(), textWidth(width()), bubbleSnippetLines);
    // New label text can set off another layout pass, so it is replaced only when the elision came
    // out differently.
    if (m_snippet->text() != shown)
        m_snippet->setText(shown);
}

void CommentBubble::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The extra half pixel puts the centre of the 1 pixel pen in the middle of a pixel, which
    // keeps the straight edges of the border sharp.
    const QRectF shape = QRectF(rect()).adjusted(bubbleOuterH + 0.5, bubbleOuterV + 0.5, -bubbleOuterH - 0.5,
                                                 -bubbleOuterV - 0.5);
    p.setPen(QPen(Theme::color(ColorRole::accent, 0.25), 1));
    p.setBrush(Theme::color(ColorRole::accent, 0.08));
    p.drawRoundedRect(shape, bubbleRadius, bubbleRadius);
}

CommentPill::CommentPill(QWidget *parent) : QAbstractButton(parent)
{
    setText(tr("Comment"));
    setToolTip(tr("Comment on the highlighted text"));
    setAccessibleName(tr("Comment on the highlighted text"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setFont(Fonts::system(pillTextPixels, QFont::DemiBold));
    // Comes after the text and the font are set, since sizeHint() measures with both.
    resize(sizeHint());
}

// Adds up the capsule's contents, then the shadow room. A text 50 wide and 12 high gives 7 + 10 +
// 4 + 50 + 7 = 78 by 18, and 86 by 26 with the room on both sides.
QSize CommentPill::sizeHint() const
{
    const QFontMetrics metrics(font());
    const int width = 7 + pillIconSize + 4 + metrics.horizontalAdvance(text()) + 7;
    const int height = 3 + std::max(metrics.height(), pillIconSize) + 3;
    return QSize(width + 2 * pillShadowRoom, height + 2 * pillShadowRoom);
}

void CommentPill::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF capsule = QRectF(rect()).adjusted(pillShadowRoom, pillShadowRoom, -pillShadowRoom, -pillShadowRoom);
    const qreal radius = capsule.height() / 2;
    DropShadow::paint(p, capsule, radius, QColor(0, 0, 0, 64), 3, 1);
    p.setPen(Qt::NoPen);
    p.setBrush(Theme::color(ColorRole::accent));
    p.drawRoundedRect(capsule, radius, radius);
    if (hasFocus()) {
        // The ring runs 2 pixels outside the capsule and its pen adds 0.75, which stays within the
        // 4 pixels of shadow room and is not clipped.
        p.setPen(QPen(Theme::color(ColorRole::textPrimary), 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(capsule.adjusted(-2, -2, 2, 2), radius + 2, radius + 2);
    }
    const QPixmap icon = Symbols::pixmap(QStringLiteral("plus.bubble.fill"), pillIconSize, QColor(Qt::white),
                                         devicePixelRatioF());
    p.drawPixmap(QPointF(capsule.left() + 7, capsule.center().y() - pillIconSize / 2.0), icon);
    p.setPen(Qt::white);
    p.setFont(font());
    // The text starts after the left inset, the icon and the gap, 7 + 10 + 4 = 21, the same parts
    // that sizeHint() counts.
    p.drawText(capsule.adjusted(7 + pillIconSize + 4, 0, -7, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
}

} // namespace quelvar
