// Start-up, the top of the server layer: console, Ctrl-C, banner, options, the socket on the
// tftp port (one for each worker), the table of transfers, then the receive loops until they
// give up. Every way out goes through endProcess, which gives the console's last lines a
// bounded time.
#include "platform/address.h"
#include "platform/console_output.h"
#include "platform/interrupt.h"
#include "platform/match_space.h"
#include "platform/neighbour.h"
#include "platform/socket.h"
#include "protocol/name_rules.h"
#include "protocol/options.h"
#include "server/serve.h"
#include "server/service_socket.h"
#include "server/stop.h"
#include "server/workers.h"
#include "state/config.h"
#include "state/console.h"
#include "state/serve_context.h"
#include "state/transfer_table.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sorvel {

namespace {

constexpr int exitUsage = 1;
constexpr int exitNoMemory = 2;
constexpr int exitSendFailed = 4;
// How long the last lines may wait for a console that does not take them: the process ends
// with its status all the same.
constexpr int lastLinesMs = 1000;
// Held here rather than on the stack, so that they stay reachable whichever way the process
// ends: each worker's table of transfers, and what their rules read.
TransferTable transfers[maxWorkers];
ClientLimit clientLimit;
ServeContext serveContexts[maxWorkers];
NameRules nameRules;
MatchSpace matchSpaces[maxWorkers];

[[noreturn]] void endProcess(int status) {
    static_cast<void>(flushConsoleWithin(lastLinesMs));
    std::exit(status);
}

// The stop line must not be the one dropped for want of room: the lines before it get half
// the time to make room for it, and it the other half.
[[noreturn]] void endWithStopLine() {
    static_cast<void>(flushConsoleWithin(lastLinesMs / 2));
    CONSOLE_LINE("TFTPD stopped succesfully\n");
    static_cast<void>(flushConsoleWithin(lastLinesMs / 2));
    std::exit(0);
}

void printBanner() {
    CONSOLE_LINE("********************************************\n");
    CONSOLE_LINE("*  TFTP Server (TFTPD)                     *\n");
    CONSOLE_LINE("*  Support blksize, tsize options          *\n");
    CONSOLE_LINE("*  Version: %s %s           *\n", __DATE__, __TIME__);
    CONSOLE_LINE("********************************************\n");
    CONSOLE_LINE("\n");
}

// A program started without a name (no argv[0], or an empty one) is called "<sorvel>".
[[noreturn]] void printUsage(const char* programName) {
    char switches[256];
    formatDisableSwitches(switches, sizeof switches);
    CONSOLE_LINE("Usage: %s [-v] %s [-rtimeout <time in seconds>] [-root <root dir>] "
                 "[-clients <count>] [-listen <address>] [-port <number>] "
                 "[-maxblksize <bytes>] [-windows-names] [-summary] [-workers <count>] "
                 "[-client-root <ip|mac>] [-map <file>] [-allow <address/bits>]\n",
                 programName != nullptr && *programName != '\0' ? programName : "<sorvel>",
                 switches);
    endProcess(exitUsage);
}

void readOptions(int argc, char** argv) {
    setDefaultConfig(serverConfig);
    switch (scanOptions(argc, argv, serverConfig, disableOption)) {
    case OptionScan::Ok:
        return;
    case OptionScan::UsageError:
        printUsage(argc > 0 ? argv[0] : nullptr);
    case OptionScan::RootTooLong:
        // A cut root would serve another directory than the one asked for.
        CONSOLE_LINE("Root directory is too long: at most %zu characters\n", rootDirCapacity - 1);
        endProcess(exitUsage);
    }
}

Socket sockets[maxWorkers];

// A socket for every worker, bound here: the first as the settings say, the others as it is.
std::uint32_t bindSockets() {
    int status = bindServiceSocket(sockets[0]);
    for (std::uint32_t i = 1; i < serverConfig.workers && status == 0; ++i) {
        status = bindSiblingSocket(sockets[0], sockets[i]);
    }
    if (status == 0) {
        status = takeSharedPort(sockets, serverConfig.workers);
    }
    if (status != 0) {
        endProcess(status);
    }
    return serverConfig.workers;
}

// The sockets systemd handed over, each with a worker of its own, whatever -workers says: a
// socket has no sibling bound here, and every one must be read. They cannot be told where to
// listen, and they must not outnumber the clients.
std::uint32_t useHandedSockets(const char* programName, std::uint32_t count, HandedSocket kind) {
    if (serverConfig.listenGiven || serverConfig.portNetworkOrder != 0) {
        printUsage(programName);
    }
    const int status = readyHandedSockets(sockets, count, kind);
    if (status != 0) {
        endProcess(status);
    }
    if (count > serverConfig.clients) {
        CONSOLE_LINE("Too many sockets handed over: %u for -clients %u\n", count,
                     serverConfig.clients);
        endProcess(exitSocket);
    }
    if (count != serverConfig.workers) {
        if (count == 1) {
            CONSOLE_LINE("One worker serves the socket handed over\n");
        } else {
            CONSOLE_LINE("%u workers serve the sockets handed over\n", count);
        }
    }
    return count;
}

// Gives how many workers serve, each on its own socket.
std::uint32_t openSockets(const char* programName) {
    std::uint32_t handed = 0;
    const HandedSocket kind = takeHandedSockets(sockets, maxWorkers, handed);
    return kind == HandedSocket::None ? bindSockets() : useHandedSockets(programName, handed, kind);
}

// The rule file of -map, read and compiled once for all the workers: its line and status 1
// when it cannot be.
void loadRules() {
    if (serverConfig.mapFile[0] == '\0') {
        return;
    }
    char error[ruleErrorCapacity];
    if (!loadNameRules(serverConfig.mapFile, nameRules, error, sizeof error)) {
        CONSOLE_LINE("%s\n", error);
        endProcess(exitUsage);
    }
}

// What each worker's rules read: the settings, the places all of them share, and what is a
// worker's own, its space to match names in and its socket on the neighbour table.
void readyContexts(std::uint32_t workers) {
    const ServeContext base = makeServeContext(serverConfig, clientLimit, workers);
    for (std::uint32_t i = 0; i < workers; ++i) {
        ServeContext& context = serveContexts[i];
        context = base;
        // Only the one-client takeover looks routes up.
        if (context.oneClientAtATime) {
            context.routeProbe = openRouteProbe(socketFamily(sockets[0]));
        }
        if (serverConfig.mapFile[0] != '\0') {
            if (!reserveMatchSpace(matchSpaces[i])) {
                consolePrintf(ConsoleStream::Err, "No memory for connection\n");
                endProcess(exitNoMemory);
            }
            context.nameRules = &nameRules;
            context.matchSpace = &matchSpaces[i];
        }
        if (serverConfig.clientRoot == ClientRoot::LinkAddress) {
            context.neighbourTable = openNeighbourTable();
            if (context.neighbourTable == invalidSocket) {
                printSocketError("neighbour table socket()");
                endProcess(exitSocket);
            }
        }
    }
}

[[noreturn]] void run(int argc, char** argv) {
    openConsoleOutput();
    // Neither refusal stops the server: without them Ctrl-C still ends it, only without the
    // stop line, and a closed console would.
    if (!prepareStop() || !ignoreBrokenPipe()) {
        consolePrintf(ConsoleStream::Err, "sigaction(): %s\n", std::strerror(errno));
    }
    printBanner();
    // Out before the socket is bound, so whoever waits for the port sees the banner first.
    flushConsole();
    readOptions(argc, argv);
    loadRules();
    const std::uint32_t workers = openSockets(argc > 0 ? argv[0] : nullptr);
    readyContexts(workers);
    // The only memory the server allocates itself; it lives until the process ends. Every
    // worker reserves room for all the clients, since the kernel's hash may give it all of
    // them; -clients bounds them together.
    for (std::uint32_t i = 0; i < workers; ++i) {
        if (!createTransferTable(transfers[i], serverConfig.clients, sockets[i],
                                 serveContexts[i])) {
            consolePrintf(ConsoleStream::Err, "No memory for connection\n");
            endProcess(exitNoMemory);
        }
    }
    if (!startStopThread()) {
        consolePrintf(ConsoleStream::Err, "pthread_create(): %s\n", std::strerror(errno));
        endProcess(exitNoMemory);
    }
    const ServeEnd end = runWorkers(transfers, workers);
    endStopThread();
    for (std::uint32_t i = 0; i < workers; ++i) {
        closeSocket(sockets[i]);
    }
    switch (end) {
    case ServeEnd::Stopped:
        endWithStopLine();
    case ServeEnd::ReceiveFailed:
        endProcess(0);
    case ServeEnd::SendFailed:
        endProcess(exitSendFailed);
    }
    endProcess(0);
}

} // namespace

} // namespace sorvel

int main(int argc, char** argv) {
    sorvel::run(argc, argv);
}
