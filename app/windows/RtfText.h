// Rich text as plain text, for the preview: a small reader of the RTF syntax that keeps the
// document's characters and line breaks and drops everything else (fonts, colours, styles,
// pictures, field instructions, document information).
#pragma once

#include <QByteArray>
#include <QString>

namespace kv {

// The text of an RTF document. 8-bit characters (literal or \'hh) are read in the code page
// the document names with \ansicpg, else in CodePage; \uN gives UTF-16 code units (a
// negative N counts from 65536) and skips the \ucN fallback characters after it. Broken
// input (unbalanced groups, cut escapes, stray bytes) gives whatever text was read; it never
// fails.
QString RtfToText(const QByteArray& rtf, int codePage);

} // namespace kv
