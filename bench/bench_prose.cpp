// Prose rendering on the GUI thread: the whole-transcript text of a long
// session, Markdown replies cold and while they stream, and many prose
// views re-measured when the transcript column changes width.
#include "BenchSupport.h"

#include "core/Repository.h"
#include "core/SessionSnapshot.h"
#include "state/ChatSession.h"
#include "views/components/MarkdownCaches.h"
#include "views/components/MarkdownParser.h"
#include "views/components/MarkdownText.h"
#include "views/components/ProseBuilder.h"
#include "views/components/ProseView.h"
#include "views/components/TranscriptTextBuilder.h"

#include <QApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace quelvar;

namespace {

// A reply of about `bytes` characters: headings, paragraphs with inline
// styles, lists, a quote and, when asked, fenced code every few sections.
QString reply(qsizetype bytes, bool withCode)
{
    QString text;
    // The length is tested only between sections, so the text ends on a whole section and may run
    // past `bytes` by part of one. Zero or less gives an empty string.
    for (int section = 0; text.size() < bytes; ++section) {
        text += QStringLiteral("## Section %1\n\n").arg(section);
        // A single arg() fills both places marked %1, the module path and the link.
        text += QStringLiteral("The change in `src/module_%1.cpp` keeps **every** caller working and drops the "
                               "*old* path; see [the notes](https://example.com/notes/%1) for ~~details~~ more.\n"
                               "A second line of the same paragraph continues the thought a little further.\n\n")
                    .arg(section);
        text += QStringLiteral("- first point about item %1\n- second point with `code`\n  - nested detail\n"
                               "1. step one\n2. step two\n\n> a quoted remark %1\n\n")
                    .arg(section);
        // With code on, sections 2, 5, 8 and so on get a fence that carries their own number.
        if (withCode && section % 3 == 2)
            text += QStringLiteral("```cpp\nint f(int x) {\n    return x * %1;\n}\n```\n\n").arg(section);
    }
    return text;
}

void layOut(const QList<MarkdownText::Segment> &segments)
{
    // Segments without a prose document are skipped. For the others, asking for size() after
    // setting the width makes the document finish its layout, which would otherwise be put off and
    // missed by the timing.
    for (const MarkdownText::Segment &segment : segments) {
        if (segment.prose) {
            segment.prose->setTextWidth(732);
            benchmark::DoNotOptimize(segment.prose->size());
        }
    }
}

void MarkdownCold50KReply(benchmark::State &state)
{
    const QString text = reply(50'000, true);
    for (auto _ : state) {
        // Emptied before every pass and outside the timing; otherwise the second pass could reuse
        // what the first one cached and would no longer be cold.
        state.PauseTiming();
        MarkdownCaches::clear();
        state.ResumeTiming();
        const auto segments = MarkdownText::segments(text, ProseStyle::body());
        layOut(segments);
    }
    // size() counts UTF-16 units, which equals the bytes here because the generated text is plain
    // ASCII.
    state.counters["bytes"] = double(text.size());
}

// The reply's view takes each flush: parse, render what changed, measure.
void MarkdownStreamed20KReplyFlush(benchmark::State &state)
{
    const QString base = reply(20'000, false);
    // Drops what an earlier benchmark may have cached, so the result doesn't depend on which ones
    // ran before.
    MarkdownCaches::clear();
    QString text = base;
    MarkdownText view;
    view.setFillsAvailableWidth(true);
    view.setProseWidth(732);
    // Measures at the same 732 pixels the view was given. Segments shown by some other widget fail
    // the cast and are left out.
    auto measure = [&] {
        for (const QString &id : view.segmentIds())
            if (auto *prose = qobject_cast<ProseView *>(view.segmentWidget(id)))
                benchmark::DoNotOptimize(prose->heightForWidth(732));
    };
    // The first full render and measure are paid here, before the loop, so that the timed passes
    // hold only the cost of a flush.
    view.setText(text);
    measure();
    // Numbers the flushes so each adds new words; flush 0 adds 23 characters. The base ends in a
    // blank line, so the first flush opens a paragraph and later ones lengthen it. The text is
    // never reset, so later passes work on a longer reply.
    int flush = 0;
    for (auto _ : state) {
        // One 33 ms flush of streamed text grows the last paragraph.
        text += QStringLiteral(" streamed%1 words arrive").arg(flush++);
        view.setText(text);
        measure();
    }
}

std::unique_ptr<ChatSession> longSession(const QString &folder, int entries)
{
    auto session = std::make_unique<ChatSession>(Repository::fromPath(folder), QStringLiteral("vendor/model-1"),
                                                 SandboxMode::readOnly, WireAPI::providerDefault,
                                                 ApprovalPolicy::never, EngineKind::exec, std::nullopt);
    // The 200 output lines are built once and joined afresh for each command entry.
    QStringList output;
    for (int line = 0; line < 200; ++line)
        output.append(QStringLiteral("build/obj/file_%1.o: compiled in 12 ms").arg(line));
    for (int i = 0; i < entries; ++i) {
        EntrySnapshot e;
        e.id = QStringLiteral("e%1").arg(i);
        // Five kinds in rotation: 5,000 entries make 1,000 of each, and the 1,000 commands bring
        // 200,000 lines of output. Each case sets just the fields its kind uses.
        switch (i % 5) {
        case 0:
            e.kind = QStringLiteral("user");
            e.text = QStringLiteral("Please look at module %1 and fix the failing test.").arg(i);
            break;
        case 1:
            e.kind = QStringLiteral("reasoning");
            e.text = QStringLiteral("The test fails because the parser drops the last line; checking callers.");
            break;
        case 2:
            e.kind = QStringLiteral("command");
            e.command = QStringLiteral("make -j8 test_%1").arg(i);
            e.output = output.join(u'\n');
            e.status = QStringLiteral("completed");
            break;
        case 3:
            e.kind = QStringLiteral("fileChange");
            e.changes = QList<FileChange>{{QStringLiteral("src/module_%1.cpp").arg(i), QStringLiteral("update")}};
            break;
        default:
            e.kind = QStringLiteral("assistant");
            e.text = QStringLiteral("Fixed the parser so the last line is kept, and added a test for it. "
                                    "Every caller still passes.");
            break;
        }
        session->restore(e);
    }
    return session;
}

void TranscriptTextBuild5000Entries(benchmark::State &state)
{
    // Declared before the session so that it is destroyed after it: the directory is removed only
    // once the session using its path is gone.
    QTemporaryDir folder;
    const auto session = longSession(folder.path(), 5000);
    // The session is built once and stays the same, so every pass turns the same entries into a
    // new document.
    for (auto _ : state)
        benchmark::DoNotOptimize(TranscriptTextBuilder::build(*session));
}

void TranscriptTextBuildAndLayOut5000Entries(benchmark::State &state)
{
    QTemporaryDir folder;
    const auto session = longSession(folder.path(), 5000);
    for (auto _ : state) {
        const auto document = TranscriptTextBuilder::build(*session);
        // This is the one step more than in the benchmark above, so the difference between the two
        // results is the cost of laying the document out.
        document->setTextWidth(732);
        benchmark::DoNotOptimize(document->size());
    }
}

std::shared_ptr<QTextDocument> proseDocument(int i)
{
    // The number makes each reply's text different, so no two of the views hold the same content.
    return ProseBuilder::build(
        MarkdownParser::blocks(QStringLiteral("Reply %1: the change keeps **every** caller working and drops the "
                                              "old path, see `src/module.cpp` and the notes.")
                                   .arg(i)),
        ProseStyle::body());
}

void ProseViews2000Remeasured(benchmark::State &state)
{
    // The views have no parent and are never shown; the vector owns them and they are asked for
    // their height directly, which leaves painting out of the result.
    std::vector<std::unique_ptr<ProseView>> views;
    for (int i = 0; i < 2000; ++i) {
        auto view = std::make_unique<ProseView>();
        view->setDocument(proseDocument(i));
        views.push_back(std::move(view));
    }
    qreal width = 500;
    for (auto _ : state) {
        // A new column width: every view measures once at it.
        width += 0.5;
        for (const auto &view : views)
            benchmark::DoNotOptimize(view->heightForWidth(int(width)));
    }
}

} // namespace

BENCHMARK(MarkdownCold50KReply)->Unit(benchmark::kMillisecond);
BENCHMARK(MarkdownStreamed20KReplyFlush)->Unit(benchmark::kMillisecond);
BENCHMARK(TranscriptTextBuild5000Entries)->Unit(benchmark::kMillisecond);
BENCHMARK(TranscriptTextBuildAndLayOut5000Entries)->Unit(benchmark::kMillisecond);
BENCHMARK(ProseViews2000Remeasured)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Whatever reads QUELVAR_HOME during the run gets this throwaway folder. It lives until main
    // returns, so it outlasts all the benchmarks.
    QTemporaryDir home;
    qputenv("QUELVAR_HOME", home.path().toLocal8Bit());
    return bench::runBenchmarks<QApplication>(argc, argv);
}
