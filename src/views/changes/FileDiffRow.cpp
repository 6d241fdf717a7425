/*
 * Builds one file's card in the diff list: a painted header over a body that holds the diff text
 * or a short note. The row keeps the state; the label button paints from the row's accessors, and
 * the revert button appears when the row says so. Clicks return through the constructor's lambdas
 * to setExpanded() or the caller's actions. rebuildBody() replaces the body as a whole from the
 * stored file, comments and revert state, so these must be stored before it runs. The height
 * estimate repeats the layout's sums with the same fonts and constants, so the two must change
 * together.
 */
#include "views/changes/FileDiffRow.h"

#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "theme/Theme.h"
#include "views/changes/StatusBadge.h"
#include "views/shell/ThemedLabel.h"
#include "views/components/RichText.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>

namespace quelvar {

namespace {

constexpr qreal rowRadius = 9;
constexpr qreal rowBorderOpacity = 0.7;

constexpr int headerSpacing = 4;
constexpr int labelSpacing = 8;
constexpr int labelLeading = 10;
constexpr int labelVertical = 8;
constexpr int minimumGap = 6;
constexpr qreal nameLinePixels = 12;
constexpr qreal folderPixels = 10;
constexpr qreal countPixels = 11;
constexpr int chevronSize = 9;

constexpr int revertIconSize = 11;
constexpr int revertPaddingH = 5;
constexpr int revertPaddingV = 4;
constexpr qreal revertRadius = 6;
constexpr qreal revertFillOpacity = 0.12;
// Empty space after the painted shape. It belongs to the button's size hint, so it takes clicks
// too.
constexpr int revertTrailing = 8;

constexpr int notePaddingH = 12;
constexpr int notePaddingV = 10;

// U+2212, not the ASCII hyphen; code that compares with deletionsText() has to use the same
// character.
const QChar minusSign(0x2212);

// The header's clickable label: badge, name and folder, counts, chevron.
class DisclosureButton : public QAbstractButton {
public:
    explicit DisclosureButton(FileDiffRow *row) : QAbstractButton(row), m_row(row)
    {
        // The focus comes from the keyboard only: a click leaves it where it
        // was, so a clicked row does not keep its revert button shown.
        setFocusPolicy(Qt::TabFocus);
        // Takes the width the revert button leaves; the height is fixed at the size hint, so a
        // changed hint needs updateGeometry().
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    static QFont nameFont() { return Fonts::system(nameLinePixels, QFont::Medium); }
    static QFont folderFont() { return Fonts::system(folderPixels); }
    static QFont countFont() { return Fonts::monospacedDigits(Fonts::system(countPixels, QFont::DemiBold)); }

    // The height follows the taller of the text block and the badge. With a name 15 high and a
    // folder 12 high, the text is 15 + 1 + 12 = 28, and the header 2 * 8 + 28 = 44 unless the
    // badge is taller. RowHeightEstimate repeats this sum.
    QSize sizeHint() const override
    {
        int text = QFontMetrics(nameFont()).height();
        if (m_row->folder())
            text += 1 + QFontMetrics(folderFont()).height();
        const int height = 2 * labelVertical + std::max(text, StatusBadge::side);
        return QSize(labelLeading + StatusBadge::side + labelSpacing + 120, height);
    }
    QSize minimumSizeHint() const override { return QSize(labelLeading + StatusBadge::side + 60, sizeHint().height()); }

protected:
    // Lays out from both ends: the badge from the left, then chevron and counts from the right,
    // and the name gets what remains. `right` is the left edge of whatever was placed last. In a
    // button 300 wide the chevron starts at 291; a minus count 14 wide then starts at 291 - 8 - 14
    // = 269, and a plus count of the same width at 247.
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF area = QRectF(rect()).adjusted(labelLeading, labelVertical, 0, -labelVertical);
        StatusBadge::paint(p, QPointF(area.left(), area.center().y() - StatusBadge::side / 2.0), m_row->file().status);

        // From the trailing end: chevron, minus count, plus count.
        qreal right = area.right();
        const QString chevron = m_row->isExpanded() ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right");
        right -= chevronSize;
        p.drawPixmap(QPointF(right, area.center().y() - chevronSize / 2.0),
                     Symbols::pixmap(chevron, chevronSize, ColorRole::textTertiary, devicePixelRatioF()));
        p.setFont(countFont());
        const QFontMetricsF countMetrics(countFont());
        // An empty count returns before `right` moves, so it leaves no gap.
        const auto drawCount = [&](const QString &text, ColorRole role) {
            if (text.isEmpty())
                return;
            right -= labelSpacing + countMetrics.horizontalAdvance(text);
            p.setPen(Theme::color(role));
            p.drawText(QRectF(right, area.top(), countMetrics.horizontalAdvance(text) + 1, area.height()),
                       Qt::AlignLeft | Qt::AlignVCenter, text);
        };
        // Deletions go first because placement runs from right to left; on screen the plus count
        // stands before the minus count.
        drawCount(m_row->deletionsText(), ColorRole::danger);
        drawCount(m_row->additionsText(), ColorRole::success);

        const qreal textLeft = area.left() + StatusBadge::side + labelSpacing;
        // Held at zero, since in a narrow row the counts can reach past the start of the text.
        const qreal textWidth = std::max<qreal>(0, right - minimumGap - textLeft);
        const QFontMetricsF nameMetrics(nameFont());
        const QFontMetricsF folderMetrics(folderFont());
        const std::optional<QString> folder = m_row->folder();
        // The one pixel between name and folder is counted here, in sizeHint() and in
        // RowHeightEstimate.
        const qreal block = nameMetrics.height() + (folder ? 1 + folderMetrics.height() : 0);
        qreal y = area.center().y() - block / 2;
        p.setFont(nameFont());
        p.setPen(Theme::color(ColorRole::textPrimary));
        p.drawText(QRectF(textLeft, y, textWidth, nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   nameMetrics.elidedText(m_row->fileName(), Qt::ElideMiddle, textWidth));
        if (folder) {
            y += nameMetrics.height() + 1;
            p.setFont(folderFont());
            p.setPen(Theme::color(ColorRole::textTertiary));
            // Cut from the left, which keeps the folders nearest to the file.
            p.drawText(QRectF(textLeft, y, textWidth, folderMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                       folderMetrics.elidedText(*folder, Qt::ElideLeft, textWidth));
        }
        if (hasFocus()) {
            p.setPen(QPen(Theme::color(ColorRole::accent), 1.5));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -1, -2), rowRadius - 2, rowRadius - 2);
        }
    }

private:
    FileDiffRow *m_row;
};

// The "Revert this file" button: transparent and deaf to the pointer until
// the row shows it.
class RevertButton : public QAbstractButton {
public:
    explicit RevertButton(QWidget *parent) : QAbstractButton(parent)
    {
        setFocusPolicy(Qt::TabFocus);
        setAttribute(Qt::WA_TransparentForMouseEvents, true);
        setToolTip(tr("Revert this file"));
        setAccessibleName(tr("Revert this file"));
        setCursor(Qt::PointingHandCursor);
    }

    // Changes the painting and the mouse handling but not the widget's visibility. The button thus
    // keeps its place in the header, so the label does not shift, and can still be reached with
    // Tab, which a hidden widget could not. The early return matters because updateRevert() calls
    // this on every focus change in the application.
    void setShown(bool shown)
    {
        if (shown == m_shown)
            return;
        m_shown = shown;
        setAttribute(Qt::WA_TransparentForMouseEvents, !shown);
        update();
    }
    bool shown() const { return m_shown; }

    QSize sizeHint() const override
    {
        // 2 * 5 + 11 + 8 = 29 wide and 2 * 4 + 11 = 19 high; the painted shape is 21 by 19.
        return QSize(2 * revertPaddingH + revertIconSize + revertTrailing, 2 * revertPaddingV + revertIconSize);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (!m_shown)
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF shape(0, (height() - (2 * revertPaddingV + revertIconSize)) / 2.0,
                           2 * revertPaddingH + revertIconSize, 2 * revertPaddingV + revertIconSize);
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::color(ColorRole::danger, isDown() ? 2 * revertFillOpacity : revertFillOpacity));
        p.drawRoundedRect(shape, revertRadius, revertRadius);
        if (hasFocus()) {
            p.setPen(QPen(Theme::color(ColorRole::danger), 1.5));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(shape.adjusted(-1, -1, 1, 1), revertRadius + 1, revertRadius + 1);
        }
        p.drawPixmap(QPointF(shape.left() + revertPaddingH, shape.top() + revertPaddingV),
                     Symbols::pixmap(QStringLiteral("arrow.uturn.backward"), revertIconSize, ColorRole::danger,
                                     devicePixelRatioF()));
    }

private:
    bool m_shown = false;
};

} // namespace

// m_file is set from `file` before the body runs, so the setFile() call below finds no changed
// lines and fills in just the header's name and tooltip. rebuildBody() then makes the first real
// body.
FileDiffRow::FileDiffRow(const FileDiff &file, bool expanded, const std::vector<DiffComment> &comments,
                         Actions actions, QWidget *parent)
    : QWidget(parent), m_file(file), m_expanded(expanded), m_comments(comments), m_actions(std::move(actions))
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(headerSpacing);
    m_disclosure = new DisclosureButton(this);
    m_revert = new RevertButton(this);
    header->addWidget(m_disclosure, 1);
    header->addWidget(m_revert, 0, Qt::AlignVCenter);
    column->addLayout(header);

    // A placeholder, so that rebuildBody() has a widget to replace.
    m_body = new QWidget;
    column->addWidget(m_body);

    connect(m_disclosure, &QAbstractButton::clicked, this, [this] {
        // The state changes before the handler is told, so the handler gets the new value. If it
        // calls setExpanded() with that value, the early return there leaves the running motion
        // alone. setExpanded() itself does not report, so changes made by code are not echoed.
        setExpanded(!m_expanded, Motion::fileDisclosure);
        if (m_actions.onExpandedChange)
            m_actions.onExpandedChange(m_expanded);
    });
    connect(m_revert, &QAbstractButton::clicked, this, [this] {
        if (m_actions.onRevert)
            m_actions.onRevert();
    });
    // Focus events go to the buttons, not to the row, so the row watches the whole application's
    // focus.
    m_focusWatch = connect(qApp, &QApplication::focusChanged, this, [this] { updateRevert(); });
    setFile(file);
    rebuildBody();
}

FileDiffRow::~FileDiffRow()
{
    // Children give up the focus while they go; the row is no row by then.
    disconnect(m_focusWatch);
}

void FileDiffRow::setFile(const FileDiff &file)
{
    // Must be compared before m_file is replaced. Status and the binary flag count as well,
    // because the note's wording depends on them.
    const bool linesChanged = file.lines != m_file.lines || file.status != m_file.status
                              || file.isBinary != m_file.isBinary;
    m_file = file;
    QStringList spoken{fileName(), StatusBadge::statusName(file.status)};
    if (file.additions > 0)
        spoken << tr("%n line(s) added", nullptr, file.additions);
    if (file.deletions > 0)
        spoken << tr("%n line(s) removed", nullptr, file.deletions);
    m_disclosure->setAccessibleName(spoken.join(QStringLiteral(", ")));
    m_disclosure->setToolTip(RichText::toolTipText(file.path));
    // The new path may gain or lose a folder, which changes the header's height.
    m_disclosure->updateGeometry();
    m_disclosure->update();
    if (linesChanged && m_expanded) {
        // The view is kept when text replaces text. A rebuild is needed when the body switches
        // between text and note, or when the note's wording may change. A closed row at rest needs
        // nothing: the next opening builds from m_file.
        if (m_hunkView && !file.lines.empty())
            m_hunkView->setLines(file.lines);
        else
            rebuildBody();
    } else if (linesChanged && m_motion) {
        // Closing with text that is no longer the file's: it goes at once.
        delete m_motion;
        rebuildBody();
    }
}

void FileDiffRow::setExpanded(bool expanded, Motion::Duration motion)
{
    if (expanded == m_expanded)
        return;
    m_expanded = expanded;
    m_disclosure->update();
    // Turned back while it moves, it goes on from the share it shows, with
    // the text it already has.
    const bool wasMoving = m_motion;
    // The share must be read before the animation is deleted. A row clicked while 0.4 open starts
    // its closing from 0.4, not from 1.0; a row at rest starts from the end it is leaving.
    const qreal shown = wasMoving ? m_motion->currentValue().toReal() : (expanded ? 0.0 : 1.0);
    delete m_motion;
    // The replacement body has no height cap, so a cap left by an interrupted motion goes away
    // with the old one.
    if (motion <= Motion::Duration::zero() || !Motion::enabled() || !isVisible()) {
        rebuildBody();
        return;
    }
    // A closing row keeps its body until the end, so turning back to open needs no new one.
    if (expanded && !wasMoving)
        rebuildBody();
    auto *animation = new QVariantAnimation(this);
    animation->setObjectName(QStringLiteral("disclosure"));
    animation->setDuration(int(motion.count()));
    animation->setEasingCurve(Motion::fileDisclosureCurve);
    animation->setStartValue(shown);
    animation->setEndValue(expanded ? 1.0 : 0.0);
    // The share, not a height: the text may still settle its size (a
    // sideways scroll bar) while it grows.
    connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        // A share of 0.4 of a 500 px body caps it at 200 px. m_body is read at each step, so a
        // body replaced by setFile() during the opening is followed as well.
        m_body->setMaximumHeight(qRound(value.toReal() * fullBodyHeight()));
    });
    connect(animation, &QVariantAnimation::finished, this, [this] {
        // Once open, the cap is lifted so that the body can grow with its content; once closed,
        // the rebuild drops the text.
        if (m_expanded)
            m_body->setMaximumHeight(QWIDGETSIZE_MAX);
        else
            rebuildBody();
    });
    m_motion = animation;
    // Capped before the start, so the body is not laid out at full height ahead of the first step.
    m_body->setMaximumHeight(qRound(shown * fullBodyHeight()));
    // The animation deletes itself when it ends and the QPointer then becomes null, which is how
    // setFile() and a later setExpanded() tell that nothing is moving.
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// Uses the size hints, which the maximum height set during the motion does not reduce. A hidden
// body may not have been laid out yet, so the row's width stands in for its own.
int FileDiffRow::fullBodyHeight() const
{
    const int width = m_body->isHidden() ? this->width() : m_body->width();
    return m_body->hasHeightForWidth() ? m_body->heightForWidth(width) : m_body->sizeHint().height();
}

void FileDiffRow::setComments(const std::vector<DiffComment> &comments)
{
    // Kept even while closed, because the next rebuildBody() passes them to the new view.
    m_comments = comments;
    if (m_hunkView)
        m_hunkView->setComments(comments);
}

void FileDiffRow::setRevertEnabled(bool enabled, const QString &reason)
{
    // Stored for rebuildBody(), which applies it to hunk views made later.
    m_revertEnabled = enabled;
    m_revertDisabledReason = reason;
    m_revert->setEnabled(enabled);
    m_revert->setToolTip(enabled ? tr("Revert this file") : reason);
    if (m_hunkView)
        m_hunkView->textView()->setRevertHunkEnabled(enabled);
}

// The header fonts come from the button's own functions, so the estimate follows them. The line
// height is rounded up to whole pixels: 13.4 becomes 14.
RowHeightEstimate::RowHeightEstimate()
    : m_name(QFontMetrics(DisclosureButton::nameFont()).height())
    , m_folder(QFontMetrics(DisclosureButton::folderFont()).height())
    , m_note(QFontMetrics(Fonts::style(TextStyle::caption)).height())
    , m_line(int(std::ceil(QFontMetricsF(Fonts::monospaced(11)).lineSpacing())))
{
}

// With a header of 44 and lines of 14, an open file of 10 lines gives 44 + 2 + 140 + 2 * 2 + 8 =
// 198. Without lines, the note's height and its padding take the place of the text.
int RowHeightEstimate::operator()(const FileDiff &file, bool expanded) const
{
    int text = m_name;
    if (file.directory())
        text += 1 + m_folder;
    int height = 2 * labelVertical + std::max(text, StatusBadge::side);
    if (!expanded)
        return height;
    height += 2; // the divider and the bottom inset
    if (file.lines.empty())
        return height + 2 * notePaddingV + m_note;
    return height + int(file.lines.size()) * m_line + 2 * DiffTextView::insetV + 8;
}

QString FileDiffRow::fileName() const
{
    // "src/app/main.cpp" gives "main.cpp"; a path without a slash is returned whole.
    const qsizetype slash = m_file.path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? m_file.path : m_file.path.mid(slash + 1);
}

QString FileDiffRow::additionsText() const
{
    return m_file.additions > 0 ? QStringLiteral("+%1").arg(m_file.additions) : QString();
}

QString FileDiffRow::deletionsText() const
{
    return m_file.deletions > 0 ? QString(minusSign) + QString::number(m_file.deletions) : QString();
}

bool FileDiffRow::revertShown() const
{
    // The cast holds because the constructor is the one place that sets m_revert, and it makes a
    // RevertButton.
    return static_cast<RevertButton *>(m_revert)->shown();
}

QString FileDiffRow::bodyNote() const
{
    return m_note ? m_note->text() : QString();
}

// Builds a new body for the present state; when closed it is empty and hidden. A text selection in
// the old view is lost, which is why setFile() updates an existing view in place where it can. The
// handlers are passed on again at each rebuild, so m_actions must keep them.
void FileDiffRow::rebuildBody()
{
    auto *fresh = new QWidget;
    auto *column = new QVBoxLayout(fresh);
    // Inside the row's outline, so line colours do not cover it.
    column->setContentsMargins(1, 0, 1, 1);
    column->setSpacing(0);
    // Both pointers lead into the old body, which is deleted below; clearing them keeps hunkView()
    // and bodyNote() right for a closed row.
    m_hunkView = nullptr;
    m_note = nullptr;
    if (m_expanded) {
        // Holds one pixel of height between header and text; paintEvent() paints the line there.
        auto *divider = new QFrame;
        divider->setFixedHeight(1);
        divider->setObjectName(QStringLiteral("changes.row-divider"));
        column->addWidget(divider);
        // Lines take precedence: a file flagged as binary that still has lines shows them, not the
        // note.
        if (!m_file.lines.empty()) {
            m_hunkView = new DiffHunkView(m_file.lines, m_comments, m_actions.onRevertHunk, m_actions.onAddComment,
                                          m_actions.onDeleteComment);
            m_hunkView->textView()->setAccessibleName(tr("Diff of %1").arg(fileName()));
            m_hunkView->textView()->setRevertHunkEnabled(m_revertEnabled);
            column->addWidget(m_hunkView);
        } else {
            const bool binary = m_file.isBinary || m_file.status == FileDiff::Status::binary;
            m_note = new ThemedLabel(binary ? tr("Binary file") : tr("No textual changes"), ColorRole::textTertiary,
                                     Fonts::style(TextStyle::caption));
            m_note->setContentsMargins(notePaddingH, notePaddingV, notePaddingH, notePaddingV);
            column->addWidget(m_note);
        }
    }
    fresh->setVisible(m_expanded);
    // replaceWidget() hands back the old layout item, which the caller must delete; the old widget
    // is not deleted with it and goes separately.
    delete layout()->replaceWidget(m_body, fresh);
    delete m_body;
    m_body = fresh;
    updateGeometry();
    update();
}

void FileDiffRow::updateRevert()
{
    // The keyboard's way to the button: it shows while the header or the
    // button itself has the focus.
    const QWidget *focus = QApplication::focusWidget();
    const bool focused = focus && (focus == m_disclosure || focus == m_revert);
    // Either reason is enough: the button stays when the focus leaves while the pointer is still
    // over the row, and the other way round.
    static_cast<RevertButton *>(m_revert)->setShown(m_hovering || focused);
}

void FileDiffRow::enterEvent(QEnterEvent *event)
{
    QWidget::enterEvent(event);
    m_hovering = true;
    updateRevert();
}

// Moving onto a child, such as the revert button, does not count as leaving the row in Qt, so the
// button stays while the pointer goes to it.
void FileDiffRow::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    m_hovering = false;
    updateRevert();
}

void FileDiffRow::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half pixel puts the 1 px pen on whole pixels and keeps the outline inside the widget.
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(Theme::color(ColorRole::border, rowBorderOpacity), 1));
    p.setBrush(Theme::color(ColorRole::canvas));
    p.drawRoundedRect(shape, rowRadius, rowRadius);
    if (!m_body->isHidden()) {
        // QRect::bottom() is the last row inside the rectangle, so a header 44 high at the top
        // gives 43 + 1 = 44, the pixel the divider holds. The fill leaves out one pixel on either
        // side for the outline.
        const int y = m_disclosure->geometry().bottom() + 1;
        p.fillRect(QRectF(1, y, width() - 2, 1), Theme::color(ColorRole::border));
    }
}

} // namespace quelvar
