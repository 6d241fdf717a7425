#pragma once

#include <QString>
#include <QStringView>

namespace quelvar {

// The short display form of a model identifier: "Select model" for an empty
// identifier; for one with a "/", the last non-empty piece between slashes
// (empty when it is made of slashes only); otherwise the identifier itself.
QString shortModelName(QStringView modelID);

} // namespace quelvar
