#pragma once

// Layout metrics shared by the screens, in device-independent pixels. A
// screen's own spacing that nothing else shares stays a named constant in
// its own file.
namespace quelvar::Metrics {

// Outlines: 1 px strokes inside the shape's edge.
inline constexpr qreal hairline = 1;

// Recessed fields and code blocks.
inline constexpr qreal fieldRadius = 9;
inline constexpr int fieldPaddingH = 12;
inline constexpr int fieldPaddingV = 10;

// Code block header and body insets.
inline constexpr int codeHeaderPaddingH = 12;
inline constexpr int codeHeaderPaddingV = 7;
inline constexpr int codePadding = 12;

// Capsule badges.
inline constexpr int pillPaddingH = 7;
inline constexpr int pillPaddingV = 3;
inline constexpr int pillSpacing = 4;

// Status dot: the dot, its ring's stroke, and the widget's side, which holds
// the ring at its largest (twice the stroked dot).
inline constexpr qreal statusDotDiameter = 7;
inline constexpr qreal statusRingWidth = 4;
inline constexpr int statusDotSide = 22;

// The transcript's default prose width.
inline constexpr qreal transcriptProseWidth = 732;

} // namespace quelvar::Metrics
