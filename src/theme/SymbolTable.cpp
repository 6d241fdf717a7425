#include "theme/Symbols.h"

namespace quelvar::Symbols {

// Symbol name -> freedesktop icon name (Adwaita has every one of these), or
// ":/symbols/<file>.svg" for the project's own drawings. A name takes a
// theme icon only when that icon draws what the name says (a circled mark
// needs its circle, a chevron is not a triangle); otherwise it gets a drawing
// of its own, and so does a name whose theme icon draws a part faintly (that
// part vanishes once the symbol is tinted a soft colour) or whose theme icon
// another name with a different meaning already shows. One line per name;
// keep each screen's names together.
const QList<Entry> &table()
{
    static const QList<Entry> entries = {
        // Command summaries
        {"terminal", "utilities-terminal-symbolic"},
        {"arrow.down.circle", ":/symbols/arrow-down-circle.svg"},
        {"arrow.right.doc.on.clipboard", "document-send-symbolic"},
        {"arrow.triangle.branch", ":/symbols/branch.svg"},
        {"checkmark.diamond", ":/symbols/checkmark-diamond.svg"},
        {"doc.badge.plus", "document-new-symbolic"},
        {"doc.on.doc", "edit-copy-symbolic"},
        {"doc.text", "text-x-generic-symbolic"},
        {"folder", "folder-symbolic"},
        {"folder.badge.plus", "folder-new-symbolic"},
        {"hammer", ":/symbols/hammer.svg"},
        {"info.circle", ":/symbols/info-circle.svg"},
        {"lock", "changes-prevent-symbolic"},
        {"magnifyingglass", "edit-find-symbolic"},
        {"play", "media-playback-start-symbolic"},
        {"shippingbox", "package-x-generic-symbolic"},
        {"square.and.pencil", "document-edit-symbolic"},
        {"text.bubble", ":/symbols/text-bubble.svg"},
        {"trash", "user-trash-symbolic"},

        // Transcript notes
        {"checkmark.circle", ":/symbols/checkmark-circle.svg"},
        {"hourglass", ":/symbols/hourglass.svg"},
        {"arrow.clockwise", "view-refresh-symbolic"},
        {"exclamationmark.triangle", "dialog-warning-symbolic"},
        {"puzzlepiece.extension", "application-x-addon-symbolic"},
        {"rectangle.compress.vertical", ":/symbols/compress.svg"},

        // Approvals
        {"pencil.and.outline", "document-edit-symbolic"},
        {"lock.shield", "security-high-symbolic"},

        // Settings
        {"gearshape", "emblem-system-symbolic"},
        {"person.crop.circle", ":/symbols/person-crop-circle.svg"},
        {"chart.bar.xaxis", ":/symbols/chart-bars.svg"},
        {"wand.and.rays", ":/symbols/wand-stars.svg"},
        {"slider.horizontal.3", ":/symbols/sliders.svg"},
        {"checkmark.seal.fill", ":/symbols/checkmark-seal-fill.svg"},
        {"checkmark.circle.fill", ":/symbols/checkmark-circle-fill.svg"},
        {"questionmark.circle", ":/symbols/questionmark-circle.svg"},
        {"xmark.octagon", ":/symbols/xmark-octagon.svg"},
        {"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
        {"creditcard", ":/symbols/creditcard.svg"},
        {"key", "dialog-password-symbolic"},
        // Transcript column
        {"sparkles", ":/symbols/sparkles.svg"},
        {"ellipsis.circle", ":/symbols/ellipsis-circle.svg"},
        {"clock.arrow.circlepath", "document-open-recent-symbolic"},

        // Task cards and step rows
        {"chevron.right", ":/symbols/chevron-right.svg"},
        {"chevron.down", ":/symbols/chevron-down.svg"},
        {"brain", ":/symbols/brain.svg"},
        {"xmark.circle.fill", ":/symbols/xmark-circle-fill.svg"},
        {"pencil.line", "document-edit-symbolic"},
        {"plus.circle.fill", ":/symbols/plus-circle-fill.svg"},
        {"minus.circle.fill", ":/symbols/minus-circle-fill.svg"},
        {"circle.fill", "media-record-symbolic"},
        {"exclamationmark.octagon.fill", ":/symbols/exclamationmark-octagon-fill.svg"},
        {"checkmark", "object-select-symbolic"},
        {"checkmark.seal", ":/symbols/checkmark-seal.svg"},
        {"clock", "preferences-system-time-symbolic"},

        // Shared components
        {"square.on.square", "edit-copy-symbolic"},

        // Terminal panel ("terminal" and "arrow.clockwise" are above); approvals use "xmark" too
        {"xmark", "window-close-symbolic"},

        // Home view, first-run guide and onboarding ("xmark", "sparkles" and
        // "plus.circle.fill" are above)
        {"folder.fill", "folder-symbolic"},
        {"circle.dotted", ":/symbols/circle-dotted.svg"},
        {"doc.text.magnifyingglass", "edit-find-symbolic"},
        {"paperplane.fill", ":/symbols/paperplane-fill.svg"},
        {"eye", "view-reveal-symbolic"},
        {"eye.slash", "view-conceal-symbolic"},
        {"doc.on.clipboard", "edit-paste-symbolic"},
        {"xmark.octagon.fill", ":/symbols/xmark-octagon-fill.svg"},
        {"arrow.triangle.2.circlepath", "view-refresh-symbolic"},

        // Sidebar and session rows
        {"tray.full", ":/symbols/tray-full.svg"},
        {"ellipsis", "view-more-horizontal-symbolic"},
        {"plus", "list-add-symbolic"},
        {"minus.circle", ":/symbols/minus-circle.svg"},
        {"iphone", "phone-symbolic"},
        {"iphone.radiowaves.left.and.right", ":/symbols/phone-radiowaves.svg"},
        {"bubble.left", ":/symbols/bubble-left.svg"},
        {"archivebox", ":/symbols/archivebox.svg"},
        {"archivebox.fill", ":/symbols/archivebox-fill.svg"},
        {"pin", "view-pin-symbolic"},
        {"pin.fill", "view-pin-symbolic"},
        {"pin.slash", ":/symbols/pin-slash.svg"},
        {"pencil", "document-edit-symbolic"},
        {"square.and.arrow.up", ":/symbols/square-arrow-up.svg"},
        {"tray.and.arrow.up", ":/symbols/tray-arrow-up.svg"},
        // Background activity
        {"stop.circle", ":/symbols/stop-circle.svg"},
        {"bubble.left.and.text.bubble.right", ":/symbols/bubbles.svg"},
        {"person.2.badge.gearshape", "system-users-symbolic"},
        // Changes review ("chevron.right", "chevron.down" and "xmark" are above,
        // "plus.forwardslash.minus" below)
        {"arrow.uturn.backward", "edit-undo-symbolic"},
        {"plus.bubble.fill", "chat-message-new-symbolic"},
        {"text.bubble.fill", ":/symbols/text-bubble-fill.svg"},
        {"point.3.connected.trianglepath.dotted", ":/symbols/points-connected.svg"},
        {"arrow.up.left.and.arrow.down.right", "view-fullscreen-symbolic"},
        {"arrow.down.right.and.arrow.up.left", "view-restore-symbolic"},

        // File and folder previews
        {"chevron.left.forwardslash.chevron.right", ":/symbols/code.svg"},
        {"doc.questionmark", ":/symbols/doc-questionmark.svg"},

        // Diff sheets, side thread and model picker ("checkmark.seal",
        // "exclamationmark.triangle", "arrow.clockwise", "magnifyingglass",
        // "checkmark.circle.fill", "checkmark.circle", "checkmark.seal.fill",
        // "questionmark.circle", "rectangle.compress.vertical", "brain" and
        // "chevron.left.forwardslash.chevron.right" are above)
        {"bubble.left.and.bubble.right", ":/symbols/bubbles.svg"},
        {"stop.fill", "media-playback-stop-symbolic"},
        {"arrow.up.circle.fill", ":/symbols/arrow-up-circle-fill.svg"},
        {"wifi.exclamationmark", ":/symbols/wifi-exclamationmark.svg"},
        {"circle", ":/symbols/circle.svg"},
        {"wand.and.stars", ":/symbols/wand-stars.svg"},
        {"photo", "image-x-generic-symbolic"},

        // Chat screen: the selection view, the strips and the questions
        {"text.badge.checkmark", ":/symbols/text-badge-checkmark.svg"},
        {"target", "find-location-symbolic"},
        {"pause.fill", "media-playback-pause-symbolic"},
        {"play.fill", "media-playback-start-symbolic"},
        {"paperclip", "mail-attachment-symbolic"},
        {"questionmark.bubble", ":/symbols/questionmark-bubble.svg"},
        {"wrench.and.screwdriver", "preferences-system-symbolic"},

        // Command palette
        {"command", ":/symbols/command.svg"},
        {"bubble.left.and.text.bubble.right.fill", ":/symbols/bubbles.svg"},
        {"plus.bubble", "chat-message-new-symbolic"},

        // Composer: command chips and submission notes
        {"cpu", ":/symbols/cpu.svg"},
        {"sidebar.right", ":/symbols/sidebar-right.svg"},
        {"list.bullet.clipboard", "view-list-bullet-symbolic"},
        {"person.2", "system-users-symbolic"},
        {"key.fill", "dialog-password-symbolic"},
        {"wrench.and.screwdriver.fill", "preferences-system-symbolic"},
        // Ship center ("paperplane.fill", "checkmark", "checkmark.circle",
        // "checkmark.circle.fill", "doc.text.magnifyingglass", "arrow.triangle.branch",
        // "info.circle", "arrow.clockwise", "exclamationmark.triangle.fill" and "circle" are above)
        {"arrow.up", ":/symbols/arrow-up.svg"},
        {"arrow.triangle.pull", ":/symbols/pull.svg"},
        {"arrow.right", ":/symbols/arrow-right.svg"},
        {"network", ":/symbols/network.svg"},
        {"arrow.left.circle", ":/symbols/arrow-left-circle.svg"},
        // Update banner
        {"arrow.down.circle.fill", ":/symbols/arrow-down-circle-fill.svg"},
        {"number", ":/symbols/number.svg"},
        // Arena pane and its model picker ("chevron.down", "checkmark",
        // "circle.dotted" and "doc.text.magnifyingglass" are above)
        {"lock.fill", "changes-prevent-symbolic"},
        {"doc.badge.ellipsis", "document-properties-symbolic"},
        {"stopwatch", ":/symbols/stopwatch.svg"},
        {"arrow.triangle.merge", ":/symbols/arrow-merge.svg"},
        // Arena sheet ("square.split.2x1" is the chat toolbar's;
        // "arrow.triangle.branch", "stop.fill" and "arrow.up.circle.fill" are above)
        {"rectangle.split.2x1", ":/symbols/split-2.svg"},
        {"rectangle.split.3x1", ":/symbols/split-3.svg"},
        // Goal command notes
        {"pause.circle", ":/symbols/pause-circle.svg"},
        {"play.circle", ":/symbols/play-circle.svg"},

        // Composer controls and attachments ("lock.fill" is above)
        {"chevron.up", ":/symbols/chevron-up.svg"},
        {"wand.and.sparkles", ":/symbols/wand-stars.svg"},
        {"gauge.with.dots.needle.33percent", ":/symbols/gauge-33.svg"},
        {"gauge.with.dots.needle.50percent", ":/symbols/gauge-50.svg"},
        {"gauge.with.dots.needle.67percent", ":/symbols/gauge-67.svg"},
        {"gauge.with.dots.needle.100percent", ":/symbols/gauge-100.svg"},
        {"bolt.shield", ":/symbols/shield-bolt.svg"},
        {"hand.raised", ":/symbols/hand-raised.svg"},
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
        {"exclamationmark.octagon", ":/symbols/exclamationmark-octagon.svg"},
        {"dollarsign.circle", ":/symbols/dollarsign-circle.svg"},
    };
    return entries;
}

} // namespace quelvar::Symbols
