/*
 * Writes diagnostic text to a file descriptor line by line and escapes foreign text for it.
 * logLine, printLine and LineLogger all end in writeLine, which does no escaping, so outside text
 * has to go through escapeForLog first.
 */
#include "base/Log.h"

#include "base/Utf8.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace vadezi
{
void writeLine(int fd, std::string_view line)
{
    std::string text(line);
    // The newline joins the same buffer so that one write can carry the whole line.
    text += '\n';
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0)
    {
        const auto written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        // Any other error, or a count of zero, drops the rest of the line, since retrying could
        // loop forever.
        if (written <= 0)
            return;
        data += written;
        left -= std::size_t(written);
    }
}

std::string escapeForLog(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    const auto escapeByte = [&escaped](unsigned char byte) {
        constexpr const char* digits = "0123456789abcdef";
        escaped += "\\x";
        escaped += digits[byte >> 4];
        escaped += digits[byte & 15];
    };
    while (!text.empty())
    {
        // Bytes that are not UTF-8 (a file name from an old archive, say) are escaped too, so
        // that the line stays readable text.
        if (const auto length = utf8::sequenceLength(text); length > 1)
        {
            escaped.append(text.substr(0, length));
            text.remove_prefix(length);
            continue;
        }
        const char c = text.front();
        text.remove_prefix(1);
        const auto byte = static_cast<unsigned char>(c);
        // Doubling the backslash keeps a literal \x0a in the input distinct from a newline, which
        // is escaped as \x0a.
        if (c == '\\')
            escaped += "\\\\";
        else if (byte < 0x20 || byte >= 0x7F)
            escapeByte(byte);
        else
            escaped += c;
    }
    return escaped;
}

void LineLogger::logMessage(const juce::String& message)
{
    writeLine(2, message.toStdString());
}
} // namespace vadezi
