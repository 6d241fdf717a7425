#include "theme/Symbols.h"

namespace quelvar::Symbols {

// Symbol name -> freedesktop icon name (Adwaita has every one of these), or
// ":/symbols/<file>.svg" for the project's own drawings. One line per name;
// keep each screen's names together.
const QList<Entry> &table()
{
    static const QList<Entry> entries = {
        // Command summaries
        {"terminal", "utilities-terminal-symbolic"},
        {"arrow.down.circle", "folder-download-symbolic"},
        {"arrow.right.doc.on.clipboard", "document-send-symbolic"},
        {"arrow.triangle.branch", ":/symbols/branch.svg"},
        {"checkmark.diamond", "emblem-ok-symbolic"},
        {"doc.badge.plus", "document-new-symbolic"},
        {"doc.on.doc", "edit-copy-symbolic"},
        {"doc.text", "text-x-generic-symbolic"},
        {"folder", "folder-symbolic"},
        {"folder.badge.plus", "folder-new-symbolic"},
        {"hammer", "applications-engineering-symbolic"},
        {"info.circle", "dialog-information-symbolic"},
        {"lock", "changes-prevent-symbolic"},
        {"magnifyingglass", "edit-find-symbolic"},
        {"play", "media-playback-start-symbolic"},
        {"shippingbox", "package-x-generic-symbolic"},
        {"square.and.pencil", "document-edit-symbolic"},
        {"text.bubble", "chat-message-new-symbolic"},
        {"trash", "user-trash-symbolic"},

        // Transcript notes
        {"checkmark.circle", "object-select-symbolic"},
        {"hourglass", ":/symbols/hourglass.svg"},
        {"arrow.clockwise", "view-refresh-symbolic"},
        {"exclamationmark.triangle", "dialog-warning-symbolic"},
        {"puzzlepiece.extension", "application-x-addon-symbolic"},
        {"rectangle.compress.vertical", ":/symbols/compress.svg"},

        // Approvals
        {"pencil.and.outline", "document-edit-symbolic"},
        {"lock.shield", "security-high-symbolic"},

        // Transcript column
        {"sparkles", ":/symbols/sparkles.svg"},
        {"ellipsis.circle", "view-more-horizontal-symbolic"},
        {"clock.arrow.circlepath", "document-open-recent-symbolic"},

        // Task cards and step rows
        {"chevron.right", "pan-end-symbolic"},
        {"chevron.down", "pan-down-symbolic"},
        {"brain", ":/symbols/brain.svg"},
        {"xmark.circle.fill", "process-stop-symbolic"},
        {"pencil.line", "document-edit-symbolic"},
        {"plus.circle.fill", "list-add-symbolic"},
        {"minus.circle.fill", "list-remove-symbolic"},
        {"circle.fill", "media-record-symbolic"},
        {"exclamationmark.octagon.fill", "dialog-error-symbolic"},
        {"checkmark", "object-select-symbolic"},
        {"checkmark.seal", "emblem-ok-symbolic"},
        {"clock", "preferences-system-time-symbolic"},

        // Shared components
        {"square.on.square", "edit-copy-symbolic"},

        // Terminal panel ("terminal" and "arrow.clockwise" are above); approvals use "xmark" too
        {"xmark", "window-close-symbolic"},

        // Home view, first-run guide and onboarding ("xmark", "sparkles" and
        // "plus.circle.fill" are above)
        {"folder.fill", "folder-symbolic"},
        {"circle.dotted", "process-working-symbolic"},
        {"doc.text.magnifyingglass", "edit-find-symbolic"},
        {"paperplane.fill", "document-send-symbolic"},
        {"eye", "view-reveal-symbolic"},
        {"eye.slash", "view-conceal-symbolic"},
        {"doc.on.clipboard", "edit-paste-symbolic"},
        {"checkmark.seal.fill", "emblem-ok-symbolic"},
        {"xmark.octagon.fill", "dialog-error-symbolic"},
        {"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
        {"arrow.triangle.2.circlepath", "view-refresh-symbolic"},
    };
    return entries;
}

} // namespace quelvar::Symbols
