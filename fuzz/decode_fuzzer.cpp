// Fuzzes decodePacket. The datagram lies in a full-size slot as it would after a receive,
// and every byte past its length is poisoned, so any read outside the datagram is caught
// although it would stay inside the slot.
#include "platform/console_output.h"
#include "protocol/packet.h"

#include <sanitizer/asan_interface.h>

#include <cstdio>
#include <cstring>

namespace {

sorvel::PacketSlot slot;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The decoder's console lines would drown the fuzzer's own.
    static_cast<void>(std::freopen("/dev/null", "w", stdout));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size > sizeof slot.data) {
        return -1;
    }
    ASAN_UNPOISON_MEMORY_REGION(slot.data, sizeof slot.data);
    std::memcpy(slot.data, data, size);
    slot.length = static_cast<std::uint32_t>(size);
    ASAN_POISON_MEMORY_REGION(slot.data + size, sizeof slot.data - size);
    sorvel::DecodedPacket packet{};
    const sorvel::Decode result = sorvel::decodePacket(slot, packet, sorvel::LineClient{});
    sorvel::flushConsole(); // standard output is /dev/null: the lines only must not pile up
    if (result == sorvel::Decode::Accepted && packet.opcode == sorvel::Opcode::Rrq) {
        // The decoded name must end inside its field: memchr sees a name left without its
        // zero byte, where strlen would run on past the field.
        if (std::memchr(packet.fileName, '\0', sizeof packet.fileName) == nullptr) {
            __builtin_trap();
        }
    }
    return 0;
}
