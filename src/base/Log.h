#pragma once

#include <juce_core/juce_core.h>

#include <sstream>
#include <string>
#include <string_view>

namespace vadezi
{
// Diagnostic lines. Each line leaves in a single write, so that lines from the host and from
// its children, which share one output, never tear into each other.
void writeLine(int fd, std::string_view line);

// Text from outside (a web page, a plug-in) made safe for one diagnostic line: control
// characters and backslashes are written as escapes, so that the text cannot forge lines.
std::string escapeForLog(std::string_view text);

template<class... Parts>
void logLine(const Parts&... parts)
{
    std::ostringstream line;
    (line << ... << parts);
    writeLine(2, line.str());
}

// The same on standard output, where a few lines belong.
template<class... Parts>
void printLine(const Parts&... parts)
{
    std::ostringstream line;
    (line << ... << parts);
    writeLine(1, line.str());
}
// Sends JUCE's own diagnostics (for example those of its plug-in formats) through writeLine,
// so that they cannot tear either.
class LineLogger final : public juce::Logger
{
public:
    void logMessage(const juce::String& message) override;
};
} // namespace vadezi
