#pragma once

#include "core/Uuid.h"

#include <QList>
#include <QString>
#include <QUrl>
#include <QUuid>

namespace quelvar {

// A prompt that waits while a turn runs. Never stored. Every message made
// gets a fresh identifier, so two messages with the same text differ.
struct QueuedMessage {
    QUuid id = newUuid();
    QString text;
    QList<QUrl> attachments; // file URLs, in the order given

    QueuedMessage() = default;
    explicit QueuedMessage(QString text, QList<QUrl> attachments = {})
        : text(std::move(text)), attachments(std::move(attachments))
    {
    }

    bool operator==(const QueuedMessage &) const = default;
};

} // namespace quelvar
