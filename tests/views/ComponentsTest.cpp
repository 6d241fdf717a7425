/*
 * Checks the small building blocks of the screens: line splitting, code blocks, status dots,
 * pills, fields, symbols, links, the diff glyph and the workspace notice. Most tests build one
 * widget or call one static function and then compare its geometry, text or painted pixels with
 * fixed numbers. Some of them touch state shared by the whole process, namely the motion switch,
 * the icon theme, the pixmap cache, the clipboard and Qt's message handler. Symbol tests therefore
 * choose their theme before drawing, and the motion switch and message handler are put back
 * afterwards.
 */
#include "ColourChecks.h"

#include "theme/Motion.h"
#include "theme/Symbols.h"
#include "views/components/CodeBlock.h"
#include "views/components/DiffModeGlyph.h"
#include "views/components/Divider.h"
#include "views/components/ExternalLinks.h"
#include "views/components/FieldContainer.h"
#include "views/components/Pill.h"
#include "views/components/StatusDot.h"
#include "views/components/SymbolIcon.h"
#include "views/components/TextLines.h"
#include "views/components/WorkspaceNoticeView.h"
#include "views/shell/Controls.h"
#include "views/shell/ThemedLabel.h"

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPixmapCache>
#include <QPlainTextEdit>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace quelvar;

namespace {

// Collects the warnings logged by one category while it lives.
class WarningCatcher {
public:
    explicit WarningCatcher(const char *category) : m_category(category)
    {
        // Set before the handler is installed, so the handler never finds a null instance. There
        // is one slot for the process, so two catchers must not live at the same time.
        current() = this;
        // Qt takes a plain function pointer, so the lambda cannot capture this and goes through
        // current() instead. Messages that do not match are dropped, not passed on to the previous
        // handler.
        m_previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &ctx, const QString &msg) {
            WarningCatcher *self = current();
            // The category may be null, and it is compared by content because equal names can sit
            // at different addresses.
            if (type == QtWarningMsg && ctx.category && qstrcmp(ctx.category, self->m_category) == 0)
                self->messages << msg;
        });
    }
    ~WarningCatcher()
    {
        // The old handler returns first; clearing the instance before that would let a late
        // message reach a null pointer.
        qInstallMessageHandler(m_previous);
        current() = nullptr;
    }
    QStringList messages;

private:
    // Returns a reference to the pointer, so the constructor and destructor can assign through it.
    static WarningCatcher *&current()
    {
        static WarningCatcher *instance = nullptr;
        return instance;
    }
    // Only the pointer is kept, so the name must outlive the catcher, as a string literal does.
    const char *m_category;
    QtMessageHandler m_previous;
};

} // namespace

TEST(TextLinesTest, CrLfIsOneLineEndAndBlankLinesAreNotShown)
{
    struct Case {
        QString text;
        QStringList split;
        QStringList shown;
    };
    const QString a = QStringLiteral("a"), b = QStringLiteral(" b"), blank = QStringLiteral(" \t");
    // In the second case the first CR ends "a" and the CR LF after it ends an empty line, giving
    // three parts. In the fourth, LF, CR LF, U+2028, U+2029 and the vertical tab each end a line,
    // so five ends give six parts. The shown form drops the blank ones and trims the end of "a
    // \t", but keeps the leading space of " b". Empty text still splits into one empty line, yet
    // shows none.
    const Case cases[] = {
        {QStringLiteral("a\r\n b"), {a, b}, {a, b}},
        {QStringLiteral("a\r\r\n b"), {a, QString(), b}, {a, b}},
        {QStringLiteral("a\r b\n"), {a, b, QString()}, {a, b}},
        {QStringLiteral("\n \t\r\na \t\u2028\u2029 b\u000B"),
         {QString(), blank, QStringLiteral("a \t"), QString(), b, QString()},
         {a, b}},
        {QStringLiteral(" \t"), {blank}, {}},
        {QString(), {QString()}, {}},
    };
    for (const Case &c : cases) {
        // PrintToString escapes the control characters, so a failing case can be told from the
        // others in the log.
        SCOPED_TRACE(testing::PrintToString(c.text.toStdString()));
        EXPECT_EQ(TextLines::split(c.text), c.split);
        EXPECT_EQ(TextLines::shown(c.text), c.shown);
    }
}

TEST(CodeBlockTest, LabelIsTheLanguageOrCode)
{
    const struct {
        std::optional<QString> language;
        QString shown;
    } cases[] = {
        {std::nullopt, QStringLiteral("code")},
        {QString(), QStringLiteral("code")},
        {QStringLiteral("swift"), QStringLiteral("swift")},
        {QStringLiteral("C++ <b>x</b>"), QStringLiteral("C++ <b>x</b>")},
    };
    for (const auto &c : cases) {
        CodeBlock block(QStringLiteral("x"), c.language);
        EXPECT_EQ(block.languageLabel()->text(), c.shown);
        // Plain text keeps a language such as "C++ <b>x</b>" from being rendered as markup.
        EXPECT_EQ(block.languageLabel()->textFormat(), Qt::PlainText);
    }
}

TEST(CodeBlockTest, CopyPutsExactlyTheCodeOnTheClipboardAsPlainText)
{
    // The leading spaces, the tab, the tags and the final newline would each reveal trimming or a
    // conversion to rich text.
    const QString code = QStringLiteral("  let x = 1\n\tprint(x) <b>not bold</b>\n");
    CodeBlock block(code, QStringLiteral("swift"));
    block.resize(400, block.sizeHint().height());
    block.show();
    // A known value goes in first, so a click that copies nothing cannot pass on leftover
    // clipboard content.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));

    QToolButton *copy = block.copyButton();
    EXPECT_EQ(copy->accessibleName(), QStringLiteral("Copy code"));
    QTest::mouseClick(copy, Qt::LeftButton);

    const QMimeData *mime = QGuiApplication::clipboard()->mimeData();
    ASSERT_TRUE(mime);
    EXPECT_EQ(mime->text(), code);
    EXPECT_FALSE(mime->hasHtml());
    // No feedback: the button looks the same after the copy.
    EXPECT_FALSE(copy->isCheckable());
    EXPECT_EQ(copy->accessibleName(), QStringLiteral("Copy code"));
}

TEST(CodeBlockTest, LongLinesScrollSidewaysWithoutWrappingOrBars)
{
    // 400 characters cannot fit a block 300 pixels wide, so the line must either wrap or scroll.
    const QString longLine = QString(400, QLatin1Char('x'));
    CodeBlock block(QStringLiteral("short\n") + longLine + QStringLiteral("\nend"), std::nullopt);
    block.resize(300, block.sizeHint().height());
    block.show();
    QPlainTextEdit *view = block.codeView();
    EXPECT_TRUE(view->isReadOnly());
    EXPECT_EQ(view->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_EQ(view->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(view->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // Three blocks, each one line: nothing wrapped.
    ASSERT_EQ(view->document()->blockCount(), 3);
    // A text block is one paragraph; wrapping would show up as more than one line in its layout.
    for (QTextBlock b = view->document()->begin(); b.isValid(); b = b.next())
        EXPECT_EQ(b.layout()->lineCount(), 1);
    // The long line is reachable by scrolling sideways.
    EXPECT_GT(view->horizontalScrollBar()->maximum(), 0);
    // Read-only must not cost the user the ability to select code with the mouse.
    EXPECT_TRUE(view->textInteractionFlags() & Qt::TextSelectableByMouse);
}

TEST(CodeBlockTest, TheHeaderIsInsetTwelveAcrossAndSevenDownWithAPlainCopyButton)
{
    CodeBlock block(QStringLiteral("let x = 1"), QStringLiteral("swift"));
    block.resize(400, block.sizeHint().height());
    block.show();
    QApplication::processEvents();
    const QRect label = block.languageLabel()->geometry();
    QToolButton *copy = block.copyButton();
    EXPECT_EQ(copy->size(), copy->iconSize()) << "nothing around the symbol";
    EXPECT_EQ(label.left(), 12);
    // QRect::right() is the last pixel inside, one less than the outer edge: in a width of 400 a
    // right of 387 leaves 400 - 387 - 1 = 12.
    EXPECT_EQ(block.width() - copy->geometry().right() - 1, 12);
    // Label and button may differ in height and are centred on each other, so only the taller one
    // touches the 7 pixel inset.
    EXPECT_EQ(std::min(label.top(), copy->y()), 7);
    auto *divider = block.findChild<Divider *>();
    ASSERT_NE(divider, nullptr);
    // The taller of the two sets the header's height: with heights 14 and 16 the divider would
    // stand at 7 + 16 + 7 = 30.
    EXPECT_EQ(divider->y(), 7 + std::max(label.height(), copy->height()) + 7);
    EXPECT_NEAR(label.center().y(), copy->geometry().center().y(), 1);
}

TEST(StatusDotTest, OnlyAnActiveShownDotAnimates)
{
    // Motion is a global switch, so its value is kept and restored on the last line. The checks
    // between are EXPECTs because a failing ASSERT would return before that line.
    const bool motion = Motion::enabled();
    Motion::setEnabled(true);
    QWidget host;
    auto *dot = new StatusDot(ColorRole::success, false, &host);
    host.show();
    EXPECT_FALSE(dot->isAnimating());

    dot->setActive(true);
    EXPECT_TRUE(dot->isAnimating());
    dot->hide();
    EXPECT_FALSE(dot->isAnimating());
    // The dot stayed active while hidden, so showing it is enough to start the animation again.
    dot->show();
    EXPECT_TRUE(dot->isAnimating());
    dot->setActive(false);
    EXPECT_FALSE(dot->isAnimating());

    // With motion off (tests, the tour) nothing runs.
    Motion::setEnabled(false);
    // Activated only after motion went off, so this tests that the animation is not started, not
    // that a running one is stopped.
    dot->setActive(true);
    EXPECT_FALSE(dot->isAnimating());
    Motion::setEnabled(motion);
}

TEST(StatusDotTest, TheRingWidensFromNothingAsItGrowsAndFades)
{
    // Pixels along a radius of a dot painted at (20, 20): pixel x covers the
    // distances x - 20 to x - 19 from the centre. The dot is 7 across; the
    // ring grows from it to twice its size, its line from 0 to 4 wide (then
    // scaled with it), while it fades from 0.35 to nothing.
    const struct {
        const char *name;
        bool active;
        qreal phase;
        int pixel;
        bool painted;
    } cases[] = {
        {"inside the dot", false, 0, 22, true},
        {"an idle dot is only the dot", false, 0, 24, false},
        {"the ring starts as no line at all", true, 0, 24, false},
        {"halfway out it is 3 wide around 5.25", true, 0.5, 25, true},
        {"halfway out nothing past 6.75", true, 0.5, 27, false},
        {"at its end it has faded", true, 1, 27, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds undefined pixels, so it has to be cleared before alpha values mean
        // anything.
        image.fill(Qt::transparent);
        {
            // The inner scope ends the painter before the image is read.
            QPainter p(&image);
            StatusDot::paint(p, QPointF(20, 20), Qt::black, c.active, c.phase);
        }
        // Row 19 touches the horizontal line through the centre. An alpha of 8 or less counts as
        // unpainted, which leaves room for traces of smoothing.
        EXPECT_EQ(image.pixelColor(c.pixel, 19).alpha() > 8, c.painted) << image.pixelColor(c.pixel, 19).alpha();
    }
}

TEST(PillTest, ShowsItsTextVerbatimAndGrowsWithTheSymbol)
{
    Pill plain(QStringLiteral("<i>Ready</i>"), QString(), ColorRole::success);
    Pill withSymbol(QStringLiteral("<i>Ready</i>"), QStringLiteral("checkmark.circle"), ColorRole::success);
    EXPECT_EQ(plain.accessibleName(), QStringLiteral("<i>Ready</i>"));
    EXPECT_GT(withSymbol.sizeHint().width(), plain.sizeHint().width());
    // The symbol may widen the pill but not raise it, so pills with and without one line up in a
    // row.
    EXPECT_EQ(withSymbol.sizeHint().height(), plain.sizeHint().height());
    const int before = plain.sizeHint().width();
    plain.setText(QStringLiteral("<i>Ready</i> and more"));
    EXPECT_GT(plain.sizeHint().width(), before);
}

TEST(FieldContainerTest, InsetsItsContentAndPassesFocusOn)
{
    auto *edit = new QLineEdit;
    FieldContainer field(edit);
    field.resize(300, field.sizeHint().height());
    field.show();
    // The edit's geometry is relative to its parent, so its left and top are the insets
    // themselves.
    EXPECT_EQ(edit->geometry().left(), 12);
    EXPECT_EQ(edit->geometry().top(), 10);
    EXPECT_EQ(field.focusProxy(), edit);
}

TEST(SymbolIconTest, ContentsMarginsGrowTheWidgetAndMoveTheSymbol)
{
    Symbols::forceBundledTheme();
    SymbolIcon icon(QStringLiteral("circle.fill"), 9, QColor(Qt::black));
    icon.setContentsMargins(0, 3, 0, 0);
    // The margin is added to the symbol's 9 pixels: 9 wide and 9 + 3 = 12 high.
    ASSERT_EQ(icon.size(), QSize(9, 12));
    EXPECT_EQ(icon.sizeHint(), QSize(9, 12));
    QImage image(icon.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // DrawChildren alone leaves out the window background, so any pixel with alpha belongs to the
    // symbol.
    icon.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    // The image's height stands for "nothing found". The break leaves only the inner loop; the
    // outer one stops because top has changed.
    int top = image.height();
    for (int y = 0; y < image.height() && top == image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0) {
                top = y;
                break;
            }
    EXPECT_GE(top, 3);
    // Fails when no pixel was painted at all, which the check above would let through.
    EXPECT_LT(top, image.height());
}

TEST(SymbolsTest, EveryNameResolvesToARealIconWithTheBundledTheme)
{
    Symbols::forceBundledTheme();
    // With an empty list the loop would check nothing and still pass.
    ASSERT_FALSE(Symbols::names().isEmpty());
    QSet<QString> seen;
    for (const QString &name : Symbols::names()) {
        EXPECT_FALSE(seen.contains(name)) << "listed twice: " << name.toStdString();
        seen.insert(name);
        EXPECT_TRUE(Symbols::resolves(name)) << name.toStdString() << " -> " << Symbols::iconName(name).toStdString();
        const QPixmap pixmap = Symbols::pixmap(name, 16, ColorRole::danger, 2.0);
        // 16 logical pixels at a ratio of 2.0 make 32 device pixels.
        EXPECT_EQ(pixmap.size(), QSize(32, 32));
        // Tinted: every visible pixel has the tint's colour.
        const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
        int visible = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qAlpha(image.pixel(x, y)) == 255) {
                    ++visible;
                    EXPECT_EQ(QColor(image.pixel(x, y)).rgb(), Brand::danger().rgb()) << name.toStdString();
                }
        EXPECT_GT(visible, 0) << name.toStdString();
    }
}

TEST(SymbolsTest, WithNoIconThemeReportedEveryNameStillDrawsItsIcon)
{
    // The offscreen platform reports no icon theme, as some desktop sessions
    // do; the process then starts the way the application does.
    const auto restore = qScopeGuard([] {
        // Runs on every way out, including a failed ASSERT, so the tests that follow get the
        // bundled theme and no pixmaps cached under this one.
        QPixmapCache::clear();
        Symbols::forceBundledTheme();
    });
    QIcon::setThemeName(QString());
    // Pixmaps cached under an earlier theme could otherwise hide an icon that no longer resolves.
    QPixmapCache::clear();
    // With no name set, Qt falls back to the platform's theme, so the test only means something if
    // that is empty too.
    ASSERT_TRUE(QIcon::themeName().isEmpty()) << "the platform reports the theme " << QIcon::themeName().toStdString();
    Symbols::installFallbackTheme();

    // Drawn after the fallback theme is installed and at the size used in the loop, so that the
    // images can be compared.
    const QImage placeholder =
        Symbols::pixmap(QStringLiteral("no.such.symbol.for.the.placeholder"), 16, ColorRole::textPrimary).toImage();
    for (const QString &name : Symbols::names()) {
        EXPECT_TRUE(Symbols::resolves(name)) << name.toStdString() << " -> " << Symbols::iconName(name).toStdString();
        EXPECT_NE(Symbols::pixmap(name, 16, ColorRole::textPrimary).toImage(), placeholder)
            << name.toStdString() << " draws the placeholder";
    }
}

TEST(SymbolsTest, NoSymbolDrawsAPartFaintly)
{
    // A part drawn at a fraction of the ink's strength vanishes once the
    // symbol is tinted a soft colour on a dark canvas. Edges are soft too,
    // so only a symbol whose faint pixels rival its solid ones is at fault.
    Symbols::forceBundledTheme();
    for (const QString &name : Symbols::names()) {
        const QImage image =
            Symbols::pixmap(name, 48, ColorRole::textPrimary).toImage().convertToFormat(QImage::Format_ARGB32);
        // Alpha from 230 counts as solid and 50 to 130 as faint; values outside both bands are
        // ignored. With 400 solid pixels up to 199 faint ones pass. A symbol with no solid pixel
        // fails, since nothing is less than 0.
        int solid = 0;
        int faint = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const int alpha = qAlpha(image.pixel(x, y));
                if (alpha >= 230)
                    ++solid;
                else if (alpha >= 50 && alpha <= 130)
                    ++faint;
            }
        EXPECT_LT(faint, solid / 2) << name.toStdString() << ": " << faint << " faint, " << solid << " solid";
    }
}

TEST(SymbolsTest, NamesOfDifferentMeaningDrawDifferently)
{
    // Names a screen offers side by side, or that stand for different
    // actions, must not share one drawing.
    Symbols::forceBundledTheme();
    const char *pairs[][2] = {
        {"gauge.with.dots.needle.33percent", "gauge.with.dots.needle.50percent"},
        {"gauge.with.dots.needle.50percent", "gauge.with.dots.needle.67percent"},
        {"gauge.with.dots.needle.67percent", "gauge.with.dots.needle.100percent"},
        {"archivebox", "shippingbox"},
        {"archivebox.fill", "shippingbox"},
        {"bolt.shield", "lock.shield"},
        {"hand.raised", "bolt.shield"},
        {"hammer", "wrench.and.screwdriver"},
    };
    for (const auto &pair : pairs) {
        const QString a = QString::fromLatin1(pair[0]);
        const QString b = QString::fromLatin1(pair[1]);
        // Comparing the images catches two names mapped to one icon as well as two icons with the
        // same drawing.
        EXPECT_NE(Symbols::pixmap(a, 32, ColorRole::textPrimary).toImage(),
                  Symbols::pixmap(b, 32, ColorRole::textPrimary).toImage())
            << pair[0] << " and " << pair[1];
    }
}

TEST(SymbolsTest, AnUnknownNameGivesTheFallbackAndOneWarning)
{
    WarningCatcher warnings("quelvar.theme.symbols");
    // Used by no other test here, so a warning given elsewhere cannot take the place of the one
    // counted below.
    const QString unknown = QStringLiteral("no.such.symbol.anywhere");
    EXPECT_FALSE(Symbols::resolves(unknown));
    const QIcon first = Symbols::icon(unknown);
    EXPECT_FALSE(first.isNull());
    Symbols::icon(unknown);
    EXPECT_FALSE(Symbols::pixmap(unknown, 16, ColorRole::textPrimary).isNull());
    // Four lookups of the same name, yet it is reported once. ASSERT guards the index on the next
    // line.
    ASSERT_EQ(warnings.messages.size(), 1);
    EXPECT_TRUE(warnings.messages[0].contains(unknown));
}

TEST(ExternalLinksTest, OpensOnlyWebAndMailAddresses)
{
    QList<QUrl> opened;
    // Stands in for the desktop while it lives: it records the address and reports success, so no
    // browser or mail program starts.
    ExternalLinks::ScopedOpener opener([&opened](const QUrl &url) {
        opened << url;
        return true;
    });
    WarningCatcher warnings("quelvar.views.links");
    const struct {
        // The last two have an accepted scheme but no host or recipient, so checking the scheme
        // alone would not be enough.
        const char *url;
        bool opens;
    } cases[] = {
        {"https://example.com/docs?q=1", true},
        {"http://example.com", true},
        {"HTTPS://EXAMPLE.COM", true},
        {"mailto:team@example.com", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ssh://example.com", false},
        {"x-custom:open", false},
        {"/usr/bin/env", false},
        {"relative/path", false},
        {"https://", false},
        {"mailto:", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ExternalLinks::open(QUrl(QString::fromLatin1(c.url))), c.opens) << c.url;
    QStringList got;
    for (const QUrl &u : opened)
        got << u.toString();
    // QUrl puts scheme and host in lower case, so the third address comes back changed. The outer
    // parentheses keep the macro from splitting its arguments at the commas in the braces.
    EXPECT_EQ(got, (QStringList{QStringLiteral("https://example.com/docs?q=1"), QStringLiteral("http://example.com"),
                                QStringLiteral("https://example.com"), QStringLiteral("mailto:team@example.com")}));
    // Twelve addresses less the four opened: each refusal logs one warning.
    EXPECT_EQ(warnings.messages.size(), 8);
}

TEST(DiffModeGlyph, HalvesSplitAlongTheRisingDiagonal)
{
    // The plus of the symbol (upper left) falls in the first half, the
    // minus (lower right) in the second; together they cover the square.
    const QRectF square(0, 0, 16, 16);
    const QPainterPath upper = DiffModeGlyph::diagonalHalf(square, true);
    const QPainterPath lower = DiffModeGlyph::diagonalHalf(square, false);
    struct Case {
        QPointF point;
        bool inUpper;
    };
    // The diagonal is x + y = 16, with y growing downwards. (1, 14) and (14, 1) add up to 15 and
    // fall just inside the upper half; (15, 2) and (2, 15) add up to 17 and fall just outside it.
    for (const Case c : {Case{{4.5, 4.5}, true}, Case{{1, 14}, true}, Case{{14, 1}, true}, Case{{11.5, 11.5}, false},
                         Case{{15, 2}, false}, Case{{2, 15}, false}}) {
        EXPECT_EQ(upper.contains(c.point), c.inUpper) << c.point.x() << "," << c.point.y();
        EXPECT_EQ(lower.contains(c.point), !c.inUpper) << c.point.x() << "," << c.point.y();
    }
    // Each half is a triangle with corners at both ends of the diagonal, so its bounds are the
    // whole square.
    EXPECT_EQ(upper.boundingRect(), square);
    EXPECT_EQ(lower.boundingRect(), square);
}

// Every screen of a session's files shows its notice through this one view,
// on the canvas or on a surface: its title and its detail read as body text
// there (4.5:1 at least) in both schemes, and it shows the spinner only
// while the worktree is being made.
TEST(WorkspaceNoticeViewTest, ReadsAsBodyTextAndSpinsOnlyWhilePreparing)
{
    WorkspaceNoticeView view;
    view.setNotice({QStringLiteral("exclamationmark.triangle"), QStringLiteral("Gone"), QStringLiteral("Why."), false});
    view.resize(480, 240);
    view.show();
    EXPECT_FALSE(view.indicator()->isVisible());
    EXPECT_TRUE(view.symbol()->isVisible());
    EXPECT_EQ(view.text(), QStringLiteral("Gone\nWhy."));
    // The same view is given a second notice, so the symbol has to give way to the spinner without
    // a rebuild.
    view.setNotice({QStringLiteral("hourglass"), QStringLiteral("Preparing"), QStringLiteral("Wait."), true});
    EXPECT_TRUE(view.indicator()->isVisible());
    EXPECT_FALSE(view.symbol()->isVisible());

    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        SCOPED_TRACE(scheme == ColorScheme::dark ? "dark" : "light");
        const test::ScopedScheme drawn(scheme);
        // Lets the labels take up the new scheme before their palettes are read.
        QCoreApplication::processEvents();
        for (const ColorRole ground : {ColorRole::canvas, ColorRole::surface}) {
            // The casts give both labels one type, which the braced list needs.
            for (QLabel *label : {static_cast<QLabel *>(view.titleLabel()), static_cast<QLabel *>(view.detailLabel())}) {
                const QColor text = label->palette().color(QPalette::WindowText);
                // The ground colour is looked up under the scheme in force, so text and ground
                // belong to the same one.
                EXPECT_GE(test::contrast(text, Theme::color(ground)), 4.5)
                    << label->objectName().toStdString() << " on " << int(ground);
            }
        }
    }
}
