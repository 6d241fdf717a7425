#pragma once

#include <QCoroTask>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>

namespace quelvar {

// The system's on-device language model, used only to title sessions.
// Linux has no such model: the system default reports itself unavailable,
// and the provisional title stays.
class LanguageModel {
public:
    virtual ~LanguageModel() = default;

    virtual bool isAvailable() const = 0;
    // One reply to `prompt` under `instructions`, with default generation
    // options and no tools. No value on failure. The model stops early (and
    // gives no value) once `cancelled` is set.
    virtual QCoro::Task<std::optional<QString>> respond(QString instructions, QString prompt,
                                                        std::shared_ptr<std::atomic<bool>> cancelled) = 0;

    // The platform's default model.
    static LanguageModel *systemDefault();
};

} // namespace quelvar
