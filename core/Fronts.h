// The core's side of the fronts: one front process per user, started when that user's first
// connection is admitted and kept while the daemon runs (a front that has ended is started
// again for the next connection). Each admitted connection is handed to its user's front with a
// channel of its own, which the core serves on a thread of its own (CoreConnection).
#pragma once

#include <sys/types.h>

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

    // On the main loop's thread (a Transport::HandOver): the connection goes to the front of
    // the user it serves, and its channel to a Service of that user's. The connection is closed
    // when the front cannot be started or does not take it at once.
    void handOver(Platform::Fd connection, const HelperShared::ServedUser& served,
                  std::unique_ptr<Transport::ConnectionPlace> place);

    struct Process;

private:
    std::shared_ptr<Process> frontOf(uid_t uid, gid_t gid);

    const std::string program_;
    std::string name_;                                  // its argv[0]
    std::map<uid_t, std::shared_ptr<Process>> fronts_;  // main loop's thread only
};

}  // namespace Helper
