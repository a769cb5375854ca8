#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vadezi::appcast
{
// Sparkle's standard version order: each version splits into runs of digits (compared as
// numbers), runs of other characters (compared as text) and '.' separators. Where the two
// differ in kind, a number beats a separator and both beat text; where one version runs out,
// a following number or separator makes the longer one newer ("1.0.1" > "1.0", also
// "1.0.0" > "1.0") and following text makes it older ("1.0b1" < "1.0"). Negative when `a` is
// older than `b`, 0 when they rank the same, positive when `a` is newer.
int compareVersions(std::string_view a, std::string_view b);

// One item of the feed.
struct Release
{
    std::string version;          // compared with ours
    std::string displayVersion;   // what the user reads: the short version string when given
    std::string releaseNotesLink; // may be empty
};

// The release with the highest version among the items of an RSS feed; nullopt when the text
// is not such a feed or none of its items carries a version. A text that is not well-formed
// UTF-8, or whose elements nest deeper than a feed's do, is refused before an XML parser sees
// it, and so is markup a feed has no use for, such as a document type (JUCE's expansion of
// its entities is not to be trusted with text from the network). The strings of a release are
// well-formed UTF-8.
std::optional<Release> newestRelease(const std::string& feed);

// What a finished check tells the user, and whether that is a failure.
struct Verdict
{
    bool failed = false;
    std::string text;
};

// The verdict on a downloaded feed for the version that runs; its text says why a feed was
// refused.
Verdict judgeFeed(const std::string& feed, std::string_view runningVersion);

// The verdict when the feed could not be had; `reason` in plain words.
Verdict checkFailed(std::string_view reason);

// One HTTPS GET of the feed, with the limits an update check needs: https only, redirects
// included; the peer's certificate and host name always verified; 10 s to connect, 30 s in
// all; at most maxFeedBytes of body.
class FeedDownload final
{
public:
    static constexpr std::size_t maxFeedBytes = 1 << 20;

    struct Result
    {
        bool cancelled = false;
        std::string body;  // the feed when `error` is empty
        std::string error; // curl's words, or ours for the size limit
    };

    FeedDownload();
    ~FeedDownload();
    FeedDownload(const FeedDownload&) = delete;
    FeedDownload& operator=(const FeedDownload&) = delete;

    // Runs the transfer on the calling thread until it ends or is cancelled; once only.
    // `caFile`, when not empty, replaces the system's certificate authorities.
    Result run(const std::string& url, const std::string& caFile);

    // Makes run() return soon, from any thread, before or while it runs.
    void cancel();

private:
    struct MultiDeleter
    {
        void operator()(void* multi) const;
    };

    std::atomic<bool> cancelled{false};
    // Owned here rather than by run() so that cancel() can wake it up while it waits.
    std::unique_ptr<void, MultiDeleter> multi;
};
} // namespace vadezi::appcast
