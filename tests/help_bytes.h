// The help as kelvo prints it, without and with colour: the bytes both the parser's tests and
// the binary's tests expect.
#pragma once

#include <string>

namespace kelvo::test {

// Adjacent literals join into one, so the text for --wait is a single output line although it is
// split here. Being inline, the constant can be included by several test sources without a
// duplicate definition.
inline const std::string kPlainHelp =
    "Options:\n"
    "\n"
    "  -s, --server[=$NATS_URL]             URL of the NATS server\n"
    "  -c, --clusterID[=$NATS_CLUSTER_ID]   Cluster ID of the NATS Streaming server\n"
    "  -S, --subject                        Reporting subject\n"
    "  -w, --wait                           wait for a success event on given channel before "
    "starting the command\n"
    "  -n, --name                           persistent client name for event replay\n"
    "  -h, --help                           display help information\n";

// The sequences switch on bold (1) or grey (90) and reset (0). They take no columns on a terminal,
// so the padding after them equals that of the plain help; change both texts together.
inline const std::string kColourHelp =
    "\x1b[1mOptions\x1b[0m:\n"
    "\n"
    "  -s, --server\x1b[90m[=$NATS_URL]\x1b[0m             URL of the NATS server\n"
    "  -c, --clusterID\x1b[90m[=$NATS_CLUSTER_ID]\x1b[0m   Cluster ID of the NATS Streaming "
    "server\n"
    "  -S, --subject                        Reporting subject\n"
    "  -w, --wait                           wait for a success event on given channel before "
    "starting the command\n"
    "  -n, --name                           persistent client name for event replay\n"
    "  -h, --help                           display help information\n";

}  // namespace kelvo::test
