/*
 * Puts a tray item with a flat menu on the D-Bus session bus, where desktop panels can show it.
 * start() checks the description, opens a private connection and gives it to a Service together
 * with an eventfd; publish() registers the two objects, and run() then serves them on a thread of
 * its own. Each message passes from run()'s dispatch through a static handler to onItemCall,
 * onMenuCall or onSignal, and properties are answered from tables of writers built in the
 * constructor. Those tables point into the Service's own data, which stays unchanged from then on.
 * Destruction signals the eventfd and joins the thread before the connection is closed.
 */
#include "platform/StatusNotifierItem.h"

#include "platform/DBusHandles.h"

#include <dbus/dbus.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <system_error>
#include <utility>

namespace vadezi::platform
{
namespace
{
constexpr const char* itemPath = "/StatusNotifierItem";
constexpr const char* itemInterface = "org.kde.StatusNotifierItem";
// The item's "Menu" property hands this path to panels and publish() registers the menu object
// there, so both must keep using the same constant.
constexpr const char* menuPath = "/MenuBar";
constexpr const char* menuInterface = "com.canonical.dbusmenu";
// registerWithWatcher() uses this both as the bus name to call and as the interface of the method;
// publish() and onSignal() use it to follow who owns the name.
constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* watcherPath = "/StatusNotifierWatcher";
// The menu never changes, so its layout keeps its first revision.
constexpr dbus_uint32_t menuRevision = 1;
// Id 0 stands for the menu itself, so problemWith() lets entries use only ids above it.
constexpr dbus_int32_t rootMenuId = 0;

using dbus::Message;

// The appends below fail only when memory runs out; the answer then goes out incomplete.
void appendString(DBusMessageIter* to, const std::string& text)
{
    const char* chars = text.c_str();
    // libdbus takes the address of the char pointer, not the pointer itself. The text must be
    // UTF-8, which problemWith() has checked for what comes from the description.
    dbus_message_iter_append_basic(to, DBUS_TYPE_STRING, &chars);
}

void appendInt(DBusMessageIter* to, dbus_int32_t value)
{
    dbus_message_iter_append_basic(to, DBUS_TYPE_INT32, &value);
}

void appendBool(DBusMessageIter* to, bool value)
{
    // A D-Bus boolean is read as a dbus_bool_t, which is 32 bits wide; passing the address of a
    // one-byte bool would make libdbus read past it.
    const dbus_bool_t flag = value ? TRUE : FALSE;
    dbus_message_iter_append_basic(to, DBUS_TYPE_BOOLEAN, &flag);
}

// Opens a container, lets fill write into it and closes it again, so that nested calls mirror the
// nesting of the D-Bus type. The signature is the element type for an array and the content type
// for a variant; structs and dictionary entries take nullptr, because libdbus works theirs out
// from what is appended.
template<class Fill>
void appendContainer(DBusMessageIter* to, int type, const char* signature, const Fill& fill)
{
    DBusMessageIter inner;
    // An iterator that failed to open must be neither written to nor closed, so fill is skipped
    // altogether.
    if (!dbus_message_iter_open_container(to, type, signature, &inner))
        return;
    fill(&inner);
    dbus_message_iter_close_container(to, &inner);
}

void appendInts(DBusMessageIter* to, const std::vector<dbus_int32_t>& values)
{
    appendContainer(to, DBUS_TYPE_ARRAY, DBUS_TYPE_INT32_AS_STRING, [&](DBusMessageIter* array) {
        // An empty vector may have no data pointer to give. The container is still opened and
        // closed around this return, so the message carries a valid empty array rather than
        // lacking an argument.
        if (values.empty())
            return;
        const dbus_int32_t* first = values.data();
        dbus_message_iter_append_fixed_array(array, DBUS_TYPE_INT32, &first, int(values.size()));
    });
}

using Writer = std::function<void(DBusMessageIter*)>;

// One entry of an a{sv}.
void appendEntry(DBusMessageIter* dictionary, const char* key, const char* signature,
                 const Writer& write)
{
    // The key goes in first and the value second, wrapped in a variant, as the entry type {sv}
    // demands. The signature must describe exactly what write appends.
    appendContainer(dictionary, DBUS_TYPE_DICT_ENTRY, nullptr, [&](DBusMessageIter* entry) {
        dbus_message_iter_append_basic(entry, DBUS_TYPE_STRING, &key);
        appendContainer(entry, DBUS_TYPE_VARIANT, signature, write);
    });
}

// a(iiay): width, height and ARGB32 bytes of each size.
void appendPixmaps(DBusMessageIter* to, const std::vector<StatusNotifierItem::Icon>& icons)
{
    appendContainer(to, DBUS_TYPE_ARRAY, "(iiay)", [&](DBusMessageIter* array) {
        for (const auto& icon : icons)
            appendContainer(array, DBUS_TYPE_STRUCT, nullptr, [&](DBusMessageIter* pixmap) {
                appendInt(pixmap, icon.width);
                appendInt(pixmap, icon.height);
                appendContainer(pixmap, DBUS_TYPE_ARRAY, "y", [&](DBusMessageIter* bytes) {
                    // The bytes are appended as one block, again by the address of the pointer.
                    // problemWith() has already made sure that their number is width * height * 4,
                    // so a panel can rely on the two sizes written before them.
                    const std::uint8_t* first = icon.argbNetworkOrder.data();
                    dbus_message_iter_append_fixed_array(bytes, DBUS_TYPE_BYTE, &first,
                                                         int(icon.argbNetworkOrder.size()));
                });
            });
    });
}

// A read-only property: its name, its D-Bus type, and what writes its value into a variant.
struct Property
{
    const char* name;
    const char* signature;
    // Must append exactly one complete value of the type in signature, because the caller has
    // already opened a variant of that type around it. It runs anew for each request, on the
    // thread that dispatches.
    Writer write;
};

// An object on the bus: the interface its properties belong to, and its introspection data.
struct BusObject
{
    // Must be set before the object is served: answerStandard() compares requested interface names
    // with it.
    const char* interface = nullptr;
    std::vector<Property> properties;
    std::string introspection;
};

// Appended by introspectionOf() after the object's own interface is closed, so it holds whole
// interface elements. It describes what answerStandard() handles, and the two should change
// together.
constexpr const char* standardInterfacesXml =
    R"xml( <interface name="org.freedesktop.DBus.Properties">
  <method name="Get">
   <arg type="s" name="interface_name" direction="in"/>
   <arg type="s" name="property_name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="GetAll">
   <arg type="s" name="interface_name" direction="in"/>
   <arg type="a{sv}" name="properties" direction="out"/>
  </method>
  <method name="Set">
   <arg type="s" name="interface_name" direction="in"/>
   <arg type="s" name="property_name" direction="in"/>
   <arg type="v" name="value" direction="in"/>
  </method>
 </interface>
 <interface name="org.freedesktop.DBus.Introspectable">
  <method name="Introspect">
   <arg type="s" name="xml_data" direction="out"/>
  </method>
 </interface>
)xml";

// Only the inside of an interface element: introspectionOf() writes the opening and closing tags
// around it. The argument types must agree with what onItemCall() reads, such as two "i" for
// Activate.
constexpr const char* itemMembersXml = R"xml(  <method name="Activate">
   <arg type="i" name="x" direction="in"/>
   <arg type="i" name="y" direction="in"/>
  </method>
  <method name="SecondaryActivate">
   <arg type="i" name="x" direction="in"/>
   <arg type="i" name="y" direction="in"/>
  </method>
  <method name="ContextMenu">
   <arg type="i" name="x" direction="in"/>
   <arg type="i" name="y" direction="in"/>
  </method>
  <method name="Scroll">
   <arg type="i" name="delta" direction="in"/>
   <arg type="s" name="orientation" direction="in"/>
  </method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus">
   <arg type="s" name="status"/>
  </signal>
)xml";

// Goes inside the menu's interface element. The types given here are repeated by hand in the
// answer functions, for instance "isvu" in answerEvent() and "a(isvu)" in answerEventGroup(), so a
// changed signature has to be changed in both places.
constexpr const char* menuMembersXml = R"xml(  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/>
   <arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/>
   <arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/>
   <arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/>
   <arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/>
   <arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated">
   <arg type="u" name="revision"/>
   <arg type="i" name="parent"/>
  </signal>
  <signal name="ItemActivationRequested">
   <arg type="i" name="id"/>
   <arg type="u" name="timestamp"/>
  </signal>
)xml";

// The properties are listed from the table that answers for them, so the two cannot differ.
std::string introspectionOf(const char* interface, const std::vector<Property>& properties,
                            const char* members)
{
    std::string xml = DBUS_INTROSPECT_1_0_XML_DOCTYPE_DECL_NODE "<node>\n <interface name=\"";
    xml += interface;
    xml += "\">\n";
    // With the name "Title" and the type "s" this adds a property element with name="Title"
    // type="s" access="read". Names and types go in unescaped, so they must not contain characters
    // that XML reserves.
    for (const auto& property : properties)
        xml += std::string("  <property name=\"") + property.name + "\" type=\"" +
               property.signature + "\" access=\"read\"/>\n";
    xml += members;
    xml += " </interface>\n";
    xml += standardInterfacesXml;
    xml += "</node>\n";
    return xml;
}

// Replies go out only to callers that wait for them; the bus refuses others.
template<class Fill>
void reply(DBusConnection* bus, DBusMessage* call, const Fill& fill)
{
    if (dbus_message_get_no_reply(call))
        return;
    // The method return carries the caller's address and the serial of the call, which is how the
    // caller matches it to its question.
    const Message answer(dbus_message_new_method_return(call));
    if (answer == nullptr)
        return;
    DBusMessageIter arguments;
    dbus_message_iter_init_append(answer.get(), &arguments);
    // fill runs before this function returns, so callers may capture their locals by reference.
    fill(&arguments);
    // libdbus takes its own reference to a message it queues, so the answer need not outlive this
    // function. What cannot be written at once is sent later by run(), which waits for the socket
    // to take it.
    dbus_connection_send(bus, answer.get(), nullptr);
}

// Sends a return without arguments, which tells a waiting caller that the call was accepted.
void replyEmpty(DBusConnection* bus, DBusMessage* call)
{
    reply(bus, call, [](DBusMessageIter*) {});
}

void replyError(DBusConnection* bus, DBusMessage* call, const char* name, const std::string& text)
{
    if (dbus_message_get_no_reply(call))
        return;
    const Message answer(dbus_message_new_error(call, name, text.c_str()));
    if (answer != nullptr)
        dbus_connection_send(bus, answer.get(), nullptr);
}

// Takes the arguments as libdbus wants them, a type followed by the address to fill, and adds the
// closing DBUS_TYPE_INVALID itself. Strings and arrays of integers point into the message
// afterwards, so they must not be freed or used once the message is gone; arrays of strings belong
// to the caller and go through takeStrings(). On false the message did not have the expected
// types, and the callers answer with an error.
template<class... Arguments>
bool readArguments(DBusMessage* message, Arguments... arguments)
{
    dbus::Error error;
    return dbus_message_get_args(message, &error.error, arguments..., DBUS_TYPE_INVALID) != FALSE;
}

// An "as" argument read by dbus_message_get_args, copied out and freed.
std::vector<std::string> takeStrings(char** strings, int count)
{
    // The copy has to come before the array is freed, as the strings are part of what is released.
    std::vector<std::string> taken(strings, strings + count);
    dbus_free_string_array(strings);
    return taken;
}

// Answers org.freedesktop.DBus.Properties and Introspectable for an object; false for any
// other message.
bool answerStandard(DBusConnection* bus, DBusMessage* call, const BusObject& object)
{
    // The Properties interface allows an empty interface name, which here means the object's only
    // own interface; any other name must match exactly.
    const auto ours = [&](const char* interface) {
        return *interface == '\0' || std::strcmp(interface, object.interface) == 0;
    };
    if (dbus_message_is_method_call(call, DBUS_INTERFACE_INTROSPECTABLE, "Introspect"))
    {
        reply(bus, call, [&](DBusMessageIter* out) { appendString(out, object.introspection); });
        return true;
    }
    // Once a call is recognised the function returns true, even when the answer is an error: the
    // caller has been answered, and a second reply must not follow.
    if (dbus_message_is_method_call(call, DBUS_INTERFACE_PROPERTIES, "Get"))
    {
        const char* interface = nullptr;
        const char* name = nullptr;
        if (!readArguments(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name))
            replyError(bus, call, DBUS_ERROR_INVALID_ARGS, "Get takes an interface and a name");
        else if (!ours(interface))
            replyError(bus, call, DBUS_ERROR_UNKNOWN_INTERFACE, interface);
        else
        {
            const auto found = std::find_if(
                object.properties.begin(), object.properties.end(),
                [&](const Property& property) { return std::strcmp(property.name, name) == 0; });
            if (found == object.properties.end())
                replyError(bus, call, DBUS_ERROR_UNKNOWN_PROPERTY, name);
            else
                reply(bus, call, [&](DBusMessageIter* out) {
                    // The type and the writer come from the same table row, so the variant's
                    // declared type and its content agree.
                    appendContainer(out, DBUS_TYPE_VARIANT, found->signature, found->write);
                });
        }
        return true;
    }
    if (dbus_message_is_method_call(call, DBUS_INTERFACE_PROPERTIES, "GetAll"))
    {
        const char* interface = nullptr;
        if (!readArguments(call, DBUS_TYPE_STRING, &interface))
            replyError(bus, call, DBUS_ERROR_INVALID_ARGS, "GetAll takes an interface");
        else if (!ours(interface))
            replyError(bus, call, DBUS_ERROR_UNKNOWN_INTERFACE, interface);
        else
            reply(bus, call, [&](DBusMessageIter* out) {
                // An object without properties would still send a valid empty dictionary here,
                // since the array is opened and closed whatever the loop appends.
                appendContainer(out, DBUS_TYPE_ARRAY, "{sv}", [&](DBusMessageIter* dictionary) {
                    for (const auto& property : object.properties)
                        appendEntry(dictionary, property.name, property.signature, property.write);
                });
            });
        return true;
    }
    if (dbus_message_is_method_call(call, DBUS_INTERFACE_PROPERTIES, "Set"))
    {
        // Refused without reading the arguments: the introspection data lists every property of
        // both objects as read-only.
        replyError(bus, call, DBUS_ERROR_PROPERTY_READ_ONLY, "The properties are read-only");
        return true;
    }
    return false;
}

// dbusmenu reads "_" as the mark before a mnemonic; "__" is a plain underscore.
std::string withoutMnemonics(const std::string& label)
{
    // Doubles each underscore, so "save_as" becomes "save__as" and a panel shows it with one
    // underscore again instead of underlining the "a".
    std::string escaped;
    for (const char c : label)
    {
        escaped += c;
        if (c == '_')
            escaped += c;
    }
    return escaped;
}

// Tells whether libdbus can carry the text as a string. The search for a zero character is needed
// because the UTF-8 check reads a C string and stops at the first zero: a text of "a", zero and
// "b" would otherwise pass as "a" and be sent cut short.
bool isText(const std::string& text)
{
    dbus::Error error;
    return text.find('\0') == std::string::npos &&
           dbus_validate_utf8(text.c_str(), &error.error) != FALSE;
}

// What keeps the description off the bus, or nothing.
std::string problemWith(const StatusNotifierItem::Description& description)
{
    if (!isText(description.id) || !isText(description.title) || !isText(description.tooltip))
        return "The item's id, title and tool tip must be UTF-8 text";
    // The sizes are checked for being positive before they are converted to std::size_t, where a
    // negative number would turn into a huge one. The product is formed in that type too, as an
    // int could overflow for large icons. A 22x22 icon needs 22 * 22 * 4 = 1936 bytes; one of 1935
    // is refused.
    for (const auto& icon : description.icons)
        if (icon.width <= 0 || icon.height <= 0 ||
            icon.argbNetworkOrder.size() != std::size_t(icon.width) * std::size_t(icon.height) * 4)
            return "An icon of " + std::to_string(icon.width) + "x" + std::to_string(icon.height) +
                   " pixels needs 4 bytes per pixel, not " +
                   std::to_string(icon.argbNetworkOrder.size()) + " bytes";
    std::set<int> ids;
    for (const auto& entry : description.menu)
    {
        // insert() reports false in second for an id that is already in the set. With the ids 1,
        // 2, 2 the third entry is refused; 0 is refused because it names the root. Lookups by id
        // can therefore stop at the first match.
        if (entry.id <= rootMenuId || !ids.insert(entry.id).second)
            return "Menu ids must be above 0 and different, not " + std::to_string(entry.id);
        if (!isText(entry.label))
            return "Menu labels must be UTF-8 text";
    }
    return {};
}

// The session bus the environment names at this call (libdbus reads the variable only once per
// process), or else the user's bus in the runtime folder; never one started for us (libdbus's
// X11 autolaunch), which would outlive the host with nobody on it.
std::string sessionBusAddress()
{
    // NOLINTBEGIN(concurrency-mt-unsafe): nothing in this program changes its environment.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A variable that is set but empty counts as not set, and the runtime folder is tried next.
    if (address != nullptr && *address != '\0')
        return address;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // NOLINTEND(concurrency-mt-unsafe)
    if (runtime == nullptr || *runtime == '\0')
        return {};
    // With XDG_RUNTIME_DIR at /run/user/1000 the socket is /run/user/1000/bus and the address
    // becomes unix:path=/run/user/1000/bus. If nothing exists at that path the result is empty,
    // which connectSessionBus() reports as having no server.
    const std::string socket = std::string(runtime) + "/bus";
    return ::access(socket.c_str(), F_OK) == 0 ? "unix:path=" + socket : std::string();
}

// A private connection, so that closing it cannot disturb anyone else's, and one whose loss
// never ends the process (libdbus's default for bus connections).
DBusConnection* connectSessionBus(DBusError* error)
{
    const auto address = sessionBusAddress();
    if (address.empty())
    {
        // Set by hand because no libdbus call has failed yet, so that the caller finds a reason in
        // error as it does after the other failures.
        dbus_set_error_const(error, DBUS_ERROR_NO_SERVER,
                             "neither DBUS_SESSION_BUS_ADDRESS nor a bus in XDG_RUNTIME_DIR");
        return nullptr;
    }
    DBusConnection* bus = dbus_connection_open_private(address.c_str(), error);
    if (bus == nullptr)
        return nullptr;
    dbus_connection_set_exit_on_disconnect(bus, FALSE);
    // Registering sends the bus's Hello and brings back the unique name; before that the
    // connection may not exchange other messages. The Service relies on this name being there.
    if (dbus_bus_get_unique_name(bus) == nullptr && !dbus_bus_register(bus, error))
    {
        // A private connection has to be closed before its last reference is dropped; libdbus does
        // not close it by itself. On success this duty passes to the caller.
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
        return nullptr;
    }
    return bus;
}
} // namespace

// Owns the connection and the stop descriptor and does the work behind StatusNotifierItem. Its
// address is given to libdbus as handler data and is captured by a property writer, so it must
// stay where it is, which is why copying is deleted. The order of use is constructor, publish(),
// run() on one thread, stop() from another, and destruction after run() has returned.
struct StatusNotifierItem::Service
{
    Service(DBusConnection* connection, int stopDescriptor, Description what, Callbacks callbacks);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Puts the objects on the bus and learns whether a watcher exists; what failed, or nothing.
    std::string publish();
    void run();
    void stop() const;

    // libdbus is a C library and takes plain functions, so these three are static and get the
    // Service back through the untyped last argument, which publish() passed as this.
    static DBusHandlerResult itemMessage(DBusConnection*, DBusMessage* message, void* service);
    static DBusHandlerResult menuMessage(DBusConnection*, DBusMessage* message, void* service);
    static DBusHandlerResult busSignal(DBusConnection*, DBusMessage* message, void* service);

    DBusHandlerResult onItemCall(DBusMessage* call);
    DBusHandlerResult onMenuCall(DBusMessage* call);
    DBusHandlerResult onSignal(DBusMessage* message);
    void registerWithWatcher();
    void setWatcherPresent(bool present);

    bool isMenuItem(dbus_int32_t id) const;
    std::vector<Property> menuItemProperties(dbus_int32_t id) const;
    void appendMenuProperties(DBusMessageIter* to, dbus_int32_t id,
                              const std::vector<std::string>& wanted) const;
    void appendLayout(DBusMessageIter* to, dbus_int32_t id, dbus_int32_t depth,
                      const std::vector<std::string>& wanted) const;
    void answerGetLayout(DBusMessage* call);
    void answerGetGroupProperties(DBusMessage* call);
    void answerGetProperty(DBusMessage* call);
    void answerEvent(DBusMessage* call);
    void answerEventGroup(DBusMessage* call);
    void answerAboutToShowGroup(DBusMessage* call);

    // Owned from construction on and released in the destructor, as is stopFd. A caller of the
    // constructor must not close either of them afterwards.
    DBusConnection* const bus;
    const int stopFd;
    // Copied at construction and const, so busName() can hand it out while the loop thread is
    // running.
    const std::string uniqueName;
    // Declared before the property tables, so it is built before them and destroyed after them;
    // their writers hold pointers into it.
    const Description description;
    const Callbacks callbacks;
    std::vector<MenuEntry> menu; // labels escaped for dbusmenu
    BusObject item;
    BusObject menuObject;
    // Set by publish(), then the loop thread's alone.
    bool watcherPresent = false;
};

// Expects a connection that is already registered: the unique name is null before that, and a
// std::string cannot be made from null. Fills both property tables first and derives the
// introspection text from each, so a property added to a table is announced as well.
StatusNotifierItem::Service::Service(DBusConnection* connection, int stopDescriptor,
                                     Description what, Callbacks given)
    : bus(connection), stopFd(stopDescriptor), uniqueName(dbus_bus_get_unique_name(connection)),
      description(std::move(what)), callbacks(std::move(given))
{
    // The description stays as given and the escaped labels go to a list of their own. That list
    // is not changed afterwards, so iterators into it remain valid.
    for (const auto& entry : description.menu)
        menu.push_back({entry.id, withoutMnemonics(entry.label)});

    // The description lives as long as the tables that read it.
    const auto text = [](const std::string& value) {
        // Captures the address of the string rather than a copy, so it may only be given members
        // of description. A local would be gone by the time a panel asks.
        return [pointer = &value](DBusMessageIter* out) { appendString(out, *pointer); };
    };
    const auto constant = [](const char* value) {
        return [value](DBusMessageIter* out) { appendString(out, value); };
    };
    const auto noPixmaps = [](DBusMessageIter* out) { appendPixmaps(out, {}); };
    // An item without a tool tip shows its title instead. The writer below captures this by value,
    // since it is a local that ends with the constructor.
    const auto tooltip = description.tooltip.empty() ? description.title : description.tooltip;
    item.interface = itemInterface;
    item.properties = {
        {"Category", "s", constant("ApplicationStatus")},
        {"Id", "s", text(description.id)},
        {"Title", "s", text(description.title)},
        {"Status", "s", constant("Active")},
        {"WindowId", "i", [](DBusMessageIter* out) { appendInt(out, 0); }},
        {"IconThemePath", "s", constant("")},
        {"IconName", "s", constant("")},
        {"IconPixmap", "a(iiay)",
         [this](DBusMessageIter* out) { appendPixmaps(out, description.icons); }},
        {"OverlayIconName", "s", constant("")},
        {"OverlayIconPixmap", "a(iiay)", noPixmaps},
        {"AttentionIconName", "s", constant("")},
        {"AttentionIconPixmap", "a(iiay)", noPixmaps},
        {"AttentionMovieName", "s", constant("")},
        // Icon name, icon, title, body.
        {"ToolTip", "(sa(iiay)ss)",
         [tooltip](DBusMessageIter* out) {
             appendContainer(out, DBUS_TYPE_STRUCT, nullptr, [&](DBusMessageIter* fields) {
                 appendString(fields, "");
                 appendPixmaps(fields, {});
                 // The text goes into the title field of the tool tip; the icon name, the icon and
                 // the body are sent empty because the structure must have its four fields.
                 appendString(fields, tooltip);
                 appendString(fields, "");
             });
         }},
        // Panels then open the menu themselves on a click, which is all the item offers.
        {"ItemIsMenu", "b", [](DBusMessageIter* out) { appendBool(out, true); }},
        {"Menu", "o",
         [](DBusMessageIter* out) {
             dbus_message_iter_append_basic(out, DBUS_TYPE_OBJECT_PATH, &menuPath);
         }},
    };
    item.introspection = introspectionOf(itemInterface, item.properties, itemMembersXml);

    menuObject.interface = menuInterface;
    menuObject.properties = {
        {"Version", "u",
         [](DBusMessageIter* out) {
             // Sent as an unsigned 32-bit number to match the "u" of the table row; a variable is
             // needed because libdbus reads the value through its address.
             const dbus_uint32_t version = 3;
             dbus_message_iter_append_basic(out, DBUS_TYPE_UINT32, &version);
         }},
        {"TextDirection", "s", constant("ltr")},
        {"Status", "s", constant("normal")},
        {"IconThemePath", "as",
         [](DBusMessageIter* out) {
             appendContainer(out, DBUS_TYPE_ARRAY, "s", [](DBusMessageIter*) {});
         }},
    };
    menuObject.introspection =
        introspectionOf(menuInterface, menuObject.properties, menuMembersXml);
}

// Must not run while run() is still using the connection: ~StatusNotifierItem joins the loop
// first. When publish() fails no loop has started, and this alone cleans up.
StatusNotifierItem::Service::~Service()
{
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    ::close(stopFd);
}

// Registers the objects before telling the watcher, so that a panel which reacts at once finds
// them. Calls that arrive in the meantime are queued by libdbus until run() dispatches them. On
// failure it returns a text, and start() then drops the Service, which closes the connection along
// with whatever was registered.
std::string StatusNotifierItem::Service::publish()
{
    static const DBusObjectPathVTable itemTable{
        nullptr, &Service::itemMessage, nullptr, nullptr, nullptr, nullptr};
    static const DBusObjectPathVTable menuTable{
        nullptr, &Service::menuMessage, nullptr, nullptr, nullptr, nullptr};
    dbus::Error error;
    if (!dbus_connection_try_register_object_path(bus, itemPath, &itemTable, this, &error.error) ||
        !dbus_connection_try_register_object_path(bus, menuPath, &menuTable, this, &error.error) ||
        !dbus_connection_add_filter(bus, &Service::busSignal, this, nullptr))
        return "Cannot publish the item: " + error.text();

    // Panels that restart hand the watcher's name to a new owner; each must hear of the item.
    const auto rule =
        std::string("type='signal',sender='" DBUS_SERVICE_DBUS "',interface='" DBUS_INTERFACE_DBUS
                    "',member='NameOwnerChanged',arg0='") +
        watcherName + "'";
    // The match is added before asking for the current owner. In the opposite order a watcher that
    // starts between the two steps would be missed; this way it is noticed by at least one of
    // them, at worst being told of the item twice.
    dbus_bus_add_match(bus, rule.c_str(), &error.error);
    if (dbus_error_is_set(&error.error))
        return "Cannot follow the watcher: " + error.text();
    watcherPresent = dbus_bus_name_has_owner(bus, watcherName, &error.error) != FALSE;
    if (dbus_error_is_set(&error.error))
        return "Cannot ask for the watcher: " + error.text();
    if (watcherPresent)
        registerWithWatcher();
    return {};
}

// Wakes run() from another thread by making the descriptor readable, and leaves the connection
// alone. Nothing reads the counter back, so the descriptor stays readable and a stop that comes
// before run() reaches its wait is not lost. An eventfd takes writes of exactly 8 bytes, hence the
// 64-bit type.
void StatusNotifierItem::Service::stop() const
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stopFd, &one, sizeof one);
}

// libdbus queues what it reads, also during the blocking calls of publish(); the queue is
// emptied before every wait, and the socket is waited on together with the stop descriptor.
void StatusNotifierItem::Service::run()
{
    // Reports the state found by publish() once, whether a watcher is there or not. Later calls
    // come from setWatcherPresent(), and only on a change.
    if (callbacks.onWatcherChanged)
        callbacks.onWatcherChanged(watcherPresent);
    int socket = -1;
    dbus_connection_get_socket(bus, &socket);
    for (;;)
    {
        // Handles one message per call, and it is here that the handlers and the callbacks run. A
        // slow callback therefore delays both later answers and the reaction to stop().
        while (dbus_connection_dispatch(bus) == DBUS_DISPATCH_DATA_REMAINS)
        {
        }
        if (!dbus_connection_get_is_connected(bus))
        {
            // Without a bus no panel can show the item.
            setWatcherPresent(false);
            return;
        }
        // Room for writing is only waited for while something is queued. A socket can nearly
        // always be written to, so asking for POLLOUT all the time would end each wait at once and
        // keep the loop spinning.
        const auto busEvents =
            short(POLLIN | (dbus_connection_has_messages_to_send(bus) ? POLLOUT : 0));
        std::array<pollfd, 2> watched{{{socket, busEvents, 0}, {stopFd, POLLIN, 0}}};
        // Waits without a time limit. An interruption by a signal is no error: both revents start
        // at zero in each pass, so the tests below do nothing and the loop goes round again.
        if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR)
            return;
        // Checked before the socket, so that a stop request wins over messages waiting to be read.
        if (watched[1].revents != 0)
            return;
        // The time limit of 0 makes this read and write what is possible without blocking. It runs
        // for a hang-up or an error too, which lets libdbus notice a lost connection; the check at
        // the top of the loop then ends it.
        if (watched[0].revents != 0)
            dbus_connection_read_write(bus, 0);
    }
}

DBusHandlerResult StatusNotifierItem::Service::itemMessage(DBusConnection*, DBusMessage* message,
                                                           void* service)
{
    return static_cast<Service*>(service)->onItemCall(message);
}

DBusHandlerResult StatusNotifierItem::Service::menuMessage(DBusConnection*, DBusMessage* message,
                                                           void* service)
{
    return static_cast<Service*>(service)->onMenuCall(message);
}

DBusHandlerResult StatusNotifierItem::Service::busSignal(DBusConnection*, DBusMessage* message,
                                                         void* service)
{
    return static_cast<Service*>(service)->onSignal(message);
}

// Answers calls to the item's path. The standard interfaces are tried first, then the item's own
// methods; what neither knows is left to libdbus, which replies to an unknown method with an
// error.
DBusHandlerResult StatusNotifierItem::Service::onItemCall(DBusMessage* call)
{
    if (dbus_message_get_type(call) != DBUS_MESSAGE_TYPE_METHOD_CALL)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    if (answerStandard(bus, call, item))
        return DBUS_HANDLER_RESULT_HANDLED;
    // Both lead to the same callback with the position the panel sent, so the host does not learn
    // which of the two was called.
    if (dbus_message_is_method_call(call, itemInterface, "Activate") ||
        dbus_message_is_method_call(call, itemInterface, "ContextMenu"))
    {
        dbus_int32_t x = 0;
        dbus_int32_t y = 0;
        if (!readArguments(call, DBUS_TYPE_INT32, &x, DBUS_TYPE_INT32, &y))
        {
            replyError(bus, call, DBUS_ERROR_INVALID_ARGS, "Expected a position (ii)");
            return DBUS_HANDLER_RESULT_HANDLED;
        }
        // The reply goes to libdbus before the callback starts, so that a panel need not wait for
        // whatever the host does on activation.
        replyEmpty(bus, call);
        if (callbacks.onActivate)
            callbacks.onActivate(x, y);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    // Nothing to do, but answered, so that panels log no failure.
    if (dbus_message_is_method_call(call, itemInterface, "SecondaryActivate") ||
        dbus_message_is_method_call(call, itemInterface, "Scroll"))
    {
        replyEmpty(bus, call);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

DBusHandlerResult StatusNotifierItem::Service::onSignal(DBusMessage* message)
{
    // Anyone may send us a signal directly; only the bus itself tells who owns a name.
    if (!dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged") ||
        !dbus_message_has_sender(message, DBUS_SERVICE_DBUS))
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    // The three strings are the name, its old owner and its new one, and an empty owner means
    // none. They point into the message and are used only while it is being handled.
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (!readArguments(message, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner,
                       DBUS_TYPE_STRING, &newOwner) ||
        std::strcmp(name, watcherName) != 0)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const bool present = *newOwner != '\0';
    // Registers whenever there is a new owner, even if a watcher was present before. When the name
    // passes directly from :1.5 to :1.9 the new owner knows nothing of the item and must be told,
    // although setWatcherPresent() then sees no change and stays silent.
    if (present)
        registerWithWatcher();
    setWatcherPresent(present);
    return DBUS_HANDLER_RESULT_HANDLED;
}

// With the unique name, which every watcher takes (some take an object path instead, but not
// all); the path is then the standard /StatusNotifierItem. The answer is not awaited: an item
// the watcher refused can do nothing about it.
void StatusNotifierItem::Service::registerWithWatcher()
{
    const Message call(dbus_message_new_method_call(watcherName, watcherPath, watcherName,
                                                    "RegisterStatusNotifierItem"));
    if (call == nullptr)
        return;
    const char* service = uniqueName.c_str();
    // Tells the watcher not to send an answer, which would otherwise come back to this connection
    // with nobody waiting for it.
    dbus_message_set_no_reply(call.get(), TRUE);
    if (dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &service, DBUS_TYPE_INVALID))
        dbus_connection_send(bus, call.get(), nullptr);
}

// Passes on changes only: a repeated state does not reach the callback. The field is updated
// before the callback is called.
void StatusNotifierItem::Service::setWatcherPresent(bool present)
{
    if (present == watcherPresent)
        return;
    watcherPresent = present;
    if (callbacks.onWatcherChanged)
        callbacks.onWatcherChanged(present);
}

// True for the root as well as for the entries, so callers that act on clicks have to rule out the
// root themselves.
bool StatusNotifierItem::Service::isMenuItem(dbus_int32_t id) const
{
    return id == rootMenuId || std::any_of(menu.begin(), menu.end(),
                                           [id](const MenuEntry& entry) { return entry.id == id; });
}

// Defaults (enabled, visible, a standard item) need not be sent, but older panels want them.
std::vector<Property> StatusNotifierItem::Service::menuItemProperties(dbus_int32_t id) const
{
    // The root has no label or state, only the mark that it holds children, which tells a panel to
    // look for them in the layout.
    if (id == rootMenuId)
        return {
            {"children-display", "s", [](DBusMessageIter* out) { appendString(out, "submenu"); }}};
    const auto entry = std::find_if(menu.begin(), menu.end(),
                                    [id](const MenuEntry& each) { return each.id == id; });
    // An unknown id gives an empty list, not an error. answerGetProperty() thus reports an unknown
    // item in the same way as an unknown property.
    if (entry == menu.end())
        return {};
    const auto yes = [](DBusMessageIter* out) { appendBool(out, true); };
    return {
        {"type", "s", [](DBusMessageIter* out) { appendString(out, "standard"); }},
        {"label", "s", [entry](DBusMessageIter* out) { appendString(out, entry->label); }},
        {"enabled", "b", yes},
        {"visible", "b", yes},
    };
}

// a{sv}: the item's properties, only those named when any are.
void StatusNotifierItem::Service::appendMenuProperties(DBusMessageIter* to, dbus_int32_t id,
                                                       const std::vector<std::string>& wanted) const
{
    appendContainer(to, DBUS_TYPE_ARRAY, "{sv}", [&](DBusMessageIter* dictionary) {
        for (const auto& property : menuItemProperties(id))
            if (wanted.empty() ||
                std::find(wanted.begin(), wanted.end(), property.name) != wanted.end())
                appendEntry(dictionary, property.name, property.signature, property.write);
    });
}

// (ia{sv}av): the item, its properties, and its children to the given depth (-1: all), each
// child in a variant of the same structure.
void StatusNotifierItem::Service::appendLayout(DBusMessageIter* to, dbus_int32_t id,
                                               dbus_int32_t depth,
                                               const std::vector<std::string>& wanted) const
{
    appendContainer(to, DBUS_TYPE_STRUCT, nullptr, [&](DBusMessageIter* node) {
        appendInt(node, id);
        appendMenuProperties(node, id, wanted);
        // The array of children is written even when it stays empty, because the structure
        // (ia{sv}av) requires it.
        appendContainer(node, DBUS_TYPE_ARRAY, "v", [&](DBusMessageIter* children) {
            // Only the root has children, so the recursion ends after one level whatever the
            // depth. For the root, depth 0 gives no children, and depth 1 gives the entries with
            // depth 0 passed on. Depth -1 also gives the entries, which get -2; that does no harm,
            // as they return here on their id.
            if (id != rootMenuId || depth == 0)
                return;
            for (const auto& entry : menu)
                appendContainer(children, DBUS_TYPE_VARIANT, "(ia{sv}av)",
                                [&](DBusMessageIter* child) {
                                    appendLayout(child, entry.id, depth - 1, wanted);
                                });
        });
    });
}

// Works like onItemCall() for the menu's path: standard interfaces first, then the methods of
// dbusmenu by name. Each branch answers the call itself, so all of them end as handled, including
// those that reply with an error.
DBusHandlerResult StatusNotifierItem::Service::onMenuCall(DBusMessage* call)
{
    if (dbus_message_get_type(call) != DBUS_MESSAGE_TYPE_METHOD_CALL)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    if (answerStandard(bus, call, menuObject))
        return DBUS_HANDLER_RESULT_HANDLED;
    const auto is = [call](const char* method) {
        return dbus_message_is_method_call(call, menuInterface, method) != FALSE;
    };
    if (is("GetLayout"))
        answerGetLayout(call);
    else if (is("GetGroupProperties"))
        answerGetGroupProperties(call);
    else if (is("GetProperty"))
        answerGetProperty(call);
    else if (is("Event"))
        answerEvent(call);
    else if (is("EventGroup"))
        answerEventGroup(call);
    else if (is("AboutToShow"))
        // The menu is built already and never changes.
        reply(bus, call, [](DBusMessageIter* out) { appendBool(out, false); });
    else if (is("AboutToShowGroup"))
        answerAboutToShowGroup(call);
    else
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    return DBUS_HANDLER_RESULT_HANDLED;
}

void StatusNotifierItem::Service::answerGetLayout(DBusMessage* call)
{
    dbus_int32_t parent = 0;
    dbus_int32_t depth = 0;
    char** names = nullptr;
    int nameCount = 0;
    if (!readArguments(call, DBUS_TYPE_INT32, &parent, DBUS_TYPE_INT32, &depth, DBUS_TYPE_ARRAY,
                       DBUS_TYPE_STRING, &names, &nameCount))
        return replyError(bus, call, DBUS_ERROR_INVALID_ARGS, "Expected (iias)");
    // Taken over right after reading, before the parent is checked, so that the array of strings
    // is freed on the error path as well.
    const auto wanted = takeStrings(names, nameCount);
    if (!isMenuItem(parent))
        return replyError(bus, call, DBUS_ERROR_INVALID_ARGS,
                          "No menu item " + std::to_string(parent));
    reply(bus, call, [&](DBusMessageIter* out) {
        // The revision comes before the layout, in the order of the out arguments in
        // menuMembersXml.
        dbus_message_iter_append_basic(out, DBUS_TYPE_UINT32, &menuRevision);
        appendLayout(out, parent, depth, wanted);
    });
}

void StatusNotifierItem::Service::answerGetGroupProperties(DBusMessage* call)
{
    dbus_int32_t* ids = nullptr;
    int idCount = 0;
    char** names = nullptr;
    int nameCount = 0;
    if (!readArguments(call, DBUS_TYPE_ARRAY, DBUS_TYPE_INT32, &ids, &idCount, DBUS_TYPE_ARRAY,
                       DBUS_TYPE_STRING, &names, &nameCount))
        return replyError(bus, call, DBUS_ERROR_INVALID_ARGS, "Expected (aias)");
    const auto wanted = takeStrings(names, nameCount);
    // No ids asks for every item.
    std::vector<dbus_int32_t> asked(ids, ids + idCount);
    if (asked.empty())
    {
        // The root belongs to "every item" too, so with the entries 1 and 2 an empty request is
        // answered as if it had asked for 0, 1 and 2.
        asked.push_back(rootMenuId);
        for (const auto& entry : menu)
            asked.push_back(entry.id);
    }
    reply(bus, call, [&](DBusMessageIter* out) {
        appendContainer(out, DBUS_TYPE_ARRAY, "(ia{sv})", [&](DBusMessageIter* array) {
            // Ids that do not exist are left out of the answer instead of failing the whole
            // request. Asking for 1 and 99 when only 1 exists returns the properties of 1.
            for (const auto id : asked)
                if (isMenuItem(id))
                    appendContainer(array, DBUS_TYPE_STRUCT, nullptr, [&](DBusMessageIter* one) {
                        appendInt(one, id);
                        appendMenuProperties(one, id, wanted);
                    });
        });
    });
}

void StatusNotifierItem::Service::answerGetProperty(DBusMessage* call)
{
    dbus_int32_t id = 0;
    const char* name = nullptr;
    if (!readArguments(call, DBUS_TYPE_INT32, &id, DBUS_TYPE_STRING, &name))
        return replyError(bus, call, DBUS_ERROR_INVALID_ARGS, "Expected (is)");
    // Kept in a local because found points into it and is still used when the reply is written.
    const auto properties = menuItemProperties(id);
    const auto found =
        std::find_if(properties.begin(), properties.end(), [&](const Property& property) {
            return std::strcmp(property.name, name) == 0;
        });
    if (found == properties.end())
        return replyError(bus, call, DBUS_ERROR_INVALID_ARGS,
                          "Menu item " + std::to_string(id) + " has no property " + name);
    reply(bus, call, [&](DBusMessageIter* out) {
        appendContainer(out, DBUS_TYPE_VARIANT, found->signature, found->write);
    });
}

void StatusNotifierItem::Service::answerEvent(DBusMessage* call)
{
    DBusMessageIter arguments;
    // The whole signature is compared first, since reading a basic value does not check its type:
    // reading the id from some other argument would give nonsense. The data variant and the
    // timestamp are checked for but not read.
    if (!dbus_message_has_signature(call, "isvu") || !dbus_message_iter_init(call, &arguments))
        return replyError(bus, call, DBUS_ERROR_INVALID_ARGS, "Expected (isvu)");
    dbus_int32_t id = 0;
    const char* event = nullptr;
    dbus_message_iter_get_basic(&arguments, &id);
    dbus_message_iter_next(&arguments);
    dbus_message_iter_get_basic(&arguments, &event);
    if (!isMenuItem(id))
        return replyError(bus, call, DBUS_ERROR_INVALID_ARGS, "No menu item " + std::to_string(id));
    // Clicks on the root and other events, such as an item being hovered over, are answered but
    // not passed to the host.
    const bool clicked = id != rootMenuId && std::strcmp(event, "clicked") == 0;
    // As in onItemCall(), the reply is handed over before the callback, which may take its time.
    replyEmpty(bus, call);
    if (clicked && callbacks.onMenuItem)
        callbacks.onMenuItem(id);
}

void StatusNotifierItem::Service::answerEventGroup(DBusMessage* call)
{
    DBusMessageIter arguments;
    DBusMessageIter events;
    if (!dbus_message_has_signature(call, "a(isvu)") || !dbus_message_iter_init(call, &arguments))
        return replyError(bus, call, DBUS_ERROR_INVALID_ARGS, "Expected (a(isvu))");
    // Sorted into two lists while reading, so that one reply can go out before the first callback
    // runs. If the menu has 1 and 2, a click on 1, another event on 2 and a click on 99 give the
    // reply [99] and one callback, for 1.
    std::vector<dbus_int32_t> clicked;
    std::vector<dbus_int32_t> unknown;
    dbus_message_iter_recurse(&arguments, &events);
    // The argument type becomes DBUS_TYPE_INVALID after the last element, which ends the loop;
    // with an empty array that happens at once.
    for (; dbus_message_iter_get_arg_type(&events) == DBUS_TYPE_STRUCT;
         dbus_message_iter_next(&events))
    {
        DBusMessageIter event;
        // Gives an iterator for the fields of this one event, so that stepping through them does
        // not move the iterator over the array.
        dbus_message_iter_recurse(&events, &event);
        dbus_int32_t id = 0;
        const char* name = nullptr;
        dbus_message_iter_get_basic(&event, &id);
        dbus_message_iter_next(&event);
        dbus_message_iter_get_basic(&event, &name);
        if (!isMenuItem(id))
            unknown.push_back(id);
        else if (id != rootMenuId && std::strcmp(name, "clicked") == 0)
            clicked.push_back(id);
    }
    reply(bus, call, [&](DBusMessageIter* out) { appendInts(out, unknown); });
    // Called in the order in which the events arrived, and once for each click, even if the same
    // id comes more than once.
    if (callbacks.onMenuItem)
        for (const auto id : clicked)
            callbacks.onMenuItem(id);
}

void StatusNotifierItem::Service::answerAboutToShowGroup(DBusMessage* call)
{
    dbus_int32_t* ids = nullptr;
    int idCount = 0;
    if (!readArguments(call, DBUS_TYPE_ARRAY, DBUS_TYPE_INT32, &ids, &idCount))
        return replyError(bus, call, DBUS_ERROR_INVALID_ARGS, "Expected (ai)");
    std::vector<dbus_int32_t> unknown;
    std::copy_if(ids, ids + idCount, std::back_inserter(unknown),
                 [this](dbus_int32_t id) { return !isMenuItem(id); });
    reply(bus, call, [&](DBusMessageIter* out) {
        // The first list names the items that need an update. It is always empty, as the menu
        // stays as it was built; the second names the ids that do not exist.
        appendInts(out, {});
        appendInts(out, unknown);
    });
}

// Checks the description before connecting, so a bad one fails without touching the bus. Each
// failure returns null and puts the reason in whyNot if the caller gave one. Success means the
// objects are published, not that a watcher or panel exists; that is reported through
// onWatcherChanged.
std::unique_ptr<StatusNotifierItem>
StatusNotifierItem::start(Description description, Callbacks callbacks, std::string* whyNot)
{
    const auto fail = [whyNot](std::string reason) {
        if (whyNot != nullptr)
            *whyNot = std::move(reason);
        return std::unique_ptr<StatusNotifierItem>();
    };
    if (auto problem = problemWith(description); !problem.empty())
        return fail(std::move(problem));

    dbus::Error error;
    DBusConnection* bus = connectSessionBus(&error.error);
    if (bus == nullptr)
        return fail("No session bus: " + error.text());
    // Starts at 0 and so is not readable until stop() writes to it. EFD_CLOEXEC keeps programs
    // started by the host from inheriting it.
    const int stopFd = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd < 0)
    {
        // Saved first, because closing the connection may overwrite errno.
        const int lastError = errno;
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
        return fail("No event descriptor: " + std::generic_category().message(lastError));
    }
    // From here the Service owns the connection and the descriptor, so the failure below only has
    // to let it go, unlike the one above.
    auto service =
        std::make_unique<Service>(bus, stopFd, std::move(description), std::move(callbacks));
    if (auto problem = service->publish(); !problem.empty())
        return fail(std::move(problem));
    return std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(std::move(service)));
}

// Starts the loop only after publish() has succeeded, so the two do not use the Service at the
// same time. The new thread reads service at once, so that member must be initialised before loop.
StatusNotifierItem::StatusNotifierItem(std::unique_ptr<Service> published)
    : service(std::move(published)), loop([this] { service->run(); })
{
}

// The join must finish before service is destroyed, since run() uses it to the end. It also waits
// for a callback in progress, so the item must not be destroyed from one of its own callbacks: the
// loop thread would be waiting for itself.
StatusNotifierItem::~StatusNotifierItem()
{
    service->stop();
    loop.join();
}

const std::string& StatusNotifierItem::busName() const
{
    return service->uniqueName;
}
} // namespace vadezi::platform
