#pragma once

#include <functional>

namespace vadezi::platform
{
// Calls the handler on the message thread when the process is asked to end (SIGTERM at the
// end of a desktop session, SIGINT from a terminal, SIGHUP), so that it can shut down in
// order and keep its settings.
void onTerminationRequest(std::function<void()> handler);
} // namespace vadezi::platform
