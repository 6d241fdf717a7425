/*
 * Pictures the onboarding screen in its account step and its model step. The account screens put a
 * key in the view, replace the key validator with a coroutine that gives a chosen answer or none
 * in time, and then press Continue. The model screens set the key, catalog, loading flag and error
 * on the AppModel first, then build the view over that state. No screen needs a real key or a
 * network.
 */
#include "Tour.h"

#include "state/AppModel.h"
#include "views/onboarding/OnboardingView.h"

#include <QLineEdit>

using namespace quelvar;
using namespace quelvar::tour;

namespace {

// A key check that never answers: the screen stays "checking".
QCoro::Task<KeyStatus> neverAnswered(QString)
{
    // The hour far outlasts the taking of a picture. The co_return after it gives the coroutine a
    // result but is not reached in that time.
    co_await Clock::current()->sleep(std::chrono::hours(1));
    co_return KeyStatus::unknown(QString());
}

// A check answered at once with `status`.
QCoro::Task<KeyStatus> answered(KeyStatus status)
{
    co_return status;
}

// Opens the view on the account step. The key goes into both the field and the controller, so the
// visible text and the key to be checked agree without relying on a signal between them.
OnboardingView *accountStep(TourContext &c, const QString &key = QString())
{
    c.app().setRoute(AppModel::Route::onboarding);
    auto *view = new OnboardingView(c.app());
    view->keyField()->setText(key);
    view->controller().setKey(key);
    return view;
}

OnboardingView *checked(TourContext &c, KeyStatus status)
{
    OnboardingView *view = accountStep(c, QStringLiteral("bv-3f9a…"));
    // The validator must be in place before Continue is pressed, or the press would use the one
    // already there. The status is captured by value, because this function may have returned
    // before the check runs.
    view->controller().setKeyValidator([status](QString) { return answered(status); });
    view->controller().continueTapped();
    return view;
}

// The model step over a model that has a key and the given catalog state.
OnboardingView *modelStep(TourContext &c, const QList<BrenvaldiumModel> &models, bool loading,
                          std::optional<QString> error)
{
    c.app().setRoute(AppModel::Route::onboarding);
    c.app().setHasKey(true);
    c.app().setModels(models);
    c.app().setModelsLoading(loading);
    c.app().setModelsError(std::move(error));
    return new OnboardingView(c.app());
}

BrenvaldiumModel model(const char *id, const char *name)
{
    BrenvaldiumModel m;
    m.id = QString::fromLatin1(id);
    m.displayName = QString::fromLatin1(name);
    return m;
}

} // namespace

QUELVAR_TOUR_SCREEN("onboarding", "account-empty", 1000, 760,
                    [](TourContext &c) -> QWidget * { return accountStep(c); });

QUELVAR_TOUR_SCREEN("onboarding", "account-checking", 1000, 760, [](TourContext &c) -> QWidget * {
    OnboardingView *view = accountStep(c, QStringLiteral("bv-3f9a8c2e71d4"));
    view->controller().setKeyValidator([](QString key) { return neverAnswered(std::move(key)); });
    view->controller().continueTapped();
    return view;
});

QUELVAR_TOUR_SCREEN("onboarding", "account-rejected", 1000, 760,
                    [](TourContext &c) -> QWidget * { return checked(c, KeyStatus::invalid()); });

// An unknown result carries a message and is neither accepted nor rejected, unlike the invalid one
// above.
QUELVAR_TOUR_SCREEN("onboarding", "account-undecided", 1000, 760, [](TourContext &c) -> QWidget * {
    return checked(c, KeyStatus::unknown(QStringLiteral("No internet connection — check your network and retry.")));
});

QUELVAR_TOUR_SCREEN("onboarding", "model-loading", 1000, 760,
                    [](TourContext &c) -> QWidget * { return modelStep(c, {}, true, std::nullopt); });

QUELVAR_TOUR_SCREEN("onboarding", "model-catalog", 1000, 760, [](TourContext &c) -> QWidget * {
    const QList<BrenvaldiumModel> catalog = {model("anthropic/claude-sonnet-5", "Claude Sonnet 5"),
                                             model("openai/gpt-5.3-codex", "GPT-5.3 Codex"),
                                             model("qwen/qwen3-coder", "Qwen3 Coder")};
    // The selection is made before the view is built, so the view finds it together with the
    // catalog.
    c.app().setSelectedModelID(QStringLiteral("openai/gpt-5.3-codex"));
    return modelStep(c, catalog, false, std::nullopt);
});

QUELVAR_TOUR_SCREEN("onboarding", "model-fetch-failed", 1000, 760, [](TourContext &c) -> QWidget * {
    // An empty catalog with loading off and an error set is what sets this state apart from
    // loading.
    return modelStep(c, {}, false, QStringLiteral("Brenvaldium returned HTTP 503."));
});
