#pragma once

class QPlainTextEdit;

namespace quelvar::LongRunWrapping {

// A run without white space longer than this is wrapped anywhere.
inline constexpr int longestWrappedRun = 1000;

// Keeps `edit` laying its text out in time that grows with the text's
// length. Qt wraps a line at a word boundary by measuring the rest of the
// word, so one word of many thousand characters (a pasted blob) costs its
// length again on every line it covers: a megabyte held the window for a
// minute and a half. While the text holds such a run, `edit` wraps
// anywhere; then it goes back to its own wrap mode. The mode changes before
// the edit is laid out.
void install(QPlainTextEdit *edit);

} // namespace quelvar::LongRunWrapping
