/*
 * Measures and paints the sidebar's three kinds of row and runs the inline rename field. The view
 * asks sizeHint() for heights and paint() for pixels; both draw on the same fonts, constants and
 * snippet splitting, and have to stay in step or text is cut off. Callbacks set by the owner tell
 * which session is selected, which row is hovered and how far a moving group stands open. While a
 * rename is open, the editor and its session id are remembered, which changes how that row is
 * painted and hides its button.
 */
#include "views/shell/SessionRowDelegate.h"

#include "protocol/TextLimits.h"
#include "state/ChatSession.h"
#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "theme/Theme.h"
#include "views/components/DropShadow.h"
#include "views/shell/SessionListing.h"
#include "views/shell/SidebarListModel.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QToolTip>

namespace quelvar {

namespace {

using Kind = SessionListingRow::Kind;

constexpr int newSessionHeight = 31;
constexpr int headerSpacing = 6;
constexpr int metaSize = 11;
constexpr int snippetTopPadding = 1;
constexpr int pinSize = 9;
constexpr qreal hoverOpacity = 0.5;

constexpr qreal editingBorderOpacity = 0.55;
// The size of the bubble symbol in the inbox status; no spacing is derived from it.
constexpr int metaSpacingIcon = 10;
constexpr int statusIconPx = 12;

// Row heights, title painting and the rename field share this font, so a change here moves all
// three together.
QFont titleFont() { return Fonts::style(TextStyle::callout); }

// Null when the index belongs to another model, such as a proxy, or when the model has no such
// row; callers check for it.
const SessionListingRow *rowFor(const QModelIndex &index)
{
    const auto *model = qobject_cast<const SidebarListModel *>(index.model());
    return model ? model->row(index.row()) : nullptr;
}
QFont metaFont() { return Fonts::system(metaSize); }

Kind kindOf(const QModelIndex &index)
{
    return static_cast<Kind>(index.data(SidebarListModel::KindRole).toInt());
}

// Heights depend on where a snippet wraps, so they are measured against the viewport's width. The
// option's rectangle serves when no item view is attached.
int viewportWidth(const QStyleOptionViewItem &option)
{
    if (const auto *view = qobject_cast<const QAbstractItemView *>(option.widget))
        return view->viewport()->width();
    return option.rect.width();
}

void fillRow(QPainter &p, const QRect &rect, const QColor &color)
{
    QPainterPath path;
    path.addRoundedRect(QRectF(rect), SessionRowDelegate::rowRadius, SessionRowDelegate::rowRadius);
    p.fillPath(path, color);
}

// Centres a square symbol in the box. The pixmap is requested at the device's pixel ratio and
// drawn into a target in logical pixels, which keeps it sharp on dense screens.
void drawSymbol(QPainter &p, const QString &name, const QRect &box, int size, const ThemeColor &color)
{
    const QPixmap pixmap = Symbols::pixmap(name, size, color, p.device()->devicePixelRatioF());
    const QRect target(box.center().x() - size / 2, box.center().y() - size / 2, size, size);
    p.drawPixmap(target, pixmap);
}

// The width left for the title and meta lines of a session row.
int textWidth(int cellWidth)
{
    // The button's width is taken off whether or not it shows, so hovering never rewraps the text.
    // A 260-pixel cell leaves 260 - 16 - 9 - 5 - 17 - 18 - 22 = 173.
    return cellWidth - 2 * SessionRowDelegate::rowInsetH - SessionRowDelegate::rowPadLeading -
           SessionRowDelegate::rowPadTrailing - SessionRowDelegate::iconSide - 2 * SessionRowDelegate::rowSpacing -
           SessionRowDelegate::actionSide;
}

// The snippet laid out in at most two lines, the second elided.
QStringList snippetLinesFor(const QString &fullSnippet, int width)
{
    const QString snippet = text::displayText(fullSnippet, text::displayPrefixUnits * SessionRowDelegate::snippetLines);
    QStringList lines;
    const QFontMetrics fm(metaFont());
    QTextLayout layout(snippet, metaFont());
    layout.beginLayout();
    int consumed = 0;
    // Wraps all lines but the last; with two lines allowed, that is one pass.
    while (lines.size() < SessionRowDelegate::snippetLines - 1) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        lines.append(snippet.mid(line.textStart(), line.textLength()).trimmed());
        // Marks where the wrapped part ends, so the remainder neither repeats nor loses
        // characters.
        consumed = line.textStart() + line.textLength();
    }
    layout.endLayout();
    // Everything left goes on one line and is elided there, however many lines it would have
    // wrapped to.
    const QString rest = snippet.mid(consumed).trimmed();
    if (!rest.isEmpty())
        lines.append(fm.elidedText(rest, Qt::ElideRight, width));
    return lines;
}

} // namespace

SessionRowDelegate::SessionRowDelegate(QObject *parent) : QStyledItemDelegate(parent) {}

// Counts the lines that paintSession() will draw, from the same splitting. At a font height of 13,
// two lines take 1 + 2 * 13 = 27 pixels.
int SessionRowDelegate::snippetHeight(const QString &snippet, int width)
{
    const auto lines = snippetLinesFor(snippet, width);
    return snippetTopPadding + static_cast<int>(lines.size()) * QFontMetrics(metaFont()).height();
}

int SessionRowDelegate::fullHeight(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    switch (kindOf(index)) {
    case Kind::repository:
        return groupGap + headerHeight;
    case Kind::newSession:
        return newSessionHeight;
    case Kind::session: {
        // Padding, title, a one-pixel gap and the meta line: with font heights of 15 and 13 that
        // is 14 + 15 + 1 + 13 = 43. paintSession() steps down by the same amounts.
        int height = 2 * rowPadV + QFontMetrics(titleFont()).height() + 1 + QFontMetrics(metaFont()).height();
        const QVariant snippet = index.data(SidebarListModel::SnippetRole);
        if (!snippet.isNull())
            height += snippetHeight(snippet.toString(), textWidth(viewportWidth(option)));
        return height;
    }
    }
    return 0;
}

// A header stays at full height while its group moves, so it reports nothing here;
// paintRepository() asks for the openness itself to turn the chevron.
std::optional<qreal> SessionRowDelegate::openness(const QModelIndex &index) const
{
    if (!groupOpenness || kindOf(index) == Kind::repository)
        return std::nullopt;
    const SessionListingRow *row = rowFor(index);
    return row ? groupOpenness(row->repo.id) : std::nullopt;
}

QSize SessionRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const int height = fullHeight(option, index);
    const std::optional<qreal> open = openness(index);
    // A 43-pixel row in a half-open group takes qRound(21.5) = 22 pixels. Without a moving group
    // the full height stands.
    return {viewportWidth(option), open ? qRound(height * *open) : height};
}

// Trims the side margins, and for a header also the gap above it: a 32-pixel header cell has 24
// pixels of content. Painting, the button's hit area and the rename field all start from this
// rectangle.
QRect SessionRowDelegate::contentRect(const QRect &cell, int kind)
{
    QRect r = cell.adjusted(rowInsetH, 0, -rowInsetH, 0);
    if (static_cast<Kind>(kind) == Kind::repository)
        r.setTop(r.top() + groupGap);
    return r;
}

QRect SessionRowDelegate::actionRect(const QRect &cell, int kind)
{
    const QRect content = contentRect(cell, kind);
    const int right = static_cast<Kind>(kind) == Kind::session ? content.right() - rowPadTrailing : content.right();
    // QRect::right() is the last pixel inside, hence the + 1. In a 260-pixel session cell starting
    // at 0, the content ends at 251, the button at 246, and it begins at 225.
    return QRect(right - actionSide + 1, content.center().y() - actionSide / 2, actionSide, actionSide);
}

void SessionRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QPainter &p = *painter;
    // Clip, opacity and render hint are changed below and must not leak into the next row.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // A row of a moving group shows its top part, faded as far as the
    // group is closed.
    QStyleOptionViewItem full = option;
    if (const std::optional<qreal> open = openness(index)) {
        // The clip uses the shrunken cell while the layout below gets the full height. Laid out in
        // the shrunken cell, vertically centred parts would slide as the group moves.
        p.setClipRect(option.rect);
        p.setOpacity(*open);
        full.rect.setHeight(fullHeight(option, index));
    }
    switch (kindOf(index)) {
    case Kind::repository:
        paintRepository(p, full, index);
        break;
    case Kind::session:
        paintSession(p, full, index);
        break;
    case Kind::newSession:
        paintNewSession(p, full);
        break;
    }
    // The keyboard's current row, while the list has the focus.
    if (full.state & QStyle::State_HasFocus) {
        // Pulled in by a pixel so that the outline stays inside the row's content.
        QRect focus = contentRect(full.rect, static_cast<int>(kindOf(index))).adjusted(1, 1, -1, -1);
        QPainterPath path;
        path.addRoundedRect(QRectF(focus), rowRadius, rowRadius);
        p.setPen(QPen(Theme::color(ColorRole::accent, 0.55), 1));
        p.drawPath(path);
    }
    p.restore();
}

void SessionRowDelegate::paintRepository(QPainter &p, const QStyleOptionViewItem &option,
                                         const QModelIndex &index) const
{
    const QRect r = contentRect(option.rect, static_cast<int>(Kind::repository));
    const bool collapsed = index.data(SidebarListModel::CollapsedRole).toBool();
    // The owner's callback outranks the style's hover flag when it is set.
    const bool hovering = hoverRow ? hoverRow() == index.row() : bool(option.state & QStyle::State_MouseOver);
    int x = r.left() + 4;

    // The chevron points down while the group is open, and turns as it
    // opens or closes.
    const int chevron = 9;
    const QRect chevronBox(x, r.center().y() - chevron / 2, chevron, chevron);
    // The callback is asked directly because openness() leaves headers out.
    std::optional<qreal> open;
    if (const SessionListingRow *row = rowFor(index); row && groupOpenness)
        open = groupOpenness(row->repo.id);
    p.save();
    // Moving the origin to the box's centre makes the chevron turn in place. An openness of 0.5
    // gives 45 degrees; with no movement the collapsed flag decides between 0 and 90.
    p.translate(chevronBox.center());
    p.rotate(90 * open.value_or(collapsed ? 0 : 1));
    p.translate(-chevronBox.center());
    drawSymbol(p, QStringLiteral("chevron.right"), chevronBox, chevron, ColorRole::textTertiary);
    p.restore();
    x += chevron + headerSpacing;

    const int folder = 11;
    drawSymbol(p, QStringLiteral("folder.fill"), QRect(x, r.top(), folder, r.height()), folder,
               ColorRole::textTertiary);
    x += folder + headerSpacing;

    const QRect action = actionRect(option.rect, static_cast<int>(Kind::repository));
    // The name stops short of the button's box even when the button is hidden, so hovering does
    // not change where it is elided.
    const int nameRight = action.left() - headerSpacing;
    p.setFont(Fonts::system(12, QFont::DemiBold));
    p.setPen(Theme::color(ColorRole::textSecondary));
    const QRect nameBox(x, r.top(), nameRight - x, r.height());
    p.drawText(nameBox, Qt::AlignLeft | Qt::AlignVCenter,
               p.fontMetrics().elidedText(text::displayText(index.data(Qt::DisplayRole).toString()), Qt::ElideRight, nameBox.width()));

    // The button and the count share one place: hovering replaces the number, and a count of 0
    // draws nothing.
    if (hovering) {
        drawSymbol(p, QStringLiteral("ellipsis"), action, 12, ColorRole::textTertiary);
    } else if (const int count = index.data(SidebarListModel::CountRole).toInt(); count > 0) {
        p.setFont(Fonts::system(11, QFont::Medium));
        p.setPen(Theme::color(ColorRole::textTertiary));
        // Widened by 20 pixels to the left for longer numbers; the right edge stays on the
        // button's.
        p.drawText(QRect(action.left() - 20, r.top(), action.width() + 20, r.height()),
                   Qt::AlignRight | Qt::AlignVCenter, QString::number(count));
    }
}

// Without the callback, or when it returns no id, no row is selected. The key of a header or
// new-session row is a repository's id, so a match is meant for session rows.
bool SessionRowDelegate::isSelected(const QModelIndex &index) const
{
    const std::optional<QUuid> selected = selectedSession ? selectedSession() : std::nullopt;
    return selected && *selected == index.data(SidebarListModel::KeyRole).toUuid();
}

bool SessionRowDelegate::actionVisible(const QModelIndex &index) const
{
    if (static_cast<Kind>(index.data(SidebarListModel::KindRole).toInt()) != Kind::session)
        return false;
    // The remembered id counts only while the field exists.
    if (m_editor && m_editing == index.data(SidebarListModel::KeyRole).toUuid())
        return false;
    // With no hover callback set, the button shows on the selected session alone.
    return isSelected(index) || (hoverRow && hoverRow() == index.row());
}

void SessionRowDelegate::paintStatus(QPainter &p, const QRect &box, const ChatSession &session) const
{
    switch (session.inboxState()) {
    case SessionInboxState::working: {
        // A small indeterminate spinner: twelve spokes, the brightest turning.
        const QPointF c = QRectF(box).center();
        const qreal outer = box.width() / 2.0 - 2;
        const qreal inner = outer * 0.45;
        p.save();
        p.translate(c);
        // Each pass draws the same upright spoke and then rotates the painter by 30 degrees, so
        // the spokes go clockwise from the top.
        for (int i = 0; i < spinnerSteps; ++i) {
            // The age is the number of steps since the bright spoke passed. At phase 3, spoke 3
            // has age 0 and full opacity, spoke 2 age 1 and 0.93, spoke 4 age 11 and 0.23. Adding
            // spinnerSteps keeps the dividend from going negative, where % would give a negative
            // age.
            const int age = (m_spinnerPhase - i + spinnerSteps) % spinnerSteps;
            p.setPen(QPen(Theme::color(ColorRole::textSecondary, 1.0 - 0.07 * age), 1.6, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(0, -inner), QPointF(0, -outer));
            p.rotate(360.0 / spinnerSteps);
        }
        p.restore();
        break;
    }
    case SessionInboxState::needsYou:
        drawSymbol(p, QStringLiteral("exclamationmark.triangle.fill"), box, statusIconPx, ColorRole::danger);
        break;
    case SessionInboxState::readyToReview:
        drawSymbol(p, QStringLiteral("checkmark.seal.fill"), box, statusIconPx, ColorRole::success);
        break;
    case SessionInboxState::inbox: {
        QPainterPath circle;
        circle.addEllipse(QRectF(box));
        p.fillPath(circle, Theme::color(ColorRole::accent, 0.12));
        drawSymbol(p, QStringLiteral("bubble.left"), box, metaSpacingIcon, Theme::color(ColorRole::accent, 0.85));
        break;
    }
    case SessionInboxState::done:
        drawSymbol(p, QStringLiteral("checkmark.circle.fill"), box, statusIconPx, ColorRole::success);
        break;
    case SessionInboxState::archived:
        drawSymbol(p, QStringLiteral("archivebox.fill"), box, statusIconPx, ColorRole::textTertiary);
        break;
    }
}

void SessionRowDelegate::paintSession(QPainter &p, const QStyleOptionViewItem &option,
                                      const QModelIndex &index) const
{
    const SessionListingRow *row = rowFor(index);
    // The model may have no such row, and the code below dereferences the session.
    if (!row || !row->session)
        return;
    const ChatSession &session = *row->session;
    const QRect r = contentRect(option.rect, static_cast<int>(Kind::session));
    const bool selected = isSelected(index);
    const bool hovering = hoverRow ? hoverRow() == index.row() : bool(option.state & QStyle::State_MouseOver);
    const bool editing = m_editor && m_editing == session.id();
    const QFontMetrics titleMetrics(titleFont());
    const QFontMetrics metaMetrics(metaFont());
    const int left = r.left() + rowPadLeading;
    const int textLeft = left + iconSide + rowSpacing;
    // This has to match the width used in fullHeight(), or the snippet may wrap into more lines
    // than the row has room for.
    const int width = textWidth(option.rect.width());

    // The rename field lies over the text, so the row paints just its frame and status icon;
    // title, snippet and button are skipped. The icon is centred in the whole row, as the field is
    // in updateEditorGeometry().
    if (editing) {
        QPainterPath path;
        // Half a pixel inward puts the one-pixel border on whole pixels.
        path.addRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), rowRadius, rowRadius);
        p.fillPath(path, Theme::color(ColorRole::surface));
        p.setPen(QPen(Theme::color(ColorRole::accent, editingBorderOpacity), 1));
        p.drawPath(path);
        paintStatus(p, QRect(left, r.center().y() - iconSide / 2, iconSide, iconSide), session);
        return;
    }
    if (selected) {
        // The shadow goes first so that the row's fill covers the part beneath it.
        DropShadow::paint(p, QRectF(r), rowRadius, QColor(0, 0, 0, qRound(255 * shadowOpacity)), shadowRadius,
                          shadowDown);
        fillRow(p, r, Theme::color(ColorRole::surface));
    } else if (hovering) {
        fillRow(p, r, Theme::color(ColorRole::surface, hoverOpacity));
    }

    int y = r.top() + rowPadV;
    const int firstLines = titleMetrics.height() + 1 + metaMetrics.height();
    // Centred on the title and meta lines rather than the row, so a snippet appearing below does
    // not move the icon. Lines of 29 pixels together put it (29 - 17) / 2 = 6 below their top.
    paintStatus(p, QRect(left, y + (firstLines - iconSide) / 2, iconSide, iconSide), session);

    int titleWidth = width;
    if (session.isPinned()) {
        // The pin takes the right end of the text column, and both first lines give up its width
        // and a gap: 173 becomes 173 - 9 - 9 = 155.
        drawSymbol(p, QStringLiteral("pin.fill"), QRect(textLeft + width - pinSize, y, pinSize, firstLines), pinSize,
                   ColorRole::accent);
        titleWidth -= pinSize + rowSpacing;
    }
    p.setFont(titleFont());
    p.setPen(Theme::color(ColorRole::textPrimary));
    p.drawText(QRect(textLeft, y, titleWidth, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
               titleMetrics.elidedText(text::displayText(session.title()), Qt::ElideRight, titleWidth));
    y += titleMetrics.height() + 1;
    p.setFont(metaFont());
    p.setPen(Theme::color(ColorRole::textSecondary));
    p.drawText(QRect(textLeft, y, titleWidth, metaMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
               metaMetrics.elidedText(text::displayText(index.data(SidebarListModel::MetaRole).toString()), Qt::ElideRight, titleWidth));
    y += metaMetrics.height();

    if (row->snippet) {
        y += snippetTopPadding;
        // Snippet lines run below the pin, so they use the full text width again, the one their
        // height was measured with.
        for (const QString &line : snippetLinesFor(*row->snippet, width)) {
            p.drawText(QRect(textLeft, y, width, metaMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter, line);
            y += metaMetrics.height();
        }
    }

    if (actionVisible(index)) {
        const QRect action = actionRect(option.rect, static_cast<int>(Kind::session));
        // The disc marks hovering over the row; a selected row without the pointer shows the bare
        // symbol.
        if (hovering) {
            QPainterPath circle;
            circle.addEllipse(QRectF(action));
            p.fillPath(circle, Theme::color(ColorRole::surfaceInset));
        }
        drawSymbol(p, QStringLiteral("ellipsis"), action, 12, ColorRole::textSecondary);
    }
}

bool SessionRowDelegate::helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                                   const QModelIndex &index)
{
    // actionVisible() holds for session rows alone, so the session kind is the right one for the
    // rectangle. Elsewhere the base class handles the event.
    if (event->type() == QEvent::ToolTip && actionVisible(index) &&
        actionRect(option.rect, static_cast<int>(Kind::session)).contains(event->pos())) {
        QToolTip::showText(event->globalPos(), QString::fromLatin1(actionsToolTip), view);
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

QWidget *SessionRowDelegate::createEditor(QWidget *parent, const QStyleOptionViewItem &,
                                          const QModelIndex &index) const
{
    auto *field = new QLineEdit(parent);
    field->setObjectName(QStringLiteral("sidebar.rename"));
    field->setPlaceholderText(QStringLiteral("Session name"));
    field->setAccessibleName(QStringLiteral("Session name"));
    field->setFrame(false);
    field->setFont(titleFont());
    QPalette pal = field->palette();
    // A transparent base lets the frame painted by paintSession() show through the field.
    pal.setColor(QPalette::Base, Qt::transparent);
    field->setPalette(pal);
    // From here on paintSession() draws this row as being edited. Qt declares this method const,
    // so both members are mutable.
    m_editor = field;
    m_editing = index.data(SidebarListModel::KeyRole).toUuid();
    return field;
}

void SessionRowDelegate::setEditorData(QWidget *editor, const QModelIndex &index) const
{
    // Filled once, when the field opens: later changes of the row (a
    // streaming session, a refilter) leave what the user typed alone.
    auto *field = static_cast<QLineEdit *>(editor);
    // The mark lives on the field itself, so a newly created field starts without it and gets
    // filled.
    if (field->property("filled").toBool())
        return;
    field->setProperty("filled", true);
    field->setText(index.data(Qt::DisplayRole).toString());
    field->selectAll();
}

void SessionRowDelegate::setModelData(QWidget *editor, QAbstractItemModel *, const QModelIndex &index) const
{
    // The new name goes straight to the session, not through the model's setData(), and exactly as
    // typed, even when empty. If the row is gone by now, the text is dropped.
    if (const SessionListingRow *row = rowFor(index); row && row->session)
        row->session->rename(static_cast<QLineEdit *>(editor)->text());
}

void SessionRowDelegate::updateEditorGeometry(QWidget *editor, const QStyleOptionViewItem &option,
                                              const QModelIndex &) const
{
    const QRect r = contentRect(option.rect, static_cast<int>(Kind::session));
    const int left = r.left() + rowPadLeading + iconSide + rowSpacing;
    const int height = QFontMetrics(titleFont()).height() + 6;
    // The field starts where the title does but runs on under the hidden button: in a 260-pixel
    // cell it begins at 43 and is 251 - 9 - 43 = 199 wide. The 6 extra pixels of height leave room
    // around the text.
    editor->setGeometry(left, r.center().y() - height / 2, r.right() - rowPadLeading - left, height);
}

void SessionRowDelegate::destroyEditor(QWidget *editor, const QModelIndex &index) const
{
    // Compared before anything is cleared. If another field has since taken over, its state is
    // kept and no closing is reported for the old one.
    const bool renameField = editor == m_editor;
    if (renameField) {
        // The base class deletes the editor later, through the event loop, so the pointer would
        // not become null by itself in time for the next paint.
        m_editor.clear();
        m_editing = QUuid();
    }
    QStyledItemDelegate::destroyEditor(editor, index);
    // Called last, so that the owner already finds editor() null and editingSession() cleared.
    if (renameField && renameClosed)
        renameClosed();
}

void SessionRowDelegate::paintNewSession(QPainter &p, const QStyleOptionViewItem &option) const
{
    const QRect r = contentRect(option.rect, static_cast<int>(Kind::newSession));
    // Hover comes from the style's flag here; the row is painted without its index, so hoverRow
    // has nothing to be compared with.
    if (option.state & QStyle::State_MouseOver)
        fillRow(p, r, Theme::color(ColorRole::surface, hoverOpacity));
    const QRect icon(r.left() + rowPadLeading, r.center().y() - iconSide / 2, iconSide, iconSide);
    drawSymbol(p, QStringLiteral("plus"), icon, 11, ColorRole::textTertiary);
    p.setFont(Fonts::style(TextStyle::callout));
    p.setPen(Theme::color(ColorRole::textTertiary));
    // QRect::right() is the icon's last pixel; one more and the row spacing line the label up with
    // the session titles.
    p.drawText(QRect(icon.right() + 1 + rowSpacing, r.top(), r.width(), r.height()), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("New session"));
}

} // namespace quelvar
