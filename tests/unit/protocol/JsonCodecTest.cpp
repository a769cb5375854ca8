/*
 * Pins down how JSON requests become message structs and how structs become JSON text. Failures
 * are compared as whole strings, so a change of wording or of a reported column breaks a test.
 * Decoding is shown to be lenient about unknown members, member order and some number forms, while
 * encoding is held to one exact compact text. The worker statistics go through both directions,
 * using samples shared with the client library.
 */
#include "protocol/JsonCodec.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

namespace vadezi::protocol
{
namespace
{
// The common tail of the errors for a value of the wrong shape; the cases put "Not a" and the
// type's name in front of it.
constexpr const char* unable = ": Unable to convert into the provided type";

// Turns the outcome of a decode into one string to compare. A decode that succeeds gives
// "<decoded>", which matches none of the expected errors, so an unexpected success fails like a
// wrong text does. Exceptions other than DecodeError pass through and fail the test.
std::string errorOf(const std::function<void()>& decode)
{
    try
    {
        decode();
    }
    catch (const DecodeError& e)
    {
        return e.what();
    }
    return "<decoded>";
}

// Delays the decode until errorOf calls it; decoding while the table is being built would throw
// outside the try block. The lambda holds its own copy of the text, because the parameter is gone
// by the time it runs.
template<class T>
std::function<void()> decoding(std::string text)
{
    return [text] { decodeMessage<T>(text); };
}

// Three levels of error are told apart. Broken JSON reports a line and column, a missing member or
// a value that is no object names the whole message type, and a member of the wrong type is
// reported by the type it should have had. An unknown or non-string op names ClientOp.
TEST(JsonCodec, ReportsDecodingErrorsWithTheirExactTexts)
{
    struct Case
    {
        const char* what;
        std::function<void()> decode;
        // A std::string rather than a pointer, since many of the expected texts are joined from
        // two parts while the table is built.
        std::string error;
    };
    const Case cases[] = {
        {"not JSON", decoding<ClientControlMessage>("{\"op\":"),
         "incomplete JSON at line 1 and column 7"},
        {"syntax error on line 2", decoding<ClientControlMessage>("{\n \"op\" x}"),
         "syntax error at line 2 and column 7"},
        {"trailing text", decoding<ClientControlMessage>("{} {}"),
         "extra data at line 1 and column 4"},
        {"array", decoding<ClientControlMessage>("[\"listPlugins\"]"),
         std::string("Not a ClientControlMessage") + unable},
        {"bare string", decoding<ClientControlMessage>("\"listPlugins\""),
         std::string("Not a ClientControlMessage") + unable},
        {"no op", decoding<ClientControlMessage>("{\"opp\":\"listPlugins\"}"),
         std::string("Not a ClientControlMessage") + unable},
        {"empty op", decoding<ClientControlMessage>("{\"op\":\"\"}"),
         std::string("Not a ClientOp") + unable},
        {"op in other case", decoding<ClientControlMessage>("{\"op\":\"ListPlugins\"}"),
         std::string("Not a ClientOp") + unable},
        {"op with text after a NUL",
         decoding<ClientControlMessage>("{\"op\":\"listPlugins\\u0000x\"}"),
         std::string("Not a ClientOp") + unable},
        {"op not a string", decoding<ClientControlMessage>("{\"op\":1}"),
         std::string("Not a ClientOp") + unable},
        {"missing architecture",
         decoding<ClientStartWorkerMessage>(
             "{\"op\":\"startWorker\",\"bufferSize\":128,\"sampleRate\":48000}"),
         std::string("Not a ClientStartWorkerMessage") + unable},
        {"null buffer size",
         decoding<ClientStartWorkerMessage>(
             "{\"bufferSize\":null,\"sampleRate\":48000,\"architecture\":\"native\"}"),
         "Not an integer"},
        {"fractional buffer size",
         decoding<ClientStartWorkerMessage>(
             "{\"bufferSize\":1.5,\"sampleRate\":48000,\"architecture\":\"native\"}"),
         "Not an integer"},
        {"buffer size beyond 32 bits",
         decoding<ClientStartWorkerMessage>(
             "{\"bufferSize\":4294967296,\"sampleRate\":48000,\"architecture\":\"native\"}"),
         "Not an integer"},
        {"letters for a number",
         decoding<ClientStartWorkerMessage>(
             "{\"bufferSize\":\"12a\",\"sampleRate\":48000,\"architecture\":\"native\"}"),
         "Not an integer"},
        {"architecture not a string",
         decoding<ClientStartWorkerMessage>(
             "{\"bufferSize\":128,\"sampleRate\":48000,\"architecture\":5}"),
         "Not a string"},
        {"always on top not a bool", decoding<AlwaysOnTopMessage>("{\"alwaysOnTop\":\"yes\"}"),
         "Not a bool"},
        {"missing always on top", decoding<AlwaysOnTopMessage>("{}"),
         std::string("Not a AlwaysOnTopMessage") + unable},
        {"resolve without manufacturer",
         decoding<ClientResolvePluginMessage>("{\"identifier\":\"a\",\"name\":\"b\"}"),
         std::string("Not a ClientResolvePluginMessage") + unable},
        {"instantiate without identifier", decoding<ClientInstantiatePluginMessage>("{}"),
         std::string("Not a ClientInstantiatePluginMessage") + unable},
        {"transport without looping",
         decoding<ShmSetTransportData>(
             "{\"bpm\":120,\"beatNumerator\":4,\"beatDenominator\":4,\"samplePosition\":0,"
             "\"sampleLoopStart\":0,\"sampleLoopEnd\":0,\"playing\":true,\"recording\":false}"),
         std::string("Not a ShmSetTransportData") + unable},
        {"bpm not a number",
         decoding<ShmSetTransportData>(
             "{\"bpm\":true,\"beatNumerator\":4,\"beatDenominator\":4,\"samplePosition\":0,"
             "\"sampleLoopStart\":0,\"sampleLoopEnd\":0,\"playing\":true,\"recording\":false,"
             "\"looping\":false}"),
         "Not a double"},
        {"load state without state", decoding<EncodedStateMessage>("{\"periodic\":true}"),
         std::string("Not a EncodedStateMessage") + unable},
        {"open editor without position", decoding<ClientOpenEditorMessage>("{}"),
         std::string("Not a ClientOpenEditorMessage") + unable},
        {"open editor without y", decoding<ClientOpenEditorMessage>("{\"x\":1}"),
         std::string("Not a ClientOpenEditorMessage") + unable},
    };
    // Each row is an EXPECT, so one wrong text doesn't hide the rows after it; the label tells
    // which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(errorOf(c.decode), c.error) << c.what;
}

TEST(JsonCodec, DecodesValidRequests)
{
    // Members the struct doesn't declare are skipped, nested arrays and objects included, so a
    // client may send more than this side knows.
    EXPECT_EQ(decodeMessage<ClientControlMessage>(
                  "{\"op\":\"listPlugins\",\"unknown\":[1,2,{\"x\":null}]}")
                  .op,
              ClientOp::listPlugins);
    EXPECT_EQ(decodeMessage<ClientControlMessage>("{\"op\":\"resetPlugin\"}").op,
              ClientOp::resetPlugin);

    // The members come in another order than in the error cases, and the sample rate is a string
    // of digits. Both are accepted, whereas "12a" is refused above.
    const auto start = decodeMessage<ClientStartWorkerMessage>(
        "{\"op\":\"startWorker\",\"sampleRate\":\"48000\",\"bufferSize\":128,"
        "\"architecture\":\"native\"}");
    EXPECT_EQ(start.bufferSize, 128);
    EXPECT_EQ(start.sampleRate, 48000);
    EXPECT_EQ(start.architecture, "native");

    // An explicit null counts as present and leaves the optional empty. Leaving y out altogether
    // is an error, as the table above shows.
    const auto editor = decodeMessage<ClientOpenEditorMessage>("{\"x\":null,\"y\":10}");
    EXPECT_FALSE(editor.x.has_value());
    EXPECT_EQ(editor.y, 10);

    // Unlike the editor's y, periodic may be missing from the text, and readers then take it as
    // false.
    const auto state = decodeMessage<EncodedStateMessage>("{\"encodedState\":\"AAAA\"}");
    EXPECT_EQ(state.encodedState, "AAAA");
    EXPECT_FALSE(state.periodic.value_or(false));

    // 9000000000 doesn't fit in 32 bits, so a position narrowed on the way would fail here. The
    // loop start may be negative, and the number 1 is taken as true for a bool, while the string
    // "yes" is refused above.
    const auto transport = decodeMessage<ShmSetTransportData>(
        "{\"bpm\":92.5,\"beatNumerator\":6,\"beatDenominator\":8,\"samplePosition\":"
        "9000000000,\"sampleLoopStart\":-1,\"sampleLoopEnd\":2,\"playing\":true,"
        "\"recording\":false,\"looping\":1}");
    EXPECT_FLOAT_EQ(transport.bpm, 92.5f);
    EXPECT_EQ(transport.samplePosition, 9000000000);
    EXPECT_EQ(transport.sampleLoopStart, -1);
    EXPECT_TRUE(transport.looping);
}

TEST(JsonCodec, EditorScaleIsOptionalAndBetweenOneAndFour)
{
    struct Case
    {
        const char* request;
        // Empty in two situations: with no error it means that the decoded scale must be absent,
        // and with an error it means that there is no value to compare.
        std::optional<double> scale;
        std::string error;
    };
    // Both ends of the range are accepted, and the values just outside, 0.99 and 4.01, are
    // refused. The "nan" row matters because a NaN compares false with both bounds, so a check
    // written as "below 1 or above 4" would let it through. Its scale is left empty here since a
    // NaN equals nothing, itself included.
    const Case cases[] = {
        {R"({"x":1,"y":2})", std::nullopt, ""},
        {R"({"x":1,"y":2,"scale":null})", std::nullopt, ""},
        {R"({"x":1,"y":2,"scale":1})", 1.0, ""},
        {R"({"x":1,"y":2,"scale":1.5})", 1.5, ""},
        {R"({"x":1,"y":2,"scale":"2"})", 2.0, ""},
        {R"({"x":1,"y":2,"scale":4})", 4.0, ""},
        {R"({"x":1,"y":2,"scale":0.99})", 0.99, "scale must be between 1 and 4"},
        {R"({"x":1,"y":2,"scale":4.01})", 4.01, "scale must be between 1 and 4"},
        {R"({"x":1,"y":2,"scale":-2})", -2.0, "scale must be between 1 and 4"},
        {R"({"x":1,"y":2,"scale":"nan"})", std::nullopt, "scale must be between 1 and 4"},
        {R"({"x":1,"y":2,"scale":"x"})", std::nullopt, "Not a double"},
        {R"({"x":1,"y":2,"scale":true})", std::nullopt, "Not a double"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.request);
        std::string error;
        // Errors from decoding and from the range check end up in the same string, so a row needs
        // to name just the text it expects, or an empty one for success.
        try
        {
            const auto editor = decodeMessage<ClientOpenEditorMessage>(c.request);
            if (c.scale.has_value())
            {
                // A scale that went missing becomes 0.0, which no row expects, so it fails the
                // comparison instead of throwing.
                EXPECT_DOUBLE_EQ(editor.scale.value_or(0.0), *c.scale);
            }
            else if (c.error.empty())
            {
                EXPECT_FALSE(editor.scale.has_value());
            }
            // Has to follow the comparisons above: it throws for a value out of range, and a row
            // such as 0.99 would then never have its decoded value looked at.
            checkEditorScale(editor.scale);
        }
        catch (const std::exception& e)
        {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
    }
}

TEST(JsonCodec, EncodesCompactlyInDeclaredOrderWithNullForAbsentValues)
{
    EXPECT_EQ(encodeMessage(ErrorMessage{"No plugin instance"}),
              R"({"error":"No plugin instance"})");
    // An absent optional is written as null and its member stays in the text, so a reader finds
    // the same members in each result.
    EXPECT_EQ(encodeMessage(ResolvePluginResult{true, std::nullopt, std::nullopt}),
              R"({"found":true,"identifier":null,"architecture":null})");
    EXPECT_EQ(encodeMessage(ResolvePluginResult{true, "/p/a.vst3", "native"}),
              R"({"found":true,"identifier":"/p/a.vst3","architecture":"native"})");
    EXPECT_EQ(encodeMessage(EncodedStateMessage{"QQ==", true}),
              R"({"encodedState":"QQ==","periodic":true})");
    EXPECT_EQ(encodeMessage(EditorMovedMessage{true, -3, 4}), R"({"moved":true,"x":-3,"y":4})");
    // The expected text is a raw string, so its \n is a backslash and an n: the newline in the
    // value has to come out escaped, as do the quotes.
    EXPECT_EQ(encodeMessage(KeyDescription{false, "a \"quoted\"\nkey"}),
              R"({"keyDown":false,"keyDescription":"a \"quoted\"\nkey"})");

    // The initialisers go by position, in the declared order of the members. Reordering the struct
    // changes both what lands where and the text expected below.
    PluginEntry entry{"Gain",         "Gain plug-in", "VST3", "Nimbrel", "1.0",
                      "/p/Gain.vst3", false,          2,      2,         "native"};
    EXPECT_EQ(encodeMessage(PluginListMessage{{entry}}),
              R"({"plugins":[{"name":"Gain","descriptiveName":"Gain plug-in",)"
              R"("pluginFormatName":"VST3","manufacturerName":"Nimbrel","version":"1.0",)"
              R"("fileOrIdentifier":"/p/Gain.vst3","isInstrument":false,"numInputChannels":2,)"
              R"("numOutputChannels":2,"architecture":"native"}]})");
    // A list without plugins is an empty array, not null, so a reader can loop over it without a
    // special case.
    EXPECT_EQ(encodeMessage(PluginListMessage{}), R"({"plugins":[]})");
}

// Equal as JSON: numbers by value, whether written as integers or not (Boost.JSON writes
// doubles as 5E-1), objects with their members in the same order.
void expectSameJson(const boost::json::value& actual, const boost::json::value& expected,
                    const std::string& where)
{
    // The expected value picks the branch. An ASSERT that fails in here returns from this call
    // alone, so for a nested member the caller still goes on to the next one.
    if (expected.is_number())
    {
        ASSERT_TRUE(actual.is_number()) << where;
        EXPECT_DOUBLE_EQ(actual.to_number<double>(), expected.to_number<double>()) << where;
    }
    else if (expected.is_object())
    {
        ASSERT_TRUE(actual.is_object()) << where;
        const auto& a = actual.get_object();
        const auto& e = expected.get_object();
        // Needed before the loop, which steps both iterators but tests just the expected one for
        // its end.
        ASSERT_EQ(a.size(), e.size()) << where;
        for (auto ai = a.begin(), ei = e.begin(); ei != e.end(); ++ai, ++ei)
        {
            EXPECT_EQ(ai->key(), ei->key()) << where;
            // The path grows by one key per level, so a failure deep inside names the sample and
            // each member on the way down.
            expectSameJson(ai->value(), ei->value(), where + "." + std::string(ei->key()));
        }
    }
    else
        EXPECT_EQ(actual, expected) << where;
}

// The samples the client library's test reads too: each decodes into the declaration and
// encodes back to the same members, in the same order.
TEST(JsonCodec, WorkerStatsAreTheSharedSamples)
{
    std::ifstream file(VADEZI_TEST_DATA_DIR "/worker-stats.json");
    std::stringstream text;
    text << file.rdbuf();
    const auto table = boost::json::parse(text.str());
    const auto& messages = table.at("messages").as_array();
    // Without this an empty list would run no comparison at all and the test would pass.
    ASSERT_FALSE(messages.empty());
    for (const auto& sample : messages)
    {
        const std::string name(sample.at("name").as_string());
        const auto& expected = sample.at("message");
        const auto decoded = convertMessage<WorkerStatsMessage>(expected);
        // Decoding skips unknown members, so a member the struct lacks would vanish without an
        // error. Encoding again and comparing sizes, keys and order brings such a gap to light.
        expectSameJson(parseJson(encodeMessage(decoded)), expected, name);
    }
}

TEST(JsonCodec, GreetingIsTheFixedThirtySixByteText)
{
    // The size counts UTF-8 bytes: the emoji takes 4 and the text after it 32. A protocol number
    // of two digits would make it 37.
    EXPECT_EQ(greeting.size(), 36u);
    EXPECT_EQ(greeting, "\U0001FAE1 hello fellow nerds (protocol 2)");
}
} // namespace
} // namespace vadezi::protocol
