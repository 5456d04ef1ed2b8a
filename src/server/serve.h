// The receive loop: the server's only driver.
#pragma once

#include "server/connection.h"

namespace sorvel {

// Serves requests one datagram at a time until the wait on the socket or a receive fails;
// then resets the connection (closing a served file) and returns.
void serve(Connection& conn);

} // namespace sorvel
