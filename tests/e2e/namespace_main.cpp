// The end-to-end tests' entry: each test process runs itself again inside private user and
// network namespaces (unshare -Urn), so every test has its own loopback with port 69 free,
// tests run in parallel, and the same tests pass as root and as a normal user.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* namespaceMark = "SORVEL_TEST_IN_NAMESPACE";

bool onlyListing(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) {
            return true;
        }
    }
    return false;
}

int runAgainInNamespaces(int argc, char** argv) {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length < 0) {
        std::perror("readlink /proc/self/exe");
        return 1;
    }
    self[length] = '\0';
    setenv(namespaceMark, "1", 1);
    std::vector<char*> command{const_cast<char*>("unshare"), const_cast<char*>("-Urn"),
                               const_cast<char*>("--"), self};
    command.insert(command.end(), argv + 1, argv + argc);
    command.push_back(nullptr);
    execvp(command[0], command.data());
    std::perror("exec unshare");
    return 1;
}

bool bringLoopbackUp() {
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    const bool up = sock >= 0 && ioctl(sock, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ioctl(sock, SIOCSIFFLAGS, &request) == 0);
    if (sock >= 0) {
        close(sock);
    }
    return up;
}

} // namespace

int main(int argc, char** argv) {
    if (!onlyListing(argc, argv)) {
        if (std::getenv(namespaceMark) == nullptr) {
            return runAgainInNamespaces(argc, argv);
        }
        if (!bringLoopbackUp()) {
            std::perror("cannot bring the namespace's loopback up");
            return 1;
        }
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
