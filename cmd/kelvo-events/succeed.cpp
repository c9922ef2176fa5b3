/*
 * Publishes a success by hand on one subject, to release the jobs that wait for it. Checks and
 * encoding come first, then the question on the terminal unless --yes was given, and only then the
 * connection, so a refusal leaves nothing sent.
 */
#include <unistd.h>

#include "cmd/kelvo-events/commands.h"
#include "cmd/kelvo-events/confirm.h"
#include "cmd/kelvo-events/connect.h"
#include "lib/base/failure.h"
#include "lib/events/events.h"
#include "lib/log/writer.h"

namespace kelvo::events {
namespace {

// What a job that ended well publishes, but for the PID of no process and a comment that says
// nobody ran it.
const TerminatedEvent kRelease{
    .PID = 0, .Success = true, .ExitCode = 0, .Comment = "released by hand"};

}  // namespace

int Succeed(const Options& options, const Environment& env) {
  auto choice = TransportFrom(env);
  if (!choice) return Fail(choice.error());
  if (auto checked = CheckSubjects(options, *choice); !checked) return Fail(checked.error());
  // front() needs a list that is not empty, so the check above has to stay ahead of it.
  const std::string& subject = options.subjects.front();
  // These bytes serve just the closing message, as Send is given the event itself. Encoding this
  // early lets a failure end the command before anyone is asked.
  auto bytes = Encode(kRelease);
  if (!bytes) return Fail(bytes.error());
  const std::string where = subject + " (" + Where(options, *choice) + ")";

  if (!options.yes) {
    auto confirmed = ConfirmOnTerminal("Publish a success on " + where +
                                       "? Every job waiting for one there will start.");
    // Two levels of answer: an empty result means the question could not be put, a false inside it
    // means the user declined.
    if (!confirmed) {
      Say("nothing published: without a terminal to confirm on, give --yes");
      return kExitFailure;
    }
    if (!*confirmed) {
      Say("nothing published");
      return kExitFailure;
    }
  }

  auto conn = Connect(options, *choice, subject);
  if (!conn) return Fail(conn.error());
  auto sent = (*conn)->Send(kRelease);
  IgnoreError((*conn)->Close());
  if (!sent) return Fail(sent.error());
  // The event is already out, so a failed write here does not change the exit status; a failure
  // would invite a second publication.
  IgnoreError(
      log::DescriptorStream(STDOUT_FILENO).Write("published " + *bytes + " on " + where + "\n"));
  return 0;
}

}  // namespace kelvo::events
