/*
 * Checks readRequest, ReplyWriter and nameOf against a JSON table of frames written as hex, so
 * that this side and the client library are held to the same bytes. The first test to ask for the
 * table reads and parses it, and the others share the result. Rows with a frame have their hex
 * turned into bytes, which are then either parsed and compared field by field or matched against
 * what the writer produced.
 */
#include "protocol/GroupFrame.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vadezi::group_frame
{
namespace
{
// The frames shared with the client library's group test.
const boost::json::object& sharedTable()
{
    // The static is set by the first call and kept. If the file can't be read, the empty text
    // makes parse throw, and the next call tries again.
    static const auto table = [] {
        std::ifstream file(VADEZI_TEST_DATA_DIR "/group-format.json");
        std::stringstream text;
        text << file.rdbuf();
        return boost::json::parse(text.str());
    }();
    return table.as_object();
}

std::vector<std::uint8_t> fromHex(std::string_view hex)
{
    std::string digits;
    // Spaces go first, so digits pair up whatever the grouping: "01 0a" becomes "010a" and then
    // the bytes 1 and 10.
    for (const char c : hex)
        if (!std::isspace(static_cast<unsigned char>(c)))
            digits += c;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(std::uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::vector<std::uint8_t> hexOf(const boost::json::value& value)
{
    return fromHex(value.as_string());
}

SlotStatus statusNamed(std::string_view name)
{
    // at() throws for a name the table lacks, so a misspelt status fails the test instead of
    // turning into some number.
    return SlotStatus(sharedTable().at("statuses").at(name).to_number<std::uint32_t>());
}

TEST(GroupFrame, StatusNamesAndNumbersAgreeWithTheSharedTable)
{
    for (const auto& [name, number] : sharedTable().at("statuses").as_object())
        EXPECT_EQ(nameOf(SlotStatus(number.to_number<std::uint32_t>())), std::string_view(name));
}

TEST(GroupFrame, ReadsTheSharedRequestFrames)
{
    for (const auto& value : sharedTable().at("requests").as_array())
    {
        const auto& request = value.as_object();
        SCOPED_TRACE(std::string(request.at("name").as_string()));
        const auto frame = hexOf(request.at("frame"));
        // Room for the largest test group; the entries beyond the count stay as they were.
        std::vector<Entry> entries(8);
        const auto read = readRequest(frame, 8, entries);
        EXPECT_EQ(read.period, request.at("period").to_number<std::uint32_t>());
        const auto& expected = request.at("entries").as_array();
        // This must stop the test on a mismatch, because the loop below indexes the entries by the
        // expected count.
        ASSERT_EQ(read.count, expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i)
        {
            EXPECT_EQ(entries[i].slot, expected[i].at("slot").to_number<std::uint32_t>());
            const auto block = hexOf(expected[i].at("frame"));
            EXPECT_EQ(std::vector<std::uint8_t>(entries[i].block.begin(), entries[i].block.end()),
                      block);
        }
    }
}

TEST(GroupFrame, WritesTheSharedReplyFramesAndReusesItsBuffer)
{
    // Declared outside the loop so that each writer after the first starts on the bytes of the
    // previous reply. Anything a writer failed to clear would show up in the comparison of the
    // next row.
    std::vector<std::uint8_t> buffer;
    for (const auto& value : sharedTable().at("replies").as_array())
    {
        const auto& reply = value.as_object();
        SCOPED_TRACE(std::string(reply.at("name").as_string()));
        ReplyWriter writer(buffer);
        const auto& entries = reply.at("entries").as_array();
        writer.begin(reply.at("period").to_number<std::uint32_t>(),
                     static_cast<std::uint32_t>(entries.size()));
        for (const auto& entry : entries)
            writer.add(entry.at("slot").to_number<std::uint32_t>(),
                       statusNamed(entry.at("status").as_string()), hexOf(entry.at("frame")));
        const auto frame = writer.frame();
        EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.end()), hexOf(reply.at("frame")));
    }
}

TEST(GroupFrame, RefusesTheSharedInvalidFramesWithTheirTexts)
{
    for (const auto& value : sharedTable().at("invalid").as_array())
    {
        const auto& invalid = value.as_object();
        SCOPED_TRACE(std::string(invalid.at("name").as_string()));
        const auto slots = invalid.at("slots").to_number<std::uint32_t>();
        std::vector<Entry> entries(slots);
        try
        {
            readRequest(hexOf(invalid.at("frame")), slots, entries);
            // Reached when nothing was thrown. It records a failure without throwing, so the loop
            // goes on to the remaining rows.
            ADD_FAILURE() << "accepted";
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_EQ(std::string(error.what()), std::string(invalid.at("error").as_string()));
        }
    }
}
} // namespace
} // namespace vadezi::group_frame
