#pragma once

#include <QString>

namespace quelvar {

// The state of the check of the user's cloud API key. `unknown` carries a
// sentence for the user saying why the check could not decide. Never stored.
class KeyStatus {
public:
    enum class Case { unchecked, checking, valid, invalid, unknown };

    KeyStatus() = default;
    static KeyStatus unchecked() { return KeyStatus(Case::unchecked, {}); }
    static KeyStatus checking() { return KeyStatus(Case::checking, {}); }
    static KeyStatus valid() { return KeyStatus(Case::valid, {}); }
    static KeyStatus invalid() { return KeyStatus(Case::invalid, {}); }
    static KeyStatus unknown(QString reason) { return KeyStatus(Case::unknown, std::move(reason)); }

    Case kind() const { return m_case; }
    bool is(Case c) const { return m_case == c; }
    // The sentence of `unknown`; empty for every other case.
    const QString &reason() const { return m_reason; }

    bool operator==(const KeyStatus &) const = default;

private:
    KeyStatus(Case c, QString reason) : m_case(c), m_reason(std::move(reason)) {}

    Case m_case = Case::unchecked;
    QString m_reason;
};

} // namespace quelvar
