#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <concepts>
#include <optional>
#include <utility>

namespace quelvar::protocol {

// The strict JSON reader and writer of the companion protocol's records.
//
// Reading: a required key that is missing or null fails; an optional key
// that is missing or null is absent; a value of the wrong JSON type fails.
// Texts are strings, integers whole numbers within the signed 64-bit range,
// times any number (seconds since 1970), flags true or false. Keys a record
// does not declare are ignored. The first failure wins and names its key
// path ("sessions[0].entries[2].kind"); a record that failed is discarded
// whole by its caller.
//
// Writing: compact text; an absent optional is left out, never null. A time
// that is not a finite number fails the write: no text is made.
//
// A record opts in with `void toJson(WireWriter &) const` and
// `static T fromJson(WireReader &)`.

// Text that comes from outside is valid Unicode by the time it is a QString.
// JSON can spell a surrogate that has no partner ("\ud800"), and Qt reads
// that into a QString which it later writes back as the same escape, which
// strict readers refuse. Every JSON text read or written here therefore
// goes through replaceUnpairedSurrogates: each such escape becomes "\ufffd",
// the replacement character. (Qt refuses the other way to spell invalid
// text, encoded surrogates or broken UTF-8, as a syntax error.)

// `json` with every escape of an unpaired surrogate turned into "\ufffd"
// (the same length); `json` itself, not copied, when it holds none.
QByteArray replaceUnpairedSurrogates(QByteArray json);
// QJsonDocument::fromJson of the text after that replacement.
QJsonDocument parseJsonDocument(const QByteArray &bytes, QJsonParseError *error = nullptr);

// Compact text of an object or array; always valid Unicode.
QByteArray compactJson(const QJsonObject &object);
QByteArray compactJson(const QJsonArray &array);
// The object the text holds, if it is exactly one JSON object; its texts and
// keys are valid Unicode.
std::optional<QJsonObject> parseObject(const QByteArray &bytes);
// A whole number within the signed 64-bit range; none for anything else
// (a fraction, a value out of range, a non-number).
std::optional<qint64> exactInteger(const QJsonValue &v);

class WireReader;
class WireWriter;

template <typename T>
concept WireRecord = requires(const T &t, WireWriter &w, WireReader &r) {
    t.toJson(w);
    { T::fromJson(r) } -> std::same_as<T>;
};

// A time on the wire: seconds since 1970-01-01 00:00:00 UTC, with fraction.
// A distinct type so that integers and times read by their own rules.
struct WireTime {
    double seconds = 0;
    bool operator==(const WireTime &) const = default;
};

class WireReader {
public:
    // Reads the members of `object`; `path` prefixes every error.
    explicit WireReader(QJsonObject object, QString path = {}, std::optional<QString> *error = nullptr);

    bool failed() const { return m_error && m_error->has_value(); }
    const std::optional<QString> &error() const { return *m_error; }

    template <typename T>
    T required(const char *key)
    {
        T out{};
        if (failed())
            return out;
        const QJsonValue v = m_object.value(QLatin1StringView(key));
        if (v.isUndefined() || v.isNull()) {
            fail(key, QStringLiteral("missing"));
            return out;
        }
        read(v, out, childPath(key));
        return out;
    }

    template <typename T>
    std::optional<T> optional(const char *key)
    {
        if (failed())
            return std::nullopt;
        const QJsonValue v = m_object.value(QLatin1StringView(key));
        if (v.isUndefined() || v.isNull())
            return std::nullopt;
        T out{};
        if (!read(v, out, childPath(key)))
            return std::nullopt;
        return out;
    }

    // Reads one value of any supported type; false (and the error set) when
    // it does not fit.
    bool read(const QJsonValue &v, QString &out, const QString &path);
    bool read(const QJsonValue &v, qint64 &out, const QString &path);
    bool read(const QJsonValue &v, WireTime &out, const QString &path);
    bool read(const QJsonValue &v, bool &out, const QString &path);
    template <typename E>
        requires std::is_enum_v<E>
    bool read(const QJsonValue &v, E &out, const QString &path)
    {
        QString raw;
        if (!read(v, raw, path))
            return false;
        const auto value = enumFromRaw(raw, static_cast<E *>(nullptr));
        if (!value)
            return fail(path, QStringLiteral("unknown value"));
        out = *value;
        return true;
    }
    template <typename T>
    bool read(const QJsonValue &v, QList<T> &out, const QString &path)
    {
        if (!v.isArray())
            return fail(path, QStringLiteral("expected an array"));
        const QJsonArray array = v.toArray();
        out.clear();
        out.reserve(array.size());
        for (qsizetype i = 0; i < array.size(); ++i) {
            T element{};
            if (!read(array.at(i), element, path + QLatin1Char('[') + QString::number(i) + QLatin1Char(']')))
                return false;
            out.append(std::move(element));
        }
        return true;
    }
    template <WireRecord T>
    bool read(const QJsonValue &v, T &out, const QString &path)
    {
        if (!v.isObject())
            return fail(path, QStringLiteral("expected an object"));
        WireReader nested(v.toObject(), path, m_error);
        out = T::fromJson(nested);
        return !failed();
    }

    // Records the first failure; always false.
    bool fail(const QString &path, const QString &message);

private:
    bool fail(const char *key, const QString &message) { return fail(childPath(key), message); }
    QString childPath(const char *key) const;

    QJsonObject m_object;
    QString m_path;
    std::optional<QString> m_ownError;
    std::optional<QString> *m_error;
};

class WireWriter {
public:
    bool failed() const { return m_failed; }
    const QJsonObject &object() const { return m_object; }

    void write(const char *key, const QString &value) { m_object.insert(QLatin1StringView(key), value); }
    void write(const char *key, qint64 value) { m_object.insert(QLatin1StringView(key), value); }
    void write(const char *key, bool value) { m_object.insert(QLatin1StringView(key), value); }
    void write(const char *key, WireTime value);
    template <typename E>
        requires std::is_enum_v<E>
    void write(const char *key, E value)
    {
        write(key, rawValue(value));
    }
    template <typename T>
    void write(const char *key, const std::optional<T> &value)
    {
        if (value)
            write(key, *value);
    }
    template <typename T>
    void write(const char *key, const QList<T> &values)
    {
        QJsonArray array;
        for (const T &v : values) {
            QJsonValue element = toValue(v);
            if (m_failed)
                return;
            array.append(element);
        }
        m_object.insert(QLatin1StringView(key), array);
    }
    template <WireRecord T>
    void write(const char *key, const T &record)
    {
        QJsonValue element = toValue(record);
        if (!m_failed)
            m_object.insert(QLatin1StringView(key), element);
    }

private:
    template <typename T>
    QJsonValue toValue(const T &v)
    {
        if constexpr (WireRecord<T>) {
            WireWriter nested;
            v.toJson(nested);
            m_failed = m_failed || nested.m_failed;
            return nested.m_object;
        } else if constexpr (std::is_enum_v<T>) {
            return rawValue(v);
        } else {
            return QJsonValue(v);
        }
    }

    QJsonObject m_object;
    bool m_failed = false;
};

// The compact JSON text of a record; none when a time is not finite.
template <WireRecord T>
std::optional<QByteArray> encodeWire(const T &record)
{
    WireWriter w;
    record.toJson(w);
    if (w.failed())
        return std::nullopt;
    return compactJson(w.object());
}

template <WireRecord T>
std::optional<T> decodeWire(const QJsonObject &object, QString *error = nullptr)
{
    WireReader r(object);
    T record = T::fromJson(r);
    if (r.failed()) {
        if (error)
            *error = *r.error();
        return std::nullopt;
    }
    return record;
}

// A record read from JSON text that must be one object; none on the first
// failure, whose description (naming the key) goes to `error` when given.
template <WireRecord T>
std::optional<T> decodeWire(const QByteArray &bytes, QString *error = nullptr)
{
    std::optional<QJsonObject> object = parseObject(bytes);
    if (!object) {
        if (error)
            *error = QStringLiteral("not a JSON object");
        return std::nullopt;
    }
    return decodeWire<T>(*object, error);
}



} // namespace quelvar::protocol
