/*
 * Parses JSON text into Boost.JSON values and converts single values to C++ scalars. The header's
 * templates walk a message's members and call these converters for the leaves, and a value of the
 * wrong kind ends the whole decode with a DecodeError. Boost.JSON's own implementation is compiled
 * here through src.hpp, which must be included in just one source file of the program.
 */
#include "protocol/JsonCodec.h"

#include <boost/json/src.hpp>

#include <algorithm>
#include <charconv>

namespace vadezi::protocol
{
boost::json::value parseJson(std::string_view text)
{
    boost::json::stream_parser parser;
    boost::system::error_code error;
    const auto consumed = parser.write_some(text.data(), text.size(), error);
    if (!error && consumed < text.size())
        error = boost::json::error::extra_data;
    // Without finish(), text that breaks off inside a value would pass as merely waiting for more
    // input.
    if (!error)
        parser.finish(error);
    if (error)
    {
        const auto upTo = text.substr(0, std::min(consumed, text.size()));
        const auto line = 1 + std::count(upTo.begin(), upTo.end(), '\n');
        const auto lastBreak = upTo.rfind('\n');
        const auto column =
            1 + (lastBreak == std::string_view::npos ? upTo.size() : upTo.size() - lastBreak - 1);
        throw DecodeError(error.message() + " at line " + std::to_string(line) + " and column " +
                          std::to_string(column));
    }
    return parser.release();
}

namespace codec
{
void throwNotA(std::string_view typeName)
{
    throw DecodeError("Not a " + std::string(typeName) +
                      ": Unable to convert into the provided type");
}

bool toBool(const boost::json::value& v)
{
    if (const auto* b = v.if_bool())
        return *b;
    // Integers count as booleans too, with nonzero meaning true; a double such as 1.0 is refused.
    if (const auto* i = v.if_int64())
        return *i != 0;
    if (const auto* u = v.if_uint64())
        return *u != 0;
    throw DecodeError("Not a bool");
}

// Both limits are inclusive. Doubles are refused even when they are whole numbers.
std::int64_t toInteger(const boost::json::value& v, std::int64_t min, std::int64_t max)
{
    std::int64_t result = 0;
    bool ok = false;
    if (const auto* i = v.if_int64())
    {
        result = *i;
        ok = true;
    }
    else if (const auto* u = v.if_uint64())
    {
        // The parser yields a uint64 only for numbers above the int64 range, so this rejects them
        // before the cast value can be used.
        ok = *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        result = static_cast<std::int64_t>(*u);
    }
    else if (const auto* s = v.if_string())
    {
        // The web app may send numbers as strings of digits.
        const auto* end = s->data() + s->size();
        const auto parsed = std::from_chars(s->data(), end, result);
        // The whole string must be digits with an optional minus: "12a" stops short of the end,
        // and a number too large sets ec.
        ok = !s->empty() && parsed.ec == std::errc{} && parsed.ptr == end;
    }
    if (!ok || result < min || result > max)
        throw DecodeError("Not an integer");
    return result;
}

double toDouble(const boost::json::value& v)
{
    if (v.is_number())
        return v.to_number<double>();
    if (const auto* s = v.if_string())
    {
        double result = 0;
        const auto* end = s->data() + s->size();
        const auto parsed = std::from_chars(s->data(), end, result);
        if (!s->empty() && parsed.ec == std::errc{} && parsed.ptr == end)
            return result;
    }
    throw DecodeError("Not a double");
}

std::string toString(const boost::json::value& v)
{
    // Built from pointer and size, so an embedded NUL does not cut the text short.
    if (const auto* s = v.if_string())
        return std::string(s->data(), s->size());
    throw DecodeError("Not a string");
}
} // namespace codec
} // namespace vadezi::protocol
