#pragma once

#include "core/Json.h"

#include <QString>

namespace quelvar {

// A session's standing objective and whether it is paused. The record stores
// any text unchanged; trimming, the length limit and when the goal is sent
// belong to the session.
struct SessionGoal {
    QString text;
    bool isPaused = false;

    bool operator==(const SessionGoal &) const = default;

    // {"text": ..., "isPaused": ...}, both always written and required.
    void toJson(JsonWriter &w) const
    {
        w.write("text", text);
        w.write("isPaused", isPaused);
    }
    static SessionGoal fromJson(JsonReader &r)
    {
        SessionGoal g;
        g.text = r.required<QString>("text");
        g.isPaused = r.required<bool>("isPaused");
        return g;
    }
};

} // namespace quelvar
