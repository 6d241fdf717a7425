#pragma once

#include <QEasingCurve>

#include <chrono>

namespace quelvar::Motion {

using Duration = std::chrono::milliseconds;

// The status dot's ring: grows to twice the dot and fades out, repeated.
inline constexpr Duration statusPulse{1100};
inline constexpr QEasingCurve::Type statusPulseCurve = QEasingCurve::OutQuad;
// The thinking indicator's mark swelling, then shrinking, for ever.
inline constexpr Duration thinkingPulse{900};
inline constexpr QEasingCurve::Type thinkingPulseCurve = QEasingCurve::InOutSine;
// A short change of state (a control's own default animation).
inline constexpr Duration standard{250};
inline constexpr QEasingCurve::Type standardCurve = QEasingCurve::InOutQuad;
// Screens that fade in and out.
inline constexpr Duration fade{200};
inline constexpr QEasingCurve::Type fadeCurve = QEasingCurve::OutCubic;
// The command palette coming and going.
inline constexpr Duration paletteFade{120};
// A control's hover look easing in and out.
inline constexpr Duration hover{120};
inline constexpr QEasingCurve::Type hoverCurve = QEasingCurve::OutQuad;
// One step of a small indeterminate spinner (twelve steps a turn).
inline constexpr Duration spinnerStep{80};
// A panel that takes the place of the transcript, or joins it; what marks
// the swap elsewhere (a toolbar icon) crossfades with it.
inline constexpr Duration panelSwap{150};
inline constexpr QEasingCurve::Type panelSwapCurve = QEasingCurve::OutCubic;
// The terminal sliding in from, and out to, the bottom edge.
inline constexpr Duration terminalSlide{180};
// A disclosure opening or closing the rows under its header.
inline constexpr Duration disclosure{120};
inline constexpr QEasingCurve::Type disclosureCurve = QEasingCurve::OutQuad;
// A sidebar group closing or opening the rows under its header.
inline constexpr Duration groupToggle{150};
inline constexpr QEasingCurve::Type groupToggleCurve = QEasingCurve::OutQuad;
// The transcript scrolling to a new entry at its end.
inline constexpr Duration follow{200};
inline constexpr QEasingCurve::Type followCurve = QEasingCurve::OutCubic;
// A changed file's row opening or closing its diff, alone or all at once.
inline constexpr Duration fileDisclosure{130};
inline constexpr Duration allFilesDisclosure{160};
inline constexpr QEasingCurve::Type fileDisclosureCurve = QEasingCurve::OutQuad;
// A panel under the toolbar fading in, and out, as its button toggles it,
// growing from (and shrinking to) this share of its size about its top
// centre; Escape sends it away a little faster.
inline constexpr Duration toolbarPanelToggle{120};
inline constexpr Duration toolbarPanelDismiss{100};
inline constexpr qreal toolbarPanelScale = 0.98;
inline constexpr QEasingCurve::Type toolbarPanelCurve = QEasingCurve::OutCubic;

// Whether widgets animate. Off in tests and the screens tour, so what they
// show never depends on timing; a widget with motion off shows a still frame.
bool enabled();
void setEnabled(bool on);

} // namespace quelvar::Motion
