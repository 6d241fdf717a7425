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

        // Shared components
        {"square.on.square", "edit-copy-symbolic"},

        // Terminal panel ("terminal" and "arrow.clockwise" are above)
        {"xmark", "window-close-symbolic"},

        // Sidebar and session rows
        {"tray.full", "mail-send-receive-symbolic"},
        {"xmark.circle.fill", "edit-clear-symbolic"},
        {"chevron.right", "pan-end-symbolic"},
        {"folder.fill", "folder-symbolic"},
        {"ellipsis", "view-more-horizontal-symbolic"},
        {"plus", "list-add-symbolic"},
        {"minus.circle", "list-remove-symbolic"},
        {"iphone", "phone-symbolic"},
        {"iphone.radiowaves.left.and.right", "network-wireless-signal-excellent-symbolic"},
        {"gearshape", "emblem-system-symbolic"},
        {"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
        {"checkmark.seal.fill", "emblem-ok-symbolic"},
        {"bubble.left", "mail-unread-symbolic"},
        {"checkmark.circle.fill", "emblem-default-symbolic"},
        {"archivebox", "package-x-generic-symbolic"},
        {"archivebox.fill", "package-x-generic-symbolic"},
        {"pin", "view-pin-symbolic"},
        {"pin.fill", "view-pin-symbolic"},
        {"pin.slash", "view-pin-symbolic"},
        {"pencil", "document-edit-symbolic"},
        {"square.and.arrow.up", "document-save-as-symbolic"},
        {"tray.and.arrow.up", "mail-send-symbolic"},
    };
    return entries;
}

} // namespace quelvar::Symbols
