/*
 * Checks how search path settings are written to XML and read back. One test writes a filled
 * object, compares the exact text and reads it again; the other feeds hand-written XML through a
 * helper to pin down what happens with missing flags, empty lists and unfamiliar tags. Flags are
 * stored as attributes, and each list as a child element with one entry per path.
 */
#include "discovery/SearchPathSettings.h"

#include <gtest/gtest.h>

namespace vadezi
{
namespace
{
// Parses the text and hands the root element to fromXml; the text is added to the failure message
// if it doesn't parse.
SearchPathSettings read(const char* xml)
{
    const auto element = juce::parseXML(juce::String(xml));
    EXPECT_NE(element, nullptr) << xml;
    return SearchPathSettings::fromXml(*element);
}

TEST(SearchPathSettings, RoundTripsThroughItsXmlForm)
{
    SearchPathSettings settings;
    settings.useVstDefaultSearchPaths = false;
    // The second path holds quotes, an ampersand and angle brackets, which must be escaped in the
    // attribute and come back unchanged.
    settings.vstSearchPaths = {"/opt/vst", "/home/me/vst \"odd\" & <name>"};
    settings.vst3SearchPaths = {"/opt/vst3"};
    settings.useLv2DefaultSearchPaths = false;
    settings.lv2SearchPaths = {"/opt/lv2"};
    const auto xml = settings.toXml();
    // One line without a header gives a fixed text, so the order of attributes and children is
    // checked too. The VST3 flag was left alone, yet it is written out as "1".
    EXPECT_EQ(xml->toString(juce::XmlElement::TextFormat().singleLine().withoutHeader()),
              "<SearchPathSettings useVstDefaultSearchPaths=\"0\" useVst3DefaultSearchPaths=\"1\" "
              "useLv2DefaultSearchPaths=\"0\">"
              "<vstSearchPaths><Elem v=\"/opt/vst\"/><Elem v=\"/home/me/vst &quot;odd&quot; &amp; "
              "&lt;name&gt;\"/></vstSearchPaths><vst3SearchPaths><Elem v=\"/opt/vst3\"/>"
              "</vst3SearchPaths><lv2SearchPaths><Elem v=\"/opt/lv2\"/></lv2SearchPaths>"
              "</SearchPathSettings>");

    const auto back = SearchPathSettings::fromXml(*xml);
    EXPECT_FALSE(back.useVstDefaultSearchPaths);
    EXPECT_TRUE(back.useVst3DefaultSearchPaths);
    EXPECT_EQ(back.vstSearchPaths, settings.vstSearchPaths);
    EXPECT_EQ(back.vst3SearchPaths, settings.vst3SearchPaths);
    EXPECT_FALSE(back.useLv2DefaultSearchPaths);
    EXPECT_EQ(back.lv2SearchPaths, settings.lv2SearchPaths);

    // A new object has all three defaults on, unlike one read from XML without flags, where the
    // VST and VST3 flags come out false.
    const SearchPathSettings defaults;
    EXPECT_TRUE(defaults.useVstDefaultSearchPaths && defaults.useVst3DefaultSearchPaths &&
                defaults.useLv2DefaultSearchPaths);
}

TEST(SearchPathSettings, ReadsByItsRules)
{
    const auto stored = read("<SearchPathSettings useVstDefaultSearchPaths=\"0\" "
                             "useVst3DefaultSearchPaths=\"0\"><vstSearchPaths/><vst3SearchPaths>"
                             "<Elem v=\"/p/vst3\"/></vst3SearchPaths></SearchPathSettings>");
    EXPECT_FALSE(stored.useVstDefaultSearchPaths);
    EXPECT_FALSE(stored.useVst3DefaultSearchPaths);
    // The list element is present but has no entries, which gives an empty list and not one empty
    // path.
    EXPECT_TRUE(stored.vstSearchPaths.empty());
    EXPECT_EQ(stored.vst3SearchPaths, std::vector<std::string>{"/p/vst3"});

    // Absent VST flags read as false, an absent LV2 flag (a file from before LV2) as true; a
    // child of another name, the VST and LV2 tags in other letter case included, holds VST3
    // folders; an entry without "v" is an empty path.
    const auto odd = read("<Anything><vstSearchPaths><Elem v=\"/a\"/></vstSearchPaths>"
                          "<other><Elem v=\"/b\"/><Elem/></other>"
                          "<VSTSEARCHPATHS><Elem v=\"/c\"/></VSTSEARCHPATHS>"
                          "<lv2SearchPaths><Elem v=\"/d\"/></lv2SearchPaths>"
                          "<LV2SearchPaths><Elem v=\"/e\"/></LV2SearchPaths></Anything>");
    EXPECT_FALSE(odd.useVstDefaultSearchPaths);
    EXPECT_FALSE(odd.useVst3DefaultSearchPaths);
    EXPECT_TRUE(odd.useLv2DefaultSearchPaths);
    EXPECT_EQ(odd.vstSearchPaths, std::vector<std::string>{"/a"});
    // Three children feed this one list, so each adds to it in document order: "/b" and the empty
    // path from the first, then "/c", then "/e".
    EXPECT_EQ(odd.vst3SearchPaths, (std::vector<std::string>{"/b", "", "/c", "/e"}));
    EXPECT_EQ(odd.lv2SearchPaths, std::vector<std::string>{"/d"});
}
} // namespace
} // namespace vadezi
