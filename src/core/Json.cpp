/*
 * Implements the non-template half of the strict JSON codec: bytes become one value, codecs check
 * its JSON type before converting it, and text is written only from values that JSON can hold.
 * Decoding failures go through failAt into a single error slot that a reader shares with the
 * readers nested in it. A record's fromJson keeps running on default values after a failure, so
 * the slot, not the returned record, tells whether decoding worked.
 */
#include "core/Json.h"

#include "protocol/WireJson.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>

namespace quelvar {

QString JsonError::toString() const
{
    return path.isEmpty() ? message : path + QStringLiteral(": ") + message;
}

// Starts a fresh error slot. The path stays null, which stands for the document itself.
JsonReader::JsonReader(QJsonObject object)
    : m_object(std::move(object)), m_error(std::make_shared<std::optional<JsonError>>())
{
}

// Shares the parent's error slot, so a failure deep inside a record also makes each enclosing
// reader fail. Only the address of the path is kept.
JsonReader::JsonReader(QJsonObject object, const JsonReader &parent, const JsonPath &path)
    : m_object(std::move(object)), m_path(&path), m_error(parent.m_error)
{
}

bool JsonReader::has(JsonKey key) const
{
    // A missing key reads as undefined and an explicit null as null; both count as absent, as in
    // optional().
    const QJsonValue v = key.valueIn(m_object);
    return !v.isUndefined() && !v.isNull();
}

void JsonReader::failAt(const JsonPath &path, const QString &message)
{
    // Later errors are often consequences of the first, since decoding goes on with default
    // values. The path text is built only for the error that is kept.
    if (!m_error->has_value())
        *m_error = JsonError{path.toString(), message};
}

QString JsonPath::toString() const
{
    if (m_kind == Kind::root)
        return {};
    // Text grows from the root down: "retryState", then "retryState.history", then
    // "retryState.history[3]". A null parent and a root node both give empty text, so a top-level
    // key gets no leading dot.
    QString parent = m_parent ? m_parent->toString() : QString();
    if (m_kind == Kind::index)
        return parent + u'[' + QString::number(m_index) + u']';
    return parent.isEmpty() ? m_key.toString() : parent + u'.' + m_key.toString();
}

namespace detail {

namespace {

const char *typeName(const QJsonValue &v)
{
    switch (v.type()) {
    case QJsonValue::Null:
        return "null";
    case QJsonValue::Bool:
        return "a boolean";
    case QJsonValue::Double:
        return "a number";
    case QJsonValue::String:
        return "a string";
    case QJsonValue::Array:
        return "an array";
    case QJsonValue::Object:
        return "an object";
    case QJsonValue::Undefined:
        break;
    }
    return "nothing";
}

// Walks containers through references: a scalar is never copied out, so
// strings are not materialised just to learn that they are not numbers.
template <typename Value>
bool allNumbersFinite(const Value &v)
{
    // Recurses into arrays and objects and stops at the first NaN or infinity. Strings, booleans
    // and null pass, as do empty containers.
    switch (v.type()) {
    case QJsonValue::Double:
        return std::isfinite(v.toDouble());
    case QJsonValue::Array: {
        const QJsonArray array = v.toArray();
        for (const QJsonValueConstRef element : array) {
            if (!allNumbersFinite(element))
                return false;
        }
        return true;
    }
    case QJsonValue::Object: {
        const QJsonObject object = v.toObject();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            if (!allNumbersFinite(*it))
                return false;
        }
        return true;
    }
    default:
        return true;
    }
}

} // namespace

void failType(JsonReader &ctx, const JsonPath &path, const char *expected, const QJsonValue &found)
{
    ctx.failAt(path, QStringLiteral("expected %1, found %2").arg(QLatin1String(expected), QLatin1String(typeName(found))));
}

void failUnknownRaw(JsonReader &ctx, const JsonPath &path, const QString &raw)
{
    ctx.failAt(path, QStringLiteral("unknown value \"%1\"").arg(raw));
}

std::optional<qint64> decodeInteger(const QJsonValue &v, JsonReader &ctx, const JsonPath &path, qint64 min,
                                    qint64 max)
{
    if (!v.isDouble()) {
        failType(ctx, path, "an integer", v);
        return std::nullopt;
    }
    // toInteger() answers its default unless the value is a whole number that
    // fits in 64 bits; two different defaults tell the cases apart.
    const qint64 a = v.toInteger(0);
    const qint64 b = v.toInteger(1);
    // 2.5 gives a = 0 and b = 1 and is refused, while a stored 0 gives 0 twice and passes. The
    // range test then catches whole numbers too wide for the target type, such as 300 for a signed
    // 8-bit integer.
    if (a != b || a < min || a > max) {
        ctx.failAt(path, QStringLiteral("expected a whole number in range, found %1")
                             .arg(QString::number(v.toDouble(), 'g', 17)));
        return std::nullopt;
    }
    return a;
}

std::optional<QJsonValue> parseJsonBytes(const QByteArray &bytes, JsonError *error)
{
    // QJsonDocument holds only objects and arrays; wrapping the text in an
    // array lets any top-level value through, and exactly one must come back.
    QJsonParseError parseError{};
    const QJsonDocument doc = protocol::parseJsonDocument('[' + bytes + ']', &parseError);
    // The size check catches what the wrapping lets through: empty input becomes "[]" with no
    // elements, and "1,2" becomes "[1,2]" with two. Both parse without an error, hence the
    // separate message below.
    if (parseError.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1) {
        if (error) {
            const QString why = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                            : QStringLiteral("not a single value");
            *error = JsonError{QString(), QStringLiteral("invalid JSON: %1").arg(why)};
        }
        return std::nullopt;
    }
    return doc.array().at(0);
}

std::optional<QByteArray> serializeJson(const QJsonValue &value, JsonError *error)
{
    // Checked over the whole tree before any text is produced, so a failure never yields partial
    // output.
    if (!allNumbersFinite(value)) {
        if (error)
            *error = JsonError{QString(), QStringLiteral("a number is not finite")};
        return std::nullopt;
    }
    // Text is written as valid Unicode even when a string holds an unpaired
    // surrogate: no stored file is left that a strict reader refuses.
    if (value.isObject())
        return protocol::compactJson(value.toObject());
    if (value.isArray())
        return protocol::compactJson(value.toArray());
    // A lone scalar travels inside a one-element array, and the brackets are then cut off: 5
    // becomes "[5]", and dropping the first and last byte leaves "5".
    QByteArray wrapped = protocol::compactJson(QJsonArray{value});
    return wrapped.mid(1, wrapped.size() - 2);
}

} // namespace detail

std::optional<QString> JsonCodec<QString>::decode(const QJsonValue &v, JsonReader &ctx, const JsonPath &path)
{
    // Without this check toString() would turn a number into an empty string and hide the mistake.
    if (!v.isString()) {
        detail::failType(ctx, path, "a string", v);
        return std::nullopt;
    }
    return v.toString();
}

std::optional<bool> JsonCodec<bool>::decode(const QJsonValue &v, JsonReader &ctx, const JsonPath &path)
{
    if (!v.isBool()) {
        detail::failType(ctx, path, "a boolean", v);
        return std::nullopt;
    }
    return v.toBool();
}

std::optional<double> JsonCodec<double>::decode(const QJsonValue &v, JsonReader &ctx, const JsonPath &path)
{
    // Whole numbers pass too, since QJsonValue reports integers as doubles.
    if (!v.isDouble()) {
        detail::failType(ctx, path, "a number", v);
        return std::nullopt;
    }
    return v.toDouble();
}

std::optional<Timestamp> JsonCodec<Timestamp>::decode(const QJsonValue &v, JsonReader &ctx, const JsonPath &path)
{
    // Fractions and negative numbers are accepted; a date written as text is not.
    if (!v.isDouble()) {
        detail::failType(ctx, path, "a date (a number)", v);
        return std::nullopt;
    }
    return Timestamp(v.toDouble());
}

std::optional<QUuid> JsonCodec<QUuid>::decode(const QJsonValue &v, JsonReader &ctx, const JsonPath &path)
{
    if (!v.isString()) {
        detail::failType(ctx, path, "a UUID string", v);
        return std::nullopt;
    }
    // Text that does not parse gets its own message, quoting the value, and the empty result
    // doubles as the failure return.
    auto id = parseUuid(v.toString());
    if (!id)
        ctx.failAt(path, QStringLiteral("not a UUID: \"%1\"").arg(v.toString()));
    return id;
}

std::optional<QJsonObject> JsonCodec<QJsonObject>::decode(const QJsonValue &v, JsonReader &ctx, const JsonPath &path)
{
    // Only the outer type is checked; the members are handed over undecoded.
    if (!v.isObject()) {
        detail::failType(ctx, path, "an object", v);
        return std::nullopt;
    }
    return v.toObject();
}

} // namespace quelvar
