#pragma once

#include "core/RawEnum.h"
#include "core/Timestamp.h"
#include "core/Uuid.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QUuid>

#include <cmath>
#include <concepts>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace quelvar {

// The strict JSON codec every stored record goes through.
//
// Rules:
// - a required key that is missing or null fails the whole record;
// - an optional value without content is omitted on write, and reads as
//   absent when the key is missing or null;
// - a value of the wrong JSON type, an unknown raw string of an enumeration,
//   a non-whole or out-of-range number for an integer, a number for a boolean
//   or a UUID that is not canonical text fails the whole record;
// - keys a record does not know are ignored;
// - dates are numbers of seconds since 2001-01-01 00:00:00 UTC (Timestamp),
//   UUIDs upper-case canonical text, output is compact.
//
// A record opts in with two members:
//
//     void toJson(JsonWriter &w) const
//     {
//         w.write("id", id);
//         w.write("note", note);          // std::optional: omitted when absent
//     }
//     static Repository fromJson(JsonReader &r)
//     {
//         Repository x;
//         x.id = r.required<QUuid>("id");
//         x.note = r.optional<QString>("note");
//         return x;                       // ignored when r failed
//     }
//
// and then works everywhere: as a nested value, in lists and maps, and with
// decodeJson/encodeJson/decodeJsonBytes/encodeJsonBytes below. The first error
// wins and carries the key path ("retryState.history[3].failure").

struct JsonError {
    QString path; // empty for the document itself
    QString message;

    // "path: message", or the message alone at the top.
    QString toString() const;
    bool operator==(const JsonError &) const = default;
};

class JsonReader;
class JsonWriter;

// The key of a record field: a plain ASCII literal ("id") is looked up and
// written as it is, without building a QString for every field of every
// record; any QString works too. It views its text, which must outlive it.
class JsonKey {
public:
    JsonKey(const char *ascii) : m_latin1(ascii), m_isLatin1(true) {}
    JsonKey(QLatin1StringView key) : m_latin1(key), m_isLatin1(true) {}
    JsonKey(const QString &key) : m_utf16(key) {}
    JsonKey(QStringView key) : m_utf16(key) {}

    QJsonValue valueIn(const QJsonObject &object) const
    {
        return m_isLatin1 ? object.value(m_latin1) : object.value(m_utf16);
    }
    void insertInto(QJsonObject &object, const QJsonValue &value) const
    {
        if (m_isLatin1)
            object.insert(m_latin1, value);
        else
            object.insert(m_utf16, value);
    }
    QString toString() const { return m_isLatin1 ? QString(m_latin1) : m_utf16.toString(); }

private:
    QLatin1StringView m_latin1;
    QStringView m_utf16;
    bool m_isLatin1 = false;
};

// Where a value sits in the document, built only when an error needs it: a
// chain of keys and indexes living on the decoder's stack. Every node (and
// the key text it views) must outlive the decoding call it is handed to.
class JsonPath {
public:
    JsonPath() = default; // the document itself
    JsonPath(const JsonPath *parent, JsonKey key) : m_parent(parent), m_key(key), m_kind(Kind::key) {}
    JsonPath(const JsonPath *parent, qsizetype index) : m_parent(parent), m_index(index), m_kind(Kind::index) {}

    // "retryState.history[3].failure"; empty for the document itself.
    QString toString() const;

private:
    enum class Kind { root, key, index };
    const JsonPath *m_parent = nullptr;
    JsonKey m_key{QStringView()};
    qsizetype m_index = 0;
    Kind m_kind = Kind::root;
};

// Conversion of one C++ type to and from a JSON value. Specialised below for
// the built-in types; records use their toJson/fromJson members.
//   static std::optional<T> decode(const QJsonValue &v, JsonReader &ctx, const JsonPath &path);
//     (on failure calls ctx.failAt(path, message) and returns no value)
//   static QJsonValue encode(const T &value);
template <typename T, typename Enable = void>
struct JsonCodec;

template <typename T>
concept JsonRecord = requires(const T &t, JsonWriter &w, JsonReader &r) {
    t.toJson(w);
    { T::fromJson(r) } -> std::convertible_to<T>;
};

// Reads one JSON object for a record's fromJson. Readers of nested values
// share the first error with their parent.
class JsonReader {
public:
    explicit JsonReader(QJsonObject object);
    // A reader of a nested object; `path` must outlive it.
    JsonReader(QJsonObject object, const JsonReader &parent, const JsonPath &path);

    // The value under `key`; fails (and returns a value-initialised T) when
    // the key is missing or null or the value does not decode.
    template <typename T>
    T required(JsonKey key)
    {
        const QJsonValue v = key.valueIn(m_object);
        const JsonPath here = pathTo(key);
        if (v.isUndefined()) {
            failAt(here, QStringLiteral("missing required key"));
            return T{};
        }
        if (v.isNull()) {
            failAt(here, QStringLiteral("null where a value is required"));
            return T{};
        }
        auto decoded = JsonCodec<T>::decode(v, *this, here);
        return decoded ? std::move(*decoded) : T{};
    }

    // The value under `key`, or no value when the key is missing or null;
    // fails when a value is present but does not decode.
    template <typename T>
    std::optional<T> optional(JsonKey key)
    {
        const QJsonValue v = key.valueIn(m_object);
        if (v.isUndefined() || v.isNull())
            return std::nullopt;
        const JsonPath here = pathTo(key);
        return JsonCodec<T>::decode(v, *this, here);
    }

    // Decodes a value found elsewhere (for codecs of nested values).
    template <typename T>
    std::optional<T> decodeAt(const QJsonValue &v, const JsonPath &path)
    {
        if (v.isNull() || v.isUndefined()) {
            failAt(path, QStringLiteral("null where a value is required"));
            return std::nullopt;
        }
        return JsonCodec<T>::decode(v, *this, path);
    }

    const QJsonObject &object() const { return m_object; }
    // True when `key` is present and not null.
    bool has(JsonKey key) const;
    QJsonValue value(JsonKey key) const { return key.valueIn(m_object); }

    // Records an error for `key` (a record's own check). The first error wins.
    void fail(JsonKey key, const QString &message) { failAt(pathTo(key), message); }
    void failAt(const JsonPath &path, const QString &message);

    bool ok() const { return !m_error->has_value(); }
    std::optional<JsonError> error() const { return *m_error; }

    // This reader's place in the document, as text.
    QString path() const { return m_path ? m_path->toString() : QString(); }
    // The place of `key` in this reader's object; it views `key`, which must
    // outlive it.
    JsonPath pathTo(JsonKey key) const { return JsonPath(m_path, key); }

private:
    QJsonObject m_object;
    const JsonPath *m_path = nullptr; // the document itself when null
    std::shared_ptr<std::optional<JsonError>> m_error;
};

// Builds one JSON object for a record's toJson.
class JsonWriter {
public:
    template <typename T>
    void write(JsonKey key, const T &value)
    {
        key.insertInto(m_object, JsonCodec<T>::encode(value));
    }
    // An absent optional writes nothing.
    template <typename T>
    void write(JsonKey key, const std::optional<T> &value)
    {
        if (value)
            key.insertInto(m_object, JsonCodec<T>::encode(*value));
    }
    void write(JsonKey key, const char *value) { key.insertInto(m_object, QString::fromUtf8(value)); }

    const QJsonObject &object() const { return m_object; }

private:
    QJsonObject m_object;
};

// ---- whole values and documents --------------------------------------------

template <typename T>
QJsonValue encodeJson(const T &value)
{
    return JsonCodec<T>::encode(value);
}

template <typename T>
std::optional<T> decodeJson(const QJsonValue &value, JsonError *error = nullptr)
{
    JsonReader ctx{QJsonObject()};
    auto out = ctx.decodeAt<T>(value, JsonPath());
    if (!ctx.ok()) {
        if (error)
            *error = *ctx.error();
        return std::nullopt;
    }
    return out;
}

namespace detail {
std::optional<QJsonValue> parseJsonBytes(const QByteArray &bytes, JsonError *error);
std::optional<QByteArray> serializeJson(const QJsonValue &value, JsonError *error);
} // namespace detail

// Parses UTF-8 JSON text (any top-level value) and decodes it. Syntax errors
// are reported like decoding errors.
template <typename T>
std::optional<T> decodeJsonBytes(const QByteArray &bytes, JsonError *error = nullptr)
{
    auto value = detail::parseJsonBytes(bytes, error);
    if (!value)
        return std::nullopt;
    return decodeJson<T>(*value, error);
}

// Compact UTF-8 JSON text. Fails only for a number that JSON cannot hold
// (NaN or infinity), which would not read back.
template <typename T>
std::optional<QByteArray> encodeJsonBytes(const T &value, JsonError *error = nullptr)
{
    return detail::serializeJson(encodeJson(value), error);
}

// ---- codecs ------------------------------------------------------------------

template <>
struct JsonCodec<QString> {
    static std::optional<QString> decode(const QJsonValue &v, JsonReader &ctx, const JsonPath &path);
    static QJsonValue encode(const QString &value) { return value; }
};

template <>
struct JsonCodec<bool> {
    static std::optional<bool> decode(const QJsonValue &v, JsonReader &ctx, const JsonPath &path);
    static QJsonValue encode(bool value) { return value; }
};

template <>
struct JsonCodec<double> {
    static std::optional<double> decode(const QJsonValue &v, JsonReader &ctx, const JsonPath &path);
    static QJsonValue encode(double value) { return value; }
};

namespace detail {
// A whole JSON number in [min, max], else an error.
std::optional<qint64> decodeInteger(const QJsonValue &v, JsonReader &ctx, const JsonPath &path, qint64 min,
                                    qint64 max);
} // namespace detail

template <typename T>
struct JsonCodec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>>> {
    static std::optional<T> decode(const QJsonValue &v, JsonReader &ctx, const JsonPath &path)
    {
        auto i = detail::decodeInteger(v, ctx, path, static_cast<qint64>(std::numeric_limits<T>::min()),
                                       static_cast<qint64>(std::numeric_limits<T>::max()));
        if (!i)
            return std::nullopt;
        return static_cast<T>(*i);
    }
    static QJsonValue encode(T value) { return QJsonValue(static_cast<qint64>(value)); }
};

template <>
struct JsonCodec<Timestamp> {
    static std::optional<Timestamp> decode(const QJsonValue &v, JsonReader &ctx, const JsonPath &path);
    static QJsonValue encode(Timestamp value) { return value.secondsSinceReferenceDate(); }
};

template <>
struct JsonCodec<QUuid> {
    static std::optional<QUuid> decode(const QJsonValue &v, JsonReader &ctx, const JsonPath &path);
    static QJsonValue encode(const QUuid &value) { return uuidText(value); }
};

// Any JSON value, taken as it is.
template <>
struct JsonCodec<QJsonValue> {
    static std::optional<QJsonValue> decode(const QJsonValue &v, JsonReader &, const JsonPath &) { return v; }
    static QJsonValue encode(const QJsonValue &value) { return value; }
};

template <>
struct JsonCodec<QJsonObject> {
    static std::optional<QJsonObject> decode(const QJsonValue &v, JsonReader &ctx, const JsonPath &path);
    static QJsonValue encode(const QJsonObject &value) { return value; }
};

namespace detail {
void failType(JsonReader &ctx, const JsonPath &path, const char *expected, const QJsonValue &found);
void failUnknownRaw(JsonReader &ctx, const JsonPath &path, const QString &raw);
} // namespace detail

template <RawEnum E>
struct JsonCodec<E> {
    static std::optional<E> decode(const QJsonValue &v, JsonReader &ctx, const JsonPath &path)
    {
        if (!v.isString()) {
            detail::failType(ctx, path, "a string", v);
            return std::nullopt;
        }
        const QString raw = v.toString();
        auto e = fromRawValue<E>(raw);
        if (!e)
            detail::failUnknownRaw(ctx, path, raw);
        return e;
    }
    static QJsonValue encode(E value) { return rawValue(value); }
};

template <JsonRecord T>
struct JsonCodec<T> {
    static std::optional<T> decode(const QJsonValue &v, JsonReader &ctx, const JsonPath &path)
    {
        if (!v.isObject()) {
            detail::failType(ctx, path, "an object", v);
            return std::nullopt;
        }
        JsonReader reader(v.toObject(), ctx, path);
        T out = T::fromJson(reader);
        if (!reader.ok())
            return std::nullopt;
        return out;
    }
    static QJsonValue encode(const T &value)
    {
        JsonWriter w;
        value.toJson(w);
        return w.object();
    }
};

namespace detail {
template <typename Container, typename T>
std::optional<Container> decodeArray(const QJsonValue &v, JsonReader &ctx, const JsonPath &path)
{
    if (!v.isArray()) {
        failType(ctx, path, "an array", v);
        return std::nullopt;
    }
    const QJsonArray array = v.toArray();
    Container out;
    out.reserve(array.size());
    for (qsizetype i = 0; i < array.size(); ++i) {
        const JsonPath at(&path, i);
        auto element = ctx.decodeAt<T>(array.at(i), at);
        if (!element)
            return std::nullopt;
        out.push_back(std::move(*element));
    }
    return out;
}

template <typename Container, typename T>
QJsonValue encodeArray(const Container &values)
{
    QJsonArray array;
    for (const auto &v : values)
        array.append(JsonCodec<T>::encode(v));
    return array;
}
} // namespace detail

template <typename T>
struct JsonCodec<std::vector<T>> {
    static std::optional<std::vector<T>> decode(const QJsonValue &v, JsonReader &ctx, const JsonPath &path)
    {
        return detail::decodeArray<std::vector<T>, T>(v, ctx, path);
    }
    static QJsonValue encode(const std::vector<T> &values) { return detail::encodeArray<std::vector<T>, T>(values); }
};

template <typename T>
struct JsonCodec<QList<T>> {
    static std::optional<QList<T>> decode(const QJsonValue &v, JsonReader &ctx, const JsonPath &path)
    {
        return detail::decodeArray<QList<T>, T>(v, ctx, path);
    }
    static QJsonValue encode(const QList<T> &values) { return detail::encodeArray<QList<T>, T>(values); }
};

// A JSON object used as a dictionary from text keys to values.
template <typename T>
struct JsonCodec<std::map<QString, T>> {
    static std::optional<std::map<QString, T>> decode(const QJsonValue &v, JsonReader &ctx, const JsonPath &path)
    {
        if (!v.isObject()) {
            detail::failType(ctx, path, "an object", v);
            return std::nullopt;
        }
        const QJsonObject object = v.toObject();
        std::map<QString, T> out;
        for (auto it = object.begin(); it != object.end(); ++it) {
            const QString key = it.key();
            const JsonPath at(&path, key);
            auto element = ctx.decodeAt<T>(it.value(), at);
            if (!element)
                return std::nullopt;
            out.emplace(it.key(), std::move(*element));
        }
        return out;
    }
    static QJsonValue encode(const std::map<QString, T> &values)
    {
        QJsonObject object;
        for (const auto &[key, value] : values)
            object.insert(key, JsonCodec<T>::encode(value));
        return object;
    }
};

} // namespace quelvar
