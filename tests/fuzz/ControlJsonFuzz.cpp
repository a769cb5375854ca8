// Feeds arbitrary text to the control decoder as both servers use it: the document is parsed,
// its "op" read, and every request type decoded from it; each failure must be the exception
// that becomes an "error" reply. With clang's -fsanitize=fuzzer this is a libFuzzer target;
// otherwise main() runs a bounded, reproducible mutation loop over valid requests, for the test
// suite under AddressSanitizer and UndefinedBehaviorSanitizer.
#include "protocol/ControlMessages.h"
#include "protocol/JsonCodec.h"

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace
{
using namespace vadezi::protocol;

template<class Message>
void decodeAs(const boost::json::value& document)
{
    try
    {
        const auto message = convertMessage<Message>(document);
        // What decodes must encode again.
        (void)encodeMessage(message);
    }
    catch (const std::exception&)
    {
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    boost::json::value document;
    try
    {
        document = parseJson(text);
    }
    catch (const std::exception&)
    {
        return 0;
    }
    decodeAs<ClientControlMessage>(document);
    decodeAs<ClientStartWorkerMessage>(document);
    decodeAs<ClientResolvePluginMessage>(document);
    decodeAs<AlwaysOnTopMessage>(document);
    decodeAs<ClientInstantiatePluginMessage>(document);
    decodeAs<ShmSetTransportData>(document);
    decodeAs<EncodedStateMessage>(document);
    decodeAs<ClientOpenEditorMessage>(document);
    try
    {
        const auto start = convertMessage<ClientStartWorkerMessage>(document);
        checkAudioSettings(start.bufferSize, start.sampleRate);
    }
    catch (const std::exception&)
    {
    }
    return 0;
}

#ifndef VADEZI_LIBFUZZER
#include "BoundedMutationRun.h"

int main(int argc, char** argv)
{
    std::vector<std::vector<std::uint8_t>> seeds;
    for (const std::string_view request :
         {R"({"op":"startWorker","bufferSize":"128","sampleRate":48000,"architecture":"native"})",
          R"({"op":"resolvePlugin","identifier":"/p/a.vst3","name":"A","manufacturer":"M"})",
          R"({"op":"setTransportState","bpm":120.5,"beatNumerator":4,"beatDenominator":4,)"
          R"("samplePosition":9000000000,"sampleLoopStart":-1,"sampleLoopEnd":0,)"
          R"("playing":true,"recording":false,"looping":true})",
          R"({"op":"loadState","encodedState":"QUJD","periodic":null})",
          R"({"op":"openEditor","x":null,"y":-20})", R"({"op":"setAlwaysOnTop","alwaysOnTop":1})",
          R"({"op":"instantiatePlugin","pluginIdentifier":"caf\u00e9\ud83e\udee1"})"})
        seeds.emplace_back(request.begin(), request.end());
    return vadezi::fuzz::runBoundedMutations(argc, argv, 100000, 8675309, seeds);
}
#endif
