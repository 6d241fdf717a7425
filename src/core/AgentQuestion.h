#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace quelvar {

// A question the agent puts to the user while a turn runs. Held by the
// session until answered; never stored.
struct AgentQuestion {
    struct Option {
        QString id;    // the value reported back when chosen
        QString label; // the text shown
        std::optional<QString> description;

        bool operator==(const Option &) const = default;
    };

    QString id; // the answer goes back under it
    QString prompt;
    std::vector<Option> options;
    bool isMultiSelect = false;

    bool operator==(const AgentQuestion &) const = default;
};

} // namespace quelvar
