#pragma once

#include "core/Json.h"
#include "core/Timestamp.h"

#include <optional>
#include <vector>

namespace quelvar {

// One model's recent capacity failures (oldest first) and the time until
// which it counts as degraded.
struct ModelHealth {
    // A failure older than this no longer counts.
    static constexpr double failureWindowSeconds = 600.0;
    // How long a model stays degraded after its second failure in the window.
    static constexpr double degradedSeconds = 900.0;

    std::vector<Timestamp> capacityFailures;
    std::optional<Timestamp> degradedUntil;

    // Keeps the failures younger than the window, appends `now`, and when an
    // earlier one was kept marks the model degraded until now + 900 s
    // (otherwise degradedUntil stays as it was).
    void recordCapacityFailure(Timestamp now);
    // True while degradedUntil lies after `now`.
    bool isDegraded(Timestamp now) const { return degradedUntil && *degradedUntil > now; }

    bool operator==(const ModelHealth &) const = default;

    // capacityFailures always written and required; degradedUntil only when set.
    void toJson(JsonWriter &w) const
    {
        w.write("capacityFailures", capacityFailures);
        w.write("degradedUntil", degradedUntil);
    }
    static ModelHealth fromJson(JsonReader &r)
    {
        ModelHealth h;
        h.capacityFailures = r.required<std::vector<Timestamp>>("capacityFailures");
        h.degradedUntil = r.optional<Timestamp>("degradedUntil");
        return h;
    }
};

} // namespace quelvar
