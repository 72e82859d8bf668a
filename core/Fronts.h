// The core's side of the fronts: one front process per user, started when that user's first
// connection is admitted and kept while the daemon runs (a front that has ended is started
// again for the next connection). Each admitted connection is handed to its user's front with a
// channel of its own, which the core serves on a thread of its own (CoreConnection).
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

#include "HelperShared/KolvaneHelperProtocol.h"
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

    // On the main loop's thread (a Transport::HandOver). The connection is closed when its
    // user's front cannot be started or does not take it at once.
    void handOver(Platform::Fd connection, uid_t uid, std::unique_ptr<Transport::ConnectionPlace> place,
                  std::shared_ptr<HelperShared::KolvaneHelperProtocol> service);

    struct Process;

private:
    std::shared_ptr<Process> frontOf(uid_t uid);

    const std::string program_;
    std::string name_;                                  // its argv[0]
    std::map<uid_t, std::shared_ptr<Process>> fronts_;  // main loop's thread only
};

}  // namespace Helper
