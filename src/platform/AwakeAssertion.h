#pragma once

#include <QString>

namespace quelvar {

// Keeps the computer from idle sleep while active; the default does
// nothing. `reason` is what the system shows as the holder's purpose.
class AwakeAssertion {
public:
    virtual ~AwakeAssertion() = default;
    virtual void setActive(bool active, const QString &reason) = 0;
};

} // namespace quelvar
