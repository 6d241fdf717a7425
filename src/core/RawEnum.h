#pragma once

#include <QHashFunctions>
#include <QLatin1String>
#include <QString>
#include <QStringView>

#include <array>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <vector>

namespace quelvar {

// Enumerations with raw strings.
//
// Every such enumeration is an `enum class` whose raw strings are listed once,
// in declaration order, by a specialisation of RawEnumTable next to it:
//
//     enum class SandboxMode { readOnly, workspaceWrite, dangerFullAccess };
//     template <> struct RawEnumTable<SandboxMode> {
//         static constexpr std::array cases{
//             RawCase{SandboxMode::readOnly, "read-only"},
//             RawCase{SandboxMode::workspaceWrite, "workspace-write"},
//             RawCase{SandboxMode::dangerFullAccess, "danger-full-access"},
//         };
//     };
//
// rawValue() prints a case, fromRawValue() parses text (exact and
// case-sensitive: no trimming, no case folding; anything else gives no
// value), allCases() lists the cases in table order. The JSON codec
// (core/Json.h) stores such enumerations as their raw string and fails a
// record on an unknown one.

template <typename E>
struct RawCase {
    E value;
    const char *raw; // ASCII
};

template <typename E>
RawCase(E, const char *) -> RawCase<E>;

template <typename E>
struct RawEnumTable; // specialise for each enumeration

template <typename E>
concept RawEnum = requires {
    RawEnumTable<E>::cases;
    requires std::is_enum_v<E>;
};

template <RawEnum E>
QString rawValue(E value)
{
    for (const auto &c : RawEnumTable<E>::cases) {
        if (c.value == value)
            return QString::fromLatin1(c.raw);
    }
    return {};
}

template <RawEnum E>
std::optional<E> fromRawValue(QStringView text)
{
    for (const auto &c : RawEnumTable<E>::cases) {
        if (text == QLatin1String(c.raw))
            return c.value;
    }
    return std::nullopt;
}

template <RawEnum E>
std::vector<E> allCases()
{
    std::vector<E> out;
    out.reserve(RawEnumTable<E>::cases.size());
    for (const auto &c : RawEnumTable<E>::cases)
        out.push_back(c.value);
    return out;
}

// Position of `value` in the table (its declaration order), -1 if absent.
template <RawEnum E>
int caseIndex(E value)
{
    int i = 0;
    for (const auto &c : RawEnumTable<E>::cases) {
        if (c.value == value)
            return i;
        ++i;
    }
    return -1;
}

// Hashing by case, for QHash/QSet keys.
template <RawEnum E>
size_t qHash(E value, size_t seed = 0) noexcept
{
    return ::qHash(static_cast<std::underlying_type_t<E>>(value), seed);
}

} // namespace quelvar
