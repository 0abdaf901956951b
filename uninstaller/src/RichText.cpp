/*
 * Turns RTF bytes into formatted text in a QTextDocument. Reader walks the input once, keeping a
 * stack with one GroupState per open brace, and gathers plain bytes in m_bytes until something
 * forces them out. Bytes must be flushed with the state they were written under, so each change of
 * format, group or destination calls flush first. Hidden destinations are still parsed, because
 * their braces have to balance, but appendText drops their text.
 */
#include "RichText.h"

#include <QStringDecoder>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

#include <vector>

namespace {

// Groups nested deeper than this are read as plain text of their parent.
constexpr size_t maxDepth = 200;

// The settings a group inherits: an opening brace copies them and the closing brace drops the
// copy, which restores the outer values.
struct GroupState
{
    bool skip = false;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    // Font size in half points, so 24 is 12 points.
    int halfPoints = 24;
    int unicodeSkip = 1;
};

class Reader
{
public:
    // The code page is fixed, as the file's own code page words are not read; Latin-1 steps in
    // when Qt has no decoder of that name. The reader keeps a reference to rtf, which must outlive
    // it.
    Reader(const QByteArray& rtf, QTextDocument* document)
        : m_rtf(rtf), m_cursor(document), m_decoder("windows-1252")
    {
        if (!m_decoder.isValid())
            m_decoder = QStringDecoder(QStringDecoder::Latin1);
    }

    void run()
    {
        std::vector<GroupState> stack{GroupState()};
        while (m_pos < m_rtf.size()) {
            const char c = m_rtf[m_pos++];
            if (c == '{') {
                flush(stack.back());
                if (stack.size() < maxDepth)
                    stack.push_back(stack.back());
                else
                    ++m_overflow;
            } else if (c == '}') {
                flush(stack.back());
                // Closings are first counted against the groups that were too deep to push;
                // otherwise they would pop the state of outer groups too early. The first state is
                // never popped, so a surplus closing brace is harmless to stack.back().
                if (m_overflow > 0)
                    --m_overflow;
                else if (stack.size() > 1)
                    stack.pop_back();
            } else if (c == '\\') {
                controlWord(stack.back());
            } else if (c != '\r' && c != '\n') {
                // Bare line breaks in the source are only layout and are dropped; paragraphs come
                // from control words.
                m_bytes.append(c);
            }
        }
        flush(stack.back());
    }

private:
    void controlWord(GroupState& state)
    {
        if (m_pos >= m_rtf.size())
            return;
        const char c = m_rtf[m_pos];
        if (!isLetter(c)) {
            ++m_pos;
            switch (c) {
            case '\\':
            case '{':
            case '}':
                m_bytes.append(c);
                break;
            case '\'':
                // Two hex digits give one byte in the code page: \'e9 adds 0xE9, which decodes to
                // é. Both characters are consumed even when they are not hex.
                if (m_pos + 2 <= m_rtf.size()) {
                    bool ok = false;
                    const int byte = m_rtf.mid(m_pos, 2).toInt(&ok, 16);
                    m_pos += 2;
                    if (ok)
                        m_bytes.append(char(byte));
                }
                break;
            case '~':
                appendSymbol(state, QString(QChar(0x00A0)));
                break;
            case '*':
                // An optional destination: skipped when we do not know it, and we know none.
                flush(state);
                // Lasts until the group closes, and inner groups inherit it. The flush has to come
                // first, or visible text gathered before this point would be dropped as well.
                state.skip = true;
                break;
            case '\n':
            case '\r':
                paragraph(state);
                break;
            default:
                break;
            }
            return;
        }

        const qsizetype start = m_pos;
        while (m_pos < m_rtf.size() && isLetter(m_rtf[m_pos]))
            ++m_pos;
        const QByteArray word = m_rtf.mid(start, m_pos - start);
        bool hasParameter = false;
        int parameter = 0;
        const qsizetype numberStart = m_pos;
        // Reads the optional number, at most ten characters with its sign. \fs28 gives the word fs
        // and 28; a lone minus or a value too large for int leaves hasParameter false.
        if (m_pos < m_rtf.size() && (m_rtf[m_pos] == '-' || isDigit(m_rtf[m_pos]))) {
            ++m_pos;
            while (m_pos < m_rtf.size() && isDigit(m_rtf[m_pos]) && m_pos - numberStart < 10)
                ++m_pos;
            parameter = m_rtf.mid(numberStart, m_pos - numberStart).toInt(&hasParameter);
        }
        // One space ends the control word and is not text; a second space would be.
        if (m_pos < m_rtf.size() && m_rtf[m_pos] == ' ')
            ++m_pos;

        if (word == "par" || word == "line" || word == "sect" || word == "page") {
            paragraph(state);
        } else if (word == "tab") {
            appendSymbol(state, QStringLiteral("\t"));
        } else if (word == "u" && hasParameter) {
            // The number is a signed 16-bit value, so negative ones are moved up by 65536: -4096
            // becomes 61440, which is U+F000.
            appendSymbol(state, QString(QChar(char16_t(parameter < 0 ? parameter + 65536 : parameter))));
            // The plain-text fallback that follows the character.
            for (int i = 0; i < state.unicodeSkip && m_pos < m_rtf.size(); ++i) {
                // An escaped byte such as \'e9 is four bytes long but counts as one fallback
                // character. A brace ends the skipping, since run must see it to keep the groups
                // balanced.
                if (m_rtf[m_pos] == '\\' && m_pos + 1 < m_rtf.size() && m_rtf[m_pos + 1] == '\'')
                    m_pos += 4;
                else if (m_rtf[m_pos] == '{' || m_rtf[m_pos] == '}')
                    break;
                else
                    ++m_pos;
            }
        } else if (word == "uc" && hasParameter) {
            state.unicodeSkip = qBound(0, parameter, 10);
        } else if (word == "b" || word == "i" || word == "ul" || word == "ulnone" || word == "plain" ||
                   word == "fs") {
            flush(state);
            // A bare \b turns bold on and \b0 turns it off. \plain resets the format but keeps
            // skip and unicodeSkip; without skip, the rest of a hidden destination would appear in
            // the document.
            const bool on = !hasParameter || parameter != 0;
            if (word == "b")
                state.bold = on;
            else if (word == "i")
                state.italic = on;
            else if (word == "ul")
                state.underline = on;
            else if (word == "ulnone")
                state.underline = false;
            else if (word == "fs" && hasParameter && parameter > 0)
                state.halfPoints = qMin(parameter, 400);
            else if (word == "plain")
                state = GroupState{state.skip, false, false, false, 24, state.unicodeSkip};
        } else if (isDestination(word)) {
            // Words that are neither handled above nor listed as destinations are ignored, and the
            // text after them stays visible.
            flush(state);
            state.skip = true;
        }
    }

    static bool isDestination(const QByteArray& word)
    {
        static const char* const destinations[] = {
            "fonttbl",   "colortbl",          "stylesheet",       "info",    "pict",    "header",
            "footer",    "headerl",           "headerr",          "footerl", "footerr", "footnote",
            "listtable", "listoverridetable", "expandedcolortbl", "object",  "fldinst", "themedata",
            "datastore", "latentstyles",      "generator",        "xmlnstbl"};
        for (const char* destination : destinations) {
            if (word == destination)
                return true;
        }
        return false;
    }

    static bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    void paragraph(const GroupState& state)
    {
        flush(state);
        if (!state.skip)
            m_cursor.insertBlock();
    }

    // A character written as a control word, after the text before it.
    void appendSymbol(const GroupState& state, const QString& text)
    {
        flush(state);
        appendText(state, text);
    }

    // Text bytes gathered so far go out in the format they were written in.
    void flush(const GroupState& state)
    {
        if (m_bytes.isEmpty())
            return;
        // Decoded into a QString before the bytes are cleared. The clearing happens for hidden
        // text too, so that it cannot leak into the next visible run.
        const QString text = m_decoder.decode(m_bytes);
        m_bytes.clear();
        appendText(state, text);
    }

    void appendText(const GroupState& state, const QString& text)
    {
        if (state.skip || text.isEmpty())
            return;
        QTextCharFormat format;
        format.setFontWeight(state.bold ? QFont::Bold : QFont::Normal);
        format.setFontItalic(state.italic);
        format.setFontUnderline(state.underline);
        format.setFontPointSize(state.halfPoints / 2.0);
        m_cursor.insertText(text, format);
    }

    const QByteArray& m_rtf;
    qsizetype m_pos = 0;
    QTextCursor m_cursor;
    QStringDecoder m_decoder;
    QByteArray m_bytes;
    int m_overflow = 0;
};

} // namespace

bool ReadRichText(const QByteArray& rtf, QTextDocument* document)
{
    if (!rtf.startsWith("{\\rtf"))
        return false;
    // Clearing waits until the signature has matched, which keeps the document untouched on
    // refusal.
    document->clear();
    Reader(rtf, document).run();
    return true;
}
