// Feeds arbitrary bytes to the update check's path from a downloaded feed to the words the user
// reads: the newest release in the feed, then the verdict on it, then the text as the message
// box takes it. Each input goes in as it is and once more made into well-formed UTF-8, so that
// JUCE's parser sees the mutated markup too and not only the refusal of its bytes. With clang's
// -fsanitize=fuzzer this is a libFuzzer target; otherwise main() runs a bounded, reproducible
// mutation loop over valid feeds, for the test suite under AddressSanitizer and UBSan, with
// JUCE's core built with them.
#include "app/Appcast.h"
#include "base/Utf8.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
void require(bool holds, const char* what, const std::string& feed)
{
    if (holds)
        return;
    std::fprintf(stderr, "%s, for a feed of %zu bytes:\n%s\n", what, feed.size(), feed.c_str());
    std::abort();
}

void check(const std::string& feed)
{
    const auto newest = vadezi::appcast::newestRelease(feed);
    if (newest)
    {
        require(!newest->version.empty(), "a release without a version", feed);
        require(vadezi::utf8::isValid(newest->version) &&
                    vadezi::utf8::isValid(newest->displayVersion) &&
                    vadezi::utf8::isValid(newest->releaseNotesLink),
                "a release that is not UTF-8", feed);
    }
    const auto verdict = vadezi::appcast::judgeFeed(feed, "1.0.20");
    require(verdict.failed != newest.has_value(), "a verdict that disagrees with the feed", feed);
    require(vadezi::utf8::isValid(verdict.text), "a verdict that is not UTF-8", feed);
    require(vadezi::utf8::toJuceStringLossy(verdict.text).toStdString() == verdict.text,
            "a verdict that the message box would show otherwise", feed);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string feed(reinterpret_cast<const char*>(data), size);
    check(feed);
    check(vadezi::utf8::makeValid(feed));
    return 0;
}

#ifndef VADEZI_LIBFUZZER
#include "BoundedMutationRun.h"

int main(int argc, char** argv)
{
    const std::string rss = "<rss version=\"2.0\" "
                            "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">"
                            "<channel><title>Nimbrel Vadezi</title>";
    std::string deep;
    for (int i = 0; i < 28; ++i)
        deep += "<div class='n&amp;'>";
    deep += "x";
    for (int i = 0; i < 28; ++i)
        deep += "</div>";

    std::vector<std::vector<std::uint8_t>> seeds;
    for (const std::string& feed : {
             "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + rss +
                 "<item><title>Version 1.0.21</title>"
                 "<sparkle:releaseNotesLink>https://example.test/1.0.21</sparkle:releaseNotesLink>"
                 "<enclosure url=\"https://example.test/a.msi\" sparkle:version=\"1.0.21\" "
                 "sparkle:shortVersionString=\"1.0.21 &#x1F3B9; caf\xC3\xA9\" length=\"1\"/>"
                 "</item><item><sparkle:version>1.0.3</sparkle:version></item></channel></rss>",
             "<!-- feed --><?xml version='1.0'?>" + rss +
                 "<item><sparkle:version>2.0b1</sparkle:version>"
                 "<sparkle:shortVersionString>2.0 &lt;beta&gt;</sparkle:shortVersionString>"
                 "<link>https://example.test/notes</link><description><![CDATA[<p>New</p>]]>"
                 "<!-- <p> --></description><comments note=\"a<b>c\"/></item></channel></rss>",
             rss + "<item><sparkle:version>1.0.20</sparkle:version><description>" + deep +
                 "</description></item></channel></rss>",
         })
        seeds.emplace_back(feed.begin(), feed.end());
    return vadezi::fuzz::runBoundedMutations(argc, argv, 100000, 1618033, seeds);
}
#endif
