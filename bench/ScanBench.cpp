// A full scan of Debian's VST2 plug-ins (/usr/lib/vst and /usr/lib/lxvst, each file in a
// scanner child of the real executable) and of the LV2 plug-ins in the default LV2 folders
// (each bundle listed and each plug-in scanned in a scanner child), once with four jobs and
// once with one, in the same run. Goal on a 2-core machine: four jobs take at most 0.6 of the
// one-job time.
#include "discovery/PluginScannerThread.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <string>

namespace
{
struct Result
{
    double seconds;
    std::map<std::string, std::size_t> pluginsByFormat;
};

Result scanOnce(int jobs)
{
    vadezi::SearchPathSettings settings;
    settings.useVstDefaultSearchPaths = false;
    settings.useVst3DefaultSearchPaths = false;
    settings.vstSearchPaths = {"/usr/lib/vst", "/usr/lib/lxvst"};

    std::promise<std::map<std::string, std::size_t>> finished;
    vadezi::PluginScannerThread::Callbacks callbacks;
    callbacks.onProgress = [](std::string_view) {};
    callbacks.onComplete = [&finished](vadezi::PluginLists::XmlByArchitecture lists) {
        vadezi::PluginLists merged;
        merged.replace(lists);
        std::map<std::string, std::size_t> counts;
        for (const auto& entry : merged.merged())
            ++counts[entry.pluginFormatName];
        finished.set_value(counts);
    };
    callbacks.onError = [&finished](std::string_view error) {
        std::fprintf(stderr, "scan failed: %.*s\n", int(error.size()), error.data());
        finished.set_value({});
    };
    vadezi::ScanOptions options;
    options.jobs = jobs;
    options.scannerExecutable = juce::File(VADEZI_EXECUTABLE);

    const auto start = std::chrono::steady_clock::now();
    vadezi::PluginScannerThread scan({}, settings, {"native"}, std::move(callbacks), options);
    auto result = finished.get_future();
    while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    const auto plugins = result.get();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            plugins};
}
} // namespace

int main()
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const auto four = scanOnce(4);
    const auto one = scanOnce(1);
    for (const auto& [name, result] : {std::pair{"4 jobs", four}, std::pair{"1 job ", one}})
    {
        std::printf("%s: %.2f s,", name, result.seconds);
        for (const auto& [format, count] : result.pluginsByFormat)
            std::printf(" %zu %s", count, format.c_str());
        std::printf(" plug-ins\n");
    }
    std::printf("ratio (goal <= 0.6): %.2f\n", four.seconds / one.seconds);
    return 0;
}
