#include "e2e/harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace sorvel::test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait for ever". Part of a millisecond is
// cut off, so 0.9 ms left already counts as time up.
int msLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Follows the shell's convention: exit(3) gives 3, and death by SIGKILL (9) gives 128 + 9 = 137.
int decodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// Polls waitpid until the child ends or the time is up.
int waitChild(pid_t pid, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        // Looks before checking the clock, so even a timeout of 0 collects a child that has
        // already ended. The -1 below stands both for time up and for a failed waitpid.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return decodeStatus(status);
        }
        if (done < 0 || msLeft(deadline) == 0) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Whether the child has ended, without reaping it: its status stays for waitExit.
bool hasEnded(pid_t pid) {
    // Zeroed first: with WNOHANG, waitid also returns 0 when the child still runs, and only
    // si_pid, left at 0, tells the two apart. A failing waitid, as for a child already reaped,
    // counts as ended so that waiting loops stop.
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid == pid;
}

void killAndReap(pid_t pid) {
    kill(pid, SIGKILL);
    waitChild(pid, 10000);
}

// The pointers borrow the strings of args, which must stay alive and unchanged until exec. The
// closing null is how exec finds the end of the list.
std::vector<char*> argvOf(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

// A seccomp filter under which socket(AF_INET6, ...) fails with EAFNOSUPPORT and every other
// call goes through.
void refuseIpv6Sockets() {
    // A jump counts the instructions to skip when the comparison fails. Another call number skips
    // 3 and lands on ALLOW, another address family skips 1 and lands there too, and only a match
    // on both reaches the ERRNO line. Adding or removing a line means recounting these offsets.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // The no-new-privileges flag has to come first, since without it the kernel refuses a filter
    // from an unprivileged process. The filter then stays in force across exec.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::fprintf(stderr, "harness: seccomp: %s\n", std::strerror(errno));
        _exit(127);
    }
}

[[noreturn]] void failInChild(const char* what) {
    std::fprintf(stderr, "harness: %s: %s\n", what, std::strerror(errno));
    // _exit rather than exit: the child is a copy of the test process and must not run its exit
    // handlers or flush its buffered output a second time.
    _exit(127);
}

// Runs after startChild has changed directory, so a relative file name is taken from workDir.
void mountServices(const std::string& file) {
    if (unshare(CLONE_NEWNS) != 0) {
        failInChild("unshare(CLONE_NEWNS)");
    }
    // The new namespace may still share mount events with the old one. Making the whole tree
    // private first keeps the bind mount from showing up in the test's own /etc/services.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(file.c_str(), "/etc/services", nullptr, MS_BIND, nullptr) != 0) {
        failInChild("bind-mount /etc/services");
    }
}

// Where the handed sockets wait while the child closes everything else.
constexpr int handedParking = 1000;

// In the child: the handed sockets out of the way first, then the console to the pipe, then
// the handed sockets on 3 on.
void startChild(int pipeWrite, const std::string& workDir, const ServerOptions* options) {
    const std::vector<int> noSockets;
    const std::vector<int>& handed = options != nullptr ? options->handedSockets : noSockets;
    for (std::size_t i = 0; i < handed.size(); ++i) {
        if (dup2(handed[i], handedParking + static_cast<int>(i)) < 0) {
            failInChild("dup2 of a handed socket");
        }
    }
    dup2(pipeWrite, STDOUT_FILENO);
    dup2(pipeWrite, STDERR_FILENO);
    // Nothing the test process holds leaks into the child: it starts as a user's would.
    close_range(3, handedParking - 1, 0);
    close_range(handedParking + static_cast<unsigned>(handed.size()), ~0U, 0);
    for (std::size_t i = 0; i < handed.size(); ++i) {
        dup2(handedParking + static_cast<int>(i), 3 + static_cast<int>(i));
        close(handedParking + static_cast<int>(i));
    }
    if (!handed.empty() || (options != nullptr && !options->listenFds.empty())) {
        const std::string count =
            options->listenFds.empty() ? std::to_string(handed.size()) : options->listenFds;
        setenv("LISTEN_FDS", count.c_str(), 1);
        setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    }
    // The test's own signal handling must not leak into the server.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(workDir.c_str()) != 0) {
        failInChild("chdir");
    }
}

pid_t spawn(const std::vector<std::string>& args, const std::string& workDir, int& outputFd,
            const ServerOptions* options) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    const bool ownConsole = options != nullptr && options->console >= 0;
    std::vector<char*> argv = argvOf(args);
    const pid_t pid = fork();
    if (pid == 0) {
        startChild(ownConsole ? options->console : fds[1], workDir, options);
        if (options != nullptr && !options->servicesFile.empty()) {
            mountServices(options->servicesFile);
        }
        // A root without CAP_NET_BIND_SERVICE in its bounding set does not regain it at exec.
        if (options != nullptr && options->withoutBindPrivilege &&
            prctl(PR_CAPBSET_DROP, CAP_NET_BIND_SERVICE, 0, 0, 0) != 0) {
            failInChild("drop CAP_NET_BIND_SERVICE");
        }
        if (options != nullptr && options->withoutIpv6) {
            refuseIpv6Sockets();
        }
        const char* program = argv[0];
        if (options != nullptr && options->withoutProgramName) {
            argv[0] = const_cast<char*>("");
        }
        execvp(program, argv.data());
        failInChild("exec");
    }
    close(fds[1]);
    outputFd = fds[0];
    if (ownConsole) {
        close(fds[0]);
        outputFd = -1;
    }
    return pid;
}

} // namespace

const char* const farEndShell = R"sh(
move_to_far_end() {
    unshare -n sleep 60 &
    holder=$!
    trap 'kill $holder' EXIT
    for _ in $(seq 200); do
        [ "$(readlink /proc/$holder/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
        sleep 0.01
    done
    ip link set "$1" netns $holder
}
link_to_far_end() {
    ip link add "$1" mtu 1500 type veth peer name "$2" mtu 1500
    [ -z "${4:-}" ] || ip link set "$2" address "$4"
    ip link set "$1" addrgenmode none
    ip addr add "$3.1/24" broadcast "$3.255" dev "$1"
    ip -6 addr add fe80::1/64 dev "$1" nodad
    ip link set "$1" up
    move_to_far_end "$2"
    nsenter -t $holder -n sh -c "
        ip link set lo up
        ip link set $2 addrgenmode none
        ip addr add $3.2/24 broadcast $3.255 dev $2
        ip -6 addr add fe80::2/64 dev $2 nodad
        ip link set $2 up"
}
)sh";

std::string sorvelBinary() {
    return SORVEL_BINARY;
}

ServerProcess::ServerProcess(const std::vector<std::string>& args, const ServerOptions& options) {
    std::vector<std::string> command = options.wrapper;
    command.push_back(sorvelBinary());
    command.insert(command.end(), args.begin(), args.end());
    pid_ = spawn(command, options.workDir, outputFd_, &options);
    if (pid_ < 0) {
        ADD_FAILURE() << "cannot start " << sorvelBinary();
    }
}

ServerProcess::~ServerProcess() {
    // Once the status is known the PID has been reaped and may belong to another process, so it
    // must not be signalled.
    if (pid_ > 0 && status_ < 0) {
        killAndReap(pid_);
    }
    // Read after the kill, so the last lines are in output_ before it is searched and printed.
    pump(0);
    if (output_.find("Sanitizer") != std::string::npos ||
        output_.find("runtime error:") != std::string::npos) {
        ADD_FAILURE() << "sanitizer report in the server's console";
    }
    if (testing::Test::HasFailure()) {
        std::fprintf(stderr, "---- server console ----\n%s---- end ----\n", output_.c_str());
    }
    if (outputFd_ >= 0) {
        close(outputFd_);
    }
}

void ServerProcess::pump(int timeoutMs) {
    if (outputFd_ < 0) {
        return;
    }
    // Everything the pipe holds: a server that prints much must never block on a full pipe.
    for (int wait = timeoutMs; outputFd_ >= 0; wait = 0) {
        pollfd polled{outputFd_, POLLIN, 0};
        if (poll(&polled, 1, wait) <= 0) {
            return;
        }
        char chunk[65536];
        const ssize_t got = read(outputFd_, chunk, sizeof chunk);
        if (got > 0) {
            output_.append(chunk, static_cast<std::size_t>(got));
        } else {
            close(outputFd_);
            outputFd_ = -1;
        }
    }
}

bool ServerProcess::waitForOutput(const std::string& text, int timeoutMs, std::size_t from) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (output_.find(text, from) == std::string::npos) {
        if (msLeft(deadline) == 0 || outputFd_ < 0) {
            return false;
        }
        // The text is searched for again after each pump before the loop gives up, so output
        // arriving with the last one still counts.
        pump(std::min(msLeft(deadline), 100));
    }
    return true;
}

bool ServerProcess::waitUntilBound(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!udpPortBound(69)) {
        // Keeps the pipe from filling while the server starts. hasEnded leaves the exit status in
        // place, so waitExit can still report why the server stopped.
        pump(0);
        if (msLeft(deadline) == 0 || hasEnded(pid_)) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

const std::string& ServerProcess::output() {
    pump(0);
    return output_;
}

int ServerProcess::waitExit(int timeoutMs) {
    // The status is kept, so a second call returns it instead of waiting for a PID already reaped.
    if (status_ < 0) {
        status_ = waitChild(pid_, timeoutMs);
    }
    // The pipe closes once the process is gone: read it to its end.
    const auto deadline = Clock::now() + std::chrono::milliseconds(1000);
    while (status_ >= 0 && outputFd_ >= 0 && msLeft(deadline) > 0) {
        pump(msLeft(deadline));
    }
    return status_;
}

int ServerProcess::interrupt(int timeoutMs) {
    // This is the member that sends a signal, not the C library's function that installs a
    // handler.
    signal(SIGINT);
    return waitExit(timeoutMs);
}

void ServerProcess::signal(int number) const {
    kill(pid_, number);
}

void ServerProcess::closeConsole() {
    // Saves what was already printed, which closing would throw away.
    pump(0);
    if (outputFd_ >= 0) {
        close(outputFd_);
        outputFd_ = -1;
    }
}

CommandResult runCommand(const std::vector<std::string>& argv, int timeoutMs,
                         const std::string& workDir) {
    int outputFd = -1;
    const pid_t pid = spawn(argv, workDir, outputFd, nullptr);
    CommandResult result{-1, {}};
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char chunk[65536];
    for (;;) {
        pollfd polled{outputFd, POLLIN, 0};
        if (poll(&polled, 1, msLeft(deadline)) <= 0) {
            killAndReap(pid);
            result.output += "\n[killed after " + std::to_string(timeoutMs) + " ms]\n";
            close(outputFd);
            return result;
        }
        const ssize_t got = read(outputFd, chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        result.output.append(chunk, static_cast<std::size_t>(got));
    }
    close(outputFd);
    // End of file can come a moment before the process can be reaped, so it gets at least a
    // second: with 20 ms left, the wait is still up to 1000 ms. A command that closed its output
    // but runs on is killed below, with status -1.
    result.status = waitChild(pid, std::max(msLeft(deadline), 1000));
    if (result.status < 0) {
        killAndReap(pid);
    }
    return result;
}

CommandResult runAtOnce(const std::vector<std::string>& commands, int timeoutMs) {
    // For the commands a and b the loop adds: a & pids="$pids $!"; b & pids="$pids $!"; and the
    // PIDs are then waited for one by one. With set -e, the first wait that returns non-zero ends
    // the script with that status.
    std::string script = "set -e; pids=; ";
    for (const std::string& command : commands) {
        script += command + " & pids=\"$pids $!\"; ";
    }
    script += "for pid in $pids; do wait $pid; done";
    return runCommand({"bash", "-c", script}, timeoutMs);
}

namespace {

// The line of /proc/net/udp or /proc/net/udp6 for the socket bound to the port, or "".
std::string udpTableLine(unsigned port) {
    char wanted[8];
    // The table writes ports as four upper-case hexadecimal digits: 69 becomes ":0045 ", six
    // characters with the colon and the space.
    std::snprintf(wanted, sizeof wanted, ":%04X ", port);
    for (const char* path : {"/proc/net/udp6", "/proc/net/udp"}) {
        std::ifstream table(path);
        std::string line;
        std::getline(table, line); // the heading
        while (std::getline(table, line)) {
            // "  sl  local_address rem_address st tx_queue:rx_queue ...": the local address,
            // the second field, is the address in hexadecimal, a colon and the port.
            const auto local = line.find(':') + 2;
            // In "  12: 0100007F:0045 00000000:0000 07", the first colon ends the slot number and
            // the address starts two further on. The next colon is therefore the local port's,
            // never the remote one's.
            const auto portAt = line.find(':', local);
            if (portAt != std::string::npos && line.compare(portAt, 6, wanted) == 0) {
                return line;
            }
        }
    }
    return "";
}

long procStatusField(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            // stol skips the blanks and stops at the unit, so "VmRSS:     5120 kB" gives 5120. A
            // process that is gone yields -1 instead.
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

// The state letter of /proc/PID/stat: 'S' while the process sleeps, in a receive or a write.
char processState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself hold spaces or a ")", so the last one
    // is looked for: "123 (a) b) S 1" gives 'S'.
    const auto nameEnd = line.rfind(')');
    return nameEnd == std::string::npos || nameEnd + 2 >= line.size() ? '?' : line[nameEnd + 2];
}

} // namespace

bool udpPortBound(unsigned port) {
    return !udpTableLine(port).empty();
}

unsigned long udpReceiveQueue(unsigned port) {
    const std::string line = udpTableLine(port);
    if (line.empty()) {
        return 0;
    }
    // The queues follow the state, as two hexadecimal numbers "tx:rx".
    unsigned long sl = 0, tx = 0, rx = 0, state = 0;
    char local[64], remote[64];
    // In "00000000:00000A00" the second number is the receive queue, 2560. A line that does not
    // parse leaves rx at 0.
    std::sscanf(line.c_str(), " %lu: %63s %63s %lx %lx:%lx", &sl, local, remote, &state, &tx, &rx);
    return rx;
}

bool waitForEmptyReceiveQueue(unsigned port, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // A port with no socket reads as 0 too, so success here does not prove that the server is
    // alive.
    while (udpReceiveQueue(port) != 0) {
        if (msLeft(deadline) == 0) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool waitUntilIdle(pid_t pid, unsigned port, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int idleLooks = 0;
    while (idleLooks < 2) {
        if (msLeft(deadline) == 0) {
            return false;
        }
        const bool idle = udpReceiveQueue(port) == 0 && processState(pid) == 'S';
        // One busy look starts the count again: idle, busy, idle, idle counts 1, 0, 1, 2. A
        // process that has ended never shows 'S', so the wait then runs into its time limit.
        idleLooks = idle ? idleLooks + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int openDescriptors(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    int count = 0;
    std::error_code error;
    // The error_code forms do not throw when the process ends during the walk; the count is then
    // dropped for -1.
    for (auto it = std::filesystem::directory_iterator(folder, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return error ? -1 : count;
}

long residentKiB(pid_t pid) {
    return procStatusField(pid, "VmRSS");
}

long anonymousResidentKiB(pid_t pid) {
    return procStatusField(pid, "RssAnon");
}

ServerOptions injectingFault(const std::string& call, const std::string& fault) {
    ServerOptions options;
    // (The leak checker of a sanitizer build cannot run under ptrace.)
    options.wrapper = {"env",
                       "ASAN_OPTIONS=detect_leaks=0",
                       "strace",
                       "-f",
                       "-qq",
                       "-o",
                       "/dev/null",
                       "-e",
                       "trace=" + call,
                       "-e",
                       "inject=" + call + ":" + fault};
    return options;
}

} // namespace sorvel::test
