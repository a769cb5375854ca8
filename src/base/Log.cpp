#include "base/Log.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace vadezi
{
void writeLine(int fd, std::string_view line)
{
    std::string text(line);
    text += '\n';
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0)
    {
        const auto written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        left -= std::size_t(written);
    }
}

void LineLogger::logMessage(const juce::String& message)
{
    writeLine(2, message.toStdString());
}
} // namespace vadezi
