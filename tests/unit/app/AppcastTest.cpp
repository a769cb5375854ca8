#include "app/Appcast.h"
#include "base/Utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vadezi
{
namespace
{
using appcast::compareVersions;
using appcast::judgeFeed;
using appcast::newestRelease;

TEST(AppcastVersionTest, OrdersVersionsAsSparkleDoes)
{
    struct Case
    {
        const char* older;
        const char* newer;
    };
    const Case cases[] = {
        {"1.0.3", "1.0.20"}, // numbers, not text
        {"2.0", "10.0"},
        {"1.0", "1.0.1"},
        {"1.0", "1.0.0"}, // Sparkle ranks a trailing ".0" newer
        {"1.0b1", "1.0"}, // text where the other ends marks a pre-release
        {"1.0b2", "1.0b10"},
        {"1.0a9", "1.0b1"},
        {"1.0b5", "1.0.1"},
        {"1.a", "1.0"},  // a number beats text
        {"1..0", "1.0"}, // a number beats a separator out of place
        {"", "0"},
        {"1.99999999999999999999", "1.100000000000000000000"}, // beyond 64 bits
    };
    for (const auto& c : cases)
    {
        EXPECT_LT(compareVersions(c.older, c.newer), 0) << c.older << " < " << c.newer;
        EXPECT_GT(compareVersions(c.newer, c.older), 0) << c.newer << " > " << c.older;
    }
    for (const auto& [a, b] : {std::pair{"1.0.20", "1.0.20"}, {"1.02", "1.2"}, {"", ""}})
        EXPECT_EQ(compareVersions(a, b), 0) << a << " = " << b;
}

std::string feed(const std::vector<std::string>& items,
                 const std::string& prologue = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n")
{
    std::string text = prologue +
                       "<rss version=\"2.0\" "
                       "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">"
                       "<channel><title>Nimbrel Vadezi</title>";
    for (const auto& item : items)
        text += "<item>" + item + "</item>";
    return text + "</channel></rss>";
}

std::string versionItem(const std::string& version)
{
    return "<title>Version " + version + "</title><sparkle:version>" + version +
           "</sparkle:version><sparkle:releaseNotesLink>https://example.test/" + version +
           "</sparkle:releaseNotesLink>";
}

TEST(AppcastTest, NewestItemWinsWhereverItStands)
{
    const std::vector<std::vector<std::string>> orders = {{"1.0.21", "1.0.20", "1.0.3"},
                                                          {"1.0.3", "1.0.21", "1.0.20"},
                                                          {"1.0.20", "1.0.3", "1.0.21"}};
    for (const auto& order : orders)
    {
        std::vector<std::string> items;
        for (const auto& version : order)
            items.push_back(versionItem(version));
        const auto newest = newestRelease(feed(items));
        ASSERT_TRUE(newest.has_value()) << order.front();
        EXPECT_EQ(newest->version, "1.0.21");
        EXPECT_EQ(newest->displayVersion, "1.0.21");
        EXPECT_EQ(newest->releaseNotesLink, "https://example.test/1.0.21");
    }
}

TEST(AppcastTest, ReadsVersionsFromTheEnclosureFirst)
{
    // The enclosure's attributes outrank the item's elements; the short version string is
    // for display only, and <link> stands in for a missing release notes link.
    const auto newest = newestRelease(feed({
        "<sparkle:version>9.9</sparkle:version>"
        "<link> https://example.test/notes </link>"
        "<enclosure url=\"https://example.test/a.msi\" sparkle:version=\"1.0.30\" "
        "sparkle:shortVersionString=\"1.0 (build 30)\" length=\"1\"/>",
        "<enclosure url=\"https://example.test/b.msi\" sparkle:version=\"1.0.25\"/>",
    }));
    ASSERT_TRUE(newest.has_value());
    EXPECT_EQ(newest->version, "1.0.30");
    EXPECT_EQ(newest->displayVersion, "1.0 (build 30)");
    EXPECT_EQ(newest->releaseNotesLink, "https://example.test/notes");

    const auto elementsOnly = newestRelease(feed({
        "<sparkle:version>2.0</sparkle:version>"
        "<sparkle:shortVersionString>2.0 beta</sparkle:shortVersionString>",
    }));
    ASSERT_TRUE(elementsOnly.has_value());
    EXPECT_EQ(elementsOnly->version, "2.0");
    EXPECT_EQ(elementsOnly->displayVersion, "2.0 beta");
    EXPECT_EQ(elementsOnly->releaseNotesLink, "");
}

TEST(AppcastTest, RefusesWhatIsNoFeedOfVersions)
{
    const std::string unreadable[] = {
        "",
        "not XML at all",
        "<rss><channel><item><sparkle:version>1.0.30</sparkle:version></item>",
        "<feed><entry><sparkle:version>1.0.30</sparkle:version></entry></feed>",
        "<rss version=\"2.0\"/>",
        feed({}),
        feed({"<title>Version 1.0.30</title>", "<sparkle:version>  </sparkle:version>"}),
        // A document type, whose entities would otherwise be expanded.
        feed({"<sparkle:version>&v;</sparkle:version>"},
             "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY v \"1.0.30\">]>"),
    };
    for (const auto& text : unreadable)
        EXPECT_FALSE(newestRelease(text).has_value()) << text;
}

TEST(AppcastTest, TellsTheUserWhatTheFeedOffers)
{
    struct Case
    {
        std::string feed;
        bool failed;
        std::string text;
    };
    const Case cases[] = {
        {feed({versionItem("1.0.21")}), false,
         "Nimbrel Vadezi 1.0.21 is available (you have 1.0.20). Release notes: "
         "https://example.test/1.0.21"},
        {feed({"<sparkle:version>1.1</sparkle:version>"}), false,
         "Nimbrel Vadezi 1.1 is available (you have 1.0.20)."},
        {feed({versionItem("1.0.20")}), false,
         "You're up to date: Nimbrel Vadezi 1.0.20 is the newest version."},
        {feed({versionItem("1.0.3")}), false,
         "You're up to date: Nimbrel Vadezi 1.0.20 is the newest version."},
        {"<rss>", true, "Could not check for updates: the update feed could not be read."},
    };
    for (const auto& c : cases)
    {
        const auto verdict = judgeFeed(c.feed, "1.0.20");
        EXPECT_EQ(verdict.failed, c.failed) << c.feed;
        EXPECT_EQ(verdict.text, c.text);
    }
    EXPECT_EQ(appcast::checkFailed("Couldn't connect to server").text,
              "Could not check for updates: Couldn't connect to server.");
    EXPECT_EQ(appcast::checkFailed("timed out.").text, "Could not check for updates: timed out.");
}

std::string repeat(std::string_view text, int times)
{
    std::string result;
    for (int i = 0; i < times; ++i)
        result += text;
    return result;
}

const std::string notes121 = "Nimbrel Vadezi 1.0.21 is available (you have 1.0.20). Release notes: "
                             "https://example.test/1.0.21";

TEST(AppcastTest, RefusesFeedsThatAreNotUtf8)
{
    const struct
    {
        const char* what;
        std::string bytes;
    } sequences[] = {
        {"overlong", "\xC1\x81"},      {"overlong NUL", "\xC0\x80"},
        {"surrogate", "\xED\xA0\x80"}, {"above U+10FFFF", "\xF4\x90\x80\x80"},
        {"lone continuation", "\x80"}, {"truncated", "\xF1\x80"},
        {"Latin-1", "Caf\xE9"},
    };
    for (const auto& s : sequences)
    {
        // In the text a version is read from, in text and names the parser steps over, and at
        // the very end, where the parser used to step over the missing continuation bytes and
        // on past the end of its buffer.
        const std::string feeds[] = {
            feed({"<enclosure sparkle:version=\"1.0.21\" sparkle:shortVersionString=\"1.0.21 " +
                  s.bytes + "\"/>"}),
            feed({versionItem("1.0.21") + "<description>" + s.bytes + "</description>"}),
            feed({versionItem("1.0.21") + "<x" + s.bytes + "/>"}),
            "<rss><channel><item><title>" + s.bytes,
            "<rss><channel><item><title>x" + s.bytes,
            "<rss><channel><item><title>xy" + s.bytes,
            "<rss><channel><item><title>xyz" + s.bytes,
        };
        for (const auto& text : feeds)
        {
            EXPECT_FALSE(newestRelease(text).has_value()) << s.what << ": " << text;
            const auto verdict = judgeFeed(text, "1.0.20");
            EXPECT_TRUE(verdict.failed) << s.what << ": " << text;
            EXPECT_EQ(verdict.text,
                      "Could not check for updates: the update feed is not UTF-8 text.")
                << s.what << ": " << text;
        }
    }
}

TEST(AppcastTest, RefusesReferencesToWhatIsNoCharacter)
{
    // The parser turns any number into a "character", surrogates and numbers past U+10FFFF
    // included, and writes it out as bytes that are no UTF-8.
    for (const char* reference : {"&#xD800;", "&#56320;", "&#x110000;", "&#xFFFFFFFF;", "&#0;"})
    {
        const auto text = feed({"<enclosure sparkle:version=\"1.0.21\" "
                                "sparkle:shortVersionString=\"1.0.21 " +
                                std::string(reference) + "\"/>"});
        const auto verdict = judgeFeed(text, "1.0.20");
        EXPECT_TRUE(verdict.failed) << reference;
        EXPECT_EQ(verdict.text, "Could not check for updates: the update feed could not be read.")
            << reference;
    }
    const auto newest = newestRelease(feed(
        {"<enclosure sparkle:version=\"1.0.21\" "
         "sparkle:shortVersionString=\"1.0.21 &#x1F3B9;&#233; &lt;&amp;&gt;&quot;&apos;\"/>"}));
    ASSERT_TRUE(newest.has_value());
    EXPECT_EQ(newest->displayVersion, "1.0.21 \xF0\x9F\x8E\xB9\xC3\xA9 <&>\"'");
}

TEST(AppcastTest, RefusesFeedsNestedDeeperThanAFeedIs)
{
    // About 90 KB, far under the download's limit; the parser recurses once per level, and
    // 30,000 levels overflow the stack.
    const std::string deep = repeat("<p>", 30000);
    for (const auto& text : {feed({versionItem("1.0.21") + "<description>" + deep +
                                   repeat("</p>", 30000) + "</description>"}),
                             feed({versionItem("1.0.21") + deep}),
                             // One level more than the deepest feed that is read, below.
                             feed({versionItem("1.0.21") + "<description>" + repeat("<div>", 29) +
                                   "new" + repeat("</div>", 29) + "</description>"})})
    {
        const auto verdict = judgeFeed(text, "1.0.20");
        EXPECT_TRUE(verdict.failed);
        EXPECT_EQ(verdict.text, "Could not check for updates: the update feed nests its elements "
                                "deeper than a feed does.");
    }

    // Release notes as inline XHTML, deep as they come, are read as before.
    const auto inlineNotes = feed({versionItem("1.0.21") + "<description>" + repeat("<div>", 28) +
                                   "<br/>new" + repeat("</div>", 28) + "</description>"});
    EXPECT_EQ(judgeFeed(inlineNotes, "1.0.20").text, notes121);
}

TEST(AppcastTest, CountsTheElementsThatTheParserOpens)
{
    const std::string deep = repeat("<p>", 30000);
    // What only looks nested: the parser reads none of it as elements.
    const std::string readAsText[] = {
        feed({versionItem("1.0.21") + "<!-- " + deep + " -->"}),
        feed({versionItem("1.0.21") + "<description><![CDATA[" + deep + "]]></description>"}),
        feed({versionItem("1.0.21") + "<comments note=\"" + deep + "</p>>\" b='\"" + deep + "'/>"}),
        feed({versionItem("1.0.21")}, "<?xml version=\"1.0\"?>\n<?note " + deep + "?>\n"),
        feed({versionItem("1.0.21") + repeat("<br/>", 30000) + repeat("<br />", 30000)}),
    };
    for (const auto& text : readAsText)
        EXPECT_EQ(judgeFeed(text, "1.0.20").text, notes121) << text.substr(0, 400);

    // Markup that the parser, after a slip of its own, would go on to read as 30,000 levels.
    const std::string readApart[] = {
        // References without their ';': the parser steps over the closing quote (or reads a
        // name up to the next ';' anywhere) and reads a later attribute's value as markup.
        feed({versionItem("1.0.21") + "<comments a=\"&#x\" b=\"" + deep + "\"/>"}),
        feed({versionItem("1.0.21") + "<comments a=\"&x\" b=';' c=\"" + deep + "\"/>"}),
        // The parser ends a name at a letter that is not ASCII, unless the locale calls it one.
        feed({versionItem("1.0.21") + "<comments\xC3\xA9 b=\"" + deep + "\"/>"}),
        // A space after '<'.
        feed({versionItem("1.0.21") + repeat("< p>", 30000)}),
    };
    for (const auto& text : readApart)
        EXPECT_TRUE(judgeFeed(text, "1.0.20").failed) << text.substr(0, 400);
}

TEST(AppcastTest, RefusesAProcessingInstructionInsideTheFeed)
{
    // Followed by text, it keeps the parser going round forever.
    const auto verdict = judgeFeed(
        feed({versionItem("1.0.21") + "<description><?x?>notes</description>"}), "1.0.20");
    EXPECT_TRUE(verdict.failed);
}
} // namespace
} // namespace vadezi
