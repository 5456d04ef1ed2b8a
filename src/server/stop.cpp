// From a stop, whatever asked for it, to the flag the loops look at and the wake of every
// worker still waiting.
#include "server/stop.h"

#include "platform/interrupt.h"
#include "state/config.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace sorvel {

namespace {

// How often a worker that has not left its loop yet is woken again.
constexpr long rewakeNs = 10'000'000;

std::atomic<bool> stopping{false};
std::atomic<bool> stopThreadStarted{false};
std::atomic<bool> workersDone{false};
pthread_t stopThread;

// The workers' threads, each written before its slot is marked in the loop.
pthread_t loopThreads[maxWorkers];
std::atomic<bool> inLoop[maxWorkers];
std::atomic<std::size_t> loopCount{0};

void wakeWorkersInLoop() {
    const std::size_t count = loopCount.load();
    for (std::size_t i = 0; i < count && i < maxWorkers; ++i) {
        if (inLoop[i].load()) {
            wakeThread(loopThreads[i]);
        }
    }
}

void* takeStops(void*) {
    waitForInterrupt();
    if (!workersDone.load()) {
        stopping.store(true);
    }
    while (!workersDone.load()) {
        wakeWorkersInLoop();
        const timespec pause{0, rewakeNs};
        nanosleep(&pause, nullptr);
    }
    return nullptr;
}

} // namespace

bool prepareStop() {
    return takeInterruptOnAThread() && installWakeSignal();
}

bool startStopThread() {
    const int refused = pthread_create(&stopThread, nullptr, takeStops, nullptr);
    if (refused != 0) {
        errno = refused;
        return false;
    }
    stopThreadStarted.store(true);
    return true;
}

void endStopThread() {
    workersDone.store(true);
    if (stopThreadStarted.load()) {
        interruptThread(stopThread);
        static_cast<void>(pthread_join(stopThread, nullptr));
    }
}

std::size_t enterLoop() {
    const std::size_t slot = loopCount.fetch_add(1);
    if (slot < maxWorkers) {
        loopThreads[slot] = pthread_self();
        inLoop[slot].store(true);
    }
    return slot;
}

void leaveLoop(std::size_t slot) {
    if (slot < maxWorkers) {
        inLoop[slot].store(false);
    }
}

void requestStop() {
    stopping.store(true);
    if (stopThreadStarted.load()) {
        interruptThread(stopThread);
    }
}

bool stopRequested() {
    return stopping.load();
}

} // namespace sorvel
