#include "state/console.h"

namespace sorvel {

namespace {

// "[" 15 address characters ":" 5 port digits "] " and the terminating zero.
constexpr std::size_t prefixCapacity = 26;

struct LineClient {
    Ipv4Address address;
    bool set;
    bool formatted;
    char prefix[prefixCapacity];
};

LineClient lineClient;

} // namespace

void setLineClient(const Ipv4Address& client) {
    lineClient.address = client;
    lineClient.set = true;
    lineClient.formatted = false;
}

void clearLineClient() {
    lineClient.set = false;
}

const char* linePrefix() {
    if (!lineClient.set || serverConfig.clients == 1) {
        return "";
    }
    if (!lineClient.formatted) {
        std::snprintf(lineClient.prefix, sizeof lineClient.prefix, "[%s:%u] ",
                      formatIpv4(lineClient.address.sin_addr.s_addr),
                      unsigned{netToHost16(lineClient.address.sin_port)});
        lineClient.formatted = true;
    }
    return lineClient.prefix;
}

} // namespace sorvel
