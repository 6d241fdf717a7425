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

        // Settings
        {"gearshape", "preferences-system-symbolic"},
        {"person.crop.circle", "avatar-default-symbolic"},
        {"chart.bar.xaxis", ":/symbols/chart-bars.svg"},
        {"wand.and.rays", "system-run-symbolic"},
        {"slider.horizontal.3", ":/symbols/sliders.svg"},
        {"checkmark.seal.fill", "emblem-ok-symbolic"},
        {"checkmark.circle.fill", "emblem-ok-symbolic"},
        {"questionmark.circle", "dialog-question-symbolic"},
        {"xmark.octagon", "dialog-error-symbolic"},
        {"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
        {"creditcard", ":/symbols/creditcard.svg"},
        {"key", "dialog-password-symbolic"},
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

        // Home view, first-run guide and onboarding ("xmark" is above)
        // Home view, first-run guide and onboarding ("xmark", "sparkles" and
        // "plus.circle.fill" are above)
        {"folder.fill", "folder-symbolic"},
        {"circle.dotted", ":/symbols/circle-dotted.svg"},
        {"doc.text.magnifyingglass", "edit-find-symbolic"},
        {"paperplane.fill", "document-send-symbolic"},
        {"eye", "view-reveal-symbolic"},
        {"eye.slash", "view-conceal-symbolic"},
        {"doc.on.clipboard", "edit-paste-symbolic"},
        {"xmark.octagon.fill", "dialog-error-symbolic"},
        {"arrow.triangle.2.circlepath", "view-refresh-symbolic"},

        // Sidebar and session rows
        {"tray.full", "mail-send-receive-symbolic"},
        {"ellipsis", "view-more-horizontal-symbolic"},
        {"plus", "list-add-symbolic"},
        {"minus.circle", "list-remove-symbolic"},
        {"iphone", "phone-symbolic"},
        {"iphone.radiowaves.left.and.right", "network-wireless-signal-excellent-symbolic"},
        {"bubble.left", "mail-unread-symbolic"},
        {"archivebox", "package-x-generic-symbolic"},
        {"archivebox.fill", "package-x-generic-symbolic"},
        {"pin", "view-pin-symbolic"},
        {"pin.fill", "view-pin-symbolic"},
        {"pin.slash", "view-pin-symbolic"},
        {"pencil", "document-edit-symbolic"},
        {"square.and.arrow.up", "document-save-as-symbolic"},
        {"tray.and.arrow.up", "mail-send-symbolic"},
        // Background activity
        {"stop.circle", "media-playback-stop-symbolic"},
        {"bubble.left.and.text.bubble.right", "chat-message-new-symbolic"},
        {"person.2.badge.gearshape", "system-users-symbolic"},
        // Changes review ("chevron.right", "chevron.down" and "xmark" are above,
        // "plus.forwardslash.minus" below)
        {"arrow.uturn.backward", "edit-undo-symbolic"},
        {"plus.bubble.fill", "chat-message-new-symbolic"},
        {"text.bubble.fill", "chat-message-new-symbolic"},
        {"point.3.connected.trianglepath.dotted", "network-workgroup-symbolic"},
        {"arrow.up.left.and.arrow.down.right", "view-fullscreen-symbolic"},
        {"arrow.down.right.and.arrow.up.left", "view-restore-symbolic"},

        // File and folder previews
        {"chevron.left.forwardslash.chevron.right", ":/symbols/code.svg"},
        {"doc.questionmark", "dialog-question-symbolic"},

        // Diff sheets, side thread and model picker ("checkmark.seal",
        // "exclamationmark.triangle", "arrow.clockwise", "magnifyingglass",
        // "checkmark.circle.fill", "checkmark.circle", "checkmark.seal.fill",
        // "questionmark.circle", "rectangle.compress.vertical", "brain" and
        // "chevron.left.forwardslash.chevron.right" are above)
        {"bubble.left.and.bubble.right", ":/symbols/bubbles.svg"},
        {"stop.fill", "media-playback-stop-symbolic"},
        {"arrow.up.circle.fill", ":/symbols/arrow-up-circle-fill.svg"},
        {"wifi.exclamationmark", "network-wireless-no-route-symbolic"},
        {"circle", ":/symbols/circle.svg"},
        {"wand.and.stars", ":/symbols/wand-stars.svg"},
        {"photo", "image-x-generic-symbolic"},

        // Chat screen: the selection view, the strips and the questions
        {"text.badge.checkmark", "edit-select-all-symbolic"},
        {"target", "find-location-symbolic"},
        {"pause.fill", "media-playback-pause-symbolic"},
        {"play.fill", "media-playback-start-symbolic"},
        {"paperclip", "mail-attachment-symbolic"},
        {"questionmark.bubble", "dialog-question-symbolic"},
        {"wrench.and.screwdriver", "applications-system-symbolic"},

        // Command palette
        {"command", "input-keyboard-symbolic"},
        {"bubble.left.and.text.bubble.right.fill", "emblem-synchronizing-symbolic"},
        {"plus.bubble", "chat-message-new-symbolic"},

        // Composer: command chips and submission notes
        {"cpu", "computer-symbolic"},
        {"sidebar.right", "sidebar-show-right-symbolic"},
        {"list.bullet.clipboard", "view-list-bullet-symbolic"},
        {"person.2", "system-users-symbolic"},
        {"key.fill", "dialog-password-symbolic"},
        {"wrench.and.screwdriver.fill", "emblem-system-symbolic"},
        // Ship center ("paperplane.fill", "checkmark", "checkmark.circle",
        // "checkmark.circle.fill", "doc.text.magnifyingglass", "arrow.triangle.branch",
        // "info.circle", "arrow.clockwise", "exclamationmark.triangle.fill" and "circle" are above)
        {"arrow.up", "go-up-symbolic"},
        {"arrow.triangle.pull", ":/symbols/pull.svg"},
        {"arrow.right", "go-next-symbolic"},
        {"network", "network-workgroup-symbolic"},
        {"arrow.left.circle", "go-previous-symbolic"},
        // Update banner
        {"arrow.down.circle.fill", "folder-download-symbolic"},
        {"number", "view-list-ordered-symbolic"},
        // Arena pane and its model picker ("chevron.down", "checkmark",
        // "circle.dotted" and "doc.text.magnifyingglass" are above)
        {"lock.fill", "changes-prevent-symbolic"},
        {"doc.badge.ellipsis", "document-properties-symbolic"},
        {"stopwatch", "document-open-recent-symbolic"},
        {"arrow.triangle.merge", "mail-send-receive-symbolic"},
        // Arena sheet ("square.split.2x1" is the chat toolbar's;
        // "arrow.triangle.branch", "stop.fill" and "arrow.up.circle.fill" are above)
        {"rectangle.split.2x1", ":/symbols/split-2.svg"},
        {"rectangle.split.3x1", ":/symbols/split-3.svg"},
        // Goal command notes
        {"pause.circle", "media-playback-pause-symbolic"},
        {"play.circle", "media-playback-start-symbolic"},

        // Composer controls and attachments ("lock.fill" is above)
        {"chevron.up", "pan-up-symbolic"},
        {"wand.and.sparkles", ":/symbols/wand-stars.svg"},
        {"gauge.with.dots.needle.33percent", "power-profile-power-saver-symbolic"},
        {"gauge.with.dots.needle.50percent", "power-profile-balanced-symbolic"},
        {"gauge.with.dots.needle.67percent", "power-profile-performance-symbolic"},
        {"gauge.with.dots.needle.100percent", "power-profile-performance-symbolic"},
        {"bolt.shield", "security-low-symbolic"},
        {"hand.raised", "action-unavailable-symbolic"},
        {"bolt", "thunderbolt-symbolic"},
        {"photo.badge.plus", "insert-image-symbolic"},
        {"photo.badge.exclamationmark", "dialog-warning-symbolic"},

        // Chat toolbar ("terminal" is above)
        {"square.split.2x1", ":/symbols/split.svg"},
        {"plus.forwardslash.minus", ":/symbols/plus-slash-minus.svg"},
        {"paperplane", ":/symbols/paperplane.svg"},

        // Subagent card ("person.2.badge.gearshape", "stop.circle", "clock",
        // "checkmark", "xmark", "stop.fill" and "arrow.triangle.branch" are above)
        {"list.bullet.indent", "format-indent-more-symbolic"},
        // Chat banners ("wrench.and.screwdriver", "key", "arrow.clockwise", and the
        // notes' "key.fill" and "wrench.and.screwdriver.fill" are above)
        {"exclamationmark.octagon", "dialog-error-symbolic"},
        {"dollarsign.circle", ":/symbols/dollarsign-circle.svg"},
    };
    return entries;
}

} // namespace quelvar::Symbols
