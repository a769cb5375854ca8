/*
 * Runs a StatusNotifierItem against a private dbus-daemon, with the test itself playing the panel.
 * Watcher owns the well-known watcher name and notes registrations, its base Client makes the
 * calls a panel would make, and Reports gathers the item's callbacks under a mutex. A Client's
 * handlers run only while the test thread is in serveUntil, so a registration is noted only then.
 * The later tests give start a bad description or no bus and expect null with a reason.
 */
#include "platform/StatusNotifierItem.h"

#include "../ScratchFolder.h"

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

// posix_spawnp takes the environment as an argument; this hands the test's own to the daemon.
extern char** environ;

namespace vadezi::platform
{
namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// Bounds each wait on another thread or process. Waits end as soon as their condition holds, so
// the length costs time only when something fails.
constexpr auto patience = 5s;
constexpr int callTimeoutMs = 5000;
constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";

struct MessageDeleter
{
    // libdbus hands new messages and answers over with a reference that the caller must give back.
    // unique_ptr does not call this for null, so a call without an answer needs no special case.
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageDeleter>;

// A session bus of the test's own, ended with the object.
class PrivateBus
{
public:
    PrivateBus()
    {
        int output[2];
        // On failure address stays empty, which the test asserts on before it connects anyone.
        if (::pipe2(output, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicate on stdout does not inherit close-on-exec, so the daemon keeps it while
        // both original pipe ends close at exec.
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        // Its complaints (it may not raise its descriptor limit, say) are not the test's.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // With --nofork the daemon stays in the spawned process, so pid is the process the
        // destructor has to end. --print-address without a descriptor writes to stdout, here the
        // pipe.
        const char* arguments[] = {"dbus-daemon", "--session",       "--nofork",
                                   "--nopidfile", "--print-address", nullptr};
        if (::posix_spawnp(&pid, "dbus-daemon", &actions, nullptr,
                           const_cast<char* const*>(arguments), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
        // Now that the parent's write end is closed, a daemon that dies early gives end of file in
        // the loop below, which ends it before the deadline.
        reader = output[0];
        // The daemon prints its address once it listens.
        std::string printed;
        const auto deadline = Clock::now() + patience;
        // The address may come in several pieces, so reading goes on to the first newline. A
        // failed spawn leaves pid at -1 and skips the loop.
        while (pid > 0 && printed.find('\n') == std::string::npos && Clock::now() < deadline)
        {
            pollfd readable{reader, POLLIN, 0};
            // Short polls let the deadline be looked at again while the daemon prints nothing.
            if (::poll(&readable, 1, 100) <= 0)
                continue;
            char chunk[256];
            const auto got = ::read(reader, chunk, sizeof chunk);
            if (got <= 0)
                break;
            printed.append(chunk, std::size_t(got));
        }
        // Without a newline the text could be half an address, so address then stays empty.
        if (const auto end = printed.find('\n'); end != std::string::npos)
            address = printed.substr(0, end);
    }
    ~PrivateBus()
    {
        // A pid of -1 would make kill signal every process the user may signal, so a daemon that
        // never started must be skipped. waitpid reaps the child, which would otherwise stay a
        // zombie.
        if (pid > 0)
        {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (reader >= 0)
            ::close(reader);
    }
    // The object owns a process and a descriptor; a copy would end and close them twice.
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    std::string address;

private:
    pid_t pid = -1;
    int reader = -1;
};

// A client of the bus, served on the test's thread while it waits.
class Client
{
public:
    explicit Client(const std::string& address)
    {
        DBusError error;
        dbus_error_init(&error);
        // A private connection belongs to this object alone, so closing it cannot cut off another
        // user of libdbus in the process. libdbus requires that close before the last reference
        // goes.
        bus = dbus_connection_open_private(address.c_str(), &error);
        // Registering gives the connection its unique name, without which the bus passes on no
        // other messages. If either step fails, bus stays null.
        if (bus != nullptr && !dbus_bus_register(bus, &error))
        {
            dbus_connection_close(bus);
            dbus_connection_unref(bus);
            bus = nullptr;
        }
        dbus_error_free(&error);
    }
    // Closing the connection makes the bus release the names it owned, which is how resetting a
    // Watcher looks like a panel going away.
    virtual ~Client()
    {
        if (bus == nullptr)
            return;
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Calls a method and waits for its answer; the answer, or nothing after an error.
    template<class Fill>
    Message call(const std::string& destination, const char* path, const char* interface,
                 const char* method, const Fill& fill) const
    {
        Message request(dbus_message_new_method_call(destination.c_str(), path, interface, method));
        DBusMessageIter arguments;
        dbus_message_iter_init_append(request.get(), &arguments);
        // The arguments must be appended in the order of the method's signature.
        fill(&arguments);
        DBusError error;
        dbus_error_init(&error);
        // This blocks without dispatching other incoming messages; they stay queued until
        // serveUntil runs.
        Message answer(
            dbus_connection_send_with_reply_and_block(bus, request.get(), callTimeoutMs, &error));
        // The text belongs to the error, so it has to be used before dbus_error_free.
        EXPECT_FALSE(dbus_error_is_set(&error)) << method << ": " << error.message;
        dbus_error_free(&error);
        return answer;
    }

    bool hasOwner(const std::string& name) const
    {
        // Asks the bus in a round trip of its own, so no serving is needed; an error counts as no
        // owner.
        return dbus_bus_name_has_owner(bus, name.c_str(), nullptr) != FALSE;
    }

    // Serves the connection until the condition holds, for at most a few seconds.
    template<class Condition>
    bool serveUntil(const Condition& condition)
    {
        const auto deadline = Clock::now() + patience;
        // Each round waits at most 20 ms and runs handlers on this thread, so a condition can read
        // what Watcher::handle wrote without a lock.
        while (!condition() && Clock::now() < deadline)
            dbus_connection_read_write_dispatch(bus, 20);
        // Asked once more, so that a condition met in the last round before the deadline still
        // counts.
        return condition();
    }

    DBusConnection* bus = nullptr;
};

// Plays a panel's watcher: owns its name and notes the bus name of every item that registers,
// resolved as the common watchers do (an object path stands for the sender's name).
class Watcher final : public Client
{
public:
    explicit Watcher(const std::string& address) : Client(address)
    {
        static const DBusObjectPathVTable table{nullptr, &Watcher::handle, nullptr,
                                                nullptr, nullptr,          nullptr};
        // The path is registered before the name is requested, so whoever sees the name appear
        // finds a handler behind it. The last argument comes back to handle as self.
        if (bus == nullptr ||
            !dbus_connection_register_object_path(bus, "/StatusNotifierWatcher", &table, this))
            return;
        // Without queueing, a name that is already taken fails at once, so owner stays false
        // instead of changing later.
        owner = dbus_bus_request_name(bus, watcherName, DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr) ==
                DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
    }

    bool owner = false;
    std::vector<std::string> registered;

private:
    static DBusHandlerResult handle(DBusConnection* connection, DBusMessage* message, void* self)
    {
        const char* service = nullptr;
        // The second call also fails when the arguments are not a single string. libdbus answers a
        // method call that no handler took with an error.
        if (!dbus_message_is_method_call(message, watcherName, "RegisterStatusNotifierItem") ||
            !dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &service, DBUS_TYPE_INVALID))
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        // Both texts belong to the message; the vector keeps copies that outlive it.
        static_cast<Watcher*>(self)->registered.emplace_back(
            service[0] == '/' ? dbus_message_get_sender(message) : service);
        if (!dbus_message_get_no_reply(message))
        {
            Message answer(dbus_message_new_method_return(message));
            // The connection takes its own reference for sending, so answer may drop its one at
            // the end of the block.
            dbus_connection_send(connection, answer.get(), nullptr);
        }
        return DBUS_HANDLER_RESULT_HANDLED;
    }
};

// What the item's callbacks said, from the item's thread.
struct Reports
{
    // Guards the three vectors, which the item's thread writes while the test's thread reads them.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> menuItems;
    std::vector<std::pair<int, int>> activations;
    std::vector<bool> watcherStates;

    template<class Condition>
    bool waitUntil(const Condition& condition)
    {
        // The condition runs with the lock held, so it must not take the lock itself. It is tested
        // before the first wait, so a report that came earlier is not missed.
        std::unique_lock<std::mutex> held(lock);
        return changed.wait_for(held, patience, condition);
    }

    template<class Change>
    void note(const Change& change)
    {
        {
            // The change is made under the lock, but waiters are notified after its release, so
            // that a woken thread need not wait for it again.
            const std::lock_guard<std::mutex> held(lock);
            change();
        }
        changed.notify_all();
    }

    // The callbacks point to this object, so it must outlive the item. The test declares its
    // Reports before the item, which is therefore destroyed first.
    StatusNotifierItem::Callbacks callbacks()
    {
        return {
            [this](int id) { note([&] { menuItems.push_back(id); }); },
            [this](int x, int y) { note([&] { activations.emplace_back(x, y); }); },
            [this](bool present) { note([&] { watcherStates.push_back(present); }); },
        };
    }
};

// An icon whose first pixel tells its size apart.
StatusNotifierItem::Icon icon(int size)
{
    // Four bytes per pixel: size 16 gives 16 * 16 * 4 = 1024 bytes.
    StatusNotifierItem::Icon made{size, size, std::vector<std::uint8_t>(size * size * 4, 0x80)};
    made.argbNetworkOrder[0] = 0xff;
    made.argbNetworkOrder[1] = 0x10;
    made.argbNetworkOrder[2] = 0x20;
    made.argbNetworkOrder[3] = std::uint8_t(size);
    // In hex, size 16 reads as 10 and size 22 as 16, the last byte of each pixel in the expected
    // IconPixmap text.
    return made;
}

StatusNotifierItem::Description description()
{
    // The ids skip 3, so an item that sent positions instead of ids would show 3 for Quit. The
    // underscore in the second label tests its escaping.
    return {"nimbrel-vadezi",
            "Nimbrel Vadezi",
            "",
            {icon(16), icon(22)},
            {{1, "Check for updates..."}, {2, "Clear trust_store"}, {4, "Quit"}}};
}

void appendString(DBusMessageIter* to, const char* text)
{
    // libdbus takes the address of the value, which for a string is the address of the pointer.
    dbus_message_iter_append_basic(to, DBUS_TYPE_STRING, &text);
}

void appendInt(DBusMessageIter* to, dbus_int32_t value)
{
    dbus_message_iter_append_basic(to, DBUS_TYPE_INT32, &value);
}

// A value of a variant as text: strings, paths, booleans, numbers, and pixmap lists as
// "WxH/bytes:first pixel in hex" for each.
std::string textOf(DBusMessageIter* variant)
{
    DBusMessageIter value;
    dbus_message_iter_recurse(variant, &value);
    switch (dbus_message_iter_get_arg_type(&value))
    {
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_OBJECT_PATH:
    {
        // The text belongs to the message; the returned string is a copy.
        const char* text = nullptr;
        dbus_message_iter_get_basic(&value, &text);
        return text;
    }
    case DBUS_TYPE_BOOLEAN:
    {
        // libdbus stores a boolean in 32 bits, so a plain bool would be too small to receive it.
        dbus_bool_t flag = FALSE;
        dbus_message_iter_get_basic(&value, &flag);
        return flag ? "true" : "false";
    }
    case DBUS_TYPE_INT32:
    case DBUS_TYPE_UINT32:
    {
        // Both types are 32 bits wide and share this variable, so a negative INT32 would print
        // wrapped: -1 as 4294967295.
        dbus_uint32_t number = 0;
        dbus_message_iter_get_basic(&value, &number);
        return std::to_string(number);
    }
    case DBUS_TYPE_ARRAY:
    {
        std::string text;
        DBusMessageIter pixmaps;
        dbus_message_iter_recurse(&value, &pixmaps);
        // Each struct is width, height and bytes. An array without structs ends the loop at once
        // and gives an empty text.
        for (; dbus_message_iter_get_arg_type(&pixmaps) == DBUS_TYPE_STRUCT;
             dbus_message_iter_next(&pixmaps))
        {
            DBusMessageIter fields;
            DBusMessageIter bytes;
            dbus_int32_t width = 0;
            dbus_int32_t height = 0;
            const std::uint8_t* data = nullptr;
            int count = 0;
            dbus_message_iter_recurse(&pixmaps, &fields);
            dbus_message_iter_get_basic(&fields, &width);
            dbus_message_iter_next(&fields);
            dbus_message_iter_get_basic(&fields, &height);
            dbus_message_iter_next(&fields);
            dbus_message_iter_recurse(&fields, &bytes);
            // data points into the message, so there is nothing to free; count is in elements,
            // here single bytes.
            dbus_message_iter_get_fixed_array(&bytes, &data, &count);
            // Stays "-" for a pixmap of fewer than four bytes, whose first pixel cannot be read.
            char first[16] = "-";
            if (count >= 4)
                std::snprintf(first, sizeof first, "%02x%02x%02x%02x", data[0], data[1], data[2],
                              data[3]);
            text += (text.empty() ? "" : " ") + std::to_string(width) + "x" +
                    std::to_string(height) + "/" + std::to_string(count) + ":" + first;
        }
        return text;
    }
    default:
        return "?";
    }
}

// An a{sv} as name -> text.
std::map<std::string, std::string> properties(DBusMessageIter* dictionary)
{
    std::map<std::string, std::string> found;
    DBusMessageIter entries;
    dbus_message_iter_recurse(dictionary, &entries);
    for (; dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY;
         dbus_message_iter_next(&entries))
    {
        DBusMessageIter entry;
        const char* name = nullptr;
        dbus_message_iter_recurse(&entries, &entry);
        dbus_message_iter_get_basic(&entry, &name);
        dbus_message_iter_next(&entry);
        // The iterator now stands on the entry's value, a variant as textOf needs it.
        found[name] = textOf(&entry);
    }
    return found;
}

// A GetLayout answer as "id:label" for the root's children, after the root's properties.
std::vector<std::string> layoutOf(DBusMessage* answer)
{
    std::vector<std::string> seen;
    DBusMessageIter arguments;
    DBusMessageIter root;
    DBusMessageIter children;
    // The steps below rely on this signature: a revision number, then the root as id, properties
    // and children. A null or different answer gives an empty list, which fails the caller's
    // comparison.
    if (answer == nullptr || !dbus_message_has_signature(answer, "u(ia{sv}av)") ||
        !dbus_message_iter_init(answer, &arguments))
        return seen;
    // Steps past the revision to the root node; the next step inside it passes the root's id.
    dbus_message_iter_next(&arguments);
    dbus_message_iter_recurse(&arguments, &root);
    dbus_message_iter_next(&root);
    // A property that is not there reads as an empty text.
    seen.push_back("children-display=" + properties(&root)["children-display"]);
    dbus_message_iter_next(&root);
    dbus_message_iter_recurse(&root, &children);
    for (; dbus_message_iter_get_arg_type(&children) == DBUS_TYPE_VARIANT;
         dbus_message_iter_next(&children))
    {
        DBusMessageIter child;
        DBusMessageIter node;
        dbus_int32_t id = 0;
        dbus_message_iter_recurse(&children, &child);
        // A child is a variant around a struct shaped like the root, hence two descents: into the
        // variant, then into the struct.
        dbus_message_iter_recurse(&child, &node);
        dbus_message_iter_get_basic(&node, &id);
        dbus_message_iter_next(&node);
        seen.push_back(std::to_string(id) + ":" + properties(&node)["label"]);
    }
    return seen;
}

TEST(StatusNotifierItem, ServesPanelsAndFollowsTheWatcher)
{
    // Declared first and so destroyed last, after the item and the watcher have left the bus.
    const PrivateBus session;
    ASSERT_FALSE(session.address.empty()) << "dbus-daemon did not start";
    auto watcher = std::make_unique<Watcher>(session.address);
    ASSERT_TRUE(watcher->owner);

    Reports reports;
    std::unique_ptr<StatusNotifierItem> item;
    {
        const ScopedEnvironmentVariable bus("DBUS_SESSION_BUS_ADDRESS", session.address.c_str());
        std::string whyNot;
        item = StatusNotifierItem::start(description(), reports.callbacks(), &whyNot);
        ASSERT_NE(item, nullptr) << whyNot;
    }
    // A copy, since the name is still needed after the item is gone.
    const auto name = item->busName();
    // The item's registration is a call to the watcher, handled only while this serves its
    // connection.
    ASSERT_TRUE(watcher->serveUntil([&] { return !watcher->registered.empty(); }));
    EXPECT_EQ(watcher->registered, std::vector<std::string>{name});
    ASSERT_TRUE(reports.waitUntil([&] { return !reports.watcherStates.empty(); }));

    // What a panel reads, asked of the unique name.
    const auto all = watcher->call(
        name, "/StatusNotifierItem", DBUS_INTERFACE_PROPERTIES, "GetAll",
        [](DBusMessageIter* out) { appendString(out, "org.kde.StatusNotifierItem"); });
    ASSERT_NE(all, nullptr);
    DBusMessageIter arguments;
    ASSERT_TRUE(dbus_message_iter_init(all.get(), &arguments));
    auto itemProperties = properties(&arguments);
    // The second pixmap follows from icon(22): 22 * 22 * 4 = 1936 bytes.
    const std::map<std::string, std::string> expected{
        {"Category", "ApplicationStatus"},
        {"Id", "nimbrel-vadezi"},
        {"Title", "Nimbrel Vadezi"},
        {"Status", "Active"},
        {"IconName", ""},
        {"ItemIsMenu", "true"},
        {"Menu", "/MenuBar"},
        {"IconPixmap", "16x16/1024:ff102010 22x22/1936:ff102016"},
    };
    // Only the listed names are compared, so the item may have further properties.
    for (const auto& [property, value] : expected)
        EXPECT_EQ(itemProperties[property], value) << property;

    const auto layout = watcher->call(
        name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", [](DBusMessageIter* out) {
            // Parent 0 is the root, depth -1 asks for the whole tree, and an empty list of names
            // asks for every property.
            appendInt(out, 0);
            appendInt(out, -1);
            DBusMessageIter names;
            dbus_message_iter_open_container(out, DBUS_TYPE_ARRAY, "s", &names);
            dbus_message_iter_close_container(out, &names);
        });
    // In dbusmenu labels a single underscore marks the access key, so a literal one has to arrive
    // doubled.
    EXPECT_EQ(layoutOf(layout.get()),
              (std::vector<std::string>{"children-display=submenu", "1:Check for updates...",
                                        "2:Clear trust__store", "4:Quit"}));

    // Only a click chooses an item; a click on the icon itself reaches onActivate.
    const auto event = [&](dbus_int32_t id, const char* kind) {
        return watcher->call(
            name, "/MenuBar", "com.canonical.dbusmenu", "Event", [&](DBusMessageIter* out) {
                appendInt(out, id);
                appendString(out, kind);
                DBusMessageIter data;
                // The variant has to be closed before out takes the timestamp that follows it.
                dbus_message_iter_open_container(out, DBUS_TYPE_VARIANT, "i", &data);
                appendInt(&data, 0);
                dbus_message_iter_close_container(out, &data);
                const dbus_uint32_t timestamp = 0;
                dbus_message_iter_append_basic(out, DBUS_TYPE_UINT32, &timestamp);
            });
    };
    EXPECT_NE(event(4, "hovered"), nullptr);
    EXPECT_NE(event(2, "clicked"), nullptr);
    EXPECT_NE(watcher->call(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                            [](DBusMessageIter* out) {
                                appendInt(out, 10);
                                appendInt(out, 20);
                            }),
              nullptr);
    // Activate is sent last, after both events were answered, so the menu reports are compared
    // only once the later activation has arrived.
    ASSERT_TRUE(reports.waitUntil([&] { return !reports.activations.empty(); }));
    {
        const std::lock_guard<std::mutex> held(reports.lock);
        EXPECT_EQ(reports.menuItems, std::vector<int>{2});
        EXPECT_EQ(reports.activations, (std::vector<std::pair<int, int>>{{10, 20}}));
    }

    // The panel restarts: its watcher goes, and a new one gets the item again.
    watcher.reset();
    // The loss must be reported before a new watcher takes the name; the history then has to read
    // true, false, true.
    ASSERT_TRUE(reports.waitUntil([&] { return reports.watcherStates.size() >= 2; }));
    watcher = std::make_unique<Watcher>(session.address);
    ASSERT_TRUE(watcher->owner);
    ASSERT_TRUE(watcher->serveUntil([&] { return !watcher->registered.empty(); }));
    // The new watcher starts with an empty list, so this entry shows that the item registered
    // again under the same name.
    EXPECT_EQ(watcher->registered, std::vector<std::string>{name});
    ASSERT_TRUE(reports.waitUntil([&] { return reports.watcherStates.size() >= 3; }));
    {
        const std::lock_guard<std::mutex> held(reports.lock);
        EXPECT_EQ(reports.watcherStates, (std::vector<bool>{true, false, true}));
    }

    // Ending the item takes its name off the bus, which is how watchers learn it is gone.
    const auto before = Clock::now();
    item.reset();
    // The bound is far below callTimeoutMs, so an ending that waited out such a timeout would
    // fail.
    EXPECT_LT(Clock::now() - before, 500ms);
    const auto deadline = Clock::now() + patience;
    // The bus may need a moment to drop the name, so it is asked repeatedly.
    while (watcher->hasOwner(name) && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(watcher->hasOwner(name));
}

TEST(StatusNotifierItem, StartsOnlyWithABusAndAFaithfulDescription)
{
    struct Case
    {
        const char* what;
        StatusNotifierItem::Description description;
    };
    auto shortIcon = description();
    // One byte fewer than 22 * 22 * 4, so 1935 where width and height call for 1936.
    shortIcon.icons[1].argbNetworkOrder.pop_back();
    auto rootId = description();
    // 0 is the root's own id in the menu protocol, as in the GetLayout call above.
    rootId.menu[0].id = 0;
    auto twice = description();
    // The first and the last entry now share id 1, so a click could not tell which was meant.
    twice.menu[2].id = 1;
    auto notUtf8 = description();
    // The byte 0xff occurs nowhere in UTF-8, and D-Bus strings must be UTF-8.
    notUtf8.menu[1].label = "Clear \xff";
    const Case cases[] = {
        {"an icon short of a byte", shortIcon},   {"a menu id of 0", rootId},
        {"a menu id given twice", twice},         {"a label that is not UTF-8", notUtf8},
        {"no bus at the address", description()},
    };
    // An address where no bus listens: only the last case gets so far.
    const ScopedEnvironmentVariable bus("DBUS_SESSION_BUS_ADDRESS",
                                        "unix:path=/nonexistent/vadezi-test-bus");
    for (const auto& each : cases)
    {
        // Fresh for each case, so a reason left by the case before cannot pass for this one's.
        std::string whyNot;
        EXPECT_EQ(StatusNotifierItem::start(each.description, {}, &whyNot), nullptr) << each.what;
        EXPECT_FALSE(whyNot.empty()) << each.what;
    }
}

// With no bus named and none in the user's runtime folder, libdbus would start one through X11
// (dbus-launch, which the test desktop has), and it would outlive the program with nobody on it.
TEST(StatusNotifierItem, StartsNoBusOfItsOwn)
{
    const ScratchFolder runtime;
    const ScopedEnvironmentVariable bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    const ScopedEnvironmentVariable folder("XDG_RUNTIME_DIR", runtime.path.c_str());
    std::string whyNot;
    EXPECT_EQ(StatusNotifierItem::start(description(), {}, &whyNot), nullptr);
    // The exact text tells this refusal from a failed connection, which would give null as well.
    EXPECT_EQ(whyNot,
              "No session bus: neither DBUS_SESSION_BUS_ADDRESS nor a bus in XDG_RUNTIME_DIR");
}
} // namespace
} // namespace vadezi::platform
