/*
 * Drives the host runtime through its JSON control messages and checks replies, errors, worker
 * limits and plugin lookup, without real worker processes. A rig supplies the runtime's
 * environment as callbacks that record each call and return a result the test chooses. A request
 * goes into the runtime on the test's own thread, and work meant for the message thread is queued
 * and then drained. Failures come back in two ways that the tests keep apart: as an exception
 * thrown from the handler, or as an error reply recorded by the connection's sender.
 */
#include "host/HostRuntime.h"

#include "../discovery/StoredPluginLists.h"
#include "base/Settings.h"
#include "host/WorkerSuperprocess.h"

#include <gtest/gtest.h>

#include <optional>

namespace vadezi
{
namespace
{
// A connection's sender that keeps what it is given.
struct RecordingSender final : SafeWebsocketDeferredSend
{
    struct Part final : impl
    {
        void send(std::string_view message, Opcode) override { sent.emplace_back(message); }
        std::vector<std::string> sent;
    };

    std::shared_ptr<impl> getImpl() override { return part; }
    // Shared with whoever calls getImpl, so the recorded messages stay readable through the
    // sender.
    std::shared_ptr<Part> part = std::make_shared<Part>();
};

// The runtime with its message thread, settings file and worker launches played by the test.
struct RuntimeRig
{
    explicit RuntimeRig(const juce::XmlElement* pluginLists = nullptr)
    {
        // Must happen before loadSettings below, which is the step that has the runtime take in
        // what is stored. Without lists the key stays unset.
        if (pluginLists != nullptr)
            settings.setValue(settings::pluginListsKey, pluginLists);
        HostRuntime::Environment environment;
        // Nothing runs here; the call waits until runQueued, so a test decides when the message
        // thread gets its turn.
        environment.callOnMessageThread = [this](UniqueFunction call) {
            queued.push_back(std::move(call));
        };
        environment.settings = [this]() -> juce::PropertiesFile& { return settings; };
        // Records the worker even when the launch is about to fail, so a test can tell a failed
        // launch from a request refused before any launch.
        environment.spawnWorker = [this](WorkerSuperprocess& worker) {
            launched.push_back(&worker);
            return launchSucceeds;
        };
        // Keeps the startup data whatever the result, so its presence means that the launch got
        // this far, not that it succeeded.
        environment.sendWorkerStartup = [this](WorkerSuperprocess&,
                                               const channel::WorkerStartup& startup) {
            launches.push_back(startup);
            return startupSucceeds;
        };
        // The waiting part of each launch runs at once, on the control server's thread.
        environment.runLaunch = [](UniqueFunction launch) { launch(); };
        environment.askTrust = [](std::function<void(int)>) { return false; };
        runtime = std::make_unique<HostRuntime>(std::move(environment), Bytes(32, 7));
        runtime->loadSettings();
        connection.sender = std::make_unique<RecordingSender>();
    }

    ~RuntimeRig() { settingsFile.deleteFile(); }

    // Handles one request; the error text when it throws.
    std::optional<std::string> request(std::string_view text)
    {
        try
        {
            // A throw here skips the draining below, so calls queued before it stay for the next
            // runQueued.
            runtime->handleControlMessage(text, connection);
            runQueued();
            return std::nullopt;
        }
        catch (const std::exception& error)
        {
            return error.what();
        }
    }

    // Runs what the runtime queued for the message thread.
    void runQueued()
    {
        while (!queued.empty())
        {
            // Taken out of the vector before it runs, as a call may queue another one and so move
            // the vector's elements. The loop also picks up such late additions.
            auto call = std::move(queued.front());
            queued.erase(queued.begin());
            call();
        }
    }

    std::vector<std::string>& replies()
    {
        // The cast holds because the rig's constructor installs a RecordingSender. The reference
        // is to the live list, which grows with later requests.
        return static_cast<RecordingSender&>(*connection.sender).part->sent;
    }

    juce::File settingsFile = juce::File::createTempFile(".settings");
    juce::PropertiesFile settings{settingsFile, settings::fileOptions()};
    std::vector<UniqueFunction> queued;
    std::vector<channel::WorkerStartup> launches;
    // Not owned. A pointer is good only while the runtime still holds that worker.
    std::vector<WorkerSuperprocess*> launched;
    // Read at each launch, not when the rig is built, so a test can change it between two
    // requests.
    bool launchSucceeds = true;
    bool startupSucceeds = true;
    ConnectionUserData connection;
    // Declared last so that it is destroyed first, while the settings, the queue and the records
    // that its callbacks use still exist.
    std::unique_ptr<HostRuntime> runtime;
};

TEST(HostRuntime, AnswersHostRequestsAndRefusesWorkerOnes)
{
    struct Case
    {
        const char* request;
        // The text of the exception, as opposed to an error sent as a reply. Worker operations
        // sent to the host get a reply, while malformed messages throw.
        std::optional<std::string> error;
        std::vector<std::string> replies;
    };
    const std::string unable = ": Unable to convert into the provided type";
    const Case cases[] = {
        {R"({"op":"instantiatePlugin","pluginIdentifier":"x"})",
         {},
         {R"({"error":"Operation must be handled by a worker"})"}},
        {R"({"op":"saveState"})", {}, {R"({"error":"Operation must be handled by a worker"})"}},
        {R"({"op":"setAlwaysOnTop","alwaysOnTop":true})", {}, {}},
        {R"({"op":"setAlwaysOnTop"})", "Not a AlwaysOnTopMessage" + unable, {}},
        {R"({"op":"listPlugin"})", "Not a ClientOp" + unable, {}},
        {R"({"op":"resolvePlugin","identifier":"a"})",
         "Not a ClientResolvePluginMessage" + unable,
         {}},
    };
    for (const auto& c : cases)
    {
        // A new rig for each case, so that replies of earlier cases do not add up.
        RuntimeRig rig;
        const auto error = rig.request(c.request);
        EXPECT_EQ(error, c.error) << c.request;
        EXPECT_EQ(rig.replies(), c.replies) << c.request;
    }

    RuntimeRig rig;
    const auto error = rig.request(R"({"op":)");
    ASSERT_TRUE(error.has_value());
    // The text has six characters, so the parser runs out of input at column 7. Only the end is
    // compared, which leaves the parser's own wording free.
    EXPECT_TRUE(error->ends_with(" at line 1 and column 7")) << *error;
}

TEST(HostRuntime, StartsAWorkerWithItsArgumentsAndAFreshTokenButRepliesOnlyOnceItReports)
{
    RuntimeRig rig;
    // The buffer size is sent as a string here and as a number in the next request; both must
    // arrive as integers.
    EXPECT_EQ(rig.request(R"({"op":"startWorker","bufferSize":"128","sampleRate":48000,)"
                          R"("architecture":"native"})"),
              std::nullopt);
    EXPECT_EQ(rig.request(R"({"op":"startWorker","bufferSize":256,"sampleRate":44100,)"
                          R"("architecture":"native"})"),
              std::nullopt);
    ASSERT_EQ(rig.launches.size(), 2u);
    EXPECT_EQ(rig.launches[0].bufferSize, 128);
    EXPECT_EQ(rig.launches[0].sampleRate, 48000);
    EXPECT_EQ(rig.launches[1].bufferSize, 256);
    EXPECT_EQ(rig.launches[0].architecture, "native");
    EXPECT_EQ(rig.launches[0].bearerToken.size(), 64u);
    // A token shared by two workers would let one stand in for the other, so equal tokens fail the
    // test.
    EXPECT_NE(rig.launches[0].bearerToken, rig.launches[1].bearerToken);
    EXPECT_EQ(rig.runtime->getNumWorkers(), 2u);
    // Taking the startup data is not enough for a reply, and no worker in this test ever reports.
    EXPECT_TRUE(rig.replies().empty());
}

// The arguments are pasted in as raw JSON, so a string must bring its own quotes. That lets a case
// pass a wrong type, such as 7 for the architecture.
std::string startWorker(const char* bufferSize, const char* sampleRate, const char* architecture)
{
    return std::string(R"({"op":"startWorker","bufferSize":)") + bufferSize + R"(,"sampleRate":)" +
           sampleRate + R"(,"architecture":)" + architecture + "}";
}

TEST(HostRuntime, StartWorkerErrorsLeaveNoWorkerBehind)
{
    struct Case
    {
        std::string request;
        std::string error;
        bool launchSucceeds = true;
    };
    const std::string unable = ": Unable to convert into the provided type";
    // Both ranges are tried one step outside each end: 0 and 4097, 7999 and 384001. The
    // architecture holding an escaped line break shows that the whole text must equal "native",
    // not just its beginning.
    const Case cases[] = {
        {R"({"op":"startWorker","sampleRate":48000,"architecture":"native"})",
         "Not a ClientStartWorkerMessage" + unable},
        {startWorker("128.5", "48000", R"("native")"), "Not an integer"},
        {startWorker("128", "48000", "7"), "Not a string"},
        {startWorker("-1", "48000", R"("native")"), "bufferSize must be between 1 and 4096"},
        {startWorker("0", "48000", R"("native")"), "bufferSize must be between 1 and 4096"},
        {startWorker("4097", "48000", R"("native")"), "bufferSize must be between 1 and 4096"},
        {startWorker("128", "7999", R"("native")"), "sampleRate must be between 8000 and 384000"},
        {startWorker("128", "384001", R"("native")"), "sampleRate must be between 8000 and 384000"},
        {startWorker("128", "-48000", R"("native")"), "sampleRate must be between 8000 and 384000"},
        {startWorker("128", "48000", R"("arm64")"),
         "Workers can only be started for the native architecture"},
        {startWorker("128", "48000", R"("native\nlistening on 9002")"),
         "Workers can only be started for the native architecture"},
        {startWorker("128", "48000", R"("native")"), "Failed to start worker", false},
    };
    for (const auto& c : cases)
    {
        RuntimeRig rig;
        rig.launchSucceeds = c.launchSucceeds;
        EXPECT_EQ(rig.request(c.request), c.error) << c.request;
        // A refused request must never reach the launcher, hence 0. The case with a failing
        // launcher gets there once and fails afterwards, hence 1.
        EXPECT_EQ(rig.launched.size(), c.launchSucceeds ? 0u : 1u) << c.request;
        EXPECT_TRUE(rig.launches.empty()) << c.request;
        EXPECT_EQ(rig.runtime->getNumWorkers(), 0u) << c.request;
        EXPECT_TRUE(rig.replies().empty()) << c.request;
    }

    // The limits hold at their edges: 4096 samples and 8000 or 384000 Hz start a worker.
    RuntimeRig rig;
    EXPECT_EQ(rig.request(startWorker("4096", "8000", R"("native")")), std::nullopt);
    EXPECT_EQ(rig.request(startWorker("1", "384000", R"("native")")), std::nullopt);
    EXPECT_EQ(rig.runtime->getNumWorkers(), 2u);
}

// The limits as the README promises them, so that a changed constant shows here.
constexpr int workersPerConnection = 128;
// Twice the limit of one connection, so two full connections fill the host.
constexpr int workersInAll = 256;

TEST(HostRuntime, AWorkerThatNeverTakesItsStartupIsDroppedWithoutAReplyOrACount)
{
    RuntimeRig rig;
    rig.startupSucceeds = false;
    const auto request = startWorker("128", "48000", R"("native")");
    // One request more than a connection may have workers. If dropped workers still counted, the
    // last one would be refused with "Too many workers".
    for (int i = 0; i < workersPerConnection + 1; ++i)
        ASSERT_EQ(rig.request(request), std::nullopt);
    EXPECT_EQ(rig.runtime->getNumWorkers(), 0u);
    EXPECT_TRUE(rig.replies().empty());

    // The same connection can start a worker again, so the failures left nothing behind that
    // blocks it.
    rig.startupSucceeds = true;
    EXPECT_EQ(rig.request(request), std::nullopt);
    EXPECT_EQ(rig.runtime->getNumWorkers(), 1u);
}

TEST(HostRuntime, RefusesWorkersBeyondTheConnectionsLimitUntilOneEnds)
{
    RuntimeRig rig;
    const auto request = startWorker("128", "48000", R"("native")");
    for (int i = 0; i < workersPerConnection; ++i)
        ASSERT_EQ(rig.request(request), std::nullopt);
    EXPECT_EQ(rig.request(request), "Too many workers");
    EXPECT_EQ(rig.runtime->getNumWorkers(), std::size_t(workersPerConnection));

    // Another connection may still start workers, up to the host's own limit.
    ConnectionUserData other;
    other.sender = std::make_unique<RecordingSender>();
    // Adds 256 - 128 = 128 workers. The runtime is called directly because the rig's request()
    // always uses the rig's own connection.
    for (int i = workersPerConnection; i < workersInAll; ++i)
        rig.runtime->handleControlMessage(request, other);
    EXPECT_THROW(rig.runtime->handleControlMessage(request, other), std::runtime_error);
    rig.runQueued();
    EXPECT_EQ(rig.runtime->getNumWorkers(), std::size_t(workersInAll));

    // A worker whose process has gone no longer counts against either limit.
    static_cast<ChildProcessCoordinator*>(rig.launched.front())->handleConnectionLost();
    // Runs whatever the lost connection queued, so that the worker is gone before the limits are
    // tried again.
    rig.runQueued();
    EXPECT_EQ(rig.request(request), std::nullopt);
    // One lost worker frees exactly one place: the request above takes it, and this one finds 128
    // workers again.
    EXPECT_EQ(rig.request(request), "Too many workers");
}

TEST(HostRuntime, ResolvesStoredPluginsByIdentifierThenNameWithNativeFirst)
{
    struct Case
    {
        const char* identifier;
        const char* name;
        std::string reply;
    };
    // An identifier match in any list beats a name match: "/p/Arm.vst3" with the name "Named"
    // gives the arm64 plugin although the native list has that name. The name helps only when no
    // identifier fits, as with "/p/named.vst3". Both comparisons heed case, so "/p/BOTH.vst3" with
    // "both" finds nothing.
    const Case cases[] = {
        {"/p/Both.vst3", "",
         R"({"found":true,"identifier":"/p/Both.vst3","architecture":"native"})"},
        {"/p/Arm.vst3", "", R"({"found":true,"identifier":"/p/Arm.vst3","architecture":"arm64"})"},
        {"/p/Arm.vst3", "Named",
         R"({"found":true,"identifier":"/p/Arm.vst3","architecture":"arm64"})"},
        {"/p/named.vst3", "Named",
         R"({"found":true,"identifier":"/p/Named.vst3","architecture":"native"})"},
        {"/p/BOTH.vst3", "both", R"({"error":"Plugin could not be resolved"})"},
    };
    // The arm64 list comes first here, yet "/p/Both.vst3", present in both, must resolve to
    // native; the stored order does not decide.
    const auto lists = storedLists(
        {{"arm64",
          {plugin("/p/Both.vst3", "Both", "Maker"), plugin("/p/Arm.vst3", "Arm", "Maker")}},
         {"native",
          {plugin("/p/Both.vst3", "Both", "Maker"), plugin("/p/Named.vst3", "Named", "Maker")}}});
    for (const auto& c : cases)
    {
        RuntimeRig rig(lists.get());
        // The parts are joined without escaping, so identifiers and names in the cases must not
        // contain quotes or backslashes.
        const auto request = juce::String(R"({"op":"resolvePlugin","identifier":")") +
                             c.identifier + R"(","name":")" + c.name +
                             R"(","manufacturer":"Maker"})";
        const auto error = rig.request(request.toStdString());
        // Puts a thrown error into the shape of an error reply, so one expected string covers both
        // outcomes. If there is neither, the empty text fails the comparison.
        const auto reply = error.has_value()
                               ? R"({"error":")" + *error + R"("})"
                               : (rig.replies().empty() ? std::string() : rig.replies().front());
        EXPECT_EQ(reply, c.reply) << c.identifier << " " << c.name;
    }
}
} // namespace
} // namespace vadezi
