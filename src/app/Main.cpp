#include "app/VadeziPluginHost.h"
#include "app/VersionText.h"
#include "base/ChildRoles.h"
#include "platform/ProcessGuards.h"

#include <cstdio>
#include <string_view>

namespace
{
juce::JUCEApplicationBase* createApplication()
{
    return new vadezi::VadeziPluginHost();
}
} // namespace

int main(int argc, char* argv[])
{
    // Answered before anything else: no settings file, no lock file, no keyring, no host.
    if (argc == 2 && std::string_view(argv[1]) == "--version")
    {
        const auto text = vadezi::versionText();
        const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
        return written && std::fflush(stdout) == 0 ? 0 : 1;
    }

    // Before JUCE opens anything of its own (its message queue is a socket pair).
    if (argc == 2 && vadezi::roles::isChildArgument(argv[1]))
        vadezi::platform::closeInheritedDescriptors();

    // Before JUCE creates its single-instance lock file or any channel FIFO.
    vadezi::platform::restrictNewFilesToOwner();
    vadezi::platform::disableCoreDumps();
    juce::JUCEApplicationBase::createInstance = &createApplication;
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
