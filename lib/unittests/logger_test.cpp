// The syslog wrapper, observed on a private /dev/log.
#include "vyrbase.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Each test binds its own datagram socket at /dev/log before logger_init runs, so whatever the
// logger sends arrives here. The 200 ms receive timeout lets next() return an empty string instead
// of blocking when nothing is sent.
class Logger : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A socket file left behind by an earlier run would make bind fail, so it is removed
        // first.
        unlink("/dev/log");
        socket_ = socket(AF_UNIX, SOCK_DGRAM, 0);
        ASSERT_GE(socket_, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "/dev/log");
        ASSERT_EQ(bind(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        timeval timeout = {0, 200000};
        setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        logger_init("loggertest");
    }
    void TearDown() override
    {
        // The logger is closed before its receiving socket and the socket file are removed.
        logger_close();
        close(socket_);
        unlink("/dev/log");
    }
    // The next datagram, or "" when none arrives.
    std::string next()
    {
        char datagram[2048] = {};
        ssize_t size = recv(socket_, datagram, sizeof datagram - 1, 0);
        return size > 0 ? std::string(datagram, static_cast<size_t>(size)) : "";
    }
    // The message text after "ident[pid]: ".
    static std::string text(const std::string &datagram)
    {
        size_t colon = datagram.find("]: ");
        return colon == std::string::npos ? "" : datagram.substr(colon + 3);
    }

    int socket_ = -1;
};

TEST_F(Logger, SendsUnderItsIdentityFacilityAndPid)
{
    logger_print(LOG_WARNING, "hello");
    std::string datagram = next();
    // The datagram must begin with the priority facility|level, for example LOG_DAEMON (24) |
    // LOG_WARNING (4) gives "<28>".
    EXPECT_EQ(datagram.rfind("<" + std::to_string(LOG_DAEMON | LOG_WARNING) + ">", 0), 0u)
        << datagram;
    EXPECT_NE(datagram.find("loggertest[" + std::to_string(getpid()) + "]: hello"),
              std::string::npos)
        << datagram;
}

TEST_F(Logger, TextIsNeverAFormat)
{
    // Percent sequences, %n included, come back literally, so logger_print never treats its text
    // as a format.
    logger_print(LOG_INFO, "100%s %n%d");
    EXPECT_EQ(text(next()), "100%s %n%d");
    logger_printf(LOG_INFO, "%s", "50%d");
    EXPECT_EQ(text(next()), "50%d");
}

TEST_F(Logger, EmptyTextsSendNothing)
{
    logger_print(LOG_INFO, "");
    logger_print(LOG_INFO, nullptr);
    const char *noFormat = "";
    logger_printf(LOG_INFO, noFormat);
    logger_printf(LOG_INFO, nullptr);
    // A single empty read covers all four calls above: none of them sent anything within the
    // timeout.
    EXPECT_EQ(next(), "");
}

TEST_F(Logger, FormattedMessagesAreCutTo255)
{
    // A 300-character expansion reaches the socket as only its first 255 characters.
    logger_printf(LOG_DEBUG, "%s", std::string(300, 'z').c_str());
    EXPECT_EQ(text(next()), std::string(255, 'z'));
    // Unlike an empty text or an empty format, a format whose expansion is empty still sends a
    // message.
    logger_printf(LOG_DEBUG, "%s", "");
    std::string empty = next();
    EXPECT_NE(empty, "") << "an empty expansion is still sent";
    EXPECT_EQ(text(empty), "");
}

}  // namespace
