#include "app/Appcast.h"

#include <juce_core/juce_core.h>

#include <curl/curl.h>

#include <algorithm>
#include <vector>

namespace vadezi::appcast
{
namespace
{
enum class Kind
{
    number,
    text,
    separator
};

Kind kindOf(char c)
{
    if (c == '.')
        return Kind::separator;
    if (c >= '0' && c <= '9')
        return Kind::number;
    return Kind::text;
}

// Runs of one kind; every separator is a part of its own, so "1..2" has four parts.
std::vector<std::string_view> splitVersion(std::string_view version)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 1; i < version.size(); ++i)
    {
        const Kind previous = kindOf(version[i - 1]);
        if (kindOf(version[i]) != previous || previous == Kind::separator)
        {
            parts.push_back(version.substr(start, i - start));
            start = i;
        }
    }
    if (!version.empty())
        parts.push_back(version.substr(start));
    return parts;
}

// Digit runs of any length, so that no version can overflow an integer.
int compareNumbers(std::string_view a, std::string_view b)
{
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

int sign(int value)
{
    return (value > 0) - (value < 0);
}

bool hasDocumentType(const std::string& text)
{
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()))
        .containsIgnoreCase("<!DOCTYPE");
}

// Sparkle reads a value from the enclosure's attribute first and from the item's element
// otherwise, for items that offer nothing to download.
juce::String itemValue(const juce::XmlElement& item, const juce::XmlElement* enclosure,
                       juce::StringRef name)
{
    if (enclosure != nullptr)
    {
        const auto value = enclosure->getStringAttribute(name).trim();
        if (value.isNotEmpty())
            return value;
    }
    if (const auto* element = item.getChildByName(name))
        return element->getAllSubText().trim();
    return {};
}

std::string utf8(const juce::String& text)
{
    return text.toStdString();
}

constexpr const char* productName = "Nimbrel Vadezi";
} // namespace

int compareVersions(std::string_view a, std::string_view b)
{
    const auto partsA = splitVersion(a);
    const auto partsB = splitVersion(b);
    const std::size_t common = std::min(partsA.size(), partsB.size());
    for (std::size_t i = 0; i < common; ++i)
    {
        const Kind kindA = kindOf(partsA[i].front());
        const Kind kindB = kindOf(partsB[i].front());
        if (kindA == kindB)
        {
            int order = 0;
            if (kindA == Kind::number)
                order = compareNumbers(partsA[i], partsB[i]);
            else if (kindA == Kind::text)
                order = partsA[i].compare(partsB[i]);
            if (order != 0)
                return sign(order);
        }
        else if (kindA == Kind::text || kindB == Kind::text)
        {
            return kindA == Kind::text ? -1 : 1;
        }
        else
        {
            // A number against a separator: the separator is out of place.
            return kindA == Kind::number ? 1 : -1;
        }
    }
    if (partsA.size() == partsB.size())
        return 0;
    const bool aLonger = partsA.size() > partsB.size();
    const std::string_view extra = aLonger ? partsA[common] : partsB[common];
    // "1.5b3" is a pre-release of "1.5", while "1.5.1" comes after it.
    const bool longerIsNewer = kindOf(extra.front()) != Kind::text;
    return aLonger == longerIsNewer ? 1 : -1;
}

std::optional<Release> newestRelease(const std::string& feed)
{
    if (hasDocumentType(feed))
        return std::nullopt;
    juce::XmlDocument document(juce::String::fromUTF8(feed.data(), static_cast<int>(feed.size())));
    const auto root = document.getDocumentElement();
    if (root == nullptr || !root->hasTagName("rss"))
        return std::nullopt;
    const auto* channel = root->getChildByName("channel");
    if (channel == nullptr)
        return std::nullopt;

    std::optional<Release> newest;
    for (const auto* item : channel->getChildWithTagNameIterator("item"))
    {
        const auto* enclosure = item->getChildByName("enclosure");
        Release release;
        release.version = utf8(itemValue(*item, enclosure, "sparkle:version"));
        if (release.version.empty())
            continue;
        release.displayVersion = utf8(itemValue(*item, enclosure, "sparkle:shortVersionString"));
        if (release.displayVersion.empty())
            release.displayVersion = release.version;
        release.releaseNotesLink = utf8(itemValue(*item, nullptr, "sparkle:releaseNotesLink"));
        if (release.releaseNotesLink.empty())
            release.releaseNotesLink = utf8(itemValue(*item, nullptr, "link"));
        if (!newest || compareVersions(release.version, newest->version) > 0)
            newest = std::move(release);
    }
    return newest;
}

Verdict judgeFeed(const std::string& feed, std::string_view runningVersion)
{
    const auto newest = newestRelease(feed);
    if (!newest)
        return checkFailed("the update feed could not be read");
    const std::string running(runningVersion);
    if (compareVersions(newest->version, runningVersion) <= 0)
        return {false, "You're up to date: " + std::string(productName) + " " + running +
                           " is the newest version."};
    std::string text = std::string(productName) + " " + newest->displayVersion +
                       " is available (you have " + running + ").";
    if (!newest->releaseNotesLink.empty())
        text += " Release notes: " + newest->releaseNotesLink;
    return {false, std::move(text)};
}

Verdict checkFailed(std::string_view reason)
{
    std::string text = "Could not check for updates: " + std::string(reason);
    if (text.back() != '.')
        text += '.';
    return {true, std::move(text)};
}

namespace
{
struct Sink
{
    std::string body;
    bool tooLarge = false;
};

size_t collectBody(char* data, size_t size, size_t count, void* user)
{
    auto& sink = *static_cast<Sink*>(user);
    const size_t bytes = size * count;
    if (sink.body.size() + bytes > FeedDownload::maxFeedBytes)
    {
        sink.tooLarge = true;
        return 0; // ends the transfer
    }
    sink.body.append(data, bytes);
    return bytes;
}

constexpr long connectTimeoutMs = 10000;
constexpr long totalTimeoutMs = 30000;
constexpr long maxRedirects = 5;
} // namespace

void FeedDownload::MultiDeleter::operator()(void* handle) const
{
    curl_multi_cleanup(static_cast<CURLM*>(handle));
    curl_global_cleanup();
}

FeedDownload::FeedDownload()
{
    // Counted by curl, and safe beside other threads in the curl that the build requires.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK)
    {
        multi.reset(curl_multi_init());
        if (multi == nullptr)
            curl_global_cleanup();
    }
}

FeedDownload::~FeedDownload() = default;

void FeedDownload::cancel()
{
    cancelled = true;
    if (multi != nullptr)
        curl_multi_wakeup(multi.get());
}

FeedDownload::Result FeedDownload::run(const std::string& url, const std::string& caFile)
{
    Result result;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(
        multi != nullptr ? curl_easy_init() : nullptr, &curl_easy_cleanup);
    if (easy == nullptr)
    {
        result.error = "could not start a download";
        return result;
    }

    Sink sink;
    char errorText[CURL_ERROR_SIZE] = {};
    CURL* const e = easy.get();
    // Every option matters for safety or for the limits: the download only goes ahead when
    // curl has taken them all.
    bool configured =
        curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, maxRedirects) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, totalTimeoutMs) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxFeedBytes)) ==
            CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collectBody) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L) == CURLE_OK &&
        // Signals would reach other threads of the process.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        // A name look-up still running when the download is cancelled is left to end on its
        // own instead of being waited for.
        curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_USERAGENT, "Nimbrel Vadezi") == CURLE_OK;
    if (configured && !caFile.empty())
        configured = curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str()) == CURLE_OK &&
                     curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr)) == CURLE_OK;
    if (!configured)
    {
        result.error = "this system's curl lacks a setting the download needs";
        return result;
    }

    auto* const m = static_cast<CURLM*>(multi.get());
    if (curl_multi_add_handle(m, e) != CURLM_OK)
    {
        result.error = "could not start a download";
        return result;
    }
    CURLMcode status = CURLM_OK;
    int running = 1;
    while (!cancelled)
    {
        status = curl_multi_perform(m, &running);
        if (status != CURLM_OK || running == 0)
            break;
        // cancel() wakes this up early.
        status = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
        if (status != CURLM_OK)
            break;
    }

    CURLcode code = CURLE_OK;
    int queued = 0;
    while (const CURLMsg* message = curl_multi_info_read(m, &queued))
        if (message->msg == CURLMSG_DONE && message->easy_handle == e)
            code = message->data.result;
    curl_multi_remove_handle(m, e);

    if (cancelled)
        result.cancelled = true;
    else if (status != CURLM_OK)
        result.error = curl_multi_strerror(status);
    else if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
        result.error = "the update feed is larger than 1 MiB";
    else if (code != CURLE_OK)
        result.error = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
    else
        result.body = std::move(sink.body);
    return result;
}
} // namespace vadezi::appcast
