// The NATS client's statuses in the words users of NATS know, shared by both transports.
#pragma once

#include <nats/nats.h>

#include <string>

#include "lib/base/failure.h"

namespace kelvo {

// The library's text of the calling thread's last failure, without its "(file:line): " origin.
std::string LastErrorText();
// The same, or the status's own text when the library left none.
std::string LastErrorText(natsStatus s);

// "nats: no servers available for connection", "nats: timeout", ...; a status the table does not
// name reads "nats: " and the library's last text (or the status's own text).
Failure NatsFailure(natsStatus s);

// Statuses of a publication that a short outage explains, so that trying again can help.
bool IsOutage(natsStatus s);

}  // namespace kelvo
