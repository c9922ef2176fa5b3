// The subjects a run names: the reporting subject it publishes on and the wait channels it
// subscribes to. Both must be literal NATS subjects, so a bad one is refused before connecting
// rather than found out after the job has run, when its events can no longer be delivered.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/failure.h"

namespace kelvo {

// The rules a name must meet: a NATS subject's, or beside them a NATS Streaming channel's.
enum class SubjectRules { Nats, StreamingChannel };

// Why a message cannot be published on subject under the rules of the NATS server (tokens
// separated by dots, none empty, none a wildcard "*" or ">", no white space), with control bytes
// refused too; nothing when it can.
std::optional<std::string> SubjectProblem(std::string_view subject);

// The same, and under StreamingChannel also a wildcard character anywhere ("x>") or a '/',
// which the streaming server refuses in a channel name.
std::optional<std::string> SubjectProblem(std::string_view subject, SubjectRules rules);

// One subject, refused as `invalid subject "jobs.>": has the wildcard token ">"`.
[[nodiscard]] std::expected<void, Failure> CheckSubject(std::string_view subject,
                                                        SubjectRules rules);

// The reporting subject, then each wait channel in order: the first bad one as
// `invalid subject "a b": contains white space` or `invalid wait channel "x.>": ...`.
[[nodiscard]] std::expected<void, Failure> CheckSubjects(
    std::string_view subject, const std::vector<std::string>& waitChannels,
    SubjectRules rules = SubjectRules::Nats);

}  // namespace kelvo
