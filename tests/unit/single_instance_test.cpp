#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/single_instance.h"

namespace {

// In the shared temporary folder another user can make the lock file first
// and hold it: that must not keep this user's program from running.
TEST(SingleInstance, ALockFileOfAnotherUserDoesNotDecide) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
    const auto folder = std::filesystem::temp_directory_path() / ("sealdesk-lock-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string runtime = saved_runtime ? saved_runtime : "";
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", folder.c_str(), 1);

    const std::string path = sealdesk::platform::single_instance_lock_path();
    const int planted = open(path.c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(planted, 0);
    ASSERT_EQ(fchown(planted, 65534, 65534), 0);
    ASSERT_EQ(flock(planted, LOCK_EX | LOCK_NB), 0);

    EXPECT_TRUE(sealdesk::platform::claim_single_instance());

    close(planted);
    std::filesystem::remove_all(folder);
    unsetenv("TMPDIR");
    if (saved_runtime) setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

// A second start asks the running instance to show itself over the socket
// beside the lock, but never a socket that another user put there.
TEST(SingleInstance, ASecondStartAsksOnlyThisUsersInstance) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another user";
    const auto folder = std::filesystem::temp_directory_path() / ("sealdesk-sock-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    EXPECT_FALSE(sealdesk::platform::ask_running_instance_to_show());  // nobody listens

    const std::string path = sealdesk::platform::single_instance_socket_path();
    EXPECT_EQ(path, folder.string() + "/EA1D558F-39F9-4A52-BD6F-ED37FF8DE17F.sock");
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);

    struct Case {
        uid_t owner;
        bool asked;
    };
    for (const Case& c : {Case{65534, false}, Case{0, true}}) {
        ASSERT_EQ(chown(path.c_str(), c.owner, c.owner), 0);
        EXPECT_EQ(sealdesk::platform::ask_running_instance_to_show(), c.asked) << c.owner;
        if (!c.asked) continue;
        const int client = accept(listener, nullptr, nullptr);
        ASSERT_GE(client, 0);
        char line[16] = {};
        EXPECT_EQ(recv(client, line, sizeof line - 1, MSG_WAITALL), 5);
        EXPECT_STREQ(line, "show\n");
        close(client);
    }
    close(listener);
    std::filesystem::remove_all(folder);
}

}  // namespace
