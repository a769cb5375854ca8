// vadezi-describe-plugins FILE...
// Loads each plug-in file in this process and prints, on stdout, JUCE's known-plug-in list
// (root element KNOWNPLUGINS) holding every type found in them. Files ending in .vst3 are read
// as VST3, all others as VST2. Exits with 1 if a file yields no type.
#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdio>
#include <unistd.h>

int main(int argc, char* argv[])
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: %s PLUGIN-FILE...\n", argv[0]);
        return 2;
    }

    // Plug-ins print to stdout as they load; only the document may go there.
    std::fflush(stdout);
    const int documentOut = dup(STDOUT_FILENO);
    dup2(STDERR_FILENO, STDOUT_FILENO);

    int status = 0;
    juce::KnownPluginList list;
    {
        const juce::ScopedJuceInitialiser_GUI juce;
        juce::VST3PluginFormat vst3;
        juce::VSTPluginFormat vst2;

        for (int i = 1; i < argc; ++i)
        {
            const juce::String path =
                juce::File::getCurrentWorkingDirectory().getChildFile(argv[i]).getFullPathName();
            auto& format = path.endsWithIgnoreCase(".vst3")
                               ? static_cast<juce::AudioPluginFormat&>(vst3)
                               : static_cast<juce::AudioPluginFormat&>(vst2);
            juce::OwnedArray<juce::PluginDescription> found;
            format.findAllTypesForFile(found, path);
            if (found.isEmpty())
            {
                std::fprintf(stderr, "no plug-in found in %s\n", path.toRawUTF8());
                status = 1;
            }
            for (auto* description : found)
                list.addType(*description);
        }
    }

    std::fflush(stdout);
    const auto document = list.createXml()->toString() + "\n";
    const auto* text = document.toRawUTF8();
    auto remaining = document.getNumBytesAsUTF8();
    while (remaining > 0)
    {
        const auto written = write(documentOut, text, remaining);
        if (written <= 0)
            return 1;
        text += written;
        remaining -= static_cast<size_t>(written);
    }
    return status;
}
