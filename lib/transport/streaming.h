// What the NATS Streaming transport's pieces share: the library's streaming handles as owning
// types, and the streaming server's failure texts. A file that includes it defines
// NATS_HAS_STREAMING before its first include, since the client's header hides the streaming
// API without it.
#pragma once

#ifndef NATS_HAS_STREAMING
#error "define NATS_HAS_STREAMING before the first include"
#endif

#include <nats/nats.h>

#include <memory>

#include "lib/base/failure.h"
#include "lib/nats/nats_handle.h"

namespace kelvo {

using Session = std::unique_ptr<stanConnection, Destroyer<stanConnection_Destroy>>;
using StanSubscription = std::unique_ptr<stanSubscription, Destroyer<stanSubscription_Destroy>>;
using StanOptions = std::unique_ptr<stanConnOptions, Destroyer<stanConnOptions_Destroy>>;
using StanSubOptions = std::unique_ptr<stanSubOptions, Destroyer<stanSubOptions_Destroy>>;

// A refusal carries the streaming server's text unchanged. Newer NATS servers answer a request
// that nobody serves at once, where older ones leave it to time out: the same case for us, with
// timeoutText ("stan: connect request timeout").
Failure StreamingFailure(natsStatus s, const char* timeoutText);

}  // namespace kelvo
