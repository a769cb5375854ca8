#pragma once

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace vadezi
{
// A fresh folder in /tmp, removed with everything in it afterwards.
struct ScratchFolder
{
    ScratchFolder()
    {
        char name[] = "/tmp/vadezi-test-XXXXXX";
        path = ::mkdtemp(name);
    }
    // Not through JUCE, whose folder walk cannot take names that are not UTF-8.
    ~ScratchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }

    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string path;
};

// Sets an environment variable (or unsets it, for nullptr) until destroyed.
class ScopedEnvironmentVariable
{
public:
    ScopedEnvironmentVariable(std::string variableName, const char* value)
        : name(std::move(variableName))
    {
        if (const auto* old = std::getenv(name.c_str()))
            previous = old;
        set(value);
    }
    ~ScopedEnvironmentVariable() { set(previous ? previous->c_str() : nullptr); }

    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
    void set(const char* value) const
    {
        if (value != nullptr)
            ::setenv(name.c_str(), value, 1);
        else
            ::unsetenv(name.c_str());
    }

    std::string name;
    std::optional<std::string> previous;
};
} // namespace vadezi
