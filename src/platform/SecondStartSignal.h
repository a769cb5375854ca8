#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vadezi::platform
{
// How a second start of the program reaches the one that runs: the running one listens on a
// Unix socket next to its single-instance lock, and takes a connection only from a process of
// its own user (the socket is the user's alone, and the peer's credentials are checked too).
// Each such connection is one request to show itself.
class SecondStartSignal final
{
public:
    // Listens at `path`, replacing whatever socket a process that ended left there: only the
    // holder of the lock may call this. Null when the socket cannot be made (a folder that
    // cannot be opened or written); then `whyNot` says why. `onSignal` runs on
    // a thread of the listener's own.
    static std::unique_ptr<SecondStartSignal>
    listen(const std::string& path, std::function<void()> onSignal, std::string* whyNot = nullptr);
    // Asks whoever listens at `path` to show itself; false when nobody took the request.
    static bool send(const std::string& path);

    ~SecondStartSignal();
    SecondStartSignal(const SecondStartSignal&) = delete;
    SecondStartSignal& operator=(const SecondStartSignal&) = delete;

private:
    SecondStartSignal(int listening, int stop, std::string path, std::function<void()> onSignal);
    void run();

    int listening;
    int stop;
    std::string path;
    std::function<void()> onSignal;
    std::thread thread;
};
} // namespace vadezi::platform
