/*
 * Overrides one environment variable for the life of an object and hands its former state back to
 * changeEnvironment at the end.
 */
#pragma once

#include "support/Environment.h"

#include <QByteArray>
#include <QtGlobal>

#include <optional>

namespace quelvar::test {

// Sets or unsets an environment variable for a scope (see
// changeEnvironment).
class ScopedEnv {
public:
    ScopedEnv(const char *name, std::optional<QByteArray> value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_previous(qgetenv(name))
    {
        changeEnvironment(name, value);
    }
    ~ScopedEnv()
    {
        changeEnvironment(m_name, m_had ? std::optional(m_previous) : std::nullopt);
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    // Only the pointer is kept, so the name must outlive this object, as a string literal does.
    const char *m_name;
    // Tells a variable that was set to an empty value from one that was unset.
    bool m_had;
    QByteArray m_previous;
};

} // namespace quelvar::test
