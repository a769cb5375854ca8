#include "app/Updater.h"
#include "app/Appcast.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace vadezi
{
namespace
{
using testing::HasSubstr;

TEST(AppcastDownloadTest, OnlyHttpsIsFetched)
{
    // Refused before any connection: port 9 would refuse it in other words.
    for (const char* url : {"http://127.0.0.1:9/appcast.xml", "file:///etc/hostname",
                            "ftp://127.0.0.1:9/appcast.xml"})
    {
        appcast::FeedDownload download;
        const auto result = download.run(url, {});
        EXPECT_FALSE(result.cancelled);
        EXPECT_THAT(result.error, HasSubstr("not supported or disabled")) << url;
        EXPECT_EQ(result.body, "") << url;
    }
}

// A server that takes connections (the kernel does, into the backlog) and never says a word,
// so that a check waits in the TLS handshake.
struct SilentServer
{
    SilentServer()
    {
        acceptor.open(boost::asio::ip::tcp::v4());
        acceptor.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
        acceptor.listen();
    }

    std::string url() const
    {
        return "https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) +
               "/appcast.xml";
    }

    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor acceptor{context};
};

TEST(UpdaterTest, CleanupEndsAWaitingCheckAtOnce)
{
    SilentServer server;
    Updater updater;
    updater.setAppcastUrl(server.url());
    updater.checkUpdateWithUi();
    // Long enough for the check to connect and wait for the server's handshake.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const auto began = std::chrono::steady_clock::now();
    updater.cleanup();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, std::chrono::milliseconds(300));

    // A new check may start after a cleanup, and the destructor ends it the same way.
    updater.checkUpdateWithUi();
}
} // namespace
} // namespace vadezi
