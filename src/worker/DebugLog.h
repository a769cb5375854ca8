#pragma once

#include <cstdio>

namespace vadezi
{
// The realtime thread's diagnostics: printf-style lines on standard error in debug builds,
// nothing at all in release builds, where writing from the audio path would cost time.
template<class... Args>
void debugLog([[maybe_unused]] const char* format, [[maybe_unused]] const Args&... args)
{
#ifndef NDEBUG
    std::fprintf(stderr, format, args...);
    std::fputc('\n', stderr);
#endif
}
} // namespace vadezi
