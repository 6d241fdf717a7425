// The screens tour: builds every registered screen from fixture state, shows
// it at its size on the offscreen platform in the light and the dark scheme,
// and writes <area>-<screen>-light.png and -dark.png with an index.html.
//
//   quelvar_tour --out DIR [--only TEXT]   write the pictures
//   quelvar_tour --check [--only TEXT]     build and render, write nothing
//   quelvar_tour --check --shard K/N       the Kth of N even shares (K from 1)
//   quelvar_tour --list                    print the screens
#include "Tour.h"

#include "support/TestEnvironment.h"
#include "theme/Motion.h"
#include "theme/Symbols.h"
#include "theme/ThemeController.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLocale>
#include <QTextStream>

#include <cstdio>

using namespace quelvar;
using namespace quelvar::tour;

// The AddressSanitizer runtime finds this function by its plain C name and calls it before main(),
// so the name and the C linkage must stay as they are.
extern "C" const char *__asan_default_options()
{
    return "detect_leaks=0";
}

namespace {

// A picture that is all one colour shows nothing of the screen.
bool showsSomething(const QImage &image)
{
    if (image.isNull() || image.width() == 0 || image.height() == 0)
        return false;
    // Compares every third pixel of every third row with the top left one and stops at the first
    // difference. A 120x60 image takes at most 40 x 20 = 800 samples, so a difference counts only
    // where a sample lands.
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3)
            if (image.pixel(x, y) != first)
                return true;
    return false;
}

// Draws one screen in one scheme from a context of its own, so nothing a screen does to its model
// reaches the next picture. A builder that returns null gives a null image, which showsSomething()
// turns down and main() counts as a failure.
QImage render(const Screen &screen, ColorScheme scheme)
{
    // The scheme comes first, so that the context and the widget are built under it.
    ThemeController::apply(scheme);
    TourContext context;
    QWidget *widget = screen.build(context);
    if (!widget)
        return {};
    widget->setAttribute(Qt::WA_DontShowOnScreen, false);
    widget->resize(screen.size);
    widget->show();
    context.settle();
    // Showing the widget and letting its work settle can change its size, so the size is set again
    // and the layout given time to follow. A widget's minimum size still wins, so the image can be
    // larger than asked.
    widget->resize(screen.size);
    context.settle();
    const QImage image = widget->grab().toImage();
    // The widget uses the context's model, so it is deleted by hand before the context goes out of
    // scope; settling once more runs what the deletion left queued while the model still exists.
    delete widget;
    context.settle();
    return image;
}

// Writes a page with one section per stem, showing the light and the dark picture side by side.
// For app-update-banner it points to app-update-banner-light.png and app-update-banner-dark.png by
// bare file name, so the page must stay in the same folder as the pictures.
void writeIndex(const QDir &out, const QStringList &stems)
{
    QFile file(out.filePath(QStringLiteral("index.html")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    QTextStream html(&file);
    html << "<!doctype html>\n<meta charset=\"utf-8\">\n<title>Quelvar screens</title>\n"
            "<style>body{font:14px sans-serif;margin:24px;background:#888}"
            "section{margin-bottom:32px}img{max-width:49%;vertical-align:top;margin-right:1%}</style>\n";
    for (const QString &stem : stems) {
        html << "<section><h2>" << stem.toHtmlEscaped() << "</h2>\n";
        for (const char *scheme : {"light", "dark"})
            html << "<img src=\"" << stem.toHtmlEscaped() << '-' << scheme << ".png\" alt=\"" << stem.toHtmlEscaped()
                 << ' ' << scheme << "\">\n";
        html << "</section>\n";
    }
}

} // namespace

// Exit status: 0 when every picture came out or the screens were only listed, 1 when at least one
// failed, 2 for unusable options or an output folder that cannot be made.
int main(int argc, char **argv)
{
    // Has to be set before QApplication is constructed, since that is when Qt picks its platform
    // plugin. A value already in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // A fixed locale keeps the pictures the same on every machine; English
    // (United States) shows numbers grouped as a user sees them.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quelvar"));
    QApplication::setOrganizationName(QStringLiteral("Quelvar"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Renders every screen in the light and the dark scheme."));
    parser.addHelpOption();
    const QCommandLineOption outOption(QStringLiteral("out"), QStringLiteral("Folder for the pictures."),
                                       QStringLiteral("dir"));
    const QCommandLineOption checkOption(QStringLiteral("check"),
                                         QStringLiteral("Build and render every screen; write nothing."));
    const QCommandLineOption onlyOption(QStringLiteral("only"),
                                        QStringLiteral("Only screens whose <area>-<screen> contains this."),
                                        QStringLiteral("text"));
    const QCommandLineOption listOption(QStringLiteral("list"), QStringLiteral("Print the screens."));
    const QCommandLineOption shardOption(QStringLiteral("shard"),
                                         QStringLiteral("Only every Nth screen, starting at the Kth."),
                                         QStringLiteral("K/N"));
    parser.addOptions({outOption, checkOption, onlyOption, listOption, shardOption});
    // Ends the process itself for --help and for unknown options.
    parser.process(application);
    int shard = 1;
    int shards = 1;
    if (parser.isSet(shardOption)) {
        // "3/4" gives two numbers and passes. "3" gives one part, so both flags stay false and it
        // is refused; "0/4" and "5/4" fail the range test.
        const QStringList parts = parser.value(shardOption).split(QLatin1Char('/'));
        bool kOk = false;
        bool nOk = false;
        if (parts.size() == 2) {
            shard = parts[0].toInt(&kOk);
            shards = parts[1].toInt(&nOk);
        }
        if (!kOk || !nOk || shards < 1 || shard < 1 || shard > shards) {
            std::fprintf(stderr, "quelvar_tour: --shard takes K/N with 1 <= K <= N\n");
            return 2;
        }
    }

    std::vector<Screen> chosen;
    for (const Screen &s : screens()) {
        const QString stem = s.area + QLatin1Char('-') + s.name;
        // The match is case-sensitive and may fall anywhere in the stem: "update" picks both
        // app-update-banner and app-update-check-result.
        if (!parser.isSet(onlyOption) || stem.contains(parser.value(onlyOption)))
            chosen.push_back(s);
    }
    // Registration order is not fixed across source files. Sorting by area and name gives separate
    // runs the same sequence, which the shares below need if they are to cover every screen
    // exactly once.
    std::sort(chosen.begin(), chosen.end(), [](const Screen &a, const Screen &b) {
        return std::pair(a.area, a.name) < std::pair(b.area, b.name);
    });
    if (shards > 1) {
        std::vector<Screen> share;
        // Deals the screens out in turn: with 7 screens and N = 3, share 1 takes indexes 0, 3 and
        // 6, share 2 takes 1 and 4, and share 3 takes 2 and 5. A share past the end of a short
        // list is empty and succeeds.
        for (std::size_t i = std::size_t(shard - 1); i < chosen.size(); i += std::size_t(shards))
            share.push_back(chosen[i]);
        chosen = std::move(share);
    }
    // Comes after the filter and the shares, so --list shows exactly what the same options would
    // render.
    if (parser.isSet(listOption)) {
        for (const Screen &s : chosen)
            std::printf("%s-%s %dx%d\n", qPrintable(s.area), qPrintable(s.name), s.size.width(), s.size.height());
        return 0;
    }
    // --check wins when --out is given too: no folder is made and no file written.
    const bool check = parser.isSet(checkOption);
    if (!check && !parser.isSet(outOption)) {
        std::fprintf(stderr, "quelvar_tour: give --out DIR or --check\n");
        return 2;
    }
    QDir out(parser.value(outOption));
    if (!check && !out.mkpath(QStringLiteral(".")))
        return 2;

    // Must exist before the first render(), whose context creates Git repositories, and lasts
    // until main() returns.
    test::TestEnvironment environment;
    // Animations off and bundled icons make a picture independent of timing and of the desktop's
    // icon theme.
    Motion::setEnabled(false);
    Symbols::forceBundledTheme();

    int failures = 0;
    QStringList stems;
    for (const Screen &screen : chosen) {
        const QString stem = screen.area + QLatin1Char('-') + screen.name;
        for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
            const char *schemeName = scheme == ColorScheme::dark ? "dark" : "light";
            const QImage image = render(screen, scheme);
            // Failures are counted per picture, so a screen that is blank in both schemes adds
            // two. The loop carries on, and one run reports them all.
            if (!showsSomething(image)) {
                std::fprintf(stderr, "FAIL %s (%s): rendered nothing\n", qPrintable(stem), schemeName);
                ++failures;
                continue;
            }
            if (!check) {
                const QString file = out.filePath(QStringLiteral("%1-%2.png").arg(stem, QLatin1String(schemeName)));
                // QImage picks the PNG format from the file name's suffix.
                if (!image.save(file)) {
                    std::fprintf(stderr, "FAIL %s: cannot write %s\n", qPrintable(stem), qPrintable(file));
                    ++failures;
                    continue;
                }
            }
            std::printf("ok %s (%s) %dx%d\n", qPrintable(stem), schemeName, image.width(), image.height());
        }
        stems << stem;
    }
    if (!check)
        writeIndex(out, stems);
    std::printf("%d screens, %d failures\n", int(chosen.size()), failures);
    return failures == 0 ? 0 : 1;
}
