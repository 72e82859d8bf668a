// The connection delegate: admits signed clients of ordinary users, each with its own Service.
#pragma once

#include "Transport/Transport.h"

namespace Helper {

class Listener final : public Transport::ListenerDelegate {
public:
    // Sets the client requirement on every connection, then refuses the superuser and
    // users without a record or home; exports a new Service for everyone else.
    bool shouldAcceptNewConnection(Transport::Listener& listener, Transport::Connection& connection) override;
};

}  // namespace Helper
