/*
 * Records capacity failures on an AppModel and checks when a model counts as degraded, for how
 * long, and which model a recovery fork then uses. Two failures close enough together start a
 * period of 900 seconds, and the history is stored, so a newly made AppModel reads it back. The
 * tests move time with advance to sit exactly on the boundaries. The fork test degrades models the
 * same way before it forks a stored session.
 */
#include "AppModelTest.h"

using namespace quelvar;
using namespace quelvar::test;

namespace {

class AppModelHealthTest : public AppModelTest {
protected:
    // Both agent lookups find nothing, so an agent installed on the machine cannot influence the
    // tests.
    AppModel::Services services()
    {
        AppModel::Services s;
        s.bundledCodexCandidates = [] { return QStringList(); };
        s.locateCodex = [](const std::optional<QString> &) { return std::optional<QString>(); };
        return s;
    }

    // Set up with the fixture, so the replaced services are in effect before a test body calls
    // makeModel.
    AppModel::ScopedServices scopedServices{services()};
};

TEST_F(AppModelHealthTest, SecondFailureInsideTheWindowDegradesForFifteenMinutes)
{
    // The window is 600 seconds with the end left out. After 599 seconds both failures count;
    // after 600 the first has expired and is dropped, leaving one.
    const struct {
        double gap;
        bool degraded;
        size_t failuresKept;
    } cases[] = {{599, true, 2}, {600, false, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.gap);
        // Each row gets its own id, because the history is stored and would otherwise carry over
        // into the next row.
        const QString id = QStringLiteral("m-%1").arg(c.gap);
        auto app = makeModel();
        app->recordCapacityFailure(id);
        EXPECT_FALSE(app->isModelDegraded(id));
        advance(c.gap);
        app->recordCapacityFailure(id);
        // The period is counted from the second failure, not from the first.
        const Timestamp second = Timestamp::now();
        EXPECT_EQ(app->isModelDegraded(id), c.degraded);
        EXPECT_EQ(app->modelHealth().at(id).capacityFailures.size(), c.failuresKept);
        if (c.degraded) {
            EXPECT_EQ(app->modelHealth().at(id).degradedUntil, second.addingSeconds(900));
            // The stored history carries the state across a restart.
            advance(899);
            EXPECT_TRUE(makeModel()->isModelDegraded(id));
            // At 899 seconds the model is still degraded and at 900 it no longer is, so the end
            // time itself is outside the period.
            advance(1);
            EXPECT_FALSE(makeModel()->isModelDegraded(id));
        }
    }
}

TEST_F(AppModelHealthTest, FurtherFailureWhileDegradedExtendsThePeriod)
{
    auto app = makeModel();
    const QString id = QStringLiteral("a/m");
    app->recordCapacityFailure(id);
    advance(100);
    app->recordCapacityFailure(id);
    advance(300);
    // The failures come at 0, 100 and 400 seconds. The second sets the end to 1000, and the third
    // moves it to 1300.
    app->recordCapacityFailure(id);
    EXPECT_EQ(app->modelHealth().at(id).degradedUntil, Timestamp::now().addingSeconds(900));
    EXPECT_FALSE(app->isModelDegraded(QStringLiteral("never/failed")));
}

BrenvaldiumModel catalogModel(const QString &id)
{
    BrenvaldiumModel m;
    m.id = id;
    return m;
}

// Also gives an empty string when the last entry is not a note, so a fork must end with its note
// to pass.
QString lastNote(const ChatSession &session)
{
    const auto *note = session.entries().isEmpty() ? nullptr : session.entries().back().as<NoteEntry>();
    return note ? note->text() : QString();
}

TEST_F(AppModelHealthTest, RecoveryForkPicksTheFirstHealthyOtherModel)
{
    const QString source = QStringLiteral("p/source");
    // In the first row the empty id, the source and the degraded p/busy are passed over, which
    // leaves p/other-c; the note drops the provider part. In the second row nothing healthy is
    // left, so the default is used although it is degraded. In the last two the default is the
    // source itself or empty, so the fork keeps the source model and the note asks for a choice.
    const struct {
        const char *name;
        QStringList catalog;
        QStringList degraded;
        QString defaultModel;
        QString expectedModel;
        QString expectedNote;
    } cases[] = {
        {"healthy catalog model", {"", "p/source", "p/busy", "p/other-c"}, {"p/busy"}, "p/default", "p/other-c",
         "Recovery fork created with other-c. Choose another model if needed."},
        {"default even when degraded", {"p/source", "p/busy"}, {"p/busy", "p/default"}, "p/default", "p/default",
         "Recovery fork created with default. Choose another model if needed."},
        {"default equals the source", {"p/source", "p/busy"}, {"p/busy"}, "p/source", "p/source",
         "Recovery fork created. Choose a model before sending."},
        {"no default never empties the model", {"p/source"}, {}, "", "p/source",
         "Recovery fork created. Choose a model before sending."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Repository repo = Repository::fromPath(QStringLiteral("/nonexistent/recovery"));
        SessionSnapshot stored = storedSession(repo, QStringLiteral("New session"));
        stored.modelID = source;
        storage->stored = {stored};
        auto app = makeModel();
        QList<BrenvaldiumModel> catalog;
        for (const QString &id : c.catalog)
            catalog << catalogModel(id);
        app->setModels(catalog);
        for (const QString &id : c.degraded) {
            // Two failures at the same moment are inside the window, so this is enough to degrade
            // the model.
            app->recordCapacityFailure(id);
            app->recordCapacityFailure(id);
        }
        app->setSelectedModelID(c.defaultModel);
        // Taken before the fork, which moves to the front of the session list.
        const auto original = app->sessions().front();

        const auto fork = app->forkForModelRecovery(*original);
        EXPECT_EQ(fork->modelID(), c.expectedModel);
        EXPECT_EQ(lastNote(*fork), c.expectedNote);
        EXPECT_EQ(fork->title(), QStringLiteral("Session (fallback)"));
        EXPECT_EQ(app->sessions().front(), fork);
        EXPECT_EQ(app->selectedSessionID(), fork->id());
        EXPECT_EQ(app->pendingModelPickerSessionID(), fork->id());
        // Forking must leave the original session on its own model.
        EXPECT_EQ(original->modelID(), source);
    }
}

} // namespace
