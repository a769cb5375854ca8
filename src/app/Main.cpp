#include "app/VadeziPluginHost.h"
#include "platform/ProcessGuards.h"

namespace
{
juce::JUCEApplicationBase* createApplication()
{
    return new vadezi::VadeziPluginHost();
}
} // namespace

int main(int argc, char* argv[])
{
    // Before JUCE creates its single-instance lock file or any channel FIFO.
    vadezi::platform::restrictNewFilesToOwner();
    vadezi::platform::disableCoreDumps();
    juce::JUCEApplicationBase::createInstance = &createApplication;
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
