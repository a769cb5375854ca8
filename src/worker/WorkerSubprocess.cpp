#include "worker/WorkerSubprocess.h"

namespace vadezi
{
void WorkerSubprocess::handleMessageFromCoordinator(const juce::MemoryBlock&) {}

void WorkerSubprocess::handleConnectionLost()
{
    juce::MessageManager::callAsync([] { juce::JUCEApplicationBase::quit(); });
}
} // namespace vadezi
