#include "Tour.h"

#include "core/Clock.h"
#include "platform/ApplicationActivation.h"
#include "platform/Updater.h"
#include "state/AppModel.h"
#include "state/AppUpdater.h"
#include "support/TempGitRepo.h"
#include "views/AppModelFixture.h"

#include <QApplication>
#include <QVBoxLayout>

#include <map>

namespace quelvar::tour {

namespace {

// The views' fixture, used outside a test case.
class Fixture final : public test::AppModelFixture {
public:
    void TestBody() override {}
    using AppModelFixture::activation;
    using AppModelFixture::app;
    using AppModelFixture::drainBackgroundWork;
    using AppModelFixture::manualUpdater;
    using AppModelFixture::updater;
};

std::vector<Screen> &registry()
{
    static std::vector<Screen> all;
    return all;
}

} // namespace

struct TourContext::State {
    ManualClock clock{QDateTime(QDate(2026, 3, 14), QTime(10, 30), Qt::UTC)};
    ScopedClock scopedClock{&clock};
    Fixture fixture;
    std::map<QString, test::TempGitRepo> repositories;
};

TourContext::TourContext() : d(std::make_unique<State>())
{
    for (const QString name : {QStringLiteral("quelvar"), QStringLiteral("website")})
        repositoryPath(name);
}

TourContext::~TourContext() = default;

AppModel &TourContext::app()
{
    return *d->fixture.app;
}

AppUpdater &TourContext::updater()
{
    return *d->fixture.updater;
}

ManualUpdater &TourContext::updateSource()
{
    return d->fixture.manualUpdater;
}

ManualClock &TourContext::clock()
{
    return d->clock;
}

QString TourContext::repositoryPath(const QString &name)
{
    auto it = d->repositories.find(name);
    if (it == d->repositories.end()) {
        test::TempGitRepo repo;
        repo.write(QStringLiteral("src/main.cpp"), "int main() { return 0; }\n");
        repo.commitAll(QStringLiteral("Add the entry point"));
        // Registered under the repository's own name.
        const QString renamed = repo.path();
        it = d->repositories.emplace(name, std::move(repo)).first;
        app().addRepository(renamed);
    }
    return it->second.path();
}

void TourContext::settle()
{
    for (int i = 0; i < 3; ++i) {
        QApplication::processEvents();
        Fixture::drainBackgroundWork();
    }
}

int registerScreen(Screen screen)
{
    registry().push_back(std::move(screen));
    return int(registry().size());
}

const std::vector<Screen> &screens()
{
    return registry();
}

QWidget *page(QWidget *content, int margin)
{
    auto *host = new QWidget;
    host->setAutoFillBackground(true);
    host->setBackgroundRole(QPalette::Window);
    auto *layout = new QVBoxLayout(host);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->addWidget(content);
    layout->addStretch(1);
    return host;
}

} // namespace quelvar::tour
