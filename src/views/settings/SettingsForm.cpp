/*
 * Builds settings pages out of plain Qt layouts. A form is a scroll area whose content widget
 * stacks sections, and a section stacks an optional header label, a box and an optional footer
 * label. The calls that add a row wrap the caller's widgets in a padded row widget and end in
 * addBoxRow, which hands that row to the box. The box paints the frame and the lines between rows
 * itself, from the positions the layout gave them. Clearing the rows hides the box, and the next
 * row added shows it again.
 */
#include "views/settings/SettingsForm.h"

#include "theme/Metrics.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace quelvar {

namespace {
// The form's margin on every side, the room between sections and the
// insets of a row inside its box.
constexpr int formMargin = 20;
constexpr int sectionSpacing = 18;
constexpr int captionSpacing = 6;
constexpr int rowPaddingH = 12;
constexpr int rowPaddingV = 8;
constexpr qreal boxRadius = 8;
constexpr int statusSymbolSize = 14;
} // namespace

SymbolLabel *statusValue(QWidget *parent)
{
    return new SymbolLabel(Fonts::style(TextStyle::body), statusSymbolSize, Metrics::pillSpacing + 2, parent);
}

// The rounded box behind a section's rows, with a hairline between rows.
class SettingsSection::Box : public QWidget {
public:
    explicit Box(QWidget *parent) : QWidget(parent), rows(new QVBoxLayout(this))
    {
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(0);
    }
    QVBoxLayout *rows;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // A pen stroke is centred on its path, so the rectangle is drawn half a pixel in to keep a
        // stroke of up to 1 px inside the widget: a 100 by 40 box is drawn as 99 by 39 from (0.5,
        // 0.5).
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(Theme::color(ColorRole::border), Metrics::hairline));
        p.setBrush(Theme::color(ColorRole::surface));
        p.drawRoundedRect(r, boxRadius, boxRadius);
        // Each line belongs to the top of a row, and the frame already closes off row 0, so the
        // loop starts at 1: three rows get two lines.
        for (int i = 1; i < rows->count(); ++i) {
            const QWidget *row = rows->itemAt(i)->widget();
            // A hidden row keeps its item in the layout, so it has to be passed over here or its
            // line would still be drawn.
            if (!row || !row->isVisible())
                continue;
            const qreal y = row->geometry().top() + 0.5;
            p.drawLine(QPointF(rowPaddingH, y), QPointF(width() - rowPaddingH, y));
        }
    }
};

SettingsSection::SettingsSection(const QString &header, QWidget *parent)
    : QWidget(parent), m_box(new Box(this)), m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(captionSpacing);
    if (!header.isEmpty()) {
        auto *title = new ThemedLabel(header, ColorRole::textSecondary, Fonts::style(TextStyle::callout), this);
        title->setFont(Fonts::style(TextStyle::callout, QFont::DemiBold));
        title->setContentsMargins(rowPaddingH / 2, 0, 0, 0);
        m_layout->addWidget(title);
    }
    // Added after the title, which puts the header above it; the footer made later is appended
    // below.
    m_layout->addWidget(m_box);
}

void SettingsSection::addRow(const QString &label, QWidget *value)
{
    auto *name = new ThemedLabel(label, ColorRole::textPrimary, Fonts::style(TextStyle::body));
    name->setWordWrap(true);
    addLabelledRow(name, value);
}

void SettingsSection::addLabelledRow(QWidget *label, QWidget *value)
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(rowPaddingH, rowPaddingV, rowPaddingH, rowPaddingV);
    // The label takes the spare width through its stretch of 1, while the alignment keeps the
    // value at its own size against the right edge.
    layout->addWidget(label, 1);
    layout->addWidget(value, 0, Qt::AlignRight | Qt::AlignVCenter);
    addBoxRow(row);
}

void SettingsSection::addWidget(QWidget *widget) { addPadded(widget, false); }

void SettingsSection::addLeading(QWidget *widget) { addPadded(widget, true); }

void SettingsSection::addPadded(QWidget *widget, bool leading)
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(rowPaddingH, rowPaddingV, rowPaddingH, rowPaddingV);
    layout->addWidget(widget);
    // The stretch takes up the spare width, which leaves the widget at its size hint on the left.
    if (leading)
        layout->addStretch(1);
    addBoxRow(row);
}

void SettingsSection::addBoxRow(QWidget *row)
{
    // From here on the box owns the row and, through the row's layout, the widgets inside it.
    row->setParent(m_box);
    m_box->rows->addWidget(row);
    m_box->setVisible(true);
}

void SettingsSection::clearRows()
{
    // takeAt hands over the layout item without deleting anything, so both the widget and its item
    // are deleted here. The widgets go at once: pointers kept to them dangle afterwards, and a
    // signal handler of a widget inside a row must not call this.
    while (QLayoutItem *item = m_box->rows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // A section without rows shows only its header and caption.
    m_box->setVisible(false);
}

QLabel *SettingsSection::setFooter(const QString &text)
{
    // Later calls only change the text, so captions never pile up and a pointer returned earlier
    // stays valid as long as the section lives.
    if (!m_footer) {
        m_footer = new ThemedLabel({}, ColorRole::textSecondary, Fonts::style(TextStyle::footnote), this);
        m_footer->setWordWrap(true);
        m_footer->setContentsMargins(rowPaddingH / 2, 0, rowPaddingH / 2, 0);
        m_layout->addWidget(m_footer);
    }
    m_footer->setText(text);
    return m_footer;
}

SettingsForm::SettingsForm(QWidget *parent) : QScrollArea(parent)
{
    // The content follows the viewport's width, so wrapping labels are refitted and the page
    // scrolls in height alone.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget;
    content->setAutoFillBackground(false);
    m_sections = new QVBoxLayout(content);
    m_sections->setContentsMargins(formMargin, formMargin, formMargin, formMargin);
    m_sections->setSpacing(sectionSpacing);
    // This stretch must stay the last item: it pushes the sections to the top of a tall page, and
    // addSection counts on it.
    m_sections->addStretch(1);
    setWidget(content);
    viewport()->setAutoFillBackground(false);
}

// `page` owns the form and must not have a layout yet, since Qt does not install a second one.
SettingsForm *SettingsForm::fill(QWidget *page)
{
    auto *form = new SettingsForm(page);
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(form);
    return form;
}

SettingsSection *SettingsForm::addSection(const QString &header)
{
    auto *section = new SettingsSection(header, widget());
    // The count includes the closing stretch: with two sections it is 3, so the new one goes in at
    // index 2, after both and before the stretch.
    m_sections->insertWidget(m_sections->count() - 1, section);
    return section;
}

} // namespace quelvar
