// The texts a line shows of its client, formatted once per transfer or datagram, and only
// when a line needs them.
#include "state/console.h"

#include <cstdio>

namespace sorvel {

namespace {

void formatTexts(const LineClient& client) {
    formatAddress(*client.address, client.addressText, sizeof client.addressText);
    char withPort[addressWithPortCapacity];
    formatAddressWithPort(*client.address, withPort, sizeof withPort);
    std::snprintf(client.prefix, sizeof client.prefix, "[%s] ", withPort);
    client.formatted = true;
}

} // namespace

LineClient lineClientOf(const PeerAddress& address) {
    LineClient client{};
    client.address = &address;
    return client;
}

const char* addressTextOf(const LineClient& client) {
    if (client.address == nullptr) {
        return "";
    }
    if (!client.formatted) {
        formatTexts(client);
    }
    return client.addressText;
}

const char* linePrefix(const LineClient& client) {
    if (client.address == nullptr || serverConfig.clients == 1) {
        return "";
    }
    if (!client.formatted) {
        formatTexts(client);
    }
    return client.prefix;
}

} // namespace sorvel
