#pragma once

#include <juce_data_structures/juce_data_structures.h>

namespace vadezi::settings
{
// The per-user settings file, the same in every process role.
juce::PropertiesFile::Options fileOptions();

inline constexpr const char* trustStoreKey = "trustStore";
inline constexpr const char* searchPathsKey = "searchPaths";
inline constexpr const char* pluginListsKey = "pluginLists";
} // namespace vadezi::settings
