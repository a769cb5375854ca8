#pragma once

#include "protocol/ControlMessages.h"

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11/algorithm.hpp>

#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

// Decoding and encoding of the control messages, driven by their member declarations.
//
// Decoding raises DecodeError with the texts the web app relies on: the parser's message with
// line and column, "Not a <Type>: Unable to convert into the provided type" for a value that is
// not an object holding every required member (or an unknown operation name), and
// "Not an integer", "Not a bool", "Not a double", "Not a string" for members of the wrong kind.
namespace vadezi::protocol
{
struct DecodeError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

boost::json::value parseJson(std::string_view text);

namespace codec
{
[[noreturn]] void throwNotA(std::string_view typeName);

template<class T>
struct MayBeAbsent : std::false_type
{
};
template<class T>
struct MayBeAbsent<std::optional<T>> : std::true_type
{
};

template<class T>
struct MayBeNull : MayBeAbsent<T>
{
};
template<class T>
struct MayBeNull<Nullable<T>> : std::true_type
{
};

template<class T>
struct IsVector : std::false_type
{
};
template<class T>
struct IsVector<std::vector<T>> : std::true_type
{
};

template<class T>
concept DescribedStruct = boost::describe::has_describe_members<T>::value;
template<class T>
concept DescribedEnum = boost::describe::has_describe_enumerators<T>::value;

bool toBool(const boost::json::value& v);
std::int64_t toInteger(const boost::json::value& v, std::int64_t min, std::int64_t max);
double toDouble(const boost::json::value& v);
std::string toString(const boost::json::value& v);

template<class T>
T fromJson(const boost::json::value& v);

template<class Struct>
Struct structFromJson(const boost::json::value& v)
{
    using Members = boost::describe::describe_members<Struct, boost::describe::mod_public>;
    const auto* object = v.if_object();
    if (object == nullptr)
        throwNotA(messageTypeName(static_cast<const Struct*>(nullptr)));

    boost::mp11::mp_for_each<Members>([&](auto member) {
        using Member = std::remove_cvref_t<decltype(std::declval<Struct>().*member.pointer)>;
        if (!MayBeAbsent<Member>::value && !object->contains(member.name))
            throwNotA(messageTypeName(static_cast<const Struct*>(nullptr)));
    });

    Struct result{};
    boost::mp11::mp_for_each<Members>([&](auto member) {
        using Member = std::remove_cvref_t<decltype(result.*member.pointer)>;
        if (const auto* found = object->if_contains(member.name))
            result.*member.pointer = fromJson<Member>(*found);
    });
    return result;
}

template<class T>
T fromJson(const boost::json::value& v)
{
    if constexpr (MayBeNull<T>::value)
    {
        if (v.is_null())
            return T{};
        return T{fromJson<typename T::value_type>(v)};
    }
    else if constexpr (std::is_same_v<T, bool>)
        return toBool(v);
    else if constexpr (std::is_integral_v<T>)
        return static_cast<T>(
            toInteger(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    else if constexpr (std::is_floating_point_v<T>)
        return static_cast<T>(toDouble(v));
    else if constexpr (std::is_same_v<T, std::string>)
        return toString(v);
    else if constexpr (DescribedEnum<T>)
    {
        T result{};
        const auto* text = v.if_string();
        // c_str() would end a name at an embedded NUL, so the length is compared as well.
        if (text == nullptr || !boost::describe::enum_from_string(text->c_str(), result) ||
            std::string_view(boost::describe::enum_to_string(result, "")) != *text)
            throwNotA(messageTypeName(static_cast<const T*>(nullptr)));
        return result;
    }
    else if constexpr (IsVector<T>::value)
    {
        const auto* array = v.if_array();
        if (array == nullptr)
            throw DecodeError("Not an array");
        T result;
        for (const auto& element : *array)
            result.push_back(fromJson<typename T::value_type>(element));
        return result;
    }
    else
    {
        static_assert(DescribedStruct<T>, "no JSON conversion for this type");
        return structFromJson<T>(v);
    }
}

template<class T>
boost::json::value toJson(const T& value)
{
    if constexpr (MayBeNull<T>::value)
        return value.has_value() ? toJson(*value) : boost::json::value(nullptr);
    else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>)
        return boost::json::value(value);
    else if constexpr (DescribedEnum<T>)
        return boost::json::value(boost::describe::enum_to_string(value, ""));
    else if constexpr (IsVector<T>::value)
    {
        boost::json::array array;
        array.reserve(value.size());
        for (const auto& element : value)
            array.push_back(toJson(element));
        return array;
    }
    else
    {
        static_assert(DescribedStruct<T>, "no JSON conversion for this type");
        boost::json::object object;
        boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
            [&](auto member) { object[member.name] = toJson(value.*member.pointer); });
        return object;
    }
}
} // namespace codec

// Converts an already parsed request: the envelope and its payload share one JSON object.
template<class T>
T convertMessage(const boost::json::value& value)
{
    return codec::structFromJson<T>(value);
}

template<class T>
T decodeMessage(std::string_view text)
{
    return convertMessage<T>(parseJson(text));
}

template<class T>
std::string encodeMessage(const T& message)
{
    return boost::json::serialize(codec::toJson(message));
}
} // namespace vadezi::protocol
