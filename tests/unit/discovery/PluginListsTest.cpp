/*
 * Checks how PluginLists loads stored lists, one per architecture, and how it looks plugins up and
 * merges them. The tests build XML with the storedLists and plugin helpers, pass it to loadXml,
 * and then query the object through resolve, merged, typesOf or toXml. Together they fix the
 * precedence: identifier before name, and native before other architectures.
 */
#include "discovery/PluginLists.h"
#include "StoredPluginLists.h"

#include <gtest/gtest.h>

namespace vadezi
{
namespace
{
TEST(PluginLists, ResolvesIdentifierBeforeNameAndNativeBeforeOtherArchitectures)
{
    PluginLists lists;
    lists.loadXml(
        storedLists(
            {{"arm64",
              {plugin("/p/Both.vst3", "Both", "Maker"), plugin("/p/ArmOnly.vst3", "Arm", "Maker")}},
             {"native",
              {plugin("/p/Both.vst3", "Both", "Maker"), plugin("/p/Other.vst3", "Named", "Maker"),
               plugin("/p/Named.vst3", "Named", "Maker")}},
             {"x86", {plugin("/p/Named.vst3", "Named", "Maker")}}})
            .get());

    struct Case
    {
        const char* identifier;
        const char* name;
        const char* manufacturer;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    // In the third row the identifier wins although the name belongs to another plugin.
    // /p/BOTH.vst3 matches no identifier because case counts, so the name and maker decide, and
    // there "maker" does not match "Maker". For "Named" the native list has two candidates, and
    // Named.vst3 is expected although the fixture gives Other.vst3 first.
    const Case cases[] = {
        {"/p/Both.vst3", "", "", {{"/p/Both.vst3", "native"}}},
        {"/p/ArmOnly.vst3", "", "", {{"/p/ArmOnly.vst3", "arm64"}}},
        {"/p/Both.vst3", "Named", "Maker", {{"/p/Both.vst3", "native"}}},
        {"/p/none.vst3", "Named", "Maker", {{"/p/Named.vst3", "native"}}},
        {"/p/BOTH.vst3", "Both", "Maker", {{"/p/Both.vst3", "native"}}},
        {"/p/BOTH.vst3", "Both", "maker", std::nullopt},
        {"/p/none.vst3", "Arm", "Maker", {{"/p/ArmOnly.vst3", "arm64"}}},
        {"", "", "", std::nullopt},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.identifier) + " / " + c.name + " / " + c.manufacturer);
        const auto match = lists.resolve(c.identifier, c.name, c.manufacturer);
        // Once both sides agree on having a value, testing match alone is enough to dereference
        // c.expected as well.
        ASSERT_EQ(match.has_value(), c.expected.has_value());
        if (match)
        {
            EXPECT_EQ(match->fileOrIdentifier, c.expected->first);
            EXPECT_EQ(match->architecture, c.expected->second);
        }
    }
}

TEST(PluginLists, SendsOnlyUtf8AndLeavesOutIdentifiersThatAreNot)
{
    // A settings file as another program could have written it: JUCE keeps the bytes of its
    // attributes as they are (a stray byte right before a quote makes it refuse the file).
    auto text = storedLists({{"native",
                              {plugin("/p/Stray.so", "Na@me", "Ma@ker"),
                               plugin("/p/Caf@.so", "Cafe", "Maker")}}})
                    ->toString()
                    .toStdString();
    // The marks are swapped after the XML has been written out, so the raw Latin-1 byte reaches
    // the parser unchanged. The loop ends because the replacement contains no '@'.
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@'))
        text.replace(at, 1, "\xE9");
    PluginLists lists;
    lists.loadXml(juce::parseXML(juce::String::fromUTF8(text.data(), int(text.size()))).get());

    const auto entries = lists.merged();
    // A malformed name or maker is repaired with U+FFFD for display, but a repaired path would no
    // longer name the same file, so that entry is dropped.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].fileOrIdentifier, "/p/Stray.so");
    EXPECT_EQ(entries[0].name, "Na\xEF\xBF\xBDme");
    EXPECT_EQ(entries[0].manufacturerName, "Ma\xEF\xBF\xBDker");
    // The dropped entry cannot be reached by its name either, though its name and maker are plain
    // ASCII.
    EXPECT_FALSE(lists.resolve("", "Cafe", "Maker").has_value());
}

TEST(PluginLists, ReadsStoredListsByItsRules)
{
    // Two lists claim the same architecture; the first one counts, so B is never seen.
    auto stored = storedLists(
        {{"native", {plugin("/p/A.vst3", "A", "M")}}, {"native", {plugin("/p/B.vst3", "B", "M")}}});
    // The root's tag name must not matter to loading.
    stored->setTagName("Anything");
    // An element without a plugin list inside gives no entry for its architecture, not an empty
    // list.
    stored->createNewChildElement("Empty")->setAttribute("architecture", "x86");
    // With no architecture attribute, the list is filed under the empty string.
    auto* unnamed = stored->createNewChildElement("Other");
    juce::KnownPluginList list;
    list.addType(plugin("/p/C.vst", "C", "M"));
    unnamed->addChildElement(list.createXml().release());

    PluginLists lists;
    lists.loadXml(stored.get());
    ASSERT_TRUE(lists.typesOf("native").has_value());
    ASSERT_EQ(lists.typesOf("native")->size(), 1);
    EXPECT_EQ(lists.typesOf("native")->getReference(0).name, "A");
    EXPECT_FALSE(lists.typesOf("x86").has_value());
    ASSERT_TRUE(lists.typesOf("").has_value());
    EXPECT_EQ(lists.typesOf("")->getReference(0).name, "C");

    PluginLists reread;
    reread.loadXml(lists.toXml().get());
    // A and C survive the round trip; B was already dropped by the first load.
    EXPECT_EQ(reread.merged().size(), 2u);

    // Loading null clears what the earlier load had put there.
    reread.loadXml(nullptr);
    EXPECT_TRUE(reread.merged().empty());
}

TEST(PluginLists, MergesEachFileOnceWithTheNativeEntryWinning)
{
    PluginLists lists;
    lists.loadXml(
        storedLists(
            {{"arm64", {plugin("/p/B.vst3", "B arm", "M")}},
             {"native", {plugin("/p/B.vst3", "B", "M"), plugin("/p/A.vst3", "A", "M")}},
             {"x86", {plugin("/p/B.vst3", "B x86", "M"), plugin("/p/C.vst", "C x86", "M")}}})
            .get());
    const auto merged = lists.merged();
    // Five stored entries cover three files. The indexes below rely on the order A, B, C, although
    // the fixture gives B before A.
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged[0].fileOrIdentifier, "/p/A.vst3");
    EXPECT_EQ(merged[1].fileOrIdentifier, "/p/B.vst3");
    EXPECT_EQ(merged[1].name, "B");
    EXPECT_EQ(merged[1].architecture, "native");
    // With no native entry for this file, the x86 one is used and keeps its own architecture.
    EXPECT_EQ(merged[2].name, "C x86");
    EXPECT_EQ(merged[2].architecture, "x86");
    EXPECT_EQ(merged[2].pluginFormatName, "VST");
    EXPECT_EQ(merged[2].descriptiveName, "C x86 (descriptive)");
}
} // namespace
} // namespace vadezi
