// A handed-over connection's place in the core's connection budgets (Handover.h).
#pragma once

namespace Transport {

// A connection's place in the core's connection budgets (core/Listener.h), kept by the process
// that accepted it.
class ConnectionPlace {
public:
    virtual ~ConnectionPlace() = default;
    // The connection's first request passed the signature gate: the place moves to the
    // admitted budget. False when that is full (and no place could be made) or the connection
    // was closed to make room for another user's.
    virtual bool promote() = 0;
    // Around the handling of each request: an admitted connection is not closed to make room
    // while it handles one. False when it was closed already: the request is not handled.
    virtual bool beginRequest() = 0;
    virtual void endRequest() = 0;
    // Whether promote() succeeded.
    virtual bool verified() const = 0;
};

}  // namespace Transport
