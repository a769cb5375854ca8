#include "app/Appcast.h"

#include "base/Utf8.h"

#include <juce_core/juce_core.h>

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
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

// The deepest nesting a feed may have. Sparkle's feeds have four levels (rss, channel, item,
// enclosure), a few more where release notes come as inline XHTML. JUCE's parser recurses once
// per level, so that a deeper text could exhaust the stack of the thread that reads it.
constexpr int maxDepth = 32;

enum class Problem
{
    none,
    notUtf8,
    tooDeep,
    unreadable
};

// JUCE's identifier characters within ASCII, which is all that names may hold here.
bool isNameByte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == ':' || c == '.';
}

bool isSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A look at the markup of a feed before JUCE's parser reads it, to know how deep the parser
// will recurse. Safety rests on never seeing less nesting than the parser will, so it reads the
// text the way the parser does and turns away whatever the two might read apart: a DTD or other
// "<!" declaration, names that are not ASCII, spaces after '<', malformed or unknown references
// (the parser's recovery from those can step over a closing quote and go on reading an
// attribute's value as markup), processing instructions inside the root (the parser loops
// forever on one followed by text) and NUL bytes (the parser stops at one, the scan would not).
// What follows the root element is ignored, as the parser ignores it.
class MarkupScan
{
public:
    explicit MarkupScan(std::string_view feed) : text(feed) {}

    Problem run()
    {
        if (text.find('\0') != std::string_view::npos)
            return Problem::unreadable;
        int depth = 0;
        while (at < text.size())
        {
            const char c = text[at];
            if (c == '&')
            {
                if (depth == 0 || !skipReference())
                    return Problem::unreadable;
            }
            else if (c != '<')
            {
                if (depth == 0 && !isSpace(c))
                    return Problem::unreadable;
                ++at;
            }
            else if (startsWith("<!--"))
            {
                if (!skipPast("-->", 4))
                    return Problem::unreadable;
            }
            else if (startsWith("<?"))
            {
                if (depth > 0 || !skipPast("?>", 2))
                    return Problem::unreadable;
            }
            else if (startsWith("<![CDATA["))
            {
                if (depth == 0 || !skipPast("]]>", 9))
                    return Problem::unreadable;
            }
            else if (startsWith("</"))
            {
                if (depth == 0 || !skipEndTag())
                    return Problem::unreadable;
                if (--depth == 0)
                    return Problem::none;
            }
            else
            {
                bool opened = false;
                if (!skipStartTag(opened))
                    return Problem::unreadable;
                if (!opened && depth == 0)
                    return Problem::none;
                if (opened && ++depth > maxDepth)
                    return Problem::tooDeep;
            }
        }
        return Problem::unreadable; // the root element never ended
    }

private:
    bool startsWith(std::string_view prefix) const
    {
        return text.substr(at, prefix.size()) == prefix;
    }

    bool skipPast(std::string_view end, std::size_t openerLength)
    {
        const auto found = text.find(end, at + openerLength);
        if (found == std::string_view::npos)
            return false;
        at = found + end.size();
        return true;
    }

    bool skipName()
    {
        const auto start = at;
        while (at < text.size() && isNameByte(text[at]))
            ++at;
        return at > start;
    }

    void skipSpace()
    {
        while (at < text.size() && isSpace(text[at]))
            ++at;
    }

    bool skipByte(char c)
    {
        if (at >= text.size() || text[at] != c)
            return false;
        ++at;
        return true;
    }

    // "&amp;" and its kind, or a character reference to a Unicode scalar value other than NUL.
    bool skipReference()
    {
        ++at;
        for (const std::string_view name : {"amp;", "lt;", "gt;", "quot;", "apos;"})
            if (startsWith(name))
            {
                at += name.size();
                return true;
            }
        if (!skipByte('#'))
            return false;
        const bool hex = skipByte('x');
        const std::size_t maxDigits = hex ? 6 : 7; // enough for U+10FFFF
        std::uint32_t value = 0;
        std::size_t digits = 0;
        for (; at < text.size() && digits <= maxDigits; ++at, ++digits)
        {
            const char c = text[at];
            int digit = -1;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (hex && c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            if (digit < 0)
                break;
            value = value * (hex ? 16 : 10) + std::uint32_t(digit);
        }
        const bool scalar = value > 0 && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
        return digits > 0 && digits <= maxDigits && scalar && skipByte(';');
    }

    bool skipEndTag()
    {
        at += 2;
        if (!skipName())
            return false;
        skipSpace();
        return skipByte('>');
    }

    // `opened` tells a tag that opens an element from one that closes itself ("<a/>").
    bool skipStartTag(bool& opened)
    {
        ++at;
        if (!skipName())
            return false;
        for (;;)
        {
            skipSpace();
            if (skipByte('>'))
            {
                opened = true;
                return true;
            }
            if (skipByte('/'))
                return skipByte('>');
            if (!skipName())
                return false;
            skipSpace();
            if (!skipByte('='))
                return false;
            skipSpace();
            if (at >= text.size() || (text[at] != '"' && text[at] != '\''))
                return false;
            // The value may hold '<' and '>': the parser reads them as text, and so does this.
            const char quote = text[at++];
            while (at < text.size() && text[at] != quote)
            {
                if (text[at] != '&')
                    ++at;
                else if (!skipReference())
                    return false;
            }
            if (!skipByte(quote))
                return false;
        }
    }

    std::string_view text;
    std::size_t at = 0;
};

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

namespace
{
struct Reading
{
    Problem problem = Problem::none;
    std::optional<Release> newest;
};

Reading readFeed(const std::string& feed)
{
    // Checked before JUCE sees a byte: its conversions and its parser's steps trust the text
    // to be well-formed UTF-8 and run past the end of malformed text.
    const auto text = utf8::toJuceString(feed);
    if (!text)
        return {Problem::notUtf8, {}};
    if (const auto problem = MarkupScan(feed).run(); problem != Problem::none)
        return {problem, {}};

    juce::XmlDocument document(*text);
    const auto root = document.getDocumentElement();
    if (root == nullptr || !root->hasTagName("rss"))
        return {};
    const auto* channel = root->getChildByName("channel");
    if (channel == nullptr)
        return {};

    std::optional<Release> newest;
    for (const auto* item : channel->getChildWithTagNameIterator("item"))
    {
        const auto* enclosure = item->getChildByName("enclosure");
        Release release;
        release.version = itemValue(*item, enclosure, "sparkle:version").toStdString();
        if (release.version.empty())
            continue;
        release.displayVersion =
            itemValue(*item, enclosure, "sparkle:shortVersionString").toStdString();
        if (release.displayVersion.empty())
            release.displayVersion = release.version;
        release.releaseNotesLink =
            itemValue(*item, nullptr, "sparkle:releaseNotesLink").toStdString();
        if (release.releaseNotesLink.empty())
            release.releaseNotesLink = itemValue(*item, nullptr, "link").toStdString();
        if (!newest || compareVersions(release.version, newest->version) > 0)
            newest = std::move(release);
    }
    return {Problem::none, std::move(newest)};
}
} // namespace

std::optional<Release> newestRelease(const std::string& feed)
{
    return readFeed(feed).newest;
}

Verdict judgeFeed(const std::string& feed, std::string_view runningVersion)
{
    const auto [problem, newest] = readFeed(feed);
    if (problem == Problem::notUtf8)
        return checkFailed("the update feed is not UTF-8 text");
    if (problem == Problem::tooDeep)
        return checkFailed("the update feed nests its elements deeper than a feed does");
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
