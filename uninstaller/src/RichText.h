// A reader for the rich-text (RTF) files the uninstaller shows: paragraphs, bold, italic,
// underline, font sizes and characters; tables, pictures and other destinations are skipped.
#pragma once

#include <QByteArray>

class QTextDocument;

// Replaces document's contents with the text of rtf; false, with document untouched, when rtf
// is not a rich-text file.
bool ReadRichText(const QByteArray& rtf, QTextDocument* document);
