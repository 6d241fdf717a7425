/*
 * Supplies a default model that reports itself unavailable and answers any prompt with no value.
 */
#include "platform/LanguageModel.h"

namespace quelvar {

namespace {

class UnavailableModel final : public LanguageModel {
public:
    bool isAvailable() const override { return false; }
    QCoro::Task<std::optional<QString>> respond(QString, QString, std::shared_ptr<std::atomic<bool>>) override
    {
        co_return std::nullopt;
    }
};

} // namespace

LanguageModel *LanguageModel::systemDefault()
{
    // One shared instance; callers must not delete it.
    static UnavailableModel model;
    return &model;
}

} // namespace quelvar
