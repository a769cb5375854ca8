#include "discovery/PluginScannerSubprocess.h"

namespace vadezi
{
void PluginScannerSubprocess::handleMessageFromCoordinator(const juce::MemoryBlock&) {}

void PluginScannerSubprocess::handleConnectionLost()
{
    juce::MessageManager::callAsync([] { juce::JUCEApplicationBase::quit(); });
}
} // namespace vadezi
