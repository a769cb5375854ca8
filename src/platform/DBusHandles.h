#pragma once

#include <dbus/dbus.h>

#include <memory>
#include <string>

namespace vadezi::platform::dbus
{
// Owners for libdbus's reference-counted objects and its error record, for the platform code
// that talks to the session and system buses.

// A private connection: closed, then let go.
struct ConnectionDeleter
{
    void operator()(DBusConnection* connection) const
    {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionDeleter>;

struct MessageDeleter
{
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageDeleter>;

// A DBusError that frees itself.
struct Error
{
    Error() { dbus_error_init(&error); }
    ~Error() { dbus_error_free(&error); }
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    std::string text() const { return error.message != nullptr ? error.message : "unknown error"; }
    DBusError error;
};
} // namespace vadezi::platform::dbus
