#include "app/Updater.h"
#include "app/Appcast.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vadezi
{
namespace
{
using appcast::compareVersions;
using appcast::newestRelease;
using testing::HasSubstr;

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
        const auto verdict = appcast::judgeFeed(c.feed, "1.0.20");
        EXPECT_EQ(verdict.failed, c.failed) << c.feed;
        EXPECT_EQ(verdict.text, c.text);
    }
    EXPECT_EQ(appcast::checkFailed("Couldn't connect to server").text,
              "Could not check for updates: Couldn't connect to server.");
    EXPECT_EQ(appcast::checkFailed("timed out.").text, "Could not check for updates: timed out.");
}

TEST(AppcastDownloadTest, OnlyHttpsIsFetched)
{
    // Refused before any connection: port 9 would refuse it in other words.
    for (const char* url : {"http://127.0.0.1:9/appcast.xml", "file:///etc/hostname",
                            "ftp://127.0.0.1:9/appcast.xml"})
    {
        appcast::FeedDownload download;
        const auto result = download.run(url, {});
        EXPECT_FALSE(result.cancelled);
        EXPECT_THAT(result.error, HasSubstr("not supported or disabled")) << url;
        EXPECT_EQ(result.body, "") << url;
    }
}

// A server that takes connections (the kernel does, into the backlog) and never says a word,
// so that a check waits in the TLS handshake.
struct SilentServer
{
    SilentServer()
    {
        acceptor.open(boost::asio::ip::tcp::v4());
        acceptor.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
        acceptor.listen();
    }

    std::string url() const
    {
        return "https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) +
               "/appcast.xml";
    }

    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor acceptor{context};
};

TEST(UpdaterTest, CleanupEndsAWaitingCheckAtOnce)
{
    SilentServer server;
    Updater updater;
    updater.setAppcastUrl(server.url());
    updater.checkUpdateWithUi();
    // Long enough for the check to connect and wait for the server's handshake.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const auto began = std::chrono::steady_clock::now();
    updater.cleanup();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, std::chrono::milliseconds(300));

    // A new check may start after a cleanup, and the destructor ends it the same way.
    updater.checkUpdateWithUi();
}
} // namespace
} // namespace vadezi
