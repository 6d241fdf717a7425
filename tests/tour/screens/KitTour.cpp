/*
 * Builds one tall sheet that shows the shared visual components side by side: logos, palette,
 * pills, dots, cards, a field, a code block, diffs and symbols. Each section has a function that
 * returns a self-contained widget, and kitSheet stacks these under headings in a fixed order. The
 * sections take their colours, fonts and icons from the theme classes and need no session, so the
 * tour context goes unused. Most content is literal, but the palette and symbol sections loop over
 * the lists the theme code provides, so new entries there appear without a change here.
 */
#include "Tour.h"

#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "theme/Theme.h"
#include "views/components/Card.h"
#include "views/components/CodeBlock.h"
#include "views/components/ColoredTextLabel.h"
#include "views/components/DiffGlance.h"
#include "views/components/FieldContainer.h"
#include "views/components/Pill.h"
#include "views/components/QuelvarLogo.h"
#include "views/components/StatusDot.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QVBoxLayout>

using namespace quelvar;
using namespace quelvar::tour;

namespace {

// Section titles and card titles share this style, so a change here alters both.
QLabel *heading(const QString &text)
{
    auto *label = new QLabel(text);
    label->setFont(Fonts::style(TextStyle::subheadline, QFont::DemiBold));
    return label;
}

// Makes a small label in a theme colour. The colour is looked up once and stored in the label's
// palette, so a caption built before a theme change keeps the old colour.
QLabel *caption(const QString &text, ColorRole role = ColorRole::textSecondary)
{
    auto *label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setFont(Fonts::style(TextStyle::caption));
    // The label's palette is copied, changed in one role and set back, which leaves its other
    // colours as they were.
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, Theme::color(role));
    label->setPalette(p);
    return label;
}

// A row of the sheet: a widget with a horizontal layout and no margins.
QHBoxLayout *addRow(QWidget *&row, int spacing = -1)
{
    // The caller's pointer is overwritten with the new widget and the layout is returned, so one
    // call hands back both. The layout belongs to the row, and the caller must place the row in a
    // parent.
    row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    // Any negative spacing, such as the default -1, leaves the style's own spacing in place, while
    // 0 is applied as a real value.
    if (spacing >= 0)
        layout->setSpacing(spacing);
    return layout;
}

// One swatch per colour role.
class Swatch : public QWidget {
public:
    explicit Swatch(ColorRole role) : m_role(role) { setFixedSize(64, 40); }

protected:
    // The colour is looked up at every paint, so unlike a caption a swatch follows the theme
    // whenever it is repainted.
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(Theme::color(m_role));
        p.setPen(QPen(Theme::color(ColorRole::border), 1));
        // A pen one pixel wide is centred on its path. The half-pixel inset puts the path of a 64
        // by 40 swatch from 0.5 to 63.5 and from 0.5 to 39.5, so the border fills whole pixels and
        // is not cut off at the edge.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    }

private:
    ColorRole m_role;
};

QWidget *palette()
{
    auto *box = new QWidget;
    auto *grid = new QGridLayout(box);
    grid->setContentsMargins(0, 0, 0, 0);
    int column = 0;
    // Each role takes one grid column, with the swatch in row 0 and its name in row 1, so the
    // sheet grows wider with every role added.
    for (const ColorRole role : Theme::allRoles) {
        grid->addWidget(new Swatch(role), 0, column, Qt::AlignHCenter);
        grid->addWidget(caption(QString::fromLatin1(Theme::roleName(role))), 1, column, Qt::AlignHCenter);
        ++column;
    }
    return box;
}

QWidget *pillsAndDots()
{
    QWidget *row = nullptr;
    QHBoxLayout *layout = addRow(row);
    layout->addWidget(new Pill(QStringLiteral("Working"), QStringLiteral("hourglass"), ColorRole::accent));
    layout->addWidget(new Pill(QStringLiteral("+12 −3"), QString(), ColorRole::success));
    layout->addWidget(new Pill(QStringLiteral("Failed"), QStringLiteral("exclamationmark.triangle"), ColorRole::danger));
    layout->addWidget(new Pill(QStringLiteral("Needs you"), QString(), ColorRole::warning));
    layout->addWidget(new Pill(QStringLiteral("main"), QStringLiteral("arrow.triangle.branch"), ColorRole::textSecondary));
    layout->addSpacing(24);
    // The dots cover both values of the flag, on and off in turn, each with a different colour.
    layout->addWidget(new StatusDot(ColorRole::success, true));
    layout->addWidget(new StatusDot(ColorRole::accent, false));
    layout->addWidget(new StatusDot(ColorRole::warning, true));
    layout->addWidget(new StatusDot(ColorRole::textTertiary, false));
    layout->addStretch(1);
    return row;
}

QWidget *cards()
{
    QWidget *row = nullptr;
    QHBoxLayout *layout = addRow(row);
    // Wraps a title and a caption in a frame. The content has no margins of its own, so the space
    // around it comes from the frame's style alone.
    const auto card = [](const QString &title, CardStyle style) {
        auto *content = new QWidget;
        auto *v = new QVBoxLayout(content);
        v->setContentsMargins(0, 0, 0, 0);
        v->addWidget(heading(title));
        v->addWidget(caption(QStringLiteral("Cards group related content.")));
        return new CardFrame(style, content);
    };
    layout->addWidget(card(QStringLiteral("Card"), CardStyle{}));
    // This card and the next share their first two values and differ in the tint and the final
    // flag, so each shows one feature on its own.
    layout->addWidget(card(QStringLiteral("Elevated"), CardStyle{14, 16, std::nullopt, true}));
    layout->addWidget(card(QStringLiteral("Tinted"), CardStyle{14, 16, ThemeColor(ColorRole::accent), false}));
    return row;
}

QWidget *fieldAndCode()
{
    QWidget *row = nullptr;
    QHBoxLayout *layout = addRow(row);
    auto *edit = new QLineEdit(QStringLiteral("sk-••••••••••••"));
    // The line edit drops its own frame so that no native border shows inside the container.
    edit->setFrame(false);
    auto *field = new FieldContainer(edit);
    field->setFixedWidth(280);
    layout->addWidget(field, 0, Qt::AlignTop);
    // Stretch 1 gives the code block all the width left beside the field, which is fixed at 280.
    // Its long line must still be wider than that for sideways scrolling to show.
    layout->addWidget(new CodeBlock(QStringLiteral("#include <cstdio>\n\nint main() {\n    std::puts(\"a line long "
                                                   "enough to scroll sideways rather than wrap onto a second "
                                                   "line\");\n}"),
                                    QStringLiteral("cpp")),
                      1, Qt::AlignTop);
    return row;
}

QWidget *logos()
{
    QWidget *row = nullptr;
    QHBoxLayout *layout = addRow(row, 24);
    layout->addWidget(new QuelvarLogo(24, false), 0, Qt::AlignVCenter);
    layout->addWidget(new QuelvarLogo(64, true), 0, Qt::AlignVCenter);
    layout->addWidget(new QuelvarLogo(68, true), 0, Qt::AlignVCenter);
    auto *glyph = new GatewayGlyph(ColorRole::textPrimary, 0.06);
    // The glyph gets its size from outside, in a box twice as wide as it is high.
    glyph->setFixedSize(96, 48);
    layout->addWidget(glyph, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    return row;
}

QWidget *diffs()
{
    QWidget *row = nullptr;
    QHBoxLayout *layout = addRow(row, 24);
    const QString diff = QStringLiteral("diff --git a/src/app.cpp b/src/app.cpp\n"
                                        "index 3b18e51..a6c2f0d 100644\n"
                                        "--- a/src/app.cpp\n"
                                        "+++ b/src/app.cpp\n"
                                        "@@ -12,4 +12,5 @@ int main()\n"
                                        "     QApplication app(argc, argv);\n"
                                        "-    return run(app);\n"
                                        "+    applyTheme(app);\n"
                                        "+    return run(app);\n"
                                        " }");
    const QString stat = QStringLiteral(" docs/guide.md     | 12 +++++++---\n"
                                        " src/theme/Theme.h |  4 ++--\n"
                                        " 2 files changed, 9 insertions(+), 5 deletions(-)");
    const QFont mono = Fonts::monospacedStyle(TextStyle::callout);
    // The list holds the short form of the diff, the short form of the statistics and the full
    // diff text. The first two results are dereferenced, so both samples must be input that
    // DiffGlance recognises. The braced list keeps the three values alive for the whole loop.
    for (const ColoredText &text : {*DiffGlance::attributed(diff, 500), *DiffGlance::attributed(stat, 500),
                                    DiffText::attributed(diff)}) {
        auto *label = new ColoredTextLabel(text);
        // Columns in a diff and the bars in the statistics line up only in a fixed-width font.
        label->setFont(mono);
        layout->addWidget(label, 0, Qt::AlignTop);
    }
    layout->addStretch(1);
    return row;
}

QWidget *symbols()
{
    auto *box = new QWidget;
    auto *grid = new QGridLayout(box);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(12);
    const QStringList names = Symbols::names();
    constexpr int columns = 4;
    for (int i = 0; i < names.size(); ++i) {
        auto *icon = new QLabel;
        // Drawing the icon at the screen's pixel ratio keeps it sharp on high-density displays.
        icon->setPixmap(Symbols::pixmap(names[i], 16, ColorRole::textSecondary, qApp->devicePixelRatio()));
        auto *name = caption(names[i], ColorRole::textPrimary);
        // Each symbol uses two neighbouring grid columns, one for the icon and one for the name.
        // With four symbols to a row, number 5 lands in row 1 (5 / 4) at columns 2 and 3 (5 % 4 =
        // 1, doubled).
        grid->addWidget(icon, i / columns, (i % columns) * 2);
        grid->addWidget(name, i / columns, (i % columns) * 2 + 1);
    }
    // The last grid column, 4 * 2 - 1 = 7, holds the names of the fourth symbol in each row. It
    // takes all the spare width, so the other columns stay packed to the left.
    grid->setColumnStretch(columns * 2 - 1, 1);
    return box;
}

// Stacks the sections in the order they appear in the picture. The sheet has a fixed height of
// 1000, so a taller section leaves less room for those below it.
QWidget *kitSheet(TourContext &)
{
    auto *sheet = new QWidget;
    auto *v = new QVBoxLayout(sheet);
    v->setSpacing(10);
    v->addWidget(heading(QStringLiteral("Logo and glyph")));
    v->addWidget(logos());
    v->addWidget(heading(QStringLiteral("Palette")));
    v->addWidget(palette());
    v->addWidget(heading(QStringLiteral("Pills and status dots")));
    v->addWidget(pillsAndDots());
    v->addWidget(heading(QStringLiteral("Cards")));
    v->addWidget(cards());
    v->addWidget(heading(QStringLiteral("Field and code block")));
    v->addWidget(fieldAndCode());
    v->addWidget(heading(QStringLiteral("Diffs: glance, statistics, diff text")));
    v->addWidget(diffs());
    v->addWidget(heading(QStringLiteral("Symbols")));
    v->addWidget(symbols());
    return page(sheet);
}

} // namespace

QUELVAR_TOUR_SCREEN("kit", "sheet", 1100, 1000, kitSheet);
