// Start-up, the top of the server layer: console, Ctrl-C, banner, options, the one socket
// on the tftp port, the table of transfers, then the receive loop until it gives up.
#include "platform/address.h"
#include "platform/interrupt.h"
#include "platform/socket.h"
#include "protocol/options.h"
#include "server/serve.h"
#include "server/stop.h"
#include "state/config.h"
#include "state/transfer_table.h"

#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>

namespace sorvel {

namespace {

constexpr int exitUsage = 1;
constexpr int exitSocket = 1;
constexpr int exitNoService = 1;
constexpr int exitBind = 2;
constexpr int exitNoMemory = 2;
constexpr int exitSendFailed = 4;
constexpr std::size_t consoleBufferSize = 1024;

char consoleBuffer[consoleBufferSize];
// Held here rather than on the stack, so that it stays reachable whichever way the process
// ends.
TransferTable transfers;

void printBanner() {
    std::printf("********************************************\n");
    std::printf("*  TFTP Server (TFTPD)                     *\n");
    std::printf("*  Support blksize, tsize options          *\n");
    std::printf("*  Version: %s %s           *\n", __DATE__, __TIME__);
    std::printf("********************************************\n");
    std::printf("\n");
}

// A program started without a name (no argv[0], or an empty one) is called "<sorvel>".
[[noreturn]] void printUsage(const char* programName) {
    std::printf("Usage: %s [-v] [-do blksize] [-do tsize] [-do windowsize] "
                "[-rtimeout <time in seconds>] [-root <root dir>] [-clients <count>]\n",
                programName != nullptr && *programName != '\0' ? programName : "<sorvel>");
    std::exit(exitUsage);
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
        std::printf("Root directory is too long: at most %zu characters\n", rootDirCapacity - 1);
        std::exit(exitUsage);
    }
}

Socket bindServiceSocket() {
    const Socket sock = createUdpSocket();
    if (sock == invalidSocket) {
        printSocketError("server socket()");
        std::exit(exitSocket);
    }
    std::uint16_t port = 0;
    if (!lookupServicePort("tftp", "udp", port)) {
        std::printf("The tftpd/udp protocol is not listed in the etc/services file\n");
        std::exit(exitNoService);
    }
    // Every local address, on the service's port.
    const PeerAddress local = ipv4Address(INADDR_ANY, port);
    if (bindSocket(sock, local) < 0) {
        printSocketError("server bind()");
        std::exit(exitBind);
    }
    return sock;
}

int run(int argc, char** argv) {
    std::setvbuf(stdout, consoleBuffer, _IOLBF, sizeof consoleBuffer);
    // Neither refusal stops the server: without the handler Ctrl-C still ends it, only
    // without the stop line, and without the ignored signal a closed console would.
    if (!installInterruptHandler(onInterrupt) || !ignoreBrokenPipe()) {
        std::perror("sigaction()");
    }
    printBanner();
    readOptions(argc, argv);
    const Socket sock = bindServiceSocket();
    // The only memory the server allocates itself; it lives until the process ends.
    if (!createTransferTable(transfers, serverConfig.clients, sock)) {
        std::fprintf(stderr, "No memory for connection\n");
        return exitNoMemory;
    }
    setInterruptedSocket(sock);
    const ServeEnd end = serve(transfers);
    closeSocket(sock);
    switch (end) {
    case ServeEnd::Stopped:
        std::printf("TFTPD stopped succesfully\n");
        return 0;
    case ServeEnd::ReceiveFailed:
        return 0;
    case ServeEnd::SendFailed:
        return exitSendFailed;
    }
    return 0;
}

} // namespace

} // namespace sorvel

int main(int argc, char** argv) {
    return sorvel::run(argc, argv);
}
