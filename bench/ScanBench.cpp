// A full scan of Debian's VST2 plug-ins (/usr/lib/vst and /usr/lib/lxvst, each file in a
// scanner child of the real executable), once with four jobs and once with one, in the same
// run. Goal on a 2-core machine: four jobs take at most 0.6 of the one-job time.
#include "discovery/PluginScannerThread.h"

#include <chrono>
#include <cstdio>
#include <future>

namespace
{
struct Result
{
    double seconds;
    std::size_t plugins;
};

Result scanOnce(int jobs)
{
    vadezi::SearchPathSettings settings;
    settings.useVstDefaultSearchPaths = false;
    settings.useVst3DefaultSearchPaths = false;
    settings.vstSearchPaths = {"/usr/lib/vst", "/usr/lib/lxvst"};

    std::promise<std::size_t> finished;
    vadezi::PluginScannerThread::Callbacks callbacks;
    callbacks.onProgress = [](std::string_view) {};
    callbacks.onComplete = [&finished](vadezi::PluginLists::XmlByArchitecture lists) {
        vadezi::PluginLists merged;
        merged.replace(lists);
        finished.set_value(merged.merged().size());
    };
    callbacks.onError = [&finished](std::string_view error) {
        std::fprintf(stderr, "scan failed: %.*s\n", int(error.size()), error.data());
        finished.set_value(0);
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
    std::printf("4 jobs: %.2f s, %zu plug-ins\n", four.seconds, four.plugins);
    std::printf("1 job:  %.2f s, %zu plug-ins\n", one.seconds, one.plugins);
    std::printf("ratio (goal <= 0.6): %.2f\n", four.seconds / one.seconds);
    return 0;
}
