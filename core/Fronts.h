// The core's side of the fronts: one front process per user, started when that user's first
// connection is admitted and kept while the daemon runs (a front that has ended is started
// again for the next connection). Each admitted connection is handed to its user's front with a
// channel of its own, which the core serves on a thread of its own (CoreConnection).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "HelperShared/ServedUser.h"
#include "Platform/Fd.h"
#include "channel/Handover.h"

namespace Helper {

class Fronts {
public:
    // `program`: the daemon's executable, started as a front (Front.h).
    explicit Fronts(std::string program);
    Fronts(const Fronts&) = delete;
    Fronts& operator=(const Fronts&) = delete;
    ~Fronts();

    // On the main loop's thread (a Transport::HandOver), which must live as long as the
    // process: a front ends when the thread that started it does. The connection goes to the
    // front of the user it serves, and its channel to a Service of that user's. The connection
    // is closed when the front cannot be started or does not take it at once.
    void handOver(Platform::Fd connection, const HelperShared::ServedUser& served,
                  std::unique_ptr<Transport::ConnectionPlace> place);

    // On the main loop's thread, when the process is about to end: closes every front's
    // control socket, so that each sends the replies under way and ends, and waits for them up
    // to `grace`. A front that is stopped, starved or slow is not waited for longer: it is
    // killed when this process ends, and only its own user's replies are lost.
    void endAll(std::chrono::milliseconds grace);

    struct Process;

private:
    std::shared_ptr<Process> frontOf(uid_t uid, gid_t gid);

    const std::string program_;
    std::string name_;                                  // its argv[0]
    std::map<uid_t, std::shared_ptr<Process>> fronts_;  // main loop's thread only
};

}  // namespace Helper
