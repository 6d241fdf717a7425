/*
 * Both public functions go through readValue, which checks the bytes, parses them and then walks
 * the result for invalid text. A failure at any of these steps ends as nullopt, so callers cannot
 * tell malformed JSON from bad Unicode.
 */
#include "support/StrictJson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QStringView>
#include <QUtf8StringView>

#include <algorithm>

namespace quelvar::test {

namespace {

// Recurses through arrays and objects, checking keys as well as strings. Numbers, booleans and
// null carry no text and pass.
bool allTextValid(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return QStringView(value.toString()).isValidUtf16();
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        return std::all_of(array.begin(), array.end(), [](const QJsonValue &v) { return allTextValid(v); });
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!QStringView(it.key()).isValidUtf16() || !allTextValid(it.value()))
                return false;
        }
        return true;
    }
    default:
        return true;
    }
}

// Qt's reader, unrepaired, for the value of any top-level shape.
std::optional<QJsonValue> readValue(const QByteArray &text)
{
    if (!QUtf8StringView(text).isValidUtf8())
        return std::nullopt;
    QJsonParseError error{};
    // The added brackets let a bare value parse: 7 is read as [7].
    const QJsonDocument doc = QJsonDocument::fromJson('[' + text + ']', &error);
    // Empty text becomes [] and "1,2" becomes [1,2]; both parse, but neither holds exactly one
    // value.
    if (error.error != QJsonParseError::NoError || doc.array().size() != 1)
        return std::nullopt;
    const QJsonValue value = doc.array().at(0);
    if (!allTextValid(value))
        return std::nullopt;
    return value;
}

} // namespace

bool isStrictJson(const QByteArray &text)
{
    return readValue(text).has_value();
}

std::optional<QJsonObject> readStrictObject(const QByteArray &text)
{
    const auto value = readValue(text);
    if (!value || !value->isObject())
        return std::nullopt;
    return value->toObject();
}

} // namespace quelvar::test
