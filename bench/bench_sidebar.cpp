// The sidebar's listing over 500 sessions in 20 repositories: the list built
// afresh for a filter change, and for one search keystroke over sessions
// holding 5 MB of transcript text in all.
#include "BenchSupport.h"

#include "core/TimelineEntries.h"
#include "state/ChatSession.h"
#include "views/shell/SessionListing.h"

#include "core/Clock.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace quelvar;

namespace {

// Sessions are dealt to the repositories in turn, so 500 over 20 gives each repository 25.
constexpr int repositoryCount = 20;
constexpr int sessionCount = 500;
constexpr int entriesPerSession = 10;
// 500 sessions × 10 entries × 1,000 characters = 5 MB of text.
constexpr int entryLength = 1000;

struct Fixture {
    QTemporaryDir home;
    ManualClock clock;
    // Takes the address of `clock`, so it must stay declared after it: members are destroyed in
    // reverse order, and the clock has to outlive this scope.
    ScopedClock scoped{&clock};
    QList<Repository> repositories;
    QList<std::shared_ptr<ChatSession>> sessions;

    Fixture()
    {
        for (int r = 0; r < repositoryCount; ++r)
            repositories << Repository::fromPath(home.filePath(QStringLiteral("repo-%1").arg(r)));
        const QString filler = QStringLiteral("the quick brown fox jumps over the lazy dog while the build runs ");
        for (int s = 0; s < sessionCount; ++s) {
            // Sessions are made 30 seconds apart on the manual clock, without any real waiting.
            clock.advance(std::chrono::seconds(30));
            auto session = std::make_shared<ChatSession>(
                repositories[s % repositoryCount], QStringLiteral("openai/gpt-5.3-codex"), SandboxMode::readOnly,
                WireAPI::providerDefault, ApprovalPolicy::never, EngineKind::exec, std::nullopt);
            session->setTitle(QStringLiteral("Session %1 on the parser").arg(s));
            for (int e = 0; e < entriesPerSession; ++e) {
                QString text;
                // The filler is 65 characters long, so 16 copies give 1,040 and the cut below
                // leaves exactly 1,000.
                while (text.size() < entryLength)
                    text += filler;
                text.truncate(entryLength);
                if (e % 2 == 0)
                    session->appendEntry(std::make_shared<UserEntry>(text));
                else
                    session->appendEntry(std::make_shared<AssistantEntry>(QStringLiteral("a%1").arg(e), text, false));
            }
            session->setIsPinned(s % 37 == 0);
            // Every fifth session makes 100 archived ones. As 5 divides the repository count, they
            // fill repositories 0, 5, 10 and 15 completely and leave the other 16 with none;
            // changing either number changes that mix.
            if (s % 5 == 0)
                session->setArchivedAt(Timestamp::now());
            sessions << session;
        }
    }
    ~Fixture()
    {
        for (const auto &s : sessions)
            s->shutdown();
    }
};

// Built on the first call and kept until the process exits, so the cost of filling 500 sessions
// stays out of the timed loops. Both benchmarks share it and must leave the sessions unchanged.
Fixture &fixture()
{
    static Fixture f;
    return f;
}

void SidebarListingFilterChange(benchmark::State &state)
{
    Fixture &f = fixture();
    const auto filters = allCases<SessionInboxFilter>();
    size_t next = 0;
    for (auto _ : state) {
        const SessionListing listing =
            makeSessionListing(f.repositories, f.sessions, filters[next++ % filters.size()], QString(), {});
        benchmark::DoNotOptimize(listing.rows.size());
        // `next` has already moved on, so the count is for the filter after the one just listed:
        // the first round lists case 0 and counts case 1. Both calls are in the measured time.
        benchmark::DoNotOptimize(countSessions(f.sessions, filters[next % filters.size()]));
    }
}
BENCHMARK(SidebarListingFilterChange)->Unit(benchmark::kMillisecond);

void SidebarSearchKeystroke(benchmark::State &state)
{
    Fixture &f = fixture();
    // No session holds the query, so every transcript is read to its end.
    const QStringList keystrokes = {QStringLiteral("z"), QStringLiteral("ze"), QStringLiteral("zeb"),
                                    QStringLiteral("zebr"), QStringLiteral("zebra")};
    // The rounds walk through the five queries and start again at the sixth, so the reported time
    // is an average over query lengths.
    int next = 0;
    for (auto _ : state) {
        const SessionListing listing = makeSessionListing(f.repositories, f.sessions, SessionInboxFilter::all,
                                                          keystrokes[next++ % keystrokes.size()], {});
        benchmark::DoNotOptimize(listing.rows.size());
    }
}
BENCHMARK(SidebarSearchKeystroke)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return bench::runBenchmarks<QCoreApplication>(argc, argv);
}
