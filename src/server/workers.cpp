// The threads are started once, at start-up, and joined at the end; a worker's failure stops
// the others (serve asks for it), so they all return together.
#include "server/workers.h"

#include <thread>
#include <vector>

namespace sorvel {

namespace {

// A failure is why the server ends, whatever the others returned: a socket that failed to
// send before a receive that failed, and either before a stop.
ServeEnd weightier(ServeEnd a, ServeEnd b) {
    const auto weight = [](ServeEnd end) {
        switch (end) {
        case ServeEnd::SendFailed:
            return 2;
        case ServeEnd::ReceiveFailed:
            return 1;
        case ServeEnd::Stopped:
            return 0;
        }
        return 0;
    };
    return weight(a) >= weight(b) ? a : b;
}

} // namespace

ServeEnd runWorkers(TransferTable* tables, std::uint32_t count) {
    if (count == 1) {
        return serve(tables[0]);
    }
    std::vector<ServeEnd> ends(count, ServeEnd::Stopped);
    std::vector<std::thread> threads;
    threads.reserve(count - 1);
    for (std::uint32_t i = 1; i < count; ++i) {
        threads.emplace_back([&ends, tables, i] { ends[i] = serve(tables[i]); });
    }
    ends[0] = serve(tables[0]);
    for (std::thread& thread : threads) {
        thread.join();
    }
    ServeEnd end = ServeEnd::Stopped;
    for (const ServeEnd workerEnd : ends) {
        end = weightier(end, workerEnd);
    }
    return end;
}

} // namespace sorvel
