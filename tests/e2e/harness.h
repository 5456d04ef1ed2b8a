// End-to-end harness: the real sorvel binary started in this test's private network
// namespace, its console read line by line as it comes, and every process ended by its PID
// with bounded waits.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace sorvel::test {

struct ServerOptions {
    std::string workDir = ".";
    // A services database to mount over /etc/services in a private mount namespace.
    std::string servicesFile;
    // A command to run the server under (valgrind, say), placed before the binary.
    std::vector<std::string> wrapper;
    // Start with an empty argv[0], as a careless exec may. (Linux turns an argv with no
    // entries at all into one with an empty argv[0].)
    bool withoutProgramName = false;
    // A descriptor of the test's own (a pipe, a terminal, a socket) as the server's standard
    // output and error, which the test reads or not as it likes; the harness then reads no
    // console, and output() stays empty.
    int console = -1;
    // The server's socket() of the IPv6 family fails, as on a kernel without IPv6.
    bool withoutIpv6 = false;
    // The server lacks the right to bind a port below 1024, as a normal user does.
    bool withoutBindPrivilege = false;
    // Sockets of the test's own handed to the server as systemd's socket activation hands
    // them: on descriptors 3 on, told of by LISTEN_FDS and LISTEN_PID (the server's own). The
    // test keeps them, for the next server.
    std::vector<int> handedSockets;
    // What LISTEN_FDS says, when not the count of handedSockets.
    std::string listenFds;
};

// The server under strace, which makes a call fail as `fault` says ("error=EIO:when=3": its
// third call fails with EIO). The process the harness then sees is strace's.
ServerOptions injectingFault(const std::string& call, const std::string& fault);

class ServerProcess {
  public:
    explicit ServerProcess(const std::vector<std::string>& args, const ServerOptions& options = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Reads the console until `text` has appeared (at or after `from`), or the time is up.
    bool waitForOutput(const std::string& text, int timeoutMs = 5000, std::size_t from = 0);
    // Waits until the server's socket is bound to the TFTP port.
    bool waitUntilBound(int timeoutMs = 5000);
    // The console so far.
    const std::string& output();

    // Waits for the process to end: its exit status, 128 + the signal that ended it, or -1
    // when it is still running when the time is up.
    int waitExit(int timeoutMs = 5000);
    // Ctrl-C, then the exit status.
    int interrupt(int timeoutMs = 5000);
    void signal(int number) const;
    // Closes the reading end of the console, as a pager or a logger that ends does.
    void closeConsole();

  private:
    void pump(int timeoutMs);

    pid_t pid_ = -1;
    int outputFd_ = -1;
    int status_ = -1;
    std::string output_;
};

// Shell text that defines move_to_far_end IFACE: the interface goes into a network namespace
// of its own, held open by a sleeping process whose PID is then in $holder and which the
// script's exit ends; commands run there with `nsenter -t $holder -n`. The client's side of a
// veth pair, for tests of what crosses a real link. And link_to_far_end NEAR FAR NET [MAC]: a
// veth pair (MTU 1500) on NET.0/24, NEAR here as NET.1 and fe80::1, FAR moved to the far end
// as NET.2 and fe80::2, with MAC as FAR's link-layer address when given.
extern const char* const farEndShell;

struct CommandResult {
    int status; // as ServerProcess::waitExit
    std::string output;
};

// Runs a command to its end (standard output and error together), killing it when it
// outlives the time limit.
CommandResult runCommand(const std::vector<std::string>& argv, int timeoutMs = 30000,
                         const std::string& workDir = ".");

// Runs the shell commands all at once and waits for every one: status 0 when each ended
// well. The time limit is the whole run's.
CommandResult runAtOnce(const std::vector<std::string>& commands, int timeoutMs);

// Whether a UDP socket in this namespace is bound to the port.
bool udpPortBound(unsigned port);
// Bytes waiting in the receive queue of the UDP socket bound to the port (0 when none is).
unsigned long udpReceiveQueue(unsigned port);
// Waits until the server has taken every datagram sent to it so far.
bool waitForEmptyReceiveQueue(unsigned port, int timeoutMs = 5000);
// Waits until the server has also handled the last of them: its queue is empty and it sleeps
// in its receive, on two looks in a row. Taking a datagram off the queue comes a moment
// before acting on it (closing a finished transfer's file, say).
bool waitUntilIdle(pid_t pid, unsigned port, int timeoutMs = 5000);

// A process's open descriptors and resident memory, from /proc.
int openDescriptors(pid_t pid);
long residentKiB(pid_t pid);
// The part of it that is the process's own memory, not pages of its program and libraries
// that a path run for the first time brings in.
long anonymousResidentKiB(pid_t pid);

std::string sorvelBinary();

} // namespace sorvel::test
